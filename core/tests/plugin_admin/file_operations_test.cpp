/*
 * Tests for installing, deleting, resetting and refreshing plug-ins, built on AdminTest with
 * helpers for packaged imports. session zips a manifest and a main.lua into a package and opens an
 * import session, whose id install_plugins then consumes; registry_versions reads the extension
 * and controller registries; refused builds the exact delete refusal text. Besides the successful
 * paths, the tests check that a failure while removing, saving or copying leaves the previous
 * files, enabled states and running extensions as they were, and that refusals change nothing.
 */
#include "plugin_admin/file_operations.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "kit/eventually.h"
#include "kit/zip_package.h"
#include "logging/logging.h"
#include "plugin/import_package.h"
#include "util/hashing.h"

namespace plugin::admin {
namespace {

namespace fs = std::filesystem;
using test_support::AdminTest;
using Names = std::vector<std::string>;

class FileOperations : public AdminTest {
 protected:
  // An import session holding one plug-in.
  import_package::StartedSession session(const std::string& id, const std::string& type,
                                         const std::string& version = "2.0.0") {
    // The package holds one folder p with the manifest and a main.lua whose text carries the
    // version, so the files of two versions differ; a controller gets a serial match as install()
    // gives one.
    const auto bytes = ::test_support::zip_package({
        {"p/manifest.json", ::test_support::package_manifest(
                                   id, type, type == "controller" ? R"(,"match":{"protocol":"serial"})" : "", version)},
        {"p/main.lua", "-- " + version},
    });
    // The started session carries the id passed to install_plugins and the staged plug-ins, whose
    // folders a test can alter before installing.
    auto started = import_package::start_package_import_session(id + ".corvaneplugin", bytes);
    EXPECT_TRUE(started.has_value()) << started.error();
    return *started;
  }
  std::vector<std::string> registry_versions(const std::string& id) const {
    std::vector<std::string> out;
    // Effect plug-ins are not looked at, so this only answers for extensions and controllers; two
    // entries for one id would mean a duplicated install.
    for (const auto& entry : *registry::list_extension_plugins()) {
      if (entry.common.id == id) out.push_back(entry.common.version);
    }
    for (const auto& entry : *registry::list_controller_plugins()) {
      if (entry.common.id == id) out.push_back(entry.common.version);
    }
    return out;
  }
  bool has_event(const std::string& name) const {
    for (const auto& n : broadcaster->names()) {
      if (n == name) return true;
    }
    return false;
  }
  std::string refused(const std::string& id) const {
    return "Cannot delete non-installed plugin '" + id + "'. Use reset_plugin to clear its data or override.";
  }
};

TEST_F(FileOperations, ResetRemovesTheOverrideAndRestoresTheStates) {
  const auto dir = install("ext.r", "extension");
  reload();
  ASSERT_TRUE(extensions->start_extension("ext.r").has_value());
  // The running extension is released, its override folder removed and its enabled state saved
  // again as it stood.
  ASSERT_TRUE(reset_plugin(context(), "ext.r", false).has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(plugins_json()["extensionPlugins"], (nlohmann::json{{"ext.r", true}}));  // written back as it was
  EXPECT_TRUE(running().empty());  // the registry no longer holds it, so it cannot start again
  EXPECT_TRUE(has_event("plugins-changed"));

  // Unknown to every registry: only the data directory goes, nothing is released.
  const auto data = hashing::resolve_plugin_data_dir(profile.profile(), "ghost");
  ::test_support::write_file(data / "state.json", "{}");
  // plugins.json is removed first so the check below shows that resetting an id unknown to every
  // registry writes no enabled state.
  fs::remove(profile.profile() / "plugins.json");
  ASSERT_TRUE(reset_plugin(context(), "ghost", true).has_value());
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(profile.profile() / "plugins.json"));
}

TEST_F(FileOperations, AFailedResetOrDeleteRestoresWhatWasReleased) {
  const auto dir = install("ext.stuck", "extension");
  // The immutable file makes removal of the plug-in folder fail part way; without the flag that
  // failure can't be reached, so the test is skipped.
  if (!make_undeletable(dir / "locked.bin")) GTEST_SKIP() << "no immutable files on this file system";
  reload();
  ASSERT_TRUE(extensions->start_extension("ext.stuck").has_value());

  // The failed reset puts back what it released: the extension runs again, its state is rewritten
  // as true, and plugins-changed is still announced.
  auto reset = reset_plugin(context(), "ext.stuck", false);
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(reset.error().starts_with("Failed to remove plugin override: Operation not permitted")) << reset.error();
  EXPECT_EQ(plugins_json()["extensionPlugins"], (nlohmann::json{{"ext.stuck", true}}));
  EXPECT_EQ(running(), Names{"ext.stuck"});
  EXPECT_TRUE(has_event("plugins-changed"));

  // Delete hits the same undeletable file; its error text differs from reset's, but the restore
  // checked below is the same.
  auto removed = delete_plugin(context(), "ext.stuck", false);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().starts_with("Failed to delete plugin directory: ")) << removed.error();
  EXPECT_EQ(plugins_json()["extensionPlugins"], (nlohmann::json{{"ext.stuck", true}}));
  EXPECT_EQ(running(), Names{"ext.stuck"});
  EXPECT_TRUE(fs::exists(dir / "locked.bin"));  // deleted as far as the system allowed
}

TEST_F(FileOperations, AFailedSaveDuringReleaseTouchesNothingElse) {
  const auto dir = install("ext.saved", "extension");
  reload();
  ASSERT_TRUE(extensions->start_extension("ext.saved").has_value());
  // A folder at the plugins.json path makes the enabled-state save fail; the checks show the
  // files, the running extension and the events are left untouched.
  fs::create_directories(profile.profile() / "plugins.json");  // no file can be written there
  auto result = delete_plugin(context(), "ext.saved", false);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to save extension plugin enabled state: ")) << result.error();
  EXPECT_TRUE(fs::exists(dir / "manifest.json"));
  EXPECT_EQ(running(), Names{"ext.saved"});
  EXPECT_TRUE(broadcaster->events().empty());
}

TEST_F(FileOperations, DeleteRefusesWhatIsNotOneInstalledPlugin) {
  ::test_support::write_plugin(dirs.dev / "devfx", ::test_support::plugin_manifest("fx.dev", "effect"));
  reload();
  // A manifest in the plugins directory itself would make the whole directory one "plug-in".
  ::test_support::write_plugin(dirs.plugins, ::test_support::plugin_manifest("fx.root", "effect"));
  install("fx.other", "effect");
  reload();
  // The root manifest is catalogued as a user plug-in, so its refusal below can't come from the
  // source kind alone.
  ASSERT_EQ(catalog::PluginSourceKind::User, find_plugin_common("fx.root")->source);

  // A dev plug-in, an unknown id and the root manifest each get the same refusal, and no file,
  // saved state or event changes.
  for (const std::string id : {"fx.dev", "nothing", "fx.root"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(delete_plugin(context(), id, true).error(), refused(id));
  }
  EXPECT_TRUE(fs::exists(dirs.dev / "devfx" / "manifest.json"));
  EXPECT_TRUE(fs::exists(dirs.plugins / "manifest.json"));
  EXPECT_TRUE(fs::exists(catalog::resolve_plugin_install_dir(dirs.plugins, "fx.other")));
  EXPECT_FALSE(fs::exists(profile.profile() / "plugins.json"));
  EXPECT_TRUE(broadcaster->events().empty());
}

TEST_F(FileOperations, DeletingAControllerRemovesItsDevicesAndLeavesItDisabled) {
  const auto dir = install("fake_plugin", "controller");
  const auto data = hashing::resolve_plugin_data_dir(profile.profile(), "fake_plugin");
  ::test_support::write_file(data / "x", "x");
  reload();
  add_device("A");
  // Deleting removes the plug-in folder and its hashed data folder, drops its device, saves it as
  // disabled and ends with plugins-changed.
  ASSERT_TRUE(delete_plugin(context(), "fake_plugin", true).has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(lighting->devices->with_lock([](manager::DeviceTable& t) { return t.empty(); }).value());
  EXPECT_EQ(plugins_json()["controllerPlugins"], (nlohmann::json{{"fake_plugin", false}}));
  EXPECT_TRUE(has_event("devices-changed"));
  EXPECT_EQ(broadcaster->names().back(), "plugins-changed");
  EXPECT_TRUE(registry_versions("fake_plugin").empty());
}

TEST_F(FileOperations, InstallCarriesEnabledStatesOver) {
  auto fresh = session("ext.new", "extension");
  // The padded id is trimmed; the result lists the installed ids, and a new extension is saved as
  // enabled and started.
  auto installed = install_plugins(context(), fresh.session_id, {" ext.new "});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, nlohmann::json::array({"ext.new"}));
  EXPECT_EQ(running(), Names{"ext.new"});
  EXPECT_EQ(plugins_json()["extensionPlugins"], (nlohmann::json{{"ext.new", true}}));

  // A new version of a disabled extension stays disabled.
  install("ext.off", "extension");
  reload();
  ASSERT_TRUE(set_extension_plugins_enabled(context(), {"ext.off"}, false).has_value());
  auto update = session("ext.off", "extension");
  // The 2.0.0 package replaces the 1.0.0 install; the disabled state carries over, so it is not
  // started and only ext.new runs.
  ASSERT_TRUE(install_plugins(context(), update.session_id, {"ext.off"}).has_value());
  EXPECT_EQ(registry_versions("ext.off"), Names{"2.0.0"});
  EXPECT_FALSE(extension::enabled().is_enabled("ext.off"));
  EXPECT_EQ(running(), Names{"ext.new"});
}

TEST_F(FileOperations, InstallRefusals) {
  auto odd = session("odd", "theme");
  // An unsupported type is refused before any state is saved, and the session stays open for
  // another try.
  EXPECT_EQ(install_plugins(context(), odd.session_id, {"odd"}).error(), "Unsupported plugin type 'theme' for 'odd'");
  EXPECT_FALSE(fs::exists(profile.profile() / "plugins.json"));
  EXPECT_TRUE(import_package::selected_plugins_from_session(odd.session_id, Names{"odd"}).has_value());  // still open

  auto simple = context();
  simple.simple_mode = true;
  // Simple mode and an unknown session id are each refused with their own text.
  EXPECT_EQ(install_plugins(simple, odd.session_id, {"odd"}).error(), "Plugin installation is disabled in simple mode.");
  EXPECT_EQ(install_plugins(context(), "pkg-none", {"odd"}).error(), "Unknown or expired import session: pkg-none");
  // Closes the session the refusals above left open.
  import_package::cancel_session(odd.session_id);
}

TEST_F(FileOperations, AFailedInstallKeepsThePreviousVersionAndItsState) {
  install("ext.keep", "extension", "1.0.0");
  reload();
  ASSERT_TRUE(extensions->start_extension("ext.keep").has_value());
  auto broken = session("ext.keep", "extension");
  // A dangling symlink among the staged files makes the copy fail; the old version must stay
  // saved, running and registered, and the staging holder must be gone.
  fs::create_symlink(profile.profile() / "missing", broken.plugins.at(0).dir / "dangling");

  auto result = install_plugins(context(), broken.session_id, {"ext.keep"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to copy plugin files: ")) << result.error();
  EXPECT_EQ(plugins_json()["extensionPlugins"], (nlohmann::json{{"ext.keep", true}}));
  EXPECT_EQ(running(), Names{"ext.keep"});
  reload();
  EXPECT_EQ(registry_versions("ext.keep"), Names{"1.0.0"});
  EXPECT_FALSE(fs::exists(catalog::import::staging_holder(dirs)));
}

TEST_F(FileOperations, ConcurrentInstallsOfOneIdAreSerialised) {
  auto first = session("fake_plugin", "controller", "2.0.0");
  auto second = session("fake_plugin", "controller", "3.0.0");
  // Two threads install 2.0.0 and 3.0.0 of one controller id at once; both succeed, yet exactly
  // one version is registered.
  auto a = std::async(std::launch::async, [&] { return install_plugins(context(), first.session_id, {"fake_plugin"}); });
  auto b = std::async(std::launch::async, [&] { return install_plugins(context(), second.session_id, {"fake_plugin"}); });
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  const auto versions = registry_versions("fake_plugin");
  ASSERT_EQ(versions.size(), 1u);
  const auto manifest = ::test_support::read_file(catalog::resolve_plugin_install_dir(dirs.plugins, "fake_plugin") / "manifest.json");
  // The manifest on disk must match the registered version, so the two installs never left a mixed
  // result.
  EXPECT_NE(manifest.find(versions[0]), std::string::npos);
  EXPECT_FALSE(fs::exists(catalog::import::staging_holder(dirs)));
  EXPECT_EQ(plugins_json()["controllerPlugins"], (nlohmann::json{{"fake_plugin", true}}));
}

TEST_F(FileOperations, RefreshByAnExtensionRestartsEveryoneAndItselfLater) {
  install("ext.a", "extension");
  install("ext.self", "extension");
  reload();
  ASSERT_TRUE(extensions->start_extension("ext.a").has_value());
  ASSERT_TRUE(extensions->start_extension("ext.self").has_value());
  logging::CaptureSink sink;
  // A refresh from an extension restarts the others at once but defers the caller's own start to a
  // thread named after it.
  ASSERT_TRUE(refresh_plugins(context("ext.self")).has_value());
  EXPECT_EQ(running(), Names{"ext.a"});
  EXPECT_EQ(broadcaster->names().back(), "plugins-changed");
  ASSERT_TRUE(::test_support::eventually([&] { return running() == (Names{"ext.a", "ext.self"}); }));
  bool on_deferred_thread = false;
  for (const auto& record : sink.records()) on_deferred_thread |= record.thread_name == "extension-deferred-start-ext.self";
  EXPECT_TRUE(on_deferred_thread);
}

TEST_F(FileOperations, RefreshInTheSimpleProfileCreatesNoDirectories) {
  // Both folders are removed so that the simple-mode refresh can show it creates neither; a normal
  // refresh afterwards recreates dev and data.
  fs::remove_all(dirs.plugins);
  fs::remove_all(dirs.data);
  auto simple = context();
  simple.simple_mode = true;
  ASSERT_TRUE(refresh_plugins(simple).has_value());
  EXPECT_FALSE(fs::exists(dirs.plugins));
  EXPECT_FALSE(fs::exists(dirs.data));
  ASSERT_TRUE(refresh_plugins(context()).has_value());
  EXPECT_TRUE(fs::is_directory(dirs.dev) && fs::is_directory(dirs.data));
}

}  // namespace
}  // namespace plugin::admin
