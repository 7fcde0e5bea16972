#pragma once

// Network discovery: controller types that reach their devices over the local network are
// compiled in, each under the mDNS service type its devices announce. When any is registered, one
// thread, "device-discovery-mdns", browses those types and adds a controller for every announced
// device (removing it when the announcement goes). The service registers none, so by default
// nothing is browsed.
//
// The browser is an interface: no real mDNS browser is built while no type is registered.
// Registering one later needs a real browser and a decision on how announced controllers are
// authenticated.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event/event_broadcaster.h"
#include "interface/controller.h"
#include "manager/discovery/discovery.h"
#include "util/channel.h"

namespace manager::discovery {

// One resolved service as a factory gets it.
struct ResolvedService {
  std::string full_name;
  std::string display_name;  // the TXT property "name", else the full name
  std::string address;       // the chosen IP address, ":" and the port; the controller's port
  std::map<std::string, std::string> txt;
  std::uint16_t port = 0;
};

using MdnsControllerFactory =
    std::function<std::expected<std::unique_ptr<interface::Controller>, std::string>(const ResolvedService&)>;

struct MdnsControllerMetadata {
  std::string service_type;
  MdnsControllerFactory factory;
};

// The compiled-in network controller types; empty in the service.
std::vector<MdnsControllerMetadata> mdns_controller_registry();

// Service type to factory in registry order; a repeated type keeps its first factory (warned).
using MdnsFactories = std::vector<std::pair<std::string, MdnsControllerFactory>>;
MdnsFactories collect_mdns_factories(const std::vector<MdnsControllerMetadata>& registry);

// What a browse reports.
struct MdnsServiceEvent {
  enum class Kind { Resolved, Removed, Other };
  Kind kind = Kind::Other;
  std::string full_name;
  std::vector<std::string> addresses;  // IP addresses in text form, as resolved
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
};

// A browser of mDNS service types: each browse delivers its events on a channel that ends with
// the browse.
class MdnsBrowser {
 public:
  virtual ~MdnsBrowser() = default;
  virtual std::expected<util::channel::Receiver<MdnsServiceEvent>, std::string> browse(const std::string& service_type) = 0;
  virtual void shutdown() = 0;
};

using MdnsBrowserFactory = std::function<std::expected<std::unique_ptr<MdnsBrowser>, std::string>()>;

// The record a factory gets, or none for a service without addresses: the first IPv4 address,
// else the first address of any kind.
std::optional<ResolvedService> resolved_service(const MdnsServiceEvent& event);

// Starts the browse thread for the registered types; with none, logs that it skips and starts
// nothing. Fails only when the thread cannot be started ("spawn device-discovery-mdns thread").
std::expected<void, std::string> start_mdns_browse(const SharedManager& manager, const event::SharedEventBroadcaster& events,
                                                   const std::vector<MdnsControllerMetadata>& registry,
                                                   MdnsBrowserFactory browser);

// The body of the browse thread: browses every type and applies its events until every browse
// has ended (in the service: as long as the process runs).
void run_mdns_browse(const SharedManager& manager, const event::SharedEventBroadcaster& events,
                     const MdnsFactories& factories, const MdnsBrowserFactory& browser);

}  // namespace manager::discovery
