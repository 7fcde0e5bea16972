/*
 * Tests manager::remap_persisted_output_ids, which compares the outputs a device had with the ones
 * it has now, returns each old id that must move paired with its new id, and rewrites a stored
 * device config to match. Stored settings live in two places that both follow the pairs: layout
 * entries keyed by output id, and effect entries kept in a vector that carry their own id. The
 * first test checks only the returned pairs, run on both list orders. The next two check how
 * layout and effect entries move, including when the target id already holds an entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logging.h"
#include "manager/devices/output_remap.h"

namespace {

using config::OutputConfig;
using interface::SegmentType;
using manager::OutputIdRemap;
using persisted::PersistedDeviceConfig;

// The matrix is set only when a size is given, and always with an empty map, so outputs can differ
// by having a matrix at all or only by its width and height.
OutputConfig output(std::string id, std::string name, std::uint64_t leds, SegmentType type = SegmentType::Linear,
                    std::optional<std::pair<std::uint64_t, std::uint64_t>> matrix = std::nullopt) {
  OutputConfig o;
  o.id = std::move(id);
  o.name = std::move(name);
  o.leds_count = leds;
  o.output_type = type;
  if (matrix) o.matrix = interface::MatrixMap{.width = matrix->first, .height = matrix->second, .map = {}};
  return o;
}

// A file with a layout and an effects entry for every id, each marked with its id so moves show.
PersistedDeviceConfig stored_for(const std::vector<std::string>& ids) {
  PersistedDeviceConfig stored;
  for (const auto& id : ids) {
    // Layout is a map and effects a vector, so later checks see both a renamed key and an entry
    // that keeps its position.
    stored.device.layout[id] = persisted::PersistedOutputLayout{.nickname = "nick-" + id, .transform = {}, .segments = {}};
    persisted::PersistedOutputEffectsConfig entry;
    entry.id = id;
    entry.selected = "effect-of-" + id;
    stored.effects.outputs.push_back(entry);
  }
  return stored;
}

// Example from the cases: in "name changed, type and count kept", a (Old, 30) pairs with x (New,
// 30) by type and count, which leaves c and y as the only unpaired outputs, so they pair as well.
// In the "twins" case two candidates tie on every key and two are left on each side, so nothing
// pairs.
TEST(OutputRemap, PairsOutputsByIdThenShapeThenTheLastOneLeft) {
  const struct {
    const char* name;
    std::vector<OutputConfig> old_outputs;
    std::vector<OutputConfig> new_outputs;
    OutputIdRemap expected;
  } cases[] = {
      {"identical lists", {output("a", "A", 10)}, {output("a", "A", 10)}, {}},
      {"same shape under a new id", {output("a", "A", 10), output("b", "B", 5)},
       {output("x", "A", 10), output("b", "B", 5)}, {{"a", "x"}}},
      {"same matrix size, name and count", {output("m", "Panel", 64, SegmentType::Matrix, std::pair(8, 8))},
       {output("p", "Panel", 64, SegmentType::Matrix, std::pair(8, 8)), output("q", "Panel", 64, SegmentType::Matrix, std::pair(4, 16))},
       {{"m", "p"}}},
      {"twins on every key and no single leftover", {output("a", "S", 10), output("b", "S", 10)},
       {output("x", "S", 10), output("y", "S", 10)}, {}},
      {"LED count changed, name kept", {output("a", "Fan", 10), output("b", "Ring", 12)},
       {output("x", "Fan", 16), output("b", "Ring", 12)}, {{"a", "x"}}},
      {"name changed, type and count kept", {output("a", "Old", 30), output("c", "C", 7)},
       {output("x", "New", 30), output("y", "D", 9)}, {{"a", "x"}, {"c", "y"}}},
      {"one left on each side, nothing in common", {output("a", "A", 10, SegmentType::Single)},
       {output("z", "Z", 99, SegmentType::Matrix, std::pair(3, 33))}, {{"a", "z"}}},
      {"a surviving id is never paired elsewhere", {output("a", "A", 10), output("b", "B", 10)},
       {output("a", "Changed", 99), output("c", "B", 10)}, {{"b", "c"}}},
      {"absent and present matrix differ", {output("a", "A", 16), output("b", "B", 16)},
       {output("x", "A", 16, SegmentType::Linear, std::pair(4, 4)), output("y", "Y", 16)}, {{"b", "y"}, {"a", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored config is empty, so the first call has nothing to move and the reversed call sees
    // the same input; the two calls must agree, so pairing cannot depend on position in the lists.
    auto stored = stored_for({});
    EXPECT_EQ(manager::remap_persisted_output_ids(stored, c.old_outputs, c.new_outputs), c.expected);
    // The same pairs whatever the order of the lists.
    std::vector<OutputConfig> old_reversed(c.old_outputs.rbegin(), c.old_outputs.rend());
    std::vector<OutputConfig> new_reversed(c.new_outputs.rbegin(), c.new_outputs.rend());
    EXPECT_EQ(manager::remap_persisted_output_ids(stored, old_reversed, new_reversed), c.expected);
  }
}

TEST(OutputRemap, MovesLayoutAndEffectsAndLeavesUnpairedEntriesAlone) {
  auto stored = stored_for({"a", "b", "orphan"});
  // A copy taken before the first call, to prove that a call returning no pairs rewrites nothing.
  const auto unchanged = stored;
  const std::vector<OutputConfig> old_outputs{output("a", "A", 10), output("b", "B", 20)};

  // Identical lists change nothing.
  EXPECT_TRUE(manager::remap_persisted_output_ids(stored, old_outputs, old_outputs).empty());
  EXPECT_EQ(stored, unchanged);

  const std::vector<OutputConfig> new_outputs{output("out-1", "A", 10), output("b", "B", 20)};
  EXPECT_EQ(manager::remap_persisted_output_ids(stored, old_outputs, new_outputs), (OutputIdRemap{{"a", "out-1"}}));
  EXPECT_EQ(stored.device.layout.size(), 3u);
  EXPECT_EQ(stored.device.layout.at("out-1").nickname, "nick-a");
  EXPECT_EQ(stored.device.layout.at("b").nickname, "nick-b");
  EXPECT_EQ(stored.device.layout.at("orphan").nickname, "nick-orphan");
  ASSERT_EQ(stored.effects.outputs.size(), 3u);
  // The moved entry keeps its slot at index 0 and its selected effect; only its id changes.
  EXPECT_EQ(stored.effects.outputs[0].id, "out-1");
  EXPECT_EQ(stored.effects.outputs[0].selected, "effect-of-a");
  EXPECT_EQ(stored.effects.outputs[1].id, "b");
  EXPECT_EQ(stored.effects.outputs[2].id, "orphan");
}

// A stale entry stored under the id an output moves to must not take the moved settings' place,
// nor leave two effect entries of one id behind.
TEST(OutputRemap, AMovedEntryWinsOverAStaleOneUnderItsNewId) {
  // "stale" already has its own layout and effects entry, and output a is about to move onto that
  // id.
  auto stored = stored_for({"stale", "a"});
  const std::vector<OutputConfig> old_outputs{output("a", "A", 10)};
  const std::vector<OutputConfig> new_outputs{output("stale", "A", 10)};

  logging::CaptureSink sink(logging::Level::Warn);
  EXPECT_EQ(manager::remap_persisted_output_ids(stored, old_outputs, new_outputs, "/dev/ttyACM0"),
            (OutputIdRemap{{"a", "stale"}}));
  // Only one layout entry and one effect entry remain: the stale ones are replaced by the moved
  // ones, not kept beside them.
  ASSERT_EQ(stored.device.layout.size(), 1u);
  EXPECT_EQ(stored.device.layout.at("stale").nickname, "nick-a");
  ASSERT_EQ(stored.effects.outputs.size(), 1u);
  EXPECT_EQ(stored.effects.outputs[0].id, "stale");
  EXPECT_EQ(stored.effects.outputs[0].selected, "effect-of-a");

  const auto warnings = sink.records();
  ASSERT_EQ(warnings.size(), 2u);  // one for the layout, one for the effects entry
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.field_text("port"), "/dev/ttyACM0");
    EXPECT_EQ(warning.field_text("output_id"), "stale");
  }
}

}  // namespace
