#pragma once

// Program entry's one call that fills the runtime lists: every effect, controller and extension
// runtime module registers here, then the lists are sealed. It sits above the extension runtimes,
// which stand on the manager, while the effect and controller runtimes stand below it.

namespace plugin {

// Calls every runtime module's registration function, then seals the lists. Program entry calls
// it first, before anything reads the lists; nothing registers after it. Later calls do nothing.
void register_plugin_runtimes();

}  // namespace plugin
