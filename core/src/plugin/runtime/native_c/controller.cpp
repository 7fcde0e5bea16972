/*
 * Turns a native controller plug-in into a running interface::Controller and answers the C
 * callbacks the plug-in makes while it runs. The factory declines candidates the match spec does
 * not take, opens the serial or HID transport, loads the library, overlays the controller
 * callbacks on the host API table, and then calls create, validate, init, get_device_info and the
 * output enumeration in that order before wrapping the instance. The controller and every callback
 * share one NativeControllerState through a synchronized wrapper, and the callbacks reach it
 * through the context pointer. Each frame is copied into per-output RGB buffers kept in that
 * state, so get_rgb_bytes can return the latest colours while the plug-in's update runs.
 */
#include "plugin/runtime/native_c/controller.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "plugin/runtime/native_c/abi.h"
#include "plugin/runtime/native_c/controller_state.h"
#include "plugin/runtime/native_c/data.h"
#include "plugin/runtime/native_c/register.h"
#include "record/record.h"
#include "resource/system_info/system_info.h"
#include "util/utf8.h"

namespace native_c {
namespace {

using host::controller::HidSelector;
using host::controller::HidTransport;
using interface::OutputPortDefinition;
using plugin::runtime::ControllerDeclined;
using plugin::runtime::ControllerOutcome;

// The ctx given to the plug-in is the host object seen through its NativeHostHeader base, so the
// cast goes through that base to get the right address of the derived NativeControllerHost.
NativeControllerHost* controller_context(void* ctx) {
  return static_cast<NativeControllerHost*>(static_cast<NativeHostHeader*>(ctx));
}

// A null pointer gives an empty text whatever the length, and invalid UTF-8 becomes U+FFFD, so ids
// from the plug-in can always be compared with stored output ids.
std::string callback_text(const char* data, std::size_t len) {
  return util::utf8_lossy(abi::bytes_view(data, len));
}

// Device information as the plug-in reported it, applied under the state lock.
void apply_device_info(NativeControllerInfo& info, const data::NativeDeviceInfo& reported) {
  // Each text field passes its current value as the fallback to library::default_string, so the
  // report is merged over the info the factory built from the candidate.
  info.manufacturer = library::default_string(reported.manufacturer, info.manufacturer);
  info.model = library::default_string(reported.model, info.model);
  info.serial_id = library::default_string(reported.serial_id, info.serial_id);
  info.description = library::default_string(reported.description, info.description);
  info.controller_id = library::default_string(reported.controller_id, info.controller_id);
  info.controller_name = library::default_string(reported.controller_name, info.controller_name);
  info.device_path = library::default_string(reported.device_path, info.device_path);
  // The image URL changes only when the plug-in reported one, while the device type below is
  // always taken as reported.
  if (auto url = library::optional_string(reported.image_url)) info.image_url = std::move(url);
  info.device_type = reported.device_type;
}

// Keeps output ids unique: a definition whose id is already known replaces the old one at the same
// position, and a new id is appended. FramePlan::rebuild relies on this uniqueness to give each
// output its own buffer.
void add_or_replace_output(std::vector<OutputPortDefinition>& outputs, OutputPortDefinition output) {
  const auto it = std::find_if(outputs.begin(), outputs.end(),
                               [&](const OutputPortDefinition& known) { return known.id == output.id; });
  if (it != outputs.end()) {
    *it = std::move(output);
  } else {
    outputs.push_back(std::move(output));
  }
}

// ---- host callbacks ------------------------------------------------------------------------------

std::int32_t controller_set_device_info(void* ctx, const CorvaneDeviceInfo* info) noexcept {
  // Every callback follows the same contract: a null context or argument returns -1, any exception
  // is caught because nothing may unwind into C, and a failed with_lock also returns -1.
  if (ctx == nullptr || info == nullptr) return -1;
  try {
    const data::NativeDeviceInfo reported = data::device_info_from_ffi(*info);
    const auto done = controller_context(ctx)->state->with_lock(
        [&](NativeControllerState& state) { apply_device_info(state.info, reported); });
    return done ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

std::int32_t controller_add_output(void* ctx, const CorvaneOutputDefinition* output) noexcept {
  if (ctx == nullptr || output == nullptr) return -1;
  try {
    auto definition = data::output_definition_from_ffi(*output);
    // A definition that output_definition_from_ffi rejects fails the call before the state is
    // touched.
    if (!definition) return -1;
    const auto done = controller_context(ctx)->state->with_lock(
        [&](NativeControllerState& state) { add_or_replace_output(state.outputs, std::move(*definition)); });
    return done ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

// Returns 0 both for an unknown id and for an error, so the plug-in cannot tell either apart from
// an output that has no LEDs.
std::size_t controller_output_led_count(void* ctx, const char* output_id, std::size_t output_id_len) noexcept {
  if (ctx == nullptr) return 0;
  try {
    const std::string id = callback_text(output_id, output_id_len);
    const auto count = controller_context(ctx)->state->with_lock([&](const NativeControllerState& state) -> std::size_t {
      for (const auto& output : state.outputs) {
        if (output.id == id) return static_cast<std::size_t>(output.leds_count);
      }
      return 0;
    });
    return count.value_or(0);
  } catch (...) {
    return 0;
  }
}

// Copies the colours the last frame stored for the output, 3 bytes per LED. The result is the
// number of bytes copied, 0 when the output has no buffer yet (no frame since the outputs last
// changed), and -1 on error.
std::int64_t controller_get_rgb_bytes(void* ctx, const char* output_id, std::size_t output_id_len, std::uint8_t* out,
                                      std::size_t capacity) noexcept {
  if (ctx == nullptr || out == nullptr) return -1;
  try {
    const std::string id = callback_text(output_id, output_id_len);
    const auto copied = controller_context(ctx)->state->with_lock([&](const NativeControllerState& state) -> std::int64_t {
      const auto it = state.last_colors.find(id);
      if (it == state.last_colors.end()) return 0;
      // A capacity that cuts an LED also gets that LED's leading bytes: the result is what was written.
      const std::size_t n = std::min(capacity, it->second.size());
      // For example, an output with 10 LEDs holds 30 bytes; with a capacity of 16 the call copies
      // 16 bytes: five whole LEDs and the red byte of the sixth.
      if (n > 0) std::memcpy(out, it->second.data(), n);
      return static_cast<std::int64_t>(n);
    });
    return copied.value_or(-1);
  } catch (...) {
    return -1;
  }
}

std::int64_t controller_write(void* ctx, const std::uint8_t* data, std::size_t len) noexcept {
  // A null buffer is accepted only with a zero length, which makes an empty span.
  if (ctx == nullptr || (data == nullptr && len > 0)) return -1;
  try {
    const auto written = controller_context(ctx)->state->with_lock([&](NativeControllerState& state) -> std::int64_t {
      const std::span<const std::uint8_t> bytes(data, len);
      if (auto* port = std::get_if<serial::SerialPort>(&state.transport)) {
        // A serial port writes the whole buffer and reports len. A HID device writes once, and its
        // own count is returned, which may be smaller.
        return port->write_all(bytes) ? static_cast<std::int64_t>(len) : -1;
      }
      // std::get throws if the transport is not HID, and the catch below turns that into -1.
      auto& transport = std::get<HidTransport>(state.transport);
      if (!transport.primary) return -1;
      const auto count = transport.primary->write(bytes);
      return count ? static_cast<std::int64_t>(*count) : -1;
    });
    return written.value_or(-1);
  } catch (...) {
    return -1;
  }
}

std::int64_t controller_read(void* ctx, std::uint8_t* buffer, std::size_t len, std::uint32_t timeout_ms) noexcept {
  if (ctx == nullptr || (buffer == nullptr && len > 0)) return -1;
  try {
    const auto got = controller_context(ctx)->state->with_lock([&](NativeControllerState& state) -> std::int64_t {
      const std::span<std::uint8_t> into(buffer, len);
      if (auto* port = std::get_if<serial::SerialPort>(&state.transport)) {
        // A time-out above 0 becomes the port's time-out, also for later reads.
        if (timeout_ms > 0) port->set_read_timeout(std::chrono::milliseconds(timeout_ms));
        const auto count = port->read(into);
        return count ? static_cast<std::int64_t>(*count) : -1;
      }
      auto& transport = std::get<HidTransport>(state.transport);
      if (!transport.primary) return -1;
      // The HID read takes a signed 32-bit wait, so longer time-outs are clamped to 2147483647 ms.
      // A time-out of 0 is passed to the HID read unchanged.
      const auto wait = static_cast<std::int32_t>(std::min<std::uint32_t>(timeout_ms, 2147483647u));
      const auto count = transport.primary->read(into, wait);
      return count ? static_cast<std::int64_t>(*count) : -1;
    });
    return got.value_or(-1);
  } catch (...) {
    return -1;
  }
}

// Works only on HID transports; a serial port returns -1. On success it reports len, not the
// device's count.
std::int64_t controller_hid_send_feature_report(void* ctx, const std::uint8_t* data, std::size_t len) noexcept {
  if (ctx == nullptr || (data == nullptr && len > 0)) return -1;
  try {
    const auto sent = controller_context(ctx)->state->with_lock([&](NativeControllerState& state) -> std::int64_t {
      auto* transport = std::get_if<HidTransport>(&state.transport);
      if (transport == nullptr || !transport->primary) return -1;
      const auto count = transport->primary->send_feature_report(std::span<const std::uint8_t>(data, len));
      return count ? static_cast<std::int64_t>(len) : -1;
    });
    return sent.value_or(-1);
  } catch (...) {
    return -1;
  }
}

std::int64_t controller_hid_get_feature_report(void* ctx, std::uint8_t* buffer, std::size_t len,
                                               std::uint8_t report_id) noexcept {
  if (ctx == nullptr || (buffer == nullptr && len > 0)) return -1;
  try {
    const auto got = controller_context(ctx)->state->with_lock([&](NativeControllerState& state) -> std::int64_t {
      auto* transport = std::get_if<HidTransport>(&state.transport);
      if (transport == nullptr || !transport->primary) return -1;
      // Following the HID feature-report convention, the first byte carries the requested report
      // id and the device fills the buffer from there. With len 0 no id is written.
      if (len > 0) buffer[0] = report_id;
      const auto count = transport->primary->get_feature_report(std::span<std::uint8_t>(buffer, len));
      return count ? static_cast<std::int64_t>(*count) : -1;
    });
    return got.value_or(-1);
  } catch (...) {
    return -1;
  }
}

// ---- the controller ------------------------------------------------------------------------------

// What one frame needs per output, rebuilt only when the outputs change, so that a steady stream of
// frames allocates nothing.
struct FramePlan {
  std::vector<std::string> ids;               // the outputs' ids, in outputs order
  std::vector<std::size_t> leds;              // their LED counts
  std::vector<std::string> ffi_ids;           // the ids as handed to the plug-in (no NUL characters)
  std::vector<std::vector<std::uint8_t>*> buffers;  // into the state's last-colours map
  std::vector<CorvaneFrame> records;

  // Compares ids and LED counts position by position, so a renamed, reordered, added, removed or
  // resized output forces a rebuild before the next frame.
  bool fits(const std::vector<OutputPortDefinition>& outputs) const {
    if (outputs.size() != ids.size()) return false;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i].id != ids[i] || outputs[i].leds_count != leds[i]) return false;
    }
    return true;
  }

  void rebuild(NativeControllerState& state) {
    ids.clear();
    leds.clear();
    ffi_ids.clear();
    buffers.clear();
    // last_colors is cleared here, so after a rebuild it holds exactly one zeroed buffer per
    // current output. The stale colours of removed outputs are dropped, and get_rgb_bytes returns
    // 0 for an output until a buffer exists.
    state.last_colors.clear();
    for (const auto& output : state.outputs) {
      ids.push_back(output.id);
      leds.push_back(static_cast<std::size_t>(output.leds_count));
      std::string ffi = output.id;
      // Only the copy handed to the plug-in loses NUL characters; ids stays exact so matching
      // against frames and outputs is unchanged.
      std::erase(ffi, '\0');
      ffi_ids.push_back(std::move(ffi));
    }
    // Ids are unique in the outputs list, so every output has a buffer of its own.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto& buffer = state.last_colors[ids[i]];
      // Each LED takes 3 bytes, so an output with 4 LEDs gets 12 zero bytes.
      buffer.assign(leds[i] * 3, 0);
      buffers.push_back(&buffer);
    }
    // The records are filled only after ffi_ids is complete, because a later push_back could
    // reallocate the vector and invalidate the c_str pointers the records hold.
    records.assign(ids.size(), CorvaneFrame{});
    for (std::size_t i = 0; i < ids.size(); ++i) {
      records[i].output_id = CorvaneStr{ffi_ids[i].c_str(), ffi_ids[i].size()};
    }
  }
};

// Owns one plug-in instance together with its library, host context and shared state. Getters copy
// values out under the state lock, and each operation forwards to the plug-in's controller table
// when it has the matching entry.
class NativeCController final : public interface::Controller {
 public:
  NativeCController(LoadedNativePlugin library, std::unique_ptr<NativeControllerHost> host,
                    SharedControllerState state, void* instance)
      : library_(std::move(library)), host_(std::move(host)), state_(std::move(state)), instance_(instance) {}

  ~NativeCController() override {
    // Disconnect, destroy, release the library, the context, then the state; the transport
    // closes with the state's last reference.
    if (table().disconnect != nullptr) (void)table().disconnect(instance_);
    if (table().destroy != nullptr) table().destroy(instance_);
    library_.reset();
    host_.reset();
    state_.reset();
  }

  // The fallback texts are used only when with_lock fails; an empty string in the state is
  // returned as it is.
  std::string controller_port() const override { return info_or(&NativeControllerInfo::controller_port, "unknown"); }
  std::string device_path() const override { return info_or(&NativeControllerInfo::device_path, "unknown"); }
  std::string manufacturer() const override { return info_or(&NativeControllerInfo::manufacturer, "unknown"); }
  std::string model() const override { return info_or(&NativeControllerInfo::model, "Unknown Native Device"); }
  std::string description() const override { return info_or(&NativeControllerInfo::description, "Native C controller"); }
  std::string serial_id() const override { return info_or(&NativeControllerInfo::serial_id, ""); }
  std::string controller_id() const override {
    return info_or(&NativeControllerInfo::controller_id, "native-c.unknown_controller");
  }
  std::string controller_name() const override {
    return info_or(&NativeControllerInfo::controller_name, "Native C Controller");
  }
  interface::DeviceType device_type() const override {
    return state_->with_lock([](const NativeControllerState& s) { return s.info.device_type; })
        .value_or(interface::DeviceType::Light);
  }
  std::optional<std::string> image_url() const override {
    return state_->with_lock([](const NativeControllerState& s) { return s.info.image_url; }).value_or(std::nullopt);
  }
  std::string plugin_id() const override { return info_or(&NativeControllerInfo::plugin_id, ""); }
  std::vector<OutputPortDefinition> outputs() const override {
    return state_->with_lock([](const NativeControllerState& s) { return s.outputs; })
        .value_or(std::vector<OutputPortDefinition>{});
  }
  std::vector<interface::ControllerDeviceConfigParam> device_config_params() const override {
    return state_->with_lock([](const NativeControllerState& s) { return s.settings; })
        .value_or(std::vector<interface::ControllerDeviceConfigParam>{});
  }
  std::vector<interface::ControllerDeviceInputEvent> drain_device_input_events() override {
    // Swapping in an empty vector hands each queued input event out exactly once.
    return state_->with_lock([](NativeControllerState& s) { return std::exchange(s.pending_inputs, {}); })
        .value_or(std::vector<interface::ControllerDeviceInputEvent>{});
  }

  // The settings the plug-in reads through get_settings are replaced wholesale by these values,
  // not merged with the old ones.
  std::expected<void, std::string> update_device_config(std::map<std::string, nlohmann::json> values) override {
    nlohmann::json object = nlohmann::json::object();
    for (auto& [key, value] : values) object[key] = std::move(value);
    return state_->with_lock([&](NativeControllerState& s) { s.settings_values = std::move(object); });
  }

  // The colours are filled in under the lock and the plug-in is called after the lock is released,
  // so its update may use any callback, get_rgb_bytes included.
  std::expected<void, std::string> update(interface::DeviceFrame frame) override {
    auto filled = state_->with_lock([&](NativeControllerState& s) {
      if (!plan_.fits(s.outputs)) plan_.rebuild(s);
      for (std::size_t i = 0; i < plan_.ids.size(); ++i) {
        // The last frame with the output's id counts; frames for unknown outputs are ignored.
        const interface::OutputFrame* source = nullptr;
        for (const auto& output_frame : frame.outputs) {
          // The loop does not break, so when a frame names an output twice, the later entry wins.
          if (output_frame.output_id == plan_.ids[i]) source = &output_frame;
        }
        std::uint8_t* rgb = plan_.buffers[i]->data();
        const std::size_t leds = plan_.leds[i];
        // An output with 5 LEDs and 3 given colours gets 9 bytes set and the remaining 6 zeroed;
        // given 8 colours, only the first 5 are used.
        const std::size_t given = source == nullptr ? 0 : std::min(leds, source->colors.size());
        for (std::size_t led = 0; led < given; ++led) {
          const interface::Color& color = source->colors[led];
          rgb[3 * led] = color.r;
          rgb[3 * led + 1] = color.g;
          rgb[3 * led + 2] = color.b;
        }
        if (given < leds) std::memset(rgb + 3 * given, 0, 3 * (leds - given));
        // An output with no LEDs is passed as a null pointer with a count of 0.
        plan_.records[i].rgb = leds == 0 ? nullptr : rgb;
        plan_.records[i].led_count = leds;
      }
    });
    if (!filled) return filled;
    // Without an update function the colours are still stored, so get_rgb_bytes sees them, and the
    // frame counts as done.
    if (table().update == nullptr) return {};
    // The buffers stay in the state, where get_rgb_bytes reads them during the call. Only update
    // changes them, and the controller's operations never overlap.
    const std::int32_t status =
        table().update(instance_, plan_.records.empty() ? nullptr : plan_.records.data(), plan_.records.size());
    return library::status_to_result(status, "native controller update");
  }

  std::expected<void, std::string> set_output_leds_count(std::string_view output_id, std::uint64_t count) override {
    // The host checks first, so the plug-in never holds a count the host refused.
    auto checked = state_->with_lock([&](const NativeControllerState& s) -> std::expected<void, std::string> {
      auto position = interface::check_output_leds_count(s.outputs, output_id, count,
                                                         interface::AllowedCountsWording::Plain);
      if (!position) return std::unexpected(std::move(position).error());
      return {};
    });
    if (!checked) return checked;
    if (table().set_output_leds_count != nullptr) {
      const data::NativeStr id = data::str_to_ffi(output_id);
      // The count is clamped to the largest size_t on targets where size_t is narrower than 64
      // bits.
      const std::size_t leds = static_cast<std::size_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::size_t>::max()));
      const std::int32_t status = table().set_output_leds_count(instance_, id.str().data, id.str().len, leds);
      if (auto result = library::status_to_result(status, "native controller set_output_leds_count"); !result) {
        return result;
      }
    }
    // The output is looked up again because the lock was released during the plug-in call; if it
    // was removed in the meantime, find_output's error is returned after the plug-in already
    // accepted the count.
    return state_->with_lock([&](NativeControllerState& s) -> std::expected<void, std::string> {
      auto position = interface::find_output(s.outputs, output_id);
      if (!position) return std::unexpected(std::move(position).error());
      s.outputs[*position].leds_count = count;
      return {};
    });
  }

  // Works on a copy taken under the lock: the count is always replaced, the matrix only when one
  // is given, and the plug-in sees the whole definition before the host stores it.
  std::expected<void, std::string> update_output(std::string_view output_id, std::uint64_t count,
                                                 std::optional<interface::MatrixMap> matrix) override {
    auto copy = state_->with_lock([&](const NativeControllerState& s) -> std::expected<OutputPortDefinition, std::string> {
      auto position = interface::find_output(s.outputs, output_id);
      if (!position) return std::unexpected(std::move(position).error());
      return s.outputs[*position];
    });
    if (!copy) return std::unexpected(std::move(copy).error());
    copy->leds_count = count;
    if (matrix) copy->matrix = std::move(matrix);
    if (table().update_output != nullptr) {
      const data::NativeOutputDefinitionData record = data::output_definition_to_ffi(*copy);
      const std::int32_t status = table().update_output(instance_, &record.record);
      if (auto result = library::status_to_result(status, "native controller update_output"); !result) return result;
    }
    // Replacing the whole entry also overwrites any change made to that output between the two
    // lock holds.
    return state_->with_lock([&](NativeControllerState& s) {
      // Gone in the meantime: nothing to replace.
      for (auto& output : s.outputs) {
        if (output.id == copy->id) {
          output = std::move(*copy);
          break;
        }
      }
    });
  }

  // The destructor calls disconnect again, whether or not this was called before.
  std::expected<void, std::string> disconnect() override {
    if (table().disconnect == nullptr) return {};
    return library::status_to_result(table().disconnect(instance_), "native controller disconnect");
  }

 private:
  // Valid only while library_ holds the library, which the destructor keeps until after disconnect
  // and destroy have run.
  const CorvaneControllerApi& table() const { return library_->api().controller; }

  // Takes a pointer to a member so that every string getter shares one locked read and its
  // fallback.
  std::string info_or(std::string NativeControllerInfo::*field, std::string_view fallback) const {
    return state_->with_lock([&](const NativeControllerState& s) { return s.info.*field; })
        .value_or(std::string(fallback));
  }

  // Held in an optional so the destructor can release the library at a chosen point, after the
  // instance is destroyed.
  std::optional<LoadedNativePlugin> library_;
  std::unique_ptr<NativeControllerHost> host_;
  SharedControllerState state_;
  void* instance_;
  // Touched only by update, inside its lock hold; it caches per-output data between frames.
  FramePlan plan_;
};

// Destroys an instance the factory could not hand over.
struct InstanceGuard {
  // The table comes from the loaded library, which must outlive the guard; in the factory the
  // library is declared before the guard and is destroyed after it.
  const CorvaneControllerApi& table;
  void* instance = nullptr;
  ~InstanceGuard() {
    if (instance != nullptr && table.destroy != nullptr) table.destroy(instance);
  }
  // Hands the instance to the caller, so the destructor no longer destroys it.
  void* release() { return std::exchange(instance, nullptr); }
};

// The identity the controller shows before the plug-in reports its own: ids and name come from the
// plug-in metadata, and the port and path come from the candidate. A serial model falls back to
// the plug-in name, while a HID model falls back to empty, and only HID candidates supply a serial
// id.
NativeControllerInfo initial_info(const plugin::catalog::PluginCommonMetadata& plugin,
                                  const interface::HardwareCandidate& candidate) {
  NativeControllerInfo info;
  info.plugin_id = plugin.id;
  info.controller_id = plugin.id;
  info.controller_name = plugin.name;
  info.controller_port = candidate.id();
  info.device_path = candidate.id();
  info.description = plugin.description.value_or(plugin.name);
  if (const auto* port = std::get_if<interface::SerialPortCandidate>(&candidate.kind)) {
    info.manufacturer = port->manufacturer.value_or("");
    info.model = port->product.value_or(plugin.name);
  } else {
    const auto& device = std::get<interface::HidDeviceCandidate>(candidate.kind);
    info.manufacturer = device.manufacturer.value_or("");
    info.model = device.product.value_or("");
    info.serial_id = device.serial_number.value_or("");
  }
  return info;
}

// Any exception thrown while building or converting the report becomes an error text, so the JSON
// call reports a failure instead of throwing.
std::expected<nlohmann::json, std::string> process_system_info() {
  try {
    return record::to_value(*system_info::get());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

ControllerOutcome try_create_native_c_controller(const plugin::catalog::ControllerPluginMetadata& plugin,
                                                 const interface::HardwareCandidate& candidate) {
  return try_create_native_c_controller(plugin, candidate, ControllerHostEnv{});
}

ControllerOutcome try_create_native_c_controller(const plugin::catalog::ControllerPluginMetadata& plugin,
                                                 const interface::HardwareCandidate& candidate, ControllerHostEnv env) {
  // Missing services default to the process's own, so tests can inject a HID layer or a system
  // report.
  if (!env.hid_api) env.hid_api = [] { return hid::system_api(); };
  if (!env.system_info) env.system_info = process_system_info;
  // Declining comes before anything is opened or loaded, so a candidate the plug-in cannot handle
  // costs nothing.
  if (!host::controller::protocol_takes_candidate(plugin.match_spec, candidate)) return ControllerDeclined{};

  // The transport is opened before the library is loaded, so a device that cannot be opened fails
  // without loading the plug-in.
  auto transport = host::controller::open_controller_transport(plugin.match_spec, candidate, env.hid_api);
  if (!transport) return std::move(transport).error();

  auto library = LoadedNativePlugin::load(native_source(plugin.common), abi::PluginKind::Controller);
  if (!library) return std::move(library).error();
  const CorvaneControllerApi& table = library->api().controller;
  if (table.create == nullptr) return fmt::format("Native controller plugin '{}' has no create function", plugin.common.id);

  // The transport moves into the state, and the state now owns it for as long as any reference to
  // the state lives.
  auto state = std::make_shared<util::Synchronized<NativeControllerState>>(
      std::string(CONTROLLER_STATE_LOCK),
      NativeControllerState{initial_info(plugin.common, candidate), {}, {}, {}, std::move(*transport), {}, nlohmann::json::object()});
  auto host = std::make_unique<NativeControllerHost>(plugin.common.id, plugin.common.permissions, state,
                                                     std::move(env.system_info));

  // Starts from the base table for the library's ABI version and then points the controller
  // entries at this file's callbacks.
  CorvaneHostApi api = library::host_api_for(*host, library->abi_version());
  api.call_json = &controller_call_json;
  api.set_device_info = &controller_set_device_info;
  api.add_output = &controller_add_output;
  api.output_led_count = &controller_output_led_count;
  api.get_rgb_bytes = &controller_get_rgb_bytes;
  api.write = &controller_write;
  api.read = &controller_read;
  api.hid_send_feature_report = &controller_hid_send_feature_report;
  api.hid_get_feature_report = &controller_hid_get_feature_report;

  // From here on every way out destroys the instance before the library, context and state go.
  InstanceGuard guard{table};
  {
    // The candidate record is scoped to the create call, because its data only needs to live while
    // create runs.
    const data::NativeCandidateData record = data::candidate_to_ffi(candidate);
    const std::int32_t status = table.create(&api, &record.record, &guard.instance);
    if (auto created = library::status_to_result(status, "native controller create"); !created) {
      return std::move(created).error();
    }
  }
  if (guard.instance == nullptr) {
    return fmt::format("Native controller plugin '{}' returned a null instance", plugin.common.id);
  }
  if (table.validate != nullptr) {
    // validate answering false is a decline, not an error; the guard then destroys the instance.
    auto accepted = library::bool_status_to_result(table.validate(guard.instance), "native controller validate");
    if (!accepted) return std::move(accepted).error();
    if (!*accepted) return ControllerDeclined{};
  }
  if (table.init != nullptr) {
    if (auto ready = library::status_to_result(table.init(guard.instance), "native controller init"); !ready) {
      return std::move(ready).error();
    }
  }
  if (table.get_device_info != nullptr) {
    CorvaneDeviceInfo info{};
    if (auto read = library::status_to_result(table.get_device_info(guard.instance, &info),
                                              "native controller get_device_info");
        !read) {
      return std::move(read).error();
    }
    const data::NativeDeviceInfo reported = data::device_info_from_ffi(info);
    if (auto applied = state->with_lock([&](NativeControllerState& s) { apply_device_info(s.info, reported); }); !applied) {
      return std::move(applied).error();
    }
  }
  // Both functions are required. Outputs the plug-in added through add_output during create or
  // init are replaced by this list, but only when the count is above 0; otherwise they are kept.
  if (table.get_output_count != nullptr && table.get_output != nullptr) {
    const std::size_t count = table.get_output_count(guard.instance);
    if (count > 0) {
      std::vector<OutputPortDefinition> outputs;
      for (std::size_t index = 0; index < count; ++index) {
        CorvaneOutputDefinition record{};
        if (auto read = library::status_to_result(table.get_output(guard.instance, index, &record),
                                                  "native controller get_output");
            !read) {
          return std::move(read).error();
        }
        auto output = data::output_definition_from_ffi(record);
        if (!output) return std::move(output).error();
        // Duplicate indices reporting the same id collapse into one output, so the list keeps
        // unique ids.
        add_or_replace_output(outputs, std::move(*output));
      }
      if (auto replaced = state->with_lock([&](NativeControllerState& s) { s.outputs = std::move(outputs); }); !replaced) {
        return std::move(replaced).error();
      }
    }
  }
  // The outputs can come either from the enumeration above or from add_output callbacks, and a
  // controller with none of either is an error.
  const auto has_outputs = state->with_lock([](const NativeControllerState& s) { return !s.outputs.empty(); });
  if (!has_outputs) return has_outputs.error();
  if (!*has_outputs) return std::string("Native controller plugin did not register any outputs");

  // Releasing the guard hands the instance to the controller, whose destructor then disconnects
  // and destroys it.
  return std::unique_ptr<interface::Controller>(
      std::make_unique<NativeCController>(std::move(*library), std::move(host), std::move(state), guard.release()));
}

}  // namespace native_c
