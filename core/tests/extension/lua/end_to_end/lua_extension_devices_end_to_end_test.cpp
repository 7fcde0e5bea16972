// corvane-core with a Lua extension that registers a 30-LED strip of its own: the user interface
// finds it among the devices, lights it with an effect and a brightness, the extension reports the
// frames it is handed, and disabling the extension takes the strip away.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/core_process.h"
#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/lua_extension.h"
#include "kit/ws_client.h"

#include "extension_core.h"

namespace {

using kit::CoreProcess;
using test_support::eventually;

constexpr std::string_view EXTENSION_ID = "com.example.strip";
constexpr std::string_view STRIP_PORT = "ext:e2e-strip";

// Reports each frame whose colours differ from the last reported one: the device key, the number
// of colour values, the first LED's colour and whether every LED has it.
constexpr std::string_view SCRIPT = R"(
local M = {}
local last = nil
function M.on_start()
  ext.register_device({controller_port = 'ext:e2e-strip', model = 'Strip', outputs = {{id = 'strip', leds_count = 30}}})
end
function M.on_device_frame(key, frames)
  local s = frames.strip
  local uniform = true
  for i = 4, #s, 3 do
    if s[i] ~= s[1] or s[i + 1] ~= s[2] or s[i + 2] ~= s[3] then uniform = false end
  end
  local text = key .. ' ' .. #s .. ' ' .. s[1] .. ' ' .. s[2] .. ' ' .. s[3] .. ' ' .. tostring(uniform)
  if text ~= last then
    last = text
    ext.page_emit({key = key, values = #s, r = s[1], g = s[2], b = s[3], uniform = uniform})
  end
end
return M
)";

using e2e::profile_dir;

bool lists_strip(const nlohmann::json& devices) {
  if (!devices.is_array()) return false;
  for (const auto& device : devices) {
    if (device.value("port", "") == STRIP_PORT) return true;
  }
  return false;
}

// The data of the next event with this name that passes `accept`; none when the wait ends first.
// `strip_listed`, when given, is set when a "devices-changed" read on the way lists the strip.
template <class Accept>
std::optional<nlohmann::json> wait_event(kit::WsTestClient& events, std::string_view name, Accept accept,
                                         bool* strip_listed = nullptr) {
  return e2e::wait_event_where(events, name, accept, CoreProcess::START_WAIT,
                               [strip_listed](std::string_view event, const nlohmann::json& data) {
                                 if (strip_listed != nullptr && event == "devices-changed" && lists_strip(data)) {
                                   *strip_listed = true;
                                 }
                               });
}

bool near(const nlohmann::json& frame, int r, int g, int b) {
  const auto close = [&](const char* key, int expected) {
    return frame.contains(key) && frame[key].is_number_integer() && std::abs(frame[key].get<int>() - expected) <= 1;
  };
  return close("r", r) && close("g", g) && close("b", b) && frame.value("uniform", false);
}


TEST(LuaExtensionDevicesEndToEnd, ARegisteredStripIsLitByTheClientAndLeavesWithItsExtension) {
  test_support::TempDir home;
  (void)test_support::write_lua_extension(profile_dir(home), std::string(EXTENSION_ID), SCRIPT);
  CoreProcess core(home.path(), {});
  auto connections = e2e::connect(core, e2e::Started::PORT);
  ASSERT_TRUE(connections) << connections.error();
  auto& client = connections->client;
  auto& events = *connections->events;
  const std::string page_event = "ext-page-message:" + std::string(EXTENSION_ID);

  // The strip is one of the devices.
  ASSERT_TRUE(eventually(
      [&] {
        auto devices = client.call("get_devices");
        return devices && lists_strip(*devices);
      },
      CoreProcess::START_WAIT))
      << core.err();

  // An effect in one colour, then half the brightness: the extension is handed both.
  ASSERT_TRUE(client.call("set_effect", {{"port", STRIP_PORT}, {"effectId", "stardust"}}));
  ASSERT_TRUE(client.call("update_effect_params",
                           {{"port", STRIP_PORT},
                            {"params", {{"background", "#C86432"}, {"bg_brightness", 100}, {"density", 0}}}}));
  const auto lit = wait_event(events, page_event, [](const nlohmann::json& f) { return near(f, 200, 100, 50); });
  ASSERT_TRUE(lit) << core.err();
  EXPECT_EQ((*lit)["key"], STRIP_PORT);
  EXPECT_EQ((*lit)["values"], 90);
  ASSERT_TRUE(client.call("set_brightness", {{"port", STRIP_PORT}, {"brightness", 50}}));
  EXPECT_TRUE(wait_event(events, page_event, [](const nlohmann::json& f) { return near(f, 100, 50, 25); }))
      << core.err();

  // Disabling the extension removes the strip: the first "devices-changed" after it no longer
  // lists it, nor does any later one (the administration announces the list once more itself). A
  // locale change after the extension stopped marks the end of what the disable sent.
  ASSERT_TRUE(client.call("set_extension_plugins_enabled", {{"pluginIds", {EXTENSION_ID}}, {"enabled", false}}));
  const auto first = wait_event(events, "devices-changed", [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(first) << core.err();
  EXPECT_FALSE(lists_strip(*first));
  ASSERT_TRUE(eventually([&] { return !core.logged("extension stopped").empty(); }, CoreProcess::START_WAIT))
      << core.err();
  ASSERT_TRUE(client.call("set_locale", {{"locale", "en-US"}}));
  bool listed_again = false;
  ASSERT_TRUE(wait_event(events, "locale-changed", [](const nlohmann::json&) { return true; }, &listed_again));
  EXPECT_FALSE(listed_again);
  const auto devices = client.call("get_devices");
  ASSERT_TRUE(devices);
  EXPECT_FALSE(lists_strip(*devices));
  EXPECT_TRUE(core.logged("lua callback failed").empty()) << core.err();
}

}  // namespace
