#pragma once

// Spectrum analysis for audio effects: once per frame, the newest samples of the effect's device
// become 256 bins between 0 and 1 and one overall amplitude, shaped by the effect's
// AudioProcessingSettings. Everything a frame needs lives in the AudioProcessorState, so a frame
// allocates nothing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "resource/audio/manager.h"
#include "resource/audio/processing.h"

struct kiss_fftr_state;

namespace processing {

inline constexpr std::size_t AUDIO_BLOCK_SIZE = 1024;
inline constexpr std::size_t SPECTRUM_BINS = 256;

// The analysed frequencies.
inline constexpr double MIN_FREQUENCY_HZ = 20.0;
inline constexpr double MAX_FREQUENCY_HZ = 20000.0;
// Assumed when the device reports no rate.
inline constexpr std::uint32_t FALLBACK_SAMPLE_RATE = 44100;

// The result of one frame: `bins` views the state's output and is valid until the next frame.
struct AudioSpectrum {
  std::span<const float, SPECTRUM_BINS> bins;
  float amplitude = 0.0f;
};

// The real transform of one block: magnitudes of the bins between 20 Hz and 20 kHz, each divided
// by the square root of the block length. Allocates only when made.
class SpectrumTransform {
 public:
  SpectrumTransform();
  ~SpectrumTransform();
  SpectrumTransform(SpectrumTransform&&) noexcept;
  SpectrumTransform& operator=(SpectrumTransform&&) noexcept;

  // The magnitudes in ascending frequency; nothing when the rate cannot hold 20 kHz (below
  // 40 kHz) or the block holds a value that is not finite.
  std::optional<std::span<const float>> magnitudes(std::span<const float, AUDIO_BLOCK_SIZE> block,
                                                   std::uint32_t sample_rate);

 private:
  struct Buffers;
  std::unique_ptr<kiss_fftr_state, void (*)(kiss_fftr_state*)> config_;
  std::unique_ptr<Buffers> buffers_;
};

// The transform bins k (first, count) whose frequency k × rate ÷ 1024 lies in 20…20000 Hz, or
// nothing when the rate is below 40 kHz.
struct BinRange {
  std::size_t first = 0;
  std::size_t count = 0;
};
std::optional<BinRange> spectrum_bin_range(std::uint32_t sample_rate);

// The window's weight for sample i of the block.
float window_weight(AudioFftWindow window, std::size_t i);
// A curved magnitude on the bins' log scale: 0.9 v + 0.5 log10(1.1 v), clamped to 0…1; 0 for v ≤ 0.
float spectrum_level(float v);
// Averages the bins in place in groups of n (binning) or over a radius of n (low-pass); n < 2
// leaves them. `scratch` is working space.
void average_bins(std::span<float, SPECTRUM_BINS> bins, AudioAverageMode mode, std::size_t n,
                  std::span<double, SPECTRUM_BINS + 1> scratch);
// One value per group: bins[0] + bins[n] + bins[2n] + …
float group_amplitude(std::span<const float, SPECTRUM_BINS> bins, std::size_t n);

// One effect's analysis state; used by one thread at a time.
class AudioProcessorState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  AudioProcessorState();
  explicit AudioProcessorState(Clock clock);

  // Installs the settings, normalised; any change rebuilds the curve and clears the arrays.
  void set_settings(const AudioProcessingSettings& settings);
  const AudioProcessingSettings& settings() const { return settings_; }
  // Clears the held and output bins and the sample block (on a change of device).
  void clear();

  std::span<const float, SPECTRUM_BINS> held() const { return held_; }
  std::span<const float, SPECTRUM_BINS> curve() const { return curve_; }
  std::span<const float, SPECTRUM_BINS> smoothed() const { return smoothed_; }
  std::span<const float, AUDIO_BLOCK_SIZE> samples() const { return samples_; }

 private:
  friend std::optional<AudioSpectrum> process_audio_with_average_size(resource::audio::AudioManager&,
                                                                      AudioProcessorState&, std::string_view,
                                                                      std::size_t, std::optional<std::size_t>);
  struct Health {
    std::chrono::steady_clock::time_point window_start;
    std::uint64_t processed_frames = 0;
    std::uint64_t frames_with_samples = 0;
    std::uint64_t non_silent_frames = 0;
    std::uint64_t fft_bins = 0;
    float raw_peak = 0.0f;
    float processed_amplitude_peak = 0.0f;
    std::uint32_t sample_rate = 0;
  };

  void rebuild_curve();
  void rebuild_window();

  Clock clock_;
  AudioProcessingSettings settings_;
  std::array<float, SPECTRUM_BINS> held_{};
  std::array<float, SPECTRUM_BINS> curve_{};
  std::array<float, SPECTRUM_BINS> smoothed_{};
  std::array<float, AUDIO_BLOCK_SIZE> samples_{};
  // Per-frame working space, kept so that frames do not allocate.
  std::array<float, AUDIO_BLOCK_SIZE> window_{};
  std::array<float, AUDIO_BLOCK_SIZE> windowed_{};
  std::array<double, SPECTRUM_BINS + 1> scratch_{};
  SpectrumTransform transform_;
  Health health_;
};

// Takes the effect's reference on the device's capture; a failure is logged, not returned.
void attach_audio_capture(resource::audio::AudioManager& manager, std::string_view plugin_id,
                          std::size_t device_index);
void attach_audio_capture(std::string_view plugin_id, std::size_t device_index);
void detach_audio_capture(resource::audio::AudioManager& manager, std::size_t device_index);
void detach_audio_capture(std::size_t device_index);

// One frame of analysis of the device's newest samples; `group_size` overrides the settings'
// averageSize. Nothing only when the capture cannot be ensured.
std::optional<AudioSpectrum> process_audio_with_average_size(resource::audio::AudioManager& manager,
                                                             AudioProcessorState& state, std::string_view plugin_id,
                                                             std::size_t device_index,
                                                             std::optional<std::size_t> group_size);
std::optional<AudioSpectrum> process_audio_with_average_size(AudioProcessorState& state, std::string_view plugin_id,
                                                             std::size_t device_index,
                                                             std::optional<std::size_t> group_size);

}  // namespace processing
