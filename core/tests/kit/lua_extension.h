#pragma once

// Lua extensions for tests of the extension runtimes: a tiny extension (manifest and "main.lua")
// written into a profile's "plugins/dev", its registry entry, and a thread context built by hand
// over a test's services, with the test's ends of the event queue, the stop signal and the frame
// channel. Run the runtime's thread entry on such a context (on a thread of the test), or put the
// entry into the registry and start it through a real ExtensionManager.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/metadata.h"
#include "extension/extension_manager.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"

namespace test_support {

// Writes the extension into "<profile>/plugins/dev/<id>" ("manifest.json" with the permissions and
// the `extra` members, "main.lua" holding `script`) and gives its registry entry as a scan of the
// development folder makes it.
inline plugin::catalog::ExtensionPluginMetadata write_lua_extension(const std::filesystem::path& profile,
                                                                    const std::string& id, std::string_view script,
                                                                    std::vector<std::string> permissions = {},
                                                                    const nlohmann::json& extra = nlohmann::json::object()) {
  const auto dir = profile / "plugins" / "dev" / id;
  nlohmann::json members = extra;
  members["permissions"] = permissions;
  write_plugin(dir, plugin_manifest(id, "extension", "lua", members));
  write_file(dir / "main.lua", script);

  plugin::catalog::ExtensionPluginMetadata entry;
  entry.common.id = id;
  entry.common.version = "1.0.0";
  entry.common.name = id + " name";
  entry.common.publisher = "Test";
  entry.common.language = "lua";
  entry.common.runtime = plugin::catalog::PluginRuntime::Lua;
  entry.common.permissions = std::move(permissions);
  entry.common.dir = dir;
  entry.common.entry = dir / "main.lua";
  entry.common.source = plugin::catalog::PluginSourceKind::Dev;
  return entry;
}

// A thread context over the given services and the test's ends of its channels.
struct HandBuiltExtension {
  plugin::extension::ExtensionThreadContext context;
  util::channel::Sender<plugin::extension::ExtensionEvent> events;
  // Closing it raises the stop signal, as the manager does with every stop.
  util::channel::Sender<std::monostate> stop;
  util::channel::Sender<plugin::extension::FrameDelivery> frames;

  // What the manager does to stop the extension: the signal, then Stop behind the waiting items.
  void request_stop() {
    stop.close();
    (void)events.try_send(plugin::extension::ExtensionEvent{plugin::extension::ExtensionEvent::Stop{}});
  }
};

inline HandBuiltExtension hand_built_extension(plugin::catalog::ExtensionPluginMetadata plugin,
                                               std::shared_ptr<manager::LightingManager> lighting,
                                               event::SharedEventBroadcaster broadcaster,
                                               std::weak_ptr<plugin::extension::ExtensionManager> manager = {},
                                               bool simple_mode = false) {
  auto [event_tx, event_rx] = util::channel::bounded<plugin::extension::ExtensionEvent>(
      plugin::extension::EVENT_QUEUE_CAPACITY);
  auto [frame_tx, frame_rx] = util::channel::rendezvous<plugin::extension::FrameDelivery>();
  auto [stop_tx, stop_rx] = util::channel::bounded<std::monostate>(1);
  auto locks = lighting ? lighting->led_locks : nullptr;
  auto frames = frame_tx;
  return HandBuiltExtension{
      plugin::extension::ExtensionThreadContext{
          std::move(plugin), std::move(event_rx), std::move(stop_rx), std::move(frame_tx), std::move(frame_rx),
          std::move(lighting), std::move(broadcaster), std::move(locks),
          std::make_shared<shortcut::ShortcutController>(),
          std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("Startup status lock"),
          std::move(manager), simple_mode},
      std::move(event_tx), std::move(stop_tx), std::move(frames)};
}

}  // namespace test_support
