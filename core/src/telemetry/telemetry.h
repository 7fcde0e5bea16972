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

// Stand-ins for reports whose delivery comes later call this: it records nothing, but every live
// TrackCapture sees the call with its arguments.
void note_stand_in_call(std::string_view name, nlohmann::json arguments);

// For tests: sees every event tracked while it lives, consent or not, and every stand-in call.
class TrackCapture {
 public:
  TrackCapture();
  ~TrackCapture();
  TrackCapture(const TrackCapture&) = delete;
  TrackCapture& operator=(const TrackCapture&) = delete;

  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  std::vector<std::pair<std::string, nlohmann::json>> stand_in_calls() const;

 private:
  friend void track(std::string_view, nlohmann::json);
  friend void note_stand_in_call(std::string_view, nlohmann::json);
  void add(std::string_view event, const nlohmann::json& properties);
  void add_call(std::string_view name, const nlohmann::json& arguments);
  struct State;
  State* state_;
};

}  // namespace telemetry
