// `markferry status`: what a person (or a script) needs to tell whether the
// host can be reached from a browser, gathered without changing anything: the
// store is looked at read-only (no lock file made, nothing re-sealed, moved
// aside or created, the key looked up without caching it), no manifest,
// registration or stamp is written, no remote event is posted and the network
// is not used. Nothing secret is shown: no token, cookie value or password
// key, and the Apple ID only masked (MaskAppleId).
//
// The text form (standard error), for example:
//
//   markferry 1.0.1
//   executable: /opt/markferry/markferry
//   manifest: /opt/markferry/markferry.json
//   Google Chrome: this installation (/home/j/.config/google-chrome/NativeMessagingHosts/markferry.json)
//     allowed origins: chrome-extension://abcdefghijklmnopabcdefghijklmnop/
//   Chromium: not registered (/home/j/.config/chromium/NativeMessagingHosts/markferry.json)
//   Microsoft Edge: another installation, /opt/other/markferry.json (/home/j/.config/microsoft-edge/...)
//     starts /opt/other/markferry; allowed origins: chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/
//   store: /home/j/data.db
//     ready, 7 entries
//     key: in the Secret Service
//   account: j•••@example.com, signed in
//     session holds until 2026-02-01T09:30:00Z
//   cached pages: 3, 48213 bytes
//   last update check: 2026-01-31T08:00:12Z
//
// A browser line says one of "this installation", "this installation, but
// <problem>", "another installation, <manifest>", "not registered", "cannot
// be read: <problem>". The store's state line is one of "no store yet",
// "ready, <n> entries", "a store of an earlier version, <n> entries:
// re-sealed at the next use", "not a store of this program", "cannot be read:
// <why>"; its key line "in <place>" or "cannot be reached: <why>". The account
// line is "<id>, signed in", "<id>, waiting for a security code", "not signed
// in" (followed by " (last <id>)" when an Apple ID is kept) or "unknown: the
// store cannot be read"; the session line "session holds until <time>"
// (" (expired)" when past) or "session: unknown"; then, when an Apple ID is
// kept without its password key, "password: asked for at the next re-login".
// The update line is a time,
// "never" or "off". Times are RFC 3339, UTC, whole seconds.
//
// With --json, one object on one line instead (keys in this order; null
// where a value is unknown or does not apply):
//
//   {"version":"1.0.1","executable":"/opt/markferry/markferry","manifest":"/opt/markferry/markferry.json",
//    "browsers":[{"browser":"Google Chrome","entry":"/home/j/...","registered":true,
//                 "manifest":"/opt/markferry/markferry.json","thisInstallation":true,
//                 "executable":"/opt/markferry/markferry","allowedOrigins":["chrome-extension://.../"],
//                 "problem":null}, ...],
//    "store":{"path":"/home/j/data.db","state":"ready","entries":7,"keyReachable":true,
//             "keyPlace":"the Secret Service","problem":null},
//    "account":{"signedIn":true,"appleId":"j•••@example.com","secondFactorPending":false,
//               "sessionUntil":"2026-02-01T09:30:00Z","passwordNeeded":false},
//    "pages":{"count":3,"bytes":48213},
//    "updateCheck":{"state":"checked","last":"2026-01-31T08:00:12Z"},
//    "usable":true,"problem":null}
//
// "store"."state" is "absent", "ready", "earlierLayout", "keyUnreachable",
// "notAStore" or "unreadable"; "account" and "pages" are null when the store
// cannot be read; "updateCheck"."state" is "off", "never" or "checked".
//
// Usable: at least one browser's registration names this installation's
// manifest, and that manifest starts this program and allows an origin; and
// the store is absent or can be read. Otherwise "problem" (and the text's
// last line, "markferry status: not usable: <problem>") names the first
// problem, and the command ends with status 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "common/instant.hpp"
#include "install/install.hpp"

namespace mf::app {

struct StatusReport {
  std::string version;
  std::optional<std::filesystem::path> executable;  // none: unknown (problem says why)
  std::optional<std::filesystem::path> manifest;    // this installation's
  std::vector<install::Registration> browsers;

  enum class StoreState { kAbsent, kReady, kEarlierLayout, kKeyUnreachable, kNotAStore, kUnreadable };
  struct Store {
    std::filesystem::path path;  // absolute
    StoreState state = StoreState::kAbsent;
    int64_t entries = 0;
    std::string keyPlace;  // where its key is kept, when it can be reached
    Error problem;         // why it cannot be read, or its key reached
  } store;

  struct Account {
    bool known = false;     // the store could be read (or there is none)
    bool signedIn = false;  // an iCloud session was opened and is kept
    std::string appleId;    // masked; empty when none is kept
    bool secondFactorPending = false;
    // An Apple ID is kept without what proves its password (a store of an
    // earlier version, whose password was dropped): the next sign-in that
    // needs it asks for the password.
    bool passwordNeeded = false;
    std::optional<Instant> sessionUntil;  // the latest expiry of the iCloud session's cookies
    bool sessionExpired = false;
  } account;

  struct Pages {
    bool known = false;
    int64_t count = 0;
    int64_t bytes = 0;
  } pages;

  enum class UpdateCheck { kOff, kNever, kChecked };
  UpdateCheck updateCheck = UpdateCheck::kOff;
  std::optional<Instant> lastUpdateCheck;

  Error problem;  // the first thing that keeps a browser from using the host; empty: usable
  bool usable() const { return !problem; }
};

// Gathers the report; changes nothing (see above).
StatusReport StatusCommand(RunContext& context);

// The report as text, one line each, ending with a newline (and with the
// "markferry status: not usable: ..." line when it is not usable).
std::string StatusText(const StatusReport& report);
// The report as one JSON object and a newline.
std::string StatusJson(const StatusReport& report);

// The Apple ID for showing: its first character, "•••", and from the last "@"
// on the domain ("j•••@example.com"); "" for "".
std::string MaskAppleId(std::string_view appleId);

}  // namespace mf::app
