/*
 * Tests the session file on its own: the exact JSON text and file modes it writes, and the error
 * text of each failed step. It also checks which file contents load as a session, and how clearing
 * treats a missing file or a directory in its place. The files live under a temporary directory in
 * "auth/member-session.json", with a ".tmp" sibling used while writing. Loading never changes the
 * file, and loading and clearing log nothing except a real removal failure.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kit/files.h"
#include "logging/logging.h"
#include "member_auth/session_file.h"

namespace member_auth {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission bits together with the setuid, setgid and sticky bits, so a
  // stray special bit also fails the comparison.
  return st.st_mode & 07777;
}

PersistedMemberSession sample_session() {
  PersistedMemberSession session;
  // The quote, backslash, slash and non-ASCII letter check how each one is escaped in the written
  // JSON.
  session.client_token = "tok\"en\\/ü";
  session.expires_at = 1893456000;
  session.user = MemberUser{.id = -5,
                            .username = "Zoë",
                            .email = "z@example.org",
                            .avatar_url = std::nullopt,
                            .is_admin = false,
                            .vip_expires_at = "2030-01-01T00:00:00Z",
                            .created_at = std::nullopt};
  return session;
}

class SessionFile : public ::testing::Test {
 protected:
  fs::path auth() const { return dir.path() / "auth"; }
  fs::path file() const { return auth() / "member-session.json"; }
  TempDir dir;
};

TEST_F(SessionFile, WritesTheExactTextPrivately) {
  ASSERT_TRUE(persist_session(dir.path(), sample_session()).has_value());
  // The file uses two-space indentation and camelCase keys. The quote and backslash are escaped,
  // while the slash and non-ASCII text are written as is. Absent optional values are written as
  // null, and there is no trailing newline.
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"clientToken\": \"tok\\\"en\\\\/ü\",\n"
            "  \"expiresAt\": 1893456000,\n"
            "  \"user\": {\n"
            "    \"id\": -5,\n"
            "    \"username\": \"Zoë\",\n"
            "    \"email\": \"z@example.org\",\n"
            "    \"avatarUrl\": null,\n"
            "    \"isAdmin\": false,\n"
            "    \"vipExpiresAt\": \"2030-01-01T00:00:00Z\",\n"
            "    \"createdAt\": null\n"
            "  }\n"
            "}");
  // The auth directory is owner-only 0700 and the file is 0600.
  EXPECT_EQ(mode_of(auth()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(auth() / "member-session.json.tmp"));
  EXPECT_EQ(load_persisted_session(dir.path()), sample_session());
}

TEST_F(SessionFile, CreatesMissingParentsAndNarrowsALeftOverTemporaryFile) {
  const fs::path nested = dir.path() / "a" / "b";
  write_file(nested / "auth" / "member-session.json.tmp", "old");
  // The leftover temporary file is made readable by group and others before the save.
  fs::permissions(nested / "auth" / "member-session.json.tmp", fs::perms(0644));
  ASSERT_TRUE(persist_session(nested, sample_session()).has_value());
  // The saved file still ends at 0600, so the wider mode of the leftover file is not carried over.
  EXPECT_EQ(mode_of(nested / "auth" / "member-session.json"), 0600u);
  EXPECT_EQ(load_persisted_session(nested), sample_session());
}

TEST_F(SessionFile, FailedStepsReportTheirTextAndLeaveNoTemporaryFile) {
  {
    SCOPED_TRACE("auth is a regular file");
    // "auth" is a regular file, so creating the directory fails with the OS error text.
    write_file(auth(), "x");
    auto r = persist_session(dir.path(), sample_session());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to create member auth directory: File exists (os error 17)");
    fs::remove(auth());
  }
  {
    SCOPED_TRACE("the target is a directory");
    // A directory at the target path makes the final step fail, and the temporary file is removed.
    fs::create_directories(file() / "inside");
    auto r = persist_session(dir.path(), sample_session());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to save member session: ")) << r.error();
    EXPECT_FALSE(fs::exists(auth() / "member-session.json.tmp"));
    fs::remove_all(file());
  }
  {
    SCOPED_TRACE("the temporary file cannot be created");
    // A directory at the temporary path makes the write fail before any target file exists.
    fs::create_directories(auth() / "member-session.json.tmp" / "inside");
    auto r = persist_session(dir.path(), sample_session());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to write member session: Is a directory")) << r.error();
    EXPECT_FALSE(fs::exists(file()));
  }
  {
    SCOPED_TRACE("text that is not UTF-8");
    auto session = sample_session();
    // A byte that is not valid UTF-8 makes serialization fail.
    session.user.username = "\xff";
    // The directory left by the previous block is removed first, so only the bad text can make
    // this call fail.
    fs::remove_all(auth() / "member-session.json.tmp");
    auto r = persist_session(dir.path(), session);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to serialize member session: ")) << r.error();
  }
}

TEST_F(SessionFile, UnusableFilesLoadAsNoSessionAndStay) {
  const std::string user = R"({"id":1,"username":"u","email":"e","isAdmin":false})";
  struct Case {
    std::string name;
    std::string text;
    bool loads;
  };
  // A session needs a positive integer expiry and a token that is not blank. Unicode spaces such
  // as U+3000 count as blank. White space around a token is allowed and kept. Trailing white space
  // after the record is fine, but any other text after it is not.
  const Case cases[] = {
      {"valid", R"({"clientToken":"t","expiresAt":1,"user":)" + user + "}", true},
      {"token with white space around", R"({"clientToken":" \tt ","expiresAt":1,"user":)" + user + "}", true},
      {"trailing white space", R"({"clientToken":"t","expiresAt":1,"user":)" + user + "}\n\t ", true},
      {"end zero", R"({"clientToken":"t","expiresAt":0,"user":)" + user + "}", false},
      {"end negative", R"({"clientToken":"t","expiresAt":-3,"user":)" + user + "}", false},
      {"empty token", R"({"clientToken":"","expiresAt":1,"user":)" + user + "}", false},
      {"blank token", R"({"clientToken":" \t\u3000","expiresAt":1,"user":)" + user + "}", false},
      {"text after the record", R"({"clientToken":"t","expiresAt":1,"user":)" + user + "} {}", false},
      {"not UTF-8", "{\"clientToken\":\"\xff\",\"expiresAt\":1,\"user\":" + user + "}", false},
      {"not JSON", "nope", false},
      {"end as text", R"({"clientToken":"t","expiresAt":"1","user":)" + user + "}", false},
  };
  logging::CaptureSink logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.text);
    auto session = load_persisted_session(dir.path());
    EXPECT_EQ(session.has_value(), c.loads);
    if (c.name == "token with white space around") {
      EXPECT_EQ(session->client_token, " \tt ");
    }
    // Loading leaves the file's text exactly as written, whether or not it loaded.
    EXPECT_EQ(read_file(file()), c.text);
  }
  // A missing file also loads as no session, and none of these loads writes a log record.
  fs::remove(file());
  EXPECT_FALSE(load_persisted_session(dir.path()).has_value());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SessionFile, ClearRemovesOnlyTheFileAndLogsOnlyRealFailures) {
  logging::CaptureSink logs;
  // Clearing when no file exists is not an error and logs nothing.
  clear_persisted_session(dir.path());  // nothing there
  EXPECT_TRUE(logs.records().empty());

  ASSERT_TRUE(persist_session(dir.path(), sample_session()).has_value());
  // The temporary sibling is written so the test can check that clearing leaves it alone.
  write_file(auth() / "member-session.json.tmp", "left over");
  clear_persisted_session(dir.path());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::exists(auth() / "member-session.json.tmp"));
  EXPECT_TRUE(logs.records().empty());

  // A directory in place of the file cannot be removed as a file. This is the one case that logs,
  // as a single Warn with the OS error in "err".
  fs::create_directories(file());
  clear_persisted_session(dir.path());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].message, "[member_auth] failed to clear session file");
  EXPECT_EQ(records[0].field_text("err"), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace member_auth
