// LED locks of extensions in the running service: an extension of each kind, installed as a
// development plug-in, locks three LEDs of the pty device's output and colours them (the scripted C
// extension through its callbacks, a Lua extension with lock_leds and set_leds); the device's frames
// carry those colours over the effect's until the extension is disabled through the API.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/core_process.h"
#include "kit/eventually.h"
#include "kit/fake_serial_device.h"
#include "kit/files.h"
#include "kit/lua_extension.h"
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

// One kind of extension: how it is installed to lock LEDs 0..2 of `port`'s output and colour them
// red, green and blue, where it writes down what it did, and what it writes.
struct LockingExtension {
  std::string label;
  std::string id;
  // Installs the extension under the profile's development plug-ins; gives the file it writes to.
  std::function<std::filesystem::path(const std::filesystem::path& dev_dir, const std::string& port,
                                      test_support::ExtensionFixtureRoot& fixtures)>
      install;
  std::vector<std::string> after_start;  // lines the file holds once the colours are set
  std::string last;                      // its last line once the extension is disabled
};

constexpr std::string_view LUA_LOCKER = R"(
local M = {}
local function record(line)
  local file = io.open(ext.data_dir .. '/out.txt', 'a')
  file:write(line, '\n')
  file:close()
end
function M.on_start()
  local locked, refused = ext.lock_leds(PORT, 'out1', {0, 1, 2})
  record('locked=' .. locked .. ' refused=' .. refused)
  ext.set_leds(PORT, 'out1', {{0, 255, 0, 0}, {1, 0, 255, 0}, {2, 0, 0, 255}})
  record('set')
end
function M.on_stop() record('stopped') end
return M
)";

const std::vector<LockingExtension>& locking_extensions() {
  static const std::vector<LockingExtension> kinds = {
      {"native",
       "e2e.locker",
       [](const std::filesystem::path& dev_dir, const std::string& port, test_support::ExtensionFixtureRoot& fixtures) {
         fixtures.add("e2e.locker", {"start lock " + port + " out1 0,1,2",
                                     "start set " + port + " out1 0:255:0:0,1:0:255:0,2:0:0:255"});
         std::filesystem::copy(fixtures.dir("e2e.locker"), dev_dir / "e2e.locker",
                               std::filesystem::copy_options::recursive);
         return fixtures.dir("e2e.locker") / "out.txt";
       },
       {"lock status=0 locked=3 refused=0", "set status=0"},
       "destroy"},
      {"lua",
       "e2e.lua_locker",
       [](const std::filesystem::path& dev_dir, const std::string& port, test_support::ExtensionFixtureRoot&) {
         const auto profile = dev_dir.parent_path().parent_path();
         const auto entry = test_support::write_lua_extension(
             profile, "e2e.lua_locker", "local PORT = [==[" + port + "]==]\n" + std::string(LUA_LOCKER));
         return entry.common.dir / "data" / "out.txt";
       },
       {"locked=3 refused=0", "set"},
       "stopped"},
  };
  return kinds;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ExtensionLedLocksProcess : public ::testing::TestWithParam<LockingExtension> {};

TEST_P(ExtensionLedLocksProcess, LockedLedsCarryTheExtensionsColoursUntilItIsDisabled) {
  const auto& kind = GetParam();
  test_support::TempDir home;
  test_support::FakeSerialDevice device(std::string(kit::EDITABLE_STRIP_REPLY));
  test_support::ExtensionFixtureRoot fixtures;
  const std::string port = device.port();
  // Installed as a development plug-in of the advanced profile.
  const auto dev_dir = home.path() / "config" / "com.corvane.desktop" / "profiles" / "advanced" / "plugins" / "dev";
  std::filesystem::create_directories(dev_dir);
  const auto record = kind.install(dev_dir, port, fixtures);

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
  const auto seen = lines_of(record);
  for (const auto& line : kind.after_start) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << line;
  }

  ASSERT_TRUE(client->call("set_extension_plugins_enabled", {{"pluginIds", {kind.id}}, {"enabled", false}}));
  EXPECT_TRUE(latest_frame_becomes(device, [](const std::string& rgb) { return frame_is(rgb, {}, {16, 32, 48}); }))
      << "the effect's colours never came back";
  EXPECT_TRUE(eventually([&] {
    const auto lines = lines_of(record);
    return !lines.empty() && lines.back() == kind.last;
  }));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ExtensionLedLocksProcess, ::testing::ValuesIn(locking_extensions()),
                         [](const ::testing::TestParamInfo<LockingExtension>& info) { return info.param.label; });

}  // namespace
