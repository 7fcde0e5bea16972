/*
 * Stands in for the platform audio layer so tests can drive the audio manager without hardware.
 * The shared AudioScript holds both the device lists the test edits and the bookkeeping the fakes
 * update, all under one mutex: FakeAudioHost reads the lists for enumeration, description and
 * configs, and build_input_stream returns a FakeInputStream. A stream only becomes reachable by
 * deliver and report once play succeeds and registers its callbacks under the device id.
 * Destroying the stream unregisters them, so tests must play before delivering and keep the stream
 * alive while they do.
 */
#pragma once

// A scripted audio host for tests of the audio manager and the spectrum analysis. The test keeps
// the AudioScript, hands a FakeAudioHost over it to the manager, and then plays the device: it
// delivers sample blocks and stream errors on the test's thread (or from a feeder thread per
// stream), changes what opening a device does, and counts the streams opened and still alive.
// ManualClock is a clock that moves only when the test says so.

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "resource/audio/host.h"
#include "resource/audio/manager.h"

namespace kit {

class ManualClock {
 public:
  // The base is taken once at construction; the offset is atomic, so other threads can read the
  // time while the test advances it.
  resource::audio::Instant now() const { return base_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void advance(std::chrono::nanoseconds by) { offset_ns_.fetch_add(by.count()); }
  // A clock function over this object, which must outlive its users.
  std::function<resource::audio::Instant()> fn() const {
    return [this] { return now(); };
  }

 private:
  resource::audio::Instant base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ns_{0};
};

struct FakeAudioDevice {
  std::string id;
  std::optional<resource::audio::DeviceDescription> description;  // none: describing fails
  // Returned by both default_input_config and default_output_config; holding an error instead
  // makes both fail with that text.
  std::expected<resource::audio::StreamConfig, std::string> config =
      resource::audio::StreamConfig{48000, 2, resource::audio::SampleFormat::F32, "FLOAT_LE"};
  // build_input_stream fails with this before any stream exists, so opened stays unchanged.
  std::optional<std::string> build_error;
  // play fails with this; the stream is not registered and opened stays unchanged.
  std::optional<std::string> play_error;
  bool throw_on_config = false;  // an unexpected failure inside the manager's table
};

inline FakeAudioDevice audio_device(std::string id, std::optional<resource::audio::DeviceDescription> description = {}) {
  FakeAudioDevice device;
  device.id = std::move(id);
  device.description = std::move(description);
  return device;
}

class AudioScript {
 public:
  std::vector<FakeAudioDevice> inputs;
  std::vector<FakeAudioDevice> outputs;
  // Makes both input_devices and output_devices fail; read without the mutex.
  bool enumeration_fails = false;

  // Changes a device while the manager runs (the lists themselves are read once).
  template <class F>
  void change(const std::string& id, F&& fn) {
    std::lock_guard lock(mutex_);
    // Every device with a matching id in either list is changed, under the same mutex the fakes
    // take.
    for (auto* list : {&inputs, &outputs}) {
      for (auto& device : *list) {
        if (device.id == id) fn(device);
      }
    }
  }

  // Calls the live stream's data callback; false when the device has no live stream.
  template <class T>
  bool deliver(const std::string& id, const std::vector<T>& samples) {
    std::lock_guard lock(mutex_);
    auto found = live_.find(id);
    if (found == live_.end()) return false;
    // The callback runs with the mutex held, so a stream's destructor waits for it to finish
    // before unregistering.
    found->second->on_data(std::span<const T>(samples));
    return true;
  }
  bool report(const std::string& id, resource::audio::StreamError::Kind kind, std::string message = "device error") {
    std::lock_guard lock(mutex_);
    auto found = live_.find(id);
    if (found == live_.end()) return false;
    found->second->on_error(resource::audio::StreamError{kind, std::move(message)});
    return true;
  }

  // Streams opened from now on deliver this block over and over on a thread of their own.
  void feed_continuously(std::vector<float> block) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(block);
  }

  // Counts successful plays, not builds.
  int opened(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = opened_.find(id);
    return found == opened_.end() ? 0 : found->second;
  }
  // Counts every default config read, including unknown ids and reads that throw.
  int config_reads(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = config_reads_.find(id);
    return found == config_reads_.end() ? 0 : found->second;
  }
  bool live(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return live_.count(id) != 0;
  }

 private:
  friend class FakeAudioHost;
  friend class FakeInputStream;

  struct Callbacks {
    resource::audio::DataCallback on_data;
    resource::audio::ErrorCallback on_error;
  };

  // First match wins, inputs before outputs; callers hold the mutex.
  const FakeAudioDevice* find(const std::string& id) const {
    for (const auto* list : {&inputs, &outputs}) {
      for (const auto& device : *list) {
        if (device.id == id) return &device;
      }
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  // One entry per id: a second played stream for the same id replaces the first, and only the
  // newest receives deliveries.
  std::map<std::string, Callbacks*> live_;
  std::map<std::string, int> opened_;
  std::map<std::string, int> config_reads_;
  // Copied into each stream when it plays, so changing it affects only streams played afterwards.
  std::optional<std::vector<float>> feed_;
};

class FakeInputStream final : public resource::audio::InputStream {
 public:
  FakeInputStream(std::shared_ptr<AudioScript> script, std::string id, resource::audio::DataCallback on_data,
                  resource::audio::ErrorCallback on_error)
      : script_(std::move(script)), id_(std::move(id)), callbacks_{std::move(on_data), std::move(on_error)} {}

  ~FakeInputStream() override {
    stop_.store(true);
    // Stop is set before the join so the feeder loop ends; the join comes before members are
    // destroyed because the feeder uses callbacks_.
    if (feeder_.joinable()) feeder_.join();
    std::lock_guard lock(script_->mutex_);
    auto found = script_->live_.find(id_);
    // The pointer check keeps an older stream's destruction from unregistering a newer stream of
    // the same id.
    if (found != script_->live_.end() && found->second == &callbacks_) script_->live_.erase(found);
  }

  std::expected<void, std::string> play() override {
    std::lock_guard lock(script_->mutex_);
    const FakeAudioDevice* device = script_->find(id_);
    // Ids the script does not know still play successfully.
    if (device != nullptr && device->play_error) return std::unexpected(*device->play_error);
    script_->live_[id_] = &callbacks_;
    ++script_->opened_[id_];
    if (script_->feed_) {
      // The feeder calls on_data without the script mutex, so its calls can overlap with deliver
      // from the test's thread.
      feeder_ = std::thread([this, block = *script_->feed_] {
        while (!stop_.load()) {
          callbacks_.on_data(std::span<const float>(block));
          // Yields so the endless loop leaves other threads room to run.
          std::this_thread::yield();
        }
      });
    }
    return {};
  }

 private:
  std::shared_ptr<AudioScript> script_;
  std::string id_;
  AudioScript::Callbacks callbacks_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

class FakeAudioHost final : public resource::audio::AudioHost {
 public:
  explicit FakeAudioHost(std::shared_ptr<AudioScript> script) : script_(std::move(script)) {}

  std::expected<std::vector<resource::audio::HostDevice>, std::string> input_devices() override {
    return list(script_->inputs);
  }
  std::expected<std::vector<resource::audio::HostDevice>, std::string> output_devices() override {
    return list(script_->outputs);
  }
  std::expected<resource::audio::DeviceDescription, std::string> describe(
      const resource::audio::HostDevice& device) override {
    std::lock_guard lock(script_->mutex_);
    const FakeAudioDevice* found = script_->find(device.id);
    // Unknown ids and devices without a description fail alike.
    if (found == nullptr || !found->description) return std::unexpected(std::string("cannot describe"));
    return *found->description;
  }
  std::expected<resource::audio::StreamConfig, std::string> default_input_config(
      const resource::audio::HostDevice& device) override {
    return config(device);
  }
  std::expected<resource::audio::StreamConfig, std::string> default_output_config(
      const resource::audio::HostDevice& device) override {
    return config(device);
  }
  std::expected<std::unique_ptr<resource::audio::InputStream>, std::string> build_input_stream(
      const resource::audio::HostDevice& device, const resource::audio::StreamConfig&,
      resource::audio::DataCallback on_data, resource::audio::ErrorCallback on_error) override {
    {
      std::lock_guard lock(script_->mutex_);
      const FakeAudioDevice* found = script_->find(device.id);
      if (found != nullptr && found->build_error) return std::unexpected(*found->build_error);
    }
    // Building succeeds for unknown ids too; the stream is not live until play.
    return std::make_unique<FakeInputStream>(script_, device.id, std::move(on_data), std::move(on_error));
  }

 private:
  std::expected<std::vector<resource::audio::HostDevice>, std::string> list(
      const std::vector<FakeAudioDevice>& devices) {
    if (script_->enumeration_fails) return std::unexpected(std::string("no audio system"));
    std::vector<resource::audio::HostDevice> out;
    for (const auto& device : devices) out.push_back({device.id, {}});
    return out;
  }

  std::expected<resource::audio::StreamConfig, std::string> config(const resource::audio::HostDevice& device) {
    std::lock_guard lock(script_->mutex_);
    // Counted before the lookup, so failed reads still count.
    ++script_->config_reads_[device.id];
    const FakeAudioDevice* found = script_->find(device.id);
    if (found == nullptr) return std::unexpected(std::string("no such device"));
    // Throws rather than returning an error; the lock guard releases the mutex as the exception
    // leaves.
    if (found->throw_on_config) throw std::runtime_error("driver fault");
    return found->config;
  }

  std::shared_ptr<AudioScript> script_;
};

}  // namespace kit
