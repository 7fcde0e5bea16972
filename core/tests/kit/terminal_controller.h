#pragma once

// A kit controller whose device is a terminal: every frame it is given goes out on the terminal
// as the marker bytes 'F' 'R', the LED count of the whole frame as two bytes (high byte first),
// then R, G, B per LED in output order. The master side of a PtyPair reads it back, so tests and
// benchmarks see when a frame's bytes really arrived.

#include <cstdint>
#include <string>
#include <utility>

#include "kit/fake_controller.h"
#include "kit/pty.h"

namespace interface::test_support {

class TerminalController final : public FakeController {
 public:
  static constexpr std::size_t HEADER_BYTES = 4;

  explicit TerminalController(int fd) : fd_(fd) {}

  std::expected<void, std::string> update(DeviceFrame frame) override {
    std::size_t leds = 0;
    for (const auto& output : frame.outputs) leds += output.colors.size();
    bytes_.clear();
    bytes_.push_back('F');
    bytes_.push_back('R');
    bytes_.push_back(static_cast<char>((leds >> 8) & 0xff));
    bytes_.push_back(static_cast<char>(leds & 0xff));
    for (const auto& output : frame.outputs) {
      for (const auto& c : output.colors) {
        bytes_.push_back(static_cast<char>(c.r));
        bytes_.push_back(static_cast<char>(c.g));
        bytes_.push_back(static_cast<char>(c.b));
      }
    }
    if (!::test_support::PtyPair::write_all(fd_, bytes_)) return std::unexpected(std::string("terminal write failed"));
    return {};
  }

  // Reads one frame from the pseudo-terminal's master side; its R, G, B bytes, or none after `timeout`.
  static std::optional<std::string> read_frame(int master_fd, std::chrono::milliseconds timeout) {
    auto header = ::test_support::PtyPair::read_exact(master_fd, HEADER_BYTES, timeout);
    if (!header || (*header)[0] != 'F' || (*header)[1] != 'R') return std::nullopt;
    const std::size_t leds = (static_cast<std::size_t>(static_cast<unsigned char>((*header)[2])) << 8) |
                             static_cast<unsigned char>((*header)[3]);
    return ::test_support::PtyPair::read_exact(master_fd, leds * 3, timeout);
  }

 private:
  int fd_;
  std::string bytes_;
};

}  // namespace interface::test_support
