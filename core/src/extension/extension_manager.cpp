/*
 * Runs each enabled extension plug-in on its own thread and keeps one handle per running extension
 * in running_, a locked list. Starting reads the registry snapshot, builds the thread's channels
 * and spawns it under the lock, so checking for a running id and starting it cannot interleave.
 * Stopping takes handles out under the lock, signals them, and waits in finish after the lock is
 * released. Host events are offered with non-blocking sends, so a busy extension loses items
 * instead of stalling the sender.
 */
#include "extension/extension_manager.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "catalog/broadcast.h"
#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "logging/logging.h"
#include "logging/panic.h"
#include "telemetry/capture.h"

namespace plugin::extension {

namespace {

constexpr std::string_view TARGET = "corvane::plugin::extension";

// Set on every extension thread: a stop asked for there never waits for an extension thread,
// whichever it is, so extensions that stop each other (or refresh all plug-ins) cannot deadlock.
thread_local bool on_extension_thread = false;

// Raises the stop signal, then queues Stop behind the items still waiting, or, when there is no
// room, closes the queue behind them (a runtime treats a closed queue as Stop). Never waits; an
// ended thread is ignored.
void request_stop(const ExtensionHandle& handle) {
  handle.stop_tx.close();
  auto sent = handle.event_tx.try_send(ExtensionEvent{ExtensionEvent::Stop{}});
  if (!sent && sent.error().kind == util::channel::TrySendError<ExtensionEvent>::Kind::Full) handle.event_tx.close();
}

void log_list_failure(const std::string& error) {
  logging::error(TARGET, "extension list unavailable", {{"err", error}});
}

}  // namespace

// Construction takes a Token; self_ref_ is filled before the manager is returned, so every thread
// context built later by start_one_locked receives it.
std::shared_ptr<ExtensionManager> ExtensionManager::create(std::shared_ptr<manager::LightingManager> lighting,
                                                           event::SharedEventBroadcaster broadcaster,
                                                           std::shared_ptr<manager::LedLockManager> led_locks,
                                                           std::shared_ptr<shortcut::ShortcutController> shortcuts,
                                                           SharedStartupStatus startup, bool simple_mode) {
  auto manager = std::make_shared<ExtensionManager>(Token{}, std::move(lighting), std::move(broadcaster),
                                                    std::move(led_locks), std::move(shortcuts), std::move(startup),
                                                    simple_mode);
  manager->self_ref_ = manager;
  return manager;
}

ExtensionManager::ExtensionManager(Token, std::shared_ptr<manager::LightingManager> lighting,
                                   event::SharedEventBroadcaster broadcaster,
                                   std::shared_ptr<manager::LedLockManager> led_locks,
                                   std::shared_ptr<shortcut::ShortcutController> shortcuts,
                                   SharedStartupStatus startup, bool simple_mode)
    : lighting_(std::move(lighting)),
      broadcaster_(std::move(broadcaster)),
      led_locks_(std::move(led_locks)),
      shortcuts_(std::move(shortcuts)),
      startup_(std::move(startup)),
      simple_mode_(simple_mode) {}

ExtensionManager::~ExtensionManager() { stop_all(); }

// All enabled entries start under one hold of the lock; a failed start is skipped and the rest
// still start. An error from with_lock itself is logged.
void ExtensionManager::start_all() {
  const auto registry = registry::list_extension_plugins();
  if (!registry || registry->empty()) return;
  logging::Span span(logging::Level::Info, TARGET, "extensions.start_all", {{"extension_count", registry->size()}});
  auto started = running_.with_lock([&](Running& running) {
    for (const auto& entry : *registry) {
      if (extension::enabled().is_enabled(entry.common.id)) {
        (void)start_one_locked(running, entry);  // a failed start is logged there
      } else {
        logging::info(TARGET, "skipping disabled extension", {{"extension_id", entry.common.id}});
      }
    }
  });
  if (!started) log_list_failure(started.error());
}

// An id absent from the registry is warned but returned as success, as is one already running.
// found points into the snapshot, which registry keeps alive through the locked call even if a
// reload swaps the slot meanwhile.
std::expected<void, std::string> ExtensionManager::start_extension(std::string_view id) {
  const auto registry = registry::list_extension_plugins();
  const catalog::ExtensionPluginMetadata* found = nullptr;
  if (registry) {
    const auto it = std::find_if(registry->begin(), registry->end(),
                                 [&](const catalog::ExtensionPluginMetadata& entry) { return entry.common.id == id; });
    if (it != registry->end()) found = &*it;
  }
  if (found == nullptr) {
    logging::warn(TARGET, "extension plugin not found in registry", {{"extension_id", id}});
    return {};
  }
  return running_.with_lock([&](Running& running) -> std::expected<void, std::string> {
    const bool runs = std::any_of(running.begin(), running.end(),
                                  [&](const ExtensionHandle& handle) { return handle.id == id; });
    if (runs) {
      logging::info(TARGET, "extension already running, skipping start", {{"extension_id", id}});
      return {};
    }
    return start_one_locked(running, *found);
  });
}

// The thread's context gets the event and stop receivers and both frame ends; the handle keeps the
// event and stop senders and the finished receiver. Permissions are copied into a shared list so
// event filtering needs only the handle, and plugin_admin_ is read once, at start.
std::expected<void, std::string> ExtensionManager::start_one_locked(Running& running,
                                                                    catalog::ExtensionPluginMetadata plugin) {
  const std::string id = plugin.common.id;
  logging::Span span(logging::Level::Info, TARGET, "extension.start", {{"extension_id", id}});
  logging::info(TARGET, "starting extension", {{"extension_id", id}});

  auto [event_tx, event_rx] = util::channel::bounded<ExtensionEvent>(EVENT_QUEUE_CAPACITY);
  auto [frame_tx, frame_rx] = util::channel::rendezvous<FrameDelivery>();
  auto [finished_tx, finished_rx] = util::channel::oneshot<std::monostate>();
  auto [stop_tx, stop_rx] = util::channel::bounded<std::monostate>(1);
  auto permissions = std::make_shared<const std::vector<std::string>>(plugin.common.permissions);
  ExtensionThreadContext context{std::move(plugin),  std::move(event_rx), std::move(stop_rx),
                                 std::move(frame_tx), std::move(frame_rx), lighting_,
                                 broadcaster_,        led_locks_,          shortcuts_,
                                 startup_,            self_ref_,           simple_mode_,
                                 plugin_admin_.load()};
  // Room first: once the thread exists, appending its handle must not fail.
  running.reserve(running.size() + 1);

  // Destroying a joinable std::thread calls std::terminate, which is why room for the handle is
  // reserved before the spawn.
  std::thread thread;
  try {
    // The finished sender is destroyed only after run_extension_thread returns, so the wait in
    // finish ends only when the thread is about to end.
    thread = std::thread([context = std::move(context), finished = std::move(finished_tx),
                          name = "ext-" + id]() mutable {
      logging::set_thread_name(std::move(name));
      on_extension_thread = true;
      run_extension_thread(std::move(context));
      // Tells a bounded stop that the thread is about to end.
      { auto ended = std::move(finished); }
    });
  } catch (const std::system_error& e) {
    logging::error(TARGET, "failed to spawn extension thread", {{"extension_id", id}, {"err", e.what()}});
    return std::unexpected(fmt::format("Failed to spawn extension thread: {}", e.what()));
  }
  // The id is kept apart from the thread object because a detached std::thread reports no id, and
  // finish needs it to recognize a stop asked from the extension's own thread.
  const auto thread_id = thread.get_id();
  running.push_back(ExtensionHandle{id, std::move(permissions), std::move(event_tx), std::move(stop_tx), thread_id,
                                    std::move(thread), std::move(finished_rx)});
  return {};
}

// The handle leaves the list under the lock, but signalling and waiting happen after the lock is
// released, so other calls needing running_ are not held up. An id not running is a silent no-op.
void ExtensionManager::stop_extension(std::string_view id) {
  auto taken = running_.with_lock([&](Running& running) -> std::optional<ExtensionHandle> {
    const auto it =
        std::find_if(running.begin(), running.end(), [&](const ExtensionHandle& handle) { return handle.id == id; });
    if (it == running.end()) return std::nullopt;
    ExtensionHandle handle = std::move(*it);
    running.erase(it);
    return handle;
  });
  if (!taken) {
    log_list_failure(taken.error());
    return;
  }
  if (!*taken) return;
  request_stop(**taken);
  std::vector<ExtensionHandle> handles;
  handles.push_back(std::move(**taken));
  finish(std::move(handles), true);
}

// Every thread is signalled before any is waited for, so they wind down together; the waits then
// run in list order, each up to stop_wait_.
void ExtensionManager::stop_all() {
  auto taken = running_.with_lock([](Running& running) {
    Running all;
    all.swap(running);
    return all;
  });
  if (!taken) {
    log_list_failure(taken.error());
    return;
  }
  for (const auto& handle : *taken) request_stop(handle);
  finish(std::move(*taken), false);
}

// A thread stopping itself is detached, as a thread cannot join itself; any stop asked from an
// extension thread detaches without waiting. Otherwise finished is awaited up to stop_wait_: a
// timeout is warned and detached, and any other result means the body has returned, so join is
// quick. from_stop_extension only selects the info records.
void ExtensionManager::finish(std::vector<ExtensionHandle> handles, bool from_stop_extension) {
  const auto caller = std::this_thread::get_id();
  for (auto& handle : handles) {
    if (!handle.join || !handle.join->joinable()) continue;
    if (handle.thread_id == caller) {
      // It ends by itself after its current callback.
      handle.join->detach();
      if (from_stop_extension) logging::info(TARGET, "extension scheduled self-stop", {{"extension_id", handle.id}});
    } else if (on_extension_thread) {
      handle.join->detach();
      if (from_stop_extension) logging::info(TARGET, "extension scheduled stop", {{"extension_id", handle.id}});
    } else if (handle.finished.recv_timeout(stop_wait_.load()) == std::unexpected(util::channel::RecvTimeoutError::Timeout)) {
      logging::warn(TARGET, "extension did not stop in time", {{"extension_id", handle.id}});
      handle.join->detach();
    } else {
      handle.join->join();
      if (from_stop_extension) {
        logging::info(TARGET, "extension stopped via stop_extension", {{"extension_id", handle.id}});
      }
    }
    handle.join.reset();
  }
}

// try_send never blocks while the lock is held; a full or closed queue loses this item for that
// extension.
template <class Qualifies>
void ExtensionManager::offer_to_each(const ExtensionEvent& item, Qualifies qualifies) {
  auto offered = running_.with_lock([&](Running& running) {
    for (const auto& handle : running) {
      if (qualifies(handle)) (void)handle.event_tx.try_send(item);
    }
  });
  if (!offered) log_list_failure(offered.error());
}

void ExtensionManager::send_page_message(std::string_view id, const nlohmann::json& payload) {
  offer_to_each(ExtensionEvent{ExtensionEvent::PageMessage{payload}},
                [&](const ExtensionHandle& handle) { return handle.id == id; });
}

void ExtensionManager::broadcast_scan_devices() {
  offer_to_each(ExtensionEvent{ExtensionEvent::ScanDevices{}}, [](const ExtensionHandle&) { return true; });
}

// Only names that extension_broadcast_event maps are forwarded, under the mapped event name, to
// extensions passing extension_has_permission for the mapped permission. The payload is wrapped
// once in a shared const pointer, so every queued copy shares one JSON value.
void ExtensionManager::forward_broadcast_event(std::string_view name, nlohmann::json payload) {
  const auto row = extension_broadcast_event(name);
  if (!row) return;
  offer_to_each(ExtensionEvent{ExtensionEvent::HostEvent{std::string(row->event),
                                                         std::make_shared<const nlohmann::json>(std::move(payload))}},
                [&](const ExtensionHandle& handle) { return extension_has_permission(*handle.permissions, row->permission); });
}

// A lock failure yields an empty list here rather than a logged error.
std::vector<std::string> ExtensionManager::running_ids() const {
  auto ids = running_.with_lock([](const Running& running) {
    std::vector<std::string> out;
    for (const auto& handle : running) out.push_back(handle.id);
    return out;
  });
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

// An unknown runtime, or one without a thread entry, is logged and the thread ends at once; its
// finished sender then drops as usual, so a stop of it waits no longer.
void run_extension_thread(ExtensionThreadContext context) {
  const std::string id = context.plugin.common.id;
  const auto runtime = context.plugin.common.runtime;
  const auto* record = runtime::find_extension_runtime(runtime);
  if (record == nullptr || record->thread_entry == nullptr) {
    logging::error(TARGET, "extension plugin uses unsupported runtime",
                   {{"extension_id", id}, {"runtime", catalog::runtime_text(runtime)}});
    return;
  }
  // The panic hook writes the error report of this thread, which the flush below then files.
  const auto panic_message = corvane::catch_panic([&] { record->thread_entry(std::move(context)); });
  if (!panic_message) return;
  logging::error(TARGET, "extension thread panicked", {{"extension_id", id}, {"panic_message", *panic_message}});
  telemetry::flush_caught_panic();
}

}  // namespace plugin::extension
