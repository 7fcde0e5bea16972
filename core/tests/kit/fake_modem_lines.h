#pragma once

// Modem control lines for a serial port on a pseudo-terminal, which has none: every change is
// recorded, and a failure text can be scripted.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "resource/serial/serial_port.h"

namespace test_support {

struct FakeModemLines {
  using Line = serial::SerialPort::ModemLine;

  struct State {
    std::mutex mutex;
    std::vector<std::pair<Line, bool>> changes;
    std::optional<std::string> fail;
  };

  // Puts the fake in front of `port`'s lines.
  void install(serial::SerialPort& port) const {
    port.replace_modem_lines([state = state](Line line, bool level) -> std::expected<void, std::string> {
      std::lock_guard lock(state->mutex);
      if (state->fail) return std::unexpected(*state->fail);
      state->changes.emplace_back(line, level);
      return {};
    });
  }

  std::vector<std::pair<Line, bool>> changes() const {
    std::lock_guard lock(state->mutex);
    return state->changes;
  }

  std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace test_support
