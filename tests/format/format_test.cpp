// Spoken directives, styles, prompts, the reply check and the routing between the two chat
// models (against a recording fake; the real clients are tested under the label "chat").
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/chars.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "format/ai_status.hpp"
#include "format/chat.hpp"
#include "format/directive.hpp"
#include "format/format.hpp"

using format::Directive;
using format::Inline;
using format::Standalone;

namespace {

// Checks the path from dictated text to a rewritten one: finding a spoken directive, choosing a
// style for the active app, building the system and user messages, picking the local or the cloud
// model, and vetting the reply. Most tests are tables of inputs and exact results. Routing runs
// through a fake backend that records calls and gives prepared answers, with a log sink set for
// the length of one call. The last test uses a mutex and a condition variable to hold a probe open
// while its caller goes on. Directives are compared as text, which keeps failure messages
// readable.
std::string describe(const std::optional<Directive>& d) {
  if (!d) return "none";
  if (auto* s = std::get_if<Standalone>(&*d)) return "Standalone{" + s->instruction + "}";
  const auto& i = std::get<Inline>(*d);
  return "Inline{" + i.dictation + " | " + i.instruction + "}";
}

// What holds for every directive found, whatever the text.
void expect_directive_invariants(const std::string& text) {
  // Runs the detector itself and so needs only the text; finding no directive is a valid outcome.
  const std::optional<Directive> d = format::detect_directive(text);
  if (!d) return;
  // Both branches are strings inside `d`, so this binds to the one in use without a copy, and `d`
  // lives to the end of the function.
  const std::string& instr =
      std::holds_alternative<Standalone>(*d) ? std::get<Standalone>(*d).instruction : std::get<Inline>(*d).instruction;
  EXPECT_EQ(cleanup::chars::trim(instr), instr) << text;
  EXPECT_GE(instr.size(), 1u) << text;
  // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
  EXPECT_LE(instr.size(), 60u) << text;
  // The instruction stops at a Latin sentence mark: "make it formal. Thanks" gives "formal".
  EXPECT_EQ(instr.find_first_of(".!?"), std::string::npos) << text;
  if (auto* i = std::get_if<Inline>(&*d)) {
    // A directive with nothing left before it must be Standalone: in ", and make it formal" the
    // comma and the joining word are dropped and no dictation remains.
    EXPECT_FALSE(i->dictation.empty()) << text;
    EXPECT_EQ(cleanup::chars::trim(i->dictation), i->dictation) << text;
  }
}

}  // namespace

TEST(Directive, Table) {
  const std::string sixty = "formal " + std::string(53, 'x');  // 60 bytes, with a keyword
  // "formal " is 7 bytes and the filler 53, which makes 60, the longest instruction allowed. The
  // table adds one "y" to get 61, which is refused.
  ASSERT_EQ(sixty.size(), 60u);
  // The last trigger in the text counts, and what precedes it is the dictation: "make it formal
  // and make it short" gives "make it formal" and "short", with the joining "and" removed. A
  // trigger without a keyword after it is plain speech, as in "make it happen tomorrow". Triggers
  // also match inside a word, so "remake it formal" leaves "re" as dictation. Only closing marks
  // are cut from the instruction, so the comma in "an email, please" stays.
  const std::vector<std::pair<std::string, std::optional<Directive>>> table = {
      {"Dear team, the meeting moved to Friday. Make it formal.",
       Inline{"Dear team, the meeting moved to Friday.", "formal"}},
      {"Rewrite this as a tweet.", Standalone{"a tweet"}},
      {"Make it pop.", std::nullopt},
      {"We have to make it happen tomorrow", std::nullopt},
      {"We have to make it shorter", Inline{"We have to", "shorter"}},
      {"Here are my notes, and make it bullet points", Inline{"Here are my notes", "bullet points"}},
      {"Turn this into an email, please!", Standalone{"an email, please"}},
      {"MAKE IT FORMAL", Standalone{"FORMAL"}},
      {"Make it formal. Turn it into a list", Inline{"Make it formal.", "a list"}},
      {"make it formal and make it short", Inline{"make it formal", "short"}},
      {"make it formal and turn it into a tweet", Inline{"make it formal", "a tweet"}},
      {"remake it formal", Inline{"re", "formal"}},
      {"make it formal. Thanks", Standalone{"formal"}},
      {"so and, rewrite this as a list", Inline{"so and", "a list"}},
      {", and make it formal", Standalone{"formal"}},
      {"and make it formal", Standalone{"formal"}},
      {", and make it pop", std::nullopt},
      {"and make it pop", std::nullopt},
      {"", std::nullopt},
      {"Thanks for watching.", std::nullopt},
      {"ok . .", std::nullopt},
      {"Make it " + sixty, Standalone{sixty}},
      {"Make it " + sixty + "y", std::nullopt},
      {"Notes. Make it " + sixty, Inline{"Notes.", sixty}},
      {"Notes. Make it " + sixty + "y", std::nullopt},
      // Arabic marks close the dictation and the take like their Latin kin.
      {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7\xD8\x8C make it formal\xDB\x94",
       Inline{"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", "formal"}},
      {"Notes \xFF make it formal", Inline{"Notes \xFF", "formal"}},
  };
  for (const auto& [text, want] : table) {
    EXPECT_EQ(describe(format::detect_directive(text)), describe(want)) << "text: '" << text << "'";
    // The hand-written rows go through the same rules as the generated text, so a row that expects
    // something against those rules fails here.
    expect_directive_invariants(text);
  }
}

TEST(Directive, KeywordsAreWholeWords) {
  // Case and surrounding punctuation do not matter, but the word must be complete: "Email,"
  // counts, "emails" and "e-mail" do not.
  const std::vector<std::pair<std::string, bool>> table = {
      {"Email,", true}, {"(formal)", true}, {"a TWEET", true}, {"bullet points", true}, {"in Urdu", true},
      {"emails", false}, {"e-mail", false}, {"bulletpoints", false}, {"pop", false}, {"", false},
      {"\xE2\x80\x83summary\xE2\x80\x83", true},  // em spaces split words too
  };
  for (const auto& [text, want] : table) EXPECT_EQ(format::has_directive_keyword(text), want) << text;
}

TEST(Directive, InvariantsHoldOnGeneratedText) {
  // Triggers, joining words, marks and keywords are glued together without separators. Broken
  // UTF-8 is mixed in: a lone 0xFF and a three-byte character cut after two. Two of the 30-letter
  // runs in a row reach the 60-byte limit and a third passes it.
  const std::vector<std::string> pieces = {
      "make it ", "MAKE THAT ", "turn this into ", "rewrite it as ", "format that as ", "convert it to ", "and ", " and",
      ", ", ". ", "! ", "? ", "formal", "tweet", "a list", "please", "notes", "  ", "\t", "\xD8\x8C", "\xDB\x94",
      "\xC2\xA0", "x", "Thanks.", "\xFF", "\xE2\x82", "remake it ", std::string(30, 'w'),
  };
  // A fixed seed with a generator whose output the standard defines gives the same texts on each
  // run, so a reported round can be repeated.
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Between 0 and 9 pieces, so the empty text comes up too.
    const size_t n = rng() % 10;
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    expect_directive_invariants(text);
    // The checks in the helper do not stop the test by themselves; this ends it at the first bad
    // round instead of repeating the failure for the rest.
    if (HasFailure()) FAIL() << "round " << round;
  }
}

TEST(Style, ResolveStyle) {
  const format::PairList defaults = config::default_app_styles();
  struct S {
    std::string name, title;
    format::PairList styles;
    std::string want;
  };
  // Pairs are tried in order, and the whole list is tried on the name before the title: for
  // "Firefox" with title "Mail", the later "fire" pair beats the earlier "mail" one. A pair with
  // an unknown style is passed over, so "poem" gives way to the next match. Styles compare with
  // case, so "Chat" is unknown, while app names ignore case, even for the accented letter in the
  // last row.
  const std::vector<S> table = {
      {"Microsoft Outlook", "", defaults, "email"},
      {"Slack", "", defaults, "chat"},
      {"Visual Studio Code", "", defaults, "code"},
      {"Xcode", "", defaults, "code"},
      {"Jira", "", defaults, "ticket"},
      {"Firefox", "Inbox - Gmail", defaults, "email"},
      {"Firefox", "Compose Mail", defaults, "email"},
      {"Slack", "Gmail", defaults, "chat"},  // the title is consulted only when the name matches nothing
      {"Slack", "", {{"slack", "Chat"}}, "default"},
      {"Slack", "", {{"", "email"}}, "default"},
      {"Slack", "", [&] {
         // "default" is a real answer that ends the search. If it were skipped like an unknown
         // style, the built-in Slack pair behind it would give "chat".
         format::PairList p = {{"slack", "default"}};
         p.insert(p.end(), defaults.begin(), defaults.end());
         return p;
       }(), "default"},
      {"Slack", "", {}, "default"},
      {"", "", defaults, "default"},
      {"Slack", "", {{"slack", " chat "}}, "chat"},  // stored as typed, compared trimmed
      {"Slack", "", {{"slack", "poem"}, {"sla", "email"}}, "email"},
      {"Firefox", "Mail", {{"mail", "email"}, {"fire", "chat"}}, "chat"},
      {"\xC3\x89" "diteur de texte", "", {{"\xC3\x89" "DITEUR", "document"}}, "document"},
  };
  for (const auto& s : table) {
    EXPECT_EQ(format::resolve_style(s.name, s.title, s.styles), s.want) << s.name << " / " << s.title;
  }
}

TEST(Prompt, ExactMessages) {
  const std::string base =
      "You rewrite dictated speech. Output ONLY the rewritten text - no preamble, no quotes, no markdown fences, no "
      "commentary. Preserve the meaning, all names, numbers, and the original language. Never add facts that were "
      "not said.";
  // The checks below cut the message at 226, which is these 225 bytes and one space.
  ASSERT_EQ(base.size(), 225u);
  // Sizes in bytes of the style text after the base. "Chat" has the same 104 as "default", because
  // a style name with other capitals gets the default text.
  const std::vector<std::pair<std::string, size_t>> builtin = {
      {"chat", 117}, {"code", 139}, {"document", 113}, {"email", 292}, {"ticket", 88}, {"default", 104}, {"Chat", 104},
  };
  for (const auto& [style, bytes] : builtin) {
    const std::string m = format::system_message(style, std::nullopt, {});
    // This has to be an ASSERT: a message shorter than 226 bytes stops here, before the
    // subtraction on the next line could wrap around.
    ASSERT_EQ(m.substr(0, 226), base + " ") << style;
    EXPECT_EQ(m.size() - 226, bytes) << style;
  }

  // The speaker's instruction comes after the style text, and a full stop is added to it.
  EXPECT_EQ(format::system_message("email", std::string_view("a tweet"), {}),
            base +
                " Format as an email body: short clear paragraphs, professional but warm tone. STRICT: start directly "
                "with the content \xE2\x80\x94 no greeting line unless the dictation itself contains one; no "
                "sign-off, no name, no closing line unless dictated; never output placeholders such as [Name]. Body "
                "text only. Additional instruction from the speaker, which takes precedence: a tweet.");
  EXPECT_EQ(format::system_message("code", std::nullopt, {}),
            base +
                " Format as a concise code comment: plain technical wording, no code generation, no markdown. Keep "
                "the dictated language \xE2\x80\x94 never translate.");
  // The markers stand on lines of their own, and the reply check removes them again if the model
  // repeats them.
  EXPECT_EQ(format::user_message("Hello there"),
            "Rewrite the dictation between the markers. Output only the rewritten text.\n<dictation>\nHello "
            "there\n</dictation>");

  // The user's own instruction for a style: first non-blank pair, names compared trimmed and
  // ignoring ASCII case; the built-in text otherwise.
  const std::string email_builtin = format::system_message("email", std::nullopt, {});
  EXPECT_EQ(format::system_message("email", std::nullopt, {{"Email", "  Write it as a haiku  "}}),
            base + " Write it as a haiku");
  // A blank instruction counts as not set, so clearing the text brings the built-in one back.
  EXPECT_EQ(format::system_message("email", std::nullopt, {{"email", "   "}}), email_builtin);
  // Both names match "email" after trimming and ignoring case, so the order of the pairs decides.
  EXPECT_EQ(format::system_message("email", std::nullopt, {{" EMAIL ", "first"}, {"email", "second"}}),
            base + " first");
  EXPECT_EQ(format::system_message("email", std::nullopt, {{"chat", "not me"}}), email_builtin);
}

TEST(Prompt, ReplyCheck) {
  // For this ten-byte dictation a reply of 240 bytes is accepted and one of 241 is not.
  const std::string ten = "0123456789";
  struct R {
    std::string reply;
    std::optional<std::string> want;  // none: implausible
  };
  // Opening markers are removed in one pass, closing ones in the next. In
  // "</dic<dictation>tation>Hi" the first pass joins a closing marker that the second removes. In
  // "<dicta</dictation>tion>Hi" the second pass joins an opening one, which stays. Trimming comes
  // before the length check: 240 letters with two spaces and a newline are 243 bytes and still
  // pass.
  const std::vector<R> table = {
      {"<dictation>\nHello there.\n</dictation>", "Hello there."},
      {"Hello <dictation>there</dictation>.", "Hello there."},
      {"</dic<dictation>tation>Hi", "Hi"},  // the opening markers go first, then the closing ones
      {"<dicta</dictation>tion>Hi", "<dictation>Hi"},  // what a removal joins is not searched again
      {std::string(240, 'a'), std::string(240, 'a')},
      {"  " + std::string(240, 'a') + "\n", std::string(240, 'a')},
      {std::string(241, 'a'), std::nullopt},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"<dictation></dictation>", std::nullopt},
  };
  for (const auto& r : table) {
    auto got = format::check_reply(r.reply, ten);
    if (r.want) {
      // The value exists only on success, so the test must stop here before reading it.
      ASSERT_TRUE(got.ok()) << r.reply;
      EXPECT_EQ(got.value(), *r.want);
    } else {
      ASSERT_FALSE(got.ok()) << r.reply;
      // An empty reply and one that is too long give the same error.
      EXPECT_EQ(got.error(), "formatter returned implausible output");
    }
  }
}

namespace {

// One request as the backend received it; keeping them in a list also shows their order.
struct Call {
  std::string backend;  // "ollama" or "groq"
  std::string first;    // model or key
  std::string system;
  std::string user;
};

// The functions from backend() hold a pointer to this object, so it must stay in place for as long
// as they may be called.
struct RecordingChat {
  std::vector<Call> calls;
  tindrelow::Result<std::string> ollama_answer = std::string("Rewritten.");
  tindrelow::Result<std::string> groq_answer = std::string("Rewritten by the cloud.");

  format::ChatBackend backend() {
    return {
        [this](const std::string& m, const std::string& s, const std::string& u) {
          // Recorded before the answer is given, so a request that fails is counted too.
          calls.push_back({"ollama", m, s, u});
          return ollama_answer;
        },
        [this](const std::string& k, const std::string& s, const std::string& u) {
          // The key is kept exactly as passed, which lets a test see that its spaces were not
          // trimmed.
          calls.push_back({"groq", k, s, u});
          return groq_answer;
        },
    };
  }
};

tindrelow::Result<std::string> ok(std::string s) { return s; }
tindrelow::Result<std::string> fail(std::string s) { return tindrelow::err(std::move(s)); }

}  // namespace

TEST(Rewrite, Routing) {
  // Both answers are filled in even when one model should not be asked, so a wrong call shows in
  // `calls` and often in the text as well.
  struct Route {
    std::string name;
    std::string provider;
    std::string key;
    tindrelow::Result<std::string> ollama;
    tindrelow::Result<std::string> groq;
    std::vector<std::string> calls;  // backend:first argument
    std::string want;                // "ok:" or "err:" and the text
    bool logs_fallback;
  };
  // The cloud is the fallback only when the local request itself fails and a key is set. A local
  // reply that arrives but is implausible ends in an error without a second request. When both
  // fail, the local error goes to the log and the cloud's error to the caller. A provider written
  // "Groq" is not "groq" and goes to the local model.
  const std::vector<Route> table = {
      {"cloud, blank key: no request", "groq", "  \t", ok("x"), ok("x"), {},
       "err:groq provider selected but no API key saved", false},
      {"cloud with a key, passed untrimmed", "groq", " sk-1 ", ok("x"), ok("From the cloud."), {"groq: sk-1 "},
       "ok:From the cloud.", false},
      {"provider names are exact", "Groq", "sk-1", ok("Local."), ok("x"), {"ollama:llama3.2:3b"}, "ok:Local.", false},
      {"local", "ollama", "", ok("<dictation>\nLocal.\n</dictation>"), ok("x"), {"ollama:llama3.2:3b"}, "ok:Local.",
       false},
      {"local fails, no key", "ollama", " ", fail("ollama: HTTP status 500"), ok("x"), {"ollama:llama3.2:3b"},
       "err:ollama: HTTP status 500", false},
      {"local fails, key: one cloud call", "ollama", "sk-1", fail("ollama: connection refused"), ok("Cloud."),
       {"ollama:llama3.2:3b", "groq:sk-1"}, "ok:Cloud.", true},
      {"both fail: the cloud's error", "ollama", "sk-1", fail("ollama: connection refused"),
       fail("groq chat: HTTP status 401"), {"ollama:llama3.2:3b", "groq:sk-1"}, "err:groq chat: HTTP status 401", true},
      {"implausible local reply: no fallback", "ollama", "sk-1", ok("   "), ok("Cloud."), {"ollama:llama3.2:3b"},
       "err:formatter returned implausible output", false},
      {"implausible cloud reply", "groq", "sk-1", ok(std::string(500, 'z')), ok(std::string(500, 'z')),
       {"groq:sk-1"}, "err:formatter returned implausible output", false},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.name);
    RecordingChat chat;
    chat.ollama_answer = r.ollama;
    chat.groq_answer = r.groq;
    std::vector<std::string> logged;
    tindrelow::set_log_sink([&](std::string_view line) { logged.emplace_back(line); });
    auto got = format::format_text(chat.backend(), r.provider, "llama3.2:3b", r.key, "chat", std::nullopt,
                                   "Some dictated text", {});
    // The sink refers to `logged`, which ends with this round, so it is removed right after the
    // call.
    tindrelow::set_log_sink({});

    std::vector<std::string> calls;
    for (const auto& c : chat.calls) calls.push_back(c.backend + ":" + c.first);
    EXPECT_EQ(calls, r.calls);
    // Turns success and failure into one string, so that a mismatch prints the actual text or
    // error.
    EXPECT_EQ(got.ok() ? "ok:" + got.value() : "err:" + got.error(), r.want);
    if (r.logs_fallback) {
      // Stops before the index below when nothing was logged.
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], "[tindrelow] ollama failed (ollama: connection refused); falling back to groq");
    } else {
      EXPECT_TRUE(logged.empty());
    }
    // Both models get the same two messages.
    for (const auto& c : chat.calls) {
      // This also covers the fallback, where the cloud must get the original request and not
      // something built from the local failure.
      EXPECT_EQ(c.system, format::system_message("chat", std::nullopt, {}));
      EXPECT_EQ(c.user, format::user_message("Some dictated text"));
    }
  }
}

TEST(Rewrite, InstructionAndCustomStyleReachThePrompt) {
  RecordingChat chat;
  auto got = format::format_text(chat.backend(), "ollama", "m", "", "email", std::string_view("a tweet"), "Hi all",
                                 {{"email", "Be brief."}});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(chat.calls.size(), 1u);
  EXPECT_EQ(chat.calls[0].system, format::system_message("email", std::string_view("a tweet"), {{"email", "Be brief."}}));
  // The check above builds its expectation with the same function the code uses; this literal
  // ending would catch an error common to both. The custom text replaces the built-in style, and
  // the instruction still follows it.
  EXPECT_TRUE(chat.calls[0].system.ends_with(
      " Be brief. Additional instruction from the speaker, which takes precedence: a tweet."));
  EXPECT_EQ(chat.calls[0].user, format::user_message("Hi all"));
}

TEST(WarmUp, OnlyForTheLocalServerInEnglish) {
  struct W {
    bool ai_format;
    std::string provider, language;
    bool want;
  };
  // All three conditions must hold. "Groq" warms the local server because it is routed there, and
  // "EN" is not "en".
  const std::vector<W> table = {
      {true, "ollama", "en", true}, {true, "Groq", "en", true},  {true, "groq", "en", false},
      {false, "ollama", "en", false}, {true, "ollama", "de", false}, {true, "ollama", "auto", false},
      {true, "ollama", "EN", false},
  };
  for (const auto& w : table) {
    EXPECT_EQ(format::warm_up_wanted(w.ai_format, w.provider, w.language), w.want) << w.provider << " " << w.language;
  }
}

TEST(AiStatus, AnswerAndKeyCheck) {
  // The compact text fixes the key names and their order for whoever reads the answer.
  EXPECT_EQ(tindrelow::to_compact(format::ai_status_json({false, false})), R"({"groq_key":false,"ollama":false})");
  EXPECT_EQ(tindrelow::to_compact(format::ai_status_json({true, true})), R"({"groq_key":true,"ollama":true})");
  // A no-break space alone is blank too, so the check goes beyond ASCII white space. Spaces around
  // a real key do not matter.
  for (const auto& [key, want] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"   ", false}, {"\t\n", false}, {"\xC2\xA0", false}, {"k", true}, {" sk-1 ", true}}) {
    EXPECT_EQ(format::key_is_set(key), want) << "'" << key << "'";
  }
  // The two checks give opposite answers, so mixing them up would show.
  EXPECT_EQ(format::ai_status([] { return true; }, [] { return false; }), (format::AiStatus{true, false}));
}

TEST(AiStatus, ProbeRunsOffTheCallingThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Empty until the callback has run; `mu` guards it together with `release`.
  std::optional<format::AiStatus> answer;
  std::thread::id key_thread;
  std::thread::id probe_thread;
  const std::thread::id caller = std::this_thread::get_id();

  // The key check runs inside this call, the probe on another thread, and the callback gets both
  // answers.
  format::ai_status_async(
      [&] {
        key_thread = std::this_thread::get_id();
        return true;
      },
      [&](format::AiStatus s) {
        std::lock_guard lock(mu);
        answer = s;
        // Notifying with the mutex still held keeps the test from waking, returning and destroying
        // `cv` before this call is done.
        cv.notify_all();
      },
      [&] {
        // Written without the lock, but before this thread takes `mu`. The test reads it after it
        // has seen the answer under `mu`, so the write is visible by then.
        probe_thread = std::this_thread::get_id();
        std::unique_lock lock(mu);
        // If the probe ran on the calling thread, the test would hang here, since `release` is set
        // only after ai_status_async returns. The predicate also covers a release that comes
        // before the wait begins.
        cv.wait(lock, [&] { return release; });
        return true;
      });
  // The call came back while the probe is still waiting: the caller is free.
  {
    // Checking for the answer and allowing the probe to finish happen under one lock, so no answer
    // can slip in between.
    std::lock_guard lock(mu);
    EXPECT_FALSE(answer.has_value());
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  // The time limit turns a lost answer into a failure instead of a test that hangs.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, (format::AiStatus{true, true}));
  EXPECT_EQ(key_thread, caller);
  EXPECT_NE(probe_thread, caller);
}
