#pragma once

// Exception steps: the trail of the most recent analytics events that error reports carry. At
// most 16 steps whose compact JSON texts add up to at most 16384 bytes, oldest first.
//
// The store's lock knows its owner: `take_exception_steps` only tries it, so the failure hook can
// take steps on a thread that is itself recording one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace telemetry {

inline constexpr std::size_t MAX_EXCEPTION_STEPS = 16;
inline constexpr std::size_t MAX_EXCEPTION_STEP_BYTES = 16384;

// The step of one tracked event: "$message", "$timestamp" (wall-clock milliseconds) and at most 8
// plain members of the properties whose keys look harmless.
nlohmann::json build_exception_step(std::string_view event, const nlohmann::json& properties, std::int64_t now_ms);

// A string of more than 128 characters as its first 128 and "…".
std::string truncate_step_string(std::string_view text);

// Appends a step and trims the oldest ones to the bounds; a poisoned store drops it.
void record_exception_step(nlohmann::json step);

// Every step, oldest first, emptying the store; nothing when the store is busy or poisoned.
std::vector<nlohmann::json> take_exception_steps();
// Puts taken steps back before the ones recorded since, then trims to the bounds.
void restore_exception_steps(std::vector<nlohmann::json> steps);
void reset_exception_steps();

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t unix_millis_now();

}  // namespace telemetry
