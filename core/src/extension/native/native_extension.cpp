/*
 * Runs one native-C extension on its own thread: the panic-catching entry calls run_inner, which
 * loads the library, builds the handle tables its manifest permissions grant, creates the host
 * context and host API, calls create and start, then lets run_loop feed device frames and host
 * events to the library's callbacks until a stop event or a closed channel, and finally calls
 * stop. Once create succeeds, NativeExtensionInstance owns the library, host and instance pointer,
 * so leaving run_inner from that point runs the clean-up once, then destroy, then the unloading.
 * The loop hook and HID API override are process-wide, set through test_seams and read by every
 * later loop pass or new table set.
 */
#include "extension/native/native_extension.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "extension/native/callbacks.h"
#include "extension/native/host.h"
#include "logging/logging.h"
#include "logging/panic.h"
#include "manager/operations/device_records.h"
#include "manager/removal/removal.h"
#include "plugin/runtime/native_c/data.h"
#include "plugin/runtime/native_c/register.h"
#include "telemetry/capture.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace plugin::extension::native {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::extension::native";

// Called at the top of each loop pass when set; atomic so it can be stored from another thread
// while extension loops run.
std::atomic<void (*)()> loop_hook{nullptr};
// make_tables reads this under its lock; an unset override, or a lock that yields nothing, gives
// HidHandles::create a null API.
util::Synchronized<std::shared_ptr<hid::Api>> hid_api_override{"native extension hid api seam"};

// Exact string match only; the umbrella "network" grants both the TCP and HTTP tables.
bool grants(const std::vector<std::string>& permissions, std::string_view permission) {
  return std::find(permissions.begin(), permissions.end(), permission) != permissions.end();
}

void log_dangerous(const std::string& id, std::string_view permission) {
  logging::info(LOG_TARGET, "dangerous plugin permission enabled",
                {{"extension_id", id}, {"permission", std::string(permission)}});
}

// The tables the manifest grants, in the order TCP, HTTP, process, HID; fails only when the HID
// layer cannot start.
std::expected<HandleTables, std::string> make_tables(const std::string& id,
                                                     const std::vector<std::string>& permissions) {
  HandleTables tables;
  // Example: ["network"] gives TCP and HTTP tables and no process table, ["network:tcp"] only the
  // TCP one.
  if (grants(permissions, "network:tcp") || grants(permissions, "network")) {
    tables.tcp = std::make_shared<util::Synchronized<NetworkHandles>>("extension tcp handles");
  }
  if (grants(permissions, "network:http") || grants(permissions, "network")) {
    tables.http = std::make_shared<util::Synchronized<HttpHandles>>("extension http handles");
  }
  if (grants(permissions, "process")) {
    log_dangerous(id, "process");
    tables.process = std::make_shared<util::Synchronized<ProcessHandles>>("extension process handles");
  }
  // HID comes last; if its layer fails to start, the tables already built are dropped along with
  // the error.
  if (grants(permissions, "hardware:hid")) {
    log_dangerous(id, "hardware:hid");
    auto api = hid_api_override.with_lock([](const std::shared_ptr<hid::Api>& api) { return api; });
    auto hid = HidHandles::create(api ? *api : nullptr);
    if (!hid) return std::unexpected(std::move(hid).error());
    tables.hid = std::make_shared<util::Synchronized<HidHandles>>("extension hid handles", std::move(*hid));
  }
  return tables;
}

// Releases what the extension holds through its host: refuses its later host calls, then its
// processes, connections, requests and HID devices, its devices and its LED locks.
void cleanup_runtime_resources(NativeExtensionHost& host) {
  // Calls are refused before the tables are emptied.
  host.refuse_calls();
  const auto& tables = host.tables;
  // Whatever with_lock returns is discarded, so clean-up goes on with the remaining tables
  // regardless.
  if (tables.process) (void)tables.process->with_lock([](ProcessHandles& handles) { handles.kill_all(); });
  if (tables.tcp) (void)tables.tcp->with_lock([](NetworkHandles& handles) { handles.close_all(); });
  if (tables.http) (void)tables.http->with_lock([](HttpHandles& handles) { handles.close_all(); });
  if (tables.hid) (void)tables.hid->with_lock([](HidHandles& handles) { handles.close_all(); });
  std::vector<manager::RemovedDevice> removed;
  // Devices are removed only when a lighting state exists; the removed list then drives both the
  // telemetry events and the device-list emit below.
  if (host.lighting) removed = manager::remove_devices_by_controller_plugin(*host.lighting, host.plugin_id, host.broadcaster);
  host.led_locks->unlock_all_by_owner(host.plugin_id);
  for (const auto& device : removed) {
    telemetry::track("device_disconnected", telemetry::events::device_disconnected_props(device.device_id));
  }
  // The device list is re-sent only when something was removed and both lighting and broadcaster
  // are present.
  if (!removed.empty() && host.lighting && host.broadcaster) manager::emit_device_list(*host.lighting, *host.broadcaster);
}

// A created instance. Dropping it runs the clean-up (once), `destroy`, the unloading of the
// library and the freeing of the host context, in this order.
class NativeExtensionInstance {
 public:
  NativeExtensionInstance(native_c::LoadedNativePlugin library, std::unique_ptr<NativeExtensionHost> host,
                          void* instance)
      : library_(std::move(library)), host_(std::move(host)), instance_(instance) {}
  NativeExtensionInstance(const NativeExtensionInstance&) = delete;
  NativeExtensionInstance& operator=(const NativeExtensionInstance&) = delete;

  // destroy is called before the library is reset because the function pointer lives in the loaded
  // library; the host context is freed last.
  ~NativeExtensionInstance() {
    cleanup_runtime_resources();
    if (table().destroy != nullptr) table().destroy(instance_);
    library_.reset();
    host_.reset();
  }

  void cleanup_runtime_resources() {
    // std::exchange makes a second call a no-op, so the explicit call after the loop and the one
    // in the destructor release only once.
    if (std::exchange(released_, true)) return;
    native::cleanup_runtime_resources(*host_);
  }

  // Reads the table from the loaded library on each call; valid until the destructor resets
  // library_.
  const CorvaneExtensionApi& table() const { return library_->api().extension; }
  void* instance() const { return instance_; }

 private:
  // Optional so the destructor can unload the library before the host is freed.
  std::optional<native_c::LoadedNativePlugin> library_;
  std::unique_ptr<NativeExtensionHost> host_;
  void* instance_;
  bool released_ = false;
};

// The result of a callback: a warning with the context name when it failed.
void check_callback(const std::string& id, std::int32_t status, std::string_view context) {
  // A failed status is only logged; the loop goes on to the next delivery.
  if (auto ok = native_c::library::status_to_result(status, context); !ok) {
    logging::warn(LOG_TARGET, "native extension callback failed", {{"extension_id", id}, {"err", ok.error()}});
  }
}

// dump throws on strings that are not valid UTF-8; that payload is then reported as empty and its
// event is skipped.
std::optional<std::string> serialised(const nlohmann::json& payload) {
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Takes events and frames until a stop request or a closed channel.
void run_loop(NativeExtensionInstance& instance, ExtensionThreadContext& context, const std::string& id) {
  const CorvaneExtensionApi& table = instance.table();
  void* self = instance.instance();
  for (;;) {
    // The hook runs before each wait, so it sees every pass, including the one that ends the loop.
    if (auto* hook = loop_hook.load()) hook();
    // Waits on both channels at once; index 0 carries a frame delivery, index 1 an event.
    auto got = util::channel::select(context.frame_rx, context.event_rx);
    if (got.index() == 0) {
      const auto& delivery = std::get<0>(got);
      // A closed frame channel ends the loop just like a closed event channel.
      if (!delivery) return;
      // Without the callback, frames are dropped silently and the loop keeps waiting.
      if (table.on_device_frame == nullptr) continue;
      // records must outlive the call, since the key and frame pointers passed to the library
      // point into it.
      const auto records = native_c::data::frame_delivery_to_ffi(delivery->device_key, delivery->frames);
      const CorvaneStr key = records.key.str();
      check_callback(id, table.on_device_frame(self, key.data, key.len, records.frames.data(), records.frames.size()),
                     "native extension on_device_frame");
      continue;
    }
    const auto& event = std::get<1>(got);
    if (!event) return;  // the queue closed: stopped like on a request
    // A Stop event only ends the loop; the library's stop callback is called by run_inner
    // afterwards.
    if (std::holds_alternative<ExtensionEvent::Stop>(event->item)) return;
    if (std::holds_alternative<ExtensionEvent::ScanDevices>(event->item)) {
      if (table.on_scan_devices != nullptr) {
        check_callback(id, table.on_scan_devices(self), "native extension on_scan_devices");
      }
    } else if (const auto* host_event = std::get_if<ExtensionEvent::HostEvent>(&event->item)) {
      if (table.on_event_json == nullptr) continue;
      const auto text = serialised(*host_event->payload);
      // An event whose payload cannot be serialised is dropped without a log line.
      if (!text) continue;
      check_callback(id,
                     table.on_event_json(self, host_event->name.data(), host_event->name.size(), text->data(),
                                         text->size()),
                     "native extension on_event_json");
    } else if (const auto* page = std::get_if<ExtensionEvent::PageMessage>(&event->item)) {
      if (table.on_page_message_json == nullptr) continue;
      const auto text = serialised(page->payload);
      if (!text) continue;
      check_callback(id, table.on_page_message_json(self, text->data(), text->size()),
                     "native extension on_page_message_json");
    }
  }
}

// Everything but the catch-all; the error of a failed start.
std::expected<void, std::string> run_inner(ExtensionThreadContext& context, const std::string& id) {
  // The metadata is copied out of the context before the context is handed to the host.
  const catalog::ExtensionPluginMetadata plugin = context.plugin;
  auto library = native_c::LoadedNativePlugin::load(native_c::native_source(plugin.common),
                                                    native_c::abi::PluginKind::Extension);
  if (!library) return std::unexpected(std::move(library).error());
  const CorvaneExtensionApi table = library->api().extension;
  // create is the only required entry; start, stop, destroy and every callback are checked for
  // null before use.
  if (table.create == nullptr) {
    return std::unexpected(fmt::format("Native extension plugin '{}' has no create function", id));
  }

  // The tables are built after the library loads, so a failed load creates no tables and logs no
  // dangerous permission.
  auto tables = make_tables(id, plugin.common.permissions);
  if (!tables) return std::unexpected(std::move(tables).error());
  auto host = std::make_unique<NativeExtensionHost>(context, std::move(*tables));

  // The generic host API for the library's ABI version is built first, then four entries are
  // overwritten with the extension-specific functions.
  CorvaneHostApi api = native_c::library::host_api_for(*host, library->abi_version());
  api.call_json = &extension_call_json;
  api.lock_leds = &extension_lock_leds;
  api.unlock_leds = &extension_unlock_leds;
  api.set_leds_rgb = &extension_set_leds_rgb;

  void* instance = nullptr;
  // api is a local of run_inner and stays alive until run_inner returns, which is after the loop
  // and stop.
  const std::int32_t status = table.create(&api, &instance);
  if (auto created = native_c::library::status_to_result(status, "native extension create"); !created) {
    // What the extension took during create goes before its instance does.
    cleanup_runtime_resources(*host);
    if (instance != nullptr && table.destroy != nullptr) table.destroy(instance);
    return std::unexpected(std::move(created).error());
  }
  // A success status with a null instance still fails; destroy is not called, as there is no
  // instance to pass.
  if (instance == nullptr) {
    cleanup_runtime_resources(*host);
    return std::unexpected(std::string("native extension returned a null instance"));
  }
  // From here, every return path, a failed start included, goes through the instance's destructor;
  // stop is not called when start fails.
  NativeExtensionInstance running(std::move(*library), std::move(host), instance);

  if (table.start != nullptr) {
    if (auto started = native_c::library::status_to_result(table.start(instance), "native extension start"); !started) {
      return std::unexpected(std::move(started).error());
    }
  }

  run_loop(running, context, id);

  // The stop status is converted and then discarded, not logged.
  if (table.stop != nullptr) (void)native_c::library::status_to_result(table.stop(instance), "native extension stop");
  // Resources are released before the "stopped" log line; the destructor then skips the clean-up.
  running.cleanup_runtime_resources();
  logging::info(LOG_TARGET, "native extension stopped", {{"extension_id", id}});
  return {};
}

}  // namespace

void run_native_extension_thread(ExtensionThreadContext context) {
  const std::string id = context.plugin.common.id;
  logging::Span span(logging::Level::Info, LOG_TARGET, "extension.runtime", {{"extension_id", id}});
  // catch_panic yields a message only for a panic; a runtime error is logged inside and is not
  // counted as a panic.
  const auto panic_message = corvane::catch_panic([&] {
    if (auto ran = run_inner(context, id); !ran) {
      logging::error(LOG_TARGET, "native extension stopped after runtime error", {{"extension_id", id}, {"err", ran.error()}});
    }
  });
  if (!panic_message) return;
  logging::error(LOG_TARGET, "native extension thread panicked", {{"extension_id", id}, {"panic_message", *panic_message}});
  // Telemetry for the caught panic is flushed after it is logged.
  telemetry::flush_caught_panic();
}

runtime::ExtensionRuntimeMetadata native_extension_runtime() {
  // Pairs the NativeC runtime kind with this thread entry.
  return {catalog::PluginRuntime::NativeC, &run_native_extension_thread};
}

std::expected<void, std::string> register_native_extension_runtime() {
  return runtime::register_extension_runtime(native_extension_runtime());
}

namespace test_seams {
// Storing nullptr turns the hook off again.
void set_loop_hook(void (*hook)()) { loop_hook.store(hook); }
// Replaces the override; only tables made afterwards use the new API.
void set_hid_api(std::shared_ptr<hid::Api> api) {
  (void)hid_api_override.with_lock([&](std::shared_ptr<hid::Api>& current) { current = std::move(api); });
}
}  // namespace test_seams

}  // namespace plugin::extension::native
