#pragma once

// The per-effect capture state that every effect runtime keeps the same way: which display and
// region to sample, the lazily opened screen subscription with its retry pause and sampling
// bookkeeping, the attached audio device, and the album-art grid. Runtimes differ only in what
// they make of a failure (an error text for native effects, a log record and nil for Lua
// effects) and in what a cell outside the picture becomes; both are parameters here.
//
// Nothing here locks: the owner keeps each state behind its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/screen_region.h"
#include "resource/capture/capture_services.h"
#include "resource/screen/grid.h"

namespace host::effect {

// The reserved parameter keys through which the runner selects what an effect captures.
inline constexpr std::string_view SCREEN_INDEX_KEY = "__screen_index";
inline constexpr std::string_view SCREEN_REGION_KEY = "__screen_region";
inline constexpr std::string_view AUDIO_DEVICE_INDEX_KEY = "__audio_device_index";
inline constexpr std::string_view AUDIO_SETTINGS_KEY = "__audio_settings";

// No new screen subscription is tried for this long after one failed.
inline constexpr std::chrono::seconds SCREEN_RETRY_PAUSE{2};
// A plug-in's grid sizes must not exhaust the service's memory.
inline constexpr std::size_t MAX_CAPTURE_CELLS = std::size_t{4096} * 4096;

// The display's width and height (0 read as 1), or none when the list fails or lacks the index.
std::optional<std::pair<std::uint32_t, std::uint32_t>> resolve_display_size(
    resource::capture::CaptureServices& services, std::size_t display_index);

// width x height, saturating.
std::size_t saturating_cells(std::size_t width, std::size_t height);

// A non-negative integer, whether JSON holds it signed or unsigned; anything else is none.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// Removes `key` from the object and gives its value.
std::optional<nlohmann::json> take_param(nlohmann::json& params, std::string_view key);

struct ScreenCaptureState {
  std::size_t display_index = 0;
  interface::ScreenRegion region;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> display_size;
  std::unique_ptr<resource::capture::ScreenSubscription> subscription;
  std::optional<std::chrono::steady_clock::time_point> retry_after;
  screen::LastSampling sampling;
  std::vector<std::uint64_t> pixels;  // the last grid, 0xRRGGBB per cell, row-major
};

// Applies a "__screen_index" value: a new non-negative index resolves the display's size and
// drops the subscription, retry pause and sampling bookkeeping. True when the display changed.
bool select_screen_display(ScreenCaptureState& state, resource::capture::CaptureServices& services,
                           const nlohmann::json& index);
// Applies a "__screen_region" value when it reads as a region; others are ignored.
void select_screen_region(ScreenCaptureState& state, const nlohmann::json& region);

enum class ScreenGridStatus {
  Frame,            // `pixels` holds the grid of the latest frame
  NoFrame,          // no frame has arrived yet
  Paused,           // within the retry pause after a failure
  SubscribeFailed,  // error: the subscription could not be opened (pause started)
  CaptureFailed,    // error: the capture failed (subscription dropped, pause started)
};

struct ScreenGridResult {
  ScreenGridStatus status = ScreenGridStatus::NoFrame;
  std::string error;
};

// One capture of a width x height grid (cells at least 1 and within MAX_CAPTURE_CELLS) into
// `state.pixels`: waits out the retry pause, resolves the display size, opens the subscription
// when there is none, and resamples only when the frame, grid, region or display changed.
ScreenGridResult capture_screen_grid(ScreenCaptureState& state, resource::capture::CaptureServices& services,
                                     std::chrono::steady_clock::time_point now, std::size_t width,
                                     std::size_t height, screen::OutsidePixel outside);

struct AudioCaptureState {
  std::optional<std::size_t> attached_device;
  std::unique_ptr<resource::capture::AudioAnalysis> analysis;
  std::vector<float> bins;  // the latest analysis, reused from call to call
};

// Applies a "__audio_device_index" value: a different non-negative index detaches the old device,
// marks the new one attached and attaches it (which zeroes the analysis buffers) for `owner`. The
// same index changes nothing.
void select_audio_device(AudioCaptureState& state, std::string_view owner, const nlohmann::json& index);
// Applies a "__audio_settings" value when it reads as settings; others are ignored.
void apply_audio_settings(AudioCaptureState& state, const nlohmann::json& settings);
// Detaches the attached device, if any.
void detach_audio_device(AudioCaptureState& state);

// Samples the artwork's pixel nearest each cell centre into `cells` (resized to width x height,
// within MAX_CAPTURE_CELLS), 0xRRGGBB row-major; a cell whose pixel lies beyond the bytes follows
// `outside`.
void sample_album_art(const media::ArtworkImage& art, std::size_t width, std::size_t height,
                      std::vector<std::uint64_t>& cells, screen::OutsidePixel outside);

}  // namespace host::effect
