// Plug-in administration from a Lua extension: the id lists and flags, the start-up gate, the
// administration lock, the simple profile, a package from import to reset, the directories, and a
// refresh that restarts the calling extension itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/dirs.h"
#include "catalog/import.h"
#include "extension/lua/host_api.h"
#include "extension/runtimes/runtimes.h"
#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/lua_extension.h"
#include "kit/plugin_tree.h"
#include "kit/recording_broadcaster.h"
#include "kit/scripted_enumerator.h"
#include "kit/temp_profile.h"
#include "kit/zip_package.h"
#include "plugin/runtime/lua/lua_support.h"
#include "plugin_admin/admin.h"
#include "plugin_admin/extension_access.h"
#include "plugin_admin/file_operations.h"
#include "util/base64.h"
#include "util/hashing.h"

namespace lua_extension::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Texts = std::vector<std::string>;

// The text every gated change returns while the plug-in start-up state is Running.
constexpr const char* GATE = "Plugin initialization is still in progress. Please wait a moment and try again.";

// Builds a temporary profile with real plug-in runtimes, plug-in directories and a real
// ExtensionManager. The start-up state begins at Complete, so changes are not gated unless a test
// sets it back.
class ExtPluginAdmin : public lua::test::LuaTest {
 protected:
  ExtPluginAdmin() {
    // The runtimes are registered and the scripted enumerator is set before the manager is
    // created, so the manager starts with both.
    plugin::register_plugin_runtimes();
    profile.manager()->set_hardware_enumerator(machine);
    plugin::catalog::import::ensure_plugin_directories(dirs);
    set_startup(api::dto::StartupTaskStateInfo::Complete);
    extensions = plugin::extension::ExtensionManager::create(profile.manager(), broadcaster,
                                                             profile.manager()->led_locks,
                                                             std::make_shared<shortcut::ShortcutController>(), startup,
                                                             false);
    // A refresh stops extensions; this bounds how long a stop may take.
    extensions->set_stop_wait(std::chrono::seconds(5));
    extensions->set_plugin_admin(plugin::admin::extension_admin_access());
  }
  // The destructor body runs before the members are destroyed, so the extensions stop while the
  // profile and broadcaster they use still exist.
  ~ExtPluginAdmin() override { extensions->stop_all(); }

  // The texts that the running extension sent to its page, in order.
  Texts pages() const {
    Texts out;
    for (const auto& event : broadcaster->events()) {
      // Only events named for this extension's page are kept, and their payload must be a string.
      if (event.name == "ext-page-message:" + id) out.push_back(event.data.get<std::string>());
    }
    return out;
  }

  void set_startup(api::dto::StartupTaskStateInfo state) {
    (void)startup->with_lock([&](api::dto::CoreStartupStatusInfo& status) { status.plugins.state = state; });
  }

  // Builds `ext` for the extension on a hand-built thread context with the administration.
  void install(bool simple_mode = false, bool with_admin = true) {
    // The extension is hand-built and never started by the manager. With with_admin false,
    // plugin_admin stays unset, so administration calls report it unavailable.
    auto plugin = ::test_support::write_lua_extension(profile.profile(), id, "return {}");
    extension.emplace(
        ::test_support::hand_built_extension(std::move(plugin), profile.manager(), broadcaster, extensions, simple_mode));
    extension->context.startup = startup;
    if (with_admin) extension->context.plugin_admin = plugin::admin::extension_admin_access();
    auto installed = inject_extension_host_api(L(), extension->context);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Keeping the resources in the fixture keeps what the injected API owns alive for the whole
    // test.
    resources = std::move(*installed);
  }

  void ok(const std::string& code) {
    auto done = run(code);
    ASSERT_TRUE(done.has_value()) << code << ": " << done.error();
    // Clears whatever the chunk left on the stack so repeated calls do not pile values up.
    lua_settop(L(), 0);
  }

  json plugins_state(const char* kind) const {
    const auto text = ::test_support::read_file(profile.profile() / "plugins.json");
    // Empty text gives null, and so does a missing kind.
    if (text.empty()) return nullptr;
    const auto all = json::parse(text);
    return all.contains(kind) ? all[kind] : json(nullptr);
  }

  // The global PACKAGE: the Base64 text of a package holding one effect.
  std::string set_package(const std::string& plugin_id) {
    // The zip holds a manifest and a main script under p/; its Base64 text becomes the global
    // PACKAGE.
    const auto bytes = ::test_support::zip_package({
        {"p/manifest.json", ::test_support::package_manifest(plugin_id, "effect")},
        {"p/main.lua", "return {}"},
    });
    const auto text = base64::encode(bytes);
    lua_pushlstring(L(), text.data(), text.size());
    lua_setglobal(L(), "PACKAGE");
    return text;
  }

  ::test_support::CleanPluginState clean;
  ::test_support::TempProfile profile;
  std::shared_ptr<::test_support::ScriptedEnumerator> machine = std::make_shared<::test_support::ScriptedEnumerator>();
  // Members are initialized in declaration order, so profile already exists when dirs is resolved
  // from it.
  plugin::catalog::PluginDirs dirs = plugin::catalog::PluginDirs::resolve(profile.profile());
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
  plugin::extension::SharedStartupStatus startup =
      std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("startup status");
  std::shared_ptr<plugin::extension::ExtensionManager> extensions;
  std::string id = "com.example.admin";
  std::optional<::test_support::HandBuiltExtension> extension;
  ExtensionRuntimeResources resources;
};

// Entries are trimmed and empty ones dropped, and 3 becomes "3". A missing flag means false, and 0
// is true in Lua. The nil in {"x", nil, "y"} ends the sequence, so y is never read.
TEST_F(ExtPluginAdmin, IdListsAreTrimmedSequencesAndFlagsFollowLuaTruth) {
  install();
  ok(R"(ext.set_effect_plugins_enabled({"a", " b ", "", 3}))");
  EXPECT_EQ(plugins_state("effectPlugins"), (json{{"3", false}, {"a", false}, {"b", false}}));
  ok(R"(ext.set_effect_plugins_enabled({"a"}, 0))");
  ok(R"(ext.set_controller_plugins_enabled({"x", nil, "y"}, false))");
  ok(R"(ext.set_extension_plugins_enabled({}, true))");
  EXPECT_EQ(plugins_state("effectPlugins"), (json{{"3", false}, {"a", true}, {"b", false}}));
  EXPECT_EQ(plugins_state("controllerPlugins"), (json{{"x", false}}));

  struct Case {
    const char* code;
    const char* error_start;
  };
  // Errors inside a list also name the element index, such as element 2 for the boolean.
  const Case cases[] = {
      {"ext.set_controller_plugins_enabled()", "bad argument #1: error converting Lua nil to table"},
      {"ext.set_effect_plugins_enabled('a', true)", "bad argument #1: error converting Lua string to table"},
      {"ext.set_extension_plugins_enabled({'a', true})",
       "bad argument #1 (element 2): error converting Lua boolean to String"},
      {"ext.install_plugins('pkg-1')", "bad argument #2: error converting Lua nil to table"},
      {"ext.install_plugins('pkg-1', {{}})", "bad argument #2 (element 1): error converting Lua table to String"},
      {"ext.install_plugins(nil, {})", "bad argument #1: error converting Lua nil to String"},
      {"ext.delete_plugin()", "bad argument #1: error converting Lua nil to String"},
      {"ext.reset_plugin({})", "bad argument #1: error converting Lua table to String"},
      {"ext.cancel_plugin_import()", "bad argument #1: error converting Lua nil to String"},
      {"ext.open_plugin_data_dir()", "bad argument #1: error converting Lua nil to String"},
      {"ext.open_plugin_dir(true)", "bad argument #1: error converting Lua boolean to String"},
  };
  for (const auto& c : cases) {
    const auto error = error_of(c.code);
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.code << ": " << error;
  }
}

// While start-up is Running, every change returns the gate text. Listing, importing, cancelling
// and opening directories still work. A Failed start-up no longer blocks changes.
TEST_F(ExtPluginAdmin, TheStartUpGateRefusesChangesButNotListingsSessionsOrDirectories) {
  set_startup(api::dto::StartupTaskStateInfo::Running);
  install();
  set_package("fx.gate");
  for (const char* code :
       {"ext.install_plugins('pkg-x', {'a'})", "ext.delete_plugin('a', true)", "ext.reset_plugin('a')",
        "ext.refresh_plugins()", "ext.set_controller_plugins_enabled({'a'})", "ext.set_effect_plugins_enabled({'a'})",
        "ext.set_extension_plugins_enabled({'a'})"}) {
    EXPECT_EQ(error_of(code), GATE) << code;
  }
  ok("assert(type(ext.get_plugins().effects) == 'table')");
  ok("local s = ext.import_plugin_package('gate.zip', PACKAGE) ext.cancel_plugin_import(s.sessionId)");
  ok("assert(ext.open_plugin_dir() == ext.get_plugin_dir())");
  set_startup(api::dto::StartupTaskStateInfo::Failed);
  ok("ext.set_effect_plugins_enabled({'a'})");
}

TEST_F(ExtPluginAdmin, AnExtensionNeverWaitsForTheAdministrationLock) {
  install();
  {
    // Holding the change through a context other than the extension's makes the extension's calls
    // fail at once with the busy text instead of blocking. The hold ends with the block.
    const plugin::admin::PluginAdminContext user{std::nullopt, profile.manager(), broadcaster, startup, {}, false};
    auto held = plugin::admin::begin_change(user);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(error_of("ext.set_effect_plugins_enabled({'a'})"), plugin::admin::ADMIN_BUSY_TEXT);
    EXPECT_EQ(error_of("ext.refresh_plugins()"), plugin::admin::ADMIN_BUSY_TEXT);
  }
  ok("ext.set_effect_plugins_enabled({'a'})");
}

TEST_F(ExtPluginAdmin, TheSimpleProfileRefusesImportsAfterTheArgumentsAndInstalls) {
  install(true);
  // Arguments are converted first, so a missing package reports argument 2 before the simple-mode
  // refusal.
  EXPECT_TRUE(error_of("ext.import_plugin_package('p.zip')").starts_with("bad argument #2:"));
  EXPECT_EQ(error_of("ext.import_plugin_package('p.zip', 'AAAA')"), "Plugin package import is disabled in simple mode.");
  EXPECT_EQ(error_of("ext.install_plugins('pkg-1', {'a'})"), "Plugin installation is disabled in simple mode.");
}

TEST_F(ExtPluginAdmin, WithoutAnAdministrationChangesFailAndTheRestWorks) {
  install(false, false);
  // Without the administration, opening the plug-in directory also fails, while reading its path
  // and listing plug-ins do not.
  EXPECT_EQ(error_of("ext.refresh_plugins()"), "plugin administration is unavailable");
  EXPECT_EQ(error_of("ext.open_plugin_dir()"), "plugin administration is unavailable");
  ok("assert(ext.get_plugin_dir() ~= nil and ext.get_plugins() ~= nil)");
}

TEST_F(ExtPluginAdmin, APackageIsImportedInstalledListedCancelledDeletedAndReset) {
  install();
  set_package("fx.pkg");
  // Import: the session reply.
  ok(R"(
    S = ext.import_plugin_package("dir/FX Lights.corvaneplugin", PACKAGE)
    assert(S.sourceName == "FX Lights", S.sourceName)
    assert(S.sessionId:sub(1, 4) == "pkg-", S.sessionId)
    assert(#S.plugins == 1)
    local p = S.plugins[1]
    assert(p.id == "fx.pkg" and p.pluginType == "effect" and p.version == "1.2.0" and p.publisher == "Pub")
    assert(p.name.raw == "fx.pkg name"))");
  // A text of length 2 is not a multiple of 4. In 'QR==' the bits past the one decoded byte are
  // not zero, so the padding is non-canonical.
  EXPECT_EQ(error_of("ext.import_plugin_package('x.zip', 'QQ')"), "invalid base64 data: invalid base64 length 2");
  EXPECT_EQ(error_of("ext.import_plugin_package('x.zip', 'QR==')"), "invalid base64 data: non-canonical base64 padding");
  // 'AAAA' is valid Base64 but not a package, so some error results.
  EXPECT_TRUE(error_of("ext.import_plugin_package('x.zip', 'AAAA')").size() > 0);

  // Install: the ids, then the listing; the session is used up.
  ok(R"(
    local installed = ext.install_plugins(S.sessionId, {" fx.pkg "})
    assert(#installed == 1 and installed[1] == "fx.pkg")
    local found
    for _, e in ipairs(ext.get_plugins().effects) do if e.id == "fx.pkg" then found = e end end
    assert(found and found.enabled == true))");
  // The session was used up by the install, so the same id is now unknown.
  EXPECT_EQ(error_of("ext.install_plugins(S.sessionId, {'fx.pkg'})"),
            "Unknown or expired import session: " + eval("S.sessionId"));
  const auto install_dir = plugin::catalog::resolve_plugin_install_dir(dirs.plugins, "fx.pkg");
  EXPECT_TRUE(fs::exists(install_dir / "manifest.json"));
  EXPECT_EQ(broadcaster->names().back(), "plugins-changed");

  // Cancel: the session is gone; an unknown id is no error.
  ok(R"(
    C = ext.import_plugin_package("again.zip", PACKAGE)
    ext.cancel_plugin_import(C.sessionId)
    ext.cancel_plugin_import("pkg-unknown"))");
  EXPECT_EQ(error_of("ext.install_plugins(C.sessionId, {'fx.pkg'})"),
            "Unknown or expired import session: " + eval("C.sessionId"));

  // Delete without the data flag keeps the data; a second delete is refused.
  const auto data_dir = hashing::resolve_plugin_data_dir(profile.profile(), "fx.pkg");
  // The data directory lies under the core config directory's data folder, with the name that
  // resolve_plugin_data_dir derives.
  ok("assert(ext.open_plugin_data_dir('fx.pkg') == ext.get_core_config_dir() .. '/data/' .. '" +
     data_dir.filename().string() + "')");
  // A nil data flag removes the installed files but keeps the data directory.
  ok("ext.delete_plugin('fx.pkg', nil)");
  EXPECT_FALSE(fs::exists(install_dir));
  EXPECT_TRUE(fs::is_directory(data_dir));
  // A second delete is refused, even with the data flag, because the plug-in is no longer
  // installed.
  EXPECT_EQ(error_of("ext.delete_plugin('fx.pkg', true)"),
            "Cannot delete non-installed plugin 'fx.pkg'. Use reset_plugin to clear its data or override.");
  ok("for _, e in ipairs(ext.get_plugins().effects) do assert(e.id ~= 'fx.pkg') end");

  // Reinstalled, then reset with its data: the override and the data directory go.
  ok(R"(
    local s = ext.import_plugin_package("fx.zip", PACKAGE)
    ext.install_plugins(s.sessionId, {"fx.pkg"})
    ext.reset_plugin("fx.pkg", 1))");
  // A reset with a true flag (1 in Lua) removes the reinstalled files and the data directory too.
  EXPECT_FALSE(fs::exists(install_dir));
  EXPECT_FALSE(fs::exists(data_dir));
  ok("for _, e in ipairs(ext.get_plugins().effects) do assert(e.id ~= 'fx.pkg') end");
}

TEST_F(ExtPluginAdmin, DirectoriesAreWorkedOutAndCreatedOnRequest) {
  install();
  const auto core = profile.profile().string();
  EXPECT_EQ(eval("ext.get_core_config_dir()"), core);
  // get_plugin_dir only reports the path; it does not create the directory again.
  fs::remove_all(dirs.plugins);
  EXPECT_EQ(eval("ext.get_plugin_dir()"), dirs.plugins.string());
  EXPECT_FALSE(fs::exists(dirs.plugins));
  EXPECT_EQ(eval("ext.open_core_config_dir()"), core);

  // A plug-in under plugins/dev is used in place, so after the reload its own directory and the
  // data folder inside it are returned.
  const auto own_dir = profile.profile() / "plugins" / "dev" / id;
  ::test_support::write_plugin(own_dir, ::test_support::plugin_manifest(id, "extension"));
  ASSERT_TRUE(plugin::admin::reload_plugins(profile.profile(), false, "test").has_value());
  struct Case {
    std::string call;
    fs::path dir;
  };
  const Case cases[] = {
      {"ext.open_plugin_dir()", dirs.plugins},
      {"ext.open_plugin_dir('')", plugin::catalog::resolve_plugin_install_dir(dirs.plugins, "")},
      {"ext.open_plugin_dir('not.there')", plugin::catalog::resolve_plugin_install_dir(dirs.plugins, "not.there")},
      {"ext.open_plugin_dir('" + id + "')", own_dir},
      {"ext.open_plugin_data_dir('" + id + "')", own_dir / "data"},
      {"ext.open_plugin_data_dir('not.there')", hashing::resolve_plugin_data_dir(profile.profile(), "not.there")},
  };
  // Each open call returns the path and creates the directory if it is missing.
  for (const auto& c : cases) {
    EXPECT_EQ(eval(c.call), c.dir.string()) << c.call;
    EXPECT_TRUE(fs::is_directory(c.dir)) << c.call;
  }

  // A file where the data directory belongs: the system's own text.
  fs::remove_all(dirs.data);
  ::test_support::write_file(dirs.data, "in the way");
  std::error_code expected;
  // A file now stands where the data directory should be, so creating the path fails; the expected
  // text comes from that same failing call.
  fs::create_directories(hashing::resolve_plugin_data_dir(profile.profile(), "blocked"), expected);
  ASSERT_TRUE(expected);
  EXPECT_EQ(error_of("ext.open_plugin_data_dir('blocked')"), expected.message());
}

// Through the real manager: the extension refreshes the plug-ins from a callback, gets on_stop when
// that callback has returned, and starts again on its own later.
TEST_F(ExtPluginAdmin, RefreshingStopsTheCallerAndStartsItAgain) {
  ::test_support::write_lua_extension(profile.profile(), id, R"(
    local M = {}
    function M.on_start() ext.page_emit("start") end
    function M.on_page_message(message) ext.refresh_plugins() ext.page_emit("refreshed") end
    function M.on_stop() ext.page_emit("stop") end
    return M)");
  // The reload makes the extension on disk known to the catalog before the manager starts it.
  ASSERT_TRUE(plugin::admin::reload_plugins(profile.profile(), false, "test").has_value());
  ASSERT_TRUE(extensions->start_extension(id).has_value());
  ASSERT_TRUE(::test_support::eventually([&] { return pages() == Texts{"start"}; }));
  extensions->send_page_message(id, "go");
  ASSERT_TRUE(::test_support::eventually([&] { return pages().size() == 4; }));
  // The refresh returns inside the callback, "refreshed" is sent, and only then come on_stop and a
  // new on_start.
  EXPECT_EQ(pages(), (Texts{"start", "refreshed", "stop", "start"}));
  EXPECT_EQ(extensions->running_ids(), Texts{id});
}

TEST_F(ExtPluginAdmin, AfterARefreshTheCallersDeviceComesBackWithTheSettingsItHad) {
  ::test_support::write_lua_extension(profile.profile(), id, R"(
    local M = {}
    function M.on_start()
      ext.register_device({controller_port = 'ext:lamp', outputs = {{id = 'strip', leds_count = 4}}})
      ext.page_emit("start")
    end
    function M.on_page_message(message)
      local ok, err = pcall(function()
        ext.set_device_nickname('ext:lamp', 'Desk lamp')
        ext.set_output_nickname('ext:lamp', 'strip', 'Shelf')
        ext.refresh_plugins()
      end)
      if not ok then ext.page_emit(tostring(err)) end
    end
    return M)");
  ASSERT_TRUE(plugin::admin::reload_plugins(profile.profile(), false, "test").has_value());
  ASSERT_TRUE(extensions->start_extension(id).has_value());
  ASSERT_TRUE(::test_support::eventually([&] { return pages() == Texts{"start"}; }));
  extensions->send_page_message(id, "go");
  ASSERT_TRUE(::test_support::eventually([&] { return pages().size() == 2; }));
  // Exactly two "start" pages means the pcall caught no error in the nickname calls or the
  // refresh.
  ASSERT_EQ(pages(), (Texts{"start", "start"}));
  // After the restart registered the device again, its stored config still holds both nicknames
  // set before the refresh.
  const auto settings = profile.configure("ext:lamp", [](const config::DeviceConfig& config) {
    return std::pair{config.nickname.value_or(""), config.outputs.at(0).nickname.value_or("")};
  });
  EXPECT_EQ(settings, (std::pair<std::string, std::string>{"Desk lamp", "Shelf"}));
}

}  // namespace
}  // namespace lua_extension::test
