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

// A pool session whose password is `password` is sent `text` inside a JSON
// string of each kind of line that shows a pool's text: answers with and
// without an id, a notification, a bad value. The lines it gave.
std::vector<CaptureLogger::Line> pool_lines_of(const std::string& password,
                                               const std::string& text) {
  const testing::ScopedSecrets secrets;
  CaptureLogger logger;
  stratum::test::ChannelSession session(pow::Algorithm::Memhash, "pool.example.com:3333/rig1",
                                        "addr", password);
  EXPECT_TRUE(session.runtime.run(session.client->register_client()));
  const std::string lines[] = {
      R"({"id":null,"result":null,"error":[20,"bad pass )" + text + R"(",null]})",
      R"({"id":null,"result":[false,"bad pass )" + text + R"("],"error":null})",
      R"({"id":null,"method":"client.show_message","params":["pass )" + text + R"("]})",
      R"({"id":null,"method":"mining.set_extranonce","params":[")" + text + R"(",4]})",
      R"({"id":1,"result":[false,"password )" + text + R"( wrong"],"error":null})",
      R"({"id":1,"result":null,"error":[24,"password )" + text + R"( wrong",null]})",
  };
  for (const auto& line : lines) write_end(session.feed_wire(line));
  return logger.lines();
}

// A CapStash node whose login is `user` and `password` gives `text` as the
// body of an HTTP error, the message of a JSON-RPC error and the reason a
// block was refused. The lines it gave.
std::vector<CaptureLogger::Line> node_lines_of(const std::string& user, const std::string& password,
                                               const std::string& text) {
  const testing::ScopedSecrets secrets(
      capstash::capstash_login_secrets({"h", 1, "/", user, password}));
  CaptureLogger logger;
  write_end(capstash::capstash_rpc_reply("getblocktemplate", 500, text).error());
  write_end(capstash::capstash_rpc_reply(
                "getblocktemplate", 200,
                R"({"result":null,"error":{"code":-1,"message":")" + text + R"("},"id":"1"})")
                .error());
  const auto reason = capstash::capstash_rpc_reply(
      "submitblock", 200, R"({"result":")" + text + R"(","error":null,"id":"1"})");
  capstash::SubmitLines submit_lines(std::make_shared<ManualLoopClock>());
  pow::PoolJob job;
  job.capstash_work.emplace();
  if (reason) {
    capstash::CapstashSubmission submission;
    submission.pow_hash = "00ab";
    capstash::judge_capstash_submission(job, submission, reason, {}, submit_lines);
  } else {
    write_end(reason.error());
  }
  return logger.lines();
}

TEST(WrittenSecrets, APoolsEchoShowsInNoLine) {
  for (const auto& p : kPasswords) {
    for (const auto& echo : echoes(p)) {
      SCOPED_TRACE(p.text() + " echoed as " + echo.text);
      expect_none_shown(pool_lines_of(p.text(), echo.text), p, echo);
    }
  }
}

TEST(WrittenSecrets, ANodesEchoShowsInNoLine) {
  for (const auto& p : kPasswords) {
    for (const auto& echo : echoes(p)) {
      SCOPED_TRACE(p.text() + " echoed as " + echo.text);
      expect_none_shown(node_lines_of("someone", p.text(), echo.text), p, echo);
    }
  }
}

// A password holding a control character that a peer pastes into its JSON as
// it stands: the JSON reader's error quotes what it read of the string up to
// the character, which the reader writes in its own form ("<U+0009>").
TEST(WrittenSecrets, APastedControlCharacterInTheReadersFormShowsInNoLine) {
  const std::string before = "Abc1234";  // seven characters: with the eighth, a run
  for (const char character : {'\t', '\n', '\x01'}) {
    const std::string password = before + character + "Xyz9";
    const std::string form = fmt::format("<U+{:04X}>", static_cast<unsigned>(character));
    for (const bool node : {false, true}) {
      SCOPED_TRACE(form + (node ? " from a node" : " from a pool"));
      const auto lines = node ? node_lines_of("someone", password, "pw=" + password)
                              : pool_lines_of(password, password);
      std::size_t quoted = 0;  // lines with the reader's error
      for (const auto& line : lines) {
        EXPECT_EQ(line.message.find(before), std::string::npos) << line.message;
        if (line.message.find("last read: ") != std::string::npos) {
          ++quoted;
          EXPECT_NE(line.message.find("***"), std::string::npos) << line.message;
        }
      }
      EXPECT_GE(quoted, 1u);
    }
  }
}

// A short password of letters and digits is a word of its own beside a
// comma or a period, unless they join it to digits as in a number.
TEST(WrittenSecrets, AShortPasswordBesideACommaOrAPeriodShowsInNoLine) {
  const std::string password = "Qz7k9m";
  const std::string echoes[] = {
      "mining.authorize(USER,Qz7k9m) refused",
      "pass=Qz7k9m,agent=x",
      "Bad password Qz7k9m.Retry later",
      "Bad request from USER,Qz7k9m,rpc",
  };
  for (const auto& echo : echoes) {
    SCOPED_TRACE(echo);
    for (const bool node : {false, true}) {
      const auto lines =
          node ? node_lines_of("USER", password, echo) : pool_lines_of(password, echo);
      std::size_t blanked = 0;
      for (const auto& line : lines) {
        EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
        blanked += line.message.find("***") != std::string::npos;
      }
      // Each text the peer sent reached a line.
      EXPECT_GE(blanked, node ? 3u : 6u);
    }
  }
  // Numbers that hold the password's digits are no echo of it.
  for (const bool node : {false, true}) {
    const std::string digits = "2345";
    const std::string text = "Job id 612345ab, difficulty 2345.5, 1,2345 shares";
    const auto lines = node ? node_lines_of("USER", digits, text) : pool_lines_of(digits, text);
    std::size_t whole = 0;
    for (const auto& line : lines) {
      EXPECT_EQ(line.message.find("***"), std::string::npos) << line.message;
      whole += line.message.find(text) != std::string::npos;
    }
    EXPECT_GE(whole, node ? 3u : 6u);
  }
}

}  // namespace
}  // namespace drovik
