// The self-update: versions, the manifest, signatures, the once-a-day stamp
// and the check as a whole against a scripted update server and real files.
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "common/base64.hpp"
#include "testutil.hpp"
#include "update/semver.hpp"
#include "update/signature.hpp"
#include "update/update.hpp"

namespace mf::update {
namespace {

namespace fs = std::filesystem;
using testutil::ScriptedTransport;

// Reduces the result of compareSemVer to its sign, since the table fixes only the order of two
// versions. If either text fails to parse, the 99 matches no expected value, so the case fails at
// the caller as well as here, and the optional results are not dereferenced.
int cmp(const char* a, const char* b) {
  auto x = parseSemVer(a);
  auto y = parseSemVer(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  if (!x || !y) return 99;
  const int c = compareSemVer(*x, *y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TEST(SemVer, Ordering) {
  struct Case {
    const char *a, *b;
    // The sign of a against b: -1 when a sorts first, 0 when they rank equal, 1 when a sorts last.
    int want;
  };
  const Case cases[] = {
      {"1.0.1", "1.0.1", 0},         {"1.0.1", "1.0.2", -1},          {"1.0.1", "1.1", -1},
      {"1.0.1", "1.0.1-beta", 1},    {"1.0", "1.0.0", 0},             {"1", "1.0.0.0", 0},
      {"10.0", "9.9", 1},            {"1.0.0+build.5", "1.0.0", 0},   {"v1.2", "1.2", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1},
      // Numeric identifiers by their value, whatever their size or leading zeros.
      {"1-0000000000000000000000005", "1-6", -1}, {"1-99999999999999999999", "1-6", 1},
      {"1-0000000000000000000000005", "1-99999999999999999999", -1}, {"1-005", "1-5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SemVer, RejectsWhatIsNotAVersion) {
  // Empty parts, stray letters and dangling separators are refused. The last text is refused for
  // its size: a release number must fit the parser's integer, whereas the ordering table accepts a
  // pre-release number of twenty digits.
  for (const char* bad : {"", "v", "1..2", "1.x", ".1", "1.", "-beta", "1.0-", "1.0+", "1.0-be ta",
                          "99999999999999999999999.0"}) {
    EXPECT_FALSE(parseSemVer(bad)) << bad;
  }
}

// The manifest and the choice of an offer.

std::string gupdate(const std::string& apps) {
  // The app elements go in unescaped, so callers must pass well-formed XML.
  return "<?xml version=\"1.0\"?><gupdate protocol=\"2.0\">" + apps + "</gupdate>";
}

TEST(UpdateManifest, ChoosesTheOffer) {
  struct Case {
    const char* name;
    std::string xml;
    std::string wantUrl, wantVersion;
  };
  // The fallback takes the first entry whole: in the second case the url is "m" with version "2",
  // not this platform's "l" with a borrowed version. An updatecheck counts only as a direct child
  // of its app, so the one inside extra loses to the later one, though it names linux and comes
  // first.
  const Case cases[] = {
      {"this platform's entry after another's",
       gupdate(R"(<app appid="markferry"><updatecheck os="mac" codebase="m" version="2"/>)"
               R"(<updatecheck os="linux" codebase="l" version="3"/></app>)"),
       "l", "3"},
      {"this platform's entry without a version: the first entry",
       gupdate(R"(<app appid="markferry"><updatecheck os="mac" codebase="m" version="2"/>)"
               R"(<updatecheck os="linux" codebase="l"/></app>)"),
       "m", "2"},
      {"no entry of this platform: the first entry",
       gupdate(R"(<app appid="markferry"><updatecheck os="windows" codebase="w" version="4"/></app>)"), "w", "4"},
      {"no entries", gupdate(R"(<app appid="markferry"/>)"), "", ""},
      {"another app only", gupdate(R"(<app appid="other"><updatecheck os="linux" codebase="o" version="9"/></app>)"),
       "", ""},
      {"the first app of the name",
       gupdate(R"(<app appid="markferry"><updatecheck os="linux" codebase="a" version="5"/></app>)"
               R"(<app appid="markferry"><updatecheck os="linux" codebase="b" version="6"/></app>)"),
       "a", "5"},
      {"unknown elements and attributes are ignored",
       gupdate(R"(<note/><app appid="markferry" x="1">)"
               R"(<extra><updatecheck os="linux" codebase="n" version="1"/></extra>)"
               R"(<updatecheck status="ok" os="linux" codebase="l" version="7" hash_sha256="ab"/></app>)"),
       "l", "7"},
      {"app ids match exactly",
       gupdate(R"(<app appid="Markferry"><updatecheck os="linux" codebase="l" version="1"/></app>)"), "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseUpdateCheckResponse(c.xml);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    // Having no offer is not an error here: it comes back as an Update whose Url and Version are
    // empty.
    const Update u = GetUrlAndVersion(*parsed, "markferry", "linux");
    EXPECT_EQ(u.Url, c.wantUrl) << c.name;
    EXPECT_EQ(u.Version, c.wantVersion) << c.name;
  }
}

TEST(UpdateManifest, RefusesWhatIsNotAManifest) {
  // In turn: a wrong root element, plain text, a tag closed out of order, and an empty document.
  for (const char* bad : {"<update><app appid=\"markferry\"/></update>", "not xml at all", "<gupdate><app></gupdate>",
                          ""}) {
    EXPECT_FALSE(parseUpdateCheckResponse(bad)) << bad;
  }
}

TEST(UpdateManifest, MakerSetsOneEntryPerPlatform) {
  // Empty text starts a new manifest; each later call takes the previous result as its input, so
  // the entries build up in one document.
  auto xml = withRelease("", "markferry", {"linux", "https://u/l1", "1.0.2", "ed25519:AA=="});
  ASSERT_TRUE(xml);
  xml = withRelease(*xml, "markferry", {"windows", "https://u/w1", "1.0.2", "ed25519:BB=="});
  ASSERT_TRUE(xml);
  xml = withRelease(*xml, "markferry", {"linux", "https://u/l2", "1.0.3", "ed25519:CC=="});
  ASSERT_TRUE(xml);

  auto parsed = parseUpdateCheckResponse(*xml);
  ASSERT_TRUE(parsed) << *xml;
  ASSERT_EQ(parsed->Apps.size(), 1u);
  // Three calls leave two entries: the second linux release took the place of the first instead of
  // being added beside it, and the windows entry in between was kept.
  ASSERT_EQ(parsed->Apps[0].Updates.size(), 2u);
  const Update linux = GetUrlAndVersion(*parsed, "markferry", "linux");
  EXPECT_EQ(linux.Url, "https://u/l2");
  EXPECT_EQ(linux.Version, "1.0.3");
  EXPECT_EQ(linux.Signature, "ed25519:CC==");
  EXPECT_EQ(GetUrlAndVersion(*parsed, "markferry", "windows").Url, "https://u/w1");
  // Existing text with another root element is refused, not replaced by a new manifest.
  EXPECT_FALSE(withRelease("<other/>", "markferry", {"linux", "u", "1", "s"}));
}

TEST(UpdateManifest, MakerSetsTheEntryThatIsOffered) {
  // The entry set is the one the reader then offers: an absent appid or os
  // reads as empty text, and of a doubled attribute only the first counts.
  const Update next{"", "https://u/n", "2.0", "ed25519:DD=="};
  // In the first document the entry without an os must be replaced, or the reader would still
  // offer "o". In the second, the first app reads as "x" by its first appid, so the empty appid
  // matches the second app, which has no entry yet; an entry set in the first app would never be
  // offered.
  for (const std::string apps : {R"(<app><updatecheck codebase="o" version="1"/></app>)",
                                 R"(<app appid="x" appid=""><updatecheck os="x" os="" codebase="o" version="1"/></app>)"
                                 R"(<app appid=""/>)"}) {
    auto xml = withRelease(gupdate(apps), "", next);
    ASSERT_TRUE(xml) << apps;
    auto parsed = parseUpdateCheckResponse(*xml);
    ASSERT_TRUE(parsed) << *xml;
    const Update u = GetUrlAndVersion(*parsed, "", "");
    EXPECT_EQ(u.Url, next.Url) << *xml;
    EXPECT_EQ(u.Signature, next.Signature) << *xml;
  }
}

// Signatures.

struct KeyPair {
  // Both buffers need their full size before the constructor body runs, because
  // crypto_sign_keypair writes through raw pointers and is told no length.
  std::string pk = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk = std::string(crypto_sign_SECRETKEYBYTES, '\0');
  KeyPair() {
    // sodium_init returns 1 when the library was already initialized, which happens from the
    // second pair on; only a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  }
};

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

TEST(UpdateSignature, StatementBindsProductPlatformVersionAndDigest) {
  // Pins the exact bytes that get signed. Signer and verifier must build the same text, so a
  // change of wording, order or line break here would make existing signatures fail.
  EXPECT_EQ(signedStatement("markferry", "linux", "1.0.2", sha256("abc")),
            "markferry signed release\n"
            "product: markferry\n"
            "platform: linux\n"
            "version: 1.0.2\n"
            "sha256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");

  const KeyPair keys;
  const std::string good = signedStatement("markferry", "linux", "1.0.2", sha256("build"));
  auto sig = sign(keys.sk, good);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->starts_with("ed25519:"));
  // verify returns an Error, which is true when something went wrong, so EXPECT_FALSE means that
  // the signature was accepted.
  EXPECT_FALSE(verify(keys.pk, good, *sig));

  // Each statement differs from the signed one in a single field, which shows that no field can be
  // swapped while the signature is kept.
  const std::string others[] = {
      signedStatement("markferry-helper", "linux", "1.0.2", sha256("build")),
      signedStatement("markferry", "windows", "1.0.2", sha256("build")),
      signedStatement("markferry", "linux", "1.0.3", sha256("build")),
      signedStatement("markferry", "linux", "1.0.2", sha256("build2")),
  };
  for (const auto& other : others) EXPECT_TRUE(verify(keys.pk, other, *sig).is(ErrBadSignature)) << other;
  EXPECT_TRUE(verify(KeyPair().pk, good, *sig).is(ErrBadSignature));

  // These fail on form, before any key matters, and so give ErrNotSigned instead of
  // ErrBadSignature. substr(8) drops "ed25519:", leaving a genuine signature under another
  // scheme's name; "short" is valid base64 but decodes to 5 bytes, where Ed25519 needs 64.
  const std::string bads[] = {"", "AAAA", "ed25519:", "ed25519:!!!!", "rsa:" + sig->substr(8),
                              "ed25519:" + base64::encode("short")};
  for (const auto& bad : bads) {
    EXPECT_TRUE(verify(keys.pk, good, bad).is(ErrNotSigned)) << bad;
  }
}

// The check against a scripted server and real files.

constexpr const char* kManifestUrl = "https://updates.markferry.localhost/downloads/updates.xml";
constexpr const char* kDownloadUrl = "https://updates.markferry.localhost/downloads/markferry-linux";
// The zone offset in seconds, UTC+1.
constexpr int32_t kPlusOne = 3600;

// 2024-03-10T12:00:00+01:00
constexpr int64_t kNoon = 1710068400;

// Files that fail one chosen step, and otherwise are the system's.
class FaultyFiles final : public platform::Files {
 public:
  // The flags are read at the moment of each call, so a test may set them after the Updater has
  // been built.
  bool failDownloadWrite = false;
  bool failCommit = false;
  bool failStamp = false;

  Result<std::string> read(const fs::path& path, uint64_t maxBytes) override { return real_.read(path, maxBytes); }
  Error write(const fs::path& path, std::string_view bytes, fs::perms mode) override {
    // Fails writes made directly through Files, which is the way the stamp takes. The download
    // goes through replacement() and is not touched by this flag.
    if (failStamp) return Error::make("disk full");
    return real_.write(path, bytes, mode);
  }
  Error remove(const fs::path& path) override { return real_.remove(path); }
  Error removeBackup(const fs::path& target) override {
    // Counts the request itself, whether or not a backup was there to remove.
    ++backupRemovals;
    return real_.removeBackup(target);
  }
  int backupRemovals = 0;
  // Wraps the real pending file so that its write and commit can be made to fail. A failure to
  // create it is passed on unwrapped.
  Result<std::unique_ptr<platform::PendingFile>> replacement(const fs::path& target, fs::perms mode) override {
    auto inner = real_.replacement(target, mode);
    if (!inner) return inner.error();
    return std::unique_ptr<platform::PendingFile>(new Pending(std::move(*inner), *this));
  }

 private:
  class Pending final : public platform::PendingFile {
   public:
    // Keeps a reference to the owner for its flags, so the FaultyFiles must outlive each pending
    // file it hands out.
    Pending(std::unique_ptr<platform::PendingFile> inner, FaultyFiles& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    Error write(std::string_view bytes) override {
      if (owner_.failDownloadWrite) return Error::make("disk full");
      return inner_->write(bytes);
    }
    Error commit() override {
      // Returns before the real commit, so the target keeps its old content and the inner file is
      // dropped uncommitted.
      if (owner_.failCommit) return Error::make("rename refused");
      return inner_->commit();
    }

   private:
    std::unique_ptr<platform::PendingFile> inner_;
    FaultyFiles& owner_;
  };
  platform::Files& real_ = platform::systemFiles();
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "markferry";
    // Set up through the system's files, not files_, so the fault flags cannot affect it. An Error
    // is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(platform::systemFiles().write(exe_, "old build", fs::perms(0755)));
    host_.AppName = "markferry";
    host_.ExecName = exe_;
    host_.Version = "1.0.1";
    host_.UpdateUrl = kManifestUrl;
    // Runs after the fields are filled in. The assertion after it matters because a host with
    // AutoUpdate off skips the check, and tests that expect no error would then pass without
    // testing anything.
    nativehost::Init(host_);
    ASSERT_TRUE(host_.AutoUpdate);
  }

  Updater updater(std::string key) {
    // The clock reads now_ at each call, so moving now_ also moves the time of an Updater that
    // already exists. The last function gives the zone offset for a Unix time, here the same for
    // all times.
    return Updater({http_, files_, [this] { return now_; }, [](int64_t) { return kPlusOne; }},
                   {std::move(key), "linux"});
  }

  // Scripts a manifest offering version with the given download.
  void offer(const std::string& version, const std::string& signature) {
    // The values go into the attributes unescaped, so they must not contain quotes or markup. An
    // empty signature still writes the attribute, with empty text.
    http_.answer("updates.xml",
                 {200, {}, gupdate(R"(<app appid="markferry"><updatecheck os="linux" codebase=")" +
                                   std::string(kDownloadUrl) + R"(" version=")" + version + R"(" signature=")" +
                                   signature + R"("/></app>)"), {}});
  }

  // The version signed is independent of the version offered, which lets a test make the two
  // disagree.
  std::string signFor(const std::string& data, const std::string& version) {
    return *sign(keys_.sk, signedStatement("markferry", "linux", version, sha256(data)));
  }

  // Comparing the whole directory also catches leftovers whose names a test could not predict,
  // such as temporary files.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
    return names;
  }

  std::string exeBytes() { return *platform::systemFiles().read(exe_, 1 << 20); }
  fs::path stamp() const { return dir_.path() / "markferry.chk"; }

  // Declared first and so destroyed last, after the members that may still refer to files in it.
  testutil::TempDir dir_;
  fs::path exe_;
  nativehost::Host host_;
  ScriptedTransport http_;
  FaultyFiles files_;
  KeyPair keys_;
  Instant now_ = Instant::fromUnix(kNoon, 0, kPlusOne);
};

TEST_F(UpdaterTest, StampIsNanosecondsWithoutNewlineAndDecidesTheLocalDay) {
  auto u = updater(keys_.pk);
  EXPECT_FALSE(u.isCheckedToday(host_));  // no stamp: the epoch
  // 1710068400 seconds and 5 nanoseconds make 1710068400 * 10^9 + 5, the nineteen digits expected
  // below.
  ASSERT_FALSE(u.writeCheckTimestamp(host_, Instant::fromUnix(kNoon, 5)));
  EXPECT_EQ(*platform::systemFiles().read(stamp(), 64), "1710068400000000005");
  EXPECT_EQ(fs::status(stamp()).permissions(), fs::perms(0644));
  EXPECT_EQ(u.getCheckTimestamp(host_), Instant::fromUnix(kNoon, 5));

  struct Case {
    const char* name;
    int64_t stamp;  // Unix seconds; the zone is UTC+1
    bool today;
  };
  const int64_t midnight = kNoon - 12 * 3600;  // 2024-03-10T00:00+01:00
  // With now_ at local noon, midnight + 1800 is 00:30 on the 10th locally but 23:30 on the 9th in
  // UTC, and counts as today. The last case shows that the dates must be equal: a stamp from the
  // future does not hold back the check.
  const Case cases[] = {
      {"earlier the same day", midnight + 3 * 3600, true},
      {"today locally, the day before in UTC", midnight + 1800, true},
      {"a minute before local midnight", midnight - 60, false},
      {"tomorrow (a clock set back)", midnight + 86'400, false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(u.writeCheckTimestamp(host_, Instant::fromUnix(c.stamp)));
    EXPECT_EQ(u.isCheckedToday(host_), c.today) << c.name;
  }
  // The whole text must be a number; even a trailing newline spoils it. A damaged stamp reads as
  // the epoch, so it leads to a new check instead of blocking one.
  for (const char* bad : {"", "12abc", "1710068400000000005\n", "-", "x"}) {
    ASSERT_FALSE(platform::systemFiles().write(stamp(), bad, fs::perms(0644)));
    EXPECT_EQ(u.getCheckTimestamp(host_), Instant::fromUnix(0)) << bad;
  }
}

TEST_F(UpdaterTest, LocalDayUsesTheOffsetOfEachInstant) {
  // Summer time starts at 2024-03-31T01:00Z: UTC+1 before, UTC+2 after. A
  // check at 23:30 on the 30th (winter time) is not today at noon on the
  // 31st, although it would be under the summer offset.
  const int64_t change = 1711846800;
  // Now is 10:00Z, noon at UTC+2. The offset function depends on the instant it is given, so the
  // stamp and the present can get different offsets.
  Updater u({http_, files_, [] { return Instant::fromUnix(1711879200, 0, 7200); },
             [change](int64_t t) { return t < change ? 3600 : 7200; }},
            {keys_.pk, "linux"});
  // At UTC+1 this is 23:30 on the 30th; with the offset of now it would be 00:30 on the 31st and
  // wrongly count as today.
  ASSERT_FALSE(u.writeCheckTimestamp(host_, Instant::fromUnix(1711837800)));  // 2024-03-30T22:30Z
  EXPECT_FALSE(u.isCheckedToday(host_));
  ASSERT_FALSE(u.writeCheckTimestamp(host_, Instant::fromUnix(1711848600)));  // 2024-03-31T01:30Z
  EXPECT_TRUE(u.isCheckedToday(host_));
}

TEST_F(UpdaterTest, OnceADayAndOnlyWithAKey) {
  // Without a key there is no request at all, and no stamp.
  EXPECT_FALSE(updater("").AutoUpdateCheck(host_));
  EXPECT_TRUE(http_.sent.empty());
  EXPECT_FALSE(fs::exists(stamp()));

  // Offers the version already installed, so a check ends after the manifest and makes exactly one
  // request.
  offer("1.0.1", "");
  auto u = updater(keys_.pk);
  EXPECT_FALSE(u.AutoUpdateCheck(host_));
  ASSERT_EQ(http_.sent.size(), 1u);
  EXPECT_FALSE(u.AutoUpdateCheck(host_));  // the same day
  EXPECT_EQ(http_.sent.size(), 1u);

  nativehost::Host off = host_;
  off.AutoUpdate = false;
  // A day later the stamp no longer holds back a check, so the missing request can only come from
  // AutoUpdate being off.
  now_ = now_.addSeconds(86'400);
  EXPECT_FALSE(u.AutoUpdateCheck(off));
  EXPECT_EQ(http_.sent.size(), 1u);
}

TEST_F(UpdaterTest, FetchesUnderTheDownloadClientsLimits) {
  const std::string build = "new build";
  offer("1.0.2", signFor(build, "1.0.2"));
  http_.answer("markferry-linux", {200, {}, build, {}});
  EXPECT_FALSE(updater(keys_.pk).AutoUpdateCheck(host_));
  ASSERT_EQ(http_.sent.size(), 2u);
  EXPECT_EQ(http_.sent[0].url, kManifestUrl);
  EXPECT_EQ(http_.sent[1].url, kDownloadUrl);
  for (const auto& s : http_.sent) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_TRUE(s.useProxy);  // the environment's proxy, as for every other call
    EXPECT_EQ(s.timeouts.connectMs, kHttpDialTimeoutMs);
    EXPECT_EQ(s.timeouts.headerMs, kResponseHeaderTimeoutMs);
    EXPECT_EQ(s.timeouts.totalMs, kHttpOverallTimeoutMs);
  }
  EXPECT_EQ(http_.sent[0].maxBodyBytes, kMaxManifestBytes);
  EXPECT_EQ(http_.sent[1].maxBodyBytes, kMaxDownloadBytes);

  EXPECT_EQ(exeBytes(), build);
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
  EXPECT_EQ(listing(), (std::set<std::string>{"markferry", "markferry.chk"}));
}

TEST_F(UpdaterTest, NetworkFailureIsTheCallersAndStillUsesUpTheDay) {
  http_.answer("updates.xml", {0, {}, "", Error::make("Could not connect")});
  const Error e = updater(keys_.pk).AutoUpdateCheck(host_);
  ASSERT_TRUE(e);
  EXPECT_NE(e.find<NetworkFailure>(), nullptr);
  // The stamp is written even though the request failed, so an unreachable server is not asked
  // again on the same day.
  EXPECT_TRUE(fs::exists(stamp()));

  // A body cut short on the download is one too; the executable stays.
  now_ = now_.addSeconds(86'400);
  offer("1.0.2", signFor("new build", "1.0.2"));
  http_.answer("markferry-linux", {0, {}, "", Error::make("transfer closed with 100 bytes remaining")});
  const Error d = updater(keys_.pk).AutoUpdateCheck(host_);
  EXPECT_NE(d.find<NetworkFailure>(), nullptr);
  // The failed download comes after a valid offer, so this shows that nothing is swapped in until
  // the body has arrived whole.
  EXPECT_EQ(exeBytes(), "old build");
  EXPECT_EQ(listing(), (std::set<std::string>{"markferry", "markferry.chk"}));
}

TEST_F(UpdaterTest, RefusalsLeaveTheExecutableAndNothingBesideIt) {
  const std::string build = "new build";
  struct Case {
    const char* name;
    std::function<void()> script;
    // Text the log must contain. These refusals return no error to the caller, unlike a network
    // failure, so the log is what tells them apart.
    const char* logged;
  };
  const Case cases[] = {
      {"manifest status 500", [&] { http_.answer("updates.xml", {500, {}, gupdate(""), {}}); }, "Update check error"},
      {"not signed", [&] { offer("1.0.2", ""); }, "not signed"},
      {"signed for another version",
       [&] {
         offer("1.0.2", signFor(build, "1.0.3"));
         http_.answer("markferry-linux", {200, {}, build, {}});
       },
       "does not verify"},
      {"download status 404",
       [&] {
         offer("1.0.2", signFor(build, "1.0.2"));
         http_.answer("markferry-linux", {404, {}, "not found", {}});
       },
       "Unable to find the update: 404"},
      {"the disk is full",
       [&] {
         files_.failDownloadWrite = true;
         offer("1.0.2", signFor(build, "1.0.2"));
         http_.answer("markferry-linux", {200, {}, build, {}});
       },
       "disk full"},
      {"the swap is refused",
       [&] {
         files_.failCommit = true;
         offer("1.0.2", signFor(build, "1.0.2"));
         http_.answer("markferry-linux", {200, {}, build, {}});
       },
       "rename refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set, as the fixture is shared by the whole loop.
    files_.failDownloadWrite = files_.failCommit = files_.failStamp = false;
    // The clock stands still here, so without this the stamp of one case would make the next skip
    // its check. Removing an absent file is not an error.
    fs::remove(stamp());
    c.script();
    testutil::LogCapture log;
    EXPECT_FALSE(updater(keys_.pk).AutoUpdateCheck(host_));
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(exeBytes(), "old build");
    EXPECT_EQ(listing(), (std::set<std::string>{"markferry", "markferry.chk"}));
    // Proves that the check got as far as the case intended: a scripted download left over would
    // mean it had stopped earlier.
    EXPECT_EQ(http_.unused(), 0u);
  }
}

TEST_F(UpdaterTest, StampFailureIsLoggedAndTheCheckGoesOn) {
  files_.failStamp = true;
  offer("1.0.1", "");
  testutil::LogCapture log;
  EXPECT_FALSE(updater(keys_.pk).AutoUpdateCheck(host_));
  EXPECT_NE(log.text().find("Update timestamp error: disk full"), std::string::npos);
  // This line can appear only after the manifest was read, so it shows that the failed stamp did
  // not end the check.
  EXPECT_NE(log.text().find("Already up to date"), std::string::npos);
}

TEST_F(UpdaterTest, TheStampReplacesALinkAtItsNameInsteadOfWritingThroughIt) {
  const fs::path victim = dir_.path() / "victim";
  ASSERT_FALSE(platform::systemFiles().write(victim, "keep me", fs::perms(0600)));
  fs::create_symlink(victim, stamp());
  auto u = updater(keys_.pk);
  EXPECT_EQ(u.getCheckTimestamp(host_), Instant::fromUnix(0));  // a link is not read either
  ASSERT_FALSE(u.writeCheckTimestamp(host_, Instant::fromUnix(kNoon)));
  EXPECT_EQ(*platform::systemFiles().read(victim, 64), "keep me");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
  // symlink_status does not follow links, so a link still at that name would fail here; fs::status
  // would report the victim and pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stamp())));
  EXPECT_TRUE(u.isCheckedToday(host_));
}

TEST_F(UpdaterTest, ABackupIsLookedForOnlyWhileTheCheckIsOnAndAUsersFileStays) {
  ASSERT_FALSE(platform::systemFiles().write(dir_.path() / "markferry.bak", "the user's", fs::perms(0644)));
  nativehost::Host off = host_;
  off.AutoUpdate = false;
  // Off by the host's setting, then off for lack of a key: neither may touch the directory in
  // search of a backup.
  EXPECT_FALSE(updater(keys_.pk).AutoUpdateCheck(off));
  EXPECT_FALSE(updater("").AutoUpdateCheck(host_));
  EXPECT_EQ(files_.backupRemovals, 0);

  offer("1.0.1", "");
  EXPECT_FALSE(updater(keys_.pk).AutoUpdateCheck(host_));
  // One removal attempt, although the manifest offered nothing newer: the cleanup does not depend
  // on an update being installed.
  EXPECT_EQ(files_.backupRemovals, 1);
  // No swap here ever leaves a backup: a file of that name is the user's.
  EXPECT_EQ(*platform::systemFiles().read(dir_.path() / "markferry.bak", 64), "the user's");
}

}  // namespace
}  // namespace mf::update
