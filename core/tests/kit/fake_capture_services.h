#pragma once

// Capture services for tests: displays, a BGRA frame, artwork and an audio spectrum set by the
// test, failures on demand, and a log of every audio attach and detach. The screen subscription
// samples the whole frame through the real grid sampler. A fake clock drives time-based rules.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/fake_clock.h"
#include "logging/logging.h"
#include "resource/capture/capture_services.h"
#include "resource/screen/grid.h"

namespace kit {

class FakeCaptureServices : public resource::capture::CaptureServices,
                            public std::enable_shared_from_this<FakeCaptureServices> {
 public:
  struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;  // width * 4 bytes per row
  };

  // What every analysis answers while set.
  struct Spectrum {
    std::vector<float> bins;
    float amplitude = 0.0f;
  };

  // Everything a test sets or reads; guarded by `mutex`.
  std::mutex mutex;
  std::vector<resource::capture::DisplayInfo> displays;
  std::optional<std::string> list_error;
  std::optional<std::string> subscribe_error;
  std::optional<std::string> capture_error;
  std::optional<Frame> frame;  // none: no frame yet
  std::shared_ptr<const media::ArtworkImage> art;
  std::optional<Spectrum> spectrum;
  bool throw_on_list = false;  // a failure inside the caller's locked section
  int subscribe_calls = 0;
  int live_subscriptions = 0;
  int samplings = 0;  // grids actually sampled
  std::vector<std::string> audio_events;  // "attach <owner> <device>", "detach <device>", "settings"
  std::vector<std::optional<std::size_t>> analyse_sizes;

  // A frame of one colour.
  static Frame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Frame frame{width, height, {}};
    for (std::uint64_t i = 0; i < std::uint64_t{width} * height; ++i) {
      frame.bgra.insert(frame.bgra.end(), {b, g, r, 255});
    }
    return frame;
  }

  // Also logged, so that tests can order audio events against other log records.
  void record_audio(std::string event) {
    logging::info("kit::capture", "fake audio event", {{"event", event}});
    std::lock_guard lock(mutex);
    audio_events.push_back(std::move(event));
  }

  std::expected<std::vector<resource::capture::DisplayInfo>, std::string> list_displays() override {
    std::lock_guard lock(mutex);
    if (throw_on_list) throw std::runtime_error("display list exploded");
    if (list_error) return std::unexpected(*list_error);
    return displays;
  }

  std::expected<std::unique_ptr<resource::capture::ScreenSubscription>, std::string> subscribe_screen(
      std::size_t) override {
    std::lock_guard lock(mutex);
    ++subscribe_calls;
    if (subscribe_error) return std::unexpected(*subscribe_error);
    ++live_subscriptions;
    return std::make_unique<Subscription>(shared_from_this());
  }

  std::shared_ptr<const media::ArtworkImage> cached_art() override {
    std::lock_guard lock(mutex);
    return art;
  }

  std::unique_ptr<resource::capture::AudioAnalysis> new_audio_analysis() override {
    return std::make_unique<Analysis>(shared_from_this());
  }

 private:
  class Subscription : public resource::capture::ScreenSubscription {
   public:
    explicit Subscription(std::shared_ptr<FakeCaptureServices> owner) : owner_(std::move(owner)) {}
    ~Subscription() override {
      std::lock_guard lock(owner_->mutex);
      --owner_->live_subscriptions;
    }
    std::expected<bool, std::string> capture_with_metadata(const screen::SamplingRequest& request,
                                                           screen::LastSampling& last) override {
      std::lock_guard lock(owner_->mutex);
      if (owner_->capture_error) return std::unexpected(*owner_->capture_error);
      if (!owner_->frame) return false;
      const Frame& frame = *owner_->frame;
      // Like the real subscription: an unchanged frame, grid, region and display is not sampled again.
      std::uint64_t hash = (std::uint64_t{frame.width} << 32 | frame.height) + 1;
      for (const std::uint8_t byte : frame.bgra) hash = (hash ^ byte) * 0x100000001b3ull;
      const std::pair<std::size_t, std::size_t> grid{request.columns, request.rows};
      if (last.sequence == hash && last.grid == grid && last.region_key == request.region_key &&
          last.display_key == request.display_key) {
        return true;
      }
      last = {hash, grid, request.region_key, request.display_key};
      ++owner_->samplings;
      const auto reference = request.reference_size.value_or(std::pair{frame.width, frame.height});
      const auto rect = request.region.bounds_in_frame(reference.first, reference.second, frame.width, frame.height);
      screen::sample_bgra_grid(frame.bgra, std::size_t{frame.width} * 4, request.columns, request.rows, rect,
                                         request.cells, request.outside);
      return true;
    }

   private:
    std::shared_ptr<FakeCaptureServices> owner_;
  };

  class Analysis : public resource::capture::AudioAnalysis {
   public:
    explicit Analysis(std::shared_ptr<FakeCaptureServices> owner) : owner_(std::move(owner)) {}
    void set_settings(const processing::AudioProcessingSettings&) override { owner_->record_audio("settings"); }
    void attach(std::string_view owner, std::size_t device) override {
      owner_->record_audio("attach " + std::string(owner) + " " + std::to_string(device));
    }
    void detach(std::size_t device) override { owner_->record_audio("detach " + std::to_string(device)); }
    std::optional<float> analyse(std::string_view, std::size_t, std::optional<std::size_t> size,
                                 std::vector<float>& bins) override {
      std::lock_guard lock(owner_->mutex);
      owner_->analyse_sizes.push_back(size);
      if (!owner_->spectrum) return std::nullopt;
      bins = owner_->spectrum->bins;
      return owner_->spectrum->amplitude;
    }

   private:
    std::shared_ptr<FakeCaptureServices> owner_;
  };
};

}  // namespace kit
