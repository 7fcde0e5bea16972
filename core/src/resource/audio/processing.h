#pragma once

// How an audio effect turns captured sound into spectrum bins: gain, window, averaging, decay,
// smoothing and the normalisation curve, with their JSON form, defaults, clamping, default test
// and fingerprint; and the process-wide flag that fixes them in the simple profile.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record/codec.h"
#include "record/unit_variant.h"

namespace processing {

// The enumerators' values are the codes the revision hash uses.
enum class AudioAverageMode : std::uint8_t { Binning = 0, LowPass = 1 };
enum class AudioFftWindow : std::uint8_t { None = 0, Hann = 1, Hamming = 2, Blackman = 3 };

struct AudioProcessingSettings {
  float amplitude = 100.0f;                         // gain on the samples, 0 to 1000
  AudioAverageMode average_mode = AudioAverageMode::Binning;
  std::size_t average_size = 8;                     // bin group width or average radius, 1 to 256
  AudioFftWindow window_mode = AudioFftWindow::None;
  float decay = 80.0f;                              // percent of the held bins kept per frame, 0 to 100
  float filter_constant = 1.0f;                     // weight of the new value in the smoothing, 0 to 1
  float normalization_offset = 0.04f;               // 0 to 10
  float normalization_scale = 0.5f;                 // 0 to 10

  // Every field brought into range; a non-finite float becomes its default.
  AudioProcessingSettings normalized() const;
  // Binning, no window, size 8 and every float within 0.00001 of its default (NaN never is).
  bool is_default() const;
  // A fingerprint of the normalised values, floats at 1/10000 resolution: settings that normalise
  // alike hash alike. Stable across runs and builds; never stored.
  std::uint64_t revision_hash() const;

  bool operator==(const AudioProcessingSettings&) const = default;
};

// Set once at start-up: true in the simple profile, where every scope's audio settings are the
// defaults whatever is stored. Render threads read it.
extern std::atomic<bool> AUDIO_PROCESSING_CONFIG_LOCKED;

void set_audio_processing_config_locked(bool locked);
bool audio_processing_config_locked();

}  // namespace processing

template <>
struct record::EnumNames<processing::AudioAverageMode> {
  static constexpr std::array<std::string_view, 2> names = {"binning", "low_pass"};
};

template <>
struct record::EnumNames<processing::AudioFftWindow> {
  static constexpr std::array<std::string_view, 4> names = {"none", "hann", "hamming", "blackman"};
};

template <>
struct record::Codec<processing::AudioAverageMode> : record::UnitVariantCodec<processing::AudioAverageMode> {};

template <>
struct record::Codec<processing::AudioFftWindow> : record::UnitVariantCodec<processing::AudioFftWindow> {};

// Read leniently: an object whose members are all optional (missing ones take their defaults,
// undeclared ones are skipped; a member given twice or of the wrong type refuses the whole value),
// or an array of at most eight values in field order. Reading does not clamp. Written with all
// eight members in field order; a non-finite float, which JSON cannot hold, is written as its
// default so that the written record always reads back.
template <>
struct record::Codec<processing::AudioProcessingSettings> {
  static std::string expecting();
  static Status read(NodeRef node, processing::AudioProcessingSettings& out);
  static nlohmann::ordered_json write(const processing::AudioProcessingSettings& value);
};
