/*
 * Tests the mDNS side of discovery: collecting controller factories by service type, turning a
 * resolved service event into the record a factory gets, and running one browse against the
 * inventory. A fake browser replays the events queued for each type and then closes its channel,
 * so each run_mdns_browse call runs to the end on the test thread. The test factory notes every
 * service it is offered and builds a controller whose port is the service's address. This lets the
 * tests follow additions, moves and removals through the device list, the announcements and the
 * analytics events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "manager/devices/devices_support.h"
#include "manager/discovery/mdns.h"
#include "manager/operations/device_records.h"
#include "telemetry/telemetry.h"

namespace devices_test {
namespace {

namespace discovery = manager::discovery;
using discovery::MdnsServiceEvent;

const std::string strips = "_strip._tcp.local.";

// The port defaults to 80, which is why the expected addresses end in ":80".
MdnsServiceEvent resolved(std::string name, std::vector<std::string> addresses, std::uint16_t port = 80,
                          std::map<std::string, std::string> txt = {}) {
  return {MdnsServiceEvent::Kind::Resolved, std::move(name), std::move(addresses), port, std::move(txt)};
}
// A removal carries only the name; addresses, port and TXT are empty.
MdnsServiceEvent removed(std::string name) { return {MdnsServiceEvent::Kind::Removed, std::move(name), {}, 0, {}}; }

// A browser whose browses deliver what the test queued and then end; a type without a script
// cannot be browsed.
class FakeBrowser final : public discovery::MdnsBrowser {
 public:
  explicit FakeBrowser(std::map<std::string, std::vector<MdnsServiceEvent>> scripts, int* shutdowns)
      : scripts_(std::move(scripts)), shutdowns_(shutdowns) {}
  // A type without a script returns an error, which run_mdns_browse logs before going on with the
  // other types.
  std::expected<util::channel::Receiver<MdnsServiceEvent>, std::string> browse(const std::string& type) override {
    const auto script = scripts_.find(type);
    if (script == scripts_.end()) return std::unexpected(std::string("unknown service type"));
    auto [tx, rx] = util::channel::unbounded<MdnsServiceEvent>();
    // Every event is queued before the receiver is returned; the channel is unbounded, so the
    // sends need no waiting.
    for (auto& event : script->second) (void)tx.send(std::move(event));
    return std::move(rx);  // the sender goes here: the browse ends after its events
  }
  // Counts through a pointer into the fixture, because the browser itself belongs to
  // run_mdns_browse.
  void shutdown() override { ++*shutdowns_; }

 private:
  std::map<std::string, std::vector<MdnsServiceEvent>> scripts_;
  int* shutdowns_;
};

class MdnsTest : public DevicesTest {
 protected:
  // Makes a strip for each service, whose controller port is the service's address; refuses "bad".
  discovery::MdnsControllerFactory factory() {
    // Every call is noted before the "bad" check, so refused services show up in offered too.
    return [this](const discovery::ResolvedService& service)
               -> std::expected<std::unique_ptr<interface::Controller>, std::string> {
      offered.push_back(service.display_name + "@" + service.address);
      if (service.full_name == "bad") return std::unexpected(std::string("refused"));
      // The "net-" prefix on the controller port shows which ports this factory made.
      return std::unique_ptr<interface::Controller>(controller(service.address, "net-" + service.address,
                                                               "acme.net", service.full_name));
    };
  }
  discovery::MdnsBrowserFactory browser(std::map<std::string, std::vector<MdnsServiceEvent>> scripts) {
    // scripts is copied into the lambda, so each browser it makes replays the same events.
    return [this, scripts]() -> std::expected<std::unique_ptr<discovery::MdnsBrowser>, std::string> {
      return std::make_unique<FakeBrowser>(scripts, &shutdowns);
    };
  }
  long devices_changed() const {
    const auto names = events->names();
    return std::count(names.begin(), names.end(), "devices-changed");
  }
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& [name, props] : capture.events()) {
      if (name == "device_connected" || name == "device_disconnected") out.push_back(name);
    }
    return out;
  }
  std::vector<std::string> ports() {
    std::vector<std::string> out;
    for (const auto& device : manager::get_devices(*manager())) out.push_back(device.port);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> offered;
  int shutdowns = 0;
  telemetry::TrackCapture capture;
};

TEST_F(MdnsTest, ARepeatedServiceTypeKeepsItsFirstFactory) {
  logging::CaptureSink sink;
  bool second_used = false;
  // Two entries share the strips type, and the second one flags itself if it ever runs.
  const auto factories = discovery::collect_mdns_factories(
      {{strips, factory()}, {"_lamp._tcp.local.", factory()}, {strips, [&](const discovery::ResolvedService&) {
         second_used = true;
         return std::expected<std::unique_ptr<interface::Controller>, std::string>(std::unexpected("second"));
       }}});
  // The duplicate is dropped and the order of first appearance is kept, so two types remain with
  // strips first.
  ASSERT_EQ(factories.size(), 2u);
  EXPECT_EQ(factories[0].first, strips);
  (void)factories[0].second(*discovery::resolved_service(resolved("a", {"10.0.0.1"})));
  EXPECT_FALSE(second_used);
  EXPECT_EQ(fields(sink, "duplicate mDNS service type registration, keeping first", "service_type"),
            (std::vector<std::string>{strips}));
}

TEST_F(MdnsTest, TheRecordAFactoryGets) {
  struct Case {
    std::string name;
    MdnsServiceEvent event;
    std::optional<std::string> address;
    std::string display;
  };
  // An IPv4 address wins over IPv6 whatever the order. With only IPv6, the first address is joined
  // to the port without brackets. A TXT "name" replaces the display name, which is otherwise the
  // service name. A service with no address gives no record.
  const std::vector<Case> cases = {
      {"IPv4 preferred", resolved("lamp", {"fe80::1", "192.168.1.7"}, 8080), "192.168.1.7:8080", "lamp"},
      {"only IPv6", resolved("lamp", {"fe80::1", "fe80::2"}, 81), "fe80::1:81", "lamp"},
      {"display name from TXT", resolved("lamp", {"10.0.0.2"}, 80, {{"name", "Desk"}}), "10.0.0.2:80", "Desk"},
      {"no addresses", resolved("lamp", {}), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto service = discovery::resolved_service(c.event);
    ASSERT_EQ(service.has_value(), c.address.has_value());
    if (!service) continue;
    EXPECT_EQ(service->address, *c.address);
    EXPECT_EQ(service->display_name, c.display);
    EXPECT_EQ(service->full_name, "lamp");
    EXPECT_EQ(service->txt, c.event.txt);
  }
}

TEST_F(MdnsTest, TheBrowseAddsMovesAndRemovesNetworkControllers) {
  logging::CaptureSink sink;
  const auto factories = discovery::collect_mdns_factories({{strips, factory()}, {"_gone._tcp.local.", factory()}});
  std::vector<long> announced_after;
  // The "_gone" type has no script, so its browse fails and is logged while the strips browse goes
  // on.
  discovery::run_mdns_browse(manager(), events, factories,
                             browser({{strips,
                                       {
                                           resolved("lamp", {"10.0.0.5"}),             // added
                                           resolved("lamp", {"10.0.0.5"}),             // bound already: refused
                                           {MdnsServiceEvent::Kind::Other, "x", {}, 0, {}},  // ignored
                                           resolved("bad", {"10.0.0.9"}),              // the factory fails
                                           resolved("quiet", {}),                      // no address: skipped
                                           resolved("lamp", {"10.0.0.6"}),             // moved
                                           removed("nobody"),                          // unknown
                                       }}}));
  // The repeat at the same address still reaches the factory, so the already-bound check comes
  // after the controller is made.
  EXPECT_EQ(offered, (std::vector<std::string>{"lamp@10.0.0.5:80", "lamp@10.0.0.5:80", "bad@10.0.0.9:80",
                                               "lamp@10.0.0.6:80"}));
  EXPECT_EQ(ports(), (std::vector<std::string>{"net-10.0.0.6:80"}));
  EXPECT_EQ(devices_changed(), 2) << "the first addition and the move";
  // The move is reported as a second connect with no disconnect for the old address.
  EXPECT_EQ(reports(), (std::vector<std::string>{"device_connected", "device_connected"}));
  EXPECT_EQ(fields(sink, "failed to create mDNS controller", "err"), (std::vector<std::string>{"refused"}));
  EXPECT_EQ(fields(sink, "failed to browse mDNS service type", "service_type"),
            (std::vector<std::string>{"_gone._tcp.local."}));
  // A browse that ends because its channel closed does not call shutdown.
  EXPECT_EQ(shutdowns, 0);

  // The announcement goes away.
  discovery::run_mdns_browse(manager(), events, factories, browser({{strips, {resolved("lamp", {"10.0.0.7"})}}}));
  // The second browse does not know the first browse's lamp, so it adds a new controller instead
  // of moving the old one.
  EXPECT_EQ(ports(), (std::vector<std::string>{"net-10.0.0.6:80", "net-10.0.0.7:80"})) << "each browse knows its own";
}

TEST_F(MdnsTest, ABrowseThatKnowsAServiceRemovesItWhenItGoes) {
  const auto factories = discovery::collect_mdns_factories({{strips, factory()}});
  discovery::run_mdns_browse(manager(), events, factories,
                             browser({{strips, {resolved("lamp", {"10.0.0.5"}), removed("lamp"), removed("lamp")}}}));
  EXPECT_TRUE(ports().empty());
  // Two announcements: the addition and the first removal.
  EXPECT_EQ(devices_changed(), 2);
  EXPECT_EQ(reports(), (std::vector<std::string>{"device_connected", "device_disconnected"}));
}

TEST_F(MdnsTest, ABrowserThatCannotStartOrBrowseEndsTheThread) {
  logging::CaptureSink sink;
  const auto factories = discovery::collect_mdns_factories({{strips, factory()}});
  discovery::run_mdns_browse(manager(), events, factories,
                             []() -> std::expected<std::unique_ptr<discovery::MdnsBrowser>, std::string> {
                               return std::unexpected(std::string("no socket"));
                             });
  // An error from the browser factory ends the run before any type is tried.
  EXPECT_EQ(fields(sink, "failed to create mDNS daemon", "err"), (std::vector<std::string>{"no socket"}));

  // With no scripts every type fails. The browser made here is shut down once, and nothing is
  // announced.
  discovery::run_mdns_browse(manager(), events, factories, browser({}));
  EXPECT_EQ(fields(sink, "no mDNS service types could be browsed", "err"), (std::vector<std::string>{"-"}));
  EXPECT_EQ(shutdowns, 1);
  EXPECT_TRUE(events->events().empty());
}

}  // namespace
}  // namespace devices_test
