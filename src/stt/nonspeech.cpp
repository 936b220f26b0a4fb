#include "stt/nonspeech.hpp"

#include <unicode/utf8.h>

#include "common/unicode.hpp"

namespace stt {

std::string strip_nonspeech(std::string_view text) {
  // The brackets are ASCII, so no byte of a multi-byte character can be taken for one.
  std::string kept;
  kept.reserve(text.size());
  int depth = 0;
  for (char c : text) {
    if (c == '(' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == ']') && depth > 0) {
      --depth;
    } else if (depth == 0) {
      kept.push_back(c);
    }
  }

  std::string out;
  out.reserve(kept.size());
  bool pending_space = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(kept.data());
  const auto length = static_cast<int32_t>(kept.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 cp = 0;
    U8_NEXT(bytes, i, length, cp);
    if (cp >= 0 && tindrelow::unicode::is_white_space(static_cast<char32_t>(cp))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    // Malformed bytes are not white space and pass through unchanged.
    out.append(kept, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  return out;
}

}  // namespace stt
