#pragma once

// The process-wide cache of running applications and window focus, with callbacks told about
// changes of the running applications. Nothing on this system observes either, so the snapshots
// stay empty and unsupported, and a callback is called once, when it is registered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "event/event_broadcaster.h"
#include "record/record.h"
#include "util/synchronized.h"

namespace system_state {

struct ProcessApplication {
  std::string name;
  std::uint32_t instance_count = 0;
  bool operator==(const ProcessApplication&) const = default;
};

struct ProcessApplicationChange {
  std::string name;
  std::uint32_t count = 0;
  bool operator==(const ProcessApplicationChange&) const = default;
};

struct ProcessStateSnapshot {
  bool supported = false;
  std::vector<ProcessApplication> apps;
  bool operator==(const ProcessStateSnapshot&) const = default;
};

struct FocusTarget {
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  bool operator==(const FocusTarget&) const = default;
};

struct FocusStateSnapshot {
  bool supported = false;
  std::optional<FocusTarget> current;
  bool operator==(const FocusStateSnapshot&) const = default;
};

// What a process-change callback is told.
struct ProcessStateChanged {
  std::vector<ProcessApplication> apps;
  std::vector<ProcessApplicationChange> changes;
  bool supported = false;
};

using ProcessChangeCallback = std::shared_ptr<const std::function<void(const ProcessStateChanged&)>>;

class SystemStateWatcher {
 public:
  // The process's watcher, created on first use.
  static SystemStateWatcher& instance();
  // Keeps the broadcaster (replacing the one kept before) and returns the process's watcher.
  static SystemStateWatcher& install_broadcaster(event::SharedEventBroadcaster broadcaster);

  ProcessStateSnapshot current_process_snapshot() const;
  // "window_focus" or "process" (exact names); nothing for any other topic.
  std::optional<nlohmann::json> current_topic_snapshot_json(std::string_view topic) const;
  // Adds the callback, then calls it once on this thread, outside every lock, with the current
  // applications and no changes. Callbacks are never removed.
  void register_process_change_callback(ProcessChangeCallback callback);

  event::SharedEventBroadcaster broadcaster() const;

 private:
  struct Cache {
    ProcessStateSnapshot process;
    FocusStateSnapshot focus;
  };
  SystemStateWatcher() = default;

  util::Synchronized<Cache> cache_{"system state cache"};
  util::Synchronized<event::SharedEventBroadcaster> broadcaster_{"system state broadcaster slot"};
  util::Synchronized<std::vector<ProcessChangeCallback>> callbacks_{"process state callbacks"};
};

}  // namespace system_state

template <>
struct record::Record<system_state::ProcessApplication> {
  using T = system_state::ProcessApplication;
  static constexpr std::string_view name = "ProcessApplication";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("instance_count", &T::instance_count)};
};
template <>
struct record::Record<system_state::ProcessStateSnapshot> {
  using T = system_state::ProcessStateSnapshot;
  static constexpr std::string_view name = "ProcessStateSnapshot";
  static constexpr auto fields = std::tuple{field("supported", &T::supported), field("apps", &T::apps)};
};
template <>
struct record::Record<system_state::FocusTarget> {
  using T = system_state::FocusTarget;
  static constexpr std::string_view name = "FocusTarget";
  static constexpr auto fields =
      std::tuple{field("app_name", &T::app_name), field("window_title", &T::window_title)};
};
template <>
struct record::Record<system_state::FocusStateSnapshot> {
  using T = system_state::FocusStateSnapshot;
  static constexpr std::string_view name = "FocusStateSnapshot";
  static constexpr auto fields = std::tuple{field("supported", &T::supported), field("current", &T::current)};
};
