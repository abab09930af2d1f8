"""The HTTP client against a loopback HTTPS stand-in, through markferry_http_tool:
redirects, the cookie-store hook, headers on the wire, trust anchors, failures."""

import json
import os
import subprocess
import tempfile
import time
import unittest

import mftest
from connectproxy import ConnectProxy
from mftest import Response, StandIn, ThrowawayCA, host_env, tool_exe

HOST = "redirect.test.localhost"
OTHER = "other.test.localhost"


class HttpClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="markferry-http-")
        cls.tmp = cls._tmp.name
        cls.tool = tool_exe("markferry_http_tool")
        cls.ca = ThrowawayCA(cls.tmp)
        cls.server = StandIn(cls.ca, [HOST, OTHER], cls._answer)
        cls.server.__enter__()
        cls.base = cls.server.url(HOST)
        cls.env = host_env(cls.tmp, MARKFERRY_CA_FILE=cls.ca.cert)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls._tmp.cleanup()

    @classmethod
    def _answer(cls, req):
        path = req.path
        if path == "/start":
            return Response(302, [("Location", "/middle"), ("Set-Cookie", "s1=one; Path=/; Secure; HttpOnly"),
                                  ("Set-Cookie", "ignored-without-equals")])
        if path == "/middle":
            return Response(302, [("Location", "/last"), ("Set-Cookie", "s2=two; Max-Age=60")])
        if path == "/last":
            return Response(302, [("Location", cls.server.url(OTHER) + "/final")])
        if path == "/final":
            return Response(200, [("Set-Cookie", "s3=three"), ("X-Reply", "a"), ("x-reply", "b")], b"done")
        if path.startswith("/redirect/"):
            return Response(int(path.rsplit("/", 1)[1]), [("Location", "../echo?q=1")])
        if path.startswith("/away/"):
            # /away/<status>?to=<URL>: a redirect to any URL.
            status, target = path[len("/away/"):].split("?to=", 1)
            return Response(int(status), [("Location", target)])
        if path.startswith("/hops/"):
            n = int(path.rsplit("/", 1)[1])
            return Response(302, [("Location", f"/hops/{n - 1}")]) if n > 0 else Response(200, [], b"arrived")
        if path == "/broken-body":
            # Chunked framing wins over the stand-in's Content-Length; the chunk is not valid.
            return Response(200, [("Set-Cookie", "late=1"), ("Transfer-Encoding", "chunked")], b"zz\r\n")
        if path == "/stalls-mid-body":
            return Response(200, [("Content-Type", "text/plain")], b"x" * 1000, stall_after=100, stall_seconds=30)
        if path == "/long":
            return Response(200, [("Content-Type", "text/plain")], b"x" * 200_000)
        if path == "/slow":
            time.sleep(2)
        return Response(200, [("Content-Type", "text/plain")], b"echo:" + req.body)

    def setUp(self):
        self.server.take()

    def do(self, env=None, **request) -> dict:
        proc = mftest.run([self.tool], input=json.dumps(request).encode(), capture_output=True,
                          env=env or self.env, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        return json.loads(proc.stdout)

    def test_cookies_travel_through_a_redirect_chain_and_post_becomes_get(self):
        out = self.do(url=self.base + "/start", body="secret-payload",
                      headers=[["Content-Type", "text/plain"], ["Host", "custom.test"]],
                      cookies=True, lookup=["X-REPLY", "missing"])
        final = self.server.url(OTHER) + "/final"
        self.assertEqual(out["error"], "")
        self.assertEqual((out["status"], out["url"], out["body"]), (200, final, "done"))
        self.assertEqual(out["lookup"], {"X-REPLY": "a", "missing": ""})
        self.assertIn(["x-reply", "b"], out["headers"])

        calls = [(c["call"], c["url"], c.get("returned"), [k["name"] for k in c.get("cookies", [])])
                 for c in out["storeCalls"]]
        self.assertEqual(calls, [
            ("Cookies", self.base + "/start", [], []),
            ("SetCookies", self.base + "/start", None, ["s1"]),
            ("Cookies", self.base + "/middle", [["s1", "one"]], []),
            ("SetCookies", self.base + "/middle", None, ["s2"]),
            ("Cookies", self.base + "/last", [["s1", "one"], ["s2", "two"]], []),
            ("Cookies", final, [], []),
            ("SetCookies", final, None, ["s3"]),
        ])
        s1 = out["storeCalls"][1]["cookies"][0]
        self.assertEqual((s1["value"], s1["path"], s1["secure"], s1["httpOnly"]), ("one", "/", True, True))
        self.assertEqual(out["storeCalls"][3]["cookies"][0]["maxAge"], 60)

        start, middle, last, end = self.server.take()
        self.assertEqual(start.header_all("Cookie"), [])
        self.assertEqual(last.header_all("Cookie"), ["s1=one; s2=two"])
        self.assertEqual(end.header_all("Cookie"), [])
        self.assertEqual((start.method, start.body), ("POST", b"secret-payload"))
        self.assertEqual((middle.method, middle.body, middle.header("Content-Type")), ("GET", b"", None))
        # A Host of the caller's stays with its server and is not carried to another.
        self.assertEqual(middle.header("Host"), "custom.test")
        self.assertEqual(end.header("Host"), f"{OTHER}:{self.server.port}")

    def test_a_session_jar_keeps_cookies_set_on_redirects_and_sends_them_on_the_next_hop(self):
        out = self.do(url=self.base + "/start", jar=True)
        self.assertEqual((out["error"], out["status"]), ("", 200))
        start, middle, last, end = self.server.take()
        self.assertEqual(middle.header_all("Cookie"), ["s1=one"])
        self.assertEqual(last.header_all("Cookie"), ["s1=one; s2=two"])
        self.assertEqual(end.header_all("Cookie"), [])  # another host
        kept = {(e["Name"], e["Value"], e["CanonicalHost"], e["Persistent"]) for e in out["jar"]}
        self.assertEqual(kept, {("s1", "one", HOST, False), ("s2", "two", HOST, True), ("s3", "three", OTHER, False)})

    def test_method_and_body_by_redirect_status(self):
        cases = [(301, "GET", b""), (303, "GET", b""), (307, "POST", b"data"), (308, "POST", b"data")]
        for status, method, body in cases:
            with self.subTest(status=status):
                out = self.do(url=f"{self.base}/redirect/{status}", body="data",
                              headers=[["Content-Type", "application/json"]])
                self.assertEqual((out["status"], out["url"]), (200, self.base + "/echo?q=1"))
                _, hop = self.server.take()
                self.assertEqual((hop.method, hop.body), (method, body))
                self.assertEqual(hop.header("Content-Type"), "application/json" if body else None)
        # 301 and 302 turn only a POST into a GET.
        self.do(method="PUT", url=self.base + "/redirect/302", body="data")
        self.assertEqual(self.server.take()[1].method, "PUT")

    def test_headers_on_the_wire(self):
        out = self.do(url=self.base + "/echo",
                      headers=[["X-Two", "1"], ["x-two", "2"], ["Host", "idmsa.apple.test"], ["X-Empty", ""]])
        self.assertEqual((out["status"], out["body"]), (200, "echo:"))
        (req,) = self.server.take()
        self.assertEqual(req.method, "POST")
        self.assertEqual(req.header_all("X-Two"), ["1", "2"])
        self.assertEqual(req.header_all("Host"), ["idmsa.apple.test"])
        self.assertEqual(req.header_all("X-Empty"), [""])
        self.assertEqual(req.header("User-Agent"), "markferry/1.0.1")
        self.assertEqual(req.header("Content-Length"), "0")
        for invented in ("Expect", "Content-Type", "Accept", "Cookie"):
            self.assertIsNone(req.header(invented), invented)

        self.do(url=self.base + "/echo", body="x" * 5000, headers=[["User-Agent", "Mozilla/5.0 (Macintosh)"]])
        (req,) = self.server.take()
        self.assertEqual(req.header_all("User-Agent"), ["Mozilla/5.0 (Macintosh)"])
        self.assertIsNone(req.header("Expect"))

        # A body not wanted: a short one is read and dropped (its connection
        # can serve the next call), a long one ends the transfer at once.
        for path in ("/final", "/long"):
            out = self.do(url=self.base + path, readBody=False)
            self.assertEqual((out["status"], out["body"], out["error"]), (200, "", ""), path)
        self.server.take()

        out = self.do(url=self.base + "/echo", headers=[["X-Bad", "a\r\nInjected: 1"]])
        self.assertIn("invalid header field value", out["error"])
        self.assertEqual(self.server.take(), [])

    def test_https_only_and_nothing_but_the_url_to_another_origin(self):
        sign_in = [["Content-Type", "application/json"], ["scnt", "scnt-1"], ["X-Apple-ID-Session-Id", "sid-1"],
                   ["X-Apple-Session-Token", "token-1"], ["Cookie", "a=1"]]
        with mftest.PlainListener() as plain:
            other = self.server.url(OTHER)
            cases = [
                # name, status, Location, the error's end
                ("a 307 to another host", 307, other + "/echo",
                 f"refused a redirect (307) to another origin, {OTHER}:{self.server.port}: "
                 "it would repeat the POST request there"),
                ("a 308 to another host", 308, other + "/echo", "it would repeat the POST request there"),
                ("a 307 down to http", 307, plain.url + "/echo",
                 f"refused a redirect to {plain.url}: only https is followed"),
                ("a 302 down to http", 302, plain.url + "/echo",
                 f"refused a redirect to {plain.url}: only https is followed"),
            ]
            for name, status, location, error in cases:
                with self.subTest(name):
                    out = self.do(url=f"{self.base}/away/{status}?to={location}", body='{"password":"secret"}',
                                  headers=sign_in)
                    self.assertTrue(out["error"].startswith(f"POST {self.base}/away/{status}: refused"), out["error"])
                    self.assertTrue(out["error"].endswith(error), out["error"])
                    self.assertEqual([r.path for r in self.server.take()], [f"/away/{status}?to={location}"])

            out = self.do(url=plain.url + "/echo", body="secret")
            self.assertEqual(out["error"], f"POST {plain.url}/echo: refused plain http: only https is spoken")
            self.assertEqual(plain.received, [], "something reached the plain-http listener")

        # A 303 turns the sign-in call into a GET without a body: it may go
        # to another https origin, but the caller's identity stays behind.
        out = self.do(url=f"{self.base}/away/303?to={self.server.url(OTHER)}/echo", body="secret", headers=sign_in)
        self.assertEqual((out["error"], out["status"], out["body"]), ("", 200, "echo:"))
        first, second = self.server.take()
        self.assertEqual([first.header(n) for n in ("scnt", "X-Apple-ID-Session-Id", "Cookie")],
                         ["scnt-1", "sid-1", "a=1"])
        self.assertEqual((second.method, second.body), ("GET", b""))
        for name, _ in sign_in:
            self.assertIsNone(second.header(name), name)

    def test_tls_secrets_are_never_written_out(self):
        # libcurl writes the session keys to the file SSLKEYLOGFILE names:
        # the host takes it out of its environment. The remote event of the
        # command is the call made here.
        keys = os.path.join(self.tmp, "tls-keys.txt")
        cwd = os.path.join(self.tmp, "keylog-host")
        os.makedirs(cwd, exist_ok=True)
        env = dict(self.env, SSLKEYLOGFILE=keys, MARKFERRY_LOG_URL=self.base + "/api/logs")
        reply = mftest.call("noSuchCommand", env=env, cwd=cwd)
        self.assertEqual(reply["errorCode"], 1)
        self.assertIn("/api/logs", [r.path for r in self.server.take()])
        self.assertFalse(os.path.exists(keys), "the TLS session keys were written out")

    def test_redirect_limit(self):
        out = self.do(url=self.base + "/hops/10", method="GET")
        self.assertEqual((out["error"], out["status"], out["body"]), ("", 200, "arrived"))
        out = self.do(url=self.base + "/hops/11", method="GET")
        self.assertEqual(out["error"], f"GET {self.base}/hops/1: stopped after 10 redirects")
        self.assertEqual(len(self.server.take()), 11 + 11)

    def test_failures_are_errors_with_the_transport_message(self):
        os.makedirs(os.path.join(self.tmp, "other"), exist_ok=True)
        other_ca = ThrowawayCA(os.path.join(self.tmp, "other"))
        # The error names the URL without its query (identifiers of the account) or fragment.
        out = self.do(env=host_env(self.tmp, MARKFERRY_CA_FILE=other_ca.cert),
                      url=self.base + "/echo?clientId=CLIENT-4711&dsid=8675309#frag-77", body="pw")
        self.assertTrue(out["error"].startswith(f"POST {self.base}/echo: SSL peer certificate"), out["error"])
        self.assertNotIn("pw", out["error"].split(": ", 1)[1])
        for secret in ("CLIENT-4711", "8675309", "frag-77"):
            self.assertNotIn(secret, out["error"])
        self.assertEqual(self.server.take(), [])

        # The head arrived with a cookie, then the body broke: the store still has it.
        out = self.do(url=self.base + "/broken-body", cookies=True)
        self.assertTrue(out["error"].startswith(f"POST {self.base}/broken-body: "), out["error"])
        self.assertEqual([c["call"] for c in out["storeCalls"]], ["Cookies", "SetCookies"])
        self.assertEqual(out["storeCalls"][1]["cookies"][0]["name"], "late")

        # The answer comes after 2 s: the client gave up first.
        out = self.do(url=self.base + "/slow", headerTimeoutMs=300)
        self.assertIn("timeout awaiting response headers", out["error"])

        # The headers come at once, then the body stops for 30 s: the whole
        # call's limit ends it (the bound leaves room for a busy machine).
        started = time.monotonic()
        out = self.do(url=self.base + "/stalls-mid-body", headerTimeoutMs=5000, totalTimeoutMs=1000)
        self.assertLess(time.monotonic() - started, 15)
        self.assertTrue(out["error"].startswith(f"POST {self.base}/stalls-mid-body: "), out["error"])
        self.assertIn("timed out", out["error"])

    def test_a_proxy_of_the_environment_is_used_unless_the_request_refuses_it(self):
        with ConnectProxy() as proxy:
            env = dict(self.env, https_proxy=proxy.url, HTTPS_PROXY=proxy.url, no_proxy="", NO_PROXY="")
            out = self.do(env=env, url=self.base + "/echo", body="via", proxy=True)
            self.assertEqual((out["error"], out["status"], out["body"]), ("", 200, "echo:via"))
            self.assertEqual(proxy.targets, [f"{HOST}:{self.server.port}"])
            # TLS still ends at the server and is verified there: the proxy only relays.
            os.makedirs(os.path.join(self.tmp, "proxy-ca"), exist_ok=True)
            other_ca = ThrowawayCA(os.path.join(self.tmp, "proxy-ca"))
            out = self.do(env=dict(env, MARKFERRY_CA_FILE=other_ca.cert), url=self.base + "/echo", proxy=True)
            self.assertIn("SSL peer certificate", out["error"])

            out = self.do(env=env, url=self.base + "/echo", body="direct", proxy=False)
            self.assertEqual((out["error"], out["body"]), ("", "echo:direct"))
            self.assertEqual(len(proxy.targets), 2, "a request that refuses proxies went through one")


if __name__ == "__main__":
    unittest.main()
