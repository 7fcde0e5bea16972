#pragma once

// The file-system steps of the profile layout and its migration. None of them follows a symbolic
// link: entries are looked up with lstat, files opened with O_NOFOLLOW, and new entries created
// exclusively, so that nothing outside the configuration directory is read or written through a
// link, and nothing that exists is replaced.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace profile::fs {

enum class EntryKind { Directory, File, Symlink, Other };

struct EntryInfo {
  EntryKind kind;
  std::uint64_t size;
  mode_t mode;  // permission bits
  ino_t inode;
};

// lstat: the entry itself, a symbolic link not followed. None when nothing is there (ENOENT);
// otherwise the errno of the failure.
std::expected<std::optional<EntryInfo>, int> look_up(const std::filesystem::path& path);

// Whether an entry of any kind is there; a failed look-up counts as absent.
bool exists(const std::filesystem::path& path);

// The target of a symbolic link, as bytes, or the errno.
std::expected<std::string, int> read_link(const std::filesystem::path& path);

// Why listing a directory failed: opening it, or reading one of its entries.
struct ListError {
  enum Step { Open, Entry } step;
  int error;
};

// The names in a directory (without "." and ".."), in the order the system lists them.
std::expected<std::vector<std::string>, ListError> list_directory(const std::filesystem::path& dir);

// The same, sorted by the names' bytes (a name that is a prefix of another first).
std::expected<std::vector<std::string>, ListError> list_directory_sorted(const std::filesystem::path& dir);

// An open file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the errno on failure.
std::expected<Fd, int> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Reads up to `size` bytes, retrying short and interrupted reads; fewer only at the end of the file.
std::expected<std::size_t, int> read_full(int fd, char* buffer, std::size_t size);

// Writes all bytes, retrying short and interrupted writes.
std::expected<void, int> write_all(int fd, const char* data, std::size_t size);

// "<pid>-<nanoseconds since the Unix epoch>" (0 for a clock before the epoch): the unique part of
// staging and side-file names.
std::string unique_suffix();

}  // namespace profile::fs
