// The per-frame spectrum analysis as a share of a 60 fps frame (goal: at most 0.5 %), beside a bare
// 1,024-point real transform measured in the same run, and the capture data callback's cost per
// stored frame for a 48 kHz stereo float block.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "resource/audio/manager.h"
#include "resource/audio/spectrum.h"

namespace {

using namespace resource::audio;

// Divisor of the "frame_share_pct" counter below: one frame at 60 fps is about 16.7 ms.
constexpr double frame_seconds = 1.0 / 60.0;

// Builds interleaved stereo, left and right equal, of a 1 kHz sine at amplitude 0.3 sampled at 48
// kHz, so the vector holds 2 × frames floats and one period spans 48 frames.
std::vector<float> stereo_sine(std::size_t frames) {
  std::vector<float> block;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
    block.insert(block.end(), {v, v});
  }
  return block;
}

// One 48 kHz stereo float device whose stream delivers a block of sine when it starts.
class BenchStream final : public InputStream {
 public:
  explicit BenchStream(DataCallback on_data) : on_data_(std::move(on_data)) {}
  // Delivers one 4,096-frame block (8,192 floats) through the data callback, synchronously, each
  // time play runs; the stream never sends more.
  std::expected<void, std::string> play() override {
    const auto block = stereo_sine(4096);
    on_data_(std::span<const float>(block));
    return {};
  }

 private:
  DataCallback on_data_;
};

class BenchHost final : public AudioHost {
 public:
  // One input device and no outputs, so capture index 0 can only be this device.
  std::expected<std::vector<HostDevice>, std::string> input_devices() override { return std::vector<HostDevice>{{"sine", {}}}; }
  std::expected<std::vector<HostDevice>, std::string> output_devices() override { return std::vector<HostDevice>{}; }
  std::expected<DeviceDescription, std::string> describe(const HostDevice& device) override {
    return DeviceDescription{device.id, std::nullopt, std::nullopt};
  }
  // Matches the blocks BenchStream sends: 48 kHz, 2 channels, 32-bit float.
  std::expected<StreamConfig, std::string> default_input_config(const HostDevice&) override {
    return StreamConfig{48000, 2, SampleFormat::F32, "FLOAT_LE"};
  }
  std::expected<StreamConfig, std::string> default_output_config(const HostDevice&) override {
    return std::unexpected(std::string("none"));
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const HostDevice&, const StreamConfig&,
                                                                               DataCallback on_data,
                                                                               ErrorCallback) override {
    return std::make_unique<BenchStream>(std::move(on_data));
  }
};

// Time stands still, so the stream never counts as stalled and no health record is due.
Instant frozen_now() { return Instant{}; }

// The manager, the capture and the analysis all read frozen_now, so every iteration analyses the
// same stored capture under the same timestamp.
void BM_ProcessAudioBinning8Hann(benchmark::State& state) {
  AudioManager manager(std::make_unique<BenchHost>(), &frozen_now);
  processing::attach_audio_capture(manager, "bench", 0);
  processing::AudioProcessorState analysis(&frozen_now);
  processing::AudioProcessingSettings settings;
  settings.window_mode = processing::AudioFftWindow::Hann;
  settings.average_size = 8;
  analysis.set_settings(settings);
  // With kIsRate and kInvert the counter reports seconds per iteration over frame_seconds / 100;
  // at 10 µs per iteration that is 10e-6 / (1/60) × 100 = 0.06 %.
  for (auto _ : state) {
    auto spectrum = processing::process_audio_with_average_size(manager, analysis, "bench", 0, std::nullopt);
    benchmark::DoNotOptimize(spectrum);
  }
  // Seconds per iteration over the frame's seconds, in percent.
  state.counters["frame_share_pct"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * frame_seconds / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessAudioBinning8Hann);

void BM_BareKissFftr1024(benchmark::State& state) {
  // A forward real transform of 1,024 points; the final argument 0 selects the forward direction.
  kiss_fftr_cfg config = kiss_fftr_alloc(1024, 0, nullptr, nullptr);
  std::vector<float> block(1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.1f * static_cast<float>(i));
  // A real transform of N points yields N/2 + 1 complex bins: 1,024 / 2 + 1 = 513.
  std::vector<kiss_fft_cpx> out(513);
  for (auto _ : state) {
    kiss_fftr(config, block.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    // Makes the bins count as written, so the optimiser cannot drop the transform.
    benchmark::ClobberMemory();
  }
  kiss_fftr_free(config);
}
BENCHMARK(BM_BareKissFftr1024);

void BM_DataCallbackStereoFloat(benchmark::State& state) {
  const std::size_t frames = static_cast<std::size_t>(state.range(0));
  // The callbacks write into this shared ring and capture state; the capture state starts at the
  // frozen instant.
  auto ring = std::make_shared<util::Synchronized<AudioRingBuffer>>("ring", 48000u);
  auto capture = std::make_shared<CaptureState>(&frozen_now, frozen_now());
  auto callbacks = make_stream_callbacks(ring, capture, 2);
  const auto block = stereo_sine(frames);
  const SampleBlock samples = std::span<const float>(block);
  // The same block is passed on every call, so only the callback's own cost is timed.
  for (auto _ : state) callbacks.on_data(samples);
  // Items are stereo frames, not floats: one call at arg 480 counts 480 items but 960 samples.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
  // Rate-inverted, this gives 1e9 × time / (iterations × frames): 480 frames in 2.4 µs come to 5
  // ns per frame.
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * frames) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// At 48 kHz, 480 frames are 10 ms of audio and 1,024 frames about 21.3 ms.
BENCHMARK(BM_DataCallbackStereoFloat)->Arg(480)->Arg(1024);

}  // namespace
