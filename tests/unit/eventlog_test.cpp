#include <gtest/gtest.h>

#include "eventlog/eventlog.hpp"
#include "identity/identity.hpp"
#include "testutil.hpp"

namespace mf::eventlog {
namespace {

TEST(EventLog, PostsOneBoundedRequestPerEvent) {
  testutil::TempDir dir;
  store::Store store = testutil::makeStore(dir.path());
  identity::Identity identity(store, Clock());
  testutil::ScriptedTransport http;
  testutil::ScriptedTransport::Answer failing;
  failing.status = 500;
  http.answer("/api/logs", failing);
  failing.error = Error::make("connection refused");
  http.answer("/api/logs", failing);
  EventLog log(http, identity, config::Setting{"MARKFERRY_LOG_URL", "https://logs.maker.localhost/api/logs", {}});
  log.LogInfo("ExecCommand login");
  log.logToServer("error", "installing");

  const auto& sent = http.sent;
  ASSERT_EQ(sent.size(), 2u);
  const std::string device = identity.GetDeviceId();
  EXPECT_EQ(sent[0].body, R"({"severity":"info","message":"ExecCommand login","machineId":")" + device + R"("})");
  EXPECT_EQ(sent[1].body, R"({"severity":"error","message":"installing","machineId":")" + device + R"("})");
  for (const auto& s : sent) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.header("Content-Type"), "application/json");
    // A silent log service holds the command for at most 5 s to connect and
    // 10 s in all, instead of the transport's 30 s to connect and no limit.
    EXPECT_EQ(s.timeouts.connectMs, 5'000);
    EXPECT_EQ(s.timeouts.totalMs, 10'000);
  }
}

}  // namespace
}  // namespace mf::eventlog
