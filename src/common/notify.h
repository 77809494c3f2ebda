// A notify-all notification for async tasks.
//
// `begin_wait` starts a wait at once and returns it; the wait completes at the
// first `notify_all` after it began, also when it is awaited only after that
// notification. A wait begun after a notification does not complete from it:
// no permit is kept, so a waiter that must not miss an earlier request also
// reads the state the notifier set before notifying.
//
// Thread-safe. A Wait is owned by one task; destroying it (pending or not)
// withdraws it. `wait()` honours asio cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "common/channel.h"

namespace drovik {

class Notify {
 public:
  class Wait {
   public:
    Wait(Wait&&) = default;
    Wait& operator=(Wait&&) = default;
    // Completes at the first notification after `begin_wait`.
    boost::asio::awaitable<void> wait() {
      if (notified_) co_return;
      (void)co_await receiver_.async_receive();
      notified_ = true;
    }
    // True when that notification has already come; does not wait.
    bool notified() {
      if (!notified_ && receiver_.try_receive()) notified_ = true;
      return notified_;
    }

   private:
    friend class Notify;
    explicit Wait(Receiver<char> receiver) : receiver_(std::move(receiver)) {}
    Receiver<char> receiver_;
    bool notified_ = false;
  };

  Wait begin_wait() {
    auto [sender, receiver] = make_channel<char>(1);
    std::lock_guard lock(mutex_);
    // Withdrawn waits leave closed senders behind: drop them here so a
    // long run with one wait per turn keeps the list short.
    std::erase_if(waiters_, [](const Sender<char>& s) { return s.receiver_closed(); });
    waiters_.push_back(std::move(sender));
    return Wait(std::move(receiver));
  }

  void notify_all() {
    std::vector<Sender<char>> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) (void)w.try_send(1);
  }

 private:
  std::mutex mutex_;
  std::vector<Sender<char>> waiters_;
};

}  // namespace drovik
