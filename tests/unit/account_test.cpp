/*
 * Checks how the account record is read from JSON, written back and kept as a view. Text goes
 * through json::decode into an AccountInfo and through toJson and json::write back to text, which
 * the tests compare or search for fragments, so field order and the form of empty values are part
 * of what is checked. The view tests pair an entry with the body it was made from. The last test
 * fixes the exact text of the sign-in records.
 */
#include <gtest/gtest.h>

#include "icloud/account.hpp"
#include "icloud/auth.hpp"
#include "icloud/session.hpp"

namespace mf::icloud {
namespace {

// Returns the record even when decoding failed, so a test can look at what a failed read leaves
// behind. The error is handed out only through a non-null err; with the default it is dropped.
AccountInfo read(const std::string& text, Error* err = nullptr) {
  AccountInfo info;
  Error e = json::decode(text, info);
  if (err != nullptr) *err = e;
  return info;
}

TEST(AccountInfo, MissingFieldsAreWrittenEmptyInOrder) {
  Error e;
  AccountInfo info = read(R"({"dsInfo":{"dsid":"123","fullName":"A B"},"unknown":1})", &e);
  ASSERT_FALSE(e) << e.message();
  const std::string out = json::write(toJson(info));
  // rfind from position 0 can match only at the start, so a result of 0 means the output begins
  // with this text: dsid comes fourth, after three fields the input did not give.
  EXPECT_EQ(out.rfind(R"({"dsInfo":{"lastName":"","iCDPEnabled":false,"tantorMigrated":false,"dsid":"123",)", 0), 0u)
      << out;
  // A missing alias list is written as null, while the missing objects checked below are written
  // as objects, with default values or as {}.
  EXPECT_NE(out.find(R"("appleIdAliases":null,"hsaVersion":0,)"), std::string::npos);
  EXPECT_NE(out.find(R"("schoolwork":{},)"), std::string::npos);
  EXPECT_NE(out.find(R"("ckdatabasews":{"pcsRequired":false,"url":"","status":""})"), std::string::npos);
  EXPECT_NE(out.find(R"("iCloudInfo":{"SafariBookmarksHasMigratedToCloudKit":false})"), std::string::npos);
  EXPECT_EQ(out.find("unknown"), std::string::npos);
  // The two braces after the empty contacts object close its parent and the whole record, so
  // nothing is written after it.
  EXPECT_NE(out.find(R"("newspublisher":{"isHidden":false},"contacts":{}}})"), std::string::npos) << out;
  EXPECT_EQ(info.Dsid(), "123");
  // An empty record is the same shape.
  EXPECT_EQ(json::write(toJson(AccountInfo{})).size(), json::write(toJson(read("{}"))).size());
}

TEST(AccountInfo, FreeFormAliasesPassThroughAsDoublesWithSortedKeys) {
  AccountInfo info = read(R"({"dsInfo":{"appleIdAliases":["a@b.c",7,{"z":1,"a":[2.50,null]},true]}})");
  const std::string out = json::write(toJson(info));
  // 2.50 comes out as 2.5, 7 stays 7 without a fraction, and the keys z and a change places.
  EXPECT_NE(out.find(R"("appleIdAliases":["a@b.c",7,{"a":[2.5,null],"z":1},true])"), std::string::npos) << out;
}

TEST(AccountInfo, ValueOfAnotherTypeFailsTheRead) {
  const char* bad[] = {
      R"({"dsInfo":{"dsid":123}})",
      R"({"version":1.5})",
      R"({"pcsEnabled":"true"})",
      R"({"appsOrder":"mail"})",
      R"({"dsInfo":{"appleIdEntries":[{"isPrimary":"yes"}]}})",
      R"({"webservices":[]})",
      R"(not json)",
      "",
  };
  for (const char* text : bad) {
    Error e;
    const AccountInfo info = read(text, &e);
    EXPECT_TRUE(e) << text;
    // The field that failed is left empty, not null: the record keeps its
    // shape, and its written form reads back as itself.
    const std::string out = json::write(toJson(info));
    EXPECT_EQ(json::write(toJson(read(out))), out) << text;
  }
  // The refused "true" leaves no trace: the record is written just like one read from {}.
  EXPECT_EQ(json::write(toJson(read(R"({"pcsEnabled":"true"})"))), json::write(toJson(read("{}"))));
}

TEST(AccountInfo, KeysInOtherLetterCaseAreAccepted) {
  AccountInfo info = read(R"({"WEBSERVICES":{"CkDatabaseWs":{"URL":"https://p42-ckdatabasews.icloud.localhost"}}})");
  EXPECT_EQ(info.CkDatabaseUrl(), "https://p42-ckdatabasews.icloud.localhost");
}

TEST(AccountView, IsTheRecordAsAnsweredAndServesOnlyTheBodyItWasMadeFrom) {
  const std::string body =
      R"({"dsInfo":{"dsid":"123","appleIdAliases":[2.50]},"webservices":{"ckdatabasews":{"url":"https://db"}}})";
  const std::string other = R"({"dsInfo":{"dsid":"456"}})";
  const auto entry = accountViewEntry(body);
  ASSERT_TRUE(entry);
  const auto view = readAccountViewEntry(*entry, body);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Dsid(), "123");
  EXPECT_EQ(view->CkDatabaseUrl(), "https://db");
  // The view's JSON is the whole record as written, not the body: the alias 2.50 of the input
  // stands in it as 2.5.
  EXPECT_EQ(view->publicJson, json::write(toJson(read(body))));
  EXPECT_EQ(accountViewOf(body).valueOr({}).publicJson, view->publicJson);

  // Beside another body (written by a version that keeps no view), or cut short: no view.
  EXPECT_FALSE(readAccountViewEntry(*entry, other));
  // Three damaged entries: an empty one, the first 40 characters, and the first line alone with
  // its newline.
  for (const std::string& broken : {std::string(), entry->substr(0, 40), entry->substr(0, entry->find('\n') + 1)}) {
    EXPECT_FALSE(readAccountViewEntry(broken, body)) << broken;
  }
  // A body that does not read has none, nor one whose dsid cannot stand on a line.
  EXPECT_FALSE(accountViewEntry(R"({"dsInfo":{"dsid":123}})"));
  EXPECT_FALSE(accountViewOf(R"({"dsInfo":{"dsid":123}})"));
  EXPECT_FALSE(accountViewEntry(R"({"dsInfo":{"dsid":"1\n2"}})"));
  // Only the entry is refused for a dsid with a line break; the view made straight from the body
  // still carries it.
  EXPECT_EQ(accountViewOf(R"({"dsInfo":{"dsid":"1\n2"}})").valueOr({}).dsid, "1\n2");
  // Nor one whose numbers JSON cannot carry.
  EXPECT_FALSE(accountViewOf(R"({"dsInfo":{"appleIdAliases":[1e999]}})"));
}

TEST(SignInRecords, BodiesAreCompactInFieldOrder) {
  EXPECT_EQ(json::write(toJson(SignInRequest{"me@example.com", "pw", true, {}})),
            R"({"accountName":"me@example.com","password":"pw","rememberMe":true,"trustTokens":[]})");
  EXPECT_EQ(json::write(toJson(Post2FaCodeRequest{{"012345"}})), R"({"securityCode":{"code":"012345"}})");
  EXPECT_EQ(json::write(toJson(AccountLoginRequest{"tok", true, ""})),
            R"({"dsWebAuthToken":"tok","extended_login":true,"trustToken":""})");
  SignInResult result;
  result.AuthType = "hsa2";
  result.XAppleIdSessionId = "sid";
  result.XAppleSessionToken = "st";
  result.Scnt = "scnt";
  result.StatusCode = 409;
  result.XAppleAuthAttributes = "attrs";
  result.CodeMode = "sms";
  result.PhoneNumberId = 7;
  result.Domain = "iCloud.com.cn";
  result.PhoneNumberNonFTEU = true;
  result.SecurityKeyAsked = true;  // not stored
  EXPECT_EQ(
      json::write(toJson(result)),
      R"({"AuthType":"hsa2","XAppleIdSessionId":"sid","XAppleSessionToken":"st","Scnt":"scnt","StatusCode":409,)"
      R"("XAppleAuthAttributes":"attrs","CodeMode":"sms","PhoneNumberId":7,"Domain":"iCloud.com.cn",)"
      R"("PhoneNumberNonFTEU":true})");
  // An empty second member is left out here, while the empty trustToken above is written as "".
  EXPECT_EQ(json::write(toJson(LoginInfo{"me", ""})), R"({"login":"me"})");
}

}  // namespace
}  // namespace mf::icloud
