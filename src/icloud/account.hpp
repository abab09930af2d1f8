// The account information that the iCloud account login returns, as the
// extension receives it: every field present, in a fixed order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/jsonreader.hpp"
#include "common/result.hpp"

namespace mf::icloud {

struct AccountInfo {
  // The whole record, normalised: every known field present in order, empty
  // strings as "", absent lists as null, records without fields as {}.
  json::Ordered doc;

  // "dsInfo"."dsid": the account identifier.
  std::string Dsid() const;
  // "webservices"."ckdatabasews"."url": the CloudKit database URL.
  std::string CkDatabaseUrl() const;
};

// Reads the stored account-login body. Keys the record does not know are
// ignored; a missing key or null leaves the field empty; a value of another
// JSON type than the field's fails the read.
Error readValue(const json::Value& v, AccountInfo& out);
json::Ordered toJson(const AccountInfo& info);

// What the commands that answer from the store need of an account: its dsid,
// its CloudKit database URL and the record as "getUserInfo" answers it. Made
// once, when the body is stored, and kept beside it (accountViewEntry), so
// that those commands need not read the whole record; the entry names a
// digest of the body it was made from, and is used only with that body.
struct AccountView {
  std::string dsid;
  std::string databaseUrl;
  std::string publicJson;  // toJson of the record, written

  const std::string& Dsid() const { return dsid; }
  const std::string& CkDatabaseUrl() const { return databaseUrl; }
};

// The view of an account-login body, read as AccountInfo: its errors, and an
// error when the record holds a number that JSON cannot carry.
Result<AccountView> accountViewOf(std::string_view body);
// The stored form of the body's view; nothing when the body has no view
// (it does not read as AccountInfo) or the view cannot be kept apart.
std::optional<std::string> accountViewEntry(std::string_view body);
// The view kept in entry, when it was made from body; nothing otherwise.
std::optional<AccountView> readAccountViewEntry(std::string_view entry, std::string_view body);

}  // namespace mf::icloud
