#include "log/task_failure.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/capture_logger.h"

namespace drovik::log {
namespace {

// What a task's end makes of the session's fault and the log: a normal end
// and a cancellation (how a stopped task ends) nothing, any other exception
// one ERROR line and the session's failure, with the same text.
TEST(ReportFailure, OnlyAFailureIsToldAndEndsTheSession) {
  const struct {
    const char* name;
    std::exception_ptr error;
    std::optional<std::string> text;
  } cases[] = {
      {"normal end", nullptr, std::nullopt},
      {"cancelled",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
       std::nullopt},
      {"library", std::make_exception_ptr(std::runtime_error("bad key")),
       "Share submission failed: bad key"},
      {"memory", std::make_exception_ptr(std::bad_alloc()),
       "Share submission failed: std::bad_alloc"},
      {"no std::exception", std::make_exception_ptr(7),
       "Share submission failed: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drovik::testing::CaptureLogger logger;
    auto fault = std::make_shared<TaskFault>();
    auto wait = fault->begin_wait();
    ReportFailure("test", "Share submission", fault)(c.error);
    EXPECT_EQ(c.text, fault->failure());
    EXPECT_EQ(c.text.has_value(), wait.notified());
    const auto lines = logger.lines();
    ASSERT_EQ(c.text ? 1u : 0u, lines.size());
    if (c.text) {
      EXPECT_EQ(Level::Error, lines[0].level);
      EXPECT_EQ(*c.text, lines[0].message);
    }
  }
}

// A client that runs other clients ends its turn on their tasks' failures:
// the first failure is kept, and one that came before the link is handed on
// at once.
TEST(TaskFault, TheFirstFailureIsKeptAndForwarded) {
  auto outer = std::make_shared<TaskFault>();
  auto outer_wait = outer->begin_wait();
  auto early = std::make_shared<TaskFault>();
  early->fail("early");
  early->fail("later");
  EXPECT_EQ("early", early->failure());
  early->forward_to(outer);
  EXPECT_EQ("early", outer->failure());
  EXPECT_TRUE(outer_wait.notified());

  auto second_outer = std::make_shared<TaskFault>();
  auto inner = std::make_shared<TaskFault>();
  inner->forward_to(second_outer);
  EXPECT_FALSE(second_outer->failure());
  inner->fail("inner");
  EXPECT_EQ("inner", second_outer->failure());
}

}  // namespace
}  // namespace drovik::log
