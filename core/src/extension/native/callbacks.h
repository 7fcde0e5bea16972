#pragma once

// The host callbacks that only extensions get: the JSON call and the three LED-lock callbacks.
// All take the extension's host context as `ctx`, never throw, and decode their texts with invalid
// UTF-8 replaced by U+FFFD.

#include <cstddef>
#include <cstdint>

#include "corvane/corvane_plugin.h"

namespace plugin::extension::native {

// The JSON-call convention over NativeExtensionHost::call_json; -1 for a null ctx.
std::int32_t extension_call_json(void* ctx, const char* method, std::size_t method_len, const char* args_json,
                                 std::size_t args_len, std::uint8_t* out, std::size_t out_capacity,
                                 std::size_t* out_len) noexcept;

// 0 done; -1 null ctx (or the extension is being cleaned up); -2 null indices with a count; -3
// empty port or output id. The counts are written only on 0, each when its pointer is not null.
std::int32_t extension_lock_leds(void* ctx, const char* port, std::size_t port_len, const char* output_id,
                                 std::size_t output_id_len, const std::size_t* indices, std::size_t index_count,
                                 std::size_t* out_locked, std::size_t* out_refused) noexcept;
std::int32_t extension_unlock_leds(void* ctx, const char* port, std::size_t port_len, const char* output_id,
                                   std::size_t output_id_len, const std::size_t* indices,
                                   std::size_t index_count) noexcept;
std::int32_t extension_set_leds_rgb(void* ctx, const char* port, std::size_t port_len, const char* output_id,
                                    std::size_t output_id_len, const CorvaneLedColor* colors,
                                    std::size_t color_count) noexcept;

}  // namespace plugin::extension::native
