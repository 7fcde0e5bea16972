/*
 * Writes, reads and removes the stored member session file under a given directory, using the
 * record text format for its contents. persist_session runs its steps in a fixed order: it creates
 * the private "auth" directory, then serializes the session, then replaces the file through a
 * temporary sibling. load_persisted_session turns every read or validation problem into an empty
 * result. clear_persisted_session only unlinks the file.
 */
#include "member_auth/session_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "interface/identity.h"
#include "logging/logging.h"
#include "member_auth/log_target.h"
#include "record/error.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace member_auth {

namespace fs = std::filesystem;

namespace {

constexpr mode_t SESSION_DIR_MODE = 0700;
constexpr mode_t SESSION_FILE_MODE = 0600;

// "auth" with every missing parent; only "auth" itself is private, the parents are the shared
// configuration directory and above.
std::expected<void, std::string> create_session_dir(const fs::path& auth_dir) {
  // Every failure while making the directory, from the parents or from "auth" itself, gets this
  // one message prefix with the OS error text.
  const auto fail = [](int error) {
    return std::unexpected("Failed to create member auth directory: " + util::os_error_text(error));
  };
  if (auto parents = util::create_dir_all(auth_dir.parent_path()); !parents) return fail(parents.error());
  // "auth" is made with mkdir rather than create_dir_all so that only this directory gets the
  // private mode. errno is copied at once because the stat call below can overwrite it.
  if (::mkdir(auth_dir.c_str(), SESSION_DIR_MODE) == 0) return {};
  const int error = errno;
  struct stat st {};
  // An existing "auth" counts as success only when it is a directory; a non-directory of that name
  // fails with the EEXIST text.
  if (error == EEXIST && ::stat(auth_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(error);
}

}  // namespace

fs::path session_file_path(const fs::path& directory) {
  return directory / SESSION_DIR_NAME / SESSION_FILE_NAME;
}

std::expected<std::string, std::string> session_file_text(const PersistedMemberSession& session) {
  return record::to_text(session);
}

std::expected<void, std::string> persist_session(const fs::path& directory, const PersistedMemberSession& session) {
  const fs::path auth_dir = directory / SESSION_DIR_NAME;
  if (auto created = create_session_dir(auth_dir); !created) return created;
  auto text = session_file_text(session);
  if (!text) return std::unexpected("Failed to serialize member session: " + text.error());

  const fs::path temp = auth_dir / SESSION_TEMP_FILE_NAME;
  // replace_file writes the temporary file and renames it over the session file, and its error
  // reports which step failed.
  auto replaced = util::replace_file(temp, auth_dir / SESSION_FILE_NAME, *text, SESSION_FILE_MODE);
  if (replaced) return {};
  // A stray copy of the credential must not outlive the failed write.
  ::unlink(temp.c_str());
  const auto& failure = replaced.error();
  // A failed rename gives the "save" text; a failure at any earlier step gives the "write" text.
  if (failure.step == util::ReplaceStep::Rename) return std::unexpected("Failed to save member session: " + failure.error);
  return std::unexpected("Failed to write member session: " + failure.error);
}

std::optional<PersistedMemberSession> load_persisted_session(const fs::path& directory) {
  auto text = util::read_file_bytes(session_file_path(directory));
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  auto session = record::from_text<PersistedMemberSession>(*text);
  if (!session) return std::nullopt;
  if (interface::trim_white_space(session->client_token).empty() || session->expires_at <= 0) return std::nullopt;
  return std::move(*session);
}

void clear_persisted_session(const fs::path& directory) {
  const fs::path file = session_file_path(directory);
  // errno is read again for the warning, so it still holds the failed unlink's error other than
  // ENOENT.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return;
  logging::warn(LOG_TARGET, "[member_auth] failed to clear session file", {{"err", util::os_error_text(errno)}});
}

}  // namespace member_auth
