#include "client/capstash_rpc/rpc.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "support/scoped_secrets.h"

namespace drovik::capstash {
namespace {

using nlohmann::json;
using Opt = std::optional<std::string>;

constexpr std::string_view kPortMissing =
    "CapStash RPC URL must include an explicit port, for example rpc://127.0.0.1:8332";
constexpr std::string_view kHostEmpty = "CapStash RPC URL host cannot be empty";
constexpr std::string_view kSlashTail =
    " holds a character the URL cannot carry (\"/\"); write it percent-encoded (%2F for \"/\") "
    "or give it with ";
constexpr std::string_view kSlashInPassword =
    "The password in 'rpc://node:8332' holds a character the URL cannot carry (\"/\"); write it "
    "percent-encoded (%2F for \"/\") or give it with --rpc-pass";

struct UrlCase {
  std::string url;
  std::string host;  // empty: `error` expected
  std::uint16_t port = 0;
  std::string path;
  std::string error;
};

TEST(CapstashRpcSettings, UrlTable) {
  const UrlCase cases[] = {
      {"rpc://127.0.0.1:8332", "127.0.0.1", 8332, "/", ""},
      {"  127.0.0.1:8332  ", "127.0.0.1", 8332, "/", ""},
      {"rpc://node:8332/wallet/w1/", "node", 8332, "/wallet/w1/", ""},
      {"rpc://node:8332//x", "node", 8332, "/x", ""},
      {"rpc://node:8332/", "node", 8332, "/", ""},
      {"rpc://node:8332//", "node", 8332, "/", ""},
      {"rpc://node :8332 /w", "node", 8332, "/w", ""},
      {"rpc://node:+8332", "node", 8332, "/", ""},
      {"rpc://node:0", "node", 0, "/", ""},
      {"rpc://127.0.0.1", "", 0, "", std::string(kPortMissing) + "/"},
      {"rpc://127.0.0.1/wallet", "", 0, "", std::string(kPortMissing) + "/wallet"},
      {"rpc://node:", "", 0, "", "Invalid CapStash RPC port in 'rpc://node:'"},
      {"rpc://node:+", "", 0, "", "Invalid CapStash RPC port in 'rpc://node:+'"},
      {"rpc://node:-", "", 0, "", "Invalid CapStash RPC port in 'rpc://node:-'"},
      {"rpc://node:-1", "", 0, "", "Invalid CapStash RPC port in 'rpc://node:-1'"},
      {"rpc://node:65536", "", 0, "", "Invalid CapStash RPC port in 'rpc://node:65536'"},
      {"rpc://node:83a2", "", 0, "", "Invalid CapStash RPC port in 'rpc://node:83a2'"},
      {"rpc://node: 8332", "", 0, "", "Invalid CapStash RPC port in 'rpc://node: 8332'"},
      {"RPC://node:8332", "", 0, "", "Invalid CapStash RPC port in 'RPC://node:8332'"},
      {"rpc://:8332", "", 0, "", std::string(kHostEmpty)},
      {"rpc:// :8332", "", 0, "", std::string(kHostEmpty)},
      {"rpc://:", "", 0, "", "Invalid CapStash RPC port in 'rpc://:'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto s = parse_capstash_rpc_settings(c.url, std::nullopt, std::nullopt, {});
    if (c.host.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->path, c.path);
    EXPECT_EQ(capstash_rpc_url(*s), "http://" + c.host + ":" + std::to_string(c.port) + c.path);
  }
}

// No error text may carry the password "s3cr/et:@x", wherever it stands.
TEST(CapstashRpcSettings, ErrorsNeverShowThePassword) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"rpc://u:s3cr/et:@x@node", "Invalid CapStash RPC port in 'rpc://node'"},
      {"rpc://u:s3cr/et:@x@node/w", "Invalid CapStash RPC port in 'rpc://node/w'"},
      {"rpc://u/x:s3cr/et:@x@node", std::string(kPortMissing) + "/***@node"},
      {"rpc://u/x:s3cr/et:@x@node/w", std::string(kPortMissing) + "/***@node/w"},
      {"rpc://u:s3cr/et:@x@node:8332", std::string(kSlashInPassword)},
      {"u:s3cr/et@node:8332",
       "The password in 'node:8332'" + std::string(kSlashTail) + "--rpc-pass"},
      {"rpc://u/s3cr:et@node:8332/w",
       "The user name in 'rpc://node:8332/w'" + std::string(kSlashTail) + "--rpc-user"},
      {"rpc://u:s3cr:et:@x@node:bad", "Invalid CapStash RPC port in 'rpc://node:bad'"},
      {"u:s3cr:et:@x@node:bad", "Invalid CapStash RPC port in 'node:bad'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto s = parse_capstash_rpc_settings(c.url, std::nullopt, std::nullopt, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
    EXPECT_EQ(s.error().message.find("s3cr"), std::string::npos);
  }
}

TEST(CapstashRpcSettings, CredentialSources) {
  const struct {
    std::string url;
    Opt option_user, option_pass;
    CapstashRpcEnv env;
    Opt user, password;
  } cases[] = {
      {"rpc://a:b:c@d@node:1", {}, {}, {}, "a", "b:c@d"},
      {"rpc://alone@node:1", {}, {}, {}, {}, {}},
      {"rpc://alone@node:1", {}, {}, {"eu", "ep"}, "eu", "ep"},
      {"rpc://a:b@node:1", "ou", {}, {"eu", "ep"}, "ou", "b"},
      {"rpc://node:1", "ou", {}, {"eu", "ep"}, "ou", "ep"},
      {"rpc://a:b@node:1", "", "", {"eu", "ep"}, "", ""},
      {"rpc://:@node:1", {}, {}, {"eu", "ep"}, "eu", "ep"},
      {"rpc://node:1", {}, {}, {"", std::nullopt}, "", {}},
      // Percent-encoded characters are decoded; a "%" without two hex digits stays.
      {"rpc://a%3Ab%2f:p%2Fq%40%zz%4@node:1", {}, {}, {}, "a:b/", "p/q@%zz%4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto s = parse_capstash_rpc_settings(c.url, c.option_user, c.option_pass, c.env);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->user, c.user);
    EXPECT_EQ(s->password, c.password);
  }
}

TEST(CapstashRpc, RequestBodyIsCompactAndOrdered) {
  EXPECT_EQ(capstash_rpc_body(std::numeric_limits<std::uint64_t>::max(), "getblocktemplate",
                              json::parse(R"([{"rules":["segwit"],"a":1}])")),
            R"({"id":"18446744073709551615","jsonrpc":"1.0","method":"getblocktemplate",)"
            R"("params":[{"a":1,"rules":["segwit"]}]})");
}

TEST(CapstashRpc, JsonRpcResult) {
  EXPECT_EQ(json_rpc_result(json::parse(R"({"result":null})")), json(nullptr));
  EXPECT_EQ(json_rpc_result(json::parse(R"({"result":{"a":[1]}})")), json::parse(R"({"a":[1]})"));
  EXPECT_EQ(json_rpc_result(json::parse(R"({"error":null})")), std::nullopt);
  EXPECT_EQ(json_rpc_result(json::parse(R"([{"result":1}])")), std::nullopt);
}

TEST(CapstashRpc, ReplyTable) {
  const struct {
    long status;
    std::string body;
    std::optional<json> result;
    std::string error;
  } cases[] = {
      {200, R"({"result":null,"error":null,"id":"1"})", json(nullptr), ""},
      {200, R"({"result":"ok"})", json("ok"), ""},
      {200, R"({"error":null})", {}, "CapStash RPC m response is missing result"},
      {200, R"([1])", {}, "CapStash RPC m response is missing result"},
      {200,
       R"({"result":1,"error":{"message":"x\/y","code":-8}})",
       {},
       R"(CapStash RPC m error: {"message":"x\/y","code":-8})"},
      {401,
       R"({"result":1})",
       {},
       "CapStash RPC unauthorized; pass --rpc-user and --rpc-pass or set "
       "CAPSTASH_RPC_USER/CAPSTASH_RPC_PASSWORD"},
      {500,
       R"({"result":null,"error":{"code":-8}})",
       {},
       R"(CapStash RPC m HTTP 500 Internal Server Error: {"result":null,"error":{"code":-8}})"},
      {599, "a\xff\n", {}, "CapStash RPC m HTTP 599 <unknown status code>: a\\xff\\n"},
      // Each byte of no valid UTF-8 sequence reads as U+FFFD.
      {200,
       "{\"result\":\"a\xff"
       "b\xE2\x82\"}",
       json("a\uFFFDb\uFFFD\uFFFD"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = capstash_rpc_reply("m", c.status, c.body);
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->result, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  const auto bad = capstash_rpc_reply("m", 200, "not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Invalid CapStash RPC JSON response for m: "));
}

// An answer past the reader's budget is refused with the bound it passed,
// wherever it stands (a member the miner never reads too), before it costs
// more than the budget.
TEST(CapstashRpc, AnswersPastTheBudgetAreRefusedNamingTheBound) {
  const auto repeated = [](std::string_view item, std::size_t n, std::string_view separator) {
    std::string out;
    out.reserve(n * (item.size() + separator.size()));
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += separator;
      out += item;
    }
    return out;
  };
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const auto transactions = [&](std::size_t n) {
    return R"({"result":{"transactions":[)" + repeated(R"({"data":"00"})", n, ",") + "]}}";
  };
  const std::string prefix = "Invalid CapStash RPC JSON response for m: ";
  const struct {
    std::string name;
    std::string body;
    std::string error;  // empty: read
  } cases[] = {
      // The answer's object is the first level.
      {"63 nested arrays", R"({"result":1,"x":)" + nested(63) + "}", ""},
      {"64 nested arrays", R"({"result":1,"x":)" + nested(64) + "}",
       "more than 64 levels of nesting at line 1 column 80"},
      {"ten million nested arrays", R"({"result":1,"x":)" + nested(10'000'000) + "}",
       "more than 64 levels of nesting at line 1 column 80"},
      {"the most transactions", transactions(kMaxTemplateTransactions), ""},
      {"one transaction more", transactions(kMaxTemplateTransactions + 1),
       "more than 50000 items in one array or object at line 1 column 700028"},
      {"too many values",
       R"({"result":[)" + repeated("[" + repeated("0", 50'000, ",") + "]", 21, ",") + "]}",
       "more than 1000000 values at line 1 column 2000008"},
      {"the longest string",
       R"({"result":")" + std::string(kRpcReplyBudget.max_string_bytes, 'a') + R"("})", ""},
      {"a longer string",
       R"({"result":")" + std::string(kRpcReplyBudget.max_string_bytes + 1, 'a') + R"("})",
       "a string of more than 16777216 bytes at line 1 column 16777229"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = capstash_rpc_reply("m", 200, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, prefix + c.error);
    }
  }
}

// A template the node repeats byte for byte is not read again: the result's
// bytes as written decide, whatever the id around them, unless the answer
// also carries an error.
TEST(CapstashRpc, ARepeatedResultIsNotReadAgain) {
  const std::string result = R"({"height":7,"transactions":[{"data":"00"}]})";
  const auto first = capstash_rpc_reply("m", 200, R"({"result":)" + result + R"(,"id":"1"})");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->result_digest);
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(first->result, json::parse(result));
  EXPECT_EQ(first->raw_result(), result);
  const struct {
    std::string body;
    bool unchanged;
  } cases[] = {
      {R"({"result":)" + result + R"(,"error":null,"id":"2"})", true},
      {R"( {"id":"3", "result" : )" + result + "}", true},
      {R"({"result":)" + result + R"(,"error":{"code":-1},"id":"4"})", false},
      {R"({"result":{"height":7, "transactions":[{"data":"00"}]},"id":"5"})", false},
      {R"({"result":{"height":8,"transactions":[{"data":"00"}]},"id":"6"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = capstash_rpc_reply("m", 200, c.body, first->result_digest);
    if (!r) {
      EXPECT_FALSE(c.unchanged) << r.error().message;
      continue;
    }
    EXPECT_EQ(r->unchanged, c.unchanged);
    EXPECT_EQ(r->result_digest == first->result_digest, c.unchanged);
    if (c.unchanged) {
      EXPECT_TRUE(r->result.is_null());
    }
  }
}

// A node (or a proxy before it) that echoes the request must not put the
// credentials into drovik's log, nor a huge body into one line.
TEST(CapstashRpc, NodeTextInErrorsIsBoundedAndBlanked) {
  const CapstashRpcSettings settings{"h", 1, "/", "usr", "p@:ss"};
  EXPECT_EQ(capstash_login_secrets(settings), (std::vector<Secret>{
                                                  {SecretKind::Password, "p@:ss"},
                                                  {SecretKind::UserName, "usr"},
                                                  {SecretKind::Credential, "dXNyOnBAOnNz"},
                                              }));
  EXPECT_EQ(capstash_login_secrets({"h", 1, "/", "usr", std::nullopt}),
            (std::vector<Secret>{{SecretKind::UserName, "usr"}}));
  // The transport adds them before its first request.
  const testing::ScopedSecrets secrets;
  ASSERT_TRUE(build_http_client(settings));
  EXPECT_EQ(*process_secrets(), capstash_login_secrets(settings));

  const std::string echo =
      "POST / HTTP/1.1\r\nHost: h:1\r\nAuthorization: Basic dXNyOnBAOnNz\r\n\r\n"
      R"({"id":"1","method":"getblocktemplate"})";
  const std::string big(1u << 20, 'x');
  const struct {
    long status;
    std::string body;
    std::string error;
  } cases[] = {
      {502, echo,
       "CapStash RPC m HTTP 502 Bad Gateway: POST / HTTP/1.1\\r\\nHost: h:1\\r\\n"
       R"(Authorization: ***\r\n\r\n{"id":"1","method":"getblocktemplate"})"},
      {500, "no user usr with password p@:ss (dXNyOnBAOnNz)",
       "CapStash RPC m HTTP 500 Internal Server Error: no user *** with password *** (***)"},
      {500, big,
       "CapStash RPC m HTTP 500 Internal Server Error: " + big.substr(0, kPeerTextBytes) +
           "\xE2\x80\xA6"},
      {200, R"({"result":null,"error":{"message":"Authorization: Basic dXNyOnBAOnNz\n"}})",
       R"(CapStash RPC m error: {"message":"Authorization: ***\n"})"},
      {200, R"({"error":")" + big + R"("})",
       R"(CapStash RPC m error: ")" + big.substr(0, kPeerTextBytes - 1) + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto r = capstash_rpc_reply("m", c.status, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// An error is shown in the node's own bytes: the raw "error" member, not a
// re-encoding of it, whatever the node wrote around it.
TEST(CapstashRpc, RawJsonMemberIsThePeersOwnText) {
  using client::raw_json_member;
  const struct {
    std::string text;
    std::optional<std::string> member;
  } cases[] = {
      {R"({"result":null,"error":{"message":"a\/b","code":-8},"id":"1"})",
       R"({"message":"a\/b","code":-8})"},
      {R"( { "error" : "x\"}" , "id":1 } )", R"("x\"}")"},
      {R"({"error":[1,{"a":"]}"}],"error":-1})", "-1"},  // the last, as the parsed reply
      {R"({"\u0065rror":true})", "true"},
      {R"({"result":{"error":1}})", std::nullopt},
      {R"({"error":)", std::nullopt},
      {R"([{"error":1}])", std::nullopt},
      {R"({"error":"open)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto member = raw_json_member(c.text, "error");
    EXPECT_EQ(member ? std::optional<std::string>(*member) : std::nullopt, c.member) << c.text;
  }
}

}  // namespace
}  // namespace drovik::capstash
