#pragma once

// The one HSV-to-RGB conversion of the service, used by native effect hosts and the Lua runtime.

#include <cstdint>

namespace host::effect {

// h in degrees (any value, wrapped into [0, 360)), s and v clamped to [0, 1]; all arithmetic in
// single precision, channels rounded half away from zero. Returns R + 256 * G + 65536 * B.
std::uint32_t hsv_to_rgb(float h, float s, float v);

}  // namespace host::effect
