#pragma once
// Unicode properties and case mapping from ICU with the root locale (never the process locale).
#include <string>
#include <string_view>

namespace tindrelow::unicode {

// Leading and trailing characters with the White_Space property removed.
std::string_view trim(std::string_view text);

// Full Unicode lower and upper case of a whole text (final-sigma rule included).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

bool is_white_space(char32_t c);
bool is_alphanumeric(char32_t c);  // Alphabetic or Numeric_Type != None

}  // namespace tindrelow::unicode
