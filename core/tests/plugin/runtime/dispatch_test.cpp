/*
 * Tests how a hardware candidate is offered to controller plug-ins and how an effect plug-in is
 * created through the factory of its runtime. Plug-ins are put into the registry directly and a
 * spy factory answers per plug-in id while recording every id it was asked about. The order of
 * those calls shows which plug-ins the walk skipped, asked or stopped at. A capture sink collects
 * the debug log records, so the test can check which failures are reported.
 */
#include "plugin/runtime/dispatch.h"

#include <gtest/gtest.h>

#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "kit/fake_controller.h"
#include "kit/fake_effect.h"
#include "kit/plugin_tree.h"
#include "logging/logging.h"
#include "plugin/runtime/lists.h"

namespace {

using plugin::catalog::ControllerPluginMetadata;
using plugin::catalog::EffectPluginMetadata;
using plugin::catalog::MatchProtocol;
using plugin::catalog::MatchRule;
using plugin::catalog::PluginRuntime;
using plugin::runtime::ControllerDeclined;
using plugin::runtime::ControllerOutcome;

interface::HardwareCandidate serial_port(std::string name, std::uint16_t vid) {
  // 0x0001 is the product id. Only the vendor id varies between tests, because the match rules
  // below test only that field.
  return {interface::SerialPortCandidate{std::move(name), vid, 0x0001, std::nullopt, std::nullopt, std::nullopt}};
}

ControllerPluginMetadata controller_plugin(std::string id, PluginRuntime runtime, std::optional<std::uint16_t> vid) {
  ControllerPluginMetadata entry;
  entry.common.id = std::move(id);
  entry.common.runtime = runtime;
  entry.match_spec.protocol = MatchProtocol::Serial;
  // With no vendor id there are no rules, and the tests show such a plug-in is asked about every
  // serial port.
  if (vid) entry.match_spec.rules.push_back(MatchRule{vid, std::nullopt, std::nullopt});
  return entry;
}

// A factory whose answer is scripted per plug-in id and which records every call.
struct SpyFactory {
  std::map<std::string, std::function<ControllerOutcome()>> answers;
  std::vector<std::string> calls;

  plugin::runtime::ControllerFactory factory() {
    return [this](const ControllerPluginMetadata& plugin, const interface::HardwareCandidate&) -> ControllerOutcome {
      calls.push_back(plugin.common.id);
      auto it = answers.find(plugin.common.id);
      // Ids without a scripted answer decline, the way a plug-in that does not recognise the
      // device would.
      if (it == answers.end()) return ControllerDeclined{};
      return it->second();
    };
  }
};

ControllerOutcome a_controller(std::string id) {
  auto controller = std::make_unique<interface::test_support::FakeController>();
  controller->id = std::move(id);
  return std::unique_ptr<interface::Controller>(std::move(controller));
}

class ControllerDispatchTest : public ::testing::Test {
 protected:
  ControllerDispatchTest() { runtimes_.controller(PluginRuntime::Lua, spy_.factory()); }
  test_support::CleanPluginState clean_;
  SpyFactory spy_;
  plugin::runtime::ScopedRuntimes runtimes_;
};

TEST_F(ControllerDispatchTest, EnabledThenMatchThenRuntimeAndTheFirstControllerWins) {
  // The walk follows registry order. "off" is disabled and "other-vendor" has the wrong vendor, so
  // neither is asked. "declines" is asked and passes. "fails" returns an error, which is logged
  // before the walk goes on. "process" has a runtime with no factory and is logged without being
  // asked. "wins" returns a controller, so "never-asked" is not reached.
  plugin::registry::replace_controller_plugins({
      controller_plugin("off", PluginRuntime::Lua, std::nullopt),
      controller_plugin("other-vendor", PluginRuntime::Lua, 0x9999),
      controller_plugin("declines", PluginRuntime::Lua, 0x1A86),
      controller_plugin("fails", PluginRuntime::Lua, std::nullopt),
      controller_plugin("process", PluginRuntime::Process, std::nullopt),
      controller_plugin("wins", PluginRuntime::Lua, 0x1A86),
      controller_plugin("never-asked", PluginRuntime::Lua, std::nullopt),
  });
  // Ids missing from the map, such as "fails" and "wins", are still tried, so absence from the map
  // counts as enabled here.
  plugin::controller::set_controller_plugin_enabled_map({{"off", false}, {"declines", true}});
  spy_.answers["fails"] = [] { return ControllerOutcome{std::string("port busy")}; };
  spy_.answers["wins"] = [] { return a_controller("won"); };
  spy_.answers["never-asked"] = [] { return a_controller("late"); };
  logging::CaptureSink sink(logging::Level::Debug);

  auto controller = plugin::controller::try_create_controller_from_plugins(serial_port("/dev/ttyUSB0", 0x1A86));

  ASSERT_TRUE(controller);
  ASSERT_TRUE(*controller);
  EXPECT_EQ((*controller)->controller_id(), "won");
  // Disabled, unmatched and unsupported plug-ins never reach the factory.
  EXPECT_EQ(spy_.calls, (std::vector<std::string>{"declines", "fails", "wins"}));
  const auto records = sink.records();
  std::vector<std::string> messages;
  for (const auto& r : records) {
    if (r.target.starts_with("corvane::plugin::runtime")) messages.push_back(r.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"controller plugin failed to create controller",
                                                "controller plugin uses unsupported runtime"}));
  for (const auto& r : records) {
    if (r.message == "controller plugin failed to create controller") {
      // A factory error is logged at Debug with the plug-in id, the port name and the error text
      // as fields.
      EXPECT_EQ(r.level, logging::Level::Debug);
      EXPECT_EQ(r.field_text("plugin"), "fails");
      EXPECT_EQ(r.field_text("port"), "/dev/ttyUSB0");
      EXPECT_EQ(r.field_text("err"), "port busy");
    }
    if (r.message == "controller plugin uses unsupported runtime") {
      EXPECT_EQ(r.field_text("plugin"), "process");
      EXPECT_EQ(r.field_text("runtime"), "process");
    }
  }
}

TEST_F(ControllerDispatchTest, NothingTakesTheCandidate) {
  // An empty registry gives a successful result holding nullptr, not an error.
  EXPECT_EQ(plugin::controller::try_create_controller_from_plugins(serial_port("/dev/ttyUSB0", 1)).value(), nullptr);
  plugin::registry::replace_controller_plugins({controller_plugin("declines", PluginRuntime::Lua, std::nullopt)});
  logging::CaptureSink sink(logging::Level::Debug);
  auto result = plugin::controller::try_create_controller_from_plugins(serial_port("/dev/ttyUSB0", 1));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, nullptr);
  EXPECT_EQ(spy_.calls, (std::vector<std::string>{"declines"}));
  // A plain decline is not logged, even at Debug.
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(ControllerDispatchTest, ASnapshotTakenByTheWalkSurvivesAReloadInsideAFactory) {
  plugin::registry::replace_controller_plugins({controller_plugin("first", PluginRuntime::Lua, std::nullopt),
                                                controller_plugin("second", PluginRuntime::Lua, std::nullopt)});
  // Emptying the registry in the middle of the walk does not stop it, because the walk goes over
  // the list it read at the start. "second" is still asked.
  spy_.answers["first"] = [] {
    plugin::registry::replace_controller_plugins({});
    return ControllerOutcome{ControllerDeclined{}};
  };
  spy_.answers["second"] = [] { return a_controller("second"); };
  auto result = plugin::controller::try_create_controller_from_plugins(serial_port("/dev/ttyUSB0", 1));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(spy_.calls, (std::vector<std::string>{"first", "second"}));
}

TEST(EffectDispatch, TheEntrysRuntimeCreatesTheEffect) {
  auto record = std::make_shared<test_support::FakeEffectRecord>();
  std::vector<std::string> asked;
  plugin::runtime::ScopedRuntimes runtimes;
  // Only Lua has a factory in this test, so the metadata's runtime picks that factory, and the
  // factory receives the metadata.
  runtimes.effect(PluginRuntime::Lua, [&](EffectPluginMetadata plugin)
                                          -> std::expected<std::unique_ptr<interface::Effect>, std::string> {
    asked.push_back(plugin.common.id);
    return std::make_unique<test_support::FakeEffect>(plugin.common.id, record);
  });
  EffectPluginMetadata stars;
  stars.common.id = "stars";
  stars.common.runtime = PluginRuntime::Lua;
  auto effect = plugin::effect::create_effect_from_plugin(stars);
  ASSERT_TRUE(effect);
  EXPECT_EQ((*effect)->id(), "stars");
  EXPECT_EQ(asked, (std::vector<std::string>{"stars"}));

  stars.common.runtime = PluginRuntime::Wasm;
  auto refused = plugin::effect::create_effect_from_plugin(stars);
  // No factory is registered for Wasm. The error names the plug-in id and the runtime's lowercase
  // name.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Effect plugin 'stars' uses unsupported runtime 'wasm'");
}

}  // namespace
