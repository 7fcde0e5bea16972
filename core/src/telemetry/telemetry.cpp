/*
 * Gates analytics events on one atomic word that holds an enabled bit and a capture bit, and hands
 * each tracked event to live test captures, the exception-step store and the analytics client.
 * `track` reads the word once and returns at once when both bits are clear. Captures add
 * themselves to a process-wide registry when constructed and remove themselves when destroyed. The
 * capture bit is switched under the registry lock, so it is set exactly while that list is
 * non-empty.
 */
#include "telemetry/telemetry.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "telemetry/client.h"
#include "telemetry/properties.h"
#include "telemetry/state.h"
#include "telemetry/steps.h"

namespace telemetry {
namespace {

// `ENABLED` and "a TrackCapture lives" in one word, so a disabled `track` costs one atomic load.
constexpr unsigned ENABLED_BIT = 1;
constexpr unsigned CAPTURE_BIT = 2;
std::atomic<unsigned> gate{0};

constexpr std::string_view STEP_EXEMPT_EVENTS[] = {
    "app_shutdown",          "session_summary",       "plugin_inventory",      "feature_call_count",
    "system_hardware_info",  "effect_usage_duration", "performance_heartbeat", "rgb_software_environment",
};

struct Registry {
  std::mutex mutex;
  std::vector<TrackCapture*> captures;
};

Registry& registry() {
  // Allocated and never deleted, so the registry is never destroyed at exit and stays usable for
  // any later `track` or capture.
  static auto* instance = new Registry;
  return *instance;
}

bool step_exempt(std::string_view event) {
  return std::find(std::begin(STEP_EXEMPT_EVENTS), std::end(STEP_EXEMPT_EVENTS), event) != std::end(STEP_EXEMPT_EVENTS);
}

}  // namespace

struct TrackCapture::State {
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

bool is_enabled() { return (gate.load(std::memory_order_relaxed) & ENABLED_BIT) != 0; }

void set_enabled_flag(bool enabled) {
  if (enabled) {
    gate.fetch_or(ENABLED_BIT, std::memory_order_relaxed);
  } else {
    // Clears only the enabled bit, so live captures keep receiving events after telemetry is
    // switched off.
    gate.fetch_and(~ENABLED_BIT, std::memory_order_relaxed);
  }
}

void testing::set_enabled(bool enabled) { set_enabled_flag(enabled); }

void track(std::string_view event, nlohmann::json properties) {
  const unsigned flags = gate.load(std::memory_order_relaxed);
  if (flags == 0) return;
  // Captures are fed before the enabled check, so they see events without consent. They are also
  // fed before `properties` is moved below, so they get the caller's properties unchanged.
  if ((flags & CAPTURE_BIT) != 0) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (TrackCapture* capture : r.captures) capture->add(event, properties);
  }
  if ((flags & ENABLED_BIT) == 0) return;
  // Events listed in STEP_EXEMPT_EVENTS are still sent but are not kept as exception steps. The
  // client's result is ignored.
  if (!step_exempt(event)) record_exception_step(build_exception_step(event, properties, unix_millis_now()));
  (void)client::track(event, enrich_properties_inner(std::move(properties), false));
}

TrackCapture::TrackCapture() : state_(new State) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(this);
  // Set under the registry lock so it cannot interleave with a destructor clearing it.
  gate.fetch_or(CAPTURE_BIT, std::memory_order_relaxed);
}

TrackCapture::~TrackCapture() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
    // Cleared only when the last capture is gone. Doing this under the same lock means a
    // concurrent constructor's set cannot be lost.
    if (r.captures.empty()) gate.fetch_and(~CAPTURE_BIT, std::memory_order_relaxed);
  }
  // Freed only after unregistering, so no `track` call can reach `add` on this state afterwards.
  delete state_;
}

void TrackCapture::add(std::string_view event, const nlohmann::json& properties) {
  std::lock_guard lock(state_->mutex);
  state_->events.emplace_back(std::string(event), properties);
}

std::vector<std::pair<std::string, nlohmann::json>> TrackCapture::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

}  // namespace telemetry
