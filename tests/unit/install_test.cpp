// Registration: the manifest's exact bytes, and the order and independence of
// the install and uninstall steps over browser entries that record calls;
// the files that install writes, against the real file system.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "install/install.hpp"
#include "testutil.hpp"

namespace mf::install {
namespace {

namespace fs = std::filesystem;

// The whole text is compared, so key order, the two-space indent and the missing newline at the
// end are all fixed here. With just AppName set, the description comes out equal to the name.
TEST(InstallManifest, ExactBytes) {
  nativehost::Host host;
  host.AppName = "markferry";
  host.ExecName = text::pathFromUtf8(R"(C:\Program Files\<mark> & "ferry"\José 日本\markferry.exe)");
  host.AllowedExts = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
                      "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"};
  nativehost::Init(host);
  EXPECT_EQ(*manifestJson(host),
            "{\n"
            "  \"name\": \"markferry\",\n"
            "  \"description\": \"markferry\",\n"
            "  \"path\": \"C:\\\\Program Files\\\\\\u003cmark\\u003e \\u0026 \\\"ferry\\\"\\\\José 日本\\\\markferry.exe\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\",\n"
            "    \"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/\"\n"
            "  ]\n"
            "}");
}

TEST(InstallManifest, APathThatIsNotUtf8IsRefusedNamingTheFolder) {
  nativehost::Host host;
  host.AppName = "markferry";
  // In UTF-8 the byte E9 must be followed by two continuation bytes, and a space is not one. The
  // space also ends the hex escape: a b directly after it would be read as another hex digit.
  host.ExecName = fs::path("/opt/caf\xe9 bar") / "markferry";
  host.AllowedExts = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
  nativehost::Init(host);
  auto json = manifestJson(host);
  ASSERT_FALSE(json);
  // The bad byte is shown as the four characters \xe9, so the message itself stays readable text.
  // It names the folder without the executable's name.
  EXPECT_TRUE(json.error().message().starts_with("the path of the folder /opt/caf\\xe9 bar is not valid UTF-8"))
      << json.error().message();
}

// A browser entry that records what it was asked and can be made to fail or
// to have found another installation's entry.
class FakeEntry final : public platform::HostEntry {
 public:
  // One text serves as both browser() and where(). An empty found means that add replaced nothing.
  explicit FakeEntry(std::string where, bool fail = false, std::string found = "")
      : where_(std::move(where)), fail_(fail), found_(std::move(found)) {}
  std::string browser() const override { return where_; }
  std::string where() const override { return where_; }
  Result<platform::EntryLook> look(const fs::path&) const override { return seen; }
  // The call is recorded before the failure is returned, so a test sees the attempt as well. Just
  // the file name is kept, which makes the record independent of the temporary folder. On success
  // the result describes the entry that was replaced.
  Result<std::string> add(const fs::path& manifest) override {
    calls.push_back("add " + text::pathUtf8(manifest.filename()));
    if (fail_) return Error::make("access denied");
    return found_;
  }
  // Two errors from one call let a test check that both reach the log, not just the first.
  std::vector<Error> remove(const fs::path& manifest) override {
    calls.push_back("remove " + text::pathUtf8(manifest.filename()));
    if (fail_) return {Error::make("no such key"), Error::make("no default value")};
    return {};
  }
  std::vector<std::string> calls;
  platform::EntryLook seen;  // what look answers

 private:
  std::string where_;
  bool fail_;
  std::string found_;
};

// Gives a test its own folder, with a host whose executable path lies in it. The manifest and the
// stamp are expected beside that path, so the tests look for them in dir_.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.AppName = "markferry";
    host_.AllowedExts = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
    // No file is created at this path. Install needs the folder to exist, not the executable.
    host_.ExecName = dir_.path() / "markferry";
    nativehost::Init(host_);
  }
  // The reference stays valid when further entries are added: a growing vector moves the
  // unique_ptrs, not the objects they own.
  FakeEntry& entry(std::string where, bool fail = false, std::string found = "") {
    entries_.push_back(std::make_unique<FakeEntry>(std::move(where), fail, std::move(found)));
    return static_cast<FakeEntry&>(*entries_.back());
  }
  fs::path stamp() const { return dir_.path() / "markferry.chk"; }

  testutil::TempDir dir_;
  nativehost::Host host_;
  std::vector<std::unique_ptr<platform::HostEntry>> entries_;
  platform::Files& files_ = platform::systemFiles();
};

TEST_F(RegistrationTest, InstallWritesTheManifestThenEveryEntry) {
  // The failing entry comes first, so a call recorded by chromium proves that the loop went on
  // after an error.
  auto& chrome = entry("chrome", true);
  auto& chromium = entry("chromium");
  testutil::LogCapture log;
  const Error e = Install(host_, files_, entries_);
  // An Error is true when it holds a failure, so ASSERT_TRUE expects Install to fail here and
  // ASSERT_FALSE elsewhere expects success.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cannot register with chrome: access denied");
  // The failed entry does not keep the next one from being registered.
  EXPECT_EQ(chrome.calls, std::vector<std::string>{"add markferry.json"});
  EXPECT_EQ(chromium.calls, std::vector<std::string>{"add markferry.json"});
  EXPECT_NE(log.text().find("Installed: chromium"), std::string::npos);
  EXPECT_EQ(log.text().find("Installed: chrome\n"), std::string::npos);

  const fs::path manifest = dir_.path() / "markferry.json";
  EXPECT_EQ(*files_.read(manifest, 4096), *manifestJson(host_));
  // Owner may write, everybody may read; the mode is compared exactly.
  EXPECT_EQ(fs::status(manifest).permissions(), fs::perms(0644));
}

TEST_F(RegistrationTest, AnEntryOfAnotherInstallationIsReplacedAndSaidSo) {
  entry("chrome", false, "a link to /opt/other/markferry.json");
  entry("chromium");
  std::vector<std::string> told;
  testutil::LogCapture log;
  // Replacing an entry is reported through the callback and the log, not as an error. The line
  // arrives as a view, so it is copied into a string for the later comparison.
  ASSERT_FALSE(Install(host_, files_, entries_, [&](std::string_view line) { told.emplace_back(line); }));
  // One line for two entries: chromium found nothing, so nothing is said about it.
  EXPECT_EQ(told, std::vector<std::string>{"replaced chrome, which was a link to /opt/other/markferry.json"});
  EXPECT_NE(log.text().find("replaced chrome, which was a link to /opt/other/markferry.json"), std::string::npos);
}

TEST_F(RegistrationTest, TheManifestReplacesALinkAtItsNameInsteadOfWritingThroughIt) {
  const fs::path victim = dir_.path() / "victim";
  // Content and mode both differ from what Install writes, so a write or a mode change that
  // followed the link would show.
  ASSERT_FALSE(files_.write(victim, "keep me", fs::perms(0600)));
  fs::create_symlink(victim, dir_.path() / "markferry.json");
  ASSERT_FALSE(Install(host_, files_, entries_));
  EXPECT_EQ(*files_.read(victim, 64), "keep me");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
  // symlink_status looks at the name itself. With status, a link left in place would pass too,
  // because its target is a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_.path() / "markferry.json")));
}

TEST_F(RegistrationTest, InstallStopsWhenTheManifestCannotBeWritten) {
  auto& chrome = entry("chrome");
  // Changed after Init, which shows that Install takes the folder from ExecName when it runs. The
  // folder does not exist and is not created, so the write fails before an entry is touched.
  host_.ExecName = dir_.path() / "missing" / "markferry";
  const Error e = Install(host_, files_, entries_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("cannot write the manifest: "));
  EXPECT_TRUE(chrome.calls.empty());
}

TEST_F(RegistrationTest, InstallRefusesWithoutAllowedOrigins) {
  auto& chrome = entry("chrome");
  // Cleared after Init, so the check has to happen in Install.
  host_.AllowedExts.clear();
  EXPECT_TRUE(Install(host_, files_, entries_).is(ErrNoAllowedOrigins));
  EXPECT_TRUE(chrome.calls.empty());
  // The refusal comes before the manifest is written, so no file is left behind.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(RegistrationTest, UninstallRunsEveryStepWhateverThePreviousDid) {
  auto& chrome = entry("chrome", true);
  auto& chromium = entry("chromium");
  // With no entries this writes just the manifest, so the call lists below hold nothing but
  // removals.
  ASSERT_FALSE(Install(host_, files_, {}));
  ASSERT_FALSE(files_.write(stamp(), "1", fs::perms(0644)));
  // A neighbour in the same folder that Uninstall has to leave alone.
  ASSERT_FALSE(files_.write(dir_.path() / "data.db", "kept", fs::perms(0600)));

  testutil::LogCapture log;
  Uninstall(host_, files_, entries_);
  EXPECT_EQ(chrome.calls, std::vector<std::string>{"remove markferry.json"});
  EXPECT_EQ(chromium.calls, std::vector<std::string>{"remove markferry.json"});
  EXPECT_FALSE(fs::exists(dir_.path() / "markferry.json"));
  EXPECT_FALSE(fs::exists(stamp()));
  EXPECT_TRUE(fs::exists(dir_.path() / "data.db"));
  // Both errors of the failing entry are logged, and its closing line still follows them.
  for (const char* line : {"no such key", "no default value", "Uninstalled: chrome", "Uninstalled: chromium"}) {
    EXPECT_NE(log.text().find(line), std::string::npos) << line;
  }

  // Nothing left to remove: every step still runs and says so.
  testutil::LogCapture again;
  Uninstall(host_, files_, entries_);
  // The list was not cleared, so two calls mean one for each run.
  EXPECT_EQ(chromium.calls.size(), 2u);
  EXPECT_NE(again.text().find("markferry.json: no such file"), std::string::npos) << again.text();
  EXPECT_NE(again.text().find("markferry.chk: no such file"), std::string::npos) << again.text();
  EXPECT_NE(again.text().find("Uninstalled: chromium"), std::string::npos);
}

}  // namespace
}  // namespace mf::install
