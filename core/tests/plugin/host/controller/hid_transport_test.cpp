/*
 * Tests the HID controller transport with a fake HID API. It checks how a JSON value selects an
 * interface, how device paths become group keys, and which companion interfaces are opened beside
 * a primary device. Companions are grouped by serial, or by path key when there is no serial.
 * Opening keeps one interface per number, and lookups choose by number or path, with the primary
 * first. One test enumerates the real system and opens a path that does not exist.
 */
#include "plugin/host/controller/hid_transport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/fake_hid.h"

namespace host::controller {
namespace {

using nlohmann::json;

// Anything unusable selects the primary: null, a bool, an array, an empty object, a float or an
// integer too large for a signed 64-bit value. An integer keeps its low 32 bits as a signed
// number, so 2^32+1 gives 1 and 2^32-1 gives -1. A string is a path. In an object, an integer
// "interface_number" wins over "port_key", and a string "port_key" is used otherwise.
TEST(HidSelector, FromJson) {
  struct Case {
    const char* value;  // null: no value
    HidSelector selector;
  };
  const std::vector<Case> cases = {
      {nullptr, {HidSelector::Primary{}}},
      {"null", {HidSelector::Primary{}}},
      {"true", {HidSelector::Primary{}}},
      {"[1]", {HidSelector::Primary{}}},
      {"{}", {HidSelector::Primary{}}},
      {"2.5", {HidSelector::Primary{}}},
      {"1.0", {HidSelector::Primary{}}},
      {"18446744073709551615", {HidSelector::Primary{}}},  // above 2^63-1
      {"3", {HidSelector::InterfaceNumber{3}}},
      {"-2", {HidSelector::InterfaceNumber{-2}}},
      {"4294967297", {HidSelector::InterfaceNumber{1}}},
      {"4294967295", {HidSelector::InterfaceNumber{-1}}},
      {"\"/dev/hidraw2\"", {HidSelector::Path{"/dev/hidraw2"}}},
      {R"({"interface_number":2,"port_key":"/dev/x"})", {HidSelector::InterfaceNumber{2}}},
      {R"({"interface_number":"1","port_key":"/dev/x"})", {HidSelector::Path{"/dev/x"}}},
      {R"({"interface_number":1.5})", {HidSelector::Primary{}}},
      {R"({"port_key":7})", {HidSelector::Primary{}}},
      {R"({"other":1})", {HidSelector::Primary{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    if (c.value == nullptr) {
      EXPECT_EQ(HidSelector::from_json(nullptr), c.selector);
    } else {
      const json value = json::parse(c.value);
      EXPECT_EQ(HidSelector::from_json(&value), c.selector);
    }
  }
}

TEST(HidTransport, GroupKeys) {
  // ASCII letters are lowercased and the value is trimmed.
  EXPECT_EQ(normalize_hid_group_key(" /dev/HIDRAW3 "), "/dev/hidraw3");
  // A Windows-style path becomes vid, pid and instance fields, and the MI_ interface part is
  // dropped, so all interfaces of one device share a key.
  EXPECT_EQ(normalize_hid_group_key("\\\\?\\HID#VID_1234&PID_ABCD&MI_01#7&2A3B&0&0001#{guid}"),
            "hid:vid=1234:pid=abcd:inst=7&2a3b&0&0001");
  // The two bytes form one non-ASCII letter and are kept, while the X after them is lowercased.
  EXPECT_EQ(normalize_hid_group_key("\xC3\x89/X"), "\xC3\x89/x");  // only ASCII letters change
}

// Each case gives the primary's serial and path, the other enumerated devices, and the listing
// expected from the transport.
struct Grouping {
  const char* name;
  std::optional<std::string> serial;
  std::string primary_path;
  std::vector<hid::DeviceInfo> others;
  std::vector<HidInterfaceInfo> rows;  // the expected listing
};

hid::DeviceInfo entry(std::string path, std::optional<std::string> serial, std::int32_t number,
                      std::uint16_t pid = 0xabcd) {
  // Every entry carries 0x1234 and the given pid. Only the path, serial and interface number vary,
  // and the remaining fields stay blank or zero.
  return hid::DeviceInfo{std::move(path), 0x1234, pid, std::move(serial), "", "", 0, number, 0, 0};
}

TEST(HidTransport, CompanionsByGroupWithThePrimaryListedFirst) {
  // win0 and win1 differ in MI number and in the case of the instance part, so they share a group
  // key. win_other has a different instance.
  const std::string win0 = "\\\\?\\HID#VID_1234&PID_ABCD&MI_00#7&2a3b&0&0001#{g}";
  const std::string win1 = "\\\\?\\HID#VID_1234&PID_ABCD&MI_01#7&2A3B&0&0001#{g}";
  const std::string win_other = "\\\\?\\HID#VID_1234&PID_ABCD&MI_01#8&ffff&0&0001#{g}";
  // Serials are compared exactly, so "ser" is left out, as are a missing serial and another pid.
  // An empty serial falls back to path keys, so "/dev/HIDRAW1" joins. Interface -1 is listed
  // without a number. Rows are sorted by number, and a later duplicate number replaces the earlier
  // one.
  const std::vector<Grouping> cases = {
      {"by serial",
       "SER",
       "/dev/hidraw1",
       {entry("/dev/hidraw2", "SER", 1), entry("/dev/hidraw3", "ser", 2), entry("/dev/hidraw4", std::nullopt, 3),
        entry("/dev/hidraw5", "SER", 4, 0x0001), entry("/dev/hidraw6", "SER", -1)},
       {{"/dev/hidraw1", 0, true}, {"/dev/hidraw2", 1, false}, {"/dev/hidraw6", std::nullopt, false}}},
      {"an empty serial groups by path: hidraw nodes stand alone",
       "",
       "/dev/hidraw1",
       {entry("/dev/hidraw2", "", 1), entry("/dev/HIDRAW1", "", 2)},
       {{"/dev/hidraw1", 0, true}, {"/dev/HIDRAW1", 2, false}}},
      {"by path key", std::nullopt, win0, {entry(win1, std::nullopt, 1), entry(win_other, std::nullopt, 2)},
       {{win0, 0, true}, {win1, 1, false}}},
      {"a later entry with the same number replaces the earlier", "S", "/dev/hidraw1",
       {entry("/dev/hidraw2", "S", 1), entry("/dev/hidraw3", "S", 1), entry("/dev/hidraw4", "S", 0)},
       {{"/dev/hidraw1", 0, true}, {"/dev/hidraw4", 0, false}, {"/dev/hidraw3", 1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeHidApi api;
    // The primary has interface number 0 in every case.
    auto primary_state = api.add(entry(c.primary_path, c.serial, 0));
    std::vector<std::shared_ptr<test_support::FakeHidDeviceState>> states;
    for (const auto& other : c.others) states.push_back(api.add(other));
    auto primary = api.open_path(c.primary_path);
    ASSERT_TRUE(primary);
    // Only devices matching both ids are enumerated, so an entry with another pid never reaches
    // the grouping.
    const auto devices = api.enumerate(0x1234, 0xabcd).value();
    // The primary is moved in and is opened by the test, not by the grouping.
    HidTransport transport = open_hid_companion_interfaces(api, devices, 0x1234, 0xabcd, c.primary_path, c.serial, 0,
                                                           std::move(*primary));
    EXPECT_EQ(transport.list_interfaces(), c.rows);
    // Only the listed interfaces stay open; a replaced one was closed at once.
    std::size_t open = 0;
    // The primary is not in `states`, so the open companions plus one must equal the listed rows.
    for (const auto& state : states) open += state->open ? 1 : 0;
    EXPECT_EQ(open + 1, c.rows.size());
  }
}

TEST(HidTransport, LookUps) {
  test_support::FakeHidApi api;
  api.add(entry("/dev/hidraw1", "S", 0));
  auto companion = api.add(entry("/dev/hidraw2", "S", 1));
  // Interface -1 has no number, so it can be reached only by its path.
  auto loose = api.add(entry("/dev/hidraw3", "S", -1));
  auto same_number = api.add(entry("/dev/hidraw4", "S", 0));
  // The false flag makes the device fail to open, and an interface that cannot be opened is left
  // out of the transport.
  api.add(entry("/dev/hidraw5", "S", 5), false);  // cannot be opened: left out
  auto primary = api.open_path("/dev/hidraw1");
  // Enumerating with both ids as zero returns every fake device, including the one that cannot be
  // opened.
  HidTransport transport = open_hid_companion_interfaces(api, api.enumerate(0, 0).value(), 0x1234, 0xabcd, "/dev/hidraw1",
                                                         "S", 0, std::move(*primary));
  // The raw pointers are taken before the lookups so each expected result can be compared by
  // identity.
  hid::Device* const primary_device = transport.primary.get();
  hid::Device* const by_one = transport.interfaces_by_number.at(1).device.get();
  hid::Device* const by_zero = transport.interfaces_by_number.at(0).device.get();
  hid::Device* const by_path = transport.interfaces_by_path.at("/dev/hidraw3").get();
  struct Case {
    HidSelector selector;
    hid::Device* device;
  };
  // Number 0 returns the primary even though hidraw4 also holds 0. A companion found by path is
  // returned through the number map. Path lookups are not case-folded, so "/dev/HIDRAW2" misses.
  const std::vector<Case> cases = {
      {{HidSelector::Primary{}}, primary_device},
      {{HidSelector::InterfaceNumber{0}}, primary_device},  // the primary wins its own number
      {{HidSelector::InterfaceNumber{1}}, by_one},
      {{HidSelector::InterfaceNumber{5}}, nullptr},
      {{HidSelector::InterfaceNumber{-1}}, nullptr},  // by path only
      {{HidSelector::Path{"/dev/hidraw1"}}, primary_device},
      {{HidSelector::Path{"/dev/hidraw3"}}, by_path},
      {{HidSelector::Path{"/dev/hidraw4"}}, by_zero},
      {{HidSelector::Path{"/dev/HIDRAW2"}}, nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(transport.get_device_mut(cases[i].selector), cases[i].device);
  }
  // The lookups do not close any of the opened companions.
  EXPECT_TRUE(companion->open && loose->open && same_number->open);
}

// Uses the real system HID layer on Linux-style /dev. It needs no devices to pass.
TEST(HidLayer, TheSystemEnumerationWorksWithoutDevices) {
  auto api = hid::system_api();
  ASSERT_TRUE(api) << api.error();
  // Enumeration must succeed even when nothing is attached.
  const auto devices = (*api)->enumerate();
  ASSERT_TRUE(devices) << devices.error();
  bool any_hidraw = false;
  // The /dev scan only decides whether an empty result can be required.
  for (const auto& item : std::filesystem::directory_iterator("/dev")) {
    any_hidraw = any_hidraw || item.path().filename().string().starts_with("hidraw");
  }
  // When no hidraw node exists, the enumeration must come back empty.
  if (!any_hidraw) {
    EXPECT_TRUE(devices->empty());
  }
  // Opening a path that does not exist must fail instead of returning a device.
  EXPECT_FALSE((*api)->open_path("/nonexistent/hidraw").has_value());
}

}  // namespace
}  // namespace host::controller
