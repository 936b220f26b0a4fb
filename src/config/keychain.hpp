#pragma once
// The home of the cloud API key: one item of the system keychain (the Secret Service here).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace config {

// One secret item. read() answers nullopt when there is no item; write("") removes it.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual tindrelow::Result<std::optional<std::string>> read() = 0;
  virtual tindrelow::Status write(const std::string& secret) = 0;
};

// The Secret Service item (libsecret), attributes service="tindrelow", account="groq_api_key".
std::unique_ptr<SecretStore> make_secret_service_store();

// Remembers what the keychain is known to hold, so that saving other settings never needs the
// keychain and a keychain that could not be read is never overwritten with an empty key.
class CloudKeyVault {
 public:
  explicit CloudKeyVault(std::unique_ptr<SecretStore> store);

  // The stored key; "" when there is none or the keychain cannot be read.
  std::string read();
  // Stores the key when it differs from what the keychain is known to hold.
  tindrelow::Status store(const std::string& key);

 private:
  std::mutex mu_;
  std::unique_ptr<SecretStore> store_;
  std::optional<std::string> known_;
};

// The process-wide vault used by Settings::load/save without an explicit vault.
CloudKeyVault& default_vault();
// Replaces the process-wide vault's store (tests; a fresh vault with nothing known).
void set_default_store(std::unique_ptr<SecretStore> store);

}  // namespace config
