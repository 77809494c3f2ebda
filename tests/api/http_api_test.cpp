// The documents over the real server on 127.0.0.1, queried with libcurl.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "api/server.h"
#include "api_fixture.h"
#include "http_client.h"
#include "support/patience.h"

namespace drovik::api {
namespace {

using testing::http_request;
using testing::HttpRequest;
using testing::HttpResult;

const std::string kApiToken = "s3cr3t-Token_42";

namespace asio = boost::asio;

// The real server with a token on 127.0.0.1 port 0, serving the fixed report
// of a run whose resolved URL carries a password.
class ApiOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiInfo info = testing::fixed_info();
    info.url = "rpc://user:secret@127.0.0.1:8332/";
    ApiRouterState router{kApiToken, new_api_state(info)};
    router.state->store_report(testing::fixed_report(0));
    asio::ip::tcp::acceptor listener(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = listener.local_endpoint().port();
    // Refusals are held back only a moment: the tables here send many.
    ApiServerOptions options;
    options.refusal.delay = std::chrono::milliseconds(1);
    options.refusal.delay_cap = std::chrono::milliseconds(1);
    options.refusal.budget_spacing = std::chrono::milliseconds(1);
    served_ =
        asio::co_spawn(io_, serve_api(std::move(listener), std::move(router), shutdown_, options),
                       asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    shutdown_->begin_shutdown();
    ASSERT_EQ(std::future_status::ready, served_.wait_for(drovik::testing::kPatience));
    EXPECT_TRUE(served_.get());
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  HttpResult get(const std::string& path, std::vector<std::string> headers = {},
                 std::string method = "GET") {
    return http_request(HttpRequest{std::move(method), url(path), std::move(headers)});
  }
  asio::io_context io_;
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::future<Status> served_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

struct WireTokenCase {
  const char* name;
  std::vector<std::string> headers;
  long status;
};

TEST_F(ApiOverHttp, TokenTable) {
  const WireTokenCase cases[] = {
      {"exact", {"Authorization: Bearer " + kApiToken}, 200},
      {"lower-case scheme", {"Authorization: bearer " + kApiToken}, 401},
      {"two blanks", {"Authorization: Bearer  " + kApiToken}, 401},
      // HTTP drops blanks around a field value before the check sees it, so
      // a trailing blank is refused only where a caller hands it over whole.
      {"same length, wrong", {"Authorization: Bearer s3cr3t-Token_43"}, 401},
      {"no header", {}, 401},
      {"UTF-8 byte", {"Authorization: Bearer s3cr3t-Token_4\xc3\xa9"}, 401},
      {"two headers, first wrong",
       {"Authorization: Bearer nope", "Authorization: Bearer " + kApiToken},
       401},
      {"name in other case", {"authorization: Bearer " + kApiToken}, 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/drovik/v1/stats", "/health", "/drovik/v1/health"}) {
      const HttpResult r = get(path, c.headers);
      ASSERT_EQ(CURLE_OK, r.code) << c.name;
      EXPECT_EQ(c.status, r.status) << c.name << " " << path;
      if (c.status == 401) {
        EXPECT_EQ("missing or invalid API bearer token", r.body) << c.name;
        EXPECT_EQ("text/plain; charset=utf-8", r.header("content-type").value_or(""));
      }
    }
  }
}

TEST_F(ApiOverHttp, UnknownPathsAndMethodsComeBeforeTheToken) {
  const struct {
    const char* method;
    const char* path;
    long status;
  } cases[] = {
      {"GET", "/drovik/v1/stats/", 404}, {"GET", "/nope", 404},
      {"GET", "/DROVIK/v1/stats", 404},  {"GET", "/drovik/v1/%73tats", 404},  // no percent-decoding
      {"POST", "/1/summary", 405},       {"DELETE", "/health", 405},
  };
  for (const auto& c : cases) {
    const HttpResult r = get(c.path, {}, c.method);
    ASSERT_EQ(CURLE_OK, r.code) << c.path;
    EXPECT_EQ(c.status, r.status) << c.method << " " << c.path;
    EXPECT_EQ("", r.body) << c.path;
    if (c.status == 405) {
      EXPECT_EQ("GET, HEAD", r.header("allow").value_or("")) << c.path;
    }
  }
  // The query string plays no part.
  EXPECT_EQ(200, get("/drovik/v1/stats?x=1", {"Authorization: Bearer " + kApiToken}).status);
}

TEST_F(ApiOverHttp, HeadHasTheHeadersOfGetAndNoBody) {
  const std::vector<std::string> auth = {"Authorization: Bearer " + kApiToken};
  const HttpResult got = get("/drovik/v1/stats", auth);
  const HttpResult head = get("/drovik/v1/stats", auth, "HEAD");
  ASSERT_EQ(CURLE_OK, head.code);
  EXPECT_EQ(200, head.status);
  EXPECT_EQ("", head.body);
  EXPECT_EQ(std::to_string(got.body.size()), head.header("content-length").value_or(""));
  EXPECT_EQ(got.header("content-type"), head.header("content-type"));
}

TEST_F(ApiOverHttp, NoBodyHoldsTheUrlPasswordOrTheToken) {
  const std::vector<std::string> auth = {"Authorization: Bearer " + kApiToken};
  for (const auto& route : kApiRoutes) {
    const HttpResult r = get(std::string(route.path), auth);
    ASSERT_EQ(CURLE_OK, r.code) << route.path;
    EXPECT_EQ(200, r.status) << route.path;
    EXPECT_EQ("application/json", r.header("content-type").value_or("")) << route.path;
    EXPECT_EQ(std::string::npos, r.body.find("secret")) << route.path;
    EXPECT_EQ(std::string::npos, r.body.find(kApiToken)) << route.path;
  }
  EXPECT_NE(std::string::npos, get("/drovik/v1/stats", auth).body.find("rpc://127.0.0.1:8332/"));
}

}  // namespace
}  // namespace drovik::api
