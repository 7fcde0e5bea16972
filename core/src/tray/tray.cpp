#include "tray/tray.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "shortcut/x11_facility.h"
#include "tray/event_handler.h"
#include "tray/labels.h"
#include "util/atomic_file.h"
#include "util/os_locale.h"
#include "util/private_dir.h"

#include <gtk/gtk.h>

namespace tray {

// The application icon, PNG bytes embedded at build time.
extern const unsigned char TRAY_ICON_PNG[];
extern const std::size_t TRAY_ICON_PNG_SIZE;

namespace {

constexpr std::string_view LOG_TARGET = "corvane::tray";
constexpr const char* INDICATOR_ID = "corvane-core";
constexpr const char* ICON_NAME = "corvane-tray";
constexpr const char* TOOLTIP = "Corvane";

// The indicator library's C interface, loaded at run time; its objects are GObjects.
struct IndicatorLibrary {
  // AppIndicatorCategory APPLICATION_STATUS and AppIndicatorStatus ACTIVE.
  static constexpr int CATEGORY_APPLICATION_STATUS = 0;
  static constexpr int STATUS_ACTIVE = 1;

  void* (*new_with_path)(const char* id, const char* icon_name, int category, const char* icon_theme_path) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

template <class F>
bool load_symbol(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

std::expected<IndicatorLibrary, std::string> load_indicator_library() {
  std::string errors;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      if (!errors.empty()) errors += "; ";
      errors += dlerror();
      continue;
    }
    IndicatorLibrary lib;
    if (load_symbol(library, "app_indicator_new_with_path", lib.new_with_path) &&
        load_symbol(library, "app_indicator_set_status", lib.set_status) &&
        load_symbol(library, "app_indicator_set_menu", lib.set_menu) &&
        load_symbol(library, "app_indicator_set_title", lib.set_title)) {
      return lib;
    }
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{} lacks a needed function", name);
    dlclose(library);
  }
  return std::unexpected(fmt::format("Failed to load the tray indicator library: {}", errors));
}

// Events travel from any thread into the loop through a channel; an idle callback on the default
// main context hands them to the handler, one at a time and in order.
struct Mailbox {
  util::channel::Sender<UserEvent> tx;
  util::channel::Receiver<UserEvent> rx;  // main thread only
  EventHandler* handler = nullptr;        // set while the loop runs; main thread only
};

[[noreturn]] void end_process(EventHandler& handler, int status) {
  handler.end();
  logging::info(LOG_TARGET, "tray loop ended", {{"status", status}});
  std::fflush(stdout);
  std::fflush(stderr);
  // The runtime thread may still be shutting down: static destructors must not run under it.
  ::_exit(status);
}

gboolean drain_mailbox(gpointer data) {
  Mailbox& mailbox = **static_cast<std::shared_ptr<Mailbox>*>(data);
  if (mailbox.handler == nullptr) return G_SOURCE_REMOVE;
  while (auto event = mailbox.rx.try_recv()) {
    if (auto status = mailbox.handler->handle(std::move(*event))) end_process(*mailbox.handler, *status);
  }
  return G_SOURCE_REMOVE;
}

void release_mailbox(gpointer data) { delete static_cast<std::shared_ptr<Mailbox>*>(data); }

// Posts into the loop from any thread; false once the loop is gone.
bool post(const std::shared_ptr<Mailbox>& mailbox, UserEvent event) {
  if (!mailbox->tx.send(std::move(event))) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_mailbox, new std::shared_ptr<Mailbox>(mailbox), release_mailbox);
  return true;
}

struct MenuItemContext {
  std::shared_ptr<Mailbox> mailbox;
  std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  const auto& context = *static_cast<MenuItemContext*>(data);
  (void)post(context.mailbox, MenuEvent{context.id});
}

void release_menu_item_context(gpointer data, GClosure*) { delete static_cast<MenuItemContext*>(data); }

class GtkTrayPlatform final : public TrayPlatform {
 public:
  GtkTrayPlatform(IndicatorLibrary indicator, std::shared_ptr<Mailbox> mailbox,
                  std::shared_ptr<shortcut::RoutesTable> routes, shortcut::HotKeyHandler hotkeys)
      : indicator_lib_(indicator),
        mailbox_(std::move(mailbox)),
        routes_(std::move(routes)),
        hotkeys_(std::move(hotkeys)) {}

  std::expected<void, std::string> create_tray_icon() override {
    const auto locale = util::os_preferred_locale();
    const MenuLabels labels = menu_labels_for_locale(locale ? std::optional<std::string_view>(*locale) : std::nullopt);
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return std::unexpected(std::string("Failed to build tray menu: no menu widget"));
    g_object_ref_sink(menu);
    const std::pair<std::string_view, std::string_view> items[] = {{MENU_OPEN_UI, labels.open_ui},
                                                                    {MENU_ALL_LIGHTS_ON, labels.all_lights_on},
                                                                    {MENU_ALL_LIGHTS_OFF, labels.all_lights_off},
                                                                    {MENU_QUIT, labels.quit}};
    for (const auto& [id, label] : items) {
      GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
      if (item == nullptr) {
        g_object_unref(menu);
        return std::unexpected(fmt::format("Failed to build tray menu: cannot create item {}", id));
      }
      g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item_activate),
                            new MenuItemContext{mailbox_, std::string(id)}, release_menu_item_context, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
    }

    if (auto decoded = decode_icon(); !decoded) {
      g_object_unref(menu);
      return std::unexpected(fmt::format("Failed to decode embedded icon: {}", decoded.error()));
    }
    auto icon_dir = write_icon_file();
    if (!icon_dir) {
      g_object_unref(menu);
      return std::unexpected(fmt::format("Failed to create tray icon: {}", icon_dir.error()));
    }
    connect_session_bus();
    void* indicator = indicator_lib_.new_with_path(INDICATOR_ID, ICON_NAME,
                                                   IndicatorLibrary::CATEGORY_APPLICATION_STATUS, icon_dir->c_str());
    if (indicator == nullptr) {
      g_object_unref(menu);
      return std::unexpected(std::string("Failed to create tray icon: the indicator library returned nothing"));
    }
    indicator_lib_.set_title(indicator, TOOLTIP);
    indicator_lib_.set_menu(indicator, GTK_MENU(menu));
    indicator_lib_.set_status(indicator, IndicatorLibrary::STATUS_ACTIVE);
    indicator_ = indicator;
    menu_ = menu;
    return {};
  }

  void drop_tray_icon() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    indicator_ = nullptr;
    menu_ = nullptr;
  }

  ~GtkTrayPlatform() override {
    if (session_bus_ != nullptr) g_object_unref(session_bus_);
  }
  GtkTrayPlatform(const GtkTrayPlatform&) = delete;
  GtkTrayPlatform& operator=(const GtkTrayPlatform&) = delete;

  std::expected<std::unique_ptr<shortcut::ShortcutRuntime>, std::string> create_shortcut_runtime() override {
    return shortcut::ShortcutRuntime::create(routes_, shortcut::x11_facility_factory(), hotkeys_);
  }

 private:
  // The indicator library asks for the session bus twice at once, for its watch on the tray host's
  // name and for its own use, and when the watch reports the host it looks the host up on the
  // connection from its own request. While the bus is still being connected, a busy machine can
  // answer the watch first: the library then looks the host up on no connection and the icon never
  // registers. Connected here first, both requests are answered at once, well before the watch has
  // asked the bus who owns the host's name.
  void connect_session_bus() {
    if (session_bus_ != nullptr) return;
    GError* error = nullptr;
    session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session_bus_ == nullptr) {
      // The library can still fall back to an icon without the bus.
      logging::warn(LOG_TARGET, "no session bus for the tray icon", {{"err", std::string(error->message)}});
      g_error_free(error);
    }
  }

  // The icon as 8-bit RGBA, as the tray shows it; checks that the embedded image is usable.
  static std::expected<void, std::string> decode_icon() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return std::unexpected(std::string("no PNG loader"));
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, TRAY_ICON_PNG, TRAY_ICON_PNG_SIZE, &error) &&
                         gdk_pixbuf_loader_close(loader, &error);
    std::expected<void, std::string> result;
    if (!written) {
      result = std::unexpected(std::string(error != nullptr ? error->message : "unreadable image"));
    } else {
      GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      GdkPixbuf* rgba = pixbuf == nullptr ? nullptr : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
      if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4 ||
          gdk_pixbuf_get_width(rgba) <= 0 || gdk_pixbuf_get_width(rgba) != gdk_pixbuf_get_height(rgba)) {
        result = std::unexpected(std::string("not a square 8-bit image"));
      }
      if (rgba != nullptr) g_object_unref(rgba);
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    return result;
  }

  // The indicator library takes the icon by file: it goes into a directory only this user can
  // write, so no one else can swap the image the desktop shows.
  static std::expected<std::filesystem::path, std::string> write_icon_file() {
    auto dir = util::private_runtime_dir("corvane-tray");
    if (!dir) return std::unexpected(fmt::format("icon directory '{}': {}", dir.error().dir.string(), dir.error().reason));
    const auto target = *dir / (std::string(ICON_NAME) + ".png");
    const auto temp = *dir / fmt::format("{}.png.tmp-{}", ICON_NAME, ::getpid());
    const std::string_view bytes(reinterpret_cast<const char*>(TRAY_ICON_PNG), TRAY_ICON_PNG_SIZE);
    if (auto written = util::replace_file(temp, target, bytes); !written) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return std::unexpected(fmt::format("icon file '{}': {}", target.string(), written.error().error));
    }
    return *dir;
  }

  IndicatorLibrary indicator_lib_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<shortcut::RoutesTable> routes_;
  shortcut::HotKeyHandler hotkeys_;
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;  // held so the shared connection stays up
};

}  // namespace

std::string run(util::channel::Sender<runtime::RuntimeCommand> commands,
                util::channel::Receiver<runtime::RuntimeLifecycleEvent> lifecycle,
                std::shared_ptr<shortcut::ShortcutController> shortcuts,
                util::channel::Receiver<shortcut::ShortcutRuntimeRequest> shortcut_requests) {
  // Otherwise GTK switches the whole process, number formatting on every thread included, to the
  // desktop's locale.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return "Failed to initialize GTK: no graphical display could be opened";
  auto indicator = load_indicator_library();
  if (!indicator) return indicator.error();

  auto [events_tx, events_rx] = util::channel::unbounded<UserEvent>();
  auto mailbox = std::make_shared<Mailbox>(Mailbox{std::move(events_tx), std::move(events_rx)});

  try {
    std::thread([mailbox, lifecycle = std::move(lifecycle)]() mutable {
      logging::set_thread_name("tray-runtime-bridge");
      if (lifecycle.recv()) (void)post(mailbox, RuntimeStopped{});
    }).detach();
  } catch (const std::system_error& e) {
    return fmt::format("Failed to spawn tray runtime bridge thread: {}", e.what());
  }
  try {
    std::thread([mailbox, requests = std::move(shortcut_requests)]() mutable {
      logging::set_thread_name("tray-shortcut-bridge");
      while (auto request = requests.recv()) {
        if (!post(mailbox, ShortcutUpdate{std::move(*request)})) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fmt::format("Failed to spawn tray shortcut bridge thread: {}", e.what());
  }

  auto routes = shortcut::make_routes_table();
  GtkTrayPlatform platform(*indicator, mailbox, routes, hotkey_callback(routes, commands));
  EventHandler handler(std::move(commands), std::move(shortcuts), platform);

  // The start is handled before the loop runs, so events posted early wait behind it.
  mailbox->handler = &handler;
  if (auto status = handler.start()) end_process(handler, *status);
  gtk_main();
  // gtk_main only returns if something else quit it; end as after a stop.
  end_process(handler, 0);
}

}  // namespace tray
