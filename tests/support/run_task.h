// Runs a client's coroutines on a test-owned io_context, bounded in time.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "support/patience.h"

namespace drovik::testing {

// Runs `task` to its end, or gives up after `limit` (nullopt).
template <typename T>
std::optional<T> run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = kPatience) {
  auto result = std::make_shared<std::optional<T>>();
  auto failure = std::make_shared<std::exception_ptr>();
  auto body = [](boost::asio::awaitable<T> t,
                 std::shared_ptr<std::optional<T>> out) -> boost::asio::awaitable<void> {
    out->emplace(co_await std::move(t));
  };
  boost::asio::co_spawn(io, body(std::move(task), result), [failure](std::exception_ptr e) {
    if (e) *failure = e;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*result && !*failure && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  if (*failure) std::rethrow_exception(*failure);
  return std::move(*result);
}

// Runs `io` until `cond` holds or `limit` (a hang) passes; whether it holds.
inline bool run_io_until(boost::asio::io_context& io, const std::function<bool()>& cond,
                         std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool holds = cond();  // once a step: a condition may take what it sees
  while (!holds && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    holds = cond();
  }
  return holds;
}

inline boost::asio::awaitable<bool> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return true;
}

}  // namespace drovik::testing
