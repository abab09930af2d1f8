/*
 * Writes, checks and removes the JSON manifest through which a browser finds the host, along with
 * the browser entries that point at it. Install, Registrations and Uninstall derive the manifest's
 * location from the Host record with manifestPath and hand it to each entry, so all three work on
 * the same file. A failure at one entry is logged or recorded, and the loop goes on to the next.
 */
#include "install/install.hpp"

#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"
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
  // Each field ends with a comma because allowed_origins always follows as the last member;
  // nothing written through this helper can come last.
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
  // With an empty ExecName there is no parent folder: manifestPath would yield a bare file name,
  // and the manifest would land in the working directory.
  if (host.ExecName.empty()) return platform::ErrExecutableUnknown;

  auto json = manifestJson(host);
  if (!json) return json.error();
  const auto manifest = manifestPath(host);
  // Written before any entry is touched, so a failed write leaves the browsers' registrations as
  // they were.
  if (Error e = files.write(manifest, *json, std::filesystem::perms(0644))) {
    return wrap("cannot write the manifest", e);
  }
  Error first;
  for (const auto& entry : entries) {
    // On success add gives a description of what the entry pointed at before, or an empty text
    // when there is no replacement to report.
    auto replaced = entry->add(manifest);
    if (!replaced) {
      diag::log().error("cannot register with {}: {}", entry->where(), replaced.error().message());
      if (!first) first = wrap("cannot register with " + entry->where(), replaced.error());
      continue;
    }
    if (!replaced->empty()) {
      const std::string line = "replaced " + entry->where() + ", which was " + *replaced;
      diag::log().warn("{}", line);
      // The default notice is an empty std::function, and calling that would throw.
      if (notice) notice(line);
    }
    diag::log().info("Installed: {}", entry->where());
  }
  return first;
}

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr uint64_t kMaxManifestBytes = 64 * 1024;

// Equal normalized spellings settle it without touching the disk; otherwise equivalent compares
// the files themselves, so a link to the program matches too. If that comparison fails, the answer
// is false.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Reads the manifest the registration names into it, and says what keeps the
// browser from starting host through it.
void readManifest(const nativehost::Host& host, platform::Files& files, Registration& r) {
  const std::string shown = text::pathUtf8(r.manifest);
  auto bytes = files.read(r.manifest, kMaxManifestBytes);
  if (!bytes) {
    r.problem = wrap("cannot read the manifest " + shown, bytes.error());
    return;
  }
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) {
    r.problem = Error::make("the manifest " + shown + " is not a JSON object");
    return;
  }
  json::Reader reader(*doc, "the manifest");
  std::string name, path;
  reader.get("name", name);
  reader.get("path", path);
  reader.get("allowed_origins", r.allowedOrigins);
  if (reader.error()) {
    r.problem = wrap("the manifest " + shown + " is malformed", reader.error());
    return;
  }
  // Set before the test of ours, so that the program of another installation's manifest is still
  // reported; the checks further down apply only to this installation's.
  if (!path.empty()) r.executable = text::pathFromUtf8(path);
  if (!r.ours) return;
  // The chain records the first mismatch alone: name, then program, then origins.
  if (name != host.AppName) {
    r.problem = Error::make("the manifest " + shown + " names the host \"" + name + "\", not \"" + host.AppName + "\"");
  } else if (path.empty() || !sameFile(r.executable, host.ExecName)) {
    r.problem = Error::make("the manifest " + shown + " starts " + (path.empty() ? "no program" : path) +
                            ", not this program " + text::pathUtf8(host.ExecName));
  } else if (r.allowedOrigins.empty()) {
    r.problem = Error::make("the manifest " + shown + " allows no extension to start the host");
  }
}

}  // namespace

std::vector<Registration> Registrations(const nativehost::Host& host, platform::Files& files,
                                        const std::vector<std::unique_ptr<platform::HostEntry>>& entries) {
  const auto manifest = manifestPath(host);
  std::vector<Registration> out;
  for (const auto& entry : entries) {
    Registration r;
    r.browser = entry->browser();
    r.where = entry->where();
    auto look = entry->look(manifest);
    // A failed look still yields a record, with browser and where filled in and found left false,
    // so the result has one element for each entry, in the same order.
    if (!look) {
      r.problem = look.error();
      out.push_back(std::move(r));
      continue;
    }
    r.found = look->found;
    r.manifest = look->manifest;
    r.ours = look->ours;
    // readManifest relies on manifest and ours being set already.
    if (r.found) readManifest(host, files, r);
    out.push_back(std::move(r));
  }
  return out;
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
  // Entries are taken out before the manifest, so a run cut short here does not leave them naming
  // a file that Uninstall has deleted. Each remove can report several errors.
  for (const auto& entry : entries) {
    for (const Error& e : entry->remove(manifest)) log.warn("{}", e.message());
  }
  if (Error e = files.remove(manifest)) log.warn("{}", e.message());
  if (Error e = files.remove(update::stampFile(host.ExecName))) log.warn("{}", e.message());
  for (const auto& entry : entries) log.info("Uninstalled: {}", entry->where());
}

}  // namespace mf::install
