/*
 * Runs the three-stage start-up task as a coroutine. StartupTaskRun::run sets each entry to
 * Running and hands the slow step to the blocking pool through run_blocking. It then records
 * Complete or Failed through update_startup_task_status, which edits the shared status under its
 * lock and broadcasts a copy. A plug-in or discovery failure ends the task at once and leaves the
 * later entries as they were, while an extension failure is only recorded. Each return from run
 * goes through summarize, and spawn_runtime_initialization keeps the task alive through a
 * shared_ptr held by the detached coroutine.
 */
#include "runtime/startup.h"

#include <exception>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "catalog/dirs.h"
#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "extension/extension_manager.h"
#include "logging/logging.h"
#include "manager/discovery/discovery.h"
#include "manager/operations/device_records.h"
#include "manager/store/store.h"
#include "plugin/plugin.h"
#include "record/record.h"
#include "telemetry_events/summary_events.h"

namespace runtime {

namespace asio = boost::asio;
using api::dto::StartupTaskStateInfo;

namespace {

constexpr std::string_view LOG_TARGET = "corvane::runtime::startup";

// Becomes the "plugin_mode" field of the start-up spans.
std::string_view plugin_mode(bool simple) { return simple ? "Simple" : "Full"; }

// Maps a task to its slot in the status record; a value outside the three enumerators falls
// through the switch and lands on the plug-in entry.
api::dto::StartupTaskStatusInfo& entry(api::dto::CoreStartupStatusInfo& status, StartupTask task) {
  switch (task) {
    case StartupTask::Plugins:
      return status.plugins;
    case StartupTask::DeviceDiscovery:
      return status.device_discovery;
    case StartupTask::Extensions:
      return status.extensions;
  }
  return status.plugins;
}

std::string_view state_name(StartupTaskStateInfo state) { return record::enum_name(state); }

// The job's own failure (an exception escaping it) as text; a job that returned is nothing.
template <class Job>
asio::awaitable<std::optional<std::string>> run_blocking(asio::any_io_executor blocking, Job job) {
  // Named, not temporaries inside co_await: g++ 12 destroys such temporaries twice.
  auto work = [job = std::move(job)]() mutable -> asio::awaitable<void> {
    // Runs on a blocking-pool thread; an exception thrown here travels back through the awaited
    // co_spawn below.
    job();
    co_return;
  };
  try {
    // With use_awaitable the awaiting coroutine resumes only after the job has finished on the
    // pool, and any exception it threw is rethrown at the co_await.
    auto spawned = asio::co_spawn(blocking, std::move(work), asio::use_awaitable);
    co_await std::move(spawned);
  } catch (const std::exception& e) {
    // The exception text becomes the failure; for example a job throwing
    // std::runtime_error("disk") yields "disk".
    co_return std::string(e.what());
  } catch (...) {
    co_return std::string("unknown failure");
  }
  // No value means the job returned normally, even if it reported a failure some other way (as the
  // plug-in step does through its own result).
  co_return std::nullopt;
}

// Holds the arguments, the steps and the start time for one start-up run.
class StartupTaskRun {
 public:
  // started_ is taken at construction, so the summary's duration also counts the wait before the
  // coroutine first runs.
  StartupTaskRun(RuntimeInitializationArgs args, StartupSteps steps)
      : args_(std::move(args)), steps_(std::move(steps)), started_(std::chrono::steady_clock::now()) {}

  asio::awaitable<void> run(asio::any_io_executor blocking) {
    set(StartupTask::Plugins, StartupTaskStateInfo::Running);
    // The job writes this by reference; it is read only after the co_await below, once the job has
    // finished.
    std::expected<void, std::string> plugins;
    auto plugin_job = run_blocking(blocking, [&] {
      logging::Span span = startup_span();
      plugins = steps_.initialize_plugins();
    });
    // Two failure kinds: a thrown exception is logged as an error, a returned error text as a
    // warning; both fail the plug-in entry with that text.
    auto plugin_job_failed = co_await std::move(plugin_job);
    if (plugin_job_failed) {
      const auto detail = fmt::format("Plugin initialization task failed: {}", *plugin_job_failed);
      log(logging::Level::Error, "plugin initialization task failed", {{"err", detail}});
      co_return fail(StartupTask::Plugins, detail);
    }
    if (!plugins) {
      log(logging::Level::Warn, "plugin initialization failed", {{"err", plugins.error()}});
      co_return fail(StartupTask::Plugins, plugins.error());
    }
    // The inventory, the event and the restore run on the I/O executor, not the pool, and only
    // after the plug-in step succeeded.
    steps_.track_plugin_inventory();
    set(StartupTask::Plugins, StartupTaskStateInfo::Complete);
    (void)args_.events->emit_event("plugins-changed", nullptr);
    // The "plugins-changed" event goes out after the entry turns Complete, so listeners reacting
    // to it see the entry already finished.
    restore_linked_control();

    set(StartupTask::DeviceDiscovery, StartupTaskStateInfo::Running);
    // The step is copied into the job, so steps_ keeps its own copy.
    auto discovery_job = run_blocking(blocking, steps_.discover_devices);
    if (auto failed = co_await std::move(discovery_job)) {
      const auto detail = fmt::format("Device discovery initialization failed: {}", *failed);
      log(logging::Level::Error, "device discovery initialization failed", {{"err", detail}});
      co_return fail(StartupTask::DeviceDiscovery, detail);
    }
    set(StartupTask::DeviceDiscovery, StartupTaskStateInfo::Complete);

    set(StartupTask::Extensions, StartupTaskStateInfo::Running);
    auto extension_job = run_blocking(blocking, steps_.start_extensions);
    // Unlike the earlier steps, an extension failure does not return early: the entry is marked
    // Failed and the task still reaches the summary.
    if (auto failed = co_await std::move(extension_job)) {
      const auto detail = fmt::format("Extension startup failed: {}", *failed);
      log(logging::Level::Error, "extension startup failed", {{"err", detail}});
      set(StartupTask::Extensions, StartupTaskStateInfo::Failed, detail);
    } else {
      set(StartupTask::Extensions, StartupTaskStateInfo::Complete);
    }
    summarize();
  }

 private:
  // Builds a fresh span on each call, since a span must not stay entered across a co_await.
  logging::Span startup_span() const {
    return logging::Span(logging::Level::Info, LOG_TARGET, "core.startup",
                         {{"runtime_profile", profile::profile_name(args_.runtime_profile)},
                          {"plugin_mode", plugin_mode(args_.simple)}});
  }

  // Records of the task carry its span; the coroutine moves between threads, so the span is
  // entered around each record rather than across waits.
  void log(logging::Level level, std::string_view message, logging::Fields fields) const {
    logging::Span span = startup_span();
    logging::log(level, LOG_TARGET, message, std::move(fields));
  }

  // detail defaults to none, and the update replaces the stored detail, so moving an entry to
  // Running or Complete clears any earlier detail text.
  void set(StartupTask task, StartupTaskStateInfo state, std::optional<std::string> detail = std::nullopt) {
    update_startup_task_status(args_.startup_status, *args_.events, task, state, std::move(detail));
  }

  // Callers co_return right after this, so entries after the failed one keep their earlier state.
  void fail(StartupTask task, const std::string& detail) {
    set(task, StartupTaskStateInfo::Failed, detail);
    summarize();
  }

  void restore_linked_control() {
    auto config = store::load_core_config(args_.profile_config_dir);
    // When the stored core config cannot be loaded, the restore is skipped without a log record.
    if (!config) return;
    const auto& linked = config->linked_control_state;
    log(logging::Level::Info, "restoring linked-control after plugin initialization",
        {{"linked_control", config->linked_control},
         {"selected_effect", linked.selected ? *linked.selected : std::string("<none>")}});
    steps_.apply_linked_control(*config);
  }

  void summarize() {
    logging::Span span = startup_span();
    log_startup_summary(args_.startup_status, *args_.manager, args_.runtime_profile,
                        std::chrono::steady_clock::now() - started_);
  }

  RuntimeInitializationArgs args_;
  StartupSteps steps_;
  std::chrono::steady_clock::time_point started_;
};

void warn_unreadable_map(std::string_view message, const std::string& error) {
  logging::warn(LOG_TARGET, message, {{"err", error}});
}

}  // namespace

// The status is copied inside the lock and broadcast after it, so the event is never sent while
// the mutex is held.
void update_startup_task_status(const server::SharedStartupStatus& status, event::EventBroadcaster& events,
                                StartupTask task, StartupTaskStateInfo state, std::optional<std::string> detail) {
  auto copy = status->with_lock([&](api::dto::CoreStartupStatusInfo& info) {
    auto& changed = entry(info, task);
    changed.state = state;
    changed.detail = std::move(detail);
    // Only the plug-in entry entering Running drops its progress, so a new plug-in run starts
    // without stale progress.
    if (task == StartupTask::Plugins && state == StartupTaskStateInfo::Running) changed.progress.reset();
    return info;
  });
  // When with_lock yields no copy, the event carries JSON null instead of the record.
  nlohmann::json data = copy ? record::to_value(*copy) : nlohmann::json(nullptr);
  (void)events.emit_event("startup-status-changed", std::move(data));
}

std::expected<void, std::string> initialize_plugins(const std::filesystem::path& shared_config_dir,
                                                    const std::filesystem::path& profile_config_dir, bool simple) {
  logging::Span span(logging::Level::Info, LOG_TARGET, "plugins.initialize",
                     {{"shared_config_dir", shared_config_dir},
                      {"profile_config_dir", profile_config_dir},
                      {"plugin_mode", plugin_mode(simple)}});
  const auto dirs = plugin::catalog::PluginDirs::resolve(profile_config_dir);
  // User plug-in directories are created only in full mode; a creation failure is logged and does
  // not stop the step.
  if (simple) {
    logging::info(LOG_TARGET, "simple plugin mode enabled; user plugin imports are disabled");
  } else {
    for (const auto& dir : {dirs.plugins, dirs.dev, dirs.data}) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) logging::warn(LOG_TARGET, "failed to create plugin directory", {{"path", dir}, {"err", ec.message()}});
    }
  }
  const auto sources = plugin::resolve_scan_sources(profile_config_dir, simple);
  logging::debug(LOG_TARGET, "resolved plugin scan sources", {{"source_count", sources.size()}});
  // With no scan sources plugin::init is not called, and the step goes on to the enabled maps.
  if (!sources.empty()) {
    if (auto loaded = plugin::init(sources); !loaded) {
      return std::unexpected(fmt::format("Plugin init failed: {}", loaded.error()));
    }
  }
  // An unreadable enabled map is logged and not applied; it never fails the step, which only
  // plugin::init can fail.
  if (auto map = store::load_controller_plugin_enabled_map(profile_config_dir)) {
    plugin::controller::set_controller_plugin_enabled_map(std::move(*map));
  } else {
    warn_unreadable_map("failed to load controller plugin enabled map", map.error());
  }
  if (auto map = store::load_extension_plugin_enabled_map(profile_config_dir)) {
    plugin::extension::set_extension_plugin_enabled_map(std::move(*map));
  } else {
    warn_unreadable_map("failed to load extension plugin enabled map", map.error());
  }
  if (auto map = store::load_effect_plugin_enabled_map(profile_config_dir)) {
    plugin::effect::set_effect_plugin_enabled_map(std::move(*map));
  } else {
    warn_unreadable_map("failed to load effect plugin enabled map", map.error());
  }
  return {};
}

// The lambdas capture copies of the paths and shared pointers, so the steps do not refer to args
// after this returns.
StartupSteps default_startup_steps(const RuntimeInitializationArgs& args,
                                   std::function<void(const api::dto::CoreConfigDto&)> apply_linked_control) {
  return StartupSteps{
      .initialize_plugins = [shared = args.shared_config_dir, profile = args.profile_config_dir,
                             simple = args.simple] { return initialize_plugins(shared, profile, simple); },
      .track_plugin_inventory = [] { telemetry::events::track_plugin_inventory(); },
      .apply_linked_control = std::move(apply_linked_control),
      .discover_devices = [manager = args.manager,
                           events = args.events] { (void)manager::discovery::start(manager, events); },
      .start_extensions = [extensions = args.extension_manager] {
        // A null extension manager makes the extension step a no-op that counts as Complete.
        if (extensions) extensions->start_all();
      },
  };
}

void log_startup_summary(const server::SharedStartupStatus& status, const manager::LightingManager& manager,
                         profile::RuntimeProfile runtime_profile, std::chrono::steady_clock::duration elapsed) {
  // If the status yields no copy, a default record is summarised.
  const auto states = status->with_lock([](const api::dto::CoreStartupStatusInfo& info) { return info; })
                          .value_or(api::dto::CoreStartupStatusInfo{});
  // "complete" requires all three entries to be Complete; any Pending, Running or Failed entry
  // makes the outcome "incomplete".
  const bool complete = states.plugins.state == StartupTaskStateInfo::Complete &&
                        states.device_discovery.state == StartupTaskStateInfo::Complete &&
                        states.extensions.state == StartupTaskStateInfo::Complete;
  // Milliseconds are truncated: an elapsed 2.345678901 s gives 2 seconds plus 345678901 ns, so
  // 2000 + 345 = 2345 ms.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  const std::uint64_t duration_ms = static_cast<std::uint64_t>(seconds.count()) * 1000 +
                                    static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  logging::info(LOG_TARGET, "startup summary",
                {{"runtime_profile", profile::profile_name(runtime_profile)},
                 {"outcome", complete ? "complete" : "incomplete"},
                 {"duration_ms", duration_ms},
                 {"plugins", state_name(states.plugins.state)},
                 {"device_discovery", state_name(states.device_discovery.state)},
                 {"extensions", state_name(states.extensions.state)},
                 {"device_count", manager::get_devices(manager).size()},
                 {"effect_plugin_count", plugin::registry::list_effect_plugins()->size()},
                 {"controller_plugin_count", plugin::registry::list_controller_plugins()->size()},
                 {"extension_plugin_count", plugin::registry::list_extension_plugins()->size()}});
}

void spawn_runtime_initialization(asio::any_io_executor io, asio::any_io_executor blocking,
                                  RuntimeInitializationArgs args, StartupSteps steps) {
  // The shared_ptr captured by the coroutine keeps the task and its arguments alive until run
  // finishes, after this function has returned.
  auto task = std::make_shared<StartupTaskRun>(std::move(args), std::move(steps));
  asio::co_spawn(
      io,
      [task, blocking]() -> asio::awaitable<void> {
        auto running = task->run(blocking);
        co_await std::move(running);
      },
      asio::detached);
}

}  // namespace runtime
