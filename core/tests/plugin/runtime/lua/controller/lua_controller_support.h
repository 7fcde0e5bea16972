/*
 * Builds tiny Lua controller plug-ins in temporary directories and unpacks what the factory
 * returns. lua_plugin fixes the id, name and runtime and writes the script as the entry file
 * before returning the metadata. controller_of and error_of turn an outcome into a controller or
 * an error text, and controller_of records a test failure otherwise. ScriptedSerial and evaluate
 * run a script against a fresh pseudo-terminal, so one expression's value comes back through the
 * controller's description.
 */
#pragma once

// Tiny Lua controller plug-ins in temporary directories, over a pseudo-terminal or the fake HID
// layer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "catalog/metadata.h"
#include "kit/fake_hid.h"
#include "kit/files.h"
#include "kit/pty.h"
#include "plugin/runtime/lua/controller/lua_controller.h"

namespace lua_controller::test {

// The id "test.strip" and name "Test Strip" reappear in tests as the controller id and as the
// model when no product string exists; the protocol defaults to serial.
inline plugin::catalog::ControllerPluginMetadata lua_plugin(const test_support::TempDir& dir, std::string_view script,
                                                             plugin::catalog::MatchProtocol protocol =
                                                                 plugin::catalog::MatchProtocol::Serial) {
  plugin::catalog::ControllerPluginMetadata plugin;
  plugin.common.id = "test.strip";
  plugin.common.name = "Test Strip";
  plugin.common.language = "lua";
  plugin.common.runtime = plugin::catalog::PluginRuntime::Lua;
  plugin.common.dir = dir.path();
  plugin.common.entry = dir.path() / "main.lua";
  plugin.match_spec.protocol = protocol;
  // Writing before returning lets callers hand the metadata straight to the factory; a second call
  // with the same directory overwrites main.lua.
  test_support::write_file(plugin.common.entry, script);
  return plugin;
}

inline interface::HardwareCandidate serial_candidate(const std::string& path) {
  // Only the port path is set; all five optional fields stay empty.
  return {interface::SerialPortCandidate{path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
}

// Both failure branches add a non-fatal failure and return nullptr, so callers still have to check
// the result before using it.
inline std::unique_ptr<interface::Controller> controller_of(plugin::runtime::ControllerOutcome outcome) {
  if (auto* error = std::get_if<std::string>(&outcome)) {
    ADD_FAILURE() << "factory failed: " << *error;
    return nullptr;
  }
  if (std::holds_alternative<plugin::runtime::ControllerDeclined>(outcome)) {
    ADD_FAILURE() << "factory declined";
    return nullptr;
  }
  // Left with the controller alternative; std::get throws if the outcome holds anything else.
  return std::move(std::get<std::unique_ptr<interface::Controller>>(outcome));
}

inline std::string error_of(const plugin::runtime::ControllerOutcome& outcome) {
  // "(no error)" stands for both a controller and a decline; callers compare against it.
  if (const auto* error = std::get_if<std::string>(&outcome)) return *error;
  return "(no error)";
}

// A serial controller whose entry file runs `body` once; `body` may set the description to report.
struct ScriptedSerial {
  // The two-LED output comes first so the body can never make creation fail for lack of outputs;
  // `callbacks` becomes the table the entry file returns.
  explicit ScriptedSerial(std::string_view body, std::string_view callbacks = "{}") {
    const std::string script = "device:add_output('o', 2)\n" + std::string(body) + "\nreturn " + std::string(callbacks);
    outcome = try_create_lua_controller(lua_plugin(dir, script), serial_candidate(pty.slave_path()));
  }
  // Declared before `outcome`, so the directory and terminal are built before the constructor body
  // runs and outlive the controller it creates.
  test_support::TempDir dir;
  test_support::PtyPair pty;
  plugin::runtime::ControllerOutcome outcome;
};

// The text an expression gives in a fresh serial controller: its value through tostring, or
// "error: " and the error's text.
inline std::string evaluate(std::string_view expression) {
  ScriptedSerial run("local ok, value = pcall(function() return " + std::string(expression) +
                     " end)\ndevice:set_description(ok and tostring(value) or ('error: ' .. tostring(value)))");
  auto controller = controller_of(std::move(run.outcome));
  return controller ? controller->description() : "(no controller)";
}

}  // namespace lua_controller::test
