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

std::size_t saturating_cells(std::size_t width, std::size_t height) {
  std::size_t cells = 0;
  return __builtin_mul_overflow(width, height, &cells) ? std::numeric_limits<std::size_t>::max() : cells;
}

std::expected<void, std::string> check_grid_limit(std::size_t width, std::size_t height, std::size_t cells) {
  if (cells <= MAX_CAPTURE_CELLS) return {};
  return std::unexpected(
      fmt::format("capture grid of {} x {} cells is larger than the limit of 4096 x 4096 cells", width, height));
}

// A non-negative integer, as JSON gives it.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::expected<std::size_t, std::string> grid_dimension(const nlohmann::json& args, const char* key) {
  if (args.is_object()) {
    if (const auto found = args.find(key); found != args.end()) {
      if (const auto value = non_negative_integer(*found)) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::size_t>::max()));
      }
    }
  }
  return std::unexpected(fmt::format("missing numeric field '{}'", key));
}

std::expected<float, std::string> number_field(const nlohmann::json& args, const char* key) {
  if (args.is_object()) {
    if (const auto found = args.find(key); found != args.end() && found->is_number()) return found->get<float>();
  }
  return std::unexpected(fmt::format("missing numeric field '{}'", key));
}

nlohmann::json grid_json(std::size_t width, std::size_t height, const std::vector<std::uint64_t>& grid) {
  nlohmann::json pixels = nlohmann::json::array();
  pixels.get_ref<nlohmann::json::array_t&>().reserve(grid.size());
  for (const std::uint64_t cell : grid) pixels.push_back(cell);
  return nlohmann::json{{"width", width}, {"height", height}, {"pixels", std::move(pixels)}};
}

// A capture's grid as 3 bytes R, G, B per cell in `out`; out emptied when there is none.
Grid grid_to_rgb(Grid captured, const std::vector<std::uint64_t>& grid, std::vector<std::uint8_t>& out) {
  if (!captured) return captured;
  if (!*captured) {
    out.clear();
    return captured;
  }
  const std::size_t cells = **captured;
  out.resize(cells * 3);
  for (std::size_t i = 0; i < cells; ++i) {
    out[i * 3] = static_cast<std::uint8_t>(grid[i] >> 16 & 0xFF);
    out[i * 3 + 1] = static_cast<std::uint8_t>(grid[i] >> 8 & 0xFF);
    out[i * 3 + 2] = static_cast<std::uint8_t>(grid[i] & 0xFF);
  }
  return captured;
}

std::uint64_t region_key(const api::dto::ScreenRegion& region) {
  std::uint64_t key = 0xcbf29ce484222325ull ^ static_cast<std::uint64_t>(region.kind);
  if (region.kind == api::dto::ScreenRegion::Kind::Custom) {
    for (const std::uint32_t part : {region.custom.x, region.custom.y, region.custom.width, region.custom.height}) {
      key = (key ^ part) * 0x100000001b3ull;
    }
  }
  return key;
}

// The audio argument: the number itself, else the first present of the averaging keys; used only
// above 0, fractions rounded down.
std::optional<std::size_t> requested_average_size(const nlohmann::json& args) {
  const nlohmann::json* value = nullptr;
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
  if (!(number >= 1.0)) return std::nullopt;
  return number >= static_cast<double>(std::numeric_limits<std::size_t>::max())
             ? std::numeric_limits<std::size_t>::max()
             : static_cast<std::size_t>(number);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> resolve_display_size(
    resource::capture::CaptureServices& services, std::size_t display_index) {
  const auto displays = services.list_displays();
  if (!displays) return std::nullopt;
  for (const auto& display : *displays) {
    if (display.index == display_index) {
      return std::pair{std::max<std::uint32_t>(display.width, 1), std::max<std::uint32_t>(display.height, 1)};
    }
  }
  return std::nullopt;
}

EffectHost::EffectHost(std::string plugin_id, std::vector<std::string> permissions, EffectHostEnv env)
    : env_(std::move(env)), plugin_id_(std::move(plugin_id)), permissions_(std::move(permissions)) {
  audio_.analysis = env_.capture->new_audio_analysis();
}

bool EffectHost::has_permission(std::string_view permission) const {
  return std::find(permissions_.begin(), permissions_.end(), permission) != permissions_.end();
}

std::expected<void, std::string> EffectHost::require(std::string_view permission) const {
  if (has_permission(permission)) return {};
  return std::unexpected(fmt::format("missing {} permission", permission));
}

std::optional<std::size_t> EffectHost::attached_audio_device() const { return audio_.attached_device; }

void EffectHost::detach_audio() {
  if (!audio_.attached_device) return;
  audio_.analysis->detach(*audio_.attached_device);
  audio_.attached_device.reset();
}

void EffectHost::reset_screen_subscription() {
  screen_.subscription.reset();
  screen_.retry_deadline.reset();
  screen_.sampling = {};
  frame_available_ = false;
}

void EffectHost::update_runtime_params(nlohmann::json& params) {
  if (!params.is_object()) return;
  const auto take = [&](const char* key) -> std::optional<nlohmann::json> {
    const auto found = params.find(key);
    if (found == params.end()) return std::nullopt;
    nlohmann::json value = std::move(*found);
    params.erase(found);
    return value;
  };

  const bool screen = has_permission(SCREEN_CAPTURE_PERMISSION);
  if (const auto index = take("__screen_index"); index && screen) {
    if (const auto value = non_negative_integer(*index); value && *value != screen_.display_index) {
      screen_.display_index = static_cast<std::size_t>(*value);
      screen_.display_size = resolve_display_size(*env_.capture, screen_.display_index);
      reset_screen_subscription();
    }
  }
  if (const auto region = take("__screen_region"); region && screen) {
    if (auto read = record::from_value<api::dto::ScreenRegion>(*region)) screen_.region = *read;
  }

  const bool audio = has_permission(AUDIO_CAPTURE_PERMISSION);
  if (const auto device = take("__audio_device_index"); device && audio) {
    if (const auto value = non_negative_integer(*device); value && audio_.attached_device != *value) {
      detach_audio();
      audio_.attached_device = static_cast<std::size_t>(*value);
      audio_.analysis->attach(plugin_id_, *audio_.attached_device);
    }
  }
  if (const auto settings = take("__audio_settings"); settings && audio) {
    if (auto read = record::from_value<processing::AudioProcessingSettings>(*settings)) {
      audio_.analysis->set_settings(*read);
    }
  }
}

Grid EffectHost::capture_screen_grid(std::size_t width, std::size_t height) {
  const std::size_t cells = saturating_cells(width, height);
  if (cells == 0) return std::nullopt;
  if (auto limit = check_grid_limit(width, height, cells); !limit) return std::unexpected(limit.error());
  screen_.grid.resize(cells);
  const auto now = env_.now();
  if (!screen_.subscription && screen_.retry_deadline && now < *screen_.retry_deadline) {
    frame_available_ = false;
    return std::nullopt;
  }
  if (!screen_.display_size) screen_.display_size = resolve_display_size(*env_.capture, screen_.display_index);
  if (!screen_.subscription) {
    auto subscription = env_.capture->subscribe_screen(screen_.display_index);
    if (!subscription) {
      screen_.retry_deadline = now + SCREEN_RETRY_PAUSE;
      frame_available_ = false;
      return std::unexpected(subscription.error());
    }
    screen_.subscription = std::move(*subscription);
    screen_.retry_deadline.reset();
  }

  screen::SamplingRequest request;
  request.columns = width;
  request.rows = height;
  request.region = screen_.region;
  request.reference_size = screen_.display_size;
  request.cells = screen_.grid;
  request.outside = screen::OutsidePixel::Keep;
  request.region_key = region_key(screen_.region);
  request.display_key = screen_.display_index;
  auto captured = screen_.subscription->capture_with_metadata(request, screen_.sampling);
  if (!captured) {
    screen_.subscription.reset();
    screen_.retry_deadline = now + SCREEN_RETRY_PAUSE;
    screen_.sampling = {};
    frame_available_ = false;
    return std::unexpected(captured.error());
  }
  frame_available_ = *captured;
  if (!*captured) return std::nullopt;
  return cells;
}

Grid EffectHost::capture_album_art_grid(std::size_t width, std::size_t height) {
  const std::size_t cells = saturating_cells(width, height);
  if (cells == 0) return std::nullopt;
  if (auto limit = check_grid_limit(width, height, cells); !limit) return std::unexpected(limit.error());
  const auto art = env_.capture->cached_art();
  if (!art) return std::nullopt;
  album_grid_.resize(cells);
  const std::uint64_t art_width = std::max<std::uint32_t>(art->width, 1);
  const std::uint64_t art_height = std::max<std::uint32_t>(art->height, 1);
  for (std::size_t r = 0; r < height; ++r) {
    const double v = (static_cast<double>(r) + 0.5) / static_cast<double>(height);
    const auto y = static_cast<std::uint64_t>(std::round(v * static_cast<double>(art_height - 1)));
    for (std::size_t c = 0; c < width; ++c) {
      const double u = (static_cast<double>(c) + 0.5) / static_cast<double>(width);
      const auto x = static_cast<std::uint64_t>(std::round(u * static_cast<double>(art_width - 1)));
      const std::uint64_t offset = (y * art_width + x) * 4;
      if (offset + 2 >= art->bgra.size()) continue;
      album_grid_[r * width + c] = static_cast<std::uint64_t>(art->bgra[offset + 2]) << 16 |
                                   static_cast<std::uint64_t>(art->bgra[offset + 1]) << 8 | art->bgra[offset];
    }
  }
  return cells;
}

std::expected<nlohmann::json, std::string> EffectHost::capture_screen(std::size_t width, std::size_t height) {
  const auto grid = capture_screen_grid(width, height);
  if (!grid) return std::unexpected(grid.error());
  if (!*grid) return nullptr;
  return grid_json(width, height, screen_.grid);
}

std::expected<nlohmann::json, std::string> EffectHost::capture_album_art(std::size_t width, std::size_t height) {
  const auto grid = capture_album_art_grid(width, height);
  if (!grid) return std::unexpected(grid.error());
  if (!*grid) return nullptr;
  return grid_json(width, height, album_grid_);
}

std::expected<std::optional<std::size_t>, std::string> EffectHost::capture_screen_rgb_into(
    std::size_t width, std::size_t height, std::vector<std::uint8_t>& out) {
  if (auto allowed = require(SCREEN_CAPTURE_PERMISSION); !allowed) return std::unexpected(allowed.error());
  return grid_to_rgb(capture_screen_grid(width, height), screen_.grid, out);
}

std::expected<std::optional<std::size_t>, std::string> EffectHost::capture_album_art_rgb_into(
    std::size_t width, std::size_t height, std::vector<std::uint8_t>& out) {
  if (auto allowed = require(ALBUM_ART_PERMISSION); !allowed) return std::unexpected(allowed.error());
  return grid_to_rgb(capture_album_art_grid(width, height), album_grid_, out);
}

std::expected<std::optional<float>, std::string> EffectHost::analyse_audio(std::optional<std::size_t> average_size,
                                                                           std::vector<float>& out) {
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
  return nlohmann::json{{"amplitude", **amplitude}, {"bins", bins}};
}

std::expected<nlohmann::json, std::string> EffectHost::call_json(std::string_view method, const nlohmann::json& args) {
  const auto grid_args = [&]() -> std::expected<std::pair<std::size_t, std::size_t>, std::string> {
    auto width = grid_dimension(args, "width");
    if (!width) return std::unexpected(width.error());
    auto height = grid_dimension(args, "height");
    if (!height) return std::unexpected(height.error());
    return std::pair{std::max<std::size_t>(*width, 1), std::max<std::size_t>(*height, 1)};
  };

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
    const std::uint32_t packed = hsv_to_rgb(*h, *s, *v);
    const std::uint32_t r = packed & 0xFF, g = packed >> 8 & 0xFF, b = packed >> 16 & 0xFF;
    return nlohmann::json{{"r", r}, {"g", g}, {"b", b}, {"rgb", {r, g, b}}};
  }
  return std::unexpected(fmt::format("unknown native effect host method '{}'", method));
}

}  // namespace host::effect
