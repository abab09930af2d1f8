#include "app/status.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/jsonreader.hpp"
#include "common/jsonwriter.hpp"
#include "common/text.hpp"
#include "cookiejar/jar.hpp"
#include "icloud/auth.hpp"
#include "icloud/session.hpp"
#include "protocol/version.hpp"
#include "store/store.hpp"

namespace mf::app {
namespace {

namespace fs = std::filesystem;

// A path as the person at the console knows it: absolute.
fs::path shownPath(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; if the path cannot be made absolute, it is shown as it
  // was given.
  const auto out = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  return ec ? path : out.lexically_normal();
}

// Whole seconds, UTC.
std::string timeText(const Instant& t) { return Instant::fromUnix(t.seconds).rfc3339(); }

// The cookies that carry the iCloud web session (not the identity service's).
bool isSessionCookie(std::string_view name) {
  constexpr std::string_view kWebAuth = "X-APPLE-WEBAUTH-";
  // Letter case does not matter: x-apple-webauth-user passes as well. A name shorter than the
  // prefix goes straight to the second comparison.
  return (name.size() >= kWebAuth.size() && text::equalFoldAscii(name.substr(0, kWebAuth.size()), kWebAuth)) ||
         text::equalFoldAscii(name, "X-APPLE-DS-WEB-SESSION-TOKEN");
}

// The latest expiry among the session's persistent cookies in the stored jar.
std::optional<Instant> sessionUntil(const std::string& jarJson, const Clock& clock) {
  cookiejar::Options options;  // no cookie file: the stored jar alone
  options.Suffixes = cookiejar::builtinPublicSuffixList();
  options.Now = clock;
  auto jar = cookiejar::NewCookieJar(jarJson, options);
  // A jar that cannot be read counts as having no known expiry; the text report then says that the
  // session is unknown if someone is signed in or a code is awaited.
  if (!jar) return std::nullopt;
  std::optional<Instant> latest;
  for (const cookiejar::entry& e : (*jar)->allEntries()) {
    // Cookies without a value or without a lasting expiry say nothing about how long the session
    // holds. Of the others the latest wins: expiries at 10:00 and 12:00 give 12:00.
    if (e.Value.empty() || !e.Persistent || !isSessionCookie(e.Name)) continue;
    if (!latest || e.Expires.after(*latest)) latest = e.Expires;
  }
  return latest;
}

void readStore(RunContext& context, StatusReport& report) {
  auto& store = report.store;
  store.path = shownPath(context.store().directory());
  auto look = context.store().Inspect(
      {icloud::kLoginInfoKey, icloud::kSignInResultKey, icloud::kAccountKey, icloud::kAuthCookieKey});
  if (!look) {
    store.state = StatusReport::StoreState::kUnreadable;
    store.problem = look.error();
    return;
  }
  store.entries = look->entries;
  store.keyPlace = look->keyPlace;
  switch (look->layout) {
    case store::StoreLayout::kNone:
      store.state = StatusReport::StoreState::kAbsent;
      report.account.known = true;
      report.pages.known = true;
      return;
    case store::StoreLayout::kOther:
      store.state = StatusReport::StoreState::kNotAStore;
      store.problem = Error::make("the store " + text::pathUtf8(store.path) + " is not a store of this program");
      return;
    case store::StoreLayout::kCurrent:
      store.state = StatusReport::StoreState::kReady;
      report.pages = {true, look->pages, look->pageBytes};
      break;
    case store::StoreLayout::kEarlier:
      store.state = StatusReport::StoreState::kEarlierLayout;
      break;
  }
  if (look->keyProblem) {
    store.state = StatusReport::StoreState::kKeyUnreachable;
    store.problem = wrap("the store's key cannot be reached", look->keyProblem);
    return;
  }
  if (look->values.size() != 4) return;
  const auto& loginInfo = look->values[0];
  const auto& signIn = look->values[1];
  const auto& account = look->values[2];
  const auto& jar = look->values[3];

  auto& a = report.account;
  a.known = true;
  icloud::LoginInfo login;
  if (loginInfo && !json::decode(*loginInfo, login)) {
    a.appleId = MaskAppleId(login.Login);
    a.passwordNeeded = !login.Login.empty() && !login.Key;
  }
  icloud::AccountInfo info;
  a.signedIn = account && !json::decode(*account, info);
  // A sign-in that waits for its code is kept until the next sign-in; it is
  // pending only while no session was opened.
  icloud::SignInResult pending;
  a.secondFactorPending = !a.signedIn && signIn && !json::decode(*signIn, pending) && pending.AuthType == "hsa2" &&
                          pending.StatusCode == 409 && !pending.CodeMode.empty();
  if (jar) a.sessionUntil = sessionUntil(*jar, context.clock());
  if (a.sessionUntil) a.sessionExpired = a.sessionUntil->before(context.clock()());
}

// The first registration problem, or none when a browser can start this program.
Error registrationProblem(const StatusReport& report) {
  // One usable registration is enough, whatever the other browsers report. Failing that, a problem
  // with an entry of this installation is more telling than the general advice to install, so it
  // is looked for first.
  for (const auto& r : report.browsers) {
    if (r.usable()) return {};
  }
  for (const auto& r : report.browsers) {
    if (r.ours && r.problem) return wrap(r.browser, r.problem);
  }
  return Error::make("no browser's registration names this installation's manifest " +
                     (report.manifest ? text::pathUtf8(*report.manifest) : std::string("(unknown)")) +
                     ": run `markferry install`");
}

std::string storeStateName(StatusReport::StoreState state) {
  switch (state) {
    case StatusReport::StoreState::kAbsent: return "absent";
    case StatusReport::StoreState::kReady: return "ready";
    case StatusReport::StoreState::kEarlierLayout: return "earlierLayout";
    case StatusReport::StoreState::kKeyUnreachable: return "keyUnreachable";
    case StatusReport::StoreState::kNotAStore: return "notAStore";
    case StatusReport::StoreState::kUnreadable: return "unreadable";
  }
  // Reached only with a value outside the enumeration. As the switch has no default case, a
  // compiler can warn when a new state is left out.
  return "unreadable";
}

// These overloads turn an empty path, error or string into JSON null, so that a key stays in the
// document even when there is nothing to say.
json::Ordered orNull(const std::optional<fs::path>& path) {
  if (!path) return nullptr;
  return text::pathUtf8(*path);
}

json::Ordered orNull(const Error& e) {
  if (!e) return nullptr;
  return e.message();
}

json::Ordered orNull(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // The separator goes before each item but the first: two items a and b give "a, b". An empty
  // list reads "none".
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

}  // namespace

std::string MaskAppleId(std::string_view appleId) {
  if (appleId.empty()) return {};
  // The first character whole, however many bytes of UTF-8 it takes.
  size_t first = 1;
  while (first < appleId.size() && (static_cast<unsigned char>(appleId[first]) & 0xC0) == 0x80) ++first;
  const size_t at = appleId.rfind('@');
  std::string out(appleId.substr(0, std::min(first, at == 0 ? size_t{0} : first)));
  // The number of bullets is fixed, so the length of the name does not show.
  out += "\u2022\u2022\u2022";
  if (at != std::string_view::npos) out += appleId.substr(at);
  return out;
}

StatusReport StatusCommand(RunContext& context) {
  StatusReport report;
  report.version = protocol::kHostVersion;
  nativehost::Host host = context.CreateHost();
  nativehost::Init(host);
  // Holds the earliest problem, in the order executable, browser entries, registration, store.
  // Later steps set it only while it is empty.
  Error first;
  if (context.executable()) {
    report.executable = *context.executable();
    report.manifest = install::manifestPath(host);
  } else {
    first = wrap("cannot tell where this program is", context.executable().error());
  }

  // The report asks for the known browsers, whereas install and uninstall take the default, the
  // present ones.
  auto entries = context.hostEntries(platform::Browsers::kKnown);
  if (entries) {
    report.browsers = install::Registrations(host, context.files(), *entries);
  } else if (!first) {
    first = entries.error();
  }
  // Skipped when the executable or the entries already failed: the registrations could then not be
  // judged properly, and the advice to install would hide the real cause.
  if (!first) first = registrationProblem(report);

  readStore(context, report);
  if (!first) first = report.store.problem;

  if (!context.updater().checkIsOn(host)) {
    report.updateCheck = StatusReport::UpdateCheck::kOff;
  } else if ((report.lastUpdateCheck = context.updater().lastCheck(host))) {
    report.updateCheck = StatusReport::UpdateCheck::kChecked;
  } else {
    report.updateCheck = StatusReport::UpdateCheck::kNever;
  }
  report.problem = std::move(first);
  return report;
}

std::string StatusText(const StatusReport& r) {
  std::string out = std::string(protocol::kAppName) + " " + r.version + "\n";
  out += "executable: " + (r.executable ? text::pathUtf8(*r.executable) : std::string("unknown")) + "\n";
  if (r.manifest) out += "manifest: " + text::pathUtf8(*r.manifest) + "\n";

  for (const auto& b : r.browsers) {
    std::string state;
    if (!b.found && b.problem) {
      state = "cannot be read: " + b.problem.message();
    } else if (!b.found) {
      state = "not registered";
    } else if (b.ours) {
      state = b.problem ? "this installation, but " + b.problem.message() : "this installation";
    } else {
      state = "another installation, " + text::pathUtf8(b.manifest);
    }
    out += b.browser + ": " + state + " (" + b.where + ")\n";
    if (!b.found) continue;
    if (b.ours && !b.problem) {
      out += "  allowed origins: " + joined(b.allowedOrigins) + "\n";
    } else if (!b.ours) {
      if (b.problem) {
        out += "  " + b.problem.message() + "\n";
      } else {
        out += "  starts " + (b.executable.empty() ? std::string("no program") : text::pathUtf8(b.executable)) +
               "; allowed origins: " + joined(b.allowedOrigins) + "\n";
      }
    }
  }

  const auto& s = r.store;
  out += "store: " + text::pathUtf8(s.path) + "\n";
  const std::string entries = std::to_string(s.entries) + (s.entries == 1 ? " entry" : " entries");
  switch (s.state) {
    case StatusReport::StoreState::kAbsent:
      out += "  no store yet\n";
      break;
    case StatusReport::StoreState::kReady:
      out += "  ready, " + entries + "\n  key: in " + s.keyPlace + "\n";
      break;
    case StatusReport::StoreState::kEarlierLayout:
      out += "  a store of an earlier version, " + entries + ": re-sealed at the next use\n  key: in " + s.keyPlace +
             "\n";
      break;
    case StatusReport::StoreState::kKeyUnreachable:
      out += "  " + entries + "\n  key: cannot be reached: " + s.problem.message() + "\n";
      break;
    case StatusReport::StoreState::kNotAStore:
      out += "  not a store of this program\n";
      break;
    case StatusReport::StoreState::kUnreadable:
      out += "  cannot be read: " + s.problem.message() + "\n";
      break;
  }

  const auto& a = r.account;
  if (!a.known) {
    out += "account: unknown: the store cannot be read\n";
  } else {
    if (a.signedIn) {
      out += "account: " + a.appleId + ", signed in\n";
    } else if (a.secondFactorPending) {
      out += "account: " + a.appleId + ", waiting for a security code\n";
    } else {
      out += "account: not signed in" + (a.appleId.empty() ? std::string() : " (last " + a.appleId + ")") + "\n";
    }
    if (a.sessionUntil) {
      out += "  session holds until " + timeText(*a.sessionUntil) + (a.sessionExpired ? " (expired)" : "") + "\n";
    } else if (a.signedIn || a.secondFactorPending) {
      out += "  session: unknown\n";
    }
    if (a.passwordNeeded) out += "  password: asked for at the next re-login\n";
  }
  if (r.pages.known) {
    out += "cached pages: " + std::to_string(r.pages.count) + ", " + std::to_string(r.pages.bytes) + " bytes\n";
  } else {
    out += "cached pages: unknown\n";
  }
  switch (r.updateCheck) {
    case StatusReport::UpdateCheck::kOff:
      out += "last update check: off\n";
      break;
    case StatusReport::UpdateCheck::kNever:
      out += "last update check: never\n";
      break;
    case StatusReport::UpdateCheck::kChecked:
      out += "last update check: " + timeText(*r.lastUpdateCheck) + "\n";
      break;
  }
  if (!r.usable()) out += "markferry status: not usable: " + r.problem.message() + "\n";
  return out;
}

std::string StatusJson(const StatusReport& r) {
  json::Ordered doc;
  doc["version"] = r.version;
  doc["executable"] = orNull(r.executable);
  doc["manifest"] = orNull(r.manifest);
  doc["browsers"] = json::Ordered::array();
  for (const auto& b : r.browsers) {
    json::Ordered e;
    e["browser"] = b.browser;
    e["entry"] = b.where;
    e["registered"] = b.found;
    e["manifest"] = b.found ? json::Ordered(text::pathUtf8(b.manifest)) : json::Ordered(nullptr);
    e["thisInstallation"] = b.found && b.ours;
    e["executable"] = b.executable.empty() ? json::Ordered(nullptr) : json::Ordered(text::pathUtf8(b.executable));
    e["allowedOrigins"] = b.found ? json::Ordered(b.allowedOrigins) : json::Ordered(nullptr);
    e["problem"] = orNull(b.problem);
    doc["browsers"].push_back(std::move(e));
  }
  const auto& s = r.store;
  const bool keyKnown = s.state == StatusReport::StoreState::kReady ||
                        s.state == StatusReport::StoreState::kEarlierLayout ||
                        s.state == StatusReport::StoreState::kKeyUnreachable;
  doc["store"] = {{"path", text::pathUtf8(s.path)},
                  {"state", storeStateName(s.state)},
                  {"entries", s.entries},
                  {"keyReachable", keyKnown ? json::Ordered(s.state != StatusReport::StoreState::kKeyUnreachable)
                                            : json::Ordered(nullptr)},
                  {"keyPlace", orNull(s.keyPlace)},
                  {"problem", orNull(s.problem)}};
  const auto& a = r.account;
  if (a.known) {
    doc["account"] = {{"signedIn", a.signedIn},
                      {"appleId", orNull(a.appleId)},
                      {"secondFactorPending", a.secondFactorPending},
                      {"sessionUntil", a.sessionUntil ? json::Ordered(timeText(*a.sessionUntil)) : nullptr},
                      {"passwordNeeded", a.passwordNeeded}};
  } else {
    doc["account"] = nullptr;
  }
  if (r.pages.known) {
    doc["pages"] = {{"count", r.pages.count}, {"bytes", r.pages.bytes}};
  } else {
    doc["pages"] = nullptr;
  }
  const char* check = r.updateCheck == StatusReport::UpdateCheck::kOff     ? "off"
                      : r.updateCheck == StatusReport::UpdateCheck::kNever ? "never"
                                                                           : "checked";
  doc["updateCheck"] = {{"state", check},
                        {"last", r.lastUpdateCheck ? json::Ordered(timeText(*r.lastUpdateCheck)) : nullptr}};
  doc["usable"] = r.usable();
  doc["problem"] = orNull(r.problem);
  return json::write(doc) + "\n";
}

}  // namespace mf::app
