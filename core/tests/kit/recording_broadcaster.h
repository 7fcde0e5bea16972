#pragma once

// A broadcaster that keeps every event it is given, for tests of the modules that emit events.
// Safe to call from several threads, as the real one is.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "event/event_broadcaster.h"
#include "util/synchronized.h"

namespace event::test_support {

struct EmittedEvent {
  std::string name;
  nlohmann::json data;
  bool operator==(const EmittedEvent&) const = default;
};

class RecordingBroadcaster final : public EventBroadcaster {
 public:
  std::expected<void, std::string> emit_event(std::string name, nlohmann::json data) override {
    return state_.with_lock([&](State& state) -> std::expected<void, std::string> {
      if (state.failure) return std::unexpected(*state.failure);
      state.events.push_back({std::move(name), std::move(data)});
      return {};
    });
  }

  std::vector<EmittedEvent> events() const {
    return state_.with_lock([](const State& state) { return state.events; }).value_or(std::vector<EmittedEvent>{});
  }

  // The names of the events so far, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.name);
    return out;
  }

  // From now on emit_event fails with this text and keeps nothing.
  void fail_with(std::string error) {
    (void)state_.with_lock([&](State& state) { state.failure = std::move(error); });
  }

 private:
  struct State {
    std::vector<EmittedEvent> events;
    std::optional<std::string> failure;
  };
  util::Synchronized<State> state_{"broadcaster lock"};
};

}  // namespace event::test_support
