#pragma once

// A native plug-in's host written in the test: a CorvaneHostApi whose callbacks answer from a script
// (serial reads, JSON-call status, audio bins, screen grids) and record what the plug-in did (writes,
// read sizes and time-outs, JSON calls, log lines, capture requests). The record's ctx is the fake.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/corvane_plugin.h"

namespace test_support {

class FakeNativeHost {
 public:
  // One scripted answer of `read`: the bytes handed over (cut to the capacity) and the result,
  // which is the number of bytes handed over unless given.
  struct Read {
    std::string bytes;
    std::optional<std::int64_t> result;
  };
  static Read data(std::string bytes) { return Read{std::move(bytes), std::nullopt}; }
  static Read silence() { return Read{"", 0}; }
  static Read failure() { return Read{"", -1}; }

  struct Call {
    std::string method;
    std::string args;
  };

  struct ReadRequest {
    std::size_t capacity;
    std::uint32_t timeout_ms;
  };

  // Records handed out point at this object: reset it with `host = {}`, never move it.
  // The slots a controller gets.
  CorvaneHostApi controller_record(std::uint32_t abi_version = 2) {
    CorvaneHostApi host = base(abi_version);
    host.call_json = &FakeNativeHost::call_json_cb;
    host.write = &FakeNativeHost::write_cb;
    host.read = &FakeNativeHost::read_cb;
    return host;
  }

  // The slots an effect gets.
  CorvaneHostApi effect_record(std::uint32_t abi_version = 3) {
    CorvaneHostApi host = base(abi_version);
    host.call_json = &FakeNativeHost::call_json_cb;
    host.audio_capture = &FakeNativeHost::audio_cb;
    host.screen_capture = &FakeNativeHost::screen_cb;
    return host;
  }

  // Serial port: an exhausted script answers 0, a read time-out.
  std::deque<Read> reads;
  std::vector<ReadRequest> read_requests;
  std::vector<std::string> writes;
  std::optional<std::int64_t> write_result;  // the length written unless set
  std::string all_written() const {
    std::string all;
    for (const auto& write : writes) all += write;
    return all;
  }

  // JSON calls: every call is recorded and answered with call_status and reply.
  std::vector<Call> calls;
  std::int32_t call_status = CORVANE_CALL_OK;
  std::string reply = "{\"ok\":true}";

  // Effects: audio bins and a screen grid.
  std::int32_t audio_status = 1;
  float amplitude = 0.0f;
  std::vector<float> bins;
  std::vector<std::size_t> audio_requests;
  std::int32_t screen_status = 1;
  std::size_t grid_width = 0;
  std::size_t grid_height = 0;
  std::vector<std::uint8_t> grid;  // 3 bytes per cell
  std::vector<std::pair<std::size_t, std::size_t>> screen_requests;

  std::vector<std::pair<std::uint32_t, std::string>> logs;

 private:
  CorvaneHostApi base(std::uint32_t abi_version) {
    CorvaneHostApi host{};
    host.size = CORVANE_HOST_API_SIZE;
    host.abi_version = abi_version;
    host.ctx = this;
    host.log = &FakeNativeHost::log_cb;
    return host;
  }

  static FakeNativeHost& self(void* ctx) { return *static_cast<FakeNativeHost*>(ctx); }

  static void log_cb(void* ctx, std::uint32_t level, const char* message, std::size_t len) {
    self(ctx).logs.emplace_back(level, message == nullptr ? std::string() : std::string(message, len));
  }

  static std::int32_t call_json_cb(void* ctx, const char* method, std::size_t method_len, const char* args,
                                   std::size_t args_len, std::uint8_t* out, std::size_t capacity,
                                   std::size_t* out_len) {
    if (ctx == nullptr) return CORVANE_CALL_NO_CONTEXT;
    FakeNativeHost& host = self(ctx);
    host.calls.push_back({method == nullptr ? "" : std::string(method, method_len),
                          args == nullptr ? "" : std::string(args, args_len)});
    if (out_len != nullptr) *out_len = host.reply.size();
    if (host.call_status == CORVANE_CALL_OK && (out == nullptr || capacity < host.reply.size())) {
      return CORVANE_CALL_BUFFER_SMALL;
    }
    if (out != nullptr && capacity >= host.reply.size()) std::memcpy(out, host.reply.data(), host.reply.size());
    return host.call_status;
  }

  static std::int64_t write_cb(void* ctx, const std::uint8_t* data, std::size_t len) {
    if (ctx == nullptr || (data == nullptr && len > 0)) return -1;
    FakeNativeHost& host = self(ctx);
    host.writes.emplace_back(reinterpret_cast<const char*>(data), len);
    return host.write_result.value_or(static_cast<std::int64_t>(len));
  }

  static std::int64_t read_cb(void* ctx, std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms) {
    if (ctx == nullptr || buffer == nullptr) return -1;
    FakeNativeHost& host = self(ctx);
    host.read_requests.push_back({capacity, timeout_ms});
    if (host.reads.empty()) return 0;
    Read next = std::move(host.reads.front());
    host.reads.pop_front();
    const std::size_t copied = std::min(next.bytes.size(), capacity);
    std::memcpy(buffer, next.bytes.data(), copied);
    return next.result.value_or(static_cast<std::int64_t>(copied));
  }

  static std::int32_t audio_cb(void* ctx, std::size_t wanted, CorvaneAudioCapture* out) {
    if (out == nullptr) return -1;
    if (ctx == nullptr) return -2;
    FakeNativeHost& host = self(ctx);
    host.audio_requests.push_back(wanted);
    *out = CorvaneAudioCapture{};
    if (host.audio_status != 1) return host.audio_status;
    out->amplitude = host.amplitude;
    out->bins = host.bins.data();
    out->bin_count = host.bins.size();
    return 1;
  }

  static std::int32_t screen_cb(void* ctx, std::size_t width, std::size_t height, CorvaneRgbCapture* out) {
    if (out == nullptr) return -1;
    if (ctx == nullptr) return -2;
    FakeNativeHost& host = self(ctx);
    host.screen_requests.emplace_back(width, height);
    *out = CorvaneRgbCapture{};
    if (host.screen_status != 1) return host.screen_status;
    out->width = host.grid_width;
    out->height = host.grid_height;
    out->rgb = host.grid.data();
    out->rgb_len = host.grid.size();
    return 1;
  }
};

}  // namespace test_support
