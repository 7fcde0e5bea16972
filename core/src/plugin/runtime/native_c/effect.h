#pragma once

// Native effect plug-ins as running effects: `create_native_c_effect` loads the library, creates
// the plug-in's instance with the effect callbacks, and the returned effect forwards every Effect
// operation to the plug-in's effect table.
//
// Locks of one native effect, always taken in this order: the effect host ("effect host mutex"),
// then the capture buffers, then one of the two log states (capture failures, capture health). The
// Effect operations take the effect host only around their own work and never hold it while they
// call into the plug-in, so the plug-in may call any callback from inside any of its functions.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "interface/effect.h"
#include "plugin/host/effect/effect_host.h"
#include "plugin/runtime/native_c/library.h"

namespace native_c {

inline constexpr std::string_view EFFECT_LOG_TARGET = "corvane::plugin::native::effect";

// A failed capture of the same kind and text is logged again only after this long.
inline constexpr std::chrono::seconds CAPTURE_FAILURE_LOG_INTERVAL{10};
// Successful screen captures are summarised once per window.
inline constexpr std::chrono::seconds CAPTURE_HEALTH_WINDOW{60};

// The factory of the native-c effect runtime.
std::expected<std::unique_ptr<interface::Effect>, std::string> create_native_c_effect(NativePluginSource plugin);
// The same with the capture services and clock given (tests, benchmarks).
std::expected<std::unique_ptr<interface::Effect>, std::string> create_native_c_effect(
    NativePluginSource plugin, host::effect::EffectHostEnv env);

}  // namespace native_c
