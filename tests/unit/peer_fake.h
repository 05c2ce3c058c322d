// A scripted peer daemon for client tests: a TLS listener on 127.0.0.1 that
// pins its client like the real daemon and answers each connection with the
// next canned reply (raw HTTP bytes), recording what it was asked.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ha/cert.h"
#include "ha/tls.h"

namespace peerfake {

namespace asio = boost::asio;

struct Canned {
  std::string raw;           // written as is after the request has been read
  bool silent = false;       // read the request, then never answer
  bool drop = false;         // read the request, then close the connection without a word
};

inline std::string reply(int status, std::string_view body, std::string_view type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class FakePeer {
 public:
  // certFile may hold a chain (the certificates are presented in file order).
  FakePeer(const std::string& certFile, const std::string& keyFile, const ha::Certificate& clientPin,
           std::vector<Canned> answers)
      : answers_(std::move(answers)),
        ctx_(std::move(*ha::tls::serverContext(certFile, keyFile, clientPin)).release()),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakePeer() {
    ioc_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> serve() {
    for (std::size_t next = 0;; ++next) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        ++accepted_;
      }
      Canned answer = next < answers_.size() ? answers_[next] : Canned{reply(500, "no more answers")};
      asio::co_spawn(ioc_, answerOne(std::move(sock), std::move(answer)), asio::detached);
    }
  }

  asio::awaitable<void> answerOne(asio::ip::tcp::socket sock, Canned answer) {
    auto tls = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(sock), ctx_);
    auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, tuple);
    if (hec) co_return;
    std::string in;
    auto [rec, n] = co_await asio::async_read_until(*tls, asio::dynamic_buffer(in), "\r\n\r\n", tuple);
    if (rec) co_return;
    std::size_t head = in.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head) length = std::stoul(in.substr(at + 16));
    if (in.size() < head + length) {
      auto [bec, m] = co_await asio::async_read(*tls, asio::dynamic_buffer(in), asio::transfer_exactly(head + length - in.size()), tuple);
      if (bec) co_return;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(in);
    }
    if (answer.drop) {
      boost::system::error_code ignored;
      tls->lowest_layer().close(ignored);
      co_return;
    }
    if (answer.silent) {
      asio::steady_timer forever(ioc_, std::chrono::hours(1));
      co_await forever.async_wait(tuple);
      co_return;
    }
    co_await asio::async_write(*tls, asio::buffer(answer.raw), tuple);
    co_await tls->async_shutdown(tuple);
  }

  std::vector<Canned> answers_;
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  int accepted_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace peerfake
