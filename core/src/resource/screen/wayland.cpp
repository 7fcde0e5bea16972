/*
 * Captures Wayland outputs through the wlr screen-copy protocol into a shared-memory buffer and
 * lists the outputs it sees. open_state connects, binds the output, wl_shm and screen-copy manager
 * globals from the registry, and runs two round trips so that output modes and names are known.
 * WaylandPlatform keeps that State behind a mutex, reopens it lazily in state_locked and drops it
 * in forget_broken_locked once the connection reports an error. A grab handles the waiting events
 * first, asks for a frame of the chosen output, waits for the buffer description, copies into a
 * reusable ShmBuffer and returns a view of its mapped memory. Each blocking wait goes through
 * dispatch_until, bounded by the exchange limit.
 */
#include "resource/screen/wayland.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "util/deadline.h"

namespace screen {

namespace {

// The wlr screen-copy protocol is not packaged with the Wayland headers, so its interface tables
// are written out here: messages in opcode order, a type for every object argument.
extern const wl_interface screencopy_frame_interface;

// One entry per signature argument: a type for the new frame and for the output, none for the
// integers.
const wl_interface* capture_output_types[] = {&screencopy_frame_interface, nullptr, &wl_output_interface};
const wl_interface* capture_output_region_types[] = {
    &screencopy_frame_interface, nullptr, &wl_output_interface, nullptr, nullptr, nullptr, nullptr};
const wl_interface* buffer_types[] = {&wl_buffer_interface};
// Shared by messages without object arguments. It has at least as many entries as the longest such
// argument list, which is four.
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Kept in opcode order, so capture_output is opcode 0 and destroy is opcode 2, matching the
// constants below.
const wl_message screencopy_manager_requests[] = {
    {"capture_output", "nio", capture_output_types},
    {"capture_output_region", "nioiiii", capture_output_region_types},
    {"destroy", "", no_types},
};
// Version 3 is the highest the client binds; on_global takes the lower of it and the version the
// compositor advertises.
const wl_interface screencopy_manager_interface = {"zwlr_screencopy_manager_v1", 3, 3, screencopy_manager_requests,
                                                   0, nullptr};

const wl_message screencopy_frame_requests[] = {
    {"copy", "o", buffer_types},
    {"destroy", "", no_types},
    {"copy_with_damage", "2o", buffer_types},
};
// A leading digit in a signature is the version that added the message. So damage and
// copy_with_damage need version 2, and linux_dmabuf and buffer_done need version 3.
const wl_message screencopy_frame_events[] = {
    {"buffer", "uuuu", no_types},    {"flags", "u", no_types},        {"ready", "uuu", no_types},
    {"failed", "", no_types},        {"damage", "2uuuu", no_types},   {"linux_dmabuf", "3uuu", no_types},
    {"buffer_done", "3", no_types},
};
const wl_interface screencopy_frame_interface = {"zwlr_screencopy_frame_v1", 3, 3, screencopy_frame_requests,
                                                 7, screencopy_frame_events};

// The opcodes index the request tables above; FRAME_FLAG_Y_INVERT is the bit tested in the flags
// event.
constexpr std::uint32_t MANAGER_CAPTURE_OUTPUT = 0;
constexpr std::uint32_t MANAGER_DESTROY = 2;
constexpr std::uint32_t FRAME_COPY = 0;
constexpr std::uint32_t FRAME_DESTROY = 1;
constexpr std::uint32_t FRAME_FLAG_Y_INVERT = 1;
// From this version the compositor lists every buffer kind and ends the list with buffer_done.
constexpr std::uint32_t BUFFER_DONE_SINCE = 3;

// Mirrors screencopy_frame_events entry for entry, because libwayland calls a listener's function
// pointers by event opcode.
struct ScreencopyFrameListener {
  void (*buffer)(void*, wl_proxy*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
                 std::uint32_t stride);
  void (*flags)(void*, wl_proxy*, std::uint32_t flags);
  void (*ready)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t);
  void (*failed)(void*, wl_proxy*);
  void (*damage)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
  void (*linux_dmabuf)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t);
  void (*buffer_done)(void*, wl_proxy*);
};

// Shared-memory formats we read, with the byte order they have in memory (little-endian words).
std::optional<PixelOrder> order_of(std::uint32_t format) {
  // For example, XRGB8888 is a little-endian 32-bit word with blue in its lowest byte, so memory
  // reads B, G, R, X. Other formats give nullopt, and the buffer event ignores them.
  switch (format) {
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XRGB8888:
      return PixelOrder::Bgrx;
    case WL_SHM_FORMAT_ABGR8888:
    case WL_SHM_FORMAT_XBGR8888:
      return PixelOrder::Rgbx;
    default:
      return std::nullopt;
  }
}

// One bound wl_output. The optional fields stay empty until the compositor's events fill them.
struct Output {
  std::uint32_t global = 0;
  wl_output* proxy = nullptr;
  std::optional<std::string> name;        // from version 4
  std::optional<std::string> make_model;  // the older outputs' only label
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  ~Output() {
    if (proxy == nullptr) return;
    // An output bound at a version that has release tells the compositor through that request; an
    // older one can only drop the proxy locally.
    if (wl_output_get_version(proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(proxy);
    } else {
      wl_output_destroy(proxy);
    }
  }
};

// One wl_shm buffer, reused while the output's buffer size and format stay the same.
struct ShmBuffer {
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::size_t size = 0;
  void* data = MAP_FAILED;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;

  // Tears down in reverse creation order and skips every part buffer_for never reached. This is
  // how a half-built buffer left on an error path is undone.
  ~ShmBuffer() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    if (pool != nullptr) wl_shm_pool_destroy(pool);
    if (data != MAP_FAILED) munmap(data, size);
  }
};

// Keeps the errno value as the error code and appends strerror's text to the label.
PlatformError os_error(std::string_view what, int error) {
  return PlatformError{static_cast<std::uint32_t>(error), fmt::format("{}: {}", what, std::strerror(error))};
}

}  // namespace

// Everything tied to one connection. Dropping it tears the connection down, and WaylandPlatform
// replaces it as a whole when the connection breaks.
struct WaylandPlatform::State {
  std::chrono::milliseconds exchange_limit{0};
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  wl_proxy* manager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;
  std::unique_ptr<ShmBuffer> buffer;

  ~State() {
    // The buffer and the outputs go first. Then a destroy request goes to the manager, shm and the
    // registry are destroyed, and the display is disconnected last, since each proxy above belongs
    // to it.
    buffer.reset();
    outputs.clear();
    if (manager != nullptr) {
      wl_proxy_marshal_flags(manager, MANAGER_DESTROY, nullptr, wl_proxy_get_version(manager), WL_MARSHAL_FLAG_DESTROY);
    }
    if (shm != nullptr) wl_shm_destroy(shm);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }

  // The connection's failure: the protocol error's code when the compositor raised one.
  PlatformError connection_error() const {
    const int error = wl_display_get_error(display);
    // EPROTO marks a protocol error raised by the compositor, whose code and interface name become
    // the error. Any other errno is wrapped as is, and a zero errno is reported as EPIPE so the
    // error always names a cause.
    if (error == EPROTO) {
      const wl_interface* interface = nullptr;
      std::uint32_t id = 0;
      const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
      return PlatformError{code, fmt::format("Wayland protocol error {} on {}", code,
                                             interface != nullptr ? interface->name : "an unknown object")};
    }
    return os_error("Wayland connection failed", error != 0 ? error : EPIPE);
  }

  // Sends what is queued and dispatches events until `done` holds, the connection fails or the
  // exchange limit passes.
  std::expected<void, PlatformError> dispatch_until(const std::function<bool()>& done) {
    // Follows libwayland's read protocol. prepare_read fails while events are queued, so those are
    // dispatched first, and after a successful prepare every path either reads or cancels the
    // read.
    const util::Deadline deadline = util::deadline_after(exchange_limit);
    const int fd = wl_display_get_fd(display);
    while (!done()) {
      if (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return std::unexpected(connection_error());
        continue;
      }
      // EAGAIN means the socket is full. The rest is flushed on a later pass, so it is not treated
      // as a failure.
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return std::unexpected(connection_error());
      }
      pollfd pfd{fd, POLLIN, 0};
      // Waits no longer than the time left before the deadline.
      const int ready = poll(&pfd, 1, util::poll_timeout_ms(deadline));
      if (ready <= 0) {
        const int error = ready < 0 ? errno : 0;
        wl_display_cancel_read(display);
        // An interrupted poll is retried with the time still left, without counting as an error.
        if (error == EINTR) continue;
        if (error != 0) return std::unexpected(os_error("Wayland poll failed", error));
        if (!util::expired(deadline)) continue;  // beyond one poll's reach
        return std::unexpected(PlatformError{0, "the Wayland compositor did not answer in time"});
      }
      // Reading and then dispatching runs the listeners, which is what can make done() true at the
      // next check.
      if (wl_display_read_events(display) < 0) return std::unexpected(connection_error());
      if (wl_display_dispatch_pending(display) < 0) return std::unexpected(connection_error());
    }
    return {};
  }

  // The events already waiting (outputs that came or went) handled without a round trip, so that a
  // grab costs only its own exchange.
  std::expected<void, PlatformError> dispatch_waiting() {
    // Dispatching until prepare_read succeeds empties the queue, as the read protocol requires
    // before reading.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return std::unexpected(connection_error());
    }
    pollfd pfd{wl_display_get_fd(display), POLLIN, 0};
    // With a zero timeout, only bytes already on the socket are read; otherwise the prepared read
    // is cancelled. Nothing is flushed here.
    if (poll(&pfd, 1, 0) > 0) {
      if (wl_display_read_events(display) < 0) return std::unexpected(connection_error());
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return std::unexpected(connection_error());
    return {};
  }

  // A round trip: every event the compositor sent before it is handled (outputs that came or went).
  std::expected<void, PlatformError> roundtrip() {
    // The sync callback's done event is answered after every earlier request, so once synced is
    // set all events sent before it have been dispatched. The callback is destroyed before
    // returning, whether or not the wait succeeded, because synced lives on this stack frame.
    bool synced = false;
    static const wl_callback_listener listener = {
        .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
    };
    wl_callback* callback = wl_display_sync(display);
    if (callback == nullptr) return std::unexpected(connection_error());
    wl_callback_add_listener(callback, &listener, &synced);
    auto result = dispatch_until([&] { return synced; });
    wl_callback_destroy(callback);
    return result;
  }

  void add_output(std::uint32_t global, std::uint32_t version) {
    static const wl_output_listener listener = {
        .geometry =
            [](void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
               const char* make, const char* model, std::int32_t) {
              auto* output = static_cast<Output*>(data);
              // For example, make "ABC" with an empty model gives "ABC ", trimmed to "ABC". For an
              // all-space label the first erase empties it (find_first_not_of gives npos), and in
              // the second erase npos + 1 wraps to 0. An empty label leaves make_model as it was.
              std::string label = fmt::format("{} {}", make != nullptr ? make : "", model != nullptr ? model : "");
              label.erase(0, label.find_first_not_of(' '));
              label.erase(label.find_last_not_of(' ') + 1);
              if (!label.empty()) output->make_model = std::move(label);
            },
        .mode =
            [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
              auto* output = static_cast<Output*>(data);
              // Only the current mode sets the size, and a non-positive width or height clears
              // that value.
              if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
              output->width = width > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(width)) : std::nullopt;
              output->height =
                  height > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(height)) : std::nullopt;
            },
        .done = [](void*, wl_output*) {},
        .scale = [](void*, wl_output*, std::int32_t) {},
        .name = [](void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name; },
        .description = [](void*, wl_output*, const char*) {},
    };
    auto output = std::make_unique<Output>();
    output->global = global;
    // Bound at no more than version 4, the highest this listener's events cover. A null proxy
    // keeps the output out of the list.
    output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, global, &wl_output_interface, std::min(version, 4u)));
    if (output->proxy == nullptr) return;
    // The listener's data is the Output itself. The unique_ptr keeps its address stable while the
    // vector grows.
    wl_output_add_listener(output->proxy, &listener, output.get());
    outputs.push_back(std::move(output));
  }

  static void on_global(void* data, wl_registry*, std::uint32_t global, const char* interface, std::uint32_t version) {
    // Every output global is bound as it appears. Only the first wl_shm and the first screen-copy
    // manager are kept, and the manager is bound at the lower of its advertised version and 3.
    auto* state = static_cast<State*>(data);
    const std::string_view name(interface);
    if (name == wl_output_interface.name) {
      state->add_output(global, version);
    } else if (name == wl_shm_interface.name && state->shm == nullptr) {
      state->shm = static_cast<wl_shm*>(wl_registry_bind(state->registry, global, &wl_shm_interface, 1));
    } else if (name == screencopy_manager_interface.name && state->manager == nullptr) {
      state->manager = static_cast<wl_proxy*>(wl_registry_bind(
          state->registry, global, &screencopy_manager_interface,
          std::min<std::uint32_t>(version, static_cast<std::uint32_t>(screencopy_manager_interface.version))));
    }
  }

  static void on_global_remove(void* data, wl_registry*, std::uint32_t global) {
    // Erasing an Output runs its destructor, which releases the proxy, and later outputs move down
    // one index. Globals that are not outputs match nothing here.
    auto& outputs = static_cast<State*>(data)->outputs;
    std::erase_if(outputs, [&](const auto& output) { return output->global == global; });
  }

  // A buffer for the frame's size and format, the last one when it still fits.
  std::expected<ShmBuffer*, PlatformError> buffer_for(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t stride) {
    // A buffer is reused only when format, size and stride all match. Otherwise the old buffer is
    // freed before the new request is checked, so a rejected request leaves no buffer behind
    // either.
    if (buffer && buffer->format == format && buffer->width == width && buffer->height == height &&
        buffer->stride == stride) {
      return buffer.get();
    }
    buffer.reset();
    const std::uint64_t size = std::uint64_t{stride} * height;
    // The byte size must fit the pool request's signed 32-bit size, and each row must hold width
    // 4-byte pixels. For example, 1920 x 1080 with stride 7680 gives 8,294,400 bytes and is
    // accepted; a stride of 7000 is below 1920 x 4 and is rejected.
    if (width == 0 || height == 0 || stride < std::uint64_t{width} * 4 || size > INT32_MAX) {
      return std::unexpected(
          PlatformError{0, fmt::format("unusable screen-copy buffer of {} x {} with stride {}", width, height, stride)});
    }
    auto made = std::make_unique<ShmBuffer>();
    made->format = format;
    made->width = width;
    made->height = height;
    made->stride = stride;
    made->size = static_cast<std::size_t>(size);
    // An anonymous memory file, closed on exec, is sized to the frame and mapped shared and
    // read-write, so the compositor's writes show up in data.
    const int fd = memfd_create("corvane-screen-copy", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("memfd_create failed", errno));
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const int error = errno;
      close(fd);
      return std::unexpected(os_error("ftruncate failed", error));
    }
    made->data = mmap(nullptr, made->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (made->data == MAP_FAILED) {
      const int error = errno;
      close(fd);
      return std::unexpected(os_error("mmap failed", error));
    }
    made->pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
    close(fd);  // the compositor has its own copy once the request is sent
    made->buffer = wl_shm_pool_create_buffer(made->pool, 0, static_cast<std::int32_t>(width),
                                             static_cast<std::int32_t>(height), static_cast<std::int32_t>(stride), format);
    // The pool and the buffer are checked together after the fd is closed, so the fd is closed on
    // this path whatever happens. A partly built made is undone by its destructor.
    if (made->pool == nullptr || made->buffer == nullptr) return std::unexpected(connection_error());
    buffer = std::move(made);
    return buffer.get();
  }
};

namespace {

std::expected<std::unique_ptr<WaylandPlatform::State>, PlatformError> open_state(
    const std::string& display_name, std::chrono::milliseconds exchange_limit) {
  auto state = std::make_unique<WaylandPlatform::State>();
  state->exchange_limit = exchange_limit;
  // An empty display name passes null, which lets libwayland choose the default display.
  state->display = wl_display_connect(display_name.empty() ? nullptr : display_name.c_str());
  // A zero errno after a failed connect is reported as ENOENT so the error always names a cause.
  if (state->display == nullptr) return std::unexpected(os_error("cannot connect to the Wayland display", errno != 0 ? errno : ENOENT));
  static const wl_registry_listener listener = {
      .global = &WaylandPlatform::State::on_global,
      .global_remove = &WaylandPlatform::State::on_global_remove,
  };
  state->registry = wl_display_get_registry(state->display);
  if (state->registry == nullptr) return std::unexpected(state->connection_error());
  // The registry listener's data is the heap State, so the pointer stays valid after the
  // unique_ptr is moved out.
  wl_registry_add_listener(state->registry, &listener, state.get());
  // The first round trip lists the globals, the second one the outputs' modes and names.
  if (auto synced = state->roundtrip(); !synced) return std::unexpected(synced.error());
  if (auto synced = state->roundtrip(); !synced) return std::unexpected(synced.error());
  // The globals are checked only after both round trips, because binding happens inside on_global.
  if (state->manager == nullptr) {
    return std::unexpected(PlatformError{0, "the Wayland compositor offers no screen-copy manager"});
  }
  if (state->shm == nullptr) return std::unexpected(PlatformError{0, "the Wayland compositor offers no shared memory"});
  return state;
}

}  // namespace

WaylandPlatform::WaylandPlatform(std::string display_name, std::chrono::milliseconds exchange_limit,
                                 std::unique_ptr<State> state)
    : display_name_(std::move(display_name)), exchange_limit_(exchange_limit), state_(std::move(state)) {}

WaylandPlatform::~WaylandPlatform() = default;

std::expected<std::shared_ptr<WaylandPlatform>, PlatformError> WaylandPlatform::connect(
    const std::string& display_name, std::chrono::milliseconds exchange_limit) {
  // Connects at once, so a missing compositor or protocol is reported here. The name and limit are
  // kept so that state_locked can reconnect with the same settings.
  auto state = open_state(display_name, exchange_limit);
  if (!state) return std::unexpected(state.error());
  return std::shared_ptr<WaylandPlatform>(new WaylandPlatform(display_name, exchange_limit, std::move(*state)));
}

std::uint32_t WaylandPlatform::screencopy_version() const {
  std::lock_guard lock(mutex_);
  // Gives 0 while no connection is held, for example after a broken one was dropped.
  return state_ ? wl_proxy_get_version(state_->manager) : 0;
}

// Callers hold mutex_. A missing state means the last connection was dropped, so a new one is
// opened here, at the cost of two round trips.
std::expected<WaylandPlatform::State*, PlatformError> WaylandPlatform::state_locked() {
  if (!state_) {
    auto state = open_state(display_name_, exchange_limit_);
    if (!state) return std::unexpected(state.error());
    state_ = std::move(*state);
  }
  return state_.get();
}

void WaylandPlatform::forget_broken_locked() {
  // Only a connection that reports an error is dropped. A timeout or a bad output index leaves the
  // connection and its buffer in place.
  if (state_ && wl_display_get_error(state_->display) != 0) state_.reset();
}

std::expected<std::vector<PlatformDisplay>, PlatformError> WaylandPlatform::list_displays() {
  std::lock_guard lock(mutex_);
  auto state = state_locked();
  if (!state) return std::unexpected(state.error());
  // The round trip brings outputs that came or went into the list before it is read.
  if (auto synced = (*state)->roundtrip(); !synced) {
    forget_broken_locked();
    return std::unexpected(synced.error());
  }
  std::vector<PlatformDisplay> displays;
  displays.reserve((*state)->outputs.size());
  for (const auto& output : (*state)->outputs) {
    // Entries follow the order of outputs, the same order grab's index refers to. An output's name
    // is preferred over its make and model label.
    displays.push_back(PlatformDisplay{output->name ? output->name : output->make_model, output->width, output->height});
  }
  return displays;
}

std::expected<GrabbedImage, PlatformError> WaylandPlatform::grab(std::size_t index) {
  std::lock_guard lock(mutex_);
  auto grabbed = grab_locked(index);
  if (!grabbed) forget_broken_locked();
  return grabbed;
}

std::expected<GrabbedImage, PlatformError> WaylandPlatform::grab_locked(std::size_t index) {
  auto connected = state_locked();
  if (!connected) return std::unexpected(connected.error());
  State& state = **connected;
  // Waiting events are handled without blocking, so removed outputs are gone before the index is
  // checked.
  if (auto handled = state.dispatch_waiting(); !handled) return std::unexpected(handled.error());
  if (index >= state.outputs.size()) {
    return std::unexpected(PlatformError{0, fmt::format("no Wayland output at index {}", index)});
  }

  // frame_state lives on this stack frame. Each path destroys the frame proxy before returning, so
  // no event can reach it after this function ends.
  struct FrameState {
    std::optional<std::uint32_t> format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    bool listed = false;  // every buffer kind announced
    bool y_inverted = false;
    bool ready = false;
    bool failed = false;
  } frame_state;
  static const ScreencopyFrameListener listener = {
      .buffer =
          [](void* data, wl_proxy*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
             std::uint32_t stride) {
            auto* frame = static_cast<FrameState*>(data);
            // Buffer events for formats order_of does not know are skipped, so an earlier readable
            // one is kept. When several formats are readable, the last one announced wins.
            if (!order_of(format)) return;
            frame->format = format;
            frame->width = width;
            frame->height = height;
            frame->stride = stride;
          },
      .flags = [](void* data, wl_proxy*,
                  std::uint32_t flags) { static_cast<FrameState*>(data)->y_inverted = (flags & FRAME_FLAG_Y_INVERT) != 0; },
      .ready = [](void* data, wl_proxy*, std::uint32_t, std::uint32_t,
                  std::uint32_t) { static_cast<FrameState*>(data)->ready = true; },
      .failed = [](void* data, wl_proxy*) { static_cast<FrameState*>(data)->failed = true; },
      .damage = [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
      .linux_dmabuf = [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t) {},
      .buffer_done = [](void* data, wl_proxy*) { static_cast<FrameState*>(data)->listed = true; },
  };

  // The request goes out at the manager's bound version; the new-id slot is nullptr and the
  // integer argument is 0, ahead of the output.
  const std::uint32_t version = wl_proxy_get_version(state.manager);
  wl_proxy* frame = wl_proxy_marshal_flags(state.manager, MANAGER_CAPTURE_OUTPUT, &screencopy_frame_interface, version,
                                           0, nullptr, 0, state.outputs[index]->proxy);
  if (frame == nullptr) return std::unexpected(state.connection_error());
  // The cast hands the table to libwayland as its generic array of function pointers, indexed by
  // event opcode.
  wl_proxy_add_listener(frame, reinterpret_cast<void (**)(void)>(const_cast<ScreencopyFrameListener*>(&listener)),
                        &frame_state);
  const auto destroy_frame = [&] {
    wl_proxy_marshal_flags(frame, FRAME_DESTROY, nullptr, wl_proxy_get_version(frame), WL_MARSHAL_FLAG_DESTROY);
  };

  // Before version 3 the one buffer event is the whole list.
  auto listed = state.dispatch_until([&] {
    // From version 3 the wait ends at buffer_done even when no readable format came; that case is
    // caught by the format check below.
    return frame_state.failed || (version >= BUFFER_DONE_SINCE ? frame_state.listed : frame_state.format.has_value());
  });
  if (!listed) {
    destroy_frame();
    return std::unexpected(listed.error());
  }
  if (frame_state.failed) {
    destroy_frame();
    return std::unexpected(PlatformError{0, "the Wayland compositor could not copy the output"});
  }
  if (!frame_state.format) {
    destroy_frame();
    return std::unexpected(PlatformError{0, "the Wayland compositor offers no shared-memory format we read"});
  }
  // Reuses the previous grab's buffer when the description is unchanged, so a steady output needs
  // no new allocation.
  auto buffer = state.buffer_for(*frame_state.format, frame_state.width, frame_state.height, frame_state.stride);
  if (!buffer) {
    destroy_frame();
    return std::unexpected(buffer.error());
  }
  // Asks for the copy into the buffer. Only ready or failed ends the wait, and the frame is
  // destroyed right after, whatever the outcome.
  wl_proxy_marshal_flags(frame, FRAME_COPY, nullptr, wl_proxy_get_version(frame), 0, (*buffer)->buffer);
  auto copied = state.dispatch_until([&] { return frame_state.ready || frame_state.failed; });
  destroy_frame();
  if (!copied) return std::unexpected(copied.error());
  if (frame_state.failed) return std::unexpected(PlatformError{0, "the Wayland compositor could not copy the output"});

  // The image points into the mapped buffer the State owns. It stays valid until a later grab
  // needs a different buffer or the State is dropped, and a later grab of the same size overwrites
  // its pixels.
  const ShmBuffer& shm = **buffer;
  return GrabbedImage{.data = static_cast<const std::uint8_t*>(shm.data),
                      .size = shm.size,
                      .width = shm.width,
                      .height = shm.height,
                      .stride = shm.stride,
                      .order = *order_of(shm.format),
                      .y_inverted = frame_state.y_inverted};
}

}  // namespace screen
