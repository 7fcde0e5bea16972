/*
 * Tests RotatingFile, which appends lines to a stem-named .log file in a directory. When a line
 * would push a non-empty file past its byte limit, the file shifts the numbered archives up, moves
 * the active file to .1 and starts a fresh one. open creates missing directories and counts the
 * bytes already present, and size() tracks the active file's bytes from there. A failed reopen
 * during rotation leaves the object closed, and later appends retry the open without rotating
 * again.
 */
#include "logging/rotating_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using logging::detail::RotatingFile;
using logging::test::read_file;
using logging::test::TempDir;
using logging::test::write_file;

// 5 MiB, that is 5 × 1024 × 1024 bytes.
constexpr std::uint64_t five_mib = 5242880;

RotatingFile open_file(const fs::path& dir, std::uint64_t limit, std::uint64_t archives,
                       std::string_view stem = "core") {
  // Turns open's error result into an exception, so tests can use the file directly.
  auto file = RotatingFile::open(dir, stem, limit, archives);
  if (!file) throw std::runtime_error(file.error());
  return std::move(*file);
}

// A line of exactly `size` bytes, line feed included.
std::string line_of(std::size_t size, char fill = 'x') { return std::string(size - 1, fill) + '\n'; }

// Text that identifies archive n, so a shift from one number to the next can be checked by
// content.
std::string archive_text(std::uint64_t n) { return "archive " + std::to_string(n) + "\n"; }

TEST(LoggingRotatingFile, OpensInNewDirectoriesAndCountsExistingBytes) {
  TempDir tmp;
  const auto dir = tmp / "a/b/logs";
  // A chain of missing directories is created, and the new file starts empty.
  EXPECT_EQ(open_file(dir, five_mib, 10).size(), 0u);
  write_file(dir / "core.log", "123456789\n");
  const auto file = open_file(dir, five_mib, 10);
  // The ten bytes already on disk count toward the limit.
  EXPECT_EQ(file.size(), 10u);
  EXPECT_EQ(file.path(), dir / "core.log");
  EXPECT_EQ(file.directory(), dir);
}

TEST(LoggingRotatingFile, OpenFailureGivesTheSystemErrorText) {
  TempDir tmp;
  write_file(tmp / "occupied", "a file, not a directory");
  const auto file = RotatingFile::open(tmp / "occupied/logs", "core", five_mib, 10);
  ASSERT_FALSE(file.has_value());
  // The error is the system's message alone, without the path.
  EXPECT_EQ(file.error(), "Not a directory");
}

TEST(LoggingRotatingFile, ArchivePathsAreNumberedAfterTheFileName) {
  TempDir tmp;
  EXPECT_EQ(open_file(tmp.path(), five_mib, 10).archive_path(1), tmp / "core.log.1");
  EXPECT_EQ(open_file(tmp.path(), five_mib, 10, "service").archive_path(10), tmp / "service.log.10");
  // A file name that is not UTF-8 is replaced by the usual one.
  EXPECT_EQ(open_file(tmp.path(), five_mib, 10, "\xff").archive_path(3), tmp / "core.log.3");
}

// One boundary case: the active file's starting size, the length of the appended line, the byte
// limit and whether the append should rotate.
struct RotationCase {
  const char* name;
  std::uint64_t existing_bytes;
  std::size_t line_bytes;
  std::uint64_t limit;
  bool rotates;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class LoggingRotation : public testing::TestWithParam<RotationCase> {};

TEST_P(LoggingRotation, RotatesOnlyWhenANonEmptyFileWouldPassTheLimit) {
  const auto& c = GetParam();
  TempDir tmp;
  const auto active = tmp / "core.log";
  write_file(active, "old first line\n");
  // Resizing keeps the first line at the start of the file, so its archived copy can be
  // recognized.
  fs::resize_file(active, c.existing_bytes);  // sparse: cheap even at 5 MiB
  // All ten archive slots are filled, so a rotation must drop archive 10.
  for (std::uint64_t n = 1; n <= 10; ++n) write_file(tmp / ("core.log." + std::to_string(n)), archive_text(n));

  auto file = open_file(tmp.path(), c.limit, 10);
  const auto line = line_of(c.line_bytes);
  ASSERT_TRUE(file.append(line).has_value());

  if (c.rotates) {
    EXPECT_EQ(read_file(active), line);
    EXPECT_EQ(file.size(), c.line_bytes);
    EXPECT_EQ(fs::file_size(tmp / "core.log.1"), c.existing_bytes);
    EXPECT_TRUE(read_file(tmp / "core.log.1").starts_with("old first line"));
    for (std::uint64_t n = 2; n <= 10; ++n) {
      // After a rotation every archive has moved up one place, so .n now holds what .n-1 held.
      EXPECT_EQ(read_file(tmp / ("core.log." + std::to_string(n))), archive_text(n - 1)) << n;
    }
  } else {
    EXPECT_EQ(fs::file_size(active), c.existing_bytes + c.line_bytes);
    EXPECT_EQ(file.size(), c.existing_bytes + c.line_bytes);
    EXPECT_TRUE(read_file(active).ends_with(line));
    for (std::uint64_t n = 1; n <= 10; ++n) {
      EXPECT_EQ(read_file(tmp / ("core.log." + std::to_string(n))), archive_text(n)) << n;
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "core.log.11"));
}

// Worked numbers with the 5242880-byte limit: 5242870 + 20 = 5242890 passes it and rotates,
// 5242860 + 20 lands exactly on it and does not, and 5242861 + 20 is one byte over and rotates. An
// empty file takes a 100-byte line under a 50-byte limit, and a limit of 0 never rotates.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, LoggingRotation,
    testing::Values(RotationCase{"TenBytesLeftTwentyComing", 5242870, 20, five_mib, true},
                    RotationCase{"LineFillsTheFileExactly", 5242860, 20, five_mib, false},
                    RotationCase{"OneByteOver", 5242861, 20, five_mib, true},
                    RotationCase{"EmptyFileTakesAnOverlongLine", 0, 100, 50, false},
                    RotationCase{"LimitZeroNeverRotates", 5242870, 20, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggingRotatingFile, KeepsAtMostMaxArchivesNewestFirst) {
  TempDir tmp;
  auto file = open_file(tmp.path(), 10, 3);
  // Two 8-byte lines exceed the 10-byte limit, so every append after the first rotates. With three
  // archives, only the last four lines survive.
  for (char c = 'a'; c <= 'f'; ++c) ASSERT_TRUE(file.append(line_of(8, c)).has_value());
  EXPECT_EQ(read_file(tmp / "core.log"), line_of(8, 'f'));
  EXPECT_EQ(read_file(tmp / "core.log.1"), line_of(8, 'e'));
  EXPECT_EQ(read_file(tmp / "core.log.2"), line_of(8, 'd'));
  EXPECT_EQ(read_file(tmp / "core.log.3"), line_of(8, 'c'));
  EXPECT_FALSE(fs::exists(tmp / "core.log.4"));
}

TEST(LoggingRotatingFile, ShiftsAroundGapsInTheArchives) {
  TempDir tmp;
  write_file(tmp / "core.log", line_of(8, 'n'));
  write_file(tmp / "core.log.2", archive_text(2));
  auto file = open_file(tmp.path(), 10, 3);
  // With only .2 present, rotation moves .2 to .3, leaves .2 empty and makes the old active file
  // .1.
  ASSERT_TRUE(file.append(line_of(8)).has_value());
  EXPECT_EQ(read_file(tmp / "core.log.1"), line_of(8, 'n'));
  EXPECT_FALSE(fs::exists(tmp / "core.log.2"));
  EXPECT_EQ(read_file(tmp / "core.log.3"), archive_text(2));
}

TEST(LoggingRotatingFile, ZeroArchivesDeletesTheActiveFile) {
  TempDir tmp;
  auto file = open_file(tmp.path(), 10, 0);
  // With zero archives, a rotation deletes the active file instead of keeping it, so only one file
  // remains.
  ASSERT_TRUE(file.append(line_of(8, 'a')).has_value());
  ASSERT_TRUE(file.append(line_of(8, 'b')).has_value());
  EXPECT_EQ(read_file(tmp / "core.log"), line_of(8, 'b'));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(LoggingRotatingFile, OverlongLineIsWrittenWholeAndRotatedAwayByTheNextLine) {
  TempDir tmp;
  auto file = open_file(tmp.path(), 10, 10);
  // A line over the limit is written whole into the empty file, without rotating.
  ASSERT_TRUE(file.append(line_of(30, 'l')).has_value());
  EXPECT_EQ(read_file(tmp / "core.log"), line_of(30, 'l'));
  EXPECT_FALSE(fs::exists(tmp / "core.log.1"));
  // The next line finds a non-empty file already over the limit, so the long line is rotated into
  // .1.
  ASSERT_TRUE(file.append(line_of(5, 's')).has_value());
  EXPECT_EQ(read_file(tmp / "core.log.1"), line_of(30, 'l'));
  EXPECT_EQ(read_file(tmp / "core.log"), line_of(5, 's'));
}

TEST(LoggingRotatingFile, FailedReopenDropsLinesUntilTheFileCanBeOpenedAgain) {
  TempDir tmp;
  const auto dir = tmp / "logs";
  auto file = open_file(dir, 10, 2);
  ASSERT_TRUE(file.append(line_of(8, 'a')).has_value());
  fs::remove_all(dir);

  const auto rotated = file.append(line_of(8, 'b'));  // rotation cannot reopen
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error(), "No such file or directory");
  EXPECT_FALSE(file.is_open());
  // While the file is closed, each append fails with the same error and its line is dropped.
  EXPECT_EQ(file.append(line_of(8, 'c')).error(), "No such file or directory");

  fs::create_directory(dir);
  write_file(dir / "core.log.1", archive_text(1));
  // Once the directory exists again, the append reopens the file and writes the line into it.
  ASSERT_TRUE(file.append(line_of(8, 'd')).has_value());
  EXPECT_EQ(read_file(dir / "core.log"), line_of(8, 'd'));
  // Retrying the open does not rotate again: the archive stays where it was.
  EXPECT_EQ(read_file(dir / "core.log.1"), archive_text(1));
  EXPECT_FALSE(fs::exists(dir / "core.log.2"));
}

TEST(LoggingRotatingFile, StaysOpenBetweenRotations) {
  TempDir tmp;
  // A limit of 0 means no rotation, so the same handle stays in use.
  auto file = open_file(tmp.path(), 0, 10);
  ASSERT_TRUE(file.append(line_of(8, 'a')).has_value());
  // The open file keeps receiving lines even after its name is gone.
  fs::rename(tmp / "core.log", tmp / "moved.log");
  ASSERT_TRUE(file.append(line_of(8, 'b')).has_value());
  // Writes go to the open handle rather than by name, so both lines end up under the new name.
  EXPECT_EQ(read_file(tmp / "moved.log"), line_of(8, 'a') + line_of(8, 'b'));
  EXPECT_FALSE(fs::exists(tmp / "core.log"));
}

}  // namespace
