/*
 * Checks that member_auth records are read strictly from JSON by record::from_text and written
 * back in full by record::to_value. user_json builds a member object from raw fragments, so each
 * case can splice in a bad id or swap the trailing keys. Reading rejects wrong types, out-of-range
 * integers, missing required fields, duplicate keys and trailing text, skips unknown keys, and
 * reports where it failed. Writing emits every key, with absent optionals as null.
 */
#include <gtest/gtest.h>

#include <string>

#include "member_auth/records.h"

namespace member_auth {
namespace {

// A member with the given value for "id" (raw JSON) and the other keys given as raw JSON members.
std::string user_json(std::string_view id, std::string_view rest = R"("isAdmin":false)") {
  // The default rest supplies isAdmin, the one required key not written here, so user_json("1")
  // reads as a complete member.
  return std::string(R"({"id":)") + std::string(id) + R"(,"username":"ann","email":"ann@example.org",)" +
         std::string(rest) + "}";
}

TEST(MemberRecords, MemberUserReadsStrictly) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
  };
  // The id must be a JSON integer within signed 64 bits. 9223372036854775808 is 2^63, one past the
  // maximum, so it fails as an invalid value rather than an invalid type, and "4e1" fails even
  // though it equals 40.
  const Case cases[] = {
      {"integer id", user_json("42"), ""},
      {"negative id", user_json("-7"), ""},
      {"id as string", user_json(R"("42")"), "invalid type: string \"42\", expected i64"},
      {"fractional id", user_json("42.5"), "invalid type: floating point `42.5`, expected i64"},
      {"exponent id", user_json("4e1"), "expected i64"},
      {"id beyond i64", user_json("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {"isAdmin missing", user_json("1", R"("avatarUrl":null)"), "missing field `isAdmin`"},
      {"isAdmin as 1", user_json("1", R"("isAdmin":1)"), "invalid type: integer `1`, expected a boolean"},
      {"unknown keys skipped", user_json("1", R"("isAdmin":true,"x":{"y":[1,2]},"z":[{}])"), ""},
      {"duplicate key", user_json("1", R"("isAdmin":true,"email":"b")"), "duplicate field `email`"},
      {"trailing text", user_json("1") + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = record::from_text<MemberUser>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(user.has_value()) << user.error();
    } else {
      ASSERT_FALSE(user.has_value());
      EXPECT_NE(user.error().find(c.error), std::string::npos) << user.error();
      EXPECT_NE(user.error().find(" at line 1 column "), std::string::npos) << user.error();
    }
  }
  auto user = record::from_text<MemberUser>(user_json("-7"));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->id, -7);
  // Optional keys left out of the text read as empty.
  EXPECT_FALSE(user->avatar_url || user->vip_expires_at || user->created_at);
}

TEST(MemberRecords, ServiceRepliesReadStrictly) {
  struct Case {
    std::string name;
    std::function<std::expected<void, std::string>(const std::string&)> read;
    std::string text;
    std::string error;
  };
  // Each wrapper reduces a different record type to expected<void, string> so all four can share
  // one table.
  const auto poll = [](const std::string& t) -> std::expected<void, std::string> {
    auto r = record::from_text<PollLoginServerResponse>(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto refresh = [](const std::string& t) -> std::expected<void, std::string> {
    auto r = record::from_text<ClientRefreshServerResponse>(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto start = [](const std::string& t) -> std::expected<void, std::string> {
    auto r = record::from_text<StartLoginServerResponse>(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto session = [](const std::string& t) -> std::expected<void, std::string> {
    auto r = record::from_text<PersistedMemberSession>(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::string user = user_json("1");
  // A poll reply needs only a status; its user may be null or missing, and extra keys are skipped.
  // Refresh replies and stored sessions require a non-null user and expiresAt. expiresIn is read
  // as u32: 4294967295 (2^32-1) is accepted, while 4294967296 and -1 fail.
  const Case cases[] = {
      {"poll with status only", poll, R"({"status":"pending"})", ""},
      {"poll with null user", poll, R"({"status":"pending","user":null,"extra":[1]})", ""},
      {"poll without status", poll, R"({"message":"m"})", "missing field `status`"},
      {"refresh", refresh, R"({"clientToken":"t","user":)" + user + R"(,"expiresAt":5})", ""},
      {"refresh with null user", refresh, R"({"clientToken":"t","user":null,"expiresAt":5})", "invalid type: null"},
      {"refresh without end", refresh, R"({"clientToken":"t","user":)" + user + "}", "missing field `expiresAt`"},
      {"session with null user", session, R"({"clientToken":"t","expiresAt":5,"user":null})", "invalid type: null"},
      {"session without end", session, R"({"clientToken":"t","user":)" + user + "}", "missing field `expiresAt`"},
      {"session with unknown keys", session, R"({"x":{"a":1},"clientToken":"t","expiresAt":5,"user":)" + user + "}", ""},
      {"session with token twice", session, R"({"clientToken":"t","clientToken":"u","expiresAt":5,"user":)" + user + "}",
       "duplicate field `clientToken`"},
      {"start at u32 max", start, R"({"authRequestId":"r","authUrl":"u","expiresIn":4294967295})", ""},
      {"start negative", start, R"({"authRequestId":"r","authUrl":"u","expiresIn":-1})", "expected u32"},
      {"start beyond u32", start, R"({"authRequestId":"r","authUrl":"u","expiresIn":4294967296})", "expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(MemberRecords, UserInterfaceRecordsHoldEveryKey) {
  // A default state still writes all five keys, with null for each absent value.
  EXPECT_EQ(record::to_value(MemberAuthStateResponse{}),
            nlohmann::json::parse(
                R"({"authenticated":false,"user":null,"expiresAt":null,"offline":false,"message":null})"));

  MemberAuthPollResponse poll;
  poll.status = "pending";
  poll.state.authenticated = true;
  // The avatar and dates are left unset so the expected output shows them as null inside the
  // nested user.
  poll.state.user = MemberUser{.id = 3, .username = "u", .email = "e", .is_admin = true};
  poll.state.expires_at = 99;
  EXPECT_EQ(record::to_value(poll), nlohmann::json::parse(R"({
    "status": "pending", "message": null,
    "state": {"authenticated": true, "expiresAt": 99, "offline": false, "message": null,
              "user": {"id": 3, "username": "u", "email": "e", "avatarUrl": null, "isAdmin": true,
                       "vipExpiresAt": null, "createdAt": null}}})"));

  // Positional construction follows the order authRequestId, authUrl, expiresIn.
  EXPECT_EQ(record::to_value(MemberAuthStartResponse{"r", "https://x/y", 600}),
            nlohmann::json::parse(R"({"authRequestId":"r","authUrl":"https://x/y","expiresIn":600})"));
}

}  // namespace
}  // namespace member_auth
