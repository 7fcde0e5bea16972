/*
 * Installs a fresh key and certificate into the server context, then binds the acceptor to port 0
 * so the system picks the port that port() reports. The accept thread blocks in a synchronous
 * accept. The destructor raises the stop flag, makes a throwaway connection so that accept returns
 * and the loop sees the flag, then joins the thread. The counters are atomic because tests read
 * them from their own thread while the loop updates them.
 */
#pragma once

// A loopback TLS listener with a self-signed certificate made at start-up (for "127.0.0.1"), for
// tests that a client refuses a peer it cannot verify. It accepts connections one after another,
// attempts the handshake and counts the attempts; nothing is ever served.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kit {

class TlsServer {
 public:
  TlsServer() : context_(boost::asio::ssl::context::tls_server), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    install_self_signed();
    port_ = acceptor_.local_endpoint().port();
    // The thread starts only after the certificate is installed and the port recorded, since every
    // handshake in accept_loop uses that context.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TlsServer() {
    // Set before the wake-up connect: the loop checks the flag right after accept returns, so the
    // wake connection ends the loop instead of being counted.
    stopping_ = true;
    try {
      boost::asio::ip::tcp::socket wake(io_);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int handshakes_attempted() const { return attempts_; }

 private:
  void install_self_signed() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour before to an hour after creation, so the date is current while the test
    // runs; verification still fails because the certificate signs itself.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
    SSL_CTX* ctx = context_.native_handle();
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      throw std::runtime_error("cannot use the test certificate");
    }
  }

  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      // Counted as soon as a TCP connection is accepted, before the handshake, so a client that
      // aborts the handshake still counts.
      ++attempts_;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(socket, context_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      socket.close(ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> attempts_{0};
  std::thread thread_;
};

}  // namespace kit
