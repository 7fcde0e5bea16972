/*
 * Captures rectangles of an X11 root window as BGRX images. connection_locked connects on first
 * use, then probes the screen size, the root depth's pixel format, RandR 1.5 and MIT-SHM.
 * monitors_locked lists RandR monitors, or the whole screen when RandR gives none. list_displays
 * stores that list in last_monitors_, and grab reads its rectangles by index. Every *_locked
 * method expects mutex_ to be held. A grabbed image points into memory the Connection owns: either
 * the shared segment or the last GetImage reply. That memory stays valid only until the next grab
 * or until the connection is dropped.
 */
#include "resource/screen/x11.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "util/try.h"

namespace screen {
namespace {

// xcb replies are allocated with malloc and must be released with free, so XcbReply frees them
// through this deleter.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

// Takes ownership of `error` and frees it. A null error, as when the connection itself broke,
// yields code 0.
PlatformError reply_error(xcb_generic_error_t* error, const char* what) {
  const std::uint32_t code = error != nullptr ? error->error_code : 0;
  std::free(error);
  return PlatformError{code, what};
}

}  // namespace

// Owns the xcb connection and every buffer that a returned GrabbedImage may point into.
struct X11Platform::Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::uint16_t screen_width = 0;
  std::uint16_t screen_height = 0;
  bool randr_monitors = false;
  bool bgrx = false;  // 32 bits per pixel, least significant byte first
  bool shm = false;
  // The shared-memory segment of MIT-SHM grabs, grown on demand.
  xcb_shm_seg_t shm_seg = 0;
  std::uint8_t* shm_addr = nullptr;
  std::size_t shm_size = 0;
  // The reply that holds the last plain GetImage's pixels.
  XcbReply<xcb_get_image_reply_t> image_reply;

  // Detaches on the server side first, then in this process. Calling it with no segment attached
  // does nothing.
  void release_segment() {
    if (shm_addr == nullptr) return;
    xcb_shm_detach(conn, shm_seg);
    shmdt(shm_addr);
    shm_addr = nullptr;
    shm_size = 0;
  }

  // The segment is released while the connection is still open, because the detach request is sent
  // over it.
  ~Connection() {
    release_segment();
    if (conn != nullptr) xcb_disconnect(conn);
  }

  // A segment of at least `size` bytes attached to the server; false when MIT-SHM cannot be used.
  bool ensure_segment(std::size_t size) {
    // The segment only grows. A 1920x1080 grab (8294400 bytes) followed by a 1280x720 grab reuses
    // the same segment.
    if (shm_addr != nullptr && shm_size >= size) return true;
    release_segment();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    // shmat reports failure as (void*)-1. The id is removed so that the unattached segment is not
    // left behind.
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    shm_seg = xcb_generate_id(conn);
    // A checked request plus xcb_request_check waits for the server's answer, so a refused attach
    // is known before any grab relies on the segment.
    xcb_generic_error_t* error = xcb_request_check(conn, xcb_shm_attach_checked(conn, shm_seg, id, 0));
    // Marked for removal at once: it goes away with the last detach, even if the process dies.
    shmctl(id, IPC_RMID, nullptr);
    // shm_addr stays null after a failure, so the next call tries to attach a segment again.
    if (error != nullptr) {
      std::free(error);
      shmdt(addr);
      return false;
    }
    shm_addr = static_cast<std::uint8_t*>(addr);
    shm_size = size;
    return true;
  }
};

// No connection is made here; the first list or grab makes it.
X11Platform::X11Platform(std::string display_name) : display_name_(std::move(display_name)) {}

X11Platform::~X11Platform() = default;

// The cached monitors came from the old server. Clearing them makes the next grab query the
// monitors again.
void X11Platform::drop_connection_locked() {
  connection_.reset();
  last_monitors_.clear();
}

std::expected<X11Platform::Connection*, PlatformError> X11Platform::connection_locked() {
  // A connection that broke is replaced without telling the caller.
  if (connection_ && xcb_connection_has_error(connection_->conn) != 0) drop_connection_locked();
  if (connection_) return connection_.get();

  auto c = std::make_unique<Connection>();
  int screen_number = 0;
  // A null name lets xcb fall back to $DISPLAY. screen_number receives the screen part of the
  // name, for example 1 for ":0.1".
  c->conn = xcb_connect(display_name_.empty() ? nullptr : display_name_.c_str(), &screen_number);
  // xcb_connect returns an errored connection object, not null. Returning here destroys `c`, which
  // disconnects that object.
  if (const int error = xcb_connection_has_error(c->conn); error != 0) {
    return std::unexpected(PlatformError{static_cast<std::uint32_t>(error), "cannot connect to the X server"});
  }
  const xcb_setup_t* setup = xcb_get_setup(c->conn);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::unexpected(PlatformError{0, "the X server has no such screen"});
  const xcb_screen_t* screen = screens.data;
  c->root = screen->root;
  c->screen_width = screen->width_in_pixels;
  c->screen_height = screen->height_in_pixels;

  // The pixmap format for the root depth must be 32 bits per pixel with LSB-first byte order. When
  // several formats share that depth, the last one decides.
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
    if (formats.data->depth == screen->root_depth) {
      c->bgrx = formats.data->bits_per_pixel == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    }
  }

  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c->conn, &xcb_randr_id);
  if (randr != nullptr && randr->present) {
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c->conn, xcb_randr_query_version(c->conn, 1, 5), nullptr));
    // A failed version query leaves a null reply, which turns RandR monitors off.
    c->randr_monitors = version && (version->major_version > 1 || version->minor_version >= 5);
  }
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c->conn, &xcb_shm_id);
  c->shm = shm != nullptr && shm->present;
  connection_ = std::move(c);
  return connection_.get();
}

std::expected<std::vector<X11Platform::Monitor>, PlatformError> X11Platform::monitors_locked() {
  Connection* c = TRY(connection_locked());
  std::vector<Monitor> monitors;
  if (c->randr_monitors) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c->conn, xcb_randr_get_monitors(c->conn, c->root, 1), &error));
    // Only a broken connection is dropped. A plain request error keeps the connection for the next
    // call.
    if (!reply) {
      if (xcb_connection_has_error(c->conn) != 0) drop_connection_locked();
      return std::unexpected(reply_error(error, "RandR GetMonitors failed"));
    }
    // Ask for every name first, then collect the answers: one round trip for all of them.
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      // The name stays nullopt until its atom reply arrives. A failed lookup leaves it unset
      // instead of failing the whole list.
      monitors.push_back({std::nullopt, it.data->x, it.data->y, it.data->width, it.data->height});
      names.push_back(xcb_get_atom_name(c->conn, it.data->name));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      XcbReply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c->conn, names[i], nullptr));
      if (name) {
        monitors[i].name.emplace(xcb_get_atom_name_name(name.get()),
                                 static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
      }
    }
  }
  // Without RandR monitors the screen is the one display; its name is unknown.
  if (monitors.empty()) monitors.push_back({std::nullopt, 0, 0, c->screen_width, c->screen_height});
  return monitors;
}

std::expected<std::vector<PlatformDisplay>, PlatformError> X11Platform::list_displays() {
  std::lock_guard lock(mutex_);
  // Indices given to grab refer to this list.
  last_monitors_ = TRY(monitors_locked());
  std::vector<PlatformDisplay> displays;
  displays.reserve(last_monitors_.size());
  for (const Monitor& m : last_monitors_) displays.push_back({m.name, m.width, m.height});
  return displays;
}

std::expected<GrabbedImage, PlatformError> X11Platform::grab(std::size_t index) {
  std::lock_guard lock(mutex_);
  // An index beyond the cache, as when grab is called before any list, triggers one refresh.
  if (index >= last_monitors_.size()) last_monitors_ = TRY(monitors_locked());
  if (index >= last_monitors_.size()) return std::unexpected(PlatformError{0, "no such monitor"});
  // The monitor is copied because connection_locked may call drop_connection_locked, which clears
  // last_monitors_.
  const Monitor m = last_monitors_[index];
  Connection* c = TRY(connection_locked());
  if (!c->bgrx) return std::unexpected(PlatformError{0, "the root window is not 32 bits per pixel"});
  // Freeing the previous reply invalidates the data of the previous plain grab.
  c->image_reply.reset();
  // 4 bytes per pixel, so 1920x1080 needs 8294400 bytes.
  const std::size_t size = std::size_t{m.width} * m.height * 4;
  GrabbedImage image{nullptr, 0, m.width, m.height, std::size_t{m.width} * 4, PixelOrder::Bgrx, false};
  // A monitor with zero width or height returns an empty image without sending a request.
  if (size == 0) return image;

  xcb_generic_error_t* error = nullptr;
  // When MIT-SHM is absent or no segment can be attached, the plain GetImage branch runs. A failed
  // SHM grab does not fall back to it.
  if (c->shm && c->ensure_segment(size)) {
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c->conn,
        xcb_shm_get_image(c->conn, c->root, m.x, m.y, m.width, m.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          c->shm_seg, 0),
        &error));
    if (reply) {
      // The pixels stay in the shared segment, and the next SHM grab overwrites them.
      image.data = c->shm_addr;
      // Clamping keeps the reported size within the mapped segment.
      image.size = std::min<std::size_t>(reply->size, c->shm_size);
      return image;
    }
  } else {
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c->conn, xcb_get_image(c->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c->root, m.x, m.y, m.width, m.height, ~0u),
        &error));
    if (reply) {
      image.data = xcb_get_image_data(reply.get());
      image.size = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
      // Keeping the reply in the connection keeps image.data valid after this function returns.
      c->image_reply = std::move(reply);
      return image;
    }
  }
  PlatformError failure = reply_error(error, "GetImage failed");
  // Only a connection-level failure drops the connection; a plain request error keeps it.
  if (xcb_connection_has_error(c->conn) != 0) drop_connection_locked();
  return std::unexpected(std::move(failure));
}

}  // namespace screen
