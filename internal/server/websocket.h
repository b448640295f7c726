// WebSocketPush: the WebSocket push at /ws. "initial_data" to each client
// right after its handshake, then "aircraft_update" to every client once a
// second; clients that ask for the lean stream get its messages instead.
// The Server builds one, routes /ws to Handshake and hands it the upgraded
// connections (Accept).
//
//   WebSocketPush push(merger, metrics.websocket);
//   push.Start();                 // the push tasks
//   router.HandleFunc("/ws", [&](Response& w, Request& r) { push.Handshake(w, r); });
//   ... HttpServer(..., [&](WebSocketUpgrade&& up) { push.Accept(std::move(up)); });
//   push.Stop();                  // connections stay open until it goes
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/common/bounded_queue.h"
#include "internal/common/time.h"
#include "internal/merger/lean.h"
#include "internal/merger/merger.h"
#include "internal/server/http.h"
#include "internal/server/ws_handshake.h"
#include "internal/server/ws_session.h"

namespace corvane::server {

class ClientSet;
struct WebSocketMetrics;
struct WebSocketUpgrade;

class WebSocketPush {
 public:
  // Starts no task. `merger` and `metrics` must outlive it.
  WebSocketPush(const merger::Merger& merger, WebSocketMetrics& metrics);
  // Ends the connections and every thread of the push.
  ~WebSocketPush();
  WebSocketPush(const WebSocketPush&) = delete;
  WebSocketPush& operator=(const WebSocketPush&) = delete;

  // Starts the periodic and broadcast tasks; no effect when they run.
  void Start();
  // Ends them for good; connections stay open.
  void Stop();

  // The /ws route: refuses a bad handshake with an HTTP error, otherwise
  // marks the answer for upgrade (w.upgrade), so the HTTP server hands the
  // connection to Accept instead of answering.
  void Handshake(Response& w, Request& r);
  // Takes over an upgraded connection: moves it onto the push's own threads
  // as a WsSession.
  void Accept(WebSocketUpgrade&& upgrade);

  // Open connections.
  size_t Clients() const;

 private:
  // Queues `conn` for its "initial_data"; InitialRoutine builds it.
  void RequestInitialData(const std::shared_ptr<WsSession>& conn);
  // One build for every connection that asked since the last build began:
  // each still gets a snapshot taken after its handshake.
  void SendInitialData(const std::vector<std::shared_ptr<WsSession>>& conns);
  void InitialRoutine(std::stop_token stop);
  // One tick: builds each form that somebody reads, from one set of
  // snapshots; nothing at all when nobody is connected.
  void PushTick();
  void BroadcastUpdate(const merger::AircraftMap& aircraft, const std::vector<merger::Source>& sources,
                       const merger::Statistics& stats);
  // `build` makes the lean picture of this second: from the full form's
  // snapshot when there is one, else aircraft by aircraft from the merger.
  using LeanBuild = std::function<std::optional<merger::LeanStream::Built>(int64_t timestamp, bool initial)>;
  void LeanUpdate(const LeanBuild& build);
  // A lean client that has just joined, or fell behind, gets the next picture whole.
  void RequestLeanPicture(const std::shared_ptr<WsSession>& conn);
  bool LeanWanted();
  void PeriodicUpdateRoutine(std::stop_token stop);
  void BroadcastRoutine(std::stop_token stop);

  // Snapshots of the merger as one message; nothing when a number in it has
  // no JSON form.
  std::optional<std::string> BuildMessage(std::string_view type, size_t size_hint);

  // Moves an upgraded connection onto the push's own threads. Nothing when
  // that fails; the client has been answered 500 then.
  std::optional<boost::asio::ip::tcp::socket> TakeOver(WebSocketUpgrade& upgrade, boost::system::error_code& ec);

  const merger::Merger& merger_;
  WebSocketMetrics& metrics_;
  const Upgrader upgrader_;
  const std::shared_ptr<ClientSet> clients_;
  common::BoundedQueue<WsSession::Message> broadcast_queue_;
  std::atomic<size_t> last_size_{0};  // of the previous update, to size the next buffer

  // The lean stream: its picture (periodic task only) and its clients, those
  // that have the current picture and those waiting for a whole one.
  merger::LeanStream lean_;
  std::mutex lean_mu_;
  std::vector<std::weak_ptr<WsSession>> lean_clients_;
  std::vector<std::weak_ptr<WsSession>> lean_waiting_;

  std::mutex tasks_mu_;
  std::stop_source stop_;  // Stop ends the push tasks with it
  std::jthread broadcast_task_;
  std::jthread periodic_task_;

  // The push's own threads, started with the first connection and kept
  // until the push goes (connections outlive Stop). Fanning one large
  // message out to every client takes all the CPU it can get; on threads of
  // its own it never holds up the HTTP server's requests.
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_;
  std::vector<std::thread> io_threads_;

  // Serialising a full picture takes long: it is kept off the connections'
  // threads. This task lives as long as the push, since connections
  // outlive Stop.
  std::mutex initial_mu_;
  std::condition_variable_any initial_cv_;
  std::vector<std::weak_ptr<WsSession>> initial_waiting_;
  std::jthread initial_task_;  // last: ends before the members it uses
};

}  // namespace corvane::server
