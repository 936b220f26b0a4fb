#include "config/keychain.hpp"

namespace config {

CloudKeyVault::CloudKeyVault(std::unique_ptr<SecretStore> store) : store_(std::move(store)) {}

std::string CloudKeyVault::read() {
  std::lock_guard lock(mu_);
  auto r = store_->read();
  if (!r) {
    // Unknown contents: behave as if the keychain held what the record now holds (nothing), so
    // an unrelated save never clears an item that we merely failed to read.
    known_ = std::string();
    return {};
  }
  known_ = r->value_or(std::string());
  return *known_;
}

tindrelow::Status CloudKeyVault::store(const std::string& key) {
  std::lock_guard lock(mu_);
  if (known_ && *known_ == key) return {};
  if (auto st = store_->write(key); !st) return st;
  known_ = key;
  return {};
}

namespace {
std::mutex& vault_mutex() {
  static std::mutex m;
  return m;
}
std::unique_ptr<CloudKeyVault>& vault_slot() {
  static std::unique_ptr<CloudKeyVault> v;
  return v;
}
}  // namespace

CloudKeyVault& default_vault() {
  std::lock_guard lock(vault_mutex());
  if (!vault_slot()) vault_slot() = std::make_unique<CloudKeyVault>(make_secret_service_store());
  return *vault_slot();
}

void set_default_store(std::unique_ptr<SecretStore> store) {
  std::lock_guard lock(vault_mutex());
  vault_slot() = std::make_unique<CloudKeyVault>(std::move(store));
}

}  // namespace config
