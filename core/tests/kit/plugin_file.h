#pragma once

// A delivered native plug-in file opened straight with dlopen, for tests that drive its tables
// without the service's loader (link corvane_native_c).

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/corvane_plugin.h"
#include "kit/build_paths.h"
#include "plugin/runtime/native_c/library.h"

namespace test_support {

// The library of a delivered plug-in in the build tree (the program's build path "bundled_plugins").
inline std::filesystem::path bundled_plugin_file(const std::string& name) {
  return build_path("bundled_plugins") / name / ("lib" + name + ".so");
}

class PluginFile {
 public:
  explicit PluginFile(const std::filesystem::path& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
    get_api_ = reinterpret_cast<CorvanePluginGetApiFn>(::dlsym(handle_, CORVANE_PLUGIN_GET_API_SYMBOL));
    if (get_api_ == nullptr) throw std::runtime_error("no corvane_plugin_get_api in " + path.string());
  }
  ~PluginFile() { ::dlclose(handle_); }
  PluginFile(const PluginFile&) = delete;
  PluginFile& operator=(const PluginFile&) = delete;

  CorvanePluginGetApiFn get_api() const { return get_api_; }
  void* symbol(const char* name) const { return ::dlsym(handle_, name); }

  // The record prefilled as the host does, then filled by the plug-in; none when it refuses.
  std::optional<CorvanePluginApi> api(std::uint32_t abi_version) const {
    CorvanePluginApi api = prefilled(abi_version);
    if (get_api_(abi_version, nullptr, &api) < 0) return std::nullopt;
    return api;
  }

  static CorvanePluginApi prefilled(std::uint32_t abi_version) { return native_c::library::prefilled_api(abi_version); }

  // Of the versions given, those the file did not refuse cleanly: a refusal returns -1 and leaves
  // the prefilled record exactly as it was. Empty when every version was refused so.
  std::vector<std::uint32_t> not_refused(const std::vector<std::uint32_t>& versions) const {
    std::vector<std::uint32_t> found;
    for (std::uint32_t version : versions) {
      CorvanePluginApi record = prefilled(version);
      const CorvanePluginApi before = record;
      if (get_api_(version, nullptr, &record) != -1 || std::memcmp(&record, &before, sizeof before) != 0) {
        found.push_back(version);
      }
    }
    return found;
  }

 private:
  void* handle_ = nullptr;
  CorvanePluginGetApiFn get_api_ = nullptr;
};

// A colour as "RRGGBB", and the colour of one LED of an RGB buffer.
inline std::string rgb_hex(CorvaneRgb c) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t channel : {c.r, c.g, c.b}) {
    text += digits[channel >> 4];
    text += digits[channel & 15];
  }
  return text;
}
inline std::string led_hex(const std::vector<std::uint8_t>& rgb, std::size_t led) {
  return rgb_hex(CorvaneRgb{rgb[3 * led], rgb[3 * led + 1], rgb[3 * led + 2]});
}

// The function slots of each table, in declaration order.
inline std::vector<const void*> table_slots(const CorvaneEffectApi& t) {
  return {(const void*)t.create, (const void*)t.destroy, (const void*)t.resize, (const void*)t.update_params_json,
          (const void*)t.tick, (const void*)t.is_ready};
}
inline std::vector<const void*> table_slots(const CorvaneControllerApi& t) {
  return {(const void*)t.create,     (const void*)t.destroy,          (const void*)t.validate,
          (const void*)t.init,       (const void*)t.get_device_info,  (const void*)t.get_output_count,
          (const void*)t.get_output, (const void*)t.update,           (const void*)t.set_output_leds_count,
          (const void*)t.update_output, (const void*)t.disconnect};
}
inline std::vector<const void*> table_slots(const CorvaneExtensionApi& t) {
  return {(const void*)t.create,          (const void*)t.destroy,       (const void*)t.start,
          (const void*)t.stop,            (const void*)t.on_scan_devices, (const void*)t.on_event_json,
          (const void*)t.on_page_message_json, (const void*)t.on_device_frame};
}
// How many of a table's slots are filled.
template <class Table>
std::size_t filled_slots(const Table& table) {
  std::size_t filled = 0;
  for (const void* slot : table_slots(table)) filled += slot != nullptr;
  return filled;
}

}  // namespace test_support
