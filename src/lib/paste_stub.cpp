#include "lib/paste.hpp"

namespace lib {

// TEMPORARY, until the paste path is wired in with the hotkey work.
tindrelow::Status paste_dispatch(App&, const std::string&) { return tindrelow::err("paste is not available in this build yet"); }
tindrelow::Status paste_or_leave_on_clipboard(App& app, const std::string& text) { return paste_dispatch(app, text); }

}  // namespace lib
