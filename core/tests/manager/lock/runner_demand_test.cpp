/*
 * Checks whether ConfigDemand says a device on "port" needs a runner, using a fresh config with
 * outputs "o" (10 LEDs, split into segments s1 and s2) and "q" (4 LEDs). Each case makes one
 * change to that config. Turning power off at any level, or selecting an effect the catalog knows
 * at any level, answers true. Leaving everything on with nothing selected, or selecting only an
 * effect the catalog lacks, answers false.
 */
#include "manager/lock/runner_demand.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/fake_effect_catalog.h"
#include "manager/config_support.h"

namespace {

using test_support::output_def;
using test_support::segment_def;

TEST(ConfigDemand, AnswersFromPowerAndKnownSelectionsAtEveryLevel) {
  auto catalog = std::make_shared<test_support::FakeEffectCatalog>();
  catalog->add("known");
  const manager::ConfigDemand demand(catalog);
  const auto now = state::Clock::now();

  // Built anew for each case so no change leaks into the next one; the segment split is expected
  // to succeed, or later cases would run on an unsegmented output "o".
  auto fresh = [&] {
    auto config = config::DeviceConfig::from_output_defs(*catalog, {output_def("o", 10), output_def("q", 4)});
    EXPECT_TRUE(config::replace_segments_for_output(*catalog, *config.output_mut("o"),
                                                    {segment_def("s1", 4), segment_def("s2", 6)}));
    return config;
  };
  // Writes the selection directly instead of through set_effect, so an id that is absent from the
  // catalog can still be stored.
  auto select_unknown = [&](state::ModeConfig& mode) {
    mode.selected_effect = state::SelectedEffect{"gone", now};
  };

  struct Case {
    std::string name;
    std::function<void(config::DeviceConfig&)> change;
    bool expected;
  };
  const std::vector<Case> cases{
      {"all on, nothing selected", [](config::DeviceConfig&) {}, false},
      {"device off", [](config::DeviceConfig& c) { c.power.set_off(true); }, true},
      {"device selects a known effect",
       [&](config::DeviceConfig& c) { ASSERT_TRUE(c.mode.set_effect(*catalog, "known", now)); }, true},
      {"output off", [](config::DeviceConfig& c) { c.output_mut("q")->power.set_off(true); }, true},
      {"output selects a known effect",
       [&](config::DeviceConfig& c) { ASSERT_TRUE(c.output_mut("q")->mode.set_effect(*catalog, "known", now)); },
       true},
      {"only one segment selects a known effect",
       [&](config::DeviceConfig& c) {
         ASSERT_TRUE(c.output_mut("o")->segment("s2")->mode.set_effect(*catalog, "known", now));
       },
       true},
      {"segment off", [](config::DeviceConfig& c) { c.output_mut("o")->segment("s1")->power.set_off(true); }, true},
      {"every level selects an effect the catalogue lost",
       [&](config::DeviceConfig& c) {
         // The unknown id sits at device, output and segment level together, so the false answer
         // shows that no level counts such a selection.
         select_unknown(c.mode);
         select_unknown(c.output_mut("q")->mode);
         select_unknown(c.output_mut("o")->segment("s1")->mode);
       },
       false},
  };
  for (const auto& c : cases) {
    // Names the failing case in gtest output, since all cases share one test.
    SCOPED_TRACE(c.name);
    auto config = fresh();
    c.change(config);
    EXPECT_EQ(demand.needs_runner("port", config), c.expected);
  }
}

}  // namespace
