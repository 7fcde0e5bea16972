// corvane-core as a user starts it: a separate process with its own HOME and XDG directories, no
// display (so it runs headless), and a pseudo-terminal LED device listed through the serial test
// hook.

#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstdlib>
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
#include "kit/tray_desktop.h"
#include "runtime/control.h"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;

using kit::CoreProcess;
using kit::latest_frame_becomes;

constexpr auto START_WAIT = CoreProcess::START_WAIT;

std::filesystem::path shared_dir(const test_support::TempDir& home) { return home.path() / "config" / "com.corvane.desktop"; }

// The first test device's port once get_devices lists it, with a solid colour on it: the star field
// with no stars shows only its background.
std::optional<std::string> light_device(kit::RpcClient& client, std::string_view background) {
  auto port = kit::wait_device_port(client);
  if (!port) return std::nullopt;
  if (!client.call("set_effect", {{"port", *port}, {"effectId", "stardust"}})) return std::nullopt;
  const nlohmann::json params{{"background", background}, {"bg_brightness", 100}, {"density", 0}};
  if (!client.call("update_effect_params", {{"port", *port}, {"params", params}})) return std::nullopt;
  return port;
}


// Each channel of every LED within one step of `expected`, the rounding of a brightness scale.
bool every_led_near(const std::string& rgb, std::array<int, 3> expected) {
  if (rgb.empty() || rgb.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    if (std::abs(static_cast<std::uint8_t>(rgb[i]) - expected[i % 3]) > 1) return false;
  }
  return true;
}

// The device file under the configuration directory that holds `text`, parsed; null when none does.
nlohmann::json stored_file_with(const std::filesystem::path& config_dir, std::string_view text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(config_dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const auto content = test_support::read_file(entry.path());
    if (content.find(text) != std::string::npos) return nlohmann::json::parse(content, nullptr, false);
  }
  return nullptr;
}

TEST(CoreProcess, StartsDrivesThePtyDeviceThroughTheApiHandsOverAndStopsOnTheControlChannel) {
  test_support::TempDir home;
  test_support::FakeSerialDevice device(std::string(kit::EDITABLE_STRIP_REPLY));
  CoreProcess core(home.path(), {}, kit::extra_serial_port(device));
  ASSERT_GT(core.pid(), 0);
  const auto port = core.wait_port();
  ASSERT_TRUE(port) << core.err();
  EXPECT_EQ(core.out(), "CORE_PORT=" + std::to_string(*port) + "\n");

  // The start-up task completes with the device found and lit.
  ASSERT_TRUE(eventually([&] { return !core.logged("startup summary").empty(); }, START_WAIT)) << core.err();
  const auto summary = core.logged("startup summary").front();
  EXPECT_EQ(summary["outcome"], "complete") << summary.dump();
  EXPECT_EQ(summary["device_count"], 1) << summary.dump();
  EXPECT_EQ(device.received().rfind("Vexa-R", 0), 0u);

  // The API lists the device and drives its frames: a solid colour, then at half brightness.
  auto client = kit::RpcClient::connect(*port);
  ASSERT_TRUE(client) << client.error();
  const auto device_port = light_device(*client, "#C86432");
  ASSERT_EQ(device_port, device.port()) << core.err();
  ASSERT_TRUE(latest_frame_becomes(device, [](const std::string& rgb) { return every_led_near(rgb, {200, 100, 50}); }))
      << "the effect's colour never reached the device";
  ASSERT_TRUE(client->call("set_brightness", {{"port", *device_port}, {"brightness", 50}}));
  EXPECT_TRUE(latest_frame_becomes(device, [](const std::string& rgb) { return every_led_near(rgb, {100, 50, 25}); }))
      << "the brightness never reached the device";

  // An LED edit preview shows its colours from the offset on, every other LED of the editable
  // range black, without the output's brightness.
  const nlohmann::json target{{"port", *device_port}, {"outputId", "out1"}, {"sessionId", "e2e"}};
  ASSERT_TRUE(client->call("begin_led_edit_preview", target));
  auto update = target;
  update["offset"] = 2;
  update["colors"] = {{{"r", 1}, {"g", 2}, {"b", 3}}, {{"r", 250}, {"g", 128}, {"b", 7}}};
  ASSERT_TRUE(client->call("update_led_edit_preview", update));
  EXPECT_TRUE(latest_frame_becomes(device, [](const std::string& rgb) {
    std::string expected(3 * 300, '\0');
    expected.replace(6, 6, "\x01\x02\x03\xFA\x80\x07");
    return rgb == expected;
  })) << "the preview never reached the device";
  ASSERT_TRUE(client->call("end_led_edit_preview", target));

  // The token file: owner-only, 64 hex digits and a line end.
  const auto token_path = shared_dir(home) / "control.token";
  struct stat info {};
  ASSERT_EQ(::stat(token_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto token_file = test_support::read_file(token_path);
  ASSERT_EQ(token_file.size(), 65u);
  EXPECT_EQ(token_file.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(token_file.back(), '\n');

  // A second start for the same profile prints the first one's port and ends with 0.
  CoreProcess second(home.path(), {}, "", "second");
  EXPECT_EQ(second.wait_exit(), 0) << second.err();
  EXPECT_EQ(second.out(), "CORE_PORT=" + std::to_string(*port) + "\n");

  // A crash test needs the control port for itself.
  CoreProcess crash(home.path(), {"--crash-test"}, "", "crash");
  EXPECT_EQ(crash.wait_exit(), 1);
  EXPECT_NE(crash.err().find("\n--crash-test requires no existing core instance: Failed to bind core control socket: "),
            std::string::npos)
      << crash.err();
  EXPECT_EQ(crash.out(), "");

  // Shut down through the control channel with the token.
  const std::string token = token_file.substr(0, 64);
  const runtime::control::ControlAddress control{"127.0.0.1", kit::control_port_of_this_program()};
  auto refused = runtime::control::request(2s, runtime::control::ControlCommand::Shutdown, "wrong",
                                           profile::RuntimeProfile::Advanced, control);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "unauthorized");
  auto accepted = runtime::control::request(2s, runtime::control::ControlCommand::Shutdown, token,
                                            profile::RuntimeProfile::Advanced, control);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(accepted->ok);
  EXPECT_EQ(core.wait_exit(), 0) << core.err();
  const auto complete = core.logged("core shutdown complete");
  ASSERT_EQ(complete.size(), 1u) << core.err();
  EXPECT_EQ(complete.front()["reason"], "runtime_command");
  EXPECT_TRUE(core.logged("tray runtime unavailable").size() == 1u);
}

TEST(CoreProcess, SignalsStopInOrderWithStatusZeroKeepingAcknowledgedChanges) {
  const struct {
    int signal;
    std::string_view reason;
  } cases[] = {{SIGTERM, "sigterm"}, {SIGINT, "ctrl_c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    test_support::TempDir home;
    test_support::FakeSerialDevice device(std::string(kit::EDITABLE_STRIP_REPLY));
    CoreProcess core(home.path(), {}, kit::extra_serial_port(device));
    const auto port = core.wait_port();
    ASSERT_TRUE(port) << core.err();

    // Changes acknowledged just before the signal.
    const std::string nickname = "Desk " + std::string(c.reason);
    {
      auto client = kit::RpcClient::connect(*port);
      ASSERT_TRUE(client) << client.error();
      const auto device_port = light_device(*client, "#FFFFFF");
      ASSERT_TRUE(device_port) << core.err();
      ASSERT_TRUE(client->call("set_device_nickname", {{"port", *device_port}, {"nickname", nickname}}));
      ASSERT_TRUE(client->call("set_brightness", {{"port", *device_port}, {"brightness", 40}}));
    }
    ::kill(core.pid(), c.signal);
    EXPECT_EQ(core.wait_exit(), 0) << core.err();
    const auto complete = core.logged("core shutdown complete");
    ASSERT_EQ(complete.size(), 1u) << core.err();
    EXPECT_EQ(complete.front()["reason"], c.reason);
    EXPECT_EQ(complete.front()["runtime_profile"], "advanced");

    const auto stored = stored_file_with(home.path() / "config", nickname);
    ASSERT_TRUE(stored.is_object()) << "the nickname is not on disk";
    EXPECT_EQ(stored["device"]["nickname"], nickname);
    // A device with one output keeps its brightness on that output.
    EXPECT_EQ(stored["effects"]["outputs"][0]["brightness"], 40) << stored.dump(1);
    {
      // The control port is free for the next start.
      auto rebound = runtime::control::bind_single_instance_listener(
          {"127.0.0.1", kit::control_port_of_this_program()});
      EXPECT_TRUE(rebound) << rebound.error();
    }

    // The next start brings them back.
    CoreProcess restart(home.path(), {}, kit::extra_serial_port(device), "restart");
    const auto restart_port = restart.wait_port();
    ASSERT_TRUE(restart_port) << restart.err();
    auto client = kit::RpcClient::connect(*restart_port);
    ASSERT_TRUE(client) << client.error();
    const auto device_port = kit::wait_device_port(*client);
    ASSERT_TRUE(device_port) << restart.err();
    const auto devices = client->call("get_devices");
    ASSERT_TRUE(devices && devices->size() == 1u);
    EXPECT_EQ((*devices)[0]["nickname"], nickname);
    EXPECT_EQ((*devices)[0]["brightness"]["value"], 40);
    const auto config = client->call("get_device_config", {{"port", *device_port}});
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)["config"]["device"]["nickname"], nickname);
    EXPECT_EQ((*config)["config"]["effects"]["outputs"][0]["brightness"], 40);
    ::kill(restart.pid(), SIGTERM);
    EXPECT_EQ(restart.wait_exit(), 0) << restart.err();
  }
}

TEST(CoreProcess, TheTrayQuitEndsTheProcessWithStatusZero) {
  kit::TrayDesktop desktop;
  if (const auto missing = desktop.missing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(desktop.host().ok()) << desktop.host().error();
  test_support::TempDir home;
  test_support::TempDir runtime_dir;
  CoreProcess core(home.path(), {}, "", "core",
                   {"DISPLAY=" + desktop.display(), "DBUS_SESSION_BUS_ADDRESS=" + desktop.bus_address(),
                    "XDG_RUNTIME_DIR=" + runtime_dir.path().string(), "NO_AT_BRIDGE=1", "LC_ALL=C"});
  ASSERT_TRUE(core.wait_port()) << core.err();
  const auto menu = desktop.wait_for_menu(4);
  ASSERT_TRUE(menu) << menu.error() << "\n" << core.err();
  ASSERT_EQ(menu->entries[3].second, "Quit");
  ASSERT_TRUE(desktop.click(*menu, 3));
  EXPECT_EQ(core.wait_exit(), 0) << core.err();
  const auto complete = core.logged("core shutdown complete");
  ASSERT_EQ(complete.size(), 1u) << core.err();
  EXPECT_EQ(complete.front()["reason"], "runtime_command");
  EXPECT_TRUE(core.logged("tray runtime unavailable").empty());
}

TEST(CoreProcess, ArgumentErrorsEndWithStatusOneBeforeTouchingTheDisk) {
  const struct {
    std::vector<std::string> args;
    std::string_view line;
  } cases[] = {
      {{"--app-id"}, "--app-id requires a value\n"},
      {{"--app-id", " "}, "app id cannot be empty\n"},
      {{"--app-id", "a/b"}, "app id 'a/b' is not a valid directory name\n"},
      {{"--simple", "--log-dir", "/tmp/x"}, "--log-dir is no longer supported; pass --app-id and optional --simple instead\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test_support::TempDir home;
    CoreProcess core(home.path(), c.args);
    EXPECT_EQ(core.wait_exit(), 1);
    EXPECT_EQ(core.err(), c.line);
    EXPECT_EQ(core.out(), "");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
  }
}

}  // namespace

