#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "extension/lua/ext_support.h"
#include "kit/eventually.h"
#include "kit/extension_devices.h"
#include "manager/change_hooks.h"

namespace lua_extension::test {
namespace {

class ExtPreviewExpiry : public ExtTest {
 protected:
  ExtPreviewExpiry() {
    install_ok();
    // As at start-up: a preview with colours keeps the device's render thread, which ends it.
    manager::init_edit_preview_change_callback(profile.manager(), broadcaster);
  }
  ~ExtPreviewExpiry() override { profile.release_devices(); }

  std::uint64_t hardware_count(const std::string& controller_port) {
    return ::test_support::with_candidate_controller(*profile.manager(), controller_port, [](interface::Controller& c) {
             return c.outputs().at(0).leds_count;
           }).value();
  }
};

TEST_F(ExtPreviewExpiry, APreviewWithoutKeepAliveClosesAndRestoresTheOutput) {
  ASSERT_EQ(eval("ext.register_device({controller_port = 'ext:x', outputs = {{id = 'x', leds_count = 3, "
                 "editable = true, max_total_leds = 20}}})"),
            "ext:x");
  ASSERT_TRUE(run("ext.begin_led_edit_preview('ext:x', 'x', 's')").has_value());
  ASSERT_TRUE(run("ext.update_led_edit_preview('ext:x', 'x', 's', 0, {{255, 0, 0}})").has_value());
  EXPECT_EQ(hardware_count("ext:x"), 20u);
  // Five seconds after the last write the session ends as if it were closed.
  EXPECT_TRUE(::test_support::eventually([&] { return hardware_count("ext:x") == 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(run("ext.keepalive_led_edit_preview('ext:x', 'x', 's')").error(), "LED edit preview session not found");
  EXPECT_EQ(eval("ext.get_device_info('ext:x').outputs[1].leds_count"), "3");
}

}  // namespace
}  // namespace lua_extension::test
