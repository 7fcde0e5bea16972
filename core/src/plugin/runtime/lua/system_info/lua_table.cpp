/*
 * Builds the Lua table form of the system report. to_lua_table fetches the shared report and runs
 * push_report inside lua::protect, so a memory error while creating tables unwinds only to that
 * call. push_report creates one root table and fills it section by section (os, motherboard, bios,
 * cpu, a gpu list and ram with a module list). Every helper writes into whatever table sits just
 * below the value it pushes, so each section must stay on top until it is stored.
 */
#include "plugin/runtime/lua/system_info/lua_table.h"

#include <lua.hpp>

#include "plugin/runtime/lua/state.h"
#include "resource/system_info/system_info.h"

namespace system_info {
namespace {

// Everything below runs inside a protected call and may raise: no locals with destructors.

void set_text(lua_State* L, const char* key, const std::string& value) {
  // Pushing with the length keeps embedded zero bytes; the table being filled must be at -1 before
  // the push, which puts it at -2 here.
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

void set_number(lua_State* L, const char* key, std::uint64_t value) {
  // Counts are stored as Lua integers through a plain cast of the 64-bit value.
  lua_pushinteger(L, static_cast<lua_Integer>(value));
  lua_setfield(L, -2, key);
}

void push_report(lua_State* L, const SystemInfo& info) {
  // The record-size hints only preallocate: six root sections, then one hint per section matching
  // its field count.
  lua_createtable(L, 0, 6);

  lua_createtable(L, 0, 5);
  set_text(L, "platform", info.os.platform);
  set_text(L, "version", info.os.version);
  set_text(L, "build", info.os.build);
  set_text(L, "arch", info.os.arch);
  set_text(L, "hostname", info.os.hostname);
  // lua_setfield pops the section, leaving the root on top for the next one.
  lua_setfield(L, -2, "os");

  lua_createtable(L, 0, 4);
  set_text(L, "manufacturer", info.motherboard.manufacturer);
  set_text(L, "model", info.motherboard.model);
  set_text(L, "product", info.motherboard.product);
  set_text(L, "serial_number", info.motherboard.serial_number);
  lua_setfield(L, -2, "motherboard");

  lua_createtable(L, 0, 3);
  set_text(L, "vendor", info.bios.vendor);
  set_text(L, "version", info.bios.version);
  set_text(L, "date", info.bios.date);
  lua_setfield(L, -2, "bios");

  lua_createtable(L, 0, 6);
  set_text(L, "name", info.cpu.name);
  set_text(L, "manufacturer", info.cpu.manufacturer);
  set_number(L, "cores", info.cpu.cores);
  set_number(L, "threads", info.cpu.threads);
  set_number(L, "base_clock_mhz", info.cpu.base_clock_mhz);
  set_text(L, "architecture", info.cpu.architecture);
  lua_setfield(L, -2, "cpu");

  // The array part is presized to the GPU count.
  lua_createtable(L, static_cast<int>(info.gpu.size()), 0);
  for (std::size_t i = 0; i < info.gpu.size(); ++i) {
    const GpuInfo& gpu = info.gpu[i];
    lua_createtable(L, 0, 4);
    set_text(L, "name", gpu.name);
    set_text(L, "manufacturer", gpu.manufacturer);
    set_text(L, "driver_version", gpu.driver_version);
    set_number(L, "vram_mb", gpu.vram_mb);
    // Lists are 1-based in Lua: gpu[0] is stored at [1]; rawseti pops the element so the list is
    // back on top.
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "gpu");

  lua_createtable(L, 0, 2);
  set_number(L, "total_memory_mb", info.ram.total_memory_mb);
  // total_memory_mb is written into the ram table before the modules list is pushed above it.
  lua_createtable(L, static_cast<int>(info.ram.modules.size()), 0);
  for (std::size_t i = 0; i < info.ram.modules.size(); ++i) {
    const RamModuleInfo& module = info.ram.modules[i];
    lua_createtable(L, 0, 5);
    set_text(L, "manufacturer", module.manufacturer);
    set_text(L, "part_number", module.part_number);
    set_number(L, "capacity_mb", module.capacity_mb);
    set_number(L, "speed_mhz", module.speed_mhz);
    set_text(L, "form_factor", module.form_factor);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  // The modules list goes into ram (-2), then ram into the root.
  lua_setfield(L, -2, "modules");
  lua_setfield(L, -2, "ram");
}

}  // namespace

std::expected<void, std::string> to_lua_table(lua_State* state) {
  // The shared_ptr keeps the report alive for the whole protected call, and the callback captures
  // only the raw pointer.
  const std::shared_ptr<const SystemInfo> report = get();
  const SystemInfo* info = report.get();
  // No arguments and one result: on success the root table is left on the stack.
  return lua::protect(state, 0, 1, [info](lua_State* L) noexcept {
    push_report(L, *info);
    return 1;
  });
}

}  // namespace system_info
