// OutputListener: the TCP side the Beast and SBS outputs share. It listens
// on one host and port, takes each client into its own session (one
// BeastSession per connection, in a set only it sees), pauses accepting
// while descriptors run short, and runs the I/O thread. Broadcast hands one
// shared chunk to every session: the set is copied under its lock and the
// chunk queued outside it, so no session is offered anything under the lock.
// Internal to the outputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/common/error.h"
#include "internal/output/beast_output.h"
#include "internal/output/beast_output_session.h"

namespace corvane::output {

class OutputListener final : private SessionHost {
 public:
  // `name` begins every error and log line ("beast output"); `host` is a
  // name or an address, "" every interface. Opens nothing and starts nothing.
  OutputListener(std::string name, std::string host, int port, BeastOutputOptions options);
  // Stops.
  ~OutputListener();
  OutputListener(const OutputListener&) = delete;
  OutputListener& operator=(const OutputListener&) = delete;

  // Listens and starts the I/O thread; the listening error at once. Called once.
  common::Error Start();
  // The bound port once Start succeeded.
  uint16_t port() const;
  // Closes the listening socket and every client and joins the I/O thread.
  // Safe to call more than once and without Start.
  void Stop();

  // Whether a client is connected: with none, publishers skip the encoding.
  bool HasClients() const { return clients_.load(std::memory_order_relaxed) != 0; }
  // Any thread, never blocks: queues `chunk` for every client.
  void Broadcast(const BeastSession::Chunk& chunk);

  // Everything but framesPublished, which is the output's.
  BeastOutputStats Stats() const;

 private:
  using tcp = boost::asio::ip::tcp;

  void Unregister(BeastSession* session) override;
  common::Error Listen();
  void DoAccept();
  void OnAccept(boost::system::error_code ec, tcp::socket socket);
  void Pause(const std::string& why);

  const std::string name_;
  const std::string host_;
  const int port_;
  uint64_t pauses_ = 0;  // accept attempts paused in a row; I/O thread only
  std::atomic<uint64_t> clients_{0};
  std::atomic<uint64_t> accepted_{0};

  mutable std::mutex mu_;  // guards the sessions and the state below; never held across a session's call
  std::unordered_map<BeastSession*, std::shared_ptr<BeastSession>> sessions_;
  bool started_ = false;
  bool stopped_ = false;
  uint16_t bound_port_ = 0;

  // Declared after what sessions reach, so that destroying the context
  // (which destroys pending handlers and their sessions) finds it alive.
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  tcp::acceptor acceptor_{io_};
  boost::asio::steady_timer retry_{io_};
  std::thread thread_;
};

}  // namespace corvane::output
