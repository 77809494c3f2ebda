/*
 * Runs the HTTP client against a scripted server on loopback and checks what comes back, how often
 * the server was asked and how long the client meant to pause between attempts. In the fixture's
 * tests a path is scripted on server_, fetched through client_, and the pauses land in pauses_
 * instead of being slept, so a full retry run costs almost no time. pauses_ keeps growing within a
 * test, so it has to be cleared between fetches whose pauses are compared. Tests that need other
 * settings replace client_ or build their own client beside it. Error texts are compared in full
 * where the client words them itself, and by their start where a lower layer's reason follows.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/fetch.h"
#include "http/file_sink.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/patience.h"

namespace drovik::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::respond;
using testing::ScriptedResponse;

// Members are destroyed in reverse order, so client_ goes before the server_ it talks to.
class FetchTest : public ::testing::Test {
 protected:
  // Limits only a hang reaches; the stall test sets a short one.
  FetchTest() { use_limits(drovik::testing::kPatience, drovik::testing::kPatience); }

  // The limits go in when a client is created, so a change replaces client_ as a whole. Call this
  // before the fetch it is meant for; fetch() uses whichever client is there at that moment.
  void use_limits(std::chrono::milliseconds head, std::chrono::milliseconds body) {
    ClientSettings settings;
    settings.head_timeout = head;
    settings.body_timeout = body;
    client_ = std::make_unique<Client>(*Client::create(settings));
  }

  // Takes a path, not a URL: the server's address and port are put in front of it. Retry pauses of
  // the call are appended to pauses_.
  Expected<std::string> fetch(const std::string& path, BodyCheck check = unbounded()) {
    return fetch_url_bytes(*client_, server_.url(path), check, sleeper());
  }

  // Not without a limit: the cap is 1 << 20, or 1048576 bytes, far above the small bodies fetched
  // with it. It asks for no exact size.
  static BodyCheck unbounded() {
    BodyCheck check;
    check.max_body = 1 << 20;
    return check;
  }
  // Zero is a real expectation here, an empty body, and does not switch the check off.
  static BodyCheck exact(std::uint64_t size) {
    BodyCheck check;
    check.exact_size = size;
    return check;
  }
  // Stands in for the real pause: it notes the milliseconds and returns at once. The callback
  // holds this, so it must not outlive the fixture.
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds pause) { pauses_.push_back(pause.count()); };
  }
  // Scripts "{prefix}-head" and "{prefix}-body": the one answers with its
  // head and the other with its body past any limit.
  void script_stalls(const std::string& prefix) {
    auto head = respond(200, "late");
    head.head_delay = 10 * drovik::testing::kPatience;
    server_.script(prefix + "-head", {head});
    auto body = respond(200, "late");
    body.body_delay = 10 * drovik::testing::kPatience;
    server_.script(prefix + "-body", {body});
  }

  HttpTestServer server_;
  std::unique_ptr<Client> client_;
  std::vector<long> pauses_;
};

// The last answer of a script also serves the requests after it, which is why a single
// respond(500) is enough for five attempts. Statuses 408, 429 and the 5xx rows are retried, while
// 403, 404 and the bare 302 end after one request.
TEST_F(FetchTest, StatusScheduleTable) {
  struct Case {
    std::vector<ScriptedResponse> script;
    const char* expected_error;  // nullptr: success with body "ok"
    int requests;
    std::vector<long> pauses;
  };
  // Five attempts have four gaps, and the pause doubles at each: 250, 500, 1000, 2000. A run that
  // succeeds earlier records just the first of these, so 408, 429, 200 gives three requests and
  // {250, 500}.
  const std::vector<long> all_pauses = {250, 500, 1000, 2000};
  const Case cases[] = {
      {{respond(503), respond(503), respond(503), respond(503), respond(200, "ok")},
       nullptr,
       5,
       all_pauses},
      {{respond(404)}, "HTTP status 404 Not Found for url ({})", 1, {}},
      {{respond(403)}, "HTTP status 403 Forbidden for url ({})", 1, {}},
      {{respond(500)}, "HTTP status 500 Internal Server Error for url ({})", 5, all_pauses},
      {{respond(408), respond(429), respond(200, "ok")}, nullptr, 3, {250, 500}},
      {{respond(599)}, "HTTP status 599 <unknown status code> for url ({})", 5, all_pauses},
      // A redirect status without a place to go is not followed nor retried.
      {{respond(302)}, "HTTP status 302 Found for url ({})", 1, {}},
      {{respond(204)}, "", 1, {}},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A path of its own for each row keeps the request counts of the rows apart.
    const std::string path = "/case" + std::to_string(index++);
    server_.script(path, c.script);
    pauses_.clear();
    auto got = fetch(path);
    if (c.expected_error == nullptr) {
      ASSERT_TRUE(got) << path << ": " << got.error().message;
      EXPECT_EQ("ok", *got) << path;
    } else if (*c.expected_error == '\0') {
      // An empty expected_error, unlike nullptr, means success with an empty body; the 204 row
      // uses it.
      ASSERT_TRUE(got) << path;
      EXPECT_EQ("", *got);
    } else {
      ASSERT_FALSE(got) << path;
      // The URL holds the server's port, known only at run time, so the table keeps a {} for it.
      // fmt::runtime is needed because the format string is not a compile-time constant.
      EXPECT_EQ(fmt::format(fmt::runtime(c.expected_error), server_.url(path)),
                got.error().message);
    }
    EXPECT_EQ(c.requests, server_.requests(path)) << path;
    EXPECT_EQ(c.pauses, pauses_) << path;
  }
}

// Too long and too short are told apart in the text: 1 byte against an expected 0 is refused for
// its declared length, 3 bytes against 4 is a size mismatch. Both are final after one request,
// unlike a body that is cut off.
TEST_F(FetchTest, ExactSizeIsCheckedAndBoundsTheTransfer) {
  struct Case {
    ScriptedResponse response;
    std::uint64_t size;
    const char* error;  // nullptr: success
  } cases[] = {
      {respond(200, "abcd"), 4, nullptr},
      {respond(200, ""), 0, nullptr},
      {respond(200, "x"), 0, "runtime asset {} declares 1 bytes, more than the expected 0"},
      {respond(200, "abc"), 4, "runtime asset {} size mismatch: expected 4, got 3"},
      // Declared larger than the asset: stops before any body byte.
      {respond(200, std::string(1 << 20, 'z')), 10,
       "runtime asset {} declares 1048576 bytes, more than the expected 10"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string path = "/exact" + std::to_string(index++);
    server_.script(path, {c.response});
    auto got = fetch(path, exact(c.size));
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << path << ": " << got.error().message;
      EXPECT_EQ(c.response.body, *got);
    } else {
      ASSERT_FALSE(got) << path;
      EXPECT_EQ(fmt::format(fmt::runtime(c.error), server_.url(path)), got.error().message);
    }
    EXPECT_EQ(1, server_.requests(path)) << path;  // never retried
  }
}

TEST_F(FetchTest, BoundedBodyFailsOnceWithTheCallersText) {
  // The body is 5 MiB and the cap 4 MiB, so it is too large by 1 MiB. The text from too_large_text
  // becomes the whole error message, with nothing put before or after it.
  server_.serve("/big", std::string(5 << 20, 'a'));
  BodyCheck check;
  check.max_body = 4 << 20;
  check.too_large_text = [](std::string_view url) { return fmt::format("{} too big", url); };
  auto got = fetch("/big", check);
  ASSERT_FALSE(got);
  EXPECT_EQ(server_.url("/big") + " too big", got.error().message);
  EXPECT_EQ(1, server_.requests("/big"));

  // A lying length cannot smuggle more in: the body is taken only as declared.
  auto lie = respond(200, std::string(5 << 20, 'b'));
  // The server has 5 MiB to send but declares 3 bytes. The client takes "bbb" and succeeds, as the
  // cap of 4 MiB is never reached.
  lie.content_length = 3;
  server_.script("/lie", {lie});
  auto short_read = fetch("/lie", check);
  ASSERT_TRUE(short_read);
  EXPECT_EQ("bbb", *short_read);
}

// A cut is a body that ends before its declared length, here after 4 of 10 bytes. Two cuts cost
// the pauses 250 and 500, then the third answer is taken. The result is "ok" and not "01230123ok",
// so the bytes of failed attempts must be dropped before the next one.
TEST_F(FetchTest, CutBodyIsAReadFailureAndRetried) {
  auto cut = respond(200, "0123456789");
  cut.cut_after = 4;
  server_.script("/cut", {cut, cut, respond(200, "ok")});
  auto got = fetch("/cut");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ("ok", *got);
  EXPECT_EQ((std::vector<long>{250, 500}), pauses_);

  server_.script("/always-cut", {cut});
  auto failed = fetch("/always-cut");
  ASSERT_FALSE(failed);
  // What follows the colon is the reason for the failed read, which this test leaves open.
  EXPECT_TRUE(failed.error().message.starts_with("failed to read HTTP response from " +
                                                 server_.url("/always-cut") + ": "))
      << failed.error().message;
  EXPECT_EQ(5, server_.requests("/always-cut"));
}

// Each limit is short only where the server never sends what it covers;
// the other one is the tests' patience, so a server thread slow to read
// the request cannot make a head late.
TEST_F(FetchTest, StallsHitTheirOwnTimeLimits) {
  script_stalls("/stall");

  const auto started = std::chrono::steady_clock::now();
  use_limits(300ms, drovik::testing::kPatience);
  auto no_head = fetch("/stall-head");
  ASSERT_FALSE(no_head);
  EXPECT_EQ("failed to download " + server_.url("/stall-head") + ": no response within 300 ms",
            no_head.error().message);
  use_limits(drovik::testing::kPatience, 300ms);
  auto no_body = fetch("/stall-body");
  ASSERT_FALSE(no_body);
  EXPECT_EQ("failed to read HTTP response from " + server_.url("/stall-body") +
                ": body not complete within 300 ms",
            no_body.error().message);
  // Running out of time while reading the body counts as a failed attempt and is retried: five
  // attempts of 300 ms are about 1.5 s. The pauses add nothing, being recorded and not slept.
  EXPECT_EQ(5, server_.requests("/stall-body"));
  // Only a wait for the stalled answers would run out the tests' patience.
  EXPECT_LT(std::chrono::steady_clock::now() - started, drovik::testing::kPatience);
}

// A body sink that tells when the head came.
class HeadSeenSink final : public BodySink {
 public:
  Status write(std::string_view) override { return {}; }
  void reset() override {}
  Status begin(std::optional<std::uint64_t>) override {
    head = true;
    return {};
  }
  // Atomic because the fetching thread sets it in begin() while the stopping thread polls it.
  // Nothing sets it back, not even reset(), so each round needs a new sink.
  std::atomic<bool> head{false};
};

// A stop request (the client's abort flag) ends a request whose head or body
// the server holds back, without another attempt, and one made after it is
// not sent. The limits are the tests' patience: only the flag ends these
// waits before it.
TEST_F(FetchTest, TheAbortFlagEndsAHeldRequestAndAnyAfterIt) {
  script_stalls("/held");
  const auto started = std::chrono::steady_clock::now();
  for (const bool in_body : {false, true}) {
    const std::string path = in_body ? "/held-body" : "/held-head";
    SCOPED_TRACE(path);
    // A new flag and client for each round, since a flag once set also ends later requests of its
    // client.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    ClientSettings settings;
    settings.head_timeout = drovik::testing::kPatience;
    settings.body_timeout = drovik::testing::kPatience;
    settings.abort = abort;
    auto client = Client::create(settings);
    ASSERT_TRUE(client);
    HeadSeenSink sink;
    // The stop has to come while the request is held. For the head case the thread waits until the
    // server has counted the request, for the body case until begin() has run; an earlier stop
    // could keep the request from being sent. The flag is set even if that wait gives up, so the
    // fetch still ends.
    std::thread stop([&] {
      (void)drovik::testing::eventually(
          [&] { return in_body ? sink.head.load() : server_.requests(path) > 0; });
      abort->store(true);
    });
    const Status got = fetch_url_to(*client, server_.url(path), unbounded(), sink, sleeper());
    // Join before the first assertion: ASSERT returns from the test, and destroying a thread that
    // is still joinable terminates the program.
    stop.join();
    ASSERT_FALSE(got);
    // A stop reads the same in both rounds, even with the head already in; a time limit in the
    // body says "failed to read" instead.
    EXPECT_EQ("failed to download " + server_.url(path) + ": stopped", got.error().message);
    EXPECT_EQ(in_body, sink.head.load());
    EXPECT_EQ(1, server_.requests(path));
    EXPECT_TRUE(pauses_.empty());
    // Stopped already: nothing more is sent.
    EXPECT_FALSE(fetch_url_bytes(*client, server_.url(path), unbounded(), sleeper()));
    EXPECT_EQ(1, server_.requests(path));
  }
  // The program's pause between attempts ends at the flag too.
  real_sleeper(std::make_shared<std::atomic<bool>>(true))(10 * drovik::testing::kPatience);
  // Covers both rounds and the pause of ten times the patience, so it fails if any one of them is
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, drovik::testing::kPatience);
}

TEST_F(FetchTest, StreamedToAFileWithTheDeclaredLength) {
  const std::string body(300'000, 'f');
  auto cut = respond(200, body);
  cut.cut_after = 1000;
  // The first attempt delivers 1000 bytes and breaks off, the second all 300000. Without a reset
  // of the sink in between, the file could end up with 301000 bytes.
  server_.script("/file", {cut, respond(200, body)});
  std::FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  FileSink sink(::fileno(file));
  const Status got =
      fetch_url_to(*client_, server_.url("/file"), exact(body.size()), sink, sleeper());
  ASSERT_TRUE(got) << got.error().message;
  // The cut first attempt left nothing behind.
  struct stat st {};
  ASSERT_EQ(0, ::fstat(::fileno(file), &st));
  EXPECT_EQ(static_cast<off_t>(body.size()), st.st_size);
  std::string read_back(body.size(), '\0');
  // pread starts at offset 0 wherever the writing left the file position.
  EXPECT_EQ(static_cast<ssize_t>(body.size()),
            ::pread(::fileno(file), read_back.data(), body.size(), 0));
  EXPECT_EQ(body, read_back);
  std::fclose(file);
}

TEST_F(FetchTest, RefusedConnectionIsRetriedFiveTimes) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. It must be read before close(), since a closed
  // acceptor has no local endpoint.
  boost::asio::ip::tcp::acceptor probe(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();  // nothing listens there now
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto got = fetch_url_bytes(*client_, url, unbounded(), sleeper());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("failed to download " + url + ": "))
      << got.error().message;
  // There is no server to count requests, so the four pauses stand for the five attempts.
  EXPECT_EQ((std::vector<long>{250, 500, 1000, 2000}), pauses_);
}

TEST_F(FetchTest, RedirectsAreFollowedAndCheckedEachHop) {
  // Ten in a row are fine; an eleventh fails.
  for (int i = 0; i < 11; ++i)
    server_.script("/r" + std::to_string(i), {testing::redirect_to("/r" + std::to_string(i + 1))});
  server_.serve("/r11", "end");
  // Replaces the redirect the loop put at /r10, so /r0 to /r10 is exactly ten hops. Scripting /r10
  // again below adds the eleventh.
  server_.serve("/r10", "ten");
  auto ten = fetch("/r0");
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ("ten", *ten);

  server_.script("/r10", {testing::redirect_to("/r11")});
  pauses_.clear();
  auto eleven = fetch("/r0");
  ASSERT_FALSE(eleven);
  // The error names the URL first asked for, not the hop where the limit struck.
  EXPECT_EQ("failed to download " + server_.url("/r0") + ": too many redirects (more than 10)",
            eleven.error().message);

  // Leaving loopback over plain http is refused at once, before any request.
  server_.script("/away", {testing::redirect_to("http://example.com/plugin.so", 301)});
  pauses_.clear();
  auto away = fetch("/away");
  ASSERT_FALSE(away);
  // Here the refused target is named and not /away, which was itself allowed and asked once. The
  // rule is therefore applied to the redirect's target as well, and its refusal is not retried.
  EXPECT_EQ(
      "refusing to download http://example.com/plugin.so: only https is allowed (http only to "
      "a loopback address)",
      away.error().message);
  EXPECT_EQ(1, server_.requests("/away"));
  EXPECT_TRUE(pauses_.empty());
}

TEST(FetchRule, PlainHttpToAnotherHostIsNeverContacted) {
  testing::clear_proxy_environment();
  auto client = Client::create({});
  ASSERT_TRUE(client);
  std::vector<long> pauses;
  auto got = fetch_url_bytes(*client, "http://192.0.2.1/downloads/downloads.json",
                             BodyCheck{std::nullopt, 10, {}},
                             [&](std::chrono::milliseconds p) { pauses.push_back(p.count()); });
  ASSERT_FALSE(got);
  EXPECT_EQ(
      "refusing to download http://192.0.2.1/downloads/downloads.json: only https is allowed "
      "(http only to a loopback address)",
      got.error().message);
  EXPECT_TRUE(pauses.empty());
}

// The same URL has a different body on each server, so the body tells which way the request went.
TEST_F(FetchTest, ProxyFromTheLowerCaseVariableOnly) {
  HttpTestServer proxy;
  server_.serve("/p", "direct");
  const std::string url = server_.url("/p");
  proxy.serve(url, "via proxy");  // a proxy is asked for the absolute URL
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());

  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);  // ignored by design (CGI sets it from a header)
  auto direct = fetch("/p");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ("direct", *direct);

  ::setenv("http_proxy", proxy_url.c_str(), 1);
  // client_ was made before the variable was set, so the environment counts at the time of the
  // fetch and not when the client is created.
  auto proxied = fetch("/p");
  ::setenv("no_proxy", "127.0.0.1", 1);
  auto excluded = fetch("/p");
  // Cleared before the assertions, because a failing ASSERT leaves the test and the variables
  // would stay set for later tests in this process.
  testing::clear_proxy_environment();
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ("via proxy", *proxied);
  ASSERT_TRUE(excluded) << excluded.error().message;
  EXPECT_EQ("direct", *excluded);
}

TEST_F(FetchTest, UserAgentOnlyWhenSet) {
  server_.serve("/ua", "x");
  ASSERT_TRUE(fetch("/ua"));
  EXPECT_EQ(0u, server_.last_request_headers().count("user-agent"));

  // The agent is part of the settings, so this takes a second client; client_ goes on sending
  // none.
  ClientSettings settings;
  settings.user_agent = "drovik/1.0.91";
  auto with_agent = Client::create(settings);
  ASSERT_TRUE(fetch_url_bytes(*with_agent, server_.url("/ua"), unbounded(), sleeper()));
  EXPECT_EQ("drovik/1.0.91", server_.last_request_headers()["user-agent"]);
}

}  // namespace
}  // namespace drovik::http
