// The payload records of the commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonreader.hpp"

namespace mf::commands {

struct LoginPayload {  // "login"
  std::string Login;     // "login": the Apple ID
  std::string Password;  // "password"
};

struct SecondFactorPayload {  // "login2FaCommand"
  std::string Code;  // "code": the security code
};

struct GetBookmarksPayload {  // "getBookmarks"
  std::string SyncToken;  // "syncToken": empty for the first fetch
};

struct CreateBookmarkPayload {  // one entry of "createBookmarks"
  std::string Title;       // "title"
  int64_t SortValue = 0;   // "sortValue"
  std::string ParentId;    // "parentId"
  std::string RecordType;  // "recordType"
  std::string Url;         // "url"
};

struct CreateBookmarksPayload {  // "createBookmarks"
  std::vector<CreateBookmarkPayload> Bookmarks;  // "bookmarks"
};

// Each payload's JSON text read into its record, with the program's JSON
// conventions. The records of text fields are read without building the
// document, so a long field is copied once, from the text into the record.
Error decode(std::string_view text, LoginPayload& out);
Error decode(std::string_view text, SecondFactorPayload& out);
Error decode(std::string_view text, GetBookmarksPayload& out);
Error decode(std::string_view text, CreateBookmarksPayload& out);

// The records with fields other than text, read from a document (an entry of
// "createBookmarks" comes one at a time from json::ListReader).
Error readValue(const json::Value& v, CreateBookmarkPayload& out);
Error readValue(const json::Value& v, CreateBookmarksPayload& out);

}  // namespace mf::commands
