/*
 * Tests how the persisted device configuration record is read, written and normalised. It checks
 * byte-exact text round trips and the rules for nulls, defaults and omitted members. It checks the
 * positional (array) forms and their length limits, and the reader's errors for unknown, missing,
 * duplicate or mistyped fields. It also covers the helpers that normalise identity aliases and the
 * device path history, remember the last device path and merge new identities. The small helpers
 * read a document into a record, render its key-sorted compact value form, or wrap an effects
 * member in a file whose device section is empty. Each normalisation case runs a second time to
 * show that another pass changes nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "manager/store/persisted.h"

namespace persisted {
namespace {

// Goes through the value form, which sorts object keys at every level, so the result differs in
// order from to_text, which keeps the declared member order seen in full_file.
std::string compact(const auto& value) { return *record::dump_compact(record::to_value(value)); }

// Used for inputs that must parse; on failure it records a non-fatal expectation with the reader's
// message and carries on.
PersistedDeviceConfig read(std::string_view text) {
  auto config = record::from_text<PersistedDeviceConfig>(text);
  EXPECT_TRUE(config.has_value()) << config.error();
  // A default record is returned on failure so the calling test's later comparisons fail visibly
  // instead of aborting on an empty expected.
  return config.value_or(PersistedDeviceConfig{});
}

// A device file with the given "effects" member and an empty "device" section.
std::string with_effects(std::string_view effects) {
  // For example, with_effects("{}") gives {"device":{},"effects":{}}, the smallest file the reader
  // accepts.
  return std::string(R"({"device":{},"effects":)") + std::string(effects) + "}";
}

constexpr std::string_view full_file = R"({
  "device": {
    "nickname": "Desk strip",
    "controllerSettings": {
      "baud": 115200,
      "options": {
        "a": 1,
        "b": [
          true,
          null
        ]
      }
    },
    "layout": {
      "out1": {
        "nickname": "Left",
        "transform": {
          "flip_vertical": true
        },
        "segments": [
          {
            "id": "s1",
            "name": "Top",
            "segment_type": "Linear",
            "leds_count": 30
          }
        ]
      },
      "out2": {
        "segments": []
      }
    },
    "identityAliases": [
      {
        "deviceId": "Acme-Strip-unknown",
        "manufacturer": "Acme",
        "model": "Strip"
      }
    ],
    "devicePathHistory": [
      "/dev/ttyUSB0"
    ],
    "preferredControllerId": "serial",
    "lastSeenDevicePath": "/dev/ttyUSB0",
    "lastSeenControllerId": "serial"
  },
  "effects": {
    "selected": "rainbow",
    "params": {
      "rainbow": {
        "speed": 3
      },
      "solid": {}
    },
    "brightness": 80,
    "screenIndex": 1,
    "screenRegion": {
      "kind": "custom",
      "x": 1,
      "y": 2,
      "width": 3,
      "height": 4
    },
    "audioDeviceIndex": 0,
    "audioSettings": {
      "amplitude": 100.5,
      "averageMode": "low_pass",
      "averageSize": 8,
      "windowMode": "hann",
      "decay": 80.0,
      "filterConstant": 1.0,
      "normalizationOffset": 0.04,
      "normalizationScale": 0.5
    },
    "powerOff": false,
    "outputs": [
      {
        "id": "out1",
        "brightness": 50,
        "screenIndex": 0,
        "screenRegion": {
          "kind": "top"
        },
        "powerOff": true,
        "selected": null,
        "params": {},
        "segments": [
          {
            "id": "s1",
            "powerOff": false,
            "selected": "solid",
            "params": {
              "solid": {
                "color": "#ff0000"
              }
            }
          }
        ]
      },
      {
        "id": "out1",
        "powerOff": false,
        "selected": null,
        "params": {},
        "segments": []
      }
    ]
  }
})";

TEST(PersistedDeviceConfig, RoundTripsByteForByte) {
  const auto config = read(full_file);
  // Text equality shows that every member read is written back, that no default is added and that
  // the order is kept.
  EXPECT_EQ(*record::to_text(config), full_file);

  // Only flip_vertical is present in the file, so flip_horizontal takes its default of false.
  EXPECT_EQ(config.device.layout.at("out1").transform, (interface::LayoutTransform{false, true}));
  ASSERT_EQ(config.effects.outputs.size(), 2u);  // entries with the same id are both kept
  // A segment without brightness stays unset instead of inheriting the effects-level value, and so
  // it is also left out on write.
  EXPECT_EQ(config.effects.outputs[0].segments[0].brightness, std::nullopt);
  // An explicit screenIndex of 0 counts as a value, not as absence, and it appears in the written
  // text.
  EXPECT_EQ(config.effects.outputs[0].screen_index, 0u);
}

TEST(PersistedDeviceConfig, EmptySectionsWriteBackTheDefaults) {
  // Empty sections read as the default record. Writing it emits layout {} and the effects members
  // that are always written, while optional members with no value are left out.
  const auto config = read(R"({"device":{},"effects":{}})");
  EXPECT_EQ(config, PersistedDeviceConfig{});
  EXPECT_EQ(*record::to_text(config), R"({
  "device": {
    "layout": {}
  },
  "effects": {
    "selected": null,
    "params": {},
    "brightness": 100,
    "powerOff": false,
    "outputs": []
  }
})");

  // An output entry holding only its id gains the always-written members powerOff, selected,
  // params and segments. Its unset brightness and screen fields stay out. to_ordered keeps the
  // declared order, unlike compact.
  const auto entry = read(with_effects(R"({"outputs":[{"id":"o"}]})"));
  EXPECT_EQ(record::to_ordered(entry.effects.outputs.at(0)).dump(),
            R"({"id":"o","powerOff":false,"selected":null,"params":{},"segments":[]})");
}

TEST(PersistedDeviceConfig, ValueFormSortsEveryObject) {
  // The sorting reaches inside each output entry too: brightness comes before id there.
  auto config = read(with_effects(R"({"audioDeviceIndex":2,"outputs":[{"id":"o","brightness":7}]})"));
  EXPECT_EQ(compact(config.effects),
            R"({"audioDeviceIndex":2,"brightness":100,"outputs":[{"brightness":7,"id":"o","params":{},"powerOff":false,)"
            R"("segments":[],"selected":null}],"params":{},"powerOff":false,"selected":null})");
}

TEST(PersistedDeviceConfig, NullAndOmissionRules) {
  struct Case {
    std::string_view file;
    std::string_view written;  // the value form of the whole file
  };
  // Case by case: null nicknames vanish but empty strings are kept; an alias with only deviceId
  // writes only that; a transform with both flips false is dropped; for repeated keys in
  // controllerSettings and in layout the last wins ("k":2, and the empty "o" replaces the one with
  // a nickname); null controller ids and a null last-seen path are omitted.
  const Case cases[] = {
      {R"({"device":{"nickname":null,"layout":{"o":{"nickname":null}}},"effects":{}})",
       R"({"layout":{"o":{"segments":[]}}})"},
      {R"({"device":{"nickname":"","layout":{"o":{"nickname":""}}},"effects":{}})",
       R"({"layout":{"o":{"nickname":"","segments":[]}},"nickname":""})"},
      {R"({"device":{"identityAliases":[{"deviceId":"K"}]},"effects":{}})",
       R"({"identityAliases":[{"deviceId":"K"}],"layout":{}})"},
      {R"({"device":{"layout":{"o":{"transform":{"flip_horizontal":false,"flip_vertical":false}}}},"effects":{}})",
       R"({"layout":{"o":{"segments":[]}}})"},
      {R"({"device":{"controllerSettings":{"k":1,"k":2},"layout":{"o":{"nickname":"a"},"o":{}}},"effects":{}})",
       R"({"controllerSettings":{"k":2},"layout":{"o":{"segments":[]}}})"},
      {R"({"device":{"lastSeenDevicePath":null,"preferredControllerId":null,"lastSeenControllerId":null},"effects":{}})",
       R"({"layout":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(compact(read(c.file).device), c.written);
  }

  // Nulls for screenIndex and audioDeviceIndex are omitted, but a screenIndex of 0 stays. A "full"
  // screen region is dropped while "top" is written. An offset of 0.040005 counts as unchanged and
  // leaves audioSettings out. For a repeated params key the last wins. Null brightness on outputs
  // and segments is omitted.
  const Case effects[] = {
      {R"({"screenIndex":null,"audioDeviceIndex":null,"selected":null})",
       R"({"brightness":100,"outputs":[],"params":{},"powerOff":false,"selected":null})"},
      {R"({"screenIndex":0,"screenRegion":{"kind":"full"}})",
       R"({"brightness":100,"outputs":[],"params":{},"powerOff":false,"screenIndex":0,"selected":null})"},
      {R"({"screenRegion":{"kind":"top"}})",
       R"({"brightness":100,"outputs":[],"params":{},"powerOff":false,"screenRegion":{"kind":"top"},"selected":null})"},
      {R"({"audioSettings":{"normalizationOffset":0.040005}})",
       R"({"brightness":100,"outputs":[],"params":{},"powerOff":false,"selected":null})"},
      {R"({"params":{"a":{"x":1},"a":{},"b":{"k":[1]}}})",
       R"({"brightness":100,"outputs":[],"params":{"a":{},"b":{"k":[1]}},"powerOff":false,"selected":null})"},
      {R"({"outputs":[{"id":"o","brightness":null,"selected":null,"segments":[{"id":"s","brightness":null}]}]})",
       R"({"brightness":100,"outputs":[{"id":"o","params":{},"powerOff":false,"segments":[{"id":"s","params":{},)"
       R"("powerOff":false,"selected":null}],"selected":null}],"params":{},"powerOff":false,"selected":null})"},
  };
  for (const auto& c : effects) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(compact(read(with_effects(c.file)).effects), c.written);
  }

  // Audio settings off their defaults are written back; a partial object is completed.
  for (std::string_view settings : {R"({"normalizationOffset":0.0401})", R"({"amplitude":100.5})"}) {
    SCOPED_TRACE(settings);
    // The doubled braces are literal in fmt, so the input becomes for example
    // {"audioSettings":{"amplitude":100.5}}.
    const auto written = compact(read(with_effects(fmt::format(R"({{"audioSettings":{}}})", settings))).effects);
    // "amplitude" opening the sorted object shows that the whole settings object is written, not
    // just the one member given.
    EXPECT_NE(written.find(R"("audioSettings":{"amplitude":)"), std::string::npos) << written;
    // windowMode was absent from the input, so finding it with "none" shows the missing members
    // were filled in.
    EXPECT_NE(written.find(R"("windowMode":"none")"), std::string::npos) << written;
  }
}

TEST(PersistedDeviceConfig, RefusesWhatItDoesNotDeclareOrAccept) {
  struct Case {
    std::string file;
    std::string_view error;  // a part of the reader's message
  };
  // Field names are case-sensitive (nickName). A required section or an alias deviceId cannot be
  // missing. Collections and objects refuse null. Repeating a declared field is an error even when
  // the first value is null, unlike repeated map keys. Members of one level are refused at
  // another. Brightness must fit 0..255. screenIndex needs an integer literal, so 1e2 fails. Each
  // params value must be an object.
  const Case cases[] = {
      {R"({"device":{"nickName":"x"},"effects":{}})", "unknown field `nickName`"},
      {R"({"device":{},"effects":{},"extra":1})", "unknown field `extra`"},
      {R"({"device":{}})", "missing field `effects`"},
      {R"({"effects":{}})", "missing field `device`"},
      {R"({"device":{"identityAliases":[{"model":"m"}]},"effects":{}})", "missing field `deviceId`"},
      {R"({"device":{"identityAliases":[{"deviceId":"d","serial":"s"}]},"effects":{}})", "unknown field `serial`"},
      {R"({"device":{"identityAliases":[null]},"effects":{}})", "invalid type: null"},
      {R"({"device":{"devicePathHistory":[null]},"effects":{}})", "invalid type: null"},
      {R"({"device":{"controllerSettings":null},"effects":{}})", "invalid type: null"},
      {R"({"device":{"layout":null},"effects":{}})", "invalid type: null"},
      {R"({"device":{"layout":{"o":{"segments":[],"flip":true}}},"effects":{}})", "unknown field `flip`"},
      {R"({"device":{"nickname":null,"nickname":"a"},"effects":{}})", "duplicate field `nickname`"},
      {with_effects(R"({"segments":[]})"), "unknown field `segments`"},
      {with_effects(R"({"id":"x"})"), "unknown field `id`"},
      {with_effects(R"({"outputs":[{"id":"o","outputs":[]}]})"), "unknown field `outputs`"},
      {with_effects(R"({"outputs":[{"id":"o","segments":[{"id":"s","segments":[]}]}]})"), "unknown field `segments`"},
      {with_effects(R"({"outputs":[{"brightness":5}]})"), "missing field `id`"},
      {with_effects(R"({"outputs":[{"id":"o","segments":[{}]}]})"), "missing field `id`"},
      {with_effects(R"({"brightness":null})"), "invalid type: null, expected u8"},
      {with_effects(R"({"brightness":256})"), "invalid value: integer `256`, expected u8"},
      {with_effects(R"({"outputs":[{"id":"o","brightness":-1}]})"), "invalid value: integer `-1`, expected u8"},
      {with_effects(R"({"screenIndex":1.5})"), "expected u64"},
      {with_effects(R"({"screenIndex":1e2})"), "expected u64"},
      {with_effects(R"({"selected":null,"selected":"a"})"), "duplicate field `selected`"},
      {with_effects(R"({"params":{"a":1}})"), "invalid type: integer `1`"},
      {with_effects(R"({"params":{"a":"x"}})"), "invalid type: string"},
      {with_effects(R"({"params":{"a":[]}})"), "invalid type: sequence"},
      {with_effects(R"({"params":{"a":null}})"), "invalid type: null"},
      {with_effects(R"({"params":null})"), "invalid type: null"},
      {with_effects(R"({"powerOff":null})"), "invalid type: null"},
      {with_effects(R"({"outputs":null})"), "invalid type: null"},
      {with_effects(R"({"screenRegion":null})"), "invalid type: null"},
      {with_effects(R"({"audioSettings":null})"), "invalid type: null"},
      {with_effects(R"({"outputs":[{"id":null}]})"), "invalid type: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto config = record::from_text<PersistedDeviceConfig>(c.file);
    ASSERT_FALSE(config.has_value());
    // Only a fragment of the message is matched, so wording around it (such as a position) may
    // vary.
    EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
  }
}

// Every record also reads from an array that lists its members in declared order. A trailing part
// may be left out, but each kind has a minimum and a maximum length.
TEST(PersistedDeviceConfig, PositionalLengths) {
  struct Case {
    std::string file;
    bool ok;
  };
  // Six leading effects members, enough for the shortest accepted array; the last check in this
  // test shows they read as the default record.
  const std::string empty_effects = R"([null,{},100,null,{"kind":"full"},null])";
  const std::string entry8 = R"(["o",null,null,{"kind":"full"},null,{},false,null])";
  // The limits shown are: effects 6 to 9, output entry 8 to 10, segment entry 8 to 9, whole file
  // exactly 2, device 0 to 8, alias 1 to 4, layout entry 0 to 3. One member past each maximum, or
  // one short of each minimum, is refused.
  const Case cases[] = {
      {with_effects(empty_effects), true},
      {with_effects(R"([null,{},100,null,{"kind":"full"}])"), false},
      {with_effects(R"([null,{},100,null,{"kind":"full"},null,{},false,[]])"), true},
      {with_effects(R"([null,{},100,null,{"kind":"full"},null,{},false,[],1])"), false},
      {with_effects("{\"outputs\":[" + entry8 + "]}"), true},
      {with_effects(R"({"outputs":[["o",null,null,{"kind":"full"},null,{},false]]})"), false},
      {with_effects(R"({"outputs":[["o",null,null,{"kind":"full"},null,{},false,null,{},[]]]})"), true},
      {with_effects(R"({"outputs":[["o",null,null,{"kind":"full"},null,{},false,null,{},[],1]]})"), false},
      {with_effects("{\"outputs\":[{\"id\":\"o\",\"segments\":[" + entry8 + "]}]}"), true},
      {with_effects(R"({"outputs":[{"id":"o","segments":[["s",null,null,{"kind":"full"},null,{},false,null,{}]]}]})"), true},
      {with_effects(R"({"outputs":[{"id":"o","segments":[["s",null,null,{"kind":"full"},null,{},false,null,{},[]]]}]})"), false},
      {R"([{},{}])", true},
      {R"([{}])", false},
      {R"([{},{},{}])", false},
      {R"({"device":[],"effects":{}})", true},
      {R"({"device":[null,{},{},[],[],null,null,null],"effects":{}})", true},
      {R"({"device":[null,{},{},[],[],null,null,null,null],"effects":{}})", false},
      {R"({"device":{"identityAliases":[["d"]]},"effects":{}})", true},
      {R"({"device":{"identityAliases":[["d","m","o","s"]]},"effects":{}})", true},
      {R"({"device":{"identityAliases":[[]]},"effects":{}})", false},
      {R"({"device":{"identityAliases":[["d","m","o","s","x"]]},"effects":{}})", false},
      {R"({"device":{"layout":{"o":[]}},"effects":{}})", true},
      {R"({"device":{"layout":{"o":[null,{},[]]}},"effects":{}})", true},
      {R"({"device":{"layout":{"o":[null,{},[],1]}},"effects":{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto config = record::from_text<PersistedDeviceConfig>(c.file);
    // The reader's message is printed only when parsing failed, to explain an unexpected refusal.
    EXPECT_EQ(config.has_value(), c.ok) << (config ? std::string() : config.error());
  }
  EXPECT_EQ(read(with_effects(empty_effects)), PersistedDeviceConfig{});
}

// ---- matching metadata ------------------------------------------------------------------------------

PersistedIdentityAlias alias(std::string device_id, std::string model = {}) {
  PersistedIdentityAlias out;
  out.device_id = std::move(device_id);
  out.model = std::move(model);
  return out;
}

std::vector<std::string> alias_ids(const PersistedDeviceConfig& config) {
  std::vector<std::string> ids;
  // Each alias becomes "id/model" so whole lists compare as strings; an empty model leaves a
  // trailing slash.
  for (const auto& a : config.device.identity_aliases) ids.push_back(a.device_id + "/" + a.model);
  return ids;
}

using Strings = std::vector<std::string>;

TEST(PersistedDeviceConfig, NormalizesAliases) {
  struct Case {
    std::string_view name;
    std::vector<PersistedIdentityAlias> aliases;
    std::string device_id;
    Strings expected;  // device id "/" model
  };
  // A fallback alias made from the device id is added only when the list is empty and the id is
  // not blank. Blank ids are dropped and others are kept untrimmed. The stable sort by device id
  // keeps the input order of equal ids, so only duplicates that end up adjacent go: B, A, B sorts
  // to A, B, B and becomes A, B.
  const Case cases[] = {
      {"fallback alias", {}, "K", {"K/"}},
      {"no fallback for an empty id", {}, "", {}},
      {"no fallback for a blank id", {}, " \t", {}},
      {"fallback only when empty", {alias("B")}, "K", {"B/"}},
      {"blank ids dropped, others kept untrimmed", {alias(" "), alias("A1"), alias(" A ")}, "K", {" A /", "A1/"}},
      {"stable by device id", {alias("Z"), alias("A", "first"), alias("A", "second")}, "K",
       {"A/first", "A/second", "Z/"}},
      {"only neighbouring duplicates go", {alias("A", "first"), alias("A", "second"), alias("A", "first")}, "K",
       {"A/first", "A/second", "A/first"}},
      {"neighbouring duplicate", {alias("B"), alias("A"), alias("B")}, "K", {"A/", "B/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedDeviceConfig config;
    config.device.identity_aliases = c.aliases;
    config.normalize_matching_metadata(c.device_id);
    EXPECT_EQ(alias_ids(config), c.expected);
    // Running normalisation again on its own output must give an equal record.
    auto again = config;
    again.normalize_matching_metadata(c.device_id);
    EXPECT_EQ(again, config);
  }
}

// These two paths differ only in their MI and COL parts, and the normaliser treats them as one
// device.
constexpr std::string_view hid_mi0 = R"(\\?\HID#VID_1234&PID_ABCD&MI_00&COL01#7&2a3b&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030})";
constexpr std::string_view hid_mi1 = R"(\\?\HID#VID_1234&PID_ABCD&MI_01&COL02#7&2a3b&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030})";

TEST(PersistedDeviceConfig, NormalizesPathHistoryAndLastSeenPath) {
  struct Case {
    std::string_view name;
    Strings history;
    Strings expected;
  };
  // In the sorted result "/dev/a" comes before the HID path because '/' sorts before '\'. Of the
  // two HID paths, the one met first in the history is kept.
  const Case cases[] = {
      {"trimmed, deduplicated, sorted", {" /dev/ttyUSB0 ", "", "/dev/ttyUSB0", "/dev/hidraw3"},
       {"/dev/hidraw3", "/dev/ttyUSB0"}},
      {"first path of one HID device stays", {std::string(hid_mi1), "/dev/a", std::string(hid_mi0)},
       {"/dev/a", std::string(hid_mi1)}},
      {"blank entries dropped", {" ", "\t"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedDeviceConfig config;
    config.device.device_path_history = c.history;
    config.normalize_matching_metadata("K");
    EXPECT_EQ(config.device.device_path_history, c.expected);
    auto again = config;
    again.normalize_matching_metadata("K");
    EXPECT_EQ(again, config);
  }

  // A blank last-seen path is cleared to nullopt; otherwise the path is only trimmed.
  PersistedDeviceConfig config;
  config.device.last_seen_device_path = " \t ";
  config.normalize_matching_metadata("K");
  EXPECT_EQ(config.device.last_seen_device_path, std::nullopt);
  config.device.last_seen_device_path = " COM3 ";
  config.normalize_matching_metadata("K");
  EXPECT_EQ(config.device.last_seen_device_path, "COM3");
}

TEST(PersistedDeviceConfig, NormalizingLeavesEverythingElseAlone) {
  // full_file already holds non-empty, sorted aliases and history, so a different device id adds
  // no fallback and changes nothing.
  auto config = read(full_file);
  const auto before = config;
  config.normalize_matching_metadata("other");
  EXPECT_EQ(config, before);
}

TEST(PersistedDeviceConfig, RemembersDevicePaths) {
  PersistedDeviceConfig config;
  config.device.device_path_history = {std::string(hid_mi0)};

  // A blank path is ignored entirely: neither the history nor the last-seen path changes.
  config.remember_device_path("  ");
  EXPECT_EQ(config.device.device_path_history, Strings{std::string(hid_mi0)});
  EXPECT_EQ(config.device.last_seen_device_path, std::nullopt);

  config.remember_device_path(hid_mi1);  // same physical device: history keeps its own entry
  EXPECT_EQ(config.device.device_path_history, Strings{std::string(hid_mi0)});
  EXPECT_EQ(config.device.last_seen_device_path, std::string(hid_mi1));

  // The trimmed path is appended unsorted and also becomes the last-seen path.
  config.remember_device_path(" /dev/ttyACM0 ");
  EXPECT_EQ(config.device.device_path_history, (Strings{std::string(hid_mi0), "/dev/ttyACM0"}));
  EXPECT_EQ(config.device.last_seen_device_path, "/dev/ttyACM0");

  // Appended at the end, it moves to its sorted place at the next normalisation.
  config.normalize_matching_metadata("K");
  // Sorting puts "/dev/ttyACM0" first, since '/' sorts before '\'.
  EXPECT_EQ(config.device.device_path_history, (Strings{"/dev/ttyACM0", std::string(hid_mi0)}));
}

TEST(PersistedDeviceConfig, MergesIdentityAliases) {
  PersistedDeviceConfig config;
  const interface::DeviceIdentity stored{"Acme", "Strip", ""};
  // From the identity {"Acme", "Strip", ""} the alias's device id comes out as
  // "Acme-Strip-unknown".
  config.merge_identity_aliases(std::vector{stored});
  ASSERT_EQ(config.device.identity_aliases.size(), 1u);
  EXPECT_EQ(config.device.identity_aliases[0].device_id, "Acme-Strip-unknown");

  const std::vector<interface::DeviceIdentity> more = {
      stored,                     // already there
      {" Acme ", "Strip", ""},    // same device id, other text: a second alias
      {"ACME", "Strip", ""},      // case differs: another device id
  };
  // The exact duplicate is skipped and the two new identities are appended in order. " Acme "
  // gives the same device id as "Acme" yet keeps its untrimmed manufacturer text.
  config.merge_identity_aliases(more);
  ASSERT_EQ(config.device.identity_aliases.size(), 3u);
  EXPECT_EQ(config.device.identity_aliases[1].device_id, "Acme-Strip-unknown");
  EXPECT_EQ(config.device.identity_aliases[1].manufacturer, " Acme ");
  EXPECT_EQ(config.device.identity_aliases[2].device_id, "ACME-Strip-unknown");
  // The empty third identity field leaves no member in the written alias.
  EXPECT_EQ(compact(config.device.identity_aliases[0]),
            R"({"deviceId":"Acme-Strip-unknown","manufacturer":"Acme","model":"Strip"})");
}

}  // namespace
}  // namespace persisted
