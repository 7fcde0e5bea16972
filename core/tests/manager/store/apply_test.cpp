/*
 * Tests applying a stored PersistedDeviceConfig to a live ManagedDevice and exporting one back.
 * make_device wraps a CountingController whose Script is shared, so calls can still be read after
 * the controller has moved into the device. live copies the config under its lock and change edits
 * it there. apply always passes "port-1", which the log checks expect on records. The cases cover
 * fallback effects, layouts that need the controller's consent, nicknames, scope values, power,
 * export and a full round trip.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kit/fake_controller.h"
#include "logging/logging.h"
#include "manager/store/apply.h"
#include "manager/config_support.h"
#include "kit/fake_effect_catalog.h"

namespace persisted {
namespace {

using config::DeviceConfig;
using interface::SegmentType;
using manager::ManagedDevice;
using nlohmann::json;
using namespace test_support;

// A fake controller whose LED-count changes are recorded and can be refused or make it throw.
class CountingController : public interface::test_support::FakeController {
 public:
  // Shared between test and controller: every LED-count call is logged. refusal makes the call
  // return that error, and throws makes it throw instead.
  struct Script {
    std::vector<std::pair<std::string, std::uint64_t>> calls;
    std::optional<std::string> refusal;
    bool throws = false;
  };

  explicit CountingController(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  std::expected<void, std::string> set_output_leds_count(std::string_view output_id, std::uint64_t count) override {
    // The call is recorded before throwing or refusing, so refused attempts still count in
    // controller_calls.
    script_->calls.emplace_back(output_id, count);
    if (script_->throws) throw std::runtime_error("plug-in blew up");
    if (script_->refusal) return std::unexpected(*script_->refusal);
    return FakeController::set_output_leds_count(output_id, count);
  }

 private:
  std::shared_ptr<Script> script_;
};

class ApplyTest : public ::testing::Test {
 protected:
  ManagedDevice make_device(std::vector<interface::OutputPortDefinition> outputs) {
    auto controller = std::make_unique<CountingController>(script);
    controller->path = "/dev/ttyACM0";
    controller->output_defs = std::move(outputs);
    // value() throws if the candidate cannot be built, which fails the test.
    auto [candidate, defs] =
        manager::ControllerCandidate::from_controller(std::move(controller), manager::CandidateOrigin::Inventory, 0)
            .value();
    // The port is copied into its own variable before the call because candidate is moved in the
    // same call, and the order in which arguments are evaluated is unspecified.
    std::string port = candidate.device_path;
    return ManagedDevice::create(std::move(port), std::move(candidate), std::move(defs), catalog);
  }

  static DeviceConfig live(const ManagedDevice& device) {
    return device.config->with_lock([](const DeviceConfig& config) { return config; }).value();
  }

  template <class F>
  static void change(ManagedDevice& device, F&& fn) {
    // Runs fn on the config under the device's lock and fails the test if with_lock reports
    // failure.
    ASSERT_TRUE(device.config->with_lock(std::forward<F>(fn)));
  }

  void apply(ManagedDevice& device, const PersistedDeviceConfig& stored) {
    apply_persisted_device_config_inner(catalog, device, "port-1", stored);
  }

  PersistedDeviceConfig export_of(const ManagedDevice& device) {
    return export_persisted_device_config_inner(catalog, device).value();
  }

  FakeEffectCatalog catalog;
  std::shared_ptr<CountingController::Script> script = std::make_shared<CountingController::Script>();
};

std::vector<std::string> messages(const logging::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) out.push_back(record.message);
  return out;
}

// Returns the first record with that message, or nullptr. The pointer refers into records, so
// records must outlive it.
const logging::CapturedRecord* find_record(const std::vector<logging::CapturedRecord>& records,
                                           std::string_view message) {
  for (const auto& record : records) {
    if (record.message == message) return &record;
  }
  return nullptr;
}

PersistedOutputEffectsConfig output_entry(std::string id) {
  PersistedOutputEffectsConfig entry;
  entry.id = std::move(id);
  return entry;
}

PersistedSegmentEffectsConfig segment_entry(std::string id) {
  PersistedSegmentEffectsConfig entry;
  entry.id = std::move(id);
  return entry;
}

std::optional<std::string> selected_id(const state::ModeConfig& mode) {
  return mode.selected_effect ? std::optional(mode.selected_effect->effect_id) : std::nullopt;
}

// ---- effects ------------------------------------------------------------------------------------

TEST_F(ApplyTest, AnEffectlessDeviceGetsTheFallbackWithEverythingOn) {
  // No effect is selected anywhere, so the first fallback ("Rainbow") is selected at device level.
  // Power is forced on everywhere despite the stored power_off, and a single Info record names the
  // port and effect.
  catalog.add("Rainbow");
  auto device = make_device({output_def("main", 10, SegmentType::Linear, false)});
  PersistedDeviceConfig stored;
  auto entry = output_entry("main");
  entry.power_off = true;
  stored.effects.outputs.push_back(entry);

  logging::CaptureSink sink(logging::Level::Info);
  apply(device, stored);

  const auto config = live(device);
  EXPECT_EQ(selected_id(config.mode), "Rainbow");
  EXPECT_FALSE(config.power.off);
  EXPECT_FALSE(config.outputs[0].power.off);
  EXPECT_FALSE(config.outputs[0].mode.selected_effect);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Info);
  EXPECT_EQ(records[0].message, "recovered effectless device config with default effect");
  EXPECT_EQ(records[0].field_text("port"), "port-1");
  EXPECT_EQ(records[0].field_text("effect"), "Rainbow");
}

TEST_F(ApplyTest, AStoredEffectMissingFromTheCatalogueRunsTheFirstKnownFallbackAndIsWrittenBack) {
  const struct {
    std::vector<std::string> catalogue;
    std::optional<std::string> runs;
    std::vector<std::string> messages;
  } cases[] = {
      {{"Rainbow", "monochrome", "test_effect"},
       "Rainbow",
       {"persisted effect not found in catalog; using runtime fallback",
        "unavailable effect retained; applied runtime fallback"}},
      {{"monochrome", "test_effect"},
       "monochrome",
       {"persisted effect not found in catalog; using runtime fallback",
        "unavailable effect retained; applied runtime fallback"}},
      {{"test_effect"},
       "test_effect",
       {"persisted effect not found in catalog; using runtime fallback",
        "unavailable effect retained; applied runtime fallback"}},
      {{"unrelated"},
       std::nullopt,
       {"persisted effect not found in catalog; using runtime fallback",
        "unavailable effect retained; no runtime fallback effect available",
        "no default fallback effect available while recovering effectless device"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalogue.front());
    // The catalogue is rebuilt per case, because fallback choice depends on which of "Rainbow",
    // "monochrome" and "test_effect" are present, tried in that order. With "unrelated" only, none
    // runs and a third record reports it.
    catalog = FakeEffectCatalog{};
    for (const auto& id : c.catalogue) catalog.add(id);
    auto device = make_device({output_def("main", 10)});
    PersistedDeviceConfig stored;
    stored.effects.selected = "vanished";
    stored.effects.params = {{"vanished", json{{"speed", 3}}}, {"also-gone", json{{"x", 1}}}};

    logging::CaptureSink sink(logging::Level::Debug);
    apply(device, stored);

    const auto config = live(device);
    EXPECT_EQ(selected_id(config.mode), c.runs);
    // The unknown stored selection is kept as retained_effect_id with its params, so the export
    // still writes "vanished" as selected.
    EXPECT_EQ(config.mode.retained_effect_id, "vanished");
    EXPECT_EQ(config.mode.params.at("vanished"), (json{{"speed", 3}}));
    EXPECT_EQ(export_of(device).effects.selected, "vanished");
    EXPECT_EQ(export_of(device).effects.params.at("also-gone"), (json{{"x", 1}}));

    const auto records = sink.records();
    // Only the params of effects other than the stored selection get the debug record.
    auto expected = c.messages;
    // Expected order: the Debug record for "also-gone" first, then the Warn for "vanished", then
    // the fallback record.
    expected.insert(expected.begin(), "persisted params reference unavailable effect; preserving stored params");
    EXPECT_EQ(messages(sink), expected);
    EXPECT_EQ(records[0].level, logging::Level::Debug);
    EXPECT_EQ(records[0].field_text("effect"), "also-gone");
    EXPECT_EQ(records[1].level, logging::Level::Warn);
    EXPECT_EQ(records[1].field_text("effect"), "vanished");
    EXPECT_EQ(records[1].field_text("err"), "Effect 'vanished' not found");
    EXPECT_EQ(records[2].field_text("unknown_effect"), "vanished");
    if (c.runs) {
      EXPECT_EQ(records[2].field_text("effect"), *c.runs);
    }
    for (const auto& record : records) EXPECT_EQ(record.field_text("port"), "port-1");
  }
}

// A known stored selection is applied to the output with its stored params and no fallback or log
// records. This costs one revision bump over the freshly built device.
TEST_F(ApplyTest, AKnownStoredEffectIsSelectedWithItsStoredParams) {
  catalog.add("Rainbow", {{"speed", 5}}).add("solid", {{"color", "#ffffff"}});
  auto device = make_device({output_def("main", 10)});
  const auto revision_before = live(device).outputs[0].mode.revision;
  PersistedDeviceConfig stored;
  auto entry = output_entry("main");
  entry.selected = "solid";
  entry.params = {{"solid", json{{"color", "#ff0000"}}}};
  stored.effects.outputs.push_back(entry);

  logging::CaptureSink sink(logging::Level::Debug);
  apply(device, stored);

  const auto output = live(device).outputs[0];
  EXPECT_EQ(selected_id(output.mode), "solid");
  EXPECT_EQ(output.mode.params.at("solid"), (json{{"color", "#ff0000"}}));
  EXPECT_FALSE(output.mode.retained_effect_id);
  EXPECT_EQ(output.mode.revision, revision_before + 1);
  EXPECT_TRUE(sink.records().empty());
}

// ---- layouts --------------------------------------------------------------------------------------

TEST_F(ApplyTest, AStoredLayoutChangesTheLedCountOnlyWhenTheControllerAccepts) {
  // A stored layout whose total differs from the current 60 LEDs asks the controller first. On
  // refusal or a throw the old layout (old1, old2) and count stay. An equal total (20 + 40) needs
  // no call, and an invalid layout is skipped before any call. In all cases the nickname is still
  // applied.
  const struct {
    std::string name;
    std::vector<interface::SegmentDefinition> stored;
    std::optional<std::string> refusal;
    bool throws;
    std::uint64_t leds;
    std::vector<std::string> segments;
    std::size_t controller_calls;
    std::optional<std::string> warning;
    std::string err;
  } cases[] = {
      {"accepted", {segment_def("a", 30), segment_def("b", 60)}, std::nullopt, false, 90, {"a", "b"}, 1, {}, ""},
      {"same count", {segment_def("a", 20), segment_def("b", 40)}, std::nullopt, false, 60, {"a", "b"}, 0, {}, ""},
      {"refused",
       {segment_def("a", 30), segment_def("b", 60)},
       "LED count 90 is not allowed",
       false,
       60,
       {"old1", "old2"},
       1,
       "failed to apply persisted output LED count to controller; rolling back layout",
       "LED count 90 is not allowed"},
      {"controller throws",
       {segment_def("a", 30), segment_def("b", 60)},
       std::nullopt,
       true,
       60,
       {"old1", "old2"},
       1,
       "failed to apply persisted output LED count to controller; rolling back layout",
       "Controller lock poisoned: plug-in blew up"},
      {"invalid layout",
       {segment_def("a", 1000), segment_def("b", 1000)},
       std::nullopt,
       false,
       60,
       {"old1", "old2"},
       0,
       "skipping invalid persisted layout",
       "Total LED count 2000 is outside allowed range 0..=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = std::make_shared<CountingController::Script>();
    script->refusal = c.refusal;
    script->throws = c.throws;
    auto device = make_device({output_def("main", 60)});
    // A known prior layout makes the rollback visible in the segment ids.
    change(device, [&](DeviceConfig& config) {
      return config::replace_segments_for_output(catalog, config.outputs[0],
                                                 {segment_def("old1", 30), segment_def("old2", 30)});
    });
    PersistedDeviceConfig stored;
    stored.device.layout["main"] = PersistedOutputLayout{.nickname = "Desk", .transform = {}, .segments = c.stored};

    logging::CaptureSink sink(logging::Level::Warn);
    apply(device, stored);

    const auto output = live(device).outputs[0];
    EXPECT_EQ(output.leds_count, c.leds);
    std::vector<std::string> ids;
    for (const auto& segment : output.segments) ids.push_back(segment.id);
    EXPECT_EQ(ids, c.segments);
    EXPECT_EQ(output.nickname, "Desk");
    EXPECT_EQ(script->calls.size(), c.controller_calls);
    if (c.controller_calls == 1) {
      // Each case with one call stores the 30 + 60 layout, so the controller is always asked for
      // 90.
      EXPECT_EQ(script->calls[0], (std::pair<std::string, std::uint64_t>{"main", 90}));
    }

    const auto records = sink.records();
    const auto* warning = c.warning ? find_record(records, *c.warning) : nullptr;
    if (c.warning) {
      ASSERT_NE(warning, nullptr);
      EXPECT_EQ(warning->field_text("port"), "port-1");
      EXPECT_EQ(warning->field_text("output"), "main");
      EXPECT_EQ(warning->field_text("err"), c.err);
    }
    EXPECT_EQ(records.size(), c.warning ? 2u : 1u);  // plus the missing fallback effect
  }
}

// A non-editable output takes only the trimmed nickname and flips, and a Linear strip drops the
// vertical flip. Its stored segments and count are ignored and the controller is never called. The
// layout for unknown output "nowhere" is skipped without affecting "other".
TEST_F(ApplyTest, ANonEditableOutputTakesOnlyNicknameAndFlips) {
  auto device = make_device({output_def("main", 60, SegmentType::Linear, false), output_def("other", 5)});
  PersistedDeviceConfig stored;
  stored.device.layout["main"] = PersistedOutputLayout{
      .nickname = "  Shelf ", .transform = {true, true}, .segments = {segment_def("a", 60)}};
  stored.device.layout["nowhere"] = PersistedOutputLayout{.nickname = "Ghost", .transform = {}, .segments = {}};

  apply(device, stored);

  const auto config = live(device);
  const auto& output = config.outputs[0];
  EXPECT_EQ(output.nickname, "Shelf");
  EXPECT_EQ(output.transform, (interface::LayoutTransform{true, false}));  // a strip has no vertical flip
  EXPECT_TRUE(output.segments.empty());
  EXPECT_EQ(output.leds_count, 60u);
  EXPECT_FALSE(config.outputs[1].nickname);
  EXPECT_TRUE(script->calls.empty());
}

// A 65-character nickname fails validation. The stored value is dropped and the existing nicknames
// are cleared rather than kept, with one warning each; only the output warning carries an "output"
// field.
TEST_F(ApplyTest, InvalidNicknamesAreDroppedWithAWarning) {
  auto device = make_device({output_def("main", 10)});
  change(device, [](DeviceConfig& config) {
    config.nickname = "Old";
    config.outputs[0].nickname = "Old output";
  });
  const std::string long_name(65, 'n');
  PersistedDeviceConfig stored;
  stored.device.nickname = long_name;
  stored.device.layout["main"] = PersistedOutputLayout{.nickname = long_name, .transform = {}, .segments = {}};

  logging::CaptureSink sink(logging::Level::Warn);
  apply(device, stored);

  const auto config = live(device);
  EXPECT_FALSE(config.nickname);
  EXPECT_FALSE(config.outputs[0].nickname);
  const auto records = sink.records();
  const auto* device_warning = find_record(records, "skipping invalid persisted device nickname");
  const auto* output_warning = find_record(records, "skipping invalid persisted output nickname");
  ASSERT_NE(device_warning, nullptr);
  ASSERT_NE(output_warning, nullptr);
  EXPECT_EQ(device_warning->field_text("err"), "Nickname must be at most 64 characters");
  EXPECT_FALSE(device_warning->field_text("output"));
  EXPECT_EQ(output_warning->field_text("output"), "main");
}

// ---- scope values and power -------------------------------------------------------------------------

TEST_F(ApplyTest, ScopeValuesComeFromTheFileAndAnOutputWithoutBrightnessGetsFull) {
  // Device values come from stored effects, and amplitude 5000 is clamped to 1000. "main" has an
  // entry without brightness, so its earlier 40 becomes 100. Segment s2 gets 30 and Rainbow, while
  // s1 has no entry and ends at 100. The entries for segment "missing" and output "gone" are
  // ignored.
  catalog.add("Rainbow");
  auto device = make_device({output_def("main", 60), output_def("side", 5)});
  change(device, [&](DeviceConfig& config) {
    config.outputs[0].brightness = 40;
    return config::replace_segments_for_output(catalog, config.outputs[0], {segment_def("s1", 30), segment_def("s2", 30)});
  });
  PersistedDeviceConfig stored;
  stored.device.controller_settings["mode"] = "fast";
  stored.effects.selected = "Rainbow";
  stored.effects.brightness = 70;
  stored.effects.screen_index = 2;
  stored.effects.audio_settings.amplitude = 5000.0f;  // out of range: normalised
  auto main_entry = output_entry("main");
  main_entry.audio_device_index = 1;
  main_entry.segments = {segment_entry("s2"), segment_entry("missing")};
  main_entry.segments[0].brightness = 30;
  main_entry.segments[0].selected = "Rainbow";
  main_entry.segments[1].brightness = 10;
  stored.effects.outputs.push_back(main_entry);
  auto gone_entry = output_entry("gone");
  gone_entry.brightness = 1;
  stored.effects.outputs.push_back(gone_entry);

  apply(device, stored);

  const auto config = live(device);
  EXPECT_EQ(config.controller_settings, (std::map<std::string, json>{{"mode", "fast"}}));
  EXPECT_EQ(config.brightness, 70);
  EXPECT_EQ(config.screen_index, 2u);
  EXPECT_EQ(config.audio_settings.amplitude, 1000.0f);
  const auto& main = config.outputs[0];
  EXPECT_EQ(main.brightness, 100);
  EXPECT_EQ(main.audio_device_index, 1u);
  EXPECT_EQ(main.segments[1].brightness, 30);
  EXPECT_EQ(selected_id(main.segments[1].mode), "Rainbow");
  EXPECT_EQ(main.segments[0].brightness, 100);
  EXPECT_EQ(config.outputs[1].brightness, 100);  // no entry: untouched
}

// Device-level power_off does not stay on the device. Undivided "plain" is switched off, while
// divided "split" stays on and each of its segments is switched off.
TEST_F(ApplyTest, PowerOffIsPushedDownToTheLeaves) {
  catalog.add("Rainbow");
  auto device = make_device({output_def("plain", 10, SegmentType::Linear, false), output_def("split", 60)});
  PersistedDeviceConfig stored;
  stored.device.layout["split"] =
      PersistedOutputLayout{.nickname = {}, .transform = {}, .segments = {segment_def("s1", 30), segment_def("s2", 30)}};
  stored.effects.selected = "Rainbow";
  stored.effects.power_off = true;

  apply(device, stored);

  const auto config = live(device);
  EXPECT_FALSE(config.power.off);
  EXPECT_TRUE(config.outputs[0].power.off);
  EXPECT_FALSE(config.outputs[1].power.off);
  for (const auto& segment : config.outputs[1].segments) EXPECT_TRUE(segment.power.off);
  EXPECT_EQ(selected_id(config.mode), "Rainbow");
}

// The output's own power_off is passed down. The output ends on and both segments off: s1 from its
// own entry and s2 inherited.
TEST_F(ApplyTest, AnOffSegmentedOutputPassesItsPowerToItsSegments) {
  catalog.add("Rainbow");
  auto device = make_device({output_def("split", 60)});
  PersistedDeviceConfig stored;
  stored.device.layout["split"] =
      PersistedOutputLayout{.nickname = {}, .transform = {}, .segments = {segment_def("s1", 30), segment_def("s2", 30)}};
  stored.effects.selected = "Rainbow";
  auto entry = output_entry("split");
  entry.power_off = true;
  entry.segments = {segment_entry("s1")};
  entry.segments[0].power_off = true;
  stored.effects.outputs.push_back(entry);

  apply(device, stored);

  const auto output = live(device).outputs[0];
  EXPECT_FALSE(output.power.off);
  EXPECT_TRUE(output.segments[0].power.off);
  EXPECT_TRUE(output.segments[1].power.off);
}

// ---- export -------------------------------------------------------------------------------------------

TEST_F(ApplyTest, ExportWritesLayoutsOnlyWhereThereIsOneAndBrightnessOnlyWhereItCounts) {
  // Export writes a layout only for the divided output. Brightness is left out for "plain" and the
  // idle segment, written as 100 for the segment with its own effect, and written as 50 for the
  // dimmed one. The device brightness is 100.
  catalog.add("Rainbow");
  auto device = make_device({output_def("plain", 10), output_def("split", 90)});
  change(device, [&](DeviceConfig& config) {
    auto& split = config.outputs[1];
    EXPECT_TRUE(config::replace_segments_for_output(
        catalog, split, {segment_def("idle", 30), segment_def("own", 30), segment_def("dim", 30)}));
    EXPECT_TRUE(split.segments[1].mode.set_effect(catalog, "Rainbow", state::Clock::now()));
    split.segments[2].brightness = 50;
    config.brightness = 100;
  });

  const auto image = export_of(device);

  EXPECT_FALSE(image.device.layout.contains("plain"));
  ASSERT_TRUE(image.device.layout.contains("split"));
  EXPECT_EQ(image.device.layout.at("split").segments.size(), 3u);
  ASSERT_EQ(image.effects.outputs.size(), 2u);
  EXPECT_EQ(image.effects.outputs[0].id, "plain");
  EXPECT_FALSE(image.effects.outputs[0].brightness);
  const auto& segments = image.effects.outputs[1].segments;
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_FALSE(segments[0].brightness);
  EXPECT_EQ(segments[1].brightness, 100);
  EXPECT_EQ(segments[1].selected, "Rainbow");
  EXPECT_EQ(segments[2].brightness, 50);
  EXPECT_EQ(image.effects.brightness, 100);
}

// Export fills identity and path metadata from the live device: the controller path set in
// make_device, the fake controller's serial, and preferred_controller_id as the last-seen
// controller.
TEST_F(ApplyTest, ExportCarriesTheMatchingMetadataOfTheLiveDevice) {
  auto device = make_device({output_def("main", 10)});
  device.preferred_controller_id = "acme.strip";

  const auto image = export_of(device);

  ASSERT_EQ(image.device.identity_aliases.size(), 1u);
  EXPECT_EQ(image.device.identity_aliases[0].device_id, device.device_id);
  EXPECT_EQ(image.device.identity_aliases[0].serial_id, "0001");
  EXPECT_EQ(image.device.device_path_history, std::vector<std::string>{"/dev/ttyACM0"});
  EXPECT_EQ(image.device.last_seen_device_path, "/dev/ttyACM0");
  EXPECT_EQ(image.device.last_seen_controller_id, "acme.strip");
  EXPECT_EQ(image.device.preferred_controller_id, "acme.strip");
}

// Round trip: an export applied to a fresh device with the same outputs exports identically. This
// covers nicknames, flips, segments, per-segment and per-output effects, brightness and power.
TEST_F(ApplyTest, AnExportAppliedToAFreshDeviceExportsAlike) {
  catalog.add("Rainbow").add("solid", {{"color", "#ffffff"}});
  auto device = make_device({output_def("main", 60), output_def("side", 5)});
  change(device, [&](DeviceConfig& config) {
    config.nickname = "Desk";
    config.outputs[0].nickname = "Back";
    config.outputs[0].transform.flip_horizontal = true;
    EXPECT_TRUE(config::replace_segments_for_output(catalog, config.outputs[0],
                                                    {segment_def("s1", 20), segment_def("s2", 40)}));
    EXPECT_TRUE(config.outputs[0].segments[0].mode.set_effect(catalog, "solid", state::Clock::now()));
    EXPECT_TRUE(config.outputs[1].mode.set_effect(catalog, "Rainbow", state::Clock::now()));
    config.outputs[1].brightness = 20;
    config.outputs[1].power.set_off(true);
  });
  const auto image = export_of(device);

  auto fresh = make_device({output_def("main", 60), output_def("side", 5)});
  apply(fresh, image);

  EXPECT_EQ(export_of(fresh), image);
}

}  // namespace
}  // namespace persisted
