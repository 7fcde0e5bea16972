// Malformed arguments for every native method through the C callback: each call must come back
// with one status and a reply that is well-formed JSON (an {"error": text} object on failure),
// never a crash or a hang. The method list is the table's own, so new methods are covered as they
// arrive. Peers are loopback addresses that nobody listens on, commands do not exist, HID is the
// fake layer, and the desktop opener is a stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "extension/native/callbacks.h"
#include "extension/native/dispatch/method_table.h"
#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "kit/fake_hid.h"
#include "kit/fake_program.h"
#include "kit/scripted_enumerator.h"
#include "kit/watchdog.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The members that methods read, and a few that none does.
const std::vector<std::string> KEYS = {
    "port",        "output_id",   "outputId",    "segment_id",   "segmentId",    "scope",       "handle",
    "data",        "bytes",       "len",         "length",       "timeout_ms",   "timeoutMs",   "vid",
    "vendor_id",   "vendorId",    "pid",         "product_id",   "productId",    "serial",      "serial_number",
    "path",        "executable",  "args",        "working_dir",  "cwd",          "hidden",      "report_id",
    "reportId",    "id",          "ext_id",      "extId",        "title",        "description", "level",
    "topic",       "max_edge",    "indices",     "colors",       "owner",        "url",         "method",
    "headers",     "body",        "json",        "host",         "address",      "connect_timeout_ms",
    "read_timeout_ms", "max_bytes", "no_delay",  "options",      "count",        "ignored",     "enabled",
    "plugin_ids",  "pluginIds",   "value",       "fps",          "pixels",       "locale",      "bindings",
    "nickname",    "controller",  "settings",    "matrix",       "width",        "height",      "map",
    "segments",    "index",       "region",      "effect",       "params",       "paused",      "power",
    "brightness",  "device",      "outputs",     "name",         "unknown_member"};

// One JSON text per kind, with the awkward numbers and strings.
std::vector<std::string> values() {
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "[";
  for (int i = 0; i < 64; ++i) deep += "]";
  return {"null",
          "true",
          "false",
          "0",
          "1",
          "-1",
          "1.5",
          "-0.5",
          "1e308",
          "65536",
          "4294967296",
          "9223372036854775808",
          "18446744073709551615",
          "18446744073709551616",
          "-9223372036854775809",
          "\"\"",
          "\"x\"",
          "\"127.0.0.1\"",
          "\"http://127.0.0.1:1/\"",
          "\"" + std::string(70000, 'a') + "\"",
          "\"\\u0000\"",
          "\"a\\u0000b\"",
          "[]",
          "[1,\"x\",null,-1,1.5]",
          "[256]",
          "{}",
          "{\"a\":1,\"base64\":\"!!\"}",
          deep};
}

// Whole argument texts besides the one-member objects.
std::vector<std::string> argument_texts() {
  std::vector<std::string> texts = {"null", "{}", "[]", "5", "\"x\"", "true"};
  const auto kinds = values();
  for (const auto& key : KEYS) {
    for (const auto& value : kinds) texts.push_back("{\"" + key + "\":" + value + "}");
  }
  // Every member at once with the same value.
  for (const auto& value : kinds) {
    std::string all = "{";
    for (const auto& key : KEYS) all += (all.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    texts.push_back(all + "}");
  }
  return texts;
}

struct Outcome {
  int status;
  std::string reply;
};

// One call through the callback into a buffer large enough for every reply.
Outcome call(NativeExtensionHost& host, const std::string& method, const char* args, std::size_t args_len) {
  static std::vector<std::uint8_t> buffer(8u << 20);
  std::size_t stored = 0;
  const int status =
      extension_call_json(&host, method.data(), method.size(), args, args_len, buffer.data(), buffer.size(), &stored);
  std::string reply;
  if (status == 0 || status == -3) {
    reply.assign(reinterpret_cast<const char*>(buffer.data()), std::min(stored, buffer.size()));
  }
  return {status, reply};
}

// Whether the outcome is one of the answers a valid argument text may get.
testing::AssertionResult well_formed(const Outcome& outcome) {
  if (outcome.status != 0 && outcome.status != -3) {
    return testing::AssertionFailure() << "status " << outcome.status;
  }
  const json reply = json::parse(outcome.reply, nullptr, false);
  if (reply.is_discarded()) return testing::AssertionFailure() << "reply is not JSON: " << outcome.reply.substr(0, 200);
  if (outcome.status == -3 && !(reply.is_object() && reply.size() == 1 && reply.contains("error") &&
                                reply.at("error").is_string())) {
    return testing::AssertionFailure() << "failure reply " << outcome.reply.substr(0, 200);
  }
  return testing::AssertionSuccess();
}

// One case per method, so that each runs in a process and under a time limit of its own (the
// sanitizer builds make a whole table's worth too long for one).
class NativeCallFuzz : public testing::TestWithParam<std::string> {};

TEST_P(NativeCallFuzz, EveryMethodAnswersMalformedArgumentsWithOneStatusAndAWellFormedReply) {
  const std::string& method = GetParam();
  // Stand-ins for what a method might start, so nothing outside the test runs.
  kit::FakeProgram opener("xdg-open");
  kit::FakeProgram gio("gio");
  test_support::Services services;
  // An empty machine: "scan_devices" ignores its arguments, and a real enumeration per call would
  // spend the test's time on the serial and HID layers rather than on the argument readers.
  services.profile.manager()->set_hardware_enumerator(std::make_shared<::test_support::ScriptedEnumerator>());
  auto fake = std::make_shared<::test_support::FakeHidApi>();
  auto device = fake->add({"/dev/hidraw-fuzz", 0x1234, 0x0001, "S1", "Maker", "Pad", 0, 0, 0xff00, 1});
  device->input_reports.assign(64, std::string(64, 'r'));
  auto hid = HidHandles::create(fake);
  ASSERT_TRUE(hid.has_value()) << hid.error();
  HandleTables tables{std::make_shared<util::Synchronized<NetworkHandles>>("extension tcp handles"),
                      std::make_shared<util::Synchronized<HttpHandles>>("extension http handles"),
                      std::make_shared<util::Synchronized<ProcessHandles>>("extension process handles"),
                      std::make_shared<util::Synchronized<HidHandles>>("extension hid handles", std::move(*hid))};
  auto host = test_support::make_host("ext.fuzz", services,
                                      {"network", "process", "hardware:hid", "system:info", "media:session",
                                       "system:process", "system:window-focus"},
                                      {}, std::move(tables));

  const auto texts = argument_texts();
  const std::size_t failures = kit::finishes_within(60s, "fuzzing " + method, [&] {
    std::size_t failed = 0;
    const auto expect = [&](const Outcome& outcome, const std::string& args) {
      const auto result = well_formed(outcome);
      if (!result && ++failed <= 5) ADD_FAILURE() << method << " " << args.substr(0, 200) << ": " << result.message();
    };
    expect(call(*host, method, nullptr, 0), "(no arguments)");
    for (const auto& text : texts) expect(call(*host, method, text.data(), text.size()), text);
    // Argument texts that are no JSON at all, a NUL byte among them.
    for (const std::string& bad : {std::string("{"), std::string("\0", 1), std::string("{\"a\":\0}", 7),
                                   std::string("\xff")}) {
      const auto outcome = call(*host, method, bad.data(), bad.size());
      if (outcome.status != -2 && ++failed <= 5) ADD_FAILURE() << method << " bad JSON: status " << outcome.status;
    }
    // A terminating NUL counted into the length ends the text.
    const std::string terminated("{\"a\":1}\0", 8);
    const auto outcome = call(*host, method, terminated.data(), terminated.size());
    if (outcome.status != -2) expect(outcome, "terminated text");
    return failed;
  });
  EXPECT_EQ(failures, 0u);
  services.profile.release_devices();
}

// Test names allow letters, digits and '_' only: the dots of the dotted method names become '_'.
INSTANTIATE_TEST_SUITE_P(Methods, NativeCallFuzz, testing::ValuesIn(method_table().names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
}  // namespace plugin::extension::native
