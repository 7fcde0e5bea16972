// The kit's fakes do what tests of the render thread rely on.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kit/temp_profile.h"

namespace {

using namespace std::chrono_literals;
using interface::test_support::FakeControllerScript;
using interface::test_support::ScriptedController;

// The script is shared between the test and the controller. fail_from_update counts from zero, so
// the three updates on the render thread succeed and the fourth, made below on the test thread,
// returns "unplugged".
TEST(Kit, AScriptedControllerOnAnotherThreadIsWaitedOnAndScripted) {
  test_support::TempProfile profile;
  auto controller = std::make_unique<ScriptedController>();
  controller->output_defs = {interface::test_support::fake_output("main", 3)};
  // The handle is copied before the controller is moved into the profile, so the test can still
  // script and wait on it.
  auto script = controller->script;
  script->with([](FakeControllerScript& s) {
    s.inputs.push_back({"button"});
    s.fail_from_update = std::pair<std::size_t, std::string>(3, "unplugged");
  });
  const std::string port = profile.add_device(std::move(controller));

  auto shared = profile.manager()
                    ->devices->with_lock([&](manager::DeviceTable& table) {
                      // The controller is fetched through the device table's lock, as the render
                      // thread gets it.
                      return table.at(port).active_candidate().controller;
                    })
                    .value();
  // Before any update, waiting for frame 1 times out after 10ms and returns nothing.
  EXPECT_FALSE(script->wait_for_frame(1, 10ms)) << "no frame yet";
  std::thread render([shared] {
    for (int n = 0; n < 3; ++n) {
      (void)shared->with_lock([](std::unique_ptr<interface::Controller>& c) { return c->update({}); });
    }
  });
  // Waits with no timeout until the render thread's third update is recorded.
  const auto third = script->wait_for_frame(3);
  render.join();
  ASSERT_TRUE(third);
  // Frame times never go backwards: frame 1 is stamped no later than frame 3.
  EXPECT_LE(script->wait_for_frame(1)->at, third->at);
  const auto last = shared->with_lock([](std::unique_ptr<interface::Controller>& c) {
    // The update and the drain run under one lock, and the scripted input comes out once.
    return std::pair(c->update({}), c->drain_device_input_events());
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first.error(), "unplugged");
  EXPECT_EQ(last->second, (std::vector<interface::ControllerDeviceInputEvent>{{"button"}}));
}

TEST(Kit, TheTempProfileManagerNumbersCandidatesAndUsesTheKitCatalogue) {
  test_support::TempProfile profile;
  profile.catalog->add("Rainbow");
  auto first = std::make_unique<interface::test_support::FakeController>();
  first->path = "/dev/ttyA";
  auto second = std::make_unique<interface::test_support::FakeController>();
  second->path = "/dev/ttyB";
  second->port = "fake:1";
  profile.add_device(std::move(first));
  profile.add_device(std::move(second));
  const auto orders = profile.manager()->devices->with_lock([](manager::DeviceTable& table) {
    return std::pair(table.at("/dev/ttyA").active_candidate().discovery_order,
                     table.at("/dev/ttyB").active_candidate().discovery_order);
  });
  // Discovery order counts from 0 in the order the devices were added.
  EXPECT_EQ(orders.value(), (std::pair<std::uint64_t, std::uint64_t>(0, 1)));
  // The kit catalogue both knows the added effect and can create it.
  EXPECT_TRUE(profile.manager()->catalog->knows_effect("Rainbow"));
  EXPECT_TRUE(profile.manager()->catalog->create_effect("Rainbow").has_value());
}

}  // namespace
