#pragma once

// The content of one device file: the "device" section (nickname, controller settings, output
// layouts and the metadata by which the file is recognised when the device comes back) and the
// "effects" section (the effect setup of the device, each output and each segment).
//
// Every record here refuses members it does not declare, so one misspelt member makes the whole
// file unreadable (and the store then refuses to overwrite it) instead of silently losing a setting.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "interface/geometry.h"
#include "interface/identity.h"
#include "record/record.h"
#include "resource/audio/processing.h"

namespace persisted {

// A text-keyed map, written in key order, whose reader lets a key given twice keep its last value
// (hand-edited files), where the plain map reader refuses it.
template <class T>
struct LastWinsMap : std::map<std::string, T> {
  using std::map<std::string, T>::map;
  bool operator==(const LastWinsMap&) const = default;
};

// ---- device section ---------------------------------------------------------------------------

// One identity under which the device has been seen. Equal when all four texts are equal.
struct PersistedIdentityAlias {
  std::string device_id;
  std::string manufacturer;
  std::string model;
  std::string serial_id;

  // The device id built from the identity; the three texts copied unchanged.
  static PersistedIdentityAlias from_identity(const interface::DeviceIdentity& identity);

  bool operator==(const PersistedIdentityAlias&) const = default;
};

struct PersistedOutputLayout {
  std::optional<std::string> nickname;
  interface::LayoutTransform transform;
  std::vector<interface::SegmentDefinition> segments;
  bool operator==(const PersistedOutputLayout&) const = default;
};

struct PersistedDeviceSection {
  std::optional<std::string> nickname;
  LastWinsMap<nlohmann::json> controller_settings;   // setting key to stored value
  LastWinsMap<PersistedOutputLayout> layout;          // output id to its layout
  std::vector<PersistedIdentityAlias> identity_aliases;
  std::vector<std::string> device_path_history;       // one path per device match key
  std::optional<std::string> preferred_controller_id;
  std::optional<std::string> last_seen_device_path;
  std::optional<std::string> last_seen_controller_id;
  bool operator==(const PersistedDeviceSection&) const = default;
};

// ---- effects section ----------------------------------------------------------------------------

// What an output and a segment store alike: their id and every scope value.
struct PersistedScopeEffects {
  std::string id;
  std::optional<std::uint8_t> brightness;  // none means 100
  std::optional<std::uint64_t> screen_index;
  api::dto::ScreenRegion screen_region;
  std::optional<std::uint64_t> audio_device_index;
  processing::AudioProcessingSettings audio_settings;
  bool power_off = false;
  std::optional<std::string> selected;
  api::dto::EffectParams params;
  bool operator==(const PersistedScopeEffects&) const = default;
};

struct PersistedSegmentEffectsConfig : PersistedScopeEffects {
  bool operator==(const PersistedSegmentEffectsConfig&) const = default;
};

struct PersistedOutputEffectsConfig : PersistedScopeEffects {
  std::vector<PersistedSegmentEffectsConfig> segments;
  bool operator==(const PersistedOutputEffectsConfig&) const = default;
};

// The "effects" member: the device scope and, below it, every output and segment.
struct PersistedEffectsSection {
  std::optional<std::string> selected;
  api::dto::EffectParams params;
  std::uint8_t brightness = 100;
  std::optional<std::uint64_t> screen_index;
  api::dto::ScreenRegion screen_region;
  std::optional<std::uint64_t> audio_device_index;
  processing::AudioProcessingSettings audio_settings;
  bool power_off = false;
  std::vector<PersistedOutputEffectsConfig> outputs;
  bool operator==(const PersistedEffectsSection&) const = default;
};

// ---- the whole file -------------------------------------------------------------------------------

struct PersistedDeviceConfig {
  PersistedDeviceSection device;
  PersistedEffectsSection effects;

  // Appends the alias of every identity not stored yet (all four texts compared); existing aliases
  // keep their place. Nothing is trimmed or sorted.
  void merge_identity_aliases(std::span<const interface::DeviceIdentity> identities);

  // Records the trimmed path as the last seen one and appends it to the history unless a path of
  // the same physical device is there already. A blank path changes nothing.
  void remember_device_path(std::string_view path);

  // Cleans the matching metadata: adds `device_id` as the only alias when there is none, drops
  // aliases with a blank device id, sorts them stably by device id and drops neighbouring
  // duplicates; trims the path history, keeps the first path of each physical device and sorts it
  // by (match key, path); trims the last seen path. Idempotent.
  void normalize_matching_metadata(std::string_view device_id);

  bool operator==(const PersistedDeviceConfig&) const = default;
};

namespace detail {
inline bool is_full_region(const api::dto::ScreenRegion& region) {
  return region.kind == api::dto::ScreenRegion::Kind::Full;
}
inline bool is_default_audio(const processing::AudioProcessingSettings& settings) { return settings.is_default(); }
}  // namespace detail

}  // namespace persisted

template <class T>
struct record::Codec<persisted::LastWinsMap<T>> {
  static std::string expecting() { return "a map"; }
  static Status read(NodeRef node, persisted::LastWinsMap<T>& out) {
    if (node.kind() != Kind::Object) return std::unexpected(invalid_type(node, expecting()));
    persisted::LastWinsMap<T> map;
    for (const auto& member : node.members()) {
      T value{};
      if (auto r = Codec<T>::read(member.value, value); !r) return r;
      map.insert_or_assign(std::string(member.key), std::move(value));
    }
    out = std::move(map);
    return {};
  }
  static nlohmann::ordered_json write(const persisted::LastWinsMap<T>& values) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) out[key] = Codec<T>::write(value);
    return out;
  }
};

template <>
struct record::Record<persisted::PersistedIdentityAlias> {
  using T = persisted::PersistedIdentityAlias;
  static constexpr std::string_view name = "PersistedIdentityAlias";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr std::size_t min_length = 1;
  static constexpr auto fields = std::tuple{
      field("deviceId", &T::device_id),
      field("manufacturer", &T::manufacturer).defaulted().omit_if_default(),
      field("model", &T::model).defaulted().omit_if_default(),
      field("serialId", &T::serial_id).defaulted().omit_if_default(),
  };
};

template <>
struct record::Record<persisted::PersistedOutputLayout> {
  using T = persisted::PersistedOutputLayout;
  static constexpr std::string_view name = "PersistedOutputLayout";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr std::size_t min_length = 0;
  static constexpr auto fields = std::tuple{
      field("nickname", &T::nickname).omit_if_none(),
      field("transform", &T::transform).defaulted().omit_if_default(),
      field("segments", &T::segments).defaulted(),
  };
};

template <>
struct record::Record<persisted::PersistedDeviceSection> {
  using T = persisted::PersistedDeviceSection;
  static constexpr std::string_view name = "PersistedDeviceSection";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr std::size_t min_length = 0;
  static constexpr auto fields = std::tuple{
      field("nickname", &T::nickname).omit_if_none(),
      field("controllerSettings", &T::controller_settings).defaulted().omit_if_default(),
      field("layout", &T::layout).defaulted(),
      field("identityAliases", &T::identity_aliases).defaulted().omit_if_default(),
      field("devicePathHistory", &T::device_path_history).defaulted().omit_if_default(),
      field("preferredControllerId", &T::preferred_controller_id).omit_if_none(),
      field("lastSeenDevicePath", &T::last_seen_device_path).omit_if_none(),
      field("lastSeenControllerId", &T::last_seen_controller_id).omit_if_none(),
  };
};

namespace persisted::detail {

// The members an output and a segment share, in the order both are written.
template <class T>
constexpr auto scope_effects_fields() {
  using record::field;
  return std::tuple{
      field("id", &T::id),
      field("brightness", &T::brightness).omit_if_none(),
      field("screenIndex", &T::screen_index).omit_if_none(),
      field("screenRegion", &T::screen_region).defaulted().omit_if(is_full_region),
      field("audioDeviceIndex", &T::audio_device_index).omit_if_none(),
      field("audioSettings", &T::audio_settings).defaulted().omit_if(is_default_audio),
      field("powerOff", &T::power_off).defaulted(),
      field("selected", &T::selected),
      field("params", &T::params).defaulted(),
  };
}

}  // namespace persisted::detail

template <>
struct record::Record<persisted::PersistedSegmentEffectsConfig> {
  using T = persisted::PersistedSegmentEffectsConfig;
  static constexpr std::string_view name = "PersistedSegmentEffectsConfig";
  static constexpr Unknown unknown = Unknown::Refuse;
  // "id", "brightness" and "selected" keep their positions even though the last two may be null.
  static constexpr std::size_t min_length = 8;
  static constexpr auto fields = persisted::detail::scope_effects_fields<T>();
};

template <>
struct record::Record<persisted::PersistedOutputEffectsConfig> {
  using T = persisted::PersistedOutputEffectsConfig;
  static constexpr std::string_view name = "PersistedOutputEffectsConfig";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr std::size_t min_length = 8;
  static constexpr auto fields = std::tuple_cat(persisted::detail::scope_effects_fields<T>(),
                                                std::tuple{field("segments", &T::segments).defaulted()});
};

template <>
struct record::Record<persisted::PersistedEffectsSection> {
  using T = persisted::PersistedEffectsSection;
  static constexpr std::string_view name = "PersistedEffectsSection";
  static constexpr Unknown unknown = Unknown::Refuse;
  // "selected", "screenIndex" and "audioDeviceIndex" keep their positions even though they may be null.
  static constexpr std::size_t min_length = 6;
  static constexpr auto fields = std::tuple{
      field("selected", &T::selected),
      field("params", &T::params).defaulted(),
      field("brightness", &T::brightness).defaulted(),
      field("screenIndex", &T::screen_index).omit_if_none(),
      field("screenRegion", &T::screen_region).defaulted().omit_if(persisted::detail::is_full_region),
      field("audioDeviceIndex", &T::audio_device_index).omit_if_none(),
      field("audioSettings", &T::audio_settings).defaulted().omit_if(persisted::detail::is_default_audio),
      field("powerOff", &T::power_off).defaulted(),
      field("outputs", &T::outputs).defaulted(),
  };
};

template <>
struct record::Record<persisted::PersistedDeviceConfig> {
  using T = persisted::PersistedDeviceConfig;
  static constexpr std::string_view name = "PersistedDeviceConfig";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field("device", &T::device),
      field("effects", &T::effects),
  };
};
