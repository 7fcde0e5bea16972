/*
 * Derives the release channel and numeric version parts from the build version, and adds the
 * common properties to an event's property object. enrich_properties_inner reads the session id
 * and runtime profile from the shared telemetry state under its lock. It then adds them and the
 * fixed build and platform values through insert_common_property, which under keep_existing leaves
 * alone any key the caller already set.
 */
#include "telemetry/properties.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "telemetry/platform.h"
#include "telemetry/state.h"
#include "util/build_info.h"

namespace telemetry {

// Lowers the tag after the first '-' and checks for substrings in a fixed order. "2.1.0-Beta.2"
// gives "beta", "1.0.0-nightly.rc1" gives "dev" because dev and nightly are tried first, and a
// version without '-' is "stable".
std::string_view release_channel_of(std::string_view version) {
  const auto dash = version.find('-');
  std::string tag;
  if (dash != std::string_view::npos) {
    for (char c : version.substr(dash + 1)) tag += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto has = [&](std::string_view part) { return tag.find(part) != std::string::npos; };
  if (has("dev") || has("nightly")) return "dev";
  if (has("alpha")) return "alpha";
  if (has("beta")) return "beta";
  if (has("rc")) return "rc";
  return "stable";
}

std::string_view release_channel() {
  // A function-local static, computed once on the first call.
  static const std::string_view channel = release_channel_of(build_info::version);
  return channel;
}

std::array<std::uint64_t, 3> parse_version_numbers(std::string_view version) {
  // "1.4.2-rc.1" gives 1, 4, 2; "1.x" gives 1, 0, 0; a piece too large for 64 bits fails
  // from_chars and gives 0; parts past the third are ignored.
  version = version.substr(0, version.find('-'));
  std::array<std::uint64_t, 3> out{0, 0, 0};
  for (std::size_t index = 0; index < out.size(); ++index) {
    const auto dot = version.find('.');
    std::string_view piece = version.substr(0, dot);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size()) out[index] = value;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return out;
}

void insert_common_property(nlohmann::json& object, std::string_view key, nlohmann::json value, bool keep_existing) {
  const std::string name(key);
  if (keep_existing && object.contains(name)) return;
  object[name] = std::move(value);
}

nlohmann::json enrich_properties_inner(nlohmann::json properties, bool keep_existing) {
  nlohmann::json object = nlohmann::json::object();
  if (properties.is_object()) {
    object = std::move(properties);
  } else {
    object["value"] = std::move(properties);
  }
  struct Session {
    std::string id;
    std::string_view profile;
  };
  std::optional<Session> session;
  // Only the two values are copied out under the lock, so the JSON work below runs without holding
  // it, and no running state means no session keys.
  if (auto copied = state().with_lock([](const std::optional<TelemetryState>& s) -> std::optional<Session> {
        if (!s) return std::nullopt;
        return Session{s->session_id, profile::profile_name(s->runtime_profile)};
      })) {
    session = std::move(*copied);
  }
  if (session) {
    insert_common_property(object, "session_id", session->id, keep_existing);
    insert_common_property(object, "$session_id", session->id, keep_existing);
    insert_common_property(object, "runtime_profile", session->profile, keep_existing);
  }
  insert_common_property(object, "app_version", build_info::version, keep_existing);
  insert_common_property(object, "release_channel", release_channel(), keep_existing);
  insert_common_property(object, "build_sha", build_info::build_sha, keep_existing);
  insert_common_property(object, "os", platform::os, keep_existing);
  insert_common_property(object, "arch", platform::arch, keep_existing);
  return object;
}

}  // namespace telemetry
