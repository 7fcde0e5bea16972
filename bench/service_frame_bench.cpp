// The running service's cost per device frame: the built corvane-core with 1, 4 and 8 serial LED
// devices on pseudo-terminals (the 50-LED model with the button), each running the star field at
// 60 frames a second, first with no WebSocket client and then with one client that reads every
// event. Over a window of steady frames it reports, per device frame delivered to the ptys:
//   - "cpu_pct_of_core": the service's CPU time (utime + stime of the process) as a share of one core;
//   - "cpu_us_per_frame": the same CPU time per device frame;
//   - "ctx_switches_per_frame": voluntary and involuntary switches of every thread of the service,
//     and "voluntary_per_frame" the voluntary ones alone (a thread waited; the involuntary ones are
//     preemptions, which other load on the machine adds);
//   - "frames_delivered" and "fps_per_device": the frames the devices received;
//   - "events_per_frame": the "device-led-update" events the client read, per device frame.
// Compare with the isolated cost of one device frame from bench_runner
// (BM_DeviceFrame300LedsThreeSegments), run in the same session, and with the floor below them,
// BM_RenderThreadWaitsAlone: a thread that only waits as a render thread of this model waits.
//
// With CORVANE_BENCH_THREADS set, the switches per device frame of each thread name go to stderr.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kit/core_process.h"
#include "kit/files.h"
#include "kit/pty.h"
#include "resource/serial/serial_port.h"

namespace {

using namespace std::chrono_literals;

constexpr auto SETTLE = 3s;   // effect switches and their fades end, the client's backlog is read
constexpr auto WINDOW = 10s;  // the measured stretch of steady frames

// The identification reply of the maker's 50-LED model with the button; each device its own serial.
std::string button_strip_reply(std::size_t index) {
  return std::string("CV2Q04,") + static_cast<char>(0x40 + index) + "\x21\r\n";
}

// What the service's threads have used so far.
struct ThreadSample {
  std::string name;
  std::uint64_t switches = 0;   // voluntary and involuntary
  std::uint64_t voluntary = 0;  // the thread waited: a hand-off or a sleep, not a preemption
};
struct ProcessSample {
  double cpu_seconds = 0.0;
  std::map<std::string, ThreadSample> threads;  // by thread id
};

// The switches made between two samples by name, counting threads that started in between from
// zero and leaving out threads that ended.
std::map<std::string, ThreadSample> switches_between(const ProcessSample& before, const ProcessSample& after) {
  std::map<std::string, ThreadSample> by_name;
  for (const auto& [tid, thread] : after.threads) {
    const auto earlier = before.threads.find(tid);
    const ThreadSample was = earlier == before.threads.end() ? ThreadSample{} : earlier->second;
    auto& sum = by_name[thread.name];
    sum.switches += thread.switches - std::min(was.switches, thread.switches);
    sum.voluntary += thread.voluntary - std::min(was.voluntary, thread.voluntary);
  }
  return by_name;
}

std::uint64_t status_field(const std::string& status, std::string_view key) {
  const auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
}

ProcessSample sample(pid_t pid) {
  ProcessSample out;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  // utime and stime are fields 14 and 15 of stat, counted after the command name's closing ')'.
  std::ifstream stat_file(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::uint64_t ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
      if (index >= 14) ticks += std::stoull(field);
    }
    out.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
    std::ifstream status_file(task.path() / "status");
    const std::string status((std::istreambuf_iterator<char>(status_file)), std::istreambuf_iterator<char>());
    const std::uint64_t voluntary = status_field(status, "\nvoluntary_ctxt_switches:");
    const std::uint64_t switches = voluntary + status_field(status, "\nnonvoluntary_ctxt_switches:");
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.threads[task.path().filename().string()] = {name, switches, voluntary};
  }
  return out;
}

std::size_t frames_from(const test_support::FakeSerialDevice& device, std::size_t offset) {
  return kit::serial_frames(device.received_from(offset)).size();
}

// A WebSocket client on its own thread that reads every message and counts "device-led-update".
class EventReader {
 public:
  explicit EventReader(std::unique_ptr<kit::WsTestClient> ws)
      : ws_(std::move(ws)), thread_([this] { run(); }) {}
  ~EventReader() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t led_updates() const { return led_updates_.load(); }

 private:
  void run() {
    while (!stop_) {
      const auto message = ws_->read(100ms);
      if (message && message->find("\"device-led-update\"") != std::string::npos) ++led_updates_;
    }
  }

  std::unique_ptr<kit::WsTestClient> ws_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> led_updates_{0};
  std::thread thread_;  // last: starts after everything above exists
};

void BM_ServiceFrames(benchmark::State& state) {
  const auto device_count = static_cast<std::size_t>(state.range(0));
  const bool with_client = state.range(1) != 0;

  test_support::TempDir home;
  std::vector<std::unique_ptr<test_support::FakeSerialDevice>> devices;
  std::string ports;
  for (std::size_t i = 0; i < device_count; ++i) {
    devices.push_back(std::make_unique<test_support::FakeSerialDevice>(button_strip_reply(i)));
    ports += (ports.empty() ? "" : ";") + kit::extra_serial_port(*devices.back());
  }
  kit::CoreProcess core(home.path(), {}, ports);
  const auto port = core.wait_port();
  if (!port) {
    state.SkipWithError("corvane-core did not start (is another instance holding the control port?)");
    return;
  }
  {
    // Set-up through a client that is gone before the measurement.
    auto setup = kit::RpcClient::connect(*port);
    if (!setup) {
      state.SkipWithError(setup.error().c_str());
      return;
    }
    std::vector<std::string> listed;
    test_support::eventually(
        [&] {
          auto found = setup->call("get_devices");
          if (!found || !found->is_array() || found->size() < device_count) return false;
          listed.clear();
          for (const auto& device : *found) listed.push_back(device.value("port", ""));
          return true;
        },
        kit::CoreProcess::START_WAIT);
    if (listed.size() < device_count) {
      state.SkipWithError("not every pty device was listed");
      return;
    }
    for (const auto& device_port : listed) {
      if (auto set = setup->call("set_effect", {{"port", device_port}, {"effectId", "stardust"}}); !set) {
        state.SkipWithError(set.error().c_str());
        return;
      }
    }
  }
  std::unique_ptr<EventReader> reader;
  if (with_client) {
    auto ws = kit::WsTestClient::connect(*port);
    if (!ws) {
      state.SkipWithError(ws.error().c_str());
      return;
    }
    reader = std::make_unique<EventReader>(std::move(*ws));
  }
  std::this_thread::sleep_for(SETTLE);

  for (auto _ : state) {
    std::vector<std::size_t> offsets;
    for (const auto& device : devices) offsets.push_back(device->received().size());
    const std::uint64_t events_before = reader ? reader->led_updates() : 0;
    const auto before = sample(core.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(WINDOW);
    const auto after = sample(core.pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t events = reader ? reader->led_updates() - events_before : 0;
    std::size_t frames = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) frames += frames_from(*devices[i], offsets[i]);
    if (frames == 0) {
      state.SkipWithError("no frame reached the devices");
      break;
    }
    const double per_frame = 1.0 / static_cast<double>(frames);
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    const auto by_name = switches_between(before, after);
    std::uint64_t switches = 0;
    std::uint64_t voluntary = 0;
    for (const auto& [name, thread] : by_name) {
      switches += thread.switches;
      voluntary += thread.voluntary;
    }
    state.SetIterationTime(seconds);
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / seconds;
    state.counters["cpu_us_per_frame"] = 1e6 * cpu * per_frame;
    state.counters["ctx_switches_per_frame"] = static_cast<double>(switches) * per_frame;
    state.counters["voluntary_per_frame"] = static_cast<double>(voluntary) * per_frame;
    state.counters["frames_delivered"] = static_cast<double>(frames);
    state.counters["fps_per_device"] = static_cast<double>(frames) / seconds / static_cast<double>(device_count);
    if (reader) state.counters["events_per_frame"] = static_cast<double>(events) * per_frame;

    if (std::getenv("CORVANE_BENCH_THREADS") != nullptr) {
      std::fprintf(stderr, "%zu devices, %s: switches per device frame by thread\n", device_count,
                   with_client ? "one client" : "no client");
      for (const auto& [name, thread] : by_name) {
        if (thread.switches == 0) continue;
        std::fprintf(stderr, "  %-16s %.3f (voluntary %.3f)\n", name.c_str(), static_cast<double>(thread.switches) * per_frame,
                     static_cast<double>(thread.voluntary) * per_frame);
      }
    }
  }
  reader.reset();
  ::kill(core.pid(), SIGTERM);
  core.wait_exit();
}

BENCHMARK(BM_ServiceFrames)
    ->ArgNames({"devices", "client"})
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The floor under the service's figures: one thread that waits each period as the render thread
// of a button model does and does nothing else. With button:1 it first reads a quiet
// pseudo-terminal through the serial port with the button poll's 1 ms time-out; then it sleeps
// until the next deadline. Its CPU time and switches per period are what those wake-ups alone
// cost on this machine, before any frame is rendered or written.
void BM_RenderThreadWaitsAlone(benchmark::State& state) {
  const bool button_poll = state.range(0) != 0;
  constexpr std::size_t PERIODS = 600;
  constexpr std::chrono::nanoseconds FRAME_PERIOD(16'666'000);
  test_support::PtyPair pty;
  auto port = serial::SerialPort::open(pty.slave_path(), 115200, 1ms);
  if (!port) {
    state.SkipWithError(port.error().c_str());
    return;
  }
  const auto thread_cpu_seconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  };
  const auto thread_switches = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return std::pair(usage.ru_nvcsw + usage.ru_nivcsw, usage.ru_nvcsw);
  };
  for (auto _ : state) {
    std::array<std::uint8_t, 8> buffer{};
    const double cpu_before = thread_cpu_seconds();
    const auto [switches_before, voluntary_before] = thread_switches();
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start;
    for (std::size_t i = 0; i < PERIODS; ++i) {
      if (button_poll) benchmark::DoNotOptimize(port->read(buffer));
      deadline += FRAME_PERIOD;
      std::this_thread::sleep_until(deadline);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto [switches_after, voluntary_after] = thread_switches();
    const double per_frame = 1.0 / static_cast<double>(PERIODS);
    state.SetIterationTime(seconds);
    state.counters["cpu_us_per_frame"] = 1e6 * (thread_cpu_seconds() - cpu_before) * per_frame;
    state.counters["ctx_switches_per_frame"] = static_cast<double>(switches_after - switches_before) * per_frame;
    state.counters["voluntary_per_frame"] = static_cast<double>(voluntary_after - voluntary_before) * per_frame;
  }
}

BENCHMARK(BM_RenderThreadWaitsAlone)
    ->ArgName("button")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
