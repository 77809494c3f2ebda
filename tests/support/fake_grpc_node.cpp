/*
 * Runs an in-process gRPC server whose calls are scripted by a test. CreateReactor makes a Call
 * for each incoming stream; the Call reads a message, decodes it, asks the responder for replies,
 * records the message in the node and then queues the replies for writing. Tests reach the same
 * queue through push and push_to, and watch the record through the wait functions. The node's
 * mutex guards the record and the call tables, each Call's mutex its own write state. Where both
 * are held, the node's is taken first.
 */
#include "support/fake_grpc_node.h"

namespace drovik::testing {

using ::protowire::VecnodMessage;

// One stream, allocated by CreateReactor and deleted by its own OnDone. The node's pointers to it
// are only borrowed, and call_done removes them before the delete.
class FakeGrpcNode::Call final : public ::grpc::ServerGenericBidiReactor {
 public:
  Call(FakeGrpcNode& node, Mode mode, int number) : node_(node), number_(number) {
    if (mode == Mode::Unimplemented) {
      Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
      return;
    }
    // Silent skips this, so the client sees no headers until a first write or the finish carries
    // them.
    if (mode == Mode::Answer) StartSendInitialMetadata();
    StartRead(&in_);
  }

  // Queues the batch under one lock, so replies from another thread cannot land in its middle.
  // Once the call is finished they are dropped without notice.
  void send(std::vector<NodeReply> replies) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    for (auto& r : replies) out_.push_back(std::move(r));
    pump_locked();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the client is gone or has stopped sending
      finish_once(::grpc::Status::OK);
      return;
    }
    std::vector<::grpc::Slice> slices;
    (void)in_.Dump(&slices);
    std::vector<std::uint8_t> body;
    for (const auto& s : slices) body.insert(body.end(), s.begin(), s.end());
    in_.Clear();
    auto decoded = protowire::decode_vecnod_message(body);
    if (decoded.ok()) {
      std::vector<NodeReply> replies;
      {
        // The responder runs with the node's mutex held, so it must not call node methods that
        // lock it, such as push or received.
        std::lock_guard lock(node_.mutex_);
        if (node_.responder_) replies = node_.responder_(number_, *decoded.message);
      }
      // Recorded before the replies go out: a client that has seen an answer can count on its
      // request being in `received`. The message is moved from here, so the responder has to run
      // earlier.
      node_.record(number_, std::move(*decoded.message));
      send(std::move(replies));
    }
    std::lock_guard lock(mutex_);
    if (!finished_) StartRead(&in_);  // no operation may start after Finish
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    // finish_once ran during this write and left its status here; the stream is closed now that
    // the write is over.
    if (pending_finish_) {
      Finish(*pending_finish_);
      pending_finish_.reset();
      return;
    }
    if (!ok) {
      out_.clear();
      return;
    }
    pump_locked();
  }

  void OnCancel() override { finish_once(::grpc::Status::CANCELLED); }

  void finish_once(const ::grpc::Status& status) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    out_.clear();
    // With a write in flight the status is parked for OnWriteDone, which makes the Finish call
    // instead.
    if (!writing_)
      Finish(status);
    else
      pending_finish_ = status;
  }
  int number() const { return number_; }
  bool idle() {
    std::lock_guard lock(mutex_);
    return !writing_ && out_.empty();
  }

  void OnDone() override {
    node_.call_done(this);
    delete this;
  }

 private:
  // Starts at most one write; OnWriteDone calls it again for the next. For a message followed by a
  // FinishCall, the message is written first and the stream finished on its completion. Replies
  // queued behind a FinishCall are never sent. The caller holds mutex_.
  void pump_locked() {
    if (writing_ || finished_ || out_.empty()) return;
    auto next = std::move(out_.front());
    out_.pop_front();
    if (auto* finish = std::get_if<FinishCall>(&next)) {
      finished_ = true;
      Finish(finish->status);
      return;
    }
    std::string body;
    if (auto* message = std::get_if<VecnodMessage>(&next))
      protowire::encode_vecnod_message(*message, body);
    else
      body = std::get<RawBody>(next).bytes;
    ::grpc::Slice slice(body);
    // A member, since the buffer must outlive this function until OnWriteDone.
    buffer_ = ::grpc::ByteBuffer(&slice, 1);
    writing_ = true;
    StartWrite(&buffer_);
  }

  FakeGrpcNode& node_;
  const int number_;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer buffer_;
  std::mutex mutex_;
  std::deque<NodeReply> out_;
  bool writing_ = false;
  bool finished_ = false;
  std::optional<::grpc::Status> pending_finish_;
};

FakeGrpcNode::FakeGrpcNode() {
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free one, which BuildAndStart stores in port_.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
  builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
  builder.SetMaxSendMessageSize(16 * 1024 * 1024);
  builder.RegisterCallbackGenericService(this);
  server_ = builder.BuildAndStart();
}

FakeGrpcNode::~FakeGrpcNode() {
  // Calls still open after two seconds are cancelled. Waiting here keeps the node's members alive
  // while calls still use them.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

void FakeGrpcNode::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void FakeGrpcNode::set_responder(Responder responder) {
  // An empty responder must stay empty: wrapped in the lambda it would pass the check in
  // OnReadDone and throw when called.
  if (!responder) return set_call_responder(nullptr);
  set_call_responder(
      [responder = std::move(responder)](int, const VecnodMessage& in) { return responder(in); });
}

void FakeGrpcNode::set_call_responder(CallResponder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

bool FakeGrpcNode::push(std::vector<NodeReply> replies) {
  std::lock_guard lock(mutex_);
  if (!latest_) return false;
  // The lock held here keeps the call alive, as OnDone needs it in call_done before deleting. True
  // means handed over, not written.
  latest_->send(std::move(replies));
  return true;
}

::grpc::ServerGenericBidiReactor* FakeGrpcNode::CreateReactor(
    ::grpc::GenericCallbackServerContext* ctx) {
  std::lock_guard lock(mutex_);
  ++calls_;
  // The mode is read once per call, so set_mode affects only calls opened later. Calls to another
  // method are refused but still use up a number.
  const Mode mode = ctx->method() == "/protowire.RPC/MessageStream" ? mode_ : Mode::Unimplemented;
  auto* call = new Call(*this, mode, calls_);
  if (mode != Mode::Unimplemented) {
    latest_ = call;
    live_[calls_] = call;
  }
  changed_.notify_all();
  return call;
}

void FakeGrpcNode::keep_submitted_transactions(bool keep) {
  std::lock_guard lock(mutex_);
  keep_transactions_ = keep;
}

void FakeGrpcNode::record(int call, VecnodMessage message) {
  std::lock_guard lock(mutex_);
  if (!keep_transactions_ && message.has_submit_block_request())
    message.mutable_submit_block_request()->mutable_block()->clear_transactions();
  received_.push_back(std::move(message));
  received_call_.push_back(call);
  changed_.notify_all();
}

void FakeGrpcNode::call_done(Call* call) {
  std::lock_guard lock(mutex_);
  // No fallback to an older call: with 1 and 2 open, once 2 ends push returns false while
  // push_to(1) still works.
  if (latest_ == call) latest_ = nullptr;
  live_.erase(call->number());
}

bool FakeGrpcNode::push_to(int call, std::vector<NodeReply> replies) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(call);
  if (it == live_.end()) return false;
  it->second->send(std::move(replies));
  return true;
}

std::vector<VecnodMessage> FakeGrpcNode::received_on(int call) const {
  std::lock_guard lock(mutex_);
  std::vector<VecnodMessage> out;
  for (std::size_t i = 0; i < received_.size(); ++i) {
    if (received_call_[i] == call) out.push_back(received_[i]);
  }
  return out;
}

std::vector<VecnodMessage> FakeGrpcNode::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool FakeGrpcNode::all_sent() const {
  std::lock_guard lock(mutex_);
  // Looks at live calls only, so replies dropped with an ended call do not count as unsent.
  for (const auto& [number, call] : live_) {
    if (!call->idle()) return false;
  }
  return true;
}

int FakeGrpcNode::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeGrpcNode::wait_received(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // `count` is the total since the node was built, not since this wait began.
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

std::optional<VecnodMessage> FakeGrpcNode::wait_for(
    const std::function<bool(const VecnodMessage&)>& pred, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::optional<VecnodMessage> found;
  changed_.wait_for(lock, limit, [&] {
    // Each wake scans from the start, so the oldest match wins, even one that arrived before the
    // wait. `pred` runs under the node's mutex.
    for (const auto& m : received_) {
      if (pred(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

VecnodMessage template_response(std::optional<::protowire::RpcBlock> block, bool synced,
                                std::optional<std::string> error) {
  VecnodMessage m;
  auto* r = m.mutable_get_block_template_response();
  if (block) *r->mutable_block() = *block;
  r->set_is_synced(synced);
  if (error) r->mutable_error()->set_message(*error);
  return m;
}

FakeGrpcNode::Responder synced_node(::protowire::RpcBlock block) {
  return node_with_templates(
      [block](const std::string&) { return template_response(block, true); });
}

FakeGrpcNode::Responder node_with_templates(
    std::function<VecnodMessage(const std::string&)> answer) {
  return [answer](const VecnodMessage& in) -> std::vector<NodeReply> {
    VecnodMessage out;
    switch (in.payload_case()) {
      case VecnodMessage::kGetInfoRequest:
        // Touching the mutable field selects the payload, so an otherwise empty response still
        // goes out as this type.
        out.mutable_get_info_response();
        return {out};
      case VecnodMessage::kNotifyNewBlockTemplateRequest:
        out.mutable_notify_new_block_template_response();
        return {out};
      case VecnodMessage::kGetBlockTemplateRequest:
        return {answer(in.get_block_template_request().pay_address())};
      case VecnodMessage::kSubmitBlockRequest:
        out.mutable_submit_block_response();
        return {out};
      default:
        // Other messages are recorded but get no reply.
        return {};
    }
  };
}

}  // namespace drovik::testing
