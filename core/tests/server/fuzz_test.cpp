// Every registered method against malformed params, over one loopback connection: each request
// gets exactly one well-formed reply, a malformed required parameter gets an error, and the
// connection keeps serving.

#include <utility>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "kit/fake_program.h"
#include "kit/http_server.h"
#include "kit/scoped_env.h"
#include "kit/server_state.h"
#include "kit/ws_client.h"
#include "kit/ws_server.h"
#include "member_auth/member_api.h"
#include "member_auth/service.h"
#include "server/dispatch.h"
#include "server/method_table.h"

namespace server {
namespace {

using nlohmann::json;

// A stand-in method with a required text parameter, so the table is exercised before the service
// registers its own methods.
MethodResult describe_port(const ServerState&, const json& params) {
  // str_param returns an expected value, and its error text becomes the method's error unchanged.
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  // outputId is echoed only when params is an object, and is null otherwise; nlohmann's value()
  // throws on a non-object.
  return json{{"port", *port}, {"outputId", params.is_object() ? params.value("outputId", json()) : json()}};
}

// The test registers this table through ScopedTestMethods for its own lifetime.
constexpr MethodEntry FUZZ_METHODS[] = {{"fuzz_describe_port", describe_port}};

struct MethodParams {
  // The defaulted arguments let map entries use brace forms such as {}, {{"port"}} or {{},
  // {"off"}}.
  MethodParams(std::vector<std::string> required = {}, std::vector<std::string> optional = {})
      : required(std::move(required)), optional(std::move(optional)) {}
  std::vector<std::string> required;  // a malformed one must give an error
  // Optional names are sent malformed too, but any well-formed reply to them is accepted.
  std::vector<std::string> optional;
};

// The parameter names of every method. Each method table adds its methods here.
const std::map<std::string, MethodParams>& method_params() {
  // The keys must cover every name from registered_method_names(); a registered method missing
  // here fails the test. Entries with an empty first list have no required parameter.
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
      // Service: member account, telemetry, locale, shortcuts, service information.
      {"member_auth_get_state", {}},
      {"member_auth_start_login", {{}, {"language"}}},
      {"member_auth_poll_login", {{"authRequestId"}, {}}},
      {"member_auth_logout", {}},
      {"get_telemetry_status", {}},
      {"get_telemetry_enabled", {}},
      {"set_telemetry_enabled", {{}, {"enabled"}}},  // a JSON boolean, so true and false succeed
      {"report_frontend_exception",
       {{"kind", "message"}, {"errorName", "stackTrace", "location", "reactComponentStack", "stackChunkIds", "reportId"}}},
      {"set_locale", {{"locale"}, {}}},
      {"get_shortcuts_config", {}},
      {"set_shortcuts_config", {{}, {"config"}}},  // a record, so an empty object may succeed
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
      // Plug-ins.
      {"get_plugins", {}},
      {"get_plugin_dir", {}},
      {"open_plugin_dir", {{}, {"pluginId"}}},
      {"open_plugin_data_dir", {{"pluginId"}, {}}},
      {"refresh_plugins", {}},
      {"set_controller_plugins_enabled", {{}, {"pluginIds", "enabled"}}},
      {"set_effect_plugins_enabled", {{}, {"pluginIds", "enabled"}}},
      {"set_extension_plugins_enabled", {{}, {"pluginIds", "enabled"}}},
      {"reset_plugin", {{"pluginId"}, {"resetData"}}},
      {"delete_plugin", {{"pluginId"}, {"deleteData"}}},
      {"import_plugin_package", {{"fileName", "data"}, {}}},
      {"cancel_plugin_import", {{"sessionId"}, {}}},
      {"install_plugins", {{"sessionId"}, {"pluginIds"}}},
      {"ext_page_send", {{"extId"}, {"data"}}},
  };
  // A function-local static is built once, on first use.
  return params;
}

std::vector<json> malformed_values() {
  json deep = json::array();
  // Wrapping 100 times leaves 101 levels of nested arrays.
  for (int i = 0; i < 100; ++i) deep = json::array({deep});
  // The values cover null, both booleans, zero and -1, the smallest int64, fractions, a huge
  // double, the largest uint64, strings (empty, 100000 characters, one with an embedded NUL),
  // empty containers, a mixed array, a nested object and the deep array. The smallest int64 is
  // written as one below -9223372036854775807 because the positive literal 9223372036854775808
  // does not fit in a long long.
  return {
      nullptr, true, false, 0, -1, -9223372036854775807LL - 1, 1.5, -0.5, 1e300, 18446744073709551615ULL,
      "", std::string(100000, 'x'), std::string("a\0b", 3), json::array(), json::object(), json::array({1, "x"}),
      json{{"nested", json{{"deeper", json::array()}}}}, deep,
  };
}

TEST(MethodFuzz, EveryMethodGivesOneWellFormedReplyAndKeepsServing) {
  ScopedTestMethods methods{FUZZ_METHODS};
  // Nothing leaves the machine: the member service is a local fake, folders open in a fake
  // "xdg-open", and plug-in start-up stays pending so no plug-in is changed.
  kit::HttpServer member_service;
  kit::ScopedEnv env;
  env.set(std::string(member_auth::MEMBER_API_BASE_URL_ENV), member_service.base_url());
  kit::FakeProgram xdg_open("xdg-open");
  const std::string locale = i18n::current_locale();
  kit::ServerStateParts parts;
  // The member account service keeps its files under the test's shared config directory.
  parts.member_auth = std::make_shared<member_auth::MemberAuthService>(parts.shared_config_dir());
  kit::LoopbackServer server(parts.make_state());
  auto connected = kit::WsTestClient::connect(server.port());
  ASSERT_TRUE(connected) << connected.error();
  auto& client = **connected;

  int id = 0;
  // Ids count up from 1, so each reply's id must match the request just sent.
  auto call = [&](const std::string& method, const std::optional<json>& params) -> json {
    json request = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}};
    if (params) request["params"] = *params;
    // The replace error handler makes dump substitute bytes that are not valid UTF-8 instead of
    // throwing.
    EXPECT_TRUE(client.send(request.dump(-1, ' ', false, json::error_handler_t::replace)));
    // Events that some methods announce reach this client too; they are no replies.
    json parsed;
    // Event notifications can arrive between a request and its reply, so they are read and skipped
    // until something else comes.
    do {
      auto reply = client.read();
      EXPECT_TRUE(reply) << method << " gave no reply to " << request.dump().substr(0, 200);
      // Without a reply, a null JSON is returned, so the caller's contains("error") check fails as
      // well.
      if (!reply) return json();
      // Parsing without exceptions turns unparseable text into a discarded value, which then fails
      // the is_object check.
      parsed = json::parse(*reply, nullptr, false);
    } while (parsed.is_object() && parsed.value("method", "") == "event");
    EXPECT_TRUE(parsed.is_object()) << parsed.dump();
    EXPECT_EQ(parsed.value("id", json()), id) << parsed.dump();
    // A well-formed reply carries exactly one of result and error.
    EXPECT_EQ(parsed.contains("result") + parsed.contains("error"), 1) << parsed.dump();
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
        // Each malformed value is sent as the only parameter. String values are not required to
        // fail, because a string may be valid for that name.
        auto reply = call(method, json{{name, value}});
        if (!value.is_string()) {
          EXPECT_TRUE(reply.contains("error")) << name << " = " << value.dump().substr(0, 80);
        }
      }
      // For optional names only the reply's shape is checked, inside call.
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
