/*
 * Turns a block of captured samples into 256 smoothed spectrum bins and one amplitude per frame.
 * process_audio_with_average_size first ensures capture and reads samples into the state. It then
 * applies gain, decays the held peaks and windows the block for SpectrumTransform, whose FFT
 * magnitudes across 20 Hz to 20 kHz are resampled onto the bins, curved and held as peaks.
 * average_bins, the smoothing filter and group_amplitude produce the result. AudioProcessorState
 * carries every buffer between frames, and its curve and window must be rebuilt whenever its
 * settings change, which set_settings does.
 */
#include "resource/audio/spectrum.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "logging/logging.h"

namespace processing {

namespace {

constexpr std::string_view log_target = "corvane::resource::audio::processing";
// A real transform of 1024 samples yields 513 bins, from 0 Hz up to half the rate.
constexpr std::size_t TRANSFORM_BINS = AUDIO_BLOCK_SIZE / 2 + 1;
// Raw peak above which a frame counts as non-silent in the health log.
constexpr float SILENCE_THRESHOLD = 0.0001f;
constexpr auto HEALTH_WINDOW = std::chrono::seconds(60);

// Stops at the maximum instead of wrapping to 0.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Keeps the stride of group_amplitude between 1 and 256, so it is never 0.
std::size_t clamp_group_size(std::size_t n) { return std::clamp<std::size_t>(n, 1, SPECTRUM_BINS); }

void free_config(kiss_fftr_state* config) { kiss_fftr_free(config); }

}  // namespace

// Held behind a pointer, so the header sees only an incomplete type and a move transfers the
// pointer instead of the arrays.
struct SpectrumTransform::Buffers {
  std::array<kiss_fft_cpx, TRANSFORM_BINS> spectrum{};
  std::array<float, TRANSFORM_BINS> magnitudes{};
};

// Plans a forward transform (inverse flag 0) of 1024 samples; with both memory arguments null,
// kiss_fftr_alloc allocates the plan itself.
SpectrumTransform::SpectrumTransform()
    : config_(kiss_fftr_alloc(static_cast<int>(AUDIO_BLOCK_SIZE), 0, nullptr, nullptr), &free_config),
      buffers_(std::make_unique<Buffers>()) {
  // A null plan means allocation failed and is reported as std::bad_alloc. unique_ptr never passes
  // null to its deleter.
  if (!config_) throw std::bad_alloc();
}

SpectrumTransform::~SpectrumTransform() = default;
SpectrumTransform::SpectrumTransform(SpectrumTransform&&) noexcept = default;
SpectrumTransform& SpectrumTransform::operator=(SpectrumTransform&&) noexcept = default;

// Example at 48000 Hz: bins are 46.875 Hz apart, bin 0 (0 Hz) is skipped, and bins 1 to 426 fall
// in range, giving first 1 and count 426. At 44100 Hz the result is first 1 and count 464.
std::optional<BinRange> spectrum_bin_range(std::uint32_t sample_rate) {
  // At 32000 Hz, for example, half the rate is 16 kHz, so nothing is returned.
  if (static_cast<double>(sample_rate) / 2.0 < MAX_FREQUENCY_HZ) return std::nullopt;
  BinRange range;
  bool started = false;
  for (std::size_t k = 0; k < TRANSFORM_BINS; ++k) {
    const double frequency = static_cast<double>(k) * sample_rate / static_cast<double>(AUDIO_BLOCK_SIZE);
    if (frequency < MIN_FREQUENCY_HZ || frequency > MAX_FREQUENCY_HZ) continue;
    // Frequency rises with k, so the in-range bins are contiguous and first plus count describe
    // them.
    if (!started) range.first = k;
    started = true;
    ++range.count;
  }
  return range;
}

std::optional<std::span<const float>> SpectrumTransform::magnitudes(std::span<const float, AUDIO_BLOCK_SIZE> block,
                                                                    std::uint32_t sample_rate) {
  // The range depends on the rate, so it is found again on each call.
  const auto range = spectrum_bin_range(sample_rate);
  if (!range) return std::nullopt;
  // One NaN or infinity would spread through every output of the transform, so such a block yields
  // nothing.
  for (const float v : block) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  kiss_fftr(config_.get(), block.data(), buffers_->spectrum.data());
  // 1/sqrt(1024) is 1/32, so a transform bin of 3+4i gives 5/32, about 0.156.
  const float scale = 1.0f / std::sqrt(static_cast<float>(AUDIO_BLOCK_SIZE));
  for (std::size_t i = 0; i < range->count; ++i) {
    const kiss_fft_cpx& x = buffers_->spectrum[range->first + i];
    buffers_->magnitudes[i] = std::sqrt(x.r * x.r + x.i * x.i) * scale;
  }
  // The span views buffers_ and is overwritten by the next call.
  return std::span<const float>(buffers_->magnitudes.data(), range->count);
}

float window_weight(AudioFftWindow window, std::size_t i) {
  // Dividing by 1023 makes the window symmetric: samples 0 and 1023 sit at phase 0 and 2π. There
  // Hann and Blackman weigh 0 and Hamming weighs 0.08.
  const double d = static_cast<double>(AUDIO_BLOCK_SIZE - 1);
  const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / d;
  switch (window) {
    case AudioFftWindow::None: return 1.0f;
    case AudioFftWindow::Hann: return static_cast<float>(0.5 * (1.0 - std::cos(phase)));
    case AudioFftWindow::Hamming: return static_cast<float>(0.54 - 0.46 * std::cos(phase));
    case AudioFftWindow::Blackman:
      return static_cast<float>(0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase));
  }
  // Reached only for a value outside the four enumerators.
  return 1.0f;
}

float spectrum_level(float v) {
  // Also catches NaN, because any comparison with NaN is false. Example: v = 1 gives about 0.92,
  // while v = 0.1 gives about −0.39, which is clamped to 0.
  if (!(v > 0.0f)) return 0.0f;
  const float level = 0.9f * v + 0.5f * std::log10(1.1f * v);
  return std::clamp(level, 0.0f, 1.0f);
}

void average_bins(std::span<float, SPECTRUM_BINS> bins, AudioAverageMode mode, std::size_t n,
                  std::span<double, SPECTRUM_BINS + 1> scratch) {
  // Sizes above 256 act as 256, and then both modes make every bin the overall mean.
  n = std::min(n, SPECTRUM_BINS);
  if (n < 2) return;
  const auto mean = [&](std::size_t from, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = from; i < from + count; ++i) sum += bins[i];
    return static_cast<float>(sum / static_cast<double>(count));
  };
  if (mode == AudioAverageMode::Binning) {
    // The first and last groups are filled with their means first, so that the last group keeps
    // its mean when n does not divide the bins evenly.
    const float first = mean(0, n);
    // With n = 8, the loop below fills the groups starting at 0 to 240, and the last group, 248 to
    // 255, keeps the mean taken here.
    const float last = mean(SPECTRUM_BINS - n, n);
    for (std::size_t m = 0; m < n; ++m) {
      bins[m] = first;
      bins[SPECTRUM_BINS - 1 - m] = last;
    }
    for (std::size_t t = 0; t < SPECTRUM_BINS - n; t += n) {
      const float group = mean(t, n);
      std::fill_n(bins.begin() + static_cast<std::ptrdiff_t>(t), n, group);
    }
    return;
  }
  // Low-pass: the mean over a window of radius k, from prefix sums of the unchanged values.
  const std::size_t k = std::min<std::size_t>(n, SPECTRUM_BINS - 1);
  scratch[0] = 0.0;
  // scratch[i] is the sum of the first i bins. It is taken before any bin is overwritten, so every
  // window averages unchanged values.
  for (std::size_t i = 0; i < SPECTRUM_BINS; ++i) scratch[i + 1] = scratch[i] + bins[i];
  for (std::size_t i = 0; i < SPECTRUM_BINS; ++i) {
    const std::size_t lo = i >= k ? i - k : 0;
    const std::size_t hi = std::min(SPECTRUM_BINS - 1, i + k);
    bins[i] = static_cast<float>((scratch[hi + 1] - scratch[lo]) / static_cast<double>(hi - lo + 1));
  }
}

// Example: n = 8 sums bins 0, 8, …, 248, which is 32 values, so the result can exceed 1.
float group_amplitude(std::span<const float, SPECTRUM_BINS> bins, std::size_t n) {
  n = clamp_group_size(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < SPECTRUM_BINS; i += n) sum += bins[i];
  return sum;
}

AudioProcessorState::AudioProcessorState() : AudioProcessorState(&std::chrono::steady_clock::now) {}

// The window start is taken at construction, so the first health log comes sixty seconds later.
// The curve and window are built from the default settings.
AudioProcessorState::AudioProcessorState(Clock clock) : clock_(std::move(clock)) {
  health_.window_start = clock_();
  rebuild_curve();
  rebuild_window();
}

// With the defaults, bin 0 gets 0.04, bin 128 gets 0.29 and bin 255 about 0.54, so higher bins
// weigh more.
void AudioProcessorState::rebuild_curve() {
  for (std::size_t i = 0; i < SPECTRUM_BINS; ++i) {
    curve_[i] = settings_.normalization_offset +
                settings_.normalization_scale * static_cast<float>(i) / static_cast<float>(SPECTRUM_BINS);
  }
}

void AudioProcessorState::rebuild_window() {
  for (std::size_t i = 0; i < AUDIO_BLOCK_SIZE; ++i) window_[i] = window_weight(settings_.window_mode, i);
}

void AudioProcessorState::set_settings(const AudioProcessingSettings& settings) {
  const AudioProcessingSettings normalized = settings.normalized();
  // Compared after normalising, so equal settings applied again keep the held and smoothed bins.
  // Any change clears them, because they were built under the old curve and window.
  if (normalized == settings_) return;
  settings_ = normalized;
  rebuild_curve();
  rebuild_window();
  clear();
}

// The health counters, curve and window are left as they are.
void AudioProcessorState::clear() {
  held_.fill(0.0f);
  smoothed_.fill(0.0f);
  samples_.fill(0.0f);
}

void attach_audio_capture(resource::audio::AudioManager& manager, std::string_view plugin_id,
                          std::size_t device_index) {
  // The error is logged with the plugin and device; the caller learns nothing of it.
  if (auto attached = manager.attach_capture(device_index); !attached) {
    logging::error(log_target, "failed to attach audio capture",
                   {{"plugin", plugin_id}, {"device_index", device_index}, {"err", attached.error()}});
  }
}

void attach_audio_capture(std::string_view plugin_id, std::size_t device_index) {
  // Same as the overload above, on the process-wide manager.
  attach_audio_capture(resource::audio::AUDIO_MANAGER(), plugin_id, device_index);
}

void detach_audio_capture(resource::audio::AudioManager& manager, std::size_t device_index) {
  manager.detach_capture(device_index);
}

void detach_audio_capture(std::size_t device_index) { detach_audio_capture(resource::audio::AUDIO_MANAGER(), device_index); }

std::optional<AudioSpectrum> process_audio_with_average_size(resource::audio::AudioManager& manager,
                                                             AudioProcessorState& state, std::string_view plugin_id,
                                                             std::size_t device_index,
                                                             std::optional<std::size_t> group_size) {
  // Capture is started only when it is not running. If it cannot be started, the frame yields
  // nothing and the state is untouched.
  if (!manager.is_capturing(device_index)) {
    if (auto ensured = manager.ensure_capture(device_index); !ensured) {
      logging::error(log_target, "failed to ensure audio capture",
                     {{"plugin", plugin_id}, {"device_index", device_index}, {"err", ensured.error()}});
      return std::nullopt;
    }
  }
  const AudioProcessingSettings& settings = state.settings_;
  // Example: a group size of 0 becomes 1, and 1000 becomes 256.
  const std::size_t n = clamp_group_size(group_size.value_or(settings.average_size));

  // copied feeds only the health log; the analysis always uses the whole block.
  const std::size_t copied = manager.read_samples(device_index, state.samples_);
  // Taken before the gain, so the log reports the device's own level. Non-finite samples are
  // skipped here.
  float raw_peak = 0.0f;
  for (const float v : state.samples_) {
    if (std::isfinite(v)) raw_peak = std::max(raw_peak, std::fabs(v));
  }

  const float gain = settings.amplitude;
  for (float& v : state.samples_) v *= gain;
  // A decay of 80 keeps 0.8 of each held bin per frame, so a held 1.0 with no new peak falls to
  // about 0.107 after ten frames.
  const float keep = settings.decay / 100.0f;
  for (float& v : state.held_) {
    // A decayed value that turns subnormal is 0: it would otherwise stick at the smallest
    // subnormal, which the decay cannot round down, and slow every frame.
    v *= keep;
    if (v < std::numeric_limits<float>::min()) v = 0.0f;
  }
  for (std::size_t i = 0; i < AUDIO_BLOCK_SIZE; ++i) state.windowed_[i] = state.window_[i] * state.samples_[i];

  const std::uint32_t rate = manager.sample_rate(device_index).value_or(FALLBACK_SAMPLE_RATE);
  // When the transform yields nothing, for example below 40 kHz or with a non-finite value after
  // gain, the held bins only decay this frame.
  if (const auto magnitudes = state.transform_.magnitudes(state.windowed_, rate)) {
    const std::size_t count = magnitudes->size();
    // At 44100 Hz there are 464 magnitudes, so step is 1.8125 and output bin 255 reads magnitude
    // 462. With no magnitudes, the max with 1 and the j < count test leave the levels at 0.
    const float step = static_cast<float>(std::max<std::size_t>(count, 1)) / static_cast<float>(SPECTRUM_BINS);
    for (std::size_t i = 0; i < SPECTRUM_BINS; ++i) {
      const auto j = static_cast<std::size_t>(static_cast<float>(i) * step);
      const float v = spectrum_level((j < count ? (*magnitudes)[j] : 0.0f) * state.curve_[i]);
      // Bins hold their peak: a new level replaces the held one only when it is higher, and
      // otherwise decay lowers it.
      if (v > state.held_[i]) state.held_[i] = v;
    }
  }

  // Averages held_ in place, so next frame's decay acts on the averaged values.
  average_bins(state.held_, settings.average_mode, n, state.scratch_);
  const float filter = settings.filter_constant;
  for (std::size_t i = 0; i < SPECTRUM_BINS; ++i) {
    float& out = state.smoothed_[i];
    // Example with filter 0.5: from 0 toward a held 0.8, the output goes to 0.4, then 0.6. Filter
    // 1 copies held_, and 0 freezes the output.
    out += (state.held_[i] - out) * filter;
    // Flushed to 0 for the same reason as the decayed held bins.
    if (std::fabs(out) < std::numeric_limits<float>::min()) out = 0.0f;
  }
  const float amplitude = group_amplitude(state.smoothed_, n);

  auto& health = state.health_;
  health.processed_frames = saturating_increment(health.processed_frames);
  if (copied > 0) health.frames_with_samples = saturating_increment(health.frames_with_samples);
  if (raw_peak > SILENCE_THRESHOLD) health.non_silent_frames = saturating_increment(health.non_silent_frames);
  health.raw_peak = std::max(health.raw_peak, raw_peak);
  if (std::isfinite(amplitude)) health.processed_amplitude_peak = std::max(health.processed_amplitude_peak, amplitude);
  health.sample_rate = rate;
  health.fft_bins = SPECTRUM_BINS;

  const auto now = state.clock_();
  // The totals are logged and reset once sixty seconds have passed since the window start. The
  // frame rate is frames over elapsed seconds, with epsilon keeping the divisor above 0.
  if (now - health.window_start >= HEALTH_WINDOW) {
    const auto elapsed = std::chrono::duration<double>(now - health.window_start).count();
    const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - health.window_start).count();
    const double fps = static_cast<double>(health.processed_frames) /
                       std::max(elapsed, std::numeric_limits<double>::epsilon());
    logging::info(log_target, "audio processing health",
                  {{"plugin", plugin_id},
                   {"device_index", device_index},
                   {"window_ms", static_cast<std::uint64_t>(window_ms)},
                   {"processed_frames", health.processed_frames},
                   {"processing_fps", fps},
                   {"frames_with_samples", health.frames_with_samples},
                   {"non_silent_frames", health.non_silent_frames},
                   {"raw_peak", health.raw_peak},
                   {"processed_amplitude_peak", health.processed_amplitude_peak},
                   {"sample_rate", health.sample_rate},
                   {"fft_bins", health.fft_bins}});
    health.processed_frames = 0;
    health.frames_with_samples = 0;
    health.non_silent_frames = 0;
    health.raw_peak = 0.0f;
    health.processed_amplitude_peak = 0.0f;
    // The next window starts at this frame's time, not at the old start plus sixty seconds.
    health.window_start = now;
  }

  // bins views smoothed_, so the next frame or a clear overwrites it.
  return AudioSpectrum{state.smoothed_, amplitude};
}

std::optional<AudioSpectrum> process_audio_with_average_size(AudioProcessorState& state, std::string_view plugin_id,
                                                             std::size_t device_index,
                                                             std::optional<std::size_t> group_size) {
  return process_audio_with_average_size(resource::audio::AUDIO_MANAGER(), state, plugin_id, device_index,
                                         group_size);
}

}  // namespace processing
