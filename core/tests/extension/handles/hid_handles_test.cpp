/*
 * Checks HidHandles against a FakeHidApi holding five fake devices, with one last test over the
 * real layer. The fixture adds the devices first and then creates HidHandles over the same shared
 * fake, so each test can queue reports on a device's state or make it fail. The tests cover how
 * enumeration filters by vendor and product id and cleans up text, how open and close number
 * handles, the exact error texts, and how read timeouts and feature-report sizes are adjusted
 * before they reach the fake.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "extension/handles/hid_handles.h"
#include "kit/fake_hid.h"

namespace plugin::extension {
namespace {

using test_support::FakeHidApi;

// Fills every DeviceInfo field, with a fixed manufacturer, product, usage page and usage, so rows
// differ only in path, ids, serial and interface number.
hid::DeviceInfo info(std::string path, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial,
                     std::int32_t interface_number = 0) {
  hid::DeviceInfo d;
  d.path = std::move(path);
  d.vendor_id = vid;
  d.product_id = pid;
  d.serial_number = std::move(serial);
  d.manufacturer = "Maker";
  d.product = "Pad";
  d.interface_number = interface_number;
  d.usage_page = 0xff00;
  d.usage = 1;
  return d;
}

class HidHandlesTest : public ::testing::Test {
 protected:
  HidHandlesTest() {
    // a0 and a1 share vendor, product and serial "A" and differ only in interface number, so
    // opening by ids alone must choose one of them.
    a0_ = api_->add(info("/dev/hidraw0", 0x1234, 0x0001, "A", 0));
    a1_ = api_->add(info("/dev/hidraw1", 0x1234, 0x0001, "A", 1));
    b_ = api_->add(info("/dev/hidraw2", 0x1234, 0x0002, "B"));
    // Both the path and the serial carry a byte that is not valid UTF-8, and the row later shows
    // how each is cleaned up.
    api_->add(info(std::string("/dev/bad\xff", 9), 0x9999, 0x0001, std::string("\xfe", 1)));
    // The false flag keeps this device in enumeration (five rows in all) but makes opening it
    // fail, as the open test expects.
    api_->add(info("/dev/hidraw4", 0x4321, 0x0001, std::nullopt), false);
    // EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a constructor; handles_
    // is optional so it can be built after the devices exist.
    auto created = HidHandles::create(api_);
    EXPECT_TRUE(created.has_value());
    handles_.emplace(std::move(*created));
  }
  std::shared_ptr<FakeHidApi> api_ = std::make_shared<FakeHidApi>();
  std::shared_ptr<test_support::FakeHidDeviceState> a0_, a1_, b_;
  std::optional<HidHandles> handles_;
};

TEST_F(HidHandlesTest, EnumerationFiltersAndRows) {
  struct Case {
    std::optional<std::uint16_t> vid, pid;
    std::size_t count;
  };
  // Traced against the five devices: no filter gives 5; vendor 0x1234 gives a0, a1 and b, so 3;
  // adding product 1 drops b, so 2; vendor 0 acts as no vendor filter, and product 1 matches a0,
  // a1, the bad device and hidraw4, so 4; an unknown vendor gives 0.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 5}, {0x1234, std::nullopt, 3}, {0x1234, 0x0001, 2},
      {0, 0x0001, 4},                  {0x5555, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // An absent filter prints as 65535, so the trace still tells the cases apart.
    SCOPED_TRACE(testing::Message() << c.vid.value_or(0xffff) << "/" << c.pid.value_or(0xffff));
    auto rows = handles_->enumerate(c.vid, c.pid);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), c.count);
  }
  auto rows = handles_->enumerate(0x9999, std::nullopt);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // The invalid byte in the path becomes the replacement character U+FFFD, but the serial that is
  // made only of an invalid byte comes back empty.
  EXPECT_EQ(rows->front(), (HidDeviceInfo{"/dev/bad\xef\xbf\xbd", 0x9999, 1, "", "Maker", "Pad", 0, 1, 0xff00}));
}

TEST_F(HidHandlesTest, OpensNumberHandlesAndTransfersStayOpenOnFailure) {
  // Without a serial the first match, hidraw0, is opened; product 0 with serial "B" still finds
  // hidraw2, so a serial can pick the device alone.
  auto first = handles_->open(0x1234, 0x0001, std::nullopt);
  auto second = handles_->open(0x1234, 0x0001, std::nullopt);
  auto by_serial = handles_->open(0x1234, 0, std::string("B"));
  ASSERT_TRUE(first && second && by_serial);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*second, 2u);  // the same device twice: two handles
  EXPECT_EQ(*by_serial, 3u);
  EXPECT_EQ(api_->opened_paths(), (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw0", "/dev/hidraw2"}));

  struct Failure {
    std::expected<std::uint64_t, std::string> result;
    const char* text;
  };
  // The nul byte sits at index 8 because "/dev/hid" is eight bytes long; that path is refused
  // before any call to the layer.
  Failure failures[] = {
      {handles_->open(0x1234, 0x0001, std::string("Z")),
       "Failed to open HID device (1234:0001): Device with requested VID/PID/(SerialNumber) not found"},
      {handles_->open(0x4321, 0x0001, std::nullopt), "Failed to open HID device (4321:0001): Failed to open HID device /dev/hidraw4"},
      {handles_->open_path("/dev/nothing"), "Failed to open HID device at '/dev/nothing': Failed to open HID device /dev/nothing"},
      {handles_->open_path(std::string("/dev/hid\0raw1", 13)),
       "Invalid HID path: nul byte found in provided data at position: 8"},
  };
  for (auto& f : failures) {
    ASSERT_FALSE(f.result.has_value());
    EXPECT_EQ(f.result.error(), f.text);
  }
  EXPECT_EQ(api_->opened_paths().size(), 3u);  // the zero byte never reached the layer

  // A closed handle is forgotten, so closing it again reports it as invalid.
  ASSERT_TRUE(handles_->close(*first).has_value());
  EXPECT_EQ(handles_->close(*first).error(), "Invalid HID handle 1");
  EXPECT_TRUE(handles_->write(*second, {0, 1}).has_value());  // the second handle still works
  // close_all closes every device still held; the open flags of the fake states show this.
  handles_->close_all();
  EXPECT_FALSE(a0_->open);
  EXPECT_FALSE(b_->open);
  EXPECT_EQ(handles_->open_path("/dev/hidraw1"), 4u);  // numbering goes on after close_all
}

TEST_F(HidHandlesTest, ReportsAndTheirTexts) {
  // hidraw1 is the a1 device, whose queued reports and recorded requests are checked below.
  const auto h = *handles_->open_path("/dev/hidraw1");
  a1_->input_reports.push_back("\x01report");
  a1_->feature_reports[7] = "\x07" "feature";

  // A read shorter than the report returns only the first three bytes, and the rest of that report
  // is gone: the next read finds the queue empty.
  EXPECT_EQ(handles_->read(h, 3, 0), (std::vector<std::uint8_t>{1, 'r', 'e'}));
  EXPECT_EQ(handles_->read(h, 64, 0), std::vector<std::uint8_t>{});  // nothing queued
  (void)handles_->read(h, 64, -5);
  (void)handles_->read(h, 1u << 30, 10);
  // Timeouts 0 and 10 reach the layer unchanged and -5 arrives as -1, while the huge length does
  // not show here.
  EXPECT_EQ(a1_->read_timeouts, (std::vector<std::int32_t>{0, 0, -1, 10}));

  EXPECT_EQ(handles_->write(h, {0, 1, 2}), 3u);
  EXPECT_EQ(a1_->written.back(), std::string("\0\1\2", 3));
  EXPECT_EQ(handles_->send_feature_report(h, {7, 9}), 2u);
  // The returned feature report starts with the report id 7, cut to the requested length of 4
  // bytes.
  EXPECT_EQ(handles_->get_feature_report(h, 7, 4), (std::vector<std::uint8_t>{7, 'f', 'e', 'a'}));
  EXPECT_EQ(handles_->get_feature_report(h, 7, 0), std::vector<std::uint8_t>{});
  EXPECT_EQ(handles_->get_feature_report(h, 7, 1u << 30).value().size(), 8u);
  // A request of 1<<30 bytes is capped at MAX_HID_TRANSFER before it reaches the layer, yet it
  // still returns the whole 8-byte report.
  EXPECT_EQ(a1_->feature_requests, (std::vector<std::size_t>{4, 0, MAX_HID_TRANSFER}));

  // The fake's failure text is wrapped by each operation with its own prefix.
  a1_->fail = "device gone";
  EXPECT_EQ(handles_->read(h, 8, 0).error(), "HID read failed: device gone");
  EXPECT_EQ(handles_->write(h, {0}).error(), "HID write failed: device gone");
  EXPECT_EQ(handles_->get_feature_report(h, 1, 8).error(), "HID get_feature_report failed: device gone");
  EXPECT_EQ(handles_->send_feature_report(h, {1}).error(), "HID send_feature_report failed: device gone");
  EXPECT_TRUE(a1_->open);  // a failed transfer leaves the handle open

  // An unknown handle is refused before any transfer, with the same text for every operation.
  EXPECT_EQ(handles_->read(99, 8, 0).error(), "Invalid HID handle 99");
  EXPECT_EQ(handles_->write(99, {}).error(), "Invalid HID handle 99");
  EXPECT_EQ(handles_->get_feature_report(99, 0, 1).error(), "Invalid HID handle 99");
  EXPECT_EQ(handles_->send_feature_report(99, {}).error(), "Invalid HID handle 99");
}

// create() without an api uses the system layer; enumeration must succeed even on a machine with
// no devices.
TEST(HidHandlesSystem, RealLayerEnumeratesAndRefusesAMissingPath) {
  auto handles = HidHandles::create();
  ASSERT_TRUE(handles.has_value()) << handles.error();
  EXPECT_TRUE(handles->enumerate(std::nullopt, std::nullopt).has_value());
  auto opened = handles->open_path("/nonexistent/hidraw");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().starts_with("Failed to open HID device at '/nonexistent/hidraw': ")) << opened.error();
}

}  // namespace
}  // namespace plugin::extension
