// The ALSA host against real PCMs (kit::AlsaHome): a sine read from a file, a silent one and one
// that cannot open. These PCMs are not paced by a clock, so the tests stay short.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/alsa_home.h"
#include "kit/fake_audio_host.h"
#include "logging/logging.h"
#include "resource/audio/manager.h"
#include "resource/audio/spectrum.h"
#include "resource/capture/capture_services.h"
#include "kit/files.h"

namespace resource::audio {
namespace {

using namespace std::chrono_literals;

// Registering during static initialisation hands the environment to gtest, which owns it and sets
// it up before the first test runs; the pointer is kept only so the call has somewhere to go.
const auto* const alsa_home = testing::AddGlobalTestEnvironment(new kit::AlsaHome);

// Finds a device by its listed name. A missing name fails the test through EXPECT_NE but still
// returns, with 4294967295 as the index, which the manager tests show is refused as invalid.
std::size_t index_of(const std::vector<AudioDevice>& devices, const std::string& name) {
  const auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.name == name; });
  EXPECT_NE(found, devices.end()) << name;
  return found == devices.end() ? 4294967295u : found->index;
}

// The threads of this process; a stream's thread exists once its stream plays.
int process_threads() {
  // Each entry under /proc/self/task is one thread of this process, so the entry count is the
  // thread count; the entries themselves are never read.
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The host is first asked for both device lists directly; a second host is then handed to a
// manager, whose list must hold the configured PCMs as inputs with their descriptions.
TEST(AlsaHost, ListsTheConfiguredPcms) {
  auto host = make_alsa_host();
  ASSERT_TRUE(host->input_devices().has_value());
  ASSERT_TRUE(host->output_devices().has_value());

  AudioManager manager(make_alsa_host());
  const auto devices = manager.list_devices();
  const auto sine = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.name == "corvane_sine"; });
  ASSERT_NE(sine, devices.end());
  EXPECT_EQ(sine->kind, AudioDeviceKind::Input);
  EXPECT_EQ(sine->description, "A generated tone");
  const auto silent = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.name == "corvane_null"; });
  ASSERT_NE(silent, devices.end());
  EXPECT_EQ(silent->description, "Silence");
  // The record form spells the kind as the string Input.
  EXPECT_EQ(record::to_value(*silent)["kind"], "Input");
}

TEST(AlsaHost, ASineDevicePeaksInSlotsEightToFifteen) {
  AudioManager manager(make_alsa_host());
  const std::size_t index = index_of(manager.list_devices(), "corvane_sine");
  processing::attach_audio_capture(manager, "test", index);
  ASSERT_EQ(manager.sample_rate(index), 48000u);

  processing::AudioProcessorState state;
  std::optional<processing::AudioSpectrum> spectrum;
  std::vector<float> samples(1024);
  // Polls at most 500 times, 2 ms apart, so for about one second, and stops early once a read
  // returns all 1024 samples, meaning the ring holds enough for a full analysis.
  for (int frame = 0; frame < 500 && manager.read_samples(index, samples) < samples.size(); ++frame) {
    std::this_thread::sleep_for(2ms);
  }
  spectrum = processing::process_audio_with_average_size(manager, state, "test", index, std::nullopt);
  ASSERT_TRUE(spectrum.has_value());
  // Index of the largest bin; the sine must land in bins 8 to 15 and give a non-zero amplitude.
  const auto peak = std::max_element(spectrum->bins.begin(), spectrum->bins.end()) - spectrum->bins.begin();
  EXPECT_GE(peak, 8);
  EXPECT_LE(peak, 15);
  EXPECT_GT(spectrum->amplitude, 0.0f);
  processing::detach_audio_capture(manager, index);
}

// What an audio effect reads from the process's capture services: the process-wide audio
// manager's sine device, analysed into the effect's bins; after the detach no stream is left.
TEST(AlsaHost, TheProcessCaptureServicesAnalyseTheProcessAudioManager) {
  // This manager is shared by the whole process, so the test ends by detaching its own reference
  // and checking that no stream is left on the device.
  AudioManager& manager = AUDIO_MANAGER();
  const std::size_t index = index_of(manager.list_devices(), "corvane_sine");
  // The analysis attaches through the capture services, and the shared manager is then expected to
  // be capturing the sine device.
  auto analysis = capture::process_capture_services()->new_audio_analysis();
  analysis->attach("test", index);
  ASSERT_TRUE(manager.is_capturing(index));

  std::vector<float> samples(1024);
  for (int frame = 0; frame < 500 && manager.read_samples(index, samples) < samples.size(); ++frame) {
    std::this_thread::sleep_for(2ms);
  }
  std::vector<float> bins;
  // Capacity is reserved for exactly 256 bins and its address kept, so a reallocation or growth
  // past 256 inside analyse would show as a changed data pointer.
  bins.reserve(256);
  const float* storage = bins.data();
  const auto amplitude = analysis->analyse("test", index, std::nullopt, bins);
  ASSERT_TRUE(amplitude.has_value());
  EXPECT_GT(*amplitude, 0.0f);
  ASSERT_EQ(bins.size(), 256u);
  EXPECT_EQ(bins.data(), storage);  // the caller's buffer is reused
  const auto peak = std::max_element(bins.begin(), bins.end()) - bins.begin();
  EXPECT_GE(peak, 8);
  EXPECT_LE(peak, 15);

  analysis->detach(index);
  // The analysis held the only reference, so its detach closes the stream.
  EXPECT_FALSE(manager.is_capturing(index));
}

TEST(AlsaHost, ASilentDeviceDecaysToZero) {
  AudioManager manager(make_alsa_host());
  const std::size_t index = index_of(manager.list_devices(), "corvane_null");
  processing::attach_audio_capture(manager, "test", index);
  ASSERT_TRUE(manager.sample_rate(index).has_value());

  processing::AudioProcessorState state;
  std::vector<float> samples(64);
  // Waits up to about one second for the first samples; the following read is then expected to
  // fill all 64 slots.
  for (int i = 0; i < 500 && manager.read_samples(index, samples) == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(manager.read_samples(index, samples), samples.size());
  // Ten frames of silence must keep the amplitude exactly zero, and afterwards every smoothed bin
  // in the state is exactly zero too.
  for (int frame = 0; frame < 10; ++frame) {
    const auto spectrum = processing::process_audio_with_average_size(manager, state, "test", index, std::nullopt);
    ASSERT_TRUE(spectrum.has_value());
    EXPECT_EQ(spectrum->amplitude, 0.0f);
  }
  EXPECT_TRUE(std::all_of(state.smoothed().begin(), state.smoothed().end(), [](float v) { return v == 0.0f; }));
  processing::detach_audio_capture(manager, index);
}

TEST(AlsaHost, APcmThatCannotOpenIsRetried) {
  // The manual clock drives the manager's time, so the retry comes due only when the test advances
  // it; only warnings and above are captured.
  kit::ManualClock clock;
  logging::CaptureSink logs{logging::Level::Warn};
  AudioManager manager(make_alsa_host(), clock.fn());
  const std::size_t index = index_of(manager.list_devices(), "corvane_broken");

  // Attach succeeds even though the PCM cannot open: the slot is kept without a stream and a retry
  // is scheduled one second out.
  ASSERT_TRUE(manager.attach_capture(index).has_value());
  EXPECT_FALSE(manager.slot_info(index)->has_stream);
  clock.advance(1s);
  // After one second the retry is due; it fails again, making the second consecutive failure.
  ASSERT_TRUE(manager.ensure_capture(index).has_value());
  EXPECT_EQ(manager.slot_info(index)->consecutive_failures, 2u);

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "initial audio capture failed; retry scheduled");
  // rfind at position 0 returns 0 only when err starts with the prefix; value_or turns a missing
  // field into a mismatch.
  EXPECT_EQ(records[0].field_text("err").value_or("").rfind("No default input config: ", 0), 0u);
  EXPECT_EQ(records[1].message, "audio capture stream recovery failed; retry scheduled");
  // The second failure logs the doubled wait of 2000 ms.
  EXPECT_EQ(records[1].field_text("retry_in_ms"), "2000");
}

TEST(AlsaHost, TheLastDetachEndsTheStreamThread) {
  AudioManager manager(make_alsa_host());
  const auto devices = manager.list_devices();
  const std::size_t sine = index_of(devices, "corvane_sine");
  const std::size_t silent = index_of(devices, "corvane_null");
  // A sanitizer runtime starts a helper thread of its own with the first thread the process
  // creates; let that happen before counting.
  std::thread([] {}).join();
  const int before = process_threads();

  // Two attaches of the sine share one stream, so together with the silent device there are two
  // streams and two extra threads.
  ASSERT_TRUE(manager.attach_capture(sine).has_value());
  ASSERT_TRUE(manager.attach_capture(sine).has_value());
  ASSERT_TRUE(manager.attach_capture(silent).has_value());
  EXPECT_EQ(process_threads(), before + 2);
  manager.detach_capture(sine);
  // One sine reference remains, so its thread keeps running.
  EXPECT_EQ(process_threads(), before + 2);
  manager.detach_capture(sine);
  manager.detach_capture(silent);
  // Once each device's last reference is gone, the thread count is back where it started.
  EXPECT_EQ(process_threads(), before);
}

}  // namespace
}  // namespace resource::audio
