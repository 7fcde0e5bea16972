#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "i18n/i18n.h"
#include "kit/fake_shortcut_tray.h"
#include "kit/files.h"
#include "record/record.h"
#include "resource/screen/limits.h"
#include "telemetry/telemetry.h"

namespace plugin::extension::native {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::make_host;
using test_support::Services;
using Events = std::vector<event::test_support::EmittedEvent>;

// The process-wide capture values as they were, put back after the test.
class CaptureValuesGuard {
 public:
  ~CaptureValuesGuard() {
    screen::CAPTURE_SAMPLING_CONFIG_LOCKED.store(locked_);
    screen::CAPTURE_MAX_PIXELS.store(max_pixels_);
    screen::CAPTURE_FPS.store(fps_);
  }

 private:
  bool locked_ = screen::CAPTURE_SAMPLING_CONFIG_LOCKED.load();
  std::uint32_t max_pixels_ = screen::CAPTURE_MAX_PIXELS.load();
  std::uint8_t fps_ = screen::CAPTURE_FPS.load();
};

// One call and what it must give: the reply, or the error.
struct Case {
  std::string method;
  json args;
  std::optional<json> reply;  // none: fails with `error`
  std::string error;
};

class NativeSettings : public ::testing::Test {
 protected:
  ~NativeSettings() override { services.profile.release_devices(); }

  // The host over the services as they are now (a test may first replace the controller).
  NativeExtensionHost& host() {
    if (!host_) host_ = make_host("ext.native", services);
    return *host_;
  }

  void expect(const Case& c) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    const auto result = host().call_json(c.method, c.args);
    if (c.reply) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.reply);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error(), c.error);
    }
  }

  fs::path core_json() { return services.profile.profile() / "core.json"; }

  CaptureValuesGuard capture_values;
  Services services;
  std::unique_ptr<NativeExtensionHost> host_;
};

TEST_F(NativeSettings, CaptureGettersReportTheValuesInEffect) {
  struct Values {
    const char* name;
    bool locked;
    std::uint32_t max_pixels;
    std::uint8_t fps;
    json config;
  };
  const Values values[] = {
      {"stored values", false, 14400, 45,
       {{"fps", 45}, {"maxPixels", 14400}, {"method", "native"}, {"samplingLocked", false}}},
      {"locked, whatever was stored", true, 518400, 60,
       {{"fps", 30}, {"maxPixels", 2304}, {"method", "native"}, {"samplingLocked", true}}},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    screen::CAPTURE_MAX_PIXELS.store(v.max_pixels);
    screen::CAPTURE_FPS.store(v.fps);
    screen::CAPTURE_SAMPLING_CONFIG_LOCKED.store(v.locked);
    for (const auto& c : std::vector<Case>{
             {"get_capture_config", nullptr, v.config, ""},
             {"get_capture_max_pixels", json::object(), v.config["maxPixels"], ""},
             {"get_capture_fps", json::array(), v.config["fps"], ""},
             {"get_capture_method", nullptr, "native", ""},
         }) {
      expect(c);
    }
  }
  EXPECT_FALSE(fs::exists(core_json()));
}

TEST_F(NativeSettings, LocaleChangesTheServicesLanguageAndIsAnnouncedAsGiven) {
  const auto language_before = i18n::current_locale();
  struct LocaleCase {
    json args;
    std::optional<std::string> sent;  // none: fails with "missing string field 'locale'"
    std::string language;
  };
  const LocaleCase cases[] = {
      {{{"locale", "zh_Hans"}}, "zh_Hans", "zh-CN"},
      {{{"locale", " zh-Hant "}}, " zh-Hant ", "zh-TW"},
      {{{"locale", ""}}, "", "zh-TW"},
      {{{"locale", 5}}, std::nullopt, "zh-TW"},
      {json::object(), std::nullopt, "zh-TW"},
      {nullptr, std::nullopt, "zh-TW"},
  };
  for (const auto& c : cases) {
    const auto events_before = services.broadcaster->events();
    if (c.sent) {
      expect({"set_locale", c.args, nullptr, ""});
      auto events = events_before;
      events.push_back({"locale-changed", {{"locale", *c.sent}}});
      EXPECT_EQ(services.broadcaster->events(), events);
    } else {
      expect({"set_locale", c.args, std::nullopt, "missing string field 'locale'"});
      EXPECT_EQ(services.broadcaster->events(), events_before);
    }
    EXPECT_EQ(i18n::current_locale(), c.language);
  }
  services.broadcaster->fail_with("no listeners today");
  expect({"set_locale", {{"locale", "fr"}}, std::nullopt, "no listeners today"});
  EXPECT_EQ(i18n::current_locale(), "fr");
  i18n::set_current_locale(language_before);
}

TEST_F(NativeSettings, TelemetryFlagStartupStatusAndShortcutsAreRead) {
  telemetry::testing::set_enabled(false);
  expect({"get_telemetry_enabled", nullptr, false, ""});
  telemetry::testing::set_enabled(true);
  expect({"get_telemetry_enabled", nullptr, true, ""});
  telemetry::testing::set_enabled(false);

  api::dto::CoreStartupStatusInfo status;
  status.plugins.state = api::dto::StartupTaskStateInfo::Failed;
  status.plugins.detail = "broken manifest";
  status.extensions.state = api::dto::StartupTaskStateInfo::Running;
  (void)services.startup->with_lock([&](api::dto::CoreStartupStatusInfo& shared) { shared = status; });
  expect({"get_startup_status", nullptr, record::to_value(status), ""});

  expect({"get_shortcuts_config", nullptr, record::to_value(api::dto::ShortcutConfigDto{}.effective()), ""});
}

}  // namespace
}  // namespace plugin::extension::native
