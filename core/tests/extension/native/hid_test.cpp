/*
 * Tests the native host's HID methods against a fake HID layer, calling each method with JSON and
 * comparing the reply or error text exactly. Most tests use the NativeHid fixture, whose host
 * holds the 'hardware:hid' permission and a handle table built over a FakeHidApi with three
 * devices. `call` passes arguments through JSON text and turns an error into {"error": text}, so
 * `check` compares successes and failures the same way. Separate tests cover the permission gate,
 * a host without a table, the system HID layer, and a whole extension thread calling through a
 * scripted fixture extension with the fake installed as a test seam.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "extension/native/dispatch/args.h"
#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "kit/fake_hid.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using ::test_support::FakeHidApi;
using ::test_support::FakeHidDeviceState;
using test_support::call_line;
using test_support::error_line;
using test_support::failure;
using test_support::make_host;
using test_support::Services;

// Builds the reply a read or feature-report read gives for these bytes, an object with "base64",
// "bytes" and "len", as the last check of the read test shows.
json byte_reply(const std::string& bytes) {
  return args::bytes_response(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// One call and the exact JSON it must return; the failure form is what `call` makes of an error,
// so one comparison covers both outcomes.
struct Case {
  const char* method;
  json args;
  json reply;  // {"error": text} for a failure
};

// Wraps a HID table over the given API in the synchronized holder that HandleTables takes, failing
// the current test if the table cannot be created.
SharedHidHandles hid_table(std::shared_ptr<hid::Api> api) {
  auto table = HidHandles::create(std::move(api));
  EXPECT_TRUE(table.has_value()) << table.error();
  return std::make_shared<util::Synchronized<HidHandles>>("extension hid handles", std::move(*table));
}

class NativeHid : public ::testing::Test {
 protected:
  // Keyboard and lamp share vendor 0x1234 with products 1 and 2, and other has vendor 0x5678 with
  // product 1, so each vendor or product filter selects a different subset. The lamp has no serial
  // and interface -1, which enumeration shows as an empty serial_number and -1. The table goes in
  // the fourth slot of HandleTables, and the permission is exactly 'hardware:hid'.
  NativeHid() {
    keyboard = fake->add({"/dev/hidraw-kbd", 0x1234, 0x0001, "S1", "Maker", "Keyboard", 0x0100, 0, 0xff00, 0x0001});
    lamp = fake->add({"/dev/hidraw-lamp", 0x1234, 0x0002, std::nullopt, "", "", 0, -1, 0x0059, 0x0002});
    other = fake->add({"/dev/hidraw-other", 0x5678, 0x0001, "S3", "Other", "Pad", 0, 2, 0x0001, 0x0005});
    host = make_host("ext.native", services, {"hardware:hid"}, {}, HandleTables{nullptr, nullptr, nullptr, hid_table(fake)});
  }
  // Runs before the members are destroyed, so the profile's devices are released while the host
  // and the fake still exist.
  ~NativeHid() override { services.profile.release_devices(); }

  // Through the JSON text, as a call brings them: 1 is then an unsigned number, as in a call.
  json call(const std::string& method, const json& args) {
    auto result = host->call_json(method, json::parse(args.dump()));
    // A failed result becomes the same {"error": text} object a Case holds for a failure.
    return result ? *result : failure(result.error());
  }
  void check(const std::vector<Case>& cases) {
    // Cases run in order, and each runs even after a mismatch, so later cases see the handles and
    // queued reports that earlier ones left.
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.args), c.reply) << c.method << " " << c.args.dump();
  }

  std::shared_ptr<FakeHidApi> fake = std::make_shared<FakeHidApi>();
  std::shared_ptr<FakeHidDeviceState> keyboard, lamp, other;
  Services services;
  std::unique_ptr<NativeExtensionHost> host;
};

// The paths of the rows of an enumeration reply.
std::vector<std::string> paths(const json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.at("path").get<std::string>());
  return out;
}

// Rows are dumped with their keys sorted, and numbers appear in decimal, so 0x1234 is 4660 and
// 0xff00 is 65280; the lamp's missing serial becomes an empty string.
TEST_F(NativeHid, EnumerationRowsAndFilterKeys) {
  EXPECT_EQ(call("hid_enumerate", {{"vid", 0x1234}, {"pid", 1}}).dump(),
            R"([{"interface_number":0,"manufacturer":"Maker","path":"/dev/hidraw-kbd","product":"Keyboard",)"
            R"("product_id":1,"serial_number":"S1","usage":1,"usage_page":65280,"vendor_id":4660}])");
  EXPECT_EQ(call("hid_enumerate", {{"vid", 0x1234}, {"pid", 2}}).dump(),
            R"([{"interface_number":-1,"manufacturer":"","path":"/dev/hidraw-lamp","product":"","product_id":2,)"
            R"("serial_number":"","usage":2,"usage_page":89,"vendor_id":4660}])");
  const std::vector<std::string> all = {"/dev/hidraw-kbd", "/dev/hidraw-lamp", "/dev/hidraw-other"};
  const std::vector<std::string> vendor = {"/dev/hidraw-kbd", "/dev/hidraw-lamp"};
  struct Filter {
    json args;
    std::vector<std::string> paths;
  };
  // Each filter has several key spellings. A negative, fractional or text value is skipped and the
  // next spelling is tried, but an unsigned number claims its key even above 16 bits and then
  // filters nothing, so {vid: 70000, vendor_id: 0x1234} lists all three devices. Zero also means
  // no filter.
  const std::vector<Filter> filters = {
      {nullptr, all},
      {json::object(), all},
      {{{"vid", 0}, {"pid", 0}}, all},
      // A value that is no filter is passed over; one beyond 16 bits means none.
      {{{"vid", 70000}}, all},
      {{{"vid", "4660"}}, all},
      {{{"vid", -1}, {"vendorId", 0x1234}}, vendor},
      {{{"vid", "x"}, {"vendor_id", 0x1234}}, vendor},
      {{{"vid", 70000}, {"vendor_id", 0x1234}}, all},
      {{{"vendorId", 0x1234}, {"productId", 2}}, {"/dev/hidraw-lamp"}},
      {{{"product_id", 1}}, {"/dev/hidraw-kbd", "/dev/hidraw-other"}},
      {{{"pid", 1.0}, {"product_id", 2}}, {"/dev/hidraw-lamp"}},
      {{{"vid", 0xabcd}}, {}},
  };
  for (const auto& f : filters) {
    const json rows = call("hid_enumerate", f.args);
    ASSERT_TRUE(rows.is_array()) << f.args.dump() << " " << rows.dump();
    EXPECT_EQ(paths(rows), f.paths) << f.args.dump();
  }
  fake->fail_enumeration("bus gone");
  EXPECT_EQ(call("hid_enumerate", json::object()), failure("Failed to refresh HID device list: bus gone"));
}

// Handles start at 1 and each successful open takes the next number. Failed opens take none and a
// closed handle is not reused, so the last open gets 5 after handle 1 was closed.
TEST_F(NativeHid, OpenKeysAndHandleNumbering) {
  const std::string not_found = "Device with requested VID/PID/(SerialNumber) not found";
  // Unlike the enumeration filters, open arguments are strict: the first present spelling of vid
  // or pid decides, and a value that is not a non-negative integer fails naming that key, or
  // naming 'vid' or 'pid' when no spelling is present. A value above 65535 gets a range error
  // instead. A missing device shows VID and PID as four lower-case hex digits, so 0xabc and 0xd
  // give 0abc:000d. The nul byte is reported at position 8, just after '/dev/hid'.
  check({
      {"hid_open", {{"vendor_id", 0x1234}, {"pid", 1}}, {{"handle", 1}}},
      {"hid_open", {{"vid", -1}, {"pid", 1}}, failure("missing numeric field 'vid'")},
      {"hid_open", {{"vid", 70000}, {"pid", 1}}, failure("field 'vid' must be between 0 and 65535")},
      {"hid_open", {{"vendorId", 70000}, {"pid", 1}}, failure("field 'vendorId' must be between 0 and 65535")},
      // The first present key decides alone.
      {"hid_open", {{"vid", "4660"}, {"vendor_id", 0x1234}, {"pid", 1}}, failure("missing numeric field 'vid'")},
      {"hid_open", json::object(), failure("missing numeric field 'vid'")},
      {"hid_open", nullptr, failure("missing numeric field 'vid'")},
      {"hid_open", {{"vid", 0x1234}}, failure("missing numeric field 'pid'")},
      {"hid_open", {{"vid", 0x1234}, {"productId", 1.5}}, failure("missing numeric field 'productId'")},
      {"hid_open", {{"vid", 0x1234}, {"product_id", 1}, {"serial", "S1"}}, {{"handle", 2}}},
      {"hid_open", {{"vid", 0x1234}, {"pid", 1}, {"serial_number", "S9"}},
       failure("Failed to open HID device (1234:0001): " + not_found)},
      // A present "serial" that is no text means no serial; "serial_number" is not read then.
      {"hid_open", {{"vid", 0x1234}, {"pid", 1}, {"serial", 5}, {"serial_number", "S9"}}, {{"handle", 3}}},
      {"hid_open", {{"vid", 0xabc}, {"pid", 0xd}}, failure("Failed to open HID device (0abc:000d): " + not_found)},
      {"hid_open_path", {{"path", "/dev/hidraw-lamp"}}, {{"handle", 4}}},
      {"hid_open_path", json::object(), failure("missing string field 'path'")},
      {"hid_open_path", {{"path", 5}}, failure("missing string field 'path'")},
      {"hid_open_path", {{"path", std::string("/dev/hid\0raw", 12)}},
       failure("Invalid HID path: nul byte found in provided data at position: 8")},
      {"hid_open_path", {{"path", "/dev/hidraw-none"}},
       failure("Failed to open HID device at '/dev/hidraw-none': Failed to open HID device /dev/hidraw-none")},
      {"hid_close", {{"handle", 1}}, nullptr},
      {"hid_close", {{"handle", 1}}, failure("Invalid HID handle 1")},
      {"hid_open", {{"productId", 2}, {"vendorId", 0x1234}}, {{"handle", 5}}},
  });
  // Only successful opens are recorded: handles 1 to 3 on the keyboard, then two lamp opens, one
  // by path and one by vid/pid.
  EXPECT_EQ(fake->opened_paths(), (std::vector<std::string>{"/dev/hidraw-kbd", "/dev/hidraw-kbd", "/dev/hidraw-kbd",
                                                            "/dev/hidraw-lamp", "/dev/hidraw-lamp"}));
}

TEST_F(NativeHid, ReadsAndFeatureReportsWithTheirKeysAndClamps) {
  // Each hid_read takes the next queued report in order, so the cases below depend on their
  // sequence.
  ASSERT_EQ(call("hid_open", {{"vid", 0x1234}, {"pid", 1}}), (json{{"handle", 1}}));
  keyboard->input_reports = {"\x01\x02\x03", "abcdefghijkl", "x", "y", "z", "w", std::string(70000, 'r'), "v"};
  // Reports 0 and 255 show where a non-numeric or out-of-range report id lands.
  keyboard->feature_reports[3] = "\x03wxyz";
  keyboard->feature_reports[0] = std::string("\0zero", 5);
  keyboard->feature_reports[255] = "\xffhi";
  // The length comes from 'length', else 'len'; the timeout from 'timeout_ms', else 'timeoutMs';
  // the report id from 'report_id', else 'reportId'. In each, the first present key decides. A bad
  // length fails the call, but a bad timeout or report id falls back to 0, so timeout_ms "5" gives
  // 0 even though timeoutMs is 7. Lengths clamp to 65536, so the 70000-byte report returns 65536
  // bytes, and report id 300 reads report 255.
  check({
      {"hid_read", {{"handle", 1}, {"length", 64}, {"timeoutMs", -5}}, byte_reply("\x01\x02\x03")},
      {"hid_read", {{"handle", 1}, {"len", "64"}, {"length", 8}}, byte_reply("abcdefgh")},
      {"hid_read", {{"handle", 1}, {"len", 2}, {"timeout_ms", 1.5}}, byte_reply("x")},
      {"hid_read", {{"handle", 1}, {"len", 2}, {"timeout_ms", "5"}, {"timeoutMs", 7}}, byte_reply("y")},
      {"hid_read", {{"handle", 1}, {"len", 2}, {"timeout_ms", 99999999999}}, byte_reply("z")},
      {"hid_read", {{"handle", 1}, {"len", 2}, {"timeoutMs", 10000000000000000000u}}, byte_reply("w")},
      {"hid_read", {{"handle", 1}, {"len", 1000000000000}, {"timeoutMs", 250}}, byte_reply(std::string(65536, 'r'))},
      {"hid_read", {{"handle", 1}, {"length", 0}}, byte_reply("")},
      {"hid_read", {{"handle", 1}, {"length", 8}}, byte_reply("")},
      {"hid_read", {{"handle", 1}}, failure("missing numeric field 'length'")},
      {"hid_read", {{"handle", 1}, {"len", -1}, {"length", 8.0}}, failure("missing numeric field 'length'")},
      {"hid_read", json::object(), failure("missing numeric field 'length'")},
      {"hid_read", {{"length", 8}}, failure("missing numeric field 'handle'")},
      {"hid_read", {{"length", 8}, {"handle", -1}}, failure("missing numeric field 'handle'")},
      {"hid_get_feature_report", {{"handle", 1}, {"length", 8}, {"report_id", 3}}, byte_reply("\x03wxyz")},
      {"hid_get_feature_report", {{"handle", 1}, {"len", 2}, {"reportId", 3}}, byte_reply("\x03w")},
      {"hid_get_feature_report", {{"handle", 1}, {"length", 8}, {"reportId", 300}}, byte_reply("\xffhi")},
      {"hid_get_feature_report", {{"handle", 1}, {"length", 8}, {"report_id", "3"}, {"reportId", 3}},
       byte_reply(std::string("\0zero", 5))},
      {"hid_get_feature_report", {{"handle", 1}, {"length", 8}, {"report_id", -1}}, byte_reply(std::string("\0zero", 5))},
      {"hid_get_feature_report", {{"handle", 1}, {"length", 0}, {"report_id", 3}}, byte_reply("")},
      {"hid_get_feature_report", {{"handle", 1}, {"length", 1000000000000}, {"report_id", 3}}, byte_reply("\x03wxyz")},
      {"hid_get_feature_report", {{"handle", 1}, {"length", 8}, {"report_id", 4}},
       failure("HID get_feature_report failed: no such feature report")},
      {"hid_get_feature_report", {{"handle", 1}, {"report_id", 3}}, failure("missing numeric field 'length'")},
  });
  // Negative waits without limit; the clamps and the defaults of the other keys.
  EXPECT_EQ(keyboard->read_timeouts, (std::vector<std::int32_t>{-1, 0, 0, 0, 2147483647, 0, 250, 0, 0}));
  // Eight requests reached the device, including the one for the missing report 4, while the case
  // without a length stopped earlier. Each size is the clamped length, not the size of the report.
  EXPECT_EQ(keyboard->feature_requests, (std::vector<std::size_t>{8, 2, 8, 8, 8, 0, 65536, 8}));
  // A byte reply carries the same bytes three ways: base64 text, a number array and the count.
  EXPECT_EQ(byte_reply("\x01\x02").dump(), R"({"base64":"AQI=","bytes":[1,2],"len":2})");
}

// Bytes come from 'data', else 'bytes', and the first present key decides. A plain string is
// written as its raw text, so "AQI=" writes four bytes; only an object with 'base64' is decoded,
// and a whole byte reply is accepted back. The handle is resolved before the bytes, so handle 9
// with no data fails as an invalid handle.
TEST_F(NativeHid, WritesTakeEveryByteFormAndCheckTheHandleFirst) {
  ASSERT_EQ(call("hid_open", {{"vid", 0x1234}, {"pid", 1}}), (json{{"handle", 1}}));
  check({
      {"hid_write", {{"handle", 1}, {"data", {0, 1, 255}}}, {{"written", 3}}},
      {"hid_write", {{"handle", 1}, {"bytes", "AQI="}}, {{"written", 4}}},
      {"hid_write", {{"handle", 1}, {"data", {{"base64", "AQI="}}}}, {{"written", 2}}},
      // A byte reply goes back unchanged.
      {"hid_write", {{"handle", 1}, {"data", byte_reply("\x05\x06\x07")}}, {{"written", 3}}},
      {"hid_write", {{"handle", 1}, {"data", "x"}, {"bytes", 5}}, {{"written", 1}}},
      {"hid_write", {{"handle", 1}, {"data", json::array()}}, {{"written", 0}}},
      {"hid_write", {{"handle", 1}, {"data", 5}, {"bytes", "x"}}, failure("bytes must be a string, byte array, or {base64}")},
      {"hid_write", {{"handle", 1}, {"data", nullptr}}, failure("bytes must be a string, byte array, or {base64}")},
      {"hid_write", {{"handle", 1}, {"data", json::array({256})}}, failure("byte arrays must contain integers in 0..=255")},
      {"hid_write", {{"handle", 1}, {"data", {{"base64", "!"}}}}, failure("invalid base64 bytes: invalid base64 length 1")},
      {"hid_write", {{"handle", 1}}, failure("missing bytes")},
      {"hid_write", {{"handle", 9}}, failure("Invalid HID handle 9")},
      {"hid_write", json::object(), failure("missing numeric field 'handle'")},
      {"hid_write", {{"handle", -1}, {"data", "x"}}, failure("missing numeric field 'handle'")},
      {"hid_send_feature_report", {{"handle", 1}, {"data", "\x05on"}}, {{"written", 3}}},
      {"hid_send_feature_report", {{"handle", 1}, {"bytes", json::array({1})}}, {{"written", 1}}},
      {"hid_send_feature_report", {{"handle", 1}}, failure("missing bytes")},
      {"hid_send_feature_report", {{"handle", 2}}, failure("Invalid HID handle 2")},
      {"hid_send_feature_report", {{"data", "x"}}, failure("missing numeric field 'handle'")},
  });
  // Six writes reached the device, and the empty array still made a zero-length write.
  EXPECT_EQ(keyboard->written, (std::vector<std::string>{std::string("\0\1\xff", 3), "AQI=", "\1\2", "\5\6\7", "x", ""}));
  EXPECT_EQ(keyboard->features_sent, (std::vector<std::string>{"\x05on", "\x01"}));
}

// While the fake fails, each operation reports its own prefix but keeps the handle, so the same
// handle writes again once the failure is cleared. Handles 0, 2 and the 64-bit maximum were never
// issued, and every method reports them the same way.
TEST_F(NativeHid, FailuresKeepTheDeviceAndUnknownHandlesAreNamed) {
  ASSERT_EQ(call("hid_open", {{"vid", 0x1234}, {"pid", 1}}), (json{{"handle", 1}}));
  keyboard->fail = "device unplugged";
  check({
      {"hid_read", {{"handle", 1}, {"length", 8}}, failure("HID read failed: device unplugged")},
      {"hid_write", {{"handle", 1}, {"data", "x"}}, failure("HID write failed: device unplugged")},
      {"hid_get_feature_report", {{"handle", 1}, {"length", 8}}, failure("HID get_feature_report failed: device unplugged")},
      {"hid_send_feature_report", {{"handle", 1}, {"data", "x"}},
       failure("HID send_feature_report failed: device unplugged")},
  });
  keyboard->fail.reset();
  EXPECT_EQ(call("hid_write", {{"handle", 1}, {"data", "ok"}}), (json{{"written", 2}}));
  // The largest value shows that the handle is read as an unsigned 64-bit number and echoed in
  // full.
  for (const std::uint64_t handle : {std::uint64_t{0}, std::uint64_t{2}, UINT64_MAX}) {
    const json error = failure("Invalid HID handle " + std::to_string(handle));
    check({
        {"hid_read", {{"handle", handle}, {"length", 8}}, error},
        {"hid_write", {{"handle", handle}, {"data", "x"}}, error},
        {"hid_get_feature_report", {{"handle", handle}, {"length", 8}}, error},
        {"hid_send_feature_report", {{"handle", handle}, {"data", "x"}}, error},
        {"hid_close", {{"handle", handle}}, error},
    });
  }
  EXPECT_TRUE(keyboard->open);
}

// A host built without a HID table refuses every method with the same error, even with empty
// arguments, so the table is checked before any argument.
TEST_F(NativeHid, TheTableAndItsLockAreCheckedInTheirPlaces) {
  Services bare;
  auto without = make_host("ext.bare", bare, {"hardware:hid"});
  for (const char* method : {"hid_enumerate", "hid_open", "hid_open_path", "hid_write", "hid_read",
                             "hid_send_feature_report", "hid_get_feature_report", "hid_close"}) {
    EXPECT_EQ(without->call_json(method, json::object()).error(), "hid handles unavailable") << method;
  }
  bare.profile.release_devices();

  (void)host->tables.hid->with_lock([](HidHandles&) -> int { throw std::runtime_error("fault"); });
  const json poisoned = failure("hid handles mutex poisoned");
  check({
      {"hid_enumerate", {{"vid", "x"}}, poisoned},
      {"hid_open", {{"vid", 1}}, failure("missing numeric field 'pid'")},
      {"hid_open", {{"vid", 1}, {"pid", 1}}, poisoned},
      {"hid_open_path", json::object(), failure("missing string field 'path'")},
      {"hid_open_path", {{"path", "x"}}, poisoned},
      // Length first, then the lock, then the handle.
      {"hid_read", json::object(), failure("missing numeric field 'length'")},
      {"hid_read", {{"length", 1}}, poisoned},
      {"hid_get_feature_report", {{"handle", 1}}, failure("missing numeric field 'length'")},
      {"hid_get_feature_report", {{"length", 1}}, poisoned},
      // The lock first, then the handle, then the data.
      {"hid_write", json::object(), poisoned},
      {"hid_send_feature_report", json::object(), poisoned},
      {"hid_close", json::object(), poisoned},
  });
}

// None of these strings equals 'hardware:hid', so other case, a bare 'hid' and unrelated grants do
// not count. Every method is refused for every argument set, even an array, and the fake never
// opens a device.
TEST(NativeHidGate, EveryMethodIsRefusedWithoutThePermissionWhateverItsArguments) {
  Services services;
  auto fake = std::make_shared<FakeHidApi>();
  auto host = make_host("ext.native", services, {"process", "network", "hardware:HID", "hid"}, {},
                        HandleTables{nullptr, nullptr, nullptr, hid_table(fake)});
  const std::vector<json> arguments = {nullptr,           json::object(), {{"vid", 1}, {"pid", 1}},
                                       {{"handle", 1}},   {{"path", "/dev/hidraw0"}}, json::array({1}),
                                       {{"length", 8}, {"handle", 1}, {"data", "x"}}};
  for (const char* method : {"hid_enumerate", "hid_open", "hid_open_path", "hid_write", "hid_read",
                             "hid_send_feature_report", "hid_get_feature_report", "hid_close"}) {
    for (const auto& args : arguments) {
      const auto result = host->call_json(method, args);
      ASSERT_FALSE(result.has_value()) << method << " " << args.dump();
      EXPECT_EQ(result.error(), "missing permission 'hardware:hid'") << method << " " << args.dump();
    }
  }
  EXPECT_TRUE(fake->opened_paths().empty());
  services.profile.release_devices();
}

// HidHandles::create with no API uses the system HID layer. Here it lists no devices, and both
// kinds of open fail with the host's prefixes, checked only up to the system's own message; 4660
// and 22136 are 0x1234 and 0x5678, shown as 1234:5678.
TEST(NativeHidSystem, TheSystemLayerListsNothingHereAndRefusesOpens) {
  Services services;
  auto table = HidHandles::create();
  ASSERT_TRUE(table.has_value()) << table.error();
  auto host = make_host("ext.native", services, {"hardware:hid"}, {},
                        HandleTables{nullptr, nullptr, nullptr,
                                     std::make_shared<util::Synchronized<HidHandles>>("hid", std::move(*table))});
  EXPECT_EQ(host->call_json("hid_enumerate", json::object()), json::array());
  const auto opened = host->call_json("hid_open", json::parse(R"({"vid":4660,"pid":22136})"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().starts_with("Failed to open HID device (1234:5678): ")) << opened.error();
  const auto by_path = host->call_json("hid_open_path", {{"path", "/nonexistent/hidraw"}});
  ASSERT_FALSE(by_path.has_value());
  EXPECT_TRUE(by_path.error().starts_with("Failed to open HID device at '/nonexistent/hidraw': ")) << by_path.error();
  services.profile.release_devices();
}

// The test seam makes the host that the extension thread builds use the fake. The script opens,
// writes, reads, then closes an unknown handle, and the close's error line comes last, so once it
// appears the first three calls are done. Stopping the thread closes the keyboard, and the seam is
// cleared before the checks so it does not outlive the test.
TEST(NativeHidExtension, CallsThroughTheCallbackAndTheStopClosesTheDevices) {
  auto fake = std::make_shared<FakeHidApi>();
  auto keyboard = fake->add({"/dev/hidraw-kbd", 0x1234, 0x0001, "S1", "Maker", "Keyboard", 0x0100, 0, 0xff00, 0x0001});
  keyboard->input_reports = {"ab"};
  test_seams::set_hid_api(fake);
  ::test_support::ExtensionFixtureRoot root;
  Services services;
  const std::string id = "ext.hid";
  {
    test_support::ExtensionThread thread(root.add(id,
                                                  {"start call hid_open 256 {\"vid\":4660,\"pid\":1}",
                                                   "start call hid_write 256 {\"handle\":1,\"data\":[1,2]}",
                                                   "start call hid_read 256 {\"handle\":1,\"length\":8}",
                                                   "start call hid_close 256 {\"handle\":7}"},
                                                  {.permissions = {"hardware:hid"}}),
                                         services);
    ASSERT_TRUE(test_support::wrote(root, id, error_line("hid_close", "Invalid HID handle 7")));
    EXPECT_TRUE([&] {
      std::lock_guard lock(keyboard->mutex);  // the extension's thread opened it
      return keyboard->open;
    }());
    // Stopping here joins the thread, so the destructor finds nothing left to join, and the
    // devices opened by the extension are closed by the time the block ends.
    thread.stop();
  }
  test_seams::set_hid_api(nullptr);
  EXPECT_FALSE(keyboard->open);
  EXPECT_EQ(keyboard->written, (std::vector<std::string>{"\x01\x02"}));
  const auto out = root.out(id);
  // Lines before 'start' belong to the fixture itself; the three call lines that follow carry
  // status 0 and their full replies.
  const auto start = std::find(out.begin(), out.end(), "start");
  ASSERT_NE(start, out.end());
  EXPECT_EQ(std::vector<std::string>(start + 1, start + 4),
            (std::vector<std::string>{call_line("hid_open", 0, R"({"handle":1})"), call_line("hid_write", 0, R"({"written":2})"),
                                      call_line("hid_read", 0, byte_reply("ab").dump())}));
  services.profile.release_devices();
}

}  // namespace
}  // namespace plugin::extension::native
