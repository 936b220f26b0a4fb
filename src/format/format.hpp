#pragma once
// The AI rewrite: the style for the frontmost application, the prompt for that style and an
// optional spoken instruction, the chat request (the local chat server, falling back to the
// cloud chat when a key is set) and the check of the reply before it is pasted.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "format/directive.hpp"

namespace format {

// An ordered list of two-text pairs: [application pattern, style], [style, instruction].
using PairList = std::vector<std::pair<std::string, std::string>>;

// The style for an application: the first usable [pattern, style] pair whose lower-cased pattern
// is in the lower-cased application name, else the first one in the window title, else
// "default". Always one of "chat", "code", "document", "email", "ticket", "default".
std::string resolve_style(std::string_view app_name, std::string_view window_title, const PairList& app_styles);

// The system message: the base rules, the style's instruction (the user's own from
// `custom_styles`, or the built-in one) and, when given, the speaker's instruction.
std::string system_message(std::string_view style, std::optional<std::string_view> instruction,
                           const PairList& custom_styles);

// The user message: the text to rewrite between the dictation markers.
std::string user_message(std::string_view text);

// A model's reply with the dictation markers removed and trimmed, or "formatter returned
// implausible output" when that is empty or longer than four times the text plus 200 bytes.
tindrelow::Result<std::string> check_reply(std::string_view reply, std::string_view text);

// The two chat requests format_text can make; the real ones are the clients of chat.hpp.
struct ChatBackend {
  // model, system message, user message
  std::function<tindrelow::Result<std::string>(const std::string&, const std::string&, const std::string&)> ollama;
  // key, system message, user message
  std::function<tindrelow::Result<std::string>(const std::string&, const std::string&, const std::string&)> groq;
};

// The rewrite of `text`. Provider "groq" asks the cloud chat (a blank key fails before any
// request); any other provider asks the local chat server and, when that fails and a key is
// set, the cloud chat. Blocks for up to 12 s per request. The error is a message for the log.
tindrelow::Result<std::string> format_text(std::string_view provider, std::string_view model, std::string_view key,
                                           std::string_view style, std::optional<std::string_view> instruction,
                                           std::string_view text, const PairList& custom_styles);
tindrelow::Result<std::string> format_text(const ChatBackend& chat, std::string_view provider, std::string_view model,
                                           std::string_view key, std::string_view style,
                                           std::optional<std::string_view> instruction, std::string_view text,
                                           const PairList& custom_styles);

}  // namespace format
