// Must not compile: a channel operation whose handler has no executor of its
// own would complete on a foreign thread.
#include <boost/asio/detached.hpp>

#include "common/channel.h"

int main() {
  auto [tx, rx] = drovik::make_channel<int>(1);
  rx.async_receive(boost::asio::detached);
}
