// The plug-in group of the method table against real plug-in directories of a temp profile: small
// fixture plug-ins written by the tests, and packages built by the tests with libzip.

#include "server/method_areas.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/dirs.h"
#include "catalog/import.h"
#include "extension/runtimes/runtimes.h"
#include "kit/fake_program.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "kit/scoped_env.h"
#include "kit/scripted_enumerator.h"
#include "kit/server_state.h"
#include "kit/ws_client.h"
#include "kit/ws_events.h"
#include "kit/ws_server.h"
#include "kit/zip_package.h"
#include "plugin_admin/admin.h"
#include "plugin_admin/file_operations.h"
#include "server/method_table.h"
#include "util/base64.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using api::dto::StartupTaskStateInfo;
using nlohmann::json;

// Drives the plug-in methods through dispatch_method directly, without a socket, against one temp
// profile. Members are built in declaration order, so the private TMPDIR exists before env_ points
// at it. On teardown the variable is restored and that directory removed only after the server
// state parts are gone.
class PluginMethods : public ::testing::Test {
 protected:
  // The steps run in a fixed order. Directories and the plug-in startup state are set up before
  // make_state, and the subscription is taken last. The TMPDIR override has to be in place before
  // any import runs, or sessions would extract into the system temp directory.
  PluginMethods() {
    plugin::register_plugin_runtimes();
    // Import sessions extract into TMPDIR; a private one shows which sessions exist.
    env_.set("TMPDIR", import_tmp_.path().string());
    parts_.manager()->set_hardware_enumerator(std::make_shared<test_support::ScriptedEnumerator>());
    dirs_ = plugin::catalog::PluginDirs::resolve(parts_.config_dir());
    plugin::catalog::import::ensure_plugin_directories(dirs_);
    // Startup is marked Complete so administrative calls are not refused by default. Tests that
    // change it later still see the change in their calls, because the state reads this shared
    // status at call time.
    set_plugins_startup(StartupTaskStateInfo::Complete);
    state_ = parts_.make_state();
    events_ = parts_.broadcaster->subscribe();
  }

  // The returned MethodResult holds either the result JSON or the error message, read through
  // value() and error().
  MethodResult call(std::string_view method, const json& params = json::object()) {
    return dispatch_method(*state_, method, params);
  }

  void set_plugins_startup(StartupTaskStateInfo state) {
    (void)parts_.startup_status->with_lock([&](api::dto::CoreStartupStatusInfo& s) { s.plugins.state = state; });
  }

  // A plug-in in the user plugins directory, as an installation leaves it, and the registries reloaded.
  fs::path install(const std::string& id, const std::string& type) {
    // Controller manifests get a serial match block; effect manifests get none. After writing the
    // plug-in, the registries are reloaded so get_plugins lists it at once.
    const auto dir = plugin::catalog::resolve_plugin_install_dir(dirs_.plugins, id);
    json extra = json::object();
    if (type == "controller") extra["match"] = {{"protocol", "serial"}};
    test_support::write_plugin(dir, test_support::plugin_manifest(id, type, "lua", extra));
    EXPECT_TRUE(plugin::admin::reload_plugins(parts_.config_dir(), false, "test").has_value());
    return dir;
  }

  // On a failed listing this records a test failure and returns an empty list, so later equality
  // checks still run.
  std::vector<std::string> listed_ids(const std::string& kind) {
    auto listing = call("get_plugins");
    EXPECT_TRUE(listing.has_value()) << listing.error();
    std::vector<std::string> ids;
    if (listing) {
      for (const auto& plugin : (*listing)[kind]) ids.push_back(plugin["id"]);
    }
    return ids;
  }

  // An empty read yields null JSON. Tests compare against json() to show that a call stored
  // nothing.
  json plugins_json() const {
    const auto text = test_support::read_file(parts_.config_dir() / "plugins.json");
    return text.empty() ? json() : json::parse(text);
  }

  // Each open import session leaves one entry in the private TMPDIR. A count of 0 therefore means
  // no session is open, and 1 means exactly one.
  std::size_t import_sessions() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(import_tmp_.path()), fs::directory_iterator()));
  }

  // Builds a zip holding a manifest and an entry script under "pkg/", then base64-encodes it, as
  // import_plugin_package expects its data field.
  static std::string package(const std::string& id) {
    return base64::encode(test_support::zip_package({{"pkg/manifest.json", test_support::package_manifest(id)},
                                                     {"pkg/main.lua", "-- entry\n"}}));
  }

  test_support::CleanPluginState clean_;
  test_support::TempDir import_tmp_;
  kit::ScopedEnv env_;
  kit::ServerStateParts parts_;
  plugin::catalog::PluginDirs dirs_;
  SharedServerState state_;
  std::unique_ptr<EventSubscription> events_;
};

// Effect and controller plug-ins are listed under separate keys, so each appears only under its
// own kind. get_plugin_dir returns the user plugins directory as plain text.
TEST_F(PluginMethods, ListsPluginsAndTheirDirectory) {
  install("fx.a", "effect");
  install("ctl.b", "controller");
  EXPECT_EQ(listed_ids("effects"), std::vector<std::string>{"fx.a"});
  EXPECT_EQ(listed_ids("controllers"), std::vector<std::string>{"ctl.b"});
  EXPECT_EQ(call("get_plugin_dir").value(), dirs_.plugins.string());
}

TEST_F(PluginMethods, EnablingIsPersistedAndAnnounced) {
  install("fx.a", "effect");
  struct Case {
    json enabled;  // null: left out
    bool stored;
  };
  // Only a JSON boolean counts; anything else enables.
  for (const auto& [enabled, stored] : std::vector<Case>{
           {false, false}, {json(), true}, {false, false}, {"false", true}, {false, false}, {0, true}, {true, true}}) {
    SCOPED_TRACE(enabled.dump());
    json params = {{"pluginIds", {"fx.a"}}};
    if (!enabled.is_null()) params["enabled"] = enabled;
    ASSERT_TRUE(call("set_effect_plugins_enabled", params).has_value());
    EXPECT_EQ(plugins_json()["effectPlugins"], (json{{"fx.a", stored}}));
    // Every successful enable call publishes at least one "plugins-changed" event. Draining here
    // keeps each iteration's check independent of the one before.
    EXPECT_FALSE(kit::named(kit::drain(*events_), "plugins-changed").empty());
  }
  // The controller and extension kinds store under their own keys in plugins.json. The ids need
  // not belong to installed plug-ins to be recorded.
  ASSERT_TRUE(call("set_controller_plugins_enabled", {{"pluginIds", {"ctl.x"}}, {"enabled", false}}).has_value());
  ASSERT_TRUE(call("set_extension_plugins_enabled", {{"pluginIds", {"ext.x"}}, {"enabled", false}}).has_value());
  EXPECT_EQ(plugins_json()["controllerPlugins"], (json{{"ctl.x", false}}));
  EXPECT_EQ(plugins_json()["extensionPlugins"], (json{{"ext.x", false}}));
}

TEST_F(PluginMethods, PluginIdsMustBeAnArrayOfTexts) {
  // Absent is an empty list.
  EXPECT_TRUE(call("set_controller_plugins_enabled").has_value());
  // These five shapes are a string, null, a number, a mixed array and an object. Each must be
  // refused with a detail after the prefix. install_plugins reports the same prefix although
  // session "s" was never issued, so it checks pluginIds before looking up the session.
  for (const json& ids : {json("a"), json(), json(7), json::array({"a", 1}), json::object()}) {
    SCOPED_TRACE(ids.dump());
    auto refused = call("set_controller_plugins_enabled", {{"pluginIds", ids}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Invalid pluginIds: ")) << refused.error();
    EXPECT_GT(refused.error().size(), std::string_view("Invalid pluginIds: ").size());
    EXPECT_TRUE(call("install_plugins", {{"sessionId", "s"}, {"pluginIds", ids}}).error().starts_with("Invalid pluginIds: "));
  }
  EXPECT_EQ(call("install_plugins", {{"pluginIds", {"a"}}}).error(), "Missing param: sessionId");
}

TEST_F(PluginMethods, AdministrationWaitsForPluginStartup) {
  const std::vector<std::pair<std::string, json>> changes = {
      {"refresh_plugins", json::object()},
      {"set_effect_plugins_enabled", {{"pluginIds", {"fx.a"}}}},
      {"reset_plugin", {{"pluginId", "fx.a"}}},
      {"delete_plugin", {{"pluginId", "fx.a"}}},
  };
  // Both Pending and Running gate all four changing methods with the same text. The check below
  // shows that nothing reached plugins.json while they were gated.
  for (auto startup : {StartupTaskStateInfo::Pending, StartupTaskStateInfo::Running}) {
    set_plugins_startup(startup);
    for (const auto& [method, params] : changes) {
      SCOPED_TRACE(method);
      EXPECT_EQ(call(method, params).error(), plugin::admin::STARTUP_GATE_TEXT);
    }
  }
  EXPECT_EQ(plugins_json(), json());
  // Failed counts like Complete. A failed plug-in startup does not block later administration.
  for (auto startup : {StartupTaskStateInfo::Complete, StartupTaskStateInfo::Failed}) {
    set_plugins_startup(startup);
    auto refreshed = call("refresh_plugins");
    EXPECT_TRUE(refreshed.has_value()) << refreshed.error();
    auto enabled = call("set_effect_plugins_enabled", {{"pluginIds", {"fx.a"}}});
    EXPECT_TRUE(enabled.has_value()) << enabled.error();
  }
}

TEST_F(PluginMethods, ResetAndDelete) {
  // The data directory is resolved separately from the install directory, so reset and delete can
  // remove one without the other.
  const auto data = hashing::resolve_plugin_data_dir(parts_.config_dir(), "fx.a");
  // Reset removes the user's copy; its data only with "resetData" exactly true.
  for (const auto& [reset_data, data_kept] : std::vector<std::pair<json, bool>>{{"true", true}, {true, false}}) {
    SCOPED_TRACE(reset_data.dump());
    const auto dir = install("fx.a", "effect");
    test_support::write_file(data / "state.txt", "x");
    ASSERT_TRUE(call("reset_plugin", {{"pluginId", "fx.a"}, {"resetData", reset_data}}).has_value());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(fs::exists(data / "state.txt"), data_kept);
    EXPECT_TRUE(listed_ids("effects").empty());
  }

  const auto dir = install("fx.a", "effect");
  test_support::write_file(data / "state.txt", "x");
  (void)kit::drain(*events_);
  ASSERT_TRUE(call("delete_plugin", {{"pluginId", "fx.a"}, {"deleteData", true}}).has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(listed_ids("effects").empty());
  EXPECT_EQ(kit::named(kit::drain(*events_), "plugins-changed").size(), 1u);

  // Once the user copy is gone, deleting again is refused with this message instead of succeeding
  // silently.
  EXPECT_EQ(call("delete_plugin", {{"pluginId", "fx.a"}}).error(),
            "Cannot delete non-installed plugin 'fx.a'. Use reset_plugin to clear its data or override.");
  EXPECT_EQ(call("delete_plugin").error(), "Missing param: pluginId");
  // A non-string pluginId is reported as missing, not as having the wrong type.
  EXPECT_EQ(call("reset_plugin", {{"pluginId", 1}}).error(), "Missing param: pluginId");
}

TEST_F(PluginMethods, ImportThenInstallListsThePlugin) {
  // The file name only names the package; a name with "../" is no path.
  auto imported = call("import_plugin_package", {{"fileName", "../../escape.corvaneplugin"}, {"data", package("pkg.fx")}});
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ((*imported)["sourceName"], "escape");
  ASSERT_EQ((*imported)["plugins"].size(), 1u);
  EXPECT_EQ((*imported)["plugins"][0]["id"], "pkg.fx");
  EXPECT_FALSE(fs::exists(import_tmp_.path().parent_path() / "escape"));

  // Installing returns the installed ids and also ends the session, so its extracted entry is gone
  // afterwards.
  auto installed = call("install_plugins", {{"sessionId", (*imported)["sessionId"]}, {"pluginIds", {"pkg.fx"}}});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, json::array({"pkg.fx"}));
  EXPECT_EQ(listed_ids("effects"), std::vector<std::string>{"pkg.fx"});
  EXPECT_EQ(import_sessions(), 0u);
}

// Cancelling returns null and removes the session's entry. A later install with the same id is
// refused and lists nothing.
TEST_F(PluginMethods, ImportThenCancelEndsTheSession) {
  auto imported = call("import_plugin_package", {{"fileName", "p.zip"}, {"data", package("pkg.fx")}});
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(import_sessions(), 1u);
  EXPECT_EQ(call("cancel_plugin_import", {{"sessionId", (*imported)["sessionId"]}}).value(), json());
  EXPECT_EQ(import_sessions(), 0u);
  EXPECT_FALSE(call("install_plugins", {{"sessionId", (*imported)["sessionId"]}, {"pluginIds", {"pkg.fx"}}}).has_value());
  EXPECT_TRUE(listed_ids("effects").empty());
  // An id never issued is no error.
  EXPECT_EQ(call("cancel_plugin_import", {{"sessionId", "never"}}).value(), json());
  EXPECT_EQ(call("cancel_plugin_import").error(), "Missing param: sessionId");
}

TEST_F(PluginMethods, ImportRefusesBadInputWithoutOpeningASession) {
  const std::string good = package("pkg.fx");
  struct Case {
    json params;
    std::string error_prefix;
  };
  // The data cases are a truncated string, a trailing newline, missing padding, non-zero trailing
  // bits, padding in the middle, and the URL-safe alphabet. Each must be refused with a detail
  // after the prefix, and no session may be left open.
  const std::vector<Case> cases = {
      {{{"data", good}}, "Missing param: fileName"},
      {{{"fileName", "p.zip"}}, "Missing param: data"},
      {{{"fileName", "p.zip"}, {"data", good.substr(0, good.size() - 1)}}, "Invalid base64 data: "},
      {{{"fileName", "p.zip"}, {"data", good + "\n"}}, "Invalid base64 data: "},
      {{{"fileName", "p.zip"}, {"data", "QQ"}}, "Invalid base64 data: "},     // padding left out
      {{{"fileName", "p.zip"}, {"data", "QR=="}}, "Invalid base64 data: "},   // trailing bits set
      {{{"fileName", "p.zip"}, {"data", "QQ==QQ=="}}, "Invalid base64 data: "},
      {{{"fileName", "p.zip"}, {"data", "-_8="}}, "Invalid base64 data: "},   // URL alphabet
  };
  for (const auto& [params, prefix] : cases) {
    SCOPED_TRACE(params.dump().substr(0, 80));
    auto refused = call("import_plugin_package", params);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with(prefix)) << refused.error();
    EXPECT_EQ(import_sessions(), 0u);
  }

  // The simple profile refuses before reading anything.
  auto simple = parts_.make_state(profile::RuntimeProfile::Simple);
  EXPECT_EQ(dispatch_method(*simple, "import_plugin_package", json::object()).error(),
            "Plugin package import is disabled in simple mode.");
  EXPECT_EQ(import_sessions(), 0u);
}

TEST_F(PluginMethods, OpenMethodsCreateTheDirectoryAndHandItToXdgOpen) {
  // The plugins directory is removed first, so open_plugin_dir must create it again before handing
  // it over.
  kit::FakeProgram xdg_open("xdg-open");
  fs::remove_all(dirs_.plugins);
  ASSERT_EQ(call("open_plugin_dir").value(), json());
  EXPECT_TRUE(fs::is_directory(dirs_.plugins));
  const auto data = hashing::resolve_plugin_data_dir(parts_.config_dir(), "fx.new");
  ASSERT_EQ(call("open_plugin_data_dir", {{"pluginId", "fx.new"}}).value(), json());
  EXPECT_TRUE(fs::is_directory(data));

  // The two launches may arrive in either order, so both lists are sorted before comparison. Each
  // launch takes the directory path as its single argument.
  auto calls = xdg_open.wait_for_calls(2);
  std::sort(calls.begin(), calls.end());
  std::vector<std::vector<std::string>> expected = {{dirs_.plugins.string()}, {data.string()}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);

  EXPECT_EQ(call("open_plugin_data_dir").error(), "Missing param: pluginId");
  // A file where the directory should be.
  fs::remove_all(dirs_.plugins);
  // A plain file at the plugins path makes directory creation fail, and the error carries this
  // prefix followed by a detail.
  test_support::write_file(dirs_.plugins, "not a directory");
  EXPECT_TRUE(call("open_plugin_dir").error().starts_with("Failed to create plugin dir: "));
}

TEST_F(PluginMethods, PageMessageWithoutExtensionManagerIsDropped) {
  // With no extension manager in the state, a message to any extension id is accepted and dropped
  // with a null result. The data field is optional, but extId is required.
  EXPECT_EQ(call("ext_page_send", {{"extId", "ext.none"}, {"data", {{"x", 1}}}}).value(), json());
  EXPECT_EQ(call("ext_page_send", {{"extId", "ext.none"}}).value(), json());
  EXPECT_EQ(call("ext_page_send", {{"data", 1}}).error(), "Missing param: extId");
}

TEST_F(PluginMethods, AnswersOverTheWebSocket) {
  install("fx.a", "effect");
  // The real loopback server runs over the same state. It is used to check that a method's result
  // and its error both reach the client as JSON-RPC replies.
  kit::LoopbackServer server(state_);
  auto connected = kit::WsTestClient::connect(server.port());
  ASSERT_TRUE(connected) << connected.error();
  auto& client = **connected;
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":1,"method":"get_plugins"})"));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  auto parsed = json::parse(*reply);
  EXPECT_EQ(parsed["result"]["effects"][0]["id"], "fx.a") << *reply;
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":2,"method":"set_effect_plugins_enabled","params":{"pluginIds":"a"}})"));
  reply = client.read();
  ASSERT_TRUE(reply);
  parsed = json::parse(*reply);
  // Over the socket, a handler's error becomes code -1 with the handler's message unchanged.
  EXPECT_EQ(parsed["error"]["code"], -1);
  EXPECT_TRUE(parsed["error"]["message"].get<std::string>().starts_with("Invalid pluginIds: ")) << *reply;
}

}  // namespace
}  // namespace server
