"""The executable over real pipes: framing, envelopes, dispatch and run modes."""

import base64
import json
import struct
import subprocess
import sys
import unittest

import mftest
from mftest import HostTestCase, encode_request, frame, host_exe


class ProtocolTest(HostTestCase):
    def test_unknown_command_is_echoed_with_code_1_and_no_payload(self):
        run = self.run_raw(frame(encode_request("noSuchCommand", {"x": 1})))
        self.assertEqual(run.status, 0)
        (length,) = struct.unpack("<I", run.stdout[:4])
        self.assertEqual(len(run.stdout), 4 + length, "exactly one frame on standard output")
        self.assertEqual(run.stdout[4:].decode(),
                         '{"command":"noSuchCommand","hostVersion":"1.0.1","errorCode":1}')

    def test_payload_rules_per_command(self):
        cases = [
            # (command, payload, expected code)
            ("login", None, 2),                      # payload missing
            ("login", [1, 2], 2),                    # not the record's shape
            ("login", {"login": 5}, 2),              # a field of the wrong type
            ("login2FaCommand", "text", 2),
            ("getBookmarks", None, 2),
            ("createBookmarks", {"bookmarks": {}}, 2),
        ]
        for command, payload, code in cases:
            with self.subTest(command=command, payload=payload):
                self.assertEqual(self.call(command, payload)["errorCode"], code)

    def test_get_user_info_ignores_its_payload(self):
        plain = self.call("getUserInfo")["errorCode"]
        self.assertNotIn(plain, (1, 2))
        self.assertEqual(self.call("getUserInfo", b"not json at all")["errorCode"], plain)

    def test_unreadable_requests_run_what_was_decoded(self):
        cases = [
            # (stdin bytes, expected command, expected code)
            (struct.pack("<I", 0), "", 1),                                   # zero-length frame
            (b"\x02\x00\x00", "", 1),                                       # three header bytes
            (frame(b"{}"), "", 1),
            (frame(b'{"command":"abc"}xyz'), "abc", 1),                     # bytes after the value
            (struct.pack("<I", 10) + b'{"command":"abcdefghij"}', "", 1),  # header shorter than value
            (frame(b'{"COMMAND":"login","clientversion":7}'), "login", 2),  # letter case, wrong type
            (frame(b'{"command":"login","payload":"%%%"}'), "login", 2),    # invalid base64
            (frame(b"[" * 100000), "", 1),                                  # deep nesting
        ]
        for stdin, command, code in cases:
            with self.subTest(stdin=stdin[:40]):
                run = self.run_raw(stdin)
                self.assertEqual(run.status, 0, run.stderr[-500:])
                response = run.response()
                self.assertEqual((response["command"], response["errorCode"]), (command, code))
                self.assertNotIn("payload", response)

    def test_payload_with_line_breaks_in_base64_is_accepted(self):
        payload = base64.encodebytes(json.dumps({"login": "a", "password": "b"}).encode()).decode()
        self.assertIn("\n", payload)
        envelope = json.dumps({"command": "login", "payload": payload}).encode()
        self.assertNotEqual(self.run_raw(frame(envelope)).response()["errorCode"], 2)

    def test_end_of_input_before_a_header_answers_nothing(self):
        run = self.run_raw(b"")
        self.assertEqual((run.status, run.stdout), (0, b""))

    def test_update_host_argument_writes_nothing(self):
        run = self.run_raw(b"", args=("updateHost",))
        self.assertEqual((run.status, run.stdout), (0, b""))

    def test_install_modes_write_nothing(self):
        # Install needs an extension to allow (without one it fails, tested
        # with the registration); uninstall takes out what install made.
        self.env["MARKFERRY_ALLOWED_ORIGINS"] = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
        for mode in ("install", "uninstall"):
            with self.subTest(mode=mode):
                run = self.run_raw(frame(encode_request("noSuchCommand")), args=(mode,))
                self.assertEqual((run.status, run.stdout), (0, b""))

    def test_closed_standard_output_ends_with_status_1(self):
        proc = mftest.popen([host_exe(), "chrome-extension://test/"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=self.cwd, env=self.env)
        proc.stdout.close()
        proc.stdin.write(frame(encode_request("noSuchCommand")))
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=60), 1)

    def test_a_frame_longer_than_the_bound_is_refused_without_reading_it(self):
        # The body never comes and standard input stays open: a host that
        # waited for it would not answer.
        proc = mftest.popen([host_exe(), "chrome-extension://test/"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, cwd=self.cwd, env=self.env)
        try:
            proc.stdin.write(struct.pack("<I", 64 * 2**20 + 1) + b'{"command":"login"')
            proc.stdin.flush()
            self.assertEqual(proc.wait(timeout=60), 0)
            body, rest = mftest.unframe(proc.stdout.read())
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.stdin.close()
            proc.stdout.close()
        self.assertEqual((json.loads(body), rest),
                         ({"command": "", "hostVersion": "1.0.1", "errorCode": 1}, b""))
        self.assertIn("a message of 67108865 bytes is more than the bound of 67108864 bytes", self.host_log())

        # The bound is a setting; a request within it is read as before.
        request = encode_request("noSuchCommand", {"x": "y" * (3 * 2**19)})  # 1.5 MiB and more
        self.env["MARKFERRY_MAX_REQUEST_MIB"] = "1"
        self.assertEqual(self.run_raw(frame(request)).response()["command"], "")
        del self.env["MARKFERRY_MAX_REQUEST_MIB"]
        self.assertEqual(self.run_raw(frame(request)).response()["command"], "noSuchCommand")

    def test_a_long_command_name_is_echoed_in_part(self):
        name = "é" * 2**20  # 2 MiB
        run = self.run_raw(frame(json.dumps({"command": name}, ensure_ascii=False).encode()))
        (length,) = struct.unpack("<I", run.stdout[:4])
        self.assertLess(length, 2**20)
        response = run.response()
        self.assertEqual((response["command"], response["errorCode"]), ("é" * 128, 1))

    def test_huge_announced_length_allocates_only_what_arrives(self):
        def peak_kib(stdin: bytes) -> int:
            # Measure the host alone: a fresh interpreter waits for it and reports its peak.
            script = ("import resource,subprocess,sys;"
                      "p=subprocess.run(sys.argv[1:],input=sys.stdin.buffer.read(),capture_output=True);"
                      "sys.stdout.buffer.write(p.stdout[:4]);"
                      "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
            out = subprocess.run([sys.executable, "-c", script, *mftest.command([host_exe(), "chrome-extension://test/"])],
                                 input=stdin, capture_output=True, cwd=self.cwd, env=mftest.windows_env(self.env),
                                 timeout=60).stdout
            self.assertEqual(len(out) > 4, True, "the host answered")
            return int(out[4:].decode())

        baseline = peak_kib(frame(encode_request("noSuchCommand")))
        huge = peak_kib(struct.pack("<I", 0xFFFFFFFF) + encode_request("noSuchCommand"))
        truncated = peak_kib(struct.pack("<I", 0xFFFFFFFF) + b'{"command":"noSuch')
        self.assertLess(huge - baseline, 4096)
        self.assertLess(truncated - baseline, 4096)


if __name__ == "__main__":
    unittest.main()
