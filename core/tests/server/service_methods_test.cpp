// The service group of the method table: member account against a loopback member service,
// telemetry consent, UI error reports, language, shortcuts and the service's own information.

#include "server/service_methods.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/http_server.h"
#include "kit/scoped_env.h"
#include "kit/server_state.h"
#include "kit/ws_client.h"
#include "kit/ws_events.h"
#include "kit/ws_server.h"
#include "member_auth/member_api.h"
#include "member_auth/service.h"
#include "server/method_table.h"
#include "telemetry_events/lifecycle/lifecycle.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kit::drain;
using kit::named;

// Exercises the service group's method handlers the way the server runs them, by passing a method
// name and JSON params to dispatch_method with a shared state built by the fixture. The fixture
// points the member API base URL variable at a loopback HTTP server, so sign-in calls reach canned
// replies. It also subscribes to the broadcaster, so each test can drain the events its calls
// produced and filter them by name. The exception-report tests call
// handler::read_frontend_exception_report directly, with no state. USER is the user object
// embedded in the completed sign-in status reply.
const std::string USER = R"({"id":7,"username":"ann","email":"ann@example.org","avatarUrl":null,)"
                         R"("isAdmin":false,"vipExpiresAt":null,"createdAt":"2024-01-01"})";

class ServiceMethods : public ::testing::Test {
 protected:
  // Exports the loopback server's URL before building the member auth service and the state. It
  // then subscribes, so events from every later call are queued for drain.
  ServiceMethods() {
    env_.set(std::string(member_auth::MEMBER_API_BASE_URL_ENV), member_service_.base_url());
    parts_.member_auth = std::make_shared<member_auth::MemberAuthService>(parts_.shared_config_dir());
    state_ = parts_.make_state();
    events_ = parts_.broadcaster->subscribe();
  }

  // Params default to an empty object, so a call with no params reaches each handler's own
  // missing-param check.
  MethodResult call(std::string_view method, const json& params = json::object()) {
    return dispatch_method(*state_, method, params);
  }

  // Members are destroyed in reverse order, so the subscription and the state go before the parts
  // and the loopback server.
  kit::HttpServer member_service_;
  kit::ScopedEnv env_;
  kit::ServerStateParts parts_;
  SharedServerState state_;
  std::unique_ptr<EventSubscription> events_;
};

TEST_F(ServiceMethods, MemberSignInIsAnnouncedOnlyWhenItCompletesAndSignOutAlways) {
  // Reading the state twice must not announce anything. The check at the end of this block expects
  // no member-auth-changed event.
  auto state = call("member_auth_get_state");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ((*state)["authenticated"], false);
  EXPECT_TRUE(call("member_auth_get_state").has_value());
  EXPECT_TRUE(named(drain(*events_), "member-auth-changed").empty());

  // A standing reply served for every init request. start_login returns the authRequestId it
  // carries.
  member_service_.on("POST", "/api/app/auth/init",
                     {200, R"({"authRequestId":"r1","authUrl":"https://member.example/login","expiresIn":600})"});
  auto started = call("member_auth_start_login", {{"language", "en-US"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["authRequestId"], "r1");

  // A poll with no authRequestId is refused by name.
  EXPECT_EQ(call("member_auth_poll_login").error(), "Missing param: authRequestId");
  // once serves this reply a single time, so the next poll gets the completed reply registered
  // below.
  member_service_.once("GET", "/api/app/auth/status", {200, R"({"status":"pending","message":"waiting"})"});
  auto pending = call("member_auth_poll_login", {{"authRequestId", "r1"}});
  ASSERT_TRUE(pending.has_value()) << pending.error();
  EXPECT_EQ((*pending)["status"], "pending");
  // A pending poll announces nothing.
  EXPECT_TRUE(named(drain(*events_), "member-auth-changed").empty());

  member_service_.once("GET", "/api/app/auth/status",
                       {200, R"({"status":"completed","clientToken":"tok","user":)" + USER +
                                 R"(,"expiresAt":4102444800})"});
  auto completed = call("member_auth_poll_login", {{"authRequestId", "r1"}});
  ASSERT_TRUE(completed.has_value()) << completed.error();
  // Only the completed poll announces. The single event's data equals the state returned in the
  // poll reply.
  auto announced = named(drain(*events_), "member-auth-changed");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["data"]["authenticated"], true);
  EXPECT_EQ(announced[0]["data"], (*completed)["state"]);

  // Sign-out is announced every time, signed in or not.
  for (int i = 0; i < 2; ++i) {
    // The second iteration logs out while already signed out, and still succeeds.
    auto out = call("member_auth_logout");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ((*out)["authenticated"], false);
  }
  // One event per logout, so two in all.
  EXPECT_EQ(named(drain(*events_), "member-auth-changed").size(), 2u);
}

TEST_F(ServiceMethods, AnotherClientIsAnsweredWhileOneWaitsForTheMemberService) {
  // The gate holds the init reply until it is opened. The first client's start_login stays blocked
  // on the member service meanwhile.
  auto gate = std::make_shared<kit::HttpServer::Gate>();
  member_service_.on("POST", "/api/app/auth/init",
                     {.body = R"({"authRequestId":"r1","authUrl":"https://member.example/login","expiresIn":600})",
                      .gate = gate});
  kit::LoopbackServer server(state_);
  auto waiting = kit::WsTestClient::connect(server.port());
  auto other = kit::WsTestClient::connect(server.port());
  ASSERT_TRUE(waiting && other);

  ASSERT_TRUE((*waiting)->send(R"({"jsonrpc":"2.0","id":1,"method":"member_auth_start_login"})"));
  // Sent while the other request is still held. A reply arriving here shows one client's wait does
  // not stall the others.
  ASSERT_TRUE((*other)->send(R"({"jsonrpc":"2.0","id":2,"method":"get_runtime_profile"})"));
  auto reply = (*other)->read();
  ASSERT_TRUE(reply.has_value());
  // "advanced" is the fixture state's default profile, as ServiceInformation also checks.
  EXPECT_EQ(json::parse(*reply)["result"], "advanced");

  // Releases the held init reply, so the waiting client finally gets its answer.
  gate->open();
  auto held = (*waiting)->read();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(json::parse(*held)["result"]["authRequestId"], "r1");
}

TEST_F(ServiceMethods, TelemetryConsentIsStoredAndReadBack) {
  // The string "true" is refused with the same message as an absent value. enabled must be a JSON
  // boolean.
  EXPECT_EQ(call("set_telemetry_enabled", {{"enabled", "true"}}).error(), "Missing param: enabled");
  EXPECT_EQ(call("set_telemetry_enabled").error(), "Missing param: enabled");
  // Choosing false still records that a decision was made.
  ASSERT_TRUE(call("set_telemetry_enabled", {{"enabled", false}}).has_value());

  auto status = call("get_telemetry_status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["enabled"], false);
  EXPECT_EQ((*status)["consentDecided"], true);
  // The handler's reply matches telemetry::status read from the shared config dir. It therefore
  // reports what was stored in telemetry.json.
  EXPECT_EQ(*status, telemetry::status(parts_.shared_config_dir()));
  EXPECT_TRUE(fs::exists(parts_.shared_config_dir() / "telemetry.json"));
  // get_telemetry_enabled answers with a bare boolean, not an object.
  EXPECT_EQ(call("get_telemetry_enabled").value(), false);
}

TEST(FrontendExceptionReport, ParamsAreCheckedInOrderAndCappedWithoutSplittingCharacters) {
  struct Case {
    json params;
    std::string error;
  };
  // Checks run in this order: a missing or non-string kind, then the kind's value, then the
  // message. The kind match is case-sensitive, and a null message counts as missing.
  const Case failures[] = {
      {json::object(), "Missing param: kind"},
      {{{"kind", 1}}, "Missing param: kind"},
      {{{"kind", "Window_Error"}, {"message", "m"}}, "Param 'kind' has an unsupported value"},
      {{{"kind", "window_error"}}, "Missing param: message"},
      {{{"kind", "react_caught"}, {"message", nullptr}}, "Missing param: message"},
  };
  for (const auto& [params, error] : failures) {
    auto report = handler::read_frontend_exception_report(params, profile::RuntimeProfile::Advanced);
    ASSERT_FALSE(report.has_value()) << params;
    EXPECT_EQ(report.error(), error) << params;
  }

  // 4095 ASCII bytes then a two-byte character: the cut at 4096 drops the whole character.
  const std::string message = std::string(4095, 'm') + "\xC3\xA9" + std::string(900, 'x');
  // errorName is capped at 128 bytes. A non-string stackTrace is dropped rather than refused. The
  // profile argument is copied into the report.
  auto report = handler::read_frontend_exception_report(
      {{"kind", "unhandled_rejection"},
       {"message", message},
       {"errorName", std::string(200, 'E')},
       {"stackTrace", 5},
       {"location", "app.js:1"}},
      profile::RuntimeProfile::Simple);
  ASSERT_TRUE(report.has_value()) << report.error();
  // The 900 bytes after the two-byte character fall past the cap too, so only the 4095 ASCII bytes
  // remain.
  EXPECT_EQ(report->message, std::string(4095, 'm'));
  EXPECT_EQ(report->error_name, std::string(128, 'E'));
  EXPECT_EQ(report->stack_trace, std::nullopt);
  EXPECT_EQ(report->location, "app.js:1");
  EXPECT_EQ(report->runtime_profile, profile::RuntimeProfile::Simple);
}

TEST(FrontendExceptionReport, StackChunkIdsKeepTheFirst32WellFormedEntriesInKeyOrder) {
  json ids = json::object();
  // 40 keys, k00 to k39. nlohmann's default object keeps keys sorted, so "k00" sorts before "k01"
  // and "" sorts first.
  for (int i = 0; i < 40; ++i) ids[fmt::format("k{:02}", i)] = fmt::format("chunk-{}_ok", i);
  ids["k00"] = "has.dot";   // skipped, does not count
  ids["k01"] = "has space";  // skipped
  ids["k02"] = 7;            // skipped
  // A 129-character value is skipped like the malformed ones above.
  ids["k03"] = std::string(129, 'a');
  ids[""] = "empty-key";
  auto report = handler::read_frontend_exception_report(
      {{"kind", "window_error"}, {"message", "m"}, {"stackChunkIds", ids}}, profile::RuntimeProfile::Advanced);
  ASSERT_TRUE(report.has_value());
  // The empty key and k00 to k03 are skipped and do not count. That leaves k04 onward, and 32 kept
  // entries end at k35 (4 + 32 = 36 keys, k00 through k35).
  ASSERT_EQ(report->stack_chunk_ids.size(), 32u);
  EXPECT_EQ(report->stack_chunk_ids.begin()->first, "k04");
  EXPECT_EQ(report->stack_chunk_ids.rbegin()->first, "k35");

  auto not_an_object = handler::read_frontend_exception_report(
      {{"kind", "window_error"}, {"message", "m"}, {"stackChunkIds", json::array({"a"})}},
      profile::RuntimeProfile::Advanced);
  // A non-object stackChunkIds is not an error. It just yields no chunk ids.
  EXPECT_TRUE(not_an_object->stack_chunk_ids.empty());
}

TEST(FrontendExceptionReport, ReportIdsInEveryStandardFormReadAsOneUuid) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    json value;
    std::optional<std::string> expected;
  };
  // Uppercase, hyphenless, braced and urn:uuid: forms (with either case of the prefix) all
  // normalize to the lowercase hyphenated form. These are refused: a too-short id, an unmatched
  // brace, trailing spaces (not trimmed) and a non-string.
  const Case cases[] = {
      {id, id},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", id},
      {"0f8fad5bd9cb469fa16570867728950e", id},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", id},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", id},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", id},
      {"not-a-uuid", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {id + std::string(40, ' '), std::nullopt},
      {42, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    auto report = handler::read_frontend_exception_report(
        {{"kind", "window_error"}, {"message", "m"}, {"reportId", value}}, profile::RuntimeProfile::Advanced);
    ASSERT_TRUE(report.has_value());
    // A bad reportId never fails the report. Only report_id is left empty.
    EXPECT_EQ(report->report_id, expected) << value;
  }
}

TEST_F(ServiceMethods, AReportWithoutTelemetryIsDisabled) {
  // The fixture never enables telemetry, so the report is accepted but answered as disabled.
  auto reply = call("report_frontend_exception", {{"kind", "react_uncaught"}, {"message", "boom"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (json{{"disposition", "disabled"}}));
}

TEST_F(ServiceMethods, SetLocaleChangesTheLanguageAndAnnouncesTheTextAsSent) {
  const auto before = i18n::current_locale();
  // A non-string locale counts as missing.
  EXPECT_EQ(call("set_locale", {{"locale", 5}}).error(), "Missing param: locale");
  ASSERT_TRUE(call("set_locale", {{"locale", " zh_Hans "}}).has_value());
  // The text is trimmed and mapped to a supported locale, here "zh-CN".
  EXPECT_EQ(i18n::current_locale(), "zh-CN");
  auto changed = named(drain(*events_), "locale-changed");
  ASSERT_EQ(changed.size(), 1u);
  // The event carries the locale exactly as sent, spaces included, not the mapped one.
  EXPECT_EQ(changed[0]["data"], (json{{"locale", " zh_Hans "}}));
  // The current locale is process-wide, so it is restored for the tests that follow.
  i18n::set_current_locale(before);
}

TEST_F(ServiceMethods, ShortcutsAreReadValidatedSavedAndReturnedAsPutInForce) {
  // A tray thread that registers whatever it is sent; it ends once the controller is gone.
  auto [controller, requests] = shortcut::ShortcutController::create();
  // Answers every request with success until recv yields nothing.
  std::jthread tray([requests = std::move(requests)]() mutable {
    while (auto request = requests.recv()) (void)std::move(request->reply).send({});
  });
  parts_.shortcuts = std::move(controller);
  // Rebuilt so the state holds the new controller.
  state_ = parts_.make_state();
  // The jthread joins when destroyed, and locals are destroyed in reverse order. This guard is
  // declared after tray, so it runs first and drops the state and controller. That lets recv
  // return empty and the tray loop end, so the join can finish.
  struct ReleaseController {
    SharedServerState& state;
    std::shared_ptr<shortcut::ShortcutController>& shortcuts;
    ~ReleaseController() {
      state.reset();
      shortcuts.reset();
    }
  } release{state_, parts_.shortcuts};

  auto current = call("get_shortcuts_config");
  ASSERT_TRUE(current.has_value()) << current.error();
  // The reply is the controller's snapshot serialized by record::to_value.
  EXPECT_EQ(*current, record::to_value(parts_.shortcuts->snapshot()));

  EXPECT_EQ(call("set_shortcuts_config").error(), "Missing param: config");
  // A non-array bindings value fails validation with a prefixed message. Nothing is written to
  // core.json.
  auto invalid = call("set_shortcuts_config", {{"config", {{"bindings", 5}}}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("Invalid shortcuts config: ")) << invalid.error();
  EXPECT_FALSE(fs::exists(parts_.config_dir() / "core.json"));

  // One binding sent; the controller puts the defaults of the other actions in force beside it.
  ASSERT_GT((*current)["bindings"].size(), 1u);
  const json action = (*current)["bindings"][0]["action"];
  const json config = {{"bindings", json::array({{{"action", action}, {"accelerator", "Ctrl+Alt+F9"}}})}};
  auto effective = call("set_shortcuts_config", {{"config", config}});
  ASSERT_TRUE(effective.has_value()) << effective.error();
  EXPECT_EQ(*effective, record::to_value(parts_.shortcuts->snapshot()));
  // The reply lists as many bindings as before. The one sent stands first, as given.
  EXPECT_EQ((*effective)["bindings"].size(), (*current)["bindings"].size());
  EXPECT_EQ((*effective)["bindings"][0], config["bindings"][0]);
  // The shortcuts section saved in core.json equals the effective config returned.
  EXPECT_EQ(json::parse(test_support::read_file(parts_.config_dir() / "core.json"))["shortcuts"], *effective);
}

TEST_F(ServiceMethods, ServiceInformation) {
  EXPECT_EQ(call("get_runtime_profile").value(), "advanced");
  // A state built with the Simple profile answers "simple".
  EXPECT_EQ(dispatch_method(*parts_.make_state(profile::RuntimeProfile::Simple), "get_runtime_profile", {}).value(),
            "simple");

  api::dto::CoreStartupStatusInfo running;
  running.plugins.state = api::dto::StartupTaskStateInfo::Running;
  running.plugins.detail = "loading";
  (void)parts_.startup_status->with_lock([&](api::dto::CoreStartupStatusInfo& status) { status = running; });
  auto status = call("get_startup_status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, record::to_value(running));

  EXPECT_EQ(call("get_core_config_dir").value(), parts_.config_dir().string());
  auto info = call("get_system_info");
  ASSERT_TRUE(info.has_value()) << info.error();
  // Only the reply's shape is checked, since its contents depend on the machine.
  EXPECT_TRUE(info->is_object());
}

TEST_F(ServiceMethods, OpenCoreConfigDirCreatesTheDirectoryAndHandsItToXdgOpen) {
  test_support::TempDir bin;
  const auto record = bin.path() / "opened";
  {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  }
  // owner_all makes the script executable. PATH then finds it before any system opener.
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  env_.set("PATH", bin.path().string() + ":/usr/bin:/bin");

  // Removing the directory shows the handler creates it before opening it.
  fs::remove_all(parts_.config_dir());
  ASSERT_TRUE(call("open_core_config_dir").has_value());
  EXPECT_TRUE(fs::is_directory(parts_.config_dir()));
  // Waits until the script has written, since the call may return before the opener runs.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(record) && !test_support::read_file(record).empty(); }));
  EXPECT_EQ(test_support::read_file(record), parts_.config_dir().string() + "\n");

  // PATH now names only a missing directory, so no opener can be found and the call fails.
  env_.set("PATH", bin.path().string() + "/none");
  auto failed = call("open_core_config_dir");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to open directory: ")) << failed.error();
}

}  // namespace
}  // namespace server
