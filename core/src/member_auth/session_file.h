#pragma once

// The stored member session: "member-session.json" in "auth" under the directory the sign-in
// service was created with (the shared configuration directory, so both profiles share it). The
// file holds a credential: "auth" is created 0700 and the file 0600, it is replaced whole through a
// synced temporary sibling, and a temporary file is never left behind by a failed write.
//
// These functions keep no state and take no lock; the sign-in service decides which of them run
// under its session lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "member_auth/records.h"

namespace member_auth {

inline constexpr std::string_view SESSION_DIR_NAME = "auth";
inline constexpr std::string_view SESSION_FILE_NAME = "member-session.json";
inline constexpr std::string_view SESSION_TEMP_FILE_NAME = "member-session.json.tmp";

// <directory>/auth/member-session.json
std::filesystem::path session_file_path(const std::filesystem::path& directory);

// The file's text: two-space indentation, keys in declaration order, absent texts as null, no line
// end after the closing brace.
std::expected<std::string, std::string> session_file_text(const PersistedMemberSession& session);

// Writes the session file; the first failing step gives its text ("Failed to create member auth
// directory: ", "Failed to serialize member session: ", "Failed to write member session: ",
// "Failed to save member session: ", each followed by the cause) and the previous file stays.
std::expected<void, std::string> persist_session(const std::filesystem::path& directory,
                                                 const PersistedMemberSession& session);

// The stored session, or none when the file is missing, unreadable, not UTF-8, not a valid record,
// or holds a blank token or an end of 0 or less. Never fails, logs nothing, leaves the file alone;
// whether the session has expired is the caller's question.
std::optional<PersistedMemberSession> load_persisted_session(const std::filesystem::path& directory);

// Removes the session file. A missing file is no failure; any other failure is logged as a warning
// and not reported. "auth" and a left-over temporary file are not touched.
void clear_persisted_session(const std::filesystem::path& directory);

}  // namespace member_auth
