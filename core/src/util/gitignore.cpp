/*
 * Matches paths against gitignore-style patterns. add_lines splits text into lines and hands each
 * one to add_line. add_line strips the line's markers into the flags of a Pattern, checks its glob
 * with glob_fault and keeps it in patterns_. matched walks those patterns from last to first, so
 * the last one that fits decides, and matched_path_or_any_parents first asks the same of every
 * parent directory. The glob itself is matched by the recursive wild, which hands bracket
 * expressions to match_bracket.
 */
#include "util/gitignore.h"

#include <cctype>
#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

namespace util {

namespace {

// Outcomes of one glob attempt. The two abort values stop the star loops above early: no later
// start position can succeed (AbortAll), or none can without crossing a "/" (AbortToStarStar).
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

constexpr std::size_t npos = std::string_view::npos;

// Past the end of the string this gives '\0', so every matcher below treats the end of glob or
// text as a NUL character.
char at(std::string_view s, std::size_t i) { return i < s.size() ? s[i] : '\0'; }

// An unknown class name sets known to false, which match_bracket turns into AbortAll; the tests
// use <cctype> on the unsigned value.
bool class_holds(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  known = false;
  return false;
}

struct BracketResult {
  Wild outcome;      // Match, NoMatch or AbortAll (the expression is malformed)
  // For AbortAll this is where scanning stopped rather than a "]".
  std::size_t next;  // index of the closing "]"
};

// The bracket expression opening at glob[open] against one character. The first character after
// "[" (or after "[!" / "[^") is always a member, so "[]]" holds "]".
BracketResult match_bracket(std::string_view glob, std::size_t open, char text_char) {
  const auto t = static_cast<unsigned char>(text_char);
  std::size_t p = open + 1;
  char p_ch = at(glob, p);
  bool negated = false;
  if (p_ch == '!' || p_ch == '^') {
    negated = true;
    p_ch = at(glob, ++p);
  }
  char prev_ch = 0;
  bool matched = false;
  // The loop body runs once before the "]" test, which is what makes the first member after "["
  // literal.
  do {
    if (p_ch == '\0') return {Wild::AbortAll, p};
    if (p_ch == '\\') {
      p_ch = at(glob, ++p);
      if (p_ch == '\0') return {Wild::AbortAll, p};
      if (text_char == p_ch) matched = true;
    } else if (p_ch == '-' && prev_ch != 0 && at(glob, p + 1) != '\0' && at(glob, p + 1) != ']') {
      p_ch = at(glob, ++p);
      if (p_ch == '\0') return {Wild::AbortAll, p};
      if (p_ch == '\\') {
        p_ch = at(glob, ++p);
        if (p_ch == '\0') return {Wild::AbortAll, p};
      }
      if (t <= static_cast<unsigned char>(p_ch) && t >= static_cast<unsigned char>(prev_ch)) matched = true;
      p_ch = 0;  // a range cannot start another range
    } else if (p_ch == '[' && at(glob, p + 1) == ':') {
      const std::size_t name_start = p + 2;
      std::size_t close = glob.find(']', name_start);
      if (close == npos) return {Wild::AbortAll, glob.size()};
      // For example "[[:a]" has no ":]", so the "[" is a member and scanning goes on from the ":".
      if (close == name_start || glob[close - 1] != ':') {
        // No ":]": the "[" is an ordinary member.
        p_ch = '[';
        if (text_char == p_ch) matched = true;
      } else {
        bool known = false;
        if (class_holds(glob.substr(name_start, close - 1 - name_start), t, known)) matched = true;
        if (!known) return {Wild::AbortAll, close};
        // p lands on the class's own "]"; the ++p below steps past it.
        p = close;
        p_ch = 0;
      }
    } else if (text_char == p_ch) {
      matched = true;
    }
    prev_ch = p_ch;
    p_ch = at(glob, ++p);
  } while (p_ch != ']');
  // A "/" never satisfies a bracket, not even a negated one such as "[!a]".
  if (matched == negated || text_char == '/') return {Wild::NoMatch, p};
  return {Wild::Match, p};
}

// Matches glob from p against text from t, recursing once for each start position a star tries;
// Match needs both to be used up together.
Wild wild(std::string_view glob, std::size_t p, std::string_view text, std::size_t t) {
  for (; p < glob.size(); ++p, ++t) {
    char p_ch = glob[p];
    const char t_ch = at(text, t);
    // Text is used up but glob remains: shorter suffixes fare no better, so AbortAll lets the
    // enclosing star loops stop.
    if (t_ch == '\0' && p_ch != '*') return Wild::AbortAll;
    switch (p_ch) {
      case '\\':
        p_ch = at(glob, ++p);
        if (t_ch != p_ch) return Wild::NoMatch;
        continue;
      case '?':
        // "?" takes any one character except "/".
        if (t_ch == '/') return Wild::NoMatch;
        continue;
      case '[': {
        const auto bracket = match_bracket(glob, p, t_ch);
        if (bracket.outcome != Wild::Match) return bracket.outcome;
        p = bracket.next;
        continue;
      }
      case '*': {
        bool match_slash = false;
        if (at(glob, ++p) == '*') {
          const bool after_slash = p < 2 || glob[p - 2] == '/';
          while (at(glob, ++p) == '*') {
          }
          const char next = at(glob, p);
          if (after_slash && (next == '\0' || next == '/' || (next == '\\' && at(glob, p + 1) == '/'))) {
            // "**/" also matches no directory at all.
            if (next == '/' && wild(glob, p + 1, text, t) == Wild::Match) return Wild::Match;
            match_slash = true;
          }
        }
        if (p >= glob.size()) {
          // A trailing "**" takes everything, a trailing "*" only the rest of this component.
          if (!match_slash && text.find('/', t) != npos) return Wild::NoMatch;
          return Wild::Match;
        }
        if (!match_slash && glob[p] == '/') {
          const auto slash = text.find('/', t);
          if (slash == npos) return Wild::NoMatch;
          t = slash;  // the loop's step matches the "/" of the glob against it
          break;
        }
        // Tries each later start position. A single star that reaches a "/" returns
        // AbortToStarStar, which an outer "**" ignores so it keeps trying further along.
        for (;; ++t) {
          if (t >= text.size()) break;
          const Wild attempt = wild(glob, p, text, t);
          if (attempt != Wild::NoMatch) {
            if (!match_slash || attempt != Wild::AbortToStarStar) return attempt;
          } else if (!match_slash && text[t] == '/') {
            return Wild::AbortToStarStar;
          }
        }
        // The text ran out before any start position matched.
        return Wild::AbortAll;
      }
      default:
        if (t_ch != p_ch) return Wild::NoMatch;
        continue;
    }
    // Only the single "*" before a "/" leaves the switch with break: step on with the loop.
  }
  return t < text.size() ? Wild::NoMatch : Wild::Match;
}

// Why a glob can never match, or nothing when it is well formed.
std::string glob_fault(std::string_view glob) {
  // Escaped characters are skipped. Each bracket is test-matched against 'a' only to see whether
  // it ends in AbortAll, which marks it as malformed.
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      if (i + 1 == glob.size()) return "trailing backslash";
      ++i;
    } else if (glob[i] == '[') {
      const auto bracket = match_bracket(glob, i, 'a');
      if (bracket.outcome == Wild::AbortAll) return "unclosed or unknown character class";
      i = bracket.next;
    }
  }
  return {};
}

// Trailing spaces go unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  std::size_t last_space = npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == npos) last_space = i;
    } else if (line[i] == '\\') {
      if (++i == line.size()) return line;
      last_space = npos;
    } else {
      last_space = npos;
    }
  }
  if (last_space != npos) keep = last_space;
  return line.substr(0, keep);
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == npos ? path : path.substr(slash + 1);
}

}  // namespace

bool gitignore_glob_match(std::string_view glob, std::string_view text) {
  return wild(glob, 0, text, 0) == Wild::Match;
}

// Git compares the pattern's literal head first and globs only the rest, so a "**" right after that
// head counts as a leading one ("a**/b" reaches "ax/y/b"); matching the same way keeps the answers alike.
bool GitignoreMatcher::path_matches(const Pattern& pattern, std::string_view path) {
  const std::string_view glob = pattern.glob;
  const std::size_t head = std::min(glob.find_first_of("*?[\\"), glob.size());
  if (head == 0) return gitignore_glob_match(glob, path);
  if (path.substr(0, head) != glob.substr(0, head)) return false;
  // An all-literal pattern must equal the path exactly.
  if (head == glob.size()) return path.size() == head;
  return gitignore_glob_match(glob.substr(head), path.substr(std::min(head, path.size())));
}

std::expected<void, std::string> GitignoreMatcher::add_line(std::string_view line) {
  // The carriage return is dropped before the comment and emptiness tests, so CRLF files read like
  // LF ones.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return {};
  line = trim_trailing_spaces(line);
  Pattern pattern;
  if (!line.empty() && line.front() == '!') {
    pattern.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pattern.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return {};
  // This is decided before a leading "/" is removed and after a trailing one is. "foo/" still
  // matches any last component, while "/foo" and "a/b" are matched against the whole path.
  pattern.basename_only = line.find('/') == npos;
  if (line.front() == '/') line.remove_prefix(1);
  // A line that is only "/" (or "!/") adds nothing.
  if (line.empty()) return {};
  if (auto fault = glob_fault(line); !fault.empty()) {
    return std::unexpected(fmt::format("invalid pattern '{}': {}", line, fault));
  }
  pattern.glob = std::string(line);
  patterns_.push_back(std::move(pattern));
  return {};
}

std::expected<void, std::string> GitignoreMatcher::add_lines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string refused;
  // A refused line does not stop the rest: valid lines are still added, and every refusal is
  // joined with "; " into one error.
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    // A final "\n" leaves the text empty, so no empty extra line is read; a last line without "\n"
    // is still read.
    text = end == npos ? std::string_view{} : text.substr(end + 1);
    if (auto added = add_line(line); !added) {
      if (!refused.empty()) refused += "; ";
      refused += added.error();
    }
  }
  if (!refused.empty()) return std::unexpected(std::move(refused));
  return {};
}

GitignoreMatcher::Match GitignoreMatcher::matched(std::string_view path, bool is_dir) const {
  const auto name = last_component(path);
  // Going from the end makes later lines override earlier ones. The first hit decides: Whitelist
  // for a "!" pattern, Ignore otherwise.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    // Directory-only patterns never match a file.
    if (it->dir_only && !is_dir) continue;
    if (it->basename_only ? gitignore_glob_match(it->glob, name) : path_matches(*it, path)) {
      return it->negated ? Match::Whitelist : Match::Ignore;
    }
  }
  return Match::None;
}

GitignoreMatcher::Match GitignoreMatcher::matched_path_or_any_parents(std::string_view path, bool is_dir) const {
  // Each proper prefix is tested as a directory, skipping the empty one before a leading "/". An
  // ignored parent wins before the path itself is tried, so with "build/" ignored, "build/x.o" is
  // Ignore even under a later "!x.o".
  for (auto slash = path.find('/'); slash != npos; slash = path.find('/', slash + 1)) {
    if (slash == 0) continue;
    if (matched(path.substr(0, slash), true) == Match::Ignore) return Match::Ignore;
  }
  return matched(path, is_dir);
}

}  // namespace util
