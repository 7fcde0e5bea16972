// corvane-core as a user starts it, with a Lua extension in the development plug-in folder of its
// profile: the extension talks to its page, hears device changes, notifies, and runs its stop
// callback when the user disables it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/core_process.h"
#include "kit/eventually.h"
#include "kit/fake_serial_device.h"
#include "kit/files.h"
#include "kit/lua_extension.h"
#include "kit/ws_client.h"

#include "extension_core.h"

namespace {

using kit::CoreProcess;
using test_support::eventually;

constexpr std::string_view EXTENSION_ID = "com.example.e2e";

constexpr std::string_view SCRIPT = R"(
local M = {}
function M.on_page_message(p)
  if type(p) == 'table' and p.cmd == 'notify' then
    ext.notify('hello from the extension', p.text, 'warning')
  else
    ext.page_emit({echo = p})
  end
end
function M.on_devices_changed(devices) ext.page_emit({devices = #devices}) end
function M.on_stop()
  local file = io.open(ext.data_dir .. '/stopped.txt', 'w')
  file:write('stopped cleanly')
  file:close()
end
return M
)";

using e2e::profile_dir;
using e2e::wait_event;

TEST(LuaExtensionEndToEnd, PageMessagesDevicesNotificationsAndADisableThatRunsOnStop) {
  test_support::TempDir home;
  const auto entry = test_support::write_lua_extension(profile_dir(home), std::string(EXTENSION_ID), SCRIPT);
  test_support::FakeSerialDevice device(std::string(kit::EDITABLE_STRIP_REPLY));
  CoreProcess core(home.path(), {}, kit::extra_serial_port(device));
  auto connections = e2e::connect(core, e2e::Started::SUMMARY);
  ASSERT_TRUE(connections) << connections.error();
  auto& client = connections->client;
  auto& events = *connections->events;
  const std::string page_event = "ext-page-message:" + std::string(EXTENSION_ID);

  // A page message from the client reaches on_page_message, whose answer reaches the page.
  ASSERT_TRUE(client.call("ext_page_send", {{"extId", EXTENSION_ID}, {"data", {{"ping", 1}}}}));
  const auto echo = wait_event(events, page_event, "echo");
  ASSERT_TRUE(echo) << core.err();
  EXPECT_EQ(echo->dump(), R"({"echo":{"ping":1}})");

  // A change of the devices reaches on_devices_changed with the device list.
  const auto device_port = kit::wait_device_port(client);
  ASSERT_TRUE(device_port);
  ASSERT_TRUE(client.call("set_device_nickname", {{"port", *device_port}, {"nickname", "Desk"}}));
  const auto devices = wait_event(events, page_event, "devices");
  ASSERT_TRUE(devices) << core.err();
  EXPECT_EQ(devices->dump(), R"({"devices":1})");

  // A notification reaches the client.
  ASSERT_TRUE(client.call("ext_page_send", {{"extId", EXTENSION_ID}, {"data", {{"cmd", "notify"}, {"text", "details"}}}}));
  const auto notification = wait_event(events, "notification");
  ASSERT_TRUE(notification) << core.err();
  EXPECT_EQ(notification->dump(),
            R"({"description":{"raw":"details"},"level":"warning","title":{"raw":"hello from the extension"},"type":"oneshot"})");

  // Disabling the extension runs on_stop and ends its thread.
  ASSERT_TRUE(client.call("set_extension_plugins_enabled", {{"pluginIds", {EXTENSION_ID}}, {"enabled", false}}));
  ASSERT_TRUE(eventually([&] { return !core.logged("extension stopped").empty(); }, CoreProcess::START_WAIT))
      << core.err();
  EXPECT_EQ(core.logged("extension stopped").front().value("extension_id", ""), EXTENSION_ID);
  EXPECT_EQ(test_support::read_file(entry.common.dir / "data" / "stopped.txt"), "stopped cleanly");
  EXPECT_TRUE(core.logged("lua callback failed").empty()) << core.err();
}

}  // namespace
