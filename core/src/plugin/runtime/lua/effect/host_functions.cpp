/*
 * Installs the globals an effect script sees: print, host with log and hsv_to_rgb, and the screen,
 * audio and media tables when their capture states are given. The capture functions share one
 * CaptureContext userdata, bound as their first upvalue, which holds the capture states handed in.
 * Each capture copies its data while holding the matching state's lock and builds the Lua tables
 * only afterwards through a Pusher, so no table is built under those locks. A missing frame, audio
 * device or album art gives nil rather than an error.
 */
#include "plugin/runtime/lua/effect/host_functions.h"

#include <algorithm>
#include <array>
#include <span>

#include "logging/logging.h"
#include "plugin/host/effect/hsv.h"
#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/value.h"

namespace lua_effect {
namespace {

constexpr std::string_view log_target = "corvane::plugin::runtime::lua::effect";

// The capture states, kept alive by the interpreter for as long as its functions may run.
struct CaptureContext {
  static constexpr const char* lua_name = "EffectCaptureContext";
  static std::span<const lua::Method> lua_methods() { return {}; }
  CaptureStates states;
};

CaptureContext& context(lua_State* state) noexcept {
  // Every capture function is created with the context as its first upvalue.
  return *lua::to_userdata<CaptureContext>(state, lua_upvalueindex(1));
}

lua::Outcome print(lua_State* state) noexcept {
  const std::string message = value::stringify_lua_args(state, 1, lua_gettop(state));
  logging::info(log_target, "lua print", {{"plugin", lua::upvalue_text(state)}, {"msg", message}});
  return lua::results();
}

lua::Outcome log(lua_State* state, lua::Text message) noexcept {
  logging::info(log_target, "plugin log", {{"plugin", lua::upvalue_text(state)}, {"msg", message.value}});
  return lua::results();
}

// Returns the packed colour as three integers, low byte first, each 0..255.
lua::Outcome hsv_to_rgb(lua_State*, lua::F32 h, lua::F32 s, lua::F32 v) noexcept {
  const std::uint32_t packed = host::effect::hsv_to_rgb(h.value, s.value, v.value);
  return lua::results(static_cast<lua_Integer>(packed & 0xFF), static_cast<lua_Integer>(packed >> 8 & 0xFF),
                      static_cast<lua_Integer>(packed >> 16 & 0xFF));
}

lua::Outcome list_displays(lua_State* state) noexcept {
  // A failure of the display listing becomes the function's error result.
  auto displays = context(state).states.env.capture->list_displays();
  if (!displays) return std::unexpected(std::move(displays.error()));
  // The list is moved into the Pusher, which builds an array, numbered from 1, of tables with
  // index, name, width, height and is_hdr.
  return lua::results(lua::Pusher([displays = std::move(*displays)](lua_State* inner) noexcept -> int {
    lua_createtable(inner, static_cast<int>(displays.size()), 0);
    lua_Integer position = 1;
    for (const auto& display : displays) {
      lua_createtable(inner, 0, 5);
      lua_pushinteger(inner, static_cast<lua_Integer>(display.index));
      lua_setfield(inner, -2, "index");
      lua_pushlstring(inner, display.name.data(), display.name.size());
      lua_setfield(inner, -2, "name");
      lua_pushinteger(inner, display.width);
      lua_setfield(inner, -2, "width");
      lua_pushinteger(inner, display.height);
      lua_setfield(inner, -2, "height");
      lua_pushboolean(inner, display.is_hdr ? 1 : 0);
      lua_setfield(inner, -2, "is_hdr");
      lua_rawseti(inner, -2, position++);
    }
    return 1;
  }));
}

// Grid sizes: each at least 1, and within the cell limit, else the argument error "out of range"
// of the argument that crosses it.
std::expected<std::pair<std::size_t, std::size_t>, std::string> grid_size(lua_State* state, lua::U64 width,
                                                                          lua::U64 height) {
  const auto fits = [](std::uint64_t cells) { return cells <= host::effect::MAX_CAPTURE_CELLS; };
  // Zero sizes are raised to 1, so width 0 and height 0 ask for a 1 by 1 grid.
  const std::uint64_t w = std::max<std::uint64_t>(width.value, 1);
  const std::uint64_t h = std::max<std::uint64_t>(height.value, 1);
  if (!fits(w)) {
    return std::unexpected(lua::detail::function_argument_error(1, lua::conversion_cause(state, 1, "u64", "out of range")));
  }
  // The cell count uses saturating multiplication, so a huge width times height cannot wrap round
  // under the limit; that case blames argument 2.
  if (!fits(h) || !fits(host::effect::saturating_cells(w, h))) {
    return std::unexpected(lua::detail::function_argument_error(2, lua::conversion_cause(state, 2, "u64", "out of range")));
  }
  return std::pair{static_cast<std::size_t>(w), static_cast<std::size_t>(h)};
}

// {width, height, pixels} from a copy of the cells, taken under the state's lock and pushed after
// it is released.
lua::Outcome grid_result(std::size_t width, std::size_t height, std::vector<std::uint64_t> cells) {
  return lua::results(lua::Pusher([width, height, cells = std::move(cells)](lua_State* inner) noexcept -> int {
    lua_createtable(inner, 0, 3);
    lua_pushinteger(inner, static_cast<lua_Integer>(width));
    lua_setfield(inner, -2, "width");
    lua_pushinteger(inner, static_cast<lua_Integer>(height));
    lua_setfield(inner, -2, "height");
    // The size hint is capped at 2^24 for the int cast; the loop still pushes every cell.
    lua_createtable(inner, static_cast<int>(std::min<std::size_t>(cells.size(), 1 << 24)), 0);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      lua_pushinteger(inner, static_cast<lua_Integer>(cells[i]));
      lua_rawseti(inner, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(inner, -2, "pixels");
    return 1;
  }));
}

lua::Outcome screen_capture(lua_State* state, lua::U64 width, lua::U64 height) noexcept {
  const auto size = grid_size(state, width, height);
  if (!size) return std::unexpected(size.error());
  CaptureContext& ctx = context(state);
  const ScreenRuntime& screen = *ctx.states.screen;
  std::optional<std::vector<std::uint64_t>> grid;
  // The capture runs with the screen state locked; only on a Frame is the pixel grid copied out.
  const auto captured = screen.state->with_lock([&](host::effect::ScreenCaptureState& s) {
    auto result = host::effect::capture_screen_grid(s, *ctx.states.env.capture, ctx.states.env.now(), size->first,
                                                    size->second, screen::OutsidePixel::Zero);
    using host::effect::ScreenGridStatus;
    switch (result.status) {
      case ScreenGridStatus::SubscribeFailed:
        logging::error(log_target, "failed to initialize screen subscription",
                       {{"plugin", ctx.states.plugin_id}, {"display_index", s.display_index}, {"err", result.error}});
        break;
      case ScreenGridStatus::CaptureFailed:
        logging::warn(log_target, "screen capture error", {{"plugin", ctx.states.plugin_id}, {"err", result.error}});
        break;
      case ScreenGridStatus::Frame:
        grid = s.pixels;
        break;
      case ScreenGridStatus::NoFrame:
      case ScreenGridStatus::Paused:
        break;
    }
    // ready is true only after a captured frame; subscription or capture failures, no frame and
    // pause all clear it.
    screen.ready->store(result.status == ScreenGridStatus::Frame);
  });
  // A poisoned lock: nil, and `ready` keeps its value.
  if (!captured || !grid) return lua::results(lua::Nil{});
  return grid_result(size->first, size->second, std::move(*grid));
}

lua::Outcome audio_capture(lua_State* state, lua::I64 average_size) noexcept {
  // Averaging sizes below 1 are raised to 1.
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(average_size.value, 1));
  CaptureContext& ctx = context(state);
  std::optional<float> amplitude;
  std::vector<float> bins;
  (void)ctx.states.audio->with_lock([&](host::effect::AudioCaptureState& audio) {
    // Without an attached audio device amplitude stays empty and the function returns nil.
    if (!audio.attached_device) return;
    amplitude = audio.analysis->analyse(ctx.states.plugin_id, *audio.attached_device, size, audio.bins);
    // bins are copied only when analysis produced an amplitude; a lock failure also leaves
    // amplitude empty and gives nil.
    if (amplitude) bins = audio.bins;
  });
  if (!amplitude) return lua::results(lua::Nil{});
  return lua::results(lua::Pusher([amplitude = *amplitude, bins = std::move(bins)](lua_State* inner) noexcept -> int {
    lua_createtable(inner, 0, 2);
    lua_pushnumber(inner, static_cast<lua_Number>(amplitude));
    lua_setfield(inner, -2, "amplitude");
    lua_createtable(inner, static_cast<int>(bins.size()), 0);
    for (std::size_t i = 0; i < bins.size(); ++i) {
      lua_pushnumber(inner, static_cast<lua_Number>(bins[i]));
      lua_rawseti(inner, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(inner, -2, "bins");
    return 1;
  }));
}

lua::Outcome album_art(lua_State* state, lua::U64 width, lua::U64 height) noexcept {
  const auto size = grid_size(state, width, height);
  if (!size) return std::unexpected(size.error());
  CaptureContext& ctx = context(state);
  std::optional<std::vector<std::uint64_t>> grid;
  (void)ctx.states.album_art_pixels->with_lock([&](std::vector<std::uint64_t>& pixels) {
    const auto art = ctx.states.env.capture->cached_art();
    // No cached art gives nil; otherwise the art is sampled into the shared buffer and copied out.
    if (!art) return;
    host::effect::sample_album_art(*art, size->first, size->second, pixels, screen::OutsidePixel::Zero);
    grid = pixels;
  });
  if (!grid) return lua::results(lua::Nil{});
  return grid_result(size->first, size->second, std::move(*grid));
}

}  // namespace

std::expected<void, std::string> install_host_functions(lua_State* state, CaptureStates states) noexcept {
  // The presence flags and the plug-in id are read before states is moved into the userdata.
  const bool screen = states.screen.has_value();
  const bool audio = states.audio != nullptr;
  const bool media = states.album_art_pixels != nullptr;
  std::string plugin_id = states.plugin_id;
  // The new userdata goes on the stack and becomes argument 1 of the protected install call.
  if (auto made = lua::new_userdata<CaptureContext>(state, CaptureContext{std::move(states)}); !made) return made;

  auto install = [&](lua_State* inner) noexcept -> int {
    // The context is argument 1.
    lua_pushlstring(inner, plugin_id.data(), plugin_id.size());
    // print and log get the plug-in id as their upvalue; hsv_to_rgb gets none.
    lua_pushcclosure(inner, lua::raw_function<&print>(), 1);
    lua_setglobal(inner, "print");

    lua_createtable(inner, 0, 2);
    lua_pushlstring(inner, plugin_id.data(), plugin_id.size());
    lua_pushcclosure(inner, lua::function<&log>(), 1);
    lua_setfield(inner, -2, "log");
    lua_pushcfunction(inner, lua::function<&hsv_to_rgb>());
    lua_setfield(inner, -2, "hsv_to_rgb");
    lua_setglobal(inner, "host");

    const auto table = [inner](const char* global, std::initializer_list<std::pair<const char*, lua_CFunction>> fns) {
      lua_createtable(inner, 0, static_cast<int>(fns.size()));
      for (const auto& [name, fn] : fns) {
        // Each capture function gets the context as its upvalue, which keeps the userdata alive
        // after the protected call drops it from the stack.
        lua_pushvalue(inner, 1);
        lua_pushcclosure(inner, fn, 1);
        lua_setfield(inner, -2, name);
      }
      lua_setglobal(inner, global);
    };
    // A table is created only for a capture that was provided, so a script can test whether
    // screen, audio or media exists.
    if (screen) {
      table("screen", {{"list_displays", lua::raw_function<&list_displays>()},
                       {"capture", lua::function<&screen_capture>()}});
    }
    if (audio) table("audio", {{"capture", lua::function<&audio_capture>()}});
    if (media) table("media", {{"album_art", lua::function<&album_art>()}});
    return 0;
  };
  // Running the whole install protected turns allocation errors in the Lua API into an error
  // result.
  return lua::protect(state, 1, 0, install);
}

}  // namespace lua_effect
