#pragma once
// The two live loops of a recording, each on a thread of its own that ends once
// AppState.recording is false. level_loop forwards the input level to the bar every 60 ms.
// partial_loop looks at the audio so far every 450 ms: voice activity, the auto-stop after the
// configured silence (toggle), flushes after a pause (continuous), segments closed and decoded
// during pauses (toggle), and rolling partial transcripts of the last 6 s (all modes).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lib {

class App;

inline constexpr std::chrono::milliseconds kLevelPeriod{60};
inline constexpr float kLevelGain = 50.0f;
inline constexpr std::chrono::milliseconds kPartialPeriod{450};
inline constexpr float kPauseCutSecs = 0.7f;         // silence that closes a segment (toggle)
inline constexpr size_t kPauseCutMinSamples = 48000;  // audio since the last cut before one (3 s)
inline constexpr size_t kSegmentMinSamples = 8000;    // shortest trimmed segment decoded (0.5 s)
inline constexpr size_t kPartialMinSamples = 4000;    // audio needed for a rolling partial
inline constexpr size_t kPartialWindow = 96000;       // the rolling partial's window (6 s)
inline constexpr std::chrono::milliseconds kSlowPartial{900};

// The level event's value: the level × 50, at most 1 (a NaN gives 1).
float bar_level(float level);

// Seconds with one digit after the point, as the diagnostics lines print them.
std::string one_decimal(double seconds);

// Both belong to one recording, number `run` (AppState.recording_run): they end once recording
// stops or a later recording has started.
void level_loop(App& app, uint64_t run);
void partial_loop(App& app, uint64_t run);

}  // namespace lib
