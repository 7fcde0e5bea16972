/*
 * Tests dispatch, which turns one request text into one JSON-RPC 2.0 reply text. Four small test
 * methods are made available through ScopedTestMethods, while the real methods stay reachable for
 * the usage-event test. The table test fixes the whole envelope: replies have sorted object keys,
 * and parse failures and malformed requests get the standard codes. The id is null where none
 * could be read, and method errors get code -1. Other tests cover the warnings dispatch logs, the
 * helpers error_response, format_request_id and str_param, and the usage events sent only with
 * telemetry enabled and only after success.
 */
#include "server/dispatch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/compiled_effect.h"
#include "kit/server_state.h"
#include "logging/logging.h"
#include "manager/operations/device_records.h"
#include "manager/operations/effect_power.h"
#include "server/method_table.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace server {
namespace {

using nlohmann::json;

// Returns the params as received, so the replies show how dispatch fills in absent or null params.
MethodResult echo_params(const ServerState&, const json& params) { return params; }
MethodResult fail_always(const ServerState&, const json&) { return std::unexpected(std::string("Device not found")); }
MethodResult needs_port(const ServerState&, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  return json(*port);
}
// The string ends in a lone lead byte and is not valid UTF-8. The table shows it replaced by
// U+FFFD, the bytes EF BF BD, in the reply.
MethodResult bad_utf8(const ServerState&, const json&) { return json(std::string("a\xC3")); }

constexpr MethodEntry TEST_METHODS[] = {
    {"echo", echo_params}, {"fail", fail_always}, {"port_of", needs_port}, {"bad_utf8", bad_utf8},
};

class DispatchTest : public ::testing::Test {
 protected:
  // Constructed first, ahead of the parts and the state built from them.
  ScopedTestMethods methods_{TEST_METHODS};
  kit::ServerStateParts parts_;
  SharedServerState state_ = parts_.make_state();
};

// nested(3) is [[[]]]: depth opening brackets followed by as many closing ones.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(DispatchTest, RepliesMatchTheEnvelopeTable) {
  struct Case {
    std::string request;
    std::string reply;
  };
  // Keys come out sorted, both in results and in ids. A non-string method, a missing method and a
  // batch array all give -32600. Bad JSON, trailing text, invalid UTF-8 and empty text give -32700
  // with id null. A request without an id is still answered with id null. Absent params reach the
  // method as an empty object, and explicit null stays null.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"echo","params":{"b":1,"a":[{"d":1,"c":2}]}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"a":[{"c":2,"d":1}],"b":1}})"},
      {R"({"id":"a","method":5})", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":3})", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":3,"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"echo"}])", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null,"jsonrpc":"2.0"})"},
      {"ping", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"echo"} x)", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":1,\"method\":\"ec\xFFho\"}", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"echo"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"echo","params":null,"id":1})", R"({"id":1,"jsonrpc":"2.0","result":null})"},
      {R"({"method":"echo","id":{"z":1,"a":2}})", R"({"id":{"a":2,"z":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"nope","id":2})", R"({"error":{"code":-1,"message":"Method not found: nope"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"method":"fail","id":2})", R"({"error":{"code":-1,"message":"Device not found"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"method":"port_of","id":2,"params":{"port":null}})",
       R"({"error":{"code":-1,"message":"Missing param: port"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"method":"port_of","id":2,"params":{"port":"COM3"}})", R"({"id":2,"jsonrpc":"2.0","result":"COM3"})"},
      {R"({"method":"bad_utf8","id":1})", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"a\xEF\xBF\xBD\"}"},
      {"{\"method\":\"echo\",\"id\":1,\"params\":" + nested(126) + "}",
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":" + nested(126) + "}"},
      {"{\"method\":\"echo\",\"id\":1,\"params\":" + nested(127) + "}",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {nested(100000), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  // The request object plus 126 arrays (127 levels) is echoed back, while 127 arrays (128 levels)
  // is a parse error, as is a bare array 100000 levels deep.
  for (const auto& c : cases) {
    // The trace is cut to 120 characters so the deeply nested cases stay readable.
    SCOPED_TRACE(c.request.substr(0, 120));
    EXPECT_EQ(dispatch(*state_, c.request), c.reply);
  }
}

TEST_F(DispatchTest, LogsParseErrorsMissingMethodsAndFailures) {
  // Only Warn and above are captured, and each of the three failing requests must log exactly one
  // record.
  logging::CaptureSink sink(logging::Level::Warn);
  (void)dispatch(*state_, "ping");
  (void)dispatch(*state_, R"({"id":"r1"})");
  (void)dispatch(*state_, R"({"id":"r2","method":"fail"})");
  auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "websocket request parse error");
  // payload_bytes is the request length, 4 for ping.
  EXPECT_EQ(records[0].field_text("payload_bytes"), "4");
  EXPECT_EQ(records[1].message, "websocket request missing method");
  // The id goes through format_request_id, so a string id shows without quotes.
  EXPECT_EQ(records[1].field_text("request_id"), "r1");
  EXPECT_EQ(records[2].message, "websocket request failed");
  EXPECT_EQ(records[2].field_text("error"), "Device not found");
}

TEST(DispatchHelpers, ErrorResponseAndTheFallbackText) {
  EXPECT_EQ(error_response(json("x"), -1, "boom"), R"({"error":{"code":-1,"message":"boom"},"id":"x","jsonrpc":"2.0"})");
  // The fixed fallback reply is 79 bytes of valid JSON carrying the JSON-RPC internal-error code
  // -32603.
  EXPECT_EQ(SERIALIZE_ERROR_REPLY.size(), 79u);
  EXPECT_EQ(json::parse(SERIALIZE_ERROR_REPLY)["error"]["code"], -32603);
}

TEST(DispatchHelpers, FormatRequestId) {
  // A string id is written bare. Every other id is its compact JSON text, with object keys sorted.
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "null"}, {"abc", "abc"}, {7, "7"}, {-1.5, "-1.5"}, {json{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {json::array({1, "x"}), R"([1,"x"])"}, {true, "true"}};
  for (const auto& [id, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_request_id(id), text);
  }
}

TEST(DispatchHelpers, StrParam) {
  EXPECT_EQ(str_param(json{{"port", "COM1"}}, "port"), "COM1");
  // Null, a number, a missing key, params that are not an object and an array value all give the
  // same Missing param text.
  for (const json& params : {json{{"port", nullptr}}, json{{"port", 1}}, json::object(), json::array({"port"}),
                             json(nullptr), json{{"port", json::array()}}}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(str_param(params, "port"), std::unexpected(std::string("Missing param: port")));
  }
}

// A device "P1" whose own effect is "fire" (a "speed" slider) and whose output "o1" shows "wave";
// its second output keeps the device scope apart from the outputs'.
TEST_F(DispatchTest, UsageEventsOnlyWithConsentAndOnlyAfterSuccess) {
  inventory::ScopedCompiledEffects compiled;
  compiled.add(test_support::compiled_effect("fire", {{"speed", {0, 10, 1, 3}}}));
  compiled.add(test_support::compiled_effect("wave"));
  auto controller = std::make_unique<interface::test_support::ScriptedController>();
  controller->path = "P1";
  controller->port = "serial:P1";
  controller->output_defs = {interface::test_support::fake_output("o1", 4), interface::test_support::fake_output("o2", 4)};
  const auto port = parts_.add_device(std::move(controller));
  ASSERT_EQ(port, "P1");
  auto& m = *parts_.manager();
  ASSERT_TRUE(manager::set_scope_effect_with_options(m, port, std::nullopt, std::nullopt, "fire", parts_.broadcaster));
  ASSERT_TRUE(manager::set_scope_effect_with_options(m, port, "o1", std::nullopt, "wave", parts_.broadcaster));
  // The events below name the device by this hash of its id, which is 64 characters long.
  const std::string real_hash = telemetry::identity::hash_device_id(manager::get_device(m, port)->id);

  telemetry::TrackCapture capture;
  // With telemetry disabled, even this successful call sends nothing.
  telemetry::testing::set_enabled(false);
  (void)dispatch(*state_, R"({"id":1,"method":"set_scope_brightness","params":{"port":"P1","brightness":300}})");
  EXPECT_TRUE(capture.events().empty());

  // Telemetry is enabled, but the call fails on an unknown port, so there is still no event.
  telemetry::testing::set_enabled(true);
  (void)dispatch(*state_, R"({"id":1,"method":"set_scope_power","params":{"port":"nope","off":true}})");  // fails
  EXPECT_TRUE(capture.events().empty());

  (void)dispatch(*state_, R"({"id":1,"method":"set_scope_brightness","params":{"port":"P1","brightness":300,"outputId":"o1"}})");
  (void)dispatch(*state_, R"({"id":1,"method":"set_scope_brightness","params":{"port":"nope","brightness":3}})");
  (void)dispatch(*state_, R"({"id":2,"method":"set_all_devices_power"})");
  (void)dispatch(*state_, R"({"id":3,"method":"update_scope_effect_params","params":{"port":"P1","effectId":"fire","params":{"speed":1}}})");
  (void)dispatch(*state_, R"({"id":4,"method":"scan_devices"})");
  telemetry::testing::set_enabled(false);

  // Brightness 300 on o1 is clamped to 100 and also yields a brightness adjustment for wave, that
  // output's effect. Power for all devices without params reports is_off false. The update reports
  // fire at device scope. The scan reports the device disconnected, the manual scan and its empty
  // result. The set_scope_brightness call on port nope adds nothing.
  const std::vector<std::pair<std::string, json>> expected = {
      {"brightness_changed", {{"device_id_hash", real_hash}, {"value", 100}, {"scope", "output"}}},
      {"params_adjustment",
       {{"device_id_hash", real_hash}, {"effect_id", "wave"}, {"param_key", "brightness"}, {"param_kind", "slider"},
        {"adjustment_category", "brightness"}, {"scope", "output"}}},
      {"power_toggled", {{"scope", "all"}, {"is_off", false}}},
      {"params_updated", {{"device_id_hash", real_hash}, {"effect_id", "fire"}, {"param_keys", {"speed"}}}},
      {"params_adjustment",
       {{"device_id_hash", real_hash}, {"effect_id", "fire"}, {"param_key", "speed"}, {"param_kind", "slider"},
        {"adjustment_category", "speed"}, {"scope", "device"}}},
      {"device_disconnected", {{"device_id_hash", real_hash}}},  // the scan finds no device
      {"device_scan", {{"manual", true}}},
      {"diagnostic_scan_empty", {{"candidate_hint", 0}, {"manual", true}}},
  };
  EXPECT_EQ(capture.events(), expected);
  EXPECT_EQ(real_hash.size(), 64u);
}

}  // namespace
}  // namespace server
