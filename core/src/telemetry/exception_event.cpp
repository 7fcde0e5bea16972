/*
 * Turns one pending error report into the property object of an exception event. to_posthog_props
 * parses the stack trace into Frame values with the core or the user-interface parser, chosen by
 * whether the component starts with "frontend.". It then attaches the report's own location to a
 * frame that lacks one, or builds a single frame when none parsed. Next it picks the top frame for
 * the flat source_* properties, serialises every frame, and copies the report and its capture
 * context alongside. Location parsing, trimming, file-name shortening and the in-app test come
 * from the sanitize helpers.
 */
#include "telemetry/exception_event.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/platform.h"
#include "telemetry/properties.h"
#include "telemetry/sanitize.h"
#include "util/build_info.h"

namespace telemetry::exception {
namespace {

// One stack frame as the event's raw stack trace lists it; the optional members stay empty when
// the trace gave no location.
struct Frame {
  std::string platform;
  std::string lang;
  std::string function;
  std::optional<std::string> filename;
  std::optional<std::uint32_t> lineno;
  std::optional<std::uint32_t> colno;
  bool in_app = false;
  std::optional<std::string> chunk_id;

  nlohmann::json to_json() const {
    // Absent optionals are written as JSON null, so every frame object carries the same nine keys;
    // "resolved" is always false.
    const auto opt = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
    return {{"platform", platform}, {"lang", lang},     {"function", function}, {"filename", opt(filename)},
            {"lineno", opt(lineno)}, {"colno", opt(colno)}, {"resolved", false},  {"in_app", in_app},
            {"chunk_id", opt(chunk_id)}};
  }
};

// Splits on '\n', drops a trailing '\r', trims white space and leaves out blank lines, so "a\r\n\n
// b" gives "a" and "b".
std::vector<std::string_view> trace_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void place(Frame& frame, const Location& location) {
  frame.filename = location.file;
  frame.lineno = location.line;
  frame.colno = location.column;
  frame.in_app = is_in_app_location(location.file, frame.function);
}

// In the core trace format, a line "N: function" opens a frame, and a following "at
// file:line:column" line places the most recent frame. An "at" line before any frame, or one whose
// location does not parse, is dropped. For "0: foo", "at src/a.cpp:3:1", "1: main", the result is
// main followed by foo at src/a.cpp:3:1, because the list is reversed so that the first listed
// frame ends last.
std::vector<Frame> core_frames(std::string_view trace) {
  std::vector<Frame> frames;
  for (std::string_view line : trace_lines(trace)) {
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos &&
                                                  all_ascii_digits(trim_white_space(line.substr(0, colon)))) {
      const std::string_view function = trim_white_space(line.substr(colon + 1));
      if (!function.empty()) {
        Frame frame;
        frame.platform = "custom";
        frame.lang = platform::language_tag;
        frame.function = function;
        frames.push_back(std::move(frame));
        continue;
      }
    }
    if (line.size() >= 3 && line.starts_with("at ")) {
      if (auto location = parse_location(line.substr(3)); location && !frames.empty()) place(frames.back(), *location);
    }
  }
  std::reverse(frames.begin(), frames.end());
  return frames;
}

// Accepts "at function (location)", a bare "at location", and "function@location". A parenthesised
// form that does not end in ')' is skipped, as is any line whose location does not parse. "at
// render (app.js:5:9)" gives function "render" and location "app.js:5:9", and a missing name
// becomes "<anonymous>". The list is reversed like the core frames.
std::vector<Frame> frontend_frames(std::string_view trace) {
  std::vector<Frame> frames;
  for (std::string_view line : trace_lines(trace)) {
    std::string_view function;
    std::string_view location_text;
    if (line.size() >= 3 && line.starts_with("at ")) {
      const std::string_view rest = line.substr(3);
      if (const std::size_t open = rest.rfind(" ("); open != std::string_view::npos) {
        if (!rest.ends_with(')')) continue;
        function = trim_white_space(rest.substr(0, open));
        location_text = rest.substr(open + 2, rest.size() - open - 3);
      } else {
        location_text = rest;
      }
    } else {
      const std::size_t at = line.rfind('@');
      if (at == std::string_view::npos) continue;
      function = trim_white_space(line.substr(0, at));
      location_text = line.substr(at + 1);
    }
    const auto location = parse_javascript_location(location_text);
    if (!location) continue;
    Frame frame;
    frame.platform = "web:javascript";
    frame.lang = "javascript";
    frame.function = function.empty() ? "<anonymous>" : std::string(function);
    place(frame, *location);
    frames.push_back(std::move(frame));
  }
  std::reverse(frames.begin(), frames.end());
  return frames;
}

// Capitalises the first ASCII letter of each underscore-separated piece and joins the pieces:
// "serial_open_failed" gives "SerialOpenFailed", and empty pieces from doubled or edge underscores
// vanish.
std::string exception_type_of_kind(std::string_view kind) {
  std::string out;
  while (!kind.empty()) {
    const std::size_t underscore = kind.find('_');
    std::string_view piece = kind.substr(0, underscore);
    if (!piece.empty()) {
      const char first = piece.front();
      out += (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
      out += piece.substr(1);
    }
    if (underscore == std::string_view::npos) break;
    kind.remove_prefix(underscore + 1);
  }
  return out;
}

}  // namespace

nlohmann::json to_posthog_props(PendingExceptionReport report) {
  using nlohmann::json;
  const bool frontend = report.component.starts_with("frontend.");
  // A non-empty error code names the exception type; otherwise the type is derived from the kind.
  const std::string type = report.error_code && !report.error_code->empty() ? *report.error_code
                                                                            : exception_type_of_kind(report.kind);
  std::vector<Frame> frames;
  if (report.stack_trace) frames = frontend ? frontend_frames(*report.stack_trace) : core_frames(*report.stack_trace);

  std::optional<Location> location;
  if (report.location) location = frontend ? parse_javascript_location(*report.location) : parse_location(*report.location);
  // The report's location goes to the last frame without a file name, preferring an in-app one,
  // and searching from the back meets the first listed trace line first. If every frame already
  // has a file, the location is used for no frame.
  if (!frames.empty()) {
    if (location) {
      auto chosen = std::find_if(frames.rbegin(), frames.rend(), [](const Frame& f) { return f.in_app && !f.filename; });
      if (chosen == frames.rend()) chosen = std::find_if(frames.rbegin(), frames.rend(), [](const Frame& f) { return !f.filename; });
      if (chosen != frames.rend()) place(*chosen, *location);
    }
  } else {
    // No frame parsed, so one is built, named after the component, else the error code, else the
    // kind-derived type. Without a location it counts as in-app.
    Frame frame;
    frame.platform = frontend ? "web:javascript" : "custom";
    frame.lang = frontend ? "javascript" : std::string(platform::language_tag);
    frame.function = !report.component.empty()                       ? report.component
                     : report.error_code && !report.error_code->empty() ? *report.error_code
                                                                        : exception_type_of_kind(report.kind);
    if (location) {
      frame.filename = location->file;
      frame.lineno = location->line;
      frame.colno = location->column;
      frame.in_app = is_in_app_location(location->file, report.component);
    } else {
      frame.in_app = true;
    }
    frames.push_back(std::move(frame));
  }
  // Chunk ids match a frame only by exact normalised file name, and only for user-interface
  // reports.
  if (frontend && !report.stack_chunk_ids.empty()) {
    for (Frame& frame : frames) {
      if (!frame.filename) continue;
      if (auto found = report.stack_chunk_ids.find(*frame.filename); found != report.stack_chunk_ids.end()) {
        frame.chunk_id = found->second;
      }
    }
  }
  // The top frame is the last in-app frame, else the last frame; frames is never empty here,
  // because the branch above adds one when parsing gave none.
  auto top = std::find_if(frames.rbegin(), frames.rend(), [](const Frame& f) { return f.in_app; });
  const Frame& top_frame = top != frames.rend() ? *top : frames.back();
  // The exception is synthetic when no frame has a file, line or column, as with a frame built
  // from the component alone.
  const bool synthetic =
      std::none_of(frames.begin(), frames.end(), [](const Frame& f) { return f.filename || f.lineno || f.colno; });

  json frame_list = json::array();
  for (const Frame& frame : frames) frame_list.push_back(frame.to_json());
  // The captured app version wins over this build's version when a context exists; "1.4.2-rc.1"
  // then splits into major 1, minor 4, patch 2.
  const std::string lib_version =
      report.capture_context ? report.capture_context->app_version : std::string(build_info::version);
  const auto numbers = parse_version_numbers(lib_version);
  const auto opt = [](const auto& value) { return value ? json(*value) : json(nullptr); };

  json props = json::object();
  props["$exception_list"] = json::array({json{
      {"type", type},
      {"value", report.message},
      {"module", report.component},
      {"mechanism", {{"handled", report.handled}, {"synthetic", synthetic}}},
      {"stacktrace", {{"type", "raw"}, {"frames", std::move(frame_list)}}},
  }});
  // Only an unhandled report of kind "panic" is fatal; everything else, handled panics included,
  // is an error.
  props["$exception_level"] = report.kind == "panic" && !report.handled ? "fatal" : "error";
  props["$lib"] = frontend ? platform::frontend_lib_name : platform::lib_name;
  props["$lib_version"] = lib_version;
  props["$lib_version__major"] = numbers[0];
  props["$lib_version__minor"] = numbers[1];
  props["$lib_version__patch"] = numbers[2];
  props["exception_kind"] = report.kind;
  props["component"] = report.component;
  props["message"] = report.message;
  props["error_code"] = opt(report.error_code);
  props["location"] = opt(report.location);
  props["react_component_stack"] = opt(report.react_component_stack);
  props["thread_name"] = opt(report.thread_name);
  props["captured_at_unix_ms"] = report.captured_at_unix_ms;
  // The top frame's file is shortened again by sanitize_filename; its line, column and function
  // are copied as they are.
  props["source_file"] = top_frame.filename ? json(sanitize_filename(*top_frame.filename)) : json(nullptr);
  props["source_line"] = opt(top_frame.lineno);
  props["source_column"] = opt(top_frame.colno);
  props["source_function"] = top_frame.function;
  if (!report.exception_steps.empty()) props["$exception_steps"] = std::move(report.exception_steps);
  // Context fields are added only when a context was captured, and the session id goes under both
  // "session_id" and "$session_id", null when absent.
  if (const auto& context = report.capture_context) {
    props["app_version"] = context->app_version;
    props["build_sha"] = context->build_sha;
    props["release_channel"] = context->release_channel;
    props["runtime_profile"] = context->runtime_profile;
    props["os"] = context->os;
    props["arch"] = context->arch;
    props["session_id"] = opt(context->session_id);
    props["$session_id"] = opt(context->session_id);
  }
  return props;
}

}  // namespace telemetry::exception
