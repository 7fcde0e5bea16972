/*
 * Tests the start-up helpers in runtime::entry. These helpers parse the command line into a
 * CommandLine, resolve the config and data directories, choose the control address, wait for the
 * runtime's readiness report and try to attach to a running core. The environment is injected as
 * an EnvLookup lambda backed by each case's map or value, so the process environment is never
 * read. The readiness test shares one command channel across its cases, so the check that nothing
 * was sent must run before the timeout case, which sends Shutdown.
 */
#include "runtime/entry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using runtime::entry::CommandLine;

// The table pins the parse rules: a later --app-id wins, the value after it is taken verbatim even
// when it looks like a flag, surrounding spaces and tabs are trimmed, the "--app-id=other" form is
// not recognised so the default id stays, unknown arguments are skipped, and each retired flag is
// refused with a message naming it.
TEST(EntryCommandLine, Table) {
  struct Case {
    std::vector<std::string_view> args;
    std::expected<CommandLine, std::string> expected;
  };
  // Builds an expected CommandLine whose fields are id, simple and crash in that order; simple and
  // crash default to false, so each case spells out only what differs.
  const auto line = [](std::string id, bool simple = false, bool crash = false) {
    return std::expected<CommandLine, std::string>(CommandLine{std::move(id), simple, crash});
  };
  const auto error = [](std::string text) { return std::expected<CommandLine, std::string>(std::unexpected(std::move(text))); };
  const std::vector<Case> cases = {
      {{}, line("com.corvane.desktop")},
      {{"--simple"}, line("com.corvane.desktop", true)},
      {{"--crash-test", "--unknown", "x"}, line("com.corvane.desktop", false, true)},
      {{"--app-id", "a", "--app-id", "b"}, line("b")},
      {{"--app-id", "--simple"}, line("--simple")},
      {{"--app-id", "  spaced.id \t"}, line("spaced.id")},
      {{"--app-id=other"}, line("com.corvane.desktop")},
      {{"--app-id"}, error("--app-id requires a value")},
      {{"--app-id", "   "}, error("app id cannot be empty")},
      {{"--app-id", "."}, error("app id '.' is not a valid directory name")},
      {{"--app-id", ".."}, error("app id '..' is not a valid directory name")},
      {{"--app-id", "a/b"}, error("app id 'a/b' is not a valid directory name")},
      {{"--app-id", "a:b"}, error("app id 'a:b' is not a valid directory name")},
      {{"--app-id", "a\\b"}, error("app id 'a\\b' is not a valid directory name")},
      {{"--simple", "--log-dir", "/tmp"},
       error("--log-dir is no longer supported; pass --app-id and optional --simple instead")},
      {{"--config-dir"}, error("--config-dir is no longer supported; pass --app-id and optional --simple instead")},
      {{"--disable-pause-mode"},
       error("--disable-pause-mode is no longer supported; pass --app-id and optional --simple instead")},
      {{"--bundled-plugins-only"},
       error("--bundled-plugins-only is no longer supported; pass --app-id and optional --simple instead")},
  };
  for (const auto& c : cases) {
    // Prints the argument list of the case being checked, so a failure shows which row broke.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(runtime::entry::parse_command_line(c.args), c.expected);
  }
  // A default-constructed CommandLine is the advanced profile, with pause mode on and plugin mode
  // "Full"; setting simple flips all three.
  const CommandLine advanced;
  EXPECT_EQ(advanced.runtime_profile(), profile::RuntimeProfile::Advanced);
  EXPECT_TRUE(advanced.pause_mode());
  EXPECT_EQ(advanced.plugin_mode(), "Full");
  const CommandLine simple{"x", true, false};
  EXPECT_EQ(simple.runtime_profile(), profile::RuntimeProfile::Simple);
  EXPECT_FALSE(simple.pause_mode());
  EXPECT_EQ(simple.plugin_mode(), "Simple");
}

// The config dir is XDG_CONFIG_HOME when it is absolute, else HOME/.config, and the data dir
// follows the same rule with XDG_DATA_HOME and HOME/.local/share. A relative or empty XDG value
// falls back to HOME, and with no HOME the result is nullopt unless the XDG value is usable: the
// fourth case gives config "/c" but no data dir.
TEST(EntryDirectories, XdgThenHome) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> data;
  };
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.local/share"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}, "/c", "/d"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative"}, {"XDG_DATA_HOME", ""}}, "/home/u/.config",
       "/home/u/.local/share"},
      {{{"XDG_CONFIG_HOME", "/c"}}, "/c", std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The lookup captures the current case by reference; find takes a string_view because the
    // map's std::less<> comparator is transparent.
    const runtime::entry::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(runtime::entry::user_config_dir(env), c.config);
    EXPECT_EQ(runtime::entry::user_data_dir(env), c.data);
  }
}

// Only plain decimal digits in 1..65535 are accepted, and an unset variable gives the fixed
// default port. Zero, 65536, an empty string, a trailing letter, a sign and a leading space are
// each refused with one message quoting the raw value.
TEST(EntryControlAddress, TheFixedPortUnlessTheEnvironmentNamesAValidOne) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;  // none: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, runtime::control::CONTROL_ADDR.port},
      {"40001", 40001},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"4000x", std::nullopt},
      {"-5", std::nullopt},
      {" 4000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const runtime::entry::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "CORVANE_CONTROL_PORT" ? c.value : std::nullopt;
    };
    const auto address = runtime::entry::control_address(env);
    if (!c.port) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error(),
                "invalid CORVANE_CONTROL_PORT '" + *c.value + "': expected a port from 1 to 65535");
      // A refused value has no address, so the host and port checks are skipped.
      continue;
    }
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(address->host, "127.0.0.1");
    EXPECT_EQ(address->port, *c.port);
  }
}

// Covers four outcomes. RuntimeReady yields its ws port, a string yields that text as the error, a
// dropped sender yields the disconnect error, and silence past the timeout yields the timeout
// error plus a Shutdown on the command channel.
TEST(EntryReadiness, OutcomesIncludingARuntimeThatNeverReports) {
  auto [commands, command_rx] = util::channel::unbounded<runtime::RuntimeCommand>();
  {
    auto [tx, rx] = util::channel::bounded<runtime::Readiness>(1);
    ASSERT_TRUE(tx.send(runtime::RuntimeReady{4321}));
    EXPECT_EQ(runtime::entry::await_readiness(rx, 1s, commands), 4321);
  }
  {
    auto [tx, rx] = util::channel::bounded<runtime::Readiness>(1);
    ASSERT_TRUE(tx.send(std::string("Failed to bind WS server: busy")));
    EXPECT_EQ(runtime::entry::await_readiness(rx, 1s, commands).error(), "Failed to bind WS server: busy");
  }
  {
    auto [tx, rx] = util::channel::bounded<runtime::Readiness>(1);
    // Assigning an empty sender drops the only sender, which closes the channel.
    tx = {};
    EXPECT_EQ(runtime::entry::await_readiness(rx, 1s, commands).error(), "Runtime startup channel disconnected");
  }
  // The first three outcomes must not have sent any command.
  EXPECT_FALSE(command_rx.try_recv());
  // A runtime that never reports is told to shut down.
  auto [silent, silent_rx] = util::channel::bounded<runtime::Readiness>(1);
  EXPECT_EQ(runtime::entry::await_readiness(silent_rx, 50ms, commands).error(),
            "Timed out waiting for core runtime to start");
  EXPECT_EQ(command_rx.try_recv().value(), runtime::RuntimeCommand(runtime::Shutdown{}));
}

// Binds port 0 to obtain a free port number and then closes the socket, so nothing listens at that
// address. Attaching with a zero wait then returns no port instead of an error.
TEST(EntryAttach, NoServiceMeansNoPortAfterAtLeastOnePing) {
  auto unused = runtime::control::bind_single_instance_listener({"127.0.0.1", 0});
  ASSERT_TRUE(unused);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(unused->get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const runtime::control::ControlAddress address{"127.0.0.1", ntohs(bound.sin_port)};
  // Replacing the descriptor with an empty Fd closes the listener before the attach attempt.
  unused = profile::fs::Fd{};
  EXPECT_EQ(runtime::entry::try_attach_existing_core("/nonexistent", profile::RuntimeProfile::Advanced, 0ms, address),
            std::nullopt);
}

}  // namespace
