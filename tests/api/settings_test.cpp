#include "api/settings.h"

#include <gtest/gtest.h>

#include <map>

// Cases name only the options they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace drovik::api {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct Options {
  bool http_enabled = false;
  bool api_disable = false;
  std::optional<std::uint16_t> api_port;
  std::string bind = "127.0.0.1";
  std::optional<std::string> token;
};

cli::CliOptions make(const Options& o) {
  cli::CliOptions options;
  options.http_enabled = o.http_enabled;
  options.api_disable = o.api_disable;
  options.api_port = o.api_port;
  options.api_bind = o.bind;
  options.api_token = o.token;
  return options;
}

TEST(ResolveApiSettings, EnabledPortBindAndToken) {
  struct Case {
    const char* name;
    Options options;
    Env env;
    ApiSettings expected;
  };
  const Case cases[] = {
      {"nothing", {}, {{"DROVIK_API_PORT", "8080"}}, {"127.0.0.1", std::nullopt, 8080, false}},
      {"http-enabled", {.http_enabled = true}, {}, {"127.0.0.1", std::nullopt, 42330, true}},
      {"env port",
       {.http_enabled = true},
       {{"DROVIK_API_PORT", "8080"}},
       {"127.0.0.1", std::nullopt, 8080, true}},
      {"plus",
       {.http_enabled = true},
       {{"DROVIK_API_PORT", "+8080"}},
       {"127.0.0.1", std::nullopt, 8080, true}},
      {"leading zeros",
       {.http_enabled = true},
       {{"DROVIK_API_PORT", "008080"}},
       {"127.0.0.1", std::nullopt, 8080, true}},
      {"zero",
       {.http_enabled = true},
       {{"DROVIK_API_PORT", "0"}},
       {"127.0.0.1", std::nullopt, 0, true}},
      {"api-port wins",
       {.api_port = 9000},
       {{"DROVIK_API_PORT", "8080"}},
       {"127.0.0.1", std::nullopt, 9000, true}},
      {"hiveos empty", {}, {{"DROVIK_HIVEOS", ""}}, {"127.0.0.1", std::nullopt, 42330, true}},
      {"mmpos", {}, {{"DROVIK_MMPOS", "1"}}, {"127.0.0.1", std::nullopt, 42330, true}},
      {"disable wins",
       {.api_disable = true, .api_port = 9000, .bind = "0.0.0.0"},
       {{"DROVIK_MMPOS", "1"}},
       {"0.0.0.0", std::nullopt, 9000, false}},
      {"localhost trimmed",
       {.http_enabled = true, .bind = " LocalHost "},
       {},
       {"LocalHost", std::nullopt, 42330, true}},
      {"127/8",
       {.http_enabled = true, .bind = "127.5.6.7"},
       {},
       {"127.5.6.7", std::nullopt, 42330, true}},
      {"v6 loopback",
       {.http_enabled = true, .bind = "::1"},
       {},
       {"::1", std::nullopt, 42330, true}},
      {"token trimmed",
       {.http_enabled = true, .bind = "0.0.0.0", .token = " s3cret\t"},
       {},
       {"0.0.0.0", "s3cret", 42330, true}},
  };
  for (const auto& c : cases) {
    auto got = resolve_api_settings(make(c.options), lookup(c.env));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(c.expected, *got) << c.name;
  }
}

TEST(ResolveApiSettings, UnusablePortTextGivesTheDefault) {
  for (const char* text : {" 8080", "8080 ", "-1", "65536", "80a", "", "+", "-", "\xff"}) {
    auto got =
        resolve_api_settings(make({.http_enabled = true}), lookup({{"DROVIK_API_PORT", text}}));
    ASSERT_TRUE(got);
    EXPECT_EQ(42330, got->port) << text;
  }
}

TEST(ResolveApiSettings, NonLoopbackWithoutTokenIsRefused) {
  for (const char* bind : {"0.0.0.0", "192.168.1.10", "[::1]", "::ffff:127.0.0.1", "myhost", "",
                           "::", "127.0.0.1:80", "localhost.", "0127.0.0.1", "::1%lo"}) {
    for (std::optional<std::string> token :
         {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
      auto got = resolve_api_settings(make({.http_enabled = true, .bind = bind, .token = token}),
                                      lookup({}));
      ASSERT_FALSE(got) << bind;
      EXPECT_EQ(std::string("HTTP API bind address ") + bind +
                    " is not loopback; pass --api-token before exposing the API remotely",
                got.error().message);
    }
  }
}

TEST(BuildApiInfo, IdentityTexts) {
  cli::CliOptions options;
  options.resolved_url = "grpc://node:16110";
  auto info = build_api_info(options, lookup({}));
  EXPECT_EQ("drovik", info.worker_id);
  EXPECT_EQ(0u, info.api_id.rfind("drovik-", 0));
  EXPECT_EQ("1.0.91", info.version);
  EXPECT_EQ("1.0.91", info.package_version);
  EXPECT_EQ("memhash", info.algo);
  EXPECT_EQ("solo-grpc", info.mode);
  EXPECT_EQ("grpc://node:16110", info.url);

  options.worker = "rig7";
  options.api_id = "";
  options.algo = "capstash";
  info = build_api_info(options, lookup({{"DROVIK_PACKAGE_VERSION", " 2.0 "}}));
  EXPECT_EQ("rig7", info.worker_id);
  EXPECT_EQ("", info.api_id);
  EXPECT_EQ(" 2.0 ", info.package_version);
  EXPECT_EQ("capstash", info.algo);
  options.api_worker_id = "w";
  EXPECT_EQ("w", build_api_info(options, lookup({{"DROVIK_PACKAGE_VERSION", ""}})).worker_id);
  EXPECT_EQ("1.0.91",
            build_api_info(options, lookup({{"DROVIK_PACKAGE_VERSION", ""}})).package_version);
}

TEST(BuildApiInfo, ModeFromTheUrlPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"rpc://n:1/x", "solo-rpc"},
      {"grpc://n:1", "solo-grpc"},
      {"stratum://p:1", "stratum"},
      {"stratum+tcp://p:1", "stratum"},
      {"stratum+ssl://p:1", "unknown"},
      {"STRATUM://p:1", "unknown"},
      {"rpc:/", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [url, mode] : cases) {
    cli::CliOptions options;
    options.resolved_url = url;
    EXPECT_EQ(mode, build_api_info(options, lookup({})).mode) << url;
  }
}

}  // namespace
}  // namespace drovik::api
