#pragma once

// The lighting manager's operations that the server uses and the manager record does not offer
// yet: the device look-ups behind the usage events, the effect catalogue's parameter description,
// and the linked-control flag and setup that the core settings restore and save. The runtime hands
// the server an object that answers them; tests give a fake.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/dto/core_config.h"
#include "manager/dto/dto.h"

namespace server {

// How the effect catalogue describes one parameter of an effect, for usage events.
struct EffectParamDescription {
  std::string kind;      // the parameter's kind, such as "slider"
  std::string category;  // its adjustment category, such as "color"
};

class LightingManagerOperations {
 public:
  virtual ~LightingManagerOperations() = default;

  // The device record at the port, as clients see it.
  virtual std::optional<manager::dto::Device> get_device(std::string_view port) const = 0;
  virtual std::vector<manager::dto::Device> get_devices() const = 0;
  // The catalogue's description of one parameter of an effect; none when it knows neither.
  virtual std::optional<EffectParamDescription> describe_effect_param(std::string_view effect_id,
                                                                      std::string_view param_key) const = 0;

  // Restores the linked-control setup from "linkedControlState" of the stored settings.
  virtual void apply_linked_control_config(const api::dto::CoreConfigDto& config) = 0;
  virtual void set_linked_control(bool enabled) = 0;
  virtual bool is_linked_control() const = 0;
  virtual api::dto::LinkedControlConfigDto linked_control_config() const = 0;
};

}  // namespace server
