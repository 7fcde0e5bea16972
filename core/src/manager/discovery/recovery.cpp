/*
 * Works controller recovery requests on one worker thread. init_controller_recovery_callback takes
 * the manager's recovery receiver once and starts "controller-recovery". There run_worker drops
 * requests not newer than one already accepted for the same controller port and passes each
 * accepted one to recover. recover sleeps, locks the manager weakly and runs recovery_scan, up to
 * RECOVERY_ATTEMPTS times. recovery_scan performs the inventory recovery, reports it to analytics
 * and, on a change, runs post_reconcile and emits "devices-changed". Requests are handled strictly
 * one after another, and the generation map lives on the worker's stack.
 */
#include "manager/discovery/recovery.h"

#include <system_error>
#include <thread>
#include <utility>

#include "logging/logging.h"
#include "logging/panic.h"
#include "manager/operations/device_records.h"
#include "telemetry/events.h"
#include "telemetry/identity.h"
#include "telemetry/telemetry.h"

namespace manager::discovery {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::discovery";

// A change counts as empty only with nothing added, updated or removed; this decides both the
// analytics flag and whether consequences are applied.
bool is_empty(const DeviceChange& change) {
  return change.added.empty() && change.updated.empty() && change.removed.empty();
}

// None when no device sits on the port at that moment.
std::optional<std::string> hashed_device_id(const LightingManager& manager, std::string_view port) {
  auto device = get_device(manager, port);
  if (!device) return std::nullopt;
  return telemetry::identity::hash_device_id(device->id);
}

// Works one accepted request through its attempts; false when the manager is gone.
bool recover(const std::weak_ptr<LightingManager>& weak, const event::SharedEventBroadcaster& events,
             const RecoverySleep& sleep, const ControllerRecoveryRequest& request) {
  const std::string& port = request.port;
  const std::string& controller_port = request.controller_port;
  const std::uint64_t order = request.discovery_order;
  // Waits 250, 500, 1000 and 2000 ms before attempts 1 to 4, so the last attempt starts 3750 ms of
  // sleep after the request was taken.
  for (int attempt = 1; attempt <= RECOVERY_ATTEMPTS; ++attempt) {
    const auto delay = recovery_delay(attempt);
    logging::info(LOG_TARGET, "waiting before targeted controller recovery attempt",
                  {{"port", port},
                   {"controller_port", controller_port},
                   {"discovery_order", order},
                   {"attempt", attempt},
                   {"delay_ms", delay.count()}});
    sleep(delay);
    SerialRecoveryStatus status;
    {
      // The manager is locked only around the scan, never across the sleep, so the worker does not
      // keep it alive while waiting. If it is gone, the worker stops.
      const auto manager = weak.lock();
      if (!manager) return false;
      status = recovery_scan(manager, events, request.port, request.controller_port, request.discovery_order,
                             static_cast<std::uint32_t>(attempt));
    }
    // Superseded and Unsupported end the request at once. DeviceUnavailable and ProbeFailed retry
    // until the fourth attempt, which gives up with a warning.
    switch (status) {
      case SerialRecoveryStatus::Recovered:
        logging::info(LOG_TARGET, "targeted serial controller recovery succeeded", {{"port", port}, {"controller_port", controller_port}, {"discovery_order", order}, {"attempt", attempt}});
        return true;
      case SerialRecoveryStatus::Superseded:
      case SerialRecoveryStatus::Unsupported:
        return true;
      case SerialRecoveryStatus::DeviceUnavailable:
      case SerialRecoveryStatus::ProbeFailed:
        if (attempt == RECOVERY_ATTEMPTS) {
          logging::warn(LOG_TARGET, "targeted serial controller recovery exhausted retries",
                        {{"port", port},
                         {"controller_port", controller_port},
                         {"discovery_order", order},
                         {"attempts", RECOVERY_ATTEMPTS},
                         {"status", status_name(status)}});
          return true;
        }
        logging::info(LOG_TARGET, "targeted serial controller recovery will retry",
                      {{"port", port},
                       {"controller_port", controller_port},
                       {"discovery_order", order},
                       {"attempt", attempt},
                       {"status", status_name(status)}});
        break;
    }
  }
  return true;
}

// Ends when recv reports the channel closed, or when recover finds the manager gone.
void run_worker(util::channel::Receiver<ControllerRecoveryRequest> receiver, const std::weak_ptr<LightingManager>& weak,
                const event::SharedEventBroadcaster& events, const RecoverySleep& sleep) {
  RecoveryGenerations generations;
  while (true) {
    auto request = receiver.recv();
    if (!request) return;
    // For example, controller port "COM3" accepted at order 5: a later request with order 5 or 3
    // is skipped, and one with 7 is accepted and becomes the new mark. Because requests run one
    // after another, a newer request that arrives during retries is examined only after the
    // current one finishes.
    if (!mark_controller_recovery_generation(generations, request->controller_port, request->discovery_order)) {
      logging::debug(LOG_TARGET, "skipping duplicate or stale controller recovery request",
                     {{"port", request->port},
                      {"controller_port", request->controller_port},
                      {"discovery_order", request->discovery_order}});
      continue;
    }
    logging::warn(LOG_TARGET, "targeted controller recovery queued",
                  {{"port", request->port},
                   {"controller_port", request->controller_port},
                   {"discovery_order", request->discovery_order},
                   {"reason", request->reason}});
    if (!recover(weak, events, sleep, *request)) return;
  }
}

}  // namespace

bool mark_controller_recovery_generation(RecoveryGenerations& generations, std::string_view controller_port,
                                         std::uint64_t discovery_order) {
  // try_emplace inserts only when the port is absent, so the first request for a port is accepted
  // and its order stored.
  const auto [entry, inserted] = generations.try_emplace(std::string(controller_port), discovery_order);
  if (inserted) return true;
  if (entry->second >= discovery_order) return false;
  entry->second = discovery_order;
  return true;
}

// attempt counts from 1: attempt 1 gives 250 ms, attempt 3 gives 250 × 4 = 1000 ms.
std::chrono::milliseconds recovery_delay(int attempt) { return std::chrono::milliseconds(250) * (1 << (attempt - 1)); }

SerialRecoveryStatus recovery_scan(const SharedManager& manager, const event::SharedEventBroadcaster& events,
                                   std::string_view port, std::string_view controller_port,
                                   std::uint64_t discovery_order, std::uint32_t attempt) {
  logging::Span span(logging::Level::Info, LOG_TARGET, "devices.scan",
                     {{"trigger", "controller_recovery"},
                      {"logical_port", port},
                      {"controller_port", controller_port},
                      {"discovery_order", discovery_order},
                      {"attempt", attempt}});
  // The hash is taken before recovery, which may replace or remove the device on the port. It is
  // retried afterwards when the device appeared only through recovery.
  auto device_hash = hashed_device_id(*manager, port);
  auto [change, status] = recover_inventory_serial_controller(*manager, controller_port, discovery_order, events);
  if (!device_hash) device_hash = hashed_device_id(*manager, port);
  telemetry::track("serial_recovery",
                   telemetry::events::serial_recovery_props(device_hash ? std::optional<std::string_view>(*device_hash)
                                                                        : std::nullopt,
                                                            status_text(status), attempt, !is_empty(change)));
  logging::info(LOG_TARGET, "targeted serial controller recovery scan completed",
                {{"diagnostic_code", "serial_recovery_completed"},
                 {"status", status_name(status)},
                 {"added", change.added.size()},
                 {"updated", change.updated.size()},
                 {"removed", change.removed.size()}});
  // post_reconcile runs before the emit, so clients get the device list after new devices received
  // their setup and effect.
  if (!is_empty(change)) {
    post_reconcile(manager, change, events);
    emit_devices_changed(manager, events);
  }
  return status;
}

void init_controller_recovery_callback(const SharedManager& manager, event::SharedEventBroadcaster events,
                                       RecoverySleep sleep) {
  // Taking the receiver leaves none in the manager, so only the first call starts a worker.
  auto receiver = manager->take_controller_recovery_receiver();
  if (!receiver) return;
  // Without a sleep passed in, the worker blocks the thread for the delay.
  if (!sleep) sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
  std::weak_ptr<LightingManager> weak = manager;
  try {
    // The receiver moves into a shared_ptr held by the closure, and from there once into
    // run_worker. The manager is held only as a weak pointer.
    corvane::spawn_named_thread("controller-recovery", [receiver = std::make_shared<decltype(receiver)::value_type>(
                                                             std::move(*receiver)),
                                                         weak = std::move(weak), events = std::move(events),
                                                         sleep = std::move(sleep)]() mutable {
      run_worker(std::move(*receiver), weak, events, sleep);
    }).detach();
  } catch (const std::system_error& error) {
    // Failed frames then wait for the next hot-plug or manual scan.
    logging::error(LOG_TARGET, "spawn controller recovery thread", {{"err", error.what()}});
  }
}

}  // namespace manager::discovery
