// A fake Xelis node: JSON-RPC over Boost.Beast's WebSocket server on
// 127.0.0.1 with a port chosen by the system, on a thread of its own. Beast
// is an independent implementation of the server side: it checks the
// client's upgrade, computes the accept key and refuses unmasked frames.
// Every request is recorded; a responder gives each one its result.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace drovik::testing {

// What the scripted node serves.
struct XelisNodeScript {
  std::string template_text = "tpl-1";
  std::string miner_work;                  // hex as sent
  std::string difficulty = "\"1000000\"";  // JSON literal, as written on the wire
  std::string height = "7";                // JSON literal
  std::string submit_result = "true";      // JSON literal
};

// How the node writes its messages: every message in fragments of at most
// `fragment_bytes` (0: whole) with a ping after each fragment but the last,
// and `pushes` messages of its own before each answer, in turn a
// notification (no id) and an answer to an id the client never sent.
struct XelisNodeFraming {
  std::size_t fragment_bytes = 0;
  int pushes = 0;
};

class FakeXelisNode {
 public:
  // The result's JSON text for a request, or nullopt to close the connection.
  using Responder = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  FakeXelisNode();
  ~FakeXelisNode();
  FakeXelisNode(const FakeXelisNode&) = delete;
  FakeXelisNode& operator=(const FakeXelisNode&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "rpc://127.0.0.1:" + std::to_string(port_); }

  void set_responder(Responder responder);
  // The whole reply's text for a request (see `xelis_result_reply` and
  // `xelis_error_reply`), or nullopt to close the connection: for answers
  // that are no result. Takes the place of `set_responder`'s.
  void set_reply_responder(Responder responder);
  // Whether whole requests are kept for `received` (they are unless told);
  // when not, only their "id" and "method" are: for a client that sends
  // megabytes with every request.
  void keep_requests(bool whole);
  void set_framing(XelisNodeFraming framing);
  // A node with this work: get_block_template, get_miner_work, submit_block.
  void set_script(XelisNodeScript script);

  std::vector<nlohmann::json> received() const;
  std::vector<nlohmann::json> received(const std::string& method) const;
  // Waits until `count` requests of `method` arrived; false on time-out.
  bool wait_for(const std::string& method, std::size_t count,
                std::chrono::milliseconds limit) const;
  // Connections accepted and upgraded so far; refused client frames.
  int connections() const;
  int protocol_errors() const;
  // Pings written between fragments and pongs the client sent back.
  int pings() const;
  int pongs() const;
  // Closes every open connection as an idle-timeout would: a close frame,
  // then the TCP connection.
  void close_connections();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// 112 bytes of miner work as 224 hex digits, byte i = i + `seed`.
std::string xelis_miner_work(std::uint8_t seed);

// A JSON-RPC reply to `request` (its id written back): its result, a JSON
// text, or an error.
std::string xelis_result_reply(const nlohmann::json& request, std::string_view result_json);
std::string xelis_error_reply(const nlohmann::json& request, int code, std::string_view message);

}  // namespace drovik::testing
