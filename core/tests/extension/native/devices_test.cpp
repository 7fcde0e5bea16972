/*
 * Checks the device methods of NativeExtensionHost: how register_device reads its arguments, which
 * failures leave everything unchanged, that only the owning extension can change its devices, the
 * frames sent to a fixture's device, and the query, setting, layout and LED-preview methods.
 * Results are judged by the reply or the error text, by the device the manager holds, by the LED
 * count the controller reports, by the saved device file, and by counting "devices-changed"
 * broadcasts and telemetry events. NativeDeviceMethods prepares one scanned and one extension
 * device, and expect_cases runs table rows of calls against them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "kit/extension_devices.h"
#include "kit/fake_controller.h"
#include "kit/files.h"
#include "manager/conflict/conflict.h"
#include "manager/store/device_store.h"
#include "manager/operations/effect_power.h"
#include "telemetry/telemetry.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using ::test_support::registered_device;
using test_support::make_host;
using test_support::Services;

// The arguments as an extension sends them: parsed from their text, so that a non-negative number
// is an unsigned integer.
json sent(const json& args) { return json::parse(args.dump()); }

// All 64 bits set. A max_total_leds of -1 becomes this value, and default_output is built with it.
constexpr std::uint64_t NO_MAXIMUM = 0xffff'ffff'ffff'ffffULL;

// Counts the broadcaster's events that carry the given name, matching it exactly.
std::size_t count_events(const Services& services, std::string_view name) {
  std::size_t n = 0;
  for (const auto& event : services.broadcaster->events()) n += event.name == name ? 1 : 0;
  return n;
}

// The names of the captured telemetry events, in the order they were tracked.
std::vector<std::string> tracked_names(const telemetry::TrackCapture& tracked) {
  std::vector<std::string> out;
  for (const auto& [name, props] : tracked.events()) out.push_back(name);
  return out;
}

// The device that register_device is expected to build when it gets only a controller port, owned
// by plugin_id.
ProxyDeviceInfo defaults(const std::string& port, const std::string& plugin_id) {
  return ::test_support::registration_defaults(port, plugin_id);
}

ProxyOutputInfo default_output() { return ::test_support::default_output(NO_MAXIMUM); }

// Each case registers port "r" on fresh Services and compares the registered device with the
// defaults as changed by that case.
TEST(NativeDeviceRegistration, KeysDefaultsAndRules) {
  struct Case {
    json args;
    std::function<void(ProxyDeviceInfo&)> change;  // applied to the defaults of controller port "r"
  };
  // A present "manufacturer" that is not a string leaves the name empty and stops "vendor" from
  // being read. A non-string "model" is ignored while "description" is still taken. "device_type"
  // is read regardless of case and of "-" or "_" separators, and a non-string type is ignored.
  // "conflicting_processes" keeps its order and duplicates, trims entries and drops empty or
  // non-string ones; a value that is not an array is ignored.
  const std::vector<Case> cases = {
      {{{"controller_port", "r"}}, [](ProxyDeviceInfo&) {}},
      {{{"controller_port", "r"}, {"device_path", "/dev/lamp"}, {"model", "M1"}, {"serial_id", "S"}, {"controller_id", "c"}},
       [](ProxyDeviceInfo& i) {
         // With "model" given and no "description", the description takes the model's text, "M1".
         i.device_path = "/dev/lamp";
         i.model = "M1";
         i.description = "M1";
         i.serial_id = "S";
         i.controller_id = "c";
       }},
      {{{"controller_port", "r"}, {"vendor", "V"}}, [](ProxyDeviceInfo& i) { i.manufacturer = "V"; }},
      // A present "manufacturer" that is no string is the empty name; "vendor" is not read.
      {{{"controller_port", "r"}, {"manufacturer", 7}, {"vendor", "V"}}, [](ProxyDeviceInfo&) {}},
      {{{"controller_port", "r"}, {"model", 5}, {"description", "d"}}, [](ProxyDeviceInfo& i) { i.description = "d"; }},
      {{{"controller_port", "r"}, {"device_type", "led-strip"}},
       [](ProxyDeviceInfo& i) { i.device_type = interface::DeviceType::LedStrip; }},
      {{{"controller_port", "r"}, {"device_type", "Mouse_Mat"}},
       [](ProxyDeviceInfo& i) { i.device_type = interface::DeviceType::MouseMat; }},
      {{{"controller_port", "r"}, {"device_type", "unknown"}},
       [](ProxyDeviceInfo& i) { i.device_type = interface::DeviceType::Unknown; }},
      {{{"controller_port", "r"}, {"device_type", 3}}, [](ProxyDeviceInfo&) {}},
      {{{"controller_port", "r"}, {"image_url", ""}, {"troubleshooting_url", "  "}},
       [](ProxyDeviceInfo& i) { i.image_url = ""; }},
      {{{"controller_port", "r"}, {"image_url", " x "}, {"troubleshooting_url", " http://help "}},
       [](ProxyDeviceInfo& i) {
         // "image_url" is kept with its spaces, but "troubleshooting_url" is trimmed. In the case
         // before, an empty image_url is kept while a blank troubleshooting_url leaves the
         // default.
         i.image_url = " x ";
         i.troubleshooting_url = "http://help";
       }},
      {{{"controller_port", "r"}, {"conflicting_processes", {" b.exe", "a.exe", "b.exe", "", 4}}},
       [](ProxyDeviceInfo& i) { i.conflicting_processes = {"b.exe", "a.exe", "b.exe"}; }},
      {{{"controller_port", "r"}, {"conflicting_processes", "  "}}, [](ProxyDeviceInfo&) {}},
      {{{"controller_port", "r"}, {"conflicting_processes", true}}, [](ProxyDeviceInfo&) {}},
      {{{"controller_port", "r"}, {"outputs", {{{"id", "o"}}}}, {"extra", 1}},
       [](ProxyDeviceInfo& i) {
         // An output with only an id takes that id as its name. The unknown top-level key "extra"
         // is ignored.
         ProxyOutputInfo o = default_output();
         o.id = "o";
         o.name = "o";
         i.outputs = {o};
       }},
      {{{"controller_port", "r"}, {"outputs", {"skip", json::object()}}},
       [](ProxyDeviceInfo& i) { i.outputs = {default_output(), default_output()}; }},
      {{{"controller_port", "r"},
        {"outputs",
         {{{"id", ""},
           {"name", "Main"},
           {"leds_count", 30},
           {"output_type", "PRESET"},
           {"editable", true},
           {"min_total_leds", 2},
           {"max_total_leds", -1},
           {"allowed_total_leds", {10, -1, "x", 20, 2.0}},
           {"matrix", {{"width", 2}, {"height", 1}, {"map", {1, -7, 9}}}},
           {"default_effect", ""}}}}},
       [](ProxyDeviceInfo& i) {
         // max_total_leds of -1 becomes NO_MAXIMUM. allowed_total_leds keeps only the non-negative
         // integers: 10 and 20 stay, while -1, "x" and 2.0 are dropped. The matrix map keeps its
         // negative entry, and an empty id or default_effect is kept as given.
         ProxyOutputInfo o;
         o.id = "";
         o.name = "Main";
         o.leds_count = 30;
         o.output_type = interface::SegmentType::Preset;
         o.editable = true;
         o.min_total_leds = 2;
         o.max_total_leds = NO_MAXIMUM;
         o.allowed_total_leds = std::vector<std::uint64_t>{10, 20};
         o.matrix = interface::MatrixMap{2, 1, {1, -7, 9}};
         o.default_effect = "";
         i.outputs = {o};
       }},
      {{{"controller_port", "r"},
        {"outputs",
         {{{"leds_count", -3},
           {"editable", 1},
           {"output_type", "single"},
           {"max_total_leds", 100},
           {"allowed_total_leds", {-1}},
           {"matrix", {{"width", 2}, {"height", 2}, {"map", {0, 1, 2}}}}}}}},
       [](ProxyDeviceInfo& i) {
         // A negative leds_count and a non-boolean "editable" leave their defaults. An allowed
         // list with nothing valid left stays at the default. A 2×2 matrix needs 4 cells, so a
         // 3-entry map gives no matrix.
         ProxyOutputInfo o = default_output();
         o.output_type = interface::SegmentType::Single;
         o.max_total_leds = 100;
         i.outputs = {o};  // a short map is no matrix; 1 is not true
       }},
  };
  for (const auto& c : cases) {
    Services services;
    auto host = make_host("ext.native", services);
    // sent() passes the arguments through text, so non-negative numbers arrive as unsigned
    // integers, as they would from an extension. A successful registration replies with its
    // controller port.
    const auto result = host->call_json("register_device", sent(c.args));
    ASSERT_TRUE(result.has_value()) << c.args.dump() << ": " << result.error();
    EXPECT_EQ(*result, json("r"));
    auto expected = defaults("r", "ext.native");
    c.change(expected);
    const auto got = registered_device(*services.profile.manager(), "r");
    ASSERT_TRUE(got.has_value()) << c.args.dump();
    EXPECT_TRUE(*got == expected) << c.args.dump();
    // Each case has its own Services, and its devices are released before the next one starts.
    services.profile.release_devices();
  }
}

TEST(NativeDeviceRegistration, FailuresChangeNothing) {
  // The last row has a valid port but one output over the 65536-LED cap, and it must still
  // register nothing.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "missing string field 'controller_port'"},
      {nullptr, "missing string field 'controller_port'"},
      {{{"controller_port", 5}}, "missing string field 'controller_port'"},
      {{{"controller_port", "r"}, {"outputs", {{{"leds_count", 65537}}}}}, "leds_count 65537 exceeds maximum 65536"},
  };
  for (const auto& [args, error] : cases) {
    Services services;
    auto host = make_host("ext.native", services);
    const auto result = host->call_json("register_device", sent(args));
    ASSERT_FALSE(result.has_value()) << args.dump();
    EXPECT_EQ(result.error(), error);
    // A refused registration leaves no device and sends no broadcast event.
    EXPECT_TRUE(::test_support::device_ports(*services.profile.manager()).empty());
    EXPECT_TRUE(services.broadcaster->events().empty());
  }
}

TEST(NativeDeviceRegistration, ARefusedNicknameFailsTheCallAfterTheDeviceWasAnnounced) {
  telemetry::TrackCapture tracked;
  Services services;
  auto host = make_host("ext.native", services);
  // The nickname is 65 characters, one over the limit of 64.
  const auto result =
      host->call_json("register_device", {{"controller_port", "ext:n"}, {"nickname", std::string(65, 'n')}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Nickname must be at most 64 characters");
  // The device was already registered and announced when the nickname was refused, so it stays.
  // The call still fails, with one connect event and one "devices-changed" recorded.
  EXPECT_TRUE(registered_device(*services.profile.manager(), "ext:n").has_value());
  EXPECT_EQ(tracked_names(tracked), std::vector<std::string>{"device_connected"});
  EXPECT_EQ(count_events(services, "devices-changed"), 1u);
  services.profile.release_devices();
}

TEST(NativeDeviceRegistration, OwnershipCountsAndPortKeys) {
  telemetry::TrackCapture tracked;
  Services services;
  auto mine = make_host("ext.mine", services);
  auto other = make_host("ext.other", services);
  // A scanned, non-extension controller is added so that the methods can be tried against a port
  // that no extension owns.
  auto serial = std::make_unique<interface::test_support::FakeController>();
  serial->port = "/dev/ttyS3";
  serial->path = "/dev/ttyS3";
  serial->output_defs = {interface::test_support::fake_output("strip", 4)};
  services.profile.add_device(std::move(serial));
  ASSERT_TRUE(mine->call_json("register_device",
                              sent({{"controller_port", "ext:m"}, {"outputs", {{{"id", "o"}, {"leds_count", 3}}}}}))
                  .has_value());

  struct Case {
    NativeExtensionHost* host;
    const char* method;
    json args;
    std::string error;
  };
  // Another extension is told that mine's device is not found. A scanned port is named as not
  // being an extension device. A non-string "port" falls back to "controller_port", and with
  // neither key holding a string the error names 'controller_port'. Counts over the 65536 cap are
  // refused even for the owner.
  const std::vector<Case> cases = {
      {other.get(), "remove_extension_device", {{"port", "ext:m"}}, "Extension device 'ext:m' not found"},
      {other.get(), "set_output_leds_count", {{"port", "ext:m"}, {"output_id", "o"}, {"count", 5}},
       "Extension device 'ext:m' not found"},
      {other.get(), "update_output", {{"port", "ext:m"}, {"output_id", "o"}, {"leds_count", 5}},
       "Extension device 'ext:m' not found"},
      {mine.get(), "remove_extension_device", {{"port", "/dev/ttyS3"}},
       "Controller '/dev/ttyS3' is not an extension device"},
      {mine.get(), "update_output", {{"controller_port", "/dev/ttyS3"}, {"output_id", "strip"}, {"leds_count", 5}},
       "Controller '/dev/ttyS3' is not an extension device"},
      {mine.get(), "remove_extension_device", {{"port", 1}, {"controller_port", "ext:none"}},
       "Extension device 'ext:none' not found"},
      {mine.get(), "remove_extension_device", {{"port", 1}}, "missing string field 'controller_port'"},
      {mine.get(), "set_output_leds_count", {{"port", "ext:m"}, {"output_id", "o"}, {"count", 65537}},
       "leds_count 65537 exceeds maximum 65536"},
      {mine.get(), "update_output", {{"port", "ext:m"}, {"output_id", "o"}, {"leds_count", 70000}},
       "leds_count 70000 exceeds maximum 65536"},
  };
  // Broadcasts are counted before the rows, so it can be checked that none of the refused calls
  // announced anything.
  const auto changes = count_events(services, "devices-changed");
  for (const auto& c : cases) {
    const auto result = c.host->call_json(c.method, sent(c.args));
    ASSERT_FALSE(result.has_value()) << c.method << " " << c.args.dump();
    EXPECT_EQ(result.error(), c.error) << c.method << " " << c.args.dump();
  }
  EXPECT_EQ(count_events(services, "devices-changed"), changes);
  // The output keeps the 3 LEDs it was registered with, since every row above was refused.
  EXPECT_EQ(registered_device(*services.profile.manager(), "ext:m")->outputs.at(0).leds_count, 3u);

  // The owner removes it, by either key.
  const auto removed = mine->call_json("remove_extension_device", {{"controller_port", "ext:m"}});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, json(nullptr));
  EXPECT_FALSE(registered_device(*services.profile.manager(), "ext:m").has_value());
  EXPECT_EQ(tracked_names(tracked), (std::vector<std::string>{"device_connected", "device_disconnected"}));
  EXPECT_EQ(count_events(services, "devices-changed"), changes + 1);
  services.profile.release_devices();
}

class NativeDeviceFrames : public ::testing::Test {
 protected:
  ~NativeDeviceFrames() override { services.profile.release_devices(); }

  ::test_support::ExtensionFixtureRoot root;
  Services services;
  telemetry::TrackCapture tracked;
};

TEST_F(NativeDeviceFrames, TheFixtureReceivesTheFramesOfItsDeviceUntilItStops) {
  // The catalogue gets an effect "fx" for the device to run once it is registered.
  services.profile.catalog->add("fx");
  auto plugin = root.add(
      "ext.frames",
      {R"(start call register_device 256 {"controller_port":"ext:c","outputs":[{"id":"strip","leds_count":3}]})"});
  test_support::ExtensionThread thread(plugin, services);
  // len=7 is the dumped reply "\"ext:c\"", the port in quotes.
  ASSERT_TRUE(test_support::wrote(root, "ext.frames", R"(call register_device status=0 len=7 reply="ext:c")"));
  // Setting the kit effect on the new device is what starts the frames toward the fixture.
  ASSERT_TRUE(manager::set_scope_effect_with_options(*services.profile.manager(), "ext:c", std::nullopt, std::nullopt,
                                                     std::string("fx"), services.broadcaster)
                  .has_value());
  // The kit effect paints 10, 20, 30 on each of the three LEDs.
  ASSERT_TRUE(test_support::wrote(root, "ext.frames", "frame ext:c n=1 strip|5|1|3|0a141e0a141e0a141e"));
  thread.stop();
  // Stopping the extension removes its device and tracks the disconnect.
  EXPECT_FALSE(registered_device(*services.profile.manager(), "ext:c").has_value());
  EXPECT_EQ(tracked_names(tracked), (std::vector<std::string>{"device_connected", "device_disconnected"}));
}

TEST_F(NativeDeviceFrames, ADeviceRegisteredInAFailingCreateGoesWithIt) {
  // create registers a device and then returns -1, so the extension fails during its creation.
  auto plugin = root.add("ext.fails", {R"(create call register_device 256 {"controller_port":"ext:f"})", "create return -1"});
  test_support::ExtensionThread thread(plugin, services);
  // No stop is sent; join waits for the thread, which ends because create fails.
  thread.join();
  const auto lines = root.out("ext.fails");
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"(call register_device status=0 len=7 reply="ext:f")"), lines.end());
  EXPECT_FALSE(registered_device(*services.profile.manager(), "ext:f").has_value());
  EXPECT_TRUE(::test_support::device_ports(*services.profile.manager()).empty());
  EXPECT_EQ(tracked_names(tracked), (std::vector<std::string>{"device_connected", "device_disconnected"}));
  // Two broadcasts: one when the device was added and one when it was removed after the failed
  // create.
  EXPECT_EQ(count_events(services, "devices-changed"), 2u);
}

// A scanned device "/dev/ttyQ" with an editable strip of 4 LEDs (at most 40) and the extension's
// own device "ext:q" with a fixed output of 3, for the query, setting, layout and preview methods.
class NativeDeviceMethods : public ::testing::Test {
 public:
  // The scanned strip is editable up to 40 LEDs. The extension device "ext:q" lists "game" as a
  // conflicting process, which the settings test then reports as running.
  NativeDeviceMethods() {
    auto controller = std::make_unique<interface::test_support::FakeController>();
    controller->port = "/dev/ttyQ";
    controller->path = "/dev/ttyQ";
    controller->output_defs = {
        interface::test_support::fake_output("strip", 4, interface::OutputCapabilities{true, 1, 40, std::nullopt})};
    services.profile.add_device(std::move(controller));
    EXPECT_TRUE(call("register_device", R"({"controller_port": "ext:q", "conflicting_processes": ["game"],
                                             "outputs": [{"id": "fixed", "leds_count": 3}]})")
                    .has_value());
  }
  ~NativeDeviceMethods() override { services.profile.release_devices(); }

  // Arguments are written as JSON text and parsed here, so the numbers in them keep the types they
  // would have when sent from an extension.
  std::expected<json, std::string> call(const char* method, const std::string& args) { return host->call_json(method, json::parse(args)); }

  std::size_t announced() const { return count_events(services, "devices-changed"); }
  // value() throws when the call fails, which fails the test at that point.
  json device(const std::string& port) { return call("get_device", R"({"port": ")" + port + R"("})").value(); }
  json on_disk(const std::string& port) {
    // Only the "config" part is returned: the saved device file, or null when there is none.
    return call("get_device_config", R"({"port": ")" + port + R"("})").value()["config"];
  }
  std::uint64_t hardware_count(const std::string& controller_port) {
    // The count comes from the controller object itself, not from the manager's record, so it
    // shows what the hardware was actually told.
    return ::test_support::with_candidate_controller(*services.profile.manager(), controller_port,
                                                     [](interface::Controller& c) { return c.outputs().at(0).leds_count; })
        .value();
  }

  Services services;
  std::unique_ptr<NativeExtensionHost> host = make_host("ext.native", services);
};

// A case passes when it succeeds with a null reply, or when its error text starts with the given
// error. announces says whether a success adds one "devices-changed" broadcast.
struct MethodCase {
  const char* method;
  std::string args;
  std::string error;  // empty: succeeds and replies null
  bool announces = true;
};

void expect_cases(NativeDeviceMethods& t, const std::vector<MethodCase>& cases,
                  const std::function<void(const MethodCase&)>& after = {}) {
  for (const auto& c : cases) {
    const auto before = t.announced();
    const auto result = t.call(c.method, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.method << " " << c.args << ": " << result.error();
      EXPECT_EQ(*result, json(nullptr)) << c.method << " " << c.args;
      EXPECT_EQ(t.announced(), before + (c.announces ? 1 : 0)) << c.method << " " << c.args;
    } else {
      ASSERT_FALSE(result.has_value()) << c.method << " " << c.args;
      // rfind(error, 0) == 0 is a prefix test, so a row can give just the fixed start of an error
      // whose ending varies.
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << c.method << " " << c.args << ": " << result.error();
      EXPECT_EQ(t.announced(), before) << c.method << " " << c.args;
    }
    // after, when given, runs after each row to check its own effects.
    if (after) after(c);
  }
}

TEST_F(NativeDeviceMethods, QueriesAndTheDeviceFileAsOnDisk) {
  // The fixture's two devices: the scanned "/dev/ttyQ" and the extension's "ext:q".
  EXPECT_EQ(call("get_devices", "null").value().size(), 2u);
  EXPECT_EQ(call("get_device_info", R"({"port": "/dev/ttyQ"})").value(), device("/dev/ttyQ"));
  EXPECT_EQ(call("get_device", R"({"port": "nope"})").error(), "Device not found");
  EXPECT_EQ(call("get_device", R"({"port": 1})").error(), "missing string field 'port'");
  const std::string id = device("/dev/ttyQ")["id"];
  // Before anything is saved, the config is null, and the reply still gives the device id and
  // port.
  EXPECT_EQ(call("get_device_config", R"({"port": "/dev/ttyQ"})").value(),
            (json{{"config", nullptr}, {"deviceId", id}, {"port", "/dev/ttyQ"}}));
  ASSERT_TRUE(call("set_device_nickname", R"({"port": "/dev/ttyQ", "nickname": "Desk"})").has_value());
  EXPECT_EQ(on_disk("/dev/ttyQ")["device"]["nickname"], "Desk");
  // configure changes only the live config: get_device shows "Live" while the file keeps "Desk".
  services.profile.configure("/dev/ttyQ", [](config::DeviceConfig& config) { config.nickname = "Live"; });
  EXPECT_EQ(device("/dev/ttyQ")["nickname"], "Live");
  EXPECT_EQ(on_disk("/dev/ttyQ")["device"]["nickname"], "Desk");
  const auto path = store::device_file_path(services.profile.profile(), id).value();
  ::test_support::write_file(path, "[");
  EXPECT_EQ(call("get_device_config", R"({"port": "/dev/ttyQ"})").error().rfind("Failed to parse device config '", 0), 0u);
  std::filesystem::remove(path);
  EXPECT_TRUE(on_disk("/dev/ttyQ").is_null());
}

TEST_F(NativeDeviceMethods, SettingsWithTheirKeys) {
  const std::string limit(64, 'x');
  // A non-string nickname clears the name. 64 characters are accepted and 65 are refused.
  // "outputId" is accepted for set_output_nickname, but a non-string "output_id" does not fall
  // back to it. A blank "controller_id" gives way to "controllerId", which is trimmed. "ignored"
  // must be a real boolean. Omitting "settings" is accepted, while a non-object value is refused.
  expect_cases(*this, {
      {"set_device_nickname", R"({"port": "/dev/ttyQ", "nickname": " Desk "})", ""},
      {"set_device_nickname", R"({"port": "/dev/ttyQ", "nickname": 5})", ""},  // clears
      {"set_device_nickname", R"({"port": "/dev/ttyQ", "nickname": ")" + limit + R"("})", ""},
      {"set_device_nickname", R"({"port": "/dev/ttyQ", "nickname": ")" + limit + R"(y"})",
       "Nickname must be at most 64 characters"},
      {"set_device_nickname", R"({"nickname": "x"})", "missing string field 'port'"},
      {"set_output_nickname", R"({"port": "/dev/ttyQ", "outputId": "strip", "nickname": "Top"})", ""},
      {"set_output_nickname", R"({"port": "/dev/ttyQ", "output_id": 3, "outputId": "strip"})",
       "missing string field 'output_id'"},
      {"set_output_nickname", R"({"port": "/dev/ttyQ", "output_id": "nope"})", "Output not found"},
      {"set_device_controller", R"({"port": "ext:q", "controller_id": "  ", "controllerId": " extension.ext.native "})",
       ""},
      {"set_device_conflict_warning_ignored", R"({"port": "ext:q"})", "missing boolean field 'ignored'"},
      {"set_device_conflict_warning_ignored", R"({"port": "ext:q", "ignored": 1})", "missing boolean field 'ignored'"},
      {"update_device_settings", R"({"port": "/dev/ttyQ"})", ""},
      {"update_device_settings", R"({"port": "/dev/ttyQ", "settings": 3})", "Settings must be a JSON object"},
  });
  // The last accepted nickname, the 64 x's, is the one saved.
  EXPECT_EQ(on_disk("/dev/ttyQ")["device"]["nickname"], limit);
  EXPECT_EQ(on_disk("/dev/ttyQ")["device"]["layout"]["strip"]["nickname"], "Top");
  // The first non-blank id, trimmed.
  EXPECT_EQ(on_disk("ext:q")["device"]["preferredControllerId"], "extension.ext.native");
  EXPECT_EQ(device("ext:q")["controller_selection_mode"], "manual");
  // Blanks only: no preference.
  ASSERT_TRUE(call("set_device_controller", R"({"port": "ext:q", "controller_id": "  "})").has_value());
  EXPECT_EQ(device("ext:q")["controller_selection_mode"], "auto");
  EXPECT_FALSE(on_disk("ext:q")["device"].contains("preferredControllerId"));

  // The snapshot reports "game" running, which disables "ext:q" through its conflicting process.
  manager::apply_process_conflict_snapshot(*services.profile.manager(), {true, {{"game", 1}}}, services.broadcaster);
  EXPECT_EQ(device("ext:q")["disabled"], true);
  const auto file = on_disk("ext:q");
  ASSERT_TRUE(call("set_device_conflict_warning_ignored", R"({"port": "ext:q", "ignored": true})").has_value());
  EXPECT_EQ(device("ext:q")["conflict_state"]["ignored"], true);
  EXPECT_EQ(device("ext:q")["disabled"], false);
  // Ignoring the warning re-enables the device but does not write the device file.
  EXPECT_EQ(on_disk("ext:q"), file);  // not saved
}

TEST_F(NativeDeviceMethods, LayoutKeysAndCounts) {
  const auto check_count = [this](std::uint64_t count) {
    EXPECT_EQ(device("ext:q")["outputs"][0]["leds_count"], count);
    EXPECT_EQ(hardware_count("ext:q"), count);
  };
  expect_cases(*this, {
      {"set_output_leds_count", R"({"port": "ext:q", "output_id": "fixed", "count": 30, "leds_count": 20})", ""},
  });
  check_count(30);
  expect_cases(*this, {
      {"set_output_leds_count", R"({"controller_port": "ext:q", "output_id": "fixed", "count": -1, "leds_count": 20})",
       ""},
  });
  check_count(20);
  // 2.0 is not an integer, and the error names 'leds_count'. set_output_leds_count does not accept
  // "outputId".
  expect_cases(*this, {
      {"set_output_leds_count", R"({"port": "ext:q", "output_id": "fixed", "count": 2.0})",
       "missing numeric field 'leds_count'"},
      {"set_output_leds_count", R"({"port": "ext:q", "outputId": "fixed", "count": 2})",
       "missing string field 'output_id'"},
      {"update_output", R"({"port": "ext:q", "output_id": "fixed"})", "missing numeric field 'leds_count'"},
      {"update_output", R"({"port": "ext:q", "output_id": "nope", "leds_count": 1})", "Output 'nope' not found"},
      {"update_output", R"({"port": "ext:q", "output_id": "fixed", "leds_count": 4,
                           "matrix": {"width": 2, "height": 2, "map": [0, 1, 2]}})", ""},
  });
  check_count(4);
  // The 2×2 matrix needed 4 cells and got 3, so it was dropped while the count of 4 was still
  // applied.
  EXPECT_FALSE(device("ext:q")["outputs"][0].contains("matrix"));  // a short map is no matrix
  expect_cases(*this, {
      {"update_output", R"({"port": "ext:q", "output_id": "fixed", "leds_count": 4,
                           "matrix": {"width": 2, "height": 2, "map": [0, 1, -5, 2.5, 9]}})", ""},
  });
  // Negative map entries are kept, and the non-integer 2.5 becomes -1.
  EXPECT_EQ(device("ext:q")["outputs"][0]["matrix"]["map"], json::parse("[0, 1, -5, -1, 9]"));
  // More than 2^20 cells are no matrix, however long the map.
  const auto huge = [](std::uint64_t width, std::uint64_t height) {
    return json{{"port", "ext:q"},
                {"output_id", "fixed"},
                {"leds_count", std::uint64_t{5}},
                {"matrix", {{"width", width}, {"height", height}, {"map", json(std::vector<int>(width * height, 0))}}}};
  };
  // 1025 × 1024 = 1,049,600 cells exceeds 2^20 = 1,048,576. The call still succeeds but sets no
  // matrix, so the earlier width of 2 remains. 1024 × 1024 is exactly 2^20 and is taken.
  ASSERT_TRUE(host->call_json("update_output", huge(1025, 1024)).has_value());
  EXPECT_EQ(device("ext:q")["outputs"][0]["matrix"]["width"], 2);  // the previous matrix stays
  ASSERT_TRUE(host->call_json("update_output", huge(1024, 1024)).has_value());
  EXPECT_EQ(device("ext:q")["outputs"][0]["matrix"]["width"], 1024);

  // Segments: an absent list is the empty list, which the manager's rules judge.
  expect_cases(*this, {
      {"set_output_segments", R"({"port": "/dev/ttyQ", "outputId": "strip",
         "segments": [{"id": "a", "name": "A", "segment_type": "Linear", "leds_count": 5},
                      {"id": "b", "name": "B", "segment_type": "Linear", "leds_count": 6}]})", ""},
      {"set_output_segments", R"({"port": "/dev/ttyQ", "output_id": "strip", "segments": {}})", "invalid segments: "},
      {"set_output_segments", R"({"port": "ext:q", "output_id": "fixed"})", "Output 'fixed' is not editable"},
  });
  // The two accepted segments of 5 and 6 LEDs set the strip to 11 on the controller. A segments
  // object instead of a list is refused, and the fixed output takes no segments.
  EXPECT_EQ(hardware_count("/dev/ttyQ"), 11u);
  EXPECT_EQ(on_disk("/dev/ttyQ")["device"]["layout"]["strip"]["segments"].size(), 2u);
  const auto empty = call("set_output_segments", R"({"port": "/dev/ttyQ", "output_id": "strip"})");
  // The check passes only when the call is refused and the strip keeps its 11 LEDs.
  EXPECT_EQ(empty.has_value() ? 0u : hardware_count("/dev/ttyQ"), 11u);  // refused or applied, the rules decide
}

TEST_F(NativeDeviceMethods, PreviewKeysAndChecksInTheirOrder) {
  // big holds 65537 colors, one over the cap, to reach the colors-length check.
  std::string big = R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s", "colors": [)";
  for (int i = 0; i < 65537; ++i) big += i == 0 ? "[0,0,0]" : ",[0,0,0]";
  big += "]}";
  // No preview call announces. Colors may be {r,g,b} objects or [r,g,b] arrays, and begin accepts
  // "outputId" and "sessionId". The strip previews 40 LEDs, so offset 39 fits one color but not
  // two. With offset 65537 and no colors, the offset cap fails first, before the missing colors.
  // Offset 65536 passes the cap but not the range. 300 is out of range for a color channel. A
  // non-string "output_id" does not fall back to "outputId".
  expect_cases(*this, {
      {"begin_led_edit_preview", R"({"port": "/dev/ttyQ", "outputId": "strip", "sessionId": "s"})", "", false},
      {"update_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s",
                                     "colors": [{"r": 1, "g": 2, "b": 3}]})", "", false},
      {"update_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s", "offset": -3,
                                     "colors": [[1, 2, 3]]})", "", false},
      {"update_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s", "offset": 39,
                                     "colors": [[1, 2, 3]]})", "", false},
      {"update_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s", "offset": 65537})",
       "offset 65537 exceeds maximum 65536"},
      {"update_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s", "offset": 65536,
                                     "colors": []})", "LED edit preview offset exceeds preview range"},
      {"update_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s"})", "missing colors"},
      {"update_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s",
                                     "colors": [{"r": 300, "g": 0, "b": 0}]})", "invalid colors: "},
      {"update_led_edit_preview", big.c_str(), "colors length 65537 exceeds maximum 65536"},
      {"update_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s", "offset": 39,
                                     "colors": [[1, 2, 3], [1, 2, 3]]})", "LED edit preview colors exceed preview range"},
      {"keepalive_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "t"})",
       "LED edit preview session id mismatch"},
      {"keepalive_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": 1, "outputId": "strip", "session_id": "s"})",
       "missing string field 'output_id'"},
      {"keepalive_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip"})",
       "missing string field 'session_id'"},
      {"keepalive_led_edit_preview", R"({"output_id": "strip", "session_id": "s"})", "missing string field 'port'"},
      {"begin_led_edit_preview", R"({"port": "ext:q", "output_id": "fixed", "session_id": "s"})",
       "Output 'fixed' is not editable"},
      {"keepalive_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s"})", "", false},
  });
  // While the preview runs, the strip is driven at its maximum of 40 LEDs.
  EXPECT_EQ(hardware_count("/dev/ttyQ"), 40u);
  expect_cases(*this, {
      {"end_led_edit_preview", R"({"port": "/dev/ttyQ", "output_id": "strip", "session_id": "s"})", "", false},
  });
  // Ending the preview brings the controller back to the strip's count of 4.
  EXPECT_EQ(hardware_count("/dev/ttyQ"), 4u);

  // Without a maximum a native output previews at its current count.
  ASSERT_TRUE(call("register_device", R"({"controller_port": "ext:u",
                                           "outputs": [{"id": "u", "leds_count": 3, "editable": true}]})")
                  .has_value());
  ASSERT_TRUE(call("begin_led_edit_preview", R"({"port": "ext:u", "output_id": "u", "session_id": "s"})").has_value());
  // With no maximum given, the output previews at its own count, 3.
  EXPECT_EQ(hardware_count("ext:u"), 3u);
  // A count change during the preview is what its end restores.
  ASSERT_TRUE(call("register_device", R"({"controller_port": "ext:e",
                  "outputs": [{"id": "e", "leds_count": 3, "editable": true, "max_total_leds": 20}]})")
                  .has_value());
  ASSERT_TRUE(call("begin_led_edit_preview", R"({"port": "ext:e", "output_id": "e", "session_id": "s"})").has_value());
  EXPECT_EQ(hardware_count("ext:e"), 20u);
  ASSERT_TRUE(call("set_output_leds_count", R"({"port": "ext:e", "output_id": "e", "count": 7})").has_value());
  ASSERT_TRUE(call("end_led_edit_preview", R"({"port": "ext:e", "output_id": "e", "session_id": "s"})").has_value());
  // The count set during the preview, 7 rather than the 3 the output had before it, is what ending
  // the preview restores.
  EXPECT_EQ(hardware_count("ext:e"), 7u);
}

}  // namespace
}  // namespace plugin::extension::native
