#pragma once

// What the service method group shares with other code: the member-account announcement and the
// reading of a UI error report.

#include <expected>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "member_auth/records.h"
#include "profile/app_paths.h"
#include "server/method_table.h"
#include "telemetry/capture.h"

namespace server {

namespace handler {

// Sends "member-auth-changed" with the state; a failure to send is only logged.
void emit_member_auth_changed(const ServerState& state, const member_auth::MemberAuthStateResponse& auth_state);

// The report of a UI error from report_frontend_exception's params: "kind" and "message" checked,
// texts capped at their byte limits without splitting a character, at most 32 well-formed stack
// chunk ids in key order, and the report id when it reads as a UUID in any standard text form.
std::expected<telemetry::FrontendExceptionReportInput, std::string> read_frontend_exception_report(
    const nlohmann::json& params, profile::RuntimeProfile runtime_profile);

}  // namespace handler

}  // namespace server
