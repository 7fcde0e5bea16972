#pragma once

// Product analytics, consent-gated. So far a stand-in: events are recorded for tests and not yet
// delivered anywhere.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace telemetry {

// Whether usage tracking is on (the user's consent); read without locking.
bool is_enabled();
void set_enabled(bool enabled);

// Records one analytics event with its properties; never fails for the caller.
void track(std::string_view event, nlohmann::json properties);

// For tests: sees every event tracked while it lives, consent or not.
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

}  // namespace telemetry
