/*
 * Keeps one shared capture stream per audio device in a table keyed by device index, with a
 * reference count and a retry schedule for each slot. attach_capture, ensure_capture and
 * detach_capture change the table under its exclusive lock. The readers take it shared. Each
 * stream's callbacks mix incoming blocks to mono in a locked ring buffer and mark progress and
 * faults in a CaptureState through atomics only. ensure_capture_locked reads those marks to decide
 * whether to keep the slot, wait out a grace period or back-off, or replace the stream.
 */
#include "resource/audio/manager.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "util/try.h"

namespace resource::audio {

namespace {

constexpr std::string_view log_target = "corvane::resource::audio";

// Silence longer than this from a playing stream counts as a stall.
constexpr std::uint64_t stall_timeout_ms = 2000;
// An overrun that the next block clears within this time does not reopen the stream.
constexpr auto overrun_grace = std::chrono::milliseconds(250);
// A slot whose first open fails waits this long, then goes on with record_attempt's back-off.
constexpr auto first_retry = std::chrono::seconds(1);
// A stream counts as having run healthily after this many blocks over this many milliseconds.
constexpr std::uint64_t healthy_callbacks = 8;
constexpr std::uint64_t healthy_span_ms = 2000;
constexpr std::size_t invalid_device_index = 4294967295u;

// Signed 16-bit maps to [-1, 1): -32768 gives -1.0 and 32767 gives about 0.99997.
float to_float(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
// Unsigned 16-bit is centred on 32768: 0 gives -1.0, 32768 gives 0.0 and 65535 gives about
// 0.99997.
float to_float(std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; }
float to_float(float v) { return v; }

}  // namespace

// Capacity is a tenth of a second, but never under 4096: 48000 Hz gives 4800 slots and 22050 Hz
// gives 4096. This keeps capacity nonzero for read_latest's modulo.
AudioRingBuffer::AudioRingBuffer(std::uint32_t sample_rate)
    : data_(std::max<std::size_t>(4096, sample_rate / 10), 0.0f) {}

std::size_t AudioRingBuffer::write_interleaved_mono(const SampleBlock& block, std::uint16_t channels) {
  // A channel count of zero is treated as one, so the division below cannot divide by zero.
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  return std::visit(
      [&](auto samples) -> std::size_t {
        // A trailing partial frame is dropped: 5 stereo samples make 2 frames.
        const std::size_t frames = samples.size() / ch;
        const std::size_t capacity = data_.size();
        const float scale = 1.0f / static_cast<float>(ch);
        const auto* in = samples.data();
        for (std::size_t f = 0; f < frames; ++f, in += ch) {
          float sum = 0.0f;
          for (std::size_t c = 0; c < ch; ++c) sum += to_float(in[c]);
          // A single channel is stored as is; more channels are averaged, so stereo 0.5 and -0.1
          // store 0.2.
          data_[write_pos_] = ch == 1 ? sum : sum * scale;
          if (++write_pos_ == capacity) write_pos_ = 0;
        }
        // filled_ saturates at capacity once the ring has wrapped; older samples are overwritten.
        filled_ = std::min(capacity, filled_ + frames);
        return frames;
      },
      block);
}

std::size_t AudioRingBuffer::read_latest(std::span<float> out) const {
  const std::size_t capacity = data_.size();
  const std::size_t n = std::min({out.size(), capacity, filled_});
  // The oldest of the n newest samples, then up to the buffer's end and around.
  const std::size_t start = (write_pos_ + capacity - n) % capacity;
  const std::size_t first = std::min(n, capacity - start);
  // A short ring fills the tail of `out`, so the newest sample always lands in the last place.
  float* dest = out.data() + (out.size() - n);
  std::copy_n(data_.data() + start, first, dest);
  std::copy_n(data_.data(), n - first, dest + first);
  return n;
}

CaptureState::CaptureState(Clock clock_fn, Instant created) : clock(std::move(clock_fn)), created_at(created) {}

std::uint64_t CaptureState::stamp() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - created_at).count();
  // A clock earlier than created_at still gives 1, so a real stamp is never the 0 that means
  // never.
  if (elapsed < 0) return 1;
  const auto ms = static_cast<std::uint64_t>(elapsed);
  // Saturates instead of wrapping back to 0.
  return ms == std::numeric_limits<std::uint64_t>::max() ? ms : ms + 1;
}

std::uint64_t StreamRecovery::record_attempt(Instant now) {
  // Saturates, so the count never wraps to zero.
  if (consecutive_failures != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures;
  // The shift is capped at 3: failures 1, 2, 3 and 4 or more give 1, 2, 4 and 8 seconds.
  const std::uint64_t backoff = std::uint64_t{1} << std::min<std::uint32_t>(consecutive_failures - 1, 3);
  retry_at = now + std::chrono::seconds(backoff);
  return backoff;
}

StreamCallbacks make_stream_callbacks(SharedRing ring, std::shared_ptr<CaptureState> state, std::uint16_t channels) {
  StreamCallbacks callbacks;
  callbacks.on_data = [ring, state, channels](const SampleBlock& block) {
    // Samples are stored even after the stream failed. Reads skip a failed stream, and the stamps
    // below stay frozen.
    const auto stored = ring->with_lock([&](AudioRingBuffer& r) { return r.write_interleaved_mono(block, channels); });
    if (!stored || *stored == 0) return;  // an unusable ring drops the block
    if (state->failed.load()) return;
    const std::uint64_t t = state->stamp();
    std::uint64_t never = 0;
    // Only the first stored block sets first_callback_ms; the exchange fails once it is nonzero.
    state->first_callback_ms.compare_exchange_strong(never, t);
    state->last_callback_ms.store(t);
    state->callbacks.fetch_add(1);
    // A stored block clears an overrun, which lets the slot count as current again within the
    // grace period.
    state->overrun.store(false);
  };
  callbacks.on_error = [state](const StreamError& error) {
    bool newly_set = false;
    if (error.kind == StreamError::Kind::Overrun) {
      // An overrun after failure adds nothing: the stream will be replaced anyway.
      if (state->failed.load()) return;
      newly_set = !state->overrun.exchange(true);
    } else {
      // Since failed is never cleared, only the first non-overrun error is counted and logged.
      newly_set = !state->failed.exchange(true);
    }
    // Each flag change counts one fault; repeats while the flag stays set are ignored.
    if (!newly_set) return;
    state->faults.fetch_add(1);
    logging::error(log_target, "audio stream error; recovery requested", {{"err", error.message}});
  };
  return callbacks;
}

AudioManager::AudioManager(std::unique_ptr<AudioHost> host, Clock clock) : host_(std::move(host)), clock_(std::move(clock)) {
  // Devices are enumerated only here; indices stay fixed for the manager's life.
  inputs_ = host_->input_devices().value_or(std::vector<HostDevice>{});
  outputs_ = host_->output_devices().value_or(std::vector<HostDevice>{});
}

AudioManager::~AudioManager() = default;

std::vector<AudioDevice> AudioManager::list_devices() const {
  std::vector<AudioDevice> devices;
  devices.reserve(inputs_.size());
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    AudioDevice device;
    device.index = i;
    // A device the host cannot describe keeps a numbered name and no description.
    device.name = fmt::format("Input Device {}", i);
    if (auto described = host_->describe(inputs_[i])) {
      device.name = std::move(described->name);
      // The second text is preferred when the host gives one.
      device.description = described->second_text ? std::move(described->second_text) : std::move(described->first_text);
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

bool AudioManager::is_valid_index(std::size_t index) const {
  // Indices cover inputs first, then outputs: with 2 inputs and 1 output, index 2 is outputs_[0].
  return index != invalid_device_index && index < inputs_.size() + outputs_.size();
}

std::expected<CaptureSlot, std::string> AudioManager::create_capture_slot(std::size_t index, std::size_t refs) {
  if (!is_valid_index(index)) return std::unexpected(fmt::format("Invalid audio device index: {}", index));
  const bool is_input = index < inputs_.size();
  const HostDevice& device = is_input ? inputs_[index] : outputs_[index - inputs_.size()];

  auto config = is_input ? host_->default_input_config(device) : host_->default_output_config(device);
  if (!config) {
    return std::unexpected(is_input ? fmt::format("No default input config: {}", config.error())
                                    : fmt::format("No default output config: {}", config.error()));
  }

  // The ring's sample rate sets its capacity; the state's stamps count from this moment.
  auto ring = std::make_shared<util::Synchronized<AudioRingBuffer>>("Audio ring lock", config->sample_rate);
  auto state = std::make_shared<CaptureState>(clock_, clock_());

  if (config->format == SampleFormat::Unsupported) {
    return std::unexpected(fmt::format("Unsupported sample format: {}", config->format_name));
  }
  // An output index passes validation and config lookup but always fails here, so its slot only
  // waits and retries.
  if (!is_input) return std::unexpected(std::string("Output loopback not supported on this platform"));

  auto callbacks = make_stream_callbacks(ring, state, config->channels);
  auto stream = host_->build_input_stream(device, *config, std::move(callbacks.on_data), std::move(callbacks.on_error));
  if (!stream) return std::unexpected(fmt::format("Failed to build input stream: {}", stream.error()));
  if (auto played = (*stream)->play(); !played) {
    return std::unexpected(fmt::format("Failed to play stream: {}", played.error()));
  }
  // Stamped after play, so stall timing starts from playback even before any block arrives.
  state->started_ms.store(state->stamp());

  CaptureSlot slot;
  slot.refs = refs;
  slot.capture = Capture{std::move(ring), std::move(state), config->sample_rate, std::move(*stream)};
  return slot;
}

bool AudioManager::capture_slot_is_current(std::size_t index, const std::optional<Capture>& capture) const {
  if (!capture) return false;
  CaptureState& state = *capture->state;
  if (!state.overrun.load() && !state.failed.load()) {
    // Whichever is newer, start or last block, starts the stall timer. A block delivered before
    // started_ms was stored still counts.
    const std::uint64_t last = std::max(state.started_ms.load(), state.last_callback_ms.load());
    if (last != 0) {
      const std::uint64_t now = state.stamp();
      // Started at 1 with no blocks, a stamp of 2001 gives 2000 ms and marks a stall. The exchange
      // makes concurrent callers under the shared lock count it once. The `now > last` test skips
      // a clock read behind the last stamp.
      if (now > last && now - last >= stall_timeout_ms && !state.failed.exchange(true)) {
        state.faults.fetch_add(1);
        logging::error(log_target, "audio stream stopped delivering callbacks; recovery requested",
                       {{"device_index", index}, {"timeout_ms", stall_timeout_ms}});
      }
    }
  }
  if (state.overrun.load()) return false;
  return !state.failed.load();
}

std::expected<CaptureSlot*, std::string> AudioManager::ensure_capture_locked(SlotTable& slots, std::size_t index) {
  if (!is_valid_index(index)) return std::unexpected(fmt::format("Invalid audio device index: {}", index));

  auto found = slots.find(index);
  if (found == slots.end()) {
    // A new slot starts with no references; attach_capture adds the first.
    auto created = create_capture_slot(index, 0);
    if (created) return &slots.emplace(index, std::move(*created)).first->second;
    logging::warn(log_target, "initial audio capture failed; retry scheduled",
                  {{"device_index", index},
                   {"retry_in_ms", static_cast<std::uint64_t>(std::chrono::milliseconds(first_retry).count())},
                   {"err", created.error()}});
    CaptureSlot waiting;
    // Marked as one failure, so the next failed attempt waits 2 s.
    waiting.recovery.consecutive_failures = 1;
    waiting.recovery.retry_at = clock_() + first_retry;
    return &slots.emplace(index, std::move(waiting)).first->second;
  }

  CaptureSlot& slot = found->second;
  if (capture_slot_is_current(index, slot.capture)) return &slot;

  const Instant now = clock_();
  StreamRecovery& recovery = slot.recovery;
  if (slot.capture) {
    const CaptureState& state = *slot.capture->state;
    const std::uint64_t faults = state.faults.load();
    // A new fault, or the first look at one, starts the grace period and decides whether the
    // stream earned a back-off reset.
    if (faults != recovery.seen_faults || !recovery.fault_seen_at) {
      recovery.seen_faults = faults;
      recovery.fault_seen_at = now;
      const std::uint64_t first = state.first_callback_ms.load();
      const std::uint64_t last = state.last_callback_ms.load();
      // Healthy means at least 8 blocks spread over at least 2000 ms.
      const bool was_healthy =
          state.callbacks.load() >= healthy_callbacks && first != 0 && last >= first && last - first >= healthy_span_ms;
      if (was_healthy) {
        recovery.consecutive_failures = 0;
        recovery.retry_at.reset();
      }
    }
    // An overrun alone is tolerated for 250 ms from when the fault was first seen; a failure is
    // not.
    if (!state.failed.load() && now - *recovery.fault_seen_at < overrun_grace) return &slot;
  }
  // Before its retry time, a failing or streamless slot is returned as it is.
  if (recovery.retry_at && now < *recovery.retry_at) return &slot;

  // Replace the slot: the old stream stops before the new one opens.
  const std::size_t refs = slot.refs;
  StreamRecovery next;
  // seen_faults and fault_seen_at are not carried over, because the new state counts its faults
  // from zero.
  next.retry_at = recovery.retry_at;
  next.consecutive_failures = recovery.consecutive_failures;
  // Erasing first destroys the old Capture, stopping its stream before the host opens another on
  // the same device.
  slots.erase(found);

  auto created = create_capture_slot(index, refs);
  // Counted even when the open succeeds, so a stream that fails again soon waits longer. From a
  // reset count, this gives failure 1 and a 1 s retry.
  const std::uint64_t backoff = next.record_attempt(clock_());
  if (created) {
    created->recovery = next;
    logging::info(log_target, "audio capture stream recreated; awaiting samples",
                  {{"device_index", index}, {"refs", refs}, {"recovery_attempt", next.consecutive_failures}});
    return &slots.emplace(index, std::move(*created)).first->second;
  }
  logging::warn(log_target, "audio capture stream recovery failed; retry scheduled",
                {{"device_index", index},
                 {"refs", refs},
                 {"consecutive_failures", next.consecutive_failures},
                 {"retry_in_ms", backoff * 1000},
                 {"err", created.error()}});
  CaptureSlot waiting;
  waiting.recovery = next;
  // References survive a failed reopen, so attached users keep their counts while the slot waits.
  waiting.refs = refs;
  return &slots.emplace(index, std::move(waiting)).first->second;
}

std::expected<void, std::string> AudioManager::attach_capture(std::size_t index) {
  return slots_.with_lock([&](SlotTable& slots) -> std::expected<void, std::string> {
    CaptureSlot* slot = TRY(ensure_capture_locked(slots, index));
    // References are counted even when the slot is only waiting to retry; the count saturates.
    if (slot->refs != std::numeric_limits<std::size_t>::max()) ++slot->refs;
    return {};
  });
}

std::expected<void, std::string> AudioManager::ensure_capture(std::size_t index) {
  return slots_.with_lock([&](SlotTable& slots) -> std::expected<void, std::string> {
    // Call this periodically to let stalled or failed streams reopen once their retry time
    // arrives.
    TRY(ensure_capture_locked(slots, index));
    return {};
  });
}

void AudioManager::detach_capture(std::size_t index) {
  // Dropping the slot stops its stream; an unusable table does nothing.
  (void)slots_.with_lock([&](SlotTable& slots) {
    auto found = slots.find(index);
    if (found == slots.end()) return;
    // A slot with zero references, made by ensure_capture alone, is dropped by a single detach.
    if (found->second.refs <= 1) {
      slots.erase(found);
    } else {
      --found->second.refs;
    }
  });
}

std::size_t AudioManager::read_samples(std::size_t index, std::span<float> out) const {
  // Zeroed first, so any missing, failed or short result leaves silence in front.
  std::fill(out.begin(), out.end(), 0.0f);
  const auto copied = slots_.with_shared_lock([&](const SlotTable& slots) -> std::size_t {
    const auto found = slots.find(index);
    if (found == slots.end() || !found->second.capture) return 0;
    const Capture& capture = *found->second.capture;
    if (capture.state->overrun.load() || capture.state->failed.load()) return 0;
    // Table lock, then ring lock, matching the documented order; a ring that cannot be locked
    // reads as nothing copied.
    return capture.ring->with_lock([&](const AudioRingBuffer& ring) { return ring.read_latest(out); }).value_or(0);
  });
  return copied.value_or(0);
}

std::optional<std::uint32_t> AudioManager::sample_rate(std::size_t index) const {
  const auto rate = slots_.with_shared_lock([&](const SlotTable& slots) -> std::optional<std::uint32_t> {
    const auto found = slots.find(index);
    if (found == slots.end() || !found->second.capture) return std::nullopt;
    // Reported while the Capture exists, even if its stream has failed or overrun.
    return found->second.capture->sample_rate;
  });
  return rate.value_or(std::nullopt);
}

bool AudioManager::is_capturing(std::size_t index) const {
  const auto current = slots_.with_shared_lock([&](const SlotTable& slots) {
    const auto found = slots.find(index);
    // May mark a stall as failed and count a fault, even under the shared lock.
    return found != slots.end() && capture_slot_is_current(index, found->second.capture);
  });
  return current.value_or(false);
}

std::optional<CaptureSlotInfo> AudioManager::slot_info(std::size_t index) const {
  const auto info = slots_.with_shared_lock([&](const SlotTable& slots) -> std::optional<CaptureSlotInfo> {
    const auto found = slots.find(index);
    if (found == slots.end()) return std::nullopt;
    const CaptureSlot& slot = found->second;
    return CaptureSlotInfo{slot.refs, slot.capture.has_value(), slot.recovery.consecutive_failures,
                           slot.recovery.retry_at};
  });
  return info.value_or(std::nullopt);
}

AudioManager& AUDIO_MANAGER() {
  // Never destroyed: streams may still be open when the process exits.
  static AudioManager* const manager = new AudioManager(make_alsa_host());
  return *manager;
}

std::vector<AudioDevice> list_audio_devices() { return AUDIO_MANAGER().list_devices(); }

}  // namespace resource::audio
