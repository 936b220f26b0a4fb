#pragma once
// An engine loader for tests of the engine slot: it records every load, can fail a kind of load,
// can hold one load at a gate until the test opens it, and builds scripted engines whose
// "transcript" names what was loaded, so a test can tell which engine sits in the slot.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "lib/engine_start.hpp"

namespace testing_support {

class FakeEngineLoader final : public lib::EngineLoader {
 public:
  using Engine = engine::Engine;

  tindrelow::Result<Engine> whisper(const std::filesystem::path& file) override {
    return make("whisper", Engine::Kind::Whisper, "whisper:" + file.filename().string());
  }
  tindrelow::Result<Engine> parakeet(const std::filesystem::path& dir) override {
    return make("parakeet", Engine::Kind::Parakeet, "parakeet:" + dir.filename().string());
  }
  tindrelow::Result<Engine> groq(const std::string& key, const std::string& base_url,
                                 const std::string& model) override {
    return make("groq", Engine::Kind::Groq, "groq:" + key + "|" + base_url + "|" + model);
  }

  // Loads made so far, as "whisper:<file name>", "parakeet:<folder>" or "groq:<key>|<url>|<model>".
  std::vector<std::string> loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }
  void fail(const std::string& kind, std::string error) {
    std::lock_guard lock(mu_);
    failures_[kind] = std::move(error);
  }
  // The next load of this kind waits until open().
  void gate(const std::string& kind) {
    std::lock_guard lock(mu_);
    gated_ = kind;
    arrived_ = open_ = false;
  }
  void wait_at_gate() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  tindrelow::Result<Engine> make(const std::string& kind, Engine::Kind k, std::string what) {
    std::unique_lock lock(mu_);
    loads_.push_back(what);
    if (gated_ == kind) {
      gated_.reset();
      arrived_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    if (auto f = failures_.find(kind); f != failures_.end()) return tindrelow::err(f->second);
    return Engine::scripted(k, [what](std::span<const float>, const std::string&) {
      return tindrelow::Result<std::string>(what);
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> loads_;
  std::map<std::string, std::string> failures_;
  std::optional<std::string> gated_;
  bool arrived_ = false, open_ = false;
};

// Installs a fresh fake loader for the life of the object.
struct FakeLoaderScope {
  std::shared_ptr<FakeEngineLoader> loader = std::make_shared<FakeEngineLoader>();
  FakeLoaderScope() { lib::set_engine_loader(loader); }
  ~FakeLoaderScope() { lib::set_engine_loader(nullptr); }
  FakeLoaderScope(const FakeLoaderScope&) = delete;
  FakeLoaderScope& operator=(const FakeLoaderScope&) = delete;
  FakeEngineLoader* operator->() const { return loader.get(); }
};

// What the slot holds: "" when empty, else the scripted engine's description.
inline std::string slot_holds(lib::AppState& state) {
  auto slot = state.engine.lock();
  if (!slot->has_value()) return "";
  auto text = (*slot)->transcribe(std::vector<float>(engine::kMinSamples, 0.0f), "en");
  return text ? *text : "error: " + text.error();
}

}  // namespace testing_support
