#pragma once

// An effect plug-in written in Lua: one interpreter per effect instance, driven on its device's
// render thread. The script's entry file returns a table whose optional "on_init", "on_tick",
// "on_params" and "on_shutdown" are looked up each time they are needed. The script sees `print`,
// `host` (log, hsv_to_rgb) and, by manifest permission, `screen`, `audio` and `media`.
//
// The capture states are shared between the effect and the functions inside its interpreter, each
// behind its own lock. Lock order: an effect state's lock, then the capture service's own lock; no
// script runs while any of them is held.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/effect.h"
#include "plugin/host/effect/capture_state.h"
#include "plugin/host/effect/effect_host.h"
#include "plugin/runtime/lua/state.h"
#include "util/synchronized.h"

namespace lua_effect {

// What a Lua effect needs of its plug-in's registry entry.
struct LuaEffectSource {
  std::string id;
  std::string name;
  std::vector<std::string> permissions;  // exact, case-sensitive texts
  std::filesystem::path plugin_dir;
  std::filesystem::path entry;
};

using ScreenRuntimeState = host::effect::ScreenCaptureState;
using AudioRuntimeState = host::effect::AudioCaptureState;
using ScreenState = util::Synchronized<ScreenRuntimeState>;
using AudioState = util::Synchronized<AudioRuntimeState>;
using AlbumArtPixels = util::Synchronized<std::vector<std::uint64_t>>;

struct ScreenRuntime {
  std::shared_ptr<ScreenState> state;
  // Whether the latest screen capture delivered a frame.
  std::shared_ptr<std::atomic<bool>> ready;
};

class LuaEffect final : public interface::Effect {
 public:
  // Builds the interpreter, its globals by permission, runs the entry file and "on_init", and
  // creates the colour buffer. Any failure gives its text and keeps nothing.
  static std::expected<std::unique_ptr<LuaEffect>, std::string> create(LuaEffectSource source,
                                                                        host::effect::EffectHostEnv env = {});
  // Detaches the audio device, then runs "on_shutdown" (its failure is ignored).
  ~LuaEffect() override;

  std::string id() const override { return source_.id; }
  std::string name() const override { return source_.name; }
  void tick(interface::ElapsedTime elapsed, std::span<std::uint8_t> rgb) override;
  void resize(std::uint64_t width, std::uint64_t height) override;
  void update_params(nlohmann::json params) override;
  bool is_ready() const override;

 private:
  explicit LuaEffect(LuaEffectSource source, host::effect::EffectHostEnv env);

  // Pushes the script's callback: true when it is a function, false (nothing pushed) when nil;
  // an error text when the look-up fails or the field holds something else.
  std::expected<bool, std::string> push_callback(const char* name) const;
  // Detaches the buffer from the frame; failures are ignored.
  void detach_frame();

  LuaEffectSource source_;
  host::effect::EffectHostEnv env_;
  std::optional<ScreenRuntime> screen_;
  std::shared_ptr<AudioState> audio_;
  std::shared_ptr<AlbumArtPixels> album_art_pixels_;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  // Declared last: the references are released before the interpreter closes.
  lua::State lua_;
  lua::RegistryRef module_;
  lua::RegistryRef buffer_;
};

// The factory of the Lua effect runtime.
std::expected<std::unique_ptr<interface::Effect>, std::string> create_lua_effect(
    LuaEffectSource source, host::effect::EffectHostEnv env = {});

}  // namespace lua_effect
