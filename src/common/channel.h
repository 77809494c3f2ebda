// A bounded multi-producer, single-consumer channel shared by OS threads and
// async tasks.
//
// `make_channel<T>(capacity)` returns a Sender and a Receiver; capacity 0 means
// unbounded. `make_channel<T>(capacity, budget)` also bounds the bytes queued,
// as the budget's `weigh` counts them: the channel is full once they reach
// `bytes` (one item always fits into an empty queue, however heavy). Senders are copyable (every
// copy counts as a live sender) and the Receiver is move-only. All operations are thread-safe.
//
// Closing: when the Receiver is closed or destroyed, queued items are dropped
// and every send fails, handing the item back. When the last Sender is closed
// or destroyed, the Receiver drains what is queued and then sees "closed"
// (nullopt).
//
// Blocking calls (`send`, `receive`, `receive_for`) are for OS threads; an
// async task uses `async_send` / `async_receive`, which park the task, never a
// thread. Async operations complete on their handler's associated executor and
// honour per-operation cancellation (terminal, partial or total): a cancelled
// receive loses no item and a cancelled send hands its item back. A handler
// must have an executor of its own: one without (a parallel group member
// launched with `deferred`, `detached`) would complete on a foreign thread
// and race its cancellation signal, so it does not compile; wrap the token in
// `bind_executor` (a receive may have taken an item even when a timer in the
// same group won: read the error code, not the completion order). Like any
// pending asio operation, a parked one counts as work on its executor's
// context: cancel it or close the channel before that context is destroyed.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "common/outside_calls.h"

namespace drovik {

enum class RecvStatus { Item, Timeout, Closed };
template <typename T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> item;
};

enum class TrySendStatus { Sent, Full, Closed };
template <typename T>
struct TrySendResult {
  TrySendStatus status;
  std::optional<T> item;  // the item back unless Sent
};

// A byte bound on the queued items; `weigh` is called under the channel lock.
template <typename T>
struct ByteBudget {
  std::size_t bytes = 0;
  std::function<std::size_t(const T&)> weigh;
};

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, ByteBudget<T> budget = {});

namespace channel_detail {

// A parked async operation. `complete` is called at most once, without the
// channel lock held.
template <typename T>
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(boost::system::error_code ec, std::optional<T> item) = 0;
  std::optional<T> item;  // a parked send's item
  // Unique per channel: a cancellation slot still armed after its waiter
  // completed must not match a later waiter that reuses the address.
  std::uint64_t id = 0;
};

template <typename T>
using WaiterList = std::list<std::unique_ptr<Waiter<T>>>;

template <typename Handler, typename = void>
struct HasOwnExecutor : std::true_type {};
template <typename Handler>
struct HasOwnExecutor<Handler, std::void_t<typename boost::asio::associated_executor<
                                   Handler>::asio_associated_executor_is_unspecialised>>
    : std::false_type {};

// A copy of `Executor` that counts as work on its context. Destroyed, it
// lets go of everything else it holds (a strand) before the work.
template <typename Executor>
using TrackedExecutor = std::decay_t<decltype(boost::asio::prefer(
    std::declval<const Executor&>(), boost::asio::execution::outstanding_work.tracked))>;

template <typename T, typename Handler>
class AsyncWaiter final : public Waiter<T> {
  // Completing on the system executor would clear the cancellation slot on
  // a thread of its own while the owner's executor may emit on it.
  static_assert(HasOwnExecutor<Handler>::value,
                "a channel operation needs a handler with its own executor (bind_executor)");

 public:
  explicit AsyncWaiter(Handler handler)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)),
        slot_(boost::asio::get_associated_cancellation_slot(*handler_)) {}

  // The sender's thread may be one the run time does not wait for (a
  // library's, a worker's). Once the handler has run elsewhere, the run time
  // may end at any moment, and a strand this thread let go of after that
  // would be freed into a destroyed context: so this thread lets go of the
  // work last, after every copy of the executor (a moved-from handler may
  // keep one). The run time's end stops its context whatever work is left,
  // so this thread also counts as an outside call until it let go of all.
  void complete(boost::system::error_code ec, std::optional<T> item) override {
    const OutsideCall posting;
    auto work = std::move(work_);
    boost::asio::post(work, [handler = std::move(*handler_), slot = slot_, ec,
                             item = std::move(item)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, std::move(item));
    });
    handler_.reset();
  }

  boost::asio::cancellation_slot& slot() { return slot_; }

 private:
  // Declared first: it goes last.
  TrackedExecutor<boost::asio::associated_executor_t<Handler>> work_;
  std::optional<Handler> handler_;
  boost::asio::cancellation_slot slot_;
};

template <typename T>
struct State {
  explicit State(std::size_t cap, ByteBudget<T> b = {}) : capacity(cap), budget(std::move(b)) {}

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable_any not_full;  // _any: a blocking send may also wait on a stop token
  std::deque<T> queue;
  const std::size_t capacity;  // 0 = unbounded
  const ByteBudget<T> budget;  // bytes 0 = no byte bound
  std::size_t queued_bytes = 0;
  std::size_t senders = 1;
  bool receiver_open = true;
  std::uint64_t last_waiter_id = 0;
  WaiterList<T> receive_waiters;
  WaiterList<T> send_waiters;

  bool full() const {
    if (capacity != 0 && queue.size() >= capacity) return true;
    return budget.bytes != 0 && !queue.empty() && queued_bytes >= budget.bytes;
  }

  void push_locked(T&& item) {
    if (budget.bytes != 0) queued_bytes += budget.weigh(item);
    queue.push_back(std::move(item));
  }

  T pop_locked() {
    T item(std::move(queue.front()));
    queue.pop_front();
    if (budget.bytes != 0) queued_bytes = queue.empty() ? 0 : queued_bytes - budget.weigh(item);
    return item;
  }

  // After an item left the queue: moves parked async sends into the room, or
  // wakes a blocked sender. Returns the waiters to complete outside the lock.
  WaiterList<T> refill_locked() {
    WaiterList<T> done;
    while (!full() && !send_waiters.empty()) {
      auto waiter = std::move(send_waiters.front());
      send_waiters.pop_front();
      push_locked(std::move(*waiter->item));
      waiter->item.reset();
      done.push_back(std::move(waiter));
    }
    if (done.empty()) not_full.notify_one();
    return done;
  }

  // Puts an item in (room already checked). Returns a parked receiver to
  // hand it to, if any; otherwise queues it.
  std::unique_ptr<Waiter<T>> deliver_locked(T&& item) {
    if (!receive_waiters.empty()) {
      auto waiter = std::move(receive_waiters.front());
      receive_waiters.pop_front();
      waiter->item.emplace(std::move(item));
      return waiter;
    }
    push_locked(std::move(item));
    not_empty.notify_one();
    return nullptr;
  }

  static void complete_all(WaiterList<T>& waiters, boost::system::error_code ec, bool with_item) {
    for (auto& w : waiters) {
      std::optional<T> item;
      if (with_item) item = std::move(w->item);
      w->complete(ec, std::move(item));
    }
  }

  // Removes a parked waiter by its id; nullptr when it already completed.
  static std::unique_ptr<Waiter<T>> take(WaiterList<T>& list, std::uint64_t id) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->id == id) {
        auto w = std::move(*it);
        list.erase(it);
        return w;
      }
    }
    return nullptr;
  }
};

// Arms per-operation cancellation for a waiter about to be parked; called
// with the channel lock held. A completion from another thread and the
// cancellation race only for the waiter's place in its list, under the
// lock: whichever takes it completes it, the other finds nothing. The slot
// itself is touched only on the handler's executor (assigned when parked,
// cleared in the posted completion), where its owner emits; so a session
// emits and completes on one strand.
template <typename T, typename Handler>
void arm_cancellation(const std::shared_ptr<State<T>>& state, AsyncWaiter<T, Handler>& waiter,
                      bool is_send) {
  waiter.id = ++state->last_waiter_id;
  if (!waiter.slot().is_connected()) return;
  std::weak_ptr<State<T>> weak = state;
  const std::uint64_t id = waiter.id;
  waiter.slot().assign([weak, id, is_send](boost::asio::cancellation_type) {
    auto s = weak.lock();
    if (!s) return;
    std::unique_ptr<Waiter<T>> w;
    {
      std::lock_guard lock(s->mutex);
      w = State<T>::take(is_send ? s->send_waiters : s->receive_waiters, id);
    }
    if (w)
      w->complete(boost::asio::error::operation_aborted,
                  is_send ? std::move(w->item) : std::nullopt);
  });
}

}  // namespace channel_detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Blocks while the channel is full. nullopt when delivered; the item back
  // when the receiver is gone.
  std::optional<T> send(T item) {
    if (!state_) return item;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_open || !state_->full(); });
    if (!state_->receiver_open) return item;
    auto waiter = state_->deliver_locked(std::move(item));
    lock.unlock();
    if (waiter) waiter->complete({}, std::move(waiter->item));
    return std::nullopt;
  }

  // As `send`, and also gives the item back once `stop` is requested, so a
  // thread blocked on a full channel can still be told to end.
  std::optional<T> send(T item, std::stop_token stop) {
    if (!state_) return item;
    std::unique_lock lock(state_->mutex);
    const bool can_go = state_->not_full.wait(
        lock, stop, [&] { return !state_->receiver_open || !state_->full(); });
    if (!can_go || !state_->receiver_open) return item;
    auto waiter = state_->deliver_locked(std::move(item));
    lock.unlock();
    if (waiter) waiter->complete({}, std::move(waiter->item));
    return std::nullopt;
  }

  TrySendResult<T> try_send(T item) {
    if (!state_) return {TrySendStatus::Closed, std::move(item)};
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open) return {TrySendStatus::Closed, std::move(item)};
    if (state_->full()) return {TrySendStatus::Full, std::move(item)};
    auto waiter = state_->deliver_locked(std::move(item));
    lock.unlock();
    if (waiter) waiter->complete({}, std::move(waiter->item));
    return {TrySendStatus::Sent, std::nullopt};
  }

  // Completes with (error_code, optional<T>): nullopt when delivered, the item
  // back when the receiver is gone or the operation was cancelled.
  template <typename Token>
  auto async_send(T item, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [state = state_](auto handler, T value) {
          start_send(state, std::move(handler), std::move(value));
        },
        token, std::move(item));
  }

  // Waits for room without blocking a thread; the result is as for `send`.
  boost::asio::awaitable<std::optional<T>> async_send(T item) {
    co_return co_await async_send(std::move(item), boost::asio::use_awaitable);
  }

  // Drops this sender now; the last one gone closes the channel.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    channel_detail::WaiterList<T> closed;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) {
        closed.swap(state->receive_waiters);  // parked only while the queue is empty
        state->not_empty.notify_all();
      }
    }
    channel_detail::State<T>::complete_all(closed, {}, false);
  }

  bool receiver_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, ByteBudget<U> budget);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  template <typename Handler>
  static void start_send(const std::shared_ptr<channel_detail::State<T>>& state, Handler handler,
                         T item) {
    using Waiter = channel_detail::AsyncWaiter<T, Handler>;
    auto waiter = std::make_unique<Waiter>(std::move(handler));
    if (!state) {
      waiter->complete({}, std::move(item));
      return;
    }
    std::unique_lock lock(state->mutex);
    if (!state->receiver_open) {
      lock.unlock();
      waiter->complete({}, std::move(item));
      return;
    }
    if (!state->full()) {
      auto receiver = state->deliver_locked(std::move(item));
      lock.unlock();
      if (receiver) receiver->complete({}, std::move(receiver->item));
      waiter->complete({}, std::nullopt);
      return;
    }
    waiter->item.emplace(std::move(item));
    channel_detail::arm_cancellation(state, *waiter, /*is_send=*/true);
    state->send_waiters.push_back(std::move(waiter));
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until an item arrives; nullopt once every sender is gone and the
  // queue is drained.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(lock);
  }

  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return pop_locked(lock);
  }

  // Never waits: Item, Timeout when nothing is queued, or Closed. Cheaper
  // than a zero `receive_for` for loops that poll every few milliseconds.
  RecvResult<T> poll() {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
      return {state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
    }
    return {RecvStatus::Item, pop_locked(lock)};
  }

  RecvResult<T> receive_for(std::chrono::steady_clock::duration timeout) {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->not_empty.wait_for(
        lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    auto item = pop_locked(lock);
    if (!item) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Item, std::move(item)};
  }

  // Completes with (error_code, optional<T>): the item, or nullopt once every
  // sender is gone and the queue is drained; operation_aborted on cancellation.
  template <typename Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [state = state_](auto handler) { start_receive(state, std::move(handler)); }, token);
  }

  boost::asio::awaitable<std::optional<T>> async_receive() {
    co_return co_await async_receive(boost::asio::use_awaitable);
  }

  // Receiver gone: queued items are dropped and later sends fail with the
  // item back. Parked async sends complete with their items; a receive still
  // parked completes as closed (nullopt), or it would hold its task until
  // the last sender went.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    channel_detail::WaiterList<T> senders;
    channel_detail::WaiterList<T> receives;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_open = false;
      dropped.swap(state->queue);
      state->queued_bytes = 0;
      senders.swap(state->send_waiters);
      receives.swap(state->receive_waiters);
      state->not_full.notify_all();
    }
    channel_detail::State<T>::complete_all(senders, {}, true);
    channel_detail::State<T>::complete_all(receives, {}, false);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, ByteBudget<U> budget);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> item(state_->pop_locked());
    auto refilled = state_->refill_locked();
    lock.unlock();
    channel_detail::State<T>::complete_all(refilled, {}, false);
    return item;
  }

  template <typename Handler>
  static void start_receive(const std::shared_ptr<channel_detail::State<T>>& state,
                            Handler handler) {
    using Waiter = channel_detail::AsyncWaiter<T, Handler>;
    auto waiter = std::make_unique<Waiter>(std::move(handler));
    if (!state) {
      waiter->complete({}, std::nullopt);
      return;
    }
    std::unique_lock lock(state->mutex);
    if (!state->queue.empty()) {
      std::optional<T> item(state->pop_locked());
      auto refilled = state->refill_locked();
      lock.unlock();
      channel_detail::State<T>::complete_all(refilled, {}, false);
      waiter->complete({}, std::move(item));
      return;
    }
    if (state->senders == 0) {
      lock.unlock();
      waiter->complete({}, std::nullopt);
      return;
    }
    channel_detail::arm_cancellation(state, *waiter, /*is_send=*/false);
    state->receive_waiters.push_back(std::move(waiter));
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, ByteBudget<T> budget) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity, std::move(budget));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace drovik
