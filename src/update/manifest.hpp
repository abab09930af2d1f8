// The maker's update manifest, a "gupdate" XML document:
//
//   <gupdate xmlns="http://www.google.com/update2/response" protocol="2.0">
//     <app appid="markferry">
//       <updatecheck os="linux" codebase="https://.../markferry-1.0.2-linux" version="1.0.2"
//                    signature="ed25519:..."/>
//     </app>
//   </gupdate>
//
// Element and attribute names match exactly; unknown ones are ignored and an
// absent attribute reads as empty text. "signature" is this program's own
// attribute (update/signature.hpp); readers that do not know it skip it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace mf::update {

struct Update {       // an "updatecheck" element
  std::string Os;         // "os"
  std::string Url;        // "codebase": the download URL
  std::string Version;    // "version"
  std::string Signature;  // "signature"
};

struct App {  // an "app" element
  std::string AppId;  // "appid"
  std::vector<Update> Updates;
};

struct UpdateCheckResponse {  // the root element "gupdate"
  std::vector<App> Apps;
};

// Reads a manifest; text that is not well-formed XML, or whose root element
// is not "gupdate", is an error.
Result<UpdateCheckResponse> parseUpdateCheckResponse(std::string_view xml);

// The offer of the first app whose id is appName (appUrlAndVersion); an
// empty Update when there is none.
Update GetUrlAndVersion(const UpdateCheckResponse& response, std::string_view appName, std::string_view os);

// The app's first entry for os when it has both a URL and a version;
// otherwise its first entry, whatever the os; empty when it has none.
Update appUrlAndVersion(const App& app, std::string_view os);

// For the maker: the manifest with the app's entry for update.Os set to
// update (added, or replacing the first entry of that os; the app is added
// when missing). An empty existing text starts a new manifest.
Result<std::string> withRelease(std::string_view existing, std::string_view appId, const Update& update);

}  // namespace mf::update
