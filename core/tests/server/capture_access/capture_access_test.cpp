/*
 * Checks that request_capture_access grants both capture capabilities, with either value of the
 * after-settings flag. Each call must record exactly one "capture_access" telemetry event whose
 * fields mirror the returned status plus after_settings, and log exactly one record.
 */
#include "server/capture_access/capture_access.h"

#include <tuple>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "telemetry/telemetry.h"

namespace {

TEST(CaptureAccess, EveryRequestIsGrantedAndRecorded) {
  using api::dto::CaptureCapabilityDto;
  for (const auto& [capability, name, after] :
       {std::tuple{CaptureCapabilityDto::SystemAudioCapture, "system_audio_capture", true},
        std::tuple{CaptureCapabilityDto::ScreenCapture, "screen_capture", false}}) {
    SCOPED_TRACE(name);
    // Telemetry and log captures are created per capability, so each check sees only that call's
    // event and record.
    telemetry::TrackCapture tracked;
    logging::CaptureSink logs;
    const auto status = capture_access::request_capture_access(capability, after);
    EXPECT_EQ(status.capability, capability);
    EXPECT_EQ(status.state, api::dto::CaptureAccessStateDto::Granted);
    EXPECT_EQ(status.recovery, api::dto::CaptureRecoveryDto::None);
    EXPECT_FALSE(status.required_permission || status.backend || status.diagnostic_code);

    const auto events = tracked.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "capture_access");
    EXPECT_EQ(events[0].second, nlohmann::json({{"capability", name},
                                                {"state", "granted"},
                                                {"required_permission", nullptr},
                                                {"backend", nullptr},
                                                {"recovery", "none"},
                                                {"diagnostic_code", nullptr},
                                                {"after_settings", after}}));
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "capture access request completed");
  }
}

}  // namespace
