// The command handlers as the program wires them: a run context over a
// scripted transport and a store in a temporary directory. Each row checks a
// command's result code, its payload, and the calls it made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "bookmarks/pagecache.hpp"
#include "commands/commands.hpp"
#include "common/base64.hpp"
#include "http/setcookie.hpp"
#include "icloud/session.hpp"
#include "protocol/errors.hpp"
#include "testutil.hpp"

namespace mf::commands {
namespace {

using ::testing::HasSubstr;
using testutil::ScriptedTransport;
using testutil::answer;

// Marks the event posts: exec() scripts an answer for this URL before a command runs, and calls()
// leaves requests to exactly this URL out of its list.
constexpr const char* kLogs = "https://logs.maker.localhost/api/logs";
constexpr const char* kDatabase = "https://p42-ckdatabasews.icloud.localhost";
constexpr const char* kChanges = "/changes/zone";
constexpr const char* kModify = "/records/modify";
constexpr const char* kDsid = "12345";

// 2024-01-01 12:00:00 UTC: 1,704,067,200 is midnight of that day, plus 43,200 s. The context and
// signIn() share this instant, so the cookie that expires in 2031 counts as live.
const Instant kNow = Instant::fromUnix(1'704'110'400, 0, 0);

// The account record as JSON, with dsid spliced in unescaped between the raw string pieces. The
// ckdatabasews URL must stay kDatabase, because createBookmarks is expected to post to that host.
std::string accountBody(const std::string& dsid = kDsid) {
  return R"({"dsInfo":{"dsid":")" + dsid + R"(","appleId":"me@example.com"},)"
         R"("webservices":{"ckdatabasews":{"url":")" + std::string(kDatabase) + R"("}}})";
}

RequestCommand request(const std::string& command, const std::string& payload = {}) {
  return RequestCommand{command, "1.0.0", payload};
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    // The cookie path names the same file that signIn() gives its session store, so the helper and
    // the handlers work on one cookie file.
    env_ = {{"MARKFERRY_LOG_URL", kLogs},
            {"MARKFERRY_IDENTITY_BASE_URL", "https://idmsa.apple.localhost"},
            {"MARKFERRY_SETUP_BASE_URL", "https://setup.icloud.localhost"},
            {"MARKFERRY_WEB_ORIGIN", "https://www.icloud.localhost"},
            {"MARKFERRY_COOKIES", (dir_.path() / "cookies.json").string()},
            {"MARKFERRY_UPDATE_PUBLIC_KEY", ""},
            {"MARKFERRY_PASSWORD_SIGN_IN", "1"}};
  }

  // Builds the run context on the first call and hands out the same one afterwards, so a test has
  // one context for all its commands. It borrows http_ and store_ by pointer, which is why tests
  // change those objects in place.
  app::RunContext& context() {
    if (!context_) {
      app::Dependencies deps;
      deps.clock = [] { return kNow; };
      deps.http = &http_;
      deps.store = &store_;
      // Waits return at once, so a handler that pauses between tries costs the test no real time.
      deps.sleep = [](std::chrono::milliseconds) {};
      context_ = std::make_unique<app::RunContext>(
          config::load([this](std::string_view name) -> std::optional<std::string> {
            // Settings are looked up in env_ alone, so variables of the machine running the tests
            // do not leak in. A name that is absent reads as unset, which is not the same as one
            // set to an empty string.
            auto it = env_.find(std::string(name));
            if (it == env_.end()) return std::nullopt;
            return it->second;
          }),
          std::move(deps));
    }
    return *context_;
  }

  // Scripts one 204 for the event post and then runs the command, in that order because the post
  // goes out during the run. Other answers a command needs must be scripted by the test
  // beforehand.
  ResponseCommand exec(const std::string& command, const std::string& payload = {}) {
    http_.answer(kLogs, answer(204, ""));
    return ExecCommand(request(command, payload), nativehost::Host{}, context().services());
  }

  // A signed-in session: the account record and a jar with the web cookies.
  void signIn(const std::string& dsid = kDsid) {
    // A second session store over the same store_ and cookie file as the context uses, so that
    // what is written here is there for the handlers.
    icloud::SessionStore session(store_, cookiejar::Options{cookiejar::builtinPublicSuffixList(), dir_.path() / "cookies.json", [] { return kNow; }});
    // The setters return an error that is false on success, hence ASSERT_FALSE. A failing ASSERT
    // leaves signIn() alone; the test that called it runs on.
    ASSERT_FALSE(session.SetAccountInfo(accountBody(dsid)));
    auto jar = session.NewJar();
    ASSERT_TRUE(jar);
    (*jar)->SetCookies(kDatabase,
                       {*http::parseSetCookie("X-APPLE-WEBAUTH-TOKEN=web; Domain=icloud.localhost; Path=/"),
                        *http::parseSetCookie("X-APPLE-WEBAUTH-PCS-Cloudkit=pcs; Domain=icloud.localhost; Path=/; "
                                              "Expires=Wed, 01 Jan 2031 00:00:00 GMT")});
    ASSERT_FALSE(session.SetAuthCookieJar(**jar));
  }

  // The URLs called, the event posts left out.
  std::vector<std::string> calls() const {
    // Each URL is cut at its first '?', so tests need not spell out query parameters. Without a
    // '?' find() gives npos and substr keeps the whole URL.
    std::vector<std::string> out;
    for (const auto& s : http_.sent) {
      if (s.url != kLogs) out.push_back(s.method + " " + s.url.substr(0, s.url.find('?')));
    }
    return out;
  }

  // The order of these members matters: they are destroyed in reverse, so context_ goes before the
  // transport and the store it points to, and the directory goes after the store made in it.
  testutil::TempDir dir_;
  store::Store store_ = testutil::makeStore(dir_.path());
  ScriptedTransport http_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<app::RunContext> context_;
};

TEST_F(CommandsTest, EveryCommandIsReportedFirstAndNamesAreCaseSensitive) {
  auto resp = exec("Login", R"({"login":"me","password":"pw"})");
  EXPECT_EQ(resp.errorCode, protocol::UnsupportedCommand);
  EXPECT_EQ(resp.command, "Login");
  // The name with a capital L is refused, yet its event post has gone out. The ASSERT also guards
  // the index into sent below.
  ASSERT_EQ(http_.sent.size(), 1u);
  EXPECT_EQ(http_.sent[0].url, kLogs);
  EXPECT_THAT(http_.sent[0].body, HasSubstr("ExecCommand Login"));

  // updateHost without the maker's key: the check is off and fetches nothing.
  EXPECT_EQ(exec("updateHost").errorCode, protocol::Success);
  EXPECT_THAT(http_.sent.back().body, HasSubstr("ExecCommand updateHost"));
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_FALSE(context().updateFailure());
}

TEST_F(CommandsTest, PayloadsThatCannotBeReadAreCode2BeforeAnyCall) {
  // One bad entry refuses the whole list: in the first createBookmarks row the number 1 sits
  // between two good entries, and neither A nor C is sent.
  const std::pair<const char*, const char*> cases[] = {
      {"login", ""}, {"login", "[]"}, {"login2FaCommand", R"({"code":1})"}, {"getBookmarks", R"({"syncToken":1})"},
      {"createBookmarks", R"({"bookmarks":[{"title":"A"},1,{"title":"C"}]})"},
      {"createBookmarks", R"({"bookmarks":[{"title":"A"},{"sortValue":"1"}]})"},
      {"createBookmarks", R"({"bookmarks":{"title":"A"}})"}, {"createBookmarks", R"({"bookmarks":[{"title":"A"}])"},
      {"createBookmarks", R"({"bookmarks":[{"title":"A"}]}])"}, {"createBookmarks", R"([{"title":"A"}])"},
      {"createBookmarks", ""},
  };
  // Signed in first, so that a missing session cannot be the reason a row is refused.
  signIn();
  for (const auto& [command, payload] : cases) {
    EXPECT_EQ(exec(command, payload).errorCode, protocol::WrongPayload) << command << " " << payload;
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_EQ(store_.ReadItem("change_id").error(), store::ErrNotFound);  // nothing was counted
}

TEST_F(CommandsTest, UserInfoIsTheStoredAccountsPublicPart) {
  EXPECT_EQ(exec("getUserInfo").errorCode, protocol::Unauthorized);
  signIn();
  auto resp = exec("getUserInfo", "garbage");  // the payload is not read
  EXPECT_EQ(resp.errorCode, protocol::Success);
  EXPECT_THAT(resp.payload, HasSubstr(R"("appleId":"me@example.com")"));
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(CommandsTest, BookmarkPageIsThePayloadAndAFailedFetchIsCode50) {
  signIn();
  http_.answer(kChanges, answer(200, R"({"zones":[{"zoneID":{"zoneName":"Bookmarks"},"moreComing":false,)"
                                     R"("syncToken":"T2","records":[]}]})"));
  auto resp = exec("getBookmarks", R"({"syncToken":"T1"})");
  EXPECT_EQ(resp.errorCode, protocol::Success);
  EXPECT_THAT(resp.payload, HasSubstr(R"("syncToken":"T2")"));

  // Asks with T2 rather than T1 again, so a page kept from the first fetch could not stand in for
  // the failed one.
  http_.answer(kChanges, answer(500, R"({"serverErrorCode":"INTERNAL_ERROR"})"));
  EXPECT_EQ(exec("getBookmarks", R"({"syncToken":"T2"})").errorCode, protocol::GeneralError);
}

// The entries reach CloudKit in list order, read with the key rules (exact
// key, then any case; the last of repeated keys); an empty list is one call
// with no operation.
TEST_F(CommandsTest, CreateBookmarksSendsTheEntriesInListOrder) {
  // Each row pairs a payload with the titles expected in the request. An exact "bookmarks" key
  // wins even when it comes second (E), and a null entry still becomes an operation, with an empty
  // title.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"bookmarks":[]})", {}},
      {R"({"bookmarks":[{"title":"A","sortValue":2,"url":"https://a.example/"},{"title":"B","sortValue":-1},)"
       R"({"title":"C"}]})",
       {"A", "B", "C"}},
      {R"({"BOOKMARKS":[{"title":"L"}],"Bookmarks":[{"title":"M"}]})", {"L"}},
      {R"({"Bookmarks":[{"title":"M"}],"bookmarks":[{"title":"E"}]})", {"E"}},
      {R"({"bookmarks":[null,{"TITLE":"T","sortvalue":-1}]})", {"", "T"}},
  };
  signIn();
  for (const auto& [payload, titles] : cases) {
    // Clears the requests and answers of the row before. The object is assigned to, not replaced,
    // so the context's pointer to http_ stays good.
    http_ = ScriptedTransport();
    std::string records;  // one record object per operation, as CloudKit answers
    for (size_t i = 0; i < titles.size(); ++i) records += std::string(i ? "," : "") + R"({"recordName":"r"})";
    http_.answer(kModify, answer(200, R"({"records":[)" + records + "]}"));
    auto resp = exec("createBookmarks", payload);
    EXPECT_EQ(resp.errorCode, protocol::Success) << payload;
    ASSERT_EQ(calls(), std::vector<std::string>{"POST " + std::string(kDatabase) +
                                                "/database/1/com.apple.SafariShared.WBSCloudBookmarksStore/"
                                                "production/private/records/modify"})
        << payload;
    // The last request is the modify call, since the event post went out before it.
    const auto body = json::parse(http_.sent.back().body);
    ASSERT_TRUE(body) << payload;
    std::vector<std::string> sent;
    for (const auto& op : (*body)["operations"]) {
      sent.push_back(op["record"]["fields"]["Title"]["value"].get<std::string>());
    }
    std::vector<std::string> expected;
    for (const auto& title : titles) expected.push_back(base64::encode(title));
    EXPECT_EQ(sent, expected) << payload;
  }
}

TEST_F(CommandsTest, ASignInDropsTheCachedPagesOfOtherAccounts) {
  // The page belongs to account 999, while the sign-in below is for 12345 (kDsid), so it counts as
  // another account's page and must be gone afterwards.
  ASSERT_FALSE(store_.SetCached("999", bookmarks::pageKey("999", "T"), "{}"));
  // A service before SRP: the sign-in page, no init, the password sign-in, the account.
  http_.answer("/appleauth/auth/signin", answer(200, ""));
  http_.answer("/appleauth/auth/signin/init", answer(404, ""));
  http_.answer("/appleauth/auth/signin", answer(200, "{}", {{"X-Apple-Session-Token", "session-token"}}));
  http_.answer("/setup/ws/1/accountLogin",
               answer(200, accountBody(),
                      {{"Set-Cookie", "X-APPLE-WEBAUTH-TOKEN=fresh; Domain=icloud.localhost; Path=/"}}));
  EXPECT_EQ(exec("login", R"({"login":"me@example.com","password":"pw"})").errorCode, protocol::Success);
  EXPECT_EQ(store_.ReadCached(bookmarks::pageKey("999", "T")).error(), store::ErrNotFound);
}

TEST(Responses, UnencodableResultIsCode50WithoutPayload) {
  json::Ordered bad;
  // JSON has no form for infinity, so encoding fails although the caller passed Success; the
  // result code is replaced and no partial payload is left.
  bad["x"] = std::numeric_limits<double>::infinity();
  auto resp = NewResponseCommand(request("getUserInfo"), protocol::Success, &bad);
  EXPECT_EQ(resp.errorCode, protocol::GeneralError);
  EXPECT_TRUE(resp.payload.empty());
}

}  // namespace
}  // namespace mf::commands
