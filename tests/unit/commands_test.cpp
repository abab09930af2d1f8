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
    // Reads the entries twice, as the service may, and records the second reading.
    s.CreateBookmarks = [this](size_t positioned, const BookmarkEntries& entries) {
      calls.push_back("create:" + std::to_string(positioned));
      (void)entries([](const CreateBookmarkPayload&) { return Error(); });
      return entries([this](const CreateBookmarkPayload& b) {
        calls.push_back("op:" + b.Title + ":" + std::to_string(b.SortValue) + ":" + b.Url);
        return b.Title == "fail" ? Error::make("device identifier: store is in use by another process") : Error();
      });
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

TEST(Dispatch, CreateBookmarksHandsTheEntriesOverInListOrderEvenWhenEmpty) {
  Recorder r;
  auto s = r.services();
  const nativehost::Host host;
  EXPECT_EQ(ExecCommand(request("createBookmarks", R"({"bookmarks":[]})"), host, s).errorCode, protocol::Success);
  EXPECT_EQ(r.calls.back(), "create:0");

  r.calls.clear();
  const std::string three = R"({"bookmarks":[{"title":"A","sortValue":2,"url":"https://a.example/"},)"
                            R"({"title":"B","sortValue":-1},{"title":"C"}]})";
  EXPECT_EQ(ExecCommand(request("createBookmarks", three), host, s).errorCode, protocol::Success);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"log:ExecCommand createBookmarks", "create:2",
                                               "op:A:2:https://a.example/", "op:B:-1:", "op:C:0:"}));

  // The service's failure is the command's.
  r.calls.clear();
  const std::string failing = R"({"bookmarks":[{"title":"A"},{"title":"fail"},{"title":"C"}]})";
  EXPECT_EQ(ExecCommand(request("createBookmarks", failing), host, s).errorCode, protocol::GeneralError);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"log:ExecCommand createBookmarks", "create:3", "op:A:0:",
                                               "op:fail:0:"}));
}

TEST(Dispatch, BookmarkPageIsThePayload) {
  Recorder r;
  auto s = r.services();
  s.GetBookmarksMemo = [](const std::string&) -> Result<std::string> { return std::string(R"({"zones":[]})"); };
  auto resp = ExecCommand(request("getBookmarks", "{}"), nativehost::Host{}, s);
  EXPECT_EQ(resp.errorCode, protocol::Success);
  EXPECT_EQ(resp.payload, R"({"zones":[]})");
}

TEST(Dispatch, MalformedBookmarkListsAreRefusedBeforeAnythingIsBuilt) {
  const nativehost::Host host;
  const std::string cases[] = {
      R"({"bookmarks":[{"title":"A"},1,{"title":"C"}]})", R"({"bookmarks":[{"title":"A"},{"sortValue":"1"}]})",
      R"({"bookmarks":{"title":"A"}})", R"({"bookmarks":[{"title":"A"}])", R"({"bookmarks":[{"title":"A"}]}])",
      R"([{"title":"A"}])", "",
  };
  for (const std::string& payload : cases) {
    Recorder r;
    EXPECT_EQ(ExecCommand(request("createBookmarks", payload), host, r.services()).errorCode,
              protocol::WrongPayload)
        << payload;
    EXPECT_EQ(r.calls, std::vector<std::string>{"log:ExecCommand createBookmarks"}) << payload;
  }
}

TEST(Dispatch, BookmarkListsAreFoundAsRecordsAreRead) {
  const nativehost::Host host;
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"Bookmarks":[{"title":"A"}]})", {"create:1", "op:A:0:"}},
      {R"({"BOOKMARKS":[{"title":"L"}],"Bookmarks":[{"title":"M"}]})", {"create:1", "op:L:0:"}},
      {R"({"Bookmarks":[{"title":"M"}],"bookmarks":[{"title":"E"}]})", {"create:1", "op:E:0:"}},
      {R"({"bookmarks":null,"other":[1]})", {"create:0"}},
      {R"({"bookmarks":[null,{"TITLE":"T","sortvalue":-1}]})", {"create:1", "op::0:", "op:T:-1:"}},
  };
  for (const auto& [payload, calls] : cases) {
    Recorder r;
    EXPECT_EQ(ExecCommand(request("createBookmarks", payload), host, r.services()).errorCode, protocol::Success)
        << payload;
    r.calls.erase(r.calls.begin());
    EXPECT_EQ(r.calls, calls) << payload;
  }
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
