/*
 * Drives telemetry through a run. `init` rebuilds the shared state and activates only with stored
 * consent, `set_enabled` saves a new choice and then activates or withdraws, and `shutdown` tracks
 * the final events and stops the client. Activation marks the state active with a fresh session,
 * starts the client, sets the enabled flag, re-queues spooled error reports, tracks "app_started"
 * and starts three background reports whose abort handles are kept in the state. Withdrawal clears
 * the flags, drops the client, aborts those reports and clears the spooled reports, limiter and
 * steps. `init` and `set_enabled` hold the lifecycle lock throughout; `shutdown` holds it only to
 * raise the shutting-down flag.
 */
#include "telemetry_events/lifecycle/lifecycle.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>

#include "logging/logging.h"
#include "manager/operations/device_records.h"
#include "telemetry/capture.h"
#include "telemetry/client.h"
#include "telemetry/config.h"
#include "telemetry/events.h"
#include "telemetry/identity.h"
#include "telemetry/spool.h"
#include "telemetry/state.h"
#include "telemetry/steps.h"
#include "telemetry/telemetry.h"
#include "telemetry/unknown_candidate.h"
#include "telemetry_events/lifecycle/metrics.h"
#include "telemetry_events/summary_events.h"
#include "util/uuid.h"

namespace telemetry {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr std::string_view LOG_TARGET = "corvane::telemetry";

// The executors of the running service, kept by `init` for activations after it.
std::optional<Executors>& executors() {
  // Never deleted, so the slot stays valid during shutdown.
  static auto* slot = new std::optional<Executors>;
  return *slot;
}

using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// Runs `probe` on the blocking pool and hands its result (or nothing when it failed) to `done` on
// the executor, unless the task was aborted meanwhile.
template <class Probe, class Done>
TaskHandle spawn_probe(const Executors& on, Probe probe, Done done) {
  // The flag is shared with the returned handle and checked on the executor just before `done`. A
  // result that arrives after an abort is dropped, but the probe itself runs to completion.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  boost::asio::post(on.blocking, [aborted, executor = on.executor, probe = std::move(probe),
                                  done = std::move(done)]() mutable {
    using Result = decltype(probe());
    std::optional<Result> result;
    // Any exception leaves `result` empty, and `done` still runs with nothing.
    try {
      result.emplace(probe());
    } catch (...) {
      // A failed probe reports as "no result".
    }
    // `done` runs on the service executor, not on the blocking pool.
    boost::asio::post(executor, [aborted, result = std::move(result), done = std::move(done)]() mutable {
      if (aborted->load()) return;
      done(std::move(result));
    });
  });
  return TaskHandle(aborted, nullptr);
}

TaskHandle spawn_hardware_report(const Executors& on) {
  return spawn_probe(on, [] { return runtime_metrics::collect_system_hardware_info(); },
                     [](std::optional<nlohmann::json> info) {
                       // A failed probe still tracks "system_hardware_info", with an empty object.
                       track("system_hardware_info", info ? std::move(*info) : nlohmann::json::object());
                     });
}

TaskHandle spawn_rgb_software_report(const Executors& on) {
  return spawn_probe(on, [] { return runtime_metrics::detect_rgb_software(); },
                     [](std::optional<runtime_metrics::RgbSoftwareSnapshot> snapshot) {
                       // Nothing is tracked when the probe failed or found no program at all.
                       if (!snapshot || (snapshot->installed.empty() && snapshot->running.empty())) return;
                       track("rgb_software_environment", {{"detected_rgb_software", snapshot->detected()},
                                                          {"installed_rgb_software", snapshot->installed},
                                                          {"running_rgb_software", snapshot->running}});
                     });
}

struct HeartbeatTask {
  HeartbeatTask(boost::asio::any_io_executor executor, AbortFlag aborted)
      : timer(executor), aborted(std::move(aborted)), heartbeat(SteadyClock::now(), runtime_metrics::logical_processors()) {}
  boost::asio::steady_timer timer;
  AbortFlag aborted;
  runtime_metrics::ProcessMonitor monitor;
  runtime_metrics::Heartbeat heartbeat;
  SteadyClock::time_point next;
};

void schedule_heartbeat(std::shared_ptr<HeartbeatTask> task) {
  // Each deadline is the previous deadline plus 60 s, not now plus 60 s, so late callbacks do not
  // make the ticks drift. For example, a base t0 gives ticks at t0+60 s, t0+120 s, and so on.
  task->next += runtime_metrics::SAMPLE_INTERVAL;
  task->timer.expires_at(task->next);
  // The lambda holds a shared_ptr to the task, so the task lives as long as a wait is pending.
  task->timer.async_wait([task](const boost::system::error_code& error) {
    // A cancelled wait reports an error, and an error or the abort flag ends the chain without
    // rescheduling.
    if (error || task->aborted->load()) return;
    const auto sample = task->monitor.refresh();
    if (auto properties = task->heartbeat.on_tick(SteadyClock::now(), sample)) {
      // Checked again because the abort flag can be set from another thread while the sample was
      // being taken.
      if (!task->aborted->load()) track("performance_heartbeat", std::move(*properties));
    }
    schedule_heartbeat(task);
  });
}

TaskHandle spawn_performance_heartbeat(const Executors& on) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto task = std::make_shared<HeartbeatTask>(on.executor, aborted);
  boost::asio::post(on.executor, [task] {
    if (task->aborted->load()) return;
    (void)task->monitor.refresh();  // the base of the first reading
    task->next = SteadyClock::now();
    schedule_heartbeat(task);
  });
  std::weak_ptr<HeartbeatTask> weak = task;
  // The weak pointer keeps the handle from prolonging the task. The cancel is posted so that the
  // timer is touched only on its own executor.
  return TaskHandle(aborted, [weak, executor = on.executor] {
    boost::asio::post(executor, [weak] {
      if (auto task = weak.lock()) task->timer.cancel();
    });
  });
}

void withdraw_locked(const fs::path& config_dir) {
  // The flags are cleared first, so `track` calls that start after this return before reaching the
  // client that is dropped next.
  exception_capture_allowed().store(false);
  set_enabled_flag(false);
  client::take_client().reset();  // discarded: queued events are lost
  abort_background_tasks();
  (void)state().with_lock([](std::optional<TelemetryState>& s) {
    if (s) s->active = false;
  });
  // Withdrawing consent also deletes the error reports spooled on disk.
  exception::clear_pending_reports(config_dir);
  reset_frontend_exception_limiter();
  reset_exception_steps();
}

// The caller holds the lifecycle lock.
void activate_locked() {
  struct Identity {
    std::string distinct_id;
    std::string config_dir_hash;
    fs::path config_dir;
  };
  auto started = state().with_lock([](std::optional<TelemetryState>& s) -> std::optional<Identity> {
    if (!s || s->active) return std::nullopt;
    s->active = true;
    s->session_id = util::new_uuid_v4();
    s->started_at = SteadyClock::now();
    return Identity{s->distinct_id, s->config_dir_hash, s->config_dir};
  });
  // No state, or a state already active, leaves everything unchanged, so enabling twice keeps the
  // current session.
  if (!started || !*started) return;
  const Identity identity = **started;
  exception_capture_allowed().store(true);
  // The client is started before the enabled flag is set, so the first event `track` forwards has
  // a client to reach.
  client::init(identity.distinct_id, system_info::collect_person_properties());
  set_enabled_flag(true);
  for (auto& stored : exception::load_pending_reports(identity.config_dir)) {
    (void)enqueue_exception(std::move(stored.report), stored.path);
  }
  track("app_started", events::app_started_props(identity.config_dir_hash));
  std::vector<TaskHandle> tasks;
  // Without executors from `init`, no background reports run.
  if (const auto& on = executors()) {
    tasks.push_back(spawn_hardware_report(*on));
    tasks.push_back(spawn_rgb_software_report(*on));
    tasks.push_back(spawn_performance_heartbeat(*on));
  }
  (void)state().with_lock([&](std::optional<TelemetryState>& s) {
    if (!s) return;
    // The handles are stored only after the tasks start, so `abort_background_tasks` can find
    // them.
    for (auto& task : tasks) s->background_tasks.push_back(std::move(task));
  });
  logging::info(LOG_TARGET, "telemetry initialized");
}

}  // namespace

void init(const fs::path& config_dir, profile::RuntimeProfile profile, Executors on) {
  auto lifecycle = lock_lifecycle();
  // Cleared so that `init` after a shutdown allows `set_enabled` again.
  shutting_down().store(false);
  executors() = std::move(on);
  const config::TelemetryConfig config = config::load_or_create(config_dir);
  // Activation needs both a decided consent and an enabled flag; an undecided config counts as no
  // consent.
  const bool consent = config.enabled && config.consent_decided;
  exception_capture_allowed().store(consent);
  (void)state().with_lock([&](std::optional<TelemetryState>& s) {
    TelemetryState fresh;
    fresh.config_dir = config_dir;
    fresh.distinct_id = config.distinct_id;
    fresh.config_dir_hash = identity::hash_path(config_dir);
    fresh.session_id = util::new_uuid_v4();
    fresh.started_at = SteadyClock::now();
    fresh.runtime_profile = profile;
    // Replaces any earlier state completely, including its background task handles.
    s = std::move(fresh);
  });
  // Reset before activation, so the new session starts with no remembered device keys, limiter
  // counts or steps.
  reset_reported_unknown_devices();
  reset_frontend_exception_limiter();
  reset_exception_steps();
  if (consent) {
    activate_locked();
  } else {
    exception::clear_pending_reports(config_dir);
    logging::info(LOG_TARGET, "telemetry disabled or awaiting explicit user consent");
  }
}

std::expected<void, std::string> set_enabled(const fs::path& config_dir, bool enabled) {
  auto lifecycle = lock_lifecycle();
  if (shutting_down().load()) return std::unexpected(std::string("telemetry is shutting down"));
  config::TelemetryConfig config = config::load_or_create(config_dir);
  config.enabled = enabled;
  // Any explicit call counts as the user's decision, whether it enables or disables.
  config.consent_decided = true;
  // On a failed save nothing is activated or withdrawn, so the running state never differs from
  // the saved file.
  if (auto saved = config::save(config_dir, config); !saved) return std::unexpected(saved.error());
  if (enabled) {
    activate_locked();
  } else {
    withdraw_locked(config_dir);
  }
  logging::info(LOG_TARGET, "telemetry enabled state changed", {{"enabled", enabled}});
  return {};
}

nlohmann::json status(const fs::path& config_dir) {
  const config::TelemetryConfig config = config::load_or_create(config_dir);
  auto session = state().with_lock([](const std::optional<TelemetryState>& s) {
    // Empty when there is no state. `value_or` below also yields "" when `with_lock` returns
    // nothing.
    return s ? s->session_id : std::string();
  });
  return {{"consentDecided", config.consent_decided},
          {"distinctId", config.distinct_id},
          {"enabled", is_enabled()},
          {"sessionId", session.value_or("")}};
}

void abort_background_tasks() {
  std::vector<TaskHandle> tasks;
  (void)state().with_lock([&](std::optional<TelemetryState>& s) {
    // Handles are taken out under the state lock and aborted after it is released, keeping the
    // lock order.
    if (s) tasks.swap(s->background_tasks);
  });
  for (const auto& task : tasks) task.abort();
}

void shutdown(const manager::LightingManager& manager) {
  bool was_enabled = false;
  {
    auto lifecycle = lock_lifecycle();
    // Raised under the lifecycle lock, so any `set_enabled` after this point is refused. The rest
    // runs without that lock.
    shutting_down().store(true);
    was_enabled = is_enabled();
  }
  if (!was_enabled) return;
  // Background reports are aborted first, so they track nothing after the final events.
  abort_background_tasks();
  track("session_summary", events::session_summary_props(manager::get_devices(manager), manager.is_linked_control()));
  for (const auto& usage : manager::active_effect_usage_snapshots(manager)) {
    track("effect_usage_duration",
          events::effect_usage_duration_props(identity::hash_device_id(usage.device_id), usage.effect_id,
                                              usage.active_secs, usage.scope, "shutdown"));
  }
  // Measured from `started_at`, which each activation resets, so uptime counts from the last
  // activation, not from process start.
  auto uptime = state().with_lock([](const std::optional<TelemetryState>& s) -> std::uint64_t {
    if (!s) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - s->started_at).count());
  });
  track("app_shutdown", events::app_shutdown_props(uptime.value_or(0)));
  client::stop_client(client::take_client(), true);
  // Flags are cleared only after the client has stopped, so the final events go out through it.
  set_enabled_flag(false);
  exception_capture_allowed().store(false);
  (void)state().with_lock([](std::optional<TelemetryState>& s) {
    if (s) s->active = false;
  });
  logging::info(LOG_TARGET, "telemetry shut down");
}

}  // namespace telemetry
