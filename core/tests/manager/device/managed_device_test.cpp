/*
 * Tests how the manager turns a controller into a ControllerCandidate and a ManagedDevice. The
 * device path is taken trimmed from the controller or falls back to its port. A new device starts
 * from its first candidate, with a configuration built from that candidate's outputs, and owns a
 * switch channel and a set of one-shot transition skips. The tests also check that identities
 * across candidates are deduplicated and sorted bytewise, that a missing active candidate panics,
 * and that the configuration follows the active controller's outputs. The last test covers how
 * resolve_candidate_port ranks candidates.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/panic.h"
#include "kit/fake_controller.h"
#include "manager/config_support.h"
#include "kit/fake_effect_catalog.h"
#include "manager/device/managed_device.h"

namespace manager {
namespace {

using interface::DeviceIdentity;
using interface::test_support::FakeController;

std::unique_ptr<FakeController> controller(std::string port, std::string path) {
  auto c = std::make_unique<FakeController>();
  c->port = std::move(port);
  c->path = std::move(path);
  return c;
}

// The port is also used as the path, and value() throws if from_controller fails, so the helper is
// only for controllers that convert.
ControllerCandidate candidate(std::string port, std::uint64_t order, CandidateOrigin origin,
                              std::string controller_id = "acme.strip") {
  auto c = controller(port, port);
  c->id = std::move(controller_id);
  // .first keeps the candidate and drops the outputs that from_controller returns beside it.
  return ControllerCandidate::from_controller(std::move(c), origin, order).value().first;
}

TEST(ControllerCandidate, TakesATrimmedDevicePathOrTheControllerPort) {
  const struct {
    std::string reported;
    std::string device_path;
  } cases[] = {
      {" \t/dev/ttyACM0\n", "/dev/ttyACM0"},
      {"\xE2\x80\x83/dev/ttyACM1\xC2\xA0", "/dev/ttyACM1"},  // Unicode white space
      {"   ", "serial:7"},
      {"", "serial:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    auto fake = controller("serial:7", c.reported);
    fake->output_defs = {test_support::output_def("main", 12)};
    const auto [made, outputs] =
        ControllerCandidate::from_controller(std::move(fake), CandidateOrigin::Network, 42).value();
    EXPECT_EQ(made.device_path, c.device_path);
    // The match key is derived from the final path, so it follows the fallback too.
    EXPECT_EQ(made.device_path_key, interface::device_path_match_key(c.device_path));
    EXPECT_EQ(made.controller_port, "serial:7");
    EXPECT_EQ(made.presence_key, "serial:7");
    // The identity and plugin id are FakeController's defaults.
    EXPECT_EQ(made.identity, (DeviceIdentity{"Acme", "Strip", "0001"}));
    EXPECT_EQ(made.plugin_id, "fake_plugin");
    EXPECT_EQ(made.discovery_order, 42u);
    EXPECT_EQ(made.origin, CandidateOrigin::Network);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].id, "main");
  }
}

TEST(ManagedDevice, ANewDeviceIsBuiltFromItsFirstCandidate) {
  test_support::FakeEffectCatalog catalog;
  auto fake = controller("hid:3", "  /dev/hidraw3 ");
  fake->output_defs = {test_support::output_def("main", 12)};
  auto [first, outputs] = ControllerCandidate::from_controller(std::move(fake), CandidateOrigin::Inventory, 0).value();
  std::string port = first.device_path;
  // The path is copied into port first, because the order in which arguments are evaluated is
  // unspecified and first is moved in the same call.
  const auto device = ManagedDevice::create(std::move(port), std::move(first), std::move(outputs), catalog);

  EXPECT_EQ(device.port, "/dev/hidraw3");
  EXPECT_EQ(device.device_path, "/dev/hidraw3");
  EXPECT_EQ(device.active_controller_port, "hid:3");
  EXPECT_EQ(device.device_id, interface::build_device_identity("Acme", "Strip", "0001"));
  EXPECT_FALSE(device.preferred_controller_id);
  // A new device starts at 0 fps, with one configured output taken from the candidate.
  EXPECT_EQ(device.device_fps->with_lock([](double fps) { return fps; }).value(), 0.0);
  EXPECT_EQ(device.config->with_lock([](const config::DeviceConfig& c) { return c.outputs.size(); }).value(), 1u);
  EXPECT_EQ(device.active_candidate().controller_port, "hid:3");
  EXPECT_EQ(device.active_controller_id(), "acme.strip");
}

TEST(ManagedDevice, OwnsItsSwitchChannelAndSkipSet) {
  test_support::FakeEffectCatalog catalog;
  auto [first, outputs] =
      ControllerCandidate::from_controller(controller("hid:3", "/dev/hidraw3"), CandidateOrigin::Inventory, 0).value();
  auto device = ManagedDevice::create("/dev/hidraw3", std::move(first), std::move(outputs), catalog);

  const SwitchEvent ready = SwitchReady{{"main", std::nullopt}, "Rainbow", 4};
  ASSERT_TRUE(device.switch_tx.send(ready));
  // The device holds the receiving end, so a send succeeds while switch_rx exists.
  ASSERT_TRUE(device.switch_rx);
  EXPECT_EQ(device.switch_rx->try_recv(), ready);

  const SwitchTarget segment{"main", "s1"};
  const SwitchTarget whole{"main", std::nullopt};
  ASSERT_TRUE(device.transition_skips->with_lock([&](TransitionSkipSet& set) { set.insert(segment); }));
  // A mark for one segment is not taken by a lookup for the whole output.
  EXPECT_FALSE(take_transition_skip(*device.transition_skips, whole));
  EXPECT_TRUE(take_transition_skip(*device.transition_skips, segment));
  EXPECT_FALSE(take_transition_skip(*device.transition_skips, segment)) << "a mark is taken once";

  // Keys differ by either field; an empty segment id is not an absent one.
  EXPECT_NE((SwitchTarget{"main", ""}), whole);
  EXPECT_NE(SwitchTargetHash{}(SwitchTarget{"main", ""}), SwitchTargetHash{}(whole));
  EXPECT_NE(SwitchTargetHash{}(SwitchTarget{"a", "b"}), SwitchTargetHash{}(SwitchTarget{"b", "a"}));

  device.switch_rx.reset();  // nobody waits: the runner's send is refused, not blocked
  EXPECT_FALSE(device.switch_tx.send(ready));
}

TEST(ManagedDevice, IdentitiesAreDistinctAndSortedBytewise) {
  test_support::FakeEffectCatalog catalog;
  auto device = ManagedDevice::create("p", candidate("a", 0, CandidateOrigin::Inventory), {}, catalog);
  const auto add = [&](std::string port, DeviceIdentity identity) {
    auto c = candidate(port, 1, CandidateOrigin::Inventory);
    c.identity = std::move(identity);
    device.candidates.emplace(port, std::move(c));
  };
  add("b", {"acme", "Strip", "0001"});
  add("c", {"Acme", "Strip", "0001"});
  add("d", {"Acme", "Strip", ""});

  // Sorting is by bytes, so the empty serial comes first and "Acme" sorts before "acme"; candidate
  // a has the default identity, which is the same as c's, so it appears once.
  EXPECT_EQ(device.identities(), (std::vector<DeviceIdentity>{
                                     {"Acme", "Strip", ""}, {"Acme", "Strip", "0001"}, {"acme", "Strip", "0001"}}));
}

TEST(ManagedDevice, WithoutTheActiveCandidateTheControllerIdIsEmpty) {
  test_support::FakeEffectCatalog catalog;
  auto device = ManagedDevice::create("p", candidate("a", 0, CandidateOrigin::Inventory), {}, catalog);
  // With the active port pointing at no candidate, active_controller_id returns an empty string,
  // while active_candidate panics by throwing corvane::Panic.
  device.active_controller_port = "gone";
  EXPECT_EQ(device.active_controller_id(), "");
  EXPECT_THROW((void)device.active_candidate(), corvane::Panic);
}

TEST(ManagedDevice, FollowsTheActiveControllersOutputs) {
  test_support::FakeEffectCatalog catalog;
  auto fake = controller("serial:1", "/dev/ttyACM0");
  fake->output_defs = {test_support::output_def("main", 12)};
  auto [first, outputs] = ControllerCandidate::from_controller(std::move(fake), CandidateOrigin::Inventory, 0).value();
  auto device = ManagedDevice::create("/dev/ttyACM0", std::move(first), std::move(outputs), catalog);
  // The live controller's outputs are changed without touching the config; the sync then keeps
  // "main" and appends "extra" after it.
  ASSERT_TRUE(device.active_candidate().controller->with_lock([](std::unique_ptr<interface::Controller>& c) {
    static_cast<FakeController&>(*c).output_defs = {test_support::output_def("main", 12),
                                                    test_support::output_def("extra", 4)};
  }));

  ASSERT_TRUE(device.sync_config_with_active_outputs(catalog));

  const auto ids = device.config->with_lock([](const config::DeviceConfig& c) {
    std::vector<std::string> out;
    for (const auto& output : c.outputs) out.push_back(output.id);
    return out;
  });
  EXPECT_EQ(ids.value(), (std::vector<std::string>{"main", "extra"}));
}

// A preferred id that some candidate has narrows the choice to those candidates; then
// non-extensions rank before extensions, and a lower discovery order wins. With no preference,
// net3 at order 3 beats inv7 at 7 and ext, which is an extension.
TEST(ResolveCandidatePort, RanksNonExtensionsFirstThenByDiscoveryOrder) {
  CandidateMap candidates;
  const auto add = [&](std::string port, std::uint64_t order, CandidateOrigin origin, std::string id) {
    candidates.emplace(port, candidate(port, order, origin, std::move(id)));
  };
  add("ext", 5, CandidateOrigin::Extension, "shared");
  add("inv7", 7, CandidateOrigin::Inventory, "shared");
  add("net3", 3, CandidateOrigin::Network, "other");

  const struct {
    std::optional<std::string> preferred;
    std::string port;
  } cases[] = {
      {std::nullopt, "net3"},
      {"shared", "inv7"},    // the extension candidate ranks after the inventory one
      {"other", "net3"},
      {"nobody", "net3"},    // a preference no candidate has changes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred.value_or("<none>"));
    EXPECT_EQ(resolve_candidate_port(candidates, c.preferred), c.port);
  }

  candidates.erase("inv7");
  candidates.erase("net3");
  EXPECT_EQ(resolve_candidate_port(candidates, std::nullopt), "ext");
  // An empty map gives an empty port.
  EXPECT_EQ(resolve_candidate_port(CandidateMap{}, std::nullopt), "");
}

}  // namespace
}  // namespace manager
