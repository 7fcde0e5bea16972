#pragma once

// Files that are replaced whole: the new bytes go into a temporary sibling that is synced to disk
// and then renamed over the target, so a reader (or a power cut) sees the old file or the new one,
// never a torn one. Writers of one path within this process are serialised with PathLock.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// An operating-system error as messages show it: "Permission denied (os error 13)".
std::string os_error_text(int error);

// Creates the directory and every missing parent (mode 0777 less the umask). An existing directory
// is no error; an existing file of another kind is EEXIST. Fails with the errno of the first step
// that failed.
std::expected<void, int> create_dir_all(const std::filesystem::path& dir);

// Whether the file's metadata can be read; a path that cannot be reached counts as missing.
bool metadata_readable(const std::filesystem::path& path);

// The whole content of a file, or the OS error text.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// The step of replace_file that failed, with the OS error text. Sync covers the flush to disk and
// the close after it.
enum class ReplaceStep { Create, Write, Sync, Rename };
struct ReplaceFailure {
  ReplaceStep step;
  std::string error;
};

// Writes `bytes` into `temp` (created with mode 0666 less the umask, or truncated), syncs it to
// disk, closes it and renames it over `target`. On failure the temporary file stays behind; the
// target is untouched unless the rename itself succeeded.
//
// With a `mode`, the temporary file gets exactly that mode before the first byte is written (also
// when it was left over with a wider one), so the target never exists with another: for files that
// hold a secret.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& temp,
                                                 const std::filesystem::path& target, std::string_view bytes,
                                                 std::optional<mode_t> mode = std::nullopt);

// A process-wide lock per file: every PathLock of the same file (by canonical path, so different
// spellings of one file share it) excludes the others while it lives. Used to keep two writers of a
// file from sharing its temporary file, and a read-modify-write from losing another writer's change.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& file);
  ~PathLock();

  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  struct Entry;  // one per locked file, in a process-wide registry

 private:
  std::string key_;
  Entry* entry_ = nullptr;
};

}  // namespace util
