#pragma once

// What effect hosts need of screen, artwork and audio capture, behind one small interface: list
// the displays, open a subscription to one display and sample it into a grid, read the media
// artwork, and attach, detach and analyse an audio device for one effect.
//
// The process default (`process_capture_services`) captures the screen through `screen::`
// and reads the artwork from the media watcher; it has no audio data until audio capture is
// installed. Tests give their own implementation.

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

struct AudioSpectrum {
  std::vector<float> bins;
  float amplitude = 0.0f;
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
  // The newest samples analysed: `average_size` (else the settings') is the averaging size. None
  // when no samples are available.
  virtual std::optional<AudioSpectrum> analyse(std::string_view owner, std::size_t device_index,
                                               std::optional<std::size_t> average_size) = 0;
};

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
