#pragma once

// What effect hosts need of screen, artwork and audio capture, behind one small interface: list
// the displays, open a subscription to one display and sample it into a grid, read the media
// artwork, and attach, detach and analyse an audio device for one effect.
//
// The process default (`process_capture_services`) captures the screen through `screen::`,
// reads the artwork from the media watcher and analyses audio from the process's audio manager.
// Tests give their own implementation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resource/audio/manager.h"
#include "resource/audio/processing.h"
#include "resource/desktop/media_watcher.h"
#include "resource/screen/subscription.h"

namespace resource::capture {

using DisplayInfo = screen::DisplayInfo;

// One effect's reference on the capturer of a display; dropping it releases the reference.
class ScreenSubscription {
 public:
  virtual ~ScreenSubscription() = default;
  // Captures a frame and samples the grid when the frame, grid, region or display changed. Whether
  // a frame is available, or the capture's error text; a failure leaves the cells alone.
  virtual std::expected<bool, std::string> capture_with_metadata(const screen::SamplingRequest& request,
                                                                 screen::LastSampling& last) = 0;
};

// One effect's spectrum analysis state together with the audio device it is attached to.
class AudioAnalysis {
 public:
  virtual ~AudioAnalysis() = default;
  virtual void set_settings(const processing::AudioProcessingSettings& settings) = 0;
  // Zeroes the sample and bin buffers and takes a reference on the device's shared capture stream
  // for `owner` (logs when the stream cannot start).
  virtual void attach(std::string_view owner, std::size_t device_index) = 0;
  // Releases the reference; the stream stops with its last one.
  virtual void detach(std::size_t device_index) = 0;
  // Analyses the newest samples into `bins` (its capacity is reused, so a frame need not
  // allocate) and returns the amplitude: `average_size` (else the settings') is the averaging
  // size. None, with `bins` left alone, when no samples are available.
  virtual std::optional<float> analyse(std::string_view owner, std::size_t device_index,
                                       std::optional<std::size_t> average_size, std::vector<float>& bins) = 0;
};

// Spectrum analysis of one effect over `manager`'s shared capture streams.
std::unique_ptr<AudioAnalysis> make_audio_analysis(resource::audio::AudioManager& manager);

class CaptureServices {
 public:
  virtual ~CaptureServices() = default;
  virtual std::expected<std::vector<DisplayInfo>, std::string> list_displays() = 0;
  virtual std::expected<std::unique_ptr<ScreenSubscription>, std::string> subscribe_screen(std::size_t display_index) = 0;
  // The current media artwork (B, G, R, A bytes per pixel, row-major), or none.
  virtual std::shared_ptr<const media::ArtworkImage> cached_art() = 0;
  virtual std::unique_ptr<AudioAnalysis> new_audio_analysis() = 0;
};

// The services the process uses unless a caller gives others.
std::shared_ptr<CaptureServices> process_capture_services();

}  // namespace resource::capture
