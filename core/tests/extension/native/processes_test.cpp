/*
 * Exercises a native extension's process methods, spawn_process, is_process_alive and
 * kill_process, through a host whose manifest grants "process" and whose handle tables hold only a
 * process table. The spawn cases show the key fallbacks, the order in which arguments are checked,
 * and the exact arguments and directory a recording program saw. Handles start at 1 and only
 * successful spawns use up a number. The tests also cover the permission gate, a missing table, a
 * poisoned table lock, and, through the C fixture, how stopping the extension ends its children
 * and grandchildren without leaving zombies.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "kit/child_processes.h"
#include "kit/eventually.h"
#include "kit/fake_program.h"
#include "kit/files.h"

namespace plugin::extension::native {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::test_support::eventually;
using test_support::call_line;
using test_support::error_line;
using test_support::failure;
using test_support::make_host;
using test_support::Services;

// A fresh handle table for each host, so handle numbers start again at 1; the label names the lock
// in its error texts.
SharedProcessHandles process_table() {
  return std::make_shared<util::Synchronized<ProcessHandles>>("extension process handles");
}

class NativeProcesses : public ::testing::Test {
 protected:
  // Every host here holds the "process" permission and only the process slot of its handle tables;
  // "dir" is a real directory for the working-directory cases.
  NativeProcesses() {
    fs::create_directories(work.path() / "dir");
    host = make_host("ext.native", services, {"process"}, {}, HandleTables{nullptr, nullptr, process_table(), nullptr});
  }
  ~NativeProcesses() override { services.profile.release_devices(); }

  // Through the JSON text, as a call brings them: 1 is then an unsigned number, as in a call.
  json call(const std::string& method, const json& args) {
    auto result = host->call_json(method, json::parse(args.dump()));
    // A failed call becomes an object with an "error" field, so success and failure compare
    // against one JSON value, the shape the tests build with failure(...).
    return result ? *result : json{{"error", result.error()}};
  }
  bool exits(std::uint64_t handle) {
    // Polls until the handle reports not alive; an invalid handle returns an error object instead
    // and never matches, so that case ends in false once the wait runs out.
    return eventually([&] { return call("is_process_alive", {{"handle", handle}}) == json{{"alive", false}}; });
  }

  // Canonical, like `here` in the spawn test, so it compares equal to the directory the recording
  // program reports.
  fs::path dir() const { return fs::canonical(work.path() / "dir"); }

  // Records each run's arguments and working directory; cleared before each case so a run list
  // holds one start at most.
  kit::FakeProgram program{"corvane-record"};
  ::test_support::TempDir work;
  Services services;
  std::unique_ptr<NativeExtensionHost> host;
};

TEST_F(NativeProcesses, SpawnReadsItsKeysAndRunsExactlyTheCommandAskedFor) {
  const fs::path here = fs::canonical(fs::current_path());
  const std::string dir_text = (work.path() / "dir").string();
  const std::string missing = (work.path() / "missing").string();
  struct Case {
    json args;
    // A start: the arguments and directory the program saw; otherwise the error.
    std::optional<kit::FakeProgram::Run> run;
    std::string error;
  };
  // Each argument reaches the program verbatim, as in "$HOME", "" and "x\ny", so no shell is
  // involved. A command with a space is one program name and is never split. A missing working
  // directory is reported only after the arguments pass.
  const std::vector<Case> cases = {
      {{{"executable", "corvane-record"}}, kit::FakeProgram::Run{{}, here}, ""},
      {{{"path", "corvane-record"}, {"args", {"a b", "$HOME", "", "x\ny"}}},
       kit::FakeProgram::Run{{"a b", "$HOME", "", "x\ny"}, here},
       ""},
      // "executable" counts only as a string; then "path".
      {{{"executable", 5}, {"path", "corvane-record"}}, kit::FakeProgram::Run{{}, here}, ""},
      {{{"executable", "corvane-record"}, {"path", "corvane-none"}}, kit::FakeProgram::Run{{}, here}, ""},
      {{{"executable", "corvane-record"}, {"args", nullptr}}, kit::FakeProgram::Run{{}, here}, ""},
      {{{"executable", "corvane-record"}, {"args", json::array()}}, kit::FakeProgram::Run{{}, here}, ""},
      {{{"executable", "corvane-record"}, {"working_dir", dir_text}}, kit::FakeProgram::Run{{}, dir()}, ""},
      {{{"executable", "corvane-record"}, {"cwd", dir_text}}, kit::FakeProgram::Run{{}, dir()}, ""},
      // A present "working_dir" decides alone, and only a string is a directory.
      {{{"executable", "corvane-record"}, {"working_dir", 5}, {"cwd", dir_text}}, kit::FakeProgram::Run{{}, here}, ""},
      {{{"executable", "corvane-record"}, {"working_dir", nullptr}, {"cwd", dir_text}}, kit::FakeProgram::Run{{}, here},
       ""},
      {{{"executable", "corvane-record"}, {"hidden", true}}, kit::FakeProgram::Run{{}, here}, ""},
      {{{"executable", "corvane-record"}, {"hidden", "yes"}}, kit::FakeProgram::Run{{}, here}, ""},
      // Arguments that cannot all be passed start nothing.
      {{{"executable", "corvane-record"}, {"args", "a"}}, std::nullopt, "missing array field 'args'"},
      {{{"executable", "corvane-record"}, {"args", {{"0", "a"}}}}, std::nullopt, "missing array field 'args'"},
      {{{"executable", "corvane-record"}, {"args", 1}}, std::nullopt, "missing array field 'args'"},
      {{{"executable", "corvane-record"}, {"args", {"a", 2}}}, std::nullopt, "field 'args' must contain only strings"},
      {{{"executable", "corvane-record"}, {"args", {"a", nullptr}}}, std::nullopt,
       "field 'args' must contain only strings"},
      {{{"executable", "corvane-record"}, {"args", json::array({json::array({"a"})})}}, std::nullopt, "field 'args' must contain only strings"},
      {{{"executable", "corvane-record"}, {"args", json::array({std::string("a\0b", 3)})}}, std::nullopt,
       "Failed to spawn process 'corvane-record': an argument holds a NUL byte"},
      // The command comes first, the arguments next, the directory when starting.
      {{{"args", json::array({"a"})}}, std::nullopt, "missing string field 'path'"},
      {{{"args", 5}, {"executable", 5}}, std::nullopt, "missing string field 'path'"},
      {{{"path", 7}}, std::nullopt, "missing string field 'path'"},
      {json::object(), std::nullopt, "missing string field 'path'"},
      {nullptr, std::nullopt, "missing string field 'path'"},
      {json::array({"corvane-record"}), std::nullopt, "missing string field 'path'"},
      {{{"executable", "corvane-record"}, {"args", 5}, {"working_dir", missing}}, std::nullopt,
       "missing array field 'args'"},
      {{{"executable", "corvane-record"}, {"working_dir", missing}}, std::nullopt,
       "Working directory does not exist: " + missing},
      {{{"executable", "corvane-record --flag"}}, std::nullopt,
       "Failed to spawn process 'corvane-record --flag': No such file or directory (os error 2)"},
  };
  // Handles count up from 1 in this fresh table, and only a case that starts something moves the
  // count on.
  std::uint64_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    program.clear();
    const json reply = call("spawn_process", c.args);
    if (!c.run) {
      EXPECT_EQ(reply, failure(c.error));
      continue;
    }
    ASSERT_EQ(reply, (json{{"handle", next}}));
    // Waiting for the exit first means the recorded run is complete before it is compared.
    ASSERT_TRUE(exits(next));
    ++next;
    EXPECT_EQ(program.runs(), std::vector<kit::FakeProgram::Run>{*c.run});
  }
  // The failures started nothing.
  program.clear();
  // "true" is not the recording program, so the empty call list shows no failing case started it.
  // The handle equal to `next` shows that failures used up no handle number.
  EXPECT_EQ(call("spawn_process", {{"executable", "true"}}), (json{{"handle", next}}));
  EXPECT_TRUE(program.calls().empty());
}

TEST_F(NativeProcesses, AliveKillAndTheHandleReader) {
  // A snapshot of the existing children, so the new sleep process can be picked out after the
  // spawn.
  const kit::ChildrenBefore earlier;
  ASSERT_EQ(call("spawn_process", {{"executable", "sleep"}, {"args", json::array({"30"})}}), (json{{"handle", 1}}));
  const auto sleeper = earlier.newest();
  ASSERT_TRUE(sleeper.has_value());
  // In a group of its own, holding the null device as its standard streams and nothing else.
  EXPECT_EQ(::getpgid(*sleeper), *sleeper);
  EXPECT_TRUE(kit::holds_only_null_streams(*sleeper));
  EXPECT_EQ(call("is_process_alive", {{"handle", 1}}), (json{{"alive", true}}));
  EXPECT_EQ(call("kill_process", {{"handle", 1}}), json(nullptr));
  // After kill the child is gone and reaped, and its handle is removed, so both methods then call
  // it invalid.
  EXPECT_FALSE(kit::process_stat(*sleeper).has_value());
  EXPECT_EQ(call("is_process_alive", {{"handle", 1}}), failure("Invalid process handle 1"));
  EXPECT_EQ(call("kill_process", {{"handle", 1}}), failure("Invalid process handle 1"));

  // A process that has already exited still reports alive false. One kill of it succeeds and frees
  // the handle, and a second kill is refused.
  ASSERT_EQ(call("spawn_process", {{"executable", "true"}}), (json{{"handle", 2}}));
  ASSERT_TRUE(exits(2));
  EXPECT_EQ(call("is_process_alive", {{"handle", 2}}), (json{{"alive", false}}));
  EXPECT_EQ(call("kill_process", {{"handle", 2}}), json(nullptr));
  EXPECT_EQ(call("kill_process", {{"handle", 2}}), failure("Invalid process handle 2"));
  // Every exited or killed child has been waited for, so none remains a zombie.
  EXPECT_TRUE(kit::zombie_children().empty());

  for (const char* method : {"is_process_alive", "kill_process"}) {
    SCOPED_TRACE(method);
    // 0 and the largest 64-bit value are well-formed numbers but name no handle. Negative,
    // fractional, string, null, absent or non-object input all count as a missing number.
    EXPECT_EQ(call(method, {{"handle", 0}}), failure("Invalid process handle 0"));
    EXPECT_EQ(call(method, {{"handle", 18446744073709551615u}}), failure("Invalid process handle 18446744073709551615"));
    for (const json& args : {json{{"handle", -1}}, json{{"handle", 1.0}}, json{{"handle", "1"}}, json{{"handle", nullptr}},
                             json::object(), json(nullptr)}) {
      EXPECT_EQ(call(method, args), failure("missing numeric field 'handle'")) << args.dump();
    }
  }
  // Handle 3 follows 1 and 2 even though both were removed: numbers are not reused, and the
  // refused calls used none.
  EXPECT_EQ(call("spawn_process", {{"executable", "true"}}), (json{{"handle", 3}}));
}

TEST_F(NativeProcesses, TheTableAndItsLockAreCheckedInTheirPlaces) {
  // Permission held, no table: refused before any argument is read.
  Services bare;
  auto without = make_host("ext.bare", bare, {"process"});
  for (const char* method : {"spawn_process", "is_process_alive", "kill_process"}) {
    // With the permission held but no process table, each method is refused on an empty object
    // before any argument is read.
    EXPECT_EQ(without->call_json(method, json::object()).error(), "process handles unavailable") << method;
  }
  bare.profile.release_devices();

  // A broken lock: spawn reads its command first; the others meet the lock before the handle.
  (void)host->tables.process->with_lock([](ProcessHandles&) -> int { throw std::runtime_error("fault"); });
  const std::string poisoned = "process handles mutex poisoned";
  // Spawn checks its command and arguments before taking the lock, so only a well-formed spawn
  // reaches the poisoned-lock error.
  EXPECT_EQ(call("spawn_process", json::object()), failure("missing string field 'path'"));
  EXPECT_EQ(call("spawn_process", {{"executable", "true"}, {"args", 1}}), failure("missing array field 'args'"));
  EXPECT_EQ(call("spawn_process", {{"executable", "true"}}), failure(poisoned));
  // The lock is met before the handle is read: an empty object gets the lock error, not "missing
  // numeric field 'handle'".
  EXPECT_EQ(call("is_process_alive", json::object()), failure(poisoned));
  EXPECT_EQ(call("kill_process", {{"handle", 1}}), failure(poisoned));
}

TEST(NativeProcessGate, EveryMethodIsRefusedWithoutThePermissionWhateverItsArguments) {
  Services services;
  // The gate reads the manifest's list, not the tables.
  auto host = make_host("ext.native", services, {"network", "hardware:hid", "Process", "process "}, {},
                        HandleTables{nullptr, nullptr, process_table(), nullptr});
  const std::vector<json> arguments = {nullptr, json::object(), {{"executable", "true"}}, {{"handle", 1}},
                                       json::array({1}), "process"};
  for (const char* method : {"spawn_process", "is_process_alive", "kill_process"}) {
    for (const auto& args : arguments) {
      // The refusal comes before any argument reading, so every argument shape, even a non-object,
      // gets the same error.
      const auto result = host->call_json(method, args);
      ASSERT_FALSE(result.has_value()) << method << " " << args.dump();
      EXPECT_EQ(result.error(), "missing permission 'process'") << method << " " << args.dump();
    }
  }
  services.profile.release_devices();
}

// The ids of the child and of its background child, once the file holds both.
std::optional<std::vector<pid_t>> read_pids(const fs::path& file) { return kit::read_pids(file, 2); }

TEST(NativeProcessExtension, CallsThroughTheCallbackAndTheStopEndsEveryChildAndGrandchild) {
  ::test_support::ExtensionFixtureRoot root;
  Services services;
  ::test_support::TempDir work;
  const fs::path pids_file = work.path() / "pids";
  // The child writes its own id and its background child's once both run; the file appears whole.
  const json family = {{"executable", "sh"},
                       {"args", {"-c", "sleep 60 & echo $$ $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; wait",
                                 pids_file.string()}}};
  const json sleeper = {{"executable", "sleep"}, {"args", json::array({"60"})}};
  const json mixed = {{"executable", "sleep"}, {"args", {"60", 7}}};
  const kit::ChildrenBefore earlier;
  const std::string id = "ext.children";
  // At start the fixture makes five calls in order. Two spawns get handles 1 and 2, and the third
  // is refused for its number argument without taking a handle. The alive check asks about handle
  // 2, and the kill of handle 3 fails because no third handle exists.
  test_support::ExtensionThread thread(root.add(id,
                                                {"start call spawn_process 256 " + family.dump(),
                                                 "start call spawn_process 256 " + sleeper.dump(),
                                                 "start call spawn_process 256 " + mixed.dump(),
                                                 "start call is_process_alive 256 {\"handle\":2}",
                                                 "start call kill_process 256 {\"handle\":3}"},
                                                {.permissions = {"process"}}),
                                       services);
  // The kill error is the last of the five replies, so once it is written all five calls have run.
  ASSERT_TRUE(test_support::wrote(root, id, error_line("kill_process", "Invalid process handle 3")));
  ASSERT_TRUE(eventually([&] { return read_pids(pids_file).has_value(); }));
  const auto pids = *read_pids(pids_file);
  // Only the shell and the sleep are direct children; the shell's background sleep is a
  // grandchild.
  const std::vector<pid_t> children = earlier.started();
  EXPECT_EQ(children.size(), 2u);
  thread.stop();

  const auto out = root.out(id);
  // Calls are reported after the "start" line, so the five replies are read from just after it.
  const auto start = std::find(out.begin(), out.end(), "start");
  ASSERT_NE(start, out.end());
  EXPECT_EQ(std::vector<std::string>(start + 1, start + 6),
            (std::vector<std::string>{call_line("spawn_process", 0, R"({"handle":1})"),
                                      call_line("spawn_process", 0, R"({"handle":2})"),
                                      error_line("spawn_process", "field 'args' must contain only strings"),
                                      call_line("is_process_alive", 0, R"({"alive":true})"),
                                      error_line("kill_process", "Invalid process handle 3")}));
  for (const pid_t pid : children) EXPECT_FALSE(kit::process_stat(pid).has_value()) << pid;
  // The grandchild is not this process's child and cannot be reaped here, so the test waits for it
  // to end instead of checking it once.
  EXPECT_TRUE(eventually([&] { return kit::process_ended(pids[1]); })) << pids[1];
  EXPECT_TRUE(kit::zombie_children().empty());
  services.profile.release_devices();
}

TEST(NativeProcessExtension, WithoutThePermissionTheCallbackRefuses) {
  ::test_support::ExtensionFixtureRoot root;
  Services services;
  const std::string id = "ext.no_process";
  test_support::ExtensionThread thread(
      root.add(id, {"start call spawn_process 256 {\"executable\":\"true\"}", "start call kill_process 256 -"},
               {.permissions = {"network", "hardware:hid"}}),
      services);
  // The kill refusal is the last line the fixture writes, so once it appears the spawn's refusal
  // has been written too.
  EXPECT_TRUE(test_support::wrote(root, id, error_line("kill_process", "missing permission 'process'")));
  thread.stop();
  const auto out = root.out(id);
  EXPECT_NE(std::find(out.begin(), out.end(), error_line("spawn_process", "missing permission 'process'")),
            out.end());
  services.profile.release_devices();
}

}  // namespace
}  // namespace plugin::extension::native
