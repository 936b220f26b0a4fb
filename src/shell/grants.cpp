/*
 * Decides whether a page may run a built-in command or open an address, by looking up the grant
 * tables and matching wildcard patterns. Both checks refuse unless an entry admits the request,
 * and a matching denial wins over an allowance because it is tested first. They keep no state, so
 * the answer depends only on the arguments.
 */
#include "shell/grants.hpp"

#include <vector>

namespace shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last star: linear in practice.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before the literal case; otherwise a '*' in the text would use up the
    // pattern's star as a plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star swallows one more character and matching resumes behind it:
      // "*bc" on "abbc" pairs b with the second character, fails on c, then succeeds from the
      // third.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool entry_admits(const app_config::GrantEntry& e, std::string_view window, app_config::ExecutionContext context) {
  if (e.context != context) return false;
  for (const auto& w : e.windows) {
    if (glob_match(w, window)) return true;
  }
  return false;
}

bool any_admits(const std::vector<app_config::GrantEntry>& entries, std::string_view window,
                app_config::ExecutionContext context) {
  for (const auto& e : entries) {
    if (entry_admits(e, window, context)) return true;
  }
  return false;
}

}  // namespace

tindrelow::Status check_builtin(const app_config::Grants& grants, std::string_view command, std::string_view window,
                               app_config::ExecutionContext context) {
  const std::string key(command);
  const std::string refused = command.empty() ? std::string("command") : key;
  // A denial that names other windows or another context does not refuse here; the allowed entries
  // still decide.
  if (auto d = grants.denied.find(key); d != grants.denied.end() && any_admits(d->second, window, context)) {
    return tindrelow::err(refused + " is denied for window \"" + std::string(window) + "\"");
  }
  auto a = grants.allowed.find(key);
  if (a == grants.allowed.end() || !any_admits(a->second, window, context)) {
    if (context != app_config::ExecutionContext::Local) {
      return tindrelow::err(refused + " is not allowed from a page outside the application");
    }
    return tindrelow::err(refused + " is not allowed for window \"" + std::string(window) + "\"");
  }
  return {};
}

tindrelow::Status check_open_url(const app_config::Grants& grants, std::string_view url,
                                 const std::optional<std::string>& with) {
  auto refused = [&] {
    std::string text = "not allowed to open the address " + std::string(url);
    if (with) text += " with " + *with;
    return tindrelow::err(text);
  };
  auto scope = grants.module_scopes.find("opener");
  // Without an "opener" scope no address can be opened.
  if (scope == grants.module_scopes.end()) return refused();
  for (const auto& d : scope->second.deny) {
    if (glob_match(d.url, url)) return refused();
  }
  for (const auto& a : scope->second.allow) {
    if (glob_match(a.url, url) && a.app == with) return {};
  }
  return refused();
}

}  // namespace shell
