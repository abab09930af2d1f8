"""The HTML text codecs of the bookmark fields against Python's html module,
through markferry_codec_tool: UnescapeHtml against html.unescape on chosen and
random inputs, EscapeHtml and EncodeHtmlZlibB64 read back by Python."""

import base64
import html
import html.entities
import random
import re
import struct
import unittest
import zlib

import mftest
from mftest import tool_exe

NUMERIC = re.compile(r"&#(?:[0-9]+|[xX][0-9a-fA-F]+);?")


def standard_unescape(text: str) -> str:
    """html.unescape, except for one difference from the HTML tokenizer: Python
    drops the characters of numeric references to control characters and
    noncharacters (&#1; &#x7F; &#xFFFE; ...), the tokenizer keeps them."""
    out = []
    last = 0
    # Named references never contain "&" or "#", so splitting at numeric ones
    # leaves every named reference whole.
    for m in NUMERIC.finditer(text):
        out.append(html.unescape(text[last:m.start()]))
        ref = m.group(0)
        value = html.unescape(ref)
        if value == "":
            digits = ref[2:].rstrip(";")
            value = chr(int(digits[1:], 16) if digits[0] in "xX" else int(digits))
        out.append(value)
        last = m.end()
    out.append(html.unescape(text[last:]))
    return "".join(out)


def run_tool(command: str, inputs: list) -> list:
    stdin = b"".join(struct.pack("<I", len(b)) + b for b in inputs)
    done = mftest.run([tool_exe("markferry_codec_tool"), command], input=stdin, capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"codec tool failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    outputs, data = [], done.stdout
    while data:
        (n,) = struct.unpack_from("<I", data)
        outputs.append(data[4:4 + n])
        data = data[4 + n:]
    return outputs


CHOSEN = [
    # no reference at all
    "", "plain text", "é ü 中文 😀", "a & b", "&", "&&", "&;", "& amp;", "&<tag>", "x&",
    # named, with and without ";"
    "&amp;", "&amp", "&AMP;", "&AMP", "&Amp;", "&lt", "&lt;", "&gt&lt", "&copy", "&copy;", "&quot;", "&quot",
    "&apos;", "&apos", "&nbsp;x", "&ampx", "&amp;x", "&amp;amp;", "&&amp;", "&#38;amp;",
    # prefixes of longer names; names that are only valid with ";"
    "&not", "&notin", "&notin;", "&notit;", "&noti", "&notx", "&notinE;", "&notinva;", "&notinvz;",
    "&Aacute", "&Aacutex", "&aacute;", "&unknown;", "&unknown", "&zwj;", "&zwj", "&a", "&ab;", "&1;",
    "&CounterClockwiseContourIntegral;", "&CounterClockwiseContourIntegral", "&CounterClockwiseContourIntegralX",
    # references that stand for two code points, or astral ones
    "&NotEqualTilde;", "&fjlig;", "&ngE;", "&Afr;", "&bne;",
    # decimal and hexadecimal
    "&#34;", "&#34", "&#x22;", "&#X22;", "&#x22", "&#0034;", "&#x000000022;", "&#65&#66;", "&#x1F600;",
    "&#9;", "&#10;", "&#13;", "&#32;",
    # invalid code points
    "&#0;", "&#x0;", "&#xD800;", "&#xDFFF;", "&#55357;&#56832;", "&#x10FFFF;", "&#x110000;", "&#1114111;",
    "&#1114112;", "&#99999999999999999999999999;", "&#x" + "f" * 40 + ";", "&#4294967296;", "&#x100000022;",
    # no digits
    "&#", "&#;", "&#x", "&#x;", "&#X;", "&#xg;", "&#a;", "&# 1;", "&#-1;", "&#+1;",
] + [f"&#{n};" for n in range(0x80, 0xA0)] + [f"&#x{n:x}" for n in range(0x80, 0xA0)]

# Numeric references whose characters Python drops and the tokenizer keeps.
KEPT = {"&#1;": "\x01", "&#x7F;": "\x7f", "&#11;": "\x0b", "&#xFFFE;": "\ufffe", "&#xFDD0;": "\ufdd0",
        "&#x10FFFF;": "\U0010ffff", "&#x81;": "\x81", "&#x9D": "\x9d"}


def random_text(rng: random.Random, names: list) -> str:
    parts = []
    for _ in range(rng.randint(0, 8)):
        kind = rng.random()
        if kind < 0.3:
            name = rng.choice(names)
            if rng.random() < 0.3:
                name = name[:rng.randint(1, len(name))]  # a prefix, maybe of a longer name
            parts.append("&" + name)
        elif kind < 0.55:
            number = rng.choice([rng.randint(0, 0x2FF), rng.randint(0, 0x11000F), rng.randint(0xD7F0, 0xE00F),
                                 rng.randint(0, 10 ** 30)])
            hexadecimal = rng.random() < 0.5
            digits = (rng.choice("xX") + format(number, rng.choice("xX"))) if hexadecimal else str(number)
            parts.append("&#" + "0" * rng.randint(0, 2) + digits + rng.choice(["", ";"]))
        else:
            parts.append("".join(rng.choice("&#;xX0129aAfgzq lt é😀<\n") for _ in range(rng.randint(1, 6))))
    return "".join(parts)


class HtmlTextTest(unittest.TestCase):
    def test_unescape_matches_html_unescape(self):
        rng = random.Random(20240611)
        names = sorted(html.entities.html5)
        cases = CHOSEN + [random_text(rng, names) for _ in range(20000)]
        outputs = run_tool("unescape", [c.encode() for c in cases])
        self.assertEqual(len(outputs), len(cases))
        for text, got in zip(cases, outputs):
            self.assertEqual(got.decode("utf-8", "surrogateescape"), standard_unescape(text), repr(text))

    def test_unescape_keeps_control_characters_and_noncharacters(self):
        outputs = run_tool("unescape", [k.encode() for k in KEPT])
        for (text, expected), got in zip(KEPT.items(), outputs):
            self.assertEqual(got.decode(), expected, repr(text))
            self.assertEqual(standard_unescape(text), expected, repr(text))

    def test_escape_is_undone_by_html_unescape(self):
        rng = random.Random(7)
        cases = ["", "&'\"<>", "a&amp;b", "&#34;", "é<ü>"] + [
            "".join(rng.choice("&'\"<>;#ax é😀") for _ in range(rng.randint(0, 20))) for _ in range(2000)]
        outputs = run_tool("escape", [c.encode() for c in cases])
        for text, got in zip(cases, outputs):
            escaped = got.decode()
            self.assertNotRegex(escaped, "['\"<>]")
            self.assertEqual(html.unescape(escaped), text, repr(text))
        self.assertEqual(outputs[1], b"&amp;&#39;&#34;&lt;&gt;")

    def test_encoded_text_reads_back_with_python(self):
        cases = ["", "abc", '{"default":{"sortValues":[]}}', "&<>'\" &amp; é😀" * 50]
        for text, got in zip(cases, run_tool("encode", [c.encode() for c in cases])):
            self.assertTrue(got.startswith(b"eJ"), got)
            stream = base64.b64decode(got, validate=True)
            self.assertEqual(stream[:2], b"\x78\x9c")
            self.assertEqual(html.unescape(zlib.decompress(stream).decode()), text)


if __name__ == "__main__":
    unittest.main()
