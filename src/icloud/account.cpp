#include "icloud/account.hpp"

#include <sodium.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "common/jsonwriter.hpp"

namespace mf::icloud {
namespace {

// The shape of the record, field by field, in the order it is written.
enum class Kind { kString, kBool, kInt64, kStringList, kAnyList, kObject, kObjectList };

// Declared ahead because the types refer to each other: a Shape is a vector of Field, and a Field
// holds a Shape. That is how the table nests.
struct Field;
using Shape = std::vector<Field>;

struct Field {
  // The pointer is stored, not the text, so the name must live as long as the shape. The table
  // uses string literals, which do.
  const char* key;
  Kind kind;
  Shape sub;  // fields of an object, or of the objects of a list
};

// These helpers make the table readable. Kinds without a helper, the lists, are written out there
// as {key, kind, sub}.
Field str(const char* k) { return {k, Kind::kString, {}}; }
Field flag(const char* k) { return {k, Kind::kBool, {}}; }
Field int64(const char* k) { return {k, Kind::kInt64, {}}; }
Field object(const char* k, Shape sub = {}) { return {k, Kind::kObject, std::move(sub)}; }

// Derives each field's kind from its name: service("photos", {"pcsRequired", "uploadUrl", "url",
// "status"}) gives one bool and then three strings, in that order. A key of another kind needs its
// own branch here, or it is read as a string.
Field service(const char* k, std::initializer_list<const char*> keys) {
  Shape sub;
  for (const char* f : keys) {
    if (std::string_view(f) == "pcsRequired") {
      sub.push_back(flag(f));
    } else if (std::string_view(f) == "iCloudEnv") {
      sub.push_back(object(f, {str("shortId"), str("vipSuffix")}));
    } else {
      sub.push_back(str(f));
    }
  }
  // With no keys, as for "schoolwork", the shape is empty and the record comes out as {} whatever
  // the input object holds.
  return object(k, std::move(sub));
}

const Shape& accountShape() {
  // Built once, on the first call, and shared from then on, so the returned reference stays valid.
  // The order of the entries is the order of the output: moving a line changes the written record.
  static const Shape shape = {
      object("dsInfo",
             {str("lastName"),
              flag("iCDPEnabled"),
              flag("tantorMigrated"),
              str("dsid"),
              flag("hsaEnabled"),
              flag("ironcadeMigrated"),
              str("locale"),
              flag("brZoneConsolidated"),
              flag("isManagedAppleID"),
              flag("isCustomDomainsFeatureAvailable"),
              flag("isHideMyEmailFeatureAvailable"),
              flag("gilligan-invited"),
              {"appleIdAliases", Kind::kAnyList, {}},
              int64("hsaVersion"),
              flag("isPaidDeveloper"),
              str("countryCode"),
              str("notificationId"),
              flag("primaryEmailVerified"),
              str("aDsID"),
              flag("locked"),
              flag("hasICloudQualifyingDevice"),
              str("primaryEmail"),
              {"appleIdEntries", Kind::kObjectList, {flag("isPrimary"), str("type"), str("value")}},
              flag("gilligan-enabled"),
              str("fullName"),
              str("languageCode"),
              str("appleId"),
              flag("hasUnreleasedOS"),
              flag("analyticsOptInStatus"),
              str("firstName"),
              str("iCloudAppleIdAlias"),
              flag("notesMigrated"),
              object("beneficiaryInfo", {flag("isBeneficiary")}),
              flag("hasPaymentInfo"),
              flag("pcsDeleted"),
              str("appleIdAlias"),
              flag("brMigrated"),
              int64("statusCode"),
              flag("familyEligible")}),
      flag("hasMinimumDeviceForPhotosWeb"),
      flag("iCDPEnabled"),
      object("webservices",
             {service("reminders", {"url", "status"}),
              service("notes", {"url", "status"}),
              service("mail", {"url", "status"}),
              service("ckdatabasews", {"pcsRequired", "url", "status"}),
              service("photosupload", {"pcsRequired", "url", "status"}),
              service("mcc", {"url", "status"}),
              service("photos", {"pcsRequired", "uploadUrl", "url", "status"}),
              service("drivews", {"pcsRequired", "url", "status"}),
              service("uploadimagews", {"url", "status"}),
              service("schoolwork", {}),
              service("cksharews", {"url", "status"}),
              service("findme", {"url", "status"}),
              service("ckdeviceservice", {"url"}),
              service("iworkthumbnailws", {"url", "status"}),
              service("calendar", {"url", "status"}),
              service("docws", {"pcsRequired", "url", "status"}),
              service("settings", {"url", "status"}),
              service("premiummailsettings", {"url", "status"}),
              service("ubiquity", {"url", "status"}),
              service("streams", {"url", "status"}),
              service("keyvalue", {"url", "status"}),
              service("archivews", {"url", "status"}),
              service("push", {"url", "status"}),
              service("iwmb", {"url", "status"}),
              service("iworkexportws", {"url", "status"}),
              service("geows", {"url", "status"}),
              service("account", {"iCloudEnv", "url", "status"}),
              service("contacts", {"url", "status"})}),
      flag("pcsEnabled"),
      object("configBag",
             {object("urls",
                     {str("accountCreateUI"), str("accountLoginUI"), str("accountLogin"), str("accountRepairUI"),
                      str("downloadICloudTerms"), str("repairDone"), str("accountAuthorizeUI"),
                      str("vettingUrlForEmail"), str("accountCreate"), str("getICloudTerms"),
                      str("vettingUrlForPhone")}),
              flag("accountCreateEnabled")}),
      flag("hsaTrustedBrowser"),
      {"appsOrder", Kind::kStringList, {}},
      int64("version"),
      flag("isExtendedLogin"),
      flag("pcsServiceIdentitiesIncluded"),
      flag("hsaChallengeRequired"),
      object("requestInfo", {str("country"), str("timeZone")}),
      flag("pcsDeleted"),
      object("iCloudInfo", {flag("SafariBookmarksHasMigratedToCloudKit")}),
      object("apps",
             {object("calendar"),
              object("reminders"),
              object("keynote", {flag("isQualifiedForBeta")}),
              object("settings", {flag("canLaunchWithOneFactor")}),
              object("mail", {flag("isCKMail")}),
              object("numbers", {flag("isQualifiedForBeta")}),
              object("photos"),
              object("pages", {flag("isQualifiedForBeta")}),
              object("notes3"),
              object("find", {flag("canLaunchWithOneFactor")}),
              object("iclouddrive"),
              object("newspublisher", {flag("isHidden")}),
              object("contacts")}),
  };
  return shape;
}

// Numbers of free-form values are carried as double-precision values.
json::Ordered toOrdered(const json::Value& v) {
  // All three number types end as a double, so 7 becomes 7.0. Integers beyond 2^53 are exact only
  // where a double can represent them.
  switch (v.type()) {
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return json::Ordered(v.get<double>());
    case json::Value::value_t::array: {
      json::Ordered a = json::Ordered::array();
      for (const auto& e : v) a.push_back(toOrdered(e));
      return a;
    }
    case json::Value::value_t::object: {
      // A parsed object keeps its keys in ascending order; so does the copy.
      json::Ordered o = json::Ordered::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = toOrdered(it.value());
      return o;
    }
    case json::Value::value_t::string:
      return json::Ordered(v.get<std::string>());
    case json::Value::value_t::boolean:
      return json::Ordered(v.get<bool>());
    // JSON null ends up here, and so does any type not listed above.
    default:
      return json::Ordered(nullptr);
  }
}

// Declared ahead because readField() calls it for nested objects while it calls readField() for
// each entry.
Error readObject(const json::Value& v, const Shape& shape, const std::string& what, json::Ordered& out);

// A null pointer means that the key is absent, and a JSON null is treated the same way. When a
// string, bool, number, string list or free-form list cannot be read, the error is returned before
// out is assigned. Objects and object lists assign out first, so they keep what was read.
// readObject() relies on this difference.
Error readField(const json::Value* v, const Field& f, const std::string& what, json::Ordered& out) {
  const bool missing = v == nullptr || v->is_null();
  switch (f.kind) {
    case Kind::kString: {
      std::string s;
      if (!missing) {
        if (Error e = json::readValue(*v, s)) return e;
      }
      out = s;
      return {};
    }
    case Kind::kBool: {
      bool b = false;
      if (!missing) {
        if (Error e = json::readValue(*v, b)) return e;
      }
      out = b;
      return {};
    }
    case Kind::kInt64: {
      int64_t n = 0;
      if (!missing) {
        if (Error e = json::readValue(*v, n)) return e;
      }
      out = n;
      return {};
    }
    case Kind::kStringList: {
      // An absent list is written as null, which keeps it apart from a list that was present but
      // empty.
      if (missing) {
        out = nullptr;
        return {};
      }
      std::vector<std::string> list;
      if (Error e = json::readValue(*v, list)) return e;
      out = list;
      return {};
    }
    case Kind::kAnyList: {
      if (missing) {
        out = nullptr;
        return {};
      }
      if (!v->is_array()) return Error::make(std::string("json: cannot read ") + v->type_name() + " as a list");
      out = toOrdered(*v);
      return {};
    }
    case Kind::kObject:
      // A missing object is read as a null value through the same shape, so its fields still
      // appear: without "requestInfo" the record holds {"country": "", "timeZone": ""}. The name
      // passed down grows with the depth, as in "AccountInfo.requestInfo", so that errors tell
      // where they arose.
      return readObject(missing ? json::Value() : *v, f.sub, what + "." + f.key, out);
    case Kind::kObjectList: {
      if (missing) {
        out = nullptr;
        return {};
      }
      if (!v->is_array()) return Error::make(std::string("json: cannot read ") + v->type_name() + " as a list");
      out = json::Ordered::array();
      // A faulty element does not end the loop. It is appended with its bad fields empty, so the
      // list keeps its length and positions, and the first error is reported.
      Error first;
      for (const auto& e : *v) {
        json::Ordered item;
        if (Error err = readObject(e, f.sub, what + "." + f.key, item); err && !first) first = err;
        out.push_back(std::move(item));
      }
      return first;
    }
  }
  // Each kind returns inside the switch; this line gives the function a value on the path after
  // it.
  return {};
}

// Loops over the shape and looks each key up in the input. Input keys that the shape lacks are
// therefore dropped, and their order in the input has no influence on the output.
Error readObject(const json::Value& v, const Shape& shape, const std::string& what, json::Ordered& out) {
  out = json::Ordered::object();
  json::Reader r(v, what);
  for (const Field& f : shape) {
    json::Ordered value;
    if (Error e = readField(r.find(f.key), f, what, value)) {
      // The failure is recorded and the loop goes on. If "locale" holds a number, the message
      // names field "locale" of AccountInfo.dsInfo, and the level above wraps it again as field
      // "dsInfo" of AccountInfo.
      r.fail(wrap("json: field \"" + std::string(f.key) + "\" of " + what, e));
      // A value of the wrong type leaves the field empty, as a missing one
      // would: the record keeps its shape.
      if (value.is_null()) (void)readField(nullptr, f, what, value);
    }
    out[f.key] = std::move(value);
  }
  return r.error();
}

}  // namespace

// The document is stored even when an error is returned, so out holds a record of full shape in
// both cases.
Error readValue(const json::Value& v, AccountInfo& out) {
  json::Ordered doc;
  Error e = readObject(v, accountShape(), "AccountInfo", doc);
  out.doc = std::move(doc);
  return e;
}

json::Ordered toJson(const AccountInfo& info) {
  // A record that was never read has a null doc. Reading a null value builds the empty record
  // instead, so the caller gets the full set of fields either way.
  if (info.doc.is_object()) return info.doc;
  AccountInfo empty;
  (void)readValue(json::Value(), empty);
  return empty.doc;
}

namespace {
// Follows the keys one level at a time by pointer, without copying subtrees. A missing key, a step
// into something that is not an object, or an end that is not a string gives "".
std::string textAt(const json::Ordered& doc, std::initializer_list<const char*> path) {
  const json::Ordered* at = &doc;
  for (const char* key : path) {
    if (!at->is_object()) return {};
    auto it = at->find(key);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}
}  // namespace

// Gives "" when the login body had no identifier, and also before anything was read, since doc is
// null then.
std::string AccountInfo::Dsid() const { return textAt(doc, {"dsInfo", "dsid"}); }

std::string AccountInfo::CkDatabaseUrl() const { return textAt(doc, {"webservices", "ckdatabasews", "url"}); }

namespace {

// The view's entry: the body's digest, the dsid and the database URL on a
// line each, then the public record.
constexpr size_t kDigestBytes = 16;

std::string digestOf(std::string_view body) {
  unsigned char raw[kDigestBytes];
  ::crypto_generichash(raw, sizeof raw, reinterpret_cast<const unsigned char*>(body.data()), body.size(), nullptr, 0);
  std::string out(2 * kDigestBytes + 1, '\0');
  ::sodium_bin2hex(out.data(), out.size(), raw, sizeof raw);
  out.pop_back();
  return out;
}

}  // namespace

Result<AccountView> accountViewOf(std::string_view body) {
  AccountInfo info;
  if (Error e = json::decode(body, info)) return e;
  const json::Ordered doc = toJson(info);
  if (!json::finiteNumbers(doc)) return Error::make("the account information holds a number that JSON cannot carry");
  return AccountView{info.Dsid(), info.CkDatabaseUrl(), json::write(doc)};
}

std::optional<std::string> accountViewEntry(std::string_view body) {
  auto view = accountViewOf(body);
  if (!view) return std::nullopt;
  if (view->dsid.find('\n') != std::string::npos || view->databaseUrl.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  return digestOf(body) + '\n' + view->dsid + '\n' + view->databaseUrl + '\n' + view->publicJson;
}

std::optional<AccountView> readAccountViewEntry(std::string_view entry, std::string_view body) {
  std::string_view parts[3];
  for (auto& part : parts) {
    const size_t end = entry.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    part = entry.substr(0, end);
    entry.remove_prefix(end + 1);
  }
  if (parts[0] != digestOf(body)) return std::nullopt;
  return AccountView{std::string(parts[1]), std::string(parts[2]), std::string(entry)};
}

}  // namespace mf::icloud
