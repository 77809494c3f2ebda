// How the end of the run reports the API server task.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

#include "api/server.h"
#include "main/async_main.h"
#include "support/capture_logger.h"

namespace drovik::startup {
namespace {

using Level = log::Level;

// The task's outcome is already in when the run ends (a server that failed
// during the run): it is reported only now, as one ERROR line or none.
TEST(EndOfRun, ReportsHowTheApiTaskEnded) {
  struct Case {
    const char* name;
    std::optional<api::ApiTaskOutcome> outcome;  // none: the task's end was never sent
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"clean", api::ApiTaskOutcome{ok_status(), std::nullopt}, std::nullopt},
      {"stopped with error",
       api::ApiTaskOutcome{Error{"accept: Too many open files"}, std::nullopt},
       "HTTP stats API stopped with error: accept: Too many open files"},
      {"crashed", api::ApiTaskOutcome{ok_status(), std::string("bad_alloc")},
       "HTTP stats API task failed: bad_alloc"},
      {"dropped", std::nullopt, "HTTP stats API task failed: the server task was dropped"},
  };
  for (const auto& c : cases) {
    testing::CaptureLogger logger;
    auto [sender, receiver] = make_channel<api::ApiTaskOutcome>(1);
    if (c.outcome) {
      ASSERT_EQ(TrySendStatus::Sent, sender.try_send(api::ApiTaskOutcome{*c.outcome}).status)
          << c.name;
    } else {
      sender.close();
    }
    api::ApiTask task(std::move(receiver));
    boost::asio::io_context context;
    auto done = boost::asio::co_spawn(context, report_api_end(task), boost::asio::use_future);
    context.run();
    done.get();
    std::vector<testing::CaptureLogger::Line> errors;
    for (const auto& l : logger.lines()) {
      if (l.level <= Level::Warn) errors.push_back(l);
    }
    if (!c.line) {
      EXPECT_TRUE(errors.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(1u, errors.size()) << c.name;
    EXPECT_EQ(Level::Error, errors[0].level) << c.name;
    EXPECT_EQ("drovik", errors[0].target) << c.name;
    EXPECT_EQ(*c.line, errors[0].message) << c.name;
  }
}

}  // namespace
}  // namespace drovik::startup
