#pragma once

// Shared configuration directories on disk for the profile tests: a legacy layout with files,
// directories and links, and snapshots that show every byte, link target and permission of a tree.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "kit/files.h"

namespace profile_test {

namespace fs = std::filesystem;

// relative path → "dir", "file <mode> <bytes>" or "link <target>"; symbolic links not followed.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const fs::path& root, bool skip_profiles = false) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (skip_profiles && rel == "profiles") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = "file " + std::to_string(st.st_mode & 07777) + " " + test_support::read_file(it->path());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

inline ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// A legacy layout with every kind of entry the older versions wrote, plus the shared "app.json".
inline void write_legacy_layout(const fs::path& shared) {
  test_support::write_file(shared / "core.json", "{\n  \"schemaVersion\": 3\n}");
  test_support::write_file(shared / "devices" / "a.json", "{\"id\":\"a\"}");
  test_support::write_file(shared / "devices" / "archive" / "old.json", "{}");
  test_support::write_file(shared / "plugins.json", "{\"effectPlugins\":{}}");
  test_support::write_file(shared / "plugins" / "p1" / "manifest.json", "{\"id\":\"p1\"}");
  test_support::write_file(shared / "data" / "blob.bin", std::string("\0\1\2\xff", 4));
  test_support::write_file(shared / "layouts" / "desk.json", "[1,2,3]");
  fs::create_symlink("desk.json", shared / "layouts" / "current");
  ::chmod((shared / "plugins.json").c_str(), 0600);
  test_support::write_file(shared / "app.json", "{\"localePreference\":\"de\"}");
}

}  // namespace profile_test
