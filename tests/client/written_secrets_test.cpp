// A password may hold exactly what our escapers write for a peer's
// character: a backslash and an "n" is how a line shows a line feed. A pool
// or node that echoes such a password, written properly in its JSON or
// pasted in unescaped, or that sends the character itself, gets no line of
// the program to show it: not through the pool's texts, nor the node's HTTP
// body, JSON-RPC error or block refusal, nor the error that ends a session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/capstash_rpc/client.h"
#include "client/capstash_rpc/rpc.h"
#include "client/stratum/session_support.h"
#include "common/loop_clock.h"
#include "common/peer_text.h"
#include "log/console.h"
#include "support/capture_logger.h"
#include "support/scoped_secrets.h"

namespace drovik {
namespace {

using nlohmann::json;
using testing::CaptureLogger;

struct Password {
  std::string before;
  std::string written;  // what our escaping writes for `character`
  std::string after;
  std::string character;

  std::string text() const { return before + written + after; }
};

// Each as `escape_control` or `debug_quote` (or both) write a peer's
// character; the last two are a node's.
const Password kPasswords[] = {
    {"Tq8Zp", R"(\n)", "vLw9", "\n"},
    {"Tq8Zp", R"(\t)", "vLw9", "\t"},
    {"Tq8Zp", R"(\")", "vLw9", "\""},
    {"Tq8Zp", R"(\\)", "vLw9", "\\"},
    {"Tq8Zp", R"(\x1b)", "vLw9", "\x1b"},
    {"Tq8Zp", R"(\u{1b})", "vLw9", "\x1b"},
    {"Tq8Zp", R"(\xe9)", "vLw9", "\xE9"},
    {"Tq8Zp", R"(\u{fffd})", "vLw9", "\xE9"},
    {"Tq8Zp", R"(\u{202e})", "vLw9", "\xE2\x80\xAE"},
    {"Rk4", R"(\n)", "Wm7Yx2Q", "\n"},
    {"k", R"(\n)", "9Z", "\n"},
};

// A text as it stands inside a JSON string: quotes, backslashes and control
// characters escaped, every other byte as it is (a lone byte too).
std::string json_inside(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out;
}

struct Echo {
  std::string text;
  bool of_the_password;  // the password's own characters, which are blanked
};

// The text a peer echoes the password in, as it stands inside a JSON string
// of its own: escaped as JSON, pasted in as it is, and the same with the
// character our escaping writes as the password.
std::vector<Echo> echoes(const Password& p) {
  const std::string with_character = p.before + p.character + p.after;
  return {{json_inside(p.text()), true},
          {p.text(), true},
          {json_inside(with_character), false},
          {with_character, false}};
}

// What a line may not hold: any run of eight characters of the password, or
// all of a shorter one.
void expect_none_shown(const std::vector<CaptureLogger::Line>& lines, const Password& p,
                       const Echo& echo) {
  const std::string text = p.text();
  const std::size_t run = std::min<std::size_t>(8, text.size());
  bool blanked = false;
  for (const auto& line : lines) {
    for (std::size_t k = 0; k + run <= text.size(); ++k) {
      EXPECT_EQ(line.message.find(text.substr(k, run)), std::string::npos)
          << "shows in: " << line.message;
    }
    blanked |= line.message.find("***") != std::string::npos;
  }
  if (echo.of_the_password) {
    EXPECT_TRUE(blanked) << "no line shows the blank";
  }
}

// An error that ends a session, as the client loop writes it.
void write_end(const Status& status) {
  if (!status) {
    log::error("drovik", "Client closed with error: {}", log::error_text(status.error()));
    log::warn("drovik", "{}", status.error().message);
  }
}

TEST(WrittenSecrets, APoolsEchoShowsInNoLine) {
  for (const auto& p : kPasswords) {
    for (const auto& echo : echoes(p)) {
      SCOPED_TRACE(p.text() + " echoed as " + echo.text);
      const testing::ScopedSecrets secrets;
      CaptureLogger logger;
      stratum::test::ChannelSession session(pow::Algorithm::Memhash, "pool.example.com:3333/rig1",
                                            "addr", p.text());
      ASSERT_TRUE(session.runtime.run(session.client->register_client()));
      const std::string lines[] = {
          R"({"id":null,"result":null,"error":[20,"bad pass )" + echo.text + R"(",null]})",
          R"({"id":null,"result":[false,"bad pass )" + echo.text + R"("],"error":null})",
          R"({"id":null,"method":"client.show_message","params":["pass )" + echo.text + R"("]})",
          R"({"id":null,"method":"mining.set_extranonce","params":[")" + echo.text + R"(",4]})",
          R"({"id":1,"result":[false,"password )" + echo.text + R"( wrong"],"error":null})",
          R"({"id":1,"result":null,"error":[24,"password )" + echo.text + R"( wrong",null]})",
      };
      for (const auto& line : lines) write_end(session.feed_wire(line));
      expect_none_shown(logger.lines(), p, echo);
    }
  }
}

TEST(WrittenSecrets, ANodesEchoShowsInNoLine) {
  capstash::CapstashSubmission submission;
  submission.pow_hash = "00ab";
  for (const auto& p : kPasswords) {
    for (const auto& echo : echoes(p)) {
      SCOPED_TRACE(p.text() + " echoed as " + echo.text);
      const testing::ScopedSecrets secrets(
          capstash::capstash_login_secrets({"h", 1, "/", "someone", p.text()}));
      CaptureLogger logger;
      const std::string text = "rejected denied pw=" + echo.text;
      // The body of an HTTP error, the message of a JSON-RPC error.
      write_end(capstash::capstash_rpc_reply("getblocktemplate", 500, text).error());
      write_end(capstash::capstash_rpc_reply(
                    "getblocktemplate", 200,
                    R"({"result":null,"error":{"code":-1,"message":")" + text + R"("},"id":"1"})")
                    .error());
      // The reason a block was refused.
      const auto reason = capstash::capstash_rpc_reply(
          "submitblock", 200, R"({"result":")" + text + R"(","error":null,"id":"1"})");
      capstash::SubmitLines submit_lines(std::make_shared<ManualLoopClock>());
      pow::PoolJob job;
      job.capstash_work.emplace();
      if (reason) {
        capstash::judge_capstash_submission(job, submission, reason, {}, submit_lines);
      } else {
        write_end(reason.error());
      }
      expect_none_shown(logger.lines(), p, echo);
    }
  }
}

}  // namespace
}  // namespace drovik
