#include "updater/manifest.hpp"

#include <charconv>

#include "common/json.hpp"

namespace updater {

using tindrelow::err;
using tindrelow::Json;

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

tindrelow::Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    v.pre = split(s.substr(dash + 1), '.');
    for (const auto& id : v.pre) {
      if (id.empty()) return err("not a version: " + tindrelow::quote(text));
    }
  }
  auto nums = split(core, '.');
  if (nums.size() != 3) return err("not a version: " + tindrelow::quote(text));
  uint64_t* out[3] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& n = nums[i];
    if (!is_digits(n) || (n.size() > 1 && n[0] == '0')) return err("not a version: " + tindrelow::quote(text));
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), *out[i]);
    if (ec != std::errc() || p != n.data() + n.size()) return err("not a version: " + tindrelow::quote(text));
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

tindrelow::Result<std::optional<ManifestRelease>> read_manifest(std::string_view json_text, const Version& current,
                                                                 const std::vector<std::string>& targets) {
  Json doc;
  try {
    doc = Json::parse(json_text);
  } catch (const std::exception&) {
    return err("the update manifest is not valid JSON");
  }
  if (!doc.is_object()) return err("the update manifest is not a JSON object");
  auto text_field = [&](const Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version_text = text_field(doc, "version");
  if (!version_text) return err("the update manifest has no version");
  auto version = parse_version(*version_text);
  if (!version) return err("the update manifest's version is invalid: " + version.error());
  if (compare(*version, current) <= 0) return std::optional<ManifestRelease>{};

  ManifestRelease r;
  r.version = *version_text;
  if (!r.version.empty() && (r.version[0] == 'v' || r.version[0] == 'V')) r.version.erase(0, 1);
  r.notes = text_field(doc, "notes");
  r.date = text_field(doc, "pub_date").value_or("");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return err("the update manifest has no platforms");
  for (const auto& target : targets) {
    auto p = platforms->find(target);
    if (p == platforms->end()) continue;
    if (!p->is_object()) return err("the update manifest's entry for " + target + " is not an object");
    auto url = text_field(*p, "url");
    auto sig = text_field(*p, "signature");
    if (!url || url->empty()) return err("the update manifest's entry for " + target + " has no url");
    r.url = *url;
    r.signature = sig.value_or("");
    return std::optional<ManifestRelease>{std::move(r)};
  }
  std::string list;
  for (const auto& t : targets) list += (list.empty() ? "" : ", ") + tindrelow::quote(t);
  return err("None of the fallback platforms [" + list + "] were found in the update manifest's platforms");
}

}  // namespace updater
