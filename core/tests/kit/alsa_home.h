#pragma once

// A private HOME whose .asoundrc defines three capture PCMs: "corvane_sine" reads a generated
// 1 kHz sine (48 kHz stereo float) from a file, "corvane_null" is silent and "corvane_broken" cannot
// open. ALSA reads its configuration once per process, so register it as a global test
// environment (testing::AddGlobalTestEnvironment) before any test touches ALSA. These PCMs are not
// paced by a clock: they deliver as fast as they are read.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>

#include "kit/files.h"

namespace kit {

class AlsaHome : public testing::Environment {
 public:
  void SetUp() override {
    home_.emplace();
    const auto sine = *home_ / "sine.raw";
    std::ofstream raw(sine, std::ios::binary);
    for (int i = 0; i < 48000; ++i) {
      const float v = 0.01f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
      raw.write(reinterpret_cast<const char*>(&v), sizeof v);
      raw.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    raw.close();
    std::ofstream rc(*home_ / ".asoundrc");
    rc << "pcm.corvane_sine {\n"
          "  type file\n"
          "  slave.pcm \"null\"\n"
          "  file \"/dev/null\"\n"
          "  infile \"" << sine.string() << "\"\n"
          "  format \"raw\"\n"
          "  hint { show on; description \"Sine source\nA generated tone\" }\n"
          "}\n"
          "pcm.corvane_null {\n"
          "  type null\n"
          "  hint { show on; description \"Silence\" }\n"
          "}\n"
          "pcm.corvane_broken {\n"
          "  type hw\n"
          "  card 97\n"
          "  hint { show on; description \"Nowhere\" }\n"
          "}\n";
    rc.close();
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<test_support::TempDir> home_;
};

}  // namespace kit
