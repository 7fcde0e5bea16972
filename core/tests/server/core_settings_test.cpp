/*
 * Tests how core settings pass between the core.json file and the live capture limits, shortcut
 * controller and manager. Applying copies a loaded config into those live parts. Saving rebuilds
 * the config from defaults plus the live state. The fixture builds one shared server state from
 * kit::ServerStateParts and reads the file back through store::load_core_config. A save that
 * cannot update the file leaves it unchanged and logs one warning, and concurrent saves must end
 * with the newest values of both writers.
 */
#include "server/core_settings.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kit/files.h"
#include "kit/server_state.h"
#include "logging/logging.h"
#include "manager/linked/linked.h"
#include "manager/store/store.h"

namespace server {
namespace {

using api::dto::CoreConfigDto;

class CoreSettingsTest : public ::testing::Test {
 protected:
  // Declared before state_, so the parts already exist when state_'s initializer calls make_state
  // on them.
  kit::ServerStateParts parts_;
  SharedServerState state_ = parts_.make_state();

  // Reloads core.json from the config directory. A load error fails the current test, and a
  // default config is returned so the comparison can still run.
  CoreConfigDto stored() {
    auto config = store::load_core_config(parts_.config_dir());
    EXPECT_TRUE(config) << config.error();
    return config.value_or(CoreConfigDto{});
  }
  void write_core_json(const std::string& text) {
    std::ofstream(parts_.config_dir() / "core.json") << text;
  }
};

TEST_F(CoreSettingsTest, ApplyTakesTheLimitsUnlessLockedAndTheShortcuts) {
  struct Case {
    bool locked;
    std::uint32_t max_pixels;
    std::uint8_t fps;
    std::uint32_t expect_pixels;
    std::uint8_t expect_fps;
  };
  // Unlocked limits take the config values, with fps clamped into 1 to 60 (0 becomes 1, 200
  // becomes 60). Locked limits keep their existing 2304 and 30. The shortcut bindings are applied
  // in every case.
  const Case cases[] = {
      {false, 14400, 24, 14400, 24}, {false, 576, 0, 576, 1}, {false, 576, 200, 576, 60},
      {true, 14400, 24, 2304, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.locked << " " << c.max_pixels << " " << int(c.fps));
    kit::FakeCaptureLimits limits;
    limits.set_locked(c.locked);
    shortcut::ShortcutController shortcuts;
    CoreConfigDto config;
    config.screen_capture = {c.max_pixels, c.fps, "gdi-or-whatever"};
    config.shortcuts.bindings = {{api::dto::ShortcutAction::ToggleAllLights, "  Control+F1 "}};
    handler::apply_core_runtime_settings(limits, shortcuts, config);
    EXPECT_EQ(limits.max_pixels(), c.expect_pixels);
    EXPECT_EQ(limits.fps(), c.expect_fps);
    // The controller ends up with the config's effective bindings, although the configured key
    // text carries surrounding spaces.
    EXPECT_EQ(shortcuts.snapshot(), config.shortcuts.effective());
  }
}

TEST_F(CoreSettingsTest, ApplyLinkedControlRestoresTheSetupAndTheFlag) {
  CoreConfigDto config;
  config.linked_control = true;
  // An effect id the manager does not know is still restored as given, as the equality below
  // checks.
  config.linked_control_state.selected = "no-such-effect";
  config.linked_control_state.brightness = 40;
  handler::apply_linked_control_core_config(*parts_.manager(), config);
  EXPECT_TRUE(parts_.manager()->is_linked_control());
  EXPECT_EQ(manager::linked_control_config(*parts_.manager()), config.linked_control_state);
}

TEST_F(CoreSettingsTest, SaveRebuildsFromDefaultsAndTheLiveState) {
  // Every stored value here differs from the live state set below, so the comparison shows which
  // side the save takes.
  write_core_json(R"({"schemaVersion":2,"screenCapture":{"maxPixels":576,"fps":10,"method":"gdi"},"linkedControl":false})");
  parts_.capture_limits->set_max_pixels(57600);
  parts_.capture_limits->set_fps(24);
  parts_.manager()->linked_control.store(true);
  api::dto::LinkedControlConfigDto linked;
  linked.selected = "stardust";
  linked.brightness = 70;
  manager::apply_linked_control_config(*parts_.manager(), linked);
  parts_.shortcuts->set_initial_config({{{api::dto::ShortcutAction::TurnAllLightsOn, "Control+F2"}}});

  save_runtime_core_config_best_effort(*state_);
  CoreConfigDto expected;
  // The stored method gdi is not carried over. The rebuilt config has the default method with the
  // live 57600 pixels at 24 fps.
  expected.screen_capture = {57600, 24, std::string(api::dto::DEFAULT_CAPTURE_METHOD)};
  expected.linked_control = true;
  expected.linked_control_state = linked;
  expected.shortcuts = parts_.shortcuts->snapshot();
  EXPECT_EQ(stored(), expected);
}

TEST_F(CoreSettingsTest, LockedLimitsKeepTheStoredValues) {
  write_core_json(R"({"schemaVersion":3,"screenCapture":{"maxPixels":14400,"fps":12,"method":"native"}})");
  // With the limits locked, the save keeps the stored maxPixels and fps instead of the live ones.
  parts_.capture_limits->set_locked(true);
  save_runtime_core_config_best_effort(*state_);
  EXPECT_EQ(stored().screen_capture.max_pixels, 14400u);
  EXPECT_EQ(stored().screen_capture.fps, 12);
}

TEST_F(CoreSettingsTest, AFailedSaveIsLoggedAndLeavesTheFile) {
  const std::string newer = R"({"schemaVersion":4,"screenCapture":{"maxPixels":576,"fps":10,"method":"x"}})";
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked);
    parts_.capture_limits->set_locked(locked);
    // A file with a newer schema version and a file that does not parse are both refused, whether
    // or not the limits are locked.
    for (const std::string& text : {newer, std::string("{broken")}) {
      write_core_json(text);
      // The sink is created for each attempt at Warn level, so exactly one warning from this save
      // must appear.
      logging::CaptureSink sink(logging::Level::Warn);
      save_runtime_core_config_best_effort(*state_);
      ASSERT_EQ(sink.records().size(), 1u);
      EXPECT_EQ(sink.records()[0].message, "failed to save core config");
      // The file still holds exactly the text written before, so a refused save never replaces it.
      EXPECT_EQ(test_support::read_file(parts_.config_dir() / "core.json"), text);
    }
  }
}

// Each thread changes one value and saves after every change; when both are done, the file holds
// the final value of both.
TEST_F(CoreSettingsTest, RacingSavesEndWithTheNewestState) {
  // Each thread's last round writes 60, so both values must read 60 after the joins, whichever
  // save ran last.
  constexpr int rounds = 60;
  std::thread fps_writer([&] {
    for (int i = 1; i <= rounds; ++i) {
      parts_.capture_limits->set_fps(static_cast<std::uint8_t>(i));
      save_runtime_core_config_best_effort(*state_);
    }
  });
  std::thread linked_writer([&] {
    for (int i = 1; i <= rounds; ++i) {
      manager::set_linked_brightness(*parts_.manager(), static_cast<std::uint8_t>(i));
      save_runtime_core_config_best_effort(*state_);
    }
  });
  fps_writer.join();
  linked_writer.join();
  EXPECT_EQ(stored().screen_capture.fps, rounds);
  EXPECT_EQ(stored().linked_control_state.brightness, rounds);
}

}  // namespace
}  // namespace server
