/*
 * Tests the audio spectrum pipeline in two layers: each step alone, then whole frames over a fake
 * audio host. The single steps are window weights, the bin range chosen per sample rate, the
 * transform's scaled magnitudes, the level curve, averaging and group amplitude. SpectrumTest
 * builds its AudioManager lazily over a scripted "mic" device, so a test may change config before
 * the first call to manager(). deliver_sine pushes samples, and frame runs one processing pass
 * that updates the shared AudioProcessorState. A manual clock, shared by manager and state, drives
 * stalls, decay and the sixty-second health log, and a capture sink keeps log records for
 * checking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "kit/fake_audio_host.h"
#include "logging/logging.h"
#include "resource/audio/spectrum.h"

namespace processing {
namespace {

using namespace std::chrono_literals;
using resource::audio::AudioManager;
using resource::audio::SampleFormat;
using resource::audio::StreamConfig;

// Bins rise linearly as i/255, from 0 at slot 0 to 1 at slot 255, so run means are easy to predict
// and all 256 slots sum to 128.
std::array<float, SPECTRUM_BINS> ramp() {
  std::array<float, SPECTRUM_BINS> bins{};
  for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<float>(i) / 255.0f;
  return bins;
}

// Float mean of n values starting at first; every caller passes a positive n, since zero would
// divide by zero.
float mean_of(const float* first, std::size_t n) { return std::accumulate(first, first + n, 0.0f) / static_cast<float>(n); }

TEST(SpectrumSteps, WindowWeights) {
  struct Case {
    AudioFftWindow window;
    std::size_t i;
    float weight;
  };
  // Phase at the middle sample; the 1023 denominator means a window spans N−1 for the 1024-sample
  // block, which is why both index 0 and index 1023 take the end value.
  const double half = 2.0 * std::numbers::pi * 511.0 / 1023.0;
  // Hann and Blackman reach 0 at both ends and Hamming 0.08 (0.54 − 0.46), while None weighs every
  // sample 1.
  const Case cases[] = {
      {AudioFftWindow::None, 0, 1.0f},
      {AudioFftWindow::None, 700, 1.0f},
      {AudioFftWindow::Hann, 0, 0.0f},
      {AudioFftWindow::Hann, 1023, 0.0f},
      {AudioFftWindow::Hann, 511, static_cast<float>(0.5 * (1 - std::cos(half)))},
      {AudioFftWindow::Hann, 256, static_cast<float>(0.5 * (1 - std::cos(2.0 * std::numbers::pi * 256.0 / 1023.0)))},
      {AudioFftWindow::Hamming, 0, 0.08f},
      {AudioFftWindow::Hamming, 1023, 0.08f},
      {AudioFftWindow::Hamming, 511, static_cast<float>(0.54 - 0.46 * std::cos(half))},
      {AudioFftWindow::Blackman, 0, 0.0f},
      {AudioFftWindow::Blackman, 1023, 0.0f},
      {AudioFftWindow::Blackman, 511, static_cast<float>(0.42 - 0.5 * std::cos(half) + 0.08 * std::cos(2 * half))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.window) << " at " << c.i);
    EXPECT_NEAR(window_weight(c.window, c.i), c.weight, 1e-6f);
  }
}

TEST(SpectrumSteps, BinRangePerRate) {
  struct Case {
    std::uint32_t rate;
    std::optional<std::pair<std::size_t, std::size_t>> range;  // first, count
  };
  // The first bin is 1 for every accepted rate, and the count halves as the rate doubles (426 at
  // 48000, 213 at 96000); 40000 is the lowest listed rate that gets a range, while 39999, 32000
  // and 0 get none.
  const Case cases[] = {
      {44100, std::pair{std::size_t{1}, std::size_t{464}}}, {48000, std::pair{std::size_t{1}, std::size_t{426}}},
      {96000, std::pair{std::size_t{1}, std::size_t{213}}}, {40000, std::pair{std::size_t{1}, std::size_t{512}}},
      {39999, std::nullopt},                                {32000, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto range = spectrum_bin_range(c.rate);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals.
    ASSERT_EQ(range.has_value(), c.range.has_value());
    if (!range) continue;
    EXPECT_EQ(range->first, c.range->first);
    EXPECT_EQ(range->count, c.range->second);
  }
}

TEST(SpectrumSteps, TransformGivesTheScaledMagnitudesOrRefuses) {
  std::array<float, AUDIO_BLOCK_SIZE> block{};
  // A fixed seed gives the same random block on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : block) v = value(random);

  SpectrumTransform transform;
  const auto magnitudes = transform.magnitudes(block, 48000);
  ASSERT_TRUE(magnitudes.has_value());
  ASSERT_EQ(magnitudes->size(), 426u);
  // Each checked k is compared with a direct DFT term computed in double; magnitudes[k−1] holds
  // bin k because the range starts at bin 1, and the expected magnitude is |X_k| divided by 32
  // (√1024).
  for (const std::size_t k : {1u, 2u, 100u, 313u, 426u}) {
    std::complex<double> sum = 0.0;
    for (std::size_t j = 0; j < AUDIO_BLOCK_SIZE; ++j) {
      sum += static_cast<double>(block[j]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * j) / 1024.0);
    }
    EXPECT_NEAR((*magnitudes)[k - 1], std::abs(sum) / 32.0, 1e-4) << k;
  }

  // A rate outside the range and a single non-finite sample, infinity or NaN, each make magnitudes
  // return nothing.
  EXPECT_FALSE(transform.magnitudes(block, 32000).has_value());
  for (const float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    auto broken = block;
    broken[500] = bad;
    EXPECT_FALSE(transform.magnitudes(broken, 48000).has_value());
  }
}

TEST(SpectrumSteps, LevelCurve) {
  struct Case {
    float in;
    float out;
  };
  // The cases fit 0.9·x + 0.5·log10(1.1·x) clamped to [0, 1]: 0.2822 falls just below zero and
  // 0.2823 just above, 2.0 and more clamp to 1, and zero, negatives and NaN give 0.
  const Case cases[] = {
      {0.5f, static_cast<float>(0.45 + 0.5 * std::log10(0.55))},  // about 0.320
      {0.2822f, 0.0f},
      {0.2823f, 0.000122f},
      {0.0f, 0.0f},
      {-3.0f, 0.0f},
      {1.0f, static_cast<float>(0.9 + 0.5 * std::log10(1.1))},
      {2.0f, 1.0f},
      {1e6f, 1.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_NEAR(spectrum_level(c.in), c.out, 2e-5f);
  }
  // A default state's curve rises as 0.04 + 0.5·i/256, e.g. 0.04 + 0.25 = 0.29 at slot 128; the
  // settings test below shows its first value follows normalization_offset.
  AudioProcessorState state;
  EXPECT_FLOAT_EQ(state.curve()[0], 0.04f);
  EXPECT_FLOAT_EQ(state.curve()[128], 0.29f);
  EXPECT_FLOAT_EQ(state.curve()[255], 0.04f + 0.5f * 255.0f / 256.0f);
}

TEST(SpectrumSteps, BinningAveragesRuns) {
  // The caller owns the scratch buffer, one element longer than the bins, and reuses it across
  // calls.
  std::array<double, SPECTRUM_BINS + 1> scratch{};
  // For sizes that divide 256, each run of n slots is replaced by its own mean.
  for (const std::size_t n : {2u, 8u, 16u, 64u, 256u}) {
    SCOPED_TRACE(n);
    auto bins = ramp();
    const auto before = bins;
    average_bins(bins, AudioAverageMode::Binning, n, scratch);
    for (std::size_t t = 0; t < SPECTRUM_BINS; t += n) {
      const float run = mean_of(before.data() + t, n);
      for (std::size_t i = t; i < t + n; ++i) ASSERT_NEAR(bins[i], run, 1e-5f) << i;
    }
  }

  // A size that does not divide 256: the last group was filled with its mean first, then the
  // groups from the start overwrite what they cover.
  auto bins = ramp();
  const auto before = bins;
  average_bins(bins, AudioAverageMode::Binning, 3, scratch);
  const float last = mean_of(before.data() + 253, 3);
  EXPECT_NEAR(bins[0], mean_of(before.data(), 3), 1e-6f);
  EXPECT_NEAR(bins[249], mean_of(before.data() + 249, 3), 1e-6f);
  // The group at 252 reads slots 252..254 after 253 and 254 already hold last, giving (before[252]
  // + 2·last) / 3 for all three.
  EXPECT_NEAR(bins[252], (before[252] + 2 * last) / 3, 1e-6f);
  EXPECT_NEAR(bins[254], (before[252] + 2 * last) / 3, 1e-6f);
  EXPECT_NEAR(bins[255], last, 1e-6f);

  auto unchanged = ramp();
  // A group size of 1 leaves every value exactly as it was.
  average_bins(unchanged, AudioAverageMode::Binning, 1, scratch);
  EXPECT_EQ(unchanged, ramp());
}

TEST(SpectrumSteps, LowPassAveragesAWindowAroundEachSlot) {
  std::array<double, SPECTRUM_BINS + 1> scratch{};
  std::array<float, SPECTRUM_BINS> spike{};
  spike[100] = 1.0f;
  spike[0] = 1.0f;
  auto bins = spike;
  // With n = 2 each slot averages slots i−2..i+2, clipped at the ends: slot 2 sees five values
  // including the spike at 0 (1/5), slot 3 covers 1..5 and sees none, and the spike at 100 reaches
  // 98..102.
  average_bins(bins, AudioAverageMode::LowPass, 2, scratch);
  EXPECT_NEAR(bins[0], 1.0f / 3, 1e-6f);  // cp[0..2]: three values at the edge
  EXPECT_NEAR(bins[2], 1.0f / 5, 1e-6f);
  EXPECT_NEAR(bins[3], 0.0f, 1e-6f);
  EXPECT_NEAR(bins[98], 1.0f / 5, 1e-6f);
  EXPECT_NEAR(bins[102], 1.0f / 5, 1e-6f);
  EXPECT_NEAR(bins[103], 0.0f, 1e-6f);

  // At 255 or 256 every window spans all slots, so each becomes the ramp's mean, 128/256 = 0.5.
  for (const std::size_t n : {255u, 256u}) {
    SCOPED_TRACE(n);
    auto all = ramp();
    average_bins(all, AudioAverageMode::LowPass, n, scratch);
    for (const float v : all) ASSERT_NEAR(v, 0.5f, 1e-5f);
  }
  auto unchanged = ramp();
  average_bins(unchanged, AudioAverageMode::LowPass, 1, scratch);
  EXPECT_EQ(unchanged, ramp());
}

// group_amplitude sums the first slot of each group: n = 256 takes only bins[0] = 0, n = 128 adds
// bins[0] and bins[128], and n = 1 sums all 256 slots to 128.
TEST(SpectrumSteps, AmplitudeTakesOneValuePerGroup) {
  const auto bins = ramp();
  EXPECT_NEAR(group_amplitude(bins, 256), 0.0f, 1e-6f);
  EXPECT_NEAR(group_amplitude(bins, 128), 128.0f / 255.0f, 1e-6f);
  float sum = 0.0f;
  for (std::size_t i = 0; i < 256; i += 8) sum += bins[i];
  EXPECT_NEAR(group_amplitude(bins, 8), sum, 1e-5f);
  EXPECT_NEAR(group_amplitude(bins, 1), 128.0f, 1e-3f);
}

// Produces frames samples of level·sin(2π·frequency·i/rate).
std::vector<float> sine(double frequency, double rate, float level, std::size_t frames) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = level * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate));
  }
  return samples;
}

// Frames over a scripted mono device "mic" (48 kHz float unless changed).
class SpectrumTest : public testing::Test {
 protected:
  // The mic is the only scripted input, and it is registered before any manager exists.
  SpectrumTest() { script->inputs = {kit::audio_device("mic")}; }

  // Runs once: it applies the current config to the mic, builds the manager over a fake host
  // sharing the script, and attaches capture for plugin "effect" on device 0, so config changes
  // must come first.
  AudioManager& manager() {
    if (!manager_) {
      script->change("mic", [&](kit::FakeAudioDevice& d) { d.config = config; });
      manager_ = std::make_unique<AudioManager>(std::make_unique<kit::FakeAudioHost>(script), clock.fn());
      attach_audio_capture(*manager_, "effect", 0);
    }
    return *manager_;
  }

  // A given n overrides the settings' group size; if no result comes, the EXPECT fails and the
  // smoothed bins with amplitude −1 are returned so the test can go on.
  AudioSpectrum frame(std::optional<std::size_t> n = std::nullopt) {
    auto result = process_audio_with_average_size(manager(), state, "effect", 0, n);
    EXPECT_TRUE(result.has_value());
    return result.value_or(AudioSpectrum{state.smoothed(), -1.0f});
  }

  // manager() is called first so the stream exists before 2048 frames are delivered at the
  // configured rate.
  void deliver_sine(double frequency = 1000.0, float level = 0.01f) {
    manager();
    ASSERT_TRUE(script->deliver("mic", sine(frequency, config.sample_rate, level, 2048)));
  }

  std::shared_ptr<kit::AudioScript> script = std::make_shared<kit::AudioScript>();
  StreamConfig config{48000, 1, SampleFormat::F32, "FLOAT_LE"};
  kit::ManualClock clock;
  AudioProcessorState state{clock.fn()};
  logging::CaptureSink logs{logging::Level::Info};

 private:
  std::unique_ptr<AudioManager> manager_;
};

// 1000 Hz at 48000 lies at FFT bin 21.3 (1000·1024/48000); spread over 256 slots this falls inside
// slots 8..15, which the default grouping of 8 flattens to one value.
TEST_F(SpectrumTest, ASineAtOneKilohertzPeaksInSlotsEightToFifteen) {
  deliver_sine();
  const AudioSpectrum spectrum = frame();
  const auto peak = std::max_element(spectrum.bins.begin(), spectrum.bins.end()) - spectrum.bins.begin();
  EXPECT_GE(peak, 8);
  EXPECT_LE(peak, 15);
  for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(spectrum.bins[i], spectrum.bins[peak]);
  for (std::size_t i = 0; i < SPECTRUM_BINS; ++i) {
    if (i < 8 || i >= 16) {
      EXPECT_LT(spectrum.bins[i], spectrum.bins[peak]) << i;
    }
  }
  EXPECT_GT(spectrum.bins[peak], 0.0f);
  // The amplitude matches group_amplitude with groups of 8 over the final bins.
  EXPECT_NEAR(spectrum.amplitude, group_amplitude(spectrum.bins, 8), 1e-6f);
  EXPECT_GT(spectrum.amplitude, 0.0f);
}

// Settings here are a Hann window, no averaging (size 1) and a gain of 3.
TEST_F(SpectrumTest, TheSpectrumFollowsTheStepsOnABlock) {
  // One frame worked through by hand from the spectrum: no averaging, no decay history.
  AudioProcessingSettings settings;
  settings.window_mode = AudioFftWindow::Hann;
  settings.average_size = 1;
  settings.amplitude = 3.0f;
  state.set_settings(settings);
  deliver_sine(3000.0, 0.2f);
  const AudioSpectrum spectrum = frame();

  std::array<float, AUDIO_BLOCK_SIZE> windowed{};
  for (std::size_t i = 0; i < AUDIO_BLOCK_SIZE; ++i) {
    windowed[i] = window_weight(AudioFftWindow::Hann, i) * state.samples()[i];  // already amplified
  }
  SpectrumTransform transform;
  const auto magnitudes = *transform.magnitudes(windowed, 48000);
  for (std::size_t i = 0; i < SPECTRUM_BINS; ++i) {
    // Slot i reads magnitude floor(i·426/256): slot 0 reads 0, slot 255 reads 424.
    const auto j = static_cast<std::size_t>(static_cast<float>(i) * (426.0f / 256.0f));
    ASSERT_NEAR(spectrum.bins[i], spectrum_level(magnitudes[j] * state.curve()[i]), 1e-5f) << i;
  }
}

TEST_F(SpectrumTest, SilenceDecaysToZeroAndStillAnswers) {
  deliver_sine();
  frame();
  // The stream stops delivering: after 2 s it is stalled and read as silence until replaced.
  float last = 1.0f;
  // 700 frames of 20 ms cover 14 s, well past the 2 s stall, so the output ends exactly at 0.
  for (int i = 0; i < 700; ++i) {
    clock.advance(20ms);
    last = frame().amplitude;
  }
  EXPECT_EQ(last, 0.0f);
  EXPECT_TRUE(std::all_of(state.held().begin(), state.held().end(), [](float v) { return v == 0.0f; }));
}

TEST_F(SpectrumTest, DecayAndFilterAtTheirExtremes) {
  struct Case {
    std::string name;
    float decay;
    float filter;
  };
  // Decay 100 holds the peaks, decay 0 forgets them, and filter 0 keeps the output from moving.
  for (const auto& c : {Case{"hold", 100.0f, 1.0f}, Case{"forget", 0.0f, 1.0f}, Case{"frozen", 80.0f, 0.0f}}) {
    SCOPED_TRACE(c.name);
    AudioProcessingSettings settings;
    settings.decay = c.decay;
    settings.filter_constant = c.filter;
    settings.average_size = 1;
    state.set_settings(settings);
    deliver_sine();
    frame();
    std::array<float, SPECTRUM_BINS> first{};
    std::copy(state.held().begin(), state.held().end(), first.begin());
    ASSERT_GT(*std::max_element(first.begin(), first.end()), 0.0f);
    // The next frame reads only silence.
    ASSERT_TRUE(script->deliver("mic", std::vector<float>(2048, 0.0f)));
    const AudioSpectrum next = frame();
    for (std::size_t i = 0; i < SPECTRUM_BINS; ++i) {
      if (c.decay == 100.0f) {
        ASSERT_EQ(state.held()[i], first[i]) << i;
      }
      if (c.decay == 0.0f) {
        ASSERT_EQ(state.held()[i], 0.0f) << i;
      }
      // With filter 1 the output equals held, while with filter 0 it stays at 0 even though held
      // is nonzero.
      if (c.filter == 1.0f) {
        ASSERT_EQ(next.bins[i], state.held()[i]) << i;
      } else {
        ASSERT_EQ(next.bins[i], 0.0f) << i;
      }
    }
  }
}

// Sizes of 256 and above make the whole spectrum one group, so every slot and the amplitude equal
// bins[0].
TEST_F(SpectrumTest, AGivenGroupSizeOverridesTheSettings) {
  for (const std::size_t n : {256u, 1000u}) {
    deliver_sine();
    const AudioSpectrum spectrum = frame(n);
    for (const float v : spectrum.bins) ASSERT_EQ(v, spectrum.bins[0]);
    EXPECT_EQ(spectrum.amplitude, spectrum.bins[0]);
  }
  deliver_sine();
  // Without averaging, slot 13 rises above slot 8 inside the band that grouping would flatten.
  const AudioSpectrum runs = frame(0);  // 0 counts as 1: nothing averaged
  EXPECT_GT(runs.bins[13], runs.bins[8]);
}

TEST_F(SpectrumTest, ChangingSettingsClearsTheArrays) {
  deliver_sine();
  frame();
  ASSERT_GT(state.smoothed()[12], 0.0f);

  // The default group size is already 8, so these settings are unchanged and the history is kept.
  AudioProcessingSettings same = state.settings();
  same.average_size = 8;
  state.set_settings(same);  // nothing differs
  EXPECT_GT(state.smoothed()[12], 0.0f);

  AudioProcessingSettings hann = state.settings();
  hann.window_mode = AudioFftWindow::Hann;
  // Changing the window clears held, smoothed and the sample buffer.
  state.set_settings(hann);
  for (const auto array : {state.held(), state.smoothed()}) {
    EXPECT_TRUE(std::all_of(array.begin(), array.end(), [](float v) { return v == 0.0f; }));
  }
  EXPECT_TRUE(std::all_of(state.samples().begin(), state.samples().end(), [](float v) { return v == 0.0f; }));

  AudioProcessingSettings wild;
  // Out-of-range values are clamped: offset 50 to 10 and size 0 to 1; curve[0] then takes the
  // offset.
  wild.normalization_offset = 50.0f;
  wild.average_size = 0;
  state.set_settings(wild);
  EXPECT_EQ(state.settings().normalization_offset, 10.0f);
  EXPECT_EQ(state.settings().average_size, 1u);
  EXPECT_FLOAT_EQ(state.curve()[0], 10.0f);
}

TEST_F(SpectrumTest, ALowRateOrBrokenSamplesGiveNoSpectrum) {
  // A 32 kHz stereo 16-bit stream lies below the supported range, so even loud input gives
  // all-zero bins.
  config = StreamConfig{32000, 2, SampleFormat::I16, "S16_LE"};
  manager();
  std::vector<std::int16_t> loud(4096, 20000);
  // Every fourth sample is negated, so the input varies rather than staying constant.
  for (std::size_t i = 0; i < loud.size(); i += 4) loud[i] = -20000;
  ASSERT_TRUE(script->deliver("mic", loud));
  const AudioSpectrum spectrum = frame();
  EXPECT_EQ(spectrum.amplitude, 0.0f);
  EXPECT_TRUE(std::all_of(spectrum.bins.begin(), spectrum.bins.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(SpectrumTest, NonFiniteSamplesSkipOnlyTheTransform) {
  deliver_sine();
  frame();
  const float before = state.held()[12];
  std::vector<float> broken = sine(1000.0, 48000.0, 0.01f, 2048);
  // One infinite sample among 2048 is enough to skip the transform while decay still runs.
  broken[2000] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(script->deliver("mic", broken));
  frame();
  EXPECT_NEAR(state.held()[12], before * 0.8f, 1e-6f);  // decayed, nothing new
}

TEST_F(SpectrumTest, AnInvalidDeviceGivesNoResultAndLogs) {
  manager();
  // Device 7 does not exist: the call returns nothing and logs the error with the plugin name.
  EXPECT_FALSE(process_audio_with_average_size(manager(), state, "effect", 7, std::nullopt).has_value());
  // An attach to the largest 32-bit index logs a second record with that index.
  attach_audio_capture(manager(), "effect", 4294967295u);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "failed to ensure audio capture");
  EXPECT_EQ(records[0].field_text("err"), "Invalid audio device index: 7");
  EXPECT_EQ(records[0].field_text("plugin"), "effect");
  EXPECT_EQ(records[1].message, "failed to attach audio capture");
  EXPECT_EQ(records[1].field_text("device_index"), "4294967295");
}

// Frames at 0, 20 and 40 s, then one at 60.001 s, close the window: 4 frames, all carrying
// samples, 3 of them non-silent, 60001 ms, 4/60.001 frames per second.
TEST_F(SpectrumTest, HealthIsLoggedEverySixtySeconds) {
  for (int i = 0; i < 3; ++i) {
    deliver_sine(1000.0, 0.5f);
    frame();
    clock.advance(20s);
  }
  ASSERT_TRUE(script->deliver("mic", std::vector<float>(2048, 0.0f)));
  clock.advance(1ms);  // 59.999 s since the window began... plus this frame's wait
  frame();
  auto records = logs.records();
  std::erase_if(records, [](const auto& r) { return r.message != "audio processing health"; });
  ASSERT_EQ(records.size(), 1u);
  const auto& health = records[0];
  EXPECT_EQ(health.level, logging::Level::Info);
  EXPECT_EQ(health.field_text("plugin"), "effect");
  EXPECT_EQ(health.field_text("device_index"), "0");
  EXPECT_EQ(health.field_text("window_ms"), "60001");
  EXPECT_EQ(health.field_text("processed_frames"), "4");
  EXPECT_EQ(health.field_text("frames_with_samples"), "4");
  EXPECT_EQ(health.field_text("non_silent_frames"), "3");
  EXPECT_NEAR(std::stod(*health.field_text("processing_fps")), 4.0 / 60.001, 1e-9);
  EXPECT_NEAR(std::stod(*health.field_text("raw_peak")), 0.5, 1e-3);
  EXPECT_GT(std::stod(*health.field_text("processed_amplitude_peak")), 0.0);
  EXPECT_EQ(health.field_text("sample_rate"), "48000");
  EXPECT_EQ(health.field_text("fft_bins"), "256");

  // The window starts again: the next log comes 60 s later.
  frame();
  // Only 59 s have passed since the window restarted, so no second health record appears.
  clock.advance(59s);
  frame();
  records = logs.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.message == "audio processing health"; }), 1);
}

}  // namespace
}  // namespace processing
