#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "found_blocks/cutting_node.h"
#include "plugins/module_folder.h"
#include "pow/header_hash.h"
#include "support/drovik_binary.h"
#include "support/fake_grpc_node.h"
#include "support/node_header.h"

namespace drovik::testing {
namespace {

using ::protowire::VecnodMessage;

constexpr const char* kGrpcUserAddress = "ridaz:qpayaddress";
constexpr std::uint32_t kGrpcEasyBits = 0x207fffff;    // nearly every hash meets it
constexpr std::uint32_t kGrpcNoHashBits = 0x03000001;  // target 1

// A memhash node on the gRPC message stream. Each template it serves is new
// (its own timestamp), so a worker finds one block on it; the user's are
// easy until the node holds its blocks, the dev fee's never are, so that a
// dev fee window only pauses the user's work. It takes every distinct block
// and answers it with a newer template; one that comes again gets kaspad's
// refusal. It cuts the answer to one of the user's blocks by ending the
// stream the block came on.
class GrpcCuttingNode final : public CuttingNode {
 public:
  explicit GrpcCuttingNode(Cut cut) : cut_(cut) {
    const auto start = vector_header_h1();
    tip_.assign(start.parents(0).parent_hashes().begin(), start.parents(0).parent_hashes().end());
    auto templates = node_with_templates([this](const std::string& address) {
      std::lock_guard lock(mutex_);
      return next_template(address);
    });
    node_.set_call_responder([this, templates](int call, const VecnodMessage& in) {
      if (!in.has_submit_block_request()) return templates(in);
      std::lock_guard lock(mutex_);
      return take(call, in.submit_block_request().block());
    });
  }
  ~GrpcCuttingNode() override { node_.set_responder(nullptr); }

  Expected<platform::ChildProcess> start_program(const std::filesystem::path& log_file) override {
    const auto program = folder_.add_drovik_with_cpu_backend();
    return spawn_logged(
        program,
        {"--cuda-disable", "--algo", "memhash", "--url",
         "grpc://127.0.0.1:" + std::to_string(node_.port()), "--user", kGrpcUserAddress},
        log_file, test::backend_run_options());
  }

  bool holds(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    return held_.contains(std::string(name));
  }
  std::string_view session_end_line() const override {
    return "User vecnod session failed: ridaz stream closed";
  }

 private:
  VecnodMessage next_template(const std::string& address) {
    const bool user = address == kGrpcUserAddress;
    auto header = vector_header_h1();
    header.set_timestamp(header.timestamp() + ++templates_);
    header.set_nonce(0);
    header.set_bits(user && user_blocks_ < blocks() ? kGrpcEasyBits : kGrpcNoHashBits);
    auto* parents = header.mutable_parents(0);
    parents->clear_parent_hashes();
    for (const auto& hash : tip_) parents->add_parent_hashes(hash);
    users_templates_[header.timestamp()] = user;
    return template_response(pow::block_with_header(header), true);
  }

  std::vector<NodeReply> take(int call, const pow::RpcBlock& block) {
    ++submissions_;
    const auto hash = pow::block_hash(block.header(), pow::Algorithm::Memhash);
    if (!hash) return {};
    const std::string id = to_hex(hash->data(), hash->size());
    VecnodMessage out;
    auto* verdict = out.mutable_submit_block_response();
    if (!held_.insert(id).second) {
      came_again(id);
      verdict->set_reject_reason(::protowire::BlockInvalid);
      verdict->mutable_error()->set_message("Block rejected. Reason: ErrDuplicateBlock: block " +
                                            id + " already exists");
      return {out};
    }
    const auto made_for = users_templates_.find(block.header().timestamp());
    if (made_for == users_templates_.end() || !made_for->second) return {out};
    ++user_blocks_;
    const bool cut = cuts() == 0 && (cut_ != Cut::ReusedConnection || answered_on_.contains(call));
    if (cut) {
      cut_answer(id);
      if (cut_ == Cut::TipMovesToTheBlock) tip_ = {id};
      // A block another miner built on this one.
      if (cut_ == Cut::TipMovesPastTheBlock) tip_ = {repeat_hex("ee")};
      return {FinishCall{::grpc::Status::OK}};
    }
    answered_on_.insert(call);
    VecnodMessage newer;
    newer.mutable_new_block_template_notification();
    return {out, newer};
  }

  const Cut cut_;
  test::ModuleFolder folder_;
  mutable std::mutex mutex_;
  std::vector<std::string> tip_;  // the templates' direct parents
  std::int64_t templates_ = 0;
  std::map<std::int64_t, bool> users_templates_;  // by timestamp: whether it was the user's
  std::set<std::string> held_;                    // every block taken, by hash
  std::set<int> answered_on_;                     // calls on which a user's block was answered
  FakeGrpcNode node_;                             // last: its responder reads the rest
};

}  // namespace

std::unique_ptr<CuttingNode> grpc_cutting_node(Cut cut) {
  return std::make_unique<GrpcCuttingNode>(cut);
}

}  // namespace drovik::testing
