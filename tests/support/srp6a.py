"""SRP-6a as Apple's identity service signs in with, written for the tests
with the standard library alone (integers, hashlib), apart from the host's
C++ client, so that each checks the other.

The group is the 2048-bit one of RFC 5054 (Appendix A, g = 2), H is SHA-256,
k = H(N | PAD(g)), u = H(PAD(A) | PAD(B)), x = H(salt | H(":" | P)) with the
password key P of the "s2k" or "s2k_fo" protocol, K = H(S),
M1 = H((H(N) xor H(PAD(g))) | H(I) | salt | A | B | K), M2 = H(A | M1 | K).
A, B and S enter as the big-endian bytes of their values; PAD widens to 256
bytes.

Also the hashcash stamps of the sign-in page's proof of work.
"""

import hashlib
import re
import secrets
from dataclasses import dataclass

N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73", 16)
G = 2
WIDTH = 256  # bytes of N
PROTOCOLS = ("s2k", "s2k_fo")


def H(*parts: bytes) -> bytes:
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def pad(n: int) -> bytes:
    return n.to_bytes(WIDTH, "big")


def raw(n: int) -> bytes:
    """The big-endian bytes of the value, no leading zeros."""
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def number(b: bytes) -> int:
    return int.from_bytes(b, "big")


K_MULTIPLIER = number(H(raw(N), pad(G)))
_MIX = bytes(x ^ y for x, y in zip(H(raw(N)), H(pad(G))))


def password_key(password: str, salt: bytes, iterations: int, protocol: str) -> bytes:
    """P: PBKDF2-HMAC-SHA-256 over the password's digest (hexadecimal for s2k_fo)."""
    digest = hashlib.sha256(password.encode("utf-8")).digest()
    if protocol == "s2k_fo":
        digest = digest.hex().encode()
    elif protocol != "s2k":
        raise ValueError(f"unknown protocol {protocol!r}")
    return hashlib.pbkdf2_hmac("sha256", digest, salt, iterations, 32)


def private_value(salt: bytes, key: bytes) -> int:
    """x = H(salt | H(":" | P)): the account name takes no part."""
    return number(H(salt, H(b":", key)))


def verifier(password: str, salt: bytes, iterations: int, protocol: str) -> int:
    return pow(G, private_value(salt, password_key(password, salt, iterations, protocol)), N)


def proofs(account_name: str, salt: bytes, A: int, B: int, K: bytes) -> tuple:
    m1 = H(_MIX, H(account_name.encode("utf-8")), salt, raw(A), raw(B), K)
    return m1, H(raw(A), m1, K)


@dataclass
class Secrets:
    """What one exchange derives; the tests look for each in the host's logs."""
    S: int
    K: bytes
    M1: bytes
    M2: bytes


class ServerExchange:
    """The server's half of one sign-in: B from the stored verifier, then the
    proofs it expects once A is known."""

    def __init__(self, v: int, b: int = None):
        self.v = v
        self.b = b if b is not None else number(secrets.token_bytes(32))
        self.B = (K_MULTIPLIER * v + pow(G, self.b, N)) % N

    def expect(self, account_name: str, salt: bytes, A: int) -> Secrets:
        """The proofs a client that knows the password sends; ValueError for an
        A that SRP forbids (A = 0 mod N)."""
        if A % N == 0:
            raise ValueError("A is 0 modulo N")
        u = number(H(pad(A), pad(self.B)))
        S = pow(A * pow(self.v, u, N) % N, self.b, N)
        K = H(raw(S))
        return Secrets(S, K, *proofs(account_name, salt, A, self.B, K))


def client_exchange(account_name: str, password: str, salt: bytes, iterations: int, protocol: str, a: int,
                    B: int) -> dict:
    """The client's side, for tables and for checking the server: A, P and the
    secrets derived from them."""
    A = pow(G, a, N)
    P = password_key(password, salt, iterations, protocol)
    x = private_value(salt, P)
    u = number(H(pad(A), pad(B)))
    S = pow((B - K_MULTIPLIER * pow(G, x, N)) % N, a + u * x, N)
    K = H(raw(S))
    m1, m2 = proofs(account_name, salt, A, B, K)
    return {"A": A, "P": P, "x": x, "S": S, "K": K, "M1": m1, "M2": m2}


# -- the proof of work ---------------------------------------------------------

STAMP_RE = re.compile(r"^1:(\d+):(\d{14}):([^:]+)::(\d+)$")


def leading_zero_bits(digest: bytes) -> int:
    return len(digest) * 8 - number(digest).bit_length()


def solve_hashcash(bits: int, date: str, challenge: str) -> str:
    """The stamp with the smallest counter whose SHA-1 starts with bits zero bits."""
    prefix = f"1:{bits}:{date}:{challenge}::"
    counter = 0
    while leading_zero_bits(hashlib.sha1(f"{prefix}{counter}".encode()).digest()) < bits:
        counter += 1
    return f"{prefix}{counter}"
