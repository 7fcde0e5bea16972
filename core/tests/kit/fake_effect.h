#pragma once

// An effect for tests of everything that runs effects: it paints one known colour (or a colour
// that tells its elapsed time), gets ready when the test says so, and counts what it is asked. The
// test keeps a handle on its record while the effect itself is owned by whatever runs it.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/effect.h"
#include "interface/geometry.h"

namespace test_support {

// What one FakeEffect did and how it behaves; shared between the test and the effect, which may
// run on another thread.
struct FakeEffectRecord {
  // Behaviour.
  interface::Color paint{10, 20, 30};
  // Paint the whole seconds of elapsed time into every red byte instead of the fixed colour.
  bool paint_elapsed_seconds = false;
  // Ready from the n-th tick on (counting from 1); 0: ready from the start; none: never.
  std::optional<int> ready_after_ticks = 0;

  // Observations.
  int resizes = 0;
  int param_updates = 0;
  int ticks = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  nlohmann::json last_params;
  std::vector<interface::ElapsedTime> elapsed;  // per tick

  mutable std::mutex mutex;

  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex);
    return fn(*this);
  }
};

class FakeEffect final : public interface::Effect {
 public:
  FakeEffect(std::string id, std::shared_ptr<FakeEffectRecord> record)
      : id_(std::move(id)), record_(std::move(record)) {}

  std::string id() const override { return id_; }
  std::string name() const override { return "Fake " + id_; }

  void tick(interface::ElapsedTime elapsed, std::span<std::uint8_t> rgb) override {
    std::lock_guard lock(record_->mutex);
    ++record_->ticks;
    record_->elapsed.push_back(elapsed);
    interface::Color colour = record_->paint;
    if (record_->paint_elapsed_seconds) colour.r = static_cast<std::uint8_t>(std::min<std::uint64_t>(elapsed.seconds, 255));
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      rgb[i] = colour.r;
      rgb[i + 1] = colour.g;
      rgb[i + 2] = colour.b;
    }
  }
  void resize(std::uint64_t width, std::uint64_t height) override {
    std::lock_guard lock(record_->mutex);
    ++record_->resizes;
    record_->width = width;
    record_->height = height;
  }
  void update_params(nlohmann::json params) override {
    std::lock_guard lock(record_->mutex);
    ++record_->param_updates;
    record_->last_params = std::move(params);
  }
  bool is_ready() const override {
    std::lock_guard lock(record_->mutex);
    return record_->ready_after_ticks && record_->ticks >= *record_->ready_after_ticks;
  }

 private:
  std::string id_;
  std::shared_ptr<FakeEffectRecord> record_;
};

}  // namespace test_support
