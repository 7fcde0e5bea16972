/*
 * Pairs the outputs a device had before a rebind with those it has after it in rounds, then
 * renames the stored per-output entries of every pair whose id changed. The rounds are: same id,
 * then the full shape key, then name and type, then matrix size, type and LED count, and finally
 * the single output left on each side. Each shape round pairs a key only when it holds exactly one
 * unmatched output on each side. One Pairing is shared by all rounds, so each round sees only what
 * the earlier ones left. The remap then rebuilds the device section's layout map and the effects
 * section's output list in place.
 */
#include "manager/devices/output_remap.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "logging/logging.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::devices";

using Matrix = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// No matrix gives an empty optional, which compares before every size, so outputs without a matrix
// group together under one key part.
Matrix matrix_size(const config::OutputConfig& output) {
  if (!output.matrix) return std::nullopt;
  return std::pair(output.matrix->width, output.matrix->height);
}

// The three shape keys, each a tuple compared part by part.
auto full_key(const config::OutputConfig& o) {
  return std::tuple(matrix_size(o), o.name, static_cast<int>(o.output_type), o.leds_count);
}
// Ignores size, so an output whose LED count or matrix changed can still pair by its name and
// type.
auto name_key(const config::OutputConfig& o) { return std::tuple(o.name, static_cast<int>(o.output_type)); }
// Ignores the name, so a renamed output of unchanged shape can still pair.
auto size_key(const config::OutputConfig& o) {
  return std::tuple(matrix_size(o), static_cast<int>(o.output_type), o.leds_count);
}

// The matched sets mark outputs taken by any round, so later rounds skip them; `pairs` maps old id
// to new id.
struct Pairing {
  std::set<std::string> matched_old;
  std::set<std::string> matched_new;
  std::map<std::string, std::string> pairs;

  void pair(const std::string& from, const std::string& to) {
    pairs.insert_or_assign(from, to);
    matched_old.insert(from);
    matched_new.insert(to);
  }
};

// Pairs the unmatched outputs whose key holds exactly one output on each side.
template <class KeyFn>
void pair_by_key(Pairing& pairing, std::span<const config::OutputConfig> old_outputs,
                 std::span<const config::OutputConfig> new_outputs, KeyFn key) {
  using Key = decltype(key(std::declval<const config::OutputConfig&>()));
  // Key to the unmatched old and new ids holding it, as pointers into the spans. Example: two old
  // outputs and one new output with one key pair nothing here and stay for later rounds.
  std::map<Key, std::pair<std::vector<const std::string*>, std::vector<const std::string*>>> groups;
  for (const auto& o : old_outputs) {
    if (!pairing.matched_old.contains(o.id)) groups[key(o)].first.push_back(&o.id);
  }
  for (const auto& n : new_outputs) {
    if (!pairing.matched_new.contains(n.id)) groups[key(n)].second.push_back(&n.id);
  }
  for (const auto& [k, sides] : groups) {
    if (sides.first.size() == 1 && sides.second.size() == 1) pairing.pair(*sides.first[0], *sides.second[0]);
  }
}

}  // namespace

OutputIdRemap remap_persisted_output_ids(persisted::PersistedDeviceConfig& stored,
                                         std::span<const config::OutputConfig> old_outputs,
                                         std::span<const config::OutputConfig> new_outputs, std::string_view port) {
  Pairing pairing;
  std::set<std::string> new_ids;
  for (const auto& n : new_outputs) new_ids.insert(n.id);
  // An id present on both sides pairs with itself; the pair never enters the remap, but it takes
  // both outputs out of every later round.
  for (const auto& o : old_outputs) {
    if (new_ids.contains(o.id)) pairing.pair(o.id, o.id);
  }
  pair_by_key(pairing, old_outputs, new_outputs, [](const auto& o) { return full_key(o); });
  pair_by_key(pairing, old_outputs, new_outputs, [](const auto& o) { return name_key(o); });
  pair_by_key(pairing, old_outputs, new_outputs, [](const auto& o) { return size_key(o); });
  {
    std::vector<const std::string*> old_left;
    std::vector<const std::string*> new_left;
    for (const auto& o : old_outputs) {
      if (!pairing.matched_old.contains(o.id)) old_left.push_back(&o.id);
    }
    for (const auto& n : new_outputs) {
      if (!pairing.matched_new.contains(n.id)) new_left.push_back(&n.id);
    }
    // The last round ignores shape. Example: old "strip-1" with 60 LEDs and new "ch0" with 72
    // LEDs, each the only one unmatched, are paired.
    if (old_left.size() == 1 && new_left.size() == 1) pairing.pair(*old_left[0], *new_left[0]);
  }

  OutputIdRemap remap;
  for (const auto& [from, to] : pairing.pairs) {
    if (from != to) remap.emplace(from, to);
  }
  // Nothing renamed: `stored` is returned untouched.
  if (remap.empty()) return remap;

  const auto stale = [&](const std::string& id) {
    logging::warn(LOG_TARGET, "dropped stale persisted output entry replaced by a remapped output",
                  {{"port", port}, {"output_id", id}});
  };

  // Layouts: moved entries first, so that a stale entry under a taken id is recognised and dropped.
  persisted::LastWinsMap<persisted::PersistedOutputLayout> layout;
  // First pass: only the moved entries, placed under their new ids; new ids are distinct because
  // each new output is matched at most once.
  for (const auto& [id, entry] : stored.device.layout) {
    if (const auto moved = remap.find(id); moved != remap.end()) layout.insert_or_assign(moved->second, entry);
  }
  // Second pass: unmoved entries, dropped when a moved one took their id. Example: with a→b and
  // stored layouts a and b, a's layout ends up under b and the old b is dropped.
  for (const auto& [id, entry] : stored.device.layout) {
    if (remap.contains(id)) continue;
    if (layout.contains(id)) {
      stale(id);
      continue;
    }
    layout.emplace(id, entry);
  }
  stored.device.layout = std::move(layout);

  // Effect entries keep their order; of two under one id the moved one stays, else the first.
  struct Item {
    persisted::PersistedOutputEffectsConfig entry;
    bool moved = false;
  };
  std::vector<Item> items;
  items.reserve(stored.effects.outputs.size());
  for (auto& entry : stored.effects.outputs) {
    // Entries are moved out of the stored list, which is cleared and refilled below.
    Item item{std::move(entry), false};
    if (const auto moved = remap.find(item.entry.id); moved != remap.end()) {
      item.entry.id = moved->second;
      item.moved = true;
    }
    items.push_back(std::move(item));
  }
  // First index per id, replaced only by a later moved entry while the current winner is unmoved.
  // Example: [b unmoved, a→b moved] keeps index 1 and drops b; two unmoved entries under one id
  // keep the first.
  std::map<std::string, std::size_t> winner;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto [found, inserted] = winner.emplace(items[i].entry.id, i);
    if (!inserted && items[i].moved && !items[found->second].moved) found->second = i;
  }
  stored.effects.outputs.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Every id was inserted into `winner` above, so `at` finds it.
    if (winner.at(items[i].entry.id) == i) {
      stored.effects.outputs.push_back(std::move(items[i].entry));
    } else {
      stale(items[i].entry.id);
    }
  }
  return remap;
}

}  // namespace manager
