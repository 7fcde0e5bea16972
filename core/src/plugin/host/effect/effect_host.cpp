/*
 * Host API for native effect plug-ins, built on the shared capture helpers. update_runtime_params
 * strips the runner's reserved keys from each parameter update and applies them only with the
 * matching permission. call_json maps method names to permission-checked display, screen, audio
 * and album-art calls that answer in JSON, plus a colour conversion. The *_into methods return the
 * same grids and audio bins as raw buffers. Screen and album-art captures share one path: a zero
 * cell count gives none, the count is checked against MAX_CAPTURE_CELLS, and the grid is filled
 * into screen_.pixels or album_grid_. The result is the cell count, none or an error text, and
 * frame_available_ follows the latest screen status.
 */
#include "plugin/host/effect/effect_host.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "plugin/host/effect/hsv.h"
#include "record/record.h"

namespace host::effect {

namespace {

using Grid = std::expected<std::optional<std::size_t>, std::string>;

std::expected<void, std::string> check_grid_limit(std::size_t width, std::size_t height, std::size_t cells) {
  // Takes the saturated count, so an overflowing product is refused too; 5000 x 4000 = 20,000,000
  // cells exceeds 4096 x 4096 = 16,777,216.
  if (cells <= MAX_CAPTURE_CELLS) return {};
  return std::unexpected(
      fmt::format("capture grid of {} x {} cells is larger than the limit of 4096 x 4096 cells", width, height));
}

std::expected<std::size_t, std::string> grid_dimension(const nlohmann::json& args, const char* key) {
  if (args.is_object()) {
    if (const auto found = args.find(key); found != args.end()) {
      if (const auto value = non_negative_integer(*found)) {
        // Clamped to size_t for platforms where it is narrower than 64 bits; a negative,
        // fractional or non-number value is reported as missing, like an absent key.
        return static_cast<std::size_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::size_t>::max()));
      }
    }
  }
  return std::unexpected(fmt::format("missing numeric field '{}'", key));
}

std::expected<float, std::string> number_field(const nlohmann::json& args, const char* key) {
  if (args.is_object()) {
    // Any JSON number, integer or floating, is converted to float; a string such as "1" counts as
    // missing.
    if (const auto found = args.find(key); found != args.end() && found->is_number()) return found->get<float>();
  }
  return std::unexpected(fmt::format("missing numeric field '{}'", key));
}

nlohmann::json grid_json(std::size_t width, std::size_t height, const std::vector<std::uint64_t>& grid) {
  nlohmann::json pixels = nlohmann::json::array();
  // Reserving the array's storage avoids regrowth for large grids; each cell goes out as its
  // 0xRRGGBB integer.
  pixels.get_ref<nlohmann::json::array_t&>().reserve(grid.size());
  for (const std::uint64_t cell : grid) pixels.push_back(cell);
  return nlohmann::json{{"width", width}, {"height", height}, {"pixels", std::move(pixels)}};
}

// A capture's grid as 3 bytes R, G, B per cell in `out`; out emptied when there is none.
Grid grid_to_rgb(Grid captured, const std::vector<std::uint64_t>& grid, std::vector<std::uint8_t>& out) {
  // Errors and the none case pass through unchanged; for none, out is emptied so it never holds a
  // stale grid after the call.
  if (!captured) return captured;
  if (!*captured) {
    out.clear();
    return captured;
  }
  const std::size_t cells = **captured;
  // The count comes from a capture that resized the grid to the same width x height, so grid[i]
  // stays in range.
  out.resize(cells * 3);
  // Unpacks each 0xRRGGBB cell; 0x336699 becomes the bytes 0x33, 0x66, 0x99.
  for (std::size_t i = 0; i < cells; ++i) {
    out[i * 3] = static_cast<std::uint8_t>(grid[i] >> 16 & 0xFF);
    out[i * 3 + 1] = static_cast<std::uint8_t>(grid[i] >> 8 & 0xFF);
    out[i * 3 + 2] = static_cast<std::uint8_t>(grid[i] & 0xFF);
  }
  return captured;
}

// The audio argument: the number itself, else the first present of the averaging keys; used only
// above 0, fractions rounded down.
std::optional<std::size_t> requested_average_size(const nlohmann::json& args) {
  const nlohmann::json* value = nullptr;
  // A bare number is the size itself; in an object the first key found is used, even if its value
  // is not a number, which then gives none.
  if (args.is_number()) {
    value = &args;
  } else if (args.is_object()) {
    for (const char* key : {"avg_size", "avgSize", "averageSize"}) {
      if (const auto found = args.find(key); found != args.end()) {
        value = &*found;
        break;
      }
    }
  }
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = std::floor(value->get<double>());
  // Rounding down comes first, so 2.7 gives 2 and 0.9 gives none; the negated comparison also
  // refuses NaN.
  if (!(number >= 1.0)) return std::nullopt;
  // Values at or beyond SIZE_MAX as a double saturate instead of overflowing the cast.
  return number >= static_cast<double>(std::numeric_limits<std::size_t>::max())
             ? std::numeric_limits<std::size_t>::max()
             : static_cast<std::size_t>(number);
}

}  // namespace

EffectHost::EffectHost(std::string plugin_id, std::vector<std::string> permissions, EffectHostEnv env)
    : env_(std::move(env)), plugin_id_(std::move(plugin_id)), permissions_(std::move(permissions)) {
  // env_.capture must point to the capture services here; the analysis made now serves every later
  // audio call of this host.
  audio_.analysis = env_.capture->new_audio_analysis();
}

bool EffectHost::has_permission(std::string_view permission) const {
  // An exact string match against the permissions given at construction.
  return std::find(permissions_.begin(), permissions_.end(), permission) != permissions_.end();
}

std::expected<void, std::string> EffectHost::require(std::string_view permission) const {
  if (has_permission(permission)) return {};
  return std::unexpected(fmt::format("missing {} permission", permission));
}

std::optional<std::size_t> EffectHost::attached_audio_device() const { return audio_.attached_device; }

void EffectHost::detach_audio() { detach_audio_device(audio_); }

void EffectHost::update_runtime_params(nlohmann::json& params) {
  // Non-object params are left untouched, reserved keys included.
  if (!params.is_object()) return;
  const bool screen = has_permission(SCREEN_CAPTURE_PERMISSION);
  // The key is removed even without the permission, so the plug-in never sees it, but it takes
  // effect only when screen capture is allowed.
  if (const auto index = take_param(params, SCREEN_INDEX_KEY); index && screen) {
    // A display change clears frame_available_ until a later capture samples a frame.
    if (select_screen_display(screen_, *env_.capture, *index)) frame_available_ = false;
  }
  if (const auto region = take_param(params, SCREEN_REGION_KEY); region && screen) select_screen_region(screen_, *region);

  const bool audio = has_permission(AUDIO_CAPTURE_PERMISSION);
  // The audio keys are likewise always removed and applied only with audio capture permission.
  if (const auto device = take_param(params, AUDIO_DEVICE_INDEX_KEY); device && audio) {
    select_audio_device(audio_, plugin_id_, *device);
  }
  if (const auto settings = take_param(params, AUDIO_SETTINGS_KEY); settings && audio) {
    apply_audio_settings(audio_, *settings);
  }
}

Grid EffectHost::capture_screen_grid(std::size_t width, std::size_t height) {
  const std::size_t cells = saturating_cells(width, height);
  // A zero width or height means no cells and is answered as none before any limit check or
  // capture.
  if (cells == 0) return std::nullopt;
  if (auto limit = check_grid_limit(width, height, cells); !limit) return std::unexpected(limit.error());
  auto result = host::effect::capture_screen_grid(screen_, *env_.capture, env_.now(), width, height,
                                                  screen::OutsidePixel::Keep);
  // Only a sampled frame sets the flag; every other status, a pause included, clears it.
  frame_available_ = result.status == ScreenGridStatus::Frame;
  switch (result.status) {
    case ScreenGridStatus::Frame:
      return cells;
    case ScreenGridStatus::NoFrame:
    case ScreenGridStatus::Paused:
      // Waiting for the first frame and the retry pause are not errors; the caller just gets none.
      return std::nullopt;
    case ScreenGridStatus::SubscribeFailed:
    case ScreenGridStatus::CaptureFailed:
      break;
  }
  // Both failure statuses carry the error text produced by capture_screen_grid.
  return std::unexpected(std::move(result.error));
}

Grid EffectHost::capture_album_art_grid(std::size_t width, std::size_t height) {
  const std::size_t cells = saturating_cells(width, height);
  if (cells == 0) return std::nullopt;
  if (auto limit = check_grid_limit(width, height, cells); !limit) return std::unexpected(limit.error());
  const auto art = env_.capture->cached_art();
  // Without cached artwork the result is none, and album_grid_ keeps its last sampling.
  if (!art) return std::nullopt;
  sample_album_art(*art, width, height, album_grid_, screen::OutsidePixel::Keep);
  return cells;
}

std::expected<nlohmann::json, std::string> EffectHost::capture_screen(std::size_t width, std::size_t height) {
  const auto grid = capture_screen_grid(width, height);
  if (!grid) return std::unexpected(grid.error());
  // None becomes JSON null; otherwise width, height and the flat pixel array.
  if (!*grid) return nullptr;
  return grid_json(width, height, screen_.pixels);
}

std::expected<nlohmann::json, std::string> EffectHost::capture_album_art(std::size_t width, std::size_t height) {
  const auto grid = capture_album_art_grid(width, height);
  if (!grid) return std::unexpected(grid.error());
  if (!*grid) return nullptr;
  return grid_json(width, height, album_grid_);
}

std::expected<std::optional<std::size_t>, std::string> EffectHost::capture_screen_rgb_into(
    std::size_t width, std::size_t height, std::vector<std::uint8_t>& out) {
  // The permission is checked here, whereas the JSON capture_screen relies on call_json for it.
  if (auto allowed = require(SCREEN_CAPTURE_PERMISSION); !allowed) return std::unexpected(allowed.error());
  return grid_to_rgb(capture_screen_grid(width, height), screen_.pixels, out);
}

std::expected<std::optional<std::size_t>, std::string> EffectHost::capture_album_art_rgb_into(
    std::size_t width, std::size_t height, std::vector<std::uint8_t>& out) {
  if (auto allowed = require(ALBUM_ART_PERMISSION); !allowed) return std::unexpected(allowed.error());
  return grid_to_rgb(capture_album_art_grid(width, height), album_grid_, out);
}

std::expected<std::optional<float>, std::string> EffectHost::analyse_audio(std::optional<std::size_t> average_size,
                                                                           std::vector<float>& out) {
  // With nothing attached, or when the analysis result tests false, out is cleared and none is
  // returned.
  if (audio_.attached_device) {
    if (auto amplitude = audio_.analysis->analyse(plugin_id_, *audio_.attached_device, average_size, out)) {
      return amplitude;
    }
  }
  out.clear();
  return std::nullopt;
}

std::expected<std::optional<float>, std::string> EffectHost::capture_audio_bins_into(std::size_t bins,
                                                                                    std::vector<float>& out) {
  if (auto allowed = require(AUDIO_CAPTURE_PERMISSION); !allowed) return std::unexpected(allowed.error());
  // A bin count of 0 passes no averaging size.
  return analyse_audio(bins == 0 ? std::nullopt : std::optional(bins), out);
}

std::expected<nlohmann::json, std::string> EffectHost::list_displays() {
  auto displays = env_.capture->list_displays();
  if (!displays) return std::unexpected(displays.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& display : *displays) {
    list.push_back({{"index", display.index},
                    {"name", display.name},
                    {"width", display.width},
                    {"height", display.height},
                    {"is_hdr", display.is_hdr}});
  }
  return list;
}

std::expected<nlohmann::json, std::string> EffectHost::capture_audio_json(const nlohmann::json& args) {
  std::vector<float> bins;
  const auto amplitude = analyse_audio(requested_average_size(args), bins);
  if (!amplitude) return std::unexpected(amplitude.error());
  if (!*amplitude) return nullptr;
  // A none amplitude, as when no device is attached, becomes JSON null.
  return nlohmann::json{{"amplitude", **amplitude}, {"bins", bins}};
}

std::expected<nlohmann::json, std::string> EffectHost::call_json(std::string_view method, const nlohmann::json& args) {
  // Both dimensions must be non-negative integers; a 0 is raised to 1, so width 0 and height 5
  // capture a 1 x 5 grid.
  const auto grid_args = [&]() -> std::expected<std::pair<std::size_t, std::size_t>, std::string> {
    auto width = grid_dimension(args, "width");
    if (!width) return std::unexpected(width.error());
    auto height = grid_dimension(args, "height");
    if (!height) return std::unexpected(height.error());
    return std::pair{std::max<std::size_t>(*width, 1), std::max<std::size_t>(*height, 1)};
  };

  // Each method answers to two names, and the permission is checked before any argument, so a
  // missing permission is reported even for bad arguments.
  if (method == "screen.list_displays" || method == "list_displays") {
    if (auto allowed = require(SCREEN_CAPTURE_PERMISSION); !allowed) return std::unexpected(allowed.error());
    return list_displays();
  }
  if (method == "screen.capture" || method == "capture_screen") {
    if (auto allowed = require(SCREEN_CAPTURE_PERMISSION); !allowed) return std::unexpected(allowed.error());
    const auto size = grid_args();
    if (!size) return std::unexpected(size.error());
    return capture_screen(size->first, size->second);
  }
  if (method == "audio.capture" || method == "capture_audio") {
    if (auto allowed = require(AUDIO_CAPTURE_PERMISSION); !allowed) return std::unexpected(allowed.error());
    // No grid size is read here; the args only choose the averaging size.
    return capture_audio_json(args);
  }
  if (method == "media.album_art" || method == "album_art") {
    if (auto allowed = require(ALBUM_ART_PERMISSION); !allowed) return std::unexpected(allowed.error());
    const auto size = grid_args();
    if (!size) return std::unexpected(size.error());
    return capture_album_art(size->first, size->second);
  }
  if (method == "hsv_to_rgb" || method == "host.hsv_to_rgb") {
    const auto h = number_field(args, "h");
    if (!h) return std::unexpected(h.error());
    const auto s = number_field(args, "s");
    if (!s) return std::unexpected(s.error());
    const auto v = number_field(args, "v");
    if (!v) return std::unexpected(v.error());
    // The packed value is read with red in the low byte, then green, then blue, the reverse of the
    // 0xRRGGBB grid cells; "rgb" repeats the three as an array.
    const std::uint32_t packed = hsv_to_rgb(*h, *s, *v);
    const std::uint32_t r = packed & 0xFF, g = packed >> 8 & 0xFF, b = packed >> 16 & 0xFF;
    return nlohmann::json{{"r", r}, {"g", g}, {"b", b}, {"rgb", {r, g, b}}};
  }
  // Any other name is an error that quotes the method.
  return std::unexpected(fmt::format("unknown native effect host method '{}'", method));
}

}  // namespace host::effect
