/*
 * Runs two bundled effects against real capture backends: soundwave reads the ALSA device named
 * corvane_sine, with AlsaHome registered as a global environment, and screenglow captures an Xvfb
 * root window painted red through the X11 screen platform. Both tests tick repeatedly under a
 * bounded number of attempts with short sleeps, because the real streams start on their own time,
 * and pass once the expected colours appear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/alsa_home.h"
#include "kit/bundled_effect.h"
#include "kit/plugin_file.h"
#include "kit/xvfb.h"
#include "resource/audio/manager.h"
#include "resource/capture/capture_services.h"
#include "resource/screen/capture.h"
#include "resource/screen/x11.h"

namespace {

using namespace std::chrono_literals;
using test_support::led_hex;

// Registering during static initialisation puts AlsaHome in place before any test runs; gtest
// takes ownership of the object.
const auto* const alsa_home = testing::AddGlobalTestEnvironment(new kit::AlsaHome);

TEST(SoundwaveOnAlsa, TheSineLightsItsBars) {
  const auto devices = resource::audio::AUDIO_MANAGER().list_devices();
  const auto sine = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.name == "corvane_sine"; });
  ASSERT_NE(sine, devices.end());
  test_support::BundledEffect effect("soundwave", {"audio:capture"}, resource::capture::process_capture_services());
  effect->update_params({{"bg_mode", 0}, {"fg_mode", 5}, {"__audio_device_index", sine->index}});
  // 64 × 16 = 1024 LEDs, matching the 3 × 1024 byte buffer.
  effect->resize(64, 16);
  std::vector<std::uint8_t> rgb(3 * 1024);
  std::size_t green = 0;
  // The file PCM delivers as fast as it is read; give the stream a moment to start.
  for (int frame = 0; frame < 1000 && green == 0; ++frame) {
    effect->tick(interface::ElapsedTime{0, 0}, rgb);
    // Counts LEDs in the exact foreground green; the loop stops at the first tick showing any, or
    // after 1000 ticks.
    for (std::size_t led = 0; led < 1024; ++led) green += led_hex(rgb, led) == "00FE00";
    if (green == 0) std::this_thread::sleep_for(2ms);
  }
  EXPECT_GT(green, 0u) << "the tone's bars show the green foreground";
  EXPECT_LT(green, 1024u) << "not every column is loud";
}

TEST(ScreenglowOnXvfb, ARedRootTurnsAStripRed) {
  kit::Xvfb xvfb;
  // Without a running Xvfb the test is skipped, not failed.
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.paint_root(0xFF0000));
  // Dropping capturers before and after swapping the platform keeps capturers of another display
  // out of this test and this display out of later ones; the inner scope destroys the effect
  // before the platform is removed.
  screen::discard_all_capturers();
  screen::install_platform(std::make_shared<screen::X11Platform>(xvfb.display()));
  {
    test_support::BundledEffect effect("screenglow", {"screen:capture"}, resource::capture::process_capture_services());
    effect->update_params({{"smoothness", 0}, {"__screen_index", 0}});
    effect->resize(60, 1);
    std::vector<std::uint8_t> rgb(3 * 60);
    std::size_t red = 0;
    for (int frame = 0; frame < 200 && red < 60; ++frame) {
      effect->tick(interface::ElapsedTime{0, 0}, rgb);
      // Reset each tick: the loop waits for a single frame in which all 60 LEDs are red, for at
      // most 200 ticks 10 ms apart.
      red = 0;
      for (std::size_t led = 0; led < 60; ++led) red += led_hex(rgb, led) == "FF0000";
      if (red < 60) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(red, 60u);
  }
  screen::discard_all_capturers();
  screen::install_platform(nullptr);
}

}  // namespace
