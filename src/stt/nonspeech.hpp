#pragma once
// Speech models write sounds they hear as bracketed notes ("[music]", "(coughs)"); these never
// belong in dictated text.
#include <string>
#include <string_view>

namespace stt {

// Drops every "(...)" and "[...]" part (the two kinds nest and close each other; an unclosed
// bracket drops the rest of the text; a closer with nothing open is kept), then collapses runs
// of Unicode white space into single spaces and trims both ends.
std::string strip_nonspeech(std::string_view text);

}  // namespace stt
