#pragma once

// The live configuration of one device as a tree of scopes (device, its outputs, their segments),
// how a client's scope is addressed inside it, which scope a value is inherited from, and what the
// render loop draws for each render target.
//
// Everything here is plain data and pure computation: the caller holds the device's configuration
// lock for the whole call, nothing locks, blocks or touches a file. The effect catalogue is asked
// through the injected probe, which decides alone whether an effect is known.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "interface/geometry.h"
#include "manager/dto/dto.h"
#include "manager/scope/effect_catalog_probe.h"
#include "manager/scope/state.h"
#include "resource/audio/processing.h"

namespace config {

// ---- scope addresses ---------------------------------------------------------------------------

// The address of a scope inside one device: the device, an output, or a segment of an output.
// A client's request has the same three shapes; canonicalize_scope turns it into the address that
// the getters and operations use.
class CanonicalScope {
 public:
  enum class Level { Device, Output, Segment };

  static CanonicalScope device() { return CanonicalScope(Level::Device, {}, {}); }
  static CanonicalScope output(std::string output_id) {
    return CanonicalScope(Level::Output, std::move(output_id), {});
  }
  static CanonicalScope segment(std::string output_id, std::string segment_id) {
    return CanonicalScope(Level::Segment, std::move(output_id), std::move(segment_id));
  }

  Level level() const { return level_; }
  const std::string& output_id() const { return output_id_; }    // empty for the device
  const std::string& segment_id() const { return segment_id_; }  // empty unless a segment

  bool operator==(const CanonicalScope&) const = default;

 private:
  CanonicalScope(Level level, std::string output_id, std::string segment_id)
      : level_(level), output_id_(std::move(output_id)), segment_id_(std::move(segment_id)) {}

  Level level_;
  std::string output_id_;
  std::string segment_id_;
};

// ---- the tree ----------------------------------------------------------------------------------

// The values every level of the tree carries. Whether a child uses its own or its parent's is
// decided by the resolvers below, not by what is stored here.
struct ScopeValues {
  state::ModeConfig mode;
  state::PowerConfig power;
  std::uint8_t brightness = 100;  // percent
  std::optional<std::uint64_t> screen_index;
  api::dto::ScreenRegion screen_region;
  std::optional<std::uint64_t> audio_device_index;
  processing::AudioProcessingSettings audio_settings;

  bool operator==(const ScopeValues&) const = default;
};

struct SegmentConfig : ScopeValues {
  std::string id;
  std::string name;
  interface::SegmentType segment_type = interface::SegmentType::Single;
  std::uint64_t leds_count = 0;
  std::optional<interface::MatrixMap> matrix;
  std::optional<std::string> image_url;
  interface::LayoutTransform transform;  // always within what segment_type allows

  bool operator==(const SegmentConfig&) const = default;
};

struct OutputConfig : ScopeValues {
  // From the controller's declaration (transform only initially; the rest refreshed on every sync).
  std::string id;
  std::string name;
  interface::SegmentType output_type = interface::SegmentType::Single;
  std::uint64_t leds_count = 0;
  std::optional<interface::MatrixMap> matrix;
  interface::LayoutTransform transform;  // the user's flips, always within what output_type allows
  interface::OutputCapabilities capabilities;
  std::optional<std::string> default_effect;
  // The user's.
  std::optional<std::string> nickname;
  std::vector<SegmentConfig> segments;  // the user's layout, empty when the output is not divided

  bool operator==(const OutputConfig&) const = default;

  // Editable, divided, and the segments' LEDs add up exactly to the output's: then power and flips
  // live on the segments.
  bool is_segmented() const;
  // The first segment with this id.
  const SegmentConfig* segment(std::string_view segment_id) const;
  SegmentConfig* segment(std::string_view segment_id);
};

struct DeviceConfig : ScopeValues {
  std::optional<std::string> nickname;
  std::map<std::string, nlohmann::json> controller_settings;  // values of the controller's device settings
  std::vector<OutputConfig> outputs;                          // in the controller's order
  // Output id to position in `outputs`; the later output wins for a repeated id. Whoever replaces
  // `outputs` calls rebuild_output_index.
  state::TextMap<std::size_t> output_index;

  bool operator==(const DeviceConfig&) const = default;

  // A new tree for the active controller's outputs; each output selects its declared default
  // effect when the catalogue knows it (otherwise a warning is logged).
  static DeviceConfig from_output_defs(const state::EffectCatalogProbe& catalog,
                                       std::vector<interface::OutputPortDefinition> defs);
  // Follows a changed output list: outputs keep what the user set while their id is declared, and
  // their segments while they still fit; undeclared outputs are dropped.
  void sync_with_output_defs(const state::EffectCatalogProbe& catalog,
                             std::vector<interface::OutputPortDefinition> defs);
  void rebuild_output_index();

  // The output with this id, through output_index; none when it has no such output.
  const OutputConfig* output(std::string_view output_id) const;
  OutputConfig* output_mut(std::string_view output_id);

  // Stores power on the scopes that render: the device and segmented outputs are forced on, the
  // leaves below take the flag. "Output '<id>' not found" / "Segment '<id>' not found"; nothing
  // changes on error.
  std::expected<void, std::string> set_power_recursive(const CanonicalScope& scope, bool off);
  // Flips on one axis (false: horizontal, true: vertical) every layout item under the scope that
  // carries flips, within what its type allows. Same errors as set_power_recursive.
  std::expected<void, std::string> toggle_layout_transform_recursive(const CanonicalScope& scope, bool vertical);
};

// The flips a layout item of this type may carry: Single none, Linear only horizontal.
interface::LayoutTransform allowed_transform(interface::SegmentType type, interface::LayoutTransform transform);

inline constexpr std::size_t MAX_NICKNAME_CHARS = 64;

// The nickname to store, trimmed of Unicode white space; none for no text or a blank one;
// "Nickname must be at most 64 characters" beyond 64 characters (not bytes).
std::expected<std::optional<std::string>, std::string> normalize_nickname(std::optional<std::string_view> nickname);

// Validates a complete new segment layout for the output and installs it: segments that keep
// their id keep their scope values. A one-segment layout hands the segment's values to the output
// when the segment has its own known effect, and the segment is reset. On error nothing changes.
std::expected<void, std::string> replace_segments_for_output(const state::EffectCatalogProbe& catalog,
                                                             OutputConfig& output,
                                                             std::vector<interface::SegmentDefinition> defs);

// ---- addressing --------------------------------------------------------------------------------

// A client's address: the device without ids, an output with an output id, a segment with both.
// The caller has refused a segment id without an output id.
CanonicalScope requested_scope(const std::optional<std::string>& output_id, const std::optional<std::string>& segment_id);

// A device with one output stands for that output, and an output's only segment for the output;
// everything else passes through unchecked, so unknown ids surface in the getters.
CanonicalScope canonicalize_scope(const DeviceConfig& device, const CanonicalScope& requested);

manager::dto::ScopeRef scope_ref_for(std::string_view port, const CanonicalScope& scope);

// The values of the addressed scope: none when its output or segment does not exist; for writing,
// "Output '<id>' not found" or "Segment '<id>' not found".
const ScopeValues* scope_values_for_scope(const DeviceConfig& device, const CanonicalScope& scope);
std::expected<ScopeValues*, std::string> scope_values_for_scope_mut(DeviceConfig& device, const CanonicalScope& scope);

// One slot of the addressed scope (null or an error as above). The optional indices are returned
// as stored, so a found scope without an index is told apart from a missing scope.
const state::ModeConfig* mode_for_scope(const DeviceConfig& device, const CanonicalScope& scope);
const state::PowerConfig* power_for_scope(const DeviceConfig& device, const CanonicalScope& scope);
std::optional<std::uint8_t> brightness_for_scope(const DeviceConfig& device, const CanonicalScope& scope);
const std::optional<std::uint64_t>* screen_index_for_scope(const DeviceConfig& device, const CanonicalScope& scope);
const api::dto::ScreenRegion* screen_region_for_scope(const DeviceConfig& device, const CanonicalScope& scope);
const processing::AudioProcessingSettings* audio_settings_for_scope(const DeviceConfig& device,
                                                                    const CanonicalScope& scope);
const std::optional<std::uint64_t>* audio_device_index_for_scope(const DeviceConfig& device,
                                                                 const CanonicalScope& scope);

std::expected<state::ModeConfig*, std::string> mode_for_scope_mut(DeviceConfig& device, const CanonicalScope& scope);
std::expected<std::uint8_t*, std::string> brightness_for_scope_mut(DeviceConfig& device, const CanonicalScope& scope);
std::expected<std::optional<std::uint64_t>*, std::string> screen_index_for_scope_mut(DeviceConfig& device,
                                                                                     const CanonicalScope& scope);
std::expected<api::dto::ScreenRegion*, std::string> screen_region_for_scope_mut(DeviceConfig& device,
                                                                                const CanonicalScope& scope);
std::expected<processing::AudioProcessingSettings*, std::string> audio_settings_for_scope_mut(
    DeviceConfig& device, const CanonicalScope& scope);
std::expected<std::optional<std::uint64_t>*, std::string> audio_device_index_for_scope_mut(DeviceConfig& device,
                                                                                           const CanonicalScope& scope);

// Makes every output and segment below the scope give up its own effect selection (and pause) so
// that it follows the scope; their params and other values stay. Unknown ids change nothing.
void force_children_inherit(DeviceConfig& device, const CanonicalScope& scope);

// ---- resolution --------------------------------------------------------------------------------

// What a scope shows.
struct ResolvedEffect {
  std::string effect_id;
  manager::dto::ScopeRef effective_from;  // the scope whose selection (or, for "turn_off", whose power) decided
  state::Instant selected_at;             // when that selection was made, or when the scope went off
  nlohmann::json params;                  // an object
  // A change number: equal numbers for one target mean the renderer has nothing to act on.
  // Compared only inside the process.
  std::uint64_t revision = 0;
  bool paused = false;
};

inline constexpr std::string_view TURN_OFF_EFFECT_ID = "turn_off";
inline constexpr std::string_view SCREEN_INDEX_PARAM = "__screen_index";
inline constexpr std::string_view SCREEN_REGION_PARAM = "__screen_region";
inline constexpr std::string_view AUDIO_DEVICE_INDEX_PARAM = "__audio_device_index";
inline constexpr std::string_view AUDIO_SETTINGS_PARAM = "__audio_settings";

struct ResolvedBrightness {
  std::uint8_t brightness = 100;
  manager::dto::ScopeRef effective_from;
};

// A value and the scope it came from; no scope when nothing set it or the scope does not exist.
template <class T>
struct Resolved {
  T value;
  std::optional<manager::dto::ScopeRef> effective_from;
};

// The first scope upwards that holds a selection decides alone: when the catalogue no longer
// offers its effect the result is none, the parent is not asked.
std::optional<ResolvedEffect> resolve_effect_for_scope(const state::EffectCatalogProbe& catalog,
                                                       const DeviceConfig& device, std::string_view port,
                                                       const CanonicalScope& scope);
// The instruction for one render target: "turn_off" while the target itself is off, else its
// resolved effect; both with the four reserved source parameters. Equal revisions stand for equal
// params, so when the revision equals `known_revision` the params are not built and stay null.
std::optional<ResolvedEffect> resolve_effect_for_rendering(const state::EffectCatalogProbe& catalog,
                                                           const DeviceConfig& device, std::string_view port,
                                                           const CanonicalScope& scope,
                                                           std::optional<std::uint64_t> known_revision = std::nullopt);

// The value resolvers: the device always counts; an output or segment only while it has an effect
// of its own that the catalogue knows (and, for the optional sources, a value of its own).
std::optional<ResolvedBrightness> resolve_brightness_for_scope(const state::EffectCatalogProbe& catalog,
                                                               const DeviceConfig& device, std::string_view port,
                                                               const CanonicalScope& scope);
Resolved<std::uint64_t> resolve_screen_index_for_scope(const state::EffectCatalogProbe& catalog,
                                                       const DeviceConfig& device, std::string_view port,
                                                       const CanonicalScope& scope);
Resolved<api::dto::ScreenRegion> resolve_screen_region_for_scope(const state::EffectCatalogProbe& catalog,
                                                                 const DeviceConfig& device, std::string_view port,
                                                                 const CanonicalScope& scope);
Resolved<std::uint64_t> resolve_audio_device_index_for_scope(const state::EffectCatalogProbe& catalog,
                                                             const DeviceConfig& device, std::string_view port,
                                                             const CanonicalScope& scope);
// Normalised; the defaults for every scope while the audio configuration is locked.
Resolved<processing::AudioProcessingSettings> resolve_audio_settings_for_scope(const state::EffectCatalogProbe& catalog,
                                                                               const DeviceConfig& device,
                                                                               std::string_view port,
                                                                               const CanonicalScope& scope);

}  // namespace config
