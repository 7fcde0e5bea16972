/*
 * Tests the records the manager builds from managed devices for clients. It covers the full
 * pretty-printed device list compared with a stored golden file, the name fallback chain,
 * conflict-driven disabling, controller options, and per-scope effective mode, power and
 * brightness. It also covers scope queries and their error texts, effect usage snapshots, and
 * display-name fallbacks. The fixture adds FakeController strips to a temporary profile whose
 * catalog holds "Rainbow" (with a speed parameter) and "monochrome". It configures them through
 * profile.configure, and reads them back through get_device or get_devices.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kit/build_paths.h"
#include "kit/files.h"
#include "kit/temp_profile.h"
#include "manager/config_support.h"
#include "manager/operations/device_records.h"
#include "manager/runner_lifecycle.h"
#include "record/record.h"
#include "resource/audio/processing.h"

namespace {

using interface::test_support::FakeController;
using interface::test_support::fake_output;
using manager::CandidateOrigin;
using manager::DeviceTable;
using manager::ManagedDevice;
using manager::dto::ScopeRef;

using test_support::editable;

// Shorthand so cases can write segment("left", 6) for a segment id and its LED count.
config::SegmentConfig segment(std::string id, std::uint64_t leds) { return test_support::segment_config(std::move(id), leds); }

class DeviceRecordsTest : public ::testing::Test {
 protected:
  DeviceRecordsTest() { profile.catalog->add("Rainbow", {{"speed", 3}}).add("monochrome"); }
  // Every strip sits on the same serial port and path; only the id and outputs vary, so candidates
  // added later can be told apart by port and id.
  std::unique_ptr<FakeController> strip(std::vector<interface::OutputPortDefinition> outputs, std::string id = "acme.strip") {
    auto c = std::make_unique<FakeController>();
    c->port = "serial:/dev/ttyACM0";
    c->path = "/dev/ttyACM0";
    c->id = std::move(id);
    c->output_defs = std::move(outputs);
    return c;
  }

  template <class F>
  void with_device(const std::string& port, F&& fn) {
    // The lock call's result must be truthy, so a failed device access stops the test instead of
    // silently skipping fn.
    ASSERT_TRUE(profile.manager()->devices->with_lock([&](DeviceTable& table) { fn(table.at(port)); }));
  }
  // Adds a further candidate to the device, as a scan or an extension would.
  void add_candidate(const std::string& port, std::unique_ptr<FakeController> controller, CandidateOrigin origin) {
    auto& m = *profile.manager();
    // The sequence number comes from fetch_add, so each candidate gets the counter's previous
    // value and the next call gets a larger one; the returned outputs are not used here.
    auto [candidate, outputs] =
        manager::ControllerCandidate::from_controller(std::move(controller), origin, m.candidate_sequence.fetch_add(1)).value();
    // Candidates are keyed by controller port, which is why the extra candidates in these tests
    // use their own ports ("ext:lights:1", "ext:1").
    with_device(port, [&](ManagedDevice& d) { d.candidates.emplace(candidate.controller_port, std::move(candidate)); });
  }
  // value() throws when the manager has no device on that port, so each call doubles as a check
  // that the port exists.
  manager::dto::Device device(const std::string& port) { return manager::get_device(*profile.manager(), port).value(); }
  void select(config::ScopeValues& scope, std::string_view effect) {
    // Selecting an effect the catalog lacks would make set_effect fail; the assert catches a
    // misspelled id in a test.
    ASSERT_TRUE(scope.mode.set_effect(*profile.catalog, effect, state::Clock::now()));
  }

  test_support::TempProfile profile;
};

// The exact text clients get for a device with two outputs, segments and two controllers, one of
// them registered by an extension.
TEST_F(DeviceRecordsTest, DevicesListMatchesTheCheckedInText) {
  // The proxy shares the strip's path but has its own port and id, so the record lists two
  // controllers for one device.
  const std::string port = profile.add_device(strip({fake_output("main", 10, editable(10)), fake_output("aux", 4)}));
  add_candidate(port, [] {
    auto proxy = std::make_unique<FakeController>();
    proxy->port = "ext:lights:1";
    proxy->path = "/dev/ttyACM0";
    proxy->id = "extension.lights.proxy";
    return proxy;
  }(), CandidateOrigin::Extension);
  profile.configure(port, [&](config::DeviceConfig& c) {
    c.nickname = "Desk";
    select(c, "Rainbow");
    auto& main = *c.output_mut("main");
    main.segments = {segment("left", 6), segment("right", 4)};
    select(main.segments[1], "monochrome");
    main.segments[1].brightness = 40;
    c.output_mut("aux")->power.set_off(true);
  });

  // The list is written through the device record codec and pretty-printed. A newline is appended
  // on both write and compare, so the stored file ends with one.
  const auto text = record::dump_pretty(nlohmann::ordered_json::array({record::Codec<manager::dto::Device>::write(
      manager::get_devices(*profile.manager()).at(0))}));
  ASSERT_TRUE(text);
  const auto golden = test_support::build_path("manager_tests") / "operations" / "golden" / "devices.json";
  // With this environment variable set, the golden file is rewritten from the current output
  // before the comparison, which then passes by construction.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) test_support::write_file(golden, *text + "\n");
  EXPECT_EQ(*text + "\n", test_support::read_file(golden));
}

// The record name is the nickname when it is present and non-empty, else the model text, else the
// description text. Otherwise it falls back to the identity text the last row expects.
TEST_F(DeviceRecordsTest, NameFallsBackFromNicknameToModelToDescriptionToId) {
  const struct {
    const char* name;
    std::optional<std::string> nickname;
    std::string model;
    std::string description;
    std::string expected;
  } cases[] = {
      {"nickname", "Desk", "Strip", "A strip", "Desk"},
      {"empty nickname", "", "Strip", "A strip", "Strip"},
      {"no model", "", "", "A strip", "A strip"},
      {"nothing", std::nullopt, "", "", "Acme-unknown-0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = strip({fake_output("main", 4)});
    controller->model_text = c.model;
    controller->description_text = c.description;
    // Each row adds a fresh device and reads its record straight away, so earlier rows cannot
    // affect the name.
    const std::string port = profile.add_device(std::move(controller));
    profile.configure(port, [&](config::DeviceConfig& config) { config.nickname = c.nickname; });
    EXPECT_EQ(device(port).name, c.expected);
  }
}

TEST_F(DeviceRecordsTest, ConflictsDisableTheDeviceUntilIgnored) {
  const std::string port = profile.add_device(strip({fake_output("main", 4)}));
  // A running conflicting process disables the device, names that process, and hides its outputs
  // and settings params.
  with_device(port, [](ManagedDevice& d) { d.conflict_processes = {"other-rgb"}; });
  auto record = device(port);
  EXPECT_TRUE(record.disabled);
  ASSERT_TRUE(record.disabled_reason);
  EXPECT_EQ(record.disabled_reason->processes, std::vector<std::string>{"other-rgb"});
  EXPECT_TRUE(record.outputs.empty());
  EXPECT_TRUE(record.settings.params.empty());

  // Ignoring the warning re-enables the record, with outputs back, and the conflict state shows
  // the ignore.
  with_device(port, [](ManagedDevice& d) { d.conflict_warning_ignored = true; });
  record = device(port);
  EXPECT_FALSE(record.disabled);
  EXPECT_FALSE(record.disabled_reason);
  EXPECT_EQ(record.outputs.size(), 1u);
  EXPECT_TRUE(record.conflict_state.ignored);

  // The ignore flag stays set on the device, but with no conflicting process the record reports
  // nothing ignored.
  with_device(port, [](ManagedDevice& d) { d.conflict_processes.clear(); });
  EXPECT_FALSE(device(port).conflict_state.ignored) << "nothing runs, so nothing is ignored";
}

TEST_F(DeviceRecordsTest, ControllerOptionsAreSortedByNameAndTellNativeAndActive) {
  // The native controller is "beta"; "alpha" is added later from an extension, yet it is listed
  // first, and it is neither native nor active.
  const std::string port = profile.add_device(strip({fake_output("main", 4)}, "beta"));
  auto alpha = strip({fake_output("main", 4)}, "alpha");
  alpha->port = "ext:1";
  add_candidate(port, std::move(alpha), CandidateOrigin::Extension);

  auto record = device(port);
  ASSERT_EQ(record.available_controllers.size(), 2u);
  EXPECT_EQ(record.available_controllers[0].id, "alpha");
  EXPECT_FALSE(record.available_controllers[0].is_native);
  EXPECT_FALSE(record.available_controllers[0].is_active);
  EXPECT_EQ(record.available_controllers[1].id, "beta");
  EXPECT_TRUE(record.available_controllers[1].is_native);
  EXPECT_TRUE(record.available_controllers[1].is_active);
  EXPECT_EQ(record.controller_selection_mode, manager::dto::ControllerSelectionMode::Auto);
  EXPECT_EQ(record.active_controller_id, "beta");

  // Setting a preferred controller id is enough to flip the selection mode from Auto to Manual.
  with_device(port, [](ManagedDevice& d) { d.preferred_controller_id = "alpha"; });
  EXPECT_EQ(device(port).controller_selection_mode, manager::dto::ControllerSelectionMode::Manual);
}

TEST_F(DeviceRecordsTest, ScopeStatesFollowSelectionsCatalogueAndPower) {
  const std::string port = profile.add_device(strip({fake_output("main", 10, editable(10)), fake_output("solo", 5, editable(5))}));
  profile.configure(port, [&](config::DeviceConfig& c) {
    select(c, "Rainbow");
    auto& main = *c.output_mut("main");
    select(main, "monochrome");
    main.mode.paused = true;
    main.segments = {segment("a", 6), segment("b", 4)};
    main.segments[0].power.set_off(true);
    main.segments[1].power.set_off(true);
    auto& solo = *c.output_mut("solo");
    solo.segments = {segment("only", 5)};
  });
  // Removing "monochrome" after it was selected leaves the stored selection in the config but
  // drops it from the record.
  profile.catalog->remove("monochrome");

  auto record = device(port);
  const auto& main = record.outputs.at(0);
  EXPECT_EQ(main.mode.selected_effect_id, std::nullopt) << "its effect left the catalogue";
  EXPECT_TRUE(main.brightness.is_following);
  // Both segments together cover all 10 LEDs of "main" and both are off, so the output is
  // effectively off even though its own flag is on; the source reported is the output itself.
  EXPECT_TRUE(main.power.effective_is_off) << "every segment is off";
  EXPECT_FALSE(main.power.selected_is_off);
  EXPECT_EQ(main.power.effective_from, ScopeRef::output(port, "main"));
  // The device has no scope above it to follow, while "main" with no brightness of its own
  // follows.
  EXPECT_FALSE(record.brightness.is_following);
  EXPECT_FALSE(record.power.effective_is_off) << "solo is still on";

  // The only segment of an output is that output.
  const auto& solo = record.outputs.at(1);
  // With one segment, the segment's mode, power and brightness records equal the output's.
  EXPECT_EQ(solo.segments.at(0).mode, solo.mode);
  EXPECT_EQ(solo.segments.at(0).power, solo.power);
  EXPECT_EQ(solo.segments.at(0).brightness, solo.brightness);

  // Segments covering fewer LEDs than the output: only the output's own flag counts.
  profile.catalog->add("monochrome");
  profile.configure(port, [](config::DeviceConfig& c) { c.output_mut("main")->segments.pop_back(); });
  record = device(port);
  EXPECT_FALSE(record.outputs.at(0).power.effective_is_off);
  EXPECT_TRUE(record.outputs.at(0).mode.selected_is_paused);
  // The paused flag stays in the config, but with pause mode disabled in the manager the record no
  // longer reports it.
  profile.manager()->set_pause_mode_enabled(false);
  EXPECT_FALSE(device(port).outputs.at(0).mode.selected_is_paused);
}

TEST_F(DeviceRecordsTest, ADeviceOfOneOutputIsThatOutput) {
  const std::string port = profile.add_device(strip({fake_output("main", 4)}));
  // With a single output, that output being off makes the whole device effectively off, traced to
  // the output.
  profile.configure(port, [](config::DeviceConfig& c) { c.output_mut("main")->power.set_off(true); });
  const auto record = device(port);
  EXPECT_TRUE(record.power.effective_is_off);
  EXPECT_EQ(record.power.effective_from, ScopeRef::output(port, "main"));
}

TEST_F(DeviceRecordsTest, ScopeQueriesAnswerOrSayWhatIsWrong) {
  const std::string port = profile.add_device(strip({fake_output("main", 4), fake_output("aux", 4)}));
  profile.configure(port, [&](config::DeviceConfig& c) {
    // Screen index 2 is set only on the device, and audio index 1 only on "main", so each query
    // shows where its value comes from.
    c.screen_index = 2;
    select(*c.output_mut("main"), "Rainbow");
    c.output_mut("main")->audio_device_index = 1;
  });
  auto& m = *profile.manager();
  const struct {
    const char* name;
    std::string port;
    std::optional<std::string> output;
    std::optional<std::string> segment;
    std::optional<std::string> error;
  } cases[] = {
      {"device", port, std::nullopt, std::nullopt, std::nullopt},
      {"output", port, "main", std::nullopt, std::nullopt},
      {"segment without output", port, std::nullopt, "s", "Invalid scope: segment_id requires output_id"},
      {"unknown output", port, "nope", std::nullopt, "Scope not found"},
      {"unknown device", "/dev/none", std::nullopt, std::nullopt, "Device not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto screen = manager::get_scope_screen_state(m, c.port, c.output, c.segment);
    const auto audio = manager::get_scope_audio_device_index(m, c.port, c.output, c.segment);
    const auto processing = manager::get_scope_audio_processing_settings(m, c.port, c.output, c.segment);
    // Each error row must fail all three queries with the same text; the unknown output yields
    // "Scope not found" here rather than the output-specific message setters use.
    if (c.error) {
      ASSERT_FALSE(screen || audio || processing);
      EXPECT_EQ(screen.error(), *c.error);
      EXPECT_EQ(audio.error(), *c.error);
      EXPECT_EQ(processing.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(screen && audio && processing);
    // Both device and "main" rows report screen 2 from the device, although "main" has an effect
    // of its own.
    EXPECT_EQ(screen->effective_index, 2u) << "the output with its own effect has no screen of its own";
    EXPECT_EQ(screen->effective_from, ScopeRef::device(port));
  }
  const auto output_audio = manager::get_scope_audio_device_index(m, port, "main", std::nullopt).value();
  EXPECT_EQ(output_audio.selected_index, 1u);
  EXPECT_EQ(output_audio.effective_index, 1u);
  EXPECT_EQ(output_audio.effective_from, ScopeRef::output(port, "main"));
  // "main", which has its own effect and audio index set, reports its own processing settings;
  // "aux", with nothing set, follows.
  EXPECT_FALSE(manager::get_scope_audio_processing_settings(m, port, "main", std::nullopt)->is_following);
  EXPECT_TRUE(manager::get_scope_audio_processing_settings(m, port, "aux", std::nullopt)->is_following);
}

// Only scopes with their own known selection appear, in order device, output, segment; s2 has no
// selection of its own and is left out. Active time stays under 5 s because the selections were
// just made.
TEST_F(DeviceRecordsTest, UsageSnapshotsLabelEveryScopeWithItsOwnKnownSelection) {
  const std::string port = profile.add_device(strip({fake_output("main", 10, editable(10)), fake_output("aux", 4)}));
  profile.configure(port, [&](config::DeviceConfig& c) {
    select(c, "Rainbow");
    auto& main = *c.output_mut("main");
    select(main, "monochrome");
    main.segments = {segment("s1", 5), segment("s2", 5)};
    select(main.segments[0], "Rainbow");
  });
  std::vector<std::string> labels;
  for (const auto& snapshot : manager::active_effect_usage_snapshots(*profile.manager())) {
    labels.push_back(snapshot.scope + "=" + snapshot.effect_id);
    // The device id is the identity built from the fake controller's vendor, model and serial
    // parts.
    EXPECT_EQ(snapshot.device_id, interface::build_device_identity("Acme", "Strip", "0001"));
    EXPECT_LT(snapshot.active_secs, 5u);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"device=Rainbow", "output:main=monochrome", "segment:main:s1=Rainbow"}));
}

TEST_F(DeviceRecordsTest, ControllerNamesFallBackWithoutAPlugin) {
  // With no plugin for the driver id, both lookups return the given fallback as plain localized
  // text.
  EXPECT_EQ(manager::resolve_controller_display_name("unknown.driver", "Fallback"),
            api::dto::LocalizedText::plain("Fallback"));
  EXPECT_EQ(manager::resolve_controller_localized_text("unknown.driver", "Label"), api::dto::LocalizedText::plain("Label"));
}

}  // namespace
