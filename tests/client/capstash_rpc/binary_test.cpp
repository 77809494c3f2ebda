// The real program against a scripted CapStash node, its credentials written
// in the --url: the node gets them in its Authorization header, and neither
// they nor an echo of that header reach the program's output.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/http_test_server.h"
#include "support/run_time.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

// A template answer whose target nearly every hash meets.
nlohmann::json easy_template_reply() {
  const nlohmann::json tmpl = {{"previousblockhash", std::string(62, '0') + "01"},
                               {"bits", "207fffff"},
                               {"target", std::string(64, 'f')},
                               {"version", 536870912},
                               {"curtime", 1700000000},
                               {"height", 100000},
                               {"coinbasevalue", 5000000000},
                               {"transactions", nlohmann::json::array()}};
  return {{"result", tmpl}, {"error", nullptr}, {"id", "1"}};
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
                             decode_base64(value) + " " + std::string(100'000, 'z');
    const auto request = nlohmann::json::parse(body, nullptr, false);
    const bool submit = request.is_object() && request.value("method", "") == "submitblock";
    nlohmann::json reply = easy_template_reply();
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

// A node whose template makes nearly every hash a block and that refuses
// every block, as a regtest-like or broken node would: hundreds of refusals
// and a Ctrl+C give a handful of WARN lines, each refusal counted, and no
// ERROR for the finds dropped at the close.
TEST(CapstashBinary, ANodeRefusingEveryBlockGivesAFewLines) {
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  constexpr int kRefusals = 500;
  std::atomic<int> submits{0};
  testing::HttpTestServer node;
  node.answer("/", [&submits](const std::string& body) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    if (request.is_object() && request.value("method", "") == "submitblock") {
      ++submits;
      return testing::respond(200, R"({"result":"bad-cb-height","error":null,"id":"1"})");
    }
    return testing::respond(200, easy_template_reply().dump());
  });

  testing::TempDir dir;
  const auto log_file = dir / "drovik.log";
  auto drovik = testing::spawn_drovik_logged(
      {"--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(node.port()), "--user",
       "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32"},
      log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;
  // Each refused block is progress: only a run that stood still for the
  // patience gives up.
  const bool flooded =
      testing::eventually_progressing([&] { return submits.load() >= kRefusals; },
                                      [&] { return static_cast<std::uint64_t>(submits.load()); });
  const int refused_before_stop = submits.load();
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string output = testing::strip_styles(testing::file_text(log_file));
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, output.substr(0, 20'000)));
  ASSERT_TRUE(flooded) << submits.load() << " refusals\n" << output.substr(0, 20'000);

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

}  // namespace
}  // namespace drovik
