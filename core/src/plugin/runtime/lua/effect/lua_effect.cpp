/*
 * Runs a Lua effect script in its own interpreter. create builds the interpreter, installs the
 * host globals and the capture states the plug-in's permissions allow, and loads the entry file.
 * It keeps the returned table and a colour buffer userdata as registry references. Each tick
 * points that buffer at the caller's RGB frame, calls on_tick with the time, buffer, width and
 * height, and detaches the buffer afterwards. update_params feeds the host keys to the shared
 * capture states before passing the params to on_params, and on_shutdown runs only if create
 * reached its last step.
 */
#include "plugin/runtime/lua/effect/lua_effect.h"

#include <algorithm>

#include "logging/logging.h"
#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/bootstrap.h"
#include "plugin/runtime/lua/effect/color_buffer.h"
#include "plugin/runtime/lua/effect/host_functions.h"
#include "plugin/runtime/lua/value.h"

namespace lua_effect {
namespace {

// Logging category for this runtime's warnings, such as a failed tick.
constexpr std::string_view log_target = "corvane::plugin::runtime::lua::effect";

// Exact, case-sensitive match against the manifest's permission list, so a permission that differs
// only in case is not granted.
bool has_permission(const LuaEffectSource& source, std::string_view permission) {
  return std::ranges::find(source.permissions, permission) != source.permissions.end();
}

// Calls the function below the top `nargs` values; its results are dropped.
std::expected<void, std::string> call(lua_State* state, int nargs) noexcept {
  // The argument count is everything above the function on the inner stack, so protect must hand
  // over exactly the function plus its nargs arguments, which is why nargs + 1 is passed.
  auto run = [](lua_State* inner) noexcept -> int {
    lua_call(inner, lua_gettop(inner) - 1, 0);
    return 0;
  };
  return lua::protect(state, nargs + 1, 0, run);
}

// Zeroes every byte, so each LED's three channels become off.
void fill_black(std::span<std::uint8_t> frame) { std::ranges::fill(frame, std::uint8_t{0}); }

}  // namespace

LuaEffect::LuaEffect(LuaEffectSource source, host::effect::EffectHostEnv env)
    : source_(std::move(source)), env_(std::move(env)) {}

std::expected<std::unique_ptr<LuaEffect>, std::string> LuaEffect::create(LuaEffectSource source,
                                                                        host::effect::EffectHostEnv env) {
  // Built with new because the constructor is private. On every early return below, this pointer
  // destroys the partial effect, and with buffer_ still empty the destructor skips on_shutdown.
  std::unique_ptr<LuaEffect> effect(new LuaEffect(std::move(source), std::move(env)));
  const LuaEffectSource& meta = effect->source_;

  auto prepared = bootstrap::prepare_lua_runtime(
      {.plugin_id = meta.id, .plugin_dir = meta.plugin_dir, .log_scope = "plugins", .native_section = nullptr});
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  effect->lua_ = std::move(prepared->state);
  lua_State* state = effect->lua_.get();

  // The capture states start empty; each one below is created only when its permission is present,
  // and the effect and the script's functions share the same pointer.
  CaptureStates states{meta.id, effect->env_, std::nullopt, nullptr, nullptr};
  if (has_permission(meta, host::effect::SCREEN_CAPTURE_PERMISSION)) {
    // The ready flag starts false, so is_ready reports not ready until a screen frame is
    // delivered.
    effect->screen_ = ScreenRuntime{std::make_shared<ScreenState>("screen capture state"),
                                    std::make_shared<std::atomic<bool>>(false)};
    states.screen = effect->screen_;
  }
  if (has_permission(meta, host::effect::AUDIO_CAPTURE_PERMISSION)) {
    effect->audio_ = std::make_shared<AudioState>(
        "audio capture state", host::effect::AudioCaptureState{std::nullopt, effect->env_.capture->new_audio_analysis(), {}});
    states.audio = effect->audio_;
  }
  if (has_permission(meta, host::effect::ALBUM_ART_PERMISSION)) {
    effect->album_art_pixels_ = std::make_shared<AlbumArtPixels>("album art pixels");
    states.album_art_pixels = effect->album_art_pixels_;
  }
  if (auto installed = install_host_functions(state, std::move(states)); !installed) {
    return std::unexpected(std::move(installed.error()));
  }

  if (auto loaded = bootstrap::load_plugin_entry(state, meta.entry); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  // Moves the value the entry file left on top of the stack into the registry, so the script's
  // table outlives the stack.
  auto module = lua::RegistryRef::take(state);
  if (!module) return std::unexpected(std::move(module.error()));
  effect->module_ = std::move(*module);

  auto on_init = effect->push_callback("on_init");
  if (!on_init) return std::unexpected(std::move(on_init.error()));
  if (*on_init) {
    // on_init gets no arguments, and its failure aborts creation with the script's error text.
    if (auto called = call(state, 0); !called) return std::unexpected(std::move(called.error()));
  }

  // The buffer is made last, so a non-empty buffer_ marks a fully built effect for the destructor.
  if (auto made = lua::new_userdata<SharedColorBuffer>(state); !made) return std::unexpected(std::move(made.error()));
  auto buffer = lua::RegistryRef::take(state);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  effect->buffer_ = std::move(*buffer);
  return effect;
}

LuaEffect::~LuaEffect() {
  if (audio_) {
    (void)audio_->with_lock([](host::effect::AudioCaptureState& audio) { host::effect::detach_audio_device(audio); });
  }
  // Only a fully built effect (the buffer is made last) runs its script's shutdown.
  if (lua_ && buffer_) {
    // Restores the stack after the callback, whether or not it ran.
    lua::StackGuard guard(lua_.get());
    if (auto on_shutdown = push_callback("on_shutdown"); on_shutdown && *on_shutdown) (void)call(lua_.get(), 0);
  }
  // The references go before the interpreter closes.
  buffer_.reset();
  module_.reset();
}

std::expected<bool, std::string> LuaEffect::push_callback(const char* name) const {
  lua_State* state = lua_.get();
  if (!module_) return std::unexpected(std::string("script table is missing"));
  // Two slots: the module table and the field looked up from it.
  if (!lua_checkstack(state, 2)) return std::unexpected(std::string("stack overflow"));
  module_.push(state);
  auto look_up = [name](lua_State* inner) noexcept -> int {
    // Done in protected mode because reading a field can run a metamethod that raises. The table
    // at index 1 is consumed and only the field is returned.
    lua_getfield(inner, 1, name);
    return 1;
  };
  if (auto found = lua::protect(state, 1, 1, look_up); !found) return std::unexpected(std::move(found.error()));
  switch (lua_type(state, -1)) {
    case LUA_TFUNCTION:
      return true;
    case LUA_TNIL:
      lua_pop(state, 1);
      return false;
    default: {
      std::string cause = lua::conversion_cause(state, -1, "function");
      lua_pop(state, 1);
      return std::unexpected(std::move(cause));
    }
  }
}

void LuaEffect::detach_frame() {
  lua_State* state = lua_.get();
  lua::StackGuard guard(state);
  buffer_.push(state);
  if (auto borrowed = lua::borrow<SharedColorBuffer>(state, -1, lua::Use::Exclusive)) (*borrowed)->detach();
}

void LuaEffect::tick(interface::ElapsedTime elapsed, std::span<std::uint8_t> rgb) {
  lua_State* state = lua_.get();
  lua::StackGuard guard(state);
  auto on_tick = push_callback("on_tick");
  if (!on_tick || !*on_tick) {
    fill_black(rgb);
    return;
  }
  // Three bytes per LED. For a 90-byte frame and no resize, this gives 30 LEDs, drawn as a 30 by 1
  // strip.
  const std::uint64_t leds = rgb.size() / 3;
  const std::uint64_t width = width_ != 0 ? width_ : leds;
  const std::uint64_t height = height_ != 0 ? height_ : 1;
  // For example, 2 s and 500,000,000 ns give t = 2.5.
  const float t = static_cast<float>(elapsed.seconds) + static_cast<float>(elapsed.nanos) / 1'000'000'000.0f;

  // Room for the four arguments plus the temporary buffer push, above the on_tick function already
  // on the stack.
  if (!lua_checkstack(state, 5)) {
    fill_black(rgb);
    return;
  }
  {
    buffer_.push(state);
    // The exclusive borrow is held only inside this block, before the script gets the buffer as an
    // argument.
    auto borrowed = lua::borrow<SharedColorBuffer>(state, -1, lua::Use::Exclusive);
    lua_pop(state, 1);
    if (!borrowed) {
      fill_black(rgb);
      return;
    }
    (*borrowed)->attach(rgb);
  }
  lua_pushnumber(state, static_cast<lua_Number>(t));
  buffer_.push(state);
  lua_pushinteger(state, static_cast<lua_Integer>(width));
  lua_pushinteger(state, static_cast<lua_Integer>(height));
  const auto called = call(state, 4);
  // Runs even after a failed call, so the buffer never keeps pointing at this frame once tick
  // returns.
  detach_frame();
  if (!called) {
    logging::warn(log_target, "lua effect tick failed", {{"plugin", source_.id}, {"err", called.error()}});
    // Overwrites anything the script wrote before failing.
    fill_black(rgb);
  }
}

void LuaEffect::resize(std::uint64_t width, std::uint64_t height) {
  width_ = width;
  height_ = height;
}

void LuaEffect::update_params(nlohmann::json params) {
  using namespace host::effect;
  if (!params.is_object()) return;
  const auto screen_index = take_param(params, SCREEN_INDEX_KEY);
  const auto screen_region = take_param(params, SCREEN_REGION_KEY);
  const auto audio_device = take_param(params, AUDIO_DEVICE_INDEX_KEY);
  const auto audio_settings = take_param(params, AUDIO_SETTINGS_KEY);
  if (screen_) {
    if (screen_index) {
      (void)screen_->state->with_lock([&](ScreenCaptureState& state) {
        // Choosing another display clears ready, so is_ready stays false until that display
        // delivers a frame.
        if (select_screen_display(state, *env_.capture, *screen_index)) screen_->ready->store(false);
      });
    }
    if (screen_region) {
      (void)screen_->state->with_lock([&](ScreenCaptureState& state) { select_screen_region(state, *screen_region); });
    }
  }
  if (audio_) {
    if (audio_device) {
      (void)audio_->with_lock([&](AudioCaptureState& audio) { select_audio_device(audio, source_.id, *audio_device); });
    }
    if (audio_settings) {
      (void)audio_->with_lock([&](AudioCaptureState& audio) { apply_audio_settings(audio, *audio_settings); });
    }
  }

  lua_State* state = lua_.get();
  lua::StackGuard guard(state);
  auto on_params = push_callback("on_params");
  if (!on_params || !*on_params) return;
  const auto& members = params.get_ref<const nlohmann::json::object_t&>();
  auto build = [&members](lua_State* inner) noexcept -> int {
    // The member count is only a size hint, capped at 1 << 24 so it fits in an int.
    lua_createtable(inner, 0, static_cast<int>(std::min<std::size_t>(members.size(), 1 << 24)));
    // Ascending key order; a null member leaves no entry.
    for (auto it = members.begin(); it != members.end(); ++it) {
      lua_pushlstring(inner, it->first.data(), it->first.size());
      value::push_json(inner, it->second);
      // A raw set, so no metamethod on the new table runs while it is filled.
      lua_rawset(inner, -3);
    }
    return 1;
  };
  // If building the table fails, on_params is not called. Its own failure is ignored.
  if (!lua::protect(state, 0, 1, build)) return;
  (void)call(state, 1);
}

// An effect without the screen permission is always ready.
bool LuaEffect::is_ready() const { return !screen_ || screen_->ready->load(); }

std::expected<std::unique_ptr<interface::Effect>, std::string> create_lua_effect(LuaEffectSource source,
                                                                                 host::effect::EffectHostEnv env) {
  auto effect = LuaEffect::create(std::move(source), std::move(env));
  if (!effect) return std::unexpected(std::move(effect.error()));
  // Hands ownership over as the generic effect interface.
  return std::unique_ptr<interface::Effect>(std::move(*effect));
}

}  // namespace lua_effect
