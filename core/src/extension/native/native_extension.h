#pragma once

// The thread of a native extension: loads its library, builds its host context and callback
// table, creates and starts the instance, feeds it scan requests, host events, page messages and
// the frames of its own devices, and on the way out stops it, releases everything it held and
// destroys it. Registered as the extension runtime of "native-c".

#include <expected>
#include <memory>
#include <string>

#include "extension/extension_manager.h"
#include "plugin/runtime/lists.h"
#include "resource/hid/hid.h"

namespace plugin::extension::native {

// The thread entry; never throws (an escaping failure is logged as "native extension thread
// panicked" and filed as a caught panic).
void run_native_extension_thread(ExtensionThreadContext context);

runtime::ExtensionRuntimeMetadata native_extension_runtime();
// Adds the runtime to the list; called once at program entry, before the lists are sealed.
std::expected<void, std::string> register_native_extension_runtime();

namespace test_seams {
// Called on the extension thread once per pass of the loop, before it waits; a test makes it throw
// to see the thread's catch-all. Null (the default) does nothing.
void set_loop_hook(void (*hook)());
// The HID layer that the HID tables of later starts use; null (the default) is the system's.
void set_hid_api(std::shared_ptr<hid::Api> api);
}  // namespace test_seams

}  // namespace plugin::extension::native
