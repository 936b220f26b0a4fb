# Locates every dependency. Debian packages come through pkg-config; whisper.cpp and
# ONNX Runtime come from the cache that scripts/deps.sh fills (outside the checkout).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(NOT TINDRELOW_DEPS)
  if(DEFINED ENV{TINDRELOW_DEPS})
    set(TINDRELOW_DEPS $ENV{TINDRELOW_DEPS})
  else()
    set(TINDRELOW_DEPS $ENV{HOME}/.cache/tindrelow-deps)
  endif()
endif()
# whisper.cpp is built by scripts/deps.sh into a cache folder named for the loader patch it
# carries, so checkouts with different patches never link each other's build.
file(SHA256 ${CMAKE_SOURCE_DIR}/patches/whisper-loader-checks.patch _patch_sum)
string(SUBSTRING ${_patch_sum} 0 12 _patch_sum)
set(TINDRELOW_WHISPER_PREFIX ${TINDRELOW_DEPS}/whisper-1.9.1-${_patch_sum})
set(TINDRELOW_ORT_PREFIX ${TINDRELOW_DEPS}/onnxruntime-1.24.3 CACHE PATH "ONNX Runtime (library and C header)")
set(TINDRELOW_SPEECH_CLIPS ${TINDRELOW_DEPS}/speech CACHE PATH "recorded speech clips for tests")
if(NOT EXISTS ${TINDRELOW_WHISPER_PREFIX}/include/whisper.h OR NOT EXISTS ${TINDRELOW_ORT_PREFIX}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "dependencies missing in ${TINDRELOW_DEPS}: run scripts/deps.sh first")
endif()

macro(tindrelow_pkg target)
  pkg_check_modules(${target} REQUIRED IMPORTED_TARGET ${ARGN})
  add_library(deps::${target} ALIAS PkgConfig::${target})
endmacro()

tindrelow_pkg(curl libcurl)
tindrelow_pkg(archive libarchive)
tindrelow_pkg(brotli libbrotlidec libbrotlienc)
tindrelow_pkg(pcre2 libpcre2-8)
tindrelow_pkg(icu icu-uc icu-i18n)
tindrelow_pkg(secret libsecret-1)
tindrelow_pkg(sodium libsodium)
tindrelow_pkg(portaudio portaudio-2.0)
tindrelow_pkg(openssl openssl)
tindrelow_pkg(x11 x11 xtst)
tindrelow_pkg(xcb xcb)
if(TINDRELOW_DESKTOP)
  tindrelow_pkg(gtk gtk+-3.0)
  tindrelow_pkg(webkit webkit2gtk-4.1)
  tindrelow_pkg(wayland wayland-client)
  tindrelow_pkg(xkbcommon xkbcommon)
  tindrelow_pkg(gtk_layer_shell gtk-layer-shell-0)
  # The wlroots protocol XML that scripts/deps.sh takes from Debian's wlroots source package.
  set(TINDRELOW_WLR_PROTOCOLS ${TINDRELOW_DEPS}/wlr-protocols-0.15.1 CACHE PATH "wlroots protocol XML")
  if(NOT EXISTS ${TINDRELOW_WLR_PROTOCOLS}/virtual-keyboard-unstable-v1.xml)
    message(FATAL_ERROR "wlroots protocol XML missing in ${TINDRELOW_WLR_PROTOCOLS}: run scripts/deps.sh first")
  endif()
  pkg_get_variable(TINDRELOW_WAYLAND_SCANNER wayland-scanner wayland_scanner)
endif()
find_package(nlohmann_json 3 REQUIRED)
add_library(deps::json ALIAS nlohmann_json::nlohmann_json)

# whisper.cpp + ggml, static, CPU and OpenBLAS backends
find_package(BLAS REQUIRED)
add_library(deps_whisper INTERFACE)
target_include_directories(deps_whisper SYSTEM INTERFACE ${TINDRELOW_WHISPER_PREFIX}/include)
target_link_libraries(deps_whisper INTERFACE
  ${TINDRELOW_WHISPER_PREFIX}/lib/libwhisper.a
  ${TINDRELOW_WHISPER_PREFIX}/lib/libggml.a
  ${TINDRELOW_WHISPER_PREFIX}/lib/libggml-cpu.a
  ${TINDRELOW_WHISPER_PREFIX}/lib/libggml-blas.a
  ${TINDRELOW_WHISPER_PREFIX}/lib/libggml-base.a
  ${BLAS_LIBRARIES} Threads::Threads m dl)
add_library(deps::whisper ALIAS deps_whisper)

# ONNX Runtime: the C header only; the library is opened at run time from ORT_DYLIB_PATH
add_library(deps_ort_headers INTERFACE)
target_include_directories(deps_ort_headers SYSTEM INTERFACE ${TINDRELOW_ORT_PREFIX}/include)
target_link_libraries(deps_ort_headers INTERFACE dl)
add_library(deps::ort_headers ALIAS deps_ort_headers)
set(TINDRELOW_ORT_LIBRARY ${TINDRELOW_ORT_PREFIX}/lib/libonnxruntime.so.1)

# Debian's own Python with Debian's onnx/numpy/torch modules (not the first python3 on PATH)
set(TINDRELOW_PYTHON /usr/bin/python3)
