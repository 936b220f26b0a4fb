#pragma once
// The headless driver: the real application core (state, recording, loops, pipeline, commands)
// on fake desktop ports and a fake capture device, driven by JSON lines and reporting as JSON
// lines. Tests, benchmarks and a shell user (tools/headless) speak to it alike.
//
// Input, one object per line, selected by "op":
//   {"op":"call","name":"bar_mute","args":{}}          a page command (answered by an "answer" line)
//   {"op":"press","key":"mute"} / "release" / "tap"    the dictation ("mute") or show/hide ("show")
//                                                      hotkey, or {"combo":"Ctrl+J"} for any other
//   {"op":"audio","tone":{"hz":300,"secs":1,"amp":0.3}} audio into the microphone: "tone",
//   {"op":"audio","silence":0.7}                         "silence" (seconds) or "wav" (a path,
//   {"op":"audio","wav":"take.wav","from":2,"secs":4.5}     or a part of it, in seconds);
//   {"op":"audio","wav":"take.wav","now":true}           "now": delivered at once, else as time runs
//   {"op":"mic","idle":"silence"|"none"}               what the microphone delivers with nothing queued
//   {"op":"advance","ms":450}                          virtual clock: let time run
//   {"op":"sleep","ms":450}                            real clock: let time run
//   {"op":"wait_idle","timeout_ms":10000}              until no dictation thread runs and busy is clear
//   {"op":"engine","kind":"whisper"|"parakeet"|"groq"|"none","script":[{"text":"a"},{"error":"e"},
//        {"delay_ms":1000,"text":"b"}],"words":{"alpha":300},"default":"text"}
//   {"op":"settings","values":{"dictation_mode":"continuous"}}   fields merged into the settings
//   {"op":"frontmost","name":"Slack","title":"general"} or {"op":"frontmost"} for none
//   {"op":"chat","replies":[{"text":"..."},{"error":"..."}]}     answers of the rewrite's chat
//   {"op":"clipboard","text":"old"} or {"op":"clipboard"}        what the clipboard holds (no text)
//   {"op":"paste_fails","error":"..."} or without "error"          the paste keystroke fails / works
//   {"op":"refuse_thread","name":"pipeline"}           the next such thread cannot be started
//   {"op":"stall_audio","on":true}                     the audio thread's Stop and Cut are held up
//   {"op":"level","value":0.01}                        the input level, as the capture side sets it
//   {"op":"bar_window","exists":false}
//   {"op":"state"}                                     the session flags, segments and last take
//   {"op":"quit"}
// Output lines: "event" (name and payload), "log" (a diagnostics line), "answer", "window",
// "engine_call", "chat", "warm", "clipboard" (text put on it), "typed" (what the application in
// front received from a paste keystroke), "state", "idle", "error"; with the virtual clock each carries
// "t", the virtual time in milliseconds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lib {
class App;
}

namespace headless {

struct Options {
  bool virtual_clock = true;
  // The fake microphone's format (32-bit float samples).
  uint32_t rate = 16000;
  uint16_t channels = 1;
  // Where settings and history live; empty: a fresh temporary directory, removed at the end.
  std::filesystem::path data_dir;
  // "trained" (the program's detector) or "energy" (EnergyVoice).
  std::string voice = "trained";
  // The program's own capture (the machine's sound server or devices) instead of the fake
  // microphone; "audio" and "mic" then deliver nothing. Wants the real clock.
  bool system_microphone = false;
  // Each output line also carries "us", real microseconds since the driver started (benchmarks).
  bool real_stamps = false;
  // The captures that the audio thread hands out lose their 16 kHz form on the way, so that the
  // loops and the pipeline convert every block whole themselves (tests compare the two roads).
  bool whole_conversion = false;
  // Each "engine_call" line also carries "digest", a hash of the exact samples decoded.
  bool sample_digests = false;
  // With the virtual clock: called on a paced thread as it goes back to sleep, with the length
  // of the sleep it last woke from and the real time it was awake since (benchmarks).
  std::function<void(std::chrono::nanoseconds slept, std::chrono::nanoseconds awake)> on_awake;
};

class Driver {
 public:
  using Sink = std::function<void(const std::string& line)>;
  Driver(Options options, Sink out);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Handles one input line; false after "quit". A malformed line gets an "error" line.
  bool handle(std::string_view line);

  lib::App& app();
  const std::filesystem::path& data_dir() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace headless
