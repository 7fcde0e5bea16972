/*
 * Implements the connection rules declared alongside. Lag accounting keeps a saturating count of
 * dropped events and logs at most one warning per interval, resetting the count each time it logs.
 * The Origin check lowercases the header and splits it into scheme, authority, host and port; for
 * http(s) it admits only loopback hosts. The frontend name is read from "app.json" on a
 * best-effort basis, and every failure falls back to "unknown" before the connect event is
 * tracked.
 */
#include "server/connection_helpers.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace server {
namespace {

constexpr std::string_view LOG_TARGET = "corvane::server";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

std::string trim(std::string_view text) {
  constexpr std::string_view spaces = " \t\r\n\f\v";
  auto begin = text.find_first_not_of(spaces);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(spaces);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

void warn_dropped_events(LagAccounting& lag, std::uint64_t skipped, std::chrono::steady_clock::time_point now,
                         std::string_view message) {
  // Saturating add: when `skipped` exceeds the room left below the maximum, the count sticks at
  // the maximum instead of wrapping to a small number.
  lag.dropped_event_count = skipped > std::numeric_limits<std::uint64_t>::max() - lag.dropped_event_count
                                ? std::numeric_limits<std::uint64_t>::max()
                                : lag.dropped_event_count + skipped;
  if (lag.last_warning) {
    // A `now` earlier than the last warning counts as no time passed, so it is treated as too soon
    // rather than as a huge gap.
    auto elapsed = std::max(now - *lag.last_warning, std::chrono::steady_clock::duration::zero());
    // The cast truncates. With a warning at 0 s, a drop at 9.9 s gives 9 s and stays silent; a
    // drop at 10.0 s logs.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < LAG_WARNING_INTERVAL) return;
  }
  logging::warn(LOG_TARGET, message, {{"dropped_event_count", lag.dropped_event_count}});
  // Resetting the count makes the next warning report only the drops since this one.
  lag.dropped_event_count = 0;
  lag.last_warning = now;
}

std::expected<void, std::string> check_origin(std::optional<std::string_view> origin) {
  if (!origin) return {};
  auto refuse = [&] { return std::unexpected(fmt::format("origin not allowed: {}", *origin)); };
  const std::string value = ascii_lower(*origin);
  const auto scheme_end = value.find("://");
  // A header without "://", or with nothing before it, is refused outright.
  if (scheme_end == std::string::npos || scheme_end == 0) return refuse();
  const std::string_view scheme(value.data(), scheme_end);
  if (scheme != "http" && scheme != "https") return {};

  std::string_view authority(value);
  authority.remove_prefix(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  // Userinfo is refused, so a host written after an '@' is never the one compared.
  if (authority.find('@') != std::string_view::npos) return refuse();
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets, and whatever follows ']' must be a port. For
  // example, "[::1]x" is refused at the ':' check.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    if (!port.starts_with(':')) return refuse();
    port.remove_prefix(1);
    // Only digits are checked, with no range. An empty port, as in "localhost:", passes.
    if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return refuse();
  }
  if (host == "127.0.0.1" || host == "[::1]" || host == "localhost") return {};
  return refuse();
}

std::string configured_frontend_executable_name_from_app_config(const std::filesystem::path& shared_config_dir) {
  constexpr std::string_view unknown = "unknown";
  // A missing or unreadable file gives "unknown".
  std::ifstream file(shared_config_dir / "app.json", std::ios::binary);
  if (!file) return std::string(unknown);
  std::stringstream content;
  content << file.rdbuf();
  // Parsing without exceptions turns malformed JSON into a discarded value, which is checked next.
  auto parsed = nlohmann::json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::string(unknown);
  auto it = parsed.find("frontendPath");
  if (it == parsed.end() || !it->is_string()) return std::string(unknown);
  const std::string path = trim(it->get_ref<const std::string&>());
  // A trailing separator leaves no file name to take, so such a path gives "unknown", as a blank
  // one does.
  if (path.empty() || path.ends_with('/') || path.ends_with('\\')) return std::string(unknown);
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == "..") return std::string(unknown);
  return name;
}

void track_ws_client_connected(const std::filesystem::path& shared_config_dir) {
  // The file is read only while tracking is on.
  if (!telemetry::is_enabled()) return;
  telemetry::track("ws_client_connected",
                   telemetry::events::ws_client_connected_props(
                       configured_frontend_executable_name_from_app_config(shared_config_dir)));
}

}  // namespace server
