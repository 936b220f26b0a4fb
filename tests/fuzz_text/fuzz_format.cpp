// libFuzzer targets for the AI rewrite's pure parts, one per public function; FUZZ_ENTRY names
// the one this executable runs.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "cleanup/chars.hpp"
#include "format/directive.hpp"
#include "format/format.hpp"

namespace {

// Aborts without a message; the stack trace libFuzzer prints shows which check failed.
void check(bool ok) {
  if (!ok) std::abort();
}

// The count is drawn first, then the strings in a fixed order, so the same bytes rebuild the same
// pairs on replay.
format::PairList pairs(FuzzedDataProvider& in) {
  format::PairList p;
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < n; ++i) {
    std::string a = in.ConsumeRandomLengthString(16);
    std::string b = in.ConsumeRandomLengthString(16);
    p.emplace_back(std::move(a), std::move(b));
  }
  return p;
}

// Finding no directive is a valid outcome for any text. When one is found, its instruction must be
// 1 to 60 bytes long, already trimmed and free of sentence-ending marks.
void detect_directive(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRemainingBytesAsString();
  const auto d = format::detect_directive(text);
  if (!d) return;
  // Both alternatives carry an instruction, so the shared checks run on whichever one the variant
  // holds.
  const std::string& instr = std::holds_alternative<format::Standalone>(*d)
                                 ? std::get<format::Standalone>(*d).instruction
                                 : std::get<format::Inline>(*d).instruction;
  check(!instr.empty() && instr.size() <= 60);
  check(cleanup::chars::trim(instr) == instr);
  check(instr.find_first_of(".!?") == std::string::npos);
  // An inline directive must come with text to work on; a standalone one has no such field checked
  // here.
  if (auto* i = std::get_if<format::Inline>(&*d)) check(!i->dictation.empty());
}

// The result is discarded because either answer is acceptable; the target only looks for crashes
// and sanitizer reports.
void has_directive_keyword(FuzzedDataProvider& in) {
  (void)format::has_directive_keyword(in.ConsumeRemainingBytesAsString());
}

void resolve_style(FuzzedDataProvider& in) {
  format::PairList styles = pairs(in);
  std::string name = in.ConsumeRandomLengthString(32);
  std::string title = in.ConsumeRemainingBytesAsString();
  // The closed set of results. The pairs hold arbitrary strings, so this also checks that a style
  // value outside the six names is never passed through.
  static constexpr std::array<std::string_view, 6> kStyles = {"chat", "code", "document", "email", "ticket", "default"};
  const std::string s = format::resolve_style(name, title, styles);
  check(std::find(kStyles.begin(), kStyles.end(), s) != kStyles.end());
}

void check_reply(FuzzedDataProvider& in) {
  std::string text = in.ConsumeRandomLengthString(64);
  std::string reply = in.ConsumeRemainingBytesAsString();
  auto r = format::check_reply(reply, text);
  if (r.ok()) {
    // The size limit grows with the dictated text: 10 bytes of text allow a reply of up to 240
    // bytes, and empty text still allows 200. A rejected reply needs no further check.
    check(!r.value().empty() && r.value().size() <= 4 * text.size() + 200);
  }
}

void format_text(FuzzedDataProvider& in) {
  // Half of the choices force the exact name, since random bytes would seldom spell it and the
  // path behind it would hardly be reached.
  const std::string provider = in.ConsumeBool() ? "groq" : in.ConsumeRandomLengthString(8);
  const std::string key = in.ConsumeRandomLengthString(8);
  const std::string style = in.ConsumeRandomLengthString(10);
  // Kept apart from the instruction text so that an absent instruction and a present but empty one
  // are both tried.
  const bool has_instruction = in.ConsumeBool();
  const std::string instruction = in.ConsumeRandomLengthString(60);
  const bool local_fails = in.ConsumeBool();
  const std::string reply = in.ConsumeRandomLengthString(300);
  format::PairList custom = pairs(in);
  const std::string text = in.ConsumeRemainingBytesAsString();
  // Shared by both backends below, which capture it by reference, so it holds the total for one
  // format_text call.
  int calls = 0;
  format::ChatBackend chat{
      [&](const std::string&, const std::string&, const std::string&) -> tindrelow::Result<std::string> {
        // Counted before the simulated failure, so a failed attempt uses up part of the call limit
        // too.
        ++calls;
        if (local_fails) return tindrelow::err("ollama: down");
        return reply;
      },
      [&](const std::string&, const std::string&, const std::string&) -> tindrelow::Result<std::string> {
        ++calls;
        return reply;
      },
  };
  auto r = format::format_text(chat, provider, "m", key, style,
                               has_instruction ? std::optional<std::string_view>(instruction) : std::nullopt, text,
                               custom);
  // Whatever the provider, key and replies, one request may reach the backends at most twice,
  // which rules out endless retries. A successful result must also contain text.
  check(calls <= 2);
  if (r.ok()) check(!r.value().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FUZZ_ENTRY(in);
  return 0;
}
