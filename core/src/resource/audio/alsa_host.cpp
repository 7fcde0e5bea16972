// The audio host over ALSA: devices from the PCM name hints, the default configuration from the
// hardware parameters a device accepts, and capture streams read on a thread of their own that
// polls the PCM and a wake-up descriptor, so that a stream stops at once even on a silent device.

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "resource/audio/host.h"
#include "util/try.h"

namespace resource::audio {

namespace {

enum class Direction { Input, Output };

std::string alsa_error(int code) { return snd_strerror(code); }

// An open PCM, closed when it goes.
struct Pcm {
  // Null until the open succeeds. open_pcm sets it back to null on failure, so the destructor
  // closes only a handle that was opened.
  snd_pcm_t* handle = nullptr;
  Pcm() = default;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
  ~Pcm() {
    if (handle != nullptr) snd_pcm_close(handle);
  }
};

std::expected<void, std::string> open_pcm(Pcm& pcm, const std::string& name, snd_pcm_stream_t stream) {
  // Opened non-blocking, so snd_pcm_readi returns -EAGAIN instead of waiting. The capture thread
  // therefore blocks only in poll, where the wake-up descriptor is also watched.
  const int rc = snd_pcm_open(&pcm.handle, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (rc < 0) {
    pcm.handle = nullptr;
    return std::unexpected(alsa_error(rc));
  }
  return {};
}

struct HwParams {
  snd_pcm_hw_params_t* params = nullptr;
  // The allocation can fail and leave params null; every user checks for that before using it.
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  ~HwParams() { snd_pcm_hw_params_free(params); }
};

// The names the hint gives, freed with the hint.
std::string take_hint(void* hint, const char* id) {
  // The hint's string belongs to the caller, so it is copied and released with free. A missing
  // hint gives an empty string.
  char* value = snd_device_name_get_hint(hint, id);
  if (value == nullptr) return {};
  std::string text(value);
  std::free(value);
  return text;
}

std::expected<std::vector<HostDevice>, std::string> hinted_devices(Direction direction) {
  void** hints = nullptr;
  // Card -1 asks for hints from all cards.
  const int rc = snd_device_name_hint(-1, "pcm", &hints);
  if (rc < 0) return std::unexpected(alsa_error(rc));
  std::vector<HostDevice> devices;
  // The hint array ends with a null entry.
  for (void** hint = hints; *hint != nullptr; ++hint) {
    std::string name = take_hint(*hint, "NAME");
    if (name.empty()) continue;
    char* ioid = snd_device_name_get_hint(*hint, "IOID");
    // A hint without an IOID serves both directions, so it is listed for input and for output.
    const bool matches = ioid == nullptr || std::strcmp(ioid, direction == Direction::Input ? "Input" : "Output") == 0;
    std::free(ioid);
    // DESC becomes the device's info text, which describe later splits into two lines.
    if (matches) devices.push_back(HostDevice{std::move(name), take_hint(*hint, "DESC")});
  }
  snd_device_name_free_hint(hints);
  return devices;
}

std::expected<StreamConfig, std::string> default_config(const HostDevice& device, snd_pcm_stream_t stream) {
  Pcm pcm;
  // The device is opened only to query what it accepts, and it is closed when pcm goes out of
  // scope.
  if (auto opened = open_pcm(pcm, device.id, stream); !opened) return std::unexpected(opened.error());
  HwParams hw;
  if (hw.params == nullptr) return std::unexpected(std::string("out of memory"));
  if (const int rc = snd_pcm_hw_params_any(pcm.handle, hw.params); rc < 0) return std::unexpected(alsa_error(rc));

  StreamConfig config;
  // Tried in this order: float, then signed 16-bit, then unsigned 16-bit. The first one the device
  // accepts becomes the configuration's format.
  constexpr std::array<std::pair<snd_pcm_format_t, SampleFormat>, 3> preferred = {{
      {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
      {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
      {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
  }};
  snd_pcm_format_t chosen = SND_PCM_FORMAT_UNKNOWN;
  for (const auto& [alsa_format, format] : preferred) {
    if (snd_pcm_hw_params_test_format(pcm.handle, hw.params, alsa_format) == 0) {
      chosen = alsa_format;
      config.format = format;
      break;
    }
  }
  // When none of the three fits, the first supported format is looked up only to fill format_name.
  // config.format is not set here, and the parameter space is not restricted to that format.
  if (chosen == SND_PCM_FORMAT_UNKNOWN) {
    // Named in the message: the first format the device offers.
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
      const auto format = static_cast<snd_pcm_format_t>(f);
      if (snd_pcm_hw_params_test_format(pcm.handle, hw.params, format) == 0) {
        chosen = format;
        break;
      }
    }
    if (chosen == SND_PCM_FORMAT_UNKNOWN) return std::unexpected(std::string("the device offers no sample format"));
  } else if (const int rc = snd_pcm_hw_params_set_format(pcm.handle, hw.params, chosen); rc < 0) {
    return std::unexpected(alsa_error(rc));
  }
  config.format_name = snd_pcm_format_name(chosen);

  // Starts from 48000 Hz and two channels. The set_*_near calls move these to the nearest values
  // the device allows, so a device that only runs at 44100 Hz yields 44100.
  unsigned int rate = 48000;
  if (const int rc = snd_pcm_hw_params_set_rate_near(pcm.handle, hw.params, &rate, nullptr); rc < 0) {
    return std::unexpected(alsa_error(rc));
  }
  unsigned int channels = 2;
  if (const int rc = snd_pcm_hw_params_set_channels_near(pcm.handle, hw.params, &channels); rc < 0) {
    return std::unexpected(alsa_error(rc));
  }
  config.sample_rate = rate;
  // Clamped so that a count above 65535 cannot wrap in the 16-bit field.
  config.channels = static_cast<std::uint16_t>(std::min(channels, 65535u));
  return config;
}

snd_pcm_format_t alsa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::Unsupported: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// I16 and U16 take 2 bytes and F32 takes 4.
std::size_t sample_bytes(SampleFormat format) { return format == SampleFormat::F32 ? 4 : 2; }

// A capture stream: one thread reads the PCM whenever poll says it has frames, and leaves as soon
// as the wake-up descriptor is signalled.
class AlsaInputStream final : public InputStream {
 public:
  AlsaInputStream(StreamConfig config, DataCallback on_data, ErrorCallback on_error)
      : config_(std::move(config)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~AlsaInputStream() override {
    // Writing 1 to the eventfd makes poll return on fds_[0], so run returns and join does not hang
    // on a silent device. The eventfd is closed only after the thread has ended.
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Must succeed before play: it fixes the hardware parameters, sizes the read buffer and builds
  // the poll set.
  std::expected<void, std::string> open(const std::string& name) {
    TRY(open_pcm(pcm_, name, SND_PCM_STREAM_CAPTURE));
    HwParams hw;
    if (hw.params == nullptr) return std::unexpected(std::string("out of memory"));
    snd_pcm_t* pcm = pcm_.handle;
    unsigned int rate = config_.sample_rate;
    snd_pcm_uframes_t period = 1024;
    snd_pcm_uframes_t buffer = 4096;
    // Each step runs only if the previous one succeeded, so the first error code reaches the
    // single check below.
    int rc = snd_pcm_hw_params_any(pcm, hw.params);
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, hw.params, alsa_format(config_.format));
    // Format and channels are set exactly, so a configuration the device cannot take fails here.
    // Rate, period and buffer size are only approximations.
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw.params, config_.channels);
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate_near(pcm, hw.params, &rate, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params_set_period_size_near(pcm, hw.params, &period, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw.params, &buffer);
    if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw.params);
    // Each read asks for the period actually granted, not the 1024 requested.
    if (rc >= 0) rc = snd_pcm_hw_params_get_period_size(hw.params, &period, nullptr);
    if (rc < 0) return std::unexpected(alsa_error(rc));
    period_frames_ = std::max<snd_pcm_uframes_t>(period, 1);
    // One period of interleaved samples: 1024 frames, 2 channels and I16 give 1024 * 2 * 2 = 4096
    // bytes.
    buffer_.resize(period_frames_ * config_.channels * sample_bytes(config_.format));

    // Nothing ever reads this counter, so after one write it stays readable and every later poll
    // returns at once.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0) return std::unexpected(std::string("the device has no poll descriptors"));
    // Slot 0 is the wake-up descriptor and the PCM's descriptors follow it. run relies on this
    // layout when it polls only the first entry.
    fds_.resize(static_cast<std::size_t>(count) + 1);
    fds_[0] = pollfd{wake_fd_, POLLIN, 0};
    rc = snd_pcm_poll_descriptors(pcm, fds_.data() + 1, static_cast<unsigned int>(count));
    if (rc < 0) return std::unexpected(alsa_error(rc));
    return {};
  }

  std::expected<void, std::string> play() override {
    // Once the thread exists, later calls succeed without starting a second thread.
    if (thread_.joinable()) return {};
    // Started explicitly, because the thread reads only after poll reports frames.
    if (const int rc = snd_pcm_start(pcm_.handle); rc < 0) return std::unexpected(alsa_error(rc));
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    logging::set_thread_name("audio-capture");
    snd_pcm_t* pcm = pcm_.handle;
    bool reading = true;
    while (true) {
      // After a fault the thread only waits for its stop.
      const nfds_t watched = reading ? fds_.size() : 1;
      for (auto& fd : fds_) fd.revents = 0;
      // No timeout: only frames, a fault or the wake-up descriptor end the wait.
      if (::poll(fds_.data(), watched, -1) < 0) {
        // A signal that interrupts poll is retried without being reported.
        if (errno == EINTR) continue;
        report(StreamError::Kind::Other, fmt::format("poll: {}", std::strerror(errno)));
        reading = false;
        continue;
      }
      // Checked before the PCM, so a stop request wins even when frames are also ready.
      if (fds_[0].revents != 0) return;
      unsigned short revents = 0;
      // ALSA turns the raw descriptor events into PCM events. A result of 0 means nothing to read
      // and is skipped below.
      if (snd_pcm_poll_descriptors_revents(pcm, fds_.data() + 1, static_cast<unsigned int>(fds_.size() - 1),
                                           &revents) < 0) {
        revents = POLLIN;  // let the read say what is wrong
      }
      if (revents == 0) continue;
      // After a fault that could not be recovered, only the wake-up descriptor is watched. The
      // error is then reported once instead of on every poll.
      reading = read_available(pcm);
    }
  }

  // Reads one period at most, so that the wake-up descriptor is seen between reads even on a
  // device that always has frames; false after an error other than an overrun.
  bool read_available(snd_pcm_t* pcm) {
    // n counts frames and is at most period_frames_, which is what buffer_ was sized for.
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffer_.data(), period_frames_);
    if (n > 0) {
      // Interleaved samples are frames times channels: 256 stereo frames give 512 samples.
      deliver(static_cast<std::size_t>(n) * config_.channels);
      return true;
    }
    // 0 and -EAGAIN mean no frames were ready yet, which non-blocking mode allows after poll has
    // woken.
    if (n == 0 || n == -EAGAIN) return true;
    // -EPIPE is an overrun. It is reported, then the PCM is prepared and started again so that
    // capture resumes.
    if (n == -EPIPE) {
      report(StreamError::Kind::Overrun, "buffer overrun");
      const int rc = snd_pcm_prepare(pcm);
      const int started = rc < 0 ? rc : snd_pcm_start(pcm);
      if (started >= 0) return true;
      report(StreamError::Kind::Other, alsa_error(started));
      return false;
    }
    report(StreamError::Kind::Other, alsa_error(static_cast<int>(n)));
    return false;
  }

  void deliver(std::size_t samples) {
    switch (config_.format) {
      case SampleFormat::I16:
        // The span points into buffer_, which the next read overwrites, so the callback must copy
        // anything it keeps.
        on_data_(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(buffer_.data()), samples));
        break;
      case SampleFormat::U16:
        on_data_(std::span<const std::uint16_t>(reinterpret_cast<const std::uint16_t*>(buffer_.data()), samples));
        break;
      case SampleFormat::F32:
        on_data_(std::span<const float>(reinterpret_cast<const float*>(buffer_.data()), samples));
        break;
      case SampleFormat::Unsupported: break;
    }
  }

  void report(StreamError::Kind kind, std::string message) { on_error_(StreamError{kind, std::move(message)}); }

  StreamConfig config_;
  // Both callbacks run on the capture thread, not on the thread that called play.
  DataCallback on_data_;
  ErrorCallback on_error_;
  Pcm pcm_;
  snd_pcm_uframes_t period_frames_ = 1;
  std::vector<unsigned char> buffer_;  // aligned for float by the allocator
  std::vector<pollfd> fds_;
  // Stays -1 until open creates the eventfd, and the destructor closes it only when it is set.
  int wake_fd_ = -1;
  std::thread thread_;
};

class AlsaHost final : public AudioHost {
 public:
  std::expected<std::vector<HostDevice>, std::string> input_devices() override {
    return hinted_devices(Direction::Input);
  }
  std::expected<std::vector<HostDevice>, std::string> output_devices() override {
    return hinted_devices(Direction::Output);
  }

  // The name is the PCM's; the description lines are the two texts.
  std::expected<DeviceDescription, std::string> describe(const HostDevice& device) override {
    // Both texts stay empty when the hint had no DESC.
    DeviceDescription description{device.id, std::nullopt, std::nullopt};
    const std::string& desc = device.info;
    if (desc.empty()) return description;
    const auto newline = desc.find('\n');
    description.first_text = desc.substr(0, newline);
    // A trailing newline with nothing after it leaves the second text empty. Any later newlines
    // become spaces: "Card\nFront\nOut" gives "Card" and "Front Out".
    if (newline != std::string::npos && newline + 1 < desc.size()) {
      std::string rest = desc.substr(newline + 1);
      std::replace(rest.begin(), rest.end(), '\n', ' ');
      description.second_text = std::move(rest);
    }
    return description;
  }

  std::expected<StreamConfig, std::string> default_input_config(const HostDevice& device) override {
    return default_config(device, SND_PCM_STREAM_CAPTURE);
  }
  std::expected<StreamConfig, std::string> default_output_config(const HostDevice& device) override {
    return default_config(device, SND_PCM_STREAM_PLAYBACK);
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const HostDevice& device,
                                                                               const StreamConfig& config,
                                                                               DataCallback on_data,
                                                                               ErrorCallback on_error) override {
    // Refused before opening, since alsa_format has no ALSA format for it.
    if (config.format == SampleFormat::Unsupported) return std::unexpected(std::string("unsupported sample format"));
    auto stream = std::make_unique<AlsaInputStream>(config, std::move(on_data), std::move(on_error));
    // A stream that fails to open is destroyed here. No thread was started, so its destructor only
    // closes what was already opened.
    if (auto opened = stream->open(device.id); !opened) return std::unexpected(opened.error());
    return stream;
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_alsa_host() { return std::make_unique<AlsaHost>(); }

}  // namespace resource::audio
