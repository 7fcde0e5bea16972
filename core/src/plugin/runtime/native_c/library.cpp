/*
 * Loads a native plug-in library for one plug-in kind and keeps it open. load checks the declared
 * runtime and ABI, then copies the entry file into a cache directory named by the hashes of the
 * plug-in id and of the content. It opens that copy with dlopen and asks the exported get-API
 * function to fill a prefilled API table, against a host table whose ctx points at a heap-held
 * NativeHostHeader. The loaded plug-in owns that header, so ctx stays valid while the library is
 * open. Destruction calls the plug-in's unload before dlclose.
 */
#include "plugin/runtime/native_c/library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "interface/identity.h"
#include "logging/logging.h"
#include "util/atomic_file.h"
#include "util/private_dir.h"
#include "util/hashing.h"
#include "util/try.h"
#include "util/utf8.h"

namespace native_c {

namespace fs = std::filesystem;

namespace library {

// Every non-negative status is success. For example, -2 with context "start" becomes "start failed
// with status -2".
std::expected<void, std::string> status_to_result(std::int32_t status, std::string_view context) {
  if (status >= 0) return {};
  return std::unexpected(fmt::format("{} failed with status {}", context, status));
}

// Negative statuses fail, 0 maps to false and any positive status maps to true.
std::expected<bool, std::string> bool_status_to_result(std::int32_t status, std::string_view context) {
  TRY(status_to_result(status, context));
  return status != 0;
}

void native_host_log(void* ctx, std::uint32_t level, const char* message, std::size_t message_len) noexcept {
  try {
    // Level values outside the four known ones fall back to Info instead of failing.
    const logging::Level log_level = level == CORVANE_LOG_TRACE   ? logging::Level::Trace
                                     : level == CORVANE_LOG_DEBUG ? logging::Level::Debug
                                     : level == CORVANE_LOG_WARN  ? logging::Level::Warn
                                     : level == CORVANE_LOG_ERROR ? logging::Level::Error
                                                                  : logging::Level::Info;
    const std::string text = util::utf8_lossy(abi::bytes_view(message, message_len));
    // With a null ctx the line is still logged, just without the plug-in id and scope.
    if (ctx == nullptr) {
      logging::log(log_level, LOG_TARGET, "native plugin log", {{"msg", text}});
      return;
    }
    // ctx is read as the NativeHostHeader that host_api_for installed.
    const auto& header = *static_cast<const NativeHostHeader*>(ctx);
    logging::log(log_level, LOG_TARGET, "native plugin log",
                 {{"plugin", header.plugin_id}, {"scope", header.log_scope}, {"msg", text}});
  } catch (...) {
    // A log line is not worth failing the plug-in's call.
  }
}

std::int32_t native_host_plugin_id(void* ctx, CorvaneStr* out) noexcept {
  if (ctx == nullptr || out == nullptr) return -1;
  const auto& header = *static_cast<const NativeHostHeader*>(ctx);
  *out = CorvaneStr{header.plugin_id.data(), header.plugin_id.size()};
  return 0;
}

CorvanePluginApi prefilled_api(std::uint32_t offer) {
  // Each table size is set before the plug-in's get-API call, so the plug-in sees which layout the
  // host expects. load later requires abi_version to come back equal to the offer.
  CorvanePluginApi api{};
  api.size = CORVANE_PLUGIN_API_SIZE;
  api.abi_version = offer;
  api.effect.size = CORVANE_EFFECT_API_SIZE;
  api.controller.size = CORVANE_CONTROLLER_API_SIZE;
  api.extension.size = CORVANE_EXTENSION_API_SIZE;
  return api;
}

CorvaneHostApi host_api_for(NativeHostHeader& header, std::uint32_t abi_version) {
  CorvaneHostApi api{};
  api.size = CORVANE_HOST_API_SIZE;
  api.abi_version = abi_version;
  api.ctx = &header;
  api.log = &native_host_log;
  api.plugin_id = &native_host_plugin_id;
  return api;
}

// Returns the trimmed value, or previous when the value is absent or only white space: "  x "
// gives "x", and "  " gives previous.
std::string default_string(const std::optional<std::string>& value, std::string_view previous) {
  if (auto text = optional_string(value)) return std::move(*text);
  return std::string(previous);
}

std::optional<std::string> optional_string(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = interface::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

std::string cache_dir_error(const fs::path& dir, std::string_view reason) {
  return fmt::format("Failed to create native cache directory '{}': {}", dir.string(), reason);
}

// A directory that only this user may write: anything else there could hold a library that another
// local user planted.
std::expected<fs::path, std::string> private_cache_root() {
  auto root = util::private_runtime_dir("corvane-native-cache");
  if (!root) return std::unexpected(cache_dir_error(root.error().dir, root.error().reason));
  return *root;
}

// The directory itself, without a trailing separator.
fs::path without_trailing_separator(const fs::path& dir) {
  fs::path normal = dir.lexically_normal();
  // Removes an empty final component. "/a/plugins/p/" keeps its trailing separator after
  // normalising and so has no filename, and its parent is "/a/plugins/p". The root "/" is left as
  // it is.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

}  // namespace

std::expected<fs::path, std::string> native_cache_root(const NativePluginSource& plugin) {
  const fs::path dir = without_trailing_separator(plugin.dir);
  const fs::path parent = dir.parent_path();
  // A non-bundled plug-in in a folder named plugins caches beside that folder: "/app/plugins/foo"
  // gives "/app/data/native-cache". Bundled plug-ins, and plug-ins anywhere else, use the private
  // runtime directory.
  if (!plugin.bundled && parent.filename() == "plugins") return parent.parent_path() / "data" / "native-cache";
  return private_cache_root();
}

}  // namespace library

namespace {

// Closes the library on every early return in load. release hands ownership to the
// LoadedNativePlugin once every check has passed.
struct LibraryHandle {
  void* handle = nullptr;
  ~LibraryHandle() {
    if (handle != nullptr) ::dlclose(handle);
  }
  void* release() { return std::exchange(handle, nullptr); }
};

std::string dl_error_text() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

// The cache file for these bytes, written when it is missing or does not hold them.
std::expected<void, std::string> ensure_cache_copy(const fs::path& cache_path, std::string_view bytes,
                                                   std::string_view digest) {
  std::error_code error;
  // symlink_status does not follow links, so a symlink or any other non-regular entry is never
  // read and goes straight to the rewrite.
  if (fs::symlink_status(cache_path, error).type() == fs::file_type::regular) {
    // A copy is trusted only when it still hashes to its directory's name.
    if (const auto existing = util::read_file_bytes(cache_path); existing && hashing::sha256_hex(*existing) == digest) {
      return {};
    }
  }
  // The name combines the process id with a process-wide counter. Concurrent loads in this process
  // or in another one therefore write distinct temp files before replace_file moves one into
  // place.
  static std::atomic<std::uint64_t> counter = 0;
  const fs::path temp = cache_path.parent_path() / fmt::format(".{}.{}.{}.tmp", cache_path.filename().string(),
                                                               ::getpid(), counter.fetch_add(1));
  if (auto written = util::replace_file(temp, cache_path, bytes); !written) {
    // The leftover temp file is removed on failure. Any error from that removal is ignored, and
    // the write error is reported.
    fs::remove(temp, error);
    return std::unexpected(
        fmt::format("Failed to write native cache copy '{}': {}", cache_path.string(), written.error().error));
  }
  return {};
}

}  // namespace

std::expected<LoadedNativePlugin, std::string> LoadedNativePlugin::load(const NativePluginSource& plugin,
                                                                        abi::PluginKind kind) {
  const std::string_view kind_text = abi::kind_name(kind);
  // The checks run in a fixed order: runtime, then declared abi present, then parse, then kind
  // fit, then version range. Each failure names the first problem found.
  if (plugin.runtime != NATIVE_C_RUNTIME) {
    return std::unexpected(fmt::format("Plugin '{}' is language '{}', not native-c", plugin.id, plugin.language));
  }
  if (!plugin.abi) {
    return std::unexpected(fmt::format("Native {} plugin '{}' must declare abi", kind_text, plugin.id));
  }
  const auto parsed = abi::NativeAbi::parse(*plugin.abi);
  if (!parsed) {
    return std::unexpected(fmt::format("Native {} plugin '{}' declares malformed abi '{}', expected '{}' or '{}' ({})",
                                       kind_text, plugin.id, *plugin.abi, abi::GENERIC_EXAMPLE_ABI,
                                       abi::example_abi(kind), abi::supported_range()));
  }
  if (!abi::abi_fits(parsed->kind, kind)) {
    return std::unexpected(fmt::format("Native {} plugin '{}' declares {} abi '{}'", kind_text, plugin.id,
                                       abi::kind_name(parsed->kind), *plugin.abi));
  }
  // The parsed version is the single offer. It is passed to get_api, used in the host table and
  // must come back unchanged.
  const std::uint32_t offer = parsed->version;
  if (offer < abi::MIN_ABI_VERSION || offer > abi::MAX_ABI_VERSION) {
    return std::unexpected(fmt::format("Native {} plugin '{}' declares unsupported ABI version v{}; supported {}",
                                       kind_text, plugin.id, offer, abi::supported_range()));
  }

  const auto bytes = util::read_file_bytes(plugin.entry);
  if (!bytes) {
    return std::unexpected(fmt::format("Failed to read native entry '{}': {}", plugin.entry.string(), bytes.error()));
  }
  const std::string content_digest = hashing::sha256_hex(*bytes);
  const fs::path file_name = plugin.entry.filename();
  // The cache path is the cache directory joined with this file name. Entries without a real final
  // component are refused.
  if (file_name.empty() || file_name == ".." || file_name == ".") {
    return std::unexpected(fmt::format("Native entry '{}' has no file name", plugin.entry.string()));
  }
  const fs::path root = TRY(library::native_cache_root(plugin));
  // Layout is root / sha256(id) / sha256(content). A changed entry file lands in a new directory
  // instead of replacing the old copy, and different ids with identical bytes get separate copies.
  const fs::path cache_dir = root / hashing::sha256_hex(plugin.id) / content_digest;
  if (auto created = util::create_dir_all(cache_dir); !created) {
    return std::unexpected(fmt::format("Failed to create native cache directory '{}': {}", cache_dir.string(),
                                       util::os_error_text(created.error())));
  }
  const fs::path cache_path = cache_dir / file_name;
  // From here on the library is opened from the checked cache copy, not from plugin.entry.
  TRY(ensure_cache_copy(cache_path, *bytes, content_digest));

  // The header is heap-allocated so its address stays fixed when the LoadedNativePlugin moves,
  // because host.ctx points to it.
  auto header = std::make_unique<NativeHostHeader>(plugin.id, "plugins");
  const CorvaneHostApi host = library::host_api_for(*header, offer);

  ::dlerror();
  // dlerror was cleared just before, so the text read after a failure belongs to this dlopen.
  // RTLD_LOCAL keeps the plug-in's symbols out of the global namespace.
  LibraryHandle library{::dlopen(cache_path.c_str(), RTLD_LAZY | RTLD_LOCAL)};
  if (library.handle == nullptr) {
    return std::unexpected(fmt::format("Failed to open native plugin '{}': {}", cache_path.string(), dl_error_text()));
  }
  ::dlerror();
  void* symbol = ::dlsym(library.handle, CORVANE_PLUGIN_GET_API_SYMBOL);
  if (symbol == nullptr) {
    return std::unexpected(fmt::format("Native plugin '{}' does not export corvane_plugin_get_api: {}",
                                       cache_path.string(), dl_error_text()));
  }
  const auto get_api = reinterpret_cast<CorvanePluginGetApiFn>(symbol);

  CorvanePluginApi api = library::prefilled_api(offer);
  // A negative status rejects the offer. After that, the version must match and the requested
  // kind's capability bit must be set.
  const std::int32_t status = get_api(offer, &host, &api);
  if (status < 0) {
    return std::unexpected(fmt::format("Native {} plugin '{}' rejected ABI version {} with status {}", kind_text,
                                       plugin.id, offer, status));
  }
  if (api.abi_version != offer) {
    return std::unexpected(
        fmt::format("Native plugin '{}' returned ABI version {}, expected {}", plugin.id, api.abi_version, offer));
  }
  // A library may declare several capabilities, and only the bit for the requested kind is tested.
  if ((api.capabilities & abi::capability_bit(kind)) == 0) {
    return std::unexpected(fmt::format("Native plugin '{}' does not provide a {} API", plugin.id, kind_text));
  }
  return LoadedNativePlugin(cache_path, std::move(header), library.release(), api, offer);
}

LoadedNativePlugin::LoadedNativePlugin(fs::path cache_path, std::unique_ptr<NativeHostHeader> header, void* handle,
                                       const CorvanePluginApi& api, std::uint32_t abi_version)
    : cache_path_(std::move(cache_path)),
      header_(std::move(header)),
      handle_(handle),
      api_(api),
      abi_version_(abi_version) {}

// The handle is nulled in the source so only one object ever closes it. The header pointer moves,
// so the address held as ctx does not change.
LoadedNativePlugin::LoadedNativePlugin(LoadedNativePlugin&& other) noexcept
    : cache_path_(std::move(other.cache_path_)),
      header_(std::move(other.header_)),
      handle_(std::exchange(other.handle_, nullptr)),
      api_(other.api_),
      abi_version_(other.abi_version_) {}

// Moved-from objects do nothing here. unload runs before dlclose because its code lives inside the
// library.
LoadedNativePlugin::~LoadedNativePlugin() {
  if (handle_ == nullptr) return;
  if (api_.unload != nullptr) api_.unload();
  ::dlclose(handle_);
}

}  // namespace native_c
