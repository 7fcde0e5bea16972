#pragma once

// A scripted analytics delivery for telemetry client tests: records every batch it is given and
// answers from a script (success unless a failure text is queued), optionally waiting on a gate.

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/client.h"

namespace kit {

class FakeCaptureBatch : public telemetry::client::CaptureBatch {
 public:
  std::expected<void, std::string> capture_batch(const std::vector<telemetry::client::BatchEvent>& events) override {
    std::lock_guard lock(mutex_);
    batches_.push_back(events);
    changed_.notify_all();
    if (failing_) return std::unexpected(std::string("unreachable"));
    if (!failures_.empty()) {
      auto failure = std::move(failures_.front());
      failures_.pop_front();
      if (failure) return std::unexpected(*failure);
    }
    return {};
  }

  // The next delivery fails with `text`.
  void fail_next(std::string text) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(text));
  }
  // Every delivery fails while set (scripted answers wait).
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  // The next delivery succeeds (after failures queued before it).
  void succeed_next() {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::nullopt);
  }

  std::vector<std::vector<telemetry::client::BatchEvent>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // The event names of every batch.
  std::vector<std::vector<std::string>> names() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& batch : batches()) {
      auto& names = out.emplace_back();
      for (const auto& event : batch) names.push_back(event.event);
    }
    return out;
  }
  bool wait_for_batches(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return batches_.size() >= count; });
  }

  // Options that make a client deliver here.
  telemetry::client::ClientOptions options(std::chrono::milliseconds tick = std::chrono::milliseconds(5000)) {
    telemetry::client::ClientOptions out;
    out.tick_period = tick;
    auto self = self_.lock();
    out.make_batch = [self](std::shared_ptr<const std::atomic<bool>>)
        -> std::expected<std::shared_ptr<telemetry::client::CaptureBatch>, std::string> { return self; };
    return out;
  }

  static std::shared_ptr<FakeCaptureBatch> create() {
    auto batch = std::make_shared<FakeCaptureBatch>();
    batch->self_ = batch;
    return batch;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<telemetry::client::BatchEvent>> batches_;
  std::deque<std::optional<std::string>> failures_;
  bool failing_ = false;
  std::weak_ptr<FakeCaptureBatch> self_;
};

}  // namespace kit
