#pragma once
// The settings commands: the record read whole, and changed one field at a time. A setter
// checks its argument first (a refused argument changes nothing), then writes the field and
// saves the file while it holds the settings lock. The field is not rolled back when the save
// fails: memory keeps the new value and the next successful save writes it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/settings.hpp"

namespace lib {

class App;
struct AppState;

// Writes under the settings lock and saves the file before the lock is released; returns the
// save's error text unchanged. The one way a setter of any command group changes the record.
tindrelow::Status update_settings(AppState& state, const std::function<void(config::Settings&)>& write);

// A copy of the whole record, taken under the lock.
config::Settings get_settings(AppState& state);

tindrelow::Status set_cleanup(AppState& state, bool enabled);
tindrelow::Status set_ai_format(AppState& state, bool enabled);
tindrelow::Status set_auto_stop(AppState& state, float secs);
tindrelow::Status save_bar_pos(AppState& state, int32_t x, int32_t y);
tindrelow::Status set_dictation_mode(AppState& state, const std::string& mode);
tindrelow::Status set_ai_provider(AppState& state, const std::string& provider);
tindrelow::Status set_ollama_model(AppState& state, const std::string& model);
tindrelow::Status set_dictionary(AppState& state, const config::PairList& pairs);
tindrelow::Status set_snippets(AppState& state, const config::PairList& pairs);
tindrelow::Status set_app_styles(AppState& state, const config::PairList& pairs);
tindrelow::Status set_custom_styles(AppState& state, const config::PairList& pairs);
// Tells the audio thread to switch devices only once the save succeeded.
tindrelow::Status set_input_device(AppState& state, std::optional<std::string> name);
// Switches launch at login first; its failure leaves the record and the file as they were.
tindrelow::Status set_autostart(App& app, AppState& state, bool enabled);

// The value set_auto_stop stores: the argument when it is a finite number above 0, else 0. An
// infinite length would be written to the file as null, which the reader refuses, and so would
// cost every saved setting at the next start; "never stop" and "off" mean the same here.
float auto_stop_value(float secs);
// The value set_ollama_model stores: trimmed, or the default model name when blank.
std::string ollama_model_value(std::string_view model);

// Which pairs a pair-list setter keeps; the kept pairs are stored as received, untrimmed.
enum class PairRule {
  FirstNotBlank,  // dictionary and snippets: the heard word or trigger is not blank
  AppStyle,       // app styles: a non-blank name fragment and one of the six style names
  CustomStyle,    // custom styles: neither the style name nor the instruction is blank
};
config::PairList filter_pairs(const config::PairList& pairs, PairRule rule);

// Empty or only Unicode white space.
bool is_blank(std::string_view text);

// The style names an application-style pair may name.
inline constexpr std::string_view kStyleNames[] = {"chat", "code", "email", "ticket", "default", "document"};

// The history of dictations, newest first, filtered by the query (the history_list answer).
tindrelow::Json history_list(const AppState& state, std::string_view query);

}  // namespace lib
