#pragma once

// The extension manager: runs every extension plug-in on a thread of its own ("ext-" and the
// plug-in id) and is the only way into such a thread from outside. Each extension has an event
// queue of 256 items (scan requests, host events, page messages, the stop request) and a frame
// channel without buffer for its proxy devices; the runtime registered for the plug-in's language
// runs the thread with everything it needs in one ExtensionThreadContext.
//
// Lock order: `running` is the manager's only lock and the outermost one. It is held while threads
// are created, while stops take handles out and while items are offered; never while waiting for a
// thread and never for a send that could wait, so an extension thread that calls back into the
// manager (a page message, a start or stop through plug-in administration) is never held up.
//
// Stops never wait for room: `Stop` is queued when there is room, else the queue is closed behind
// the items still waiting (a runtime treats a closed queue as Stop). A stop requested from an
// extension thread never waits for any extension thread (it detaches, as a self-stop does), so
// extensions stopping each other cannot block each other; other callers wait a bounded time, then
// detach with a warning, so a stuck extension cannot hang the service.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/startup_status.h"
#include "catalog/metadata.h"
#include "event/event_broadcaster.h"
#include "interface/controller.h"
#include "manager/lighting_manager.h"
#include "manager/lock/led_lock_manager.h"
#include "plugin/runtime/lists.h"
#include "shortcut/shortcut_controller.h"
#include "util/channel.h"
#include "util/synchronized.h"

namespace plugin::extension {

class ExtensionManager;
class PluginAdminAccess;

// One item of an extension's event queue. A host event's payload is shared, read-only, by all its
// recipients: each runtime converts it on its own thread, so the publisher pays for one copy,
// however many extensions listen.
struct ExtensionEvent {
  struct ScanDevices {
    bool operator==(const ScanDevices&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct HostEvent {
    std::string name;  // the event text of its broadcast-table row
    std::shared_ptr<const nlohmann::json> payload;  // never null
    bool operator==(const HostEvent& other) const {
      return name == other.name && (payload == other.payload || (payload && other.payload && *payload == *other.payload));
    }
  };
  struct PageMessage {
    nlohmann::json payload;
    bool operator==(const PageMessage&) const = default;
  };

  std::variant<ScanDevices, Stop, HostEvent, PageMessage> item;
  bool operator==(const ExtensionEvent&) const = default;
};

// What an extension receives for one frame of one of its proxy devices.
struct FrameDelivery {
  std::string device_key;  // the device's controller port
  std::vector<interface::OutputFrame> frames;
  bool operator==(const FrameDelivery&) const = default;
};

inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 256;

using SharedStartupStatus = std::shared_ptr<util::Synchronized<api::dto::CoreStartupStatusInfo>>;

// One running extension, owned by the manager's list.
struct ExtensionHandle {
  std::string id;
  std::shared_ptr<const std::vector<std::string>> permissions;
  util::channel::Sender<ExtensionEvent> event_tx;
  // Closed together with every stop request: the thread's stop signal.
  util::channel::Sender<std::monostate> stop_tx;
  std::thread::id thread_id;
  std::optional<std::thread> join;
  // Disconnects when the thread has ended; lets a stop wait a bounded time.
  util::channel::Receiver<std::monostate> finished;
};

}  // namespace plugin::extension

namespace plugin::runtime {

// Everything an extension thread is given; moved into the thread and on to the runtime's entry.
struct ExtensionThreadContext {
  catalog::ExtensionPluginMetadata plugin;
  // The only source of events; a closed queue ("disconnected") means Stop, after the items that
  // were waiting in it.
  util::channel::Receiver<extension::ExtensionEvent> event_rx;
  // Disconnects as soon as the manager queues Stop or closes the queue, before the thread reaches
  // the Stop item: a wait inside a callback (a script's sleep) ends early on it, so a stop never
  // waits for a sleeping extension. Nothing is ever sent on it.
  util::channel::Receiver<std::monostate> stop_signal;
  // Handed to the proxy devices the extension registers; both ends live here.
  util::channel::Sender<extension::FrameDelivery> frame_tx;
  util::channel::Receiver<extension::FrameDelivery> frame_rx;
  std::shared_ptr<manager::LightingManager> lighting;
  event::SharedEventBroadcaster broadcaster;
  std::shared_ptr<manager::LedLockManager> led_locks;
  std::shared_ptr<shortcut::ShortcutController> shortcuts;
  extension::SharedStartupStatus startup;
  std::weak_ptr<extension::ExtensionManager> manager;
  bool simple_mode = false;
  // The plug-in administration the extension may run; none when the program gave the manager none.
  std::shared_ptr<const extension::PluginAdminAccess> plugin_admin{};
};

}  // namespace plugin::runtime

namespace plugin::extension {

using runtime::ExtensionThreadContext;

class ExtensionManager {
  struct Token {
    explicit Token() = default;
  };

 public:
  // How long a stop from outside the extension threads waits for one thread before detaching it.
  static constexpr std::chrono::milliseconds DEFAULT_STOP_WAIT{3000};

  // A manager with nothing running; starts nothing.
  static std::shared_ptr<ExtensionManager> create(std::shared_ptr<manager::LightingManager> lighting,
                                                  event::SharedEventBroadcaster broadcaster,
                                                  std::shared_ptr<manager::LedLockManager> led_locks,
                                                  std::shared_ptr<shortcut::ShortcutController> shortcuts,
                                                  SharedStartupStatus startup, bool simple_mode);

  ExtensionManager(Token, std::shared_ptr<manager::LightingManager> lighting, event::SharedEventBroadcaster broadcaster,
                   std::shared_ptr<manager::LedLockManager> led_locks,
                   std::shared_ptr<shortcut::ShortcutController> shortcuts, SharedStartupStatus startup,
                   bool simple_mode);
  ExtensionManager(const ExtensionManager&) = delete;
  ExtensionManager& operator=(const ExtensionManager&) = delete;
  // Stops everything still running.
  ~ExtensionManager();

  // Starts every enabled extension of the registry, in registry order.
  void start_all();
  // Starts one extension unless it runs or the registry does not hold it; the enabled state is not
  // consulted. Fails only when its thread could not be created.
  std::expected<void, std::string> start_extension(std::string_view id);
  // Stops the first running extension with this id; nothing when none runs.
  void stop_extension(std::string_view id);
  // Stops every running extension; the list is empty afterwards.
  void stop_all();

  // Offered without waiting; a full queue or an ended thread loses its copy.
  void send_page_message(std::string_view id, const nlohmann::json& payload);
  void broadcast_scan_devices();
  // Only names of the broadcast table, only to extensions holding the row's permission. The payload
  // becomes the one shared copy every recipient reads: a caller that owns it moves it in.
  void forward_broadcast_event(std::string_view name, nlohmann::json payload);

  // The ids in the list, in start order.
  std::vector<std::string> running_ids() const;
  // The plug-in administration handed to every extension started from now on.
  void set_plugin_admin(std::shared_ptr<const PluginAdminAccess> admin) { plugin_admin_.store(std::move(admin)); }

  // Tests shorten the bounded stop wait.
  void set_stop_wait(std::chrono::milliseconds wait) { stop_wait_.store(wait); }

 private:
  using Running = std::vector<ExtensionHandle>;

  std::expected<void, std::string> start_one_locked(Running& running, catalog::ExtensionPluginMetadata plugin);
  // Offers a copy of the item to every handle that qualifies.
  template <class Qualifies>
  void offer_to_each(const ExtensionEvent& item, Qualifies qualifies);
  // Ends the handles' threads as the calling thread allows; `Stop` is already queued.
  void finish(std::vector<ExtensionHandle> handles, bool from_stop_extension);

  std::weak_ptr<ExtensionManager> self_ref_;
  std::shared_ptr<manager::LightingManager> lighting_;
  event::SharedEventBroadcaster broadcaster_;
  std::shared_ptr<manager::LedLockManager> led_locks_;
  std::shared_ptr<shortcut::ShortcutController> shortcuts_;
  SharedStartupStatus startup_;
  util::Synchronized<Running> running_{"Extension list lock"};
  bool simple_mode_ = false;
  std::atomic<std::chrono::milliseconds> stop_wait_{DEFAULT_STOP_WAIT};
  std::atomic<std::shared_ptr<const PluginAdminAccess>> plugin_admin_;
};

// The body of every extension thread: finds the runtime for the plug-in's language and runs its
// entry, turning an exception that escapes it into an error record and a filed crash report.
void run_extension_thread(ExtensionThreadContext context);

}  // namespace plugin::extension
