/*
 * Drives a Lua controller built over a scripted serial port through its host-facing operations:
 * color updates, device config, LED count edits, failing callbacks and draining input events. The
 * scripted callbacks write what they saw into the device description, and the tests read that text
 * back. recording_controller downcasts the controller so a test can read the shared device record
 * directly. One test poisons that record by throwing inside its lock, then checks the placeholder
 * values and errors the operations give afterwards.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "plugin/runtime/lua/controller/lua_controller_support.h"

namespace lua_controller::test {
namespace {

// Records what the callbacks saw in the description: "tick <dt>" and "config <keys>".
constexpr std::string_view OUTPUTS = R"(
device:add_output({ id = 'ten', size = 10 })
device:add_output({ id = 'edit', size = 30, capabilities = { editable = true, min_total_leds = 1, max_total_leds = 300, allowed_total_leds = { 30, 60 } } })
local ticks = {}
)";
// Each tick appends its dt and republishes the whole list, so the description traces every tick so
// far; config keys are sorted so the text does not depend on table iteration order.
constexpr std::string_view CALLBACKS = R"({
  on_tick = function(dt)
    ticks[#ticks + 1] = dt
    device:set_description(table.concat(ticks, ' '))
  end,
  on_config = function(values)
    local keys = {}
    for k, v in pairs(values) do keys[#keys + 1] = k .. '=' .. tostring(v) end
    table.sort(keys)
    device:set_description('config ' .. table.concat(keys, ','))
  end,
}
)";

// Moves the generic controller into a LuaController pointer; a null controller stays null, and the
// callers assert on that.
std::unique_ptr<LuaController> recording_controller(ScriptedSerial& run) {
  auto controller = controller_of(std::move(run.outcome));
  return std::unique_ptr<LuaController>(static_cast<LuaController*>(controller.release()));
}

TEST(LuaControllerOperations, UpdatePadsAndCutsAndTicksFromZero) {
  ScriptedSerial run(OUTPUTS, CALLBACKS);
  auto controller = recording_controller(run);
  ASSERT_NE(controller, nullptr);
  std::vector<interface::Color> twelve(12, interface::Color{9, 9, 9});
  // 'ten' gets twelve colors for ten LEDs, and 'edit' appears twice in one update; neither makes
  // the update fail.
  ASSERT_TRUE(controller->update({{{"ten", twelve}, {"edit", {{1, 2, 3}}}, {"edit", {{4, 5, 6}, {7, 8, 9}}}}}).has_value());
  // An output id that nobody declared is ignored rather than refused.
  ASSERT_TRUE(controller->update({{{"nobody", twelve}}}).has_value());
  const auto ticks = controller->description();
  // The first tick reports dt as 0.0 and the second reports a positive elapsed time.
  ASSERT_TRUE(ticks.starts_with("0.0 ")) << ticks;
  EXPECT_GT(std::stod(ticks.substr(4)), 0.0);

  // Two colors for 'ten' fill bytes 1 to 6, and the other 24 of its 30 bytes are zero. 'o', not
  // named here, holds six zero bytes. 'edit' keeps 30 LEDs (90 bytes) that start with the new
  // color.
  ASSERT_TRUE(controller->update({{{"ten", {{1, 2, 3}, {4, 5, 6}}}, {"edit", {{7, 8, 9}}}}}).has_value());
  const auto& shared = controller->shared();
  const auto colors = shared->with_lock([](DeviceShared& d) { return d.output_colors; }).value();
  std::vector<std::uint8_t> ten(30, 0);
  for (int i = 0; i < 6; ++i) ten[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(colors.at("ten"), ten);
  EXPECT_EQ(colors.at("o"), std::vector<std::uint8_t>(6, 0));
  EXPECT_EQ(colors.at("edit").size(), 90u);
  EXPECT_EQ(colors.at("edit")[0], 7);
}

TEST(LuaControllerOperations, ConfigAndLedCounts) {
  ScriptedSerial run(OUTPUTS, CALLBACKS);
  auto controller = recording_controller(run);
  ASSERT_NE(controller, nullptr);
  // An empty config still reaches on_config, so the description is 'config ' with nothing after
  // the space.
  ASSERT_TRUE(controller->update_device_config({}).has_value());
  EXPECT_EQ(controller->description(), "config ");
  ASSERT_TRUE(controller->update_device_config({{"b", 2}, {"a", "x"}}).has_value());
  EXPECT_EQ(controller->description(), "config a=x,b=2");

  struct Case {
    const char* id;
    std::uint64_t count;
    const char* error;
  };
  // 400 is outside [1, 300] and also missing from the allowed set, yet it reports the range, so
  // the range is checked first. 45 is in range but not allowed. A non-editable output refuses any
  // count, and an unknown id has its own error. Only 60 succeeds.
  const Case cases[] = {
      {"edit", 45, "LED count 45 is not in allowed set: [30, 60]"},
      {"edit", 400, "LED count 400 out of range [1, 300]"},
      {"ten", 10, "Output 'ten' does not allow editing LED count"},
      {"gone", 1, "Output 'gone' not found"},
      {"edit", 60, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto result = controller->set_output_leds_count(c.id, c.count);
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
  }
  // The third listed output is 'edit', which now holds the accepted 60.
  EXPECT_EQ(controller->outputs()[2].leds_count, 60u);
}

TEST(LuaControllerOperations, FailingCallbacksAndWrongTypes) {
  // on_tick is a number rather than a function, and on_shutdown raises; neither surfaces as an
  // error.
  ScriptedSerial run("", R"({ on_tick = 5, on_config = function() error('bad config', 0) end,
                              on_shutdown = function() error('ignored') end })");
  auto controller = controller_of(std::move(run.outcome));
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(controller->update({}).has_value());
  auto config = controller->update_device_config({{"a", 1}});
  // Level 0 in the Lua error call adds no position prefix, so the message comes back unchanged.
  EXPECT_EQ(config ? std::string() : config.error(), "bad config");
  controller.reset();  // the raising "on_shutdown" is ignored and the port closes
  // Reopening the pty slave checks that destroying the controller left the port usable.
  EXPECT_TRUE(serial::SerialPort::open(run.pty.slave_path(), 115200, std::chrono::milliseconds(100)).has_value());
}

TEST(LuaControllerOperations, PoisonedRecordGivesFallbacksAndMethodErrors) {
  ScriptedSerial run("", R"({ on_config = function() device:model() end })");
  auto controller = controller_of(std::move(run.outcome));
  ASSERT_NE(controller, nullptr);
  auto* lua = static_cast<LuaController*>(controller.get());
  (void)lua->shared()->with_lock([](DeviceShared&) { throw std::runtime_error("test fault"); });

  // Once the record is poisoned, readers return placeholder values and the mutating operations
  // return the poison error.
  EXPECT_EQ(controller->controller_name(), "Unknown Controller");
  EXPECT_EQ(controller->controller_id(), "core.unknown_controller");
  EXPECT_EQ(controller->model(), "unknown");
  EXPECT_EQ(controller->device_type(), interface::DeviceType::Light);
  EXPECT_TRUE(controller->outputs().empty());
  EXPECT_TRUE(controller->drain_device_input_events().empty());
  auto update = controller->update({});
  EXPECT_EQ(update ? std::string() : update.error(), "Device mutex poisoned");
  auto count = controller->set_output_leds_count("o", 2);
  EXPECT_EQ(count ? std::string() : count.error(), "Device mutex poisoned");
  auto config = controller->update_device_config({});
  EXPECT_EQ(config ? std::string() : config.error(), "Device mutex poisoned");
}

TEST(LuaControllerOperations, SettingActionsAreDrainedOldestFirst) {
  // The numeric key 2 is queued as the string "2", after 'a'.
  ScriptedSerial run("device:trigger_setting_action('a') device:trigger_setting_action(2)");
  auto controller = controller_of(std::move(run.outcome));
  ASSERT_NE(controller, nullptr);
  const auto events = controller->drain_device_input_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].key, "a");
  EXPECT_EQ(events[1].key, "2");
  // Draining empties the queue, so a second drain sees nothing.
  EXPECT_TRUE(controller->drain_device_input_events().empty());
}

}  // namespace
}  // namespace lua_controller::test
