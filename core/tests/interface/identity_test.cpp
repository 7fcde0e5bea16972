/*
 * Checks the text helpers behind device identity: Unicode white-space trimming, normalizing
 * manufacturer, model and serial into one id, byte-wise ordering of DeviceIdentity, and parsing
 * HID device paths into vendor, product, interface, collection and instance. A parsed path
 * supplies device_key and interface_key. These become the match key, which groups the interfaces
 * of one device, and the presence key, which tells interfaces apart. Paths that do not parse as
 * HID fall back to their trimmed text for both keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface/identity.h"

namespace interface {
namespace {

// The 25 code points with the White_Space property, as UTF-8.
const std::vector<std::string> white_space = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// A full HID path with vendor, product, interface and collection fields and an instance piece,
// shared by several tests below.
constexpr std::string_view windows_path =
    R"(\\?\HID#VID_1234&PID_ABCD&MI_00&COL02#7&2a3b&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030})";

// Only leading and trailing runs are removed; white space between "a" and "b" stays. Text made
// only of white space trims to empty.
TEST(WhiteSpace, TrimsEveryUnicodeWhiteSpaceCharacterAtBothEnds) {
  ASSERT_EQ(white_space.size(), 25u);
  for (const auto& ws : white_space) {
    SCOPED_TRACE(testing::PrintToString(ws));
    EXPECT_EQ(trim_white_space(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b");
    EXPECT_EQ(trim_white_space(ws), "");
  }
}

// Only complete, well-formed encodings of the listed code points are trimmed. Any other bytes at
// the ends are kept, including malformed ones.
TEST(WhiteSpace, KeepsWhatIsNotWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},      // zero-width space has no White_Space property
      {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},      // nor has the Mongolian vowel separator
      {"\xEF\xBB\xBF" "a ", "\xEF\xBB\xBF" "a"},     // nor a byte-order mark
      {" \xFF ", "\xFF"},                            // malformed UTF-8 is kept
      {"a \xE3\x80", "a \xE3\x80"},                  // a cut-off U+3000 is not white space
      {"\xC0\xA0" "a", "\xC0\xA0" "a"},              // nor an overlong encoding of a space
      {" caf\xC3\xA9 ", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

// Each part is trimmed, ASCII letters and digits are kept with their case, each run of other bytes
// (underscores and non-ASCII included) becomes one underscore, and edge underscores are dropped.
// If nothing remains, the result is "unknown". For example, "S/N: 00-1A" becomes "S_N_00_1A", and
// "Caf" keeps only its ASCII letters.
TEST(DeviceIdentity, NormalizesEachPart) {
  struct Case {
    std::string part;
    std::string normalized;
  };
  const Case cases[] = {
      {" Acme Lights, Inc. ", "Acme_Lights_Inc"},
      {"LED--Strip 60", "LED_Strip_60"},
      {"", "unknown"},
      {"Caf\xC3\xA9", "Caf"},
      {"___", "unknown"},
      {"--", "unknown"},
      {"_-_-", "unknown"},
      {"a__b", "a_b"},
      {" \t\n ", "unknown"},
      {"\xE3\x80\x80\xC2\xA0", "unknown"},
      {"\xE3\x80\x80" "ABC" "\xC2\xA0", "ABC"},
      {"MiXeD1", "MiXeD1"},
      {"a.b-c_d", "a_b_c_d"},
      {"\xE6\x97\xA5\xE6\x9C\xAC Model", "Model"},
      {"x\xE6\x97\xA5\xE6\x9C\xAC" "y", "x_y"},
      {"x\xFF\xFEy", "x_y"},
      {"__a!!b??", "a_b"},
      {"S/N: 00-1A", "S_N_00_1A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.part));
    EXPECT_EQ(normalize_identity_part(c.part), c.normalized);
  }
}

// Parts are normalized before joining, so "a-b" becomes "a_b" and "-c-" becomes "c". The only
// dashes left are the two separators.
TEST(DeviceIdentity, JoinsTheNormalizedPartsWithDashes) {
  EXPECT_EQ(build_device_identity(" Acme Lights, Inc. ", "LED--Strip 60", ""), "Acme_Lights_Inc-LED_Strip_60-unknown");
  EXPECT_EQ(build_device_identity("a-b", "-c-", "d"), "a_b-c-d");
  EXPECT_EQ(build_device_identity("", "", ""), "unknown-unknown-unknown");
  EXPECT_EQ(build_device_identity("Vexa", "CV2Q04", "0123ABcd"), "Vexa-CV2Q04-0123ABcd");
}

// Ordering is lexicographic by manufacturer, then model, then serial, comparing unsigned bytes. So
// "Z" sorts before "a", an empty serial sorts before "1", and a non-ASCII lead byte sorts after
// "z".
TEST(DeviceIdentity, OrdersFieldByFieldByteWise) {
  const DeviceIdentity a{"Acme", "B", "1"};
  EXPECT_LT(a, (DeviceIdentity{"Acme", "C", "0"}));
  EXPECT_LT(a, (DeviceIdentity{"Acme", "B", "2"}));
  EXPECT_LT((DeviceIdentity{"Acme", "B", ""}), a);
  EXPECT_LT((DeviceIdentity{"Z", "", ""}), (DeviceIdentity{"a", "", ""}));
  EXPECT_LT((DeviceIdentity{"z", "", ""}), (DeviceIdentity{"\xC3\xA9", "", ""}));  // bytes, not signed chars
}

// The prefix is found anywhere in the piece, but only its first occurrence is read, so
// "COLX&COL01" fails. Exactly count hex digits of either case follow it, and later characters are
// ignored. Too few digits, a non-hex digit, a missing prefix, or a count of 0 or 5 give nullopt.
TEST(HidHexComponent, ReadsTheDigitsRightAfterThePrefix) {
  struct Case {
    std::string_view piece;
    std::string_view prefix;
    std::size_t count;
    std::optional<std::uint16_t> value;
  };
  const Case cases[] = {
      {"VID_1234&PID_ABCD", "VID_", 4, 0x1234}, {"VID_1234&PID_ABCD", "PID_", 4, 0xABCD},
      {"VID_12345", "VID_", 4, 0x1234},         {"VID_12", "VID_", 4, std::nullopt},
      {"VID_12&PID_ABCD", "VID_", 4, std::nullopt}, {"VID_12G4", "VID_", 4, std::nullopt},
      {"XVID_00FFY", "VID_", 4, 0x00FF},        {"VID_ab12", "VID_", 4, 0xAB12},
      {"MI_0A", "MI_", 2, 0x0A},                {"MI_0", "MI_", 2, std::nullopt},
      {"COLX&COL01", "COL", 2, std::nullopt},   {"PID_ABCD", "VID_", 4, std::nullopt},
      {"VID_FFFF", "VID_", 4, 0xFFFF},          {"VID_1234", "VID_", 0, std::nullopt},
      {"VID_123456", "VID_", 5, std::nullopt},  {"VID_ 123", "VID_", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.piece << " " << c.prefix << " " << c.count);
    EXPECT_EQ(parse_hid_hex_component(c.piece, c.prefix, c.count), c.value);
  }
}

HidPathIdentity hid(std::uint16_t vid, std::uint16_t pid, std::optional<std::uint8_t> mi,
                    std::optional<std::uint8_t> col, std::optional<std::string> inst) {
  HidPathIdentity identity;
  identity.vid = vid;
  identity.pid = pid;
  identity.interface_number = mi;
  identity.collection = col;
  identity.instance_id = std::move(inst);
  return identity;
}

// The trimmed path is split on '#', '/' and '\', and blank pieces are dropped. The first piece
// holding both VID_ and PID_ is the identity piece, read regardless of case. MI_ and COL are
// optional, and a malformed one is simply left unset. The instance is the next later piece not
// starting with '{', trimmed and with ASCII letters lower-cased.
TEST(HidPath, ParsesTheIdentityPieceAndTheInstance) {
  struct Case {
    std::string path;
    std::optional<HidPathIdentity> identity;
  };
  const Case cases[] = {
      {std::string(windows_path), hid(0x1234, 0xABCD, 0, 2, "7&2a3b&0&0001")},
      {R"(\\?\hid#vid_1234&pid_abcd&mi_00&col02#7&2A3B&0&0001#{4d1e55b2})", hid(0x1234, 0xABCD, 0, 2, "7&2a3b&0&0001")},
      {"/dev/hidraw3", std::nullopt},
      {"", std::nullopt},
      {" \t\xE3\x80\x80", std::nullopt},
      {"#//\\\\#", std::nullopt},
      // An identity piece that does not read fails the path; later pieces are not searched.
      {"HID#VID_12&PID_ABCD#VID_1234&PID_ABCD#inst", std::nullopt},
      {"HID#VID_1234&PID_AB#inst", std::nullopt},
      // A piece with "VID_" but no "PID_" is skipped.
      {"USB#VID_1234#HID#VID_1234&PID_5678#Inst", hid(0x1234, 0x5678, std::nullopt, std::nullopt, "inst")},
      {"HID#VID_1234&PID_ABCD", hid(0x1234, 0xABCD, std::nullopt, std::nullopt, std::nullopt)},
      {"HID#VID_1234&PID_ABCD#{guid-1}#{guid-2}", hid(0x1234, 0xABCD, std::nullopt, std::nullopt, std::nullopt)},
      {"HID#VID_1234&PID_ABCD#{guid-1}#Next", hid(0x1234, 0xABCD, std::nullopt, std::nullopt, "next")},
      {"HID#VID_12345&PID_ABCD0", hid(0x1234, 0xABCD, std::nullopt, std::nullopt, std::nullopt)},
      {"HID#VID_1234&PID_ABCD&MI_0&COLZZ", hid(0x1234, 0xABCD, std::nullopt, std::nullopt, std::nullopt)},
      {"HID#VID_1234&PID_ABCD&COLX&COL01", hid(0x1234, 0xABCD, std::nullopt, std::nullopt, std::nullopt)},
      {"HID#VID_1234&PID_ABCD&Col0a&mi_ff", hid(0x1234, 0xABCD, 0xFF, 0x0A, std::nullopt)},
      // White space around the path and around pieces; empty and blank pieces are dropped.
      {"\xC2\xA0 HID## \t #  vid_0001&pid_0002 # In St \xE3\x80\x80", hid(1, 2, std::nullopt, std::nullopt, "in st")},
      {"/sys/VID_0001&PID_0002/Ab\\Cd", hid(1, 2, std::nullopt, std::nullopt, "ab")},
      {"VID_0001&PID_0002#\xC3\x89tat", hid(1, 2, std::nullopt, std::nullopt, "\xC3\x89tat")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(parse_hid_path_identity(c.path), c.identity);
  }
}

// VID and PID print as four zero-padded lower-case hex digits, MI and COL as two. device_key holds
// vendor, product and instance. interface_key adds mi and col. Absent fields are left out along
// with their labels.
TEST(HidPath, KeysShowLowerCaseHex) {
  const auto identity = parse_hid_path_identity(windows_path);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->device_key(), "hid:vid=1234:pid=abcd:inst=7&2a3b&0&0001");
  EXPECT_EQ(identity->interface_key(), "hid:vid=1234:pid=abcd:inst=7&2a3b&0&0001:mi=00:col=02");

  EXPECT_EQ(hid(0xBEEF, 0x0A0B, std::nullopt, 0xFF, std::nullopt).interface_key(), "hid:vid=beef:pid=0a0b:col=ff");
  EXPECT_EQ(hid(0xBEEF, 0x0A0B, 0x1C, std::nullopt, std::nullopt).interface_key(), "hid:vid=beef:pid=0a0b:mi=1c");
  EXPECT_EQ(hid(0, 0, std::nullopt, std::nullopt, std::nullopt).device_key(), "hid:vid=0000:pid=0000");
}

// For a parsed HID path, the match key is device_key and the presence key is interface_key. Any
// other path, including a HID-like one whose VID fails to read, is only trimmed of Unicode white
// space and keeps its case and inner spaces.
TEST(PathKeys, MatchAndPresenceKeys) {
  struct Case {
    std::string path;
    std::string match_key;
    std::string presence_key;
  };
  const Case cases[] = {
      {std::string(windows_path), "hid:vid=1234:pid=abcd:inst=7&2a3b&0&0001",
       "hid:vid=1234:pid=abcd:inst=7&2a3b&0&0001:mi=00:col=02"},
      {"/dev/hidraw3", "/dev/hidraw3", "/dev/hidraw3"},
      {" /dev/ttyUSB0\xC2\xA0\n", "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/Odd Name ", "/dev/Odd Name", "/dev/Odd Name"},
      {"HID#VID_1234&PID_ABCD", "hid:vid=1234:pid=abcd", "hid:vid=1234:pid=abcd"},
      {"HID#VID_12&PID_ABCD#x", "HID#VID_12&PID_ABCD#x", "HID#VID_12&PID_ABCD#x"},
      {"", "", ""},
      {" \t ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(device_path_match_key(c.path), c.match_key);
    EXPECT_EQ(controller_presence_key(c.path), c.presence_key);
  }
}

// Paths match when their match keys are equal. So two interfaces or collections of one device
// match while their presence keys differ. HID case differences vanish in parsing, but non-HID
// paths compare case-sensitively, and two blank paths match.
TEST(PathKeys, PathsOfOneDeviceMatch) {
  struct Case {
    std::string a;
    std::string b;
    bool match;
    bool same_presence;
  };
  const Case cases[] = {
      {"HID#VID_1234&PID_ABCD&MI_00#inst", "HID#VID_1234&PID_ABCD&MI_01#inst", true, false},
      {"HID#VID_1234&PID_ABCD&COL01#inst", "HID#VID_1234&PID_ABCD&COL02#inst", true, false},
      {"HID#VID_1234&PID_ABCD&MI_00#INST", "hid#vid_1234&pid_abcd&mi_00#inst", true, true},
      {"HID#VID_1234&PID_ABCD#inst1", "HID#VID_1234&PID_ABCD#inst2", false, false},
      {"HID#VID_1234&PID_ABCD", "HID#VID_1234&PID_ABCD#inst", false, false},
      {"/dev/HIDRAW3", "/dev/hidraw3", false, false},
      {"", "  ", true, true},
      {" /dev/ttyACM0", "/dev/ttyACM0\t", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(device_paths_match(c.a, c.b), c.match);
    EXPECT_EQ(controller_presence_key(c.a) == controller_presence_key(c.b), c.same_presence);
  }
}

// A serial port name is only trimmed, even though it contains VID_ and PID_ pieces. A HID
// candidate's key comes from its id: changing id alone to "/dev/hidraw0" changes the key while
// path still holds the HID path. id() returns the text untrimmed.
TEST(HardwareCandidate, PresenceKeys) {
  const HardwareCandidate serial{SerialPortCandidate{.port_name = " COM3\\VID_1234&PID_ABCD ",
                                                     .vendor_id = 0x1234,
                                                     .product_id = 0xABCD,
                                                     .interface_number = std::nullopt,
                                                     .manufacturer = std::nullopt,
                                                     .product = std::nullopt}};
  EXPECT_EQ(serial.presence_key(), "COM3\\VID_1234&PID_ABCD");
  EXPECT_EQ(serial.id(), " COM3\\VID_1234&PID_ABCD ");

  HidDeviceCandidate hid_device;
  hid_device.id = std::string(windows_path);
  hid_device.path = hid_device.id;
  hid_device.vendor_id = 0x1234;
  hid_device.product_id = 0xABCD;
  const HardwareCandidate hid_candidate{hid_device};
  EXPECT_EQ(hid_candidate.presence_key(), "hid:vid=1234:pid=abcd:inst=7&2a3b&0&0001:mi=00:col=02");
  EXPECT_EQ(hid_candidate.id(), windows_path);

  hid_device.id = " /dev/hidraw0 ";
  EXPECT_EQ(HardwareCandidate{hid_device}.presence_key(), "/dev/hidraw0");
}

}  // namespace
}  // namespace interface
