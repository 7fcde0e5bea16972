// A native extension in the running service: the scripted C extension, installed as a development
// plug-in, locks three LEDs of the pty device's output and colours them; the device's frames carry
// those colours over the effect's until the extension is disabled through the API.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/core_process.h"
#include "kit/eventually.h"
#include "kit/fake_serial_device.h"
#include "kit/files.h"
#include "kit/native_extension_fixture.h"

namespace {

using kit::CoreProcess;
using kit::latest_frame_becomes;
using test_support::eventually;

constexpr auto START_WAIT = CoreProcess::START_WAIT;

// LEDs 0..2 as given, every other LED the effect's colour.
bool frame_is(const std::string& rgb, const std::vector<std::array<int, 3>>& head, std::array<int, 3> rest) {
  if (rgb.empty() || rgb.size() % 3 != 0) return false;
  for (std::size_t led = 0; led < rgb.size() / 3; ++led) {
    const auto& expected = led < head.size() ? head[led] : rest;
    for (std::size_t c = 0; c < 3; ++c) {
      if (static_cast<std::uint8_t>(rgb[led * 3 + c]) != expected[c]) return false;
    }
  }
  return true;
}


TEST(NativeExtensionProcess, LockedLedsCarryTheExtensionsColoursUntilItIsDisabled) {
  test_support::TempDir home;
  test_support::FakeSerialDevice device(std::string(kit::EDITABLE_STRIP_REPLY));
  test_support::ExtensionFixtureRoot fixtures;
  const std::string port = device.port();
  fixtures.add("e2e.locker", {"start lock " + port + " out1 0,1,2",
                              "start set " + port + " out1 0:255:0:0,1:0:255:0,2:0:0:255"});
  // Installed as a development plug-in of the advanced profile.
  const auto dev_dir = home.path() / "config" / "com.corvane.desktop" / "profiles" / "advanced" / "plugins" / "dev";
  std::filesystem::create_directories(dev_dir);
  std::filesystem::copy(fixtures.dir("e2e.locker"), dev_dir / "e2e.locker", std::filesystem::copy_options::recursive);

  CoreProcess core(home.path(), {}, kit::extra_serial_port(device), "core",
                   {"CORVANE_FIXTURE_ROOT=" + fixtures.root().string()});
  const auto api_port = core.wait_port();
  ASSERT_TRUE(api_port) << core.err();
  auto client = kit::RpcClient::connect(*api_port);
  ASSERT_TRUE(client) << client.error();
  const auto device_port = kit::wait_device_port(*client);
  ASSERT_EQ(device_port, port) << core.err();
  ASSERT_TRUE(client->call("set_effect", {{"port", port}, {"effectId", "stardust"}}));
  const nlohmann::json params{{"background", "#102030"}, {"bg_brightness", 100}, {"density", 0}};
  ASSERT_TRUE(client->call("update_effect_params", {{"port", port}, {"params", params}}));

  ASSERT_TRUE(latest_frame_becomes(device, [](const std::string& rgb) {
    return frame_is(rgb, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {16, 32, 48});
  })) << "the locked colours never reached the device\n"
      << core.err();
  const auto seen = fixtures.out("e2e.locker");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "lock status=0 locked=3 refused=0"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "set status=0"), seen.end());

  ASSERT_TRUE(client->call("set_extension_plugins_enabled", {{"pluginIds", {"e2e.locker"}}, {"enabled", false}}));
  EXPECT_TRUE(latest_frame_becomes(device, [](const std::string& rgb) { return frame_is(rgb, {}, {16, 32, 48}); }))
      << "the effect's colours never came back";
  EXPECT_TRUE(eventually([&] {
    const auto lines = fixtures.out("e2e.locker");
    return !lines.empty() && lines.back() == "destroy";
  }));
}

}  // namespace
