#include "telemetry/telemetry.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace telemetry {
namespace {

std::atomic<bool> enabled{false};

struct Registry {
  std::mutex mutex;
  std::vector<TrackCapture*> captures;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

struct TrackCapture::State {
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::pair<std::string, nlohmann::json>> calls;
};

bool is_enabled() { return enabled.load(std::memory_order_relaxed); }
void set_enabled(bool value) { enabled.store(value, std::memory_order_relaxed); }

void track(std::string_view event, nlohmann::json properties) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (TrackCapture* capture : r.captures) capture->add(event, properties);
}

void note_stand_in_call(std::string_view name, nlohmann::json arguments) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (TrackCapture* capture : r.captures) capture->add_call(name, arguments);
}

TrackCapture::TrackCapture() : state_(new State) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(this);
}

TrackCapture::~TrackCapture() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
  }
  delete state_;
}

void TrackCapture::add(std::string_view event, const nlohmann::json& properties) {
  std::lock_guard lock(state_->mutex);
  state_->events.emplace_back(std::string(event), properties);
}

void TrackCapture::add_call(std::string_view name, const nlohmann::json& arguments) {
  std::lock_guard lock(state_->mutex);
  state_->calls.emplace_back(std::string(name), arguments);
}

std::vector<std::pair<std::string, nlohmann::json>> TrackCapture::stand_in_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<std::pair<std::string, nlohmann::json>> TrackCapture::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

}  // namespace telemetry
