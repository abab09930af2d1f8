"""The Windows program as a Windows user gets it: the shipped markferry.exe
carries its version information, icon and manifest; the maker's release
tool signs it and its installer with Authenticode (osslsigncode verifies
both with the test's throwaway certificate); and under Wine, in a fresh
prefix whose user folder is "José Ñandú 日本", the installer installs for the
user alone, registers with the browsers and writes the Apps & features entry,
upgrades keep a signed-in store, an older installer and a running program are
refused, and the quiet uninstall command removes what was installed, keeping
the store or forgetting it as asked.

Environment (set by tests/wine/CMakeLists.txt): MARKFERRY_WINE64, the
windows-release build folder MARKFERRY_WINDOWS_RELEASE_BUILD (its
markferry.exe and the installer the build made), the windows-test build
folder MARKFERRY_WINDOWS_TEST_BUILD (the store tool), MARKFERRY_MAKER_TOOLS
(the folder of markferry-release)."""

import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import mftest
import terminal

INTL = "José Ñandú 日本"
ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
APPS_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\markferry"
BROWSER_KEYS = ("HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\markferry",
                "HKCU\\Software\\Chromium\\NativeMessagingHosts\\markferry",
                "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\markferry")
WINE = os.environ.get("MARKFERRY_WINE64", "/usr/lib/wine/wine64")
RELEASE_BUILD = os.environ.get("MARKFERRY_WINDOWS_RELEASE_BUILD", "")
TEST_BUILD = os.environ.get("MARKFERRY_WINDOWS_TEST_BUILD", "")
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
# The one version of the project, which the program reports in its responses.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as _f:
    VERSION = re.search(r"project\(markferry VERSION ([0-9.]+)", _f.read()).group(1)
_PARTS = tuple(int(n) for n in VERSION.split("."))
# A newer build's version.
NEWER = (_PARTS[0], _PARTS[1], _PARTS[2] + 1)
NEWER_VERSION = ".".join(map(str, NEWER))


def shipped_exe() -> str:
    exe = os.path.join(RELEASE_BUILD, "src", "markferry.exe")
    if not os.path.exists(exe):
        raise unittest.SkipTest(f"{exe} not built (tools/build-windows.sh windows-release)")
    return exe


def release_tool() -> str:
    return mftest.maker_tool_exe("markferry-release")


# -- reading a PE image's resources ---------------------------------------------------

def resources(image: bytes) -> dict:
    """Every resource of a PE image: (type, name, language) -> bytes (ids as
    ints, names as text)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    directories = optional + (112 if struct.unpack_from("<H", image, optional)[0] == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", image, directories + 16)[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            va, raw_size, raw = struct.unpack_from("<III", image, table + i * 40 + 12)
            if va <= rva < va + raw_size:
                return raw + rva - va
        raise AssertionError(f"address {rva:#x} is in no section")

    base = offset(rsrc_rva)

    def walk(at, path):
        named, ids = struct.unpack_from("<HH", image, base + at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, base + at + 16 + i * 8)
            if name & 0x80000000:
                length = struct.unpack_from("<H", image, base + (name & 0x7FFFFFFF))[0]
                start = base + (name & 0x7FFFFFFF) + 2
                name = image[start:start + 2 * length].decode("utf-16-le")
            if target & 0x80000000:
                yield from walk(target & 0x7FFFFFFF, path + (name,))
            else:
                rva, size = struct.unpack_from("<II", image, base + target)
                yield path + (name,), image[offset(rva):offset(rva) + size]

    return dict(walk(0, ()))


def version_info(data: bytes) -> tuple:
    """(the fixed file and product versions as (a, b, c, d) tuples, the
    StringFileInfo strings by name) of a VS_VERSIONINFO resource."""
    strings = {}
    fixed = {}

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        end = at + length
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        if key == "VS_VERSION_INFO":
            sig, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", data, value)
            assert sig == 0xFEEF04BD
            fixed["file"] = (fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF)
            fixed["product"] = (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF)
        elif kind == 1 and value_length:
            strings[key] = data[value:value + 2 * value_length].decode("utf-16-le").rstrip("\0")
        children = (value + (value_length * (2 if kind == 1 else 1)) + 3) & ~3
        while children < end:
            children = (node(children) + 3) & ~3
        return end

    node(0)
    return fixed, strings


def patched_version(image: bytes, version: tuple) -> bytes:
    """The image with the fixed file and product versions of its version
    information set to version: an image of a "newer build"."""
    at = image.index(struct.pack("<I", 0xFEEF04BD))
    ms, ls = version[0] << 16 | version[1], version[2] << 16 | version[3]
    return image[:at + 8] + struct.pack("<IIII", ms, ls, ms, ls) + image[at + 24:]


class Signing:
    """A throwaway code-signing certificate, its key protected by a password in a file."""

    def __init__(self, folder: str):
        if shutil.which("openssl") is None or shutil.which("osslsigncode") is None:
            raise unittest.SkipTest("openssl or osslsigncode not installed (tools/install-deps.sh installs them)")
        self.cert = os.path.join(folder, "signer.pem")
        self.key = os.path.join(folder, "signer.key")
        self.pass_file = os.path.join(folder, "signer.pass")
        with open(self.pass_file, "w") as f:
            f.write("throwaway test password\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-keyout", self.key, "-out", self.cert,
                        "-passout", "file:" + self.pass_file, "-days", "2", "-subj", "/CN=markferry test publisher",
                        "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=critical,digitalSignature"],
                       check=True, capture_output=True)

    def release(self, exe: str, out: str, *extra) -> subprocess.CompletedProcess:
        return subprocess.run([release_tool(), "windows", "--cert", self.cert, "--cert-key", self.key,
                               "--pass-file", self.pass_file, *extra, "--out", out, exe],
                              capture_output=True, text=True, timeout=300)

    def verify(self, path: str) -> subprocess.CompletedProcess:
        return subprocess.run(["osslsigncode", "verify", "-CAfile", self.cert, "-in", path], capture_output=True,
                              text=True, timeout=120)


class ResourcesAndSigningTest(unittest.TestCase):

    def test_the_version_information_icon_and_manifest(self):
        with open(shipped_exe(), "rb") as f:
            found = resources(f.read())
        fixed, strings = version_info(next(v for k, v in found.items() if k[0] == RT_VERSION))
        version = VERSION
        quad = _PARTS + (0,)
        self.assertEqual(fixed, {"file": quad, "product": quad})
        self.assertEqual({k: strings.get(k) for k in ("ProductVersion", "FileVersion", "ProductName",
                                                      "CompanyName", "OriginalFilename")},
                         {"ProductVersion": version, "FileVersion": version, "ProductName": "markferry",
                          "CompanyName": "markferry", "OriginalFilename": "markferry.exe"})
        manifest = next(v for k, v in found.items() if k[:2] == (RT_MANIFEST, 1)).decode()
        for declared in ('<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8<',
                         '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true<',
                         '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>',
                         '<requestedExecutionLevel level="asInvoker"'):
            self.assertIn(declared, manifest)
        group = next(v for k, v in found.items() if k[0] == RT_GROUP_ICON)
        self.assertEqual(struct.unpack_from("<HHH", group)[2], len([k for k in found if k[0] == RT_ICON]))
        self.assertGreaterEqual(len([k for k in found if k[0] == RT_ICON]), 4)

    def test_the_release_tool_signs_the_program_and_its_installer(self):
        with tempfile.TemporaryDirectory(prefix="markferry-sign-") as tmp:
            signing = Signing(tmp)
            out = os.path.join(tmp, "release")
            made = signing.release(shipped_exe(), out)
            self.assertEqual(made.returncode, 0, made.stderr)
            program, installer = made.stdout.splitlines()
            self.assertEqual((program, os.path.basename(installer)),
                             (os.path.join(out, "markferry.exe"), f"markferry-{VERSION}-installer.exe"))
            self.assertEqual(sorted(os.listdir(out)), sorted([os.path.basename(program), os.path.basename(installer)]))
            for path in (program, installer):
                checked = signing.verify(path)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                self.assertIn("Signature verification: ok", checked.stdout)
            # The signature covers the file: one byte changed fails it.
            with open(program, "rb") as f:
                image = bytearray(f.read())
            image[len(image) // 2] ^= 0x01
            tampered = os.path.join(tmp, "tampered.exe")
            with open(tampered, "wb") as f:
                f.write(image)
            self.assertNotEqual(signing.verify(tampered).returncode, 0)

            # The update manifest's entry is made from the signed program; the unsigned one is warned about.
            key = os.path.join(tmp, "update.key")
            subprocess.run([release_tool(), "keygen", key], check=True, capture_output=True)
            for path, warned in ((program, False), (shipped_exe(), True)):
                entry = subprocess.run([release_tool(), "manifest", "--key", key, "--version", VERSION,
                                        "--platform", "windows", "--url", "https://updates.example.com/markferry.exe",
                                        "--manifest", os.path.join(tmp, "updates.xml"), path],
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual(entry.returncode, 0, entry.stderr)
                self.assertEqual("carries no Authenticode signature" in entry.stderr, warned, entry.stderr)

            wrong = signing.release(shipped_exe(), os.path.join(tmp, "wrong"), "--version", "9.9.9")
            self.assertEqual(wrong.returncode, 1)
            self.assertIn(f"is version {VERSION}, not 9.9.9", wrong.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "wrong", "markferry.exe")))


class InstallerTest(unittest.TestCase):
    """Each test starts with nothing installed, in the one prefix of the module."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(WINE):
            raise unittest.SkipTest(f"{WINE} not found (tools/install-deps.sh installs wine64)")
        cls.exe = shipped_exe()
        cls.built_installer = os.path.join(RELEASE_BUILD, f"markferry-{VERSION}-installer.exe")
        if not os.path.exists(cls.built_installer):
            raise unittest.SkipTest(f"{cls.built_installer} not built (tools/build-windows.sh windows-release)")
        cls.store_tool_exe = os.path.join(TEST_BUILD, "src", "markferry_store_tool.exe")
        if not os.path.exists(cls.store_tool_exe):
            raise unittest.SkipTest(f"{cls.store_tool_exe} not built (tools/build-windows.sh windows-test)")
        cls._tmp = tempfile.TemporaryDirectory(prefix="markferry-installer-")
        cls.tmp = cls._tmp.name
        cls.prefix = os.path.join(cls.tmp, "prefix")
        # Wine names the user's folder after USER when it makes the prefix.
        cls.env = {k: v for k, v in os.environ.items() if not k.startswith("MARKFERRY_")
                   and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        cls.env.update(WINEPREFIX=cls.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", USER=INTL)
        subprocess.run([WINE, "wineboot", "--init"], env=cls.env, capture_output=True, timeout=600, check=True)
        subprocess.run([cls.wineserver(), "-p"], env=cls.env, timeout=60, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINE, "wineboot"], env=cls.env, timeout=600, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.home = os.path.join(cls.prefix, "drive_c", "users", INTL)
        if not os.path.isdir(cls.home):
            raise AssertionError(f"the prefix has no user folder {INTL}: {os.listdir(os.path.dirname(cls.home))}")
        cls.folder = os.path.join(cls.home, "AppData", "Local", "Programs", "markferry")
        cls.win_folder = f"C:\\users\\{INTL}\\AppData\\Local\\Programs\\markferry"

        # The maker's releases: this build, signed, and a newer build of it.
        cls.signing = Signing(cls.tmp)
        made = cls.signing.release(cls.exe, os.path.join(cls.tmp, "this"))
        assert made.returncode == 0, made.stderr
        cls.signed_installer = made.stdout.splitlines()[1]
        newer = os.path.join(cls.tmp, "newer", "markferry.exe")
        os.makedirs(os.path.dirname(newer))
        with open(cls.exe, "rb") as f, open(newer, "wb") as out:
            out.write(patched_version(f.read(), NEWER + (0,)))
        made = cls.signing.release(newer, os.path.join(cls.tmp, "newer-release"))
        assert made.returncode == 0, made.stderr
        cls.newer_program, cls.newer_installer = made.stdout.splitlines()

    @classmethod
    def tearDownClass(cls):
        subprocess.run([cls.wineserver(), "-k"], env=cls.env, capture_output=True, timeout=60)
        cls._tmp.cleanup()

    @staticmethod
    def wineserver() -> str:
        return terminal.wineserver(WINE)

    def setUp(self):
        if os.path.exists(self.folder):
            shutil.rmtree(self.folder)
        for key in (APPS_KEY,) + BROWSER_KEYS:
            subprocess.run([WINE, "reg", "delete", key, "/f"], env=self.env, capture_output=True, timeout=120)

    # -- helpers ------------------------------------------------------------------

    def wine(self, *argv, cwd=None, env=None, timeout=300) -> subprocess.CompletedProcess:
        return subprocess.run([WINE, *argv], env=env or self.env, cwd=cwd or self.tmp, capture_output=True,
                              timeout=timeout)

    def install(self, installer: str, *options) -> int:
        """Runs an installer silently; its exit status. Its output is not
        captured: Wine's desktop process, which the installer may start, would
        hold the pipes open."""
        return subprocess.run([WINE, installer, "/S", *options], env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300).returncode

    def program(self, *args, cwd=None) -> subprocess.CompletedProcess:
        return self.wine(self.win_folder + "\\markferry.exe", *args, cwd=cwd)

    def quiet_uninstall(self, forget: bool):
        """Runs the entry's quiet uninstall command as a deployment tool does,
        the command line as it stands, and waits until the uninstaller is
        done: it runs from a copy of itself in the temporary folder (so that
        it can remove its own file) and the command returns at once."""
        command = self.apps_entry()["QuietUninstallString"] + (" /FORGET" if forget else "")
        # Through cmd, which takes the command line whole.
        run = subprocess.run([WINE, "cmd", "/c", "%MARKFERRY_UNINSTALL%"], env=dict(self.env, MARKFERRY_UNINSTALL=command),
                             cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=300)
        self.assertEqual(run.returncode, 0)
        # The entry goes last.
        deadline = time.monotonic() + 300
        while self.apps_entry() is not None and time.monotonic() < deadline:
            time.sleep(0.5)

    def registry(self, key: str) -> dict:
        """The values of a registry key (strings and DWORDs), or None when it is missing."""
        out = os.path.join(self.tmp, "key.reg")
        if os.path.exists(out):
            os.remove(out)
        if self.wine("reg", "export", key, mftest.windows_path(out), "/y").returncode != 0 or not os.path.exists(out):
            return None
        with open(out, "rb") as f:
            text = f.read().decode("utf-16")
        values = {}
        for line in text.splitlines():
            m = re.match(r'^(@|"((?:[^"\\]|\\.)*)")=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-f]{8}))$', line)
            if m:
                name = "" if m.group(1) == "@" else re.sub(r"\\(.)", r"\1", m.group(2))
                values[name] = (re.sub(r"\\(.)", r"\1", m.group(3)) if m.group(4) is None else int(m.group(4), 16))
        return values

    def apps_entry(self) -> dict:
        return self.registry(APPS_KEY)

    def store_tool(self, *args) -> subprocess.CompletedProcess:
        """The store tool on the store beside the installed program."""
        return self.wine(self.store_tool_exe, *args, cwd=self.folder)

    def files(self) -> list:
        return sorted(os.listdir(self.folder)) if os.path.exists(self.folder) else None

    def assert_installed(self, version: str, program: str):
        """The program, its manifest and the uninstaller (beside the store,
        if any), the browsers' registration and the Apps & features entry."""
        self.assertEqual([f for f in self.files() if f != "data.db"], ["markferry.exe", "markferry.json",
                                                                      "uninstall.exe"])
        with open(os.path.join(self.folder, "markferry.exe"), "rb") as f, open(program, "rb") as want:
            self.assertTrue(f.read() == want.read(), f"markferry.exe is not {program}")
        manifest_path = self.win_folder + "\\markferry.json"
        for key in BROWSER_KEYS:
            self.assertEqual(self.registry(key), {"": manifest_path}, key)
        with open(os.path.join(self.folder, "markferry.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual((manifest["path"], manifest["allowed_origins"]),
                         (self.win_folder + "\\markferry.exe", [ORIGIN]))
        entry = self.apps_entry()
        size = entry.pop("EstimatedSize")
        self.assertGreater(size, os.path.getsize(program) // 1024)
        self.assertEqual(entry, {
            "DisplayName": "markferry", "DisplayVersion": version, "Publisher": "markferry",
            "DisplayIcon": self.win_folder + "\\markferry.exe,0", "InstallLocation": self.win_folder,
            "UninstallString": f'"{self.win_folder}\\uninstall.exe"',
            "QuietUninstallString": f'"{self.win_folder}\\uninstall.exe" /S',
            "NoModify": 1, "NoRepair": 1})

    def assert_uninstalled(self, kept: list):
        self.assertEqual(self.files(), kept or None)
        self.assertIsNone(self.apps_entry())
        for key in BROWSER_KEYS:
            self.assertIsNone(self.registry(key), key)

    def sign_in(self):
        """A signed-in store, as the program keeps it, beside the installed program."""
        for key, value in (("login_info", '{"login":"jose@example.com"}'),
                           ("account", '{"dsInfo":{"appleId":"jose@example.com","dsid":"1"}}')):
            run = self.store_tool("set", key, value)
            self.assertEqual(run.returncode, 0, run.stderr)

    def status(self) -> str:
        run = self.program("status")
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stderr.decode()

    # -- the tests ------------------------------------------------------------------

    def test_install_upgrade_and_uninstall_keeping_the_store(self):
        self.assertEqual(self.install(self.built_installer, "/ORIGINS=" + ORIGIN), 0)
        self.assert_installed(VERSION, self.exe)
        said = self.status()
        for browser in ("Google Chrome", "Chromium", "Microsoft Edge"):
            self.assertIn(f"{browser}: this installation (", said)

        self.sign_in()
        self.assertIn("account: j\u2022\u2022\u2022@example.com, signed in", self.status())
        stored = self.store_tool("get", "login_info").stdout

        # A newer version over it: the store stays, the program and the entry's version change.
        self.assertEqual(self.install(self.newer_installer, "/ORIGINS=" + ORIGIN), 0)
        self.assert_installed(NEWER_VERSION, self.newer_program)
        self.assertIn("account: j\u2022\u2022\u2022@example.com, signed in", self.status())
        self.assertEqual(self.store_tool("get", "login_info").stdout, stored)

        # An older one is refused, silently, with nothing changed.
        self.assertEqual(self.install(self.signed_installer, "/ORIGINS=" + ORIGIN), 4)
        self.assert_installed(NEWER_VERSION, self.newer_program)

        self.quiet_uninstall(forget=False)
        self.assert_uninstalled(kept=["data.db"])
        self.assertEqual(self.store_tool("get", "login_info").stdout, stored)

    def test_uninstall_that_forgets_the_account(self):
        self.assertEqual(self.install(self.signed_installer, "/ORIGINS=" + ORIGIN), 0)
        self.sign_in()
        self.quiet_uninstall(forget=True)
        self.assert_uninstalled(kept=[])

    def test_a_program_the_browser_runs_is_not_replaced(self):
        self.assertEqual(self.install(self.built_installer, "/ORIGINS=" + ORIGIN), 0)
        log = os.path.join(self.tmp, "running.log")
        env = dict(self.env, MARKFERRY_LOG_FILE=mftest.windows_path(log))
        # A host the browser started, waiting for its message.
        host = subprocess.Popen([WINE, self.win_folder + "\\markferry.exe", ORIGIN], env=env, cwd=self.folder,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and "start companion" not in (open(log).read() if os.path.exists(log)
                                                                            else ""):
                time.sleep(0.2)
            self.assertEqual(self.install(self.newer_installer, "/ORIGINS=" + ORIGIN), 2)
            self.assert_installed(VERSION, self.exe)
        finally:
            host.stdin.close()
            host.wait(120)
            host.stdout.close()
        self.assertEqual(self.install(self.newer_installer, "/ORIGINS=" + ORIGIN), 0)
        self.assert_installed(NEWER_VERSION, self.newer_program)

    def test_a_first_installation_that_cannot_register_leaves_nothing(self):
        self.assertEqual(self.install(self.built_installer, "/ORIGINS=https://example.com/"), 3)
        self.assert_uninstalled(kept=[])


if __name__ == "__main__":
    unittest.main()
