// A unit of a task's work (one block's submission) that may run out of
// memory: that is the unit's own failure, not the task's, and the next unit
// may well find the memory it needs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <new>
#include <utility>

namespace drovik {

// Awaits `work`; true when it threw std::bad_alloc. Any other exception
// passes through.
inline boost::asio::awaitable<bool> ran_out_of_memory(boost::asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (const std::bad_alloc&) {
    co_return true;
  }
  co_return false;
}

}  // namespace drovik
