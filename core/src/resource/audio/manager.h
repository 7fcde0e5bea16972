#pragma once

// The process's audio inputs: the device list, one shared capture stream per device however many
// effects listen to it, the newest mono samples of each stream, and recovery of streams that
// report an error or stop delivering.
//
// Lock order: the slot table (shared or exclusive), then a stream's ring buffer. The stream
// callbacks take only their ring's lock and touch the CaptureState through atomics, so a stream
// can be stopped while the table is held for writing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"
#include "resource/audio/host.h"
#include "util/synchronized.h"

namespace resource::audio {

using Instant = std::chrono::steady_clock::time_point;
// Must be callable from any thread: stream callbacks stamp their state with it.
using Clock = std::function<Instant()>;

enum class AudioDeviceKind { Input, Output };

// One listed input device.
struct AudioDevice {
  std::uint64_t index = 0;
  std::string name;
  AudioDeviceKind kind = AudioDeviceKind::Input;
  std::optional<std::string> description;  // left out of the JSON when absent

  bool operator==(const AudioDevice&) const = default;
};

// The newest mono samples of one stream, at least 100 ms of them.
class AudioRingBuffer {
 public:
  explicit AudioRingBuffer(std::uint32_t sample_rate);

  // Mixes each whole frame of the block to one sample and stores it; one pass, no allocation.
  // Returns the number of frames stored.
  std::size_t write_interleaved_mono(const SampleBlock& block, std::uint16_t channels);
  // Copies the n = min(out.size(), filled) newest samples, oldest first, into the last n places
  // of `out` and returns n; the places in front are left as they are.
  std::size_t read_latest(std::span<float> out) const;

  std::size_t capacity() const { return data_.size(); }
  std::size_t filled() const { return filled_; }

 private:
  std::vector<float> data_;
  std::size_t write_pos_ = 0;
  std::size_t filled_ = 0;
};

// Shared by the manager and one stream's callbacks. A stamp is the whole milliseconds since
// `created_at` plus one (0 means never).
struct CaptureState {
  CaptureState(Clock clock, Instant created);

  std::uint64_t stamp() const;

  const Clock clock;
  const Instant created_at;
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::uint64_t> faults{0};
  std::atomic<std::uint64_t> started_ms{0};
  std::atomic<std::uint64_t> first_callback_ms{0};
  std::atomic<std::uint64_t> last_callback_ms{0};
  std::atomic<bool> overrun{false};  // cleared by the next block that stores samples
  std::atomic<bool> failed{false};   // never cleared: recovery replaces the stream
};

// When a slot may reopen its stream.
struct StreamRecovery {
  std::optional<Instant> retry_at;
  std::optional<Instant> fault_seen_at;
  std::uint64_t seen_faults = 0;
  std::uint32_t consecutive_failures = 0;

  // Counts an attempt and schedules the next: 1, 2, 4, then 8 s. Returns the back-off in seconds.
  std::uint64_t record_attempt(Instant now);
};

using SharedRing = std::shared_ptr<util::Synchronized<AudioRingBuffer>>;

struct Capture {
  SharedRing ring;
  std::shared_ptr<CaptureState> state;
  std::uint32_t sample_rate = 0;
  std::unique_ptr<InputStream> stream;  // last: stopped before the rest goes
};

struct CaptureSlot {
  StreamRecovery recovery;
  std::optional<Capture> capture;  // none after a failed open
  std::size_t refs = 0;
};

// A copy of a slot's bookkeeping, for diagnostics and tests.
struct CaptureSlotInfo {
  std::size_t refs = 0;
  bool has_stream = false;
  std::uint32_t consecutive_failures = 0;
  std::optional<Instant> retry_at;
};

// The data and error callbacks of one stream over its ring and state.
struct StreamCallbacks {
  DataCallback on_data;
  ErrorCallback on_error;
};
StreamCallbacks make_stream_callbacks(SharedRing ring, std::shared_ptr<CaptureState> state, std::uint16_t channels);

class AudioManager {
 public:
  // Takes both device lists once; a host that cannot enumerate gives an empty list.
  explicit AudioManager(std::unique_ptr<AudioHost> host, Clock clock = &std::chrono::steady_clock::now);
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  // The input devices; takes no lock.
  std::vector<AudioDevice> list_devices() const;

  // Takes a reference on the device's capture, opening it if needed. Succeeds also when the
  // stream cannot open (the slot waits for its retry); fails only for an invalid index or an
  // unusable table.
  std::expected<void, std::string> attach_capture(std::size_t index);
  // The same without taking a reference: reopens a failed or stalled stream when its time has come.
  std::expected<void, std::string> ensure_capture(std::size_t index);
  // Drops a reference; the last one stops the stream.
  void detach_capture(std::size_t index);

  // Zeros `out`, then copies the newest samples into its end; returns how many were copied.
  // Silence while the stream is missing, overrun or failed.
  std::size_t read_samples(std::size_t index, std::span<float> out) const;
  std::optional<std::uint32_t> sample_rate(std::size_t index) const;
  // Whether the stream is open and delivering; notices a stall on the way.
  bool is_capturing(std::size_t index) const;

  std::optional<CaptureSlotInfo> slot_info(std::size_t index) const;

 private:
  using SlotTable = std::map<std::size_t, CaptureSlot>;

  bool is_valid_index(std::size_t index) const;
  std::expected<CaptureSlot, std::string> create_capture_slot(std::size_t index, std::size_t refs);
  std::expected<CaptureSlot*, std::string> ensure_capture_locked(SlotTable& slots, std::size_t index);
  bool capture_slot_is_current(std::size_t index, const std::optional<Capture>& capture) const;

  std::unique_ptr<AudioHost> host_;
  Clock clock_;
  std::vector<HostDevice> inputs_;
  std::vector<HostDevice> outputs_;
  util::Synchronized<SlotTable, std::shared_mutex> slots_{"Audio capture lock"};
};

// The process's manager over ALSA, made on first use and never destroyed.
AudioManager& AUDIO_MANAGER();

// The input devices of AUDIO_MANAGER.
std::vector<AudioDevice> list_audio_devices();

}  // namespace resource::audio

template <>
struct record::EnumNames<resource::audio::AudioDeviceKind> {
  static constexpr std::array<std::string_view, 2> names = {"Input", "Output"};
};

template <>
struct record::Record<resource::audio::AudioDevice> {
  static constexpr std::string_view name = "AudioDevice";
  static constexpr auto fields = std::tuple{
      field("index", &resource::audio::AudioDevice::index),
      field("name", &resource::audio::AudioDevice::name),
      field("kind", &resource::audio::AudioDevice::kind),
      field("description", &resource::audio::AudioDevice::description).omit_if_none(),
  };
};
