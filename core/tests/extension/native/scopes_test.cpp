// The scope methods of native extensions: where each change lands with linked control off and on,
// which files it rewrites and how often the devices are announced; the argument rules of the
// native binding; the failure paths that still save what the manager changed.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "kit/files.h"
#include "kit/scope_devices.h"
#include "manager/store/store.h"
#include "resource/audio/processing.h"
#include "shortcut/shortcut_controller.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using Observed = ::test_support::ScopeDevices::Observed;
using test_support::Services;

// "$A" and "$B" in a text stand for the ports of the two devices.
std::string with_ports(std::string text, const ::test_support::ScopeDevices& devices) {
  for (const auto& [mark, port] : {std::pair{std::string("$A"), devices.port_a}, std::pair{std::string("$B"), devices.port_b}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + port.size())) {
      text.replace(at, mark.size(), port);
    }
  }
  return text;
}

// A host over the services, with a shortcut controller whose bindings are in force.
std::unique_ptr<NativeExtensionHost> host_with_shortcuts(Services& services,
                                                        std::shared_ptr<shortcut::ShortcutController> shortcuts) {
  auto [event_tx, event_rx] = util::channel::bounded<ExtensionEvent>(4);
  auto [frame_tx, frame_rx] = util::channel::rendezvous<FrameDelivery>();
  auto [stop_tx, stop_rx] = util::channel::bounded<std::monostate>(1);
  catalog::ExtensionPluginMetadata plugin;
  plugin.common.id = "ext.native";
  ExtensionThreadContext context{std::move(plugin),    std::move(event_rx), std::move(stop_rx),
                                 std::move(frame_tx),  std::move(frame_rx), services.profile.manager(),
                                 services.broadcaster, services.locks(),    std::move(shortcuts),
                                 nullptr,              {},                  false};
  return std::make_unique<NativeExtensionHost>(context, HandleTables{});
}

// One scene: the services, the two devices, linked control as asked, a host.
struct Scene {
  explicit Scene(bool linked) : devices(services.profile, services.broadcaster, linked) {
    shortcuts->set_initial_config({{{api::dto::ShortcutAction::ToggleAllLights, "Control+F7"}}});
    host = host_with_shortcuts(services, shortcuts);
    devices.mark();
  }
  ~Scene() { services.profile.release_devices(); }

  std::expected<json, std::string> call(const std::string& method, const std::string& args) {
    return host->call_json(method, json::parse(with_ports(args, devices)));
  }

  Services services;
  ::test_support::ScopeDevices devices;
  std::shared_ptr<shortcut::ShortcutController> shortcuts = std::make_shared<shortcut::ShortcutController>();
  std::unique_ptr<NativeExtensionHost> host;
};

Observed obs(std::set<std::string> written, std::size_t events, bool a, bool b, bool root) {
  return {std::move(written), events, a, b, root};
}

const Observed SCOPE_A = obs({"A"}, 1, true, false, false);
const Observed RESEED_FROM_A = obs({"A", "core.json"}, 1, true, true, true);
const Observed ROOT = obs({"core.json"}, 1, true, true, true);

struct PersistRow {
  const char* method;
  const char* args;
  Observed off;
  Observed on;
  const char* on_error = nullptr;  // the linked-control call fails with this text and changes nothing
};

const std::vector<PersistRow> PERSIST_ROWS = {
    {"set_scope_effect", R"({"port":"$A","effect_id":"monochrome"})", SCOPE_A, RESEED_FROM_A},
    {"set_effect", R"({"scope":{"port":"$A"},"effect":"monochrome"})", SCOPE_A, RESEED_FROM_A},
    // The patch lands on the scope and reaches the root only through the re-seed.
    {"update_scope_effect_params", R"({"port":"$A","params":{"speed":5}})", SCOPE_A, RESEED_FROM_A},
    {"update_effect_params", R"({"port":"$A","params":{"speed":5}})", SCOPE_A, RESEED_FROM_A},
    // While linked control is on a device takes its effect from the root: it has none of its own.
    {"reset_scope_effect_params", R"({"port":"$A"})", SCOPE_A, obs({}, 0, false, false, false),
     "Current scope is following parent mode"},
    {"set_scope_mode_paused", R"({"port":"$A","paused":true})", SCOPE_A, ROOT},
    {"set_scope_power", R"({"port":"$A","is_off":true})", SCOPE_A, SCOPE_A},
    {"set_all_devices_power", R"({"off":true})", obs({"A", "B"}, 1, true, true, false),
     obs({"A", "B"}, 1, true, true, false)},
    {"set_scope_brightness", R"({"port":"$A","brightness":40})", SCOPE_A, ROOT},
    {"set_brightness", R"({"port":"$A","brightness":40})", SCOPE_A, ROOT},
    {"flip_scope_layout", R"({"port":"$A","axis":"horizontal"})", SCOPE_A, SCOPE_A},
    {"set_scope_screen_index", R"({"port":"$A","screen_index":1})", SCOPE_A, ROOT},
    {"set_scope_screen_region", R"({"port":"$A","region":{"kind":"top"}})", SCOPE_A, ROOT},
    {"set_scope_audio_device_index", R"({"port":"$A","audioDeviceIndex":2})", SCOPE_A, ROOT},
    {"set_scope_audio_processing_settings",
     R"({"port":"$A","settings":{"amplitude":60,"averageMode":"binning","averageSize":8,"windowMode":"none",)"
     R"("decay":80,"filterConstant":1,"normalizationOffset":0.04,"normalizationScale":0.5}})",
     SCOPE_A, ROOT},
    {"reset_scope_audio_processing_settings", R"({"port":"$A"})", SCOPE_A, ROOT},
};

TEST(NativeScopesPersist, EachChangeLandsWhereTheTableSays) {
  for (const auto& row : PERSIST_ROWS) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(row.method) + (linked ? " linked" : " unlinked"));
      Scene scene(linked);
      auto reply = scene.call(row.method, row.args);
      if (linked && row.on_error != nullptr) {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), row.on_error);
      } else {
        ASSERT_TRUE(reply.has_value()) << reply.error();
      }
      const auto expected = linked ? row.on : row.off;
      const auto seen = scene.devices.observed();
      EXPECT_EQ(seen.written, expected.written);
      EXPECT_EQ(seen.devices_changed, expected.devices_changed);
      EXPECT_EQ(seen.a_changed, expected.a_changed);
      EXPECT_EQ(seen.b_changed, expected.b_changed);
      EXPECT_EQ(seen.root_changed, expected.root_changed);
      if (expected.written.contains("core.json")) {
        // The native binding writes the shortcut bindings in force.
        EXPECT_EQ(store::load_core_config(scene.services.profile.profile())->shortcuts, scene.shortcuts->snapshot());
      }
    }
  }
}

TEST(NativeScopesPersist, LinkedControlSwitchesSaveTheCoreSettingsAndAnnounce) {
  Scene scene(false);
  auto on = scene.call("set_linked_control", R"({"enabled":true,"sourcePort":"  $B  "})");
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["state"]["selected"], "monochrome");
  EXPECT_EQ(scene.devices.observed(), obs({"core.json"}, 1, true, true, true));
  EXPECT_EQ(*scene.call("get_linked_control", "null"), *on);
  const auto stored = store::load_core_config(scene.services.profile.profile()).value();
  EXPECT_TRUE(stored.linked_control);
  EXPECT_EQ(stored.linked_control_state.selected, "monochrome");
  EXPECT_EQ(stored.shortcuts, scene.shortcuts->snapshot());

  scene.devices.mark();
  auto off = scene.call("set_linked_control", R"({"enabled":false})");
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ(scene.devices.observed(), obs({"core.json"}, 1, false, false, false));
  EXPECT_FALSE(store::load_core_config(scene.services.profile.profile())->linked_control);
}

}  // namespace
}  // namespace plugin::extension::native
