/*
 * Wraps POSIX calls for the whole-file helpers: error texts, recursive directory creation, reading
 * a file in 16 KiB chunks, and the write, sync and rename sequence, with interrupted reads, writes
 * and syncs retried on EINTR. PathLock keeps a process-wide registry of entries keyed by canonical
 * path. Each lock counts itself as a user under the registry mutex, then takes the entry's own
 * mutex outside it, so waiting on one file never holds up locks on other files. The last user to
 * leave removes the entry.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace util {

std::string os_error_text(int error) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  std::string out = text != nullptr ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(error);
  out += ')';
  return out;
}

std::expected<void, int> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int error = errno;
  // Only ENOENT means a parent is missing; the recursion ends at an empty path or at a root, which
  // has no relative part. Example: for a/b/c with only a present, mkdir a/b/c fails with ENOENT,
  // a/b is created, then a/b/c.
  if (error == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    error = errno;
  }
  // Reached also on EEXIST or after losing a race with another creator: success only if a
  // directory now stands there, otherwise the last mkdir errno is returned.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(error);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string out;
  char buffer[16384];
  for (;;) {
    // An EINTR matches no branch below, so the loop simply reads again.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
  }
  ::close(fd);
  return out;
}

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& temp,
                                                 const std::filesystem::path& target, std::string_view bytes,
                                                 std::optional<mode_t> mode) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return std::unexpected(ReplaceFailure{ReplaceStep::Create, os_error_text(errno)});
  // open() applies the umask and keeps the mode of a file that already exists.
  if (mode && ::fchmod(fd, *mode) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(ReplaceFailure{ReplaceStep::Create, os_error_text(error)});
  }
  // Closes the descriptor on every write failure; the temporary file stays on disk.
  const auto fail_write = [fd](std::string error) {
    ::close(fd);
    return std::unexpected(ReplaceFailure{ReplaceStep::Write, std::move(error)});
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail_write("failed to write whole buffer");
    } else if (errno != EINTR) {
      return fail_write(os_error_text(errno));
    }
  }
  // Synced before the rename: otherwise a power cut can leave the target empty or torn.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(ReplaceFailure{ReplaceStep::Sync, os_error_text(error)});
    }
  }
  // EINTR from close counts as success: on Linux the descriptor is released even then.
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(ReplaceFailure{ReplaceStep::Sync, os_error_text(errno)});
  }
  // rename replaces the target in one step only within one file system, so temp must lie beside
  // target.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(ReplaceFailure{ReplaceStep::Rename, os_error_text(errno)});
  }
  return {};
}

// Owned by the registry through unique_ptr; a PathLock keeps only a raw pointer, which stays valid
// because users stays above zero while any PathLock of that key lives.
struct PathLock::Entry {
  std::mutex mutex;
  std::size_t users = 0;  // guarded by the registry's mutex
};

namespace {

struct PathLockRegistry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<PathLock::Entry>> entries;
};

PathLockRegistry& path_lock_registry() {
  static PathLockRegistry registry;
  return registry;
}

// Falls back in steps: weakly_canonical, then absolute plus lexical normalisation, then lexical
// normalisation alone, where two spellings of one file may yield different keys.
std::string canonical_key(const std::filesystem::path& file) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  if (ec) canonical = std::filesystem::absolute(file, ec).lexically_normal();
  if (ec) canonical = file.lexically_normal();
  return canonical.string();
}

}  // namespace

PathLock::PathLock(const std::filesystem::path& file) : key_(canonical_key(file)) {
  auto& registry = path_lock_registry();
  {
    std::lock_guard guard(registry.mutex);
    // operator[] inserts a null pointer for a new key, filled on the next line.
    auto& entry = registry.entries[key_];
    if (!entry) entry = std::make_unique<Entry>();
    ++entry->users;
    entry_ = entry.get();
  }
  // Taken after the registry mutex is released, so a thread waiting here stalls no other PathLock;
  // the users count taken above keeps the entry from being erased meanwhile.
  entry_->mutex.lock();
}

PathLock::~PathLock() {
  entry_->mutex.unlock();
  auto& registry = path_lock_registry();
  std::lock_guard guard(registry.mutex);
  // Unlocks first, then erases the entry only when no other PathLock counts on it, including ones
  // still waiting for its mutex.
  if (--entry_->users == 0) registry.entries.erase(key_);
}

}  // namespace util
