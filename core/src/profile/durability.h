#pragma once

// How the migration flushes what it publishes to disk. Behind an interface so that tests can see
// which files and directories were flushed, and in which order.

#include <expected>
#include <filesystem>
#include <string>

namespace profile {

class MigrationDurability {
 public:
  virtual ~MigrationDurability() = default;

  // Flushes an open file's data and metadata; `path` only names it in the error text
  // "Failed to sync migrated file '<path>': <error>".
  virtual std::expected<void, std::string> sync_file(int fd, const std::filesystem::path& path) = 0;
  // Opens the directory read-only and flushes it, so that the entries created in it survive a
  // power cut.
  virtual std::expected<void, std::string> sync_directory(const std::filesystem::path& dir) = 0;
};

// fsync(2) on files and on directories.
class OsMigrationDurability final : public MigrationDurability {
 public:
  std::expected<void, std::string> sync_file(int fd, const std::filesystem::path& path) override;
  std::expected<void, std::string> sync_directory(const std::filesystem::path& dir) override;
};

}  // namespace profile
