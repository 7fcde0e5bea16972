// The built corvane-core with a serial LED strip on a pseudo-terminal: how long an
// update_led_edit_preview takes from the request until the first frame on the wire carrying its
// colours, next to a bare API round trip (get_runtime_profile) timed in the same run. Both are
// reported as fractions of the 16.7 ms frame period at the 50th and 99th percentile; the iteration
// time is the preview's. One iteration is one preview update followed by one round trip.
//
// With "phase" 0 each update is sent right after the previous one reached the wire, so it always
// lands early in a frame period and waits almost a whole period for the next frame; with "phase" 1
// it is sent after a random pause within the period, as a user's changes arrive. The second shows
// the service's own wait: the rest of the period plus the time to render and write one frame.

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kit/core_process.h"
#include "kit/files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double FRAME_SECONDS = 0.016'7;

double percentile_in_frames(std::vector<double> seconds, double fraction) {
  if (seconds.empty()) return 0.0;
  std::sort(seconds.begin(), seconds.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(seconds.size() - 1) + 0.5);
  return seconds[index] / FRAME_SECONDS;
}

// Waits for the first frame after `from` whose first LED has this colour; the new read position.
std::optional<std::size_t> wait_frame_with(const test_support::FakeSerialDevice& device, std::size_t from,
                                           const std::string& rgb, Clock::time_point deadline) {
  for (;;) {
    const std::string tail = device.received_from(from);
    std::size_t offset = 0;
    for (const auto& frame : kit::serial_frames(tail)) {
      offset = frame.end;
      if (frame.rgb.compare(0, rgb.size(), rgb) == 0) return from + frame.end;
    }
    // Frames seen so far did not carry it: go on after them, waiting for more bytes.
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const std::size_t seen = from + tail.size();
    from += offset;
    device.wait_received(seen + 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                       std::chrono::milliseconds(1));
  }
}

void BM_ApiToWire(benchmark::State& state) {
  const bool random_phase = state.range(0) != 0;
  std::minstd_rand random(46);
  std::uniform_int_distribution<int> pause_us(0, static_cast<int>(FRAME_SECONDS * 1e6) - 1);
  test_support::TempDir home;
  test_support::FakeSerialDevice device(std::string(kit::EDITABLE_STRIP_REPLY));
  kit::CoreProcess core(home.path(), {}, kit::extra_serial_port(device));
  const auto port = core.wait_port();
  if (!port) {
    state.SkipWithError("corvane-core did not start (is another instance holding the control port?)");
    return;
  }
  auto client = kit::RpcClient::connect(*port);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  const auto device_port = kit::wait_device_port(*client);
  if (!device_port) {
    state.SkipWithError("the pty device was not found");
    return;
  }
  const nlohmann::json target{{"port", *device_port}, {"outputId", "out1"}, {"sessionId", "bench"}};
  if (auto begun = client->call("begin_led_edit_preview", target); !begun) {
    state.SkipWithError(begun.error().c_str());
    return;
  }

  std::vector<double> preview_seconds;
  std::vector<double> round_trip_seconds;
  std::size_t read_from = device.received().size();
  std::uint32_t serial = 0;
  for (auto _ : state) {
    // A colour no earlier update used, so an older frame cannot match.
    ++serial;
    const nlohmann::json color{{"r", serial & 0xFF}, {"g", (serial >> 8) & 0xFF}, {"b", 0x5A}};
    const std::string rgb{static_cast<char>(serial & 0xFF), static_cast<char>((serial >> 8) & 0xFF), '\x5A'};
    auto update = target;
    update["colors"] = nlohmann::json::array({color});

    if (random_phase) std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    const auto start = Clock::now();
    if (auto updated = client->call("update_led_edit_preview", update); !updated) {
      state.SkipWithError(updated.error().c_str());
      break;
    }
    const auto shown = wait_frame_with(device, read_from, rgb, start + std::chrono::seconds(5));
    const auto end = Clock::now();
    if (!shown) {
      state.SkipWithError("no frame carried the preview's colour");
      break;
    }
    read_from = *shown;
    const double seconds = std::chrono::duration<double>(end - start).count();
    preview_seconds.push_back(seconds);
    state.SetIterationTime(seconds);

    const auto asked = Clock::now();
    if (auto profile = client->call("get_runtime_profile"); !profile) {
      state.SkipWithError(profile.error().c_str());
      break;
    }
    round_trip_seconds.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
  }
  (void)client->call("end_led_edit_preview", target);

  state.counters["preview_p50_frames"] = percentile_in_frames(preview_seconds, 0.50);
  state.counters["preview_p99_frames"] = percentile_in_frames(preview_seconds, 0.99);
  state.counters["round_trip_p50_frames"] = percentile_in_frames(round_trip_seconds, 0.50);
  state.counters["round_trip_p99_frames"] = percentile_in_frames(round_trip_seconds, 0.99);
  ::kill(core.pid(), SIGTERM);
  core.wait_exit();
}

BENCHMARK(BM_ApiToWire)->ArgName("phase")->Arg(0)->Arg(1)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
