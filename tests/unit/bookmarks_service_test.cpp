// The bookmark calls against a scripted transport: what each CloudKit call
// sends, how answers become results or errors, the page cache in the store,
// the one re-login, and the operations of new records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bookmarks/encoder.hpp"
#include "bookmarks/service.hpp"
#include "common/json.hpp"
#include "http/setcookie.hpp"
#include "protocol/errors.hpp"
#include "testutil.hpp"

namespace mf::bookmarks {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScriptedTransport;
using Answer = ScriptedTransport::Answer;

constexpr const char* kOrigin = "https://www.icloud.localhost";
constexpr const char* kDatabase = "https://p42-ckdatabasews.icloud.localhost";
constexpr const char* kChanges = "/changes/zone";
constexpr const char* kModify = "/records/modify";
constexpr const char* kSignIn = "/appleauth/auth/signin";
constexpr const char* kSignInInit = "/appleauth/auth/signin/init";
constexpr const char* kAccountLogin = "/setup/ws/1/accountLogin";
constexpr const char* kInitialKey = "bookmarks_page:bookmarks_initial_sync_token";

const Instant kNow = Instant::fromUnix(1'704'110'400, 0, 0);

std::string accountBody(const std::string& databaseUrl) {
  return R"({"dsInfo":{"dsid":"12345"},"webservices":{"ckdatabasews":{"url":")" + databaseUrl + R"("}}})";
}

// A page of `records` records whose titles are `titleBytes` long.
std::string pageBody(size_t records, bool moreComing, const std::string& token, size_t titleBytes = 8) {
  std::string out = R"({"zones":[{"zoneID":{"zoneName":"Bookmarks","ownerRecordName":"_o","zoneType":"REGULAR_CUSTOM_ZONE"},)";
  out += R"("moreComing":)" + std::string(moreComing ? "true" : "false") + R"(,"syncToken":")" + token +
         R"(","records":[)";
  for (size_t i = 0; i < records; ++i) {
    if (i > 0) out += ',';
    out += R"({"recordName":"R)" + std::to_string(i) + R"(","recordType":"BookmarkLeaf","fields":{"Title":{"value":")" +
           EncodeB64(std::string(titleBytes, 't')) + R"(","type":"ENCRYPTED_BYTES"}}})";
  }
  return out + "]}]}";
}

Answer answer(long status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer cloudKitError(long status, const std::string& code) {
  return answer(status, R"({"uuid":"u-1","serverErrorCode":")" + code + R"(","reason":"r"})");
}

// The result code of an error: 0 for none, -1 for one without a HostError.
int code(const Error& e) {
  if (!e) return 0;
  return protocol::hostErrorCode(e).value_or(-1);
}
template <class T>
int code(const Result<T>& r) {
  return r ? 0 : code(r.error());
}

class BookmarkServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signIn(std::string(kDatabase) + ":443");
    ASSERT_FALSE(session_.SetLoginInfo({"me@example.com", "pw"}));
  }

  static icloud::Endpoints endpoints() {
    return {{"MARKFERRY_IDENTITY_BASE_URL", "https://idmsa.apple.localhost", {}},
            {"MARKFERRY_SETUP_BASE_URL", "https://setup.icloud.localhost", {}},
            {"MARKFERRY_WEB_ORIGIN", kOrigin, {}},
            {"MARKFERRY_WIDGET_KEY", "0123456789abcdef0123456789abcdef", {}}};
  }

  // A signed-in session: the account record and a jar with the web cookie.
  void signIn(const std::string& databaseUrl) {
    ASSERT_FALSE(session_.SetAccountInfo(accountBody(databaseUrl)));
    auto jar = session_.NewJar();
    ASSERT_TRUE(jar);
    (*jar)->SetCookies(kDatabase, {*http::parseSetCookie("X-APPLE-WEBAUTH-TOKEN=web; Domain=icloud.localhost; Path=/")});
    ASSERT_FALSE(session_.SetAuthCookieJar(**jar));
  }

  // The answers of a sign-in that needs no second factor, by password (the
  // service offers no SRP exchange).
  void scriptReLogin() {
    http_.answer(kSignIn, answer(200, ""));  // the sign-in page
    http_.answer(kSignInInit, answer(404, ""));
    Answer signin = answer(200, "{}");
    signin.headers = {{"X-Apple-Session-Token", "session-token"}};
    http_.answer(kSignIn, signin);
    Answer account = answer(200, accountBody(kDatabase));
    account.headers = {{"Set-Cookie", "X-APPLE-WEBAUTH-TOKEN=fresh; Domain=icloud.localhost; Path=/"}};
    http_.answer(kAccountLogin, account);
  }

  BookmarkService service(size_t maxPageBytes = 1 << 20) {
    return BookmarkService(http_, store_, identity_, session_, login_, endpoints(), maxPageBytes);
  }

  std::vector<const ScriptedTransport::Sent*> sentTo(const std::string& path) const {
    std::vector<const ScriptedTransport::Sent*> out;
    for (const auto& s : http_.sent) {
      if (s.url.find(path) != std::string::npos) out.push_back(&s);
    }
    return out;
  }

  std::string stored(const std::string& key) { return store_.ReadItem(key).valueOr("<none>"); }

  testutil::TempDir dir_;
  store::Store store_ = testutil::makeStore(dir_.path());
  Clock clock_ = [] { return kNow; };
  ScriptedTransport http_;
  identity::Identity identity_{store_, clock_};
  // A service before SRP (init answers 404) that may be sent the password kept by an earlier version.
  icloud::AuthClient auth_{http_, endpoints(), clock_, /*passwordSignIn=*/true};
  icloud::SessionStore session_{store_, cookiejar::Options{nullptr, dir_.path() / "cookies", clock_}};
  icloud::LoginFlow login_{auth_, session_, identity_, clock_};
};

// -- reading -------------------------------------------------------------------

TEST_F(BookmarkServiceTest, FetchSendsTheZoneRequestAndCachesTheDecodedPage) {
  signIn(std::string(kDatabase) + ":443/x:443y");
  http_.answer(kChanges, answer(200, pageBody(1, false, "T1")));
  auto page = service().GetBookmarksMemo("");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_THAT(*page, HasSubstr(R"("TitleEnriched":{"value":"tttttttt","type":""})"));
  EXPECT_EQ(stored(kInitialKey), *page);

  ASSERT_EQ(http_.sent.size(), 1u);
  const auto& s = http_.sent[0];
  EXPECT_EQ(s.url, std::string(kDatabase) +
                       "/xy/database/1/com.apple.SafariShared.WBSCloudBookmarksStore/production/private/changes/zone"
                       "?clientId=" + identity_.GetClientId().valueOr("?") + "&dsid=12345");
  EXPECT_EQ(s.body, R"({"zones":[{"zoneID":{"zoneName":"Bookmarks","zoneType":"REGULAR_CUSTOM_ZONE"},"reverse":true}]})");
  EXPECT_EQ(s.header("Origin"), kOrigin);
  EXPECT_EQ(s.header("Content-Type"), "application/json");
  EXPECT_EQ(s.header("User-Agent"), icloud::BrowserUserAgent);
  EXPECT_EQ(s.headers.size(), 3u);
  EXPECT_EQ(s.cookies, "X-APPLE-WEBAUTH-TOKEN=web");
}

TEST(ZoneChangesRequest, NamesTheTokenAndTheLimitOnlyWhenGiven) {
  const std::string zone = R"({"zones":[{"zoneID":{"zoneName":"Bookmarks","zoneType":"REGULAR_CUSTOM_ZONE"},)";
  EXPECT_EQ(zoneChangesRequest(""), zone + R"("reverse":true}]})");
  EXPECT_EQ(zoneChangesRequest("a+b/c=<"), zone + R"("syncToken":"a+b/c=\u003c","reverse":true}]})");
  EXPECT_EQ(zoneChangesRequest("t", 37), zone + R"("syncToken":"t","reverse":true,"resultsLimit":37}]})");
}

TEST_F(BookmarkServiceTest, CacheAnswersPagesThatMorePagesFollowAndFetchesLastPagesAgain) {
  auto svc = service();
  // A page that more pages follow: from the store, without a request (and
  // without any session: none is needed).
  ASSERT_FALSE(store_.SetItem("bookmarks_page:T1", pageBody(1, true, "T2")));
  ASSERT_FALSE(store_.SetItem("account", ""));
  auto page = svc.GetBookmarksMemo("T1");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_THAT(*page, HasSubstr(R"("syncToken":"T2")"));
  EXPECT_TRUE(http_.sent.empty());

  // A page without zones is answered from the store too.
  ASSERT_FALSE(store_.SetItem("bookmarks_page:T9", R"({"zones":[]})"));
  EXPECT_EQ(svc.GetBookmarksMemo("T9").valueOr(""), R"({"zones":[]})");
  EXPECT_TRUE(http_.sent.empty());

  // A last page is fetched again; when that fails, the entry stays as it was.
  signIn(kDatabase);
  const std::string last = pageBody(1, false, "T3");
  ASSERT_FALSE(store_.SetItem("bookmarks_page:T2", last));
  http_.answer(kChanges, cloudKitError(503, "TRY_AGAIN_LATER"));
  EXPECT_EQ(code(svc.GetBookmarksMemo("T2")), -1);
  EXPECT_EQ(stored("bookmarks_page:T2"), last);
  http_.answer(kChanges, answer(200, pageBody(2, false, "T4")));
  EXPECT_THAT(svc.GetBookmarksMemo("T2").valueOr(""), HasSubstr(R"("syncToken":"T4")"));
  EXPECT_THAT(stored("bookmarks_page:T2"), HasSubstr(R"("syncToken":"T4")"));
  EXPECT_EQ(sentTo(kChanges).size(), 2u);

  // An entry that does not parse is an error, not a fetch.
  ASSERT_FALSE(store_.SetItem("bookmarks_page:T5", "not json"));
  EXPECT_EQ(code(svc.GetBookmarksMemo("T5")), -1);
  EXPECT_EQ(sentTo(kChanges).size(), 2u);

  // Pages as the service writes them (not CloudKit's form, as above) are
  // answered as they are stored, or fetched again when they are last pages.
  ASSERT_FALSE(store_.SetItem("bookmarks_page:T6", *page));
  EXPECT_EQ(svc.GetBookmarksMemo("T6").valueOr(""), *page);
  const std::string written = stored("bookmarks_page:T2");
  ASSERT_THAT(written, HasSubstr(R"("moreComing":false,"syncToken":"T4")"));
  http_.answer(kChanges, answer(200, pageBody(1, true, "T5")));
  EXPECT_THAT(svc.GetBookmarksMemo("T2").valueOr(""), HasSubstr(R"("moreComing":true,"syncToken":"T5")"));
  EXPECT_EQ(sentTo(kChanges).size(), 3u);
}

TEST_F(BookmarkServiceTest, ErrorAnswersAreErrorsAndNothingIsCached) {
  const std::vector<std::pair<Answer, std::string>> cases = {
      {cloudKitError(500, "INTERNAL_ERROR"), "answered 500 INTERNAL_ERROR"},
      {cloudKitError(503, "TRY_AGAIN_LATER"), "answered 503 TRY_AGAIN_LATER"},
      {cloudKitError(429, "THROTTLED"), "answered 429 THROTTLED"},
      {cloudKitError(400, "BAD_REQUEST\\n<x>"), "answered 400 BAD_REQUEST??x?"},
      {answer(502, "<html>bad gateway</html>"), "answered 502"},
      {answer(200, "<html>not json</html>"), "CloudKit changes/zone answer: json: invalid JSON"},
  };
  for (const auto& [a, words] : cases) {
    testutil::LogCapture log;
    http_.answer(kChanges, a);
    auto page = service().GetBookmarksMemo("");
    EXPECT_EQ(code(page), -1) << words;
    EXPECT_THAT(page ? "" : page.error().message(), HasSubstr(words));
    if (a.status != 200) {
      EXPECT_THAT(log.text(), HasSubstr(words));
    }
    EXPECT_EQ(stored(kInitialKey), "<none>") << words;
  }
  EXPECT_EQ(sentTo(kChanges).size(), cases.size());  // no retries
}

TEST_F(BookmarkServiceTest, RefusedSessionSignsInAgainOnceAndRetries) {
  for (long status : {401L, 421L}) {
    http_.sent.clear();
    http_.answer(kChanges, cloudKitError(status, "AUTHENTICATION_REQUIRED"));
    scriptReLogin();
    http_.answer(kChanges, answer(200, pageBody(1, false, "T1")));
    EXPECT_EQ(code(service().GetBookmarksMemo("")), 0) << status;
    ASSERT_EQ(sentTo(kChanges).size(), 2u);
    // The retry goes with the cookies of the new sign-in.
    EXPECT_EQ(sentTo(kChanges)[1]->cookies, "X-APPLE-WEBAUTH-TOKEN=fresh");
  }

  // Refused again after the new sign-in: 51, and no third call.
  http_.sent.clear();
  http_.answer(kChanges, cloudKitError(401, "AUTHENTICATION_FAILED"));
  scriptReLogin();
  http_.answer(kChanges, cloudKitError(401, "AUTHENTICATION_FAILED"));
  EXPECT_EQ(code(service().GetBookmarksMemo("t")), protocol::Unauthorized);
  EXPECT_EQ(sentTo(kChanges).size(), 2u);
  EXPECT_EQ(http_.unused(), 0u);
}

TEST_F(BookmarkServiceTest, WithoutSessionOrCredentialsTheAnswerIs51) {
  testutil::TempDir other;
  store::Store empty = testutil::makeStore(other.path());
  identity::Identity identity(empty, clock_);
  icloud::SessionStore session(empty, cookiejar::Options{nullptr, other.path() / "cookies", clock_});
  icloud::LoginFlow login(auth_, session, identity, clock_);
  BookmarkService svc(http_, empty, identity, session, login, endpoints(), 1 << 20);
  EXPECT_EQ(code(svc.GetBookmarksMemo("")), protocol::Unauthorized);
  EXPECT_EQ(code(svc.ApplyBookmarkOperations({})), protocol::Unauthorized);
  EXPECT_TRUE(http_.sent.empty());  // nothing to sign in with either
}

TEST_F(BookmarkServiceTest, SyncTokensCannotReachOtherStoreEntries) {
  const std::string account = stored("account");
  const std::string jar = stored("auth_cookie");
  for (const std::string token : {"account", "auth_cookie", "login_info", "device_id"}) {
    http_.answer(kChanges, answer(200, pageBody(1, false, token + "-next")));
    EXPECT_EQ(code(service().GetBookmarksMemo(token)), 0) << token;
    EXPECT_THAT(stored("bookmarks_page:" + token), HasSubstr(token + "-next"));
  }
  EXPECT_EQ(stored("account"), account);
  EXPECT_EQ(stored("auth_cookie"), jar);
  EXPECT_EQ(stored("device_id"), "<none>");
  EXPECT_EQ(stored("bookmarks_initial_sync_token"), "<none>");
}

TEST_F(BookmarkServiceTest, PagesTooLargeForTheBrowserAreFetchedAgainSmaller) {
  // Ten records of about 1.9 kB each, as written, fit only in part within 8 kB.
  const size_t budget = 8000;
  http_.answer(kChanges, answer(200, pageBody(10, false, "big", 150)));
  http_.answer(kChanges, answer(200, pageBody(3, true, "small", 150)));
  testutil::LogCapture log;
  auto page = service(budget).GetBookmarksMemo("T");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_LE(page->size(), budget);
  EXPECT_THAT(*page, HasSubstr(R"("moreComing":true,"syncToken":"small")"));
  EXPECT_EQ(stored("bookmarks_page:T"), *page);

  const auto calls = sentTo(kChanges);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0]->body, Not(HasSubstr("resultsLimit")));
  auto second = json::parse(calls[1]->body);
  ASSERT_TRUE(second);
  const int64_t limit = (*second)["zones"][0]["resultsLimit"].get<int64_t>();
  EXPECT_GE(limit, 2);
  EXPECT_LE(limit, 4);
  EXPECT_EQ((*second)["zones"][0]["syncToken"], "T");
  EXPECT_THAT(log.text(), Not(HasSubstr("tttt")));
}

TEST_F(BookmarkServiceTest, APageThatNeverFitsIsAnErrorAndIsNotCached) {
  const size_t budget = 8000;
  // One record alone too large.
  http_.answer(kChanges, answer(200, pageBody(1, false, "one", 8000)));
  testutil::LogCapture log;
  EXPECT_EQ(code(service(budget).GetBookmarksMemo("")), -1);
  EXPECT_THAT(log.text(), HasSubstr("record"));
  EXPECT_EQ(sentTo(kChanges).size(), 1u);

  // A service that keeps answering large pages: three requests, then an error.
  for (int i = 0; i < 3; ++i) http_.answer(kChanges, answer(200, pageBody(10, false, "big", 150)));
  EXPECT_EQ(code(service(budget).GetBookmarksMemo("")), -1);
  EXPECT_EQ(sentTo(kChanges).size(), 4u);
  EXPECT_EQ(stored(kInitialKey), "<none>");
}

// -- writing -------------------------------------------------------------------

// The keys of the fields of one operation, and the operation as JSON.
json::Value operation(BookmarkService& svc, const std::string& title, int64_t sortValue, const std::string& type,
                      const std::string& url = "") {
  auto op = svc.GetCreateBookmarkOperation(title, sortValue, "Parent", type, url);
  EXPECT_TRUE(op) << op.error().message();
  auto j = json::parse(op.valueOr("{}"));
  return j ? *j : json::Value();
}

std::vector<std::string> fieldKeys(BookmarkService& svc, const std::string& type) {
  auto op = svc.GetCreateBookmarkOperation("T", 0, "P", type, "");
  // The written order, as sent: read it back in insertion order.
  auto j = json::Ordered::parse(op.valueOr("{}"));
  std::vector<std::string> keys;
  for (auto it = j["record"]["fields"].begin(); it != j["record"]["fields"].end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(BookmarkServiceTest, OperationEntriesFollowTheRecordType) {
  auto svc = service();
  using V = std::vector<std::string>;
  EXPECT_EQ(fieldKeys(svc, "BookmarkLeaf"),
            (V{"TitleURLAndIdentityHash_generation", "ParentAndPosition_generation",
               "TitleURLAndIdentityHash_deviceIdentifier", "ParentAndPosition_deviceIdentifier", "Title",
               "ParentFolder", "Position", "URL"}));
  EXPECT_EQ(fieldKeys(svc, "BookmarkList"),
            (V{"ParentAndPosition_generation", "ParentAndPosition_deviceIdentifier", "Title", "ParentFolder",
               "Position", "TitleAndIdentityHash_generation", "TitleAndIdentityHash_deviceIdentifier"}));
  const V other{"ParentAndPosition_generation", "ParentAndPosition_deviceIdentifier", "Title", "ParentFolder",
                "Position"};
  for (const char* type : {"", "bookmarkleaf", "BookmarkFolder"}) EXPECT_EQ(fieldKeys(svc, type), other) << type;
}

TEST_F(BookmarkServiceTest, OperationValues) {
  auto svc = service();
  ASSERT_FALSE(store_.SetItem("change_id", "5"));
  const std::string device = identity_.GetDeviceId();
  const json::Value leaf = operation(svc, "abc", 7, "BookmarkLeaf");
  const json::Value list = operation(svc, "", -1, "BookmarkList");
  const json::Value next = operation(svc, "x", 0, "BookmarkList");

  EXPECT_EQ(leaf["operationType"], "create");
  EXPECT_EQ(leaf["record"]["recordType"], "BookmarkLeaf");
  EXPECT_EQ(leaf["record"]["deleted"], false);
  const auto& f = leaf["record"]["fields"];
  EXPECT_EQ(f["Title"], (json::Value{{"value", "YWJj"}, {"type", "ENCRYPTED_BYTES"}}));
  EXPECT_EQ(f["URL"], (json::Value{{"value", ""}, {"type", "ENCRYPTED_BYTES"}}));  // no URL: empty value
  EXPECT_EQ(f["ParentFolder"], (json::Value{{"value", {{"recordName", "Parent"}, {"action", "NONE"}}},
                                            {"type", "REFERENCE"}}));
  EXPECT_EQ(f["ParentAndPosition_generation"], (json::Value{{"value", 1}}));
  EXPECT_EQ(f["TitleURLAndIdentityHash_deviceIdentifier"], (json::Value{{"value", device}, {"type", "STRING"}}));
  EXPECT_EQ(f["Position"]["type"], "BYTES");
  EXPECT_EQ(DecodeB64ZlibHtml(f["Position"]["value"].get<std::string>()).valueOr(""),
            R"({"default":{"sortValues":[{"changeID":5,"sortValue":7,"deviceIdentifier":")" + device + R"("}]}})");

  EXPECT_TRUE(list["record"]["fields"]["Position"].is_null());  // sortValue -1: no position, no change number
  EXPECT_EQ(list["record"]["fields"]["Title"]["value"], "");
  EXPECT_THAT(DecodeB64ZlibHtml(next["record"]["fields"]["Position"]["value"].get<std::string>()).valueOr(""),
              HasSubstr(R"("changeID":6,"sortValue":0,)"));

  const std::regex lowerV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> names;
  for (const auto* op : {&leaf, &list, &next}) {
    const std::string name = (*op)["record"]["recordName"];
    EXPECT_TRUE(std::regex_match(name, lowerV4)) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(BookmarkServiceTest, NoOperationIsBuiltWithoutTheStoredIdentity) {
  // The identity's store cannot be opened (written under another key), while
  // the session's can: the old way sent an empty device identifier.
  store::Store unreadable = testutil::makeStore(dir_.path(), "another-key-0123");
  identity::Identity identity(unreadable, clock_);
  BookmarkService svc(http_, store_, identity, session_, login_, endpoints(), 1 << 20);
  for (int64_t sortValue : {0, -1}) {
    auto op = svc.GetCreateBookmarkOperation("T", sortValue, "P", "BookmarkLeaf", "https://a.example/");
    ASSERT_FALSE(op);
    EXPECT_THAT(op.error().message(), HasSubstr("device identifier"));
  }
  EXPECT_TRUE(http_.sent.empty());
}

TEST_F(BookmarkServiceTest, ModifySendsTheOperationsAsTheyAreWithItsOwnHeaders) {
  http_.answer(kModify, answer(200, R"({"records":[{"recordName":"a"},{"recordName":"b"}]})"));
  EXPECT_EQ(code(service().ApplyBookmarkOperations({R"({"op":1})", R"({"op":"\u003c2"})"})), 0);
  ASSERT_EQ(http_.sent.size(), 1u);
  const auto& s = http_.sent[0];
  EXPECT_EQ(s.url, std::string(kDatabase) + kContainerPath + "/records/modify?remapEnums=true&clientId=" +
                       identity_.GetClientId().valueOr("?") + "&dsid=12345");
  EXPECT_EQ(s.body, R"({"operations":[{"op":1},{"op":"\u003c2"}],"zoneID":{"zoneName":"Bookmarks"}})");
  EXPECT_EQ(s.header("Content-Type"), "text/plain;charset=UTF-8");
  EXPECT_EQ(s.header("Origin"), kOrigin);
  EXPECT_EQ(s.headers.size(), 2u);  // no User-Agent of its own
  EXPECT_EQ(modifyRequest({}), R"({"operations":[],"zoneID":{"zoneName":"Bookmarks"}})");
}

TEST_F(BookmarkServiceTest, RefusedWritesAreErrors) {
  const std::string title = EncodeB64("My secret title");
  const std::vector<std::tuple<Answer, int, std::string>> cases = {
      {answer(200, R"({"records":[{"recordName":"a"}]})"), 0, ""},
      {cloudKitError(500, "INTERNAL_ERROR"), -1, "answered 500 INTERNAL_ERROR"},
      {cloudKitError(503, "TRY_AGAIN_LATER"), -1, "answered 503 TRY_AGAIN_LATER"},
      {answer(200, R"({"records":[{"recordName":"a","fields":{"Title":{"value":")" + title +
                       R"("}}},{"recordName":"b","serverErrorCode":"QUOTA_EXCEEDED","reason":")" + title +
                       R"("},{"recordName":"c","serverErrorCode":"CONFLICT"}]})"),
       -1, "CloudKit refused 2 of 3 new records: QUOTA_EXCEEDED, CONFLICT"},
      {answer(200, "<html>ok</html>"), -1, "records/modify answer"},
      {answer(200, R"({"other":[]})"), -1, "no \"records\" list"},
  };
  for (const auto& [a, want, words] : cases) {
    testutil::LogCapture log;
    http_.answer(kModify, a);
    EXPECT_EQ(code(service().ApplyBookmarkOperations({"{}", "{}", "{}"})), want) << words;
    EXPECT_THAT(log.text(), HasSubstr(words));
    EXPECT_THAT(log.text(), Not(HasSubstr(title)));
  }
}

TEST_F(BookmarkServiceTest, ManyOperationsGoInCallsOfAtMost200InOrderUntilOneFails) {
  std::vector<std::string> ops;
  for (int i = 0; i < 450; ++i) ops.push_back(std::to_string(i));
  const std::string ok = R"({"records":[]})";
  for (int i = 0; i < 3; ++i) http_.answer(kModify, answer(200, ok));
  EXPECT_EQ(code(service().ApplyBookmarkOperations(ops)), 0);
  std::vector<std::pair<std::string, std::string>> firstAndLast;
  for (const auto* s : sentTo(kModify)) {
    auto body = json::parse(s->body);
    ASSERT_TRUE(body);
    const auto& list = (*body)["operations"];
    firstAndLast.emplace_back(list.front().dump(), list.back().dump());
  }
  EXPECT_EQ(firstAndLast,
            (std::vector<std::pair<std::string, std::string>>{{"0", "199"}, {"200", "399"}, {"400", "449"}}));

  http_.sent.clear();
  http_.answer(kModify, answer(200, ok));
  http_.answer(kModify, cloudKitError(500, "INTERNAL_ERROR"));
  http_.answer(kModify, answer(200, ok));
  EXPECT_EQ(code(service().ApplyBookmarkOperations(ops)), -1);
  EXPECT_EQ(sentTo(kModify).size(), 2u);
}

TEST_F(BookmarkServiceTest, RefusedSessionOnWriteSignsInAgainOnce) {
  http_.answer(kModify, cloudKitError(421, "AUTHENTICATION_REQUIRED"));
  scriptReLogin();
  http_.answer(kModify, answer(200, R"({"records":[]})"));
  EXPECT_EQ(code(service().ApplyBookmarkOperations({})), 0);
  EXPECT_EQ(sentTo(kModify).size(), 2u);

  http_.sent.clear();
  ASSERT_FALSE(store_.SetItem("login_info", "not json"));
  http_.answer(kModify, cloudKitError(401, "AUTHENTICATION_FAILED"));
  EXPECT_EQ(code(service().ApplyBookmarkOperations({})), protocol::Unauthorized);  // not ReLogin's 100
  EXPECT_EQ(http_.sent.size(), 1u);
}

}  // namespace
}  // namespace mf::bookmarks
