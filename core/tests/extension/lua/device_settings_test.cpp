/*
 * Tests `ext`'s device queries and setters against a profile holding one scanned fake controller
 * and one device the extension registers itself. `expect_change` checks a setter's result together
 * with the number of devices-changed events. `on_disk` reads the saved device file through the
 * store. `hardware_count` reads the LED count the live controller reports. Cases cover nicknames,
 * controller choice, the conflict flag, settings merges, LED counts, matrices, segments and LED
 * edit previews, including the order in which argument checks fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/lua/ext_support.h"
#include "kit/extension_devices.h"
#include "kit/fake_controller.h"
#include "kit/files.h"
#include "kit/log_fields.h"
#include "logging/logging.h"
#include "manager/conflict/conflict.h"
#include "manager/store/device_store.h"

namespace lua_extension::test {
namespace {

using ::test_support::logged_fields;

// A scanned device "/dev/ttyQ" with an editable strip of 4 LEDs (at most 40), and the extension's
// own device "ext:q" with a fixed output of 3.
class ExtDeviceSettings : public ExtTest {
 protected:
  // The extension is installed before anything else so `ext.register_device` is available. The
  // registered device lists 'game' as a conflicting process, which the conflict test relies on.
  ExtDeviceSettings() {
    install_ok();
    auto controller = std::make_unique<interface::test_support::FakeController>();
    controller->port = "/dev/ttyQ";
    controller->path = "/dev/ttyQ";
    controller->output_defs = {
        interface::test_support::fake_output("strip", 4, interface::OutputCapabilities{true, 1, 40, std::nullopt})};
    profile.add_device(std::move(controller));
    (void)eval("ext.register_device({controller_port = 'ext:q', conflicting_processes = {'game'}, "
               "outputs = {{id = 'fixed', leds_count = 3}}})");
  }
  ~ExtDeviceSettings() override { profile.release_devices(); }

  // This counts devices-changed events over the broadcaster's whole history, so callers compare
  // the value before and after a call.
  std::size_t announced() const {
    std::size_t n = 0;
    for (const auto& event : broadcaster->events()) n += event.name == "devices-changed" ? 1 : 0;
    return n;
  }
  // Runs a call that changes a device: when `error` is empty it succeeds and announces the devices
  // once, else it fails with `error` and announces nothing.
  void expect_change(const std::string& call, const std::string& error) {
    const auto before = announced();
    auto result = run(call);
    if (error.empty()) {
      ASSERT_TRUE(result.has_value()) << call << ": " << result.error();
      EXPECT_EQ(announced(), before + 1) << call;
    } else {
      ASSERT_FALSE(result.has_value()) << call;
      EXPECT_EQ(result.error(), error);
      EXPECT_EQ(announced(), before) << call;
    }
  }
  // The device file as the store reads it; null when there is none.
  nlohmann::json on_disk(const std::string& port) {
    // The store is keyed by device id, so the port is first resolved through Lua. `value()` stops
    // the test if loading fails, while a missing file yields null.
    const auto id = eval("ext.get_device_info('" + port + "').id");
    auto stored = store::load_device_config(profile.profile(), id).value();
    return stored ? record::to_value(*stored) : nlohmann::json(nullptr);
  }

  logging::CaptureSink sink;
};

// With no file, `get_device_config` returns only deviceId and port. A saved nickname then appears
// under config.device. A change made only to the live configuration shows in `get_device_info` but
// not in `get_device_config`, which reads the file.
TEST_F(ExtDeviceSettings, QueriesAndTheDeviceFileAsOnDisk) {
  EXPECT_EQ(eval("#ext.get_devices()"), "2");
  EXPECT_EQ(eval("ext.get_device_info('/dev/ttyQ').port"), "/dev/ttyQ");
  EXPECT_EQ(run("ext.get_device_info('nope')").error(), "Device not found");
  EXPECT_EQ(run("ext.get_device_config('nope')").error(), "Device not found");
  const auto id = eval("ext.get_device_info('/dev/ttyQ').id");

  // No file yet: config is nil, the rest filled in.
  EXPECT_EQ(json_of("ext.get_device_config('/dev/ttyQ')"),
            nlohmann::json({{"deviceId", id}, {"port", "/dev/ttyQ"}}).dump());
  // Saved by a setting.
  ASSERT_TRUE(run("ext.set_device_nickname('/dev/ttyQ', 'Desk')").has_value());
  EXPECT_EQ(eval("ext.get_device_config('/dev/ttyQ').config.device.nickname"), "Desk");
  EXPECT_EQ(eval("ext.get_device_config('/dev/ttyQ').deviceId"), id);
  // A live change that was not saved does not show.
  profile.configure("/dev/ttyQ", [](config::DeviceConfig& config) { config.nickname = "Live"; });
  EXPECT_EQ(eval("ext.get_device_info('/dev/ttyQ').nickname"), "Live");
  EXPECT_EQ(eval("ext.get_device_config('/dev/ttyQ').config.device.nickname"), "Desk");
  // A file that cannot be parsed fails the call with the store's text.
  const auto path = store::device_file_path(profile.profile(), id).value();
  ::test_support::write_file(path, "{ not json");
  const auto broken = run("ext.get_device_config('/dev/ttyQ')");
  ASSERT_FALSE(broken.has_value());
  // A broken file fails the call with the store's message prefix, and the message includes the
  // file's path.
  EXPECT_EQ(broken.error().rfind("Failed to parse device config '", 0), 0u) << broken.error();
  EXPECT_NE(broken.error().find(path.string()), std::string::npos) << broken.error();
  // Deleted on disk: nil again.
  std::filesystem::remove(path);
  EXPECT_EQ(eval("ext.get_device_config('/dev/ttyQ').config == nil"), "true");
}

// Nicknames are trimmed, and whitespace only or a missing argument clears the nickname. Exactly 64
// characters are allowed. A 65th character is rejected and the previous name stays. A number is
// saved as its text. Each row's expected name follows from the rows before it.
TEST_F(ExtDeviceSettings, NicknamesAreSavedAndAnnounced) {
  struct Case {
    std::string call;
    std::string error;        // empty: succeeds, is saved and announced
    std::string device_name;  // the nickname afterwards ("" for none)
  };
  const std::string limit(64, 'x');
  const std::vector<Case> cases = {
      {"ext.set_device_nickname('/dev/ttyQ', ' Desk ')", "", "Desk"},
      {"ext.set_device_nickname('/dev/ttyQ', '   ')", "", ""},
      {"ext.set_device_nickname('/dev/ttyQ', '" + limit + "')", "", limit},
      {"ext.set_device_nickname('/dev/ttyQ', '" + limit + "y')", "Nickname must be at most 64 characters", limit},
      {"ext.set_device_nickname('/dev/ttyQ')", "", ""},
      {"ext.set_device_nickname('/dev/ttyQ', 42)", "", "42"},
      {"ext.set_device_nickname('nope', 'x')", "Device not found", "42"},
  };
  for (const auto& c : cases) {
    expect_change(c.call, c.error);
    const auto stored = on_disk("/dev/ttyQ");
    // A missing nickname key reads as the empty string, matching the rows that clear it.
    EXPECT_EQ(stored["device"].value("nickname", std::string()), c.device_name) << c.call;
  }
  // Each failed call logs its error under "set_device_nickname failed", in call order.
  EXPECT_EQ(logged_fields(sink, "set_device_nickname failed", "err"),
            (std::vector<std::string>{"Nickname must be at most 64 characters", "Device not found"}));
  EXPECT_EQ(run("ext.set_device_nickname('/dev/ttyQ', {})").has_value(), false);

  // An output nickname is saved under layout.<output>.nickname. Omitting the name clears it to
  // nil, and an unknown output fails.
  ASSERT_TRUE(run("ext.set_output_nickname('/dev/ttyQ', 'strip', 'Top')").has_value());
  EXPECT_EQ(eval("ext.get_device_info('/dev/ttyQ').outputs[1].nickname"), "Top");
  EXPECT_EQ(on_disk("/dev/ttyQ")["device"]["layout"]["strip"]["nickname"], "Top");
  ASSERT_TRUE(run("ext.set_output_nickname('/dev/ttyQ', 'strip')").has_value());
  EXPECT_EQ(eval("ext.get_device_info('/dev/ttyQ').outputs[1].nickname == nil"), "true");
  EXPECT_EQ(run("ext.set_output_nickname('/dev/ttyQ', 'nope', 'x')").error(), "Output not found");
}

TEST_F(ExtDeviceSettings, ControllerChoiceConflictFlagAndSettings) {
  // The preferred controller: the id as given, nil for none.
  ASSERT_TRUE(run("ext.set_device_controller('ext:q', 'extension.com.example.ext')").has_value());
  EXPECT_EQ(eval("ext.get_device_info('ext:q').controller_selection_mode"), "manual");
  EXPECT_EQ(on_disk("ext:q")["device"]["preferredControllerId"], "extension.com.example.ext");
  ASSERT_TRUE(run("ext.set_device_controller('ext:q', '  ')").has_value());
  EXPECT_EQ(on_disk("ext:q")["device"]["preferredControllerId"], "  ");
  ASSERT_TRUE(run("ext.set_device_controller('ext:q')").has_value());
  EXPECT_EQ(eval("ext.get_device_info('ext:q').controller_selection_mode"), "auto");
  EXPECT_EQ(run("ext.set_device_controller('nope', 'x')").error(), "Device not found");

  // The conflict flag: Lua truth values; the manager announces, nothing is saved.
  manager::apply_process_conflict_snapshot(*profile.manager(), {true, {{"game", 1}}}, broadcaster);
  EXPECT_EQ(eval("ext.get_device_info('ext:q').disabled"), "true");
  const auto file_before = on_disk("ext:q");
  // The flag follows Lua truth, so 0 and 'no' count as true and nil and false as false. Each call
  // announces once while the saved file stays unchanged.
  for (const auto& [call, ignored] : std::vector<std::pair<std::string, std::string>>{
           {"ext.set_device_conflict_warning_ignored('ext:q', 0)", "true"},
           {"ext.set_device_conflict_warning_ignored('ext:q')", "false"},
           {"ext.set_device_conflict_warning_ignored('ext:q', 'no')", "true"},
           {"ext.set_device_conflict_warning_ignored('ext:q', false)", "false"}}) {
    const auto before = announced();
    ASSERT_TRUE(run(call).has_value()) << call;
    EXPECT_EQ(eval("ext.get_device_info('ext:q').conflict_state.ignored"), ignored) << call;
    EXPECT_EQ(announced(), before + 1) << call;
  }
  EXPECT_EQ(on_disk("ext:q"), file_before);

  // Controller settings: a table is merged, saved and announced; nil is no object.
  const auto before = announced();
  // nil and a string are rejected before any announcement. An empty table is accepted, announced,
  // and leaves a saved file for the scanned device.
  EXPECT_EQ(run("ext.update_device_settings('/dev/ttyQ')").error(), "Settings must be a JSON object");
  EXPECT_EQ(run("ext.update_device_settings('/dev/ttyQ', 'x')").error(), "Settings must be a JSON object");
  EXPECT_EQ(announced(), before);
  ASSERT_TRUE(run("ext.update_device_settings('/dev/ttyQ', {})").has_value());
  EXPECT_EQ(announced(), before + 1);
  EXPECT_FALSE(on_disk("/dev/ttyQ").is_null());
}

// A valid one-segment list, used where the call should fail on a check other than the segments.
const std::string ONE_SEGMENT = "{{id = 'a', name = 'A', segment_type = 'Linear', leds_count = 5}}";

// The LED count that the controller under the controller port reports for its first output.
std::uint64_t hardware_count(manager::LightingManager& m, const std::string& controller_port) {
  // `value()` stops the test if no controller is found under the port.
  return ::test_support::with_candidate_controller(m, controller_port, [](interface::Controller& c) {
           return c.outputs().at(0).leds_count;
         }).value();
}

// The rows run in order on ext:q's output. A negative count is stored as 0, and leds_count with a
// matrix sets both. An update with an empty table leaves the count at 0 but keeps the matrix. A
// matrix without a width, or with more than 2^20 cells (1025 x 1024 = 1,049,600), is not applied
// while its count is. The cap is 65536, and a scanned device's output is refused here.
TEST_F(ExtDeviceSettings, OutputLayoutsOfOwnDevicesAndSegments) {
  struct Case {
    std::string call;
    std::string error;     // empty: succeeds, is saved and announced
    std::uint64_t count;   // the output's count afterwards, in the configuration and the controller
    bool matrix;           // the configuration has a matrix afterwards
  };
  const std::vector<Case> cases = {
      {"ext.set_output_leds_count('ext:q', 'fixed', 10)", "", 10, false},
      {"ext.set_output_leds_count('ext:q', 'fixed', -5)", "", 0, false},
      {"ext.update_output('ext:q', 'fixed', {leds_count = 4, matrix = {width = 2, height = 2, map = {0, 1, 2, 3}}})",
       "", 4, true},
      {"ext.update_output('ext:q', 'fixed', {})", "", 0, true},  // the matrix stays
      {"ext.update_output('ext:q', 'fixed', {leds_count = 6, matrix = {height = 2, map = {}}})", "", 6, true},
      // More than 2^20 cells are no matrix: the count changes, the matrix stays.
      {"ext.update_output('ext:q', 'fixed', {leds_count = 6, matrix = {width = 1025, height = 1024, map = {}}})", "",
       6, true},
      {"ext.update_output('ext:q', 'nope', {leds_count = 1})", "Output 'nope' not found", 6, true},
      {"ext.set_output_leds_count('ext:q', 'fixed', 65537)", "leds_count 65537 exceeds maximum 65536", 6, true},
      {"ext.update_output('ext:q', 'fixed', {leds_count = 70000})", "leds_count 70000 exceeds maximum 65536", 6, true},
      {"ext.set_output_leds_count('/dev/ttyQ', 'strip', 5)", "Controller '/dev/ttyQ' is not an extension device", 6,
       true},
      {"ext.set_output_leds_count('ext:none', 'fixed', 5)", "Device not found", 6, true},
  };
  for (const auto& c : cases) {
    expect_change(c.call, c.error);
    // The configuration and the live controller must agree after every row, including failed ones.
    EXPECT_EQ(eval("ext.get_device_info('ext:q').outputs[1].leds_count"), std::to_string(c.count)) << c.call;
    EXPECT_EQ(hardware_count(*profile.manager(), "ext:q"), c.count) << c.call;
    EXPECT_EQ(eval("ext.get_device_info('ext:q').outputs[1].matrix ~= nil"), c.matrix ? "true" : "false") << c.call;
  }

  // Segments: the count becomes their sum, on the scanned device's controller too.
  ASSERT_TRUE(run("ext.set_output_segments('/dev/ttyQ', 'strip', {{id = 'a', name = 'A', segment_type = 'Linear', "
                  "leds_count = 5}, {id = 'b', name = 'B', segment_type = 'Linear', leds_count = 7}})")
                  .has_value());
  // Segments of 5 and 7 LEDs set the scanned output to their sum of 12, both in the configuration
  // and on the controller.
  EXPECT_EQ(eval("ext.get_device_info('/dev/ttyQ').outputs[1].leds_count"), "12");
  EXPECT_EQ(hardware_count(*profile.manager(), "/dev/ttyQ"), 12u);
  EXPECT_EQ(on_disk("/dev/ttyQ")["device"]["layout"]["strip"]["segments"].size(), 2u);
  const auto before = announced();
  // None of these calls announces or changes the count of 12. A missing list, an incomplete
  // segment and an empty table fail with "invalid segments", and ext:q's fixed output is not
  // editable.
  for (const auto& [call, error] : std::vector<std::pair<std::string, std::string>>{
           {"ext.set_output_segments('/dev/ttyQ', 'strip')", "invalid segments: "},
           {"ext.set_output_segments('/dev/ttyQ', 'strip', {{id = 'a'}})", "invalid segments: "},
           // An empty Lua table is an empty object, not a list.
           {"ext.set_output_segments('/dev/ttyQ', 'strip', {})", "invalid segments: "},
           {"ext.set_output_segments('ext:q', 'fixed', " + ONE_SEGMENT + ")", "Output 'fixed' is not editable"},
           {"ext.set_output_segments('/dev/ttyQ', 'nope', " + ONE_SEGMENT + ")", "Output 'nope' not found"},
           {"ext.set_output_segments('nope', 'strip', " + ONE_SEGMENT + ")", "Device not found"}}) {
    auto result = run(call);
    ASSERT_FALSE(result.has_value()) << call;
    EXPECT_EQ(result.error().rfind(error, 0), 0u) << call << ": " << result.error();
  }
  EXPECT_EQ(announced(), before);
  EXPECT_EQ(eval("ext.get_device_info('/dev/ttyQ').outputs[1].leds_count"), "12");

  // 2^20 cells are still a matrix.
  ASSERT_TRUE(run("ext.update_output('ext:q', 'fixed', {leds_count = 1, matrix = {width = 1024, height = 1024, "
                  "map = {0}}})")
                  .has_value());
  // 1024 x 1024 = 1,048,576 cells is exactly 2^20 and accepted. The controller's matrix map then
  // holds one entry per cell even though only one was given.
  EXPECT_EQ(::test_support::with_candidate_controller(*profile.manager(), "ext:q",
                                                     [](interface::Controller& c) {
                                                       return c.outputs().at(0).matrix.value().map.size();
                                                     })
                .value(),
            1048576u);
}

// Starting a preview raises the live count to the output's maximum of 40. The checks run in this
// order: offset sign, offset cap of 65536, offset within the preview range, colour parsing,
// colour-count cap, and colours within range. An offset of 39 takes one colour, but two overflow
// the 40 LEDs.
TEST_F(ExtDeviceSettings, PreviewArgumentChecksInTheirOrder) {
  ASSERT_TRUE(run("ext.begin_led_edit_preview('/dev/ttyQ', 'strip', 's1')").has_value());
  EXPECT_EQ(hardware_count(*profile.manager(), "/dev/ttyQ"), 40u);  // the largest count the output accepts
  // A table of 65537 colours is built ahead of time so the length cap is reached only after every
  // entry parses.
  ASSERT_TRUE(run("big = {} for i = 1, 65537 do big[i] = {0, 0, 0} end").has_value());
  struct Case {
    std::string arguments;  // after port, output and session
    std::string error;      // empty: accepted
  };
  const std::vector<Case> cases = {
      {"nil, {{r = 1, g = 2, b = 3}}", ""},
      {"0, {{1, 2, 3}, {4, 5, 6}}", ""},
      {"39, {{1, 2, 3}}", ""},
      {"-3, 'bad'", "offset must be non-negative"},
      {"65537, 'bad'", "offset 65537 exceeds maximum 65536"},
      {"65536, {{1, 2, 3}}", "LED edit preview offset exceeds preview range"},
      {"0, {}", "invalid colors: "},  // an empty Lua table is an empty object
      {"0", "invalid colors: "},
      {"0, {{r = 300, g = 0, b = 0}}", "invalid colors: "},
      {"0, {{r = 1, g = 2, b = 3}, 'x'}", "invalid colors: "},
      {"0, big", "colors length 65537 exceeds maximum 65536"},
      {"39, {{1, 2, 3}, {1, 2, 3}}", "LED edit preview colors exceed preview range"},
  };
  for (const auto& c : cases) {
    auto result = run("ext.update_led_edit_preview('/dev/ttyQ', 'strip', 's1', " + c.arguments + ")");
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.arguments << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.arguments;
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << c.arguments << ": " << result.error();
    }
  }
  // A wrong session id is rejected by update, keepalive and end alike. Begin fails on a
  // non-editable output, an unknown output and an unknown device.
  for (const auto& [call, error] : std::vector<std::pair<std::string, std::string>>{
           {"ext.update_led_edit_preview('/dev/ttyQ', 'strip', 's2', 0, {{1, 2, 3}})", "LED edit preview session id mismatch"},
           {"ext.keepalive_led_edit_preview('/dev/ttyQ', 'strip', 's2')", "LED edit preview session id mismatch"},
           {"ext.end_led_edit_preview('/dev/ttyQ', 'strip', 's2')", "LED edit preview session id mismatch"},
           {"ext.begin_led_edit_preview('ext:q', 'fixed', 's')", "Output 'fixed' is not editable"},
           {"ext.begin_led_edit_preview('/dev/ttyQ', 'nope', 's')", "Output 'nope' not found"},
           {"ext.begin_led_edit_preview('nope', 'strip', 's')", "Device not found"}}) {
    auto result = run(call);
    ASSERT_FALSE(result.has_value()) << call;
    EXPECT_EQ(result.error(), error) << call;
  }
  EXPECT_TRUE(run("ext.keepalive_led_edit_preview('/dev/ttyQ', 'strip', 's1')").has_value());
  // Ending the preview restores the count of 4, and the session is then gone for keepalive.
  EXPECT_TRUE(run("ext.end_led_edit_preview('/dev/ttyQ', 'strip', 's1')").has_value());
  EXPECT_EQ(hardware_count(*profile.manager(), "/dev/ttyQ"), 4u);
  EXPECT_EQ(run("ext.keepalive_led_edit_preview('/dev/ttyQ', 'strip', 's1')").error(),
            "LED edit preview session not found");
}

// A preview on an output with max_total_leds 20 runs at 20 LEDs. A count set to 7 during the
// preview is what its end restores, both in the controller and in the configuration.
TEST_F(ExtDeviceSettings, ACountChangeDuringAPreviewIsWhatItsEndRestores) {
  ASSERT_EQ(eval("ext.register_device({controller_port = 'ext:e', outputs = {{id = 'e', leds_count = 3, "
                 "editable = true, max_total_leds = 20}}})"),
            "ext:e");
  ASSERT_TRUE(run("ext.begin_led_edit_preview('ext:e', 'e', 's')").has_value());
  EXPECT_EQ(hardware_count(*profile.manager(), "ext:e"), 20u);
  ASSERT_TRUE(run("ext.set_output_leds_count('ext:e', 'e', 7)").has_value());
  ASSERT_TRUE(run("ext.end_led_edit_preview('ext:e', 'e', 's')").has_value());
  EXPECT_EQ(hardware_count(*profile.manager(), "ext:e"), 7u);
  EXPECT_EQ(eval("ext.get_device_info('ext:e').outputs[1].leds_count"), "7");

  // Without a maximum a Lua output previews at the preview limit.
  ASSERT_EQ(eval("ext.register_device({controller_port = 'ext:u', outputs = {{id = 'u', leds_count = 3, "
                 "editable = true}}})"),
            "ext:u");
  ASSERT_TRUE(run("ext.begin_led_edit_preview('ext:u', 'u', 's')").has_value());
  // With no maximum, the preview count is the 65536 limit, and ending it returns the output to 3.
  EXPECT_EQ(hardware_count(*profile.manager(), "ext:u"), 65536u);
  ASSERT_TRUE(run("ext.end_led_edit_preview('ext:u', 'u', 's')").has_value());
  EXPECT_EQ(hardware_count(*profile.manager(), "ext:u"), 3u);
}

}  // namespace
}  // namespace lua_extension::test
