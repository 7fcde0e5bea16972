#pragma once

// The control server on the runtime's executor (the rest of the control channel, the client
// included, is in "runtime/control.h" and needs no networking headers).

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "profile/fs.h"
#include "runtime/control.h"

namespace runtime::control {

// The bound listener as an asynchronous acceptor on `io`; the descriptor is closed on failure.
std::expected<std::shared_ptr<boost::asio::ip::tcp::acceptor>, std::string> adopt_listener(
    boost::asio::any_io_executor io, profile::fs::Fd listener);

// Accepts connections until accepting fails (the error) or the listener is closed (nothing): the
// runtime ends the server by closing the listener on its executor.
boost::asio::awaitable<std::expected<void, std::string>> serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                                               ControlServerState state);

}  // namespace runtime::control
