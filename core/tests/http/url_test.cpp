/*
 * Tests http::Url: parse takes only absolute URLs, resolve applies a reference to a base,
 * append_query_pair adds form-encoded pairs, and is_loopback_host tells local hosts from others.
 */
#include <gtest/gtest.h>

#include "http/url.h"

namespace http {
namespace {

TEST(Url, ResolvesReferencesAgainstABase) {
  struct Case {
    std::string base;
    std::string reference;
    std::string expected;
  };
  // A trailing slash decides whether the base's last segment is kept ("/base/" stays, "/base" is
  // replaced). A leading slash replaces the whole path, "//" replaces the host but keeps the
  // scheme, and an absolute reference replaces everything.
  const Case cases[] = {
      {"https://member.example/base/", "api/app/auth/init", "https://member.example/base/api/app/auth/init"},
      {"https://member.example/", "api/x", "https://member.example/api/x"},
      {"https://member.example/base", "api/x", "https://member.example/api/x"},
      {"https://member.example/base/", "/uploads/a.png", "https://member.example/uploads/a.png"},
      {"https://member.example/base/", "//cdn.example/a.png", "https://cdn.example/a.png"},
      {"http://127.0.0.1:8080/p/", "https://other.example/z", "https://other.example/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.reference);
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base.has_value()) << base.error();
    auto resolved = base->resolve(c.reference);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(resolved->to_string(), c.expected);
  }
}

TEST(Url, RefusesTextThatIsNoAbsoluteUrl) {
  // A host without a scheme, empty text, a scheme without a host and text with spaces all fail,
  // each with a non-empty message.
  for (const std::string text : {"member.example/api", "", "https://", "not a url"}) {
    SCOPED_TRACE(text);
    auto url = Url::parse(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_FALSE(url.error().empty());
  }
}

TEST(Url, AppendsFormEncodedPairsThatCannotAddPairs) {
  auto url = Url::parse("https://member.example/api/status");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(url->append_query_pair("request_id", "a b&c=d/é#").has_value());
  // The space becomes '+', and &, =, /, # and the two UTF-8 bytes of the accented letter become
  // lower-case percent escapes. So the value can neither start a new pair nor begin a fragment.
  EXPECT_EQ(url->query(), "request_id=a+b%26c%3dd%2f%c3%a9%23");
  ASSERT_TRUE(url->append_query_pair("n", "1").has_value());
  // A second pair is joined with '&' after the first one, and the path is left alone.
  EXPECT_EQ(url->to_string(), "https://member.example/api/status?request_id=a+b%26c%3dd%2f%c3%a9%23&n=1");
  EXPECT_EQ(url->path(), "/api/status");
}

TEST(Url, KnowsLoopbackHosts) {
  struct Case {
    std::string url;
    bool loopback;
  };
  const Case cases[] = {{"http://127.0.0.1:1/", true},   {"http://[::1]:1/", true},
                        {"http://LocalHost/", true},     {"http://127.0.0.2/", false},
                        {"https://member.example/", false}, {"http://localhost.example/", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->is_loopback_host(), c.loopback);
  }
}

}  // namespace
}  // namespace http
