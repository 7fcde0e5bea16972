#pragma once

// A serial LED device on a pseudo-terminal: a thread on the master side records every byte the
// port under test writes, answers each identification probe ("Vexa-R") with the configured reply,
// and sends bytes on request (a button press, say). The reply may come late or in pieces, and the
// first probes may go unanswered, like a device that is still starting.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/pty.h"

namespace test_support {

class FakeSerialDevice {
 public:
  struct Options {
    std::chrono::milliseconds reply_delay{0};  // silence before the reply
    std::vector<std::size_t> pieces;           // reply piece lengths; the rest goes in one piece
    std::chrono::milliseconds piece_gap{0};    // between pieces
    std::size_t ignored_probes = 0;            // probes answered with silence first
  };

  static constexpr std::string_view PROBE = "Vexa-R";

  explicit FakeSerialDevice(std::string reply) : FakeSerialDevice(std::move(reply), Options()) {}
  FakeSerialDevice(std::string reply, Options options) : reply_(std::move(reply)), options_(std::move(options)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] { run(); });
  }
  ~FakeSerialDevice() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  FakeSerialDevice(const FakeSerialDevice&) = delete;
  FakeSerialDevice& operator=(const FakeSerialDevice&) = delete;

  // The path the port under test opens.
  const std::string& port() const { return pty_.slave_path(); }
  // A descriptor of the port's own side, for reading the line settings the code under test made.
  int port_fd() const { return pty_.slave(); }

  // Every byte received so far.
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The bytes received from `offset` on.
  std::string received_from(std::size_t offset) const {
    std::lock_guard lock(mutex_);
    return offset < received_.size() ? received_.substr(offset) : std::string();
  }
  // Waits until at least `count` bytes have arrived; false after the time-out.
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }
  std::size_t probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }

  // Sends bytes to the port under test now.
  void send(std::string bytes) { queue(std::move(bytes), std::chrono::steady_clock::now()); }

 private:
  using Clock = std::chrono::steady_clock;

  void wake() { [[maybe_unused]] auto ignored = ::write(wake_[1], "x", 1); }

  void queue(std::string bytes, Clock::time_point when) {
    {
      std::lock_guard lock(mutex_);
      outgoing_.emplace_back(when, std::move(bytes));
    }
    wake();
  }

  // Called with the lock held after new bytes arrived: answers every complete probe.
  void answer_probes(std::vector<std::pair<Clock::time_point, std::string>>& answers) {
    for (std::size_t at; (at = received_.find(PROBE, scanned_)) != std::string::npos;) {
      scanned_ = at + PROBE.size();
      if (probes_++ < options_.ignored_probes) continue;
      Clock::time_point when = Clock::now() + options_.reply_delay;
      std::size_t offset = 0;
      for (std::size_t piece : options_.pieces) {
        if (offset >= reply_.size()) break;
        answers.emplace_back(when, reply_.substr(offset, piece));
        offset += piece;
        when += options_.piece_gap;
      }
      if (offset < reply_.size()) answers.emplace_back(when, reply_.substr(offset));
    }
    if (received_.size() >= PROBE.size() && scanned_ < received_.size() - PROBE.size() + 1) {
      scanned_ = received_.size() - PROBE.size() + 1;
    }
  }

  void run() {
    for (;;) {
      int timeout_ms = -1;
      std::vector<std::string> due;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        const auto now = Clock::now();
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
          if (it->first <= now) {
            due.push_back(std::move(it->second));
            it = outgoing_.erase(it);
          } else {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(it->first - now).count() + 1;
            if (timeout_ms < 0 || wait < timeout_ms) timeout_ms = static_cast<int>(wait);
            ++it;
          }
        }
      }
      for (const auto& bytes : due) {
        for (std::size_t at = 0; at < bytes.size();) {
          const ssize_t written = ::write(pty_.master(), bytes.data() + at, bytes.size() - at);
          if (written <= 0) break;
          at += static_cast<std::size_t>(written);
        }
      }
      if (!due.empty()) continue;

      pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, timeout_ms) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) {
        char drain[64];
        [[maybe_unused]] auto ignored = ::read(wake_[0], drain, sizeof drain);
      }
      if ((fds[0].revents & POLLIN) != 0) {
        char buffer[4096];
        const ssize_t got = ::read(pty_.master(), buffer, sizeof buffer);
        if (got > 0) {
          std::vector<std::pair<Clock::time_point, std::string>> answers;
          {
            std::lock_guard lock(mutex_);
            received_.append(buffer, static_cast<std::size_t>(got));
            answer_probes(answers);
            for (auto& answer : answers) outgoing_.push_back(std::move(answer));
          }
          changed_.notify_all();
        }
      }
    }
  }

  PtyPair pty_;
  const std::string reply_;
  const Options options_;
  int wake_[2] = {-1, -1};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  std::size_t scanned_ = 0;  // probes before this offset are answered
  std::size_t probes_ = 0;
  std::deque<std::pair<Clock::time_point, std::string>> outgoing_;
  bool stopping_ = false;

  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace test_support
