/*
 * Tests GitignoreMatcher in three ways. A table checks single patterns against paths. A malformed
 * file must be reported while its valid lines are still kept. A randomized test writes generated
 * .gitignore files into a real git repository over a generated tree and requires the matcher to
 * ignore exactly what git check-ignore reports. The fixture's temporary directory holds the
 * repository, the NUL-separated path list sent to git and git's NUL-separated answer.
 */
#include "util/gitignore.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kit/files.h"

namespace {

namespace fs = std::filesystem;
using util::GitignoreMatcher;
using Match = GitignoreMatcher::Match;

// A refused line fails the current test without aborting it, and the matcher is still returned so
// the test can go on.
GitignoreMatcher matcher_of(const std::string& text) {
  GitignoreMatcher matcher;
  EXPECT_TRUE(matcher.add_lines(text).has_value()) << text;
  return matcher;
}

TEST(GitignoreMatcher, AnswersFollowTheLastMatchingPattern) {
  struct Case {
    const char* patterns;
    const char* path;
    bool is_dir;
    Match expected;
  };
  const Case cases[] = {
      {"*.log\n!keep.log\n", "a/b.log", false, Match::Ignore},
      {"*.log\n!keep.log\n", "a/keep.log", false, Match::Whitelist},
      {"*.log\n", "a/b.txt", false, Match::None},
      {"/build/\n", "build", true, Match::Ignore},
      {"/build/\n", "src/build", true, Match::None},
      {"/build/\n", "build", false, Match::None},
      {"build/\n", "src/build/x.o", false, Match::Ignore},
      {"logs/\n!logs/keep.log\n", "logs/keep.log", false, Match::Ignore},  // a parent stays ignored
      {"a/**/z\n", "a/z", false, Match::Ignore},
      {"a/**/z\n", "a/b/c/z", false, Match::Ignore},
      {"**/z\n", "q/z", true, Match::Ignore},
      {"a/**\n", "a", true, Match::None},
      {"a/**\n", "a/b/c", false, Match::Ignore},
      {"a/*\n", "a/b/c", false, Match::Ignore},  // through the ignored parent a/b
      {"a/*/c\n", "a/b/x/c", false, Match::None},
      {"\\#c\n", "#c", false, Match::Ignore},
      {"#c\n", "#c", false, Match::None},
      {"\\!n\n", "!n", false, Match::Ignore},
      {"x  \n", "x", false, Match::Ignore},
      {"x\\ \n", "x ", false, Match::Ignore},
      {"[a-c]?\n", "bz", false, Match::Ignore},
      {"[!a-c]?\n", "bz", false, Match::None},
      {"[[:upper:]]*\n", "Readme", false, Match::Ignore},
      {"README\n", "readme", false, Match::None},  // case-sensitive
      {"\n   \n", "x", false, Match::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.patterns) + " / " + c.path);
    EXPECT_EQ(matcher_of(c.patterns).matched_path_or_any_parents(c.path, c.is_dir), c.expected);
  }
}

// Each refused line is quoted in the error text: the unclosed '[abc' and the unknown class
// '[[:nope:]]'. The valid "*.tmp" between them still takes effect.
TEST(GitignoreMatcher, MalformedLinesAreRefusedAndTheRestKept) {
  GitignoreMatcher matcher;
  auto added = matcher.add_lines("[abc\n*.tmp\n[[:nope:]]\nend\\");
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().find("'[abc'"), std::string::npos) << added.error();
  EXPECT_NE(added.error().find("'[[:nope:]]'"), std::string::npos) << added.error();
  EXPECT_EQ(matcher.matched("x.tmp", false), Match::Ignore);
}

// Generated ignore files over a generated tree: the matcher ignores exactly what git does.
class GitAgreement : public ::testing::Test {
 protected:
  // Wraps text in single quotes and turns each quote inside into '\'' so the shell reads it
  // literally. For example, a'b becomes 'a'\''b'.
  static std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // Global config, system config and core.excludesFile are all pointed away, so only the
  // repository's .gitignore decides. --no-index makes tracked state irrelevant. check-ignore exits
  // with 0 when some path is ignored and 1 when none is, so both count as a normal run.
  std::set<std::string> git_ignored(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) list += path + '\0';
    test_support::write_file(dir_ / "paths.bin", list);
    const std::string command = "cd " + shell_quote((dir_ / "repo").string()) +
                                " && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c core.excludesFile=/dev/null"
                                " check-ignore --no-index -z --stdin < ../paths.bin > ../ignored.bin";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) << command;
    std::set<std::string> ignored;
    const std::string out = test_support::read_file(dir_ / "ignored.bin");
    // Splits git's output at each NUL; every record is one ignored path exactly as it was sent.
    for (std::size_t start = 0; start < out.size();) {
      const auto end = out.find('\0', start);
      ignored.insert(out.substr(start, end - start));
      start = end + 1;
    }
    return ignored;
  }

  test_support::TempDir dir_;
};

TEST_F(GitAgreement, GeneratedPatternsAgreeWithGitCheckIgnore) {
  // A fixed seed makes the tree, the patterns and therefore any failure the same on every run.
  std::mt19937 random(20261214);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  const std::vector<std::string> names = {"a", "b", "ab", "ba", "x.log", "y.txt", "data", "build", "Foo", "a b", "#c", "!n"};

  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("cd " + shell_quote(repo.string()) + " && git init -q").c_str()), 0);
  std::vector<std::pair<std::string, bool>> paths;  // relative path, is directory
  // Fills a directory with up to 8 random entries at the top and 4 below. Entries at depths 0 to 2
  // may become directories and recurse, while depth 3 holds only files. std::function is needed
  // because a lambda cannot call itself by name.
  std::function<void(const std::string&, int)> grow = [&](const std::string& prefix, int depth) {
    std::set<std::string> used;
    const int count = depth == 0 ? 8 : 4;
    for (int i = 0; i < count; ++i) {
      const std::string name = pick(names);
      // A name drawn twice in one directory is skipped, so a directory may get fewer entries than
      // count.
      if (!used.insert(name).second) continue;
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      const bool is_dir = depth < 3 && random() % 2 == 0;
      paths.emplace_back(path, is_dir);
      if (is_dir) {
        fs::create_directories(repo / path);
        grow(path, depth + 1);
      } else {
        test_support::write_file(repo / path, "x");
      }
    }
  };
  grow("", 0);

  const std::vector<std::string> pieces = {"a",  "b",   "ab",  "x.log", "data", "build", "Foo", "*",     "?",
                                           "*.log", "a*", "*b", "[ab]", "[!a]*", "[a-c]?", "[[:upper:]]*", "**",
                                           "\\#c", "\\!n", "a\\ b", "a?b", "?a", "[]a]", "*.[lt]*"};
  std::vector<std::string> path_texts;
  for (const auto& [path, is_dir] : paths) path_texts.push_back(path);

  std::size_t ignored_total = 0, kept_total = 0;
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const int lines = 2 + random() % 8;
    for (int line = 0; line < lines; ++line) {
      std::string pattern;
      const int components = 1 + random() % 3;
      for (int c = 0; c < components; ++c) pattern += (c ? "/" : "") + pick(pieces);
      if (random() % 4 == 0) pattern = "/" + pattern;
      if (random() % 5 == 0) pattern = "**/" + pattern;
      if (random() % 5 == 0) pattern += "/**";
      if (random() % 4 == 0) pattern += "/";
      if (random() % 4 == 0) pattern = "!" + pattern;
      if (random() % 8 == 0) pattern += "  ";
      if (random() % 12 == 0) pattern = "# " + pattern;
      text += pattern + "\n";
    }
    test_support::write_file(repo / ".gitignore", text);
    // git reads the same file just written, so both sides answer for the same patterns.
    const auto ignored_by_git = git_ignored(path_texts);
    const auto matcher = matcher_of(text);
    for (const auto& [path, is_dir] : paths) {
      // Only Ignore counts as ignored, so Whitelist and None both count as kept.
      const bool ours = matcher.matched_path_or_any_parents(path, is_dir) == Match::Ignore;
      (ours ? ignored_total : kept_total) += 1;
      EXPECT_EQ(ours, ignored_by_git.contains(path)) << "patterns:\n" << text << "path: " << path << (is_dir ? "/" : "");
    }
  }
  // Both answers occur often, so the comparison means something.
  EXPECT_GT(ignored_total, paths.size() * 5);
  // Over 60 rounds there are 60 answers per path. Each bound therefore asks for more than a
  // twelfth of all answers on each side.
  EXPECT_GT(kept_total, paths.size() * 5);
}

}  // namespace
