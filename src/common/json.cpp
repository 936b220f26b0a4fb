/*
 * Parses JSON text with nlohmann::json and writes values back with a writer of its own, whose
 * number layout follows serde_json. Compact and pretty output share one recursive function that
 * appends to a single string and sends strings and floats to their own helpers. The public quote
 * and float functions call those same helpers, so a piece formatted alone reads as it does inside
 * a document. Nothing is kept between calls.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace tindrelow {

std::optional<Json> parse_strict(std::string_view text, std::vector<std::string>* repeated) {
  // The library would skip a UTF-8 byte order mark by itself, so it has to be refused before
  // parsing.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;
  }
  std::set<std::string> top_keys;
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    // Depth 1 means the keys of the outermost object: {"a":1,"a":2,"b":{"c":1,"c":2}} reports only
    // "a". A key seen three times is reported twice. The list is appended to, not cleared, and may
    // hold names even when parsing fails later.
    if (ev == Json::parse_event_t::key && depth == 1 && repeated) {
      auto key = parsed.get<std::string>();
      if (!top_keys.insert(key).second) repeated->push_back(std::move(key));
    }
    // True keeps the parsed element; the callback only watches and filters nothing out.
    return true;
  };
  Json out = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // With exceptions off, a syntax error comes back as a discarded value.
  if (out.is_discarded()) return std::nullopt;
  return out;
}

namespace {

// Splits the shortest scientific form "d.ddde±x" into digits and a decimal exponent.
template <class F>
bool shortest_digits(F v, std::string& digits, int& exp10) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same F. The type
  // therefore matters: 0.1f gives 1e-01, but the same value widened to double needs
  // 1.0000000149011612e-01.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return false;
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // For 125 the text is "1.25e+02", which yields digits "125" and exponent 2. atoi accepts the
  // plus sign and the leading zero.
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return true;
}

// The layout of Rust's ryu-based float display, as serde_json writes it.
std::string layout(bool negative, const std::string& digits, int exp10) {
  std::string out = negative ? "-" : "";
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point from the left of the digits
  if (len <= kk && kk <= 16) {
    // Whole numbers keep a ".0" so that they read back as floats: digits "15" with exponent 2 give
    // kk 3 and "150.0". The limit of 16 writes 1e15 in full, while 1e16 takes the exponent form.
    out += digits;
    out.append(static_cast<size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: "125" with exponent 1 gives kk 2 and "12.5".
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small values get -kk zeros after the point: "15" with exponent -3 gives kk -2 and "0.0015".
    // The smallest power of ten written this way is 0.00001; 1e-6 goes to the branch below.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, and a lone digit gets no point: "1e-6", "1.5e20". A
    // positive exponent has no plus sign.
    out += digits.substr(0, 1);
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string format_float(F v) {
  // JSON has no form for NaN or infinity, so they become null.
  if (!std::isfinite(v)) return "null";
  // Negative zero compares equal to 0, so the sign bit is what tells the two apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int exp10 = 0;
  // fabs keeps the type F, so a float still gets the shortest digits of a float.
  if (!shortest_digits(std::fabs(v), digits, exp10)) return "null";
  return layout(std::signbit(v), digits, exp10);
}

// Accepts any bytes and still produces valid UTF-8. Non-ASCII characters are copied, not escaped,
// and so are "/" and 0x7F.
void put_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Copy one well-formed UTF-8 sequence, or write U+FFFD for a bad byte.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Tested before the loop, so a sequence cut off by the end of the string is not read past it.
    bool good = len != 0 && i + len <= s.size();
    uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t k = 1; good && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // The same limits as in is_valid_utf8: no overlong forms, surrogates or values above 0x10FFFF.
    if (good && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                 cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      good = false;
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so what follows a bad lead byte is judged afresh: C3 followed
      // by "(" gives U+FFFD and then "(".
      ++i;
    }
  }
  out.push_back('"');
}

// An indent of 0 means compact output without line breaks. `depth` is the level of v itself; its
// children go one level deeper, and the closing bracket returns to v's level. Members come out in
// the order J iterates them.
template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    // Kept apart from signed integers so that values above the int64_t maximum keep their digits.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    // Floats are formatted as double here; a value that began as a float should pass through
    // f32_json first to keep its short form.
    case nlohmann::json::value_t::number_float: out += format_float(v.template get<double>()); break;
    case nlohmann::json::value_t::string: put_string(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      // An empty array stays "[]" even in pretty output.
      if (indent && !v.empty()) newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        put_string(out, it.key());
        out += indent ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent && !v.empty()) newline(depth);
      out.push_back('}');
      break;
    }
    default: out += "null"; break;  // binary and discarded values are never produced here
  }
}

}  // namespace

// Goes through the float's shortest text to get the double nearest to it: 0.1f becomes 0.1, where
// a plain cast would be written as 0.10000000149011612.
double f32_json(float value) {
  // Must come first: format_float would give "null", which strtod reads as 0.
  if (!std::isfinite(value)) return static_cast<double>(value);
  std::string s = format_float(value);
  return std::strtod(s.c_str(), nullptr);
}

std::string format_f64(double value) { return format_float(value); }
// The argument stays a float down to to_chars, so 0.1f gives "0.1".
std::string format_f32(float value) { return format_float(value); }

std::string quote(std::string_view text) {
  std::string out;
  put_string(out, text);
  return out;
}

std::string to_compact(const Json& value) {
  std::string out;
  write(out, value, 0, 0);
  return out;
}
std::string to_compact(const SortedJson& value) {
  std::string out;
  write(out, value, 0, 0);
  return out;
}
// Two spaces for each level, and no line break after the last bracket.
std::string to_pretty(const Json& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

}  // namespace tindrelow
