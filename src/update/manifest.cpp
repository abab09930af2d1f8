/*
 * Reads update manifests, picks the entry that fits a host, and edits a manifest when a release is
 * added. Both directions pass through load, which accepts a document only if it parses and has the
 * expected root. A reader calls parseUpdateCheckResponse and hands the result to GetUrlAndVersion,
 * which finds the app and leaves the choice of entry to appUrlAndVersion. withRelease works on the
 * XML tree instead of the structs, so elements and attributes they do not model are kept.
 */
#include "update/manifest.hpp"

#include <pugixml.hpp>

#include <sstream>

namespace mf::update {
namespace {

constexpr const char* kRoot = "gupdate";

// The pointer returned is the caller's own doc, so it lives no longer than that. Callers test it
// for success and then go on with doc itself.
Result<pugi::xml_document*> load(pugi::xml_document& doc, std::string_view xml) {
  // Default parsing: no DOCTYPE processing and no external entities.
  const pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!r) {
    return Error::make(std::string("update manifest is not XML: ") + r.description() + " at offset " +
                       std::to_string(r.offset));
  }
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != kRoot) {
    return Error::make("update manifest: root element is \"" + std::string(root.name()).substr(0, 100) + "\", not \"" +
                       kRoot + "\"");
  }
  return &doc;
}

// The first child element whose attribute reads as value, as the reader
// reads it: its first attribute of that name, an absent one being empty.
pugi::xml_node firstWith(pugi::xml_node parent, const char* element, const char* attribute, std::string_view value) {
  for (const pugi::xml_node n : parent.children(element)) {
    if (n.attribute(attribute).value() == value) return n;
  }
  // An empty node tests false, which withRelease takes as the cue to append a new element.
  return {};
}

}  // namespace

Result<UpdateCheckResponse> parseUpdateCheckResponse(std::string_view xml) {
  pugi::xml_document doc;
  if (auto loaded = load(doc, xml); !loaded) return loaded.error();
  UpdateCheckResponse response;
  // Apps and entries keep their document order, duplicates included. The lookups below take first
  // matches, so that order decides which offer wins.
  for (const pugi::xml_node app : doc.document_element().children("app")) {
    App a;
    a.AppId = app.attribute("appid").value();
    for (const pugi::xml_node check : app.children("updatecheck")) {
      a.Updates.push_back({check.attribute("os").value(), check.attribute("codebase").value(),
                           check.attribute("version").value(), check.attribute("signature").value()});
    }
    response.Apps.push_back(std::move(a));
  }
  return response;
}

Update GetUrlAndVersion(const UpdateCheckResponse& response, std::string_view appName, std::string_view os) {
  for (const App& app : response.Apps) {
    // The first app with this id settles the answer even when it has no entries; a later app with
    // the same id is not consulted.
    if (app.AppId == appName) return appUrlAndVersion(app, os);
  }
  return {};
}

Update appUrlAndVersion(const App& app, std::string_view os) {
  for (const Update& u : app.Updates) {
    if (u.Os != os) continue;
    if (!u.Url.empty() && !u.Version.empty()) return u;
    // An incomplete first entry for os ends the search. With entries windows (complete), linux (no
    // URL), linux (complete) and os "linux", the result is the windows entry.
    break;
  }
  if (app.Updates.empty()) return {};
  return app.Updates.front();
}

Result<std::string> withRelease(std::string_view existing, std::string_view appId, const Update& update) {
  pugi::xml_document doc;
  if (existing.empty()) {
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child(kRoot);
    root.append_attribute("xmlns") = "http://www.google.com/update2/response";
    root.append_attribute("protocol") = "2.0";
  } else if (auto loaded = load(doc, existing); !loaded) {
    return loaded.error();
  }
  pugi::xml_node root = doc.document_element();

  // pugixml takes null-terminated text, which a string_view does not promise, hence the copy.
  const std::string id(appId);
  pugi::xml_node app = firstWith(root, "app", "appid", id);
  if (!app) {
    app = root.append_child("app");
    app.append_attribute("appid") = id.c_str();
  }
  pugi::xml_node check = firstWith(app, "updatecheck", "os", update.Os);
  if (!check) check = app.append_child("updatecheck");
  // Only these four attributes are set; others on an existing entry stay. A new entry has none
  // yet, so this loop also gives it its "os".
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"os", &update.Os},
                                    {"codebase", &update.Url},
                                    {"version", &update.Version},
                                    {"signature", &update.Signature}}) {
    pugi::xml_attribute a = check.attribute(name);
    // Assigning to an empty attribute handle stores nothing, so a missing attribute has to be
    // appended first.
    if (!a) a = check.append_attribute(name);
    a = value->c_str();
  }
  std::ostringstream out;
  // Default parsing drops comments and the XML declaration, so those of an existing manifest do
  // not reappear here.
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace mf::update
