#pragma once

// What the service reports about itself: how far the background start-up tasks have got, and the
// numbered list of problems found with device drivers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/dto/plugin_info.h"
#include "catalog/localized_text.h"
#include "record/record.h"

namespace api::dto {

// Note the finished state is "complete", not "completed".
enum class StartupTaskStateInfo { Pending, Running, Complete, Failed };

struct StartupTaskStatusInfo {
  StartupTaskStateInfo state = StartupTaskStateInfo::Pending;
  std::optional<std::string> detail;  // such as the failure text of a failed task
  std::optional<PluginImportProgressInfo> progress;
  bool operator==(const StartupTaskStatusInfo&) const = default;
};

struct CoreStartupStatusInfo {
  StartupTaskStatusInfo plugins;
  StartupTaskStatusInfo device_discovery;
  StartupTaskStatusInfo extensions;
  bool operator==(const CoreStartupStatusInfo&) const = default;
};

enum class DeviceDiagnosticCode { WindowsCh340DriverUnhealthy, WindowsCh340ComUnavailable };
enum class DeviceDiagnosticSeverity { Warning };
enum class DeviceDiagnosticTopic { Ch340Driver };
enum class DeviceDiagnosticActionKind { OpenSupportArticle };

// What the user can do about a diagnostic, tagged by "kind"; opening a support article is the
// only action there is.
struct DeviceDiagnosticActionInfo {
  DeviceDiagnosticActionKind kind = DeviceDiagnosticActionKind::OpenSupportArticle;
  DeviceDiagnosticTopic topic = DeviceDiagnosticTopic::Ch340Driver;
  LocalizedText label;
  bool operator==(const DeviceDiagnosticActionInfo&) const = default;
};

struct DeviceDiagnosticInfo {
  std::string id;
  DeviceDiagnosticCode code = DeviceDiagnosticCode::WindowsCh340DriverUnhealthy;
  DeviceDiagnosticSeverity severity = DeviceDiagnosticSeverity::Warning;
  LocalizedText title;
  LocalizedText description;
  std::optional<DeviceDiagnosticActionInfo> action;
  bool operator==(const DeviceDiagnosticInfo&) const = default;
};

struct DeviceDiagnosticsReport {
  std::uint64_t revision = 0;
  std::vector<DeviceDiagnosticInfo> diagnostics;

  // Takes the list a check found. A different list replaces the current one and raises the
  // revision by one (staying at the largest value once there); the same list changes nothing.
  // Answers whether the report changed.
  bool replace_diagnostics(std::vector<DeviceDiagnosticInfo> found);

  bool operator==(const DeviceDiagnosticsReport&) const = default;
};

}  // namespace api::dto

template <>
struct record::EnumNames<api::dto::StartupTaskStateInfo> {
  static constexpr std::array<std::string_view, 4> names = {"pending", "running", "complete", "failed"};
};

template <>
struct record::EnumNames<api::dto::DeviceDiagnosticCode> {
  static constexpr std::array<std::string_view, 2> names = {"windows_ch340_driver_unhealthy",
                                                            "windows_ch340_com_unavailable"};
};

template <>
struct record::EnumNames<api::dto::DeviceDiagnosticSeverity> {
  static constexpr std::array<std::string_view, 1> names = {"warning"};
};

template <>
struct record::EnumNames<api::dto::DeviceDiagnosticTopic> {
  static constexpr std::array<std::string_view, 1> names = {"ch340_driver"};
};

template <>
struct record::EnumNames<api::dto::DeviceDiagnosticActionKind> {
  static constexpr std::array<std::string_view, 1> names = {"open_support_article"};
};

template <>
struct record::Record<api::dto::StartupTaskStatusInfo> {
  static constexpr std::string_view name = "StartupTaskStatusInfo";
  static constexpr auto fields = std::tuple{
      field("state", &api::dto::StartupTaskStatusInfo::state),
      field("detail", &api::dto::StartupTaskStatusInfo::detail).omit_if_none(),
      field("progress", &api::dto::StartupTaskStatusInfo::progress).omit_if_none(),
  };
};

template <>
struct record::Record<api::dto::CoreStartupStatusInfo> {
  static constexpr std::string_view name = "CoreStartupStatusInfo";
  static constexpr auto fields = std::tuple{
      field("plugins", &api::dto::CoreStartupStatusInfo::plugins),
      field("deviceDiscovery", &api::dto::CoreStartupStatusInfo::device_discovery),
      field("extensions", &api::dto::CoreStartupStatusInfo::extensions),
  };
};

template <>
struct record::Record<api::dto::DeviceDiagnosticActionInfo> {
  static constexpr std::string_view name = "DeviceDiagnosticActionInfo";
  static constexpr auto fields = std::tuple{
      field("kind", &api::dto::DeviceDiagnosticActionInfo::kind),
      field("topic", &api::dto::DeviceDiagnosticActionInfo::topic),
      field("label", &api::dto::DeviceDiagnosticActionInfo::label),
  };
};

template <>
struct record::Record<api::dto::DeviceDiagnosticInfo> {
  static constexpr std::string_view name = "DeviceDiagnosticInfo";
  static constexpr auto fields = std::tuple{
      field("id", &api::dto::DeviceDiagnosticInfo::id),
      field("code", &api::dto::DeviceDiagnosticInfo::code),
      field("severity", &api::dto::DeviceDiagnosticInfo::severity),
      field("title", &api::dto::DeviceDiagnosticInfo::title),
      field("description", &api::dto::DeviceDiagnosticInfo::description),
      field("action", &api::dto::DeviceDiagnosticInfo::action).omit_if_none(),
  };
};

template <>
struct record::Record<api::dto::DeviceDiagnosticsReport> {
  static constexpr std::string_view name = "DeviceDiagnosticsReport";
  static constexpr auto fields = std::tuple{
      field("revision", &api::dto::DeviceDiagnosticsReport::revision),
      field("diagnostics", &api::dto::DeviceDiagnosticsReport::diagnostics),
  };
};
