/*
 * Checks that legacy-layout migration survives interruption. The first test wraps the real OS
 * flusher in a recorder that logs each file and directory flush with its inode. It then requires
 * every published profile file and directory to be flushed before the marker's side file, with
 * directories flushed bottom-up, and the marker and its directory flushed last. The second test
 * measures an undisturbed prepare run in a child process. It then kills 200 such runs at random
 * instants and requires a following run to leave the legacy layout and both profiles sound.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "profile/app_paths.h"
#include "profile/durability.h"
#include "profile/fingerprint.h"
#include "profile/marker.h"
#include "profile/migration.h"
#include "profile_tree.h"
#include "kit/files.h"

namespace {

using profile_test::fs::path;
namespace fs = profile_test::fs;

// Records every flush, in order, and flushes for real.
class RecordingDurability final : public profile::MigrationDurability {
 public:
  // One recorded flush. The inode is captured at flush time, so a file flushed under a temporary
  // name can still be matched to the entry it becomes after it is linked into place.
  struct Event {
    bool directory;
    path where;
    ino_t inode;
  };

  // The descriptor is stat'ed before the real flush so the event carries the inode of the open
  // file, not of whatever the path names later.
  std::expected<void, std::string> sync_file(int fd, const path& where) override {
    struct stat st {};
    ::fstat(fd, &st);
    events.push_back({false, where, st.st_ino});
    return os.sync_file(fd, where);
  }
  std::expected<void, std::string> sync_directory(const path& dir) override {
    events.push_back({true, dir, profile_test::inode_of(dir)});
    return os.sync_directory(dir);
  }

  std::vector<Event> events;
  // The real flusher does the work and supplies the result, so the migration behaves exactly as it
  // would without recording.
  profile::OsMigrationDurability os;
};

TEST(Durability, EverythingPublishedIsFlushedBeforeTheMarker) {
  test_support::TempDir dir;
  const path shared = dir / "config";
  profile_test::write_legacy_layout(shared);
  RecordingDurability durability;
  ASSERT_EQ(profile::migrate_legacy_layout_with_durability(shared, durability), profile::MigrationOutcome::Migrated);

  // The marker's side file is flushed before it is linked into place; everything else before that.
  const auto& events = durability.events;
  // Linking keeps the inode, so the final marker's inode identifies the earlier flush of its side
  // file.
  const auto marker_inode = profile_test::inode_of(shared / "profiles" / "profile-split-v1.json");
  // events.size() means "not found"; the ASSERT_LT below turns that into a failure.
  std::size_t marker_write = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i].directory && events[i].inode == marker_inode) {
      marker_write = i;
      break;
    }
  }
  ASSERT_LT(marker_write, events.size());
  // rfind(prefix, 0) == 0 is a starts-with check on the flushed name.
  EXPECT_EQ(events[marker_write].where.filename().string().rfind(".profile-split-v1.json.tmp-", 0), 0u);

  // try_emplace keeps each inode's first flush, while the directory map is overwritten on each
  // flush and so keeps the last one before the marker.
  std::map<ino_t, std::size_t> file_synced;  // inode → first flush
  std::map<path, std::size_t> dir_synced;    // directory → last flush before the marker
  for (std::size_t i = 0; i < marker_write; ++i) {
    if (events[i].directory) {
      dir_synced[events[i].where] = i;
    } else {
      file_synced.try_emplace(events[i].inode, i);
    }
  }
  for (const char* root : {"advanced", "simple"}) {
    const path profile_root = shared / "profiles" / root;
    ASSERT_TRUE(dir_synced.contains(profile_root)) << profile_root;
    // symlink_status does not follow links, so a link inside a profile is neither a regular file
    // nor a directory and is not checked.
    for (auto it = fs::recursive_directory_iterator(profile_root); it != fs::recursive_directory_iterator(); ++it) {
      const auto status = it->symlink_status();
      SCOPED_TRACE(it->path().string());
      if (fs::is_regular_file(status)) {
        EXPECT_TRUE(file_synced.contains(profile_test::inode_of(it->path())));
      } else if (fs::is_directory(status)) {
        ASSERT_TRUE(dir_synced.contains(it->path()));
        // Bottom-up: a directory after every one of its subdirectories.
        EXPECT_GT(dir_synced[it->path().parent_path()], dir_synced[it->path()]);
      }
    }
  }
  // The iterator only visits entries below each profile root, so the ordering up through
  // "profiles" and the shared root is checked by hand.
  EXPECT_GT(dir_synced.at(shared / "profiles"), dir_synced.at(shared / "profiles" / "advanced"));
  EXPECT_GT(dir_synced.at(shared / "profiles"), dir_synced.at(shared / "profiles" / "simple"));
  EXPECT_GT(dir_synced.at(shared), dir_synced.at(shared / "profiles"));

  // After the link: the marker itself, then its directory.
  ASSERT_GE(events.size(), marker_write + 3);
  const auto& after = events[marker_write + 1];
  EXPECT_FALSE(after.directory);
  EXPECT_EQ(after.where, shared / "profiles" / "profile-split-v1.json");
  EXPECT_TRUE(events.back().directory);
  EXPECT_EQ(events.back().where, shared / "profiles");
}

// The legacy layout and the two profiles must be complete and consistent after a run that was
// killed at any instant, once a later run has finished.
void expect_sound_layout(const path& shared, const profile_test::Snapshot& legacy) {
  // The legacy entries must match the snapshot taken before any run.
  EXPECT_EQ(profile_test::snapshot(shared, true), legacy);
  ASSERT_TRUE(profile::validate_profile_structure(shared).has_value());
  auto marker = profile::read_and_validate_marker(shared / "profiles" / "profile-split-v1.json");
  // The outer layer is a successful read and the inner one is a marker being present; both are
  // needed.
  ASSERT_TRUE(marker.has_value() && marker->has_value());
  // The fingerprint stored in the marker must still match the current legacy entries.
  EXPECT_TRUE(profile::ensure_legacy_baseline_unchanged(shared, **marker).has_value());
  EXPECT_EQ(test_support::read_file(shared / "profiles" / "advanced" / "core.json"),
            test_support::read_file(shared / "core.json"));
  EXPECT_EQ(profile_test::snapshot(shared / "profiles" / "simple" / "devices"),
            profile_test::snapshot(shared / "devices"));
  EXPECT_EQ(profile_test::snapshot(shared / "profiles" / "advanced" / "layouts"),
            profile_test::snapshot(shared / "layouts"));
}

// The child exits with _exit and status 0 or 1, so it runs no atexit handlers or test-framework
// teardown copied from the parent.
pid_t start_prepare(const path& shared) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto prepared = profile::AppPaths::prepare(shared, profile::RuntimeProfile::Advanced);
    ::_exit(prepared ? 0 : 1);
  }
  return pid;
}

// Flushes cost nothing on a memory file system; a kill is no power cut, so they do not matter here.
path memory_temp_dir() {
  std::error_code ec;
  // Uses /dev/shm only when it is a writable directory; otherwise it falls back to the system temp
  // directory.
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

TEST(Durability, PrepareKilledAtAnyInstantIsFinishedByTheNextRun) {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer.
  std::string pattern = (memory_temp_dir() / "corvane-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The destructor removes the whole tree even when an ASSERT returns from the test early.
  struct Remove {
    path where;
    ~Remove() { fs::remove_all(where); }
  } dir{pattern};
  // How long one undisturbed run takes here.
  std::int64_t run_us = 0;
  // The longest of three runs is kept as the run time, so a slow run widens the range of kill
  // instants rather than narrowing it.
  for (int i = 0; i < 3; ++i) {
    const path shared = dir.where / ("measure" + std::to_string(i));
    profile_test::write_legacy_layout(shared);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start_prepare(shared);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    run_us = std::max<std::int64_t>(
        run_us, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  }

  // Seeded with the process id, so separate test processes draw different instants.
  std::mt19937 random(::getpid());
  // Instants span 0 to 120% of a run. For example, run_us 5000 gives 0 to 6000 µs, so some kills
  // land after the child has finished.
  std::uniform_int_distribution<std::int64_t> instant(0, run_us + run_us / 5);
  constexpr int runs = 200;
  int killed = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    const path shared = dir.where / ("run" + std::to_string(run));
    profile_test::write_legacy_layout(shared);
    const auto legacy = profile_test::snapshot(shared);
    const pid_t pid = start_prepare(shared);
    ::usleep(static_cast<useconds_t>(instant(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that finished before the kill exits normally and is not counted.
    if (WIFSIGNALED(status)) ++killed;

    // This run has to complete whatever the killed run left behind, from nothing done to fully
    // done.
    const auto prepared = profile::AppPaths::prepare(shared, profile::RuntimeProfile::Advanced);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    expect_sound_layout(shared, legacy);
    // Each run's tree is removed immediately, which keeps 200 copies from accumulating in the
    // memory file system.
    fs::remove_all(shared);
  }
  // Fails if every instant fell after its run, which would mean no interruption was exercised.
  EXPECT_GT(killed, 0);  // the instants reach into the runs
}

}  // namespace
