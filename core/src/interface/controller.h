#pragma once

// The device-driver interface: one running Controller is bound to one connection to one device.
// It reports what the device is and which outputs it has, takes colour frames and device settings,
// and reports inputs from the device. The Lua and native controller runtimes and the proxy
// controller of extension devices implement it.
//
// A controller is shared as a SharedController: every caller holds its lock for the length of one
// call, so an implementation sees one call at a time, possibly from different threads. Errors are
// texts; no operation throws.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/geometry.h"
#include "interface/identity.h"
#include "util/synchronized.h"

namespace interface {

// The colours of one output in one frame, LED 0 first; normally one per LED of the output.
struct OutputFrame {
  std::string output_id;
  std::vector<Color> colors;
  bool operator==(const OutputFrame&) const = default;
};

// The colours of one frame for a whole device, one entry per output.
struct DeviceFrame {
  std::vector<OutputFrame> outputs;
  bool operator==(const DeviceFrame&) const = default;
};

struct ControllerConfigSelectOption {
  std::string label;
  nlohmann::json value;
  bool operator==(const ControllerConfigSelectOption&) const = default;
};

// Options that the service supplies itself: the actions of the named set.
struct SoftwareActionSet {
  std::string name;
  bool operator==(const SoftwareActionSet&) const = default;
};

// A fixed list of options, or a software action set.
using ControllerConfigSelectOptions = std::variant<std::vector<ControllerConfigSelectOption>, SoftwareActionSet>;

inline constexpr std::string_view device_power_action_set = "device_power";
inline constexpr std::string_view device_power_toggle_action = "device.power.toggle";

// The actions of a software action set: "device.power.toggle" for "device_power", none for any
// other name.
std::vector<std::string> software_actions(std::string_view action_set);

// Whether a plug-in's options kind word ("software_actions", "software-action-set", ...) names a
// software action set. ASCII case is ignored and "-" counts as "_".
bool is_software_action_set_word(std::string_view word);

// The kinds of a device setting, each with its data. Missing declared values are filled in by
// `from_declared`, which the controller runtimes call.
struct SelectParamKind {
  ControllerConfigSelectOptions options;
  nlohmann::json default_value;  // null when not declared
  bool operator==(const SelectParamKind&) const = default;
  static SelectParamKind from_declared(ControllerConfigSelectOptions options, std::optional<nlohmann::json> default_value);
};

struct SliderParamKind {
  double min = 0.0;
  double max = 100.0;
  double step = 1.0;
  double default_value = 0.0;
  bool operator==(const SliderParamKind&) const = default;
  // min 0, max 100, step 1, default equal to min; nothing is checked or clamped.
  static SliderParamKind from_declared(std::optional<double> min, std::optional<double> max,
                                       std::optional<double> step, std::optional<double> default_value);
};

struct ToggleParamKind {
  bool default_value = false;
  bool operator==(const ToggleParamKind&) const = default;
  static ToggleParamKind from_declared(std::optional<bool> default_value);
};

struct ColorParamKind {
  std::string default_value = "#ffffff";  // "#" and six hex digits, taken from the plug-in unchecked
  bool operator==(const ColorParamKind&) const = default;
  static ColorParamKind from_declared(std::optional<std::string> default_value);
};

using ControllerDeviceConfigParamKind = std::variant<SelectParamKind, SliderParamKind, ToggleParamKind, ColorParamKind>;

enum class ConfigParamKindName { Select, Slider, Toggle, Color };

// The kind a plug-in's word names: "slider", "toggle" or "switch", "color", and select for
// "select" and every other word. ASCII case is ignored and "-" counts as "_".
ConfigParamKindName config_param_kind_from_word(std::string_view word);

// One device setting that a controller declares; the values the user picks are stored per device
// and handed back through Controller::update_device_config.
struct ControllerDeviceConfigParam {
  ControllerDeviceConfigParamKind kind;
  std::string key;
  std::string label;
  std::optional<std::string> group;
  std::optional<std::string> action_set;  // the set's name when the options are a software action set
  bool operator==(const ControllerDeviceConfigParam&) const = default;

  // A setting whose action_set follows its kind's options.
  static ControllerDeviceConfigParam declare(std::string key, std::string label, std::optional<std::string> group,
                                             ControllerDeviceConfigParamKind kind);
};

// One input reported by a device: the key of the setting whose chosen software action is to run.
struct ControllerDeviceInputEvent {
  std::string key;
  bool operator==(const ControllerDeviceInputEvent&) const = default;
};

// The position of the output with this id, or "Output '<id>' not found".
std::expected<std::size_t, std::string> find_output(std::span<const OutputPortDefinition> outputs,
                                                    std::string_view output_id);

// How a refused count outside allowed_total_leds is worded.
enum class AllowedCountsWording {
  ListAllowed,  // "LED count 45 is not in allowed set: [30, 60]"
  Plain,        // "LED count 45 is not allowed"
};

// The checks of set_output_leds_count, in order: the output exists, its capabilities are editable
// (also for an unchanged count), the count lies within [min_total_leds, max_total_leds] and, when
// allowed_total_leds is present, is one of them. Gives the output's position.
std::expected<std::size_t, std::string> check_output_leds_count(std::span<const OutputPortDefinition> outputs,
                                                                std::string_view output_id, std::uint64_t count,
                                                                AllowedCountsWording wording);

class Controller {
 public:
  Controller() = default;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  virtual ~Controller() = default;

  // The connection through which this controller reaches its device; the inventory's handle on it.
  virtual std::string controller_port() const = 0;
  // The operating-system path of the device (serial port or HID path).
  virtual std::string device_path() const = 0;
  virtual std::string manufacturer() const = 0;
  virtual std::string model() const = 0;
  virtual std::string description() const = 0;
  virtual std::string serial_id() const = 0;  // may be empty
  // Default: manufacturer, model and serial_id, read in this order.
  virtual DeviceIdentity identity() const;
  // The id under which the device's configuration is stored. Default: build_device_identity of
  // manufacturer, model and serial_id.
  virtual std::string device_id() const;
  virtual std::string controller_id() const = 0;
  // Default: controller_id.
  virtual std::string controller_name() const;
  virtual DeviceType device_type() const = 0;
  virtual std::optional<std::string> image_url() const = 0;
  // Default: no processes, no address.
  virtual DeviceConflictMetadata conflict_metadata() const;
  // In the controller's order, with stable ids; shows the new values after a successful
  // set_output_leds_count or update_output.
  virtual std::vector<OutputPortDefinition> outputs() const = 0;
  // Once per rendered frame; an error makes the render thread ask for recovery.
  virtual std::expected<void, std::string> update(DeviceFrame frame) = 0;
  // Default: none.
  virtual std::vector<ControllerDeviceConfigParam> device_config_params() const;
  // The device's complete settings map, each time it changes. Default: succeeds, map dropped.
  virtual std::expected<void, std::string> update_device_config(std::map<std::string, nlohmann::json> values);
  // The inputs collected since the last call, which are then forgotten. Default: none.
  virtual std::vector<ControllerDeviceInputEvent> drain_device_input_events();
  virtual std::expected<void, std::string> set_output_leds_count(std::string_view output_id, std::uint64_t count) = 0;
  // A new LED count and, when given, matrix. Default: "Controller does not support output updates".
  virtual std::expected<void, std::string> update_output(std::string_view output_id, std::uint64_t count,
                                                         std::optional<MatrixMap> matrix);
  // Black on every LED. Default: one update with a black frame for every output of outputs().
  virtual std::expected<void, std::string> clear();
  // Releases the device. Default: succeeds, nothing done.
  virtual std::expected<void, std::string> disconnect();
  // The plug-in that created this controller.
  virtual std::string plugin_id() const = 0;
};

// How every holder shares a controller: callers lock it for the length of one call.
using SharedController = std::shared_ptr<util::Synchronized<std::unique_ptr<Controller>>>;

// Its lock's name in error texts ("Controller lock poisoned").
inline constexpr std::string_view controller_lock_name = "Controller lock";

SharedController make_shared_controller(std::unique_ptr<Controller> controller);

}  // namespace interface
