/*
 * Turns the C ABI callbacks of extensions into calls on the NativeExtensionHost behind the opaque
 * context pointer. The JSON call leaves the byte-level convention (reading the method and
 * arguments, writing the reply into the caller's buffer) to the shared native JSON runner and
 * supplies only the step that forwards a decoded call to the host. The three LED callbacks share
 * one template that decodes the port and output texts, validates every argument, and admits the
 * call before it touches the host's lock manager. Inside that template, any exception becomes the
 * no-context status.
 */
#include "extension/native/callbacks.h"

#include <span>
#include <string>

#include "extension/led_locks/led_locks.h"
#include "extension/native/host.h"
#include "plugin/runtime/native_c/abi.h"
#include "util/utf8.h"

namespace plugin::extension::native {

namespace {

using led_locks::CallbackStatus;

// The context is the NativeHostHeader the host handed out, so it is cast to the header first and
// then down to NativeExtensionHost; that second cast applies any base offset, which a direct cast
// from void* to the derived type would skip.
NativeExtensionHost* host_of(void* ctx) {
  return static_cast<NativeExtensionHost*>(static_cast<native_c::NativeHostHeader*>(ctx));
}

// Length-delimited bytes from the caller, with invalid UTF-8 replaced, so the port and output id
// are always valid text even when the extension sends garbage.
std::string text_of(const char* data, std::size_t len) {
  return util::utf8_lossy(native_c::abi::bytes_view(data, len));
}

// The status crossing the ABI is the enum's underlying value, which is what the header's 0, -1, -2
// and -3 refer to.
std::int32_t code(CallbackStatus status) { return static_cast<std::int32_t>(status); }

// Checks the arguments in order and runs `act(host, port, output)` on success.
template <class Act>
std::int32_t led_callback(void* ctx, const char* port, std::size_t port_len, const char* output_id,
                          std::size_t output_id_len, const void* array, std::size_t count, Act&& act) noexcept {
  try {
    const std::string port_text = text_of(port, port_len);
    const std::string output_text = text_of(output_id, output_id_len);
    // Every argument check happens here, before the host is dereferenced, so a null ctx never
    // reaches host_of; a null array with a non-zero count and an empty decoded port or output id
    // each return their own status.
    const CallbackStatus checked = led_locks::check_callback(ctx != nullptr, array, count, port_text, output_text);
    if (checked != CallbackStatus::Ok) return code(checked);
    NativeExtensionHost& host = *host_of(ctx);
    // HostCall admits the call for its lifetime; when admission is refused, the callback reports
    // NoContext without touching the lock manager.
    HostCall call(host);
    if (!call.admitted()) return code(CallbackStatus::NoContext);
    act(host, port_text, output_text);
    return code(CallbackStatus::Ok);
  } catch (...) {
    return code(CallbackStatus::NoContext);
  }
}

}  // namespace

std::int32_t extension_call_json(void* ctx, const char* method, std::size_t method_len, const char* args_json,
                                 std::size_t args_len, std::uint8_t* out, std::size_t out_capacity,
                                 std::size_t* out_len) noexcept {
  // Checked before host_of, since the cast and the memo access below need a real host.
  if (ctx == nullptr) return CORVANE_CALL_NO_CONTEXT;
  NativeExtensionHost& host = *host_of(ctx);
  // Admission is checked inside the lambda on each call, so a stopping extension gets
  // EXTENSION_STOPPING as an error reply through the JSON convention rather than a status code.
  return native_c::library::run_json_call(
      &host.json_memo, method, method_len, args_json, args_len, out, out_capacity, out_len,
      [&](std::string_view name, const nlohmann::json& args) -> std::expected<nlohmann::json, std::string> {
        HostCall call(host);
        if (!call.admitted()) return std::unexpected(std::string(EXTENSION_STOPPING));
        return host.call_json(name, args);
      });
}

std::int32_t extension_lock_leds(void* ctx, const char* port, std::size_t port_len, const char* output_id,
                                 std::size_t output_id_len, const std::size_t* indices, std::size_t index_count,
                                 std::size_t* out_locked, std::size_t* out_refused) noexcept {
  return led_callback(ctx, port, port_len, output_id, output_id_len, indices, index_count,
                      [&](NativeExtensionHost& host, const std::string& p, const std::string& o) {
                        // check_callback has already rejected a null pointer with a non-zero
                        // count, so this guard only turns a null pointer with count 0 into an
                        // empty list.
                        const std::span<const std::size_t> list(indices, indices == nullptr ? 0 : index_count);
                        const auto counts = led_locks::lock(*host.led_locks, host.plugin_id, p, o, list);
                        // This lambda runs only after every check has passed, so the counts are
                        // written only on success, and each only when the caller passed a place
                        // for it.
                        if (out_locked != nullptr) *out_locked = counts.locked;
                        if (out_refused != nullptr) *out_refused = counts.rejected;
                      });
}

std::int32_t extension_unlock_leds(void* ctx, const char* port, std::size_t port_len, const char* output_id,
                                   std::size_t output_id_len, const std::size_t* indices,
                                   std::size_t index_count) noexcept {
  return led_callback(ctx, port, port_len, output_id, output_id_len, indices, index_count,
                      [&](NativeExtensionHost& host, const std::string& p, const std::string& o) {
                        const std::span<const std::size_t> list(indices, indices == nullptr ? 0 : index_count);
                        led_locks::unlock(*host.led_locks, host.plugin_id, p, o, list);
                      });
}

std::int32_t extension_set_leds_rgb(void* ctx, const char* port, std::size_t port_len, const char* output_id,
                                    std::size_t output_id_len, const CorvaneLedColor* colors,
                                    std::size_t color_count) noexcept {
  return led_callback(ctx, port, port_len, output_id, output_id_len, colors, color_count,
                      [&](NativeExtensionHost& host, const std::string& p, const std::string& o) {
                        const std::size_t count = colors == nullptr ? 0 : color_count;
                        // Colors are converted one index at a time, for i from 0 to count-1; each
                        // entry carries its own LED index, so the array need not follow LED order.
                        host.led_locks->set_locked_colors_iter(host.plugin_id, p, o, count, [&](std::size_t i) {
                          const CorvaneLedColor& color = colors[i];
                          return manager::LockedColor{color.index, {color.r, color.g, color.b}};
                        });
                      });
}

}  // namespace plugin::extension::native
