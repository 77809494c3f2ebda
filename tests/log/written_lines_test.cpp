// Whatever way a text takes to the console, the line as written shows no
// password of the process: the facade's lines, the console writer's own,
// raw writes to the console, and an exception's text that carries a
// peer's bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "common/peer_text.h"
#include "log/console.h"
#include "log/console_logger.h"
#include "log/log.h"
#include "log/task_failure.h"
#include "support/capture_console.h"
#include "support/scoped_secrets.h"

namespace drovik::log {
namespace {

using drovik::testing::CaptureConsole;
using drovik::testing::mask_times;

// A backslash and an "n": how a line writes a peer's line feed.
const std::string kPassword = R"(Tq8Zp\nvLw9)";

std::exception_ptr parse_failure(const std::string& text) {
  try {
    const auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(WrittenLines, NoWayToTheConsoleShowsAPassword) {
  const drovik::testing::ScopedSecrets secrets(password_secrets(kPassword));
  CaptureConsole console(false);
  ConsoleLogger logger;
  Logger* previous = testing::replace_logger(&logger, Level::Info);

  // The peer's line feed, escaped by the facade.
  warn("drovik", "Error response with no ID: message=bad pass {}", "Tq8Zp\nvLw9");
  // An error's text, quoted (its backslash doubled), written as a value.
  error("drovik", "Client closed with error: {}", error_text(Error{"password Tq8Zp\nvLw9 wrong"}));
  // The console writer and the console itself.
  log_line("WARN", "pass Tq8Zp\\nvLw9", false);
  console_sink().write(ConsoleStream::Out, "| Tq8Zp\\nvLw9 |\n");
  // A library's exception that quotes the peer's bytes it read.
  report_task_failure("drovik", "Share submission", parse_failure("{\"p\":\"Tq8Zp\\nvLw9\x01\"}"));

  testing::replace_logger(previous, Level::Info);
  EXPECT_EQ(
      "[TT:TT:TT] [WARN] Error response with no ID: message=bad pass ***\n"
      "[TT:TT:TT] [WARN] pass ***\n"
      "| *** |\n",
      mask_times(console.out()));
  const std::string err = mask_times(console.err());
  EXPECT_TRUE(
      err.starts_with("[TT:TT:TT] [ERROR] Client closed with error: \"password *** wrong\"\n"
                      "[TT:TT:TT] [ERROR] Share submission failed: "))
      << err;
  EXPECT_EQ(err.find("vLw9"), std::string::npos) << err;
  EXPECT_NE(err.find("last read: '\"***<U+0001>'"), std::string::npos) << err;
}

// Without a secret nothing is changed, and a user name is none.
TEST(WrittenLines, AProcessWithoutPasswordsWritesAsGiven) {
  const std::vector<Secret> user{{SecretKind::UserName, "rig1"}};
  const drovik::testing::ScopedSecrets secrets(user);
  CaptureConsole console(false);
  log_line("INFO", "worker rig1: Tq8Zp\\nvLw9", false);
  EXPECT_EQ("[TT:TT:TT] [INFO] worker rig1: Tq8Zp\\nvLw9\n", mask_times(console.out()));
}

}  // namespace
}  // namespace drovik::log
