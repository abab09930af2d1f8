/*
 * Text-only records go through a FieldReader, where get just registers a key and read then parses
 * the text into the members; bookmark records come from parsed values, with error() called after
 * the gets.
 */
#include "commands/payloads.hpp"

#include "common/fieldreader.hpp"

namespace mf::commands {

// A missing or null field is no error and leaves its member as it was; a number fails, though the
// other field is still stored.
Error decode(std::string_view text, LoginPayload& out) {
  json::FieldReader r("LoginPayload");
  r.get("login", out.Login);
  r.get("password", out.Password);
  return r.read(text);
}

Error decode(std::string_view text, SecondFactorPayload& out) {
  json::FieldReader r("LoginPayload");
  r.get("code", out.Code);
  return r.read(text);
}

Error decode(std::string_view text, GetBookmarksPayload& out) {
  json::FieldReader r("GetBookmarksPayload");
  r.get("syncToken", out.SyncToken);
  return r.read(text);
}

Error decode(std::string_view text, CreateBookmarksPayload& out) { return json::decode(text, out); }

Error readValue(const json::Value& v, CreateBookmarkPayload& out) {
  json::Reader r(v, "CreateBookmarkPayload");
  r.get("title", out.Title);
  // createBookmarks counts every value but -1 as positioned, 0 included.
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
