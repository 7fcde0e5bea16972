// A native effect that draws the frames of the Lua benchmark script, so both runtimes can be timed on
// equal frames. The mode comes in the parameters: "hsv", "set" or "bytes".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "corvane/corvane_plugin.h"
#include "plugin/host/effect/hsv.h"

namespace {

enum class Mode { Hsv, Set, Bytes };

// The mode starts as Hsv, the same default the Lua script starts with.
struct Instance {
  Mode mode = Mode::Hsv;
};

int32_t create(const CorvaneHostApi*, void** out) {
  *out = new (std::nothrow) Instance();
  // The nothrow allocation yields null on failure, which is reported as -1.
  return *out == nullptr ? -1 : 0;
}

void destroy(void* opaque) { delete static_cast<Instance*>(opaque); }

// The mode is chosen by searching for a quoted word, not by parsing the JSON. The checks run in
// the order set, bytes, hsv, so when several words appear, "hsv" wins over the other two and
// "bytes" over "set". Text containing none of them leaves the mode unchanged.
int32_t update_params(void* opaque, const char* json, size_t length) {
  const std::string_view text(json, length);
  auto* instance = static_cast<Instance*>(opaque);
  if (text.find("\"set\"") != std::string_view::npos) instance->mode = Mode::Set;
  if (text.find("\"bytes\"") != std::string_view::npos) instance->mode = Mode::Bytes;
  if (text.find("\"hsv\"") != std::string_view::npos) instance->mode = Mode::Hsv;
  return 0;
}

int32_t tick(void* opaque, double t, uint8_t* rgb, size_t length) {
  // Whole LEDs only; any trailing bytes past a multiple of 3 are left untouched.
  const std::size_t n = length / 3;
  switch (static_cast<Instance*>(opaque)->mode) {
    case Mode::Hsv:
      for (std::size_t i = 0; i < n; ++i) {
        // The same hue the Lua script uses, with a 0-based i.
        const auto h = static_cast<float>(static_cast<double>(i) * 360.0 / static_cast<double>(n) + t * 60.0);
        const std::uint32_t packed = host::effect::hsv_to_rgb(h, 1.0f, 1.0f);
        // The low byte of the packed colour goes to the LED's first byte, bits 8-15 to the second
        // and bits 16-23 to the third.
        rgb[i * 3] = static_cast<uint8_t>(packed & 0xFF);
        rgb[i * 3 + 1] = static_cast<uint8_t>(packed >> 8 & 0xFF);
        rgb[i * 3 + 2] = static_cast<uint8_t>(packed >> 16 & 0xFF);
      }
      break;
    case Mode::Set: {
      // The cast truncates, which equals math.floor for the non-negative times passed in.
      const auto k = static_cast<std::size_t>(t * 10.0);
      for (std::size_t i = 0; i < n; ++i) {
        rgb[i * 3] = static_cast<uint8_t>((i * 7 + k) % 256);
        rgb[i * 3 + 1] = static_cast<uint8_t>(i * 13 % 256);
        rgb[i * 3 + 2] = static_cast<uint8_t>(i * 29 % 256);
      }
      break;
    }
    case Mode::Bytes:
      // The same byte the script's cached string holds at 0-based position j.
      for (std::size_t j = 0; j < n * 3; ++j) rgb[j] = static_cast<uint8_t>(j * 5 % 256);
      break;
  }
  return 0;
}

}  // namespace

extern "C" CORVANE_PLUGIN_EXPORT int32_t corvane_plugin_get_api(uint32_t abi_version, const CorvaneHostApi* host,
                                                                CorvanePluginApi* out) {
  // Only ABI versions 2 and 3 are accepted, and both pointers are required.
  if (out == nullptr || host == nullptr || abi_version < 2 || abi_version > 3) return -1;
  // Zeroing the table leaves every entry this plug-in does not fill as null. Each sub-table still
  // gets its size, while only the effect entries get functions.
  std::memset(out, 0, sizeof *out);
  out->size = CORVANE_PLUGIN_API_SIZE;
  out->abi_version = abi_version;
  out->capabilities = CORVANE_CAPABILITY_EFFECT;
  out->effect.size = CORVANE_EFFECT_API_SIZE;
  out->controller.size = CORVANE_CONTROLLER_API_SIZE;
  out->extension.size = CORVANE_EXTENSION_API_SIZE;
  out->effect.create = create;
  out->effect.destroy = destroy;
  out->effect.update_params_json = update_params;
  out->effect.tick = tick;
  return 0;
}
