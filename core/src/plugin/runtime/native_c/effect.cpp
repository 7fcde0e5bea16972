/*
 * Runs a C plug-in effect inside the service and gives it host callbacks for audio, screen and
 * album-art capture and for JSON calls. create_native_c_effect loads the library, builds a shared
 * EffectHost plus a heap NativeEffectHost that becomes the plug-in's ctx, fills the host API table
 * and asks the plug-in for an instance, which NativeCEffect then drives through tick, resize,
 * update_params and is_ready. Capture callbacks recover the NativeEffectHost from ctx, lock the
 * effect host and then the capture buffers, fill a reused buffer and hand the plug-in pointers
 * into it. Repeated capture failures are logged at a throttled rate, and successful screen
 * captures are summarised once per health window.
 */
#include "plugin/runtime/native_c/effect.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"
#include "plugin/runtime/native_c/json_call.h"
#include "util/synchronized.h"

namespace native_c {

namespace {

using host::effect::EffectHost;
using Instant = std::chrono::steady_clock::time_point;
using SharedEffectHost = std::shared_ptr<util::Synchronized<EffectHost>>;

enum class RgbCaptureKind { Screen, AlbumArt };

// Capture results live here between calls so the pointers handed to the plug-in stay valid after
// the callback returns; each kind has its own buffer, so a screen capture does not overwrite album
// art.
struct NativeEffectHostBuffers {
  std::vector<float> audio_bins;
  std::vector<std::uint8_t> screen_rgb;
  std::vector<std::uint8_t> album_rgb;
};

// Throttle state per capture kind: the last logged error text, when it was logged, and how many
// repeats were skipped since.
struct CaptureFailureLog {
  std::optional<std::string> last_text;
  std::optional<Instant> last_logged;
  std::uint64_t suppressed = 0;
};

struct NativeRgbCaptureFailureLogs {
  CaptureFailureLog screen;
  CaptureFailureLog album_art;
};

// Counts successful screen captures since window_start and keeps the latest size for the periodic
// health log.
struct ScreenCaptureHealth {
  std::uint64_t successful_calls = 0;
  std::size_t last_width = 0;
  std::size_t last_height = 0;
  std::size_t last_rgb_len = 0;
  std::optional<Instant> window_start;
};

// The ctx of a native effect; heap-allocated, so its address stays put while the instance lives.
struct NativeEffectHost : NativeHostHeader {
  NativeEffectHost(std::string id, SharedEffectHost host, host::effect::Clock clock)
      : NativeHostHeader(std::move(id), "effects"), effect_host(std::move(host)), now(std::move(clock)) {}

  // Shared with NativeCEffect, which uses the same effect host for params, readiness and audio
  // detach.
  SharedEffectHost effect_host;
  util::Synchronized<NativeEffectHostBuffers> buffers{"effect capture buffers mutex"};
  util::Synchronized<NativeRgbCaptureFailureLogs> failure_logs{"effect capture failure log mutex"};
  util::Synchronized<ScreenCaptureHealth> health{"screen capture health mutex"};
  library::JsonCallMemo json_memo;
  // Kept here so the throttling and health windows use the same clock the effect host was given.
  host::effect::Clock now;
};

// ctx must be the NativeHostHeader base of a NativeEffectHost; converting through the base type
// keeps the pointer adjustment correct.
NativeEffectHost* effect_context(void* ctx) { return static_cast<NativeEffectHost*>(static_cast<NativeHostHeader*>(ctx)); }

// Counters stop at the maximum instead of wrapping to 0.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Runs `fn(effect host, buffers)` under both locks: -3 when the effect host cannot be locked, -4
// when the buffers cannot.
template <class F>
std::int32_t with_capture_locks(NativeEffectHost& host, F&& fn) {
  // Both capture callbacks go through here, so the locks are always taken effect host first, then
  // buffers.
  const auto outer = host.effect_host->with_lock([&](EffectHost& effect_host) -> std::int32_t {
    const auto inner = host.buffers.with_lock(
        [&](NativeEffectHostBuffers& buffers) -> std::int32_t { return fn(effect_host, buffers); });
    return inner ? *inner : -4;
  });
  return outer ? *outer : -3;
}

// A message is logged when nothing was logged yet, the error text changed, or
// CAPTURE_FAILURE_LOG_INTERVAL has passed; otherwise only the suppressed count grows. For example,
// the same error 50 times inside one interval logs once, and the next logged entry reports
// suppressed 49.
void log_rgb_capture_failure(NativeEffectHost& host, RgbCaptureKind kind, const std::string& error) {
  const Instant now = host.now();
  (void)host.failure_logs.with_lock([&](NativeRgbCaptureFailureLogs& logs) {
    CaptureFailureLog& log = kind == RgbCaptureKind::Screen ? logs.screen : logs.album_art;
    const bool due = !log.last_logged || !log.last_text || *log.last_text != error ||
                     now - *log.last_logged >= CAPTURE_FAILURE_LOG_INTERVAL;
    if (!due) {
      log.suppressed = saturating_increment(log.suppressed);
      return;
    }
    logging::warn(EFFECT_LOG_TARGET, "native effect rgb capture failed",
                  {{"plugin", host.plugin_id},
                   {"capture_kind", kind == RgbCaptureKind::Screen ? "screen" : "album_art"},
                   {"suppressed", log.suppressed},
                   {"err", error}});
    // The count and text reset only after a log, so the next entry reports the repeats since this
    // one.
    log.suppressed = 0;
    log.last_text = error;
    log.last_logged = now;
  });
}

// The window opens at the first success; once it reaches CAPTURE_HEALTH_WINDOW, one info line
// reports the rate and latest size, then the count and window restart from now. For example, 120
// calls over a 2 s window report 60 calls per second.
void record_screen_capture_health(NativeEffectHost& host, std::size_t width, std::size_t height, std::size_t rgb_len) {
  const Instant now = host.now();
  (void)host.health.with_lock([&](ScreenCaptureHealth& health) {
    if (!health.window_start) health.window_start = now;
    health.successful_calls = saturating_increment(health.successful_calls);
    health.last_width = width;
    health.last_height = height;
    health.last_rgb_len = rgb_len;
    const auto window = now - *health.window_start;
    if (window < CAPTURE_HEALTH_WINDOW) return;
    // The divisor below has a tiny floor so it stays positive.
    const double seconds = std::chrono::duration<double>(window).count();
    logging::info(EFFECT_LOG_TARGET, "native screen capture health",
                  {{"plugin", host.plugin_id},
                   {"window_ms", static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(window).count())},
                   {"successful_capture_calls", health.successful_calls},
                   {"capture_calls_per_second",
                    static_cast<double>(health.successful_calls) / std::max(seconds, 2.220446049250313e-16)},
                   {"captured_width", width},
                   {"captured_height", height},
                   {"pixel_count", rgb_len}});
    health.successful_calls = 0;
    health.window_start = now;
  });
}

// Returns 1 with bins and amplitude filled, 0 with a zeroed `out` when there is no audio, -5 on a
// capture error or exception, and -1 or -2 for a null out or ctx. The bins pointer refers into the
// host's reused buffer, so the next audio capture overwrites it.
std::int32_t effect_audio_capture(void* ctx, std::size_t bins, CorvaneAudioCapture* out) noexcept {
  if (out == nullptr) return -1;
  if (ctx == nullptr) return -2;
  try {
    NativeEffectHost& host = *effect_context(ctx);
    return with_capture_locks(host, [&](EffectHost& effect_host, NativeEffectHostBuffers& buffers) -> std::int32_t {
      const auto amplitude = effect_host.capture_audio_bins_into(bins, buffers.audio_bins);
      if (!amplitude) {
        logging::warn(EFFECT_LOG_TARGET, "native effect audio capture failed",
                      {{"plugin", host.plugin_id}, {"err", amplitude.error()}});
        return -5;
      }
      // The error case has returned above; an empty value here means nothing was captured.
      if (!*amplitude) {
        *out = CorvaneAudioCapture{};
        return 0;
      }
      *out = CorvaneAudioCapture{**amplitude, buffers.audio_bins.data(), buffers.audio_bins.size()};
      return 1;
    });
  } catch (...) {
    return -5;
  }
}

// Same status codes as the audio capture; screen and album art differ only in the capture call and
// the buffer used.
std::int32_t effect_rgb_capture(void* ctx, std::size_t width, std::size_t height, CorvaneRgbCapture* out,
                                RgbCaptureKind kind) noexcept {
  if (out == nullptr) return -1;
  if (ctx == nullptr) return -2;
  try {
    NativeEffectHost& host = *effect_context(ctx);
    return with_capture_locks(host, [&](EffectHost& effect_host, NativeEffectHostBuffers& buffers) -> std::int32_t {
      std::vector<std::uint8_t>& rgb = kind == RgbCaptureKind::Screen ? buffers.screen_rgb : buffers.album_rgb;
      const auto cells = kind == RgbCaptureKind::Screen ? effect_host.capture_screen_rgb_into(width, height, rgb)
                                                        : effect_host.capture_album_art_rgb_into(width, height, rgb);
      if (!cells) {
        log_rgb_capture_failure(host, kind, cells.error());
        return -5;
      }
      if (!*cells) {
        *out = CorvaneRgbCapture{};
        return 0;
      }
      *out = CorvaneRgbCapture{width, height, rgb.data(), rgb.size()};
      // Only successful screen captures count toward the health log; album art is not tracked.
      if (kind == RgbCaptureKind::Screen) record_screen_capture_health(host, width, height, rgb.size());
      return 1;
    });
  } catch (...) {
    return -5;
  }
}

std::int32_t effect_screen_capture(void* ctx, std::size_t width, std::size_t height, CorvaneRgbCapture* out) noexcept {
  return effect_rgb_capture(ctx, width, height, out, RgbCaptureKind::Screen);
}

std::int32_t effect_album_art(void* ctx, std::size_t width, std::size_t height, CorvaneRgbCapture* out) noexcept {
  return effect_rgb_capture(ctx, width, height, out, RgbCaptureKind::AlbumArt);
}

// run_json_call handles the argument and reply buffers and the memo; each named call runs on the
// effect host under its lock.
std::int32_t effect_call_json(void* ctx, const char* method, std::size_t method_len, const char* args_json,
                              std::size_t args_len, std::uint8_t* out, std::size_t out_capacity,
                              std::size_t* out_len) noexcept {
  if (ctx == nullptr) return CORVANE_CALL_NO_CONTEXT;
  NativeEffectHost& host = *effect_context(ctx);
  return library::run_json_call(
      &host.json_memo, method, method_len, args_json, args_len, out, out_capacity, out_len,
      [&](std::string_view name, const nlohmann::json& args) {
        return host.effect_host->with_lock([&](EffectHost& effect_host) { return effect_host.call_json(name, args); });
      });
}

// Values above the 32-bit range become its maximum, e.g. 5000000000 becomes 4294967295.
std::uint32_t clamp_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

class NativeCEffect final : public interface::Effect {
 public:
  NativeCEffect(NativePluginSource plugin, LoadedNativePlugin library, std::unique_ptr<NativeEffectHost> host,
                SharedEffectHost effect_host, void* instance)
      : plugin_(std::move(plugin)),
        library_(std::move(library)),
        host_(std::move(host)),
        effect_host_(std::move(effect_host)),
        instance_(instance) {}

  // The explicit resets set the teardown order; left to member order, host_ (the ctx) would be
  // destroyed before library_ is released.
  ~NativeCEffect() override {
    // The audio capture goes before the instance, and the instance before its library.
    (void)effect_host_->with_lock([](EffectHost& effect_host) { effect_host.detach_audio(); });
    if (table().destroy != nullptr) table().destroy(instance_);
    plugin_.reset();
    library_.reset();
    host_.reset();
    effect_host_.reset();
  }

  std::string id() const override { return plugin_->id; }
  std::string name() const override { return plugin_->name; }

  void tick(interface::ElapsedTime elapsed, std::span<std::uint8_t> rgb) override {
    if (table().tick == nullptr) return;
    // rgb's size is passed in bytes; a negative status is only logged.
    const std::int32_t status = table().tick(instance_, elapsed.as_seconds(), rgb.data(), rgb.size());
    if (status < 0) logging::warn(EFFECT_LOG_TARGET, "native effect tick failed", {{"plugin", plugin_->id}, {"status", status}});
  }

  void resize(std::uint64_t width, std::uint64_t height) override {
    if (table().resize == nullptr) return;
    std::uint64_t leds = 0;
    // An overflowing LED count saturates to the maximum, which clamp_u32 then turns into the
    // 32-bit maximum.
    if (__builtin_mul_overflow(width, height, &leds)) leds = std::numeric_limits<std::uint64_t>::max();
    const std::int32_t status = table().resize(instance_, clamp_u32(width), clamp_u32(height), clamp_u32(leds));
    if (status < 0) {
      logging::warn(EFFECT_LOG_TARGET, "native effect resize failed", {{"plugin", plugin_->id}, {"status", status}});
    }
  }

  // Object params go to the effect host as runtime params first; the plug-in then gets the full
  // JSON text whatever its shape.
  void update_params(nlohmann::json params) override {
    if (params.is_object()) {
      (void)effect_host_->with_lock([&](EffectHost& effect_host) { effect_host.update_runtime_params(params); });
    }
    if (table().update_params_json == nullptr) return;
    std::string text;
    try {
      text = params.dump();
    } catch (const nlohmann::json::exception&) {
      return;  // not writable as JSON text: not sent
    }
    const std::int32_t status = table().update_params_json(instance_, text.data(), text.size());
    if (status < 0) {
      logging::warn(EFFECT_LOG_TARGET, "native effect params update failed",
                    {{"plugin", plugin_->id}, {"status", status}});
    }
  }

  bool is_ready() const override {
    const auto waiting = effect_host_->with_lock([](const EffectHost& effect_host) {
      return effect_host.has_permission(host::effect::SCREEN_CAPTURE_PERMISSION) && !effect_host.frame_available();
    });
    // Not ready while the effect may capture the screen but no frame is available yet, or when the
    // effect host lock fails; otherwise the plug-in decides, and a missing is_ready means ready.
    if (!waiting || *waiting) return false;
    if (table().is_ready == nullptr) return true;
    return table().is_ready(instance_) > 0;
  }

 private:
  // Valid only while library_ holds a value, so the destructor uses it before resetting library_.
  const CorvaneEffectApi& table() const { return library_->api().effect; }

  std::optional<NativePluginSource> plugin_;
  std::optional<LoadedNativePlugin> library_;
  std::unique_ptr<NativeEffectHost> host_;
  SharedEffectHost effect_host_;
  void* instance_;
};

}  // namespace

// Uses a default-constructed host environment.
std::expected<std::unique_ptr<interface::Effect>, std::string> create_native_c_effect(NativePluginSource plugin) {
  return create_native_c_effect(std::move(plugin), host::effect::EffectHostEnv{});
}

std::expected<std::unique_ptr<interface::Effect>, std::string> create_native_c_effect(
    NativePluginSource plugin, host::effect::EffectHostEnv env) {
  auto library = LoadedNativePlugin::load(plugin, abi::PluginKind::Effect);
  if (!library) return std::unexpected(std::move(library).error());
  const CorvaneEffectApi table = library->api().effect;
  if (table.create == nullptr) {
    return std::unexpected(fmt::format("Native effect plugin '{}' has no create function", plugin.id));
  }
  // The clock is copied before env is moved into the EffectHost, so both use the same time source.
  host::effect::Clock clock = env.now;
  auto effect_host = std::make_shared<util::Synchronized<EffectHost>>("effect host mutex", plugin.id,
                                                                       plugin.permissions, std::move(env));
  auto host = std::make_unique<NativeEffectHost>(plugin.id, effect_host, std::move(clock));

  // The callbacks set here all expect the NativeEffectHost as ctx.
  CorvaneHostApi api = library::host_api_for(*host, library->abi_version());
  api.call_json = &effect_call_json;
  api.audio_capture = &effect_audio_capture;
  api.screen_capture = &effect_screen_capture;
  api.album_art = &effect_album_art;

  void* instance = nullptr;
  const std::int32_t status = table.create(&api, &instance);
  // On a failed create, an instance the plug-in still returned is destroyed before the error is
  // returned and the library handle dropped.
  if (auto created = library::status_to_result(status, "native effect create"); !created) {
    if (instance != nullptr && table.destroy != nullptr) table.destroy(instance);
    return std::unexpected(std::move(created).error());
  }
  // A success status with no instance is still refused, since every later call passes instance_ to
  // the plug-in.
  if (instance == nullptr) {
    return std::unexpected(fmt::format("Native effect plugin '{}' returned a null instance", plugin.id));
  }
  return std::make_unique<NativeCEffect>(std::move(plugin), std::move(*library), std::move(host),
                                         std::move(effect_host), instance);
}

}  // namespace native_c
