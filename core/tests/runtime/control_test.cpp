/*
 * Tests the local control channel. It covers the JSON line format of requests and responses, and
 * how handle_request answers by command, token and expected profile. It also covers reading and
 * creating the token file, finding a listener's uid in a /proc TCP table, and real loopback
 * exchanges. LoopbackServer binds a listener on port 0, adopts it into an asio acceptor and runs
 * serve on its own thread. exchange_raw and the control::request functions talk to that server
 * from the test thread. Commands the server accepts arrive on an unbounded channel whose receiver
 * the test polls.
 */
#include "runtime/control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "kit/files.h"
#include "logging/logging.h"
#include "runtime/control_server.h"

namespace {

using namespace std::chrono_literals;
using profile::RuntimeProfile;
using runtime::control::ControlAddress;
using runtime::control::ControlCommand;
using runtime::control::ControlRequest;
using runtime::control::ControlResponse;
namespace control = runtime::control;

// Builds a success reply with no message, port or profile, the shape most handled requests expect.
ControlResponse accepted() { return {true, std::nullopt, std::nullopt, std::nullopt}; }
ControlResponse refused(std::string message) { return {false, std::move(message), std::nullopt, std::nullopt}; }

// The 64 lowercase hex digits match the shape of generated tokens checked in ControlToken.
constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ControlRecords, WireTable) {
  struct Case {
    std::string_view name;
    ControlRequest request;
    std::string_view line;
  };
  // Each line is both written and read back. A missing token is written as "token":null, while a
  // missing expectedProfile is left out entirely.
  const Case requests[] = {
      {"no token", {ControlCommand::Ping, std::nullopt, std::nullopt}, R"({"command":"ping","token":null})"},
      {"token and profile", {ControlCommand::Shutdown, "t", RuntimeProfile::Simple},
       R"({"command":"shutdown","token":"t","expectedProfile":"simple"})"},
      {"open ui", {ControlCommand::OpenUi, "t", std::nullopt}, R"({"command":"open_ui","token":"t"})"},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control::to_line(c.request).value(), c.line);
    EXPECT_EQ(control::parse_request(c.line).value(), c.request);
  }
  const ControlResponse full{true, std::string("m"), 4242, RuntimeProfile::Advanced};
  EXPECT_EQ(control::to_line(full).value(), R"({"ok":true,"message":"m","wsPort":4242,"activeProfile":"advanced"})");
  // Absent optional fields are omitted from a response line, leaving only "ok".
  EXPECT_EQ(control::to_line(ControlResponse{false, std::nullopt, std::nullopt, std::nullopt}).value(), R"({"ok":false})");

  // Reading: any order, extra keys, white space around, missing token reads as null.
  EXPECT_EQ(control::parse_request("  {\"x\":1,\"token\":\"t\",\"command\":\"open_ui\"}\r\n").value(),
            (ControlRequest{ControlCommand::OpenUi, "t", std::nullopt}));
  // A default-constructed ControlRequest equals a ping with no token and no profile.
  EXPECT_EQ(control::parse_request(R"({"command":"ping"})").value(), ControlRequest{});
  EXPECT_EQ(control::parse_response(R"({"activeProfile":"simple","wsPort":1,"ok":true,"more":[]})").value(),
            (ControlResponse{true, std::nullopt, 1, RuntimeProfile::Simple}));

  // The refused lines are: empty, blank, truncated, missing command, unknown command, duplicate
  // key, an array instead of an object, and an unknown profile name.
  const std::string_view refused_requests[] = {
      "", "   ", "{", R"({"token":"t"})", R"({"command":"reboot"})", R"({"command":"ping","command":"ping"})",
      R"(["ping",null])", R"({"command":"ping","expectedProfile":"expert"})",
  };
  for (auto line : refused_requests) EXPECT_FALSE(control::parse_request(line)) << line;
  // A response is refused if it lacks "ok", has a port above 65535, or repeats a key.
  const std::string_view refused_responses[] = {R"({})", R"({"ok":true,"wsPort":70000})", R"({"ok":true,"ok":true})"};
  for (auto line : refused_responses) EXPECT_FALSE(control::parse_response(line)) << line;
}

TEST(ControlRequests, HandledByCommandAndToken) {
  auto [tx, rx] = util::channel::unbounded<runtime::RuntimeCommand>();
  const control::ControlServerState state{std::string(TOKEN), tx, 5000, RuntimeProfile::Advanced};
  const std::string good(TOKEN);
  // One token differs only in its last byte and the other has one extra character, so a prefix
  // match or a length-blind comparison would wrongly accept them.
  std::string last_differs = good;
  last_differs.back() = 'e';
  const std::string longer = good + "0";

  const std::string none = "<none>";
  struct Case {
    std::string_view name;
    ControlCommand command;
    std::string token;  // "<none>": no token
    std::optional<RuntimeProfile> expected_profile;
    ControlResponse reply;
    std::optional<runtime::RuntimeCommand> queued;
  };
  // Ping is accepted whatever the token, but only the exact token adds the port and profile to the
  // reply. open_ui needs the token. shutdown needs the token, an expectedProfile and a match with
  // the running profile before anything is queued.
  const std::vector<Case> cases = {
      {"ping, no token", ControlCommand::Ping, none, std::nullopt, accepted(), std::nullopt},
      {"ping, wrong last byte", ControlCommand::Ping, last_differs, std::nullopt, accepted(), std::nullopt},
      {"ping, longer", ControlCommand::Ping, longer, std::nullopt, accepted(), std::nullopt},
      {"ping, token", ControlCommand::Ping, good, std::nullopt, {true, std::nullopt, 5000, RuntimeProfile::Advanced},
       std::nullopt},
      {"open_ui, no token", ControlCommand::OpenUi, none, std::nullopt, refused("unauthorized"), std::nullopt},
      {"open_ui, token", ControlCommand::OpenUi, good, std::nullopt, accepted(), runtime::OpenUi{}},
      {"shutdown, wrong token", ControlCommand::Shutdown, last_differs, RuntimeProfile::Advanced, refused("unauthorized"),
       std::nullopt},
      {"shutdown, no profile", ControlCommand::Shutdown, good, std::nullopt, refused("shutdown requires expectedProfile"),
       std::nullopt},
      {"shutdown, other profile", ControlCommand::Shutdown, good, RuntimeProfile::Simple,
       refused("Core profile mismatch: shutdown expected simple, but the running Core uses advanced"), std::nullopt},
      {"shutdown", ControlCommand::Shutdown, good, RuntimeProfile::Advanced, accepted(), runtime::Shutdown{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlRequest request{c.command, std::nullopt, c.expected_profile};
    if (c.token != none) request.token = c.token;
    EXPECT_EQ(control::handle_request(request, state), c.reply);
    // try_recv after every case shows exactly whether that request queued a command, since a
    // leftover would be seen by the next case.
    auto got = rx.try_recv();
    if (c.queued) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.queued);
    } else {
      EXPECT_FALSE(got);
    }
  }

  // Closing the receiver makes queuing fail, and the refusal names the command that could not be
  // queued.
  rx.close();
  EXPECT_EQ(control::handle_request({ControlCommand::OpenUi, good, std::nullopt}, state),
            refused("failed to queue open_ui: channel closed"));
  EXPECT_EQ(control::handle_request({ControlCommand::Shutdown, good, RuntimeProfile::Advanced}, state),
            refused("failed to queue shutdown: channel closed"));
}

TEST(ControlToken, ReadTrimmedAndCreatedOwnerOnly) {
  test_support::TempDir dir;
  const auto path = dir.path() / "control.token";
  // A missing file gives no token rather than an error.
  EXPECT_FALSE(control::read_token_file(path));
  test_support::write_file(path, "  \n abc \t\n");
  EXPECT_EQ(control::read_token_file(path), "abc");

  // With umask 022, a file created with default modes would be 0644, so the 0600 checks show the
  // mode is set explicitly. The old mask is restored before the test ends.
  const mode_t old_mask = ::umask(022);
  // Empty and whitespace-only files count as having no token, so a new one is generated and
  // written.
  for (std::string_view blank : {"", " \n\t "}) {
    test_support::write_file(path, std::string(blank));
    ::chmod(path.c_str(), 0644);
    auto token = control::load_or_create_token(dir.path());
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(test_support::read_file(path), *token + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // A new file in a missing directory is owner-only too, and is reused afterwards.
  const auto nested = dir.path() / "a" / "b";
  auto created = control::load_or_create_token(nested);
  ASSERT_TRUE(created);
  struct stat info {};
  ASSERT_EQ(::stat((nested / "control.token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second call reads back the stored token instead of generating another.
  EXPECT_EQ(control::load_or_create_token(nested), created);
  ::umask(old_mask);
  EXPECT_NE(control::generate_token(), control::generate_token());
}

TEST(ControlPeerCheck, ListenerOwnerFromProcTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9837 00000000:0000 01 00000000:00000000 00:00000000 00000000  1001        0 1 1\n"
      "   1: 00000000:9837 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 2 1\n"
      "   2: 0100007F:9837 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 3 1\n";
  EXPECT_EQ(control::listener_uid(table, control::CONTROL_ADDR), 1000u);
  // No row listens on port 80, so no owner is found.
  EXPECT_EQ(control::listener_uid(table, ControlAddress{"127.0.0.1", 80}), std::nullopt);
  EXPECT_EQ(control::listener_uid("", control::CONTROL_ADDR), std::nullopt);
  // Empty input and rows that do not parse yield no uid rather than an error.
  EXPECT_EQ(control::listener_uid("title\ngarbage row\n", control::CONTROL_ADDR), std::nullopt);
}

// A control server on a free loopback port, run on its own I/O thread.
class LoopbackServer {
 public:
  // Binding port 0 lets the system pick a free port, which getsockname then reports.
  explicit LoopbackServer(control::ControlServerState state) {
    auto listener = control::bind_single_instance_listener(ControlAddress{"127.0.0.1", 0});
    EXPECT_TRUE(listener) << listener.error();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &length);
    address = ControlAddress{"127.0.0.1", ntohs(bound.sin_port)};
    // The bound descriptor must be close-on-exec.
    EXPECT_TRUE(::fcntl(listener->get(), F_GETFD) & FD_CLOEXEC);
    acceptor_ = control::adopt_listener(io_.get_executor(), std::move(*listener)).value();
    boost::asio::co_spawn(io_, control::serve(acceptor_, std::move(state)),
                          [this](std::exception_ptr, std::expected<void, std::string> result) { ended = result; });
    // The I/O loop runs on its own thread, so the blocking client calls on the test thread can
    // reach the server.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    // The acceptor close is posted to the I/O thread, then the loop is stopped and the thread
    // joined before the members are destroyed.
    boost::asio::post(io_, [this] { acceptor_->close(); });
    io_.stop();
    thread_.join();
  }

  ControlAddress address;
  std::optional<std::expected<void, std::string>> ended;

 private:
  boost::asio::io_context io_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
};

// Sends raw bytes and returns everything the server wrote before closing.
std::string exchange_raw(const ControlAddress& address, std::string_view bytes) {
  // Shutting down the write side after sending marks the end of the request, and reading until the
  // server closes collects the whole reply. An empty string means the server closed without
  // answering.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(address.port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

TEST(ControlLoopback, ClientAndServerExchange) {
  test_support::TempDir dir;
  // The token file in this directory lets request_ping with dir.path() send the token.
  test_support::write_file(dir.path() / "control.token", std::string(TOKEN) + "\n");
  auto [tx, rx] = util::channel::unbounded<runtime::RuntimeCommand>();
  // The sink records warnings and above for the log checks at the end.
  logging::CaptureSink sink(logging::Level::Warn);
  LoopbackServer server({std::string(TOKEN), tx, 6123, RuntimeProfile::Simple});

  EXPECT_EQ(control::request_ping(1s, dir.path(), server.address), (control::PingAnswer{6123, RuntimeProfile::Simple}));
  EXPECT_EQ(control::request_ping_for_profile(1s, dir.path(), RuntimeProfile::Simple, server.address).value().ws_port, 6123);
  EXPECT_EQ(control::request_ping_for_profile(1s, dir.path(), RuntimeProfile::Advanced, server.address).error(),
            "Core profile mismatch: expected advanced, but the running Core uses simple");
  // Without a token directory the ping carries no token, so the reply has no wsPort and the client
  // reports it.
  EXPECT_EQ(control::request_ping(1s, std::nullopt, server.address).error(), "control ping response missing wsPort");

  auto shutdown = control::request(1s, ControlCommand::Shutdown, std::string(TOKEN), RuntimeProfile::Simple, server.address);
  ASSERT_TRUE(shutdown) << shutdown.error();
  EXPECT_TRUE(shutdown->ok);
  // An accepted shutdown reaches the receiver as a Shutdown command.
  EXPECT_EQ(rx.recv_timeout(5s).value(), runtime::RuntimeCommand(runtime::Shutdown{}));

  // Bad lines get no reply; the token in one never reaches the log.
  for (std::string_view line : {"\n", "not json\n", R"({"command":"reboot","token":"SECRET-TOKEN"})"
                                                    "\n"}) {
    EXPECT_EQ(exchange_raw(server.address, line), "") << line;
  }
  // A client that closes without writing is not logged; one more valid exchange shows it went on.
  EXPECT_EQ(exchange_raw(server.address, ""), "");
  EXPECT_EQ(exchange_raw(server.address, "  {\"command\":\"ping\"}  \n"), "{\"ok\":true}\n");
  const auto records = sink.records();
  int failures = 0;
  for (const auto& record : records) {
    if (record.message != "control connection failed") continue;
    ++failures;
    // The logged error must not contain the token from the request, and it must start with the
    // parse error prefix.
    EXPECT_EQ(record.field_text("err").value_or("").find("SECRET"), std::string::npos);
    EXPECT_EQ(record.field_text("err").value_or("").rfind("Invalid control request: ", 0), 0u);
  }
  // Only the three bad lines are logged. The silent client and the valid ping add no failure
  // record.
  EXPECT_EQ(failures, 3);
  // serve must still be running after the bad connections.
  EXPECT_FALSE(server.ended);
}

TEST(ControlLoopback, ClientErrors) {
  // Binding port 0 and then closing the listener yields a port that is very likely free and
  // unused.
  auto unused = control::bind_single_instance_listener(ControlAddress{"127.0.0.1", 0});
  ASSERT_TRUE(unused);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(unused->get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const ControlAddress address{"127.0.0.1", ntohs(bound.sin_port)};
  // Assigning an empty Fd closes the listener.
  unused = profile::fs::Fd{};  // closed: nothing listens there now

  // With nothing listening, the connection is refused within the 300ms time-out and reported with
  // the connect prefix.
  auto refused = control::request(300ms, ControlCommand::Ping, std::nullopt, std::nullopt, address);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Failed to connect to core control socket: ", 0), 0u) << refused.error();

  // A second bind of a held address fails with the bind message.
  LoopbackServer server({std::string(TOKEN), {}, 1, RuntimeProfile::Advanced});
  // Binding the address a live server holds fails with the bind prefix, which is what keeps a
  // single instance.
  auto second = control::bind_single_instance_listener(server.address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("Failed to bind core control socket: ", 0), 0u);
}

}  // namespace
