#include "resource/capture/capture_services.h"

namespace resource::capture {

namespace {

// Until audio capture exists: no audio data.
class NoAudio final : public AudioAnalysis {
 public:
  void set_settings(const processing::AudioProcessingSettings&) override {}
  void attach(std::string_view, std::size_t) override {}
  void detach(std::size_t) override {}
  std::optional<AudioSpectrum> analyse(std::string_view, std::size_t, std::optional<std::size_t>) override {
    return std::nullopt;
  }
};

class SharedScreenSubscription final : public ScreenSubscription {
 public:
  explicit SharedScreenSubscription(screen::ScreenSubscription subscription) : subscription_(std::move(subscription)) {}
  std::expected<bool, std::string> capture_with_metadata(const screen::SamplingRequest& request,
                                                         screen::LastSampling& last) override {
    auto captured = subscription_.capture_with_metadata(request, last);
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
    return std::move(*displays);
  }
  std::expected<std::unique_ptr<ScreenSubscription>, std::string> subscribe_screen(std::size_t display_index) override {
    auto subscription = screen::ScreenSubscription::create(display_index);
    if (!subscription) return std::unexpected(subscription.error().to_string());
    return std::make_unique<SharedScreenSubscription>(std::move(*subscription));
  }
  std::shared_ptr<const media::ArtworkImage> cached_art() override { return media::MediaWatcher::instance().cached_art(); }
  std::unique_ptr<AudioAnalysis> new_audio_analysis() override { return std::make_unique<NoAudio>(); }
};

}  // namespace

std::shared_ptr<CaptureServices> process_capture_services() {
  static const std::shared_ptr<CaptureServices> services = std::make_shared<ProcessCapture>();
  return services;
}

}  // namespace resource::capture
