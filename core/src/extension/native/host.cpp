/*
 * Implements the host context of one native extension: the constructor copies the services out of
 * the thread context, `has_permission` searches the manifest's list, and `call_json` hands a
 * method to the shared method table. The last four methods form the admission gate that `HostCall`
 * uses. `enter_call` and `leave_call` count the running calls under `calls_mutex_`, and
 * `refuse_calls` sets `refusing_` and then blocks on `calls_done_` until that count reaches zero.
 */
#include "extension/native/host.h"

#include <algorithm>

#include "extension/native/dispatch/method_table.h"

namespace plugin::extension::native {

namespace {

std::shared_ptr<manager::LedLockManager> lock_manager_of(const ExtensionThreadContext& context) {
  // A context without the shared manager (some tests) gets a private one, so the callbacks never
  // meet a null manager.
  return context.led_locks ? context.led_locks : std::make_shared<manager::LedLockManager>();
}

}  // namespace

NativeExtensionHost::NativeExtensionHost(const ExtensionThreadContext& context, HandleTables handle_tables)
    : NativeHostHeader(context.plugin.common.id, "extensions"),
      metadata(context.plugin),
      frame_tx(context.frame_tx),
      lighting(context.lighting),
      broadcaster(context.broadcaster),
      led_locks(lock_manager_of(context)),
      shortcuts(context.shortcuts),
      startup(context.startup),
      manager(context.manager),
      simple_mode(context.simple_mode),
      plugin_admin(context.plugin_admin),
      tables(std::move(handle_tables)) {}

bool NativeExtensionHost::has_permission(std::string_view permission) const {
  const auto& granted = metadata.common.permissions;
  return std::find(granted.begin(), granted.end(), permission) != granted.end();
}

std::expected<nlohmann::json, std::string> NativeExtensionHost::call_json(std::string_view method,
                                                                          const nlohmann::json& args) {
  return dispatch(method_table(), *this, method, args);
}

bool NativeExtensionHost::enter_call() {
  std::lock_guard lock(calls_mutex_);
  // The flag is read under the same lock as the increment, so once `refuse_calls` has set it, no
  // call can still slip into the count.
  if (refusing_) return false;
  ++calls_running_;
  return true;
}

void NativeExtensionHost::leave_call() {
  bool last = false;
  {
    std::lock_guard lock(calls_mutex_);
    last = --calls_running_ == 0;
  }
  // Only the call that brings the count to zero wakes the waiter; the notify comes after the lock
  // is released.
  if (last) calls_done_.notify_all();
}

void NativeExtensionHost::refuse_calls() {
  std::unique_lock lock(calls_mutex_);
  refusing_ = true;
  // The predicate is checked first, so the wait returns at once when no call is running.
  calls_done_.wait(lock, [&] { return calls_running_ == 0; });
}

bool NativeExtensionHost::refusing_calls() const {
  std::lock_guard lock(calls_mutex_);
  return refusing_;
}

}  // namespace plugin::extension::native
