// The real program against a scripted CapStash node, its credentials written
// in the --url: the node gets them in its Authorization header, and neither
// they nor an echo of that header reach the program's output.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "crypto/sha256d.h"
#include "platform/child_process.h"
#include "pow/capstash.h"
#include "pow/found_block.h"
#include "support/capstash_template.h"
#include "support/drovik_binary.h"
#include "support/eventually.h"
#include "support/flooded_run.h"
#include "support/http_test_server.h"
#include "support/run_time.h"
#include "support/temp_dir.h"
#include "support/wire_records.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

using testing::easy_capstash_template_reply;

// The program's arguments to mine for a user on `node`, credentials aside.
std::vector<std::string> mining_on(const testing::HttpTestServer& node) {
  return {"--algo", "capstash",
          "--url",  "rpc://127.0.0.1:" + std::to_string(node.port()),
          "--user", "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32"};
}

TEST(CapstashBinary, CredentialsFromTheUrlReachOnlyTheNode) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  testing::HttpTestServer node;
  const std::string user = "nodeuser7";
  const std::string password = "s3c:r@t";  // ":" and "@" stay part of it
  const std::string basic = base64(user + ":" + password);
  // A node (or a proxy before it) that echoes the request into its error,
  // followed by far more than a log line should hold.
  node.script("/", {testing::respond(500, "POST / HTTP/1.1\r\nAuthorization: Basic " + basic +
                                              "\r\nX-Seen: " + user + " " + password + "\r\n\r\n" +
                                              std::string(100'000, 'z'))});

  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  const std::string host_port = "127.0.0.1:" + std::to_string(node.port());
  auto drovik = testing::spawn_drovik_logged(
      {"--algo", "capstash", "--url", "rpc://" + user + ":" + password + "@" + host_port, "--user",
       "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32"},
      log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;

  // The node's answer is logged once the first template request failed; only
  // a hang reaches the limit.
  const std::string failure = "CapStash RPC getblocktemplate HTTP 500 Internal Server Error: ";
  (void)testing::eventually(
      [&] { return testing::file_text(log_file).find(failure) != std::string::npos; });
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string output = testing::strip_styles(testing::file_text(log_file));
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, output));

  ASSERT_GE(node.requests("/"), 1) << output;
  EXPECT_EQ(node.last_request_headers().at("authorization"), "Basic " + basic);
  EXPECT_NE(output.find(" Pool/Node: rpc://" + host_port + "/\n"), std::string::npos) << output;
  // The error line quotes the message, so its escapes show doubled.
  const std::string shown =
      R"(POST / HTTP/1.1\\r\\nAuthorization: ***\\r\\nX-Seen: *** ***\\r\\n\\r\\nzzz)";
  EXPECT_NE(output.find(failure + shown), std::string::npos) << output;
  for (const std::string& secret :
       {user, password, basic, std::string("s3c"), std::string(600, 'z')}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in\n" << output;
  }
}

// A node that echoes the credentials it was sent (the Authorization header and
// the user:password decoded from it) into what the program shows: a template
// member, a submit verdict, a JSON-RPC error, the body of an HTTP error with
// the password as an encoder that writes upper-case hex escapes quotes it; and
// the header with its "/" written "\/", as PHP's json_encode writes it, and
// the password right between letters, in an HTTP error and in a malformed
// body; and a JSON-RPC error whose message is the header echoed as JSON, "/"
// written "\/", beside the password JSON-escaped. Whichever way the
// credentials were given, no form of them reaches the log, and every line
// stays short.
enum class Route {
  TemplateField,
  SubmitVerdict,
  RpcError,
  HttpErrorBody,
  EchoedHeaderHttpError,
  EchoedHeaderMalformedBody,
  JsonEchoRpcError
};
enum class Given { Options, Url, Environment };

struct CredentialCase {
  Route route;
  Given given;
};

std::string case_name(const ::testing::TestParamInfo<CredentialCase>& info) {
  constexpr const char* kRoutes[] = {
      "TemplateField",   "SubmitVerdict",         "RpcError",
      "HttpErrorBody",   "EchoedHeaderHttpError", "EchoedHeaderMalformedBody",
      "JsonEchoRpcError"};
  constexpr const char* kGiven[] = {"Options", "Url", "Environment"};
  return std::string(kRoutes[static_cast<int>(info.param.route)]) +
         kGiven[static_cast<int>(info.param.given)];
}

std::string decode_base64(std::string_view text) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    const auto digit = kDigits.find(c);
    if (digit == std::string_view::npos) break;  // "=" padding
    group = (group << 6) | static_cast<std::uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xff);
    }
  }
  return out;
}

// "\u00e9" as some encoders write it: "\u00E9".
std::string upper_hex_escapes(std::string text) {
  for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 2)) {
    for (std::size_t k = at + 2; k < std::min(at + 6, text.size()); ++k) {
      if (text[k] >= 'a' && text[k] <= 'f') text[k] = static_cast<char>(text[k] - 'a' + 'A');
    }
  }
  return text;
}

// A text as an encoder that escapes "/" writes it inside a JSON string.
std::string php_json_escaped(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/true);
  std::string out;
  for (const char c : quoted.substr(1, quoted.size() - 2))
    out += c == '/' ? "\\/" : std::string(1, c);
  return out;
}

class CapstashBinaryCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(CapstashBinaryCredentials, NoFormOfThemReachesTheLog) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  // Plain names, not a structured binding: clang 14 cannot capture one.
  const Route route = GetParam().route;
  const Given given = GetParam().given;
  const std::string user = "someone";
  // A "/" in a URL ends its authority, so there the password holds "@" instead.
  // The echoed header's routes take one that begins and ends unlike a word and
  // whose credential holds a "/" either way.
  const bool echoed_header = route == Route::EchoedHeaderHttpError ||
                             route == Route::EchoedHeaderMalformedBody ||
                             route == Route::JsonEchoRpcError;
  const std::string password =
      echoed_header
          ? std::string(given == Given::Url ? R"(?Zk9"u\o@t)" : R"(?Zk9"u\o/t)") +
                "\xC3\xA9\xE2\x82\xAC" + (route == Route::JsonEchoRpcError ? "1&<" : "1")
          : std::string(given == Given::Url ? R"(p"a\ss@w)" : R"(p"a\ss/w)") + "\xC3\xA9" + "0rd";
  const std::string basic = base64(user + ":" + password);

  testing::HttpTestServer node;
  node.answer("/", [&node, route](const std::string& body) {
    const auto headers = node.last_request_headers();
    const auto authorization = headers.contains("authorization") ? headers.at("authorization") : "";
    const std::string value = authorization.substr(std::min<std::size_t>(6, authorization.size()));
    const std::string echo = "Authorization: " + authorization + "\r\nsent " + value + " = " +
                             decode_base64(value) + " " + testing::repeated("z", 100'000);
    const auto request = nlohmann::json::parse(body, nullptr, false);
    const bool submit = request.is_object() && request.value("method", "") == "submitblock";
    nlohmann::json reply = easy_capstash_template_reply();
    if (route == Route::TemplateField) reply["result"]["target"] = echo;
    if (route == Route::SubmitVerdict && submit) reply["result"] = echo;
    if (route == Route::RpcError)
      reply = {{"result", nullptr}, {"error", {{"code", -1}, {"message", echo}}}};
    if (route == Route::JsonEchoRpcError) {
      const std::string decoded = decode_base64(value);
      const std::string message = R"({"Authorization": ")" + php_json_escaped(authorization) +
                                  R"("} for )" +
                                  php_json_escaped(decoded.substr(decoded.find(':') + 1));
      reply = {{"result", nullptr}, {"error", {{"code", -1}, {"message", message}}}};
    }
    if (route == Route::HttpErrorBody) {
      const std::string quoted = upper_hex_escapes(
          nlohmann::json(decode_base64(value)).dump(-1, ' ', /*ensure_ascii=*/true));
      return testing::respond(
          500, R"({"error":"bad credentials )" + quoted.substr(1, quoted.size() - 2) + R"("})");
    }
    if (route == Route::EchoedHeaderHttpError || route == Route::EchoedHeaderMalformedBody) {
      // The password as the node decoded it, right between letters, and the
      // header, in one string.
      const std::string decoded = decode_base64(value);
      const std::string echoed =
          R"({"error": "abc)" + php_json_escaped(decoded.substr(decoded.find(':') + 1)) +
          R"(def; headers: Authorization: )" + php_json_escaped(authorization) + R"(\r\nHost: x)";
      // A raw line end inside the string: the parser's message quotes what it
      // read of it.
      if (route == Route::EchoedHeaderMalformedBody) return testing::respond(200, echoed + "\r\n");
      return testing::respond(500, echoed + R"("})");
    }
    return testing::respond(200, reply.dump());
  });

  const std::string host_port = "127.0.0.1:" + std::to_string(node.port());
  std::vector<std::string> args = {"--algo", "capstash", "--user",
                                   "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32", "--url"};
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  switch (given) {
    case Given::Options:
      args.insert(args.end(), {"rpc://" + host_port, "--rpc-user", user, "--rpc-pass", password});
      break;
    case Given::Url:
      args.push_back("rpc://" + user + ":" + password + "@" + host_port);
      break;
    case Given::Environment:
      args.push_back("rpc://" + host_port);
      env = {{"CAPSTASH_RPC_USER", user}, {"CAPSTASH_RPC_PASSWORD", password}};
      break;
  }
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto drovik = testing::spawn_drovik_logged(args, log_file, env);
  ASSERT_TRUE(drovik) << drovik.error().message;

  const std::string awaited =
      route == Route::SubmitVerdict ? "CapStash block candidate rejected by node: "
      : route == Route::HttpErrorBody || route == Route::EchoedHeaderHttpError
          ? "CapStash RPC getblocktemplate HTTP 500 "
      : route == Route::EchoedHeaderMalformedBody ? "Invalid CapStash RPC JSON response for "
                                                  : "Client closed with error: ";
  (void)testing::eventually(
      [&] { return testing::file_text(log_file).find(awaited) != std::string::npos; });
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string output = testing::strip_styles(testing::file_text(log_file));
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, output.substr(0, 20'000)));
  ASSERT_NE(output.find(awaited), std::string::npos) << output.substr(0, 20'000);
  // The node got them: the echo was real.
  EXPECT_EQ(node.last_request_headers().at("authorization"), "Basic " + basic);

  // Every form: raw, JSON-escaped once or twice (non-ASCII raw or as hex
  // escapes in either case), any part of the password or of the base64 that
  // starts with the user.
  std::vector<std::string> forms = {user,
                                    password,
                                    basic,
                                    "0rd",
                                    basic.substr(0, 12),
                                    basic.substr(12),
                                    password.substr(1),
                                    password.substr(0, password.size() - 1)};
  const auto escaped = [](const std::string& text, bool ascii) {
    const std::string quoted = nlohmann::json(text).dump(-1, ' ', ascii);
    return quoted.substr(1, quoted.size() - 2);
  };
  for (const std::string& text : {password, basic}) {
    for (const bool ascii : {false, true}) {
      forms.push_back(escaped(text, ascii));
      forms.push_back(escaped(escaped(text, ascii), false));
      forms.push_back(upper_hex_escapes(escaped(text, ascii)));
      forms.push_back(escaped(upper_hex_escapes(escaped(text, ascii)), false));
    }
  }
  for (const std::string& form : forms) {
    EXPECT_EQ(output.find(form), std::string::npos) << form << " in\n" << output.substr(0, 20'000);
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 5'000u) << line.substr(0, 300);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RoutesAndWays, CapstashBinaryCredentials,
    ::testing::Values(CredentialCase{Route::TemplateField, Given::Options},
                      CredentialCase{Route::TemplateField, Given::Url},
                      CredentialCase{Route::TemplateField, Given::Environment},
                      CredentialCase{Route::SubmitVerdict, Given::Options},
                      CredentialCase{Route::SubmitVerdict, Given::Url},
                      CredentialCase{Route::SubmitVerdict, Given::Environment},
                      CredentialCase{Route::RpcError, Given::Options},
                      CredentialCase{Route::RpcError, Given::Url},
                      CredentialCase{Route::RpcError, Given::Environment},
                      CredentialCase{Route::HttpErrorBody, Given::Options},
                      CredentialCase{Route::HttpErrorBody, Given::Url},
                      CredentialCase{Route::HttpErrorBody, Given::Environment},
                      CredentialCase{Route::EchoedHeaderHttpError, Given::Options},
                      CredentialCase{Route::EchoedHeaderHttpError, Given::Url},
                      CredentialCase{Route::EchoedHeaderHttpError, Given::Environment},
                      CredentialCase{Route::EchoedHeaderMalformedBody, Given::Options},
                      CredentialCase{Route::EchoedHeaderMalformedBody, Given::Url},
                      CredentialCase{Route::EchoedHeaderMalformedBody, Given::Environment},
                      CredentialCase{Route::JsonEchoRpcError, Given::Options},
                      CredentialCase{Route::JsonEchoRpcError, Given::Url},
                      CredentialCase{Route::JsonEchoRpcError, Given::Environment}),
    case_name);

// The program against a node whose template makes nearly every hash a block
// and that answers every block with `verdict` (the submitblock result as
// JSON), stopped by one SIGINT once `blocks` were submitted: each block is
// progress, so only a run that stood still for the patience gives up.
struct EveryBlockRun {
  bool flooded = false;  // `blocks` came before the stop
  int submitted = 0;     // before the stop
  std::string output;
};

// With `address_limit` the program runs under that address-space limit
// (prlimit --as), and the test records its address space.
EveryBlockRun run_against_every_block_node(const std::string& verdict, int blocks,
                                           std::vector<std::string> args = {},
                                           const testing::RunEnv& env = {},
                                           std::optional<std::uint64_t> address_limit = {}) {
  std::atomic<int> submits{0};
  testing::HttpTestServer node;
  node.answer("/", [&](const std::string& body) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    if (request.is_object() && request.value("method", "") == "submitblock") {
      ++submits;
      return testing::respond(200, R"({"result":)" + verdict + R"(,"error":null,"id":"1"})");
    }
    return testing::respond(200, easy_capstash_template_reply().dump());
  });
  args.insert(args.end(),
              {"--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(node.port()),
               "--user", "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32"});
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto drovik = testing::spawn_limited(testing::drovik_binary(), args, log_file,
                                       testing::user_run_options(env), address_limit);
  EveryBlockRun run;
  EXPECT_TRUE(drovik) << drovik.error().message;
  if (!drovik) return run;
  run.flooded =
      testing::eventually_progressing([&] { return submits.load() >= blocks; },
                                      [&] { return static_cast<std::uint64_t>(submits.load()); });
  run.submitted = submits.load();
  if (address_limit) testing::record_address_space(drovik->id());
  const auto ended = testing::stop_child(*drovik, SIGINT);
  run.output = testing::strip_styles(testing::file_text(log_file));
  EXPECT_TRUE(ended) << ended.error().message;
  if (ended) {
    EXPECT_TRUE(testing::ended_with(0, ended->status, run.output.substr(0, 20'000)));
  }
  EXPECT_TRUE(run.flooded) << run.submitted << " blocks\n" << run.output.substr(0, 20'000);
  return run;
}

// Under an address-space limit of 512 MiB (prlimit --as) the CPU workers
// mine until blocks reach the node, and one Ctrl-C ends the program with 0:
// it reserved far more (threads' stacks, malloc's arenas).
TEST(CapstashBinary, MinesUnderAnAddressLimitOf512MiB) {
  if (!testing::kAddressLimitsHold) GTEST_SKIP() << "a sanitizer's shadow memory";
  const auto run = run_against_every_block_node("null", 3, {}, {}, 512u << 20);
  EXPECT_TRUE(run.flooded);
  EXPECT_EQ(0u, testing::lines_with(run.output, "[ERROR]")) << run.output.substr(0, 20'000);
}

// A node whose template makes nearly every hash a block and that refuses
// every block, as a regtest-like or broken node would: hundreds of refusals
// and a Ctrl+C give a handful of WARN lines, each refusal counted, and no
// ERROR for the finds dropped at the close.
TEST(CapstashBinary, ANodeRefusingEveryBlockGivesAFewLines) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  const auto run = run_against_every_block_node(R"("bad-cb-height")", 500);
  ASSERT_TRUE(run.flooded);
  const std::string& output = run.output;
  const int refused_before_stop = run.submitted;

  int warns = 0;
  int errors = 0;
  int refusals_shown = 0;
  std::uint64_t counted = 0;  // by the full lines and the summaries
  const std::string first = "CapStash block candidate rejected by node: ";
  const std::string many = "CapStash block candidates rejected by node: ";
  const std::string failed_first = "Failed submitting CapStash block candidate: ";
  const std::string failed_many = "Failed submitting CapStash block candidates: ";
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    warns += line.find("[WARN]") != std::string::npos;
    errors += line.find("[ERROR]") != std::string::npos;
    if (line.find(first) != std::string::npos || line.find(failed_first) != std::string::npos) {
      ++counted;
      refusals_shown += line.find(first) != std::string::npos;
    }
    for (const std::string& summary : {many, failed_many}) {
      if (const auto at = line.find(summary); at != std::string::npos) {
        counted += std::stoull(line.substr(at + summary.size()));
      }
    }
  }
  const auto shown = output.substr(0, 20'000);
  EXPECT_LE(warns + errors, 12) << shown;
  EXPECT_EQ(errors, 0) << shown;
  EXPECT_EQ(refusals_shown, 1) << shown;
  EXPECT_NE(output.find(first), std::string::npos) << shown;
  EXPECT_NE(output.find("(bad-cb-height)"), std::string::npos) << shown;
  // No refusal is lost from the count: at most the one in flight at the stop.
  EXPECT_GE(counted + 1, static_cast<std::uint64_t>(refused_before_stop)) << shown;
}

// A node answer the program must not take whole: each is refused with an
// ERROR line naming the bound it passed, the session is made again as after
// any failure, the program's memory stays far below what the answer would
// have cost read whole, and one SIGINT ends it with 0.
struct HostileAnswer {
  std::string name;
  std::function<std::string()> body;  // the whole getblocktemplate answer
  std::string line;                   // what the ERROR line says
};

// Test names, not bytes, in the listing.
void PrintTo(const HostileAnswer& c, std::ostream* out) {
  *out << c.name;
}

std::string template_with_transactions(const std::string& transactions) {
  nlohmann::json reply = easy_capstash_template_reply();
  std::string text = reply.dump();
  const std::string empty = R"("transactions":[])";
  return text.replace(text.find(empty), empty.size(), R"("transactions":[)" + transactions + "]");
}

std::string many_transactions(std::size_t n) {
  std::string out;
  out.reserve(n * 14);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? R"({"data":"00"})" : R"(,{"data":"00"})";
  return out;
}

// The resident memory the program may reach on any of these answers.
constexpr std::uint64_t kHostileRssBound = 256ull << 20;

class CapstashBinaryHostileAnswers : public ::testing::TestWithParam<HostileAnswer> {};

TEST_P(CapstashBinaryHostileAnswers, AreRefusedWithALineAndTheSessionIsMadeAgain) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  const std::string hostile = GetParam().body();
  std::atomic<int> templates{0};
  testing::HttpTestServer node;
  node.answer("/", [&](const std::string&) {
    ++templates;
    return testing::respond(200, hostile);
  });
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto drovik = testing::spawn_drovik_logged(mining_on(node), log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;
  // The second request is the session made again, after the failure's line.
  (void)testing::eventually([&] {
    return templates.load() >= 2 &&
           testing::file_text(log_file).find(GetParam().line) != std::string::npos;
  });
  const auto peak_kb = testing::peak_rss_kb(drovik->id());
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string output = testing::strip_styles(testing::file_text(log_file));
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, output.substr(0, 20'000)));
  EXPECT_GE(templates.load(), 2) << output.substr(0, 20'000);
  const auto error_lines = testing::lines_holding(output, "[ERROR]");
  for (const auto& line : error_lines) {
    EXPECT_NE(line.find(GetParam().line), std::string::npos) << line;
    EXPECT_LE(line.size(), 1'000u);
  }
  EXPECT_GE(error_lines.size(), 1u) << output.substr(0, 20'000);
  ASSERT_TRUE(peak_kb);
  if (testing::kResidentBoundsHold) {
    EXPECT_LT(*peak_kb * 1024, kHostileRssBound) << *peak_kb / 1024 << " MiB";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CapstashBinaryHostileAnswers,
    ::testing::Values(
        // Within the size bound: the reader refuses it by its count.
        HostileAnswer{"ManyTransactions",
                      [] { return template_with_transactions(many_transactions(1'000'000)); },
                      "more than 50000 items in one array or object"},
        // 4,700,000 transactions, 64 MiB: refused by its announced size.
        HostileAnswer{"TemplateOf64MiB",
                      [] { return template_with_transactions(many_transactions(4'700'000)); },
                      "CapStash RPC getblocktemplate response is larger than 32 MiB"},
        // In a member the miner never reads.
        HostileAnswer{"TenMillionNestedArrays",
                      [] {
                        std::string text = easy_capstash_template_reply().dump();
                        text.pop_back();
                        return text + R"(,"unread":)" + testing::repeated("[", 10'000'000) +
                               testing::repeated("]", 10'000'000) + "}";
                      },
                      "more than 64 levels of nesting"},
        HostileAnswer{"ATransactionOf20MiB",
                      [] {
                        return template_with_transactions(
                            R"({"data":")" + testing::repeated("0", 20 << 20) + R"("})");
                      },
                      "a string of more than 16777216 bytes"},
        // A wrong byte after 33 million line feeds: the reader's error quoted
        // them all, eight bytes each, several times over.
        HostileAnswer{"WrongByteAfterALongRun",
                      [] { return "[" + testing::repeated("\n", 33'000'000) + "x"; },
                      "Invalid CapStash RPC JSON response for getblocktemplate: "
                      "[json.exception.parse_error.101] parse error at line 33000001, column 1: "
                      "syntax error while parsing value - invalid literal; last read: "
                      "'\xE2\x80\xA6<U+000A><U+000A><U+000A><U+000A><U+000A><U+000A><U+000A>"
                      "<U+000A><U+000A><U+000A><U+000A><U+000A><U+000A><U+000A><U+000A>x'"}),
    [](const ::testing::TestParamInfo<HostileAnswer>& info) { return info.param.name; });

// A node that answers every block of an easy template the same way: a few
// lines, every block counted in them, no ERROR. Only null is a found block;
// `true` is no verdict.
struct EveryBlockCase {
  std::string name;
  std::string verdict;  // the submitblock result
  std::string first;    // the line of one block
  std::string many;     // the count line
};

void PrintTo(const EveryBlockCase& c, std::ostream* out) {
  *out << c.name;
}

class CapstashBinaryEveryBlock : public ::testing::TestWithParam<EveryBlockCase> {};

TEST_P(CapstashBinaryEveryBlock, GivesAFewLinesCountingEachBlock) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  const EveryBlockCase c = GetParam();
  const auto run = run_against_every_block_node(c.verdict, 300);
  ASSERT_TRUE(run.flooded);
  const std::string& output = run.output;
  const auto shown = output.substr(0, 20'000);
  const int before_stop = run.submitted;

  int full = 0;
  int lines_of_blocks = 0;
  std::uint64_t counted = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    if (line.find(c.first) != std::string::npos) {
      ++full;
      ++counted;
    }
    if (const auto at = line.find(c.many); at != std::string::npos) {
      ++lines_of_blocks;
      counted += std::stoull(line.substr(at + c.many.size()));
    }
    if (c.first != "Block found: ") {
      EXPECT_EQ(line.find("Block found"), std::string::npos) << line;
    }
  }
  EXPECT_GE(full, 1) << shown;
  EXPECT_LE(full, static_cast<int>(pow::kFoundLinesPerPeriod)) << shown;
  EXPECT_LE(full + lines_of_blocks, 12) << shown;
  // None is lost from the count: at most the one in flight at the stop.
  EXPECT_GE(counted + 1, static_cast<std::uint64_t>(before_stop)) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, CapstashBinaryEveryBlock,
    ::testing::Values(EveryBlockCase{"Accepted", "null", "Block found: ", "Blocks found: "},
                      EveryBlockCase{"True", "true",
                                     "CapStash node gave no verdict on block candidate ",
                                     "Block candidates the CapStash node gave no verdict on: "}),
    [](const ::testing::TestParamInfo<EveryBlockCase>& info) { return info.param.name; });

// A node that pastes the password it was sent into its refusal reason as it
// stands, unescaped: the password is blanked in the refusal line and in the
// count line, given by option or by the environment.
struct PastedPassword {
  std::string name;
  std::string password;
  bool by_environment;
};

void PrintTo(const PastedPassword& c, std::ostream* out) {
  *out << c.name;
}

class CapstashBinaryPastedPassword : public ::testing::TestWithParam<PastedPassword> {};

TEST_P(CapstashBinaryPastedPassword, IsBlankedInTheRefusalLines) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  const PastedPassword c = GetParam();
  std::vector<std::string> args = {"--rpc-user", "someone"};
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  if (c.by_environment) {
    env = {{"CAPSTASH_RPC_PASSWORD", c.password}};
  } else {
    args.insert(args.end(), {"--rpc-pass", c.password});
  }
  // The password as it stands: its backslashes make JSON escapes.
  const auto run =
      run_against_every_block_node(R"("rejected denied pw=)" + c.password + R"(")", 20, args, env);
  ASSERT_TRUE(run.flooded);
  const std::string& output = run.output;
  const auto shown = output.substr(0, 20'000);
  EXPECT_NE(output.find("CapStash block candidate rejected by node: "), std::string::npos) << shown;
  EXPECT_NE(output.find("(rejected denied pw=***)"), std::string::npos) << shown;
  EXPECT_NE(output.find("CapStash block candidates rejected by node: "), std::string::npos)
      << shown;
  EXPECT_NE(output.find("; the last: rejected denied pw=***"), std::string::npos) << shown;
  EXPECT_EQ(output.find(c.password), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, CapstashBinaryPastedPassword,
    ::testing::Values(PastedPassword{"LineFeedByOption", R"(Rk4\nWm7Yx2Q)", false},
                      PastedPassword{"LineFeedByEnvironment", R"(Rk4\nWm7Yx2Q)", true},
                      PastedPassword{"TabByOption", R"(Hv5\tQp8Ln3Z)", false},
                      PastedPassword{"TabByEnvironment", R"(Hv5\tQp8Ln3Z)", true},
                      PastedPassword{"ShortByOption", R"(k\n9Z)", false},
                      PastedPassword{"ShortByEnvironment", R"(k\n9Z)", true}),
    [](const ::testing::TestParamInfo<PastedPassword>& info) { return info.param.name; });

// A node that echoes the login it was sent in every answer: a short password
// beside commas in an HTTP error's body, or one holding a control character
// pasted as it stands into its JSON, which the JSON reader quotes in its own
// form ("<U+0009>") when it refuses the answer. No line shows the password.
struct NodeEcho {
  std::string name;
  std::string user;
  std::string password;
  int status;
  std::string body;
  std::string blanked;                 // a line the program writes
  std::vector<std::string> not_shown;  // besides the password
};

void PrintTo(const NodeEcho& c, std::ostream* out) {
  *out << c.name;
}

class CapstashBinaryNodeEcho : public ::testing::TestWithParam<NodeEcho> {};

TEST_P(CapstashBinaryNodeEcho, ShowsThePasswordInNoLine) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  const NodeEcho c = GetParam();
  testing::HttpTestServer node;
  node.answer("/", [&c](const std::string&) { return testing::respond(c.status, c.body); });
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto drovik = testing::spawn_drovik_logged(
      {"--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(node.port()), "--user",
       "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32", "--rpc-user", c.user, "--rpc-pass",
       c.password},
      log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;
  const bool echoed = testing::eventually([&] {
    return testing::file_text(log_file).find("Client closed with error: ") != std::string::npos;
  });
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string output = testing::strip_styles(testing::file_text(log_file));
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, output));
  ASSERT_TRUE(echoed) << output;
  EXPECT_NE(output.find(c.blanked), std::string::npos) << output;
  EXPECT_EQ(output.find(c.password), std::string::npos) << output;
  for (const auto& text : c.not_shown) {
    EXPECT_EQ(output.find(text), std::string::npos) << text << "\n" << output;
  }
}

NodeEcho pasted_control_character(std::string name, char character) {
  const std::string password = std::string("Abc1234") + character + "Xyz9";
  const std::string form = fmt::format("<U+{:04X}>", static_cast<unsigned>(character));
  return {std::move(name),
          "someone",
          password,
          200,
          R"({"result":null,"error":{"code":-1,"message":"pw=)" + password + R"("},"id":"1"})",
          R"(last read: '\"pw=***')",  // debug-quoted in the session's end
          {"Abc1234" + form, "Abc1234"}};
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, CapstashBinaryNodeEcho,
    ::testing::Values(NodeEcho{"ShortBesideACommaInAnHttpError",
                               "USER",
                               "Qz7k9m",
                               500,
                               "Bad request from USER,Qz7k9m,rpc",
                               "HTTP 500 Internal Server Error: Bad request from ***,***,rpc",
                               {}},
                      pasted_control_character("TabInTheReadersForm", '\t'),
                      pasted_control_character("LineFeedInTheReadersForm", '\n'),
                      pasted_control_character("StartOfHeadingInTheReadersForm", '\x01')),
    [](const ::testing::TestParamInfo<NodeEcho>& info) { return info.param.name; });

// The header hash a "Block found" line shows for a submitted block's hex.
std::string shown_block_hash(const std::string& block_hex) {
  std::array<std::uint8_t, 80> header{};
  EXPECT_TRUE(from_hex(block_hex.substr(0, 160), header.data(), header.size()));
  const auto hash = crypto::sha256d(header);
  const std::vector<std::uint8_t> shown(hash.rbegin(), hash.rend());
  return to_hex(shown.data(), shown.size());
}

// The node goes away as the first block of its easy template is submitted
// (that request and every one after it get no answer) and comes back on the
// same tip with the program's next session, once it has given up the last.
// The program sends a block found while the node was away (never answered,
// or left unsent as the session ended) before anything else it found, and
// the node takes it; it then builds on that block, and the program's other
// blocks of the old tip are given up, none sent twice.
TEST(CapstashBinary, ABlockFoundAsTheNodeWentAwayReachesItWhenItIsBack) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  enum class Phase { Up, Away, Back };
  std::mutex mutex;
  Phase phase = Phase::Up;
  bool reconnecting = false;                  // the program has given the session up
  std::set<std::string> unanswered;           // block hex
  std::vector<std::string> after_the_return;  // block hex, in arrival order
  bool moved_on = false;                      // the node took a block since it came back
  bool moved_on_seen = false;                 // and answered a template on top of it
  testing::HttpTestServer node;
  node.answer("/", [&](const std::string& body) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    const bool submit = request.is_object() && request.value("method", "") == "submitblock";
    std::lock_guard lock(mutex);
    testing::ScriptedResponse gone;
    gone.unanswered = true;
    if (phase == Phase::Up && submit) phase = Phase::Away;
    // The last session's submit task may still be at work: only the next
    // session asks for templates.
    if (phase == Phase::Away && reconnecting && !submit) phase = Phase::Back;
    if (phase == Phase::Away) {
      if (submit) unanswered.insert(request["params"][0].get<std::string>());
      return gone;
    }
    nlohmann::json reply = easy_capstash_template_reply();
    if (submit) {
      after_the_return.push_back(request["params"][0].get<std::string>());
      moved_on = phase == Phase::Back;
      reply["result"] = nullptr;
    } else if (moved_on) {
      reply["result"]["previousblockhash"] = std::string(62, '0') + "02";
      moved_on_seen = true;
    }
    return testing::respond(200, reply.dump());
  });

  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto drovik = testing::spawn_drovik_logged(
      {"--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(node.port()), "--user",
       "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32", "--rpc-user", "u", "--rpc-pass", "p"},
      log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;
  const auto log = [&] { return testing::strip_styles(testing::file_text(log_file)); };
  // Waiting on the program's lines and the node's requests, only a hang
  // reaches the limit.
  const bool left = testing::eventually(
      [&] { return log().find("attempting to reconnect after 10 sec.") != std::string::npos; });
  {
    std::lock_guard lock(mutex);
    reconnecting = true;
  }
  const bool built_on = left && testing::eventually([&] {
                          std::lock_guard lock(mutex);
                          return moved_on_seen;
                        });
  // The node's answer comes before the program's line on it. The first block
  // it got back stays first.
  std::string first_found;
  if (built_on) {
    std::lock_guard lock(mutex);
    first_found = "Block found: " + shown_block_hash(after_the_return.at(0));
  }
  const bool told =
      built_on && testing::eventually([&] { return log().find(first_found) != std::string::npos; });
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string output = log();
  const std::string shown = output.substr(0, 20'000);
  ASSERT_TRUE(left) << shown;
  ASSERT_TRUE(built_on) << shown;
  EXPECT_TRUE(told) << shown;
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, shown));

  std::lock_guard lock(mutex);
  ASSERT_FALSE(unanswered.empty());
  ASSERT_FALSE(after_the_return.empty());
  // The first block the node got back was found on the job it went away on
  // (one it never answered, or one the session's end left unsent: its
  // coinbase is that job's), and it shows as found; none of them came twice.
  std::set<std::string> away_jobs;  // the coinbase and transactions, after the header
  for (const auto& block : unanswered) away_jobs.insert(block.substr(160));
  EXPECT_TRUE(away_jobs.contains(after_the_return[0].substr(160))) << shown;
  EXPECT_NE(output.find("Block found: " + shown_block_hash(after_the_return[0])), std::string::npos)
      << shown;
  std::map<std::string, int> arrivals;
  for (const auto& block : after_the_return) ++arrivals[block];
  for (const auto& block : unanswered) EXPECT_LE(arrivals[block], 1) << block.substr(0, 160);
  EXPECT_NE(output.find("; kept to send again once the node answers on the same tip"),
            std::string::npos)
      << shown;
}

// The pow hash by which the program names a submitted block: CapStash's
// hash of its header.
std::string named_pow_hash(const std::string& block_hex) {
  std::array<std::uint8_t, 80> header{};
  EXPECT_TRUE(from_hex(block_hex.substr(0, 160), header.data(), header.size()));
  pow::CapstashPrefix prefix{};
  std::copy_n(header.begin(), prefix.size(), prefix.begin());
  const std::uint32_t nonce =
      static_cast<std::uint32_t>(header[76]) | static_cast<std::uint32_t>(header[77]) << 8 |
      static_cast<std::uint32_t>(header[78]) << 16 | static_cast<std::uint32_t>(header[79]) << 24;
  const auto hash = pow::capstash_hash(prefix, nonce);
  return to_hex(hash.data(), hash.size());
}

// A node that reads a block and never answers, its connection open and
// silent, and a Ctrl+C: the program names the block it waits for, gives the
// node five seconds, gives the block up with its line and ends with 0,
// without an ERROR. The seconds from the signal to the end are recorded.
TEST(CapstashBinary, AStopWaitsAWhileForTheAnswerToABlockUnderWay) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  std::mutex mutex;
  std::vector<std::string> blocks;  // read, in arrival order
  testing::HttpTestServer node;
  node.answer("/", [&](const std::string& body) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    if (!request.is_object() || request.value("method", "") != "submitblock")
      return testing::respond(200, easy_capstash_template_reply().dump());
    std::lock_guard lock(mutex);
    blocks.push_back(request["params"][0].get<std::string>());
    testing::ScriptedResponse silent;
    silent.silent = true;
    return silent;
  });
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  // One worker: what it holds at the stop is one line at the most, which
  // leaves the one awaited here in full.
  auto drovik = testing::spawn_drovik_on_one_cpu(mining_on(node), log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;
  const bool read = testing::eventually([&] {
    std::lock_guard lock(mutex);
    return !blocks.empty();
  });
  std::string awaited;
  {
    std::lock_guard lock(mutex);
    if (!blocks.empty()) awaited = named_pow_hash(blocks.back());
  }
  const auto signalled = std::chrono::steady_clock::now();
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
  ::testing::Test::RecordProperty("seconds_from_sigint_to_exit",
                                  fmt::format("{:.2f}", took.count()));
  const std::string output = testing::strip_styles(testing::file_text(log_file));
  ASSERT_TRUE(read) << output;
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, output));
  const std::string waiting =
      "Waiting up to 5 s for the node's answer to CapStash block candidate " + awaited;
  const std::string given_up =
      "CapStash block candidate " + awaited + " given up: the run ended before the node answered";
  const auto waited_at = output.find(waiting);
  const auto given_up_at = output.find(given_up);
  EXPECT_NE(waited_at, std::string::npos) << output;
  EXPECT_NE(given_up_at, std::string::npos) << output;
  EXPECT_LT(waited_at, given_up_at) << output;
  EXPECT_EQ(0u, testing::lines_with(output, "[ERROR]")) << output;
  std::lock_guard lock(mutex);
  EXPECT_EQ(1u, blocks.size()) << output;
}

// The first `most` processors this process may run on.
std::vector<int> usable_cpus(std::size_t most) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {0};
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < most; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// The nonce in the header of a submitted block.
std::uint32_t header_nonce(const std::string& block_hex) {
  std::array<std::uint8_t, 4> bytes{};
  EXPECT_TRUE(from_hex(block_hex.substr(152, 8), bytes.data(), bytes.size()));
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A node whose template every hash meets takes every block; at its 200th its
// tip moves on, and every template after that builds on that block, every
// hash still a block. The program, held to two processors (one where the test
// has only one), mines on as many CPU workers; each leaves the old tip within
// a find, so the node gets at most a few blocks of it a worker after its
// 200th, not the rest of each worker's batch of 4,096 nonces (on a real
// chain, each a stale block and a refusal). Worker i of n hashes the nonces
// i, i + n, ...; a worker's blocks reach the node in the order it found them,
// so once each has sent one of the new tip, none of the old follows. The wait
// counts blocks: it ends then, or once those of the old tip passed the bound.
TEST(CapstashBinary, CpuWorkersLeaveAReplacedTemplateWithinAFind) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  constexpr std::size_t kSwitchAt = 200;
  const std::vector<int> cpus = usable_cpus(2);
  const auto workers = static_cast<std::uint32_t>(cpus.size());
  // Each worker's find waiting for room, and what the session holds and
  // sends while it fetches the new template: a few; the old program sent
  // the rest of each batch, some 4,000 a worker.
  const int bound = 4 * static_cast<int>(workers) + 4;

  std::mutex mutex;
  std::set<std::string> before;      // blocks up to the switch, hex
  std::string old_tip;               // their header's previous block field
  int stale = 0;                     // blocks of the old tip after the switch
  std::set<std::uint32_t> moved_on;  // workers that sent a block of the new tip
  std::atomic<std::uint64_t> submissions{0};
  testing::HttpTestServer node;
  node.keep_request_bodies(false);
  node.answer("/", [&](const std::string& body) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    const bool submit = request.is_object() && request.value("method", "") == "submitblock";
    std::lock_guard lock(mutex);
    nlohmann::json reply = easy_capstash_template_reply();
    if (submit) {
      const std::string block = request["params"][0].get<std::string>();
      const std::string tip = block.substr(8, 64);
      if (before.size() < kSwitchAt) {
        before.insert(block);
        old_tip = tip;
      } else if (tip == old_tip) {
        ++stale;
      } else {
        moved_on.insert(header_nonce(block) % workers);
      }
      ++submissions;
      reply["result"] = nullptr;
    } else if (before.size() >= kSwitchAt) {
      reply["result"]["previousblockhash"] = std::string(62, '0') + "02";
      reply["result"]["height"] = 100001;
    }
    return testing::respond(200, reply.dump());
  });

  std::vector<std::string> held = {"-c", fmt::format("{}", fmt::join(cpus, ",")),
                                   testing::drovik_binary()};
  const auto args = mining_on(node);
  held.insert(held.end(), args.begin(), args.end());
  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto drovik = testing::spawn_logged("taskset", held, log_file, testing::user_run_options());
  ASSERT_TRUE(drovik) << drovik.error().message;
  const bool settled = testing::eventually_progressing(
      [&] {
        std::lock_guard lock(mutex);
        return stale > bound || moved_on.size() == workers;
      },
      [&] { return submissions.load(); });
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string output = testing::strip_styles(testing::file_text(log_file));
  const std::string shown = output.substr(0, 20'000);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, shown));
  ASSERT_TRUE(settled) << submissions.load() << " blocks\n" << shown;
  EXPECT_NE(output.find(fmt::format("Launching {} CPU worker(s)", workers)), std::string::npos)
      << shown;
  std::lock_guard lock(mutex);
  RecordProperty("old_tip_blocks_after_the_switch", std::to_string(stale));
  EXPECT_EQ(workers, moved_on.size()) << stale << " blocks of the old tip";
  EXPECT_LE(stale, bound);
}

// A node whose template carries two transactions of 16,252,928 hex digits
// each (31 MiB, within every bound the reader keeps), new at every answer,
// and a target every hash meets: the blocks found share their template's
// bytes and each is written once to be sent, and the session keeps only what
// it read of an answer. The program stays within the resident memory bound,
// its blocks reach the node whole, and one SIGINT ends it with 0; under an
// address-space limit of 512 MiB as well.
class CapstashBinaryLargeTemplates : public ::testing::TestWithParam<std::optional<std::uint64_t>> {
};

TEST_P(CapstashBinaryLargeTemplates, EveryHashABlockStaysSmallAndEndsCleanly) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  const auto address_space = GetParam();
  if (address_space && !testing::kAddressLimitsHold) GTEST_SKIP() << "a sanitizer's shadow memory";
  // Beside AddressSanitizer, where memory is not measured, 1 MiB each:
  // unoptimised, the node and the program would take longer than a call's
  // time limit over each.
  constexpr std::size_t kDigits = testing::kAddressSanitizer ? 1 << 20 : 16'252'928;
  const std::string transactions = R"({"data":")" + testing::repeated("a", kDigits) +
                                   R"(","txid":")" + std::string(64, 'a') + R"("},{"data":")" +
                                   testing::repeated("b", kDigits) + R"(","txid":")" +
                                   std::string(64, 'b') + R"("})";
  // The hexadecimal text of a block: header, count and coinbase, transactions.
  const std::size_t least_block_text = 2 * (80 + 2 * kDigits / 2);
  testing::FloodCounts counts;
  testing::HttpTestServer node;
  node.keep_request_bodies(false);
  node.answer("/", [&](const std::string& body) {
    if (body.substr(0, 200).find(R"("method":"submitblock")") != std::string::npos) {
      const bool whole =
          body.size() > least_block_text && body.ends_with(testing::repeated("b", 64) + R"("]})");
      ++(whole ? counts.blocks : counts.cut_blocks);
      return testing::respond(200, R"({"result":null,"error":null,"id":"1"})");
    }
    // A new template each time: its time moves on.
    nlohmann::json reply = easy_capstash_template_reply();
    reply["result"]["curtime"] = 1'700'000'000 + ++counts.templates;
    std::string text = reply.dump();
    const std::string empty = R"("transactions":[])";
    text.replace(text.find(empty), empty.size(), R"("transactions":[)" + transactions + "]");
    return testing::respond(200, std::move(text));
  });

  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto drovik = testing::spawn_limited(
      testing::drovik_binary(),
      {"--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(node.port()), "--user",
       "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32"},
      log_file, testing::user_run_options(), address_space);
  ASSERT_TRUE(drovik) << drovik.error().message;
  testing::expect_flood_handled(*drovik, log_file, counts, 6, 12);
}

INSTANTIATE_TEST_SUITE_P(Limits, CapstashBinaryLargeTemplates,
                         ::testing::Values(std::nullopt, std::uint64_t{512} << 20),
                         [](const ::testing::TestParamInfo<std::optional<std::uint64_t>>& info) {
                           return std::string(info.param ? "AddressSpaceOf512MiB" : "NoLimit");
                         });

}  // namespace
}  // namespace drovik
