/*
 * Implements the capture interfaces for the running process. ManagerAudioAnalysis pairs one
 * AudioProcessorState with a borrowed audio manager, which must outlive it.
 * SharedScreenSubscription and ProcessCapture forward to screen:: and the media watcher, turning
 * their errors into strings. process_capture_services hands out one shared ProcessCapture.
 */
#include "resource/capture/capture_services.h"

#include "resource/audio/spectrum.h"

namespace resource::capture {

namespace {

class ManagerAudioAnalysis final : public AudioAnalysis {
 public:
  explicit ManagerAudioAnalysis(resource::audio::AudioManager& manager) : manager_(manager) {}

  void set_settings(const processing::AudioProcessingSettings& settings) override { state_.set_settings(settings); }
  void attach(std::string_view owner, std::size_t device_index) override {
    // Cleared before the reference is taken, so samples and bins from a previous device do not
    // carry into the new one.
    state_.clear();
    processing::attach_audio_capture(manager_, owner, device_index);
  }
  void detach(std::size_t device_index) override { processing::detach_audio_capture(manager_, device_index); }
  std::optional<float> analyse(std::string_view owner, std::size_t device_index,
                               std::optional<std::size_t> average_size, std::vector<float>& bins) override {
    const auto spectrum =
        processing::process_audio_with_average_size(manager_, state_, owner, device_index, average_size);
    // Nothing comes back only when the processing yields nothing, and then `bins` keeps its
    // earlier contents.
    if (!spectrum) return std::nullopt;
    // assign reuses the vector's capacity once it has held 256 values.
    bins.assign(spectrum->bins.begin(), spectrum->bins.end());
    return spectrum->amplitude;
  }

 private:
  resource::audio::AudioManager& manager_;
  processing::AudioProcessorState state_;
};

class SharedScreenSubscription final : public ScreenSubscription {
 public:
  explicit SharedScreenSubscription(screen::ScreenSubscription subscription) : subscription_(std::move(subscription)) {}
  std::expected<bool, std::string> capture_with_metadata(const screen::SamplingRequest& request,
                                                         screen::LastSampling& last) override {
    auto captured = subscription_.capture_with_metadata(request, last);
    // The capture's error is flattened into its text.
    if (!captured) return std::unexpected(captured.error().to_string());
    return *captured;
  }

 private:
  screen::ScreenSubscription subscription_;
};

class ProcessCapture final : public CaptureServices {
 public:
  std::expected<std::vector<DisplayInfo>, std::string> list_displays() override {
    auto displays = screen::list_displays();
    if (!displays) return std::unexpected(displays.error().to_string());
    // Moved out, so the list is not copied.
    return std::move(*displays);
  }
  std::expected<std::unique_ptr<ScreenSubscription>, std::string> subscribe_screen(std::size_t display_index) override {
    auto subscription = screen::ScreenSubscription::create(display_index);
    if (!subscription) return std::unexpected(subscription.error().to_string());
    return std::make_unique<SharedScreenSubscription>(std::move(*subscription));
  }
  std::shared_ptr<const media::ArtworkImage> cached_art() override { return media::MediaWatcher::instance().cached_art(); }
  std::unique_ptr<AudioAnalysis> new_audio_analysis() override {
    // Each call makes a new analysis with its own state over the process-wide manager.
    return make_audio_analysis(resource::audio::AUDIO_MANAGER());
  }
};

}  // namespace

std::unique_ptr<AudioAnalysis> make_audio_analysis(resource::audio::AudioManager& manager) {
  return std::make_unique<ManagerAudioAnalysis>(manager);
}

std::shared_ptr<CaptureServices> process_capture_services() {
  // Built on the first call (C++ runs this initialisation once, even under concurrent first calls)
  // and then shared by every caller.
  static const std::shared_ptr<CaptureServices> services = std::make_shared<ProcessCapture>();
  return services;
}

}  // namespace resource::capture
