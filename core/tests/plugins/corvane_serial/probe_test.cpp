/*
 * Checks how validate probes the port: up to eight 1 ms reads drain stale input, the six probe
 * bytes are written, then up to ten reads of 64 bytes with a 50 ms timeout collect one reply line.
 * The line's first six bytes, upper-cased and invalid UTF-8 replaced, become the model code, and
 * any bytes after a comma become the serial in hex. Cases feed queued reads to a fake host and
 * compare the identity and the recorded read requests; other tests cover missing callbacks, short
 * writes, oversized read results, default identity and the hex helper.
 */
#include "plugins/corvane_serial/serial_fixture.h"
#include "serial.h"

namespace corvane_serial_test {
namespace {

using Read = FakeNativeHost::Read;
const Read SILENCE = FakeNativeHost::silence();
Read data(std::string bytes) { return FakeNativeHost::data(std::move(bytes)); }
std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

struct ProbeCase {
  const char* name;
  // The test prepends one silent read so the drain ends at once and these reads answer the probe.
  std::vector<Read> reads;  // after one silent drain read
  std::int32_t accepted;
  // A rejected probe leaves the default model and serial in place.
  std::string model = "Corvane UNKNOWN";
  std::string serial = "000000";
  std::size_t reply_reads = 0;  // checked when not 0
};

TEST_F(SerialPlugin, ProbeReplies) {
  // 70 bytes: the code, a comma and 63 serial bytes.
  const std::string seventy = "CV2P21," + std::string(63, 'z');
  const std::vector<ProbeCase> cases = {
      {"lower case with CR LF", {data("cv2q04\r\n")}, 1, "Corvane CV2Q04", "000000", 1},
      {"serial bytes", {data("CV2Q04,\x01\xAB\n")}, 1, "Corvane CV2Q04", "01AB"},
      {"comma last", {data("CV2Q04,\n")}, 1, "Corvane CV2Q04", ""},
      {"comma right after the code", {data("CV2Q04,A\r")}, 1, "Corvane CV2Q04", "41"},
      {"comma inside the code", {data("CV2,Q04\n")}, 0},
      {"line ends only", {data("\r\n")}, 0},
      {"short code", {data("CV2Q\n")}, 0},
      {"other family letters", {data("XY2Q04\n")}, 0},
      {"second letter wrong", {data("CX2Q04\n")}, 0},
      {"in pieces", {data("CV"), data("2Q"), data("04,"), data("\x10\r\n")}, 1, "Corvane CV2Q04", "10", 4},
      {"CR ends the line", {data("CV2G21\r")}, 1, "Corvane CV2G21"},
      {"LF ends the line", {data("CV2G21\n")}, 1, "Corvane CV2G21"},
      {"LF CR", {data("CV2G21\n\r")}, 1, "Corvane CV2G21"},
      {"byte after a CR ends the line", {data("CV2G21\rX"), data("never read\n")}, 1, "Corvane CV2G21", "000000", 1},
      {"many line ends trimmed", {data("CV2G21,5\r\n\r\n")}, 1, "Corvane CV2G21", "35"},
      {"four silent reads first", {SILENCE, SILENCE, SILENCE, SILENCE, data("CV2Q04\n")}, 1, "Corvane CV2Q04", "000000", 5},
      {"ten silent reads", std::vector<Read>(10, SILENCE), 0, "Corvane UNKNOWN", "000000", 10},
      {"no line end within the allowance", {data("CV2Q04"), SILENCE, SILENCE}, 1, "Corvane CV2Q04", "000000", 10},
      {"70 bytes stop after the read above 62", {data(seventy.substr(0, 40)), data(seventy.substr(40)), data("x")}, 1,
       "Corvane CV2P21", repeat("7A", 63), 2},
      {"a read error rejects", {data("CV2Q"), FakeNativeHost::failure()}, 0},
      {"a read error first rejects", {FakeNativeHost::failure(), data("CV2Q04\n")}, 0},
      {"invalid byte becomes one replacement", {data("CV\xff" "012\n")}, 1, "Corvane CV\xEF\xBF\xBD" "0"},
      {"replacement cut at the sixth byte", {data("CV2Q\xff\n")}, 0},
      {"two-byte character cut at the sixth byte", {data("CV2Q0\xC3\xA9\n")}, 0},
      {"two-byte character inside the code", {data("CV2\xC3\xA9" "4,\xC3\n")}, 1, "Corvane CV2\xC3\xA9" "4", "C3"},
      {"serial from raw bytes", {data("cv2q04,\xff\xfe\n")}, 1, "Corvane CV2Q04", "FFFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = {};
    if (handle_ != nullptr) table().destroy(handle_);
    handle_ = nullptr;
    std::vector<Read> reads = {SILENCE};
    reads.insert(reads.end(), c.reads.begin(), c.reads.end());
    // However the reply ends, the six probe bytes are written once.
    EXPECT_EQ(probe(reads), c.accepted);
    const CorvaneDeviceInfo identity = info();
    EXPECT_EQ(view(identity.model), c.model);
    EXPECT_EQ(view(identity.serial_id), c.serial);
    EXPECT_EQ(host_.writes, std::vector<std::string>{"Vexa-R"});
    if (c.reply_reads != 0) {
      EXPECT_EQ(host_.read_requests.size(), 1 + c.reply_reads);
    }
    // Request 0 is the drain read, so the reply reads start at index 1.
    for (std::size_t i = 1; i < host_.read_requests.size(); ++i) {
      EXPECT_EQ(host_.read_requests[i].capacity, 64u);
      EXPECT_EQ(host_.read_requests[i].timeout_ms, 50u);
    }
  }
}

TEST_F(SerialPlugin, ProbeDrainsStaleInputFirst) {
  // Stale bytes are read with 1 ms reads until one comes back empty.
  EXPECT_EQ(probe({data("junk"), data("CV2Q04\n"), SILENCE, data("CV2D01\n")}), 1);
  EXPECT_EQ(view(info().model), "Corvane CV2D01");
  ASSERT_EQ(host_.read_requests.size(), 4u);
  EXPECT_EQ(host_.read_requests[0].timeout_ms, 1u);
  EXPECT_EQ(host_.read_requests[1].timeout_ms, 1u);
  EXPECT_EQ(host_.read_requests[2].timeout_ms, 1u);
  EXPECT_EQ(host_.read_requests[3].timeout_ms, 50u);

  // At most eight drain reads, however much keeps coming.
  host_ = {};
  table().destroy(handle_);
  handle_ = nullptr;
  // Eight non-empty drain reads end the drain anyway, and the ninth read, at index 8, is the first
  // reply read with a 50 ms timeout.
  std::vector<Read> reads(8, data("stale"));
  reads.push_back(data("CV2T02\n"));
  EXPECT_EQ(probe(reads), 1);
  EXPECT_EQ(view(info().model), "Corvane CV2T02");
  EXPECT_EQ(host_.read_requests[8].timeout_ms, 50u);
}

TEST_F(SerialPlugin, ProbeNeedsItsCallbacksAndAWholeWrite) {
  struct Case {
    const char* name;
    bool write;
    bool read;
    std::optional<std::int64_t> write_result;
    std::size_t reads;
  };
  const Case cases[] = {
      {"no write", false, true, std::nullopt, 1},  // the drain still runs
      {"no read", true, false, std::nullopt, 0},
      {"write fails", true, true, -1, 1},
      {"write sends nothing", true, true, 0, 1},
      {"short write", true, true, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = {};
    if (handle_ != nullptr) table().destroy(handle_);
    CorvaneHostApi host = host_.controller_record();
    if (!c.write) host.write = nullptr;
    if (!c.read) host.read = nullptr;
    host_.write_result = c.write_result;
    host_.reads = {SILENCE, data("CV2Q04\n")};
    ASSERT_EQ(table().create(&host, nullptr, &handle_), 0);
    EXPECT_EQ(table().validate(handle_), 0);
    EXPECT_EQ(host_.read_requests.size(), c.reads);
    EXPECT_EQ(view(info().model), "Corvane UNKNOWN");
  }
}

TEST_F(SerialPlugin, OversizedReadResultsAppendOneChunk) {
  // A host that claims more than the buffer holds adds no more than the 64 bytes it got.
  EXPECT_EQ(probe({SILENCE, Read{"CV2Q04," + std::string(57, 'a'), 500}}), 1);
  // 57 serial bytes give 114 hex digits.
  EXPECT_EQ(view(info().serial_id).size(), 2u * 57);
}

TEST_F(SerialPlugin, IdentityBeforeAnyProbe) {
  create();
  const CorvaneDeviceInfo identity = info();
  EXPECT_EQ(view(identity.manufacturer), "Corvane");
  EXPECT_EQ(view(identity.model), "Corvane UNKNOWN");
  EXPECT_EQ(view(identity.serial_id), "000000");
  EXPECT_EQ(view(identity.description), "Corvane Serial Device");
  EXPECT_EQ(identity.device_type, 0u);
  EXPECT_EQ(identity.image_url.len, 0u);
  EXPECT_EQ(view(identity.controller_id), "corvane_serial");
  // The controller name is returned as the raw key, not a resolved name.
  EXPECT_EQ(view(identity.controller_name), "meta.name");
  // The device path is absent, with both pointer and length at zero.
  EXPECT_EQ(identity.device_path.data, nullptr);
  EXPECT_EQ(identity.device_path.len, 0u);
  EXPECT_EQ(table().get_device_info(handle_, nullptr), -1);
}

TEST(SerialHex, TwoUpperCaseDigitsPerByte) {
  const struct {
    std::string bytes;
    std::string hex;
  } cases[] = {{"", ""}, {std::string("\x00", 1), "00"}, {"\x01\xAB", "01AB"}, {"\xff\x10z", "FF107A"}};
  for (const auto& c : cases) {
    PluginText text = {nullptr, 0};
    ASSERT_EQ(bytes_to_hex(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), &text), 0);
    EXPECT_EQ(std::string(text.data, text.len), c.hex);
    // The caller owns the text and releases it with plugin_text_free.
    plugin_text_free(&text);
  }
}

}  // namespace
}  // namespace corvane_serial_test
