// corvane-core as a user starts it, with a Lua extension that lights the pty serial strip: the
// extension selects an effect and a brightness and turns linked control on from the strip; the
// strip's frames show them, and after a restart the device file and "core.json" still hold them.

#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/core_process.h"
#include "kit/fake_serial_device.h"
#include "kit/files.h"
#include "kit/lua_extension.h"
#include "kit/ws_client.h"

#include "extension_core.h"

namespace {

using kit::CoreProcess;

constexpr std::string_view EXTENSION_ID = "com.example.lighting";

// The star field without stars shows its background only: a solid colour.
constexpr std::string_view SCRIPT = R"(
local M = {}
function M.on_page_message(p)
  if type(p) ~= 'table' or p.cmd ~= 'light' then return end
  ext.set_scope_effect({port = p.port}, 'stardust', {background = '#C86432', bg_brightness = 100, density = 0})
  ext.set_scope_brightness({port = p.port}, 40)
  local linked = ext.set_linked_control(true, {port = p.port})
  ext.page_emit({lit = linked.enabled, selected = linked.state.selected, brightness = linked.state.brightness})
end
return M
)";

using e2e::profile_dir;
using e2e::wait_event;

// Each channel of every LED within one step of `expected` (the rounding of the brightness scale).
bool every_led_near(const std::string& rgb, std::array<int, 3> expected) {
  if (rgb.empty() || rgb.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    if (std::abs(static_cast<std::uint8_t>(rgb[i]) - expected[i % 3]) > 1) return false;
  }
  return true;
}

// Whether any object inside `value` has the member `key` equal to `expected`.
bool holds(const nlohmann::json& value, std::string_view key, const nlohmann::json& expected) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == key && member == expected) return true;
      if (holds(member, key, expected)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& member : value) {
      if (holds(member, key, expected)) return true;
    }
  }
  return false;
}

// The one device file of the profile, parsed.
nlohmann::json device_file(const test_support::TempDir& home) {
  nlohmann::json found;
  for (const auto& entry : std::filesystem::directory_iterator(profile_dir(home) / "devices")) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      EXPECT_TRUE(found.is_null()) << "more than one device file";
      found = nlohmann::json::parse(test_support::read_file(entry.path()), nullptr, false);
    }
  }
  return found;
}

constexpr std::array<int, 3> LIT{80, 40, 20};  // 200, 100, 50 at 40 %

TEST(LuaExtensionLighting, TheExtensionsEffectAndBrightnessReachTheStripAndOutliveARestart) {
  test_support::TempDir home;
  test_support::write_lua_extension(profile_dir(home), std::string(EXTENSION_ID), SCRIPT);
  test_support::FakeSerialDevice device(std::string(kit::EDITABLE_STRIP_REPLY));
  {
    CoreProcess core(home.path(), {}, kit::extra_serial_port(device));
    auto connections = e2e::connect(core, e2e::Started::SUMMARY);
    ASSERT_TRUE(connections) << connections.error();
    auto& client = connections->client;
    auto& events = *connections->events;
    const auto device_port = kit::wait_device_port(client);
    ASSERT_TRUE(device_port) << core.err();

    ASSERT_TRUE(client.call("ext_page_send",
                             {{"extId", EXTENSION_ID}, {"data", {{"cmd", "light"}, {"port", *device_port}}}}));
    const auto lit = wait_event(events, "ext-page-message:" + std::string(EXTENSION_ID), "lit");
    ASSERT_TRUE(lit) << core.err();
    EXPECT_EQ(lit->dump(), R"({"brightness":40,"lit":true,"selected":"stardust"})");
    EXPECT_TRUE(kit::latest_frame_becomes(device, [](const std::string& rgb) { return every_led_near(rgb, LIT); }))
        << "the extension's effect and brightness never reached the strip";
    EXPECT_TRUE(core.logged("lua callback failed").empty()) << core.err();
    ::kill(core.pid(), SIGTERM);
    ASSERT_EQ(core.wait_exit(), 0) << core.err();
  }

  // The next start lights the strip the same way, from what was saved.
  const auto frames_before = device.received().size();
  {
    CoreProcess restart(home.path(), {}, kit::extra_serial_port(device), "restart");
    ASSERT_TRUE(restart.wait_port()) << restart.err();
    EXPECT_TRUE(test_support::eventually(
        [&] {
          const auto frames = kit::serial_frames(device.received(), 0);
          return !frames.empty() && frames.back().end > frames_before && every_led_near(frames.back().rgb, LIT);
        },
        CoreProcess::START_WAIT))
        << restart.err();
    ::kill(restart.pid(), SIGTERM);
    ASSERT_EQ(restart.wait_exit(), 0) << restart.err();
  }

  const auto stored = device_file(home);
  ASSERT_TRUE(stored.is_object());
  EXPECT_TRUE(holds(stored["effects"], "brightness", 40)) << stored.dump(1);
  EXPECT_TRUE(holds(stored["effects"], "background", "#C86432")) << stored.dump(1);
  EXPECT_NE(stored["effects"].dump().find("\"stardust\""), std::string::npos) << stored.dump(1);
  const auto core_json = nlohmann::json::parse(test_support::read_file(profile_dir(home) / "core.json"));
  EXPECT_EQ(core_json["linkedControl"], true) << core_json.dump(1);
  EXPECT_EQ(core_json["linkedControlState"]["selected"], "stardust") << core_json.dump(1);
  EXPECT_EQ(core_json["linkedControlState"]["brightness"], 40) << core_json.dump(1);
  EXPECT_EQ(core_json["linkedControlState"]["params"]["stardust"]["background"], "#C86432") << core_json.dump(1);
}

}  // namespace
