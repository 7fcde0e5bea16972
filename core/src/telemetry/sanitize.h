#pragma once

// Making error-report texts safe to leave the machine, and short comparable source locations.
// Pure text functions (only the redaction reads the home directory); none fails, waits or keeps
// state, so the failure hook may use them on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry::exception {

// Replaces the home directory with "<user-home>", Windows user profiles likewise, serial device
// paths and COM port names with "<serial-port>", URL queries and fragments with "?<redacted>" and
// credential values with "<redacted>".
std::string redact_local_paths(std::string text);
// The same with the home directory given (none, "" or "/" redact no home).
std::string redact_local_paths_with_home(std::string text, std::optional<std::string_view> home);

// More than `limit` characters: the first `limit` and "...(truncated)".
std::string truncate_text(std::string text, std::size_t limit);

// The path from its first "core", UI source, "src", "library" or package-cache component on, else
// its last three components.
std::string sanitize_filename(std::string_view file);

struct Location {
  std::string file;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  bool operator==(const Location&) const = default;
};

// "file:line:column" of the core; nothing with fewer than two ":" or an empty file.
std::optional<Location> parse_location(std::string_view text);
// A script file name or address without parentheses, query and fragment, shortened unless it is
// an address.
std::string normalize_javascript_filename(std::string_view text);
// "file:line:column" of the user interface, a trailing ")" allowed.
std::optional<Location> parse_javascript_location(std::string_view text);

// Whether a frame belongs to the program's own code, not a library's or telemetry's own.
bool is_in_app_location(std::string_view file, std::string_view function);

// The byte length of the Unicode white-space character at `at`, or 0.
std::size_t white_space_length(std::string_view text, std::size_t at);
// `text` without Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace telemetry::exception
