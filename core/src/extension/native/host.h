#pragma once

// The host context of one native extension. It is allocated once, before the instance is created,
// and never moves: its address is the `ctx` of every host callback, and it starts with the common
// header that the shared `log` and `plugin_id` callbacks read. Host callbacks may come from any
// thread of the extension until its `destroy` returns; everything they change sits in the shared
// services and in the handle tables here, each behind its own lock.
//
// Once the clean-up of the extension has begun, its host calls are refused (the JSON call with
// "extension is stopping", the LED callbacks with -1): its own threads could otherwise register
// devices or take locks after the clean-up, which nothing would ever release. The clean-up waits
// for the calls already running.

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/metadata.h"
#include "extension/extension_manager.h"
#include "extension/handles/hid_handles.h"
#include "extension/handles/http_handles.h"
#include "extension/handles/network_handles.h"
#include "extension/process_handles.h"
#include "plugin/runtime/native_c/json_call.h"
#include "plugin/runtime/native_c/library.h"
#include "util/channel.h"
#include "util/synchronized.h"

namespace plugin::extension::native {

inline constexpr std::string_view EXTENSION_STOPPING = "extension is stopping";

using SharedNetworkHandles = std::shared_ptr<util::Synchronized<NetworkHandles>>;
using SharedHttpHandles = std::shared_ptr<util::Synchronized<HttpHandles>>;
using SharedProcessHandles = std::shared_ptr<util::Synchronized<ProcessHandles>>;
using SharedHidHandles = std::shared_ptr<util::Synchronized<HidHandles>>;

// The handle tables the manifest grants; absent ones stay null.
struct HandleTables {
  SharedNetworkHandles tcp;
  SharedHttpHandles http;
  SharedProcessHandles process;
  SharedHidHandles hid;
};

struct NativeExtensionHost : native_c::NativeHostHeader {
  // Copies the services out of the thread's context; the frame sender is a copy of the context's.
  NativeExtensionHost(const ExtensionThreadContext& context, HandleTables tables);

  // Byte-equal, case-sensitive, against the manifest's list.
  bool has_permission(std::string_view permission) const;

  // Runs one JSON method: its reply, or the failure text that the caller wraps as {"error": text}.
  std::expected<nlohmann::json, std::string> call_json(std::string_view method, const nlohmann::json& args);

  // Admission of one host call: false once the clean-up has begun. Every admitted call ends with
  // `leave_call`.
  bool enter_call();
  void leave_call();
  // Refuses every later host call and waits for those running.
  void refuse_calls();
  bool refusing_calls() const;

  const catalog::ExtensionPluginMetadata metadata;
  const util::channel::Sender<FrameDelivery> frame_tx;
  const std::shared_ptr<manager::LightingManager> lighting;
  const event::SharedEventBroadcaster broadcaster;
  const std::shared_ptr<manager::LedLockManager> led_locks;
  const std::shared_ptr<shortcut::ShortcutController> shortcuts;
  const SharedStartupStatus startup;
  const std::weak_ptr<ExtensionManager> manager;
  const bool simple_mode;
  const std::shared_ptr<const PluginAdminAccess> plugin_admin;
  const HandleTables tables;
  native_c::library::JsonCallMemo json_memo;

 private:
  mutable std::mutex calls_mutex_;
  std::condition_variable calls_done_;
  std::size_t calls_running_ = 0;
  bool refusing_ = false;
};

// One admitted host call; `admitted()` is false when the host refuses calls.
class HostCall {
 public:
  explicit HostCall(NativeExtensionHost& host) : host_(host), admitted_(host.enter_call()) {}
  ~HostCall() {
    if (admitted_) host_.leave_call();
  }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
  bool admitted() const { return admitted_; }

 private:
  NativeExtensionHost& host_;
  bool admitted_;
};

}  // namespace plugin::extension::native
