#include "commands/payloads.hpp"

namespace mf::commands {

Error readValue(const json::Value& v, LoginPayload& out) {
  json::Reader r(v, "LoginPayload");
  r.get("login", out.Login);
  r.get("password", out.Password);
  return r.error();
}

Error readValue(const json::Value& v, SecondFactorPayload& out) {
  json::Reader r(v, "LoginPayload");
  r.get("code", out.Code);
  return r.error();
}

Error readValue(const json::Value& v, GetBookmarksPayload& out) {
  json::Reader r(v, "GetBookmarksPayload");
  r.get("syncToken", out.SyncToken);
  return r.error();
}

Error readValue(const json::Value& v, CreateBookmarkPayload& out) {
  json::Reader r(v, "CreateBookmarkPayload");
  r.get("title", out.Title);
  r.get("sortValue", out.SortValue);
  r.get("parentId", out.ParentId);
  r.get("recordType", out.RecordType);
  r.get("url", out.Url);
  return r.error();
}

Error readValue(const json::Value& v, CreateBookmarksPayload& out) {
  json::Reader r(v, "CreateBookmarksPayload");
  r.get("bookmarks", out.Bookmarks);
  return r.error();
}

}  // namespace mf::commands
