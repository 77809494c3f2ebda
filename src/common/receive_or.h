// A channel receive raced against one other operation (a timer, another
// receive). `a || b` keeps only the first to complete and drops a late
// receive's item; this reads the receive's own error code, so an item it took
// while the other operation won is still handed back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <tuple>
#include <utility>

#include "common/channel.h"

namespace drovik {

template <typename T>
struct RaceOutcome {
  // Engaged when the receive completed: an item, or nullopt for a closed
  // channel. Empty when it was cancelled because `other` completed first.
  std::optional<std::optional<T>> received;
  // Whether `other` completed (rather than being cancelled).
  bool other_done = false;
};

// `other` is a deferred operation; whichever completes first cancels the
// rest, and both results are read.
template <typename T, typename Other>
boost::asio::awaitable<RaceOutcome<T>> receive_or(Receiver<T>& rx, Other other) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto receive = rx.async_receive(asio::bind_executor(executor, asio::deferred));
  auto results =
      co_await asio::experimental::make_parallel_group(std::move(receive), std::move(other))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  RaceOutcome<T> outcome;
  if (!std::get<1>(results)) outcome.received.emplace(std::move(std::get<2>(results)));
  outcome.other_done = !std::get<3>(results);
  co_return outcome;
}

}  // namespace drovik
