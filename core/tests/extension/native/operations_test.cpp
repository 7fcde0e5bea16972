/*
 * Tests a native extension host by calling its methods by name with JSON arguments and checking
 * the reply or error text and the events it broadcasts. Each Case holds one call and its expected
 * result, and run_cases runs every case on its own Services and host, with the given permissions.
 * The remaining tests build a single host and check that alias method names give equal replies.
 * Every test calls release_devices on its Services at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extension/native/harness.h"
#include "extension/native/host.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using test_support::make_host;
using test_support::Services;
using Events = std::vector<event::test_support::EmittedEvent>;

// One expected call: the method name, its arguments as JSON text, and the expected outcome; a
// reply built from nullptr expects a successful JSON null reply, not a failure.
struct Case {
  const char *method;
  const char *args;
  std::optional<json> reply;  // none: the call fails with `error`
  // Compared only when reply is empty; ignored for successful calls.
  std::string error;
  // The exact events the broadcaster must hold after the call, in order; an empty list expects
  // that nothing was sent, including on failure.
  Events events;
};

// Builds the {"raw": ...} shape that expected notification titles and descriptions take, so
// text("") is an empty title.
json text(const std::string &raw) { return json{{"raw", raw}}; }

// Builds an expected notification payload; the id key is left out entirely when id is nullopt, as
// for oneshot notifications.
json notification(const char *type, std::optional<std::string> id, json title, json description, const char *level) {
  json payload = {
      {"type", type}, {"title", std::move(title)}, {"description", std::move(description)}, {"level", level}};
  if (id) payload["id"] = *id;
  return payload;
}

// Runs each case on a fresh broadcaster and compares the reply or error and the
// events it sent.
void run_cases(const std::vector<Case> &cases, const std::vector<std::string> &permissions) {
  for (const auto &c : cases) {
    Services services;
    auto host = make_host("ext.native", services, permissions);
    // Arguments are parsed from text, so "null" passes a JSON null rather than an empty object.
    const auto result = host->call_json(c.method, json::parse(c.args));
    if (c.reply) {
      ASSERT_TRUE(result.has_value()) << c.method << " " << c.args << ": " << result.error();
      EXPECT_EQ(*result, *c.reply) << c.method << " " << c.args;
    } else {
      ASSERT_FALSE(result.has_value()) << c.method << " " << c.args;
      EXPECT_EQ(result.error(), c.error) << c.method << " " << c.args;
    }
    // Checked for every case, so a failing call that still broadcast something fails the test.
    EXPECT_EQ(services.broadcaster->events(), c.events) << c.method << " " << c.args;
    services.profile.release_devices();
  }
}

// A null title becomes an empty text, a non-string level falls back to info, and {name} in a raw
// title is filled from args. A persistent id is kept untrimmed, and a non-string id is reported as
// missing. Dismissing an id that was never shown still broadcasts.
TEST(NativeNotifications, PayloadsDefaultsAndArgumentErrors) {
  const std::vector<Case> cases = {
      {"notify",
       R"({"title":"hello"})",
       nullptr,
       "",
       {{"notification", notification("oneshot", std::nullopt, text("hello"), text(""), "info")}}},
      {"notify",
       R"({"title":null,"description":"d","level":"warning"})",
       nullptr,
       "",
       {{"notification", notification("oneshot", std::nullopt, text(""), text("d"), "warning")}}},
      {"notify",
       R"({"title":"t","level":3})",
       nullptr,
       "",
       {{"notification", notification("oneshot", std::nullopt, text("t"), text(""), "info")}}},
      {"notify",
       R"({"title":{"raw":"Hi {name}","args":{"name":"Ann"}}})",
       nullptr,
       "",
       {{"notification", notification("oneshot", std::nullopt, text("Hi Ann"), text(""), "info")}}},
      {"notify", R"({})", std::nullopt, "Missing field: title", {}},
      {"notify", R"(null)", std::nullopt, "Missing field: title", {}},
      {"notify_persistent",
       R"({"id":"n1","title":"t","level":"warning"})",
       nullptr,
       "",
       {{"notification", notification("persistent", "n1", text("t"), text(""), "warning")}}},
      {"notify_persistent",
       R"({"id":" n1 ","title":"t"})",
       nullptr,
       "",
       {{"notification", notification("persistent", " n1 ", text("t"), text(""), "info")}}},
      {"notify_persistent", R"({"id":"n1"})", std::nullopt, "Missing field: title", {}},
      {"notify_persistent", R"({"title":"t"})", std::nullopt, "missing string field 'id'", {}},
      {"notify_persistent", R"({"id":7,"title":"t"})", std::nullopt, "missing string field 'id'", {}},
      {"dismiss_persistent",
       R"({"id":"never-shown"})",
       nullptr,
       "",
       {{"notification-dismiss", {{"id", "never-shown"}}}}},
      {"dismiss_persistent", R"({})", std::nullopt, "missing string field 'id'", {}},
  };
  // No permissions are granted, so none of these notification methods needs one.
  run_cases(cases, {});
}

// With only system:process, listing gives just that topic's row. A known topic without its
// permission fails on the permission, while a differently cased name fails as unknown even though
// the permission is held. Media calls fail on the permission before their arguments are looked at.
TEST(NativeMediaAndSystemState, TopicsPermissionsAndErrorsInTheirOrder) {
  const json process_row = {{"id", "process"}, {"permission", "system:process"}, {"supported", false}};
  const std::vector<Case> with_process = {
      {"list_system_state_topics", "null", json::array({process_row}), "", {}},
      {"get_system_state", R"({"topic":"window_focus"})", std::nullopt, "missing permission 'system:window-focus'", {}},
      {"get_system_state", R"({"topic":"Process"})", std::nullopt, "unknown system state topic 'Process'", {}},
      {"get_system_state", R"({})", std::nullopt, "missing string field 'topic'", {}},
      {"get_media_session", R"({})", std::nullopt, "missing media:session permission", {}},
      {"get_current_media", R"({"max_edge":0})", std::nullopt, "missing media:session permission", {}},
  };
  run_cases(with_process, {"system:process"});

  // With only media:session, the topic list is empty. Both media methods return null, even with a
  // max_edge of 0 or -5.
  const std::vector<Case> with_media = {
      {"list_system_state_topics", "{}", json::array(), "", {}},
      {"get_system_state", R"({"topic":"process"})", std::nullopt, "missing permission 'system:process'", {}},
      {"get_system_state", R"({"topic":"Process"})", std::nullopt, "unknown system state topic 'Process'", {}},
      {"get_media_session", R"({})", nullptr, "", {}},
      {"get_current_media", R"({"max_edge":0})", nullptr, "", {}},
      {"get_media_session", R"({"max_edge":-5})", nullptr, "", {}},
  };
  run_cases(with_media, {"media:session"});
}

TEST(NativeMediaAndSystemState, AHeldTopicGivesItsSnapshot) {
  Services services;
  auto host = make_host("ext.native", services, {"system:process"});
  // The snapshot's supported flag matches the false shown in the listed row for this topic.
  const auto snapshot = host->call_json("get_system_state", json{{"topic", "process"}});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->at("supported"), false);
  services.profile.release_devices();
}

TEST(NativeBasics, PermissionAliasesAndPageMessages) {
  const std::string missing_info = "missing permission 'system:info'";
  // All three system aliases fail with the same permission message. page_emit broadcasts its
  // arguments unchanged, including null, under an event named after the calling extension.
  // ext_page_send checks ext_id first: a non-string ext_id fails even beside a valid extId.
  const std::vector<Case> cases = {
      {"system", "null", std::nullopt, missing_info, {}},
      {"system.info", "{}", std::nullopt, missing_info, {}},
      {"get_system_info", "{}", std::nullopt, missing_info, {}},
      {"page_emit", R"({"a":1})", nullptr, "", {{"ext-page-message:ext.native", {{"a", 1}}}}},
      {"page_emit", "null", nullptr, "", {{"ext-page-message:ext.native", nullptr}}},
      {"ext_page_send", R"({"ext_id":7,"extId":"ext.other"})", std::nullopt, "missing string field 'ext_id'", {}},
      {"ext_page_send", R"({"extId":7})", std::nullopt, "missing string field 'extId'", {}},
      {"ext_page_send", R"({})", std::nullopt, "missing string field 'ext_id'", {}},
      // The harness has no extension manager.
      {"ext_page_send", R"({"extId":"ext.other"})", std::nullopt, "extension manager is unavailable", {}},
      {"ext_page_send", R"({"ext_id":"ext.other","data":[1]})", std::nullopt, "extension manager is unavailable", {}},
  };
  run_cases(cases, {});
}

TEST(NativeBasics, SystemReportFactsAndDirectories) {
  Services services;
  // The directory name holds a backslash, so the resource_dir check below can see whether one
  // reaches the reply.
  const std::filesystem::path dir = services.profile.profile() / "plug\\in";
  auto host = make_host("ext.native", services, {"system:info"}, dir);
  const auto report = host->call_json("system", json(nullptr));
  ASSERT_TRUE(report.has_value()) << report.error();
  // The alias names must give a reply equal to the one from system.
  EXPECT_EQ(host->call_json("get_system_info", json::object()), report);
  EXPECT_EQ(host->call_json("system.info", json::object()), report);

  const auto facts = host->call_json("plugin.info", json(nullptr));
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->at("id"), "ext.native");
  EXPECT_EQ(facts->at("type"), "extension");
  EXPECT_TRUE(facts->contains("language"));
  // The plugin facts include a language key but no repository key for this host.
  EXPECT_FALSE(facts->contains("repository"));

  const auto resources = host->call_json("resource_dir", json(nullptr));
  ASSERT_TRUE(resources.has_value());
  // The reply string must hold no backslash, although the path it was built from has one.
  EXPECT_EQ(resources->get<std::string>().find('\\'), std::string::npos) << *resources;
  EXPECT_EQ(host->call_json("plugin.resource_dir", json(nullptr)), resources);

  const auto data = host->call_json("data_dir", json(nullptr));
  ASSERT_TRUE(data.has_value());
  // data_dir must name a directory that already exists on disk when the call returns.
  EXPECT_TRUE(std::filesystem::is_directory(data->get<std::string>())) << *data;
  EXPECT_EQ(host->call_json("plugin.data_dir", json(nullptr)), data);
  services.profile.release_devices();
}

}  // namespace
}  // namespace plugin::extension::native
