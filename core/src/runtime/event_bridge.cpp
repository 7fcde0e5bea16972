/*
 * Forwards host event notifications to extensions. spawn_extension_event_bridge subscribes with a
 * name filter, puts the subscription, a wake timer and the sink into a shared Bridge, and starts
 * forward_events on a strand. The coroutine drains the subscription without blocking and parses
 * each text with parse_extension_broadcast_event. When nothing is left, it registers a readiness
 * callback that cancels the timer and then sleeps on the timer. The callback holds only a weak
 * pointer, so a wake-up that arrives after the coroutine has ended does nothing.
 */
#include "runtime/event_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "catalog/broadcast.h"
#include "extension/extension_manager.h"
#include "server/connection_helpers.h"

namespace runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view BRIDGE_LAG_WARNING = "extension event bridge lagged behind event stream; dropping stale events";

// Owned by the coroutine frame; the timer is bound to the strand, so the cancel and the wait are
// serialised.
struct Bridge {
  Bridge(asio::any_io_executor strand, std::unique_ptr<server::EventSubscription> events, ExtensionEventSink to)
      : wake(strand, asio::steady_timer::time_point::max()), subscription(std::move(events)), sink(std::move(to)) {}

  // Never expires; cancelled when the subscription has something to give.
  asio::steady_timer wake;
  std::unique_ptr<server::EventSubscription> subscription;
  ExtensionEventSink sink;
  // State for warn_dropped_events, which limits how often the lag warning is written.
  server::LagAccounting lag;
};

asio::awaitable<void> forward_events(std::shared_ptr<Bridge> bridge, asio::any_io_executor strand) {
  // The callback stored in the subscription captures only this weak pointer; a shared one would
  // form a cycle through the Bridge that owns the subscription.
  std::weak_ptr<Bridge> weak = bridge;
  for (;;) {
    auto received = bridge->subscription->try_receive();
    if (auto* text = std::get_if<server::EventTextPtr>(&received)) {
      // Texts that fail to parse or are not extension events are dropped without a log entry.
      if (auto event = parse_extension_broadcast_event(**text)) bridge->sink(event->first, std::move(event->second));
      continue;
    }
    // Missed events are only reported; the loop goes on with whatever the subscription still
    // holds.
    if (auto* missed = std::get_if<server::MissedEvents>(&received)) {
      server::warn_dropped_events(bridge->lag, missed->count, std::chrono::steady_clock::now(), BRIDGE_LAG_WARNING);
      continue;
    }
    if (std::holds_alternative<server::EventStreamClosed>(received)) co_return;
    // The callback may run on another thread, so it posts to the strand before touching the timer.
    bridge->subscription->notify_when_ready([weak, strand] {
      asio::post(strand, [weak] {
        if (auto alive = weak.lock()) alive->wake.cancel();
      });
    });
    boost::system::error_code ignored;
    // A cancel ends the wait with operation_aborted, which redirect_error turns into a value
    // instead of an exception. The expiry stays at max, so the next wait sleeps again until the
    // next cancel.
    co_await bridge->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

std::optional<std::pair<std::string, nlohmann::json>> parse_extension_broadcast_event(std::string_view text) {
  // With exceptions disabled, malformed text gives a discarded value instead of throwing, so a
  // truncated frame returns nullopt.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto method = value.find("method");
  if (method == value.end() || !method->is_string() || *method != "event") return std::nullopt;
  const auto params = value.find("params");
  if (params == value.end() || !params->is_object()) return std::nullopt;
  const auto name = params->find("event");
  if (name == params->end() || !name->is_string()) return std::nullopt;
  const auto& event = name->get_ref<const std::string&>();
  if (!plugin::extension::is_extension_broadcast_event(event)) return std::nullopt;
  const auto data = params->find("data");
  // "data" is moved out of the parsed document, which is discarded on return.
  return std::pair{event, data == params->end() ? nlohmann::json(nullptr) : std::move(*data)};
}

void spawn_extension_event_bridge(asio::any_io_executor io, server::WsEventBroadcaster& broadcaster,
                                  ExtensionEventSink sink) {
  // The timer and the coroutine share this strand, so the posted cancel cannot race the wait.
  asio::any_io_executor strand = asio::make_strand(io);
  // Only the names extensions hear wake the bridge; the frequent others pass it by.
  auto subscription = broadcaster.subscribe(
      [](std::string_view name) { return plugin::extension::is_extension_broadcast_event(name); });
  auto bridge = std::make_shared<Bridge>(strand, std::move(subscription), std::move(sink));
  // Detached: nothing waits for the coroutine, which ends when the stream reports
  // EventStreamClosed.
  asio::co_spawn(strand, forward_events(std::move(bridge), strand), asio::detached);
}

void spawn_extension_event_bridge(asio::any_io_executor io, server::WsEventBroadcaster& broadcaster,
                                  std::shared_ptr<plugin::extension::ExtensionManager> extensions) {
  // The lambda holds a shared pointer, so the extension manager lives at least as long as the
  // bridge's sink.
  spawn_extension_event_bridge(io, broadcaster, [extensions](std::string_view name, nlohmann::json data) {
    extensions->forward_broadcast_event(name, std::move(data));
  });
}

}  // namespace runtime
