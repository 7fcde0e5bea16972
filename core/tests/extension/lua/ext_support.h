#pragma once

// The fixture of the `ext` tests: an interpreter with the standard libraries and the table `ext` of
// one extension, built over a kit manager on a temp profile and a recording broadcaster.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/lua/host_api.h"
#include "kit/lua_extension.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "plugin/runtime/lua/lua_support.h"

namespace lua_extension::test {

class ExtTest : public lua::test::LuaTest {
 protected:
  // Builds `ext` for an extension with these permissions; the resources, or the error.
  std::expected<ExtensionRuntimeResources, std::string> install(std::vector<std::string> permissions = {},
                                                                const InjectOptions& options = {},
                                                                const std::string& script = "return {}") {
    auto plugin = ::test_support::write_lua_extension(profile.profile(), id, script, std::move(permissions));
    if (adjust_plugin) adjust_plugin(plugin);
    extension.emplace(::test_support::hand_built_extension(std::move(plugin), profile.manager(), broadcaster, manager));
    if (adjust_context) adjust_context(extension->context);
    return inject_extension_host_api(L(), extension->context, options);
  }

  // `install`, which must succeed; the resources are kept by the fixture.
  void install_ok(std::vector<std::string> permissions = {}) {
    auto installed = install(std::move(permissions));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    resources = std::move(*installed);
  }

  // The JSON text of the Lua expression, through ext.json_encode.
  std::string json_of(const std::string& expression) { return eval("ext.json_encode(" + expression + ")"); }

  std::string id = "com.example.ext";
  // Changes the registry entry before `ext` is built.
  std::function<void(plugin::catalog::ExtensionPluginMetadata&)> adjust_plugin;
  // Changes the thread context (its shared services) before `ext` is built.
  std::function<void(plugin::extension::ExtensionThreadContext&)> adjust_context;
  std::weak_ptr<plugin::extension::ExtensionManager> manager;
  ::test_support::TempProfile profile;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
  std::optional<::test_support::HandBuiltExtension> extension;
  ExtensionRuntimeResources resources;
};

}  // namespace lua_extension::test
