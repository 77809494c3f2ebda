/*
 * Pairs a flag with a notification, so a request made before or during a sleep ends it early.
 */
#include "client/fetch_wake.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace drovik::client {

using namespace boost::asio::experimental::awaitable_operators;

void FetchWake::request() {
  // Stored before the notify, so a woken sleeper finds the flag set.
  requested_.store(true);
  notify_.notify_all();
}

boost::asio::awaitable<bool> FetchWake::sleep(LoopClock& clock, LoopClock::Duration duration) {
  auto wait = notify_.begin_wait();  // begun before the flag is read
  if (requested_.exchange(false)) co_return true;
  co_await (clock.sleep(duration) || wait.wait());
  co_return requested_.exchange(false);
}

}  // namespace drovik::client
