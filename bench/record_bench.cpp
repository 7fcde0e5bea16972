// Strict record reading and writing against plain nlohmann parse/dump of the same text, on a
// device-sized record: four outputs, a matrix segment of 16x16, strips, and effect params.
#include <benchmark/benchmark.h>

#include "interface/geometry.h"

namespace {

// One output of the benchmark device. Params start as an empty JSON object rather than null, and
// nickname stays empty unless set.
struct BenchOutput {
  std::string id;
  std::string name;
  std::uint64_t leds_count = 0;
  std::optional<std::string> nickname;
  std::vector<interface::SegmentDefinition> segments;
  nlohmann::json params = nlohmann::json::object();
};

// Top-level benchmark record. The defaults of 100 and 1.0 are overridden by make_device, which
// uses 80 and 0.75.
struct BenchDevice {
  std::string device_id;
  std::vector<std::string> aliases;
  std::uint8_t brightness = 100;
  float speed = 1.0f;
  std::vector<BenchOutput> outputs;
};

}  // namespace

// Pairs each key string with the member it reads and writes. The keys are not the member names
// (ledsCount for leds_count, for example), so a key is changed here and not by renaming the
// member.
template <>
struct record::Record<BenchOutput> {
  static constexpr std::string_view name = "BenchOutput";
  static constexpr auto fields = std::tuple{
      field("id", &BenchOutput::id),           field("name", &BenchOutput::name),
      field("ledsCount", &BenchOutput::leds_count), field("nickname", &BenchOutput::nickname),
      field("segments", &BenchOutput::segments), field("params", &BenchOutput::params)};
};

template <>
struct record::Record<BenchDevice> {
  static constexpr std::string_view name = "BenchDevice";
  static constexpr auto fields = std::tuple{
      field("deviceId", &BenchDevice::device_id), field("aliases", &BenchDevice::aliases),
      field("brightness", &BenchDevice::brightness), field("speed", &BenchDevice::speed),
      field("outputs", &BenchDevice::outputs)};
};

namespace {

// Builds four outputs. Output 0 holds one 16x16 matrix segment of 256 LEDs, and outputs 1 to 3
// each hold three linear segments of 60 LEDs.
BenchDevice make_device() {
  BenchDevice device{"corvane-ledstrip-0042", {"Corvane|Strip|0042", "Corvane|Strip|"}, 80, 0.75f, {}};
  for (int o = 0; o < 4; ++o) {
    BenchOutput output{fmt::format("out{}", o), fmt::format("Output {}", o), 0, std::nullopt, {}, {}};
    if (o == 0) {
      interface::MatrixMap matrix{16, 16, {}};
      // Every index divisible by 7 becomes -1, which gives 37 such cells (0, 7, ..., 252) out of
      // 256.
      for (int i = 0; i < 256; ++i) matrix.map.push_back(i % 7 == 0 ? -1 : i);
      output.segments.push_back({"panel", "Panel", interface::SegmentType::Matrix, 256, matrix, std::nullopt, {true, false}});
    } else {
      for (int s = 0; s < 3; ++s) {
        output.segments.push_back({fmt::format("seg{}", s), fmt::format("Segment {}", s),
                                   interface::SegmentType::Linear, 60, std::nullopt, std::nullopt, {}});
      }
    }
    // leds_count is the sum of the segment counts: 256 for output 0 and 3 × 60 = 180 for each
    // other output.
    for (const auto& segment : output.segments) output.leds_count += segment.leds_count;
    output.params = {{"speed", 1.5}, {"colors", {"#ff0000", "#00ff00"}}, {"mode", 2}, {"mirror", true}};
    device.outputs.push_back(std::move(output));
  }
  return device;
}

// The text is built once, on the first call, and reused afterwards, so writing the device never
// falls inside the reading loops.
const std::string& device_text() {
  static const std::string text = *record::to_text(make_device());
  return text;
}

void BM_StrictRead(benchmark::State& state) {
  const auto& text = device_text();
  for (auto _ : state) benchmark::DoNotOptimize(record::from_text<BenchDevice>(text));
  // Reports throughput as text bytes per second: iterations times the size of the same text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRead);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& text = device_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_RecordWriteText(benchmark::State& state) {
  const auto device = make_device();
  for (auto _ : state) benchmark::DoNotOptimize(record::to_text(device));
}
BENCHMARK(BM_RecordWriteText);

void BM_NlohmannDump(benchmark::State& state) {
  // ordered_json keeps the keys in the order the text has them, so the dump walks the same layout.
  // dump(2) indents by two spaces.
  const auto value = nlohmann::ordered_json::parse(device_text());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump(2));
}
BENCHMARK(BM_NlohmannDump);

void BM_RecordWriteValue(benchmark::State& state) {
  const auto device = make_device();
  // Builds the in-memory value only, without text, which separates value building from text
  // formatting in BM_RecordWriteText.
  for (auto _ : state) benchmark::DoNotOptimize(record::to_value(device));
}
BENCHMARK(BM_RecordWriteValue);

}  // namespace
