// The cloud key as one item of the freedesktop Secret Service, through libsecret.
#include <libsecret/secret.h>

#include "config/keychain.hpp"

namespace config {
namespace {

// The entry with a null name ends the attribute list. The schema is static, so the returned
// pointer stays valid for the whole run.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.tindrelow.desktop.dictate.CloudKey",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of e and frees it, so a caller must not touch the error afterwards. With a null
// e the message simply has no reason after it.
std::string message_of(GError* e, const char* what) {
  std::string m = std::string("could not ") + what + " the cloud API key in the keychain";
  if (e && e->message) m += std::string(": ") + e->message;
  if (e) g_error_free(e);
  return m;
}

class SecretServiceStore final : public SecretStore {
 public:
  tindrelow::Result<std::optional<std::string>> read() override {
    GError* e = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &e, "service", "tindrelow", "account",
                                            "groq_api_key", nullptr);
    if (e) return tindrelow::err(message_of(e, "read"));
    // Null without an error means that no item matches: a successful answer, kept apart from the
    // failed lookup above.
    if (!pw) return std::optional<std::string>();
    // Copied first, because the buffer belongs to libsecret and must go back through its own free
    // function.
    std::string v(pw);
    secret_password_free(pw);
    return std::optional<std::string>(std::move(v));
  }

  tindrelow::Status write(const std::string& secret) override {
    GError* e = nullptr;
    // An empty secret removes the item. The call's boolean result is not consulted, since it is
    // also false when there was nothing to remove; only e tells of a failure.
    if (secret.empty()) {
      secret_password_clear_sync(schema(), nullptr, &e, "service", "tindrelow", "account", "groq_api_key", nullptr);
      if (e) return tindrelow::err(message_of(e, "store"));
      return {};
    }
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tindrelow cloud API key",
                                             secret.c_str(), nullptr, &e, "service", "tindrelow", "account",
                                             "groq_api_key", nullptr);
    if (e || !ok) return tindrelow::err(message_of(e, "store"));
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace config
