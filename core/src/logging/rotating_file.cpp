#include "logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "logging/text.h"
#include "util/try.h"
#include "util/utf8.h"

namespace logging::detail {
namespace {

std::string error_text(int error) { return std::system_category().message(error); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

RotatingFile::RotatingFile(std::filesystem::path directory, std::string_view file_stem,
                           std::uint64_t limit, std::uint64_t archives)
    : directory_(std::move(directory)),
      path_(directory_ / (std::string(file_stem) + ".log")),
      limit_(limit),
      archives_(archives) {}

std::expected<RotatingFile, std::string> RotatingFile::open(std::filesystem::path directory,
                                                            std::string_view file_stem,
                                                            std::uint64_t limit,
                                                            std::uint64_t archives) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);  // mode 0777 less the umask
  if (error) return std::unexpected(error.message());
  RotatingFile file(std::move(directory), file_stem, limit, archives);
  file.size_ = TRY(file.open_file());
  return file;
}

RotatingFile::RotatingFile(RotatingFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      limit_(other.limit_),
      archives_(other.archives_) {}

RotatingFile& RotatingFile::operator=(RotatingFile&& other) noexcept {
  if (this != &other) {
    close();
    directory_ = std::move(other.directory_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    limit_ = other.limit_;
    archives_ = other.archives_;
  }
  return *this;
}

RotatingFile::~RotatingFile() { close(); }

void RotatingFile::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<std::uint64_t, std::string> RotatingFile::open_file() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error_text(error));
  }
  close();
  fd_ = fd;
  return static_cast<std::uint64_t>(info.st_size);
}

std::filesystem::path RotatingFile::archive_path(std::uint64_t n) const {
  std::string name = path_.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) name = "core.log";
  return directory_ / (name + "." + std::to_string(n));
}

std::expected<void, std::string> RotatingFile::rotate() {
  close();
  // Every step may fail (a file that is not there, a rename refused) without stopping the rest:
  // the worst outcome is an older file left where it was.
  std::error_code ignored;
  if (archives_ == 0) {
    std::filesystem::remove(path_, ignored);
  } else {
    std::filesystem::remove(archive_path(archives_), ignored);
    for (std::uint64_t k = archives_; k >= 2; --k) {
      std::filesystem::rename(archive_path(k - 1), archive_path(k), ignored);
    }
    std::filesystem::rename(path_, archive_path(1), ignored);
  }
  // Count from zero even if the old content could not be moved away (retrying a failing rotation
  // on every line gains nothing), and even if the file cannot be opened now: the next line then
  // only tries to open it again instead of shifting the archives once more.
  size_ = 0;
  TRY(open_file());
  return {};
}

std::expected<void, std::string> RotatingFile::append(std::string_view line) {
  if (limit_ != 0 && size_ != 0 && saturating_add(size_, line.size()) > limit_) {
    TRY(rotate());
  } else if (fd_ < 0) {
    size_ = TRY(open_file());
  }
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = n < 0 ? error_text(errno) : "failed to write whole buffer";
      size_ = saturating_add(size_, written);  // what did reach the file still counts
      return std::unexpected(std::move(error));
    }
    written += static_cast<std::size_t>(n);
  }
  size_ = saturating_add(size_, written);
  return {};
}

}  // namespace logging::detail
