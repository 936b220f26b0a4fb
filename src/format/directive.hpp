#pragma once
// Spoken rewrite directives: "… make it more formal", "rewrite this as a tweet". A fixed trigger
// phrase near the end of a take splits it into the dictation before it and the instruction after.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace format {

// The take was only an instruction: it asks to rewrite the previous take.
struct Standalone {
  std::string instruction;
  bool operator==(const Standalone&) const = default;
};

// The dictation spoken before the trigger phrase (never empty) and the instruction after it.
struct Inline {
  std::string dictation;
  std::string instruction;
  bool operator==(const Inline&) const = default;
};

using Directive = std::variant<Standalone, Inline>;

// The instruction found in the cleaned text of a take, if any. The instruction is 1 to 60 bytes,
// trimmed, holds none of ". ! ?" and keeps the case it was spoken in.
std::optional<Directive> detect_directive(std::string_view text);

// Whether a word of the instruction, stripped of marks at its ends and lower-cased, is one of the
// style words ("formal", "tweet", "bullet", …).
bool has_directive_keyword(std::string_view instruction);

}  // namespace format
