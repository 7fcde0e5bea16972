/*
 * Opens a private connection to the given bus address, says Hello and takes the watcher name, all
 * in the constructor, which records a failure in error_ instead of throwing, so ok() should be
 * checked first. Afterwards pump_until hands each queued message to answer, which appends
 * registrations to items_ and serves the watcher properties from that same list through
 * append_property. The menu_path, menu_items and click queries go through call_blocking, which
 * holds other incoming calls in the queue until the next pump.
 */
#pragma once

// A stand-in for the desktop's tray host on a private session bus, written with libdbus: it owns
// the status-notifier watcher's name, reports a registered host, records the items that register,
// and talks to an item's menu the way a tray host does (read its layout, send a click).
//
// Single-threaded: incoming calls are answered only inside pump_until, so the caller decides when.

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit {

class FakeStatusNotifierWatcher {
 public:
  static constexpr const char* NAME = "org.kde.StatusNotifierWatcher";
  static constexpr const char* PATH = "/StatusNotifierWatcher";

  // Where to reach a registered item: the bus name to call and the object path on it.
  struct Item {
    std::string bus_name;
    std::string path;
  };

  explicit FakeStatusNotifierWatcher(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    if (conn_ == nullptr) {
      // The message is copied into error_ before dbus_error_free releases it.
      error_ = dbus_error_is_set(&err) ? err.message : "could not connect to the bus";
      dbus_error_free(&err);
      return;
    }
    // Hello and RequestName by hand: libdbus's own helpers wait up to 25 s each.
    DBusMessage* hello = call_blocking(
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    const char* unique = nullptr;
    // A private connection has no unique name until Hello answers, and libdbus must be told that
    // name by hand.
    if (hello == nullptr || !dbus_message_get_args(hello, nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID) ||
        !dbus_bus_set_unique_name(conn_, unique)) {
      // Only a missing reply fills last_call_error_, so a malformed reply leaves the text after
      // the colon empty.
      error_ = "Hello failed: " + last_call_error_;
      if (hello != nullptr) dbus_message_unref(hello);
      return;
    }
    dbus_message_unref(hello);
    DBusMessage* request =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "RequestName");
    const char* name = NAME;
    // With DO_NOT_QUEUE, a name already owned elsewhere fails at once instead of waiting in line.
    const dbus_uint32_t flags = DBUS_NAME_FLAG_DO_NOT_QUEUE;
    dbus_message_append_args(request, DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
    DBusMessage* reply = call_blocking(request);
    dbus_uint32_t result = 0;
    // Any reply code other than PRIMARY_OWNER counts as failure, but the connection stays open.
    if (reply == nullptr || !dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &result, DBUS_TYPE_INVALID) ||
        result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      error_ = "could not own the watcher name" + (last_call_error_.empty() ? "" : ": " + last_call_error_);
    }
    if (reply != nullptr) dbus_message_unref(reply);
  }
  // A private connection has to be closed before its last reference is dropped.
  ~FakeStatusNotifierWatcher() {
    if (conn_ == nullptr) return;
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // In registration order; duplicates are kept, since answer appends without checking.
  const std::vector<Item>& items() const { return items_; }

  // Answers incoming calls until `done` holds; false when the time ran out first. `done` may make
  // calls of its own (each waits at most 5 s).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Runs before done(), so calls that queued up during blocking calls in a previous done() are
      // answered first.
      dispatch_queued();
      if (done()) return true;
      // The deadline is checked only after done(), so a condition already true succeeds even with
      // a zero timeout. With 100 ms and nothing arriving, the loop makes about five 20 ms waits.
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits up to 20 ms for traffic; false means the connection is gone, which ends the pump as
      // a timeout would.
      if (!dbus_connection_read_write(conn_, 20)) return false;
    }
  }

  // The object path of the item's menu ("Menu" property).
  std::optional<std::string> menu_path(const Item& item) {
    DBusMessage* call = dbus_message_new_method_call(item.bus_name.c_str(), item.path.c_str(),
                                                     "org.freedesktop.DBus.Properties", "Get");
    const char* iface = "org.kde.StatusNotifierItem";
    const char* prop = "Menu";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
    DBusMessage* reply = call_blocking(call);
    // No item, or an error reply, gives nullopt; call_blocking has already released the call.
    if (reply == nullptr) return std::nullopt;
    std::optional<std::string> path;
    DBusMessageIter it;
    DBusMessageIter variant;
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &variant);
      // A variant holding anything other than an object path leaves the result empty.
      if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_OBJECT_PATH) {
        const char* value = nullptr;
        dbus_message_iter_get_basic(&variant, &value);
        path = value;
      }
    }
    dbus_message_unref(reply);
    return path;
  }

  // The menu's top-level items (id and label), in order; none while the menu is not exported.
  std::vector<std::pair<std::int32_t, std::string>> menu_items(const std::string& bus_name, const std::string& menu) {
    // Parent 0 with depth 1 asks for the root and only its direct children.
    DBusMessage* call = dbus_message_new_method_call(bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout");
    const std::int32_t parent = 0;
    const std::int32_t depth = 1;
    DBusMessageIter it;
    DBusMessageIter names;
    dbus_message_append_args(call, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INT32, &depth, DBUS_TYPE_INVALID);
    dbus_message_iter_init_append(call, &it);
    // The property-name list is sent empty; labels are then looked up among whatever properties
    // each child carries.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &names);
    dbus_message_iter_close_container(&it, &names);
    DBusMessage* reply = call_blocking(call);
    std::vector<std::pair<std::int32_t, std::string>> out;
    if (reply == nullptr) return out;
    DBusMessageIter body;
    DBusMessageIter root;
    // Skips the first reply argument to reach the layout struct.
    if (dbus_message_iter_init(reply, &body) && dbus_message_iter_next(&body) &&
        dbus_message_iter_get_arg_type(&body) == DBUS_TYPE_STRUCT) {
      dbus_message_iter_recurse(&body, &root);
      // (id, properties, children): skip to the children.
      dbus_message_iter_next(&root);
      dbus_message_iter_next(&root);
      DBusMessageIter children;
      dbus_message_iter_recurse(&root, &children);
      // Each child is a variant wrapping an (id, properties, children) struct. The array's end
      // reads as INVALID and stops the loop.
      while (dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT) {
        DBusMessageIter variant;
        DBusMessageIter node;
        dbus_message_iter_recurse(&children, &variant);
        dbus_message_iter_recurse(&variant, &node);
        std::int32_t id = 0;
        // The id is read first, and the next step moves the iterator onto the properties
        // dictionary that string_property searches.
        dbus_message_iter_get_basic(&node, &id);
        dbus_message_iter_next(&node);
        // A child without a string "label" gets "".
        out.emplace_back(id, string_property(&node, "label"));
        dbus_message_iter_next(&children);
      }
    }
    dbus_message_unref(reply);
    return out;
  }

  // Clicks a menu item, as a tray host does when the user chooses it.
  bool click(const std::string& bus_name, const std::string& menu, std::int32_t id) {
    // Arguments go in the order id, event name, variant data, timestamp, built by hand because the
    // data is a variant.
    DBusMessage* call = dbus_message_new_method_call(bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event");
    const char* event = "clicked";
    const std::uint32_t timestamp = 0;
    const std::int32_t data = 0;
    DBusMessageIter it;
    DBusMessageIter variant;
    dbus_message_iter_init_append(call, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &id);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &event);
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &data);
    dbus_message_iter_close_container(&it, &variant);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &timestamp);
    DBusMessage* reply = call_blocking(call);
    // An error reply also yields null from call_blocking, so false covers both an error and no
    // answer.
    if (reply == nullptr) return false;
    dbus_message_unref(reply);
    return true;
  }

 private:
  // A dictionary a{sv}: the text value under `key`, or "".
  static std::string string_property(DBusMessageIter* dict_iter, const char* key) {
    DBusMessageIter entries;
    dbus_message_iter_recurse(dict_iter, &entries);
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter entry;
      DBusMessageIter value;
      dbus_message_iter_recurse(&entries, &entry);
      const char* name = nullptr;
      dbus_message_iter_get_basic(&entry, &name);
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, &value);
      if (std::strcmp(name, key) == 0 && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&value, &text);
        // Converted to std::string here, so nothing points into the reply after the caller unrefs
        // it.
        return text;
      }
      dbus_message_iter_next(&entries);
    }
    return {};
  }

  // Sends and waits up to 5 s; calls to the watcher arriving meanwhile wait in the queue.
  DBusMessage* call_blocking(DBusMessage* call) {
    DBusError err;
    dbus_error_init(&err);
    // Blocks for at most 5000 ms.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, call, 5000, &err);
    // The call is always released here, so callers must not touch it after passing it in.
    dbus_message_unref(call);
    if (reply == nullptr) {
      // Holds only the latest failure; a successful call does not clear it.
      last_call_error_ = dbus_error_is_set(&err) ? err.message : "no reply";
      dbus_error_free(&err);
    }
    return reply;
  }

  void dispatch_queued() {
    // Messages are taken straight from the queue without libdbus handlers. Only method calls get
    // an answer; signals and stray replies are simply released.
    while (DBusMessage* message = dbus_connection_pop_message(conn_)) {
      if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) answer(message);
      dbus_message_unref(message);
    }
  }

  void answer(DBusMessage* call) {
    const char* member = dbus_message_get_member(call);
    const char* iface = dbus_message_get_interface(call);
    // A call without a member becomes "" and ends in the unknown-method error.
    const std::string method = member != nullptr ? member : "";
    DBusMessage* reply = nullptr;
    if (method == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      if (dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
        const char* sender = dbus_message_get_sender(call);
        // An item names itself by object path (on the caller's connection) or by bus name.
        if (service[0] == '/') {
          items_.push_back({sender, service});
        } else {
          items_.push_back({service, "/StatusNotifierItem"});
        }
      }
      // Success is returned even when the argument did not parse and nothing was recorded.
      reply = dbus_message_new_method_return(call);
    } else if (method == "RegisterStatusNotifierHost") {
      reply = dbus_message_new_method_return(call);
    } else if (iface != nullptr && std::strcmp(iface, "org.freedesktop.DBus.Properties") == 0 &&
               (method == "Get" || method == "GetAll")) {
      reply = dbus_message_new_method_return(call);
      DBusMessageIter it;
      dbus_message_iter_init_append(reply, &it);
      if (method == "Get") {
        const char* interface_name = nullptr;
        const char* property = nullptr;
        dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface_name, DBUS_TYPE_STRING, &property,
                              DBUS_TYPE_INVALID);
        // An unknown or missing property name falls to the last branch of append_property and gets
        // the item list.
        append_property(&it, property != nullptr ? property : "");
      } else {
        DBusMessageIter dict;
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
        // GetAll always returns these three properties in this order.
        for (const char* property : {"IsStatusNotifierHostRegistered", "ProtocolVersion", "RegisteredStatusNotifierItems"}) {
          DBusMessageIter entry;
          dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
          dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &property);
          append_property(&entry, property);
          dbus_message_iter_close_container(&dict, &entry);
        }
        dbus_message_iter_close_container(&it, &dict);
      }
    } else {
      // Every other call is refused with UnknownMethod.
      reply = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "not offered by the test watcher");
    }
    // For a call flagged no-reply, the reply is built anyway and then only released.
    if (!dbus_message_get_no_reply(call)) dbus_connection_send(conn_, reply, nullptr);
    dbus_message_unref(reply);
    // Flushed at once, because the next step may be a blocking call rather than another pump.
    dbus_connection_flush(conn_);
  }

  void append_property(DBusMessageIter* it, const std::string& property) {
    DBusMessageIter variant;
    if (property == "IsStatusNotifierHostRegistered") {
      // The host is always reported as registered.
      const dbus_bool_t yes = TRUE;
      dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "b", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &yes);
    } else if (property == "ProtocolVersion") {
      const std::int32_t version = 0;
      dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "i", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &version);
    } else {
      DBusMessageIter list;
      dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "as", &variant);
      dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &list);
      // Only bus names are listed, so an item registered by path appears under its sender's unique
      // name.
      for (const auto& item : items_) {
        const char* name = item.bus_name.c_str();
        dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &name);
      }
      dbus_message_iter_close_container(&variant, &list);
    }
    dbus_message_iter_close_container(it, &variant);
  }

  // Null only when opening the connection failed.
  DBusConnection* conn_ = nullptr;
  std::string error_;
  std::string last_call_error_;
  std::vector<Item> items_;
};

}  // namespace kit
