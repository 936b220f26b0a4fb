#pragma once
// Levelled records of the speech-model code. The level starts at Off and the program never
// raises it, so nothing here reaches standard error; tests install a sink to read the records.
#include <functional>
#include <string>
#include <string_view>

namespace speech_model::log {

enum class Level { Off = 0, Warning = 1, Info = 2 };

using Sink = std::function<void(Level level, std::string_view module, std::string_view text)>;

// Records at or below `level` go to `sink` (an empty sink drops them).
void configure(Level level, Sink sink);

bool enabled(Level level);
void write(Level level, std::string_view module, std::string_view text);

// The text is only built when the level is enabled.
template <class MakeText>
void record(Level level, std::string_view module, MakeText&& make_text) {
  if (enabled(level)) write(level, module, make_text());
}

}  // namespace speech_model::log
