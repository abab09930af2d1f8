// Construction, the JSON form, merging, the expiry purge and the cookie file.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"
#include "common/text.hpp"
#include "config/diag.hpp"
#include "cookiejar/internal.hpp"
#include "platform/clock.hpp"

namespace mf::cookiejar {
namespace {

// An entry whose expiry passed is removed once its last update is this old.
constexpr int64_t kExpiryRemovalSeconds = 24 * 60 * 60;

constexpr const char* kCookieFileName = ".markferry-cookies";

// The largest cookie file that is read.
constexpr uintmax_t kMaxCookieFileBytes = 16 * 1024 * 1024;

// key is the literal text up to the value, with its leading comma, quotes and colon, so it is
// appended without escaping.
void appendBool(std::string& out, const char* key, bool v) {
  out += key;
  out += v ? "true" : "false";
}

void appendInstant(std::string& out, const char* key, const Instant& t) {
  out += key;
  out += '"';
  out += t.rfc3339();
  out += '"';
}

// The field names must stay the same as those readValue asks for, or saved cookies lose the field
// when read back.
void appendEntry(std::string& out, const entry& e) {
  out += "{\"Name\":";
  json::appendString(out, e.Name);
  out += ",\"Value\":";
  json::appendString(out, e.Value);
  out += ",\"Domain\":";
  json::appendString(out, e.Domain);
  out += ",\"Path\":";
  json::appendString(out, e.Path);
  appendBool(out, ",\"Secure\":", e.Secure);
  appendBool(out, ",\"HttpOnly\":", e.HttpOnly);
  appendBool(out, ",\"Persistent\":", e.Persistent);
  appendBool(out, ",\"HostOnly\":", e.HostOnly);
  appendInstant(out, ",\"Expires\":", e.Expires);
  appendInstant(out, ",\"Creation\":", e.Creation);
  appendInstant(out, ",\"LastAccess\":", e.LastAccess);
  appendInstant(out, ",\"Updated\":", e.Updated);
  out += ",\"CanonicalHost\":";
  json::appendString(out, e.CanonicalHost);
  out += '}';
}

// An absent or null field leaves out as it was. Text that is no RFC 3339 time is recorded in the
// reader, and readValue returns it as the error of the entry.
void readInstant(json::Reader& r, const char* key, Instant& out) {
  const json::Value* v = r.find(key);
  // null is a missing value, as everywhere in the JSON conventions.
  if (v == nullptr || v->is_null()) return;
  std::string text;
  Error err = json::readValue(*v, text);
  if (!err) {
    auto t = Instant::parseRfc3339(text);
    if (t) {
      out = *t;
      return;
    }
    err = t.error();
  }
  r.fail(wrap(std::string("json: field \"") + key + "\" of cookie entry", err));
}

std::string systemMessage(int err) { return std::generic_category().message(err); }


}  // namespace

// Found by argument-dependent lookup when a list of entries is read.
Error readValue(const json::Value& v, entry& e) {
  json::Reader r(v, "cookie entry");
  r.get("Name", e.Name);
  r.get("Value", e.Value);
  r.get("Domain", e.Domain);
  r.get("Path", e.Path);
  r.get("Secure", e.Secure);
  r.get("HttpOnly", e.HttpOnly);
  r.get("Persistent", e.Persistent);
  r.get("HostOnly", e.HostOnly);
  readInstant(r, "Expires", e.Expires);
  readInstant(r, "Creation", e.Creation);
  readInstant(r, "LastAccess", e.LastAccess);
  readInstant(r, "Updated", e.Updated);
  r.get("CanonicalHost", e.CanonicalHost);
  return r.error();
}

// --- Construction

const Error ErrNoClock = Error::make("cookiejar: no clock handed in");
const Error ErrNoSuffixList = Error::make("cookiejar: no public suffix list handed in");

std::filesystem::path DefaultCookieFile(std::string_view configured, const std::filesystem::path& home) {
  if (!configured.empty()) return text::pathFromUtf8(configured);
  return home / kCookieFileName;
}

// The clock is tested here because it is called on the next line; newAtTime tests it again for
// callers that come to it directly.
Result<std::unique_ptr<Jar>> New(const Options& options) {
  if (!options.Now) return ErrNoClock;
  return newAtTime(options, options.Now());
}

Result<std::unique_ptr<Jar>> newAtTime(const Options& options, Instant now) {
  if (!options.Now) return ErrNoClock;
  if (!options.Suffixes) return ErrNoSuffixList;
  // The constructor is private, so std::make_unique cannot reach it; this function is a friend.
  std::unique_ptr<Jar> jar(new Jar());
  // The list and both clocks must be in place before load: merging computes jar keys with psList,
  // and the wait for the lock runs on lockClock.
  jar->psList = options.Suffixes;
  jar->clock = options.Now;
  jar->lockClock = options.LockWait;
  if (!options.Filename.empty()) {
    jar->filename = options.Filename;
    if (Error err = jar->load()) return wrap("cannot load cookies", err);
  }
  // No mutex is taken here or in load, as nobody else can know the jar yet.
  jar->deleteExpired(now);
  return jar;
}

Result<std::unique_ptr<Jar>> NewCookieJar(std::string_view jsonData, const Options& options) {
  auto jar = New(options);
  if (!jar) return jar.error();
  std::istringstream in{std::string(jsonData)};
  // These entries come on top of those from the cookie file, and for the same cookie the newer
  // Updated wins. The purge in New has already run, so long-expired entries in jsonData stay until
  // the next save.
  if (Error err = (*jar)->MergeFrom(in)) return err;
  return jar;
}

// --- The JSON form

std::vector<const entry*> Jar::sortedEntries(bool persistentOnly) const {
  // The pointers lead into the entries map and hold only while it is unchanged, so the caller
  // keeps mu until it is done with them.
  std::vector<const entry*> list;
  for (const auto& [key, submap] : entries) {
    for (const auto& [id, e] : submap) {
      if (!persistentOnly || e.Persistent) list.push_back(&e);
    }
  }
  std::sort(list.begin(), list.end(), [](const entry* a, const entry* b) { return byCanonicalHost(*a, *b); });
  return list;
}

// Returns copies, which stay valid after the jar changes.
std::vector<entry> Jar::allEntries() const {
  std::vector<entry> out;
  for (const entry* e : sortedEntries(false)) out.push_back(*e);
  return out;
}

std::vector<entry> Jar::allPersistentEntries() const {
  std::vector<entry> out;
  for (const entry* e : sortedEntries(true)) out.push_back(*e);
  return out;
}

std::string Jar::marshal(bool persistentOnly) const {
  const auto list = sortedEntries(persistentOnly);
  // An empty list is written as null, not as [].
  if (list.empty()) return "null";
  std::string out;
  out.reserve(list.size() * 400);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    appendEntry(out, *list[i]);
  }
  out += ']';
  return out;
}

Result<std::string> Jar::MarshalJSON() {
  std::lock_guard lock(mu);
  return marshal(false);
}

Result<std::string> Jar::MarshalPersistentJSON() {
  std::lock_guard lock(mu);
  return marshal(true);
}

// Only persistent entries go to the file; session cookies live in memory alone. The flush comes
// before the test so that a failure to write buffered text is noticed too. The caller holds mu.
Error Jar::writeTo(std::ostream& out) const {
  const std::string text = marshal(true);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.put('\n');
  out.flush();
  if (!out) return Error::make("write " + text::pathUtf8(filename) + ": cannot write the cookie file");
  return {};
}

// --- Reading and merging

Error Jar::MergeFrom(std::istream& in) {
  std::string text;
  json::ValueScanner scanner;
  try {
    // Byte by byte, so that whatever follows the first value stays unread.
    std::streambuf* buf = in.rdbuf();
    if (buf == nullptr) return Error::make("cookiejar: no stream to read");
    while (true) {
      const int c = buf->sbumpc();
      if (c == std::char_traits<char>::eof()) break;
      const char ch = static_cast<char>(c);
      text.push_back(ch);
      // Stops at the end of the first value, and also as soon as the scanner finds the text
      // invalid.
      if (scanner.feed(std::string_view(&ch, 1)) != json::ValueScanner::State::kNeedMore) break;
    }
  } catch (const std::exception& ex) {
    // Reading from the buffer directly lets its exceptions come through, where the stream's own
    // functions would turn them into a state flag.
    return Error::make(std::string("cookiejar: cannot read cookies: ") + ex.what());
  }

  // An empty file, such as the one saveAt has just created, ends here as a success.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};  // nothing to merge
  // A complete value is cut at its end. Anything else goes whole to the parser, which accepts it
  // or supplies the error message.
  const auto value = scanner.state() == json::ValueScanner::State::kComplete
                         ? json::parse(std::string_view(text).substr(0, scanner.end()))
                         : json::parse(text);
  if (!value) return value.error();

  std::vector<entry> list;
  // Malformed JSON is an error above, but valid JSON of the wrong shape only brings a warning:
  // nothing of the list is merged, and the caller sees success.
  if (Error err = json::readValue(*value, list)) {
    diag::log().warn("warning: discarding cookies in invalid format (error: {})", err.message());
    return {};
  }
  merge(list);
  return {};
}

void Jar::merge(const std::vector<entry>& list) {
  for (const entry& e : list) {
    // Without a canonical host there is nothing to compute the jar key from. The key is not part
    // of the JSON form, so it is worked out anew for each entry.
    if (e.CanonicalHost.empty()) continue;
    const std::string key = jarKey(e.CanonicalHost, *psList);
    auto& submap = entries[key];
    std::string id = e.id();
    // A new id is added. A known one is replaced only by a strictly newer entry: against 10:00 in
    // the jar, 10:05 wins and another 10:00 changes nothing. Tombstones follow the same rule,
    // which is how a deletion overrides an older live copy.
    auto it = submap.find(id);
    if (it == submap.end()) {
      submap.emplace(std::move(id), e);
    } else if (e.Updated.after(it->second.Updated)) {
      it->second = e;
    }
  }
}

void Jar::deleteExpired(Instant now) {
  for (auto outer = entries.begin(); outer != entries.end();) {
    auto& submap = outer->second;
    for (auto it = submap.begin(); it != submap.end();) {
      const entry& e = it->second;
      // Both must hold: the expiry has come, and the last update is at least 24 hours old. A
      // cookie updated on Monday at 11:00 that expired at 12:00 goes on Tuesday at 11:00. Until
      // then a tombstone can still win merges; dropped at once, it would let an older live copy
      // return.
      if (!e.Expires.after(now) && !e.Updated.addSeconds(kExpiryRemovalSeconds).after(now)) {
        it = submap.erase(it);
      } else {
        ++it;
      }
    }
    // Drops a jar key whose last entry went, so no empty inner maps pile up.
    outer = submap.empty() ? entries.erase(outer) : std::next(outer);
  }
}

// --- The cookie file

namespace {

std::filesystem::path lockPath(const std::filesystem::path& file) {
  std::filesystem::path p = file;
  // Appends to the name itself, where /= would add a path component: cookies becomes cookies.lock
  // beside it.
  p += ".lock";
  return p;
}

}  // namespace

Error Jar::load() {
  std::error_code ec;
  std::filesystem::path dir = filename.parent_path();
  if (dir.empty()) dir = ".";
  // The lock file lies in the same directory and could not be created without it, so a missing
  // directory counts as no cookies before the lock is tried.
  if (std::filesystem::status(dir, ec).type() == std::filesystem::file_type::not_found) return {};

  // Held until the return, because a save empties the file before writing it anew and must not be
  // read in between.
  auto lock = lockFile(lockPath(filename), lockClock);
  if (!lock) return lock.error();

  const auto st = std::filesystem::status(filename, ec);
  if (st.type() == std::filesystem::file_type::not_found) return {};
  if (st.type() == std::filesystem::file_type::directory) {
    return Error::make("read " + text::pathUtf8(filename) + ": " + systemMessage(EISDIR));
  }
  // A session's cookies take kilobytes; a larger file is not a cookie file,
  // and reading it whole would cost memory and time on every command.
  if (const auto size = std::filesystem::file_size(filename, ec); !ec && size > kMaxCookieFileBytes) {
    return Error::make("read " + text::pathUtf8(filename) + ": the file is larger than " +
                       std::to_string(kMaxCookieFileBytes) + " bytes");
  }
  // Cleared so that an old error code is not taken for the cause of a failed open.
  errno = 0;
  std::ifstream file(filename, std::ios::binary);
  if (!file) {
    const int err = errno;
    // The file may vanish between the first check and the open; that too counts as having no
    // cookies.
    if (std::filesystem::status(filename, ec).type() == std::filesystem::file_type::not_found) return {};
    return Error::make("open " + text::pathUtf8(filename) + ": " + (err != 0 ? systemMessage(err) : "cannot open"));
  }
  return MergeFrom(file);
  // The file closes, then the lock file is released.
}

Error Jar::Save() {
  if (filename.empty()) return {};
  return saveAt(now());
}

Error Jar::saveAt(Instant now) {
  // One lock spans reading, merging and writing back, so another jar using the lock cannot save in
  // between and have its cookies overwritten.
  auto lock = lockFile(lockPath(filename), lockClock);
  if (!lock) return lock.error();

  std::error_code ec;
  if (std::filesystem::status(filename, ec).type() == std::filesystem::file_type::not_found) {
    // The read-write open below does not create a file. Append mode does, and it leaves the
    // contents alone should the file have appeared meanwhile.
    std::ofstream create(filename, std::ios::binary | std::ios::app);
    if (create) {
      // Only a file created here gets owner-only permissions, before any cookie is in it; an
      // existing file keeps its own.
      std::filesystem::permissions(filename, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
    }
  }
  errno = 0;
  std::fstream file(filename, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) {
    const int err = errno;
    return Error::make("open " + text::pathUtf8(filename) + ": " + (err != 0 ? systemMessage(err) : "cannot open"));
  }

  // Declared last, released first: the mutex, then the file, then the lock file.
  std::lock_guard guard(mu);
  // A file that cannot be read does not stop the save: its contents are replaced by those of the
  // jar.
  if (Error err = MergeFrom(file)) {
    diag::log().warn("cannot read cookie file to merge it; ignoring it: {}", err.message());
  }
  deleteExpired(now);

  // Must come after the merge, which needs the old contents. Without it, a shorter new text would
  // leave the tail of the old one behind.
  std::filesystem::resize_file(filename, 0, ec);
  if (ec) return wrap("cannot truncate file", Error::make(ec.message()));
  file.clear();
  // The position is still where the merge stopped reading. Writing from there would leave a gap at
  // the start, and a file stream needs a seek between reading and writing anyway.
  file.seekp(0);
  if (!file) return Error::make("seek " + text::pathUtf8(filename) + ": cannot move to the start of the file");
  return writeTo(file);
}

// --- The lock file

Result<platform::FileLock> lockFile(const std::filesystem::path& path, const platform::WaitClock& clock) {
  // Tries until the lock is had or the attempts run out. last keeps the error of the latest try,
  // so the final message also says why it failed.
  attempt a(clock);
  Error last;
  while (a.next()) {
    // The lock file exists only while a jar is loaded or saved.
    auto lock = platform::FileLock::tryLock(path, platform::FileLock::Lifetime::kRemovedOnRelease);
    if (lock) return lock;
    last = lock.error();
    if (!a.more()) break;
  }
  return wrap("file locked for too long; giving up", last);
}

}  // namespace mf::cookiejar
