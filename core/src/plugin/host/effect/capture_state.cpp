/*
 * Shared capture helpers for effect runtimes. Screen capture keeps its state in
 * ScreenCaptureState: select_screen_display and select_screen_region change what is sampled.
 * capture_screen_grid opens the subscription lazily, pauses after failures and builds a request
 * whose region and display keys go to the subscription's sampling bookkeeping. For audio,
 * select_audio_device and detach_audio_device keep attached_device and the analysis's attachment
 * in step. sample_album_art samples cached artwork into a grid of the same layout, and the JSON
 * helpers read and remove the runner's parameters.
 */
#include "plugin/host/effect/capture_state.h"

#include <algorithm>
#include <limits>

#include "api/dto/core_config.h"
#include "record/record.h"

namespace host::effect {

namespace {

std::uint64_t region_key(const interface::ScreenRegion& region) {
  // Mixes the region kind, then for a custom region x, y, width and height in that order, by xor
  // then multiply. Other kinds hash the kind alone, so their rectangle fields never change the
  // key.
  std::uint64_t key = 0xcbf29ce484222325ull ^ static_cast<std::uint64_t>(region.kind);
  if (region.kind == interface::ScreenRegion::Kind::Custom) {
    for (const std::uint32_t part : {region.custom.x, region.custom.y, region.custom.width, region.custom.height}) {
      key = (key ^ part) * 0x100000001b3ull;
    }
  }
  return key;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> resolve_display_size(
    resource::capture::CaptureServices& services, std::size_t display_index) {
  const auto displays = services.list_displays();
  if (!displays) return std::nullopt;
  for (const auto& display : *displays) {
    if (display.index == display_index) {
      // Zero dimensions are raised to 1, so a reported 0 x 1080 becomes 1 x 1080.
      return std::pair{std::max<std::uint32_t>(display.width, 1), std::max<std::uint32_t>(display.height, 1)};
    }
  }
  return std::nullopt;
}

std::size_t saturating_cells(std::size_t width, std::size_t height) {
  std::size_t cells = 0;
  // On overflow gives SIZE_MAX instead of a wrapped small product, so a huge width x height still
  // exceeds MAX_CAPTURE_CELLS.
  return __builtin_mul_overflow(width, height, &cells) ? std::numeric_limits<std::size_t>::max() : cells;
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A signed value is accepted only when not negative; -1, fractions and non-numbers give none,
  // and unsigned values pass at any size.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<nlohmann::json> take_param(nlohmann::json& params, std::string_view key) {
  const auto found = params.find(key);
  if (found == params.end()) return std::nullopt;
  nlohmann::json value = std::move(*found);
  params.erase(found);
  return value;
}

bool select_screen_display(ScreenCaptureState& state, resource::capture::CaptureServices& services,
                           const nlohmann::json& index) {
  const auto value = non_negative_integer(index);
  // Bad input and an unchanged index both return false and leave the state alone; the size_t bound
  // matters only where size_t is narrower than 64 bits.
  if (!value || *value > std::numeric_limits<std::size_t>::max() || *value == state.display_index) return false;
  state.display_index = static_cast<std::size_t>(*value);
  // The size may come back empty when the display is not listed; capture_screen_grid tries again
  // on each call until it is known.
  state.display_size = resolve_display_size(services, state.display_index);
  // Clearing the subscription and the pause lets the next capture open the new display at once,
  // without reusing the old display's bookkeeping.
  state.subscription.reset();
  state.retry_after.reset();
  state.sampling = {};
  return true;
}

void select_screen_region(ScreenCaptureState& state, const nlohmann::json& region) {
  // A value that does not read as a region keeps the previous region.
  if (auto read = record::from_value<api::dto::ScreenRegion>(region)) state.region = *read;
}

ScreenGridResult capture_screen_grid(ScreenCaptureState& state, resource::capture::CaptureServices& services,
                                     std::chrono::steady_clock::time_point now, std::size_t width,
                                     std::size_t height, screen::OutsidePixel outside) {
  // The buffer is sized before any early return, so after every call it matches the requested
  // width x height.
  state.pixels.resize(saturating_cells(width, height));
  // Nothing is tried while a failure's pause is still running and there is no subscription; once
  // now reaches retry_after, the next call opens again.
  if (!state.subscription && state.retry_after && now < *state.retry_after) return {ScreenGridStatus::Paused, {}};
  if (!state.display_size) state.display_size = resolve_display_size(services, state.display_index);
  if (!state.subscription) {
    auto subscription = services.subscribe_screen(state.display_index);
    if (!subscription) {
      // A failed open starts the pause, so a failure at t = 10 s suppresses new attempts until t =
      // 12 s.
      state.retry_after = now + SCREEN_RETRY_PAUSE;
      return {ScreenGridStatus::SubscribeFailed, std::move(subscription.error())};
    }
    state.subscription = std::move(*subscription);
    state.retry_after.reset();
  }

  screen::SamplingRequest request;
  request.columns = width;
  request.rows = height;
  request.region = state.region;
  request.reference_size = state.display_size;
  request.cells = state.pixels;
  request.outside = outside;
  request.region_key = region_key(state.region);
  request.display_key = state.display_index;
  // The subscription is given the sampling bookkeeping from the state; a true result means a frame
  // was sampled into the cells.
  auto captured = state.subscription->capture_with_metadata(request, state.sampling);
  if (!captured) {
    // A capture error drops the subscription and the bookkeeping and starts the same pause, so the
    // first call after it reopens from scratch.
    state.subscription.reset();
    state.retry_after = now + SCREEN_RETRY_PAUSE;
    state.sampling = {};
    return {ScreenGridStatus::CaptureFailed, std::move(captured.error())};
  }
  return {*captured ? ScreenGridStatus::Frame : ScreenGridStatus::NoFrame, {}};
}

void select_audio_device(AudioCaptureState& state, std::string_view owner, const nlohmann::json& index) {
  const auto value = non_negative_integer(index);
  // With nothing attached the optional compares unequal to any index, so a first index of 0 still
  // attaches.
  if (!value || *value > std::numeric_limits<std::size_t>::max() || state.attached_device == *value) return;
  // Detaching first keeps at most one device attached to the analysis.
  detach_audio_device(state);
  state.attached_device = static_cast<std::size_t>(*value);
  state.analysis->attach(owner, *state.attached_device);
}

void apply_audio_settings(AudioCaptureState& state, const nlohmann::json& settings) {
  if (auto read = record::from_value<processing::AudioProcessingSettings>(settings)) {
    state.analysis->set_settings(*read);
  }
}

void detach_audio_device(AudioCaptureState& state) {
  // Does nothing when no device is attached, so repeated calls are harmless.
  if (!state.attached_device) return;
  state.analysis->detach(*state.attached_device);
  state.attached_device.reset();
}

void sample_album_art(const media::ArtworkImage& art, std::size_t width, std::size_t height,
                      std::vector<std::uint64_t>& cells, screen::OutsidePixel outside) {
  cells.resize(saturating_cells(width, height));
  // A zero artwork size is read as 1 so the rectangle is never empty; the row stride is 4 BGRA
  // bytes per pixel, so 300 pixels wide gives 1200.
  const std::uint32_t art_width = std::max<std::uint32_t>(art.width, 1);
  const std::uint32_t art_height = std::max<std::uint32_t>(art.height, 1);
  screen::sample_bgra_grid(art.bgra, std::size_t{art_width} * 4, width, height,
                           interface::PixelRect{0, 0, art_width, art_height}, cells, outside);
}

}  // namespace host::effect
