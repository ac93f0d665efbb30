#!/usr/bin/env python3
"""Registry files between our program and Wine's regedit, non-ASCII
included: what one writes, the other reads as the same characters.
  regedit_round_trip.py --native build/test/morvix \\
                        --windows build/windows-x86_64/bin/morvix.exe
1. native export -> Wine's regedit imports it -> Wine's regedit exports the
   root -> native import into an empty hive -> native export: the same bytes
   as the first export.
2. morvix.exe imports a UTF-16 file; Wine's regedit exports what it stored,
   which is what Wine's regedit exports after importing the same file itself.
3. Files of forms that editors write: what our import makes of each is what
   Wine's regedit makes of it.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "wine_run.sh")
ROOT = "HKEY_LOCAL_MACHINE\\Software\\Quillmar"

# Characters of Western Europe (in Wine's ANSI code page), and beyond it.
WESTERN = [
    "[%s\\Grüße]" % ROOT,
    '"Größe"="Maß für Maß"',
    '"naïve café"="crème brûlée"',
    '"Zahl"=dword:0000002a',
    '"Bytes"=hex:00,ff,10',
    '"Pfad"=hex(2):25,00,c4,00,50,00,46,00,45,00,4c,00,25,00,00,00',
    '"Liste"=hex(7):e4,00,00,00,62,00,00,00,00,00',
    "",
    "[%s\\Grüße\\Straße]" % ROOT,
    '@="Ecke"',
    "",
    "[%s\\plain]" % ROOT,
    '"ascii"="only"',
    "",
]
BEYOND = [
    "[%s\\世界]" % ROOT,
    '"名前"="日本語のテキスト"',
    '"emoji"="party 🎉"',
    "",
]


def utf16_file(lines):
    return b"\xff\xfe" + ("Windows Registry Editor Version 5.00\r\n\r\n" +
                          "\r\n".join(lines) + "\r\n").encode("utf-16-le")


class Sides(unittest.TestCase):
    native = None
    windows = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        cls.prefix = os.path.join(cls.scratch, "wine-prefix")
        subprocess.run(["bash", WINE_RUN, "init", cls.prefix], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["bash", WINE_RUN, "remove", cls.prefix], check=False)
        subprocess.run(["rm", "-rf", cls.scratch], check=False)

    def setUp(self):
        self.hive = tempfile.mkdtemp(dir=self.scratch)
        self.wine("regedit", "/s", self.file("clear.reg", b"REGEDIT4\r\n\r\n[-" +
                                             ROOT.encode() + b"]\r\n"))

    def file(self, name, data):
        path = os.path.join(self.hive, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def wine(self, program, *args):
        """A Windows program; Linux paths among `args` become Z: paths."""
        words = ["Z:" + a.replace("/", "\\") if a.startswith(self.scratch) else a for a in args]
        bin_dir = os.path.dirname(os.path.abspath(self.windows))
        result = subprocess.run(["bash", WINE_RUN, "run", self.prefix, bin_dir, program] + words,
                                capture_output=True, timeout=300)
        self.assertEqual(result.returncode, 0, (program, args, result.stderr))
        return result.stdout

    def ours(self, *args):
        env = dict(os.environ, MORVIX_HIVE=os.path.join(self.hive, "hklm"))
        result = subprocess.run([self.native] + list(args), capture_output=True, env=env,
                                timeout=300)
        self.assertEqual(result.returncode, 0, (args, result.stderr))
        return result.stdout

    def regedit_export(self, name):
        path = os.path.join(self.hive, name)
        self.wine("regedit", "/e", path, ROOT)
        with open(path, "rb") as f:
            return f.read()

    def test_native_export_through_regedit_and_back(self):
        self.ours("import", self.file("setup.reg", utf16_file(WESTERN + BEYOND)))
        first = self.ours("export")
        self.assertTrue(first.startswith(b"\xff\xfe"), "non-ASCII is exported as UTF-16")
        self.wine("regedit", "/s", self.file("first.reg", first))
        through_wine = self.regedit_export("wine.reg")
        self.assertIn("Maß für Maß".encode("utf-16-le"), through_wine)
        self.assertIn("日本語のテキスト".encode("utf-16-le"), through_wine)
        self.ours("remove", "--force", "")
        self.ours("import", self.file("back.reg", through_wine))
        self.assertEqual(self.ours("export"), first)

    def test_forms_read_as_regedit_reads_them(self):
        def regedit4(*lines):
            return ("REGEDIT4\r\n\r\n" + "\r\n".join(lines) + "\r\n").encode()
        forms = {
            "an end-of-file mark on a line of its own, at the end": regedit4(
                "[%s\\ctrlz]" % ROOT, '"a"="b"', "\x1a"),
            "an end-of-file mark between values": regedit4(
                "[%s\\mid]" % ROOT, '"a"="b"', "\x1a", '"c"="d"'),
            "values after a removed key": regedit4(
                "[%s\\gone]" % ROOT, '"a"="b"', "[-%s\\gone]" % ROOT, '"skipped"="x"',
                "[%s\\after]" % ROOT, '"c"="d"'),
            "UTF-16 text types without their terminator": utf16_file([
                "[%s\\unterminated]" % ROOT, '"e"=hex(2):41,00,42,00', '"one"=hex(1):41,00,42,00',
                '"seven"=hex(7):41,00,00,00,42,00', '"empty"=hex(2):']),
            # (A single byte, hex(1):41, makes Wine 8's regedit crash.)
            "UTF-16 text types of odd length": utf16_file([
                "[%s\\odd]" % ROOT, '"one"=hex(1):41,00,42', '"two"=hex(2):41,00,42,00,43',
                '"seven"=hex(7):41,00,00,00,42', '"three"=hex(1):41,00,42,00,00,00,43']),
            "a ']' in a comment after a key line, and text after one": regedit4(
                "[%s\\commented] ; a ] in a comment" % ROOT, '"a"="b"',
                "[%s\\trailing] text after it" % ROOT, '"c"="d"'),
        }
        for label, data in forms.items():
            with self.subTest(label):
                self.setUp()
                source = self.file("form.reg", data)
                self.wine("regedit", "/s", source)
                by_regedit = self.regedit_export("form-by-regedit.reg")
                self.ours("import", source)
                ours = self.ours("export")
                self.ours("remove", "--force", "")
                self.ours("import", self.file("regedit.reg", by_regedit))
                self.assertEqual(ours, self.ours("export"))

    def test_windows_import_stores_what_regedit_stores(self):
        source = self.file("western.reg", utf16_file(WESTERN))
        self.wine("regedit", "/s", source)
        by_regedit = self.regedit_export("by-regedit.reg")
        self.wine("regedit", "/s", self.file("clear2.reg", b"REGEDIT4\r\n\r\n[-" +
                                             ROOT.encode() + b"]\r\n"))
        self.wine(self.windows, "import", source)
        self.assertEqual(self.regedit_export("by-morvix.reg"), by_regedit)

    def test_windows_import_refuses_what_its_8_bit_calls_cannot_store(self):
        bin_dir = os.path.dirname(os.path.abspath(self.windows))
        path = "Z:" + self.file("beyond.reg", utf16_file(BEYOND)).replace("/", "\\")
        result = subprocess.run(["bash", WINE_RUN, "run", self.prefix, bin_dir, self.windows,
                                 "import", path], capture_output=True, timeout=300)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"cannot store; nothing was imported", result.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--native", required=True)
    parser.add_argument("--windows", required=True)
    args, rest = parser.parse_known_args()
    Sides.native, Sides.windows = args.native, args.windows
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
