// Races an awaited call against a notice: the call's result, or nullopt when
// the notice came first (the call is then cancelled). What the call throws
// comes out here: raced bare, a call that threw would leave the race waiting
// on for the notice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "common/notify.h"

namespace drovik {

namespace unless_notified_detail {

template <typename T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr thrown;
};

template <typename T>
boost::asio::awaitable<Settled<T>> settle(boost::asio::awaitable<T> call) {
  try {
    T value = co_await std::move(call);
    co_return Settled<T>{std::move(value), nullptr};
  } catch (...) {
    co_return Settled<T>{std::nullopt, std::current_exception()};
  }
}

}  // namespace unless_notified_detail

template <typename T>
boost::asio::awaitable<std::optional<T>> unless_notified(boost::asio::awaitable<T> call,
                                                         Notify::Wait& notice) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto settling = unless_notified_detail::settle(std::move(call));
  auto noticed = notice.wait();
  auto racing = std::move(settling) || std::move(noticed);
  auto raced = co_await std::move(racing);
  auto* settled = std::get_if<0>(&raced);
  if (settled == nullptr) co_return std::nullopt;
  if (settled->thrown) std::rethrow_exception(settled->thrown);
  co_return std::move(settled->value);
}

}  // namespace drovik
