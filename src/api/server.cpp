#include "api/server.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "api/connection_table.h"
#include "common/as_tuple.h"
#include "common/lookup_error.h"
#include "common/task_fault.h"
#include "common/text.h"
#include "log/log.h"
#include "log/task_failure.h"
#include "platform/socket_owner.h"

namespace drovik::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// One accepted connection. The stream, the timer and `idle` belong to the
// connection's strand; the server reaches them only by posting there.
struct Connection {
  Connection(tcp::socket socket, asio::ip::address key)
      : stream(std::move(socket)), closed(stream.get_executor()), key(std::move(key)) {}
  beast::tcp_stream stream;
  // Expires at the close only: cuts a held-back answer to a refused token short.
  asio::steady_timer closed;
  asio::ip::address key;  // the peer, as `peer_key` names it
  bool idle = true;       // waiting for the head of the next request
  bool stopping = false;  // no further request after the one in flight
};

using Connections = ConnectionTable<Connection>;

// A peer that may be trusted again: its `peer_key` and, for a peer on this
// host, the user owning its socket (which, unlike a loopback address, a
// process cannot choose).
struct TrustKey {
  asio::ip::address key;
  std::optional<std::uint32_t> owner;
  friend bool operator==(const TrustKey&, const TrustKey&) = default;
};

// Remembered at most: only peers that showed the right token get in.
constexpr std::size_t kMaxTrustedPeers = 16;

// Nothing when the owner of a local peer's socket cannot be found: such a
// peer is never trusted.
std::optional<TrustKey> trust_key(Connection& c) {
  auto owner = platform::local_peer_owner(c.stream.socket().native_handle());
  if (!owner) return std::nullopt;
  return TrustKey{c.key, *owner};
}

// Runs `f` on every live connection's strand.
template <typename F>
void for_each_connection(Connections& table, F f) {
  for (auto& c : table.live()) asio::post(c->stream.get_executor(), [c, f] { f(*c); });
}

void close_connection(Connection& c) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c.stream.close();
  // Expiring rather than cancelling also ends a hold that starts later.
  c.closed.expires_at(asio::steady_timer::time_point::min());
}

http::response<http::string_body> to_response(ApiReply reply, bool head, unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.content_length(reply.body.size());
  if (!head) res.body() = std::move(reply.body);  // HEAD keeps the length, drops the body
  return res;
}

// A refused request's reply; the connection closes after it.
http::response<http::string_body> refusal(unsigned status) {
  auto res = to_response(ApiReply{status, {}, {}, {}}, false, 11);
  res.keep_alive(false);
  return res;
}

ApiTaskOutcome dropped_task() {
  return ApiTaskOutcome{ok_status(), std::string("the server task was dropped")};
}

// The answer to one parsed request: 404 and 405 before any handler.
// `right_token`: a token is configured and the request showed it.
http::response<http::string_body> answer(const ApiRouterState& router,
                                         const http::request<http::string_body>& req,
                                         bool& right_token) {
  right_token = false;
  std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const bool head = req.method() == http::verb::head;
  const ApiHandler handler = find_route(path);
  if (!handler) return to_response(ApiReply{404, {}, {}, {}}, head, req.version());
  if (req.method() != http::verb::get && !head) {
    return to_response(ApiReply{405, {}, {}, {{"Allow", "GET, HEAD"}}}, head, req.version());
  }
  ApiRequest request;
  request.head = head;
  request.path = std::string(path);
  for (const auto& field : req) {
    if (field.name() == http::field::authorization)
      request.authorization.emplace_back(field.value());
  }
  try {
    ApiReply reply = handler(router, request);
    right_token = router.token && reply.status != 401;
    return to_response(std::move(reply), head, req.version());
  } catch (const std::exception&) {
    // One failed document must not take the connection's task down with it.
    return to_response(ApiReply{500, "text/plain; charset=utf-8", "internal error", {}}, head,
                       req.version());
  }
}

asio::awaitable<void> write_reply(Connection& c, http::response<http::string_body> res,
                                  const ApiServerOptions& options, bool& ok) {
  c.stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, res, kTuple);
  ok = !ec;
}

// The brake, the peers that showed the right token lately, the clock both
// go by and the one refused answers are held back on, shared by every
// connection.
struct Brake {
  explicit Brake(const ApiServerOptions& options)
      : brake(options.refusal),
        trusted(kMaxTrustedPeers, options.trusted_for),
        clock(options.clock),
        hold_clock(options.hold_clock ? options.hold_clock : steady_loop_clock()) {
    if (!clock) clock = [] { return BrakeClock::now(); };
  }
  RefusalBrake brake;
  RecentKeys<TrustKey> trusted;
  std::function<BrakeClock::time_point()> clock;
  std::shared_ptr<LoopClock> hold_clock;
};

// Holds `c`'s answer back for `delay`, or until the connection is closed.
asio::awaitable<void> hold_answer(Connection& c, LoopClock& clock, BrakeClock::duration delay) {
  c.closed.expires_at(asio::steady_timer::time_point::max());
  auto held = clock.sleep(delay);
  auto closing = c.closed.async_wait(kTuple);
  (void)co_await (std::move(held) || std::move(closing));
}

// The requests of one connection until it is to close.
asio::awaitable<void> serve_requests(std::shared_ptr<Connection> c, const ApiRouterState& router,
                                     const ApiServerOptions& options,
                                     std::shared_ptr<Connections> table,
                                     std::shared_ptr<Brake> brake) {
  beast::flat_buffer buffer;
  for (;;) {
    if (c->stopping) break;
    c->idle = true;
    table->yielding(c.get(), true);
    c->stream.expires_after(options.request_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_head_bytes));
    parser.body_limit(options.max_body_bytes);
    auto [ec, n] = co_await http::async_read_header(c->stream, buffer, parser, kTuple);
    c->idle = false;  // a stop lets the request finish from here on
    unsigned refuse = 0;
    if (!ec) {
      const auto& fields = parser.get();
      if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) >
          options.max_head_fields) {
        refuse = 431;
      } else if (!parser.is_done()) {
        std::tie(ec, n) = co_await http::async_read(c->stream, buffer, parser, kTuple);
      }
    }
    // Only a whole request makes the slot busy: a body that trickles in must
    // not hold it against newcomers any more than a head that does.
    table->yielding(c.get(), false);
    if (ec == http::error::header_limit) {
      refuse = 431;
    } else if (ec == http::error::body_limit) {
      refuse = 413;
    } else if (ec) {
      // A peer that went away or ran out of time gets nothing; garbage gets 400.
      const bool gone = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                        ec == beast::error::timeout || ec == asio::error::operation_aborted ||
                        ec.category() == asio::error::get_system_category() ||
                        ec.category() == asio::error::get_misc_category();
      if (gone) break;
      refuse = 400;
    }
    if (refuse != 0) {
      auto res = refusal(refuse);
      bool ok = false;
      co_await write_reply(*c, std::move(res), options, ok);
      break;
    }
    const auto& req = parser.get();
    bool right_token = false;
    auto res = answer(router, req, right_token);
    if (right_token) {
      if (auto who = trust_key(*c)) brake->trusted.seen(*who, brake->clock());
    }
    if (res.result() == http::status::unauthorized) {
      // Guessing the token costs time, more with every wrong guess.
      auto refusal = brake->brake.refused(c->key, brake->clock());
      if (refusal.report) log::warn("drovik::api", "{}", *refusal.report);
      // The slot stays taken meanwhile, also when the peer goes away: that,
      // not the late answer, is what bounds how fast guesses can be made.
      if (c->stream.socket().is_open()) co_await hold_answer(*c, *brake->hold_clock, refusal.delay);
      if (!c->stream.socket().is_open()) break;  // closed by the stop
    }
    const bool keep = req.keep_alive() && !c->stopping;
    res.keep_alive(keep);
    bool ok = false;
    co_await write_reply(*c, std::move(res), options, ok);
    if (!ok || !keep) break;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c, ApiRouterState router,
                                       ApiServerOptions options, Sender<char> alive,
                                       std::shared_ptr<Connections> table,
                                       std::shared_ptr<Brake> brake) {
  std::exception_ptr failure;
  try {
    co_await serve_requests(c, router, options, table, std::move(brake));
  } catch (...) {
    failure = std::current_exception();
  }
  // The slot is free before the peer can see the close: whoever it tells
  // next finds room; also after a failure, which the task's handler logs.
  table->remove(c.get());
  close_connection(*c);
  if (failure) std::rethrow_exception(failure);
  (void)alive;  // dropped last: the server's wait for open connections
}

asio::awaitable<Status> accept_loop(tcp::acceptor& listener, const ApiRouterState& router,
                                    const ApiServerOptions& options, Sender<char> alive,
                                    std::shared_ptr<Connections> table,
                                    std::shared_ptr<Brake> brake) {
  const auto base = listener.get_executor();
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(base), kTuple);
    if (ec == asio::error::operation_aborted) co_return ok_status();
    if (ec) {
      // Out of descriptors and the like pass; the listener itself failing ends the server.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
        // Pause so a process out of descriptors does not spin on accept.
        asio::steady_timer pause(listener.get_executor());
        pause.expires_after(std::chrono::milliseconds(100));
        (void)co_await pause.async_wait(kTuple);
        continue;
      }
      co_return make_error("{}", ec.message());
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec).address();
    if (peer_ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(socket), peer_key(peer));
    std::shared_ptr<Connection> evicted;
    bool admitted = table->admit(c, evicted);
    if (!admitted && !brake->trusted.empty()) {
      // Every slot is busy: a peer that showed the right token lately goes ahead.
      const auto who = trust_key(*c);
      admitted =
          who && brake->trusted.recent(*who, brake->clock()) && table->admit(c, evicted, true);
    }
    if (!admitted) {
      close_connection(*c);  // not shared with any strand yet
      if (auto report = brake->brake.closed_at_accept(brake->clock())) {
        log::warn("drovik::api", "{}", *report);
      }
      continue;
    }
    if (evicted) {
      asio::post(evicted->stream.get_executor(), [evicted] { close_connection(*evicted); });
    }
    auto strand = c->stream.get_executor();
    asio::co_spawn(strand, serve_connection(c, router, options, alive, table, brake),
                   log::ReportFailure("drovik::api", "API connection"));
  }
}

// Logs what the brake left unreported once a report is due, so that a burst
// is told of within a report period even when nothing follows it.
asio::awaitable<void> report_unreported(std::shared_ptr<Brake> brake,
                                        std::chrono::steady_clock::duration every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    if (auto report = brake->brake.flush(brake->clock())) log::warn("drovik::api", "{}", *report);
  }
}

asio::awaitable<void> shutdown_watch(std::shared_ptr<ShutdownSignal> shutdown) {
  auto wait = shutdown->shutdown_waiter();  // begun before the flag is read
  if (shutdown->is_shutting_down()) co_return;
  co_await wait.wait();
}

asio::awaitable<void> all_closed(Receiver<char>& alive) {
  for (;;) {
    auto item = co_await alive.async_receive();
    if (!item) co_return;
  }
}

asio::awaitable<Status> serve_on_strand(tcp::acceptor listener, ApiRouterState router,
                                        std::shared_ptr<ShutdownSignal> shutdown,
                                        ApiServerOptions options) {
  auto set = std::make_shared<Connections>(
      options.max_connections, options.max_connections_per_address, options.reserved_connections);
  auto brake = std::make_shared<Brake>(options);
  auto [alive, all_gone] = make_channel<char>(1);
  auto outcome = co_await (caught(accept_loop(listener, router, options, alive, set, brake)) ||
                           shutdown_watch(std::move(shutdown)) ||
                           report_unreported(brake, options.report_check));
  Status result;
  if (outcome.index() == 0) result = std::get<0>(outcome);
  boost::system::error_code ignored;
  listener.close(ignored);
  alive.close();
  for_each_connection(*set, [](Connection& c) {
    c.stopping = true;
    if (c.idle) close_connection(c);
  });
  asio::steady_timer drain(co_await asio::this_coro::executor);
  drain.expires_after(options.drain_timeout);
  auto drained = co_await (all_closed(all_gone) || drain.async_wait(kTuple));
  if (drained.index() == 1) {
    for_each_connection(*set, [](Connection& c) { close_connection(c); });
    co_await all_closed(all_gone);
  }
  co_return result;
}

}  // namespace

asio::awaitable<ApiTaskOutcome> ApiTask::wait() {
  auto outcome = co_await done_.async_receive();
  if (!outcome) co_return dropped_task();
  co_return std::move(*outcome);
}

asio::awaitable<Status> serve_api(tcp::acceptor listener, ApiRouterState router,
                                  std::shared_ptr<ShutdownSignal> shutdown,
                                  ApiServerOptions options) {
  // The accept loop, the shutdown watch and the stop share one strand.
  auto strand = asio::make_strand(listener.get_executor());
  Status result = co_await asio::co_spawn(
      strand, serve_on_strand(std::move(listener), std::move(router), std::move(shutdown), options),
      use_awaitable);
  co_return result;
}

Expected<std::vector<tcp::endpoint>> bind_candidates(const ApiSettings& settings,
                                                     std::vector<tcp::endpoint> resolved) {
  // Without a token "localhost" stands for the loopback interface only,
  // whatever the hosts file maps it to.
  const bool loopback_only =
      !settings.token && settings.bind.size() == 9 && ascii_lower(settings.bind) == "localhost";
  if (!loopback_only) return resolved;
  const bool any = !resolved.empty();
  std::erase_if(resolved, [](const tcp::endpoint& e) { return !e.address().is_loopback(); });
  if (any && resolved.empty()) return Error{not_loopback_text(settings.bind)};
  return resolved;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<Expected<std::unique_ptr<ApiTask>>> start_api_server(
    ApiSettings settings, std::shared_ptr<ApiState> state, std::shared_ptr<ShutdownSignal> shutdown,
    ApiServerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(settings.bind, ec);
  if (!ec) {
    endpoints.emplace_back(literal, settings.port);
  } else {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(
        settings.bind, std::to_string(settings.port), tcp::resolver::numeric_service, kTuple);
    if (rec) co_return make_error("{}", lookup_error_text(rec, results.empty()));
    std::vector<tcp::endpoint> resolved;
    for (const auto& entry : results) resolved.push_back(entry.endpoint());
    auto allowed = bind_candidates(settings, std::move(resolved));
    if (!allowed) co_return std::move(allowed).error();
    endpoints = std::move(*allowed);
  }
  if (endpoints.empty()) co_return make_error("{}", kNoAddressText);

  std::optional<tcp::acceptor> listener;
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::acceptor candidate(executor);
    boost::system::error_code e;
    candidate.open(endpoint.protocol(), e);
    if (!e) candidate.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) candidate.bind(endpoint, e);
    if (!e) candidate.listen(128, e);
    if (e) {
      last = e;
      continue;
    }
    listener.emplace(std::move(candidate));
    break;
  }
  if (!listener) co_return make_error("{}", last.message());
  const auto local = listener->local_endpoint(ec);
  if (ec) co_return make_error("{}", ec.message());
  log::info("drovik::api", "HTTP stats API listening on http://{}", endpoint_text(local));

  auto [sender, receiver] = make_channel<ApiTaskOutcome>(1);
  ApiRouterState router{std::move(settings.token), std::move(state)};
  asio::co_spawn(executor,
                 serve_api(std::move(*listener), std::move(router), std::move(shutdown), options),
                 [sender = std::move(sender)](std::exception_ptr crash, Status result) mutable {
                   ApiTaskOutcome outcome;
                   if (crash) {
                     try {
                       std::rethrow_exception(crash);
                     } catch (const std::exception& e) {
                       outcome.crash = e.what();
                     } catch (...) {
                       outcome.crash = "unknown exception";
                     }
                   } else {
                     outcome.result = std::move(result);
                   }
                   (void)sender.try_send(std::move(outcome));
                 });
  co_return std::make_unique<ApiTask>(std::move(receiver));
}

}  // namespace drovik::api
