#pragma once

// One open serial port (termios): 8 data bits, no parity, one stop bit, no flow control, raw
// mode, held for exclusive use. Native and Lua controllers talk to their devices through it.
//
// Exclusive use holds against every other opener, root included: besides the terminal's own
// exclusive mode the port is locked with an advisory lock that a second SerialPort respects,
// in this process or another.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace serial {

class SerialPort {
 public:
  // Opens `name` at `baud` (rates without a termios constant through the kernel's arbitrary-rate
  // interface) with a read time-out.
  static std::expected<SerialPort, std::string> open(const std::string& name, std::uint32_t baud,
                                                     std::chrono::milliseconds read_timeout);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  const std::string& name() const { return name_; }
  std::uint32_t baud_rate() const { return baud_; }
  std::chrono::milliseconds read_timeout() const { return timeout_; }
  void set_read_timeout(std::chrono::milliseconds timeout);

  // One read of at most buffer.size() bytes, waiting up to the read time-out for the first byte;
  // 0 when the time-out passes first.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);
  // Every byte, retrying partial and interrupted writes; waits up to the read time-out (at least
  // one second) each time the port's buffer is full.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);

  enum class Buffers { Input, Output, All };
  // Discards bytes received and not yet read, written and not yet sent, or both.
  std::expected<void, std::string> clear(Buffers which);
  // Asserts (true) or drops a modem control line; fails on a terminal without modem lines.
  std::expected<void, std::string> set_dtr(bool level);
  std::expected<void, std::string> set_rts(bool level);

  enum class ModemLine { Dtr, Rts };
  // Drives one modem control line. The default is the terminal's own ioctl; tests put a recording
  // fake here, since a pseudo-terminal has no modem lines.
  using ModemLines = std::function<std::expected<void, std::string>(ModemLine line, bool level)>;
  void replace_modem_lines(ModemLines lines) { modem_lines_ = std::move(lines); }

 private:
  SerialPort(int fd, std::string name, std::uint32_t baud, std::chrono::milliseconds timeout)
      : fd_(fd), name_(std::move(name)), baud_(baud), timeout_(timeout) {}

  int fd_ = -1;
  std::string name_;
  std::uint32_t baud_ = 0;
  std::chrono::milliseconds timeout_{0};
  ModemLines modem_lines_;
};

}  // namespace serial
