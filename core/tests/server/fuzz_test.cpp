// Every registered method against malformed params, over one loopback connection: each request
// gets exactly one well-formed reply, a malformed required parameter gets an error, and the
// connection keeps serving.

#include <utility>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "kit/files.h"
#include "kit/scoped_env.h"

#include "kit/server_state.h"
#include "kit/ws_client.h"
#include "kit/ws_server.h"
#include "server/dispatch.h"
#include "server/method_table.h"

namespace server {
namespace {

using nlohmann::json;

// A stand-in method with a required text parameter, so the table is exercised before the service
// registers its own methods.
MethodResult describe_port(const ServerState&, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  return json{{"port", *port}, {"outputId", params.is_object() ? params.value("outputId", json()) : json()}};
}

constexpr MethodEntry FUZZ_METHODS[] = {{"fuzz_describe_port", describe_port}};

struct MethodParams {
  MethodParams(std::vector<std::string> required = {}, std::vector<std::string> optional = {})
      : required(std::move(required)), optional(std::move(optional)) {}
  std::vector<std::string> required;  // a malformed one must give an error
  std::vector<std::string> optional;
};

// The parameter names of every method. Each method table adds its methods here.
const std::map<std::string, MethodParams>& method_params() {
  static const std::map<std::string, MethodParams> params = {
      {"fuzz_describe_port", {{"port"}, {"outputId"}}},
      // Devices and scopes.
      {"get_devices", {}},
      {"get_device", {{"port"}}},
      {"scan_devices", {}},
      {"set_device_nickname", {{"port"}, {"nickname"}}},
      {"set_device_controller", {{"port"}, {"controllerId"}}},
      {"update_device_settings", {{"port"}, {"settings"}}},
      {"get_device_config", {{"port"}}},
      {"get_led_locks", {{}, {"port", "outputId"}}},
      {"set_all_devices_power", {{}, {"off"}}},
      {"set_brightness", {{"port", "brightness"}}},
      {"set_scope_brightness", {{"port", "brightness"}, {"outputId", "segmentId"}}},
      {"set_scope_power", {{"port"}, {"outputId", "segmentId", "off"}}},
      {"set_output_nickname", {{"port", "outputId"}, {"nickname"}}},
      {"set_output_segments", {{"port", "outputId"}, {"segments"}}},
      {"flip_scope_layout", {{"port", "axis"}, {"outputId", "segmentId"}}},
      {"get_device_diagnostics", {}},
      {"set_device_conflict_warning_ignored", {{"port", "ignored"}}},
      // The service: member account, telemetry, language, shortcuts, service information.
      {"member_auth_get_state", {}},
      {"member_auth_start_login", {{}, {"language"}}},
      {"member_auth_poll_login", {{"authRequestId"}}},
      {"member_auth_logout", {}},
      {"get_telemetry_status", {}},
      {"get_telemetry_enabled", {}},
      {"set_telemetry_enabled", {{}, {"enabled"}}},
      {"report_frontend_exception",
       {{"kind", "message"}, {"errorName", "stackTrace", "location", "reactComponentStack", "stackChunkIds", "reportId"}}},
      {"set_locale", {{"locale"}}},
      {"get_shortcuts_config", {}},
      {"set_shortcuts_config", {{"config"}}},
      {"get_runtime_profile", {}},
      {"get_startup_status", {}},
      {"get_core_config_dir", {}},
      {"open_core_config_dir", {}},
      {"get_system_info", {}},
      // Effects, linked control and the LED edit preview.
      {"get_effects", {}},
      {"set_effect", {{"port", "effectId"}}},
      {"set_scope_effect", {{"port"}, {"outputId", "segmentId", "effectId"}}},
      {"update_effect_params", {{"port"}, {"params"}}},
      {"update_scope_effect_params", {{"port"}, {"outputId", "segmentId", "params"}}},
      {"reset_scope_effect_params", {{"port"}, {"outputId", "segmentId"}}},
      {"set_scope_mode_paused", {{"port"}, {"outputId", "segmentId", "paused"}}},
      {"get_linked_control", {}},
      {"set_linked_control", {{}, {"enabled", "outputId", "segmentId", "sourcePort"}}},
      {"begin_led_edit_preview", {{"port", "outputId", "sessionId"}}},
      {"update_led_edit_preview", {{"port", "outputId", "sessionId", "colors"}, {"offset"}}},
      {"keepalive_led_edit_preview", {{"port", "outputId", "sessionId"}}},
      {"end_led_edit_preview", {{"port", "outputId", "sessionId"}}},
      // Capture, audio and screen.
      {"set_scope_screen_index", {{"port"}, {"outputId", "segmentId", "screenIndex"}}},
      {"set_scope_screen_region", {{"port"}, {"outputId", "segmentId", "region"}}},
      {"get_scope_screen_state", {{"port"}, {"outputId", "segmentId"}}},
      {"set_scope_audio_device_index", {{"port"}, {"outputId", "segmentId", "audioDeviceIndex"}}},
      {"get_scope_audio_device_index", {{"port"}, {"outputId", "segmentId"}}},
      {"set_scope_audio_processing_settings", {{"port"}, {"outputId", "segmentId", "settings"}}},
      {"get_scope_audio_processing_settings", {{"port"}, {"outputId", "segmentId"}}},
      {"reset_scope_audio_processing_settings", {{"port"}, {"outputId", "segmentId"}}},
      {"get_displays", {}},
      {"get_audio_devices", {}},
      {"get_capture_access_status", {{"capability"}, {}}},
      {"request_capture_access", {{"capability"}, {"afterSettings"}}},
      {"get_capture_method", {}},
      {"set_capture_method", {{"method"}, {}}},
      {"get_capture_fps", {}},
      {"set_capture_fps", {{}, {"fps"}}},
      {"get_capture_max_pixels", {}},
      {"set_capture_max_pixels", {{}, {"maxPixels"}}},
  };
  return params;
}

std::vector<json> malformed_values() {
  json deep = json::array();
  for (int i = 0; i < 100; ++i) deep = json::array({deep});
  return {
      nullptr, true, false, 0, -1, -9223372036854775807LL - 1, 1.5, -0.5, 1e300, 18446744073709551615ULL,
      "", std::string(100000, 'x'), std::string("a\0b", 3), json::array(), json::object(), json::array({1, "x"}),
      json{{"nested", json{{"deeper", json::array()}}}}, deep,
  };
}

TEST(MethodFuzz, EveryMethodGivesOneWellFormedReplyAndKeepsServing) {
  ScopedTestMethods methods{FUZZ_METHODS};
  // Nothing leaves the machine: folders are "opened" by a script that does nothing.
  test_support::TempDir bin;
  {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  kit::ScopedEnv env;
  env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  const auto locale = i18n::current_locale();
  kit::ServerStateParts parts;
  kit::LoopbackServer server(parts.make_state());
  auto connected = kit::WsTestClient::connect(server.port());
  ASSERT_TRUE(connected) << connected.error();
  auto& client = **connected;

  int id = 0;
  auto call = [&](const std::string& method, const std::optional<json>& params) -> json {
    json request = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}};
    if (params) request["params"] = *params;
    EXPECT_TRUE(client.send(request.dump(-1, ' ', false, json::error_handler_t::replace)));
    // Events the methods cause come in between; the reply is the next message with an id.
    std::optional<std::string> reply;
    json parsed;
    do {
      reply = client.read();
      EXPECT_TRUE(reply) << method << " gave no reply to " << request.dump().substr(0, 200);
      if (!reply) return json();
      parsed = json::parse(*reply, nullptr, false);
    } while (parsed.is_object() && !parsed.contains("id") && parsed.value("method", "") == "event");
    EXPECT_TRUE(parsed.is_object()) << *reply;
    EXPECT_EQ(parsed.value("id", json()), id) << *reply;
    EXPECT_EQ(parsed.contains("result") + parsed.contains("error"), 1) << *reply;
    return parsed;
  };

  for (const auto& method : registered_method_names()) {
    SCOPED_TRACE(method);
    auto known = method_params().find(method);
    ASSERT_NE(known, method_params().end()) << "add the method's parameter names to method_params()";
    const auto& names = known->second;
    // Params that are absent, null or not an object: every required parameter is then missing.
    for (const std::optional<json>& params : std::vector<std::optional<json>>{
             std::nullopt, json(nullptr), json::array(), json("port"), json(7), json(true)}) {
      auto reply = call(method, params);
      if (!names.required.empty()) {
        EXPECT_TRUE(reply.contains("error")) << reply.dump();
      }
    }
    for (const auto& value : malformed_values()) {
      for (const auto& name : names.required) {
        auto reply = call(method, json{{name, value}});
        if (!value.is_string()) {
          EXPECT_TRUE(reply.contains("error")) << name << " = " << value.dump().substr(0, 80);
        }
      }
      for (const auto& name : names.optional) (void)call(method, json{{name, value}});
    }
  }
  // Still serving.
  auto last = call("fuzz_describe_port", json{{"port", "P"}});
  EXPECT_EQ(last["result"]["port"], "P");
  i18n::set_current_locale(locale);
}

}  // namespace
}  // namespace server
