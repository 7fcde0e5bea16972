#pragma once

// The one way C++ functions are bound to Lua in this runtime.
//
// Error safety. Debian's Lua is built as C: a Lua error is a longjmp that skips every C++
// destructor between the raise and the catching lua_pcall. A skipped destructor means a lock held
// for good or leaked memory. So, everywhere in this runtime:
//
//  1. Every lua_CFunction is a trampoline made here (method, function, raw_function). It calls a
//     C++ body inside a noexcept frame that catches every exception, and raises (lua_error) only
//     after that frame has returned, i.e. when no C++ object with a destructor is alive.
//  2. A body never calls a Lua API function that may raise (anything that allocates, calls a
//     metamethod or runs script code). It reads its arguments through the converters below, which
//     raise nothing, and it reads script tables or builds Lua values only inside `protect` (or
//     `pcall_function`), whose callable obeys this same rule for its own locals: between a raising
//     call and the end of the protected callable, nothing with a destructor may be alive there.
//     Owned data that the callable needs (strings, vectors, JSON) lives outside, in the body.
//  3. A body returns its results as plain C++ values (Outcome); they are pushed under protection.
//     A failure is an error text; it becomes a Lua string error. Error values are plain strings.
//
// Methods of userdata follow one calling convention:
//  1. No argument at all: "bad argument `self` to `Type.method`: error converting Lua missing
//     argument to userdata".
//  2. The arguments after self are converted left to right, one per parameter; an absent one reads
//     as nil, extra ones are ignored; the first failure is kept.
//  3. Self must be this type's userdata, else the self error with cause "userdata is not expected
//     type" (it wins over an argument failure). Self is then taken into use, shared or exclusive
//     (see Use), until the results are pushed.
//  4. An argument failure: "bad argument #N to `Type.method`: <cause>", self counting as #1.
//  5. The body runs; its own failures are raised with their own text.
//  6. Its results are pushed and returned.
// Plain functions (host.log, capture functions) report "bad argument #N: <cause>", counting from 1.
// A cause reads "error converting Lua <type> to <target>", then " (<detail>)" when there is one.

#include <lua.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plugin/runtime/lua/state.h"

namespace lua {

// ---- Results ----------------------------------------------------------------------------------

struct Nil {};

// Pushes values under protection (so it may raise) and returns how many it pushed. It must keep no
// object with a destructor alive across a raising call; what it pushes from lives in its captures.
using Pusher = std::move_only_function<int(lua_State*) noexcept>;

using Value = std::variant<Nil, bool, lua_Integer, lua_Number, std::string, Pusher>;
using Results = std::vector<Value>;
using Outcome = std::expected<Results, std::string>;

// A successful outcome with the given results: lua::results(), lua::results(std::string("x"), 3).
template <class... Vs>
Outcome results(Vs&&... values) {
  Results list;
  list.reserve(sizeof...(Vs));
  (list.emplace_back(std::forward<Vs>(values)), ...);
  return list;
}

// ---- Argument converters ----------------------------------------------------------------------
//
// Each converter reads the value at a stack index (beyond the top counts as nil) without raising,
// and gives the converted value or the conversion cause.

// "error converting Lua <type of the value> to <target>", with " (<detail>)" when given.
std::string conversion_cause(lua_State* state, int index, std::string_view target,
                             std::string_view detail = {});

// A text parameter: a valid UTF-8 string unchanged, or a number as Lua's `tostring` writes it.
struct Text {
  std::string value;
};
// Strict unsigned 64-bit: an integer >= 0; a float above -1 and below 2^64, fraction dropped; a
// numeric string as its number.
struct U64 {
  std::uint64_t value;
};
// Strict signed 64-bit: the same for the signed range.
struct I64 {
  std::int64_t value;
};
// Narrower integers, read like U64 and I64 (fraction dropped, numeric strings as their number),
// then held to their range ("out of range" outside it).
struct U32 {
  std::uint32_t value;
};
struct U16 {
  std::uint16_t value;
};
struct U8 {
  std::uint8_t value;
};
struct I32 {
  std::int32_t value;
};
// A number (or numeric string) rounded to the nearest 32-bit float.
struct F32 {
  float value;
};
// A table; the value stays at its stack index.
struct Table {
  int index;
};
// Any value, nil included; stays at its stack index.
struct Any {
  int index;
};
// Raw bytes: a string's bytes as they are (no encoding required), or a number's `tostring` text.
struct Bytes {
  // The Lua string in place (it stays on the stack for the call), or the number's text.
  std::string_view view() const noexcept { return owned ? std::string_view(text) : borrowed; }

  std::string_view borrowed;
  std::string text;
  bool owned = false;
};

std::expected<Text, std::string> convert(lua_State* state, int index, std::type_identity<Text>);
std::expected<U64, std::string> convert(lua_State* state, int index, std::type_identity<U64>);
std::expected<I64, std::string> convert(lua_State* state, int index, std::type_identity<I64>);
std::expected<U32, std::string> convert(lua_State* state, int index, std::type_identity<U32>);
std::expected<U16, std::string> convert(lua_State* state, int index, std::type_identity<U16>);
std::expected<U8, std::string> convert(lua_State* state, int index, std::type_identity<U8>);
std::expected<I32, std::string> convert(lua_State* state, int index, std::type_identity<I32>);
std::expected<F32, std::string> convert(lua_State* state, int index, std::type_identity<F32>);
std::expected<Table, std::string> convert(lua_State* state, int index, std::type_identity<Table>);
std::expected<Any, std::string> convert(lua_State* state, int index, std::type_identity<Any>);
std::expected<Bytes, std::string> convert(lua_State* state, int index, std::type_identity<Bytes>);

// An optional parameter: nil and an absent value give none, anything else converts as T.
template <class T>
std::expected<std::optional<T>, std::string> convert(lua_State* state, int index,
                                                     std::type_identity<std::optional<T>>) {
  if (lua_type(state, index) <= LUA_TNIL) return std::optional<T>();
  auto value = convert(state, index, std::type_identity<T>{});
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// The text of a string or number at `index` as a text parameter takes it (target "String"); the
// converter behind Text, for readers that meet text inside tables.
std::expected<std::string, std::string> text_value(lua_State* state, int index, std::string_view target = "String");

// ---- Userdata --------------------------------------------------------------------------------

// How a method holds its userdata while it runs. Two shared uses may overlap; an exclusive use
// excludes every other.
enum class Use { Shared, Exclusive };

// One method of a userdata type; made with lua::method.
struct Method {
  const char* name;
  lua_CFunction function;
};

namespace detail {

struct UseState {
  int shared = 0;
  // The method that holds the exclusive use (or a marker for a host-side borrow); null when free.
  const void* exclusive = nullptr;
};

template <class T>
struct Box {
  bool alive = false;
  UseState use;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
inline const char type_tag = 0;

inline const char host_borrow = 0;

// Pushes the registered metatable of the type with this tag; false (nothing pushed) when absent.
bool push_metatable(lua_State* state, const void* tag) noexcept;
// Builds and registers the metatable: __name, __index (the methods by name) and __gc.
std::expected<void, std::string> register_type(lua_State* state, const void* tag, const char* name,
                                               std::span<const Method> methods, lua_CFunction gc) noexcept;
// The userdata's block when the value at `index` carries the metatable with this tag.
void* userdata_with_tag(lua_State* state, int index, const void* tag) noexcept;

std::expected<void, std::string> acquire(UseState& use, Use kind, const void* holder) noexcept;
void release(UseState& use, Use kind) noexcept;

// Pushes the outcome (results, or the error text) and returns the result count, or -1 with the
// error object on top. Never raises.
int deliver(lua_State* state, Outcome&& outcome) noexcept;
// Pushes an error text for the trampoline to raise; returns -1.
int fail(lua_State* state, std::string text) noexcept;

std::string self_error(std::string_view type, std::string_view method, std::string_view cause);
std::string method_argument_error(int position, std::string_view type, std::string_view method,
                                  std::string_view cause);
std::string function_argument_error(int position, std::string_view cause);

template <class T>
int collect(lua_State* state) noexcept {
  auto* box = static_cast<Box<T>*>(userdata_with_tag(state, 1, &type_tag<T>));
  // A finaliser called by hand on a userdata in use must not pull it out from under its method.
  if (box == nullptr || !box->alive || box->use.shared != 0 || box->use.exclusive != nullptr) return 0;
  box->alive = false;
  box->value().~T();
  return 0;
}

}  // namespace detail

// A userdata type T declares `static constexpr const char* lua_name` (its __name, and the type in
// error texts) and `static std::span<const lua::Method> lua_methods()`.
template <class T>
std::expected<void, std::string> register_userdata_type(lua_State* state) noexcept {
  return detail::register_type(state, &detail::type_tag<T>, T::lua_name, T::lua_methods(),
                               &detail::collect<T>);
}

// Pushes a new userdata holding T built from `args`; registers the type first when needed.
template <class T, class... Args>
std::expected<void, std::string> new_userdata(lua_State* state, Args&&... args) noexcept {
  if (auto registered = register_userdata_type<T>(state); !registered) return registered;
  detail::Box<T>* box = nullptr;
  auto allocate = [&box](lua_State* inner) noexcept -> int {
    void* block = lua_newuserdatauv(inner, sizeof(detail::Box<T>), 0);
    box = ::new (block) detail::Box<T>();
    detail::push_metatable(inner, &detail::type_tag<T>);
    lua_setmetatable(inner, -2);
    return 1;
  };
  if (auto allocated = protect(state, 0, 1, allocate); !allocated) return allocated;
  try {
    ::new (static_cast<void*>(box->storage)) T(std::forward<Args>(args)...);
    box->alive = true;
    return {};
  } catch (const std::exception& e) {
    lua_pop(state, 1);
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    lua_pop(state, 1);
    return std::unexpected(std::string("unknown exception"));
  }
}

// The T inside the userdata at `index`, or null when the value is not a live T userdata.
template <class T>
T* to_userdata(lua_State* state, int index) noexcept {
  auto* box = static_cast<detail::Box<T>*>(detail::userdata_with_tag(state, index, &detail::type_tag<T>));
  return box != nullptr && box->alive ? &box->value() : nullptr;
}

// A use of a userdata taken by the host, outside any method (an effect attaching its frame).
template <class T>
class Borrowed {
 public:
  Borrowed(Borrowed&& other) noexcept
      : box_(std::exchange(other.box_, nullptr)), kind_(other.kind_) {}
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    if (box_ != nullptr) detail::release(box_->use, kind_);
  }
  T& operator*() const noexcept { return box_->value(); }
  T* operator->() const noexcept { return &box_->value(); }

 private:
  template <class U>
  friend std::expected<Borrowed<U>, std::string> borrow(lua_State*, int, Use) noexcept;
  Borrowed(detail::Box<T>* box, Use kind) noexcept : box_(box), kind_(kind) {}
  detail::Box<T>* box_;
  Use kind_;
};

// Takes the userdata at `index` into use, failing as a second method call would.
template <class T>
std::expected<Borrowed<T>, std::string> borrow(lua_State* state, int index, Use kind) noexcept {
  auto* box = static_cast<detail::Box<T>*>(detail::userdata_with_tag(state, index, &detail::type_tag<T>));
  if (box == nullptr || !box->alive) return std::unexpected(std::string("userdata is not expected type"));
  if (auto taken = detail::acquire(box->use, kind, &detail::host_borrow); !taken) {
    return std::unexpected(taken.error());
  }
  return Borrowed<T>(box, kind);
}

// ---- Trampolines -----------------------------------------------------------------------------

namespace detail {

template <class F>
struct Signature;
template <class T, class... Args>
struct Signature<Outcome (*)(lua_State*, T&, Args...) noexcept> {
  using Self = T;
  using Params = std::tuple<Args...>;
};
template <class T, class... Args>
struct Signature<Outcome (*)(lua_State*, T&, Args...)> : Signature<Outcome (*)(lua_State*, T&, Args...) noexcept> {};

template <class F>
struct FunctionSignature;
template <class... Args>
struct FunctionSignature<Outcome (*)(lua_State*, Args...) noexcept> {
  using Params = std::tuple<Args...>;
};
template <class... Args>
struct FunctionSignature<Outcome (*)(lua_State*, Args...)> : FunctionSignature<Outcome (*)(lua_State*, Args...) noexcept> {};

// Converts the values from stack index `first` on into the parameters; on the first failure
// stores its parameter number (from 0) and cause and stops.
template <class... Args>
struct Converted {
  std::tuple<std::optional<Args>...> values;
  int failed_param = -1;
  std::string cause;
};

template <class... Args, std::size_t... I>
void convert_params(lua_State* state, int first, Converted<Args...>& out, std::index_sequence<I...>) {
  const int top = lua_gettop(state);
  auto one = [&](auto index_constant) {
    constexpr std::size_t i = decltype(index_constant)::value;
    using Arg = std::tuple_element_t<i, std::tuple<Args...>>;
    if (out.failed_param >= 0) return;
    const int index = first + static_cast<int>(i);
    // An absent value reads as nil: index 0 is never a valid argument, and reads as none.
    auto value = convert(state, index <= top ? index : top + 1, std::type_identity<Arg>{});
    if (value) {
      std::get<i>(out.values).emplace(std::move(*value));
    } else {
      out.failed_param = static_cast<int>(i);
      out.cause = std::move(value.error());
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;  // unused for functions without parameters
}

template <class Tuple>
struct ConvertedFor;
template <class... Args>
struct ConvertedFor<std::tuple<Args...>> {
  using type = Converted<Args...>;
};

// Runs fn, turning any exception into the error text to raise.
template <class F>
int guarded(lua_State* state, F&& fn) noexcept {
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(state, e.what());
  } catch (...) {
    return fail(state, "unknown exception");
  }
}

template <auto Body, Use kind>
int run_method(lua_State* state) noexcept {
  using Sig = Signature<decltype(Body)>;
  using T = typename Sig::Self;
  using Params = typename Sig::Params;
  constexpr std::size_t count = std::tuple_size_v<Params>;
  const auto* self_method = static_cast<const Method*>(lua_touserdata(state, lua_upvalueindex(1)));
  return guarded(state, [&]() -> int {
    if (lua_gettop(state) == 0) {
      return fail(state, self_error(T::lua_name, self_method->name,
                                    "error converting Lua missing argument to userdata"));
    }
    typename ConvertedFor<Params>::type args;
    convert_params(state, 2, args, std::make_index_sequence<count>{});

    auto* box = static_cast<Box<T>*>(userdata_with_tag(state, 1, &type_tag<T>));
    if (box == nullptr || !box->alive) {
      return fail(state, self_error(T::lua_name, self_method->name, "userdata is not expected type"));
    }
    if (kind == Use::Exclusive && box->use.exclusive == self_method) {
      return fail(state, "mutable callback called recursively");
    }
    if (auto taken = acquire(box->use, kind, self_method); !taken) {
      return fail(state, self_error(T::lua_name, self_method->name, taken.error()));
    }
    struct Release {
      UseState& use;
      ~Release() { release(use, kind); }
    } in_use{box->use};

    if (args.failed_param >= 0) {
      return fail(state, method_argument_error(args.failed_param + 2, T::lua_name, self_method->name, args.cause));
    }
    Outcome outcome = std::apply(
        [&](auto&... values) { return Body(state, box->value(), std::move(*values)...); }, args.values);
    return deliver(state, std::move(outcome));
  });
}

template <auto Body>
int run_function(lua_State* state) noexcept {
  using Params = typename FunctionSignature<decltype(Body)>::Params;
  constexpr std::size_t count = std::tuple_size_v<Params>;
  return guarded(state, [&]() -> int {
    typename ConvertedFor<Params>::type args;
    convert_params(state, 1, args, std::make_index_sequence<count>{});
    if (args.failed_param >= 0) return fail(state, function_argument_error(args.failed_param + 1, args.cause));
    Outcome outcome = std::apply([&](auto&... values) { return Body(state, std::move(*values)...); }, args.values);
    return deliver(state, std::move(outcome));
  });
}

template <auto Body>
int run_raw(lua_State* state) noexcept {
  return guarded(state, [state] { return deliver(state, Body(state)); });
}

// The only place where a bound function raises: after the runner's frame is gone.
template <int (*Run)(lua_State*) noexcept>
int trampoline(lua_State* state) {
  const int count = Run(state);
  if (count < 0) return lua_error(state);
  return count;
}

}  // namespace detail

// A method of userdata type T: Body is `lua::Outcome body(lua_State*, T& self, Params...)` with
// converter types as parameters. Entries of a type's method table must have static storage: the
// trampoline finds its own entry (for names in errors and recursion checks) through an upvalue.
template <auto Body, Use kind>
constexpr Method method(const char* name) {
  return Method{name, &detail::trampoline<&detail::run_method<Body, kind>>};
}

// A plain function: Body is `lua::Outcome body(lua_State*, Params...)`.
template <auto Body>
constexpr lua_CFunction function() {
  return &detail::trampoline<&detail::run_function<Body>>;
}

// A function that reads its own arguments: Body is `lua::Outcome body(lua_State*)`; it reads them
// only with calls that raise nothing, or under `protect`.
template <auto Body>
constexpr lua_CFunction raw_function() {
  return &detail::trampoline<&detail::run_raw<Body>>;
}

// Pushes a C function with upvalues taken from the stack top, under protection.
std::expected<void, std::string> push_closure(lua_State* state, lua_CFunction function, int upvalues) noexcept;

// The text held in the running C closure's upvalue `index` (a plug-in id, typically).
inline std::string_view upvalue_text(lua_State* state, int index = 1) noexcept {
  std::size_t length = 0;
  const char* data = lua_tolstring(state, lua_upvalueindex(index), &length);
  return {data, length};
}

}  // namespace lua
