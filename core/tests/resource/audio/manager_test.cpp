/*
 * Exercises AudioManager over a scripted fake host and a manual clock. It covers device listing,
 * reference-counted capture slots that share one stream, retries with a doubling back-off after
 * failed opens, stall and overrun detection, lock poisoning, and the ring buffer that mixes frames
 * to mono and hands out the newest samples. The fixture builds its manager only on first use, so a
 * test can edit the script before the host is made. The script stays shared, so later edits still
 * reach the fake devices. Every time check in the manager reads the manual clock, so stalls and
 * retries happen exactly when a test advances it, and log records are captured at Info level so
 * tests can assert on their messages and fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_audio_host.h"
#include "logging/logging.h"
#include "record/record.h"
#include "resource/audio/manager.h"

namespace resource::audio {
namespace {

using namespace std::chrono_literals;
using Kind = StreamError::Kind;

// An interleaved block of frames times channels samples, all equal to value; block_of(64, 0.25f)
// is 128 floats, 64 stereo frames.
std::vector<float> block_of(std::size_t frames, float value, std::size_t channels = 2) {
  return std::vector<float>(frames * channels, value);
}

// Keeps the captured records whose message matches exactly, in the order they were logged.
std::vector<logging::CapturedRecord> with_message(const logging::CaptureSink& sink, std::string_view message) {
  std::vector<logging::CapturedRecord> found;
  for (auto& record : sink.records()) {
    if (record.message == message) found.push_back(std::move(record));
  }
  return found;
}

// A manager over a scripted host with two inputs ("mic", "line") and one output ("speaker").
class AudioManagerTest : public testing::Test {
 protected:
  // Inputs are indexed before outputs, so mic is 0, line is 1 and speaker is 2.
  AudioManagerTest() {
    script->inputs = {kit::audio_device("mic", DeviceDescription{"Microphone", "USB mic", "Front jack"}),
                      kit::audio_device("line", DeviceDescription{"Line in", "Line", std::nullopt})};
    script->outputs = {kit::audio_device("speaker", DeviceDescription{"Speaker", std::nullopt, std::nullopt})};
  }

  AudioManager& manager() {
    // The host takes the shared script, so changes a test makes after this point still reach the
    // fake devices.
    if (!manager_) manager_ = std::make_unique<AudioManager>(std::make_unique<kit::FakeAudioHost>(script), clock.fn());
    return *manager_;
  }

  // Blocks every `every` over `span`, so that the stream counts as healthy.
  void run_healthy(const std::string& id, std::chrono::milliseconds span = 2100ms, std::chrono::milliseconds every = 300ms) {
    // The bound is inclusive: with 2100 ms and 300 ms this delivers 8 blocks, at 0 through 2100
    // ms, and leaves the clock 2400 ms later.
    for (auto t = 0ms; t <= span; t += every) {
      ASSERT_TRUE(script->deliver(id, block_of(64, 0.25f)));
      clock.advance(every);
    }
  }

  std::size_t read(std::size_t index, std::size_t length = 1024) {
    // Filling with 1.0 first lets a test see which slots the read overwrote or zeroed.
    buffer.assign(length, 1.0f);
    return manager().read_samples(index, buffer);
  }

  std::shared_ptr<kit::AudioScript> script = std::make_shared<kit::AudioScript>();
  kit::ManualClock clock;
  logging::CaptureSink logs{logging::Level::Info};
  std::vector<float> buffer;

 private:
  // Null until manager() first runs.
  std::unique_ptr<AudioManager> manager_;
};

TEST_F(AudioManagerTest, ListsInputDevicesWithTheirDescriptions) {
  script->inputs.push_back(kit::audio_device("mystery"));  // cannot be described
  const auto devices = manager().list_devices();
  ASSERT_EQ(devices.size(), 3u);
  // The name comes from the description's first field; the description prefers the third field and
  // falls back to the second, as mic and line show.
  EXPECT_EQ(devices[0], (AudioDevice{0, "Microphone", AudioDeviceKind::Input, "Front jack"}));
  EXPECT_EQ(devices[1], (AudioDevice{1, "Line in", AudioDeviceKind::Input, "Line"}));
  // A device that cannot be described is named from its index, and only inputs are listed, so the
  // speaker is absent.
  EXPECT_EQ(devices[2], (AudioDevice{2, "Input Device 2", AudioDeviceKind::Input, std::nullopt}));
  EXPECT_EQ(record::to_value(devices[0]).dump(),
            R"({"description":"Front jack","index":0,"kind":"Input","name":"Microphone"})");
  EXPECT_EQ(record::to_value(devices[2]).dump(), R"({"index":2,"kind":"Input","name":"Input Device 2"})");
}

TEST_F(AudioManagerTest, AHostThatCannotEnumerateListsNothing) {
  script->enumeration_fails = true;
  EXPECT_TRUE(manager().list_devices().empty());
  // With nothing enumerated, every index is out of range.
  EXPECT_EQ(manager().attach_capture(0).error(), "Invalid audio device index: 0");
}

TEST_F(AudioManagerTest, AttachesShareOneStreamAndTheLastDetachStopsIt) {
  ASSERT_TRUE(manager().attach_capture(0).has_value());
  ASSERT_TRUE(manager().attach_capture(0).has_value());
  // Two attaches open the device once and share the slot with two references.
  EXPECT_EQ(script->opened("mic"), 1);
  EXPECT_EQ(manager().slot_info(0)->refs, 2u);
  EXPECT_EQ(manager().sample_rate(0), 48000u);

  manager().detach_capture(0);
  // The first detach only drops a reference; the second closes the stream and removes the slot,
  // after which there is no sample rate.
  EXPECT_TRUE(script->live("mic"));
  EXPECT_EQ(manager().slot_info(0)->refs, 1u);
  manager().detach_capture(0);
  EXPECT_FALSE(script->live("mic"));
  EXPECT_FALSE(manager().slot_info(0).has_value());
  EXPECT_FALSE(manager().sample_rate(0).has_value());
  manager().detach_capture(0);  // nothing left: nothing happens
}

TEST_F(AudioManagerTest, InvalidIndexesAreRefused) {
  // 3 is one past the last device index; the larger values check that the full index appears in
  // the error and that read, is_capturing and slot_info refuse it as well.
  for (std::size_t index : {std::size_t{3}, std::size_t{4294967295u}, std::size_t{1} << 40}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(manager().attach_capture(index).error(), "Invalid audio device index: " + std::to_string(index));
    EXPECT_EQ(manager().ensure_capture(index).error(), "Invalid audio device index: " + std::to_string(index));
    EXPECT_EQ(read(index), 0u);
    EXPECT_FALSE(manager().is_capturing(index));
    EXPECT_FALSE(manager().slot_info(index).has_value());
  }
}

TEST_F(AudioManagerTest, OpeningFailuresLeaveAWaitingSlot) {
  struct Case {
    std::string name;
    std::size_t index;
    void (*change)(kit::FakeAudioDevice&);
    std::string error;
  };
  // Each case breaks mic (index 0) or speaker (index 2). The speaker fails with no change at all
  // because outputs are refused, yet the last case shows that a missing output config is reported
  // ahead of that refusal.
  const Case cases[] = {
      {"no config", 0, [](kit::FakeAudioDevice& d) { d.config = std::unexpected(std::string("busy")); },
       "No default input config: busy"},
      {"format", 0,
       [](kit::FakeAudioDevice& d) { d.config = StreamConfig{48000, 2, SampleFormat::Unsupported, "S24_LE"}; },
       "Unsupported sample format: S24_LE"},
      {"build", 0, [](kit::FakeAudioDevice& d) { d.build_error = "no memory"; }, "Failed to build input stream: no memory"},
      {"play", 0, [](kit::FakeAudioDevice& d) { d.play_error = "xrun"; }, "Failed to play stream: xrun"},
      {"output", 2, [](kit::FakeAudioDevice&) {}, "Output loopback not supported on this platform"},
      {"output config", 2, [](kit::FakeAudioDevice& d) { d.config = std::unexpected(std::string("gone")); },
       "No default output config: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh script, manager and log, so failures and counters do not carry over
    // between cases.
    script = std::make_shared<kit::AudioScript>();
    script->inputs = {kit::audio_device("mic"), kit::audio_device("line")};
    script->outputs = {kit::audio_device("speaker")};
    script->change(c.index == 2 ? "speaker" : "mic", c.change);
    AudioManager fresh(std::make_unique<kit::FakeAudioHost>(script), clock.fn());
    logs.clear();

    // A failed open still succeeds as an attach: the slot waits with one reference, one failure
    // and a retry one second away.
    ASSERT_TRUE(fresh.attach_capture(c.index).has_value());
    const auto info = fresh.slot_info(c.index);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->has_stream);
    EXPECT_EQ(info->refs, 1u);
    EXPECT_EQ(info->consecutive_failures, 1u);
    EXPECT_EQ(info->retry_at, clock.now() + 1s);
    std::vector<float> out(16, 1.0f);
    EXPECT_EQ(fresh.read_samples(c.index, out), 0u);
    // The read copies nothing, yet zeroes all 16 slots that held 1.0.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 16);

    const auto failed = with_message(logs, "initial audio capture failed; retry scheduled");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, logging::Level::Warn);
    EXPECT_EQ(failed[0].field_text("err"), c.error);
    EXPECT_EQ(failed[0].field_text("retry_in_ms"), "1000");
    EXPECT_EQ(failed[0].field_text("device_index"), std::to_string(c.index));
  }
}

TEST_F(AudioManagerTest, AFailingOpenIsRetriedWithAGrowingBackOff) {
  script->change("mic", [](auto& d) { d.config = std::unexpected(std::string("busy")); });
  ASSERT_TRUE(manager().attach_capture(0).has_value());
  // The failed attach read the config once.
  EXPECT_EQ(script->config_reads("mic"), 1);

  // Frames keep asking; an attempt happens only once each wait has passed.
  std::vector<std::string> waits;
  // Each step advances to 1 ms short of the wait, where ensure_capture must not touch the config,
  // then 1 ms more, where exactly one new read happens; the waits double from 1 s and then stay at
  // 8 s.
  for (const auto wait : {1s, 2s, 4s, 8s, 8s}) {
    clock.advance(wait - 1ms);
    const int reads = script->config_reads("mic");
    ASSERT_TRUE(manager().ensure_capture(0).has_value());
    EXPECT_EQ(script->config_reads("mic"), reads);
    clock.advance(1ms);
    ASSERT_TRUE(manager().ensure_capture(0).has_value());
    EXPECT_EQ(script->config_reads("mic"), reads + 1);
  }
  // Each failed retry logs the wait before the next attempt, so the logged waits run one step
  // ahead of the waits looped over.
  for (const auto& record : with_message(logs, "audio capture stream recovery failed; retry scheduled")) {
    waits.push_back(*record.field_text("retry_in_ms"));
    EXPECT_EQ(record.field_text("refs"), "1");
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"2000", "4000", "8000", "8000", "8000"}));

  // Once the device opens again the stream is back with the references it had.
  script->change("mic", [](auto& d) { d.config = StreamConfig{44100, 1, SampleFormat::I16, "S16_LE"}; });
  // The last failure scheduled its retry 8 s out.
  clock.advance(8s);
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  EXPECT_TRUE(manager().slot_info(0)->has_stream);
  EXPECT_EQ(manager().slot_info(0)->refs, 1u);
  EXPECT_EQ(manager().sample_rate(0), 44100u);
  const auto recreated = with_message(logs, "audio capture stream recreated; awaiting samples");
  ASSERT_EQ(recreated.size(), 1u);
  // Attempt 7: the failed attach, five failed retries, then this successful one.
  EXPECT_EQ(recreated[0].field_text("recovery_attempt"), "7");
}

TEST(StreamRecovery, BackOffDoublesUpToEightSeconds) {
  // record_attempt returns the wait in seconds and sets retry_at to now plus that wait: 1, 2, 4,
  // 8, then 8 from the fourth attempt on.
  StreamRecovery recovery;
  const Instant now{};
  std::vector<std::uint64_t> backoffs;
  for (int i = 0; i < 6; ++i) backoffs.push_back(recovery.record_attempt(now));
  EXPECT_EQ(backoffs, (std::vector<std::uint64_t>{1, 2, 4, 8, 8, 8}));
  EXPECT_EQ(recovery.retry_at, now + 8s);
  // At the counter's largest value, another attempt neither wraps it nor changes the 8 s wait.
  recovery.consecutive_failures = 4294967295u;
  EXPECT_EQ(recovery.record_attempt(now), 8u);
  EXPECT_EQ(recovery.consecutive_failures, 4294967295u);
}

TEST_F(AudioManagerTest, AStreamThatStopsDeliveringIsFlaggedOnceAfterTwoSeconds) {
  ASSERT_TRUE(manager().attach_capture(0).has_value());
  ASSERT_TRUE(script->deliver("mic", block_of(64, 0.5f)));
  // One block came at 0 ms; 1999 ms later the stream still counts as live and the read returns its
  // 64 mono samples.
  clock.advance(1999ms);
  EXPECT_TRUE(manager().is_capturing(0));
  EXPECT_EQ(read(0), 64u);
  // At exactly 2000 ms without a callback the stream is stalled; from then on reads return
  // nothing, though the ring still holds samples.
  clock.advance(1ms);
  EXPECT_FALSE(manager().is_capturing(0));
  // Asking twice still logs the stall only once, at Error level.
  EXPECT_FALSE(manager().is_capturing(0));
  EXPECT_EQ(read(0), 0u);
  const auto stalls = with_message(logs, "audio stream stopped delivering callbacks; recovery requested");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].level, logging::Level::Error);
  EXPECT_EQ(stalls[0].field_text("timeout_ms"), "2000");
  EXPECT_EQ(stalls[0].field_text("device_index"), "0");
}

TEST_F(AudioManagerTest, AStreamThatNeverDeliversIsFlaggedTwoSecondsAfterItStarted) {
  // With no callback at all, the 2000 ms are counted from when the stream started.
  ASSERT_TRUE(manager().attach_capture(1).has_value());
  clock.advance(1999ms);
  EXPECT_TRUE(manager().is_capturing(1));
  clock.advance(1ms);
  EXPECT_FALSE(manager().is_capturing(1));
}

TEST_F(AudioManagerTest, AHealthyRunClearsTheBackOffWhileAFreshStreamThatStallsWaits) {
  ASSERT_TRUE(manager().attach_capture(0).has_value());
  // About two seconds of blocks make the stream healthy; the next two seconds of silence stall it.
  run_healthy("mic");
  clock.advance(2s);
  EXPECT_FALSE(manager().is_capturing(0));
  // The healthy run cleared the back-off, so the stalled stream is reopened at once and counts as
  // failure 1.
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  EXPECT_EQ(script->opened("mic"), 2);  // reopened at once
  EXPECT_EQ(manager().slot_info(0)->consecutive_failures, 1u);

  // Streams that stall without ever delivering: reopened when their retry has come, 1, 2, then 4 s.
  clock.advance(2s);  // the stall is noticed after 2 s, past the 1 s retry
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  EXPECT_EQ(script->opened("mic"), 3);
  clock.advance(2s);  // the 2 s retry has just come
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  EXPECT_EQ(script->opened("mic"), 4);
  clock.advance(2s);  // stalled, but the retry is 4 s away
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  EXPECT_EQ(script->opened("mic"), 4);
  // While the stream waits for its retry, reads return nothing.
  EXPECT_EQ(read(0), 0u);
  clock.advance(2s);
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  EXPECT_EQ(script->opened("mic"), 5);

  // A stream that ran healthily resets the sequence at its next fault.
  run_healthy("mic");
  // A non-overrun error on a stream that had run healthily is reopened straight away, with the
  // failure count back at 1.
  ASSERT_TRUE(script->report("mic", Kind::Other));
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  EXPECT_EQ(script->opened("mic"), 6);
  EXPECT_EQ(manager().slot_info(0)->consecutive_failures, 1u);
  const auto recreated = with_message(logs, "audio capture stream recreated; awaiting samples");
  // Five reopens in all, taking the open count from 2 to 6; the last starts the attempt count
  // again at 1 and keeps the single reference.
  ASSERT_EQ(recreated.size(), 5u);
  EXPECT_EQ(recreated.back().field_text("recovery_attempt"), "1");
  EXPECT_EQ(recreated.back().field_text("refs"), "1");
}

TEST_F(AudioManagerTest, AnOverrunClearedInsideTheGraceIsNotReopened) {
  ASSERT_TRUE(manager().attach_capture(0).has_value());
  run_healthy("mic");
  // An overrun makes the device count as not capturing, and reads return nothing at once, before
  // any ensure_capture.
  ASSERT_TRUE(script->report("mic", Kind::Overrun, "overrun"));
  EXPECT_FALSE(manager().is_capturing(0));
  EXPECT_EQ(read(0), 0u);
  ASSERT_TRUE(manager().ensure_capture(0).has_value());  // notices the fault
  // The 250 ms grace runs from when ensure_capture noticed the overrun; at 249 ms a delivered
  // block clears it and the stream is kept.
  clock.advance(249ms);
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  ASSERT_TRUE(script->deliver("mic", block_of(32, 0.5f)));
  EXPECT_TRUE(manager().is_capturing(0));
  EXPECT_GT(read(0), 0u);
  EXPECT_EQ(script->opened("mic"), 1);

  // The same overrun left for 250 ms after it was noticed replaces the stream.
  ASSERT_TRUE(script->report("mic", Kind::Overrun, "overrun"));
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  // Exactly 250 ms after the second overrun was noticed, the stream is replaced.
  clock.advance(250ms);
  ASSERT_TRUE(manager().ensure_capture(0).has_value());
  EXPECT_EQ(script->opened("mic"), 2);
  const auto errors = with_message(logs, "audio stream error; recovery requested");
  // Each overrun is logged once, with its error text.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].field_text("err"), "overrun");
}

TEST_F(AudioManagerTest, StreamErrorsAreCountedAndLoggedWhenTheyFirstAppear) {
  // The callbacks are driven directly here, without a manager, over a ring and a capture state of
  // their own; the last argument to make_stream_callbacks is the channel count.
  auto ring = std::make_shared<util::Synchronized<AudioRingBuffer>>("ring", 48000u);
  auto state = std::make_shared<CaptureState>(clock.fn(), clock.now());
  auto callbacks = make_stream_callbacks(ring, state, 2);
  const std::vector<float> block = block_of(4, 0.5f);

  callbacks.on_error({Kind::Overrun, "overrun"});
  callbacks.on_error({Kind::Overrun, "overrun"});
  // A repeated overrun counts as a single fault and a single log record.
  EXPECT_EQ(state->faults.load(), 1u);
  EXPECT_TRUE(state->overrun.load());
  clock.advance(10ms);
  callbacks.on_data(std::span<const float>(block));
  // Data clears the overrun flag and stamps the first and latest callback times; 0 means no
  // callback yet, as the fresh state below shows.
  EXPECT_FALSE(state->overrun.load());
  EXPECT_EQ(state->first_callback_ms.load(), 11u);
  EXPECT_EQ(state->callbacks.load(), 1u);

  callbacks.on_error({Kind::Other, "device unplugged"});
  callbacks.on_error({Kind::Other, "device unplugged"});
  callbacks.on_error({Kind::Overrun, "overrun"});  // ignored once failed
  // Other errors mark the stream failed: repeats add no fault, and a later overrun is ignored and
  // leaves the flag clear.
  EXPECT_EQ(state->faults.load(), 2u);
  EXPECT_FALSE(state->overrun.load());

  // Samples still arrive while failed, but nothing is stamped.
  clock.advance(10ms);
  callbacks.on_data(std::span<const float>(block));
  // Each block of 4 stereo frames adds 4 mono samples, so two blocks fill 8.
  EXPECT_EQ(ring->with_lock([](AudioRingBuffer& r) { return r.filled(); }), 8u);
  EXPECT_EQ(state->callbacks.load(), 1u);
  EXPECT_EQ(state->last_callback_ms.load(), 11u);

  // A block shorter than one frame stores and stamps nothing.
  auto fresh_state = std::make_shared<CaptureState>(clock.fn(), clock.now());
  auto fresh = make_stream_callbacks(ring, fresh_state, 2);
  const std::vector<float> half = {0.5f};
  // One float over two channels is half a frame.
  fresh.on_data(std::span<const float>(half));
  EXPECT_EQ(fresh_state->callbacks.load(), 0u);
  EXPECT_EQ(fresh_state->first_callback_ms.load(), 0u);

  // One record for the first overrun and one for the first other error.
  EXPECT_EQ(with_message(logs, "audio stream error; recovery requested").size(), 2u);
}

TEST_F(AudioManagerTest, APoisonedTableRefusesEveryCall) {
  // The extra input gets index 2, after mic and line; reading its config throws inside the
  // manager.
  script->inputs.push_back(kit::audio_device("faulty"));
  script->inputs.back().throw_on_config = true;
  ASSERT_TRUE(manager().attach_capture(0).has_value());
  ASSERT_TRUE(script->deliver("mic", block_of(16, 0.5f)));

  // The throw poisons the device table: the first refusal carries the thrown message, later
  // refusals do not.
  const auto failed = manager().attach_capture(2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Audio capture lock poisoned: driver fault");
  EXPECT_EQ(manager().attach_capture(0).error(), "Audio capture lock poisoned");
  EXPECT_EQ(manager().ensure_capture(0).error(), "Audio capture lock poisoned");
  EXPECT_EQ(read(0), 0u);
  // Even when refused, a read zeroes all 1024 slots.
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.0f), 1024);
  EXPECT_FALSE(manager().sample_rate(0).has_value());
  EXPECT_FALSE(manager().is_capturing(0));
  manager().detach_capture(0);
  // A detach on the poisoned table does nothing, so the mic stream stays open.
  EXPECT_TRUE(script->live("mic"));
}

// One mixing case: a block in one sample format, its channel count, and the mono samples expected
// from it.
struct BlockCase {
  std::string name;
  SampleBlock block;
  std::uint16_t channels;
  std::vector<float> mono;
};

TEST(AudioRingBuffer, MixesEachFrameToOneSample) {
  const std::vector<std::int16_t> s16 = {-32768, 0, 16384, 16384, 32767, -32768};
  const std::vector<std::uint16_t> u16 = {0, 32768, 65535, 49152, 16384};
  const std::vector<float> f32 = {0.5f, -0.5f, 0.25f, 1.0f, 0.0f, 0.5f, 0.75f};
  // Signed 16-bit samples are divided by 32768; unsigned ones are first shifted down by 32768, so
  // 49152 becomes 0.5. Each frame becomes the mean of its channels, so stereo s16 (32767, -32768)
  // gives -1/65536. Samples that do not fill a frame are dropped, so 7 floats over 3 channels make
  // 2 frames, and 0 channels are taken as 1.
  const BlockCase cases[] = {
      {"s16 mono", std::span<const std::int16_t>(s16), 1, {-1.0f, 0.0f, 0.5f, 0.5f, 32767.0f / 32768.0f, -1.0f}},
      {"s16 stereo", std::span<const std::int16_t>(s16), 2, {-0.5f, 0.5f, -1.0f / 65536.0f}},
      {"u16 mono", std::span<const std::uint16_t>(u16), 1, {-1.0f, 0.0f, 32767.0f / 32768.0f, 0.5f, -0.5f}},
      {"u16 stereo: the odd sample is no frame", std::span<const std::uint16_t>(u16), 2, {-0.5f, (32767.0f / 32768.0f + 0.5f) / 2}},
      {"f32 three channels", std::span<const float>(f32), 3, {0.25f / 3, 0.5f}},
      {"f32, zero channels count as one", std::span<const float>(f32), 0, f32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRingBuffer ring(48000);
    // The return value is the number of mono samples written.
    EXPECT_EQ(ring.write_interleaved_mono(c.block, c.channels), c.mono.size());
    // 9.0 marks slots that the read should have overwritten.
    std::vector<float> out(c.mono.size(), 9.0f);
    ASSERT_EQ(ring.read_latest(out), c.mono.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.mono[i], 1e-6f) << i;
  }
}

TEST(AudioRingBuffer, KeepsTheNewestSamples) {
  // Capacity is a tenth of the sample rate, with a floor of 4096: 8000 would give 800 and 0 would
  // give 0, so both get 4096.
  EXPECT_EQ(AudioRingBuffer(44100).capacity(), 4410u);
  EXPECT_EQ(AudioRingBuffer(48000).capacity(), 4800u);
  EXPECT_EQ(AudioRingBuffer(8000).capacity(), 4096u);
  EXPECT_EQ(AudioRingBuffer(0).capacity(), 4096u);

  struct Case {
    std::size_t captured;
    std::size_t read;
    std::size_t copied;
  };
  // A read copies min(read, filled) samples to the end of the output and leaves zeros in front;
  // with 10000 captured and 6000 read, 4800 are kept, out[0..1199] stay zero and out[1200] holds
  // 5201.
  for (const auto c : {Case{3000, 1024, 1024}, Case{600, 1024, 600}, Case{10000, 1024, 1024},
                       Case{10000, 6000, 4800}, Case{4800, 4800, 4800}, Case{0, 16, 0}}) {
    SCOPED_TRACE(testing::Message() << c.captured << " captured, " << c.read << " read");
    AudioRingBuffer ring(48000);
    std::vector<float> samples(c.captured);
    std::iota(samples.begin(), samples.end(), 1.0f);  // sample k holds k
    // In uneven blocks, so that the writes wrap at different places.
    for (std::size_t at = 0; at < samples.size(); at += 777) {
      const std::size_t n = std::min<std::size_t>(777, samples.size() - at);
      ring.write_interleaved_mono(std::span<const float>(samples.data() + at, n), 1);
    }
    // The ring keeps at most its 4800 capacity.
    EXPECT_EQ(ring.filled(), std::min<std::size_t>(c.captured, 4800));
    std::vector<float> out(c.read, 0.0f);
    ASSERT_EQ(ring.read_latest(out), c.copied);
    for (std::size_t i = 0; i < c.read - c.copied; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    for (std::size_t i = 0; i < c.copied; ++i) {
      ASSERT_EQ(out[c.read - c.copied + i], static_cast<float>(c.captured - c.copied + i + 1)) << i;
    }
  }
}

TEST_F(AudioManagerTest, ReadsPlaceTheNewestSamplesAtTheEnd) {
  ASSERT_TRUE(manager().attach_capture(0).has_value());
  std::vector<float> stereo;
  // Each stereo frame holds i twice, so its mono sample is i.
  for (int i = 0; i < 600; ++i) stereo.insert(stereo.end(), {static_cast<float>(i), static_cast<float>(i)});
  ASSERT_TRUE(script->deliver("mic", stereo));
  EXPECT_EQ(read(0), 600u);
  // 600 samples end-aligned in 1024 slots leave 424 zeros in front; buffer[424] is the oldest
  // sample, 0, not padding.
  EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 424, 0.0f), 424);
  EXPECT_EQ(buffer[424], 0.0f);
  EXPECT_EQ(buffer[1023], 599.0f);
  // A 100-slot read gets the newest 100 samples, 500 to 599.
  EXPECT_EQ(read(0, 100), 100u);
  EXPECT_EQ(buffer.front(), 500.0f);
}

// Readers, writers and a stream thread at once; run under ThreadSanitizer too.
TEST_F(AudioManagerTest, ConcurrentReadersAttachesAndAStreamThread) {
  // The fake host keeps delivering the same 256-frame block, so every copied sample must be 0.5.
  script->feed_continuously(block_of(256, 0.5f));
  ASSERT_TRUE(manager().attach_capture(0).has_value());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::vector<float> out(1024);
      while (!stop.load()) {
        manager().is_capturing(0);
        const std::size_t n = manager().read_samples(0, out);
        // Only the last n slots hold copied samples; the zeros in front of them are skipped.
        for (std::size_t i = out.size() - n; i < out.size(); ++i) ASSERT_EQ(out[i], 0.5f);
        manager().sample_rate(0);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(manager().attach_capture(1).has_value());
    ASSERT_TRUE(manager().ensure_capture(0).has_value());
    manager().detach_capture(1);
  }
  stop.store(true);
  for (auto& reader : readers) reader.join();
  manager().detach_capture(0);
  // After the detaches, no fake device is left open.
  EXPECT_FALSE(script->live("mic"));
  EXPECT_FALSE(script->live("line"));
}

}  // namespace
}  // namespace resource::audio
