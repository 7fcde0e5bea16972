/*
 * Thin POSIX wrappers for the profile code: an lstat look-up, readlink, directory listing through
 * fdopendir, an owning descriptor, and open, read and write loops that retry EINTR. It also builds
 * a name suffix from the pid and the clock. Errors travel as errno values, or a `ListError` for
 * listing, so callers word their own messages.
 */
#include "profile/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace profile::fs {

std::expected<std::optional<EntryInfo>, int> look_up(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT becomes "none"; ENOTDIR, EACCES and the like are returned as errors.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  EntryKind kind = EntryKind::Other;
  if (S_ISDIR(st.st_mode)) {
    kind = EntryKind::Directory;
  } else if (S_ISREG(st.st_mode)) {
    kind = EntryKind::File;
  } else if (S_ISLNK(st.st_mode)) {
    kind = EntryKind::Symlink;
  }
  // The mode keeps only the permission bits (07777). For a symbolic link, lstat's size is the
  // length of its target.
  return EntryInfo{kind, static_cast<std::uint64_t>(st.st_size), static_cast<mode_t>(st.st_mode & 07777), st.st_ino};
}

bool exists(const std::filesystem::path& path) {
  auto info = look_up(path);
  return info && info->has_value();
}

std::expected<std::string, int> read_link(const std::filesystem::path& path) {
  std::string target(256, '\0');
  for (;;) {
    // readlink does not add a terminating null. A result filling the whole buffer may be cut off,
    // so the buffer doubles, 256, 512, 1024 and so on, until the result is shorter.
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut off: try again with more room
  }
}

std::expected<std::vector<std::string>, ListError> list_directory(const std::filesystem::path& dir) {
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(ListError{ListError::Open, fd.error()});
  // If fdopendir fails, the `Fd` still owns the descriptor and closes it; ownership passes to the
  // stream only on success.
  DIR* stream = ::fdopendir(fd->get());
  if (stream == nullptr) return std::unexpected(ListError{ListError::Open, errno});
  fd->release();  // the stream owns it now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first and only a
    // nonzero errno means failure.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(stream);
      if (error != 0) return std::unexpected(ListError{ListError::Entry, error});
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

std::expected<std::vector<std::string>, ListError> list_directory_sorted(const std::filesystem::path& dir) {
  auto names = list_directory(dir);
  // std::string compares as unsigned bytes, a prefix first.
  if (names) std::sort(names->begin(), names->end());
  return names;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The self-move guard keeps a descriptor from being closed and then kept. Otherwise the old
    // descriptor is closed before taking the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::expected<Fd, int> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    // `O_CLOEXEC` is always added; `mode` matters only when the flags create a file.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> read_full(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // Zero means end of file, so the count returned may be below `size`.
      break;
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return done;
}

std::expected<void, int> write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // A write of zero bytes for a nonzero request becomes EIO, so the loop cannot spin without
      // progress.
      return std::unexpected(EIO);
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return {};
}

std::string unique_suffix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // E.g. pid 4321 gives "4321-" followed by the nanosecond count. A negative count is clamped to
  // 0.
  return std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
}

}  // namespace profile::fs
