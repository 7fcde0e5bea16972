// The service's own methods: member account, telemetry consent and UI error reports, language,
// global shortcuts, and what the service is (profile, start-up progress, directories, system
// report).

#include "server/service_methods.h"

#include "server/method_areas.h"

#include <array>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "member_auth/refresh_loop.h"
#include "member_auth/service.h"
#include "record/record.h"
#include "resource/system_info/system_info.h"
#include "server/core_settings.h"
#include "server/os_open.h"
#include "server/params.h"
#include "server/state.h"
#include "telemetry/capture.h"
#include "telemetry/telemetry.h"
#include "telemetry_events/lifecycle/lifecycle.h"
#include "util/utf8.h"
#include "util/utf8_truncate.h"
#include "util/uuid.h"

namespace server {

namespace handler {

// Forwards to member_auth's emitter with the shared broadcaster; the handlers below call it after
// a change, so other connected clients learn the new state while the caller also gets it in the
// reply.
void emit_member_auth_changed(const ServerState& state, const member_auth::MemberAuthStateResponse& auth_state) {
  member_auth::emit_member_auth_changed(*state.broadcaster, auth_state);
}

}  // namespace handler

namespace {

using nlohmann::json;

// The only values accepted for "kind"; any other value rejects the whole report in
// read_frontend_exception_report.
constexpr std::array<std::string_view, 5> FRONTEND_EXCEPTION_KINDS = {
    "window_error", "react_caught", "react_uncaught", "react_recoverable", "unhandled_rejection"};

// Byte caps for the report's texts, applied by truncation that does not split a UTF-8 character,
// so a capped text can end a few bytes short of its cap.
constexpr std::size_t MAX_MESSAGE_BYTES = 4096;
constexpr std::size_t MAX_ERROR_NAME_BYTES = 128;
constexpr std::size_t MAX_STACK_TRACE_BYTES = 32768;
constexpr std::size_t MAX_LOCATION_BYTES = 4096;
constexpr std::size_t MAX_COMPONENT_STACK_BYTES = 32768;
constexpr std::size_t MAX_CHUNK_KEY_BYTES = 4096;
constexpr std::size_t MAX_CHUNK_ID_BYTES = 128;
// A count of entries, not bytes: stack_chunk_ids keeps at most this many ids.
constexpr std::size_t MAX_CHUNK_IDS = 32;
// Applied before the UUID forms are recognised; the longest form, "urn:uuid:" plus 36 characters,
// is 45 bytes and fits.
constexpr std::size_t MAX_REPORT_ID_BYTES = 64;

// The runtime always creates the member service; a server without one answers with an error.
std::expected<member_auth::MemberAuthService*, std::string> member_service(const ServerState& state) {
  // Every handler that needs the service goes through this, so an absent service becomes this
  // error reply instead of a call on an empty pointer.
  if (!state.member_auth) return std::unexpected(std::string("Member account service is not available"));
  return state.member_auth.get();
}

// A path as reply text: bytes that are not UTF-8 are replaced.
json path_value(const std::filesystem::path& path) { return util::utf8_lossy(path.native()); }

// An absent key gives nullopt; otherwise the text cut to at most max_bytes.
std::optional<std::string> capped_text(const json& params, std::string_view key, std::size_t max_bytes) {
  auto text = optional_str_param(params, key);
  if (!text) return std::nullopt;
  return std::string(util::truncate_utf8_bytes(*text, max_bytes));
}

// Accepts 1 to 128 bytes of ASCII letters, digits, '_' and '-': "main-3f_A" passes, "a.b" and ""
// fail, and any non-ASCII byte fails.
bool is_chunk_id(std::string_view text) {
  if (text.empty() || text.size() > MAX_CHUNK_ID_BYTES) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// nlohmann keeps object members sorted by key, so iteration is already in key order.
std::map<std::string, std::string> stack_chunk_ids(const json& params) {
  std::map<std::string, std::string> ids;
  auto it = params.find("stackChunkIds");
  // A missing or non-object "stackChunkIds" yields an empty map, not an error, so the report is
  // still accepted.
  if (it == params.end() || !it->is_object()) return ids;
  for (const auto& [key, value] : it->items()) {
    // Only kept entries count toward the cap, so skipped ones use no slot; once 32 are kept, the
    // later keys in sorted order are dropped.
    if (ids.size() == MAX_CHUNK_IDS) break;
    // An entry with an empty key, a key over 4096 bytes or a non-string value is skipped silently
    // rather than failing the report.
    if (key.empty() || key.size() > MAX_CHUNK_KEY_BYTES || !value.is_string()) continue;
    const auto& id = value.get_ref<const std::string&>();
    if (!is_chunk_id(id)) continue;
    ids.emplace(key, id);
  }
  return ids;
}

// A UUID in any of its standard text forms: hyphenated, 32 hex digits, braced, or "urn:uuid:".
std::optional<std::string> report_id(const json& params) {
  auto text = optional_str_param(params, "reportId");
  if (!text) return std::nullopt;
  // Truncation happens before the prefix and braces are stripped, so an over-long input is cut
  // first and then judged by normalize_uuid.
  std::string_view id = util::truncate_utf8_bytes(*text, MAX_REPORT_ID_BYTES);
  constexpr std::string_view URN = "urn:uuid:";
  // The prefix is matched case-insensitively by lowering only the input side, which works because
  // URN is all lower case; at least one character must follow it.
  if (id.size() > URN.size() && std::equal(URN.begin(), URN.end(), id.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      })) {
    id.remove_prefix(URN.size());
  } else if (id.size() >= 2 && id.front() == '{' && id.back() == '}') {
    id = id.substr(1, id.size() - 2);
  }
  // The 32-digit form gets hyphens before indices 8, 12, 16 and 20, e.g.
  // "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef"; whether the
  // characters are hex is left to normalize_uuid.
  if (id.size() == 32) {
    std::string hyphenated;
    hyphenated.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
      hyphenated.push_back(id[i]);
    }
    return util::normalize_uuid(hyphenated);
  }
  // Every other length, including the 36-character hyphenated form, goes to normalize_uuid as it
  // is.
  return util::normalize_uuid(id);
}

MethodResult member_auth_get_state(const ServerState& state, const json&) {
  auto service = member_service(state);
  if (!service) return std::unexpected(service.error());
  // The flag from cached_state_inner decides whether to announce; the event is sent before the
  // reply is returned.
  auto [auth_state, changed] = (*service)->cached_state_inner();
  if (changed) handler::emit_member_auth_changed(state, auth_state);
  return record::to_value(auth_state);
}

MethodResult member_auth_start_login(const ServerState& state, const json& params) {
  auto service = member_service(state);
  if (!service) return std::unexpected(service.error());
  // The optional "language" is passed through as given; a service error becomes the error reply.
  auto started = (*service)->start_login(optional_str_param(params, "language"));
  if (!started) return std::unexpected(started.error());
  return record::to_value(*started);
}

MethodResult member_auth_poll_login(const ServerState& state, const json& params) {
  // Params are checked before the service lookup, so a missing "authRequestId" is reported even
  // when there is no service.
  auto id = str_param(params, "authRequestId");
  if (!id) return std::unexpected(id.error());
  auto service = member_service(state);
  if (!service) return std::unexpected(service.error());
  auto polled = (*service)->poll_login(*id);
  if (!polled) return std::unexpected(polled.error());
  // Only a completed login is announced; other poll results reach only the caller.
  if (polled->status == member_auth::LOGIN_STATUS_COMPLETED) handler::emit_member_auth_changed(state, polled->state);
  return record::to_value(*polled);
}

MethodResult member_auth_logout(const ServerState& state, const json&) {
  auto service = member_service(state);
  if (!service) return std::unexpected(service.error());
  // Logout has no failure path here, so its resulting state is always announced.
  auto auth_state = (*service)->logout();
  handler::emit_member_auth_changed(state, auth_state);
  return record::to_value(auth_state);
}

MethodResult get_telemetry_status(const ServerState& state, const json&) {
  // The consent status and the setting below both live in the shared configuration directory.
  return telemetry::status(state.manager->shared_config_dir);
}

MethodResult get_telemetry_enabled(const ServerState&, const json&) { return telemetry::is_enabled(); }

MethodResult set_telemetry_enabled(const ServerState& state, const json& params) {
  auto enabled = bool_param(params, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  // A failure to store the setting becomes the error reply; success replies null.
  if (auto set = telemetry::set_enabled(state.manager->shared_config_dir, *enabled); !set) {
    return std::unexpected(set.error());
  }
  return nullptr;
}

MethodResult report_frontend_exception(const ServerState& state, const json& params) {
  auto report = handler::read_frontend_exception_report(params, state.runtime_profile);
  if (!report) return std::unexpected(report.error());
  // The reply is the disposition telemetry returns for the report, as text; a malformed report is
  // rejected before anything reaches telemetry.
  return json{{"disposition", std::string(telemetry::frontend_error(std::move(*report)))}};
}

MethodResult set_locale(const ServerState& state, const json& params) {
  auto locale = str_param(params, "locale");
  if (!locale) return std::unexpected(locale.error());
  // The locale is set process-wide before the broadcast and is not checked here; if the broadcast
  // fails, the locale stays changed but the caller gets an error.
  i18n::set_current_locale(*locale);
  if (auto sent = state.broadcaster->emit_event("locale-changed", json{{"locale", *locale}}); !sent) {
    return std::unexpected(sent.error());
  }
  return nullptr;
}

MethodResult get_shortcuts_config(const ServerState& state, const json&) {
  return record::to_value(state.shortcuts->snapshot());
}

MethodResult set_shortcuts_config(const ServerState& state, const json& params) {
  auto it = params.find("config");
  if (it == params.end()) return std::unexpected(std::string("Missing param: config"));
  auto config = record::from_value<api::dto::ShortcutConfigDto>(*it);
  if (!config) return std::unexpected(fmt::format("Invalid shortcuts config: {}", config.error()));
  // The reply is the config update_config returns, not the one sent; saving is best effort, so a
  // failed save does not fail the request.
  auto effective = state.shortcuts->update_config(*config);
  if (!effective) return std::unexpected(effective.error());
  save_runtime_core_config_best_effort(state);
  return record::to_value(*effective);
}

MethodResult get_runtime_profile(const ServerState& state, const json&) {
  return std::string(profile::profile_name(state.runtime_profile));
}

MethodResult get_startup_status(const ServerState& state, const json&) {
  // The status is copied under its lock and serialized after the lock is released; a failure of
  // with_lock becomes the error reply.
  auto status = state.startup_status->with_lock([](const api::dto::CoreStartupStatusInfo& info) { return info; });
  if (!status) return std::unexpected(status.error());
  return record::to_value(*status);
}

MethodResult get_core_config_dir(const ServerState& state, const json&) { return path_value(state.manager->config_dir); }

MethodResult open_core_config_dir(const ServerState& state, const json&) {
  // The directory is created if missing before it is opened; a failure carries the given prefix.
  auto opened = os_open::create_and_open_directory(state.manager->config_dir, "Failed to create config dir: ");
  if (!opened) return std::unexpected(opened.error());
  return nullptr;
}

MethodResult get_system_info(const ServerState&, const json&) { return record::to_value(*system_info::get()); }

// Each name is the method a client sends, mapped to its handler; service_methods exposes this
// static table.
constexpr MethodEntry SERVICE_METHODS[] = {
    {"member_auth_get_state", member_auth_get_state},
    {"member_auth_start_login", member_auth_start_login},
    {"member_auth_poll_login", member_auth_poll_login},
    {"member_auth_logout", member_auth_logout},
    {"get_telemetry_status", get_telemetry_status},
    {"get_telemetry_enabled", get_telemetry_enabled},
    {"set_telemetry_enabled", set_telemetry_enabled},
    {"report_frontend_exception", report_frontend_exception},
    {"set_locale", set_locale},
    {"get_shortcuts_config", get_shortcuts_config},
    {"set_shortcuts_config", set_shortcuts_config},
    {"get_runtime_profile", get_runtime_profile},
    {"get_startup_status", get_startup_status},
    {"get_core_config_dir", get_core_config_dir},
    {"open_core_config_dir", open_core_config_dir},
    {"get_system_info", get_system_info},
};

}  // namespace

namespace handler {

std::expected<telemetry::FrontendExceptionReportInput, std::string> read_frontend_exception_report(
    const json& params, profile::RuntimeProfile runtime_profile) {
  // Checks run in order (kind present, kind allowed, message present); the optional fields after
  // them never fail the report, and ids that fail their checks are simply left out.
  auto kind = str_param(params, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (std::find(FRONTEND_EXCEPTION_KINDS.begin(), FRONTEND_EXCEPTION_KINDS.end(), *kind) ==
      FRONTEND_EXCEPTION_KINDS.end()) {
    return std::unexpected(std::string("Param 'kind' has an unsupported value"));
  }
  auto message = str_param(params, "message");
  if (!message) return std::unexpected(message.error());

  telemetry::FrontendExceptionReportInput report;
  report.kind = std::move(*kind);
  report.message = std::string(util::truncate_utf8_bytes(*message, MAX_MESSAGE_BYTES));
  report.error_name = capped_text(params, "errorName", MAX_ERROR_NAME_BYTES);
  report.stack_trace = capped_text(params, "stackTrace", MAX_STACK_TRACE_BYTES);
  report.location = capped_text(params, "location", MAX_LOCATION_BYTES);
  report.react_component_stack = capped_text(params, "reactComponentStack", MAX_COMPONENT_STACK_BYTES);
  report.stack_chunk_ids = stack_chunk_ids(params);
  report.report_id = report_id(params);
  // The runtime profile is attached so telemetry knows which profile the UI error came from.
  report.runtime_profile = runtime_profile;
  return report;
}

}  // namespace handler

// A view over the static table, valid for the program's lifetime.
std::span<const MethodEntry> service_methods() { return SERVICE_METHODS; }

}  // namespace server
