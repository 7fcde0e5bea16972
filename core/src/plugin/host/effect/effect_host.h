#pragma once

// The services one native effect reaches through its host callbacks: the screen and the media
// artwork sampled into colour grids, the audio spectrum, the display list and the colour
// conversion, each checked against the plug-in's permissions. The effect runner selects what is
// captured (display, region, audio device and settings) through reserved parameter keys, which
// never reach the plug-in.
//
// An EffectHost is not thread-safe: its owner keeps it behind one lock, held for each whole call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "plugin/host/effect/capture_state.h"
#include "resource/capture/capture_services.h"

namespace host::effect {

using screen::sample_bgra_grid;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Where an effect host gets its capture data and its time from.
struct EffectHostEnv {
  std::shared_ptr<resource::capture::CaptureServices> capture = resource::capture::process_capture_services();
  Clock now = [] { return std::chrono::steady_clock::now(); };
};

inline constexpr std::string_view SCREEN_CAPTURE_PERMISSION = "screen:capture";
inline constexpr std::string_view AUDIO_CAPTURE_PERMISSION = "audio:capture";
inline constexpr std::string_view ALBUM_ART_PERMISSION = "media:album_art";

class EffectHost {
 public:
  EffectHost(std::string plugin_id, std::vector<std::string> permissions, EffectHostEnv env = {});
  EffectHost(const EffectHost&) = delete;
  EffectHost& operator=(const EffectHost&) = delete;

  // Applies and removes "__screen_index", "__screen_region", "__audio_device_index" and
  // "__audio_settings"; malformed values and those the permissions do not cover are dropped.
  void update_runtime_params(nlohmann::json& params);

  // One JSON method (screen.list_displays, screen.capture, audio.capture, media.album_art,
  // hsv_to_rgb and their aliases); reply objects have sorted keys.
  std::expected<nlohmann::json, std::string> call_json(std::string_view method, const nlohmann::json& args);

  // The grid as 3 bytes R, G, B per cell: its cell count, nothing (out emptied) or an error text.
  std::expected<std::optional<std::size_t>, std::string> capture_screen_rgb_into(std::size_t width, std::size_t height,
                                                                                std::vector<std::uint8_t>& out);
  std::expected<std::optional<std::size_t>, std::string> capture_album_art_rgb_into(std::size_t width,
                                                                                   std::size_t height,
                                                                                   std::vector<std::uint8_t>& out);
  // The spectrum bins (averaging size `bins`, 0 = the settings') and the amplitude; nothing (out
  // emptied) without an attached device or data.
  std::expected<std::optional<float>, std::string> capture_audio_bins_into(std::size_t bins, std::vector<float>& out);

  // {"height", "pixels", "width"} or null.
  std::expected<nlohmann::json, std::string> capture_screen(std::size_t width, std::size_t height);
  std::expected<nlohmann::json, std::string> capture_album_art(std::size_t width, std::size_t height);

  // Fill the grids: their cell count, or nothing when there is no frame or artwork.
  std::expected<std::optional<std::size_t>, std::string> capture_screen_grid(std::size_t width, std::size_t height);
  std::expected<std::optional<std::size_t>, std::string> capture_album_art_grid(std::size_t width, std::size_t height);

  bool has_permission(std::string_view permission) const;
  // Whether the latest screen capture had a frame.
  bool frame_available() const { return frame_available_; }
  std::optional<std::size_t> attached_audio_device() const;
  // Releases the audio capture, when one is attached.
  void detach_audio();

  const std::string& plugin_id() const { return plugin_id_; }
  std::size_t display_index() const { return screen_.display_index; }
  const api::dto::ScreenRegion& screen_region() const { return screen_.region; }

 private:
  std::expected<std::optional<float>, std::string> analyse_audio(std::optional<std::size_t> average_size,
                                                                 std::vector<float>& out);
  std::expected<nlohmann::json, std::string> list_displays();
  std::expected<nlohmann::json, std::string> capture_audio_json(const nlohmann::json& args);
  std::expected<void, std::string> require(std::string_view permission) const;

  EffectHostEnv env_;
  ScreenCaptureState screen_;
  AudioCaptureState audio_;
  std::string plugin_id_;
  std::vector<std::string> permissions_;
  std::vector<std::uint64_t> album_grid_;
  bool frame_available_ = false;
};

}  // namespace host::effect
