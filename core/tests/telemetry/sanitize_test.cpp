/*
 * Table tests for the text and location helpers used on exception reports. They redact the user's
 * home directory, serial port names, URL queries and fragments, and secret values. truncate_text
 * counts characters, not bytes. Further cases shorten file paths, parse file:line:column locations
 * and decide which frames belong to the app.
 */
#include "telemetry/sanitize.h"

#include <gtest/gtest.h>

namespace telemetry::exception {
namespace {

TEST(RedactLocalPaths, TheReplacementTable) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Windows home forms match in either case but need a letter drive, and the user name must follow
  // directly. /dev/serial, /dev/cu. and /dev/tty. paths match in any case, but /dev/ttyUSB0 does
  // not. COMn matches only as a whole word. https and the app scheme, in lowercase only, lose
  // query and fragment but keep a trailing :line:col. A secret key loses its value up to the next
  // delimiter. Non-breaking and ideographic spaces count as delimiters.
  const Case cases[] = {
      {"at /home/user/proj/core/src/x.src:3:1", "at <user-home>/proj/core/src/x.src:3:1"},
      {"D:\\Users\\user\\AppData\\Local\\log.txt", "<user-home>\\AppData\\Local\\log.txt"},
      {"open d:/users/user/x", "open <user-home>/x"},
      {":\\Users\\user\\x", ":\\Users\\user\\x"},
      {"1:\\Users\\user\\x", "1:\\Users\\user\\x"},
      {"C:\\Users\\ x", "C:\\Users\\ x"},
      {"port /dev/serial/by-id/usb-1, retry", "port <serial-port>, retry"},
      {"port /DEV/CU.usbserial-1 gone", "port <serial-port> gone"},
      {"/dev/ttyUSB0 stays", "/dev/ttyUSB0 stays"},
      {"/dev/tty.", "<serial-port>"},
      {"COM3", "<serial-port>"},
      {"com1 COM2,com3x com4_ xcom5 com6", "<serial-port> <serial-port>,com3x com4_ xcom5 <serial-port>"},
      {"/dev/tty.a:/dev/tty.b", "<serial-port>:<serial-port>"},
      {"com12: busy", "<serial-port>: busy"},
      {"(COM4)", "(<serial-port>)"},
      {"telecom3 com3a com_3 computer com", "telecom3 com3a com_3 computer com"},
      {"get https://x.example/a?b=c&d=e now", "get https://x.example/a?<redacted> now"},
      {"https://x.example/a#frag", "https://x.example/a?<redacted>"},
      {"at https://x.example/app.js?v=1:10:20", "at https://x.example/app.js?<redacted>:10:20"},
      {"https://x.example/a", "https://x.example/a"},
      {"HTTPS://x.example/a?b", "HTTPS://x.example/a?b"},
      {"corvane://app/index.js?x=1", "corvane://app/index.js?<redacted>"},
      {"Authorization: Bearer abc.def", "Authorization:<redacted> Bearer <redacted>"},
      {"a?token=xyz&next=1", "a?token=<redacted>&next=1"},
      {"access_token=xyz", "access_token=<redacted>"},
      {"PASSWORD=hunter2;x", "PASSWORD=<redacted>;x"},
      {"token=", "token=<redacted>"},
      {"nothing to see \u00e9 here", "nothing to see \u00e9 here"},
      {"tab\u00a0/dev/serial/x\u3000y", "tab\u00a0<serial-port>\u3000y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_local_paths_with_home(c.input, "/home/user"), c.expected);
  }
  // No home, or a root home, redacts none.
  EXPECT_EQ(redact_local_paths_with_home("/home/user/x", std::nullopt), "/home/user/x");
  // A root or empty home is treated like no home, otherwise every absolute path would be redacted.
  EXPECT_EQ(redact_local_paths_with_home("/x", "/"), "/x");
  EXPECT_EQ(redact_local_paths_with_home("/x", ""), "/x");
}

TEST(TruncateText, CountsCharactersNotBytes) {
  // 1025 characters over a limit of 1024 keep exactly 1024 plus the marker; exactly 1024 is left
  // alone.
  EXPECT_EQ(truncate_text(std::string(1025, 'a'), 1024), std::string(1024, 'a') + "...(truncated)");
  EXPECT_EQ(truncate_text(std::string(1024, 'a'), 1024), std::string(1024, 'a'));
  std::string wide;
  for (int i = 0; i < 3; ++i) wide += "\u00e9";
  // Each é is two bytes, so six bytes are three characters and fit a limit of 3.
  EXPECT_EQ(truncate_text(wide, 3), wide);
  EXPECT_EQ(truncate_text(wide, 2), "\u00e9\u00e9...(truncated)");
}

TEST(Locations, FileNamesAndParsers) {
  // Backslashes become slashes, "." and empty components vanish, and leading directories are
  // dropped, as the expected results show.
  EXPECT_EQ(sanitize_filename("D:\\work\\proj\\core\\src\\lib.src"), "core/src/lib.src");
  EXPECT_EQ(sanitize_filename("/p/q/r/s.src"), "q/r/s.src");
  EXPECT_EQ(sanitize_filename("x.src"), "x.src");
  EXPECT_EQ(sanitize_filename("/"), "/");
  EXPECT_EQ(sanitize_filename("./a//b"), "a/b");
  EXPECT_EQ(sanitize_filename("/build/_deps/lib/a.cpp"), "_deps/lib/a.cpp");

  // A line alone is not a location, and neither is an empty file name. A non-numeric part or a
  // negative number becomes empty, while a leading plus is accepted.
  EXPECT_EQ(parse_location("src/main.src:10"), std::nullopt);
  EXPECT_EQ(parse_location("a.src:x:5"), (Location{"a.src", std::nullopt, 5}));
  EXPECT_EQ(parse_location("a.src:+7:-1"), (Location{"a.src", 7, std::nullopt}));
  EXPECT_EQ(parse_location(":7:1"), std::nullopt);
  EXPECT_EQ(parse_location("/w/core/src/x.cpp:12:"), (Location{"core/src/x.cpp", 12, std::nullopt}));

  // A trailing ")" is stripped. A non-numeric line leaves both line and column empty here, unlike
  // parse_location.
  EXPECT_EQ(parse_javascript_location("app.js:12:34)"), (Location{"app.js", 12, 34}));
  EXPECT_EQ(parse_javascript_location("app.js:x:34"), (Location{"app.js", std::nullopt, std::nullopt}));
  // Surrounding spaces and parentheses, the query and the fragment are removed; local paths are
  // shortened but URLs are kept whole.
  EXPECT_EQ(normalize_javascript_filename("  (D:\\src\\app.js?v=3)  "), "src/app.js");
  EXPECT_EQ(normalize_javascript_filename("https://h.example/assets/a.js?x#y"), "https://h.example/assets/a.js");
}

TEST(Locations, InAppFrames) {
  // The telemetry code itself, node_modules in any case, standard library paths and std::
  // functions are not in-app; an empty file and function are.
  EXPECT_FALSE(is_in_app_location("core/src/telemetry/capture.cpp", "f"));
  EXPECT_FALSE(is_in_app_location("ui/NODE_MODULES/react/index.js", "f"));
  EXPECT_FALSE(is_in_app_location("library/std/x.rs", "f"));
  EXPECT_FALSE(is_in_app_location("core/src/manager/a.cpp", "std::vector<int>::at"));
  EXPECT_TRUE(is_in_app_location("core/src/manager/a.cpp", "core_lib::manager::run"));
  EXPECT_TRUE(is_in_app_location("", ""));
}

}  // namespace
}  // namespace telemetry::exception
