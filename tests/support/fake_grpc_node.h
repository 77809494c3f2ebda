// A fake node for the gRPC message stream, on 127.0.0.1 with a port chosen by
// the server. Every call decodes what the client sends with our own decoder
// and records it; a responder (run on gRPC's threads) answers each message
// with scripted replies. Tests may also push replies into the latest call.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protowire/vecnod.h"

namespace drovik::testing {

struct RawBody {
  std::string bytes;
};
struct FinishCall {
  ::grpc::Status status;
};
using NodeReply = std::variant<::protowire::VecnodMessage, RawBody, FinishCall>;

class FakeGrpcNode final : public ::grpc::CallbackGenericService {
 public:
  enum class Mode { Answer, Silent, Unimplemented };
  using Responder = std::function<std::vector<NodeReply>(const ::protowire::VecnodMessage&)>;
  // A responder told which call (1 = the first opened) the message came on.
  using CallResponder =
      std::function<std::vector<NodeReply>(int call, const ::protowire::VecnodMessage&)>;

  FakeGrpcNode();
  ~FakeGrpcNode() override;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_mode(Mode mode);
  void set_responder(Responder responder);
  void set_call_responder(CallResponder responder);
  // Whether submitted blocks are kept whole for `received` (they are unless
  // told); when not, without their transactions: for a client that submits
  // megabytes with every block.
  void keep_submitted_transactions(bool keep);
  // Sends into the latest call; false when there is none.
  bool push(std::vector<NodeReply> replies);
  // Sends into the `call`-th call (1 = the first opened); false when it ended.
  bool push_to(int call, std::vector<NodeReply> replies);

  std::vector<::protowire::VecnodMessage> received() const;
  // What arrived on the `call`-th call.
  std::vector<::protowire::VecnodMessage> received_on(int call) const;
  // Waits until at least `count` messages arrived; false on time-out.
  bool wait_received(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits for a message matching `pred`; returns it.
  std::optional<::protowire::VecnodMessage> wait_for(
      const std::function<bool(const ::protowire::VecnodMessage&)>& pred,
      std::chrono::milliseconds limit) const;
  int calls() const;
  // Whether every pushed or answered reply has been written to its call.
  bool all_sent() const;

  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override;

  class Call;

 private:
  friend class Call;
  void record(int call, ::protowire::VecnodMessage message);
  void call_done(Call* call);

  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Mode mode_ = Mode::Answer;
  CallResponder responder_;
  bool keep_transactions_ = true;
  std::vector<::protowire::VecnodMessage> received_;
  std::vector<int> received_call_;  // the call of each entry of `received_`
  std::map<int, Call*> live_;
  Call* latest_ = nullptr;
  int calls_ = 0;
};

// A responder that answers the greeting and template requests like a synced
// node with `block`, and every submission with an accepted verdict.
FakeGrpcNode::Responder synced_node(::protowire::RpcBlock block);

// The same, answering each template request with `answer(pay address)`.
FakeGrpcNode::Responder node_with_templates(
    std::function<::protowire::VecnodMessage(const std::string&)> answer);

::protowire::VecnodMessage template_response(std::optional<::protowire::RpcBlock> block,
                                             bool synced,
                                             std::optional<std::string> error = std::nullopt);

}  // namespace drovik::testing
