#!/usr/bin/env python3
"""Command-line client for the markferry native-messaging protocol.

It frames one request the way the browser does (4-byte little-endian length,
then the JSON envelope with the payload base64-encoded), runs the host, and
prints the response with its payload decoded as JSON.

    markferry_client.py [--host PATH] [--cwd DIR] COMMAND [PAYLOAD_JSON]

Examples:
    markferry_client.py getUserInfo
    markferry_client.py login '{"login": "user@example.com", "password": "..."}'

The payload may also be read from a file with @FILE, or from standard input
with @- (handy for passwords, which then stay out of the shell history).
"""

import argparse
import base64
import json
import os
import struct
import subprocess
import sys

HOST_VERSION = "1.0.1"


def frame(body: bytes) -> bytes:
    """One native-messaging frame: the little-endian length, then the body."""
    return struct.pack("<I", len(body)) + body


def unframe(data: bytes):
    """Splits one frame off data; returns (body, rest). Raises ValueError."""
    if len(data) < 4:
        raise ValueError(f"no frame: {len(data)} bytes")
    (length,) = struct.unpack("<I", data[:4])
    if len(data) < 4 + length:
        raise ValueError(f"short frame: header says {length}, got {len(data) - 4}")
    return data[4:4 + length], data[4 + length:]


def encode_request(command: str, payload=None, client_version: str = "1.0.0") -> bytes:
    """The JSON envelope of a request; payload is any JSON value or raw bytes."""
    envelope = {"command": command, "clientVersion": client_version}
    if payload is not None:
        raw = payload if isinstance(payload, (bytes, bytearray)) else json.dumps(payload).encode()
        envelope["payload"] = base64.b64encode(raw).decode()
    return json.dumps(envelope).encode()


def decode_response(body: bytes) -> dict:
    """The response envelope with its payload decoded (as JSON when it is JSON)."""
    response = json.loads(body)
    if "payload" in response:
        raw = base64.b64decode(response["payload"])
        try:
            response["payload"] = json.loads(raw)
        except ValueError:
            response["payload"] = raw.decode(errors="replace")
    return response


def default_host() -> str:
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.environ.get("MARKFERRY_HOST_EXE"),
                      os.path.join(here, "..", "build", "release", "src", "markferry"),
                      os.path.join(here, "..", "build", "dev", "src", "markferry")):
        if candidate and os.path.exists(candidate):
            return os.path.abspath(candidate)
    return "markferry"


def call(host: str, command: str, payload=None, cwd=None, env=None, timeout=60):
    """Runs the host once; returns (exit status, decoded response or None, stderr)."""
    proc = subprocess.run([host, "chrome-extension://markferry-client/"],
                          input=frame(encode_request(command, payload)),
                          capture_output=True, cwd=cwd, env=env, timeout=timeout)
    response = None
    if proc.stdout:
        body, rest = unframe(proc.stdout)
        if rest:
            raise ValueError(f"{len(rest)} bytes after the response frame")
        response = decode_response(body)
    return proc.returncode, response, proc.stderr


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default=default_host(), help="path of the markferry executable")
    parser.add_argument("--cwd", default=None,
                        help="working directory of the host (where its store lives); "
                             "default: the executable's directory, as the browser does")
    parser.add_argument("command", help='command name, e.g. "getUserInfo"')
    parser.add_argument("payload", nargs="?", help="payload as JSON text, @FILE, or @- for standard input")
    args = parser.parse_args(argv)

    payload = None
    if args.payload is not None:
        text = args.payload
        if text == "@-":
            text = sys.stdin.read()
        elif text.startswith("@"):
            with open(text[1:], encoding="utf-8") as f:
                text = f.read()
        try:
            payload = json.loads(text)
        except ValueError as e:
            parser.error(f"payload is not JSON: {e}")

    cwd = args.cwd or os.path.dirname(os.path.abspath(args.host))
    status, response, _ = call(args.host, args.command, payload, cwd=cwd)
    if response is None:
        print(f"(no response; exit status {status})")
        return 1
    print(json.dumps(response, indent=2, ensure_ascii=False))
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
