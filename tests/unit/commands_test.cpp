#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/errors.hpp"
#include "commands/commands.hpp"
#include "common/base64.hpp"

namespace mf::commands {
namespace {

struct Recorder {
  std::vector<std::string> calls;
  Services services() {
    Services s;
    s.LogInfo = [this](const std::string& m) { calls.push_back("log:" + m); };
    s.Login = [this](const std::string& l, const std::string&) {
      calls.push_back("Login:" + l);
      return Error();
    };
    s.SecondFactorAuth = [this](const std::string& c) {
      calls.push_back("2fa:" + c);
      return wrap("trust", protocol::NewHostError(protocol::LoginResultWrong2FaCode));
    };
    s.GetPublicAccountInfo = [this]() -> Result<json::Ordered> {
      calls.push_back("info");
      json::Ordered j;
      j["dsInfo"] = json::Ordered::object();
      return j;
    };
    s.GetBookmarksMemo = [this](const std::string& t) -> Result<std::string> {
      calls.push_back("bookmarks:" + t);
      return Error::make("network down");
    };
    s.GetCreateBookmarkOperation = [this](const std::string& title, int64_t sort, const std::string&,
                                          const std::string&, const std::string& url) -> Result<std::string> {
      calls.push_back("op:" + title + ":" + std::to_string(sort) + ":" + url);
      return title;
    };
    s.ApplyBookmarkOperations = [this](const std::vector<std::string>& ops) {
      calls.push_back("apply:" + std::to_string(ops.size()));
      return Error();
    };
    s.AutoUpdateCheck = [this](const nativehost::Host&) { calls.push_back("update"); };
    return s;
  }
};

RequestCommand request(const std::string& command, const std::string& payload = {}) {
  return RequestCommand{command, "1.0.0", payload};
}

TEST(Dispatch, ReportsEveryCommandFirstThenRunsItsHandler) {
  Recorder r;
  const nativehost::Host host;
  auto resp = ExecCommand(request("Login"), host, r.services());  // names are case-sensitive
  EXPECT_EQ(resp.errorCode, protocol::UnsupportedCommand);
  EXPECT_EQ(resp.command, "Login");
  EXPECT_EQ(r.calls, std::vector<std::string>{"log:ExecCommand Login"});

  r.calls.clear();
  resp = ExecCommand(request("login", R"({"login":"me","password":"pw"})"), host, r.services());
  EXPECT_EQ(resp.errorCode, protocol::Success);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"log:ExecCommand login", "Login:me"}));
}

TEST(Dispatch, ResultCodes) {
  Recorder r;
  const nativehost::Host host;
  auto s = r.services();
  EXPECT_EQ(ExecCommand(request("login2FaCommand", R"({"code":"123456"})"), host, s).errorCode,
            protocol::LoginResultWrong2FaCode);
  EXPECT_EQ(ExecCommand(request("getBookmarks", R"({"syncToken":"t"})"), host, s).errorCode, protocol::GeneralError);
  EXPECT_EQ(ExecCommand(request("getBookmarks", R"({"syncToken":1})"), host, s).errorCode, protocol::WrongPayload);
  EXPECT_EQ(ExecCommand(request("updateHost"), host, s).errorCode, protocol::Success);
}

TEST(Dispatch, UserInfoIsThePayload) {
  Recorder r;
  auto resp = ExecCommand(request("getUserInfo", "garbage"), nativehost::Host{}, r.services());
  EXPECT_EQ(resp.errorCode, protocol::Success);
  EXPECT_EQ(resp.payload, R"({"dsInfo":{}})");
}

TEST(Dispatch, CreateBookmarksAppliesOnceInListOrderEvenWhenEmpty) {
  Recorder r;
  auto s = r.services();
  const nativehost::Host host;
  EXPECT_EQ(ExecCommand(request("createBookmarks", R"({"bookmarks":[]})"), host, s).errorCode, protocol::Success);
  EXPECT_EQ(r.calls.back(), "apply:0");

  r.calls.clear();
  const std::string two =
      R"({"bookmarks":[{"title":"A","sortValue":2,"url":"https://a.example/"},{"title":"B","sortValue":1}]})";
  EXPECT_EQ(ExecCommand(request("createBookmarks", two), host, s).errorCode, protocol::Success);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"log:ExecCommand createBookmarks", "op:A:2:https://a.example/",
                                               "op:B:1:", "apply:2"}));
}

TEST(Dispatch, BookmarkPageIsThePayloadAndAFailedOperationSendsNothing) {
  Recorder r;
  auto s = r.services();
  const nativehost::Host host;
  s.GetBookmarksMemo = [](const std::string&) -> Result<std::string> { return std::string(R"({"zones":[]})"); };
  auto resp = ExecCommand(request("getBookmarks", "{}"), host, s);
  EXPECT_EQ(resp.errorCode, protocol::Success);
  EXPECT_EQ(resp.payload, R"({"zones":[]})");

  s.GetCreateBookmarkOperation = [&r](const std::string& title, int64_t, const std::string&, const std::string&,
                                      const std::string&) -> Result<std::string> {
    r.calls.push_back("op:" + title);
    if (title == "B") return Error::make("device identifier: store is in use by another process");
    return title;
  };
  r.calls.clear();
  const std::string three = R"({"bookmarks":[{"title":"A"},{"title":"B"},{"title":"C"}]})";
  EXPECT_EQ(ExecCommand(request("createBookmarks", three), host, s).errorCode, protocol::GeneralError);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"log:ExecCommand createBookmarks", "op:A", "op:B"}));
}

TEST(Dispatch, UnencodableResultIsCode50WithoutPayload) {
  json::Ordered bad;
  bad["x"] = std::numeric_limits<double>::infinity();
  auto resp = NewResponseCommand(request("getUserInfo"), protocol::Success, &bad);
  EXPECT_EQ(resp.errorCode, protocol::GeneralError);
  EXPECT_TRUE(resp.payload.empty());
}

}  // namespace
}  // namespace mf::commands
