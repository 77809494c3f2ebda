#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/bearer_token.h"
#include "api/router.h"
#include "api_fixture.h"

namespace drovik::api {
namespace {

const std::string kToken = "s3cr3t-Token_42";

struct TokenCase {
  const char* name;
  std::vector<std::string> authorization;
  bool passes;
};

const TokenCase kTokenCases[] = {
    {"exact", {"Bearer s3cr3t-Token_42"}, true},
    {"lower-case scheme", {"bearer s3cr3t-Token_42"}, false},
    {"two blanks", {"Bearer  s3cr3t-Token_42"}, false},
    {"trailing blank", {"Bearer s3cr3t-Token_42 "}, false},
    {"leading blank", {" Bearer s3cr3t-Token_42"}, false},
    {"same length, wrong", {"Bearer s3cr3t-Token_43"}, false},
    {"prefix of the token", {"Bearer s3cr3t-Token_4"}, false},
    {"token only", {"s3cr3t-Token_42"}, false},
    {"no header", {}, false},
    {"empty header", {""}, false},
    {"UTF-8 byte", {"Bearer s3cr3t-Token_4\xc3\xa9"}, false},
    {"NUL byte", {std::string("Bearer s3cr3t-Token_42\0", 23)}, false},
    {"first wrong, second right", {"Bearer nope", "Bearer s3cr3t-Token_42"}, false},
    {"first right, second wrong", {"Bearer s3cr3t-Token_42", "Bearer nope"}, true},
};

TEST(BearerToken, OnlyTheExactFirstHeaderPasses) {
  for (const auto& c : kTokenCases) {
    const auto refused = check_bearer_token(kToken, c.authorization);
    EXPECT_EQ(c.passes, !refused) << c.name;
    if (refused) {
      EXPECT_EQ(401u, refused->status) << c.name;
      EXPECT_EQ("text/plain; charset=utf-8", refused->content_type);
      EXPECT_EQ("missing or invalid API bearer token", refused->body);
    }
  }
}

TEST(BearerToken, AnyHeaderPassesWithoutAToken) {
  for (const auto& c : kTokenCases)
    EXPECT_FALSE(check_bearer_token(std::nullopt, c.authorization)) << c.name;
}

TEST(BearerToken, TabIsAnAllowedByteThatStillMustMatch) {
  EXPECT_FALSE(check_bearer_token("a\tb", {"Bearer a\tb"}));
  EXPECT_TRUE(check_bearer_token("a b", {"Bearer a\tb"}));
}

TEST(Handlers, EveryRouteChecksTheTokenBeforeAnyDocument) {
  ApiRouterState router{kToken, new_api_state(testing::fixed_info())};
  router.state->store_report(testing::fixed_report(0));
  for (const auto& route : kApiRoutes) {
    const std::string path(route.path);
    const ApiReply refused = route.handler(router, ApiRequest{false, path, {"Bearer wrong"}});
    EXPECT_EQ(401u, refused.status) << path;
    EXPECT_EQ("missing or invalid API bearer token", refused.body) << path;
    const ApiReply served = route.handler(router, ApiRequest{false, path, {"Bearer " + kToken}});
    EXPECT_EQ(200u, served.status) << path;
    // HEAD runs the same handler: the server keeps the length, drops the body.
    const ApiReply head = route.handler(router, ApiRequest{true, path, {"Bearer " + kToken}});
    EXPECT_EQ(served.body.size(), head.body.size()) << path;
    EXPECT_EQ(served.content_type, head.content_type) << path;
  }
}

TEST(Handlers, NoBodyShowsTheUrlPasswordOrTheToken) {
  ApiInfo info = testing::fixed_info();
  info.url = "rpc://user:secret@127.0.0.1:8332/";
  ApiRouterState router{kToken, new_api_state(info)};
  router.state->store_report(testing::fixed_report(0));
  bool shows_url = false;
  for (const auto& route : kApiRoutes) {
    const ApiReply reply =
        route.handler(router, ApiRequest{false, std::string(route.path), {"Bearer " + kToken}});
    ASSERT_EQ(200u, reply.status);
    EXPECT_EQ(std::string::npos, reply.body.find("secret")) << route.path;
    EXPECT_EQ(std::string::npos, reply.body.find(kToken)) << route.path;
    shows_url |= reply.body.find("rpc://127.0.0.1:8332/") != std::string::npos;
  }
  EXPECT_TRUE(shows_url);
}

}  // namespace
}  // namespace drovik::api
