// The native runtime behind the extension manager: started from the registry on its own thread,
// fed the forwarded events, stopped through the manager.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "extension/native/harness.h"
#include "plugin/runtime/lists.h"

namespace plugin::extension::native {
namespace {

using test_support::Services;
using test_support::wrote;
using Lines = std::vector<std::string>;

TEST(NativeExtensionManager, RunsFromTheRegistryTakesForwardedEventsAndStopsOnRequest) {
  // Empty registries and an empty enabled map, so the only extension known is the one registered
  // below.
  registry::clear_registries();
  extension::set_extension_plugin_enabled_map({});
  // For the life of this object, run_native_extension_thread is the runner for NativeC extensions.
  runtime::ScopedRuntimes runtimes;
  runtimes.extension(catalog::PluginRuntime::NativeC, &run_native_extension_thread);
  ::test_support::ExtensionFixtureRoot root;
  Services services;
  // The script makes the scan callback call id, so the output shows the scan being handled by the
  // running instance.
  registry::replace_extension_plugins({root.add("ext.managed", {"scan id"}, {})});

  auto manager = ExtensionManager::create(services.profile.manager(), services.broadcaster, services.locks(),
                                          std::make_shared<shortcut::ShortcutController>(), nullptr, false);
  // The extension runs on its own thread; waiting for "start" means the forwarded events below
  // reach a running loop.
  manager->start_all();
  ASSERT_TRUE(wrote(root, "ext.managed", "start"));
  manager->broadcast_scan_devices();
  manager->forward_broadcast_event("devices-changed", nlohmann::json::array());
  manager->send_page_message("ext.managed", {{"hello", 1}});
  ASSERT_TRUE(wrote(root, "ext.managed", "page {\"hello\":1}"));
  // Once stop_extension returns, the id is no longer among the running ids, and stop and destroy
  // are both in the output.
  manager->stop_extension("ext.managed");
  EXPECT_TRUE(manager->running_ids().empty());

  EXPECT_EQ(root.out("ext.managed"),
            (Lines{"create size=152 abi=3 ctx=1 log=1 call_json=1 lock=1 unlock=1 set=1 id=1 other=0", "start", "scan",
                   "id status=0 ext.managed", "event devices-changed []", "page {\"hello\":1}", "stop", "destroy"}));
  // The manager is released before the registries are cleared.
  manager.reset();
  registry::clear_registries();
}

}  // namespace
}  // namespace plugin::extension::native
