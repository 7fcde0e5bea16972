// `track` on the hot path: disabled, enabled on one and eight threads, and with a stalled worker
// whose queue is full, against an uncontended mutex-guarded deque push; and the redaction of a
// 32 KiB worst-case text (a match every few bytes) against one ASCII-lowering copy of it.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "telemetry/client.h"
#include "telemetry/sanitize.h"
#include "telemetry/state.h"
#include "telemetry/steps.h"
#include "telemetry/telemetry.h"

namespace {

// Delivers instantly, or holds every batch until the benchmark ends.
class BenchBatch final : public telemetry::client::CaptureBatch {
 public:
  explicit BenchBatch(bool stall) : stall_(stall) {}
  // Without stall each batch succeeds at once; with stall the calling thread blocks until
  // release() and then reports a failure.
  std::expected<void, std::string> capture_batch(const std::vector<telemetry::client::BatchEvent>&) override {
    if (!stall_) return {};
    std::unique_lock lock(mutex_);
    // The predicate also covers a release() that came before the wait began.
    released_.wait(lock, [&] { return release_; });
    return std::unexpected(std::string("released"));
  }
  void release() {
    // The flag is set under the mutex so a waiter between its check and its wait cannot miss the
    // notification.
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }

 private:
  bool stall_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

void start_client(std::shared_ptr<BenchBatch> batch) {
  telemetry::client::ClientOptions options;
  // Every batch the client asks for is the same shared BenchBatch; the atomic flag argument is
  // ignored.
  options.make_batch = [batch](std::shared_ptr<const std::atomic<bool>>)
      -> std::expected<std::shared_ptr<telemetry::client::CaptureBatch>, std::string> { return batch; };
  telemetry::client::init("bench", nlohmann::json::object(), options);
  telemetry::set_enabled_flag(true);
}

void stop_client(const std::shared_ptr<BenchBatch>& batch) {
  // Turns tracking off first, then unblocks a stalled batch, then stops the client.
  telemetry::set_enabled_flag(false);
  batch->release();
  telemetry::client::stop_client(telemetry::client::take_client(), false);
  telemetry::reset_exception_steps();
}

// Built again on every call, so each benchmark counts the JSON construction too.
nlohmann::json bench_properties() { return {{"device_id_hash", std::string(64, 'a')}, {"value", 40}, {"scope", "device"}}; }

void BM_TrackDisabled(benchmark::State& state) {
  // No client is started here and the other benchmarks turn the flag off on exit, so this times
  // track with tracking off.
  for (auto _ : state) telemetry::track("brightness_changed", bench_properties());
}
BENCHMARK(BM_TrackDisabled);

// Shared by every benchmark thread; only thread 0 creates, starts and stops it.
std::shared_ptr<BenchBatch> shared_batch;

void BM_TrackEnabled(benchmark::State& state) {
  // The library holds all threads at the start and end of the timed loop, so the other threads
  // call track only after this set-up.
  if (state.thread_index() == 0) {
    shared_batch = std::make_shared<BenchBatch>(false);
    start_client(shared_batch);
  }
  for (auto _ : state) telemetry::track("brightness_changed", bench_properties());
  if (state.thread_index() == 0) stop_client(shared_batch);
}
BENCHMARK(BM_TrackEnabled)->Threads(1)->Threads(8)->UseRealTime();

void BM_TrackStalledWorker(benchmark::State& state) {
  // Every batch blocks, so the queue fills and track runs against a full queue.
  auto batch = std::make_shared<BenchBatch>(true);
  start_client(batch);
  for (auto _ : state) telemetry::track("brightness_changed", bench_properties());
  stop_client(batch);
}
BENCHMARK(BM_TrackStalledWorker);

// The baseline: building the same properties and pushing them under an uncontended mutex.
void BM_MutexDequePush(benchmark::State& state) {
  std::mutex mutex;
  std::deque<nlohmann::json> queue;
  for (auto _ : state) {
    auto properties = bench_properties();
    std::lock_guard lock(mutex);
    queue.push_back(std::move(properties));
    // Bounded at 256 entries so memory stays flat however many iterations run.
    if (queue.size() > 256) queue.pop_front();
  }
}
BENCHMARK(BM_MutexDequePush);

std::string worst_case_text() {
  std::string text;
  while (text.size() < 32 * 1024) text += "com1 ";
  return text;
}

void BM_RedactLocalPathsWorstCase(benchmark::State& state) {
  const std::string text = worst_case_text();
  // A home path that appears nowhere in the text.
  for (auto _ : state) benchmark::DoNotOptimize(telemetry::exception::redact_local_paths_with_home(text, "/home/bench"));
}
BENCHMARK(BM_RedactLocalPathsWorstCase)->Unit(benchmark::kMillisecond);

void BM_AsciiLowerCopy(benchmark::State& state) {
  const std::string text = worst_case_text();
  for (auto _ : state) {
    std::string copy = text;
    // Lowers A to Z only; other bytes, non-ASCII ones included, are copied as they are.
    for (char& c : copy) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_AsciiLowerCopy)->Unit(benchmark::kMillisecond);

}  // namespace
