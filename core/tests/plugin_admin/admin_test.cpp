/*
 * Tests for the plug-in administration entry points, run against the miniature service of
 * AdminTest: the start-up gate, how enable switches for effects, controllers and extensions are
 * saved to plugins.json and announced, how calls made by an extension are refused or deferred
 * instead of blocking, and the lookups of a plug-in's kind and folders. Each test calls the
 * functions through context(), passing an id to act as that extension, and reads back
 * plugins.json, broadcast event names, tracked telemetry, running extensions and the scripted
 * machine's scan count.
 */
#include "plugin_admin/admin.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "catalog/enabled.h"
#include "kit/eventually.h"
#include "logging/logging.h"
#include "telemetry/telemetry.h"
#include "util/hashing.h"

namespace plugin::admin {
namespace {

namespace fs = std::filesystem;
using test_support::AdminTest;
using Names = std::vector<std::string>;

using Admin = AdminTest;

TEST_F(Admin, EveryChangeWaitsForTheStartUpGate) {
  // Pending and Running both count as unfinished, so each change must fail with the gate text and
  // leave neither a plugins.json nor an event.
  for (auto state : {api::dto::StartupTaskStateInfo::Pending, api::dto::StartupTaskStateInfo::Running}) {
    (void)startup->with_lock([&](api::dto::CoreStartupStatusInfo& s) { s.plugins.state = state; });
    const auto ctx = context();
    const std::vector<std::expected<void, std::string>> results = {
        set_effect_plugins_enabled(ctx, {"fx"}, false),
        set_controller_plugins_enabled(ctx, {"fake_plugin"}, false),
        set_extension_plugins_enabled(ctx, {"ext"}, false),
        delete_plugin(ctx, "fx", true),
        reset_plugin(ctx, "fx", true),
        refresh_plugins(ctx),
    };
    for (const auto& result : results) EXPECT_EQ(result.error(), STARTUP_GATE_TEXT);
    EXPECT_EQ(install_plugins(ctx, "pkg-1", {"fx"}).error(), STARTUP_GATE_TEXT);
  }
  EXPECT_FALSE(fs::exists(profile.profile() / "plugins.json"));
  EXPECT_TRUE(broadcaster->events().empty());

  (void)startup->with_lock([](api::dto::CoreStartupStatusInfo& s) { s.plugins.state = api::dto::StartupTaskStateInfo::Failed; });
  // Failed opens the gate too: only an unfinished start-up blocks changes.
  EXPECT_TRUE(set_effect_plugins_enabled(context(), {"fx"}, false).has_value());
}

TEST_F(Admin, EffectSwitchesAreSavedTrimmedAndAnnounced) {
  // Ids are trimmed and blank ones dropped: "  fx  " is saved as fx, while "" and "   " vanish,
  // leaving two entries and a single plugins-changed for the batch.
  ASSERT_TRUE(set_effect_plugins_enabled(context(), {"  fx  ", "", "   ", "other"}, false).has_value());
  EXPECT_EQ(plugins_json()["effectPlugins"], (nlohmann::json{{"fx", false}, {"other", false}}));
  // Besides the file, the in-memory effect enable table is updated at once.
  EXPECT_FALSE(effect::enabled().is_enabled("fx"));
  EXPECT_EQ(broadcaster->names(), Names{"plugins-changed"});
}

TEST_F(Admin, ControllerSwitchesRemoveDevicesOrScan) {
  add_device("A");
  add_device("B");
  telemetry::TrackCapture tracked;

  // Disabling the controller plug-in drops both devices, tracking one device_disconnected per
  // device, and announces devices-changed instead of plugins-changed.
  ASSERT_TRUE(set_controller_plugins_enabled(context(), {"fake_plugin"}, false).has_value());
  EXPECT_EQ(plugins_json()["controllerPlugins"], (nlohmann::json{{"fake_plugin", false}}));
  int disconnects = 0;
  for (const auto& [name, props] : tracked.events()) disconnects += name == "device_disconnected";
  EXPECT_EQ(disconnects, 2);
  EXPECT_EQ(broadcaster->names(), Names{"devices-changed"});
  EXPECT_TRUE(lighting->devices->with_lock([](manager::DeviceTable& t) { return t.empty(); }).value());

  // Already disabled: saved again, nothing else.
  const int scans = machine->serial_calls();
  // A second disable of an already disabled plug-in rewrites the file but neither broadcasts nor
  // scans; the scan count taken just before is the check.
  ASSERT_TRUE(set_controller_plugins_enabled(context(), {"fake_plugin"}, false).has_value());
  EXPECT_EQ(broadcaster->names(), Names{"devices-changed"});
  EXPECT_EQ(machine->serial_calls(), scans);

  // Enabling scans for the devices the plug-in accepts; no "plugins-changed".
  ASSERT_TRUE(set_controller_plugins_enabled(context(), {"fake_plugin"}, true).has_value());
  EXPECT_GT(machine->serial_calls(), scans);
  EXPECT_EQ(plugins_json()["controllerPlugins"], (nlohmann::json{{"fake_plugin", true}}));
  for (const auto& name : broadcaster->names()) EXPECT_NE(name, "plugins-changed");
}

TEST_F(Admin, ExtensionSwitchesStopAndStartThreads) {
  install("ext.a", "extension");
  reload();
  ASSERT_TRUE(extensions->start_extension("ext.a").has_value());

  // Disabling a running extension stops its thread and announces plugins-changed and then
  // devices-changed.
  ASSERT_TRUE(set_extension_plugins_enabled(context(), {"ext.a"}, false).has_value());
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(broadcaster->names(), (Names{"plugins-changed", "devices-changed"}));
  EXPECT_EQ(plugins_json()["extensionPlugins"], (nlohmann::json{{"ext.a", false}}));

  // Enabling it again starts it straight away, since the call comes from the user interface and
  // not from the extension.
  ASSERT_TRUE(set_extension_plugins_enabled(context(), {"ext.a"}, true).has_value());
  EXPECT_EQ(running(), Names{"ext.a"});
}

TEST_F(Admin, AnExtensionReEnablingItselfStartsLaterOnItsOwnThread) {
  install("ext.self", "extension");
  reload();
  ASSERT_TRUE(extensions->start_extension("ext.self").has_value());
  logging::CaptureSink sink;
  const auto self = context("ext.self");
  // The caller is the extension itself, disabling and then re-enabling its own id.
  ASSERT_TRUE(set_extension_plugins_enabled(self, {"ext.self"}, false).has_value());
  ASSERT_TRUE(set_extension_plugins_enabled(self, {"ext.self"}, true).has_value());
  EXPECT_TRUE(running().empty());  // not started from the caller's own thread
  // eventually polls until the start appears; the captured log's thread name then shows it ran on
  // the deferred start thread named after the extension.
  ASSERT_TRUE(::test_support::eventually([&] { return running() == Names{"ext.self"}; }));
  bool on_deferred_thread = false;
  for (const auto& record : sink.records()) on_deferred_thread |= record.thread_name == "extension-deferred-start-ext.self";
  EXPECT_TRUE(on_deferred_thread);
}

TEST_F(Admin, AnExtensionNeverWaitsForTheAdministrationLock) {
  // begin_change holds the administration lock; while it is held, calls with an extension caller
  // fail at once with the busy text instead of waiting.
  auto held = begin_change(context());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(set_effect_plugins_enabled(context("ext.any"), {"fx"}, false).error(), ADMIN_BUSY_TEXT);
  EXPECT_EQ(refresh_plugins(context("ext.any")).error(), ADMIN_BUSY_TEXT);
  // A user interface call waits and goes through once the lock is free.
  auto waiting = std::async(std::launch::async, [&] { return set_effect_plugins_enabled(context(), {"fx"}, false); });
  // Releasing the lock lets the user interface call blocked in the async task finish, and its save
  // is checked below.
  held->unlock();
  EXPECT_TRUE(waiting.get().has_value());
  EXPECT_EQ(plugins_json()["effectPlugins"], (nlohmann::json{{"fx", false}}));
}

TEST_F(Admin, LookUps) {
  const auto user = install("fx.user", "effect");
  const auto dev = dirs.dev / "devfx";
  ::test_support::write_plugin(dev, ::test_support::plugin_manifest("fx.dev", "effect"));
  reload();
  ::test_support::write_plugin(catalog::resolve_plugin_install_dir(dirs.plugins, "ext.disk"),
                               ::test_support::plugin_manifest("ext.disk", "extension"));

  EXPECT_EQ(find_plugin_kind("fx.user", profile.profile()), PluginKind::Effect);
  EXPECT_EQ(find_plugin_kind("ext.disk", profile.profile()), PluginKind::Extension);  // from its manifest
  EXPECT_EQ(find_plugin_kind("nothing", profile.profile()), std::nullopt);
  // Without an id, plugin_dir is the plugins folder; an unknown id still maps to the folder an
  // install would use instead of failing.
  EXPECT_EQ(plugin_dir(context(), std::nullopt), dirs.plugins);
  EXPECT_EQ(plugin_dir(context(), "fx.user"), user);
  EXPECT_EQ(plugin_dir(context(), "nothing"), catalog::resolve_plugin_install_dir(dirs.plugins, "nothing"));
  // A dev plug-in keeps its data inside its own folder, while a user plug-in's data lives in the
  // profile's hashed data folder.
  EXPECT_EQ(plugin_data_dir(context(), "fx.dev"), dev / "data");
  EXPECT_EQ(plugin_data_dir(context(), "fx.user"), hashing::resolve_plugin_data_dir(profile.profile(), "fx.user"));
}

}  // namespace
}  // namespace plugin::admin
