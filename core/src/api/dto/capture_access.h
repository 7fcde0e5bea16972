/*
 * Reports whether the service may capture the screen or system audio, the permission and backend
 * involved, and what the user can do to recover, as one plain value type. Record metadata maps
 * each enum to its snake_case wire names and each struct field to a camelCase key. Each names
 * array lists the wire names in the enumerators' declared order, so adding or reordering an
 * enumerator needs the matching name at the same place and the array size changed. Only
 * CaptureCapabilityDto gets the unit-variant codec specialization here.
 */
#pragma once

// Whether the service may capture the screen or system audio, and what the user can do about it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "record/record.h"
#include "record/unit_variant.h"

namespace api::dto {

enum class CaptureCapabilityDto { ScreenCapture, SystemAudioCapture };
enum class CaptureAccessStateDto { Granted, NotDetermined, Requesting, Denied, Unavailable };
enum class CapturePermissionDto { ScreenRecording, SystemAudioRecording };
enum class CaptureBackendDto { ScreenCaptureKit, CoreAudioProcessTap };
enum class CaptureRecoveryDto { None, Request, OpenSettings, Retry, RestartApp };

// A default value is screen capture, granted, no recovery, with every optional empty.
struct CaptureAccessStatusDto {
  CaptureCapabilityDto capability = CaptureCapabilityDto::ScreenCapture;
  CaptureAccessStateDto state = CaptureAccessStateDto::Granted;
  std::optional<CapturePermissionDto> required_permission;  // null when absent
  std::optional<CaptureBackendDto> backend;                 // null when absent
  CaptureRecoveryDto recovery = CaptureRecoveryDto::None;
  std::optional<std::string> diagnostic_code;  // null when absent
  // Defaulted equality compares all six fields, the optional ones included.
  bool operator==(const CaptureAccessStatusDto&) const = default;
};

}  // namespace api::dto

// Two names, one for each capability.
template <>
struct record::EnumNames<api::dto::CaptureCapabilityDto> {
  static constexpr std::array<std::string_view, 2> names = {"screen_capture", "system_audio_capture"};
};

// Read from the name or from {"<name>": null}.
template <>
struct record::Codec<api::dto::CaptureCapabilityDto> : record::UnitVariantCodec<api::dto::CaptureCapabilityDto> {};

// Five names, one for each access state.
template <>
struct record::EnumNames<api::dto::CaptureAccessStateDto> {
  static constexpr std::array<std::string_view, 5> names = {"granted", "not_determined", "requesting", "denied",
                                                            "unavailable"};
};

template <>
struct record::EnumNames<api::dto::CapturePermissionDto> {
  static constexpr std::array<std::string_view, 2> names = {"screen_recording", "system_audio_recording"};
};

// Two names, one for each backend.
template <>
struct record::EnumNames<api::dto::CaptureBackendDto> {
  static constexpr std::array<std::string_view, 2> names = {"screen_capture_kit", "core_audio_process_tap"};
};

template <>
struct record::EnumNames<api::dto::CaptureRecoveryDto> {
  static constexpr std::array<std::string_view, 5> names = {"none", "request", "open_settings", "retry",
                                                            "restart_app"};
};

// Wire keys are camelCase while members are snake_case, for example required_permission as
// "requiredPermission".
template <>
struct record::Record<api::dto::CaptureAccessStatusDto> {
  static constexpr std::string_view name = "CaptureAccessStatusDto";
  static constexpr auto fields = std::tuple{
      field("capability", &api::dto::CaptureAccessStatusDto::capability),
      field("state", &api::dto::CaptureAccessStatusDto::state),
      field("requiredPermission", &api::dto::CaptureAccessStatusDto::required_permission),
      field("backend", &api::dto::CaptureAccessStatusDto::backend),
      field("recovery", &api::dto::CaptureAccessStatusDto::recovery),
      field("diagnosticCode", &api::dto::CaptureAccessStatusDto::diagnostic_code),
  };
};
