#pragma once

// Runs the native extension thread the way the extension manager does, on a thread of the test,
// with the fixture's plug-in directory, a kit lighting manager on a temporary profile, its lock
// manager and a recording broadcaster.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extension/extension_manager.h"
#include "extension/native/host.h"
#include "extension/native/native_extension.h"
#include "kit/eventually.h"
#include "kit/native_extension_fixture.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "util/channel.h"

namespace plugin::extension::native::test_support {

struct Services {
  ::test_support::TempProfile profile;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
  std::shared_ptr<manager::LedLockManager> locks() { return profile.manager()->led_locks; }
  // The shortcut controller and start-up record the host contexts get; a test may replace them.
  std::shared_ptr<shortcut::ShortcutController> shortcuts = std::make_shared<shortcut::ShortcutController>();
  SharedStartupStatus startup = std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("startup");
};

class ExtensionThread {
 public:
  ExtensionThread(catalog::ExtensionPluginMetadata plugin, Services& services,
                  std::weak_ptr<ExtensionManager> manager = {}) {
    auto [event_tx, event_rx] = util::channel::bounded<ExtensionEvent>(EVENT_QUEUE_CAPACITY);
    auto [frame_tx, frame_rx] = util::channel::rendezvous<FrameDelivery>();
    auto [stop_tx, stop_rx] = util::channel::bounded<std::monostate>(1);
    events_ = std::move(event_tx);
    frames_ = frame_tx;
    stop_tx_ = std::move(stop_tx);
    ExtensionThreadContext context{std::move(plugin),
                                   std::move(event_rx),
                                   std::move(stop_rx),
                                   std::move(frame_tx),
                                   std::move(frame_rx),
                                   services.profile.manager(),
                                   services.broadcaster,
                                   services.locks(),
                                   services.shortcuts,
                                   services.startup,
                                   std::move(manager),
                                   false};
    thread_ = std::thread([context = std::move(context)]() mutable { run_native_extension_thread(std::move(context)); });
  }
  ~ExtensionThread() {
    if (thread_.joinable()) stop();
  }
  ExtensionThread(const ExtensionThread&) = delete;
  ExtensionThread& operator=(const ExtensionThread&) = delete;

  void send(ExtensionEvent event) { (void)events_->send(std::move(event)); }
  // Waits until the thread takes the delivery (it is waiting in its loop).
  void send_frame(FrameDelivery delivery) { (void)frames_.send(std::move(delivery)); }

  // A stop request, then waits for the thread.
  void stop() {
    if (events_) send({ExtensionEvent::Stop{}});
    join();
  }
  // Closes the queue (as when the manager is gone), then waits.
  void close_queue() {
    events_.reset();
    join();
  }
  void join() {
    stop_tx_.reset();
    if (thread_.joinable()) thread_.join();
  }
  bool ended() const { return !thread_.joinable(); }

 private:
  std::optional<util::channel::Sender<ExtensionEvent>> events_;
  util::channel::Sender<FrameDelivery> frames_;
  std::optional<util::channel::Sender<std::monostate>> stop_tx_;
  std::thread thread_;
};

// A host context as the extension thread builds it, without a library behind it.
inline std::unique_ptr<NativeExtensionHost> make_host(const std::string& id, Services& services,
                                                      std::vector<std::string> permissions = {},
                                                      std::filesystem::path dir = {}, HandleTables tables = {}) {
  auto [event_tx, event_rx] = util::channel::bounded<ExtensionEvent>(4);
  auto [frame_tx, frame_rx] = util::channel::rendezvous<FrameDelivery>();
  auto [stop_tx, stop_rx] = util::channel::bounded<std::monostate>(1);
  catalog::ExtensionPluginMetadata plugin;
  plugin.common.id = id;
  plugin.common.permissions = std::move(permissions);
  plugin.common.dir = std::move(dir);
  ExtensionThreadContext context{std::move(plugin),          std::move(event_rx), std::move(stop_rx),
                                 std::move(frame_tx),        std::move(frame_rx), services.profile.manager(),
                                 services.broadcaster,       services.locks(),    services.shortcuts,
                                 services.startup,           {},                  false};
  return std::make_unique<NativeExtensionHost>(context, std::move(tables));
}

// Waits until the fixture wrote a line equal to `line`.
inline bool wrote(const ::test_support::ExtensionFixtureRoot& root, const std::string& id, const std::string& line) {
  return ::test_support::eventually([&] {
    const auto lines = root.out(id);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

// The fixture's line for a call whose reply (JSON text) was written in full.
inline std::string call_line(const std::string& method, int status, const std::string& reply) {
  return "call " + method + " status=" + std::to_string(status) + " len=" + std::to_string(reply.size()) +
         " reply=" + reply;
}

// A failed call's reply, and the fixture's line for it.
inline nlohmann::json failure(const std::string& text) { return nlohmann::json{{"error", text}}; }
inline std::string error_line(const std::string& method, const std::string& text) {
  return call_line(method, -3, failure(text).dump());
}

// Checks what a call gave: `reply` when one is expected, else a failure with `error`.
inline void expect_result(const std::expected<nlohmann::json, std::string>& result,
                          const std::optional<nlohmann::json>& reply, const std::string& error) {
  if (reply) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *reply);
  } else {
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), error);
  }
}

}  // namespace plugin::extension::native::test_support
