#pragma once
// JSON reading and writing with the program's own rules:
//  - strict reading (RFC 8259; no byte-order mark; a key repeated in one object fails)
//  - writing with serde-style layout: compact, or pretty with two-space indent; floats as the
//    shortest decimal that reads back ("2.0", "0.1", "1e20", "1.5e-7"); non-finite floats as null;
//    control characters escaped as \b \f \n \r \t or \u00xx, everything else written as UTF-8.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindrelow {

using Json = nlohmann::ordered_json;  // keeps insertion order: build objects key by key
using SortedJson = nlohmann::json;    // keys in ascending byte order

// Parses exactly one JSON value surrounded by optional white space; nullopt on any error or a
// leading byte-order mark. A key repeated in the top-level object keeps its last value; when
// `repeated` is given it receives every such key, so a record reader can refuse a known field
// given twice while letting unknown keys repeat.
std::optional<Json> parse_strict(std::string_view text, std::vector<std::string>* repeated = nullptr);

// The double whose shortest decimal form equals the float's shortest decimal form, so that a
// 32-bit value written through the double writer reads "0.1" rather than "0.10000000149011612".
double f32_json(float value);

// Shortest round-trip decimal of a double (or of a float, with the f32 overload), in the layout above.
std::string format_f64(double value);
std::string format_f32(float value);

// JSON string literal with quotes. Invalid UTF-8 bytes are replaced by U+FFFD.
std::string quote(std::string_view text);

std::string to_compact(const Json& value);
std::string to_compact(const SortedJson& value);
std::string to_pretty(const Json& value);

}  // namespace tindrelow
