/*
 * Validates, compares, fingerprints and serialises the audio processing settings, and holds the
 * process-wide flag that locks them. normalized() clamps the size and every float into range,
 * turning non-finite floats into defaults. is_default and revision_hash compare and fingerprint
 * the settings through the tolerance and quantisation helpers. The JSON codec reads and writes
 * through a field-description type derived from the settings, and replaces non-finite floats
 * before writing.
 */
#include "resource/audio/processing.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "record/record.h"

namespace processing {

namespace {

// Value-initialised settings: the member initialisers supply every fallback and reference value
// the helpers below use.
constexpr AudioProcessingSettings defaults{};

// Bounds for average_size in normalized(): 0 becomes 1 and 300 becomes 256.
constexpr std::size_t min_average_size = 1;
constexpr std::size_t max_average_size = 256;
// Absolute tolerance for is_default: a normalization_scale of 0.500005 still counts as default,
// and 0.50002 does not.
constexpr float default_tolerance = 0.00001f;

// Raised to 0 when negative (-0 included), lowered to `upper`; a non-finite value becomes `fallback`.
float clamp_float(float value, float upper, float fallback) {
  // Tested first so that NaN and infinities never reach the comparisons below. Example:
  // clamp_float(1500, 1000, 100) gives 1000, and clamp_float(-3, 1000, 100) gives 0.
  if (!std::isfinite(value)) return fallback;
  if (value <= 0.0f) return 0.0f;
  return std::min(value, upper);
}

bool near_default(float value, float default_value) {
  return std::fabs(value - default_value) <= default_tolerance;  // false for NaN
}

// A normalised float at 1/10000 resolution, halves away from zero.
std::uint64_t quantize(float value) {
  // Example: 0.04 gives 400 and 0.5 gives 5000. Normalised floats lie between 0 and 1000, so
  // results stay between 0 and 10,000,000.
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(value) * 10000.0));
}

// Finite floats unchanged, others replaced by their default: what JSON can hold.
AudioProcessingSettings finite_only(AudioProcessingSettings settings) {
  const auto keep_finite = [](float& value, float default_value) {
    if (!std::isfinite(value)) value = default_value;
  };
  // Unlike normalized(), this leaves finite values unclamped, so a finite out-of-range value is
  // written as it stands.
  keep_finite(settings.amplitude, defaults.amplitude);
  keep_finite(settings.decay, defaults.decay);
  keep_finite(settings.filter_constant, defaults.filter_constant);
  keep_finite(settings.normalization_offset, defaults.normalization_offset);
  keep_finite(settings.normalization_scale, defaults.normalization_scale);
  return settings;
}

}  // namespace

std::atomic<bool> AUDIO_PROCESSING_CONFIG_LOCKED{false};

// Plain atomic store and load, with the default sequentially consistent ordering.
void set_audio_processing_config_locked(bool locked) { AUDIO_PROCESSING_CONFIG_LOCKED.store(locked); }

bool audio_processing_config_locked() { return AUDIO_PROCESSING_CONFIG_LOCKED.load(); }

AudioProcessingSettings AudioProcessingSettings::normalized() const {
  // Starts from a copy, so both enum fields pass through unchanged; only the size and the floats
  // are changed.
  AudioProcessingSettings out = *this;
  out.amplitude = clamp_float(amplitude, 1000.0f, defaults.amplitude);
  out.average_size = std::clamp(average_size, min_average_size, max_average_size);
  out.decay = clamp_float(decay, 100.0f, defaults.decay);
  out.filter_constant = clamp_float(filter_constant, 1.0f, defaults.filter_constant);
  out.normalization_offset = clamp_float(normalization_offset, 10.0f, defaults.normalization_offset);
  out.normalization_scale = clamp_float(normalization_scale, 10.0f, defaults.normalization_scale);
  return out;
}

bool AudioProcessingSettings::is_default() const {
  // The enums and the size are compared exactly and the floats through near_default. Settings
  // whose floats differ only by rounding therefore still count as default.
  return average_mode == defaults.average_mode && window_mode == defaults.window_mode &&
         average_size == defaults.average_size && near_default(amplitude, defaults.amplitude) &&
         near_default(decay, defaults.decay) && near_default(filter_constant, defaults.filter_constant) &&
         near_default(normalization_offset, defaults.normalization_offset) &&
         near_default(normalization_scale, defaults.normalization_scale);
}

// Hashes the normalised copy. An amplitude of 1500 and one of 1000 give the same fingerprint, as
// do two floats that round to the same 1/10000.
std::uint64_t AudioProcessingSettings::revision_hash() const {
  // Arithmetic wraps modulo 2^64; the seed and multiplier are part of the fingerprint's definition.
  constexpr std::uint64_t seed = 0x4962FCC6B7036AC7ull;
  constexpr std::uint64_t prime = 0x1000000001B3ull;
  const AudioProcessingSettings n = normalized();
  std::uint64_t h = seed + quantize(n.amplitude) * prime;
  // Fields are folded in a fixed order: amplitude, average mode, size, window mode, decay, filter
  // constant, then offset. Reordering them changes every fingerprint.
  for (const std::uint64_t x : {static_cast<std::uint64_t>(n.average_mode) + 1, static_cast<std::uint64_t>(n.average_size),
                                static_cast<std::uint64_t>(n.window_mode) + 1, quantize(n.decay),
                                quantize(n.filter_constant), quantize(n.normalization_offset)}) {
    h = (h + x) * prime;
  }
  // The scale is added last, with no multiply after it.
  return h + quantize(n.normalization_scale);
}

}  // namespace processing

namespace {

// The settings' JSON fields, on a type of their own so that the settings' codec can prepare the
// value (finite floats only) and still hand the field rules to the record framework.
struct SettingsFields : processing::AudioProcessingSettings {};

}  // namespace

// Field descriptions handed to the record framework. Names are the camelCase JSON keys, every
// field is marked defaulted, and the tuple's order is the order used for writing and for reading
// arrays.
template <>
struct record::Record<SettingsFields> {
  using S = processing::AudioProcessingSettings;
  static constexpr std::string_view name = "AudioProcessingSettings";
  static constexpr std::size_t min_length = 0;
  static constexpr auto fields = std::tuple{
      field("amplitude", &S::amplitude).defaulted(),
      field("averageMode", &S::average_mode).defaulted(),
      field("averageSize", &S::average_size).defaulted(),
      field("windowMode", &S::window_mode).defaulted(),
      field("decay", &S::decay).defaulted(),
      field("filterConstant", &S::filter_constant).defaulted(),
      field("normalizationOffset", &S::normalization_offset).defaulted(),
      field("normalizationScale", &S::normalization_scale).defaulted(),
  };
};

namespace record {

std::string Codec<processing::AudioProcessingSettings>::expecting() { return Codec<SettingsFields>::expecting(); }

Status Codec<processing::AudioProcessingSettings>::read(NodeRef node, processing::AudioProcessingSettings& out) {
  // Reads into a default-built value, so absent members keep their defaults. `out` is assigned
  // only on success, so a refused value leaves it untouched.
  SettingsFields fields{};
  if (auto r = Codec<SettingsFields>::read(node, fields); !r) return r;
  // Copies the settings base back out of the fields type.
  out = fields;
  return {};
}

nlohmann::ordered_json Codec<processing::AudioProcessingSettings>::write(const processing::AudioProcessingSettings& value) {
  // Wraps the finite-only copy in the fields type to reach the framework's writer; nothing is
  // clamped here.
  return Codec<SettingsFields>::write(SettingsFields{processing::finite_only(value)});
}

}  // namespace record
