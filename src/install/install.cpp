#include "install/install.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "config/diag.hpp"
#include "platform/process.hpp"
#include "update/update.hpp"

namespace mf::install {

const Error ErrNoAllowedOrigins = Error::make(
    "no allowed extension origins are configured (MARKFERRY_ALLOWED_ORIGINS): the browser would let no extension "
    "start the host");

Result<std::string> manifestJson(const nativehost::Host& host) {
  const auto path = text::exactPathUtf8(host.ExecName);
  if (!path) {
    return Error::make("the path of the folder " + text::pathUtf8(host.ExecName.parent_path()) +
                       " is not valid UTF-8, and the browser's manifest can name only such a path: move the program "
                       "to a folder whose path is");
  }
  std::string out = "{\n";
  auto field = [&out](const char* key, const std::string& value) {
    out += "  ";
    json::appendString(out, key);
    out += ": ";
    json::appendString(out, value);
    out += ",\n";
  };
  field("name", host.AppName);
  field("description", host.AppDesc);
  field("path", *path);
  field("type", host.AppType);
  out += "  \"allowed_origins\": ";
  if (host.AllowedExts.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < host.AllowedExts.size(); ++i) {
      out += "    ";
      json::appendString(out, host.AllowedExts[i]);
      out += i + 1 < host.AllowedExts.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

std::filesystem::path manifestPath(const nativehost::Host& host) {
  return host.ExecName.parent_path() / text::pathFromUtf8(host.AppName + ".json");
}

Error Install(const nativehost::Host& host, platform::Files& files,
              const std::vector<std::unique_ptr<platform::HostEntry>>& entries, const Notice& notice) {
  if (host.AllowedExts.empty()) return ErrNoAllowedOrigins;
  if (host.ExecName.empty()) return platform::ErrExecutableUnknown;

  auto json = manifestJson(host);
  if (!json) return json.error();
  const auto manifest = manifestPath(host);
  if (Error e = files.write(manifest, *json, std::filesystem::perms(0644))) {
    return wrap("cannot write the manifest", e);
  }
  Error first;
  for (const auto& entry : entries) {
    auto replaced = entry->add(manifest);
    if (!replaced) {
      diag::log().error("cannot register with {}: {}", entry->where(), replaced.error().message());
      if (!first) first = wrap("cannot register with " + entry->where(), replaced.error());
      continue;
    }
    if (!replaced->empty()) {
      const std::string line = "replaced " + entry->where() + ", which was " + *replaced;
      diag::log().warn("{}", line);
      if (notice) notice(line);
    }
    diag::log().info("Installed: {}", entry->where());
  }
  return first;
}

void Uninstall(const nativehost::Host& host, platform::Files& files,
               const std::vector<std::unique_ptr<platform::HostEntry>>& entries) {
  auto& log = diag::log();
  if (host.ExecName.empty()) {
    // Without it the files would be looked for in the working directory.
    log.error("{}: the registration stays", platform::ErrExecutableUnknown.message());
    return;
  }
  const auto manifest = manifestPath(host);
  for (const auto& entry : entries) {
    for (const Error& e : entry->remove(manifest)) log.warn("{}", e.message());
  }
  if (Error e = files.remove(manifest)) log.warn("{}", e.message());
  if (Error e = files.remove(update::stampFile(host.ExecName))) log.warn("{}", e.message());
  for (const auto& entry : entries) log.info("Uninstalled: {}", entry->where());
}

}  // namespace mf::install
