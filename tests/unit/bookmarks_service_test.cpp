// The bookmark calls against a scripted transport: what each CloudKit call
// sends, how answers become results or errors, the page cache in the store
// (one account's pages), pages made to fit, the one re-login, the waits
// CloudKit asks for, and the operations of new records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bookmarks/encoder.hpp"
#include "bookmarks/bookmarkservice.hpp"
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
using testutil::answer;

constexpr const char* kOrigin = "https://www.icloud.localhost";
constexpr const char* kDatabase = "https://p42-ckdatabasews.icloud.localhost";
constexpr const char* kChanges = "/changes/zone";
constexpr const char* kModify = "/records/modify";
constexpr const char* kSignIn = "/appleauth/auth/signin";
// kSignIn is a prefix of this path, so sentTo(kSignIn), which searches for a substring, would find
// these calls as well.
constexpr const char* kSignInInit = "/appleauth/auth/signin/init";
constexpr const char* kAccountLogin = "/setup/ws/1/accountLogin";
constexpr const char* kDsid = "12345";

// A fixed start for the test clock, so that cookie times and their order do not depend on when the
// tests run.
const Instant kNow = Instant::fromUnix(1'704'110'400, 0, 0);

std::string accountBody(const std::string& databaseUrl, const std::string& dsid = kDsid) {
  // Both values are put into the JSON as they are, without escaping, so they must hold no quotes
  // or backslashes.
  return R"({"dsInfo":{"dsid":")" + dsid + R"("},"webservices":{"ckdatabasews":{"url":")" + databaseUrl + R"("}}})";
}

// A page of `records` records whose titles are `titleBytes` long.
std::string pageBody(size_t records, bool moreComing, const std::string& token, size_t titleBytes = 8) {
  std::string out = R"({"zones":[{"zoneID":{"zoneName":"Bookmarks","ownerRecordName":"_o","zoneType":"REGULAR_CUSTOM_ZONE"},)";
  out += R"("moreComing":)" + std::string(moreComing ? "true" : "false") + R"(,"syncToken":")" + token +
         R"(","records":[)";
  for (size_t i = 0; i < records; ++i) {
    if (i > 0) out += ',';
    // Titles travel as base64, so they grow by a third in the answer: 300 letters become 400
    // characters and 18000 become 24000. The size tests count on this.
    out += R"({"recordName":"R)" + std::to_string(i) + R"(","recordType":"BookmarkLeaf","fields":{"Title":{"value":")" +
           EncodeB64(std::string(titleBytes, 't')) + R"(","type":"ENCRYPTED_BYTES"}}})";
  }
  return out + "]}]}";
}

Answer cloudKitError(long status, const std::string& code, const std::string& more = "") {
  // The text in more follows the reason directly, so it must start with a comma, as in
  // ,"retryAfter":3. The code is not escaped either, which lets a caller pass a JSON escape inside
  // it.
  return answer(status, R"({"uuid":"u-1","serverErrorCode":")" + code + R"(","reason":"r")" + more + "}");
}

// The result code of an error: 0 for none, -1 for one without a HostError.
int code(const Error& e) {
  if (!e) return 0;
  return protocol::hostErrorCode(e).value_or(-1);
}
template <class T>
int code(const Result<T>& r) {
  // Passes the error on to the overload above, so a Result and a plain Error give the same three
  // kinds of value: 0, a host code or -1.
  return r ? 0 : code(r.error());
}

// Joins a real store, identity, session and login flow to a scripted transport and a test clock,
// all in a temporary directory. SetUp leaves a signed-in session with credentials. A test then
// queues answers with http_.answer, calls a service, and looks at the result, at http_.sent, at
// the store and at slept_. An Error counts as true when it holds a failure, so ASSERT_FALSE around
// a call means that it succeeded.
class BookmarkServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signIn(std::string(kDatabase) + ":443");
    // The credentials are what a re-login works with; tests that need it to fail overwrite
    // login_info with text that does not parse.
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
    // Stores the jar with its cookie. Calls made after this send X-APPLE-WEBAUTH-TOKEN=web until
    // an answer or a new sign-in replaces it.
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
    // The value fresh differs from the web cookie of signIn, so a test can tell a call made after
    // the new sign-in from one made before it.
    account.headers = {{"Set-Cookie", "X-APPLE-WEBAUTH-TOKEN=fresh; Domain=icloud.localhost; Path=/"}};
    http_.answer(kAccountLogin, account);
  }

  // Builds a new service for each call over the same fixture members, as one command after another
  // would. What must last from one command to the next therefore has to go through the store, the
  // session or another member. The page limit defaults to 1 MiB, far above the pages of tests that
  // do not set it.
  BookmarkService service(size_t maxPageBytes = 1 << 20) {
    BookmarkOptions options;
    options.maxPageBytes = maxPageBytes;
    // The budget for all waits of one command together; the throttling cases are built around
    // these 10 seconds.
    options.maxWait = std::chrono::seconds(10);
    // Records each wait instead of sleeping, cut down to whole seconds, so 2000 ms is kept as 2.
    // The test clock does not move with it.
    options.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d.count() / 1000); };
    return BookmarkService(http_, store_, identity_, session_, login_, endpoints(), std::move(options));
  }

  // The pointers lead into http_.sent, so use them before it is cleared or grows, and ask again
  // after further calls. The path may stand anywhere in the URL, and the calls keep the order in
  // which they were sent.
  std::vector<const ScriptedTransport::Sent*> sentTo(const std::string& path) const {
    std::vector<const ScriptedTransport::Sent*> out;
    for (const auto& s : http_.sent) {
      if (s.url.find(path) != std::string::npos) out.push_back(&s);
    }
    return out;
  }

  std::string stored(const std::string& key) { return store_.ReadItem(key).valueOr("<none>"); }
  // The cached page of the account for the token.
  std::string page(const std::string& token, const std::string& dsid = kDsid) {
    // The key is built from the account and from the token the page was asked for with, not from
    // the syncToken inside the page.
    return store_.ReadCached(pageKey(dsid, token)).valueOr("<none>");
  }

  // Declared first because the store and the cookie jar below are made inside it: members are
  // built in this order and destroyed in reverse, so the directory outlives them.
  testutil::TempDir dir_;
  store::Store store_ = testutil::makeStore(dir_.path());
  // Time moves on a little with every reading, as between the answers of real calls.
  int64_t ticks_ = 0;
  // Each reading is one microsecond later than the one before: the first gives kNow, the second
  // kNow + 1000 ns, the third kNow + 2000 ns. No two readings are equal, so what is stamped later
  // also counts as later.
  Clock clock_ = [this] { return kNow.addNanos(1000 * ticks_++); };
  ScriptedTransport http_;
  identity::Identity identity_{store_, clock_};
  // A service before SRP (init answers 404) that may be sent the password kept by an earlier version.
  icloud::AuthClient auth_{http_, endpoints(), clock_, /*passwordSignIn=*/true};
  icloud::SessionStore session_{store_, cookiejar::Options{cookiejar::builtinPublicSuffixList(), dir_.path() / "cookies", clock_}};
  icloud::LoginFlow login_{auth_, session_, identity_, clock_};
  std::vector<int64_t> slept_;  // the waits, in seconds
};

// -- reading -------------------------------------------------------------------

TEST_F(BookmarkServiceTest, FetchSendsTheZoneRequestAndCachesTheDecodedPage) {
  // Each ":443" is taken out of the database address, even in the middle of the path: "/x:443y"
  // becomes the "/xy" that the URL below starts its path with.
  signIn(std::string(kDatabase) + ":443/x:443y");
  http_.answer(kChanges, answer(200, pageBody(1, false, "T1")));
  auto got = service().GetBookmarksMemo("");
  ASSERT_TRUE(got) << got.error().message();
  // The answer carried the title only as base64. The service adds TitleEnriched with the decoded
  // text, and this is also the form it puts into the cache.
  EXPECT_THAT(*got, HasSubstr(R"("TitleEnriched":{"value":"tttttttt","type":""})"));
  EXPECT_EQ(page(""), *got);
  // An empty token is replaced by a fixed name in the key, so the first page has an entry of its
  // own like the pages after it.
  EXPECT_EQ(pageKey(kDsid, ""), "bookmarks_page:5:12345:bookmarks_initial_sync_token");

  ASSERT_EQ(http_.sent.size(), 1u);
  const auto& s = http_.sent[0];
  EXPECT_EQ(s.url, std::string(kDatabase) +
                       "/xy/database/1/com.apple.SafariShared.WBSCloudBookmarksStore/production/private/changes/zone"
                       "?clientId=" + identity_.GetClientId().valueOr("?") + "&dsid=12345");
  // The first request names no syncToken at all rather than an empty one, and no resultsLimit.
  EXPECT_EQ(s.body, R"({"zones":[{"zoneID":{"zoneName":"Bookmarks","zoneType":"REGULAR_CUSTOM_ZONE"},"reverse":true}]})");
  EXPECT_EQ(s.header("Origin"), kOrigin);
  EXPECT_EQ(s.header("Content-Type"), "application/json");
  EXPECT_EQ(s.header("User-Agent"), icloud::BrowserUserAgent);
  // The three headers checked above are all there are; the cookies are passed beside the headers
  // and not as one of them.
  EXPECT_EQ(s.headers.size(), 3u);
  EXPECT_EQ(s.cookies, "X-APPLE-WEBAUTH-TOKEN=web");
}

TEST(ZoneChangesRequest, NamesTheTokenAndTheLimitOnlyWhenGiven) {
  const std::string zone = R"({"zones":[{"zoneID":{"zoneName":"Bookmarks","zoneType":"REGULAR_CUSTOM_ZONE"},)";
  EXPECT_EQ(zoneChangesRequest(""), zone + R"("reverse":true}]})");
  EXPECT_EQ(zoneChangesRequest("a+b/c=<"), zone + R"("syncToken":"a+b/c=\u003c","reverse":true}]})");
  EXPECT_EQ(zoneChangesRequest("t", 37), zone + R"("syncToken":"t","reverse":true,"resultsLimit":37}]})");
}

// The rule under test is that a cached page is answered from the store only when it parses, has
// zones and says moreComing is true. A last page is fetched each time, since more may have been
// added behind it. The request counts of 2, 2, 3 and 6 show at each stage whether the network was
// used.
TEST_F(BookmarkServiceTest, CacheAnswersPagesThatMorePagesFollowAndFetchesLastPagesAgain) {
  auto svc = service();
  // A page that more pages follow: from the store, without a request (and
  // without a live session: none is needed).
  ASSERT_FALSE(store_.SetCached(kDsid, pageKey(kDsid, "T1"), pageBody(1, true, "T2")));
  // With the cookie jar emptied there is no session to send a request with, so an answer can only
  // have come from the store.
  ASSERT_FALSE(store_.SetItem("auth_cookie", ""));
  auto first = svc.GetBookmarksMemo("T1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(*first, HasSubstr(R"("syncToken":"T2")"));
  EXPECT_TRUE(http_.sent.empty());

  // A last page is fetched again; when that fails, the entry stays as it was.
  signIn(kDatabase);
  const std::string last = pageBody(1, false, "T3");
  ASSERT_FALSE(store_.SetCached(kDsid, pageKey(kDsid, "T2"), last));
  http_.answer(kChanges, cloudKitError(500, "INTERNAL_ERROR"));
  EXPECT_EQ(code(svc.GetBookmarksMemo("T2")), -1);
  // The old entry is replaced only after a good answer, so a failed fetch loses nothing.
  EXPECT_EQ(page("T2"), last);
  http_.answer(kChanges, answer(200, pageBody(2, false, "T4")));
  EXPECT_THAT(svc.GetBookmarksMemo("T2").valueOr(""), HasSubstr(R"("syncToken":"T4")"));
  // The new page is kept under T2, the token it was asked for with, although its own syncToken is
  // now T4.
  EXPECT_THAT(page("T2"), HasSubstr(R"("syncToken":"T4")"));
  EXPECT_EQ(sentTo(kChanges).size(), 2u);

  // An entry that does not parse is an error, not a fetch.
  ASSERT_FALSE(store_.SetCached(kDsid, pageKey(kDsid, "T5"), "not json"));
  // Damaged text under a page key is reported as an error. The request count below stays at 2, so
  // it does not fall through to a fetch as a page without zones does.
  EXPECT_EQ(code(svc.GetBookmarksMemo("T5")), -1);
  EXPECT_EQ(sentTo(kChanges).size(), 2u);

  // Pages as the service writes them (not CloudKit's form, as above) are
  // answered as they are stored, or fetched again when they are last pages.
  ASSERT_FALSE(store_.SetCached(kDsid, pageKey(kDsid, "T6"), *first));
  EXPECT_EQ(svc.GetBookmarksMemo("T6").valueOr(""), *first);
  // The entry for T2 is now in the service's own form and still says it is the last page, so the
  // call below must fetch it in spite of the cache.
  ASSERT_THAT(page("T2"), HasSubstr(R"("moreComing":false,"syncToken":"T4")"));
  http_.answer(kChanges, answer(200, pageBody(1, true, "T5")));
  EXPECT_THAT(svc.GetBookmarksMemo("T2").valueOr(""), HasSubstr(R"("moreComing":true,"syncToken":"T5")"));
  EXPECT_EQ(sentTo(kChanges).size(), 3u);

  // A page without zones (as an older host kept them) is no page: fetched again.
  for (const char* empty : {R"({"zones":[]})", R"({"zones":null})", "{}"}) {
    // Written anew in each pass, because the fetch of the pass before has stored a good page that
    // more pages follow, which would be answered without a request.
    ASSERT_FALSE(store_.SetCached(kDsid, pageKey(kDsid, "T9"), empty));
    http_.answer(kChanges, answer(200, pageBody(1, true, "T10")));
    EXPECT_THAT(svc.GetBookmarksMemo("T9").valueOr(""), HasSubstr(R"("syncToken":"T10")")) << empty;
  }
  EXPECT_EQ(sentTo(kChanges).size(), 6u);
}

// An answer can fail at four levels, and each must end the command without touching the cache: the
// HTTP status, the body as JSON, the top-level or zone error, and a single record inside an
// otherwise good zone. Status 200 alone therefore proves nothing.
TEST_F(BookmarkServiceTest, ErrorAnswersAreErrorsAndNothingIsCached) {
  const std::string zone = R"({"zones":[{"zoneID":{"zoneName":"Bookmarks"},)";
  const std::vector<std::pair<Answer, std::string>> cases = {
      {cloudKitError(500, "INTERNAL_ERROR"), "answered 500 INTERNAL_ERROR"},
      {cloudKitError(503, "TRY_AGAIN_LATER"), "answered 503 TRY_AGAIN_LATER"},  // no wait named
      {cloudKitError(429, "THROTTLED"), "answered 429 THROTTLED"},
      {cloudKitError(400, "BAD_REQUEST\\n<x>"), "answered 400 BAD_REQUEST??x?"},
      {answer(502, "<html>bad gateway</html>"), "answered 502"},
      {answer(200, "<html>not json</html>"), "CloudKit changes/zone answer: json: invalid JSON"},
      {answer(200, "{}"), "answered without a zone"},
      {answer(200, R"({"zones":[]})"), "answered without a zone"},
      {answer(200, R"({"uuid":"u","serverErrorCode":"INTERNAL_ERROR"})"), "answered 200 INTERNAL_ERROR"},
      {answer(200, zone + R"("serverErrorCode":"ZONE_NOT_FOUND","reason":"Zone \"Bookmarks\" not found"}]})"),
       "a zone of the answer is an error ZONE_NOT_FOUND"},
      {answer(200, zone + R"("moreComing":false,"syncToken":"S","records":[{"recordName":"R1"},)"
                          R"({"recordName":"R2","serverErrorCode":"NOT_FOUND","reason":"gone"}]}]})"),
       "a record of the answer is an error NOT_FOUND"},
  };
  for (const auto& [a, words] : cases) {
    // A new capture for each case, so that words logged for an earlier case cannot satisfy this
    // one.
    testutil::LogCapture log;
    http_.answer(kChanges, a);
    auto got = service().GetBookmarksMemo("");
    EXPECT_EQ(code(got), -1) << words;
    EXPECT_THAT(got ? "" : got.error().message(), HasSubstr(words));
    // Answers with an error status or an error dictionary must also appear in the log. A 200 that
    // is merely malformed is checked through the returned message alone.
    if (a.status != 200 || a.body.find("serverErrorCode") != std::string::npos) {
      EXPECT_THAT(log.text(), HasSubstr(words));
    }
    EXPECT_EQ(page(""), "<none>") << words;
  }
  EXPECT_EQ(sentTo(kChanges).size(), cases.size());  // no retries
  EXPECT_TRUE(slept_.empty());
}

TEST_F(BookmarkServiceTest, ErrorDictionariesAreLoggedBoundedAndEscaped) {
  testutil::LogCapture log;
  // The reason, as JSON text: a line break, quotes, then 500 letters.
  const std::string reason = R"(line\nbreak \"quoted\" )" + std::string(500, 'r');
  http_.answer(kChanges, answer(200, R"({"zones":[{"serverErrorCode":"ACCESS_DENIED","reason":")" + reason + R"("}]})"));
  EXPECT_EQ(code(service().GetBookmarksMemo("")), -1);
  // The reason is logged in escaped form: its line break appears as \n and its quotes with
  // backslashes, so a reason cannot start a log line of its own.
  EXPECT_THAT(log.text(), HasSubstr(R"(ACCESS_DENIED, reason "line\nbreak \"quoted\" rrr)"));
  // Of the 500 letters, at most 180 in a row may reach the log, so the length of an answer does
  // not set the length of the log.
  EXPECT_THAT(log.text(), Not(HasSubstr(std::string(181, 'r'))));
  EXPECT_THAT(log.text(), HasSubstr("iCloud data on the web is turned off for this account"));
  EXPECT_EQ(page(""), "<none>");
}

// A refused session can show as status 401, as 421, or as an error of the zone inside a 200
// answer. Each of them must lead to one sign-in and one repeat of the same call.
TEST_F(BookmarkServiceTest, RefusedSessionSignsInAgainOnceAndRetries) {
  const std::string zoneAuth =
      R"({"zones":[{"zoneID":{"zoneName":"Bookmarks"},"serverErrorCode":"AUTHENTICATION_REQUIRED","reason":"r"}]})";
  for (const Answer& refused : {cloudKitError(401, "AUTHENTICATION_FAILED"), cloudKitError(421, "AUTHENTICATION_REQUIRED"),
                                answer(200, zoneAuth)}) {
    // Starts the record afresh, so that index 1 below is the retry of this pass.
    http_.sent.clear();
    http_.answer(kChanges, refused);
    scriptReLogin();
    http_.answer(kChanges, answer(200, pageBody(1, false, "T1")));
    EXPECT_EQ(code(service().GetBookmarksMemo("")), 0) << refused.status;
    ASSERT_EQ(sentTo(kChanges).size(), 2u);
    // The retry goes with the cookies of the new sign-in.
    EXPECT_EQ(sentTo(kChanges)[1]->cookies, "X-APPLE-WEBAUTH-TOKEN=fresh");
  }

  // Refused again after the new sign-in: 51, and no third call.
  http_.sent.clear();
  http_.answer(kChanges, cloudKitError(401, "AUTHENTICATION_FAILED"));
  scriptReLogin();
  http_.answer(kChanges, cloudKitError(401, "AUTHENTICATION_FAILED"));
  // The new sign-in succeeded and the call was refused all the same, so the host is told that the
  // session is not authorized instead of trying a third time.
  EXPECT_EQ(code(service().GetBookmarksMemo("t")), protocol::Unauthorized);
  EXPECT_EQ(sentTo(kChanges).size(), 2u);
  // The whole scripted sign-in was used up, so the second refusal did come after a real re-login.
  EXPECT_EQ(http_.unused(), 0u);
}

TEST_F(BookmarkServiceTest, WithoutSessionOrCredentialsTheAnswerIs51) {
  // A second, empty store, with no account record, no cookies and no credentials, unlike the store
  // that SetUp fills.
  testutil::TempDir other;
  store::Store empty = testutil::makeStore(other.path());
  identity::Identity identity(empty, clock_);
  icloud::SessionStore session(empty, cookiejar::Options{cookiejar::builtinPublicSuffixList(), other.path() / "cookies", clock_});
  icloud::LoginFlow login(auth_, session, identity, clock_);
  BookmarkService svc(http_, empty, identity, session, login, endpoints(), BookmarkOptions{1 << 20, std::chrono::seconds(10), {}});
  EXPECT_EQ(code(svc.GetBookmarksMemo("")), protocol::Unauthorized);
  EXPECT_EQ(code(svc.CreateBookmarks(0, [](const auto&) { return Error(); })), protocol::Unauthorized);
  EXPECT_TRUE(http_.sent.empty());  // nothing to sign in with either
  // The session is checked before change numbers are taken: a write that cannot be sent leaves the
  // counter uncreated.
  EXPECT_EQ(empty.ReadItem("change_id").valueOr("<none>"), "<none>");
}

// A sync token becomes part of a cache key, and here tokens take the names of the store's own
// entries. Pages must land in the cache under pageKey, while the entries of the same name stay
// unchanged or missing.
TEST_F(BookmarkServiceTest, SyncTokensCannotReachOtherStoreEntries) {
  const std::string account = stored("account");
  const std::string jar = stored("auth_cookie");
  for (const std::string token : {"account", "auth_cookie", "login_info", "device_id", "5:12345:x"}) {
    http_.answer(kChanges, answer(200, pageBody(1, false, token + "-next")));
    EXPECT_EQ(code(service().GetBookmarksMemo(token)), 0) << token;
    EXPECT_THAT(page(token), HasSubstr(token + "-next"));
  }
  EXPECT_EQ(stored("account"), account);
  EXPECT_EQ(stored("auth_cookie"), jar);
  EXPECT_EQ(stored("device_id"), "<none>");
  EXPECT_EQ(stored("bookmarks_initial_sync_token"), "<none>");
}

// The cache holds the pages of one account at a time. They are dropped in two ways, by caching a
// page of another account or by an explicit call, and both are checked here.
TEST_F(BookmarkServiceTest, PagesBelongToOneAccount) {
  // One service is kept through both account changes, so it has to look up the account in the
  // session for each command and cannot hold on to the first one.
  auto svc = service();
  // Account 12345 keeps two pages.
  http_.answer(kChanges, answer(200, pageBody(1, true, "A2")));
  http_.answer(kChanges, answer(200, pageBody(1, true, "A3")));
  ASSERT_EQ(code(svc.GetBookmarksMemo("")), 0);
  ASSERT_EQ(code(svc.GetBookmarksMemo("A2")), 0);

  // Another account signed in: its first page is its own, fetched.
  ASSERT_FALSE(session_.SetAccountInfo(accountBody(kDatabase, "54321")));
  http_.answer(kChanges, answer(200, pageBody(1, true, "B2")));
  // The first account also has a page for the empty token, one that more pages follow. Had the key
  // not held the dsid, that page would have been answered here without a request.
  EXPECT_THAT(svc.GetBookmarksMemo("").valueOr(""), HasSubstr(R"("syncToken":"B2")"));
  ASSERT_EQ(sentTo(kChanges).size(), 3u);
  EXPECT_NE(sentTo(kChanges)[2]->url.find("dsid=54321"), std::string::npos);
  // Caching it dropped the other account's pages.
  EXPECT_EQ(page("", kDsid), "<none>");
  EXPECT_EQ(page("A2", kDsid), "<none>");
  EXPECT_THAT(page("", "54321"), HasSubstr(R"("syncToken":"B2")"));

  // A sign-in drops them too, before any page is cached.
  ASSERT_FALSE(session_.SetAccountInfo(accountBody(kDatabase, kDsid)));
  // Drops the pages of every account but the one now in the session, so the entries of 54321 go
  // and no request is made.
  EXPECT_FALSE(svc.DropOtherAccountsPages());
  EXPECT_EQ(page("", "54321"), "<none>");
  EXPECT_FALSE(svc.DropOtherAccountsPages());  // nothing left to drop
  http_.answer(kChanges, answer(200, pageBody(1, true, "A2")));
  EXPECT_THAT(svc.GetBookmarksMemo("").valueOr(""), HasSubstr(R"("syncToken":"A2")"));
  // Account 12345 is back, but its first page went when 54321 cached its own, so a fourth request
  // is needed.
  EXPECT_EQ(sentTo(kChanges).size(), 4u);
}

// The size of CloudKit's answer as the service writes it for the extension.
size_t writtenSize(const std::string& answer) {
  auto page = readBookmarks(answer);
  EXPECT_TRUE(page);
  // The limit applies to the text sent to the extension, which holds the decoded titles as well.
  // Without this step the size would come out too small and the limit tests would miss their
  // boundary.
  EnrichRecords(*page);
  return writeBookmarks(*page).size();
}

TEST_F(BookmarkServiceTest, APageExactlyAtTheLimitIsAnsweredAndOneByteOverIsAskedForAgainSmaller) {
  const std::string three = pageBody(3, true, "N", 300);
  const size_t limit = writtenSize(three);
  http_.answer(kChanges, answer(200, three));
  auto at = service(limit).GetBookmarksMemo("T");
  ASSERT_TRUE(at) << at.error().message();
  // The limit is inclusive: a page of exactly that many bytes goes out, and no second request is
  // made.
  EXPECT_EQ(at->size(), limit);
  EXPECT_EQ(sentTo(kChanges).size(), 1u);

  http_.answer(kChanges, answer(200, three));
  http_.answer(kChanges, answer(200, pageBody(2, true, "M", 300)));
  // One byte less, and the same three records are too many. The service asks again for the two
  // that fit, under the token U, for which nothing is cached yet.
  auto over = service(limit - 1).GetBookmarksMemo("U");
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_THAT(*over, HasSubstr(R"("syncToken":"M")"));
  // One call for T and two for U, so index 2 is the smaller request.
  ASSERT_EQ(sentTo(kChanges).size(), 3u);
  EXPECT_THAT(sentTo(kChanges)[2]->body, HasSubstr(R"("resultsLimit":2)"));
}

TEST_F(BookmarkServiceTest, ACachedPageOverTheLimitIsFetchedAgain) {
  // Each title of 2000 letters takes 2668 characters as base64, so three of them need 8004 bytes,
  // more than the limit of 6000 used below. The page says that more pages follow, so its size is
  // the only thing that keeps it from being answered out of the cache.
  const std::string big = pageBody(3, true, "N", 2000);
  ASSERT_FALSE(store_.SetCached(kDsid, pageKey(kDsid, "T"), big));
  http_.answer(kChanges, answer(200, pageBody(1, true, "N2")));
  auto got = service(6000).GetBookmarksMemo("T");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, HasSubstr(R"("syncToken":"N2")"));
  EXPECT_EQ(sentTo(kChanges).size(), 1u);
  // With room for it, the same cached page is answered as it is.
  ASSERT_FALSE(store_.SetCached(kDsid, pageKey(kDsid, "T"), big));
  // The entry was written again just above because the fetch had replaced it with the smaller
  // page. The request count stays at 1.
  EXPECT_THAT(service(1 << 20).GetBookmarksMemo("T").valueOr(""), HasSubstr(R"("syncToken":"N")"));
  EXPECT_EQ(sentTo(kChanges).size(), 1u);
}

TEST_F(BookmarkServiceTest, AnUnevenPageIsCutAtTheFirstRecordThatDoesNotFit) {
  // A large first record, then small ones: the page is asked for again with
  // the records that fit, the large one alone, and then the rest.
  const size_t budget = 8000;
  std::string uneven = pageBody(10, true, "all", 8);
  const std::string firstTitle = EncodeB64(std::string(8, 't'));
  // Replaces only the first match, the title of R0. Its 2400 letters take 3200 bytes as base64 and
  // 2400 more once decoded, 5600 of the 8000 allowed before any other field is counted.
  uneven.replace(uneven.find(firstTitle), firstTitle.size(), EncodeB64(std::string(2400, 't')));
  http_.answer(kChanges, answer(200, uneven));
  std::string one = pageBody(1, true, "one", 2400);
  http_.answer(kChanges, answer(200, one));
  testutil::LogCapture log;
  auto got = service(budget).GetBookmarksMemo("T");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, HasSubstr(R"("syncToken":"one")"));
  EXPECT_LE(got->size(), budget);
  const auto calls = sentTo(kChanges);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0]->body, Not(HasSubstr("resultsLimit")));
  // The second call repeats the token T, so it starts at the same place in the zone, and limits
  // the answer to the one record that fits.
  EXPECT_THAT(calls[1]->body, HasSubstr(R"("syncToken":"T","reverse":true,"resultsLimit":1})"));
  // The entry for T is the small page that was answered, not the large one that came first.
  EXPECT_EQ(page("T"), *got);
  // What the log says about a page that is too large must not include titles, and these are made
  // of the letter t alone.
  EXPECT_THAT(log.text(), Not(HasSubstr("tttt")));

  // A service that answers more records than asked for: an error, not a loop.
  http_.answer(kChanges, answer(200, pageBody(10, false, "big", 150)));
  http_.answer(kChanges, answer(200, pageBody(10, false, "big", 150)));
  // The second answer ignores the limit it was asked to keep. The service gives up after that one
  // repeat, so a service that never honours resultsLimit cannot keep it asking.
  EXPECT_EQ(code(service(budget).GetBookmarksMemo("")), -1);
  EXPECT_EQ(sentTo(kChanges).size(), 4u);
  EXPECT_EQ(page(""), "<none>");
}

TEST_F(BookmarkServiceTest, ARecordTooLargeAloneGoesOutWithItsLargeFieldsEmpty) {
  const size_t budget = 8000;
  // The title alone is about three budgets long, as sent and decoded.
  http_.answer(kChanges, answer(200, pageBody(1, false, "one", 18000)));
  testutil::LogCapture log;
  auto got = service(budget).GetBookmarksMemo("");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LE(got->size(), budget);
  // The value is emptied but the field and its type stay, so the record keeps its form; the
  // decoded copy checked below is emptied in the same way.
  EXPECT_THAT(*got, HasSubstr(R"("Title":{"value":"","type":"ENCRYPTED_BYTES"})"));
  EXPECT_THAT(*got, HasSubstr(R"("TitleEnriched":{"value":"","type":""})"));
  EXPECT_THAT(*got, HasSubstr(R"("recordName":"R0")"));
  EXPECT_THAT(*got, HasSubstr(R"("syncToken":"one")"));  // the sync goes on after it
  EXPECT_THAT(log.text(), HasSubstr(R"(bookmark record "R0")"));
  // The log names the record and the fields that were emptied, as this is the only sign that
  // something was left out.
  EXPECT_THAT(log.text(), HasSubstr("without the values of Title, TitleEnriched"));
  // A single record cannot be divided by a lower resultsLimit, so the page is cut down in place
  // without another call.
  EXPECT_EQ(sentTo(kChanges).size(), 1u);
}

// -- waiting -------------------------------------------------------------------

TEST_F(BookmarkServiceTest, ThrottledAnswersAreWaitedForWithinTheCommandsBudget) {
  // A zone can ask for a wait inside an answer with status 200; this counts just like a 429 or 503
  // that names a wait.
  const std::string zoneThrottled = R"({"zones":[{"serverErrorCode":"RETRY_LATER","reason":"r","retryAfter":2}]})";
  Answer header = cloudKitError(503, "TRY_AGAIN_LATER");
  header.headers = {{"Retry-After", "4"}};
  // Both name a wait: the body's counts.
  Answer both = cloudKitError(503, "TRY_AGAIN_LATER", R"(,"retryAfter":2)");
  // The header says 7 and the body 2. The expected wait of 2 below shows which one is used.
  both.headers = {{"Retry-After", "7"}};
  struct Case {
    std::vector<Answer> answers;  // before the page
    int want;                     // the result code, -1 for 50
    std::vector<int64_t> slept;
  };
  // The budget counts the waits of a command together. 6 and 4 make exactly 10 and are both waited
  // for. 6 and 5 would make 11, so the first is waited for and the command gives up at the second.
  // A single wait of 11 is refused before any sleep.
  const std::vector<Case> cases = {
      {{cloudKitError(429, "THROTTLED", R"(,"retryAfter":3)")}, 0, {3}},
      {{header}, 0, {4}},
      {{both}, 0, {2}},
      {{answer(200, zoneThrottled)}, 0, {2}},
      {{answer(200, R"({"serverErrorCode":"THROTTLED","retryAfter":1})")}, 0, {1}},
      {{cloudKitError(429, "THROTTLED", R"(,"retryAfter":6)"), cloudKitError(503, "TRY_AGAIN_LATER", R"(,"retryAfter":4)")},
       0, {6, 4}},
      // Past the budget of 10 s: at once, without waiting.
      {{cloudKitError(429, "THROTTLED", R"(,"retryAfter":11)")}, -1, {}},
      {{cloudKitError(429, "THROTTLED", R"(,"retryAfter":6)"), cloudKitError(429, "THROTTLED", R"(,"retryAfter":5)")},
       -1, {6}},
      // No wait named: at once.
      {{cloudKitError(429, "THROTTLED")}, -1, {}},
      {{answer(503, "")}, -1, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string token = "t" + std::to_string(i);
    http_.sent.clear();
    slept_.clear();
    for (const auto& a : c.answers) http_.answer(kChanges, a);
    // A page is queued only where the command should get that far. In the other cases the check
    // for unused answers would otherwise fail.
    if (c.want == 0) http_.answer(kChanges, answer(200, pageBody(1, false, "T1")));
    testutil::LogCapture log;
    EXPECT_EQ(code(service().GetBookmarksMemo(token)), c.want) << c.answers[0].body;
    EXPECT_EQ(slept_, c.slept) << c.answers[0].body;
    EXPECT_EQ(http_.unused(), 0u) << c.answers[0].body;
    // Every call asked for the same page.
    for (const auto* s : sentTo(kChanges)) EXPECT_EQ(s->body, sentTo(kChanges)[0]->body);
    if (c.want != 0) {
      EXPECT_EQ(page(token), "<none>");
      EXPECT_THAT(log.text(), HasSubstr("giving up"));
    }
  }
}

TEST_F(BookmarkServiceTest, AMalformedWaitSettingFailsOnlyWhenCloudKitAsksForAWait) {
  // maxWait can hold an error instead of a duration. The service carries it along and looks at it
  // only when a wait is asked for, so a bad setting does not stop commands that never need to
  // wait.
  BookmarkOptions options{1 << 20, Error::make("setting MARKFERRY_CLOUDKIT_MAX_WAIT is malformed"), {}};
  BookmarkService svc(http_, store_, identity_, session_, login_, endpoints(), std::move(options));
  http_.answer(kChanges, answer(200, pageBody(1, true, "T1")));
  EXPECT_EQ(code(svc.GetBookmarksMemo("")), 0);
  testutil::LogCapture log;
  http_.answer(kChanges, cloudKitError(429, "THROTTLED", R"(,"retryAfter":1)"));
  // One second would fit the usual budget; the command fails because there is no usable budget to
  // compare it with.
  EXPECT_EQ(code(svc.GetBookmarksMemo("x")), -1);
  EXPECT_THAT(log.text(), HasSubstr("MARKFERRY_CLOUDKIT_MAX_WAIT is malformed"));
}

// -- writing -------------------------------------------------------------------

// The entries as the dispatcher hands them.
NewBookmarks entriesOf(const std::vector<NewBookmark>& list) {
  // The function returned holds its own copy of the list, so it can be called after the argument
  // is gone, and more than once. It stops at the first error from onEntry and hands that error
  // back.
  return [list](const std::function<Error(const NewBookmark&)>& onEntry) {
    for (const auto& e : list) {
      if (Error err = onEntry(e)) return err;
    }
    return Error();
  };
}

// Counts the entries that need a change number, which CreateBookmarks takes as its first argument.
// A sort value of -1 means no position, while 0 is a real one: sort values 7, -1 and 0 give 2.
size_t positioned(const std::vector<NewBookmark>& list) {
  return static_cast<size_t>(std::count_if(list.begin(), list.end(), [](const auto& e) { return e.SortValue != -1; }));
}

// n bookmarks B0, B1, ... with sort values 0, 1, ...
std::vector<NewBookmark> bookmarks(size_t n) {
  std::vector<NewBookmark> out;
  for (size_t i = 0; i < n; ++i) {
    // No sort value is -1, so each entry needs a change number and callers can pass n itself as
    // the count.
    out.push_back({"B" + std::to_string(i), static_cast<int64_t>(i), "BookmarksBar", "BookmarkLeaf",
                   "https://example.com/" + std::to_string(i)});
  }
  return out;
}

// The answer of records/modify that creates every operation of the call.
std::string created(size_t n) {
  // The names r0, r1 and so on are not those of the records sent. The service accepts them, so
  // what matters in a good answer is one object without an error for each operation.
  std::string out = R"({"records":[)";
  for (size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"recordName":"r)" + std::to_string(i) + R"("})";
  return out + "]}";
}

// The operations of a sent records/modify call.
std::vector<json::Value> operationsOf(const ScriptedTransport::Sent& s) {
  auto body = json::parse(s.body);
  EXPECT_TRUE(body) << s.body;
  // A body that does not parse gives an empty list, so the callers' size checks report the
  // failure.
  return body ? (*body)["operations"].get<std::vector<json::Value>>() : std::vector<json::Value>{};
}

std::vector<std::string> fieldKeys(const std::string& type) {
  auto op = createOperation({"T", 0, "P", type, ""}, "n", "D", 1);
  // The written order, as sent: read it back in insertion order.
  auto j = json::Ordered::parse(op.valueOr("{}"));
  std::vector<std::string> keys;
  for (auto it = j["record"]["fields"].begin(); it != j["record"]["fields"].end(); ++it) keys.push_back(it.key());
  return keys;
}

// The type decides which hash fields are added and where: a leaf gets TitleURLAndIdentityHash,
// mixed in with the shared fields, and a URL at the end, while a list gets TitleAndIdentityHash
// after them. Order matters here because the expected keys are compared as a sequence.
TEST(CreateOperation, EntriesFollowTheRecordType) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fieldKeys("BookmarkLeaf"),
            (V{"TitleURLAndIdentityHash_generation", "ParentAndPosition_generation",
               "TitleURLAndIdentityHash_deviceIdentifier", "ParentAndPosition_deviceIdentifier", "Title",
               "ParentFolder", "Position", "URL"}));
  EXPECT_EQ(fieldKeys("BookmarkList"),
            (V{"ParentAndPosition_generation", "ParentAndPosition_deviceIdentifier", "Title", "ParentFolder",
               "Position", "TitleAndIdentityHash_generation", "TitleAndIdentityHash_deviceIdentifier"}));
  const V other{"ParentAndPosition_generation", "ParentAndPosition_deviceIdentifier", "Title", "ParentFolder",
                "Position"};
  // The type is compared exactly. "bookmarkleaf" in lower case is not a leaf and gets just the
  // five shared fields, as do the empty and the unknown type.
  for (const char* type : {"", "bookmarkleaf", "BookmarkFolder"}) EXPECT_EQ(fieldKeys(type), other) << type;
}

TEST_F(BookmarkServiceTest, NewRecordsGoOutAsCreateOperationsWithTheirOwnHeaders) {
  // The counter is set to 5, so the two positioned entries below must take 5 and 6 and leave 7
  // behind.
  ASSERT_FALSE(store_.SetItem("change_id", "5"));
  // Three edge cases in one call: a leaf without a URL, an entry with neither title nor position,
  // and a position of 0, which must not be taken for a missing one.
  const std::vector<NewBookmark> list = {{"abc", 7, "Parent", "BookmarkLeaf", ""},
                                         {"", -1, "Parent", "BookmarkList", ""},
                                         {"x", 0, "Parent", "BookmarkList", ""}};
  http_.answer(kModify, answer(200, created(3)));
  EXPECT_EQ(code(service().CreateBookmarks(positioned(list), entriesOf(list))), 0);
  const std::string device = identity_.GetDeviceId();
  EXPECT_EQ(stored("change_id"), "7");  // two positioned records, one store access

  ASSERT_EQ(http_.sent.size(), 1u);
  const auto& s = http_.sent[0];
  EXPECT_EQ(s.url, std::string(kDatabase) + kContainerPath + "/records/modify?remapEnums=true&clientId=" +
                       identity_.GetClientId().valueOr("?") + "&dsid=12345");
  // The body is JSON but goes out as plain text, unlike the zone request, which is sent as
  // application/json.
  EXPECT_EQ(s.header("Content-Type"), "text/plain;charset=UTF-8");
  EXPECT_EQ(s.header("Origin"), kOrigin);
  EXPECT_EQ(s.headers.size(), 2u);  // no User-Agent of its own
  EXPECT_THAT(s.body, testing::EndsWith(R"(],"zoneID":{"zoneName":"Bookmarks"}})"));
  const auto ops = operationsOf(s);
  ASSERT_EQ(ops.size(), 3u);

  const auto& leaf = ops[0];
  EXPECT_EQ(leaf["operationType"], "create");
  EXPECT_EQ(leaf["record"]["recordType"], "BookmarkLeaf");
  EXPECT_EQ(leaf["record"]["deleted"], false);
  const auto& f = leaf["record"]["fields"];
  EXPECT_EQ(f["Title"], (json::Value{{"value", "YWJj"}, {"type", "ENCRYPTED_BYTES"}}));
  EXPECT_EQ(f["URL"], (json::Value{{"value", ""}, {"type", "ENCRYPTED_BYTES"}}));  // no URL: empty value
  EXPECT_EQ(f["ParentFolder"], (json::Value{{"value", {{"recordName", "Parent"}, {"action", "NONE"}}},
                                            {"type", "REFERENCE"}}));
  // The generation fields carry a value and no type, unlike the fields around them.
  EXPECT_EQ(f["ParentAndPosition_generation"], (json::Value{{"value", 1}}));
  EXPECT_EQ(f["TitleURLAndIdentityHash_deviceIdentifier"], (json::Value{{"value", device}, {"type", "STRING"}}));
  EXPECT_EQ(f["Position"]["type"], "BYTES");
  // Position is JSON that was compressed and then base64 encoded. Once decoded it must match to
  // the byte, with the first number taken, 5, as its changeID.
  EXPECT_EQ(DecodeB64ZlibHtml(f["Position"]["value"].get<std::string>()).valueOr(""),
            R"({"default":{"sortValues":[{"changeID":5,"sortValue":7,"deviceIdentifier":")" + device + R"("}]}})");

  EXPECT_TRUE(ops[1]["record"]["fields"]["Position"].is_null());  // sortValue -1: no position, no change number
  EXPECT_EQ(ops[1]["record"]["fields"]["Title"]["value"], "");
  // The entry between the two has no position and used up no number, so this one gets 6 and not 7.
  EXPECT_THAT(DecodeB64ZlibHtml(ops[2]["record"]["fields"]["Position"]["value"].get<std::string>()).valueOr(""),
              HasSubstr(R"("changeID":6,"sortValue":0,)"));

  // A random UUID in lower case: the third group starts with the version, 4, and the fourth with
  // 8, 9, a or b for the variant.
  const std::regex lowerV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> names;
  for (const auto& op : ops) {
    const std::string name = op["record"]["recordName"];
    EXPECT_TRUE(std::regex_match(name, lowerV4)) << name;
    names.insert(name);
  }
  // Equal names would fall together in the set, so a size of 3 shows that each record has a name
  // of its own.
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(BookmarkServiceTest, NothingIsSentWithoutTheStoredIdentity) {
  // The identity's store cannot be opened (written under another key), while
  // the session's can: the old way sent an empty device identifier.
  store::Store unreadable = testutil::makeStore(dir_.path(), "another-key-0123");
  identity::Identity identity(unreadable, clock_);
  BookmarkService svc(http_, store_, identity, session_, login_, endpoints(), BookmarkOptions{1 << 20, std::chrono::seconds(10), {}});
  // The first list needs a change number and a device identifier, the second has no position and
  // so needs no change number. Both must fail, because each record carries the device identifier.
  for (const auto& list : {bookmarks(1), std::vector<NewBookmark>{{"T", -1, "P", "BookmarkLeaf", "u"}}}) {
    Error e = svc.CreateBookmarks(positioned(list), entriesOf(list));
    EXPECT_THAT(e.message(), HasSubstr("identifier"));
  }
  EXPECT_TRUE(sentTo(kModify).empty());
}

// Each answer here has to be checked against the three operations that were sent: the list must be
// there, hold one object for each operation, and carry no error. Anything less fails the command,
// and none of these cases is tried again.
TEST_F(BookmarkServiceTest, RefusedWritesAreErrors) {
  const std::string title = EncodeB64("My secret title");
  // Each case gives the answer, the expected result code and words for the log. The first is the
  // success; its empty text is found in any log. In the case of "b" and null the count of 3 is
  // right, but two of the items are no records.
  const std::vector<std::tuple<Answer, int, std::string>> cases = {
      {answer(200, created(3)), 0, ""},
      {cloudKitError(500, "INTERNAL_ERROR"), -1, "answered 500 INTERNAL_ERROR"},
      {cloudKitError(503, "TRY_AGAIN_LATER"), -1, "answered 503 TRY_AGAIN_LATER"},
      {answer(200, R"({"records":[{"recordName":"a","fields":{"Title":{"value":")" + title +
                       R"("}}},{"recordName":"b","serverErrorCode":"QUOTA_EXCEEDED","reason":"quota exceeded"},)"
                       R"({"recordName":"c","serverErrorCode":"CONFLICT"}]})"),
       -1, "CloudKit refused 2 of 3 new records: QUOTA_EXCEEDED, CONFLICT"},
      // Records were created beside the one asked to wait: a call made again
      // would create them twice, so none is made.
      {answer(200, R"({"records":[{"recordName":"a"},{"serverErrorCode":"THROTTLED","retryAfter":1},)"
                   R"({"recordName":"c"}]})"),
       -1, "CloudKit refused 1 of 3 new records: THROTTLED"},
      {answer(200, R"({"records":[{"serverErrorCode":"ACCESS_DENIED"},{"serverErrorCode":"ACCESS_DENIED"},)"
                   R"({"serverErrorCode":"ACCESS_DENIED"}]})"),
       -1, "iCloud data on the web is turned off"},
      {answer(200, "<html>ok</html>"), -1, "records/modify answer"},
      {answer(200, R"({"other":[]})"), -1, "no \"records\" list"},
      {answer(200, created(2)), -1, "answered 2 items for 3 operations"},
      {answer(200, R"({"records":[{"recordName":"a"},"b",null]})"), -1, "answered 3 items for 3 operations"},
      {answer(200, R"({"records":[]})"), -1, "answered 0 items for 3 operations"},
  };
  for (const auto& [a, want, words] : cases) {
    testutil::LogCapture log;
    http_.answer(kModify, a);
    EXPECT_EQ(code(service().CreateBookmarks(3, entriesOf(bookmarks(3)))), want) << words;
    EXPECT_THAT(log.text(), HasSubstr(words));
    // CloudKit may send titles back beside an error. They must not reach the log, not even in
    // base64.
    EXPECT_THAT(log.text(), Not(HasSubstr(title)));
  }
  // One call for each case, even where an item named a wait of one second.
  EXPECT_EQ(sentTo(kModify).size(), cases.size());
  EXPECT_TRUE(slept_.empty());
}

TEST_F(BookmarkServiceTest, ManyRecordsGoInCallsOf200InOrderWithNoStoreAccessBetweenThem) {
  auto list = bookmarks(450);
  // 450 entries split into calls of 200, 200 and 50, and each answer has to match the size of its
  // call.
  for (int i = 0; i < 3; ++i) http_.answer(kModify, answer(200, created(i < 2 ? 200 : 50)));
  EXPECT_EQ(code(service().CreateBookmarks(450, entriesOf(list))), 0);
  std::vector<std::string> titles;
  std::vector<size_t> sizes;
  for (const auto* s : sentTo(kModify)) {
    const auto ops = operationsOf(*s);
    sizes.push_back(ops.size());
    for (const auto& op : ops) titles.push_back(DecodeB64(op["record"]["fields"]["Title"]["value"].get<std::string>()).bytes);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  ASSERT_EQ(titles.size(), 450u);
  // Titles are collected over all three calls, so this checks the order across the borders between
  // calls as well as within one.
  for (size_t i = 0; i < titles.size(); ++i) ASSERT_EQ(titles[i], list[i].Title);
  EXPECT_EQ(stored("change_id"), "450");  // numbers 0 to 449, taken at once

  // A failure of the second call, after the first created its records: 50
  // (never 51: the extension would send them all again), and the log names
  // what was created.
  http_.sent.clear();
  http_.answer(kModify, answer(200, created(200)));
  http_.answer(kModify, cloudKitError(401, "AUTHENTICATION_FAILED"));
  ASSERT_FALSE(store_.SetItem("login_info", "not json"));  // no re-login possible
  testutil::LogCapture log;
  Error e = service().CreateBookmarks(450, entriesOf(list));
  EXPECT_EQ(code(e), -1);
  // After the second call fails, the third, with the last 50 entries, is not sent.
  ASSERT_EQ(sentTo(kModify).size(), 2u);
  // The log must name the records by the names that were sent, which are in the operations; the
  // scripted answer calls them r0 to r199.
  const auto first = operationsOf(*sentTo(kModify)[0]);
  EXPECT_THAT(log.text(), HasSubstr("200 new records were created before the failure: the first " +
                                    first.front()["record"]["recordName"].get<std::string>() + ", the last " +
                                    first.back()["record"]["recordName"].get<std::string>()));
  EXPECT_EQ(http_.unused(), 0u);
}

// Repeating a call is possible only while it has created nothing. The repeat must carry the very
// same text, with the same record names and change numbers, so the operations are built once and
// kept until the call is done.
TEST_F(BookmarkServiceTest, ACallMadeAgainCarriesTheSameOperations) {
  // The first call after a refused session and a new sign-in; the second
  // after two waits.
  http_.answer(kModify, cloudKitError(421, "AUTHENTICATION_REQUIRED"));
  scriptReLogin();
  http_.answer(kModify, answer(200, created(200)));
  http_.answer(kModify, cloudKitError(429, "THROTTLED", R"(,"retryAfter":2)"));
  // A wait can also be asked for by an item inside a 200 answer. The only record of this call was
  // not created, so the call can be made again, unlike the mixed answer in RefusedWritesAreErrors.
  http_.answer(kModify, answer(200, R"({"records":[{"serverErrorCode":"TRY_AGAIN_LATER","retryAfter":1}]})"));
  http_.answer(kModify, answer(200, created(1)));
  EXPECT_EQ(code(service().CreateBookmarks(201, entriesOf(bookmarks(201)))), 0);
  const auto calls = sentTo(kModify);
  // The 201 entries make two calls, one of 200 and one of 1. The first is sent twice and the
  // second three times.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0]->body, calls[1]->body);
  EXPECT_EQ(calls[1]->cookies, "X-APPLE-WEBAUTH-TOKEN=fresh");
  EXPECT_EQ(calls[2]->body, calls[3]->body);
  EXPECT_EQ(calls[2]->body, calls[4]->body);
  // Both waits belong to the second call, and their sum of 3 seconds is within the budget of 10.
  EXPECT_EQ(slept_, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(stored("change_id"), "201");  // the numbers were taken once
  EXPECT_EQ(http_.unused(), 0u);
}

TEST_F(BookmarkServiceTest, RefusedSessionOnWriteSignsInAgainOnce) {
  http_.answer(kModify, cloudKitError(421, "AUTHENTICATION_REQUIRED"));
  scriptReLogin();
  http_.answer(kModify, answer(200, R"({"records":[]})"));
  // Even without entries a call is sent, and its answer must hold an empty list.
  EXPECT_EQ(code(service().CreateBookmarks(0, entriesOf({}))), 0);
  EXPECT_EQ(sentTo(kModify).size(), 2u);

  http_.sent.clear();
  ASSERT_FALSE(store_.SetItem("login_info", "not json"));
  http_.answer(kModify, cloudKitError(401, "AUTHENTICATION_FAILED"));
  // Nothing was created before this refusal, so 51 is right here. In the test of 450 records the
  // same refusal gives 50, because 200 records exist by then.
  EXPECT_EQ(code(service().CreateBookmarks(0, entriesOf({}))), protocol::Unauthorized);  // not ReLogin's 100
  // The stored credentials cannot be read, so the re-login ends before it sends anything.
  EXPECT_EQ(http_.sent.size(), 1u);
}

// A CloudKit answer that renews the session's web token.
Answer renewing(Answer a, const std::string& token) {
  // The answer is taken by value, so the caller's own copy stays without the cookie. The cookie's
  // domain is the parent of the database host, which is why the next database call sends it.
  a.headers.push_back({"Set-Cookie", "X-APPLE-WEBAUTH-TOKEN=" + token + "; Domain=icloud.localhost; Path=/; Secure"});
  return a;
}

TEST_F(BookmarkServiceTest, CookiesThatCloudKitRenewsAreKeptForTheNextCommand) {
  // Each page's answer renews the token; every command sends the newest.
  http_.answer(kChanges, renewing(answer(200, pageBody(1, true, "T1")), "web-2"));
  http_.answer(kChanges, renewing(answer(200, pageBody(1, true, "T2")), "web-3"));
  http_.answer(kChanges, renewing(answer(200, pageBody(1, false, "T3")), "web-4"));
  ASSERT_TRUE(service().GetBookmarksMemo(""));
  // The jar goes after the page, whose write waited for no disk: its durable
  // write copies both out of the store's log.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / store::kStoreDirName / "store.sqlite-wal"), 0u);
  ASSERT_TRUE(service().GetBookmarksMemo("T1"));
  ASSERT_TRUE(service().GetBookmarksMemo("T2"));
  // A command whose answer renews nothing writes nothing of the jar.
  http_.answer(kChanges, answer(200, pageBody(0, false, "T3")));
  // Taken before the command, so that the stored text can be compared afterwards: an answer
  // without cookies must leave it exactly as it was.
  const std::string jar = stored("auth_cookie");
  ASSERT_TRUE(service().GetBookmarksMemo("T3"));
  EXPECT_EQ(stored("auth_cookie"), jar);

  // Writes send the newest too; the calls of one command send what the
  // answer before set, and the store gets the last once they are done.
  for (int i = 0; i < 2; ++i) http_.answer(kModify, renewing(answer(200, created(200)), "web-" + std::to_string(5 + i)));
  // The three answers for 401 entries set web-5, web-6 and web-7. The calls after the first must
  // already send web-5 and web-6, although the store gets only the last value at the end.
  http_.answer(kModify, renewing(answer(200, created(1)), "web-7"));
  ASSERT_EQ(code(service().CreateBookmarks(401, entriesOf(bookmarks(401)))), 0);
  // A refused write still keeps what its answer set.
  http_.answer(kModify, renewing(cloudKitError(500, "INTERNAL_ERROR"), "web-8"));
  EXPECT_EQ(code(service().CreateBookmarks(0, entriesOf({}))), -1);
  http_.answer(kModify, answer(200, R"({"records":[]})"));
  ASSERT_EQ(code(service().CreateBookmarks(0, entriesOf({}))), 0);

  std::vector<std::string> sent;
  for (const auto& s : http_.sent) sent.push_back(s.cookies);
  // The four page requests send web to web-4. The first write sends web-4 again because the answer
  // for T3 renewed nothing, the other two send web-5 and web-6. The refused write sends web-7, and
  // the last one web-8, which the refusal had set.
  EXPECT_EQ(sent, (std::vector<std::string>{"X-APPLE-WEBAUTH-TOKEN=web", "X-APPLE-WEBAUTH-TOKEN=web-2",
                                            "X-APPLE-WEBAUTH-TOKEN=web-3", "X-APPLE-WEBAUTH-TOKEN=web-4",
                                            "X-APPLE-WEBAUTH-TOKEN=web-4", "X-APPLE-WEBAUTH-TOKEN=web-5",
                                            "X-APPLE-WEBAUTH-TOKEN=web-6", "X-APPLE-WEBAUTH-TOKEN=web-7",
                                            "X-APPLE-WEBAUTH-TOKEN=web-8"}));
  EXPECT_EQ(http_.unused(), 0u);
}

TEST_F(BookmarkServiceTest, APageAskedForAgainSmallerSendsTheTokenTheFirstAnswerRenewed) {
  const std::string three = pageBody(3, true, "N", 300);
  http_.answer(kChanges, renewing(answer(200, three), "web-2"));
  http_.answer(kChanges, renewing(answer(200, pageBody(2, true, "M", 300)), "web-3"));
  // The limit is one byte below the size of three records, so this one command makes two calls,
  // and the second must already use the web-2 set by the first.
  ASSERT_TRUE(service(writtenSize(three) - 1).GetBookmarksMemo("U"));
  http_.answer(kChanges, answer(200, pageBody(0, false, "M")));
  // A new command reads the cookies from the session and must find web-3, the value set by the
  // last answer of the command before.
  ASSERT_TRUE(service().GetBookmarksMemo("M"));
  std::vector<std::string> sent;
  for (const auto* s : sentTo(kChanges)) sent.push_back(s->cookies);
  EXPECT_EQ(sent, (std::vector<std::string>{"X-APPLE-WEBAUTH-TOKEN=web", "X-APPLE-WEBAUTH-TOKEN=web-2",
                                            "X-APPLE-WEBAUTH-TOKEN=web-3"}));
}

// Merging goes by the time of the answer, cookie by cookie, and not by which write comes last. The
// stored cookies date from 5 seconds before kNow, the first set to be kept from 10 seconds before,
// and the second from kNow itself.
TEST_F(BookmarkServiceTest, KeptCookiesJoinWhatTheStoreHolds) {
  const auto setCookie = [](const char* line) { return *http::parseSetCookie(line); };
  // Another process stored cookies meanwhile: one the answer did not set,
  // and a web token of an answer that came later than ours.
  cookiejar::Options later{cookiejar::builtinPublicSuffixList(), {}, [] { return kNow.addSeconds(-5); }};
  auto jar = cookiejar::New(later);
  ASSERT_TRUE(jar);
  (*jar)->SetCookies(kDatabase, {setCookie("X-APPLE-WEBAUTH-PCS-Cloudkit=pcs; Domain=icloud.localhost; Path=/"),
                                 setCookie("X-APPLE-WEBAUTH-TOKEN=web-3; Domain=icloud.localhost; Path=/")});
  // Replaces the jar that SetUp stored, as another process would. Its web cookie is gone, and the
  // two cookies set above take its place.
  ASSERT_FALSE(session_.SetAuthCookieJar(**jar));
  // Reads the jar from the session at each call. A jar that cannot be read gives an empty list,
  // which none of the comparisons below accept.
  const auto cookiesStored = [this] {
    std::vector<std::string> out;
    auto kept = session_.GetAuthCookieJar();
    if (kept) {
      for (const auto& c : (*kept)->AllCookies()) out.push_back(c.Name + "=" + c.Value);
    }
    return out;
  };
  // These cookies were answered 5 seconds before those now stored. So web-2 must lose to web-3,
  // while the login cookie, which the store does not have, is added.
  const std::vector<icloud::AnsweredCookies> renewed{
      {kDatabase, {setCookie("X-APPLE-WEBAUTH-TOKEN=web-2; Domain=icloud.localhost; Path=/"),
                   setCookie("X-APPLE-WEBAUTH-LOGIN=l-2; Domain=icloud.localhost; Path=/")}, kNow.addSeconds(-10)}};
  ASSERT_FALSE(session_.KeepCookies(renewed));
  // The result is a union: the newer token stays, the cookie that the answer did not mention stays
  // too, and the missing one joins them.
  EXPECT_THAT(cookiesStored(), ::testing::UnorderedElementsAre("X-APPLE-WEBAUTH-TOKEN=web-3",
                                                               "X-APPLE-WEBAUTH-PCS-Cloudkit=pcs",
                                                               "X-APPLE-WEBAUTH-LOGIN=l-2"));
  // An answer later than what is stored wins, a deletion included.
  ASSERT_FALSE(session_.KeepCookies(
      {{kDatabase, {setCookie("X-APPLE-WEBAUTH-TOKEN=web-4; Domain=icloud.localhost; Path=/"),
                    setCookie("X-APPLE-WEBAUTH-LOGIN=; Domain=icloud.localhost; Path=/; Max-Age=0")},
        kNow}}));
  // Max-Age=0 deletes a cookie. This answer is the latest, so l-2 goes, web-4 replaces web-3, and
  // the cookie it does not mention is left alone.
  EXPECT_THAT(cookiesStored(), ::testing::UnorderedElementsAre("X-APPLE-WEBAUTH-TOKEN=web-4",
                                                               "X-APPLE-WEBAUTH-PCS-Cloudkit=pcs"));

  // A session that ended meanwhile is not brought back.
  testutil::TempDir other;
  store::Store otherStore = testutil::makeStore(other.path());
  icloud::SessionStore signedOut{otherStore, cookiejar::Options{cookiejar::builtinPublicSuffixList(), {}, clock_}};
  // No stored jar means that the user is signed out. Keeping cookies then succeeds without doing
  // anything, so a command that ends late cannot create a session again.
  EXPECT_FALSE(signedOut.KeepCookies(renewed));
  EXPECT_TRUE(otherStore.ReadItem("auth_cookie").error().is(store::ErrNotFound));

  // A stored jar that cannot be read stays as it is.
  ASSERT_FALSE(store_.SetItem("auth_cookie", "not a jar"));
  // This call must report an error. Starting from an empty jar instead would overwrite the stored
  // text with only the few renewed cookies.
  EXPECT_TRUE(session_.KeepCookies(renewed));
  EXPECT_EQ(stored("auth_cookie"), "not a jar");
}

}  // namespace
}  // namespace mf::bookmarks
