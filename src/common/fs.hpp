#pragma once
// File helpers. Errors reported by the system read "<description> (os error N)".
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tindrelow {

// "<strerror text> (os error N)"
std::string os_error_text(int errnum);

// Creates the directory and every missing parent with mode 0777 (before the umask).
Status create_dirs(const std::filesystem::path& dir);

// Whole-file read.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes the bytes to the file, creating or truncating it.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes to `tmp`, then renames it onto `path`, so a reader sees the old or the new file.
Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace tindrelow
