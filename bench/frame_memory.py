#!/usr/bin/env python3
"""Peak memory of whole host processes in proportion to the frame they read:
large "createBookmarks" frames (a list of empty entries; a malformed list of
numbers) and a "getBookmarks" frame with a long sync token, each against the
host answering an unknown command. Reports, per case, the frame's size, the
answer's code and wall time, and the peak resident set above the unknown
command's in units of the frame (goal: at most 4, plus a constant).

    cmake --preset release && cmake --build --preset release --target markferry
    bench/frame_memory.py [--host build/release/src/markferry] [--mib 4 16]

No stand-in is started and no user is signed in: every case ends at the
host (code 2 for a malformed list, 51 where a call would need a session),
so what is measured is reading the frame and its payload. The host runs as
installed: its store exists and its key is in the kernel's keyring cache
(warm); the unknown command's figure with the key cold follows.
"""

import json
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tools")]

from hostprocess import InstalledKey, arguments, measure, parse  # noqa: E402
from mftest import decode_response, encode_request, frame, host_env, unframe  # noqa: E402


def run(host, stdin, env, cwd):
    """(wall seconds, peak RSS in KiB, errorCode) of one host process."""
    elapsed, peak, out = measure(host, stdin, env, cwd)
    body, _ = unframe(out)
    return elapsed, peak, decode_response(body)["errorCode"]


def payloads(size):
    """(name, command, payload text) of about `size` bytes of payload each."""
    n = size // 3
    yield "createBookmarks, empty entries", "createBookmarks", '{"bookmarks":[' + ",".join(["{}"] * n) + "]}"
    n = size // 2
    yield "createBookmarks, numbers", "createBookmarks", '{"bookmarks":[' + ",".join(["1"] * n) + "]}"
    yield "getBookmarks, long token", "getBookmarks", json.dumps({"syncToken": "A" * size})


def main() -> int:
    parser = arguments(__doc__)
    parser.add_argument("--mib", type=float, nargs="+", default=[4, 16], help="payload sizes in MiB")
    parser.add_argument("--only", default="", help="run only the cases whose name holds this text")
    args = parse(parser)

    with tempfile.TemporaryDirectory(prefix="markferry-bench-") as tmp, InstalledKey(tmp) as key:
        cwd = os.path.join(tmp, "host")
        os.makedirs(cwd)
        env = host_env(tmp)
        env.pop("MARKFERRY_LOG_FILE")  # as installed: no diagnostic log
        cold, env = key.cold(env), key.warm(env)
        # The store made and its key cached, as an installed host's are.
        run(args.host, frame(encode_request("getUserInfo", {})), env, cwd)
        _, base, _ = run(args.host, frame(encode_request("noSuchCommand", {})), env, cwd)
        print(f"the store's key: {key.place}, warm")
        print(f"unknown command: peak RSS {base / 1024:.1f} MiB")
        _, cold_base, _ = run(args.host, frame(encode_request("getUserInfo", {})), cold, cwd)
        print(f"getUserInfo, not signed in, key cold: peak RSS {cold_base / 1024:.1f} MiB "
              f"({(cold_base - base) / 1024:+.1f} MiB)")
        for mib in args.mib:
            for name, command, payload in payloads(int(mib * 1024 * 1024)):
                if args.only not in name:
                    continue
                stdin = frame(encode_request(command, payload.encode()))
                elapsed, peak, code = run(args.host, stdin, env, cwd)
                framed = len(stdin) - 4
                print(f"{name:32} frame {framed / 2**20:6.1f} MiB: code {code:3}, {elapsed * 1e3:7.0f} ms, "
                      f"peak RSS {peak / 1024:7.1f} MiB, {(peak - base) * 1024 / framed:5.2f} x the frame above "
                      f"the unknown command")
    return 0


if __name__ == "__main__":
    sys.exit(main())
