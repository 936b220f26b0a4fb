/*
 * Plays a scripted list of devices and lets the caller drive the newest stream by hand. A script
 * is set first; enumerating then steps through it, a device id from it leads to a stream, and once
 * that stream is started, pushed samples run its data callback on the pushing thread. Backend and
 * streams share one state object, so a stream may outlive the backend. Two locks are used, one for
 * the shared state and one per stream, and neither is taken while the other is held.
 */
#include "audio/fake_backend.hpp"

#include <algorithm>
#include <map>

namespace audio {

using tindrelow::err;
using tindrelow::Result;

struct FakeBackend::StreamState {
  // Not recursive, so a callback must not destroy its own stream or push again to it: either would
  // lock this a second time on the same thread.
  std::mutex cb_mu;  // held while a callback runs, and by the destructor: no callback after it
  StreamCallbacks cb;
  StreamConfig config;
  bool playing = false;
  bool alive = true;
};

struct FakeBackend::State {
  mutable std::mutex mu;
  std::vector<DeviceList> script{std::vector<FakeDevice>{}};
  std::map<int, FakeDevice> by_id;
  std::vector<std::vector<int>> ids;  // per script entry, the id of each device
  std::optional<std::string> default_name;
  size_t enumerations = 0;
  std::vector<std::string> built;
  std::vector<std::shared_ptr<StreamState>> live;

  // The list the latest enumeration answered, or the first before any. With two lists, a third
  // enumeration gives min(2, 1) = 1, so the last one stays. The script is never empty, which keeps
  // size() - 1 from wrapping.
  size_t current_index() const {
    size_t k = enumerations == 0 ? 0 : enumerations - 1;
    return std::min(k, script.size() - 1);
  }
  // Last built among those still existing, started or not; when it is destroyed, the one built
  // before it takes its place.
  std::shared_ptr<StreamState> newest() const { return live.empty() ? nullptr : live.back(); }
};

namespace {

class FakeStream : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeBackend::State> owner, std::shared_ptr<FakeBackend::StreamState> st,
             std::optional<std::string> play_error)
      : owner_(std::move(owner)), st_(std::move(st)), play_error_(std::move(play_error)) {}
  ~FakeStream() override {
    {
      // Waits for a running callback to return. A push that already holds this state but gets the
      // lock later finds alive false and delivers nothing.
      std::lock_guard lock(st_->cb_mu);
      st_->alive = false;
      st_->playing = false;
    }
    std::lock_guard lock(owner_->mu);
    auto& live = owner_->live;
    live.erase(std::remove(live.begin(), live.end(), st_), live.end());
  }
  tindrelow::Status play() override {
    if (play_error_) return err(*play_error_);
    std::lock_guard lock(st_->cb_mu);
    st_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<FakeBackend::State> owner_;
  std::shared_ptr<FakeBackend::StreamState> st_;
  std::optional<std::string> play_error_;
};

}  // namespace

FakeBackend::FakeBackend() : s_(std::make_shared<State>()) {}
FakeBackend::~FakeBackend() = default;

void FakeBackend::set_devices(std::vector<FakeDevice> devices, std::optional<std::string> default_name) {
  script_devices({DeviceList(std::move(devices))}, std::move(default_name));
}

void FakeBackend::script_devices(std::vector<DeviceList> lists, std::optional<std::string> default_name) {
  std::lock_guard lock(s_->mu);
  if (lists.empty()) lists.emplace_back(std::vector<FakeDevice>{});
  s_->script = std::move(lists);
  s_->by_id.clear();
  s_->ids.clear();
  // Ids run on across the lists: two devices, then one, give {0, 1} and {2}. A device from an
  // earlier list therefore stays usable after later enumerations, until a new script restarts at
  // 0.
  int next = 0;
  for (const auto& list : s_->script) {
    std::vector<int> ids;
    if (list) {
      for (const auto& d : *list) {
        s_->by_id.emplace(next, d);
        ids.push_back(next++);
      }
    }
    // A failed list gets an empty entry too, so that ids and script keep the same index.
    s_->ids.push_back(std::move(ids));
  }
  s_->default_name = std::move(default_name);
  s_->enumerations = 0;
}

Result<std::vector<DeviceInfo>> FakeBackend::devices() {
  std::lock_guard lock(s_->mu);
  // Counted before the index is taken, so the first call answers list 0; failed enumerations count
  // as well.
  ++s_->enumerations;
  size_t k = s_->current_index();
  const auto& list = s_->script[k];
  if (!list) return err(list.error());
  std::vector<DeviceInfo> out;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& d = (*list)[i];
    out.push_back(DeviceInfo{s_->ids[k][i], d.name, d.input});
  }
  return out;
}

std::optional<DeviceInfo> FakeBackend::default_input_device() {
  std::lock_guard lock(s_->mu);
  size_t k = s_->current_index();
  const auto& list = s_->script[k];
  if (!s_->default_name || !list) return std::nullopt;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& d = (*list)[i];
    // An unnamed device never matches, and of several inputs with the same name the first wins.
    if (d.input && d.name == s_->default_name) return DeviceInfo{s_->ids[k][i], d.name, true};
  }
  return std::nullopt;
}

Result<StreamConfig> FakeBackend::default_input_config(const DeviceInfo& device) {
  std::lock_guard lock(s_->mu);
  auto it = s_->by_id.find(device.id);
  if (it == s_->by_id.end()) return err("device not available");
  return it->second.config;
}

Result<std::unique_ptr<Stream>> FakeBackend::build_input_stream(const DeviceInfo& device, const StreamConfig& config,
                                                                StreamCallbacks callbacks) {
  std::lock_guard lock(s_->mu);
  auto it = s_->by_id.find(device.id);
  if (it == s_->by_id.end()) return err("device not available");
  if (it->second.build_error) return err(*it->second.build_error);
  auto st = std::make_shared<StreamState>();
  st->cb = std::move(callbacks);
  st->config = config;
  // Listed from here on, before play(), so live_streams() counts streams not yet started.
  s_->live.push_back(st);
  s_->built.push_back(it->second.name.value_or(""));
  return std::unique_ptr<Stream>(std::make_unique<FakeStream>(s_, st, it->second.play_error));
}

namespace {
template <class S, class F>
bool deliver(const std::shared_ptr<FakeBackend::StreamState>& st, SampleFormat format, F member,
             std::span<const S> samples) {
  if (!st) return false;
  std::lock_guard lock(st->cb_mu);
  if (!st->alive || !st->playing || st->config.format != format || !(st->cb.*member)) return false;
  (st->cb.*member)(samples);
  return true;
}
}  // namespace

bool FakeBackend::push(std::span<const float> samples) {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(s_->mu);
    // The copied pointer keeps the state alive once the lock is released, so the callback can call
    // back into functions that take only this lock.
    st = s_->newest();
  }
  return deliver(st, SampleFormat::F32, &StreamCallbacks::data_f32, samples);
}

bool FakeBackend::push(std::span<const int16_t> samples) {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(s_->mu);
    st = s_->newest();
  }
  return deliver(st, SampleFormat::I16, &StreamCallbacks::data_i16, samples);
}

bool FakeBackend::report_error(const std::string& text) {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(s_->mu);
    st = s_->newest();
  }
  if (!st) return false;
  std::lock_guard lock(st->cb_mu);
  // Unlike samples, an error also reaches a stream that was built but not started.
  if (!st->alive || !st->cb.error) return false;
  st->cb.error(text);
  return true;
}

std::vector<std::string> FakeBackend::built() const {
  std::lock_guard lock(s_->mu);
  return s_->built;
}

size_t FakeBackend::live_streams() const {
  std::lock_guard lock(s_->mu);
  return s_->live.size();
}

bool FakeBackend::playing() const {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(s_->mu);
    st = s_->newest();
  }
  if (!st) return false;
  std::lock_guard lock(st->cb_mu);
  return st->playing;
}

size_t FakeBackend::enumerations() const {
  std::lock_guard lock(s_->mu);
  return s_->enumerations;
}

}  // namespace audio
