#pragma once

// The usage events that follow a successful request of the user interface: one table from method
// name to events, which the API dispatcher calls after a method succeeded (and only while
// telemetry is active). Recording never changes the reply and never fails.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "manager/dto/dto.h"

namespace telemetry::track_user_action {

// How the effect catalogue describes one parameter, for "params_adjustment".
struct ParamDescription {
  std::string kind;      // "slider", "range_slider", "select", "toggle", "color" or "multi_color"
  std::string category;  // "speed", "brightness", "color" or "other"
};

// What the table reads of the service, as the method left it.
struct Lookups {
  std::function<std::optional<manager::dto::Device>(std::string_view port)> device;
  std::function<std::uint64_t()> device_count;
  std::function<std::optional<ParamDescription>(std::string_view effect_id, std::string_view key)> describe;
};

// "segment", "output" or "device", from the params' "segmentId" and "outputId".
std::string_view scope_label(const nlohmann::json& params);

// Records the events of the method; none for a method the table does not list, and none of a
// method that needs a device when "port" names none.
void record(std::string_view method, const nlohmann::json& params, const Lookups& lookups);

}  // namespace telemetry::track_user_action
