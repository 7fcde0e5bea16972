/*
 * Provides the hotkey facility on an X11 desktop, loading libX11, and libXi when available, at run
 * time. Each facility owns a thread with its own display connection. That thread does all the X
 * work: it grabs and ungrabs keys on the root window and turns key events into pressed and
 * released calls on the handler. Callers on other threads reach the thread through a task queue
 * plus an eventfd that wakes its poll, and they block until a oneshot carries the result back. X
 * errors are caught per connection by a wire-to-error hook into a thread-local slot, so each grab
 * can be checked by syncing.
 */
#include "shortcut/x11_facility.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"
#include "util/atomic_file.h"
#include "util/channel.h"

// X headers last: they define macros (Status, Bool, None, ...) that clash with names above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace shortcut {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::shortcut::x11";

// Xlib's per-display error conversion hook; its last argument is the wire error, unused here.
using WireToErrorHook = Bool (*)(Display*, XErrorEvent*, void*);

// The functions used, looked up once per process. The libraries stay loaded for its lifetime.
struct XLibrary {
  // Each pointer has the exact type of the Xlib function it stands for, so calls through it
  // type-check against the real prototype.
  decltype(&::XOpenDisplay) open_display = nullptr;
  decltype(&::XCloseDisplay) close_display = nullptr;
  decltype(&::XDefaultRootWindow) default_root_window = nullptr;
  decltype(&::XConnectionNumber) connection_number = nullptr;
  decltype(&::XKeysymToKeycode) keysym_to_keycode = nullptr;
  decltype(&::XGrabKey) grab_key = nullptr;
  decltype(&::XUngrabKey) ungrab_key = nullptr;
  decltype(&::XSync) sync = nullptr;
  decltype(&::XPending) pending = nullptr;
  decltype(&::XNextEvent) next_event = nullptr;
  decltype(&::XGetModifierMapping) get_modifier_mapping = nullptr;
  decltype(&::XFreeModifiermap) free_modifiermap = nullptr;
  decltype(&::XRefreshKeyboardMapping) refresh_keyboard_mapping = nullptr;
  decltype(&::XkbSetDetectableAutoRepeat) set_detectable_auto_repeat = nullptr;
  decltype(&::XQueryExtension) query_extension = nullptr;
  decltype(&::XGetEventData) get_event_data = nullptr;
  decltype(&::XFreeEventData) free_event_data = nullptr;
  // This is declared by hand because the hook type has an extra argument; it is called once for
  // each error code on the connection.
  WireToErrorHook (*set_wire_to_error)(Display*, int, WireToErrorHook) = nullptr;
  decltype(&::XSetIOErrorExitHandler) set_io_error_exit_handler = nullptr;  // newer libX11 only
  // libXi, for raw key releases; optional.
  decltype(&::XIQueryVersion) xi_query_version = nullptr;
  decltype(&::XISelectEvents) xi_select_events = nullptr;
};

// dlsym returns a void pointer, so the cast to the target function pointer type is needed here.
template <class F>
bool load_symbol(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

std::expected<const XLibrary*, std::string> x_library() {
  // A function-local static is initialised once per process, even with concurrent callers, so
  // every facility shares one lookup and a load failure is remembered.
  static const std::expected<XLibrary, std::string> loaded = []() -> std::expected<XLibrary, std::string> {
    // RTLD_LOCAL keeps the X symbols out of the global namespace of other libraries loaded later.
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return std::unexpected(fmt::format("cannot load libX11: {}", dlerror()));
    XLibrary lib;
    // The && chain stops at the first missing symbol, so dlerror below describes that symbol.
    const bool complete =
        load_symbol(x11, "XOpenDisplay", lib.open_display) && load_symbol(x11, "XCloseDisplay", lib.close_display) &&
        load_symbol(x11, "XDefaultRootWindow", lib.default_root_window) &&
        load_symbol(x11, "XConnectionNumber", lib.connection_number) &&
        load_symbol(x11, "XKeysymToKeycode", lib.keysym_to_keycode) && load_symbol(x11, "XGrabKey", lib.grab_key) &&
        load_symbol(x11, "XUngrabKey", lib.ungrab_key) && load_symbol(x11, "XSync", lib.sync) &&
        load_symbol(x11, "XPending", lib.pending) && load_symbol(x11, "XNextEvent", lib.next_event) &&
        load_symbol(x11, "XGetModifierMapping", lib.get_modifier_mapping) &&
        load_symbol(x11, "XFreeModifiermap", lib.free_modifiermap) &&
        load_symbol(x11, "XRefreshKeyboardMapping", lib.refresh_keyboard_mapping) &&
        load_symbol(x11, "XkbSetDetectableAutoRepeat", lib.set_detectable_auto_repeat) &&
        load_symbol(x11, "XQueryExtension", lib.query_extension) &&
        load_symbol(x11, "XGetEventData", lib.get_event_data) &&
        load_symbol(x11, "XFreeEventData", lib.free_event_data) &&
        load_symbol(x11, "XESetWireToError", lib.set_wire_to_error);
    if (!complete) return std::unexpected(fmt::format("libX11 lacks a needed function: {}", dlerror()));
    (void)load_symbol(x11, "XSetIOErrorExitHandler", lib.set_io_error_exit_handler);
    // libXi is all or nothing: if either function is missing, both are cleared, and
    // select_raw_key_releases then skips raw releases.
    if (void* xi = dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL); xi != nullptr) {
      if (!load_symbol(xi, "XIQueryVersion", lib.xi_query_version) ||
          !load_symbol(xi, "XISelectEvents", lib.xi_select_events)) {
        lib.xi_query_version = nullptr;
        lib.xi_select_events = nullptr;
      }
    }
    return lib;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  // The pointer targets the static, which lives for the rest of the process.
  return &*loaded;
}

// The letter, digit, F-key and keypad-digit runs are contiguous both in Key and in the X keysyms,
// so an offset suffices. For example, KeyC is 2 places after KeyA and maps to XK_a + 2, which is
// XK_c, the lowercase keysym.
KeySym keysym_of(Key key) {
  const auto k = static_cast<int>(key);
  if (key >= Key::KeyA && key <= Key::KeyZ) return XK_a + (k - static_cast<int>(Key::KeyA));
  if (key >= Key::Digit0 && key <= Key::Digit9) return XK_0 + (k - static_cast<int>(Key::Digit0));
  if (key >= Key::F1 && key <= Key::F24) return XK_F1 + (k - static_cast<int>(Key::F1));
  if (key >= Key::Numpad0 && key <= Key::Numpad9) return XK_KP_0 + (k - static_cast<int>(Key::Numpad0));
  switch (key) {
    case Key::ArrowUp: return XK_Up;
    case Key::ArrowDown: return XK_Down;
    case Key::ArrowLeft: return XK_Left;
    case Key::ArrowRight: return XK_Right;
    case Key::Tab: return XK_Tab;
    case Key::End: return XK_End;
    case Key::Home: return XK_Home;
    case Key::Escape: return XK_Escape;
    case Key::Enter: return XK_Return;
    case Key::Space: return XK_space;
    case Key::Pause: return XK_Pause;
    case Key::Delete: return XK_Delete;
    case Key::Insert: return XK_Insert;
    case Key::PageUp: return XK_Page_Up;
    case Key::PageDown: return XK_Page_Down;
    case Key::CapsLock: return XK_Caps_Lock;
    case Key::ScrollLock: return XK_Scroll_Lock;
    case Key::NumLock: return XK_Num_Lock;
    case Key::PrintScreen: return XK_Print;
    case Key::Backspace: return XK_BackSpace;
    case Key::Backquote: return XK_grave;
    case Key::Backslash: return XK_backslash;
    case Key::BracketLeft: return XK_bracketleft;
    case Key::BracketRight: return XK_bracketright;
    case Key::Comma: return XK_comma;
    case Key::Equal: return XK_equal;
    case Key::Minus: return XK_minus;
    case Key::Period: return XK_period;
    case Key::Quote: return XK_apostrophe;
    case Key::Semicolon: return XK_semicolon;
    case Key::Slash: return XK_slash;
    case Key::NumpadAdd: return XK_KP_Add;
    case Key::NumpadEnter: return XK_KP_Enter;
    case Key::NumpadEqual: return XK_KP_Equal;
    case Key::NumpadDecimal: return XK_KP_Decimal;
    case Key::NumpadDivide: return XK_KP_Divide;
    case Key::NumpadMultiply: return XK_KP_Multiply;
    case Key::NumpadSubtract: return XK_KP_Subtract;
    case Key::AudioVolumeUp: return XF86XK_AudioRaiseVolume;
    case Key::AudioVolumeDown: return XF86XK_AudioLowerVolume;
    case Key::AudioVolumeMute: return XF86XK_AudioMute;
    case Key::MediaPlay: return XF86XK_AudioPlay;
    case Key::MediaPause: return XF86XK_AudioPause;
    case Key::MediaPlayPause: return XF86XK_AudioPlay;
    case Key::MediaStop: return XF86XK_AudioStop;
    case Key::MediaTrackNext: return XF86XK_AudioNext;
    case Key::MediaTrackPrevious: return XF86XK_AudioPrev;
    // NoSymbol makes grab_all report the key as absent on this keyboard.
    default: return NoSymbol;
  }
}

// These are the only modifier bits compared when a press is matched; Lock and the Num Lock bit are
// masked out.
constexpr unsigned int COMBINATION_MASK = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// The Alt and Super flags map to Mod1 and Mod4. For example, Control plus Alt plus Shift gives
// ControlMask | Mod1Mask | ShiftMask.
unsigned int x_modifiers(std::uint8_t modifiers) {
  unsigned int mask = 0;
  if ((modifiers & MOD_CONTROL) != 0) mask |= ControlMask;
  if ((modifiers & MOD_ALT) != 0) mask |= Mod1Mask;
  if ((modifiers & MOD_SHIFT) != 0) mask |= ShiftMask;
  if ((modifiers & MOD_SUPER) != 0) mask |= Mod4Mask;
  return mask;
}

// The first X error seen on the facility's connection since it was last cleared. Errors are
// caught per connection (never through the process-wide handler, which the GUI toolkit owns)
// and only on the facility's thread, so a thread-local slot is enough.
struct ErrorSlot {
  bool seen = false;
  unsigned char code = 0;
  unsigned char request = 0;
  bool connection_lost = false;
};
// This is set by run on the facility's thread and cleared before the display closes, so hooks
// firing on other threads record nothing.
thread_local ErrorSlot* current_errors = nullptr;

// Only the first error is kept; later ones are dropped until the slot is reset.
Bool record_error(Display*, XErrorEvent* error, void*) {
  if (current_errors != nullptr && !current_errors->seen) {
    current_errors->seen = true;
    current_errors->code = error->error_code;
    current_errors->request = error->request_code;
  }
  return False;  // handled: nothing else sees it
}

// The IO error exit hook only marks the slot; loop notices the flag and stops using the
// connection.
void connection_lost(Display*, void* data) { static_cast<ErrorSlot*>(data)->connection_lost = true; }

class X11Facility final : public HotKeyFacility {
 public:
  // This blocks until the thread has opened the display, so a bad display name fails creation
  // instead of surfacing at the first registration.
  static std::expected<std::unique_ptr<HotKeyFacility>, std::string> create(HotKeyHandler handler,
                                                                           std::string display_name) {
    auto lib = x_library();
    if (!lib) return std::unexpected(lib.error());
    // An empty name falls back to $DISPLAY, and an unset or empty variable is an error.
    if (display_name.empty()) {
      const char* env = std::getenv("DISPLAY");
      if (env == nullptr || *env == '\0') return std::unexpected(std::string("no X11 display (DISPLAY is not set)"));
      display_name = env;
    }
    // The eventfd lets other threads wake the facility thread's poll; it is nonblocking, so
    // draining it in loop never stalls.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::unexpected(fmt::format("eventfd failed: {}", util::os_error_text(errno)));
    // The facility is built before its thread starts, so the thread can be handed a stable pointer
    // to it; the unique_ptr keeps that pointer valid until the destructor joins.
    std::unique_ptr<X11Facility> facility(
        new X11Facility(**lib, std::move(handler), wake, util::channel::unbounded<Task>()));
    auto [opened_tx, opened_rx] = util::channel::oneshot<std::expected<void, std::string>>();
    try {
      facility->thread_ = std::thread([self = facility.get(), name = std::move(display_name),
                                       opened = std::move(opened_tx)]() mutable { self->run(name, std::move(opened)); });
    } catch (const std::system_error& e) {
      return std::unexpected(fmt::format("cannot start the hotkey thread: {}", e.what()));
    }
    // A failed receive means run returned without sending, which is reported as the thread having
    // ended.
    auto opened = opened_rx.recv();
    if (!opened || !*opened) {
      // The thread has already returned after a failed open, so join does not wait.
      facility->thread_.join();
      return std::unexpected(opened ? opened->error() : std::string("hotkey thread ended"));
    }
    return std::unique_ptr<HotKeyFacility>(std::move(facility));
  }

  ~X11Facility() override {
    { auto closing = std::move(tasks_tx_); }  // the thread ends once the task queue is closed
    wake();
    // The eventfd is closed only after the join, because the thread polls it until it ends.
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
  }

  // The keys are copied into the task, which owns them while it waits in the queue.
  std::expected<void, std::string> register_all(std::span<const HotKey> keys) override {
    std::vector<HotKey> copy(keys.begin(), keys.end());
    return on_thread([this, copy = std::move(copy)] { return grab_all(copy); });
  }

  std::expected<void, std::string> unregister_all(std::span<const HotKey> keys) override {
    std::vector<HotKey> copy(keys.begin(), keys.end());
    return on_thread([this, copy = std::move(copy)] { return ungrab_all(copy); });
  }

 private:
  using Result = std::expected<void, std::string>;
  using Task = std::function<void()>;

  X11Facility(const XLibrary& lib, HotKeyHandler handler, int wake_fd,
              std::pair<util::channel::Sender<Task>, util::channel::Receiver<Task>> tasks)
      : lib_(lib),
        handler_(std::move(handler)),
        wake_fd_(wake_fd),
        tasks_tx_(std::move(tasks.first)),
        tasks_rx_(std::move(tasks.second)) {}

  // Writing 1 adds to the eventfd counter; several wakes before one read collapse into a single
  // wake.
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Runs `work` on the facility's thread and waits for its result.
  Result on_thread(std::function<Result()> work) {
    // std::function needs a copyable callable, so the reply sender is held through a shared_ptr to
    // keep the lambda copyable.
    auto [reply_tx, reply_rx] = util::channel::oneshot<Result>();
    auto task = [work = std::move(work), reply = std::make_shared<util::channel::OneshotSender<Result>>(
                                             std::move(reply_tx))]() mutable { (void)std::move(*reply).send(work()); };
    // Sending fails only once the sending end has gone away.
    if (!tasks_tx_.send(std::move(task))) return std::unexpected(std::string("the hotkey thread has ended"));
    wake();
    // The receive fails when the task is dropped unrun, as drain_tasks_until_closed does, because
    // dropping it drops the reply sender.
    auto result = reply_rx.recv();
    if (!result) return std::unexpected(std::string("the X11 connection was lost"));
    return std::move(*result);
  }

  void run(const std::string& display_name, util::channel::OneshotSender<Result> opened) {
    logging::set_thread_name("global-hotkeys");
    // The slot must be set before any X call, so that errors during setup are caught by
    // record_error.
    current_errors = &errors_;
    display_ = lib_.open_display(display_name.c_str());
    if (display_ == nullptr) {
      (void)std::move(opened).send(std::unexpected(fmt::format("cannot open X11 display `{}`", display_name)));
      return;
    }
    // X error codes fit in one byte, so this installs the hook for every error code the connection
    // can report.
    for (int code = 1; code < 256; ++code) lib_.set_wire_to_error(display_, code, record_error);
    // Where libX11 lacks this function, a lost connection is left to Xlib's default handling.
    if (lib_.set_io_error_exit_handler != nullptr) lib_.set_io_error_exit_handler(display_, connection_lost, &errors_);
    root_ = lib_.default_root_window(display_);
    Bool supported = False;
    // Detectable auto-repeat suppresses synthetic releases while a key is held; whether the server
    // supports it is not checked.
    lib_.set_detectable_auto_repeat(display_, True, &supported);
    select_raw_key_releases();
    read_lock_masks();
    // The sync flushes setup requests and collects their errors, which are then discarded so they
    // are not blamed on the first grab.
    lib_.sync(display_, False);
    errors_ = {};
    (void)std::move(opened).send({});

    // loop returns on shutdown, on a poll error or after a lost connection; closing the display
    // then drops this client's grabs.
    loop();

    current_errors = nullptr;
    lib_.close_display(display_);  // releases every grab
  }

  // Raw releases reach this client even when its grab was taken over by another client while the
  // key was down, so a held combination is never left marked as pressed.
  void select_raw_key_releases() {
    int opcode = 0;
    int event = 0;
    int error = 0;
    // Without libXi or the extension on the server, xi_opcode_ stays -1, and handle never matches
    // a GenericEvent.
    if (lib_.xi_select_events == nullptr ||
        !lib_.query_extension(display_, "XInputExtension", &opcode, &event, &error)) {
      return;
    }
    // 2.2 is the version asked for; the server answers with the version it supports, and raw
    // events need at least 2.1.
    int major = 2;
    int minor = 2;
    if (lib_.xi_query_version(display_, &major, &minor) != Success || (major == 2 && minor < 1)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    // The opcode is stored only if the selection succeeded, so GenericEvents from elsewhere are
    // not read as raw releases.
    if (lib_.xi_select_events(display_, root_, &mask, 1) == Success) xi_opcode_ = opcode;
  }

  void read_lock_masks() {
    // Mod2Mask is the fallback when the map or the Num Lock keycode cannot be found.
    num_lock_mask_ = Mod2Mask;
    XModifierKeymap* map = lib_.get_modifier_mapping(display_);
    if (map == nullptr) return;
    const KeyCode num_lock = lib_.keysym_to_keycode(display_, XK_Num_Lock);
    // The modifier map has eight rows of max_keypermod keycodes each, in the order Shift, Lock,
    // Control, Mod1 to Mod5. Finding Num_Lock in row 4 gives 1 << 4, which is Mod2Mask.
    for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        if (map->modifiermap[modifier * map->max_keypermod + i] == num_lock) num_lock_mask_ = 1u << modifier;
      }
    }
    lib_.free_modifiermap(map);
  }

  // A grab matches only its exact modifier state, so each combination is grabbed four times to
  // fire with Caps Lock, Num Lock, both or neither.
  std::vector<unsigned int> lock_variants() const {
    return {0, LockMask, num_lock_mask_, LockMask | num_lock_mask_};
  }

  // Makes the server answer everything sent so far; the first error since the last check, if any.
  std::optional<std::string> sync_errors(const HotKey& key) {
    // XSync waits until the server has processed every request, so any error from the grabs has
    // reached record_error before the slot is read.
    lib_.sync(display_, False);
    if (errors_.connection_lost) return std::string("the X11 connection was lost");
    if (!errors_.seen) return std::nullopt;
    const ErrorSlot error = std::exchange(errors_, ErrorSlot{});
    // BadAccess is the error X returns when another client already holds the grab.
    if (error.code == BadAccess) return fmt::format("{} is already grabbed by another program", key.text());
    return fmt::format("X error {} (request {}) while grabbing {}", error.code, error.request, key.text());
  }

  Result grab_all(const std::vector<HotKey>& keys) {
    // The slot is cleared so that only errors caused by this call are reported.
    errors_ = {};
    std::vector<HotKey> done;
    for (const HotKey& key : keys) {
      const KeySym sym = keysym_of(key.key);
      // A keycode of 0 means the keysym is on no key of the current keyboard map.
      const KeyCode code = sym == NoSymbol ? 0 : lib_.keysym_to_keycode(display_, sym);
      std::optional<std::string> failure;
      if (code == 0) {
        failure = fmt::format("{} has no key on this keyboard", key.text());
      } else {
        const unsigned int mods = x_modifiers(key.modifiers);
        // Example: Control+Alt+Shift+F9 sends four grabs of the F9 keycode, with
        // ControlMask|Mod1Mask|ShiftMask ORed with 0, LockMask, the Num Lock mask, and both.
        for (const unsigned int variant : lock_variants()) {
          lib_.grab_key(display_, code, mods | variant, root_, False, GrabModeAsync, GrabModeAsync);
        }
        failure = sync_errors(key);
      }
      if (failure) {
        // Released alongside the keys grabbed earlier in this call, so a failed call leaves
        // nothing of its own grabbed.
        done.push_back(key);  // a failed grab may have claimed some of its variants
        (void)ungrab_all(done);
        return std::unexpected(std::move(*failure));
      }
      // The entry is keyed without lock bits, matching how handle masks the event state.
      grabs_[{code, x_modifiers(key.modifiers)}] = key.id();
      done.push_back(key);
    }
    return {};
  }

  Result ungrab_all(const std::vector<HotKey>& keys) {
    errors_ = {};
    for (const HotKey& key : keys) {
      const KeySym sym = keysym_of(key.key);
      const KeyCode code = sym == NoSymbol ? 0 : lib_.keysym_to_keycode(display_, sym);
      // Keys with no keycode were never grabbed, so there is nothing to release for them.
      if (code == 0) continue;
      const unsigned int mods = x_modifiers(key.modifiers);
      for (const unsigned int variant : lock_variants()) lib_.ungrab_key(display_, code, mods | variant, root_);
      grabs_.erase({code, mods});
      // Held-key entries for the released id are dropped silently, so no Released is reported for
      // a combination after it is released.
      std::erase_if(down_, [&](const auto& entry) { return entry.second == key.id(); });
    }
    lib_.sync(display_, False);
    if (errors_.connection_lost) return std::unexpected(std::string("the X11 connection was lost"));
    if (std::exchange(errors_, ErrorSlot{}).seen) return std::unexpected(std::string("X error while releasing keys"));
    return {};
  }

  void loop() {
    while (true) {
      // Xlib may already have read events into its queue, where poll cannot see them, so the queue
      // is emptied before each poll.
      while (!errors_.connection_lost && lib_.pending(display_) > 0) {
        XEvent event;
        lib_.next_event(display_, &event);
        handle(event);
      }
      if (errors_.connection_lost) {
        logging::warn(LOG_TARGET, "lost the X11 connection; global shortcuts stop working");
        drain_tasks_until_closed();
        return;
      }
      // The thread sleeps with no timeout until the X socket or the eventfd is readable.
      pollfd fds[2] = {{lib_.connection_number(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // An interrupted poll simply loops again; any other poll error ends the thread.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        while (true) {
          auto task = tasks_rx_.try_recv();
          if (!task) {
            // Disconnected means the destructor dropped the sender; returning lets run close the
            // display.
            if (task.error() == util::channel::TryRecvError::Disconnected) return;
            break;
          }
          (*task)();
        }
      }
    }
  }

  // After the connection is gone, requests are answered with an error until the facility closes.
  void drain_tasks_until_closed() {
    // recv returns an error once the sender is gone, which ends the drain when the facility is
    // destroyed.
    while (auto task = tasks_rx_.recv()) {
      (void)task;  // dropping the task drops its reply: the caller sees the connection as lost
    }
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case KeyPress: {
        // Lock bits are masked out of the event state, so a press with Num Lock or Caps Lock on
        // still finds the grab entry.
        const auto found = grabs_.find({static_cast<KeyCode>(event.xkey.keycode), event.xkey.state & COMBINATION_MASK});
        if (found == grabs_.end()) return;
        // With detectable auto-repeat a held key repeats presses only: report the first.
        if (!down_.emplace(static_cast<KeyCode>(event.xkey.keycode), found->second).second) return;
        // The handler runs on this thread, so the X loop waits while it runs.
        if (handler_) handler_(found->second, HotKeyState::Pressed);
        return;
      }
      case KeyRelease:
        release(static_cast<KeyCode>(event.xkey.keycode));
        return;
      case MappingNotify:
        // Refreshing Xlib's cached keyboard map keeps later keysym-to-keycode lookups current.
        lib_.refresh_keyboard_mapping(&event.xmapping);
        return;
      case GenericEvent:
        // Cookie data must be fetched before use and freed afterwards; events from other
        // extensions or without data are ignored.
        if (event.xcookie.extension == xi_opcode_ && lib_.get_event_data(display_, &event.xcookie)) {
          if (event.xcookie.evtype == XI_RawKeyRelease) {
            // A raw release and a core release can both arrive for the same key; release reports
            // only the first, since the second finds nothing in down_.
            release(static_cast<KeyCode>(static_cast<const XIRawEvent*>(event.xcookie.data)->detail));
          }
          lib_.free_event_data(display_, &event.xcookie);
        }
        return;
      default:
        return;
    }
  }

  // Releases are matched by keycode alone, so a change of modifiers while the key is held still
  // ends the press.
  void release(KeyCode code) {
    const auto found = down_.find(code);
    if (found == down_.end()) return;
    const std::uint32_t id = found->second;
    down_.erase(found);
    if (handler_) handler_(id, HotKeyState::Released);
  }

  // This refers to the process-wide XLibrary static, which outlives every facility.
  const XLibrary& lib_;
  HotKeyHandler handler_;
  int wake_fd_;
  std::thread thread_;
  util::channel::Sender<Task> tasks_tx_;
  util::channel::Receiver<Task> tasks_rx_;  // read on the facility's thread

  // Facility thread only.
  Display* display_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = -1;
  unsigned int num_lock_mask_ = Mod2Mask;
  ErrorSlot errors_;
  // The modifiers here are the combination's bits only, never the lock variants.
  std::map<std::pair<KeyCode, unsigned int>, std::uint32_t> grabs_;  // (key code, modifiers) to id
  std::map<KeyCode, std::uint32_t> down_;                             // grabbed keys held down now
};

}  // namespace

// An empty display name means $DISPLAY is used.
std::expected<std::unique_ptr<HotKeyFacility>, std::string> create_x11_facility(HotKeyHandler handler,
                                                                                 std::string display_name) {
  return X11Facility::create(std::move(handler), std::move(display_name));
}

HotKeyFacilityFactory x11_facility_factory(std::string display_name) {
  // The name is captured by value, so every facility this factory creates connects to the same
  // display.
  return [display_name = std::move(display_name)](HotKeyHandler handler) {
    return create_x11_facility(std::move(handler), display_name);
  };
}

}  // namespace shortcut
