#pragma once

// Which files of a profile an operation rewrote: "core.json" and the device files. Every writer of
// the store replaces a file by renaming a new one over it, so a rewrite shows as a new inode even
// when the content stays the same.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>

namespace test_support {

class ProfileWrites {
 public:
  explicit ProfileWrites(std::filesystem::path profile) : profile_(std::move(profile)) { mark(); }

  // Forgets what was written so far.
  void mark() { stamps_ = stamps(); }

  // The names of the files rewritten or created since the last mark ("core.json", the device
  // files' names with their ".json").
  std::set<std::string> written() const {
    std::set<std::string> out;
    for (const auto& [name, inode] : stamps()) {
      const auto old = stamps_.find(name);
      if (old == stamps_.end() || old->second != inode) out.insert(name);
    }
    return out;
  }

  // Whether "core.json" was rewritten since the last mark.
  bool core_written() const { return written().contains("core.json"); }

 private:
  std::map<std::string, ino_t> stamps() const {
    std::map<std::string, ino_t> out;
    auto stamp = [&](const std::filesystem::path& path) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) out[path.filename().string()] = st.st_ino;
    };
    stamp(profile_ / "core.json");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(profile_ / "devices", ec)) {
      if (entry.path().extension() == ".json") stamp(entry.path());
    }
    return out;
  }

  std::filesystem::path profile_;
  std::map<std::string, ino_t> stamps_;
};

}  // namespace test_support
