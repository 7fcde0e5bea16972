/*
 * Turns each runtime command into a short log label by visiting the variant. A Shortcut label
 * embeds its action's name from shortcut::action_name.
 */
#include "runtime/command.h"

#include <fmt/format.h>

#include "shortcut/shortcut_runtime.h"

namespace runtime {

std::string describe(const RuntimeCommand& command) {
  struct Describe {
    std::string operator()(const OpenUi&) const { return "open_ui"; }
    std::string operator()(const Shortcut& shortcut) const {
      return fmt::format("shortcut({})", shortcut::action_name(shortcut.action));
    }
    std::string operator()(const Shutdown&) const { return "shutdown"; }
  };
  return std::visit(Describe{}, command);
}

}  // namespace runtime
