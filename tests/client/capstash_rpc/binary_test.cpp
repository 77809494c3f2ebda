// The real program against a scripted CapStash node, its credentials written
// in the --url: the node gets them in its Authorization header, and neither
// they nor an echo of that header reach the program's output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/text.h"
#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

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
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (testing::file_text(log_file).find(failure) == std::string::npos &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(50ms);
  }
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

}  // namespace
}  // namespace drovik
