/*
 * Builds the messages of a rewrite request, chooses which chat model answers, and filters the
 * reply. format_text is the path through it: system_message and user_message are made first, one
 * or two requests go out through the ChatBackend, and check_reply decides whether a successful
 * answer may be used. The style arrives as an argument; resolve_style yields one from an
 * application name and a window title. No state is kept between calls, and failures come back as
 * error results.
 */
#include "format/format.hpp"

#include <algorithm>
#include <array>

#include "cleanup/chars.hpp"
#include "common/log.hpp"
#include "format/chat.hpp"

namespace format {

namespace {

namespace ch = cleanup::chars;

// The only values resolve_style can return; a stored pair naming anything else is passed over.
// "default" is in the list too, so a pair can map an application to it and end the search there.
constexpr std::array<std::string_view, 6> kStyles = {"chat", "code", "document", "email", "ticket", "default"};

constexpr std::string_view kBaseRules =
    "You rewrite dictated speech. Output ONLY the rewritten text - no preamble, no quotes, no markdown fences, no "
    "commentary. Preserve the meaning, all names, numbers, and the original language. Never add facts that were not "
    "said.";

struct BuiltIn {
  std::string_view style;
  std::string_view instruction;
};
// "default" has no entry: style_instruction falls through to kDefaultInstruction for it, as for
// any style found neither here nor among the custom ones.
constexpr std::array<BuiltIn, 5> kBuiltIn = {{
    {"chat",
     "Format as a casual chat message: relaxed tone, contractions are fine, keep it short and natural. No formal "
     "structure."},
    {"code",
     "Format as a concise code comment: plain technical wording, no code generation, no markdown. Keep the dictated "
     "language \xE2\x80\x94 never translate."},
    {"document",
     "Format as clear written prose: full sentences, proper paragraphs. Add headings only if the speaker dictated "
     "them."},
    {"email",
     "Format as an email body: short clear paragraphs, professional but warm tone. STRICT: start directly with the "
     "content \xE2\x80\x94 no greeting line unless the dictation itself contains one; no sign-off, no name, no closing "
     "line unless dictated; never output placeholders such as [Name]. Body text only."},
    {"ticket", "Format as an issue ticket: a one-line summary, then short bullet points for the details."},
}};
constexpr std::string_view kDefaultInstruction =
    "Lightly clean up the text: fix grammar and flow while keeping the speaker's wording as much as possible.";

// Starts with a space because it is appended directly to the end of the style's instruction.
constexpr std::string_view kSpeakerInstruction = " Additional instruction from the speaker, which takes precedence: ";
constexpr std::string_view kUserFrame = "Rewrite the dictation between the markers. Output only the rewritten text.";

constexpr std::string_view kNoKey = "groq provider selected but no API key saved";
constexpr std::string_view kImplausible = "formatter returned implausible output";

// Folds only A to Z, so "EMAIL" equals "email" but an accented letter matches only in the same
// case. The size test must come first: std::equal reads as many bytes of b as a has.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lo(x) == lo(y);
         });
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The result is a view into custom_styles or into a constant, so it must not outlive the caller's
// list; system_message copies it at once.
std::string_view style_instruction(std::string_view style, const PairList& custom_styles) {
  const std::string_view wanted = ch::trim(style);
  for (const auto& [name, text] : custom_styles) {
    const std::string_view own = ch::trim(text);
    // A custom style with blank text does not count, so the search goes on to later pairs and then
    // to the built-in instruction.
    if (!own.empty() && iequals_ascii(ch::trim(name), wanted)) return own;
  }
  for (const auto& b : kBuiltIn) {
    if (b.style == style) return b.instruction;
  }
  return kDefaultInstruction;
}

// Every occurrence in the text as given, left to right; what the removal joins is not searched again.
std::string without(std::string_view s, std::string_view what) {
  // `from` is the start of the part not yet copied. Removing "ab" from "aabb" finds it at 1,
  // copies "a", moves to 3 and copies "b", so the result is "ab". `what` must not be empty, or
  // `from` would never advance.
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, from)) {
    out.append(s.substr(from, p - from));
    from = p + what.size();
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace

std::string resolve_style(std::string_view app_name, std::string_view window_title, const PairList& app_styles) {
  if (app_styles.empty()) return "default";
  const std::string name = ch::lower(app_name);
  const std::string title = ch::lower(window_title);
  // The style of a stored pair is compared trimmed: the settings command checks the trimmed
  // style but stores the pair as typed, and " chat" must then work as "chat".
  for (const std::string* subject : {&name, &title}) {
    // All pairs are tried on the name before the title is looked at, so a late pair that matches
    // the name beats an early one that matches only the title.
    for (const auto& [pattern, style] : app_styles) {
      const std::string p = ch::lower(pattern);
      // An empty pattern is contained in every text and would capture all applications.
      if (p.empty() || !contains(*subject, p)) continue;
      const std::string_view s = ch::trim(style);
      // An unknown style does not end the search; a later matching pair can still be used.
      if (std::find(kStyles.begin(), kStyles.end(), s) != kStyles.end()) return std::string(s);
    }
  }
  return "default";
}

std::string system_message(std::string_view style, std::optional<std::string_view> instruction,
                           const PairList& custom_styles) {
  std::string m(kBaseRules);
  m.push_back(' ');
  m.append(style_instruction(style, custom_styles));
  if (instruction) {
    m.append(kSpeakerInstruction);
    m.append(*instruction);
    // An instruction from detect_directive holds no ". ! ?", so its sentence is closed here.
    m.push_back('.');
  }
  return m;
}

std::string user_message(std::string_view text) {
  std::string m(kUserFrame);
  // check_reply strips these same two markers, so both places must change together.
  m.append("\n<dictation>\n");
  m.append(text);
  m.append("\n</dictation>");
  return m;
}

tindrelow::Result<std::string> check_reply(std::string_view reply, std::string_view text) {
  // A model may echo the markers from user_message. r must stay alive as long as t, which is a
  // view into it.
  const std::string r = without(without(reply, "<dictation>"), "</dictation>");
  const std::string_view t = ch::trim(r);
  // The 200 extra bytes give short dictations room: 10 bytes of text allow a reply of up to 240.
  // Sizes are in bytes, so accented letters count more than once.
  if (t.empty() || t.size() > 4 * text.size() + 200) return tindrelow::err(std::string(kImplausible));
  return std::string(t);
}

tindrelow::Result<std::string> format_text(const ChatBackend& chat, std::string_view provider, std::string_view model,
                                           std::string_view key, std::string_view style,
                                           std::optional<std::string_view> instruction, std::string_view text,
                                           const PairList& custom_styles) {
  const std::string system = system_message(style, instruction, custom_styles);
  const std::string user = user_message(text);
  // A key of white space alone counts as none, both for the groq provider and for the fallback.
  const bool have_key = !ch::trim(key).empty();

  // Called on the spot, so that each branch can return its own result and all of them meet the
  // same checks below.
  auto answer = [&]() -> tindrelow::Result<std::string> {
    if (provider == "groq") {
      if (!have_key) return tindrelow::err(std::string(kNoKey));
      return chat.groq(std::string(key), system, user);
    }
    tindrelow::Result<std::string> local = chat.ollama(std::string(model), system, user);
    if (local.ok() || !have_key) return local;
    // The local error survives only in the log; if groq fails as well, the caller gets groq's
    // error.
    tindrelow::log_line("ollama failed (" + local.error() + "); falling back to groq");
    return chat.groq(std::string(key), system, user);
  }();
  // An empty or implausible reply fails here and is never sent on to the other model.
  if (!answer.ok()) return answer;
  return check_reply(answer.value(), text);
}

tindrelow::Result<std::string> format_text(std::string_view provider, std::string_view model, std::string_view key,
                                           std::string_view style, std::optional<std::string_view> instruction,
                                           std::string_view text, const PairList& custom_styles) {
  ChatBackend chat{
      [](const std::string& m, const std::string& s, const std::string& u) { return chat_ollama(m, s, u); },
      [](const std::string& k, const std::string& s, const std::string& u) { return chat_groq(k, s, u); },
  };
  return format_text(chat, provider, model, key, style, instruction, text, custom_styles);
}

}  // namespace format
