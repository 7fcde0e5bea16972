#pragma once

// The active log file and its numbered archives.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace logging::detail {

class RotatingFile {
 public:
  // Creates `directory` with its missing parents, opens "<file_stem>.log" in it for appending
  // (creating it) and takes its current size. The error is the system's error text.
  static std::expected<RotatingFile, std::string> open(std::filesystem::path directory,
                                                       std::string_view file_stem,
                                                       std::uint64_t limit,
                                                       std::uint64_t archives);

  RotatingFile(RotatingFile&& other) noexcept;
  RotatingFile& operator=(RotatingFile&& other) noexcept;
  ~RotatingFile();

  // Appends one whole line. When a limit is set and the line would take a non-empty file past
  // it, the file is rotated first; a file closed by an earlier failure is opened again. The error
  // is the system's error text, and the line is then lost.
  std::expected<void, std::string> append(std::string_view line);

  // "<directory>/<file name>.<n>"; archive 1 is the newest.
  std::filesystem::path archive_path(std::uint64_t n) const;

  const std::filesystem::path& directory() const noexcept { return directory_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t size() const noexcept { return size_; }
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  RotatingFile(std::filesystem::path directory, std::string_view file_stem, std::uint64_t limit,
               std::uint64_t archives);

  // Opens the active file for appending, creating it; gives its size.
  std::expected<std::uint64_t, std::string> open_file();
  std::expected<void, std::string> rotate();
  void close() noexcept;

  std::filesystem::path directory_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes in the active file, kept by counting what is written
  std::uint64_t limit_;     // 0: no rotation
  std::uint64_t archives_;
};

}  // namespace logging::detail
