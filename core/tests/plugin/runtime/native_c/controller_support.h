/*
 * Builds controller plug-in metadata that points at a test plug-in installed in the fixture's
 * private profile, then creates native controllers from it for serial candidates. Tests call
 * create or created first, then host_table to reach the callback table the plug-in kept from that
 * create, so host_table only makes sense after a create. call wraps the table's call_json with a
 * buffer of fixed capacity. plugin_messages pulls the plug-in's own log lines out of a capture
 * sink. The extra load behind host_table happens once and lives as long as the fixture.
 */
#pragma once

// The test controller plug-in installed in a private profile, a controller built from it for a
// candidate, and the host table it received, for calling the callbacks directly.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "plugin/runtime/native_c/controller.h"
#include "plugin/runtime/native_c/support.h"

namespace native_c::testing_support {

class NativeControllerFixture : public NativePluginFixture {
 public:
  NativeControllerFixture() {
    // Installs the plug-in under profile/plugins/dev and copies its ABI, directory and entry into
    // the metadata; the id and name set here are what created controllers report back.
    const NativePluginSource installed =
        install("controller", profile() / "plugins" / "dev", "ctrl", "corvane-controller-c-v2");
    plugin.common.id = "test.controller";
    plugin.common.name = "Test Controller";
    plugin.common.runtime = plugin::catalog::PluginRuntime::NativeC;
    plugin.common.language = "native-c";
    plugin.common.abi = installed.abi;
    plugin.common.dir = installed.dir;
    plugin.common.entry = installed.entry;
  }

  // Vendor and product ids are fixed and two optional fields stay empty; only the port and the
  // product text vary, and the tests below choose the plug-in's behaviour through the product.
  static interface::HardwareCandidate serial_candidate(const std::string& port, std::string product) {
    return {interface::SerialPortCandidate{port, 0x1A86, 0x7523, std::nullopt, std::nullopt, std::move(product)}};
  }

  // Returns the raw outcome (controller, error text or ControllerDeclined) built from the current
  // plugin and env, so a test may change plugin.match_spec before calling.
  plugin::runtime::ControllerOutcome create(const interface::HardwareCandidate& candidate) {
    return try_create_native_c_controller(plugin, candidate, env);
  }

  // The controller of a successful create; fails the test otherwise.
  std::unique_ptr<interface::Controller> created(const interface::HardwareCandidate& candidate) {
    auto outcome = create(candidate);
    // An error adds a non-fatal failure and the test goes on with the nullptr below.
    if (auto* error = std::get_if<std::string>(&outcome)) ADD_FAILURE() << *error;
    auto* controller = std::get_if<std::unique_ptr<interface::Controller>>(&outcome);
    // A declined outcome adds no failure here; callers catch the nullptr with ASSERT_TRUE.
    if (controller == nullptr) return nullptr;
    return std::move(*controller);
  }

  // The host table of the latest create (the plug-in keeps a copy).
  const CorvaneHostApi& host_table() {
    // The source mirrors the metadata field by field, with the runtime given as text.
    if (!loaded_) {
      NativePluginSource source;
      source.id = plugin.common.id;
      source.name = plugin.common.name;
      source.runtime = "native-c";
      source.language = "native-c";
      source.abi = plugin.common.abi;
      source.dir = plugin.common.dir;
      source.entry = plugin.common.entry;
      auto loaded = LoadedNativePlugin::load(source, abi::PluginKind::Controller);
      EXPECT_TRUE(loaded) << loaded.error();
      loaded_ = std::make_unique<LoadedNativePlugin>(std::move(*loaded));
    }
    // The symbol is looked up in the cached library copy kept in loaded_.
    const auto get = loaded_symbol<const CorvaneHostApi* (*)()>(loaded_->cache_path(), "corvane_test_host");
    EXPECT_NE(get, nullptr);
    return *get();
  }

  // One JSON call through the table's call_json: the status and the reply text.
  std::pair<std::int32_t, std::string> call(const std::string& method, const std::string& args,
                                            std::size_t capacity = 4096) {
    const CorvaneHostApi& host = host_table();
    // len reports the full reply size, which can exceed capacity, so the resize below clamps to
    // what was actually written.
    std::string out(capacity, '\0');
    std::size_t len = 0;
    const std::int32_t status = host.call_json(host.ctx, method.data(), method.size(), args.data(), args.size(),
                                               reinterpret_cast<std::uint8_t*>(out.data()), capacity, &len);
    out.resize(std::min(len, capacity));
    return {status, out};
  }

  static std::vector<std::string> plugin_messages(const logging::CaptureSink& sink) {
    std::vector<std::string> messages;
    for (const auto& record : sink.records()) {
      // Only lines the plug-in logged through the host carry this message; a record without a msg
      // field yields an empty entry.
      if (record.message == "native plugin log") messages.push_back(record.field_text("msg").value_or(""));
    }
    return messages;
  }

  plugin::catalog::ControllerPluginMetadata plugin;
  ControllerHostEnv env;

 private:
  std::unique_ptr<LoadedNativePlugin> loaded_;
};

}  // namespace native_c::testing_support
