// The account information that the iCloud account login returns, as the
// extension receives it: every field present, in a fixed order.
#pragma once

#include <string>

#include "common/jsonreader.hpp"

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

}  // namespace mf::icloud
