/*
 * Checks how member_auth builds service addresses from the configured base, turns refused replies
 * into readable error text, normalises language tags and avatar addresses, and formats API errors.
 * Tests that depend on the base address set it through a kit::ScopedEnv created for that test or
 * case, so every case starts from its own setting. Most tests are tables of inputs traced through
 * one function, with SCOPED_TRACE naming the failing row.
 */
#include <gtest/gtest.h>

#include "kit/scoped_env.h"
#include "logging/logging.h"
#include "member_auth/member_api.h"

namespace member_auth {
namespace {

TEST(MemberApi, EndpointsFollowTheConfiguredBaseAddress) {
  struct Case {
    std::optional<std::string> env;
    std::string path;
    std::string expected;  // the URL, or the error text
    bool ok;
  };
  // Rows two and three show that whitespace (tabs included) and a trailing slash are trimmed from
  // the base and that repeated leading slashes in the path collapse into one separator. Plain http
  // is accepted for the loopback address and localhost but rejected for another host, and ftp is
  // rejected with the same text.
  const Case cases[] = {
      {"https://member.example/base", "api/app/auth/init", "https://member.example/base/api/app/auth/init", true},
      {" https://member.example/base/\t", "api/app/auth/init", "https://member.example/base/api/app/auth/init", true},
      {"https://member.example", "//api/x", "https://member.example/api/x", true},
      {"http://127.0.0.1:9/p", "api/x", "http://127.0.0.1:9/p/api/x", true},
      {"http://localhost:9", "api/x", "http://localhost:9/api/x", true},
      // Spaces only, or unset: the built-in address, which this build leaves empty.
      {"   ", "api/x", "Invalid member API URL: no member service is configured", false},
      {std::nullopt, "api/x", "Invalid member API URL: no member service is configured", false},
      {"http://member.example/base", "api/x", "Invalid member API URL: insecure scheme", false},
      {"ftp://member.example/", "api/x", "Invalid member API URL: insecure scheme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    kit::ScopedEnv env;
    // A nullopt row leaves the variable unset, which is why the trace labels it "(unset)".
    env.set(std::string(MEMBER_API_BASE_URL_ENV), c.env);
    auto url = member_api_url(c.path);
    if (c.ok) {
      ASSERT_TRUE(url.has_value()) << url.error().message;
      EXPECT_EQ(url->to_string(), c.expected);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().message, c.expected);
      // Configuration errors carry no HTTP status, unlike service replies (see ErrorUserText).
      EXPECT_FALSE(url.error().status);
    }
  }
}

// The parser's own wording follows the prefix, so only the prefix and a non-empty remainder are
// checked, not the exact text.
TEST(MemberApi, ABaseWithoutSchemeFailsWithTheParsersText) {
  kit::ScopedEnv env;
  env.set(std::string(MEMBER_API_BASE_URL_ENV), "member.example/base");
  auto url = member_api_url("api/x");
  ASSERT_FALSE(url.has_value());
  EXPECT_TRUE(url.error().message.starts_with("Invalid member API URL: ")) << url.error().message;
  EXPECT_GT(url.error().message.size(), std::string_view("Invalid member API URL: ").size());
}

TEST(MemberApi, InsecureBaseIsLogged) {
  kit::ScopedEnv env;
  env.set(std::string(MEMBER_API_BASE_URL_ENV), "http://member.example");
  // The sink collects the records logged while it lives; rejecting an insecure base must log
  // exactly one warning carrying the reason in its "err" field.
  logging::CaptureSink logs;
  EXPECT_FALSE(member_api_url("api/x").has_value());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].field_text("err"), "insecure scheme");
}

TEST(MemberApi, ErrorTextOfARefusedReply) {
  // A blank body gives "Empty response". Plain text is trimmed. A top-level string "message" wins
  // even when it is empty, then a nested error.message, and a non-string "message" falls through
  // to the nested one. Otherwise the trimmed raw body is returned unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Empty response"},
      {" \n\t ", "Empty response"},
      {"  gateway down \n", "gateway down"},
      {R"( {"message":"bad token"} )", "bad token"},
      {R"({"message":""})", ""},
      {R"({"error":{"message":"inner"}})", "inner"},
      {R"({"message":5,"error":{"message":"inner"}})", "inner"},
      {R"( {"error":"flat"} )", R"({"error":"flat"})"},
      {R"({"message":5})", R"({"message":5})"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(user_facing_response_message(body), expected);
  }
}

TEST(MemberApi, Languages) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "en-US"}, {"", "en-US"},      {"fr", "en-US"},  {" zh-CN ", "zh-CN"}, {"ZH-CN", "zh-CN"},
      {"zh-TW", "zh-CN"},      {"zh", "zh-CN"},    {"zh_CN", "en-US"}, {"zh-Hans-CN", "en-US"}, {"en-US", "en-US"},
  };
  for (const auto& [language, expected] : cases) {
    SCOPED_TRACE(language.value_or("(none)"));
    EXPECT_EQ(normalize_language(language), expected);
  }
}

TEST(MemberApi, AvatarAddresses) {
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> avatar;
    std::optional<std::string> expected;
  };
  const std::string base = "https://member.example/base";
  // A blank avatar becomes empty. A root-relative path is joined to the base's origin, dropping
  // the base's own path. A protocol-relative address takes the base's scheme, and an absolute one
  // is only trimmed. A relative path without a leading slash, or any avatar under an unparseable
  // base, is left unchanged.
  const Case cases[] = {
      {base, std::nullopt, std::nullopt},
      {base, "  ", std::nullopt},
      {base, " /a.png ", "https://member.example/a.png"},
      {base, "//cdn.example/a.png", "https://cdn.example/a.png"},
      {base, " https://img.example/x.png ", "https://img.example/x.png"},
      {base, "img/a.png", "img/a.png"},
      {"not a url", "/a.png", "/a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.avatar.value_or("(none)"));
    kit::ScopedEnv env;
    env.set(std::string(MEMBER_API_BASE_URL_ENV), c.base);
    MemberUser user{.id = 1, .username = "u", .email = "e", .avatar_url = c.avatar, .is_admin = true};
    const MemberUser normalised = normalize_member_user(user);
    EXPECT_EQ(normalised.avatar_url, c.expected);
    // Substituting the expected avatar into the input proves that no other field was altered.
    user.avatar_url = c.expected;
    EXPECT_EQ(normalised, user);
  }
}

TEST(MemberApi, ErrorUserText) {
  // A status prefixes the message with the HTTP code; without one the message is returned as is.
  EXPECT_EQ((MemberApiError{"down", 503}).user_text(), "member API returned HTTP 503: down");
  EXPECT_EQ((MemberApiError{"Member API request failed: x", std::nullopt}).user_text(), "Member API request failed: x");
}

}  // namespace
}  // namespace member_auth
