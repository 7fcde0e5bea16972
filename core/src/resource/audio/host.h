#pragma once

// What the audio manager needs of the platform's audio system: the input and output devices, a
// device's description and default configuration, and input streams that deliver interleaved
// sample blocks on a thread of their own. ALSA implements it for the service; tests drive the
// manager through a scripted host.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace resource::audio {

// A device as the host names it; `info` is the host's own data for describing it.
struct HostDevice {
  std::string id;
  std::string info;
};

// The host's description of a device: a display name and up to two longer texts.
struct DeviceDescription {
  std::string name;
  std::optional<std::string> first_text;
  std::optional<std::string> second_text;
};

enum class SampleFormat { I16, U16, F32, Unsupported };

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::Unsupported;
  std::string format_name;  // the host's name for the format, for messages
};

// One block of interleaved samples in the stream's format; valid only during the callback.
using SampleBlock = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;

struct StreamError {
  enum class Kind { Overrun, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// Both run on the stream's thread, never at the same time.
using DataCallback = std::function<void(const SampleBlock&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// An input stream. Destroying it stops it at once, also when the device is silent: no callback
// runs after the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  virtual std::expected<std::vector<HostDevice>, std::string> input_devices() = 0;
  virtual std::expected<std::vector<HostDevice>, std::string> output_devices() = 0;
  virtual std::expected<DeviceDescription, std::string> describe(const HostDevice& device) = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config(const HostDevice& device) = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config(const HostDevice& device) = 0;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const HostDevice& device,
                                                                                       const StreamConfig& config,
                                                                                       DataCallback on_data,
                                                                                       ErrorCallback on_error) = 0;
};

// The host over ALSA.
std::unique_ptr<AudioHost> make_alsa_host();

}  // namespace resource::audio
