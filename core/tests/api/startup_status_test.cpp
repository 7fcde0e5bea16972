/*
 * Pins the JSON of the startup status, device diagnostics and capture access DTOs, plus the
 * revision rule of the diagnostics report. Startup tasks and diagnostics leave absent optionals
 * out, while the capture access status writes them as null, so both conventions are checked here.
 * The report's replace_diagnostics is called in sequence to show when its revision moves and how
 * it stops at the top of its range.
 */
#include <gtest/gtest.h>

#include <limits>

#include "api/dto/capture_access.h"
#include "api/dto/startup_status.h"

namespace api::dto {
namespace {

TEST(StartupStatus, Golden) {
  CoreStartupStatusInfo status;
  // Each task is state, detail, progress. The plugins progress reads total 4, completed 4,
  // succeeded 3, failed 1, no retry, no current plugin, and last error "bad manifest".
  status.plugins = {StartupTaskStateInfo::Complete, std::nullopt, PluginImportProgressInfo{4, 4, 3, 1, false, std::nullopt, "bad manifest"}};
  status.device_discovery = {StartupTaskStateInfo::Running, std::nullopt, std::nullopt};
  status.extensions = {StartupTaskStateInfo::Failed, "extension host unavailable", std::nullopt};

  // Absent details and progress are left out, so the running task writes only its state.
  EXPECT_EQ(record::to_value(status).dump(2), R"({
  "deviceDiscovery": {
    "state": "running"
  },
  "extensions": {
    "detail": "extension host unavailable",
    "state": "failed"
  },
  "plugins": {
    "progress": {
      "completed": 4,
      "failed": 1,
      "lastError": "bad manifest",
      "succeeded": 3,
      "supportsRetry": false,
      "total": 4
    },
    "state": "complete"
  }
})");
  // A default-constructed status has every task pending and nothing else.
  EXPECT_EQ(record::to_value(CoreStartupStatusInfo{}).dump(),
            R"({"deviceDiscovery":{"state":"pending"},"extensions":{"state":"pending"},"plugins":{"state":"pending"}})");

  // Clones are plain copies.
  const CoreStartupStatusInfo copy = status;
  EXPECT_EQ(copy, status);
}

// Builds a warning diagnostic with the given id and no action, for checks that need otherwise
// identical entries.
DeviceDiagnosticInfo diagnostic(std::string id) {
  return {std::move(id), DeviceDiagnosticCode::WindowsCh340DriverUnhealthy, DeviceDiagnosticSeverity::Warning,
          LocalizedText::plain("diagnostics.title"), LocalizedText::plain("diagnostics.description"), std::nullopt};
}

TEST(DeviceDiagnostics, ActionIsTaggedByKind) {
  auto found = diagnostic("ch340");
  // With no action the key is omitted rather than written as null.
  EXPECT_FALSE(record::to_value(found).contains("action"));
  found.action = DeviceDiagnosticActionInfo{DeviceDiagnosticActionKind::OpenSupportArticle,
                                            DeviceDiagnosticTopic::Ch340Driver, LocalizedText::plain("Open article")};
  // The action nests its kind, topic and label, and enum values are written in snake_case.
  EXPECT_EQ(record::to_value(found).dump(),
            R"({"action":{"kind":"open_support_article","label":{"raw":"Open article"},"topic":"ch340_driver"},)"
            R"("code":"windows_ch340_driver_unhealthy","description":{"raw":"diagnostics.description"},"id":"ch340",)"
            R"("severity":"warning","title":{"raw":"diagnostics.title"}})");
}

TEST(DeviceDiagnostics, RevisionCountsChangedListsAndSaturates) {
  DeviceDiagnosticsReport report;
  EXPECT_EQ(record::to_value(report).dump(), R"({"diagnostics":[],"revision":0})");

  // Replacing an empty list with an empty list is no change. The call returns false and the
  // revision stays 0.
  EXPECT_FALSE(report.replace_diagnostics({}));
  EXPECT_EQ(report.revision, 0u);
  EXPECT_TRUE(report.replace_diagnostics({diagnostic("a")}));
  EXPECT_EQ(report.revision, 1u);
  // An equal list counts as unchanged. Only a different list, here id b instead of a, moves the
  // revision to 2.
  EXPECT_FALSE(report.replace_diagnostics({diagnostic("a")}));
  EXPECT_EQ(report.revision, 1u);
  EXPECT_TRUE(report.replace_diagnostics({diagnostic("b")}));
  EXPECT_EQ(report.revision, 2u);

  // At the maximum the revision does not wrap to 0. The call still reports a change and clears the
  // list, but the counter stays at the maximum.
  report.revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(report.replace_diagnostics({}));
  EXPECT_EQ(report.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(report.diagnostics.empty());
}

TEST(CaptureAccess, AbsentValuesAreWrittenAsNull) {
  const CaptureAccessStatusDto bare{CaptureCapabilityDto::SystemAudioCapture, CaptureAccessStateDto::Unavailable,
                                    std::nullopt, std::nullopt, CaptureRecoveryDto::None, std::nullopt};
  // Every optional is written, as null when absent, unlike the diagnostic DTOs above.
  EXPECT_EQ(record::to_value(bare).dump(),
            R"({"backend":null,"capability":"system_audio_capture","diagnosticCode":null,"recovery":"none",)"
            R"("requiredPermission":null,"state":"unavailable"})");

  const CaptureAccessStatusDto denied{CaptureCapabilityDto::ScreenCapture, CaptureAccessStateDto::NotDetermined,
                                      CapturePermissionDto::ScreenRecording, CaptureBackendDto::ScreenCaptureKit,
                                      CaptureRecoveryDto::OpenSettings, "tcc-denied"};
  EXPECT_EQ(record::to_value(denied).dump(),
            R"({"backend":"screen_capture_kit","capability":"screen_capture","diagnosticCode":"tcc-denied",)"
            R"("recovery":"open_settings","requiredPermission":"screen_recording","state":"not_determined"})");
}

TEST(CaptureAccess, CapabilityIsReadByItsTwoNames) {
  // Only the two exact snake_case names decode. A case variant or an unknown name gives an empty
  // optional.
  EXPECT_EQ(record::from_value<CaptureCapabilityDto>("screen_capture"), CaptureCapabilityDto::ScreenCapture);
  EXPECT_EQ(record::from_value<CaptureCapabilityDto>("system_audio_capture"), CaptureCapabilityDto::SystemAudioCapture);
  EXPECT_FALSE(record::from_value<CaptureCapabilityDto>("Screen_Capture").has_value());
  EXPECT_FALSE(record::from_value<CaptureCapabilityDto>("camera").has_value());
}

}  // namespace
}  // namespace api::dto
