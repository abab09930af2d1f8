// The second factor's state as the identity service answers it: JSON or an
// HTML page, its fields in any of the places the service has put them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "icloud/secondfactor.hpp"
#include "testutil.hpp"

namespace mf::icloud {
namespace {

using ::testing::HasSubstr;

// A page as the service writes it, the state in a boot_args script among others.
std::string page(const std::string& scriptTag, const std::string& state) {
  // The first script is a decoy: it is JSON too and names a phone number with id 99, which no case
  // expects, so a reader that took the first JSON script instead of the one with class boot_args
  // would fail. The caller gives only the opening tag and the state; the closing tag is added
  // here, in lower case even after an upper-case opening tag.
  return "<!DOCTYPE html><html><head><script type=\"application/json\" class=\"localized_strings\">"
         "{\"trustedPhoneNumbers\":[{\"id\":99}]}</script><script src=\"/x.js\"></script>" +
         scriptTag + state + "</script></head><body></body></html>";
}

constexpr const char* kTypeFirst = R"(<script type="application/json" class="boot_args">)";
// Upper-case tag name, single quotes, a second class beside boot_args, an unquoted type and a
// space before the end of the tag: the state read must be the same as with kTypeFirst.
constexpr const char* kClassFirst = R"(<SCRIPT class='boot_args x' type=application/json >)";

// The 2026 layout: numbers under direct.twoSV.phoneNumberVerification, the
// devices signal in "direct".
constexpr const char* kDirect =
    R"({"direct":{"hasTrustedDevices":true,"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":)"
    R"([{"id":1,"numberWithDialCode":"+1 ••42","nonFTEU":true},{"id":2,"nonFTEU":false}],)"
    R"("footer":"\u003Ca href=\"/help\">Help\u003C/a>"}}}})";

// One answer body and the state expected from it. Where readable is false, reading must fail and
// the other expectations of the row are not looked at.
struct Case {
  const char* name;
  std::string body;
  std::vector<int64_t> phones;  // ids, in order
  bool noTrustedDevices;
  std::string phonesAt;  // "" for none found
  bool readable = true;
};

TEST(SecondFactorState, IsReadFromJsonOrAPageWhereverTheServicePutIt) {
  // In the row with a part of another form, the inner trustedPhoneNumbers is an object and
  // trustedPhoneNumber a string, so direct gives no number and the search goes on to the top
  // level. Of the four entries there, "7" is a string, 5 is no object and -1 is refused, which
  // leaves {7}. The text "no" for hasTrustedDevices decides nothing, so noTrustedDevices at the
  // top level does.
  const Case cases[] = {
      {"the page, type before class", page(kTypeFirst, kDirect), {1, 2}, false,
       "direct.twoSV.phoneNumberVerification"},
      {"the page, class before type, in upper case", page(kClassFirst, kDirect), {1, 2}, false,
       "direct.twoSV.phoneNumberVerification"},
      {"the same JSON on its own", kDirect, {1, 2}, false, "direct.twoSV.phoneNumberVerification"},
      {"a bridge's numbers, no trusted devices",
       page(kTypeFirst, R"({"direct":{"hasTrustedDevices":false,"twoSV":{"phoneNumberVerification":{"mode":"sms"},)"
                        R"("bridgeInitiateData":{"phoneNumberVerification":{"trustedPhoneNumber":{"id":5}}}}}})"),
       {5}, true, "direct.twoSV.bridgeInitiateData.phoneNumberVerification"},
      {"twoSV without direct", R"({"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":6}]}}})", {6},
       false, "twoSV.phoneNumberVerification"},
      {"phoneNumberVerification at the top",
       R"({"phoneNumberVerification":{"trustedPhoneNumber":{"id":4},"noTrustedDevices":true}})", {4}, true,
       "phoneNumberVerification"},
      {"the top level, a list", R"({"trustedPhoneNumbers":[{"id":1},{"id":2}],"noTrustedDevices":false})", {1, 2},
       false, "the top level"},
      {"the top level, one number", R"({"trustedPhoneNumber":{"id":3,"numberWithDialCode":"+1 ••42"}})", {3}, false,
       "the top level"},
      {"a list and the one number beside it", R"({"trustedPhoneNumbers":[{"id":1}],"trustedPhoneNumber":{"id":8}})",
       {1, 8}, false, "the top level"},
      {"the first place wins",
       R"({"trustedPhoneNumbers":[{"id":9}],"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":1}]}}}})",
       {1}, false, "direct.twoSV.phoneNumberVerification"},
      {"noTrustedDevices wins over a later hasTrustedDevices",
       R"({"direct":{"noTrustedDevices":true},"hasTrustedDevices":true})", {}, true, ""},
      {"a part of another form is absent, and the next place is read",
       R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":{"id":1},"trustedPhoneNumber":"x"}},)"
       R"("hasTrustedDevices":"no"},"trustedPhoneNumbers":[{"id":"7"},{"id":7},5,{"id":-1}],"noTrustedDevices":true})",
       {7}, true, "the top level"},
      {"no state in it", "{}", {}, false, ""},
      {"JSON labelled anyhow, with leading space", "\r\n  {\"trustedPhoneNumber\":{\"id\":3}}", {3}, false,
       "the top level"},
      {"a page without boot_args", "<html><body>Sign in</body></html>", {}, false, "", false},
      {"a boot_args script without an end", std::string(kTypeFirst) + kDirect, {}, false, "", false},
      {"a page whose boot_args is not JSON", page(kTypeFirst, "window.x = 1;"), {}, false, "", false},
      {"broken JSON", R"({"trustedPhoneNumbers":[)", {}, false, "", false},
      {"an empty body", "", {}, false, "", false},
      {"only white space", " \n", {}, false, "", false},
      {"JSON that is no object", "[1]", {}, false, "", false},
  };
  // Made before the loop, so that the log checks at the end see the messages of all the rows
  // together.
  testutil::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response answer;
    answer.status = 200;
    // The plain JSON rows are labelled HTML too, so the form has to be recognised from the body.
    answer.headers = {{"Content-Type", "text/html;charset=UTF-8"}};
    answer.body = c.body;
    auto state = readSecondFactorState(answer);
    // A mismatch leaves the test here, so the lines below do not dereference a result that holds
    // an error.
    ASSERT_EQ(state.ok(), c.readable) << (state ? "" : state.error().message());
    if (!c.readable) continue;
    // Compared as a sequence: with a list holding id 1 and a single number with id 8 beside it,
    // the list comes first, giving {1, 8}.
    std::vector<int64_t> ids;
    for (const auto& p : state->TrustedPhoneNumbers) ids.push_back(p.Id);
    EXPECT_EQ(ids, c.phones);
    EXPECT_EQ(state->NoTrustedDevices, c.noTrustedDevices);
    EXPECT_EQ(state->PhonesFoundAt, c.phonesAt);
    EXPECT_EQ(state->StatusCode, 200);
  }
  // What was ignored is said, without a phone number's digits.
  EXPECT_THAT(log.text(), HasSubstr("\"trustedPhoneNumbers\" in direct.twoSV.phoneNumberVerification is a JSON object"));
  EXPECT_THAT(log.text(), HasSubstr("\"hasTrustedDevices\" in direct is a JSON string: ignored"));
  EXPECT_THAT(log.text(), HasSubstr("a phone number in the top level has no numeric \"id\""));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("42")));
}

TEST(SecondFactorState, PhoneNumbersKeepTheirNonFteuAsGiven) {
  http::Response answer;
  answer.status = 200;
  answer.body = page(kTypeFirst, kDirect);
  auto state = readSecondFactorState(answer);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->TrustedPhoneNumbers.size(), 2u);
  EXPECT_EQ(state->TrustedPhoneNumbers[0].NumberWithDialCode, "+1 ••42");
  // Compared with a filled optional, since false and absent are different answers: the second
  // number must hold false, not nothing.
  EXPECT_EQ(state->TrustedPhoneNumbers[0].NonFTEU, std::optional<bool>(true));
  EXPECT_EQ(state->TrustedPhoneNumbers[1].NonFTEU, std::optional<bool>(false));

  // Only the body is replaced; the status stays 200. A nonFTEU that is text leaves the number in
  // the list and just that field empty.
  answer.body = R"({"trustedPhoneNumber":{"id":3,"nonFTEU":"yes"}})";
  state = readSecondFactorState(answer);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->TrustedPhoneNumbers.size(), 1u);
  EXPECT_EQ(state->TrustedPhoneNumbers[0].NonFTEU, std::nullopt);  // of another form: not echoed
}

TEST(SecondFactorState, TheBootArgsScriptIsFoundAmongOthers) {
  struct ScriptCase {
    std::string page;
    std::optional<std::string> script;
  };
  // The rows mark the limits of the match. The class list is split at white space, the tab in the
  // third row included, and boot_args must be a whole word in it, so boot_argsx fails. The tag
  // must be script and not scripts, the attribute class and not data-class. A > inside a quoted
  // value does not end the tag.
  const ScriptCase cases[] = {
      {R"(<script class="boot_args">{"a":1}</script>)", R"({"a":1})"},
      {R"(<script class=boot_args>{}</SCRIPT >)", "{}"},
      {R"(<script class="x boot_args	y" type="application/json">{}</script>)", "{}"},
      {R"(<script data-x="a > b" class="boot_args">{}</script>)", "{}"},
      {R"(<script class="boot_argsx">{}</script>)", std::nullopt},
      {R"(<scripts class="boot_args">{}</scripts>)", std::nullopt},
      {R"(<script data-class="boot_args">{}</script>)", std::nullopt},
      {R"(<script class="boot_args>{}</script>)", std::nullopt},  // a quote never closed
      {R"(<script class="other">{}</script><script class="boot_args">{"b":2}</script>)", R"({"b":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto got = bootArgsScript(c.page);
    if (!c.script) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrNoStateInPage));
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(*got), *c.script);
  }
}

}  // namespace
}  // namespace mf::icloud
