#pragma once

// The child processes of one extension, by handle. Each child runs in a process group of its own
// with its standard streams on the null device and no other descriptor of the service; killing
// it signals the whole group, so nothing it started outlives it, and then reaps it.
//
// The table has no lock of its own: the extension runtime keeps it behind the extension's lock.
// Handles count from 1 and are never reused; dropping the table kills every child still in it.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugin::extension {

class ProcessHandles {
 public:
  ProcessHandles() = default;
  ~ProcessHandles() { kill_all(); }
  ProcessHandles(const ProcessHandles&) = delete;
  ProcessHandles& operator=(const ProcessHandles&) = delete;

  // Starts the program (a name without "/" is looked up on PATH) with the arguments as they are,
  // no shell involved. `hidden` has no meaning here. A failed start takes no handle number.
  std::expected<std::uint64_t, std::string> spawn(const std::string& executable, const std::vector<std::string>& args,
                                                   bool hidden, const std::optional<std::string>& working_dir);
  // Whether the child still runs; an exited child stays in the table (and answers false).
  std::expected<bool, std::string> is_alive(std::uint64_t handle);
  // Removes the child, kills its process group and reaps it.
  std::expected<void, std::string> kill(std::uint64_t handle);
  // The same for every child; the numbering goes on.
  void kill_all();

 private:
  struct Child {
    pid_t pid = -1;
    bool reaped = false;
  };

  static void end(Child& child);

  std::map<std::uint64_t, Child> children_;
  std::uint64_t next_handle_ = 1;
};

}  // namespace plugin::extension
