/*
 * Scrubs free text and file names for error reports and parses source locations.
 * redact_local_paths runs a fixed chain of rewrites, each on the previous one's output, replacing
 * the home directory, drive-letter user profiles, serial device names, COM ports, URL queries and
 * credential values with markers. sanitize_filename cuts a path down to a project-relative tail.
 * parse_location and parse_javascript_location split "file:line:column" text and pass the file
 * through it, and is_in_app_location then sorts the result into the program's own code or library
 * code.
 */
#include "telemetry/sanitize.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <vector>

#include "telemetry/platform.h"

namespace telemetry::exception {
namespace {

// Markers for redacted spans; the query marker keeps the '?' so a cut URL still shows it had a
// query.
constexpr std::string_view USER_HOME = "<user-home>";
constexpr std::string_view SERIAL_PORT = "<serial-port>";
constexpr std::string_view REDACTED_QUERY = "?<redacted>";
constexpr std::string_view REDACTED = "<redacted>";
constexpr std::string_view TRUNCATED = "...(truncated)";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII-only lowering leaves every other byte as it is, so lowered text keeps the original's
// length and indices, which the redactors rely on when they search lowered text and edit the
// original.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Checks only the lead-byte pattern (0xxxxxxx, 110xxxxx, 1110xxxx, 11110xxx) and that the right
// number of 10xxxxxx continuation bytes follow; a sequence cut off by the end fails.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The first index at or after `from` where white space or one of `stops` begins.
std::size_t scan_end(std::string_view text, std::size_t from, std::string_view stops) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (stops.find(text[i]) != std::string_view::npos || white_space_length(text, i) > 0) return i;
  }
  return text.size();
}

// A span of the text to replace by a marker.
struct Match {
  std::size_t start;
  std::size_t end;
};

// Rebuilds `text` in one pass with every match replaced by `marker`. `next(low, pos)` finds the
// next match at or after `pos`, searching the ASCII-lowered text `low` (checks of neighbouring
// characters may read either text: they differ only in case). Matches never overlap the marker,
// so searching the original text gives what searching the text rewritten so far would give,
// without lowering or moving the whole text again for each match.
template <class Next>
void replace_matches(std::string& text, std::string_view marker, Next next) {
  const std::string low = lowered(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::optional<Match> match = next(std::string_view(low), pos);
    if (!match) break;
    if (out.empty()) out.reserve(text.size());
    out.append(text, copied, match->start - copied);
    out.append(marker);
    copied = match->end;
    // Advancing by at least one keeps an empty match from repeating forever.
    pos = std::max(match->end, match->start + 1);
  }
  // No match: the text is left untouched and no copy is made.
  if (copied == 0 && out.empty()) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// Case-sensitive, and the search resumes after the inserted marker, so a marker containing the
// needle is not rewritten again.
void replace_all(std::string& text, std::string_view needle, std::string_view marker) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + marker.size())) {
    text.replace(at, needle.size(), marker);
  }
}

// HOME wins when set, even to an empty value, which redact_home then ignores; the password
// database is the fallback.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr) return std::string(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::string(entry->pw_dir);
  }
  return std::nullopt;
}

void redact_home(std::string& text, std::optional<std::string_view> home) {
  // An empty or root home would match almost anywhere, and a home that is not valid UTF-8 is left
  // alone.
  if (!home || home->empty() || *home == "/" || !valid_utf8(*home)) return;
  replace_all(text, *home, USER_HOME);
  std::string forward(*home);
  std::replace(forward.begin(), forward.end(), '\\', '/');
  replace_all(text, forward, USER_HOME);
}

// Case-insensitive, it needs a letter before the colon and replaces from that drive letter through
// the user name. For "C:\Users\ann\x.txt", t is 1, the name starts at 9 and ends at the '\' at 12,
// giving "<user-home>\x.txt".
void redact_user_profiles(std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Lowered again on each pass because a replacement changes the text's length.
    const std::string low = lowered(text);
    const std::size_t a = low.find(":\\users\\", pos);
    const std::size_t b = low.find(":/users/", pos);
    const std::size_t t = std::min(a, b);
    if (t == std::string::npos) return;
    if (t == 0 || !ascii_letter(text[t - 1])) {
      pos = t + 8;
      continue;
    }
    const std::size_t end = scan_end(text, t + 8, "\"')/:\\]");
    if (end == t + 8) {
      pos = t + 8;
      continue;
    }
    text.replace(t - 1, end - (t - 1), USER_HOME);
    pos = t - 1 + USER_HOME.size();
  }
}

// One pass per prefix, matched case-insensitively through to white space or the listed
// punctuation: "/dev/tty.usbserial-1410 busy" gives "<serial-port> busy".
void redact_serial_paths(std::string& text) {
  for (std::string_view prefix : {std::string_view("/dev/cu."), std::string_view("/dev/tty."),
                                  std::string_view("/dev/serial/")}) {
    replace_matches(text, SERIAL_PORT, [&](std::string_view low, std::size_t pos) -> std::optional<Match> {
      const std::size_t start = low.find(prefix, pos);
      if (start == std::string_view::npos) return std::nullopt;
      return Match{start, scan_end(low, start + prefix.size(), "\"'),:;<>]}")};
    });
  }
}

// Matches a case-insensitive "com" plus at least one digit, standing alone: "opened COM3:" gives
// "opened <serial-port>:", while "telecom5" (letter before) and "com3x" (letter after) stay.
void redact_com_ports(std::string& text) {
  replace_matches(text, SERIAL_PORT, [](std::string_view low, std::size_t pos) -> std::optional<Match> {
    for (;;) {
      const std::size_t i = low.find("com", pos);
      if (i == std::string_view::npos) return std::nullopt;
      const bool starts = i == 0 || !(ascii_letter(low[i - 1]) || ascii_digit(low[i - 1]) || low[i - 1] == '_');
      std::size_t j = i + 3;
      while (j < low.size() && ascii_digit(low[j])) ++j;
      const bool digits = j > i + 3;
      const bool ends = j == low.size() || !(ascii_letter(low[j]) || low[j] == '_');
      if (starts && digits && ends) return Match{i, j};
      pos = i + 3;
    }
  });
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), ascii_digit);
}

void redact_url_queries(std::string& text) {
  const std::string own_scheme = std::string(platform::frontend_url_scheme) + "://";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = std::string::npos;
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://"),
                                    std::string_view(own_scheme)}) {
      start = std::min(start, text.find(scheme, pos));
    }
    if (start == std::string::npos) return;
    const std::size_t end = scan_end(text, start, "\"')]");
    const std::string_view url(text.data() + start, end - start);
    const std::size_t mark = url.find_first_of("?#");
    if (mark == std::string_view::npos) {
      pos = end;
      continue;
    }
    std::size_t cut_end = url.size();
    const std::size_t last = url.rfind(':');
    if (last != std::string_view::npos && last > 0) {
      const std::size_t before = url.rfind(':', last - 1);
      if (before != std::string_view::npos && before > mark && all_digits(url.substr(before + 1, last - before - 1)) &&
          all_digits(url.substr(last + 1))) {
        cut_end = before;
      }
    }
    text.replace(start + mark, cut_end - mark, REDACTED_QUERY);
    pos = start + mark + REDACTED_QUERY.size();
  }
}

// Keys match case-insensitively, and each value runs to white space or a listed separator, so
// "token=abc123&x=1" gives "token=<redacted>&x=1".
void redact_credentials(std::string& text) {
  for (std::string_view key : {"authorization:", "authorization=", "bearer ", "api_key=", "apikey=", "token=",
                               "password=", "secret="}) {
    replace_matches(text, REDACTED, [&](std::string_view low, std::size_t pos) -> std::optional<Match> {
      const std::size_t k = low.find(key, pos);
      if (k == std::string_view::npos) return std::nullopt;
      const std::size_t value = k + key.size();
      // The key stays; only its value is replaced.
      return Match{value, scan_end(low, value, "\"&',;")};
    });
  }
}

// One leading '+' is allowed, but the whole piece must parse, so "12a", an empty piece and values
// above the 32-bit range give nothing.
std::optional<std::uint32_t> read_u32(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

struct Pieces {
  std::string_view file, line, column;
};

// Everything before the second-to-last colon is the file, so a drive letter survives:
// "C:\x.cpp:3:4" gives "C:\x.cpp", "3", "4". Fewer than two colons give nothing.
std::optional<Pieces> split_last_two_colons(std::string_view text) {
  const std::size_t last = text.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t before = text.rfind(':', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  return Pieces{text.substr(0, before), text.substr(before + 1, last - before - 1), text.substr(last + 1)};
}

}  // namespace

// Gives the byte length of the white space at `at`: 1 for ASCII tab through carriage return and
// for space, 2 or 3 for the listed UTF-8 sequences, 0 otherwise. Bytes past the end read as 0, so
// a sequence cut off by the end never matches.
std::size_t white_space_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0; };
  const unsigned char b = byte(0);
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  if (b == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (b == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 ||
                                       byte(2) == 0xAF)) {
    return 3;
  }
  if (b == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (b == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  for (std::size_t n; !text.empty() && (n = white_space_length(text, 0)) > 0;) text.remove_prefix(n);
  for (;;) {
    bool trimmed = false;
    // A tail of n bytes is removed only when the sequence starting there is exactly n long, so
    // part of a longer sequence is never cut alone.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (white_space_length(text, text.size() - n) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return text;
  }
}

std::string redact_local_paths_with_home(std::string text, std::optional<std::string_view> home) {
  redact_home(text, home);
  redact_user_profiles(text);
  redact_serial_paths(text);
  redact_com_ports(text);
  redact_url_queries(text);
  redact_credentials(text);
  return text;
}

std::string redact_local_paths(std::string text) {
  const auto home = home_directory();
  return redact_local_paths_with_home(std::move(text), home ? std::optional<std::string_view>(*home) : std::nullopt);
}

// Counts characters by skipping UTF-8 continuation bytes and cuts at the start of the first
// character past the limit, so no multi-byte character is split. With limit 3, "abcd" gives
// "abc...(truncated)", and shorter text comes back unchanged.
std::string truncate_text(std::string text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) {
      text.resize(i);
      text += TRUNCATED;
      return text;
    }
    ++chars;
  }
  return text;
}

// Turns backslashes into slashes, drops empty and "." parts, and keeps the tail from the first
// anchor found, tried in the listed order, or else the last three parts.
// "/home/u/proj/core/src/x.cpp" gives "core/src/x.cpp", "/a/b/c/d.cpp" gives "b/c/d.cpp", and "/"
// comes back as is.
std::string sanitize_filename(std::string_view file) {
  std::string text(file);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return text;
  std::size_t from = parts.size() >= 3 ? parts.size() - 3 : 0;
  for (std::string_view anchor : {std::string_view("core"), platform::frontend_source_dir, std::string_view("src"),
                                  std::string_view("library"), platform::package_cache_dir}) {
    const auto found = std::find(parts.begin(), parts.end(), anchor);
    if (found != parts.end()) {
      from = static_cast<std::size_t>(found - parts.begin());
      break;
    }
  }
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Line and column may each be absent when they do not read as numbers; only an empty shortened
// file rejects the location.
std::optional<Location> parse_location(std::string_view text) {
  const auto pieces = split_last_two_colons(text);
  if (!pieces) return std::nullopt;
  Location location{sanitize_filename(pieces->file), read_u32(pieces->line), read_u32(pieces->column)};
  if (location.file.empty()) return std::nullopt;
  return location;
}

// Shortens only non-URL names: "(C:\app\frontend\src\App.tsx?t=1)" loses its parentheses and query
// and gives "frontend/src/App.tsx".
std::string normalize_javascript_filename(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.front() == '(') text.remove_prefix(1);
  while (!text.empty() && text.back() == ')') text.remove_suffix(1);
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  if (const std::size_t cut = out.find_first_of("#?"); cut != std::string::npos) out.resize(cut);
  if (out.find("://") != std::string::npos) return out;
  return sanitize_filename(out);
}

std::optional<Location> parse_javascript_location(std::string_view text) {
  const auto pieces = split_last_two_colons(text);
  if (!pieces) return std::nullopt;
  std::string_view column = pieces->column;
  while (!column.empty() && column.back() == ')') column.remove_suffix(1);
  Location location{normalize_javascript_filename(pieces->file), read_u32(pieces->line), std::nullopt};
  // The column is read only when the line was, after the trailing ')' of "at fn (loc)" lines has
  // been stripped above.
  if (location.line) location.column = read_u32(column);
  if (location.file.empty()) return std::nullopt;
  return location;
}

// Compares ASCII-lowered inputs. A file under library/, the package cache, the telemetry sources
// or the listed package names is library code, as is a function with a standard or runtime prefix
// or in this program's telemetry namespaces. Everything else counts as in-app.
bool is_in_app_location(std::string_view file, std::string_view function) {
  const std::string f = lowered(file);
  const std::string fn = lowered(function);
  if (f.starts_with("library/")) return false;
  const std::string cache = std::string(platform::package_cache_dir) + "/";
  for (std::string_view part : {std::string_view(cache), std::string_view("core/src/telemetry/"),
                                std::string_view("node_modules/"), std::string_view("react-dom"),
                                platform::frontend_package_scope, std::string_view("@chakra-ui"),
                                std::string_view("framer-motion")}) {
    if (f.find(part) != std::string::npos) return false;
  }
  for (std::string_view prefix : platform::library_namespace_prefixes) {
    if (fn.starts_with(prefix)) return false;
  }
  return !fn.starts_with("core_lib::telemetry::") && !fn.starts_with("corvane_core::telemetry::");
}

}  // namespace telemetry::exception
