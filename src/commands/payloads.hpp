// The payload records of the commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"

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

Error readValue(const json::Value& v, LoginPayload& out);
Error readValue(const json::Value& v, SecondFactorPayload& out);
Error readValue(const json::Value& v, GetBookmarksPayload& out);
Error readValue(const json::Value& v, CreateBookmarkPayload& out);
Error readValue(const json::Value& v, CreateBookmarksPayload& out);

}  // namespace mf::commands
