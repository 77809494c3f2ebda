// The one interface through which the client loop drives a pool or node
// session, whatever its protocol and whether the dev fee applies.
//
// One client serves one turn of the client loop: `submit_sender` once, then
// `register_client`, `startup_sync` and `listen`, each awaited in that order
// and never run twice or at the same time. Destroying a client ends its
// session (socket thread, tasks, channels). Every implementation must be safe
// to destroy while one of its operations is pending and must honour asio
// cancellation of that operation: the loop drops a turn at once on shutdown.
//
// The operations run on the session's strand (the executor the client was
// connected on, a strand of the client loop); tasks a client starts beside
// them take a strand of that executor, so none of a session's completions
// run on two threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "common/channel.h"
#include "common/status.h"
#include "common/task_fault.h"
#include "pow/mining_block.h"

namespace drovik::miner {
class Miner;
}

namespace drovik::client {

class MiningClient {
 public:
  virtual ~MiningClient() = default;

  // Subscribes and authorizes (stratum); plain node sessions succeed at once.
  virtual boost::asio::awaitable<Status> register_client() = 0;
  // Obtains the first job (or the node's not-synced state) for the miner.
  virtual boost::asio::awaitable<Status> startup_sync(miner::Miner& miner) = 0;
  // The session's receive loop; returns when the session is over.
  virtual boost::asio::awaitable<Status> listen(miner::Miner& miner) = 0;
  // A new sending end of the client's found-share channel; usable from any
  // thread, with a blocking send.
  virtual Sender<pow::MiningBlock> submit_sender() = 0;

  // Takes a found block that never got into the found-share channel (the
  // miner closed while its worker waited for room): a node client keeps it
  // for the node's return or names it in a line. Called on worker threads,
  // also after the client is gone. Empty (pool sessions): such finds are
  // only counted, as shares of a session that ended go stale with it.
  using UndeliveredBlocks = std::function<void(pow::MiningBlock)>;
  virtual UndeliveredBlocks undelivered_blocks() { return {}; }

  // Failures of the tasks the client runs beside its operations (an
  // exception that escaped one, already logged): the client loop ends the
  // turn on the first. A client that runs other clients forwards theirs here.
  const std::shared_ptr<TaskFault>& task_fault() const { return task_fault_; }

 private:
  std::shared_ptr<TaskFault> task_fault_ = std::make_shared<TaskFault>();
};

}  // namespace drovik::client
