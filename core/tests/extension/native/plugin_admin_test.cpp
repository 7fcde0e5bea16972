// Plug-in administration from a native extension: the argument readers of each method, the
// start-up gate, the simple profile, a package from import to reset, the directories, and the C
// fixture refreshing the plug-ins from a callback and coming back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/dirs.h"
#include "catalog/import.h"
#include "extension/native/dispatch/method_table.h"
#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "kit/scripted_enumerator.h"
#include "kit/zip_package.h"
#include "plugin/runtime/lists.h"
#include "plugin_admin/admin.h"
#include "plugin_admin/extension_access.h"
#include "plugin_admin/file_operations.h"
#include "util/base64.h"
#include "util/hashing.h"

namespace plugin::extension::native {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Services;
using Lines = std::vector<std::string>;

// The exact refusal every changing administration method returns while the plug-ins' start-up task
// is not complete, whatever its arguments.
constexpr const char* GATE = "Plugin initialization is still in progress. Please wait a moment and try again.";

// The fixture builds one extension manager over a test profile, with plug-in administration and a
// start-up status the tests can change. call, reply and error share one host, made on first use; a
// test swaps in another host to change simple mode or the lighting manager.
class NativePluginAdmin : public ::testing::Test {
 protected:
  NativePluginAdmin() {
    // Lua effects count as a supported runtime, so imported packages register their effects. The
    // factory always fails, so no effect is ever made.
    runtimes.effect(catalog::PluginRuntime::Lua, [](catalog::EffectPluginMetadata)
                        -> std::expected<std::unique_ptr<interface::Effect>, std::string> {
      return std::unexpected(std::string("not made in these tests"));
    });
    services.profile.manager()->set_hardware_enumerator(machine);
    // The plug-in directories exist before each test; the directory test removes them to show
    // which methods create them again.
    catalog::import::ensure_plugin_directories(dirs);
    // The manager and every host share this one status object, so a later set_startup reaches them
    // without rebuilding anything.
    set_startup(api::dto::StartupTaskStateInfo::Complete);
    extensions = ExtensionManager::create(services.profile.manager(), services.broadcaster, services.locks(),
                                          std::make_shared<shortcut::ShortcutController>(), startup, false);
    extensions->set_stop_wait(std::chrono::seconds(5));
    extensions->set_plugin_admin(admin::extension_admin_access());
  }
  // Stops every extension still running, such as the refresher's second instance, before the
  // services are torn down.
  ~NativePluginAdmin() override { extensions->stop_all(); }

  // Changes only the plug-ins' start-up state, under the status lock; the lock call's result is
  // discarded.
  void set_startup(api::dto::StartupTaskStateInfo state) {
    (void)startup->with_lock([&](api::dto::CoreStartupStatusInfo& status) { status.plugins.state = state; });
  }

  // A host context as the extension thread builds it, with the administration.
  std::unique_ptr<NativeExtensionHost> make_host(bool simple_mode = false,
                                                 std::shared_ptr<manager::LightingManager> lighting = nullptr) {
    // The host gets the event and stop receivers and both frame ends. The event and stop senders
    // are dropped at the end of this function, as these tests only make direct calls.
    auto [event_tx, event_rx] = util::channel::bounded<ExtensionEvent>(4);
    auto [frame_tx, frame_rx] = util::channel::rendezvous<FrameDelivery>();
    auto [stop_tx, stop_rx] = util::channel::bounded<std::monostate>(1);
    catalog::ExtensionPluginMetadata plugin;
    plugin.common.id = "ext.admin";
    // lighting defaults to the profile's manager; the directory test passes managers with other
    // configuration paths.
    ExtensionThreadContext context{std::move(plugin),
                                   std::move(event_rx),
                                   std::move(stop_rx),
                                   std::move(frame_tx),
                                   std::move(frame_rx),
                                   lighting ? lighting : services.profile.manager(),
                                   services.broadcaster,
                                   services.locks(),
                                   nullptr,
                                   startup,
                                   extensions,
                                   simple_mode,
                                   admin::extension_admin_access()};
    // Empty handle tables: none of the administration methods here uses a handle.
    return std::make_unique<NativeExtensionHost>(context, HandleTables{});
  }

  MethodResult call(const std::string& method, const std::string& args) {
    // Made lazily, so a host a test assigned earlier is kept. The argument text is parsed, so
    // "null" arrives as JSON null.
    if (!host) host = make_host();
    return host->call_json(method, json::parse(args));
  }
  json reply(const std::string& method, const std::string& args) {
    auto result = call(method, args);
    // On failure the error is recorded and the string "failed" is returned, so later checks fail
    // visibly instead of reading a missing value.
    EXPECT_TRUE(result.has_value()) << method << " " << args << ": " << (result ? "" : result.error());
    return result ? *result : json("failed");
  }
  std::string error(const std::string& method, const std::string& args) {
    auto result = call(method, args);
    EXPECT_FALSE(result.has_value()) << method << " " << args;
    // An unexpected success yields an empty string, which then fails the caller's comparison.
    return result ? std::string() : result.error();
  }

  json plugins_state(const char* kind) const {
    // Reads the profile's plugins.json. Empty text or an absent kind gives null, for example
    // {"a":true} under "extensionPlugins" once "a" is enabled.
    const auto text = ::test_support::read_file(services.profile.profile() / "plugins.json");
    if (text.empty()) return nullptr;
    const auto all = json::parse(text);
    return all.contains(kind) ? all[kind] : json(nullptr);
  }

  // The Base64 text of a package holding one effect.
  static std::string package(const std::string& plugin_id) {
    // A zip with a manifest and an entry script under one folder, Base64-encoded as the import
    // method expects in "data".
    return base64::encode(::test_support::zip_package({
        {"p/manifest.json", ::test_support::package_manifest(plugin_id, "effect")},
        {"p/main.lua", "return {}"},
    }));
  }
  // Imports the package and installs its plug-in; the import reply.
  json import_and_install(const std::string& plugin_id) {
    // The import reply holds the sessionId that the install needs; the install must report exactly
    // this one plug-in as installed.
    const auto session =
        reply("import_plugin_package", json{{"fileName", plugin_id + ".zip"}, {"data", package(plugin_id)}}.dump());
    const auto installed = reply(
        "install_plugins", json{{"sessionId", session["sessionId"]}, {"pluginIds", {plugin_id}}}.dump());
    EXPECT_EQ(installed, json::array({plugin_id}));
    return session;
  }

  ::test_support::CleanPluginState clean;
  // Lua effects count as supported, so the packages' effects are registered; none is ever made.
  runtime::ScopedRuntimes runtimes;
  Services services;
  std::shared_ptr<::test_support::ScriptedEnumerator> machine = std::make_shared<::test_support::ScriptedEnumerator>();
  // plugins, data and dev are resolved under the test profile and compared with the paths the
  // methods return.
  catalog::PluginDirs dirs = catalog::PluginDirs::resolve(services.profile.profile());
  SharedStartupStatus startup = std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("startup");
  std::shared_ptr<ExtensionManager> extensions;
  // Null until the first call or until a test assigns its own.
  std::unique_ptr<NativeExtensionHost> host;
};

TEST_F(NativePluginAdmin, ArgumentReadersOfEveryMethod) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  // Both camelCase and snake_case keys are read. For strings, a present snake_case key decides
  // even when null, and the error names the key consulted. A snake_case id list holding a
  // non-string counts as missing, and a non-array "pluginIds" gives way to a valid "plugin_ids". A
  // non-string "data" falls through to "data_base64". Cancelling an unknown session succeeds.
  const Case cases[] = {
      {"set_effect_plugins_enabled", "{}", "missing array field 'pluginIds'"},
      {"set_effect_plugins_enabled", "null", "missing array field 'pluginIds'"},
      {"set_controller_plugins_enabled", R"({"plugin_ids":["c",1]})", "missing array field 'pluginIds'"},
      {"set_extension_plugins_enabled", R"({"pluginIds":["c",1]})", "field 'pluginIds' must contain only strings"},
      {"set_extension_plugins_enabled", R"({"plugin_ids":["a"],"pluginIds":"x"})", ""},
      {"install_plugins", "{}", "missing string field 'session_id'"},
      {"install_plugins", R"({"session_id":null,"sessionId":"pkg-1"})", "missing string field 'session_id'"},
      {"install_plugins", R"({"sessionId":1})", "missing string field 'sessionId'"},
      {"install_plugins", R"({"sessionId":"pkg-1"})", "missing array field 'pluginIds'"},
      {"install_plugins", R"({"sessionId":"pkg-1","pluginIds":["a"]})", "Unknown or expired import session: pkg-1"},
      {"delete_plugin", "{}", "missing string field 'plugin_id'"},
      {"delete_plugin", R"({"pluginId":"nobody"})",
       "Cannot delete non-installed plugin 'nobody'. Use reset_plugin to clear its data or override."},
      {"reset_plugin", R"({"pluginId":5})", "missing string field 'pluginId'"},
      {"cancel_plugin_import", "{}", "missing string field 'session_id'"},
      {"cancel_plugin_import", R"({"sessionId":"pkg-none"})", ""},
      {"import_plugin_package", "{}", "missing string field 'file_name'"},
      {"import_plugin_package", R"({"fileName":"a.zip"})", "missing string field 'dataBase64'"},
      {"import_plugin_package", R"({"fileName":"a.zip","data":1,"data_base64":"QQ"})",
       "invalid base64 data: invalid base64 length 2"},
      {"import_plugin_package", R"({"file_name":"a.zip","dataBase64":"QR=="})",
       "invalid base64 data: non-canonical base64 padding"},
      {"open_plugin_data_dir", "{}", "missing string field 'plugin_id'"},
  };
  for (const auto& c : cases) {
    const auto result = call(c.method, c.args);
    if (*c.error == '\0') {
      // The message is only built when the check fails, that is when the result holds no value, so
      // reading its error is valid there.
      EXPECT_TRUE(result.has_value()) << c.method << " " << c.args << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.method << " " << c.args;
      EXPECT_EQ(result.error(), c.error) << c.method << " " << c.args;
    }
  }
  // The only successful enabling call in the table is the extension list ["a"], so that is all the
  // extension state holds.
  EXPECT_EQ(plugins_state("extensionPlugins"), (json{{"a", true}}));
}

TEST_F(NativePluginAdmin, IdListsAndFlagsFollowTheirKeyRules) {
  // Each list is enabled or disabled as a whole. Ids are trimmed and empty ones dropped, so [" b
  // ",""] gives "b". An "enabled" that is absent or not a boolean means true: "no" enables "c",
  // and the second call re-enables "a".
  EXPECT_EQ(reply("set_effect_plugins_enabled", R"({"pluginIds":["a"],"enabled":false})"), nullptr);
  EXPECT_EQ(reply("set_effect_plugins_enabled", R"({"pluginIds":["a"]})"), nullptr);
  EXPECT_EQ(reply("set_effect_plugins_enabled", R"({"plugin_ids":"x","pluginIds":[" b ",""],"enabled":false})"),
            nullptr);
  EXPECT_EQ(reply("set_effect_plugins_enabled", R"({"plugin_ids":[" c "],"enabled":"no"})"), nullptr);
  EXPECT_EQ(plugins_state("effectPlugins"), (json{{"a", true}, {"b", false}, {"c", true}}));

  // Only a JSON boolean under the first present key deletes or resets data.
  const auto data_dir = hashing::resolve_plugin_data_dir(services.profile.profile(), "fx.n");
  import_and_install("fx.n");
  // Opening the data directory creates it, so the checks below can see whether a delete kept it.
  EXPECT_EQ(reply("open_plugin_data_dir", R"({"pluginId":"fx.n"})"), data_dir.string());
  // "yes" is not a boolean, so the data is kept; the plug-in itself is deleted and must be
  // installed again.
  EXPECT_EQ(reply("delete_plugin", R"({"plugin_id":"fx.n","delete_data":"yes"})"), nullptr);
  EXPECT_TRUE(fs::is_directory(data_dir));
  import_and_install("fx.n");
  // "delete_data" is present, so its null decides, and the later "deleteData": true is ignored.
  EXPECT_EQ(reply("delete_plugin", R"({"pluginId":"fx.n","delete_data":null,"deleteData":true})"), nullptr);
  EXPECT_TRUE(fs::is_directory(data_dir));
  import_and_install("fx.n");
  // A reset with data removes both the data directory and the install directory.
  EXPECT_EQ(reply("reset_plugin", R"({"pluginId":"fx.n","resetData":true})"), nullptr);
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_FALSE(fs::exists(catalog::resolve_plugin_install_dir(dirs.plugins, "fx.n")));
}

TEST_F(NativePluginAdmin, TheStartUpGateAndTheSimpleProfile) {
  // While start-up is pending, every changing method gets the gate text even with arguments that
  // would otherwise fail. Listing, import, cancel and opening the plug-in directory still work.
  set_startup(api::dto::StartupTaskStateInfo::Pending);
  const std::pair<const char*, const char*> changes[] = {
      {"install_plugins", R"({"sessionId":"pkg-1","pluginIds":["a"]})"},
      {"delete_plugin", R"({"pluginId":"a"})"},
      {"reset_plugin", R"({"pluginId":"a"})"},
      {"refresh_plugins", "null"},
      {"set_controller_plugins_enabled", R"({"pluginIds":["a"]})"},
      {"set_effect_plugins_enabled", R"({"pluginIds":["a"]})"},
      {"set_extension_plugins_enabled", R"({"pluginIds":["a"]})"},
  };
  for (const auto& [method, args] : changes) EXPECT_EQ(error(method, args), GATE) << method;
  EXPECT_TRUE(reply("get_plugins", "null").contains("effects"));
  const auto session = reply("import_plugin_package", json{{"fileName", "g.zip"}, {"data", package("fx.g")}}.dump());
  EXPECT_EQ(reply("cancel_plugin_import", json{{"session_id", session["sessionId"]}}.dump()), nullptr);
  EXPECT_EQ(reply("open_plugin_dir", "{}"), dirs.plugins.string());

  // Start-up is completed first so the refusals below come from simple mode, not from the gate;
  // import refuses even "{}" before reading any field.
  set_startup(api::dto::StartupTaskStateInfo::Complete);
  host = make_host(true);
  EXPECT_EQ(error("import_plugin_package", "{}"), "Plugin package import is disabled in simple mode.");
  EXPECT_EQ(error("install_plugins", R"({"sessionId":"pkg-1","pluginIds":["a"]})"),
            "Plugin installation is disabled in simple mode.");
}

TEST_F(NativePluginAdmin, APackageIsImportedInstalledListedAndCancelled) {
  const auto session = reply("import_plugin_package",
                             json{{"file_name", "/tmp/Glow.corvaneplugin"}, {"data_base64", package("fx.glow")}}.dump());
  EXPECT_EQ(session["sourceName"], "Glow");
  EXPECT_EQ(session["plugins"],
            json::parse(R"([{"id":"fx.glow","name":{"raw":"fx.glow name"},"pluginType":"effect",)"
                        R"("publisher":"Pub","version":"1.2.0"}])"));
  EXPECT_EQ(reply("install_plugins", json{{"session_id", session["sessionId"]}, {"plugin_ids", {"fx.glow"}}}.dump()),
            json::array({"fx.glow"}));
  // A session is used up by its install, so a second install with it is refused as unknown.
  EXPECT_EQ(error("install_plugins", json{{"sessionId", session["sessionId"]}, {"pluginIds", {"fx.glow"}}}.dump()),
            "Unknown or expired import session: " + session["sessionId"].get<std::string>());
  bool listed = false;
  const auto listing = reply("get_plugins", "null");
  for (const auto& effect : listing["effects"]) {
    listed |= effect["id"] == "fx.glow" && effect["enabled"] == true;
  }
  EXPECT_TRUE(listed);

  // A cancelled session is gone as well, so nothing from it can be installed.
  const auto other = reply("import_plugin_package", json{{"fileName", "o.zip"}, {"dataBase64", package("fx.o")}}.dump());
  EXPECT_EQ(reply("cancel_plugin_import", json{{"sessionId", other["sessionId"]}}.dump()), nullptr);
  EXPECT_EQ(error("install_plugins", json{{"sessionId", other["sessionId"]}, {"pluginIds", {"fx.o"}}}.dump()),
            "Unknown or expired import session: " + other["sessionId"].get<std::string>());
  // A deleted plug-in no longer appears among the listed effects.
  EXPECT_EQ(reply("delete_plugin", R"({"pluginId":"fx.glow","deleteData":true})"), nullptr);
  const auto after = reply("get_plugins", "null");
  for (const auto& effect : after["effects"]) EXPECT_NE(effect["id"], "fx.glow");
}

TEST_F(NativePluginAdmin, DirectoriesKeepBackslashesAndNameTheirFailures) {
  const auto core = services.profile.profile();
  EXPECT_EQ(reply("get_core_config_dir", "null"), core.string());
  EXPECT_EQ(reply("open_core_config_dir", "null"), core.string());
  fs::remove_all(dirs.plugins);
  // Getting the plug-in directory only reports its path and does not create it.
  EXPECT_EQ(reply("get_plugin_dir", "null"), dirs.plugins.string());
  EXPECT_FALSE(fs::exists(dirs.plugins));
  // A blank "plugin_id" counts as absent, so "pluginId" names the plug-in. With only a blank id,
  // the plug-ins root is returned and created.
  EXPECT_EQ(reply("open_plugin_dir", R"({"plugin_id":"  ","pluginId":"x"})"),
            catalog::resolve_plugin_install_dir(dirs.plugins, "x").string());
  EXPECT_EQ(reply("open_plugin_dir", R"({"plugin_id":" \t"})"), dirs.plugins.string());
  EXPECT_TRUE(fs::is_directory(dirs.plugins));
  EXPECT_EQ(reply("open_plugin_data_dir", R"({"plugin_id":"y"})"),
            hashing::resolve_plugin_data_dir(core, "y").string());

  // Things in the way: the system's own text behind each method's prefix.
  const auto blocked = [](const fs::path& dir) {
    // Creating the same path into the same obstruction yields this system's own error text, so the
    // expected message matches the platform's wording.
    std::error_code failure;
    fs::create_directories(dir, failure);
    return failure.message();
  };
  // A regular file where the data directory belongs makes creating any plug-in data directory
  // fail.
  fs::remove_all(dirs.data);
  ::test_support::write_file(dirs.data, "in the way");
  EXPECT_EQ(error("open_plugin_data_dir", R"({"pluginId":"z"})"),
            "failed to create plugin data dir: " + blocked(hashing::resolve_plugin_data_dir(core, "z")));
  fs::remove_all(dirs.plugins);
  ::test_support::write_file(dirs.plugins, "in the way");
  EXPECT_EQ(error("open_plugin_dir", "{}"), "failed to create plugin dir: " + blocked(dirs.plugins));

  // A configuration directory with a backslash in its name keeps it.
  const auto odd = core / "odd\\profile";
  host = make_host(false, manager::LightingManager::new_with_paths(odd, core / "shared", services.profile.catalog));
  EXPECT_EQ(reply("get_core_config_dir", "null"), odd.string());
  ::test_support::write_file(core / "file", "x");
  // A configuration directory below a regular file cannot be created, and the error says so with
  // the system text.
  host = make_host(false, manager::LightingManager::new_with_paths(core / "file" / "sub", core / "shared",
                                                                   services.profile.catalog));
  EXPECT_EQ(error("open_core_config_dir", "null"), "failed to create config dir: " + blocked(core / "file" / "sub"));
}

// The C fixture refreshes the plug-ins from its page callback: its instance is stopped and destroyed
// after that callback, and a new one is created and started later.
TEST_F(NativePluginAdmin, RefreshingStopsTheCallerAndStartsItAgain) {
  // Extensions built for the C runtime run on the real native extension thread.
  runtimes.extension(catalog::PluginRuntime::NativeC, &run_native_extension_thread);
  ::test_support::ExtensionFixtureRoot root;
  const std::string id = "ext.refresher";
  // On a page message, this fixture calls refresh_plugins from its callback.
  root.add(id, {"page call refresh_plugins 64 -"});
  // Copied into the dev plug-in directory so the reload finds it as an extension.
  fs::copy(root.dir(id), dirs.dev / id, fs::copy_options::recursive);
  ASSERT_TRUE(admin::reload_plugins(services.profile.profile(), false, "test").has_value());
  ASSERT_TRUE(extensions->start_extension(id).has_value());
  ASSERT_TRUE(test_support::wrote(root, id, "start"));
  extensions->send_page_message(id, "go");
  ASSERT_TRUE(::test_support::eventually([&] { return root.out(id).size() == 8; }));
  const auto out = root.out(id);
  // The first instance runs through start, page, the call, stop and destroy. The new instance's
  // first line repeats out[0], and then it starts.
  EXPECT_EQ(Lines(out.begin() + 1, out.end()),
            (Lines{"start", "page \"go\"", "call refresh_plugins status=0 len=4 reply=null", "stop", "destroy", out[0],
                   "start"}));
  // Only the recreated instance is running afterwards.
  EXPECT_EQ(extensions->running_ids(), Lines{id});
}

}  // namespace
}  // namespace plugin::extension::native
