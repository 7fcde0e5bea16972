/*
 * Checks AudioProcessingSettings: how its record is written, how leniently one is read back and
 * which input refuses the whole record, how normalized() clamps each field, the tolerance of
 * is_default(), that revision_hash() follows the normalised values, and the process-wide config
 * lock flag. The with helper starts from the defaults and applies one change, so each case lists
 * only the fields where it differs. Read errors are compared verbatim, line and column included.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "record/record.h"
#include "resource/audio/processing.h"

namespace processing {
namespace {

// These non-finite values feed the clamping, tolerance and hashing cases.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Takes any callable, so a lambda with an auto parameter can edit the settings.
AudioProcessingSettings with(auto change) {
  AudioProcessingSettings settings;
  change(settings);
  return settings;
}

TEST(AudioProcessingSettings, TextFormHasAllEightKeysInFieldOrder) {
  // The text form keeps field order, with windowMode fourth, and writes whole floats with a
  // trailing .0.
  EXPECT_EQ(*record::to_text(AudioProcessingSettings{}), R"({
  "amplitude": 100.0,
  "averageMode": "binning",
  "averageSize": 8,
  "windowMode": "none",
  "decay": 80.0,
  "filterConstant": 1.0,
  "normalizationOffset": 0.04,
  "normalizationScale": 0.5
})");
  const auto tuned = with([](auto& s) {
    s.average_mode = AudioAverageMode::LowPass;
    s.window_mode = AudioFftWindow::Blackman;
    s.amplitude = 0.1f;
  });
  // The compact dump of the value form sorts the keys, so windowMode comes last; 0.1f is written
  // as 0.1.
  EXPECT_EQ(*record::dump_compact(record::to_value(tuned)),
            R"({"amplitude":0.1,"averageMode":"low_pass","averageSize":8,"decay":80.0,"filterConstant":1.0,)"
            R"("normalizationOffset":0.04,"normalizationScale":0.5,"windowMode":"blackman"})");
}

TEST(AudioProcessingSettings, NonFiniteFloatsAreWrittenAsTheirDefaultsSoTheRecordReadsBack) {
  // Infinities and NaN are written as the defaults of their fields, so the text parses back; a
  // finite non-default 0.25 survives the round trip.
  const auto broken = with([](auto& s) {
    s.amplitude = inf;
    s.decay = nan;
    s.normalization_scale = -inf;
    s.filter_constant = 0.25f;
  });
  const auto text = record::to_text(broken);
  ASSERT_TRUE(text.has_value());
  auto back = record::from_text<AudioProcessingSettings>(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, with([](auto& s) { s.filter_constant = 0.25f; }));
}

TEST(AudioProcessingSettings, ReadsLeniently) {
  struct Case {
    std::string_view text;
    AudioProcessingSettings expected;
  };
  // Empty objects and arrays give the defaults, and reading does not clamp, so averageSize 0,
  // decay 250 and amplitude -5 come through unchanged. A variant may be a one-key map with null,
  // and unknown keys are skipped whatever they hold.
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"averageSize": 0})", with([](auto& s) { s.average_size = 0; })},
      {R"({"decay": 250, "amplitude": -5})", with([](auto& s) { s.decay = 250, s.amplitude = -5; })},
      {R"({"windowMode": {"hamming": null}})", with([](auto& s) { s.window_mode = AudioFftWindow::Hamming; })},
      {R"({"averageMode": "low_pass", "volume": [1, {"x": 2}], "decay": 12.5})",
       with([](auto& s) { s.average_mode = AudioAverageMode::LowPass, s.decay = 12.5f; })},
      {R"({"normalizationOffset": 1e-3, "filterConstant": 1})",
       with([](auto& s) { s.normalization_offset = 0.001f, s.filter_constant = 1.0f; })},
      {R"([50, {"low_pass": null}, 3])", with([](auto& s) {
         s.amplitude = 50, s.average_mode = AudioAverageMode::LowPass, s.average_size = 3;
       })},
      {R"([1, "binning", 2, "hann", 3, 0.5, 0.25, 2])", with([](auto& s) {
         s.amplitude = 1, s.average_size = 2, s.window_mode = AudioFftWindow::Hann, s.decay = 3,
         s.filter_constant = 0.5f, s.normalization_offset = 0.25f, s.normalization_scale = 2;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = record::from_text<AudioProcessingSettings>(c.text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error();
    EXPECT_EQ(*from_text, c.expected);
    // Reading from parsed JSON must give the same result as reading the text.
    auto from_value = record::from_value<AudioProcessingSettings>(nlohmann::json::parse(c.text));
    ASSERT_TRUE(from_value.has_value()) << from_value.error();
    EXPECT_EQ(*from_value, c.expected);
  }
}

TEST(AudioProcessingSettings, RefusesTheWholeRecord) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // One bad part rejects everything. Variant names are case-sensitive, fields may not repeat,
  // averageSize must be a non-negative integer, floats accept neither strings nor null, a variant
  // map needs exactly one key with a null value, and the array form takes at most 8 elements.
  const Case cases[] = {
      {R"({"windowMode": "Hann"})",
       "unknown variant `Hann`, expected one of `none`, `hann`, `hamming`, `blackman` at line 1 column 21"},
      {R"({"decay": 1, "decay": 2})", "duplicate field `decay` at line 1 column 20"},
      {R"({"averageSize": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"averageSize": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {R"({"amplitude": "1"})", "invalid type: string \"1\", expected f32 at line 1 column 17"},
      {R"({"amplitude": null})", "invalid type: null, expected f32 at line 1 column 18"},
      {R"({"averageMode": {"low_pass": 1}})", "invalid type: integer `1`, expected unit variant at line 1 column 30"},
      {R"({"averageMode": {"low_pass": null, "binning": null}})",
       "invalid type: map, expected variant identifier at line 1 column 51"},
      {R"({"averageMode": {}})", "invalid type: map, expected variant identifier at line 1 column 18"},
      {"[1, \"binning\", 2, \"hann\", 3, 0.5, 0.25, 2, 9]",
       "invalid length 9, expected fewer elements in array at line 1 column 45"},
      {"true", "invalid type: boolean `true`, expected struct AudioProcessingSettings at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto settings = record::from_text<AudioProcessingSettings>(c.text);
    ASSERT_FALSE(settings.has_value());
    // The error text must match exactly, including its line and column.
    EXPECT_EQ(settings.error(), c.error);
  }
}

TEST(AudioProcessingSettings, NormalizedClampsEveryField) {
  struct Case {
    std::string_view name;
    AudioProcessingSettings input;
    AudioProcessingSettings expected;
  };
  // The bounds shown here are amplitude 0 to 1000, decay at most 100, filterConstant 0 to 1,
  // normalizationOffset at most 10, normalizationScale at least 0 and averageSize 1 to 256. Any
  // non-finite value, NaN of either sign included, falls back to its field's default, and the
  // modes pass through unchanged.
  const Case cases[] = {
      {"defaults unchanged", {}, {}},
      {"amplitude low", with([](auto& s) { s.amplitude = -5; }), with([](auto& s) { s.amplitude = 0; })},
      {"amplitude high", with([](auto& s) { s.amplitude = 1000.5f; }), with([](auto& s) { s.amplitude = 1000; })},
      {"amplitude infinite", with([](auto& s) { s.amplitude = inf; }), {}},
      {"amplitude -infinite", with([](auto& s) { s.amplitude = -inf; }), {}},
      {"decay high", with([](auto& s) { s.decay = 250; }), with([](auto& s) { s.decay = 100; })},
      {"decay nan", with([](auto& s) { s.decay = nan; }), {}},
      {"filter high", with([](auto& s) { s.filter_constant = 3; }), with([](auto& s) { s.filter_constant = 1; })},
      {"filter low", with([](auto& s) { s.filter_constant = -0.5f; }), with([](auto& s) { s.filter_constant = 0; })},
      {"filter nan", with([](auto& s) { s.filter_constant = nan; }), {}},
      {"offset high", with([](auto& s) { s.normalization_offset = 11; }),
       with([](auto& s) { s.normalization_offset = 10; })},
      {"offset infinite", with([](auto& s) { s.normalization_offset = inf; }), {}},
      {"scale low", with([](auto& s) { s.normalization_scale = -1; }), with([](auto& s) { s.normalization_scale = 0; })},
      {"scale nan", with([](auto& s) { s.normalization_scale = -nan; }), {}},
      {"size 0", with([](auto& s) { s.average_size = 0; }), with([](auto& s) { s.average_size = 1; })},
      {"size 1000", with([](auto& s) { s.average_size = 1000; }), with([](auto& s) { s.average_size = 256; })},
      {"size max", with([](auto& s) { s.average_size = std::numeric_limits<std::size_t>::max(); }),
       with([](auto& s) { s.average_size = 256; })},
      {"modes pass through", with([](auto& s) {
         s.average_mode = AudioAverageMode::LowPass, s.window_mode = AudioFftWindow::Hamming;
       }),
       with([](auto& s) { s.average_mode = AudioAverageMode::LowPass, s.window_mode = AudioFftWindow::Hamming; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.input.normalized(), c.expected);
  }
  // -0 comes out as 0, so nothing writes "-0.0".
  EXPECT_FALSE(std::signbit(with([](auto& s) { s.decay = -0.0f; }).normalized().decay));
}

TEST(AudioProcessingSettings, IsDefaultWithinTheToleranceInclusive) {
  // Neighbouring floats around each default: the last one whose distance is at most 0.00001, and
  // the first beyond it.
  struct Case {
    std::string_view name;
    AudioProcessingSettings settings;
    bool is_default;
  };
  // A float within 0.00001 of its default still counts as default, with the bound included, so
  // filter 0.99999, which is 1.0014e-5 off, does not. NaN and infinity never count, averageSize
  // must be exactly 8 and both modes must match.
  const Case cases[] = {
      {"defaults", {}, true},
      {"decay 80.00001", with([](auto& s) { s.decay = 80.00001f; }), true},
      {"decay 79.99999", with([](auto& s) { s.decay = 79.99999f; }), true},
      {"decay 80.00002", with([](auto& s) { s.decay = 80.00002f; }), false},
      {"decay 80.1", with([](auto& s) { s.decay = 80.1f; }), false},
      {"amplitude 100.00001", with([](auto& s) { s.amplitude = 100.00001f; }), true},
      {"amplitude 100.00002", with([](auto& s) { s.amplitude = 100.00002f; }), false},
      {"filter 0.99999005 (9.95e-6 off)", with([](auto& s) { s.filter_constant = 0.9999900460243225f; }), true},
      {"filter 0.99999 (1.0014e-5 off)", with([](auto& s) { s.filter_constant = 0.99999f; }), false},
      {"filter 1.0000099 (9.89e-6 off)", with([](auto& s) { s.filter_constant = 1.0000098943710327f; }), true},
      {"filter 1.00001 (1.0014e-5 off)", with([](auto& s) { s.filter_constant = 1.0000100135803223f; }), false},
      {"offset 0.03999 (9.9987e-6 off)", with([](auto& s) { s.normalization_offset = 0.03999f; }), true},
      {"offset 0.04001 (1.0002e-5 off)", with([](auto& s) { s.normalization_offset = 0.04001f; }), false},
      {"offset 0.0400099978", with([](auto& s) { s.normalization_offset = 0.0400099977850914f; }), true},
      {"scale 0.50000995", with([](auto& s) { s.normalization_scale = 0.5000099539756775f; }), true},
      {"scale 0.50001", with([](auto& s) { s.normalization_scale = 0.50001f; }), false},
      {"amplitude nan", with([](auto& s) { s.amplitude = nan; }), false},
      {"decay infinite", with([](auto& s) { s.decay = inf; }), false},
      {"size 7", with([](auto& s) { s.average_size = 7; }), false},
      {"size 0", with([](auto& s) { s.average_size = 0; }), false},
      {"low pass", with([](auto& s) { s.average_mode = AudioAverageMode::LowPass; }), false},
      {"hann", with([](auto& s) { s.window_mode = AudioFftWindow::Hann; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.settings.is_default(), c.is_default);
  }
}

TEST(AudioProcessingSettings, RevisionHashFollowsTheNormalisedValues) {
  // The fingerprint is stable across runs and builds.
  EXPECT_EQ(AudioProcessingSettings{}.revision_hash(), 0x93CCDD45280246B9ull);

  struct Pair {
    std::string_view name;
    AudioProcessingSettings a;
    AudioProcessingSettings b;
    bool same;
  };
  // Settings that normalise to the same values hash alike, and so does a 0.00001 difference. A
  // 0.0001 difference, another mode or size, or two fields swapped hash differently, so each field
  // is hashed in its own place.
  const Pair pairs[] = {
      {"amplitude above the bound", with([](auto& s) { s.amplitude = 5000; }), with([](auto& s) { s.amplitude = 1000; }), true},
      {"negative amplitude", with([](auto& s) { s.amplitude = -3; }), with([](auto& s) { s.amplitude = 0; }), true},
      {"non-finite amplitude", with([](auto& s) { s.amplitude = nan; }), {}, true},
      {"infinite decay", with([](auto& s) { s.decay = inf; }), {}, true},
      {"size 0 and 1", with([](auto& s) { s.average_size = 0; }), with([](auto& s) { s.average_size = 1; }), true},
      {"size above 256", with([](auto& s) { s.average_size = 100000; }), with([](auto& s) { s.average_size = 256; }), true},
      {"below the resolution", with([](auto& s) { s.decay = 80.00001f; }), {}, true},
      {"window", with([](auto& s) { s.window_mode = AudioFftWindow::Hann; }), {}, false},
      {"hamming and blackman", with([](auto& s) { s.window_mode = AudioFftWindow::Hamming; }),
       with([](auto& s) { s.window_mode = AudioFftWindow::Blackman; }), false},
      {"average mode", with([](auto& s) { s.average_mode = AudioAverageMode::LowPass; }), {}, false},
      {"size", with([](auto& s) { s.average_size = 9; }), {}, false},
      {"amplitude at the resolution", with([](auto& s) { s.amplitude = 100.0001f; }), {}, false},
      {"decay", with([](auto& s) { s.decay = 80.1f; }), {}, false},
      {"filter", with([](auto& s) { s.filter_constant = 0.9999f; }), {}, false},
      {"offset", with([](auto& s) { s.normalization_offset = 0.0401f; }), {}, false},
      {"scale", with([](auto& s) { s.normalization_scale = 0.5001f; }), {}, false},
      {"offset and scale swapped", with([](auto& s) { s.normalization_offset = 0.5f, s.normalization_scale = 0.04f; }),
       {}, false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    // Only whether the two hashes are equal is compared.
    EXPECT_EQ(p.a.revision_hash() == p.b.revision_hash(), p.same);
  }
}

TEST(AudioProcessingSettings, ConfigLockIsOffUntilSet) {
  // The flag starts clear in this process, and the test clears it again at the end, leaving it as
  // it found it.
  EXPECT_FALSE(audio_processing_config_locked());
  set_audio_processing_config_locked(true);
  EXPECT_TRUE(audio_processing_config_locked());
  // The global atomic shows the same value as the getter.
  EXPECT_TRUE(AUDIO_PROCESSING_CONFIG_LOCKED.load());
  set_audio_processing_config_locked(false);
  EXPECT_FALSE(audio_processing_config_locked());
}

}  // namespace
}  // namespace processing
