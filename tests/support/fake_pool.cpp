/*
 * Runs a scripted stratum pool on one background thread and judges the shares it gets with hashing
 * of its own. Each connection it keeps has a coroutine that reads a line, records it and passes it
 * to handle(), which queues answers per connection. The mutex guards the script, jobs, counters
 * and recorded lines, while calls that touch a connected socket are posted to the pool's
 * io_context. Jobs and the check difficulty have to be set before the client learns of them, or a
 * quick share is judged against missing or old data.
 */
#include "support/fake_pool.h"

#include <openssl/sha.h>
#include <openssl/whrlpool.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <set>

#include "pow/memhash.h"
#include "pow/u256.h"
#include "support/eventually.h"

namespace drovik::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::multiprecision::cpp_int;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Decodes two digits at a time after an optional 0x. A last digit without a partner is dropped, so
// "abc" gives the one byte 0xab; empty text gives no bytes.
std::vector<std::uint8_t> unhex(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::array<std::uint8_t, 32> sha256d(const std::vector<std::uint8_t>& data) {
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  SHA256(data.data(), data.size(), first.data());
  SHA256(first.data(), first.size(), second.data());
  return second;
}

// Writes the low byte first whatever the host's byte order: 0x1d00ffff becomes ff ff 00 1d.
void le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

cpp_int to_int(const std::array<std::uint64_t, 4>& limbs) {
  cpp_int v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 64) | cpp_int(limbs[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

// Builds the part of the header that does not depend on the nonce: version at 0, previous hash at
// 4, merkle root at 36, ntime at 68 and nbits at 72.
std::array<std::uint8_t, 76> pool_capstash_prefix(const CapstashPoolJob& job,
                                                  const std::string& extranonce1,
                                                  const std::string& extranonce2) {
  auto root = sha256d(unhex(job.coinbase1 + extranonce1 + extranonce2 + job.coinbase2));
  // The running root is the left half at each level and the branch the right half. With no
  // branches the root is the coinbase hash itself.
  for (const auto& branch : job.merkle_branch) {
    std::vector<std::uint8_t> pair(root.begin(), root.end());
    const auto b = unhex(branch);
    pair.insert(pair.end(), b.begin(), b.end());
    root = sha256d(pair);
  }
  const auto prev = unhex(job.prev_hash);
  std::array<std::uint8_t, 76> header{};
  le32(header.data(), static_cast<std::uint32_t>(std::stoul(job.version, nullptr, 16)));
  // Reverses the bytes within each 4-byte word but keeps the words in order: i = 0 takes prev[3]
  // and i = 5 takes prev[6]. The hash must decode to at least 32 bytes, as the index reaches 31.
  for (std::size_t i = 0; i < 32; ++i) header[4 + i] = prev[(i / 4) * 4 + 3 - i % 4];
  std::memcpy(header.data() + 36, root.data(), 32);
  le32(header.data() + 68, static_cast<std::uint32_t>(std::stoul(job.ntime, nullptr, 16)));
  le32(header.data() + 72, static_cast<std::uint32_t>(std::stoul(job.nbits, nullptr, 16)));
  return header;
}

std::array<std::uint64_t, 4> pool_capstash_hash(const std::array<std::uint8_t, 76>& prefix,
                                                std::uint32_t nonce) {
  std::array<std::uint8_t, 80> header{};
  std::memcpy(header.data(), prefix.data(), 76);
  le32(header.data() + 76, nonce);
  std::array<std::uint8_t, 64> digest{};
  WHIRLPOOL(header.data(), header.size(), digest.data());
  std::array<std::uint64_t, 4> limbs{};
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t byte = digest[i] ^ digest[i + 32];
    // Digest byte 0 ends up lowest in limb 0 and byte 31 highest in limb 3; i = 9 lands in limb 1,
    // shifted by 8. to_int() expects this order.
    limbs[i / 8] |= static_cast<std::uint64_t>(byte) << (8 * (i % 8));
  }
  return limbs;
}

// One client's socket with its queue of outgoing lines. The fields have no lock of their own: they
// belong to the pool's thread while it runs, which is why all_written() posts its check there.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::deque<std::string> writes;
  // True while an async_write is under way. A second one on the same socket would mix its bytes
  // with the first, so write() then just queues.
  bool writing = false;
  bool closed = false;
};

struct MemhashPoolJob {
  std::array<std::uint8_t, 32> pre_pow_hash{};
  std::uint64_t timestamp = 0;
  std::array<std::uint64_t, 4> target{};
};

// State shared by the owner, the pool's thread and pending handlers. It is held by shared_ptr so
// that a write or timer that finishes late still finds it alive.
struct FakePool::Impl : std::enable_shared_from_this<FakePool::Impl> {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  mutable std::mutex mutex;
  FakePoolScript script;
  std::vector<PoolLine> lines;
  // Entries stay after a connection closes, so an index keeps naming the same connection.
  std::vector<std::shared_ptr<Connection>> connections;
  std::map<std::string, CapstashPoolJob> capstash_jobs;
  std::map<std::string, MemhashPoolJob> memhash_jobs;
  double capstash_difficulty = 1;
  ShareCounts counts;
  std::set<std::string> seen;
  bool accepting = false;  // on the pool's thread only
  // Keeps the pool's thread waiting while accepts are held.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> held;

  void write(const std::shared_ptr<Connection>& c, std::string text) {
    if (c->closed) return;
    if (text.empty() || text.back() != '\n') text += '\n';
    c->writes.push_back(std::move(text));
    if (!c->writing) start_write(c);
  }

  // Sends the front line and calls itself on completion, so lines leave one at a time in queue
  // order. Without an error, writing turns false once the queue is empty.
  void start_write(const std::shared_ptr<Connection>& c) {
    if (c->writes.empty() || c->closed) {
      c->writing = false;
      return;
    }
    c->writing = true;
    // async_write does not copy the bytes, so its handler holds the string until the write is
    // done.
    auto text = std::make_shared<std::string>(std::move(c->writes.front()));
    c->writes.pop_front();
    asio::async_write(
        c->socket, asio::buffer(*text),
        [self = shared_from_this(), c, text](boost::system::error_code ec, std::size_t) {
          if (ec) {
            c->writing = false;
            return;
          }
          self->start_write(c);
        });
  }

  void close(const std::shared_ptr<Connection>& c) {
    // Set before the socket goes away, so that a late answer is dropped by write() and a running
    // chain of writes stops.
    c->closed = true;
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  }

  // Checks a share; true when valid.
  bool check_share(const Json& params) {
    if (!params.is_array() || params.size() < 3) return false;
    const std::string job_id = params[1].get<std::string>();
    // The number of params tells the two kinds apart: five is a CapStash share, any other number
    // from three up is looked up as memhash. An unknown job id makes the share invalid.
    if (params.size() == 5) {
      const auto it = capstash_jobs.find(job_id);
      if (it == capstash_jobs.end()) return false;
      const std::string e1 =
          script.subscribe_result.is_array() && script.subscribe_result.size() > 1
              ? script.subscribe_result[1].get<std::string>()
              : std::string();
      const std::string e2 = params[2].get<std::string>();
      // The header is built from the job's own ntime, so a share has to repeat that text exactly;
      // even a different letter case makes it invalid.
      if (params[3].get<std::string>() != it->second.ntime) return false;
      const auto nonce =
          static_cast<std::uint32_t>(std::stoul(params[4].get<std::string>(), nullptr, 16));
      const auto hash = pool_capstash_hash(pool_capstash_prefix(it->second, e1, e2), nonce);
      int exponent = 0;
      std::frexp(capstash_difficulty, &exponent);  // difficulty = 2^(exponent - 1)
      // Difficulty 1 has exponent 1 and gives shift 208, 2 gives 207 and 0.5 gives 209. A value
      // between powers of two counts as the lower one: 3 has exponent 2, just like 2. From
      // exponent 210 on the shift is negative and the base moves right.
      const int shift = 209 - exponent;
      const cpp_int base = cpp_int(0x1fffe);
      const cpp_int target = shift >= 0 ? cpp_int(base << shift) : cpp_int(base >> -shift);
      return to_int(hash) <= target;
    }
    const auto it = memhash_jobs.find(job_id);
    if (it == memhash_jobs.end()) return false;
    const std::uint64_t nonce = std::stoull(params[2].get<std::string>(), nullptr, 16);
    const auto prefix = pow::make_pow_prefix(it->second.pre_pow_hash.data(), it->second.timestamp);
    const auto hasher = pow::blake3_prefix_state(prefix);
    const auto bytes = pow::mem_hash(hasher, it->second.timestamp, nonce);
    pow::U256 target;
    target.limbs = it->second.target;
    return pow::meets_target(pow::u256_from_le_bytes(bytes.data()), target);
  }

  // Judges and counts a share before choosing the answer, so the counters show the real result
  // even when the script rejects, ignores or delays it. The caller holds the mutex.
  void answer_share(const std::shared_ptr<Connection>& c, const Json& id, const Json& params) {
    const bool valid = check_share(params);
    ++counts.submitted;
    const std::string key = params.dump();
    if (valid) {
      // A repeat still counts as valid for the answer: under Accept it gets true again, and the
      // counters alone tell it apart.
      if (seen.insert(key).second) {
        ++counts.valid;
      } else {
        ++counts.duplicate;
      }
    } else {
      ++counts.invalid;
    }
    // With answer_one_in = 3 the 3rd, 6th and 9th shares go on to an answer. Invalid and duplicate
    // shares count too.
    if (script.answer_one_in > 1 && counts.submitted % script.answer_one_in != 0) return;
    Json answer = {{"id", id}, {"result", nullptr}, {"error", nullptr}};
    switch (script.share_answer) {
      case ShareAnswer::Accept:
        answer["result"] = valid;
        break;
      case ShareAnswer::Reject:
        answer["result"] = false;
        break;
      case ShareAnswer::Null:
        break;
      case ShareAnswer::Error:
        answer["error"] = Json::array({script.error_code, script.error_message, nullptr});
        break;
      case ShareAnswer::Never:
        return;
      case ShareAnswer::Late: {
        // The handler holds the timer, because destroying a timer cancels its wait. The text is
        // fixed here, so a later script change does not alter it.
        auto timer = std::make_shared<asio::steady_timer>(context, script.late_by);
        answer["result"] = valid;
        timer->async_wait([self = shared_from_this(), c, timer, text = answer.dump()](auto) {
          self->write(c, text);
        });
        return;
      }
    }
    write(c, answer.dump());
  }

  void handle(const std::shared_ptr<Connection>& c, const Json& message) {
    if (!message.is_object() || !message.contains("method")) return;
    const auto method = message["method"];
    const Json id = message.contains("id") ? message["id"] : Json(nullptr);
    if (method == "mining.subscribe") {
      if (!script.subscribe_result.is_null()) {
        write(c, Json{{"id", id}, {"result", script.subscribe_result}, {"error", nullptr}}.dump());
      }
    } else if (method == "mining.authorize") {
      if (script.answer_authorize) {
        write(c, Json{{"id", id}, {"result", script.authorize_result}, {"error", nullptr}}.dump());
      }
      // These lines go out even when the authorize answer itself is switched off.
      for (const auto& line : script.after_authorize) write(c, line);
    } else if (method == "mining.submit") {
      answer_share(c, id, message.contains("params") ? message["params"] : Json());
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> c, std::size_t index) {
    std::string buffer;
    for (;;) {
      // A read may bring in more than one line. n includes the newline, and the rest stays in
      // buffer for the next round: after "a\nbc" arrives, n is 2, text is "a" and "bc" remains. A
      // line that outgrows the 8 MiB limit ends the loop with an error.
      auto [ec, n] = co_await asio::async_read_until(
          c->socket, asio::dynamic_buffer(buffer, 8 * 1024 * 1024), '\n', kTuple);
      if (ec) break;
      std::string text = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      // Bad text gives a discarded value here, not an exception. It becomes null, so the line is
      // still recorded and handle() skips it.
      Json json = Json::parse(text, nullptr, false);
      if (json.is_discarded()) json = nullptr;
      {
        std::lock_guard lock(mutex);
        lines.push_back({index, text, json, PoolClock::now(), {}});
      }
      // The lock was released above, so a test can see the line before it is handled. lines.back()
      // is still this line, since lines are added on this one thread and there is no co_await in
      // between.
      std::lock_guard lock(mutex);
      handle(c, json);
      lines.back().handled_at = PoolClock::now();
    }
    close(c);
  }

  // A repeated call starts no second loop. On a release the running handler itself counts as work,
  // so dropping the guard does not let run() return before the loop is spawned.
  void start_accepting() {
    held.reset();
    if (accepting) return;
    accepting = true;
    asio::co_spawn(context, accept_loop(), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Answers go out as they are written, as a pool's do: with Nagle's
      // wait each answer sat about half a millisecond in this socket.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(std::move(socket));
      std::size_t index = 0;
      bool refuse = false;
      {
        std::lock_guard lock(mutex);
        index = connections.size();
        connections.push_back(c);
        refuse = script.refuse_connections;
        if (script.max_connections != 0 && connections.size() >= script.max_connections) {
          boost::system::error_code ignored;
          // Closing the acceptor makes the next async_accept fail, which ends the loop. The
          // current connection goes on: with max_connections = 2 the second one is still served,
          // unless refused.
          acceptor.close(ignored);
        }
      }
      if (refuse) {
        close(c);
        continue;
      }
      asio::co_spawn(context, serve(c, index), asio::detached);
    }
  }
};

FakePool::FakePool(FakePoolScript script) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // run() returns at once when it has no work, so either the guard or the accept loop has to be in
  // place before the thread starts.
  if (impl_->script.hold_accepts) {
    impl_->held.emplace(impl_->context.get_executor());
  } else {
    impl_->start_accepting();
  }
  thread_ = std::thread([impl = impl_] { impl->context.run(); });
}

FakePool::~FakePool() {
  asio::post(impl_->context, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::lock_guard lock(impl->mutex);
    for (auto& c : impl->connections) impl->close(c);
    impl->context.stop();
  });
  thread_.join();
  // Completions queued by the closing (a write's handler holds the pool)
  // run here, so that nothing keeps the pool alive after its owner.
  impl_->context.restart();
  // poll() runs what is ready and does not wait for more; on a stopped context it would run
  // nothing, hence the restart.
  impl_->context.poll();
}

std::string FakePool::host_port() const {
  return fmt::format("127.0.0.1:{}", port_);
}

// Returns once the pool's thread has queued the text, not when the client has it. With no
// connection, or an index out of range, the text is dropped. A call from the pool's own thread
// would wait for itself.
void FakePool::send(std::string text, std::optional<std::size_t> connection) {
  std::promise<void> done;
  asio::post(impl_->context, [impl = impl_, text = std::move(text), connection, &done]() mutable {
    {
      std::lock_guard lock(impl->mutex);
      if (!impl->connections.empty()) {
        const std::size_t index = connection.value_or(impl->connections.size() - 1);
        if (index < impl->connections.size())
          impl->write(impl->connections[index], std::move(text));
      }
    }
    done.set_value();
  });
  done.get_future().wait();
}

void FakePool::close_connections() {
  std::promise<void> done;
  asio::post(impl_->context, [impl = impl_, &done] {
    {
      std::lock_guard lock(impl->mutex);
      for (auto& c : impl->connections) impl->close(c);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void FakePool::close_connection(std::size_t connection) {
  std::promise<void> done;
  asio::post(impl_->context, [impl = impl_, connection, &done] {
    {
      std::lock_guard lock(impl->mutex);
      if (connection < impl->connections.size()) impl->close(impl->connections[connection]);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void FakePool::set_script(FakePoolScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void FakePool::release_accepts() {
  asio::post(impl_->context, [impl = impl_] { impl->start_accepting(); });
}

std::string FakePool::capstash_notify_line(const CapstashPoolJob& job) const {
  Json params = Json::array({job.job_id, job.prev_hash, job.coinbase1, job.coinbase2,
                             job.merkle_branch, job.version, job.nbits, job.ntime, job.clean_jobs});
  return Json{{"id", nullptr}, {"method", "mining.notify"}, {"params", params}}.dump();
}

void FakePool::register_capstash(const CapstashPoolJob& job) {
  std::lock_guard lock(impl_->mutex);
  impl_->capstash_jobs[job.job_id] = job;
}

// Registers first, so that a share sent right after the notify finds its job.
void FakePool::announce_capstash(const CapstashPoolJob& job) {
  register_capstash(job);
  send(capstash_notify_line(job));
}

void FakePool::serve_capstash(const CapstashPoolJob& job, double difficulty,
                              FakePoolScript script) {
  // The difficulty line goes ahead of the notify, so the client has the difficulty when the job
  // arrives.
  script.after_authorize.push_back(difficulty_line(difficulty));
  script.after_authorize.push_back(capstash_notify_line(job));
  set_script(std::move(script));
  register_capstash(job);
  set_capstash_check_difficulty(difficulty);
}

// One difficulty holds for all CapStash jobs, so a share found before a change but read after it
// is judged by the new value.
void FakePool::set_capstash_check_difficulty(double difficulty) {
  std::lock_guard lock(impl_->mutex);
  impl_->capstash_difficulty = difficulty;
}

std::string FakePool::difficulty_line(double difficulty) {
  return Json{{"id", nullptr}, {"method", "mining.set_difficulty"}, {"params", {difficulty}}}
      .dump();
}

void FakePool::set_capstash_difficulty(double difficulty) {
  set_capstash_check_difficulty(difficulty);
  send(difficulty_line(difficulty));
}

void FakePool::register_memhash_job(std::string job_id, std::array<std::uint8_t, 32> pre_pow_hash,
                                    std::uint64_t timestamp, std::array<std::uint64_t, 4> target) {
  std::lock_guard lock(impl_->mutex);
  impl_->memhash_jobs[std::move(job_id)] = {pre_pow_hash, timestamp, target};
}

std::vector<PoolLine> FakePool::lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

// Works on the copy that lines() returns, so moving entries out leaves the record intact.
std::vector<PoolLine> FakePool::requests(std::string_view method) const {
  std::vector<PoolLine> out;
  for (auto& line : lines()) {
    if (line.json.is_object() && line.json.contains("method") && line.json["method"] == method) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

// Counts every connection accepted so far, closed and refused ones included.
std::size_t FakePool::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

// An answer still waiting for its Late timer is not queued yet and does not count as unwritten.
bool FakePool::all_written() const {
  // The writes belong to the pool's thread; the answer may come after this
  // call gave up on it, so the promise is shared.
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  asio::post(impl_->context, [impl = impl_, done] {
    bool written = true;
    std::lock_guard lock(impl->mutex);
    for (const auto& c : impl->connections) written = written && (c->closed || !c->writing);
    done->set_value(written);
  });
  // Only a hang of the pool's thread runs out the tests' patience.
  if (answer.wait_for(drovik::testing::kPatience) != std::future_status::ready) return false;
  return answer.get();
}

ShareCounts FakePool::shares() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

bool FakePool::wait_until(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout) const {
  return drovik::testing::eventually(done, timeout);
}

// Progress is the submitted count, so invalid, duplicate and unanswered shares also keep the wait
// going.
bool FakePool::wait_while_mining(const std::function<bool()>& done, std::uint64_t budget,
                                 std::chrono::milliseconds limit) const {
  return drovik::testing::eventually_progressing(
      done, [this] { return shares().submitted; }, budget, limit);
}

}  // namespace drovik::test
