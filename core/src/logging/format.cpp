/*
 * Renders log records as text. format_line builds an ordered JSON object, so keys keep the order
 * in which they are inserted. It maps field values through to_json and spans through span_json,
 * and falls back to plain_line if anything throws. enrich_file_line parses an already formatted
 * line into sorted JSON and adds build and process details to it. level_name, value_text and
 * format_timestamp are shared by both paths, and captured records also use value_text.
 */
#include "logging/format.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "util/build_info.h"

namespace logging::detail {
namespace {

// Keys that the line itself fills; a record field of such a name must not replace them.
constexpr std::array<std::string_view, 7> line_keys{
    "timestamp", "level", "message", "target", "filename", "line_number", "threadName"};

bool is_line_key(std::string_view name) {
  for (auto key : line_keys) {
    if (key == name) return true;
  }
  return false;
}

// Every dump replaces bytes that are not UTF-8 instead of throwing.
template <class Json>
std::string dump_compact(const Json& value) {
  // An indent of -1 writes one compact line, and the replace handler writes U+FFFD in place of
  // invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

nlohmann::ordered_json to_json(const FieldValue& value) {
  // Each alternative of FieldValue becomes the JSON type that nlohmann::ordered_json builds from
  // it.
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value);
}

// A span as records carry it: "name", then its fields.
nlohmann::ordered_json span_json(const SpanData& span) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = span.name;
  for (const auto& [name, value] : span.fields) {
    // A span field called "name" is dropped, so the span's own name keeps that key.
    if (name != "name") out[name] = to_json(value);
  }
  return out;
}

// The stand-in for a record that could not be formatted as JSON.
std::string plain_line(const Record& record) {
  // This line is not JSON; fields use value_text, so strings appear without quotes.
  std::string line = fmt::format("{} {} {}: {}", format_timestamp(record.time),
                                 level_name(record.level), record.target, record.message);
  for (const auto& field : record.fields) {
    line += fmt::format(" {}={}", field.name, value_text(field.value));
  }
  line += fmt::format(" ({}:{})\n", record.file, record.line);
  return line;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a Level value outside the five enumerators.
  return "INFO";
}

std::string value_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        // Strings are returned as they are; every other alternative goes through fmt's default
        // formatting.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds toward the past, so a time before the epoch still gets a valid day and a
  // non-negative time of day; 12:30:05.1234567 prints as ".123456".
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string format_line(const Record& record) {
  try {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["timestamp"] = format_timestamp(record.time);
    line["level"] = std::string(level_name(record.level));
    line["message"] = std::string(record.message);
    for (const auto& field : record.fields) {
      // A field named like a line key keeps its value under "field.<name>" instead of being lost.
      const std::string key = is_line_key(field.name) ? "field." + std::string(field.name) : std::string(field.name);
      // If two fields share a name, the later value replaces the earlier one at the earlier key's
      // position.
      line[key] = to_json(field.value);
    }
    line["target"] = std::string(record.target);
    line["filename"] = std::string(record.file);
    line["line_number"] = record.line;
    if (!record.spans.empty()) {
      auto spans = nlohmann::ordered_json::array();
      for (const auto* span : record.spans) spans.push_back(span_json(*span));
      // "span" repeats the last entry of the record's span list, next to the full list.
      line["span"] = spans.back();
      line["spans"] = std::move(spans);
    }
    line["threadName"] = std::string(record.thread_name);
    return dump_compact(line) + '\n';
  } catch (const std::exception&) {
    return plain_line(record);
  }
}

std::string enrich_file_line(std::string_view line, std::string_view runtime_profile,
                             std::int64_t pid) {
  try {
    // With exceptions off, bad input gives a discarded value, which the is_object check turns back
    // into the unchanged line.
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::string(line);
    auto add_absent = [&value](const char* key, nlohmann::json field) {
      if (!value.contains(key)) value[key] = std::move(field);
    };
    // The channel is computed once per process from the build version.
    static const std::string channel = release_channel(build_info::version);
    add_absent("app", "corvane-core");
    add_absent("version", std::string(build_info::version));
    add_absent("buildSha", std::string(build_info::build_sha));
    add_absent("releaseChannel", channel);
    add_absent("pid", pid);
    // Unlike the keys above, which keep any existing value (a line that already has "pid" keeps
    // it), this one is always overwritten.
    value["runtimeProfile"] = std::string(runtime_profile);
    return dump_compact(value);  // nlohmann::json keeps object keys sorted by bytes
  } catch (const std::exception&) {
    return std::string(line);
  }
}

}  // namespace logging::detail
