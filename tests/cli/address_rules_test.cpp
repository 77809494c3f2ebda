#include "cli/address_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovik::cli {
namespace {

const std::string kAddressFormat =
    "Mining address must be in the format 'prefix:address' (e.g. ridaz:..., hoosat:..., "
    "cryptix:..., xel:..., or cap:...) or a CapStash cap1... address";

TEST(AddressRules, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ("a b", trim_white_space("\t\n a b \r\v\f"));
  EXPECT_EQ("x", trim_white_space("\u00A0\u3000x\u2028\u0085"));
  EXPECT_EQ("\u200Bx", trim_white_space("\u200Bx"));  // zero-width space is not White_Space
  EXPECT_EQ("", trim_white_space(" \u2000\u200A "));
  EXPECT_EQ("\xff", trim_white_space(" \xff "));  // invalid bytes are kept
}

TEST(AddressRules, HasExplicitPort) {
  const std::pair<const char*, bool> cases[] = {
      {"pool:3333", true}, {"pool", false},      {"pool:", false},
      {"pool:33a", false}, {"[::1]:3333", true}, {"[::1]", false},
      {" pool:1 ", true},  {"a:b:12", true},     {"[::1]:", true},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(expected, has_explicit_port(host)) << host;
}

TEST(AddressRules, SplitAddressWorker) {
  struct Case {
    const char* user;
    AddressWorker expected;
  };
  const Case cases[] = {
      {"ridaz:abc.rig", {"ridaz:abc", "rig"}},      {"ridaz:a.b.c", {"ridaz:a.b", "c"}},
      {"ridaz:abc.", {"ridaz:abc.", std::nullopt}}, {"ridaz:abc. ", {"ridaz:abc.", std::nullopt}},
      {"abc.rig", {"abc.rig", std::nullopt}},       {"cap1xyz.rig", {"cap1xyz", "rig"}},
      {" ridaz:abc . rig ", {"ridaz:abc", "rig"}},  {"ridaz:abc", {"ridaz:abc", std::nullopt}},
      {"ridaz:.rig", {"ridaz:.rig", std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, split_address_worker(c.user)) << c.user;
}

TEST(AddressRules, CheckAddressFormat) {
  for (const char* good : {"ridaz:abc", "cap1", "caps1x", "prl1x", "a:b:", ":x"}) {
    EXPECT_TRUE(check_address_format(good)) << good;
  }
  for (const char* bad : {"ridaz:", "abc", "", "CAP1x", " :"}) {
    const Status status = check_address_format(bad);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(kAddressFormat, status.error().message);
  }
}

TEST(AddressRules, AlgorithmFromAddressAndPrefixes) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"xel:abc", "xelishash"},  {"ridaz:", "memhash"},     {"caps1abc", "capstash"},
      {"cap:x", "capstash"},     {"caps:x", "capstash"},    {"cap1x.rig", "capstash"},
      {"hoosat:x", "hoohash"},   {"cryptix:x", "cryptix"},  {"prl:x", "pearl"},
      {" prl1x ", "pearl"},      {"CAP1abc", std::nullopt}, {"cap", std::nullopt},
      {"abc:def", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(expected, algorithm_from_address(address)) << address;
  }

  const auto joined = [](std::string_view algo) {
    std::string out;
    for (std::string_view p : address_prefixes(algo)) out += std::string(p) + " ";
    return out;
  };
  EXPECT_EQ("cap: caps: cap1 caps1 ", joined("capstash"));
  EXPECT_EQ("prl: prl1 ", joined("pearl"));
  EXPECT_EQ("xel: ", joined("xelishash"));
  EXPECT_EQ("ridaz: ", joined("unknown"));
}

TEST(AddressRules, ParseMiningUrl) {
  struct Case {
    const char* url;
    MiningUrlParts expected;
  };
  const auto parts = [](UrlScheme scheme, std::string endpoint,
                        std::optional<std::string> worker_tail, std::string rpc_path,
                        std::optional<std::string> user_info = std::nullopt) {
    return MiningUrlParts{scheme, std::move(endpoint), std::move(worker_tail), std::move(rpc_path),
                          std::move(user_info)};
  };
  const Case cases[] = {
      {" stratum://pool:3333/rig ", parts(UrlScheme::Stratum, "pool:3333", "rig", "")},
      {"stratum+tcp://pool:3333", parts(UrlScheme::Stratum, "pool:3333", std::nullopt, "")},
      {"pool:3333/a/b", parts(UrlScheme::Stratum, "pool:3333/a", "b", "")},
      // Trailing "/" characters name no worker and are no part of the host.
      {"pool:3333/ ", parts(UrlScheme::Stratum, "pool:3333", std::nullopt, "")},
      {"pool:3333/rig//", parts(UrlScheme::Stratum, "pool:3333", "rig", "")},
      {"grpc://node:1/", parts(UrlScheme::Grpc, "node:1", std::nullopt, "")},
      {"grpc://node:16110/rig", parts(UrlScheme::Grpc, "node:16110", "rig", "")},
      {"rpc://h:1//a/b", parts(UrlScheme::Rpc, "h:1", std::nullopt, "/a/b")},
      {"rpc://h:1", parts(UrlScheme::Rpc, "h:1", std::nullopt, "/json_rpc")},
      {"rpc://h:1/", parts(UrlScheme::Rpc, "h:1", std::nullopt, "/json_rpc")},
      {"rpc://h:1/json_rpc", parts(UrlScheme::Rpc, "h:1", std::nullopt, "/json_rpc")},
  };
  const Case more[] = {
      // An "@" behind the host is a worker name, not user information.
      {"pool:3333/me@mail.example", parts(UrlScheme::Stratum, "pool:3333", "me@mail.example", "")},
      // A node's credentials come off the endpoint whole, as written.
      {"rpc://user:pw@node:8332/",
       parts(UrlScheme::Rpc, "node:8332", std::nullopt, "/json_rpc", "user:pw")},
      {"rpc://user@node:8332",
       parts(UrlScheme::Rpc, "node:8332", std::nullopt, "/json_rpc", "user")},
      {"rpc://user:@node:8332/w", parts(UrlScheme::Rpc, "node:8332", std::nullopt, "/w", "user:")},
      {" rpc://u:p:a@b%40c@[::1]:8332//w ",
       parts(UrlScheme::Rpc, "[::1]:8332", std::nullopt, "/w", "u:p:a@b%40c")},
      {"rpc://@node:1", parts(UrlScheme::Rpc, "node:1", std::nullopt, "/json_rpc", "")},
      {"rpc://u:p@", parts(UrlScheme::Rpc, "", std::nullopt, "/json_rpc", "u:p")},
      // An "@" in the path is no user information.
      {"rpc://node:1/a@b", parts(UrlScheme::Rpc, "node:1", std::nullopt, "/a@b")},
      // Unless a host and port follow it: then a "/" stands in the user
      // information, which the settings refuse.
      {"rpc://u:pa/ss@node:1/w", parts(UrlScheme::Rpc, "node:1", std::nullopt, "/w", "u:pa/ss")},
  };
  for (const Case& c : more) {
    const auto parts = parse_mining_url(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error().message;
    EXPECT_EQ(c.expected, *parts) << c.url;
  }
  for (const Case& c : cases) {
    const auto parts = parse_mining_url(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error().message;
    EXPECT_EQ(c.expected, *parts) << c.url;
  }

  const std::pair<const char*, const char*> errors[] = {
      {"", "Pool URL cannot be empty"},
      {" \t", "Pool URL cannot be empty"},
      {"ftp://pool:21", "Unsupported pool URL scheme in 'ftp://pool:21'"},
      {" STRATUM://pool:1 ", "Unsupported pool URL scheme in 'STRATUM://pool:1'"},
      // A password written in the URL stays out of the message.
      {"http://user:hunter2@node:80", "Unsupported pool URL scheme in 'http://node:80'"},
      // Pools and gRPC nodes take the user and password from --user and --pass.
      {"stratum+tcp://me:hunter2@pool:3333/rig",
       "Pool URL 'stratum+tcp://pool:3333/rig' must not carry a user name or password; use "
       "--user and --pass instead"},
      {"me:hunter2@pool:3333",
       "Pool URL 'pool:3333' must not carry a user name or password; use --user and --pass "
       "instead"},
      {"grpc://me@node:16110",
       "Pool URL 'grpc://node:16110' must not carry a user name or password; use --user and "
       "--pass instead"},
      // Nor a query or fragment, which may hold anything; none of it is shown.
      {"grpc://127.0.0.1:16110?u=alice:hunter2@x",
       "Pool URL 'grpc://127.0.0.1:16110' must not carry a query or fragment (\"?\" or \"#\")"},
      {"stratum+tcp://pool:3333#hunter2",
       "Pool URL 'stratum+tcp://pool:3333' must not carry a query or fragment (\"?\" or \"#\")"},
      {"pool:3333?pass=hunter2",
       "Pool URL 'pool:3333' must not carry a query or fragment (\"?\" or \"#\")"},
  };
  for (const auto& [url, message] : errors) {
    const auto parts = parse_mining_url(url);
    ASSERT_FALSE(parts) << url;
    EXPECT_EQ(message, parts.error().message);
  }
}

// Node credentials written in a URL: each "%" and two hex digits of either
// case is one byte; anything else stays as written.
TEST(AddressRules, PercentDecoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"pa%2Fss", "pa/ss"}, {"%2f%3A%40", "/:@"}, {"%41%4a%4A", "AJJ"}, {"100%", "100%"},
      {"%4", "%4"},         {"%zz%4g", "%zz%4g"}, {"%%41", "%A"},       {"", ""},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(decoded, percent_decoded(text)) << text;
}

TEST(AddressRules, UrlWithoutUserInfoLooksOnlyAtTheAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"rpc://user:pass@node:8332/x", "rpc://node:8332/x"},
      {"rpc://a@b@node", "rpc://node"},
      {"user:pass@node:1", "node:1"},
      {"pool:99999/me@mail.example", "pool:99999/me@mail.example"},
      {"stratum+tcp://pool:1/rig@x", "stratum+tcp://pool:1/rig@x"},
      {"rpc://node/?u=a@b", "rpc://node/?u=a@b"},
      {"rpc://node#a@b", "rpc://node#a@b"},
      // A "/", "?" or "#" in a password ends the authority early.
      {"rpc://u:pa/ss@node:8332/x", "rpc://node:8332/x"},
      {"stratum+tcp://me:p?ss@pool:1/rig", "stratum+tcp://pool:1/rig"},
      {"me:p#ss@[::1]:1", "[::1]:1"},
      {"plain", "plain"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(shown, url_without_user_info(url)) << url;
}

TEST(AddressRules, EndpointHostPort) {
  const std::pair<const char*, HostPort> cases[] = {
      {"pool", {"pool", 50010, false}},      {"pool:3333", {"pool", 3333, true}},
      {"[::1]:8080", {"[::1]", 8080, true}}, {"pool :080", {"pool", 80, true}},
      {"pool:+80", {"pool", 80, true}},      {"[::1]:+80", {"[::1]", 80, true}},
      {"[::1]", {"[::1]", 50010, false}},    {"[2001:db8::1]:3333", {"[2001:db8::1]", 3333, true}},
      {"pool:0", {"pool", 0, true}},
  };
  for (const auto& [endpoint, expected] : cases) {
    const auto hp = endpoint_host_port(endpoint, "url");
    ASSERT_TRUE(hp) << endpoint << ": " << hp.error().message;
    EXPECT_EQ(expected, *hp) << endpoint;
  }

  const std::tuple<const char*, const char*, const char*> errors[] = {
      {"", "stratum+tcp://", "Pool URL endpoint cannot be empty"},
      {"pool:70000", " stratum+tcp://pool:70000/rig ",
       "Invalid port in 'stratum+tcp://pool:70000/rig'"},
      {"[::1]:", "[::1]:", "Invalid port in '[::1]:'"},
      {"[::1]:http", "[::1]:http", "Invalid port in '[::1]:http'"},
      {":3333", ":3333", "Pool URL host cannot be empty"},
      // A password written in the URL stays out of the message.
      {"user:hunter2@node:99999", " rpc://user:hunter2@node:99999/x ",
       "Invalid port in 'rpc://node:99999/x'"},
      {"user:hunter2@node:99999", "user:hunter2@node:99999", "Invalid port in 'node:99999'"},
      {"pool:99999", "pool:99999/me@mail.example", "Invalid port in 'pool:99999/me@mail.example'"},
      // Whatever follows the host must be ":port"; the host holds no "/".
      {"pool:", "pool:", "Invalid port in 'pool:'"},
      {"pool:-1", "pool:-1", "Invalid port in 'pool:-1'"},
      {"pool:33a", "pool:33a", "Invalid port in 'pool:33a'"},
      {"a:b:12", "a:b:12", "Invalid port in 'a:b:12'"},
      {"::1", "::1", "Invalid port in '::1'"},
      {"127.0.0.1:9/../../etc", "stratum+tcp://127.0.0.1:9/../../etc/passwd",
       "Invalid port in 'stratum+tcp://127.0.0.1:9/../../etc/passwd'"},
      {"[::1]x", "[::1]x", "Invalid port in '[::1]x'"},
      {"pool/a", "pool/a/b", "Invalid host in 'pool/a/b'"},
      {"[::1", "[::1", "Invalid host in '[::1'"},
      // Empty brackets name no host; a resolver would take them for loopback.
      {"[]:3333", " stratum+tcp://[]:3333/rig ", "Invalid host in 'stratum+tcp://[]:3333/rig'"},
      {"[]", "[]", "Invalid host in '[]'"},
      {"[ ]:1", "grpc://[ ]:1", "Invalid host in 'grpc://[ ]:1'"},
      {"[]:1", "rpc://u:p@[]:1", "Invalid host in 'rpc://[]:1'"},
      // A node password holding "/" cannot be written in the URL; the refusal hides it.
      {"user:pa", " rpc://user:pa/ss@h:1 ", "Invalid port in 'rpc://h:1'"},
  };
  for (const auto& [endpoint, url, message] : errors) {
    const auto hp = endpoint_host_port(endpoint, url);
    ASSERT_FALSE(hp) << endpoint;
    EXPECT_EQ(message, hp.error().message);
  }
}

TEST(AddressRules, GrpcNodeUrl) {
  EXPECT_EQ("grpc://node:7110", *grpc_node_url("node", 7110));
  EXPECT_EQ("grpc://node:1", *grpc_node_url("node:1", 7110));
  EXPECT_EQ("grpc://node:7210", *grpc_node_url(" grpc:// node ", 7210));
  EXPECT_EQ("grpc://[::1]:9", *grpc_node_url("[::1]:9", 7110));
  for (const char* blank : {"grpc://", "", "  grpc://  "}) {
    const auto url = grpc_node_url(blank, 7110);
    ASSERT_FALSE(url) << blank;
    EXPECT_EQ("Blockchain node address cannot be empty", url.error().message);
  }
}

TEST(AddressRules, MergeWorker) {
  EXPECT_EQ("a", merge_worker("a", "b"));
  EXPECT_EQ("b", merge_worker(std::nullopt, "b"));
  EXPECT_EQ(std::nullopt, merge_worker(std::nullopt, std::nullopt));
}

TEST(AddressRules, ParseDevicesList) {
  using List = std::vector<std::uint64_t>;
  const std::pair<const char*, List> cases[] = {
      {"0, 2,2,,3", {0, 2, 3}},
      {"2,0", {2, 0}},
      {"+1", {1}},
      {"1,0,1", {1, 0}},
      {"18446744073709551615", {18446744073709551615u}},
  };
  for (const auto& [text, expected] : cases) {
    const auto list = parse_devices_list(text);
    ASSERT_TRUE(list) << text << ": " << list.error().message;
    EXPECT_EQ(expected, *list) << text;
  }

  const std::string kNone = "--devices requires at least one GPU index (example: --devices 0,1)";
  const std::pair<const char*, std::string> errors[] = {
      {"-1", "Invalid GPU index '-1' in --devices; expected a comma separated list like 0,2,3"},
      {"0, 1 2 ",
       "Invalid GPU index '1 2' in --devices; expected a comma separated list like 0,2,3"},
      {"+", "Invalid GPU index '+' in --devices; expected a comma separated list like 0,2,3"},
      {"18446744073709551616",
       "Invalid GPU index '18446744073709551616' in --devices; expected a comma separated list "
       "like 0,2,3"},
      {"", kNone},
      {",,, ,", kNone},
  };
  for (const auto& [text, message] : errors) {
    const auto list = parse_devices_list(text);
    ASSERT_FALSE(list) << text;
    EXPECT_EQ(message, list.error().message);
  }
}

}  // namespace
}  // namespace drovik::cli
