#pragma once

// The tray: the GUI event loop on the program's main thread (GTK on the GLib default main context),
// the tray icon with its four-item menu, and the global-shortcut runtime, which must live on this
// thread. Menu choices become runtime commands; the runtime's stop notice ends the process.

#include <memory>
#include <string>

#include "runtime/command.h"
#include "shortcut/shortcut_controller.h"
#include "util/channel.h"

namespace tray {

// Runs the loop on the calling thread, which must be the program's main thread. It returns only
// when the loop could not start (no graphical display, no indicator library, a bridge thread that
// would not start), with the reason; otherwise the process ends inside the loop: with status 0 once
// the runtime has stopped (or "quit" found it gone), with status 1 when the tray icon could not be
// created.
std::string run(util::channel::Sender<runtime::RuntimeCommand> commands,
                util::channel::Receiver<runtime::RuntimeLifecycleEvent> lifecycle,
                std::shared_ptr<shortcut::ShortcutController> shortcuts,
                util::channel::Receiver<shortcut::ShortcutRuntimeRequest> shortcut_requests);

}  // namespace tray
