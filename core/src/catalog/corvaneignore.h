#pragma once

// The ignore file of a plug-in: ".git/" first, then the lines of ".corvaneignore" at the top of the
// plug-in directory, matched gitignore-style against paths relative to that directory. Built fresh
// for each installation.

#include <filesystem>
#include <string_view>

#include "util/gitignore.h"

namespace plugin::catalog {

class CorvaneIgnore {
 public:
  // Never fails: an unreadable file or a malformed line is one warn record, the good lines stay.
  static CorvaneIgnore load(const std::filesystem::path& plugin_dir);

  const std::filesystem::path& root() const { return root_; }
  // `relative` is relative to the root, "/"-separated; parents of the path count as in git.
  util::GitignoreMatcher::Match matched(std::string_view relative, bool is_dir) const {
    return matcher_.matched_path_or_any_parents(relative, is_dir);
  }
  bool ignores(std::string_view relative, bool is_dir) const {
    return matched(relative, is_dir) == util::GitignoreMatcher::Match::Ignore;
  }

 private:
  std::filesystem::path root_;
  util::GitignoreMatcher matcher_;
};

}  // namespace plugin::catalog
