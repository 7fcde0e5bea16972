#pragma once

// A gitignore-style matcher: patterns in gitignore syntax (comments, escapes, negation,
// directory-only and anchored patterns, "*", "?", bracket classes, "**"), matched case-sensitively
// against paths relative to the matcher's root, the last matching pattern winning. As in git, a
// path is ignored when it or one of its parent directories is; a negated pattern cannot bring back
// a path whose parent directory is ignored.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class GitignoreMatcher {
 public:
  enum class Match { None, Ignore, Whitelist };

  // Adds one line. Blank lines and comments add nothing. A pattern whose bracket expression never
  // closes or names an unknown class is refused with a text naming it; the matcher is unchanged.
  std::expected<void, std::string> add_line(std::string_view line);
  // Adds every line of a file's text ("\n" or "\r\n" ends a line, a leading UTF-8 BOM is skipped);
  // the refused lines' texts come back joined by "; ", the accepted ones are kept.
  std::expected<void, std::string> add_lines(std::string_view text);

  // The last pattern matching this path alone ("a/b", no leading or trailing "/"), parents not
  // considered.
  Match matched(std::string_view path, bool is_dir) const;
  // The answer for the path with its parents: Ignore when a parent directory is ignored (the
  // outermost decides), else the path's own answer.
  Match matched_path_or_any_parents(std::string_view path, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;  // without the leading "!", the anchoring "/" and the trailing "/"
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" inside: matched against the last component at any depth
  };
  static bool path_matches(const Pattern& pattern, std::string_view path);
  std::vector<Pattern> patterns_;
};

// Whether `text` matches the glob as git's path matching does: "*" and "?" and brackets never match
// "/", "**" between slashes (or at an end) spans directories, "\" escapes the next character.
bool gitignore_glob_match(std::string_view glob, std::string_view text);

}  // namespace util
