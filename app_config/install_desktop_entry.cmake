# Writes the application menu's entry at install time, when the prefix (`cmake --install
# --prefix`) is known: Exec names the installed program by its full path, quoted as desktop
# entries quote arguments (a backslash, a double quote, a backquote and a dollar sign escaped
# inside the quotes, each escaping backslash doubled as a string value needs, and "%" doubled).
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(_exec "${_prefix}/${TINDRELOW_BINDIR}/tindrelow")
string(REPLACE [[\]] [[\\\\]] _exec "${_exec}")
foreach(_c [["]] [[`]] [[$]])
  string(REPLACE "${_c}" "\\\\${_c}" _exec "${_exec}")
endforeach()
string(REPLACE "%" "%%" _exec "${_exec}")
set(EXEC "\"${_exec}\"")
set(_dest "$ENV{DESTDIR}${_prefix}/${TINDRELOW_DATADIR}/applications/dev.tindrelow.desktop.dictate.desktop")
message(STATUS "Installing: ${_dest}")
configure_file("${TINDRELOW_DESKTOP_TEMPLATE}" "${_dest}" @ONLY)
