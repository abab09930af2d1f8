"""The store, the installation identity and the remote event log, seen from
outside: several host processes at once, and the maker's log service."""

import concurrent.futures
import json
import os
import socket
import threading
import time
import unittest

import mftest
from mftest import HostTestCase, Response, StandIn, ThrowawayCA, tool_exe

UUID_CHARS = set("0123456789ABCDEF-")


class StoreAcrossProcessesTest(HostTestCase):
    def store_tool(self, *args):
        return mftest.run([tool_exe("markferry_store_tool"), *args], cwd=self.cwd, env=self.env,
                          capture_output=True, timeout=60)

    def test_a_store_held_longer_than_the_wait_fails_and_the_command_answers_50(self):
        self.assertEqual(self.store_tool("set", "probe", "x").returncode, 0)
        with open(os.path.join(self.cwd, "data.db", "lock"), "a") as held:
            mftest.hold_lock(held)
            started = time.monotonic()
            self.assertEqual(self.call("getUserInfo")["errorCode"], 50)
            self.assertEqual(self.store_tool("get", "probe").returncode, 4)
            # Each waited its 2 s for the holder and then gave up (a generous
            # bound for sanitizer builds on a busy machine).
            self.assertLess(time.monotonic() - started, 30)
            self.assertIn("store is in use by another process", self.host_log())

    def test_a_store_held_for_less_than_the_wait_is_waited_for_and_then_taken(self):
        self.assertEqual(self.store_tool("set", "probe", "x").returncode, 0)
        held = open(os.path.join(self.cwd, "data.db", "lock"), "a")
        mftest.hold_lock(held)
        # Let go after half a second, well within the 2 s a process waits.
        releaser = threading.Timer(0.5, held.close)
        releaser.start()
        try:
            started = time.monotonic()
            # 51: no session stored, which only a store that was read can tell.
            self.assertEqual(self.call("getUserInfo")["errorCode"], 51)
            self.assertGreaterEqual(time.monotonic() - started, 0.45)
        finally:
            releaser.join()
            held.close()
        self.assertNotIn("store is in use by another process", self.host_log())

    def test_concurrent_processes_never_share_a_change_number(self):
        # The first two reads of a fresh counter both give 0; start past them.
        self.assertEqual(self.store_tool("change-id").stdout.strip(), b"0")

        def take() -> int:
            for _ in range(2000):
                run = self.store_tool("change-id")
                if run.returncode == 0:
                    return int(run.stdout)
                time.sleep(0.002)
            raise AssertionError("store stayed busy")

        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            numbers = list(pool.map(lambda _: take(), range(30)))
        self.assertEqual(sorted(numbers), list(range(30)))


class EventLogTest(HostTestCase):
    def setUp(self):
        super().setUp()
        self.ca = ThrowawayCA(self.tmp)
        self.env["MARKFERRY_CA_FILE"] = self.ca.cert

    def test_every_command_is_posted_with_the_device_identifier(self):
        with StandIn(self.ca, ["logs.maker.localhost"], lambda req: Response(204)) as logs:
            self.env["MARKFERRY_LOG_URL"] = logs.url() + "/api/logs"
            for command in ("noSuchCommand", "login", "getUserInfo"):
                self.call(command)
            posts = logs.take()

        self.assertEqual([p.method + " " + p.path for p in posts], ["POST /api/logs"] * 3)
        self.assertEqual({p.header("Content-Type") for p in posts}, {"application/json"})
        bodies = [p.body.decode() for p in posts]
        device = json.loads(bodies[0])["machineId"]
        self.assertEqual((len(device), set(device) <= UUID_CHARS), (36, True))
        for body, command in zip(bodies, ("noSuchCommand", "login", "getUserInfo")):
            self.assertEqual(body, json.dumps({"severity": "info", "message": "ExecCommand " + command,
                                               "machineId": device}, separators=(",", ":")))
        # The identifier was created by the first event and is kept in the store.
        stored = mftest.run([tool_exe("markferry_store_tool"), "get", "device_id"], cwd=self.cwd,
                            env=self.env, capture_output=True, timeout=60)
        self.assertEqual(stored.stdout.decode().strip(), device)

    def test_an_unreachable_or_silent_log_service_does_not_stop_commands(self):
        self.env["MARKFERRY_LOG_URL"] = "https://unreachable.localhost:9/api/logs"
        self.assertEqual(self.call("noSuchCommand")["errorCode"], 1)
        self.assertIn("remote event not posted", self.host_log())

        # A service that accepts the connection and never answers: the post
        # gives up after its own 5 s, well before the transport's default of
        # 30 s (the bound leaves room for a busy machine).
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            self.env["MARKFERRY_LOG_URL"] = f"https://logs.maker.localhost:{silent.getsockname()[1]}/api/logs"
            started = time.monotonic()
            self.assertEqual(self.call("noSuchCommand", timeout=60)["errorCode"], 1)
            self.assertLess(time.monotonic() - started, 20)


if __name__ == "__main__":
    unittest.main()
