#pragma once

// Product analytics, consent-gated. `track` is the one call through which every part of the
// service records an analytics event: while telemetry is active it remembers the event as an
// exception step, adds the common properties and hands it to the analytics client without
// waiting; otherwise it does nothing.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace telemetry {

// `ENABLED`: whether the analytics client runs (telemetry is active); read without locking.
bool is_enabled();

// Records one analytics event with its properties; never fails and never waits.
void track(std::string_view event, nlohmann::json properties);

// For tests: sees every event passed to `track` while it lives, consent or not, with the
// properties as the caller passed them.
class TrackCapture {
 public:
  TrackCapture();
  ~TrackCapture();
  TrackCapture(const TrackCapture&) = delete;
  TrackCapture& operator=(const TrackCapture&) = delete;

  std::vector<std::pair<std::string, nlohmann::json>> events() const;

 private:
  friend void track(std::string_view, nlohmann::json);
  void add(std::string_view event, const nlohmann::json& properties);
  struct State;
  State* state_;
};

namespace testing {

// Sets `ENABLED` without a client or consent, for tests of the senders; events then reach the
// step store and the (absent) client, and every TrackCapture.
void set_enabled(bool enabled);

}  // namespace testing

}  // namespace telemetry
