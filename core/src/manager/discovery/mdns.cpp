/*
 * Turns mDNS announcements into controllers and removes them when the announcement goes.
 * start_mdns_browse drops repeated service types and hands the rest to a detached
 * "device-discovery-mdns" thread running run_mdns_browse. That thread opens one browse per type,
 * and a forwarder thread per browse copies its events, tagged with the type, into one shared
 * unbounded channel. A single consumer on the browse thread applies every event through
 * BrowseState, so its map of full names to addresses is touched by one thread only. Each real
 * change to the device table emits "devices-changed".
 */
#include "manager/discovery/mdns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "logging/logging.h"
#include "logging/panic.h"
#include "manager/devices/binding.h"
#include "manager/devices/reconcile.h"
#include "manager/discovery/device_events.h"
#include "manager/operations/device_records.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace manager::discovery {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::discovery";

using TaggedEvent = std::pair<std::string, MdnsServiceEvent>;

// inet_pton returns 1 only for well-formed dotted IPv4 text and 0 for anything else, including
// IPv6 text such as "fe80::1", which resolved_service passes over while an IPv4 address exists.
bool is_ipv4(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// Linear search in registry order; returns a pointer into the vector, which stays valid only while
// the vector is not grown.
const MdnsControllerFactory* find_factory(const MdnsFactories& factories, const std::string& service_type) {
  const auto found = std::find_if(factories.begin(), factories.end(),
                                  [&](const auto& entry) { return entry.first == service_type; });
  return found == factories.end() ? nullptr : &found->second;
}

// Applies the events of every browse; `known` maps a service's full name to the address its
// controller was added under.
class BrowseState {
 public:
  BrowseState(const SharedManager& manager, const event::SharedEventBroadcaster& events, const MdnsFactories& factories)
      : manager_(manager), events_(events), factories_(factories) {}

  // Other events change nothing.
  void apply(const std::string& service_type, const MdnsServiceEvent& event) {
    switch (event.kind) {
      case MdnsServiceEvent::Kind::Resolved: resolved(service_type, event); break;
      case MdnsServiceEvent::Kind::Removed: removed(event.full_name); break;
      case MdnsServiceEvent::Kind::Other: break;
    }
  }

 private:
  void resolved(const std::string& service_type, const MdnsServiceEvent& event) {
    const auto service = resolved_service(event);
    if (!service) return;
    bool changed = false;
    const auto known = known_.find(service->full_name);
    if (known != known_.end() && known->second != service->address) {
      changed = remove_controller_candidate(*manager_, known->second, events_).has_value();
    }
    const MdnsControllerFactory* factory = find_factory(factories_, service_type);
    // Starting from the "no factory" error lets a missing factory and a failing factory share the
    // warning path below.
    std::expected<std::unique_ptr<interface::Controller>, std::string> controller =
        std::unexpected(fmt::format("no factory for '{}'", service_type));
    if (factory != nullptr) controller = (*factory)(*service);
    if (!controller) {
      logging::warn(LOG_TARGET, "failed to create mDNS controller",
                    {{"service_type", service_type}, {"err", controller.error()}});
      // The old controller is gone all the same; clients hear of it.
      if (changed) emit_devices_changed(manager_, events_);
      return;
    }
    // restore_device_config runs before the telemetry and the emit below, so the announced change
    // already carries the restored configuration.
    const auto added = add_controller(*manager_, std::move(*controller), CandidateOrigin::Network);
    if (added) restore_device_config(*manager_, added->port, events_);
    // The address is recorded even when add_controller reports no addition, so a later removal or
    // address change still targets it.
    known_[service->full_name] = service->address;
    if (added) {
      changed = true;
      if (auto device = get_device(*manager_, added->port)) {
        telemetry::track("device_connected", device_connected_props(*device));
      }
    }
    if (changed) emit_devices_changed(manager_, events_);
  }

  // Removals of names never resolved here are ignored. The address is copied out before the erase,
  // because the erase invalidates the entry it lives in. Analytics and clients hear of it only
  // when remove_controller_candidate reports a device gone.
  void removed(const std::string& full_name) {
    const auto known = known_.find(full_name);
    if (known == known_.end()) return;
    const std::string address = known->second;
    known_.erase(known);
    if (auto gone = remove_controller_candidate(*manager_, address, events_)) {
      telemetry::track("device_disconnected", telemetry::events::device_disconnected_props(gone->device_id));
      emit_devices_changed(manager_, events_);
    }
  }

  // References to run_mdns_browse's parameters; BrowseState lives on that function's stack, so
  // they outlive it.
  const SharedManager& manager_;
  const event::SharedEventBroadcaster& events_;
  const MdnsFactories& factories_;
  std::unordered_map<std::string, std::string> known_;
};

}  // namespace

// With this empty registry, start_mdns_browse returns before creating any browser or thread.
std::vector<MdnsControllerMetadata> mdns_controller_registry() { return {}; }

// First registration wins. For example, [("_a._tcp", f1), ("_b._tcp", f2), ("_a._tcp", f3)] yields
// [("_a._tcp", f1), ("_b._tcp", f2)] and one warning.
MdnsFactories collect_mdns_factories(const std::vector<MdnsControllerMetadata>& registry) {
  MdnsFactories factories;
  for (const auto& entry : registry) {
    if (find_factory(factories, entry.service_type) != nullptr) {
      logging::warn(LOG_TARGET, "duplicate mDNS service type registration, keeping first",
                    {{"service_type", entry.service_type}});
      continue;
    }
    factories.emplace_back(entry.service_type, entry.factory);
  }
  return factories;
}

std::optional<ResolvedService> resolved_service(const MdnsServiceEvent& event) {
  if (event.addresses.empty()) return std::nullopt;
  const auto ipv4 = std::find_if(event.addresses.begin(), event.addresses.end(), is_ipv4);
  const std::string& address = ipv4 != event.addresses.end() ? *ipv4 : event.addresses.front();
  const auto name = event.txt.find("name");
  return ResolvedService{
      .full_name = event.full_name,
      .display_name = name != event.txt.end() ? name->second : event.full_name,
      .address = fmt::format("{}:{}", address, event.port),
      .txt = event.txt,
      .port = event.port,
  };
}

std::expected<void, std::string> start_mdns_browse(const SharedManager& manager, const event::SharedEventBroadcaster& events,
                                                   const std::vector<MdnsControllerMetadata>& registry,
                                                   MdnsBrowserFactory browser) {
  // The factories and the browser factory are moved into the thread's closure, which owns them for
  // the thread's whole life.
  auto factories = collect_mdns_factories(registry);
  if (factories.empty()) {
    logging::info(LOG_TARGET, "no mDNS controller types registered, skipping browse");
    return {};
  }
  logging::info(LOG_TARGET, fmt::format("starting mDNS browse for {} service type(s)", factories.size()),
                {{"count", factories.size()}});
  try {
    // The thread is detached, so the call returns at once; only a std::system_error from spawning
    // is turned into an error.
    corvane::spawn_named_thread("device-discovery-mdns", [manager, events, factories = std::move(factories),
                                                          browser = std::move(browser)] {
      run_mdns_browse(manager, events, factories, browser);
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("spawn device-discovery-mdns thread"));
  }
  return {};
}

void run_mdns_browse(const SharedManager& manager, const event::SharedEventBroadcaster& events,
                     const MdnsFactories& factories, const MdnsBrowserFactory& make_browser) {
  // The span lasts as long as the browse thread.
  logging::Span span(logging::Level::Info, LOG_TARGET, "devices.mdns_browse",
                     {{"service_type_count", factories.size()}});
  auto browser = make_browser();
  if (!browser) {
    logging::error(LOG_TARGET, "failed to create mDNS daemon", {{"err", browser.error()}});
    return;
  }
  auto channel = util::channel::unbounded<TaggedEvent>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  // Counts browses whose forwarder started. A type whose browse or thread fails is logged and
  // skipped, and the remaining types still run.
  std::size_t browsing = 0;
  for (const auto& [service_type, factory] : factories) {
    auto stream = (*browser)->browse(service_type);
    if (!stream) {
      logging::error(LOG_TARGET, "failed to browse mDNS service type",
                     {{"service_type", service_type}, {"err", stream.error()}});
      continue;
    }
    try {
      // Each forwarder owns its stream and a copy of the sender. It stops when its stream ends, or
      // when a send fails because the receiving side is gone.
      std::thread([stream = std::move(*stream), tx, service_type]() mutable {
        logging::set_thread_name("mdns-browse");
        while (auto event = stream.recv()) {
          if (!tx.send(TaggedEvent{service_type, std::move(*event)})) return;
        }
      }).detach();
      ++browsing;
    } catch (const std::system_error& error) {
      logging::error(LOG_TARGET, "failed to spawn thread", {{"service_type", service_type}, {"err", error.what()}});
    }
  }
  // With no forwarder running, the browser is shut down and the thread ends without applying any
  // events.
  if (browsing == 0) {
    logging::error(LOG_TARGET, "no mDNS service types could be browsed");
    (*browser)->shutdown();
    return;
  }
  // The forwarders hold the only senders now: the loop ends once every browse has ended.
  { auto drop = std::move(tx); }
  BrowseState state(manager, events, factories);
  while (auto tagged = rx.recv()) state.apply(tagged->first, tagged->second);
}

}  // namespace manager::discovery
