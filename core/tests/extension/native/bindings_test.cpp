// The two bindings side by side. Each case runs once as a call of a Lua extension (its entry script
// makes the call and writes down what came of it) and once as a JSON call of the scripted C
// extension (from its start callback), each on services of its own, and compares what each got
// back, the value or the error text, and the events each sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "extension/extension_manager.h"
#include "extension/lua/thread.h"
#include "extension/native/harness.h"
#include "kit/lua_extension.h"
#include "plugin/runtime/lists.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using test_support::Services;
using Events = std::vector<event::test_support::EmittedEvent>;

// One id serves both extensions, so the expected plug-in facts and the page-message event name
// ("ext-page-message:" followed by it) are the same for the Lua run and the native run.
constexpr const char* ID = "ext.binding";

// What a call came to: its result as JSON text, or the error text.
struct Outcome {
  // True means text holds the result as compact JSON; false means text is the error message, so
  // ok("x") and error("x") compare unequal.
  bool ok = true;
  std::string text;
  // The defaulted comparison checks both members, so a case fails both on a wrong text and on a
  // result that should have been an error.
  bool operator==(const Outcome&) const = default;
};
// Builds the expected or actual outcome for a successful call, e.g. ok("null") for a call that
// returns nothing.
Outcome ok(std::string json_text) { return {true, std::move(json_text)}; }
// Builds a failed outcome whose text must match the error message exactly, including any "case:1:"
// position prefix.
Outcome error(std::string text) { return {false, std::move(text)}; }
// GoogleTest picks up this overload to print an Outcome in failure messages, with the same "ok
// "/"error " prefix the Lua script writes.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.ok ? "ok " : "error ") << outcome.text;
}

// Everything one run of one binding produced; the events come from that run's own broadcaster, so
// no other run can add to them.
struct Ran {
  Outcome outcome;
  Events events;
};

// Every member has a default, so each case in the tests below names only the members it needs with
// designated initializers.
struct Case {
  std::string label = {};
  std::vector<std::string> permissions = {};
  std::string lua = {};     // a Lua expression; the call's result is its first value
  std::string method = {};  // the native method
  std::string args = {};    // its argument text, "-" for none
  Outcome lua_outcome = {};
  Outcome native_outcome = {};
  Events events = {};                        // what the Lua call sent
  // Left empty, run_cases expects the native run to send exactly the events in the events member.
  std::optional<Events> native_events = {};  // what the native call sent, when it differs
  bool with_manager = false;                 // an extension manager (with nothing running) behind both
};

// Both extensions carry the same facts, whatever their kit writes, and the same translations.
void common_facts(catalog::ExtensionPluginMetadata& plugin, const std::vector<std::string>& permissions) {
  plugin.common.name = "Binding";
  plugin.common.version = "2.0.0";
  plugin.common.publisher = "Test";
  plugin.common.repository = "https://example.com/binding";
  plugin.common.license = "MIT";
  plugin.common.permissions = permissions;
  // The data-directory cases are labelled for a development plug-in, and they expect its data
  // directory under the plug-in's own directory.
  plugin.common.source = catalog::PluginSourceKind::Dev;
  // Only "greeting" and "greeting now" have a de-DE text; the notification cases use them to show
  // that a title with a space is not looked up even though a translation exists for it.
  plugin.common.locales = std::make_shared<const std::vector<catalog::LocaleTranslations>>(
      std::vector<catalog::LocaleTranslations>{{"de-DE", {{"greeting", "Hallo"}, {"greeting now", "Jetzt"}}}});
}

// The manager behind a case: the given one, else a new one when the case asks for it.
std::shared_ptr<ExtensionManager> manager_for(const Case& c, Services& services,
                                              std::shared_ptr<ExtensionManager> given) {
  // A given manager wins even when the case does not ask for one; with neither, the run has no
  // manager, which the "without a manager" case expects as "extension manager is unavailable".
  if (given || !c.with_manager) return given;
  // The new manager is built on this run's services and nothing is started in it, so a page sent
  // to another id reaches no extension yet still succeeds.
  return ExtensionManager::create(services.profile.manager(), services.broadcaster, services.locks(),
                                  std::make_shared<shortcut::ShortcutController>(), nullptr, false);
}

// Replaces "{dir}" by the extension's directory.
std::string placed(std::string text, const std::filesystem::path& dir) {
  // Expected texts are written with this mark because each run gets its own extension directory,
  // known only after the run.
  const std::string mark = "{dir}";
  // Each match is replaced in turn, so a text naming the directory more than once gets every
  // occurrence replaced.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    // The generic form uses '/' separators, matching the '/' the expected texts put after the
    // mark; e.g. "{dir}/data" with a directory of /p/ext becomes "/p/ext/data".
    text.replace(at, mark.size(), dir.generic_string());
  }
  return text;
}
// Only the text is rewritten; the ok flag of the expected outcome is kept as written in the case.
Outcome placed(Outcome outcome, const std::filesystem::path& dir) {
  outcome.text = placed(std::move(outcome.text), dir);
  return outcome;
}

// The Lua extension: its entry script makes the call in a chunk of its own (named "case") and
// writes "ok <result as JSON>" or "error <text>" to a file; then the thread stops.
Ran run_lua(const Case& c, std::filesystem::path* dir, std::shared_ptr<ExtensionManager> given = nullptr) {
  // Fresh services per run give this run its own profile, broadcaster and locks, so the Lua and
  // native runs of a case cannot see each other's events or files.
  Services services;
  auto manager = manager_for(c, services, std::move(given));
  // The outcome file sits in this run's profile directory, so an earlier run's file cannot be read
  // by mistake.
  const auto outcome_file = services.profile.profile() / "outcome.txt";
  // The chunk name "=case" makes runtime errors read "case:1: ...", as the expected messages show.
  // The [==[ ]==] brackets let the expression and path hold quotes and "]]". A syntax error fails
  // the assert before the file is opened, so nothing is written and the run reports "the script
  // wrote nothing". pcall turns a failed call into "error" plus its message, and a result is
  // written through ext.json_encode, so the Lua side's JSON shape is that encoder's.
  const std::string script = "local call = assert(load('return ' .. [==[" + c.lua + "]==], '=case'))\n" +
                             "local file = io.open([==[" + outcome_file.string() + "]==], 'w')\n" + R"(
local done, value = pcall(call)
if done then
  file:write('ok ' .. ext.json_encode(value))
else
  file:write('error ' .. tostring(value))
end
file:close()
return {}
)";
  // The entry script is written into the profile directory, and the returned metadata then gets
  // the shared facts before the extension is built from it.
  auto plugin = ::test_support::write_lua_extension(services.profile.profile(), ID, script);
  common_facts(plugin, c.permissions);
  *dir = plugin.common.dir;
  // The manager may be null here; the Lua binding then has no manager to send page messages
  // through.
  auto extension =
      ::test_support::hand_built_extension(std::move(plugin), services.profile.manager(), services.broadcaster, manager);
  // Stop is requested before the thread runs, so running the thread here executes the entry script
  // once and returns instead of waiting for work; the outcome file is complete when it is read
  // below.
  extension.request_stop();
  lua_extension::run_lua_extension_thread(std::move(extension.context));

  // If the file does not exist or is empty, the extraction fails and word stays empty, which the
  // check further down reports.
  std::ifstream file(outcome_file);
  std::string word;
  file >> word;
  std::string rest;
  // Skipping the whitespace after the first word and reading up to a NUL keeps the rest of the
  // file whole, spaces and line breaks included; "error case:1: attempt to call..." yields word
  // "error" and the full message.
  std::getline(file >> std::ws, rest, '\0');
  // Any first word other than "ok" marks the outcome as failed; events are copied now, while the
  // services still exist.
  Ran ran{{word == "ok", rest}, services.broadcaster->events()};
  // Only a missing or malformed file lands here; a genuine "error" line keeps its own text.
  if (word != "ok" && word != "error") ran.outcome = error("the script wrote nothing");
  services.profile.release_devices();
  return ran;
}

// The C extension: one "call" from its start callback, with room for any reply.
Ran run_native(const Case& c, std::filesystem::path* dir, std::shared_ptr<ExtensionManager> given = nullptr) {
  // Fresh services again, so this run's events are separate from the Lua run of the same case.
  Services services;
  auto manager = manager_for(c, services, std::move(given));
  ::test_support::ExtensionFixtureRoot root;
  // The start line asks for one call with a 65536-byte reply buffer, e.g. "start call notify 65536
  // {"title":"hello"}"; the args text is passed through unchanged, so "-" and invalid JSON such as
  // "{" reach the host as written.
  auto plugin = root.add(ID, {"start call " + c.method + " 65536 " + c.args}, {.permissions = c.permissions});
  // Permissions go both to the fixture options and to the shared facts, so what the extension
  // declares and what it holds agree.
  common_facts(plugin, c.permissions);
  *dir = plugin.common.dir;
  {
    // The thread object lives only in this block, so it has been stopped and destroyed before the
    // fixture output and broadcaster events are read.
    test_support::ExtensionThread thread(std::move(plugin), services, manager);
    thread.stop();
  }

  // The error text stays in place only if no "call " line is found in the fixture output.
  Ran ran{error("the extension made no call"), services.broadcaster->events()};
  for (const auto& line : root.out(ID)) {
    // rfind with position 0 is a prefix test; lines of other kinds, such as the start line, are
    // skipped, and if there were several call lines the last would decide.
    if (line.rfind("call ", 0) != 0) continue;
    // "call <method> status=<s> len=<n> reply=<text>"
    std::istringstream fields(line);
    std::string call, method, status, length;
    fields >> call >> method >> status >> length;
    std::string reply;
    std::getline(fields >> std::ws, reply, '\0');
    // For "call notify status=0 len=4 reply=null" the fields are read one by one and the reply is
    // everything after "reply=", here "null".
    reply = reply.substr(std::string("reply=").size());
    // Status 0 means success, and the reply text is taken as the result JSON as it stands.
    if (status == "status=0") {
      ran.outcome = ok(reply);
    } else if (status == "status=-3") {
      ran.outcome = error(json::parse(reply).at("error").get<std::string>());
    } else {
      // Any other status is kept as its raw field, e.g. "status=-2", which the cases expect when
      // the argument text is not valid JSON, such as a bare NaN or a lone "{".
      ran.outcome = error(status);
    }
  }
  services.profile.release_devices();
  return ran;
}

// Each case runs the Lua binding first and then the native one, each on services of its own;
// checks use EXPECT, so one mismatch does not hide the rest.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace puts the label, the Lua expression and the native call on every failure within
    // this case.
    SCOPED_TRACE(c.label + ": " + c.lua + " / " + c.method + " " + c.args);
    // Each run overwrites dir with its own extension directory, and the expectation for that run
    // is placed with it right after, before the next run replaces it.
    std::filesystem::path dir;
    const auto lua = run_lua(c, &dir);
    EXPECT_EQ(lua.outcome, placed(c.lua_outcome, dir)) << "Lua";
    EXPECT_EQ(lua.events, c.events) << "Lua";
    const auto native = run_native(c, &dir);
    EXPECT_EQ(native.outcome, placed(c.native_outcome, dir)) << "native";
    // Without a native override, both bindings must send the same events.
    EXPECT_EQ(native.events, c.native_events.value_or(c.events)) << "native";
  }
}

// The event form of a plain text: {"raw": text}; a translatable title adds a "byLocale" member, as
// in the translation-key case.
json text(const std::string& raw) { return json{{"raw", raw}}; }

// Builds the expected notification event; the id member is added only when given, so oneshot
// events carry none and persistent ones always do.
event::test_support::EmittedEvent notification(const char* type, std::optional<std::string> id, json title,
                                               json description, const char* level) {
  json payload = {{"type", type}, {"title", std::move(title)}, {"description", std::move(description)},
                  {"level", level}};
  if (id) payload["id"] = *id;
  return {"notification", std::move(payload)};
}

// An empty event list, used both for events and for native_events to say that a run must send
// nothing.
const Events NOTHING;

TEST(BindingDifferences, Notifications) {
  // The defaults are an empty description text and level "info", the shape a oneshot notification
  // takes when only its title is given.
  const auto oneshot = [](json title, json description = text(""), const char* level = "info") {
    return Events{notification("oneshot", std::nullopt, std::move(title), std::move(description), level)};
  };
  // Persistent events always take all four parts explicitly, since the Lua and native runs differ
  // in the level they send.
  const auto persistent = [](const char* id, json title, json description, const char* level) {
    return Events{notification("persistent", id, std::move(title), std::move(description), level)};
  };
  // Where the bindings part ways, native_events holds the native run's events; e.g. for level 7
  // the Lua event carries level "7", the numeral as text, while the native one falls back to
  // "info".
  const std::vector<Case> cases = {
      {.label = "a plain title",
       .lua = "ext.notify('hello')",
       .method = "notify",
       .args = R"({"title":"hello"})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = oneshot(text("hello"))},
      {.label = "a null title is the empty text",
       .lua = "ext.notify(nil)",
       .method = "notify",
       .args = R"({"title":null})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = oneshot(text(""))},
      {.label = "no title: Lua's is nil, the native key is required",
       .lua = "ext.notify()",
       .method = "notify",
       .args = "{}",
       .lua_outcome = ok("null"),
       .native_outcome = error("Missing field: title"),
       .events = oneshot(text("")),
       .native_events = NOTHING},
      {.label = "no arguments at all",
       .lua = "ext.notify()",
       .method = "notify",
       .args = "-",
       .lua_outcome = ok("null"),
       .native_outcome = error("Missing field: title"),
       .events = oneshot(text("")),
       .native_events = NOTHING},
      {.label = "a title that is a translation key",
       .lua = "ext.notify('greeting', 'd')",
       .method = "notify",
       .args = R"({"title":"greeting","description":"d"})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = oneshot({{"raw", "greeting"}, {"byLocale", {{"de-DE", "Hallo"}}}}, text("d"))},
      {.label = "a title with a space is never looked up",
       .lua = "ext.notify('greeting now')",
       .method = "notify",
       .args = R"({"title":"greeting now"})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = oneshot(text("greeting now"))},
      {.label = "an array title is its compact text",
       .lua = "ext.notify({1, 2})",
       .method = "notify",
       .args = R"({"title":[1,2]})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = oneshot(text("[1,2]"))},
      {.label = "a numeric level: Lua takes its text, native the default",
       .lua = "ext.notify('t', nil, 7)",
       .method = "notify",
       .args = R"({"title":"t","level":7})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = oneshot(text("t"), text(""), "7"),
       .native_events = oneshot(text("t"))},
      {.label = "a level of another type: a Lua argument error, the native default",
       .lua = "ext.notify('t', nil, {})",
       .method = "notify",
       .args = R"({"title":"t","level":{}})",
       .lua_outcome = error("bad argument #3: error converting Lua table to String (expected string or number)"),
       .native_outcome = ok("null"),
       .events = NOTHING,
       .native_events = oneshot(text("t"))},
      {.label = "a title that is no JSON value",
       .lua = "ext.notify(0/0)",
       .method = "notify",
       .args = R"({"title":NaN})",
       .lua_outcome = error("non-finite float"),
       .native_outcome = error("status=-2"),
       .events = NOTHING},
      {.label = "a Lua title that is a function converts to null, as the native null",
       .lua = "ext.notify(print)",
       .method = "notify",
       .args = R"({"title":null})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = oneshot(text(""))},
      {.label = "a persistent notification: Lua has no level, native reads it",
       .lua = "ext.notify_persistent('n1', 't', 'd', 'warning')",
       .method = "notify_persistent",
       .args = R"({"id":"n1","title":"t","description":"d","level":"warning"})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = persistent("n1", text("t"), text("d"), "info"),
       .native_events = persistent("n1", text("t"), text("d"), "warning")},
      {.label = "a persistent id is used untrimmed",
       .lua = "ext.notify_persistent(' n1 ', 't')",
       .method = "notify_persistent",
       .args = R"({"id":" n1 ","title":"t"})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = persistent(" n1 ", text("t"), text(""), "info")},
      {.label = "a persistent notification without a title",
       .lua = "ext.notify_persistent('n1')",
       .method = "notify_persistent",
       .args = R"({"id":"n1"})",
       .lua_outcome = ok("null"),
       .native_outcome = error("Missing field: title"),
       .events = persistent("n1", text(""), text(""), "info"),
       .native_events = NOTHING},
      {.label = "a persistent notification without an id",
       .lua = "ext.notify_persistent(nil, 't')",
       .method = "notify_persistent",
       .args = R"({"title":"t"})",
       .lua_outcome = error("bad argument #1: error converting Lua nil to String (expected string or number)"),
       .native_outcome = error("missing string field 'id'"),
       .events = NOTHING},
      {.label = "the native title is checked before the id",
       .lua = "ext.notify_persistent()",
       .method = "notify_persistent",
       .args = "{}",
       .lua_outcome = error("bad argument #1: error converting Lua nil to String (expected string or number)"),
       .native_outcome = error("Missing field: title"),
       .events = NOTHING},
      {.label = "dismissing an id that was never shown",
       .lua = "ext.dismiss_persistent('never-shown')",
       .method = "dismiss_persistent",
       .args = R"({"id":"never-shown"})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = {{"notification-dismiss", {{"id", "never-shown"}}}}},
      {.label = "a numeric id: Lua takes its text, native refuses it",
       .lua = "ext.dismiss_persistent(7)",
       .method = "dismiss_persistent",
       .args = R"({"id":7})",
       .lua_outcome = ok("null"),
       .native_outcome = error("missing string field 'id'"),
       .events = {{"notification-dismiss", {{"id", "7"}}}},
       .native_events = NOTHING},
      {.label = "dismissing without an id",
       .lua = "ext.dismiss_persistent()",
       .method = "dismiss_persistent",
       .args = "-",
       .lua_outcome = error("bad argument #1: error converting Lua nil to String (expected string or number)"),
       .native_outcome = error("missing string field 'id'"),
       .events = NOTHING},
  };
  run_cases(cases);
}

// Topic lists, state snapshots and media sessions, with and without the permissions that gate
// them.
TEST(BindingDifferences, MediaAndSystemState) {
  // The row the topic list gives for the process topic; the matching snapshot also reports
  // supported false in these runs.
  const std::string process_row = R"({"id":"process","permission":"system:process","supported":false})";
  // The "case:1:" prefix comes from the chunk name in run_lua; the field is nil because the Lua
  // binding leaves out the media function without its permission.
  const std::string calling_nil = "case:1: attempt to call a nil value (field 'get_media_session')";
  // Lua results pass through ext.json_encode of a Lua table, so an empty array reads back as {}
  // and a null member disappears; several Lua expectations differ from the native ones only in
  // that shape.
  const std::vector<Case> cases = {
      {.label = "one permission, one topic row",
       .permissions = {"system:process"},
       .lua = "ext.list_system_state_topics()",
       .method = "list_system_state_topics",
       .args = "-",
       .lua_outcome = ok("[" + process_row + "]"),
       .native_outcome = ok("[" + process_row + "]")},
      {.label = "no permission, no rows (an empty Lua table reads back as an object)",
       .lua = "ext.list_system_state_topics()",
       .method = "list_system_state_topics",
       .args = "{}",
       .lua_outcome = ok("{}"),
       .native_outcome = ok("[]")},
      {.label = "a held topic gives its snapshot",
       .permissions = {"system:process"},
       .lua = "ext.get_system_state('process')",
       .method = "get_system_state",
       .args = R"({"topic":"process"})",
       .lua_outcome = ok(R"({"apps":{},"supported":false})"),
       .native_outcome = ok(R"({"apps":[],"supported":false})")},
      {.label = "a held focus topic (a null member is absent from a Lua table)",
       .permissions = {"system:window-focus"},
       .lua = "ext.get_system_state('window_focus')",
       .method = "get_system_state",
       .args = R"({"topic":"window_focus"})",
       .lua_outcome = ok(R"({"supported":false})"),
       .native_outcome = ok(R"({"current":null,"supported":false})")},
      {.label = "a topic without its permission",
       .permissions = {"system:process"},
       .lua = "ext.get_system_state('window_focus')",
       .method = "get_system_state",
       .args = R"({"topic":"window_focus"})",
       .lua_outcome = error("missing permission 'system:window-focus' for system state topic 'window_focus'"),
       .native_outcome = error("missing permission 'system:window-focus'")},
      {.label = "a topic in the wrong case is unknown, whatever the permissions",
       .lua = "ext.get_system_state('Process')",
       .method = "get_system_state",
       .args = R"({"topic":"Process"})",
       .lua_outcome = error("unknown system state topic 'Process'"),
       .native_outcome = error("unknown system state topic 'Process'")},
      {.label = "a numeric topic: Lua takes its text, native refuses it",
       .lua = "ext.get_system_state(7)",
       .method = "get_system_state",
       .args = R"({"topic":7})",
       .lua_outcome = error("unknown system state topic '7'"),
       .native_outcome = error("missing string field 'topic'")},
      {.label = "no topic",
       .permissions = {"system:process"},
       .lua = "ext.get_system_state()",
       .method = "get_system_state",
       .args = "-",
       .lua_outcome = error("bad argument #1: error converting Lua nil to String (expected string or number)"),
       .native_outcome = error("missing string field 'topic'")},
      {.label = "the media session without its permission: no Lua function, a native error",
       .permissions = {"system:process"},
       .lua = "ext.get_media_session()",
       .method = "get_media_session",
       .args = "{}",
       .lua_outcome = error(calling_nil),
       .native_outcome = error("missing media:session permission")},
      {.label = "the alias without the permission",
       .lua = "ext.get_current_media == nil",
       .method = "get_current_media",
       .args = R"({"max_edge":0})",
       .lua_outcome = ok("true"),
       .native_outcome = error("missing media:session permission")},
      {.label = "no media session here",
       .permissions = {"media:session"},
       .lua = "ext.get_media_session()",
       .method = "get_media_session",
       .args = "-",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null")},
      {.label = "an artwork limit of 0",
       .permissions = {"media:session"},
       .lua = "ext.get_current_media(0)",
       .method = "get_current_media",
       .args = R"({"max_edge":0})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null")},
      {.label = "a limit that is no integer: a Lua argument error, no native limit",
       .permissions = {"media:session"},
       .lua = "ext.get_media_session(1.5)",
       .method = "get_media_session",
       .args = R"({"max_edge":1.5})",
       .lua_outcome = error("bad argument #1: error converting Lua number to integer"),
       .native_outcome = ok("null")},
  };
  run_cases(cases);
}

// Plug-in facts, directories, page messages, sends between extensions, and the host methods that
// only Lua has.
TEST(BindingDifferences, Basics) {
  // The native error for each of the system-report forms when the system:info permission is
  // missing.
  const std::string missing_info = "missing permission 'system:info'";
  // A page message goes out as one event named after this extension, carrying the given data
  // unchanged; nullptr stands for a call without data.
  const auto page = [](json data) { return Events{{std::string("ext-page-message:") + ID, std::move(data)}}; };
  // The native host's reply for any method it does not know, including the Lua-only helpers and
  // names in another letter case.
  const auto unknown = [](const std::string& name) {
    return error("unknown native extension host method '" + name + "'");
  };
  // Directory expectations hold "{dir}", which run_cases replaces with each run's own extension
  // directory, since the Lua and native runs get different directories.
  const std::vector<Case> cases = {
      {.label = "no system report without its permission: no Lua field, a native error",
       .lua = "ext.system",
       .method = "system",
       .args = "-",
       .lua_outcome = ok("null"),
       .native_outcome = error(missing_info)},
      {.label = "the report's alias",
       .lua = "ext.system == nil and ext.get_system_info == nil",
       .method = "system.info",
       .args = "{}",
       .lua_outcome = ok("true"),
       .native_outcome = error(missing_info)},
      {.label = "the report's function",
       .lua = "ext.get_system_info()",
       .method = "get_system_info",
       .args = "-",
       .lua_outcome = error("case:1: attempt to call a nil value (field 'get_system_info')"),
       .native_outcome = error(missing_info)},
      {.label = "the plug-in facts: repository and licence in Lua, language and ABI natively",
       .permissions = {"media:session"},
       .lua = "ext.plugin",
       .method = "plugin.info",
       .args = "-",
       .lua_outcome = ok(R"({"id":"ext.binding","license":"MIT","name":{"raw":"Binding"},"permissions":["media:session"],)"
                         R"("publisher":"Test","repository":"https://example.com/binding","type":"extension",)"
                         R"("version":"2.0.0"})"),
       .native_outcome = ok(R"({"abi":"corvane-extension-c-v3","id":"ext.binding","language":"native-c",)"
                            R"("name":{"raw":"Binding"},"permissions":["media:session"],"publisher":"Test",)"
                            R"("type":"extension","version":"2.0.0"})")},
      {.label = "a development plug-in's data directory",
       .lua = "ext.data_dir",
       .method = "data_dir",
       .args = "-",
       .lua_outcome = ok(R"("{dir}/data")"),
       .native_outcome = ok(R"("{dir}/data")")},
      {.label = "the data directory's alias",
       .lua = "ext.data_dir",
       .method = "plugin.data_dir",
       .args = "{}",
       .lua_outcome = ok(R"("{dir}/data")"),
       .native_outcome = ok(R"("{dir}/data")")},
      {.label = "the resource directory",
       .lua = "ext.resource_dir",
       .method = "resource_dir",
       .args = "-",
       .lua_outcome = ok(R"("{dir}/resources")"),
       .native_outcome = ok(R"("{dir}/resources")")},
      {.label = "the resource directory's alias",
       .lua = "ext.resource_dir",
       .method = "plugin.resource_dir",
       .args = "-",
       .lua_outcome = ok(R"("{dir}/resources")"),
       .native_outcome = ok(R"("{dir}/resources")")},
      {.label = "a page message",
       .lua = "ext.page_emit({a = 1})",
       .method = "page_emit",
       .args = R"({"a":1})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = page({{"a", 1}})},
      {.label = "an empty page message",
       .lua = "ext.page_emit()",
       .method = "page_emit",
       .args = "-",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = page(nullptr)},
      {.label = "a page message that is no object",
       .lua = "ext.page_emit({1, 'two'})",
       .method = "page_emit",
       .args = R"([1,"two"])",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .events = page({1, "two"})},
      {.label = "a Lua page payload that is no JSON value",
       .lua = "ext.page_emit({bad = 1/0})",
       .method = "page_emit",
       .args = "{",
       .lua_outcome = error("non-finite float"),
       .native_outcome = error("status=-2"),
       .events = NOTHING},
      {.label = "sending to another extension without a manager",
       .lua = "ext.ext_page_send('ext.other', {1})",
       .method = "ext_page_send",
       .args = R"({"ext_id":"ext.other","data":[1]})",
       .lua_outcome = error("extension manager is unavailable"),
       .native_outcome = error("extension manager is unavailable")},
      {.label = "sending to an id that no running extension has",
       .lua = "ext.ext_page_send('ext.other', {1})",
       .method = "ext_page_send",
       .args = R"({"extId":"ext.other"})",
       .lua_outcome = ok("null"),
       .native_outcome = ok("null"),
       .with_manager = true},
      {.label = "a numeric target: Lua takes its text, native refuses it",
       .lua = "ext.ext_page_send(7)",
       .method = "ext_page_send",
       .args = R"({"extId":7})",
       .lua_outcome = ok("null"),
       .native_outcome = error("missing string field 'extId'"),
       .with_manager = true},
      {.label = "a target of another type; natively the first key present decides",
       .lua = "ext.ext_page_send({}, 1)",
       .method = "ext_page_send",
       .args = R"({"ext_id":7,"extId":"ext.other"})",
       .lua_outcome = error("bad argument #1: error converting Lua table to String (expected string or number)"),
       .native_outcome = error("missing string field 'ext_id'"),
       .with_manager = true},
      {.label = "no target",
       .lua = "ext.ext_page_send()",
       .method = "ext_page_send",
       .args = "-",
       .lua_outcome = error("bad argument #1: error converting Lua nil to String (expected string or number)"),
       .native_outcome = error("missing string field 'ext_id'"),
       .with_manager = true},
      {.label = "logging is Lua's; a native extension has its log callback",
       .lua = "ext.log(12)",
       .method = "log",
       .args = R"({"msg":"12"})",
       .lua_outcome = ok("null"),
       .native_outcome = unknown("log")},
      {.label = "a log text of the wrong type",
       .lua = "ext.info(true)",
       .method = "info",
       .args = "-",
       .lua_outcome = error("bad argument #1: error converting Lua boolean to String (expected string or number)"),
       .native_outcome = unknown("info")},
      {.label = "sleeping is Lua's",
       .lua = "ext.sleep('0')",
       .method = "sleep",
       .args = R"({"ms":0})",
       .lua_outcome = ok("null"),
       .native_outcome = unknown("sleep")},
      {.label = "JSON text is Lua's",
       .lua = "ext.json_encode({b = 1, a = 2})",
       .method = "json_encode",
       .args = R"({"b":1,"a":2})",
       .lua_outcome = ok(R"("{\"a\":2,\"b\":1}")"),
       .native_outcome = unknown("json_encode")},
      {.label = "JSON values are Lua's",
       .lua = "ext.json_decode(' true ')",
       .method = "json_decode",
       .args = R"(" true ")",
       .lua_outcome = ok("true"),
       .native_outcome = unknown("json_decode")},
      {.label = "names are exact: a Lua field of another case is nil",
       .lua = "ext.Page_emit",
       .method = "Page_emit",
       .args = "{}",
       .lua_outcome = ok("null"),
       .native_outcome = unknown("Page_emit")},
  };
  run_cases(cases);
}

// The system report is the same in both: the processor's base clock is base_clock_mhz in the Lua
// field, and baseClockMhz in Lua's get_system_info and in the native reply.
TEST(BindingDifferences, TheSystemReportAgrees) {
  // Both runs below overwrite this; the report's expected value is taken from the native reply,
  // not from a directory.
  std::filesystem::path dir;
  // The native run goes first so its reported clock value, which depends on the machine, becomes
  // the value each Lua expression must match.
  const auto native =
      run_native({.label = "report", .permissions = {"system:info"}, .method = "system", .args = "-"}, &dir);
  // ASSERT stops the test here, since parsing an error text as a report would only add noise.
  ASSERT_TRUE(native.outcome.ok) << native.outcome.text;
  // at() throws if the report lacks either member, which fails the test as well.
  const auto clock = json::parse(native.outcome.text).at("cpu").at("baseClockMhz");
  for (const char* expression : {"ext.system.cpu.base_clock_mhz", "ext.get_system_info().cpu.baseClockMhz"}) {
    const auto lua = run_lua({.label = "report", .permissions = {"system:info"}, .lua = expression}, &dir);
    // dump() gives compact JSON, the same form ext.json_encode writes; a clock of 2400 must come
    // back as ok("2400") from both Lua forms.
    EXPECT_EQ(lua.outcome, ok(clock.dump())) << expression;
  }
}

// A page message from either binding reaches a running extension (here the C extension, started
// by the manager from the registry) as the payload given.
TEST(BindingDifferences, APageReachesARunningExtensionFromEither) {
  // The registries and the enabled map are process-wide, so they are reset first and the
  // registries cleared again at the end to keep other tests unaffected.
  registry::clear_registries();
  extension::set_extension_plugin_enabled_map({});
  runtime::ScopedRuntimes runtimes;
  // The scoped registration lets the manager start native C extensions during this test only.
  runtimes.extension(catalog::PluginRuntime::NativeC, &run_native_extension_thread);
  ::test_support::ExtensionFixtureRoot target_root;
  Services services;
  // The target has no script lines of its own; its fixture output still records its start and each
  // page it receives, which the checks below read.
  registry::replace_extension_plugins({target_root.add("ext.target", {})});
  auto manager = ExtensionManager::create(services.profile.manager(), services.broadcaster, services.locks(),
                                          std::make_shared<shortcut::ShortcutController>(), nullptr, false);
  manager->start_all();
  // ASSERT ends the test if the target never started, since every later check needs it running.
  ASSERT_TRUE(test_support::wrote(target_root, "ext.target", "start"));

  std::filesystem::path dir;
  // Passing the manager makes run_lua use it instead of building one, so the send reaches the
  // running target.
  const auto lua = run_lua({.lua = "ext.ext_page_send('ext.target', {from = 'lua', n = {1, 2}})"}, &dir, manager);
  EXPECT_EQ(lua.outcome, ok("null"));
  // The target records the payload as compact JSON after "page ", so a Lua table {from = 'lua', n
  // = {1, 2}} arrives as an object with an array.
  EXPECT_TRUE(test_support::wrote(target_root, "ext.target", R"(page {"from":"lua","n":[1,2]})"));
  // The native call uses the "extId" spelling with a data member, and the target must get exactly
  // that data.
  const auto native =
      run_native({.method = "ext_page_send", .args = R"({"extId":"ext.target","data":{"from":"native"}})"}, &dir,
                 manager);
  EXPECT_EQ(native.outcome, ok("null"));
  EXPECT_TRUE(test_support::wrote(target_root, "ext.target", R"(page {"from":"native"})"));
  // Without data the target is sent null.
  EXPECT_EQ(run_native({.method = "ext_page_send", .args = R"({"ext_id":"ext.target"})"}, &dir, manager).outcome,
            ok("null"));
  // Uses the "ext_id" spelling; without data the target records "page null".
  EXPECT_TRUE(test_support::wrote(target_root, "ext.target", "page null"));

  // After the target stops, no id may remain running, so neither binding run left an extension
  // running in the manager.
  manager->stop_extension("ext.target");
  EXPECT_TRUE(manager->running_ids().empty());
  // The manager is released before the registries are cleared, so it no longer holds the target's
  // entry when the registries are emptied.
  manager.reset();
  registry::clear_registries();
}

}  // namespace
}  // namespace plugin::extension::native
