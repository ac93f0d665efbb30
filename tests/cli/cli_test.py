#!/usr/bin/env python3
"""The morvix program as a user drives it: each command's output and exit
status, export and import round trips, and batch mode.

The program to run is given by the environment:
  MORVIX_CLI         the command that starts the program (split like a shell
                     would), e.g. "build/morvix" or a Wine runner and
                     "morvix.exe"
  MORVIX_CLI_HIVES   a directory for a fresh hive per test; when unset, the
                     tests share the platform's registry and clear the
                     library's root before each test
"""

import grp
import json
import os
import pwd
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = shlex.split(os.environ["MORVIX_CLI"])
HIVES = os.environ.get("MORVIX_CLI_HIVES")
if HIVES:
    os.makedirs(HIVES, exist_ok=True)


class Program(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ)
        if HIVES:
            self.hive = tempfile.mkdtemp(dir=HIVES)
            self.env["MORVIX_HIVE"] = os.path.join(self.hive, "hklm")
        else:
            self.run_program("remove", "--force", "")  # the whole root, if it is there

    def run_program(self, *args, stdin=b"", stdout=None, env=None, user=None):
        """`stdout`: a file name for standard output instead of a pipe;
        `user`: run as this user (through setpriv)."""
        prefix = (["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups"]
                  if user else [])
        out_file = open(stdout, "wb") if stdout else None
        try:
            result = subprocess.run(prefix + PROGRAM + list(args), input=stdin,
                                    stdout=out_file or subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=env or self.env, timeout=120)
        finally:
            if out_file:
                out_file.close()
        return result.returncode, result.stdout or b"", result.stderr

    def ok(self, *args, stdin=b""):
        status, out, err = self.run_program(*args, stdin=stdin)
        self.assertEqual(status, 0, f"morvix {args}: {err!r}")
        return out

    def refused(self, status_wanted, *args, stdin=b""):
        status, out, err = self.run_program(*args, stdin=stdin)
        self.assertEqual(status, status_wanted, f"morvix {args}: {out!r} {err!r}")
        return out, err

    def export(self, path=None):
        return self.ok("export", *([path] if path else []))

    def write_file(self, name, data):
        path = os.path.join(self.scratch(), name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def scratch(self):
        if not hasattr(self, "_scratch"):
            self._scratch = tempfile.mkdtemp()
            self.addCleanup(lambda: subprocess.run(["rm", "-rf", self._scratch]))
        return self._scratch


class Numbers(Program):
    def test_round_trips(self):
        cases = [("0", b"0\n"), ("-1", b"-1\n"), ("2147483647", b"2147483647\n"),
                 ("-2147483648", b"-2147483648\n"), ("4294967295", b"-1\n"),
                 ("0x10", b"16\n"), ("0xFFFFFFFF", b"-1\n"), ("0x80000000", b"-2147483648\n")]
        for given, printed in cases:
            with self.subTest(given):
                self.ok("set-dword", "App/Numbers", "n", given)
                self.assertEqual(self.ok("get-dword", "App\\Numbers", "N"), printed)

    def test_values_outside_the_range_are_command_line_errors(self):
        for bad in ["4294967296", "-2147483649", "12a", "0x", "", "0x1FFFFFFFF", "1.5", "x"]:
            with self.subTest(bad):
                out, err = self.refused(2, "set-dword", "App", "n", bad)
                self.assertIn(b"usage: morvix set-dword PATH NAME VALUE", err)
                self.assertEqual(len(err.splitlines()), 2)  # a reason and the usage
        self.refused(1, "get-dword", "App", "n")  # nothing was stored

    def test_library_failures_say_why_on_standard_error(self):
        out, err = self.refused(1, "get-dword", "Nowhere", "n")
        self.assertEqual((out, err), (b"", b"Failed to find registry key\nmorvix: no key Nowhere\n"))
        self.ok("set-item", "App", "long", "0102030405")
        out, err = self.refused(3, "get-dword", "App", "long")
        self.assertEqual(err, b"Failed to find registry dword value:long\n"
                              b"morvix: long in App is a REG_BINARY, not a number (REG_DWORD)\n")


class Texts(Program):
    def test_set_get_and_delete(self):
        self.ok("set-string", "App", "Title", 'say "hi" \\ there')
        self.assertEqual(self.ok("get-string", "App", "title"), b'say "hi" \\ there\n')
        self.ok("set-string", "App", "Empty", "")
        self.assertEqual(self.ok("get-string", "App", "Empty"), b"\n")
        self.ok("set-string", "--delete", "App", "Title")  # the library's deletion by null
        out, err = self.refused(1, "get-string", "App", "Title")
        self.assertEqual(err, b"Failed to find registry string value:Title\n"
                              b"morvix: no value Title in App\n")
        out, err = self.refused(1, "set-string", "--delete", "App", "Title")
        self.assertEqual(err, b"Failed to remove registry string value:Title,(null)\n"
                              b"morvix: no value Title in App\n")


class Items(Program):
    def test_hex_raw_and_file(self):
        self.ok("set-item", "App", "Blob", "00ff10AB")
        self.assertEqual(self.ok("get-item", "App", "Blob"), b"00ff10ab\n")
        self.assertEqual(self.ok("get-item", "--raw", "App", "Blob"), b"\x00\xff\x10\xab")
        data = bytes(range(256)) * 40
        self.ok("set-item", "App", "File", "--file", self.write_file("block.bin", data))
        self.assertEqual(self.ok("get-item", "--raw", "App", "File"), data)
        self.ok("set-item", "App", "Empty", "")
        self.assertEqual(self.ok("get-item", "App", "Empty"), b"\n")
        self.ok("set-item", "--delete", "App", "Blob")
        out, err = self.refused(1, "get-item", "App", "Blob")
        self.assertEqual(err, b"Failed to find registry binary value:Blob\n"
                              b"morvix: no value Blob in App\n")

    def test_bad_blocks_are_command_line_errors(self):
        for args in [("0g",), ("123",), ("00", "--file", "x"), ("--file",),
                     ("--file", "/no/such/file")]:
            with self.subTest(args):
                self.refused(2, "set-item", "App", "Blob", *args)


class Removal(Program):
    def test_values_and_trees(self):
        for path in ["Tree/a/b", "Tree/c", "Other"]:
            self.ok("set-dword", path, "n", "1")
        self.ok("remove", "Tree/c", "n")
        self.ok("remove", "Tree/c", "n")  # gone already: still done
        self.ok("remove", "Tree")
        out, err = self.refused(1, "remove", "Tree")
        self.assertEqual(err, b"Failed to open registry key Software\\Quillmar\\Tree\n"
                              b"morvix: no key Tree\n")
        self.assertEqual(self.ok("get-dword", "Other", "n"), b"1\n")


STORE = [
    ("set-dword", "App/Window", "Width", "1280"),
    ("set-dword", "App/Window", "Offset", "-1"),
    ("set-string", "App", "Title", 'A "quoted" \\ title'),
    ("set-string", "App", "", "the default"),
    ("set-item", "App", "Blob", "000102fe"),
    ("set-item", "App/Empty", "Nothing", ""),
    ("set-string", "Zeta", "last", "z"),
    ("set-string", "alpha", "first", "a"),
]


class TreeAndExport(Program):
    def fill(self):
        for command in STORE:
            self.ok(*command)

    def test_tree(self):
        self.fill()
        self.assertEqual(self.ok("tree", "App").decode(), "\n".join([
            "Software\\Quillmar\\App\\",
            '  (default) = REG_SZ "the default"',
            "  Blob = REG_BINARY 000102fe (4 bytes)",
            '  Title = REG_SZ "A "quoted" \\ title"',
            "  Empty\\",
            "    Nothing = REG_BINARY  (0 bytes)",
            "  Window\\",
            "    Offset = REG_DWORD -1 (0xffffffff)",
            "    Width = REG_DWORD 1280 (0x00000500)",
            ""]))
        out, err = self.refused(1, "tree", "Missing")
        self.assertEqual(err, b"morvix: no key Missing\n")

    @unittest.skipUnless(HIVES, "the platform's 8-bit calls take no key path this long")
    def test_deepest_tree_is_exported_printed_and_removed_on_a_small_stack(self):
        chain = "Deep" + "/d" * 509  # 512 levels below HKEY_LOCAL_MACHINE
        self.ok("set-dword", chain, "n", "7")
        small_stack = ["bash", "-c", 'ulimit -s 128 && exec "$@"', "small-stack"] + PROGRAM
        def run(*args):
            result = subprocess.run(small_stack + list(args), capture_output=True, env=self.env,
                                    timeout=120)
            self.assertEqual(result.returncode, 0, f"morvix {args}: {result.stderr!r}")
            return result.stdout.decode()
        exported = run("export", "Deep")
        self.assertEqual(exported.count("[HKEY_LOCAL_MACHINE\\"), 510)
        self.assertIn('"n"=dword:00000007', exported)
        tree = run("tree", "Deep").splitlines()
        self.assertEqual(len(tree), 1 + 509 + 1)
        self.assertEqual(tree[-1], "  " * 509 + "  n = REG_DWORD 7 (0x00000007)")
        run("remove", "Deep")
        self.refused(1, "tree", "Deep")

    def test_export_is_sorted_regedit4_text_with_crlf(self):
        self.fill()
        self.assertEqual(self.export().decode(), "\r\n".join([
            "REGEDIT4",
            "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar]",
            "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\alpha]",
            '"first"="a"',
            "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]",
            '@="the default"',
            '"Blob"=hex:00,01,02,fe',
            '"Title"="A \\"quoted\\" \\\\ title"',
            "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App\\Empty]",
            '"Nothing"=hex:',
            "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App\\Window]",
            '"Offset"=dword:ffffffff',
            '"Width"=dword:00000500',
            "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Zeta]",
            '"last"="z"',
            "",
            ""]))
        self.assertTrue(self.export("App/Window").startswith(
            b"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App\\Window]\r\n"))

    def test_export_remove_import_export_gives_the_same_bytes(self):
        self.fill()
        extra = "\r\n".join([
            "REGEDIT4", "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Types]",
            '"expand"=hex(2):25,50,41,54,48,25,00',
            '"multi"=hex(7):61,00,62,63,00,00',
            '"qword"=hex(b):01,02,03,04,05,06,07,08',
            '"none"=hex(0):',
            '"short dword"=hex(4):01,02',
            '"odd text"=hex(1):61,0a,62,00',
            '"long"=hex:' + ",".join(f"{i % 256:02x}" for i in range(300)),
            ""])
        self.ok("import", self.write_file("extra.reg", extra.encode()))
        before = self.export()
        self.assertIn(b"\\\r\n  ", before)  # the long value wraps
        self.ok("remove", "--force", "")
        self.assertEqual(self.refused(1, "get-string", "Zeta", "last")[0], b"")
        out = self.ok("import", self.write_file("before.reg", before))
        self.assertEqual(out.decode().split(":")[-1].strip(),
                         "7 keys and 15 values written, 0 keys and 0 values removed")
        self.assertEqual(self.export(), before)


def utf16_file(lines):
    return b"\xff\xfe" + "\r\n".join(lines).encode("utf-16-le")


class Import(Program):
    def test_version5_utf16_file_with_every_data_form(self):
        self.ok("set-string", "Old", "gone", "x")
        self.ok("set-string", "Keep", "drop", "x")
        self.ok("set-string", "Keep", "stay", "y")
        path = self.write_file("v5.reg", utf16_file([
            "Windows Registry Editor Version 5.00",
            "",
            "; a comment, and another below",
            "  ;indented",
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmar\\Imported]",
            '@="default text"',
            '"Text"="with \\"quotes\\" and \\\\ backslash"',
            '"Unicode"="caf\u00e9"',
            '"Number"=dword:0000002a',
            '"Binary"=hex:de,ad,\\',
            "  be,ef",
            '"Expand"=hex(2):25,00,41,00,25,00,00,00',
            '"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00',
            '"Qword"=hex(b):ff,00,00,00,00,00,00,00',
            "",
            "[HKLM\\Software\\Quillmar\\Imported\\Sub]",
            '"Short"=dword:1',
            "",
            "[-HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Old]",
            "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Keep]",
            '"drop"=-',
            '"never there"=-',
            "",
        ]))
        out = self.ok("import", path)
        self.assertEqual(out.decode(), f"imported {path}: 3 keys and 9 values written, "
                                       "1 keys and 1 values removed\n")
        self.assertEqual(self.ok("get-string", "Imported", ""), b"default text\n")
        self.assertEqual(self.ok("get-string", "Imported", "Text"),
                         b'with "quotes" and \\ backslash\n')
        # Stored in the encoding of the 8-bit calls: UTF-8 on Linux, the ANSI
        # code page on Windows.
        self.assertEqual(self.ok("get-string", "Imported", "Unicode"),
                         "caf\u00e9\n".encode("utf-8" if HIVES else "cp1252"))
        self.assertEqual(self.ok("get-dword", "Imported", "Number"), b"42\n")
        self.assertEqual(self.ok("get-item", "Imported", "Binary"), b"deadbeef\n")
        self.assertEqual(self.ok("get-dword", "Imported/Sub", "Short"), b"1\n")
        self.assertEqual(self.ok("get-string", "Keep", "stay"), b"y\n")
        self.refused(1, "get-string", "Keep", "drop")
        self.refused(1, "get-string", "Old", "gone")
        exported = self.ok("export", "--regedit4", "Imported").decode("latin-1")
        for line in ['"Expand"=hex(2):25,41,25,00', '"Multi"=hex(7):61,00,62,00,00',
                     '"Qword"=hex(b):ff,00,00,00,00,00,00,00']:
            self.assertIn(line + "\r\n", exported)
        # Holding a non-ASCII text, the tree is exported as UTF-16 by default,
        # its text types' data as UTF-16 too.
        unicode = self.export("Imported")
        self.assertTrue(unicode.startswith(b"\xff\xfeW\x00"))
        for line in ['"Unicode"="caf\u00e9"', '"Expand"=hex(2):25,00,41,00,25,00,00,00',
                     '"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00']:
            self.assertIn(line + "\r\n", unicode[2:].decode("utf-16-le"))
        self.assertEqual(self.ok("export", "--version5", "Imported"), unicode)

    def test_forms_that_regedit_reads(self):
        # Each as Wine's regedit imports it.
        lines = ["REGEDIT4", "",
                 # A key's name runs to the last ']' of its line.
                 "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Commented] ; a ] in a comment",
                 '"c"=dword:1',
                 "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Trailing] text after it",
                 '"t"=dword:2',
                 "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Forms] ; a key comment",
                 '"path"="%windir%\\system32\\shell32.dll"',
                 '"lf"="a\\nb\\rc"',
                 '"quote"="a\\"b\\\\c"',
                 '"num"=dword:0000002a ; a comment after the data',
                 '"semi"="a;b" ;c',
                 '"hex"=hex:01,\\', "", "; a comment inside", "  02,003,0000ff",
                 "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\a/b]", '"n"=dword:1', ""]
        data = "\r\n".join(lines).encode() + b"\x1a"
        self.ok("import", self.write_file("forms.reg", data))
        self.assertEqual(self.ok("get-string", "Forms", "path"), b"%windir%system32shell32.dll\n")
        self.assertEqual(self.ok("get-string", "Forms", "lf"), b"a\nb\rc\n")
        self.assertEqual(self.ok("get-string", "Forms", "quote"), b'a"b\\c\n')
        self.assertEqual(self.ok("get-dword", "Forms", "num"), b"42\n")
        self.assertEqual(self.ok("get-string", "Forms", "semi"), b"a;b\n")
        self.assertEqual(self.ok("get-item", "Forms", "hex"), b"010203ff\n")
        # In a registry file only the backslash separates: "a/b" is one key.
        self.assertIn(b"[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\a/b]", self.export())
        self.refused(1, "get-dword", "a", "n")
        self.assertEqual(self.ok("get-dword", "Commented] ; a ", "c"), b"1\n")
        self.assertEqual(self.ok("get-dword", "Trailing", "t"), b"2\n")

    def test_utf16_text_types_of_odd_length(self):
        # The last byte, half a character, is dropped: Wine's regedit writes
        # the terminator over it, or leaves it after the one there is.
        path = self.write_file("odd.reg", utf16_file([
            "Windows Registry Editor Version 5.00", "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Odd]",
            '"one"=hex(1):41,00,42', '"two"=hex(2):41,00,42,00,43',
            '"seven"=hex(7):41,00,00,00,42', '"half"=hex(1):41', ""]))
        self.ok("import", path)
        self.assertEqual(self.ok("get-string", "Odd", "one"), b"A\n")
        self.assertEqual(self.ok("get-string", "Odd", "two"), b"AB\n")
        exported = self.ok("export", "--regedit4", "Odd").decode()
        for line in ['"one"="A"', '"two"=hex(2):41,42,00', '"seven"=hex(7):41,00',
                     '"half"=hex(1):']:
            self.assertIn(line + "\r\n", exported)

    def test_a_slash_is_part_of_a_key_name_when_making_and_removing(self):
        self.ok("set-dword", "Keep", "n", "1")
        lines = ["REGEDIT4", "", "[HKLM\\Software\\Quillmar\\/]", '"x"=dword:1',
                 "[HKLM\\Software\\Quillmar\\a/b]", "[HKLM\\Software\\Quillmar\\a\\b]", "",
                 "[-HKLM\\Software\\Quillmar\\/]", "[-HKLM\\Software\\Quillmar\\a/b]", ""]
        self.ok("import", self.write_file("slash.reg", "\r\n".join(lines).encode()))
        exported = self.export().decode()
        self.assertIn("[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\a\\b]", exported)
        self.assertNotIn("/", exported)
        self.assertEqual(self.ok("get-dword", "Keep", "n"), b"1\n")

    def test_dry_run_lists_the_changes_and_makes_none(self):
        self.ok("set-dword", "Old/inner", "n", "1")
        self.ok("set-string", "Dry", "b", "there")
        before = self.export()
        lines = ["REGEDIT4", "", "[HKLM\\Software\\Quillmar\\Dry]", '"a"="x\\ny"', '"b"=-',
                 '"c"=-', "[-HKLM\\Software\\Quillmar\\Old]", ""]
        path = self.write_file("dry.reg", "\r\n".join(lines).encode())
        out = self.ok("import", "--dry-run", path).decode()
        self.assertEqual(out.splitlines(), [
            'add value HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Dry a = REG_SZ "x\\ny"',
            'remove value HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Dry b, was REG_SZ "there"',
            "remove key HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Old",
            "remove key HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Old\\inner",
            f"{path} would change: 0 keys added, 2 removed; 1 value added, 0 changed, 1 removed"])
        self.assertEqual(self.export(), before)
        self.ok("import", path)
        out = self.ok("import", "--dry-run", path).decode()
        self.assertEqual(out, f"{path} would change: nothing\n")

    def test_regedit4_with_lf_lines_from_standard_input(self):
        data = b'REGEDIT4\n\n[HKLM\\Software\\Quillmar\\Piped]\n"n"=dword:ffffffff\n'
        self.ok("import", "-", stdin=data)
        self.assertEqual(self.ok("get-dword", "Piped", "n"), b"-1\n")

    def test_refused_files_change_nothing(self):
        self.ok("set-string", "Keep", "v", "before")
        before = self.export()
        header = ["REGEDIT4", "", "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Keep]",
                  '"v"="after"', '"w"=dword:1']
        cases = [
            ("another hive", header + ["[HKEY_CURRENT_USER\\Software\\Quillmar]"], 6),
            ("another maker", header + ["[HKEY_LOCAL_MACHINE\\Software\\Other]"], 6),
            ("removing outside", header + ["[-HKEY_LOCAL_MACHINE\\Software]"], 6),
            ("bad dword", header + ['"x"=dword:123456789'], 6),
            ("bad hex", header + ['"x"=hex:1,2,zz'], 6),
            ("bad hex type", header + ['"x"=hex(q):00'], 6),
            ("unknown data", header + ['"x"=maybe'], 6),
            ("open quote", header + ['"x="y"'], 6),
            ("NUL escape", header + ['"x"="a\\0b"'], 6),
            ("NUL in a name", header + ['"x\0y"="z"'], 6),
            ("NUL in a key", header + ["[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\\0junk]"], 6),
            ("three hex digits over a byte", header + ['"x"=hex:01,100'], 6),
            ("no equals", header + ['"x"'], 6),
            ("unclosed key", header + ["[HKEY_LOCAL_MACHINE\\Software\\Quillmar"], 6),
            ("value before a key", ["REGEDIT4", '"x"="y"'], 2),
            ("not a registry file", ["REGEDIT5", "[HKLM\\Software\\Quillmar]"], 1),
        ]
        for label, lines, line in cases:
            with self.subTest(label):
                path = self.write_file("bad.reg", "\r\n".join(lines).encode())
                out, err = self.refused(2, "import", path)
                self.assertIn(f"line {line}:".encode(), err)
                self.assertIn(b"nothing was imported", err)
                self.assertEqual(self.export(), before)


    @unittest.skipUnless(HIVES, "only our hive applies a file as one transaction everywhere")
    def test_a_name_the_registry_would_refuse_part_way_changes_nothing(self):
        self.ok("set-string", "Keep", "v", "before")
        before = self.export()
        lines = ["REGEDIT4", "", "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Keep]",
                 '"v"="after"', "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\New]",
                 '"%s"="refused: the name is too long"' % ("n" * 300)]
        path = self.write_file("refused.reg", "\r\n".join(lines).encode())
        out, err = self.refused(2, "import", path)  # found in the file, before the registry
        self.assertIn(b"line 6:", err)
        self.assertIn(b"nothing was imported", err)
        self.assertEqual(self.export(), before)

    @unittest.skipIf(HIVES, "our hive applies every file as one transaction")
    def test_without_registry_transactions_a_refusal_keeps_what_went_before(self):
        # Wine offers the transacted registry calls but does not carry them
        # out: the file is checked whole, then applied change by change.
        lines = ["REGEDIT4", "", "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Kept]",
                 '"v"="applied"',
                 # Each name within the limit, the whole path past what Wine takes.
                 "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\%s\\%s]" % ("k" * 200, "k" * 200)]
        path = self.write_file("partial.reg", "\r\n".join(lines).encode())
        out, err = self.refused(3, "import", path)
        self.assertIn(f"morvix: {path}: line 5:".encode(), err)
        self.assertIn(b"the changes before it were made", err)
        self.assertEqual(self.ok("get-string", "Kept", "v"), b"applied\n")

    @unittest.skipUnless(HIVES, "only our hive applies a file as one transaction everywhere")
    def test_an_import_stopped_at_any_moment_leaves_all_or_nothing(self):
        import random
        import signal
        import time
        count = 20000
        lines = ["REGEDIT4", "", "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Stopped]"]
        lines += ['"v%d"=dword:%08x' % (i, i) for i in range(count)]
        path = self.write_file("big.reg", "\r\n".join(lines).encode())
        # Stops land anywhere from the start to well after the end of a whole
        # import, as this machine runs it.
        started = time.monotonic()
        self.ok("import", path)
        whole = time.monotonic() - started
        self.ok("remove", "Stopped")
        chance = random.Random(9)
        outcomes = set()
        scale = 1.5
        for attempt in range(64):
            if attempt >= 24 and outcomes == {0, count}:
                break
            # A machine under load imports slower than when it was timed:
            # the range widens until stops land after the commit too.
            if attempt % 8 == 7 and count not in outcomes:
                scale *= 2
            with self.subTest(attempt=attempt):
                process = subprocess.Popen(PROGRAM + ["import", path], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(chance.uniform(0, scale * whole))
                process.send_signal(signal.SIGINT if attempt % 4 == 3 else signal.SIGKILL)
                process.wait()
                exported = self.run_program("export", "Stopped")[1]
                values = exported.count(b'"v')
                self.assertIn(values, (0, count))
                outcomes.add(values)
                if values:
                    self.ok("remove", "Stopped")
        # Killed before and after the commit alike, or the test proves little.
        self.assertEqual(outcomes, {0, count})


def generated_registry_file(seed, eight_bit):
    """A REGEDIT4 file of random keys and values: names with quotes,
    backslashes, line ends, control characters and (when `eight_bit`) bytes
    over 0x7F; every type; empty, small and large data. Returns the file and
    the number of values it sets, counting names that differ only in case
    once."""
    import random
    chance = random.Random(seed)
    top = 0x100 if eight_bit else 0x7F
    def name_bytes(low, length):
        return bytes(chance.choice([chance.randrange(low, top), ord('"'), ord("\\"), ord(" "),
                                    ord(";"), ord("]"), ord("/"), ord("@")])
                     for _ in range(length))
    def quoted(name):
        out = name.replace(b"\\", b"\\\\").replace(b'"', b'\\"')
        return b'"' + out.replace(b"\n", b"\\n").replace(b"\r", b"\\r") + b'"'
    lines = [b"REGEDIT4", b""]
    values = 0
    for k in range(chance.randrange(1, 6)):
        key = name_bytes(0x20, chance.randrange(1, 12)).replace(b"\\", b"_")
        lines.append(b"[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\RoundTrip\\" + key + b"]")
        names = set()
        for v in range(chance.randrange(0, 8)):
            name = name_bytes(0x01, chance.randrange(0, 10)).replace(b"\0", b"")
            names.add(name.lower())
            kind = chance.randrange(4)
            if kind == 0:  # a text
                text = name_bytes(0x01, chance.randrange(0, 40))
                lines.append((quoted(name) if name else b"@") + b"=" + quoted(text))
                continue
            size = chance.choice([0, 1, 3, 4, 5, 17, 64, 3000])
            data = bytes(chance.randrange(256) for _ in range(size))
            type_ = chance.choice([0, 1, 2, 3, 4, 5, 7, 11, 0xFFFF, 0x12345678])
            hexed = b",".join(b"%02x" % byte for byte in data)
            form = b"hex:" if type_ == 3 else b"hex(%x):" % type_
            lines.append((quoted(name) if name else b"@") + b"=" + form + hexed)
        values += len(names)
        lines.append(b"")
    return b"\r\n".join(lines) + b"\r\n", values


class RoundTrip(Program):
    def test_export_import_export_gives_the_same_bytes(self):
        for seed in range(1, 31 if HIVES else 6):
            with self.subTest(seed=seed):
                data, values = generated_registry_file(seed, eight_bit=bool(HIVES))
                self.ok("import", self.write_file("generated.reg", data))
                first = self.export("RoundTrip")
                lines = (first[2:].decode("utf-16-le").encode("utf-8")
                         if first.startswith(b"\xff\xfe") else first)
                self.assertEqual(lines.count(b"\r\n\"") + lines.count(b"\r\n@="), values)
                self.ok("remove", "RoundTrip")
                self.ok("import", self.write_file("exported.reg", first))
                self.assertEqual(self.export("RoundTrip"), first)
                self.ok("remove", "RoundTrip")

    def test_a_key_name_with_a_line_end_cannot_be_exported(self):
        self.ok("set-dword", "Bad\nName", "n", "1")
        out, err = self.refused(3, "export")
        self.assertEqual(err, b"morvix: cannot export Bad\\nName: its name holds a line end, "
                              b"which a registry file cannot hold\n")


class Watch(Program):
    def changes_while_watching(self, *watch_args):
        """Starts a watch of App, makes three changes from other processes,
        and returns what the watch printed and its status."""
        import time
        self.ok("set-dword", "App", "n", "1")
        self.ok("set-dword", "App/Sub", "x", "0")
        watcher = subprocess.Popen(PROGRAM + ["watch"] + list(watch_args) + ["App"], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Time to start watching (Wine starts slowly); each change is one
        # commit, and the watch counts what it prints, so a late start or two
        # changes in one wake-up lose nothing but a change made before it began.
        pause = 0.5 if HIVES else 3.0
        time.sleep(pause)
        self.ok("set-dword", "App", "n", "2")
        time.sleep(pause / 5)
        self.ok("set-dword", "App/Sub", "x", "1")
        time.sleep(pause / 5)
        self.ok("remove", "App", "n")
        return watcher

    def test_each_change_by_another_process_is_one_line(self):
        watcher = self.changes_while_watching("--subtree", "--count", "3")
        out, err = watcher.communicate(timeout=120)
        self.assertEqual(watcher.returncode, 0, err)
        self.assertIn(b"watching Software\\Quillmar\\App and below", err)
        self.assertEqual(out.decode().splitlines(), [
            "set Software\\Quillmar\\App n = REG_DWORD 2 (0x00000002)",
            "set Software\\Quillmar\\App\\Sub x = REG_DWORD 1 (0x00000001)",
            "removed Software\\Quillmar\\App n"])

    def test_a_key_not_made_yet_is_waited_for(self):
        import time
        # In an empty store, and below a key that is there.
        for first in ([], ["set-dword", "Other", "n", "1"]):
            with self.subTest(first=first):
                self.setUp()
                if first:
                    self.ok(*first)
                watcher = subprocess.Popen(PROGRAM + ["watch", "--count", "3", "Later/Sub"],
                                           env=self.env, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                pause = 0.5 if HIVES else 3.0
                time.sleep(pause)
                self.ok("set-dword", "Later/Sub", "a", "1")  # the key and a value at once
                time.sleep(pause / 5)
                self.ok("set-dword", "Later/Sub", "b", "2")
                out, err = watcher.communicate(timeout=120)
                self.assertEqual(watcher.returncode, 0, err)
                self.assertIn(b"waiting for Software\\Quillmar\\Later\\Sub to be made", err)
                self.assertEqual(out.decode().splitlines(), [
                    "added key Software\\Quillmar\\Later\\Sub",
                    "set Software\\Quillmar\\Later\\Sub a = REG_DWORD 1 (0x00000001)",
                    "set Software\\Quillmar\\Later\\Sub b = REG_DWORD 2 (0x00000002)"])

    @unittest.skipUnless(HIVES, "the Windows program is stopped by Wine's runner, not by Ctrl-C")
    def test_without_subtree_changes_below_go_unseen_and_ctrl_c_ends_it(self):
        import signal
        import time
        watcher = self.changes_while_watching()
        time.sleep(0.5)
        watcher.send_signal(signal.SIGINT)
        out, err = watcher.communicate(timeout=60)
        self.assertEqual(watcher.returncode, 0, err)
        self.assertIn(b"watching Software\\Quillmar\\App", err)
        self.assertEqual(out.decode().splitlines(), [
            "set Software\\Quillmar\\App n = REG_DWORD 2 (0x00000002)",
            "removed Software\\Quillmar\\App n"])


class Batch(Program):
    @unittest.skipUnless(HIVES, "the Windows program's pipes pass through Wine's runner")
    def test_each_answer_comes_before_the_next_question_as_a_co_process(self):
        import select
        self.ok("set-dword", "App", "n", "7")
        batch = subprocess.Popen(PROGRAM + ["batch"], env=self.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for question, answer in (("get-dword App n", b"7\n"),
                                     ("get-dword App missing",
                                      b"Failed to find registry dword value:missing\n")):
                batch.stdin.write(question.encode() + b"\n")
                batch.stdin.flush()
                # The answer arrives while standard input is still open.
                ready, _, _ = select.select([batch.stdout], [], [], 30)
                self.assertTrue(ready, f"no answer to {question!r}")
                self.assertEqual(batch.stdout.readline(), answer)
        finally:
            batch.stdin.close()
            batch.wait(timeout=60)
        self.assertEqual(batch.returncode, 0)

    def test_a_text_is_one_line_whatever_it_holds(self):
        self.ok("set-string", "App", "tricky", "first\n! 1\r\tback\\slash\x01")
        out = self.ok("batch", stdin=b"get-string App tricky\nget-string App missing\n")
        self.assertEqual(out.decode().splitlines()[0], "first\\n! 1\\r\\tback\\\\slash\\x01")
        self.assertEqual(out.decode().splitlines()[2:4],
                         ["morvix: no value missing in App", "! 1"])

    def test_results_lines_and_statuses_in_order(self):
        script = "\n".join([
            "set-dword App n 7",
            "get-dword App n",
            "get-dword App missing",
            "set-string App 'two words' \"a \\\"b\\\" c\"",
            "get-string App 'TWO WORDS'",
            "set-string App empty ''",
            "get-string App empty",
            "",
            "set-dword App n banana",
            "nonsense",
            "get-string App 'open",
            "import -",
            "version",
        ]) + "\n"
        out = self.ok("batch", stdin=script.encode()).decode()
        self.assertEqual(out, "\n".join([
            "7",
            "Failed to find registry dword value:missing",
            "morvix: no value missing in App",
            "! 1",
            'a "b" c',
            "",
            "morvix: VALUE must be a number from -2147483648 to 4294967295, not 'banana'",
            "usage: morvix set-dword PATH NAME VALUE",
            "! 2",
            "morvix: unknown command 'nonsense'",
            "usage: morvix COMMAND [ARGUMENTS] ('morvix --help' lists the commands)",
            "! 2",
            "morvix: a single quote is not closed",
            "! 2",
            "morvix: in batch mode standard input holds the commands",
            "usage: morvix import [--replace] [--dry-run] FILE",
            "! 2",
            "1.6.0",
            ""]))


class CommandLine(Program):
    COMMANDS = ["version", "get-dword", "set-dword", "get-string", "set-string", "get-item",
                "set-item", "remove", "ls", "tree", "export", "import", "watch", "batch", "help"]

    def test_help_for_the_program_and_every_command_agree(self):
        self.assertTrue(self.ok("--help").startswith(b"usage: morvix COMMAND"))
        self.assertEqual(self.ok("help"), self.ok("--help"))
        for command in self.COMMANDS:
            with self.subTest(command):
                text = self.ok(command, "--help")
                self.assertTrue(text.startswith(f"usage: morvix {command}".encode()))
                self.assertEqual(self.ok("help", command), text)
                self.assertIn(f"  morvix {command}".encode(), self.ok("--help"))
                self.assertLessEqual(max(map(len, text.splitlines())), 80)
        self.assertLessEqual(max(map(len, self.ok("--help").splitlines())), 80)

    def test_wrong_command_lines(self):
        for args in [(), ("frobnicate",), ("get-dword", "App"), ("get-dword", "a", "b", "c"),
                     ("version", "extra"), ("get-item", "--bogus", "a", "b"), ("batch", "x"),
                     ("help", "frobnicate"), ("tree", "--depth", "x"), ("tree", "--depth"),
                     ("get-item", "--raw", "--json", "a", "b")]:
            with self.subTest(args):
                out, err = self.refused(2, *args)
                self.assertIn(b"usage: morvix", err)

    def test_version(self):
        self.assertEqual(self.ok("version"), b"1.6.0\n")
        self.assertEqual(self.ok("--version"), b"morvix 1.6.0\n")
        self.assertEqual(self.ok("-V"), b"morvix 1.6.0\n")

    def test_bash_completion_offers_every_command_and_option(self):
        source = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "morvix.bash")
        with open(source) as f:
            script = f.read()
        offered = re.search(r'commands="([^"]*)"', script).group(1).split()
        self.assertEqual(sorted(offered), sorted(self.COMMANDS))
        for command in self.COMMANDS:
            usage = self.ok(command, "--help").splitlines()[0].decode()
            for option in re.findall(r"--[a-z-]+", usage):
                with self.subTest(command=command, option=option):
                    self.assertRegex(script, rf"(?m)^ *([a-z-]+\|)*{command}(\|[a-z-]+)*\)[^;]*{option}")


    @unittest.skipUnless(HIVES, "bash completion runs the Linux program")
    def test_bash_completion_offers_key_paths_and_value_names_from_the_hive(self):
        self.ok("set-dword", "MyApp/Window", "Width", "1")
        self.ok("set-dword", "MyApp/Window", "Height", "1")
        self.ok("set-string", "MyApp/With space", "Title name", "x")
        self.ok("set-dword", "Other", "n", "1")
        bin_dir = self.scratch()
        os.symlink(os.path.abspath(PROGRAM[0]), os.path.join(bin_dir, "morvix"))
        self.write_file("backup.reg", b"")
        source = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "morvix.bash")
        def complete(*words):
            """`words` as bash hands them to completion: as typed, quotes and
            escapes included."""
            script = (f"source {shlex.quote(source)}; COMP_WORDS=({' '.join(map(shlex.quote, words))}); "
                      f"COMP_CWORD={len(words) - 1}; _morvix; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
            env = dict(self.env, PATH=bin_dir + ":" + os.environ["PATH"])
            result = subprocess.run(["bash", "-c", script], capture_output=True, env=env,
                                    cwd=bin_dir, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            return sorted(filter(None, result.stdout.decode().split("\n")))
        root = "HKLM\\Software\\Quillmar\\"
        cases = [
            (("morvix", "get-dword", ""), ["MyApp/", "Other/"]),
            # File names after a redirection.
            (("morvix", "export", ">", "ba"), ["backup.reg"]),
            (("morvix", "import", "<", "b"), ["backup.reg"]),
            (("morvix", "ls", "MyApp", ">", ""), ["backup.reg", "morvix"]),
            # The full forms, typed with escapes or in quotes.
            (("morvix", "ls", "HK"), ["HKEY_LOCAL_MACHINE\\Software\\Quillmar\\", root]),
            (("morvix", "ls", "HKLM\\\\So"), [root]),
            (("morvix", "get-dword", root.replace("\\", "\\\\")), [root + "MyApp\\", root + "Other\\"]),
            (("morvix", "tree", "'" + root + "MyApp\\W"), [root + "MyApp\\Window\\", root + "MyApp\\With space\\"]),
            (("morvix", "get-dword", "'" + root + "MyApp\\Window'", "W"), ["Width"]),
            (("morvix", "ls", "software/quillmar/"), ["software/quillmar/MyApp/", "software/quillmar/Other/"]),
            # Never an option, or a part of one, where none was begun.
            (("morvix", "get-dword", "MyApp/Window", "Width", ""), []),
            (("morvix", "ls", "MyApp", ""), []),
            (("morvix", "version", ""), []),
            (("morvix", "get-dword", "My"), ["MyApp/"]),
            (("morvix", "ls", "--json", "MyApp/"), ["MyApp/Window/", "MyApp/With space/"]),
            (("morvix", "get-dword", "MyApp/Window", ""), ["Height", "Width"]),
            (("morvix", "set-string", "MyApp/With space", "Ti"), ["Title name"]),
            (("morvix", "remove", "Nowhere", ""), []),
            (("morvix", "tree", "--depth", ""), []),
            (("morvix", "get-item", "--r"), ["--raw"]),
            # The layer options before the command, and paths and names
            # from the layer they pick.
            (("morvix", "--m"), ["--machine"]),
            (("morvix", "--machine", "l"), ["ls"]),
            (("morvix", "--machine", "--"), []),
            (("morvix", "--machine", "get-dword", "My"), ["MyApp/"]),
            (("morvix", "--machine", "get-dword", "MyApp/Window", ""), ["Height", "Width"]),
            (("morvix", "--machine", "tree", "--d"), ["--depth"]),
        ]
        for words, offered in cases:
            with self.subTest(words):
                self.assertEqual(complete(*words), offered)


CAN_BE_NOBODY = bool(HIVES) and os.geteuid() == 0 and shutil.which("setpriv") is not None


@unittest.skipUnless(CAN_BE_NOBODY, "a root-owned machine hive, read and written by nobody")
class Layers(Program):
    """A user who does not own the machine's hive: their own layer over it.
    The machine's hive is root's, named by MORVIX_MACHINE_HIVE; nobody has
    a home of its own."""

    def setUp(self):
        super().setUp()
        os.chmod(self.hive, 0o755)
        self.machine_hive = os.path.join(self.hive, "hklm")
        self.home = os.path.join(self.hive, "home")
        os.mkdir(self.home, 0o700)
        os.chown(self.home, pwd.getpwnam("nobody").pw_uid, -1)
        self.layer = os.path.join(self.home, ".local", "share", "morvix", "hklm")
        # Root owns the machine's hive; it is written as a hive of its own
        # (MORVIX_HIVE), so that nothing ever lands in the system's.
        self.ok("set-dword", "App/Window", "Width", "1280")
        self.ok("set-dword", "App/Window", "Height", "720")
        self.ok("set-string", "App", "Title", "machine")
        del self.env["MORVIX_HIVE"]
        self.env.pop("XDG_DATA_HOME", None)
        self.env.update(MORVIX_MACHINE_HIVE=self.machine_hive, HOME=self.home)

    def user(self, status_wanted, *args, stdin=b"", env=None):
        status, out, err = self.run_program(*args, stdin=stdin, user="nobody", env=env)
        self.assertEqual(status, status_wanted, f"morvix {args}: {out!r} {err!r}")
        return out, err

    def as_nobody(self, *args, env=None):
        return self.user(0, *args, env=env)[0]

    def readable_file(self, name, data):
        path = self.write_file(name, data)
        os.chmod(self.scratch(), 0o755)
        return path

    def test_each_value_shows_its_layer_to_the_user_and_nothing_to_the_owner(self):
        self.as_nobody("set-dword", "App/Window", "Width", "1024")
        self.as_nobody("set-string", "App/Own", "Theme", "dark")
        self.assertTrue(os.path.isdir(self.layer), "the first write makes the user's layer")
        self.assertEqual(self.as_nobody("ls", "App/Window").decode(), "\n".join([
            "Software\\Quillmar\\App\\Window\\",
            "  Height = REG_DWORD 720 (0x000002d0) [machine]",
            "  Width = REG_DWORD 1024 (0x00000400) [user]",
            ""]))
        self.assertEqual(self.as_nobody("tree", "App").decode(), "\n".join([
            "Software\\Quillmar\\App\\",
            '  Title = REG_SZ "machine" [machine]',
            "  Own\\",
            '    Theme = REG_SZ "dark" [user]',
            "  Window\\",
            "    Height = REG_DWORD 720 (0x000002d0) [machine]",
            "    Width = REG_DWORD 1024 (0x00000400) [user]",
            ""]))
        listed = json.loads(self.as_nobody("ls", "--json", "App/Window"))
        self.assertEqual([(v["name"], v["data"], v["origin"]) for v in listed["values"]],
                         [("Height", 720, "machine"), ("Width", 1024, "user")])
        tree = json.loads(self.as_nobody("tree", "--json", "App"))
        self.assertEqual([v["origin"] for v in tree["children"][0]["values"]], ["user"])
        cases = [(("get-dword", "--json", "App/Window", "Width"), 1024, "user"),
                 (("get-dword", "--json", "App/Window", "Height"), 720, "machine"),
                 (("get-string", "--json", "App", "Title"), "machine", "machine"),
                 (("get-string", "--json", "App/Own", "Theme"), "dark", "user")]
        for args, data, origin in cases:
            with self.subTest(args):
                document = json.loads(self.as_nobody(*args))
                self.assertEqual((document["data"], document["origin"]), (data, origin))
                self.assertNotIn("managed", document)
        # The owner reads the machine's hive alone: no layer is named.
        self.assertEqual(self.ok("ls", "App/Window").decode(), "\n".join([
            "Software\\Quillmar\\App\\Window\\",
            "  Height = REG_DWORD 720 (0x000002d0)",
            "  Width = REG_DWORD 1280 (0x00000500)",
            ""]))
        self.assertNotIn("origin", json.loads(self.ok("get-dword", "--json", "App/Window", "Width")))
        self.assertNotIn("origin", self.ok("ls", "--json", "App/Window").decode())

    def test_machine_and_user_pick_one_layer_for_any_command(self):
        self.as_nobody("set-dword", "App/Window", "Width", "1024")
        cases = [
            (("--machine", "get-dword", "App/Window", "Width"), 0, b"1280\n"),
            (("--user", "get-dword", "App/Window", "Width"), 0, b"1024\n"),
            (("--user", "--user", "get-dword", "App/Window", "Width"), 0, b"1024\n"),
            (("get-dword", "App/Window", "Width"), 0, b"1024\n"),
            (("--user", "get-dword", "-q", "App/Window", "Height"), 1, b""),
            (("--machine", "ls", "App/Window"), 0,
             b"Software\\Quillmar\\App\\Window\\\n"
             b"  Height = REG_DWORD 720 (0x000002d0)\n  Width = REG_DWORD 1280 (0x00000500)\n"),
            (("--user", "ls", "App/Window"), 0,
             b"Software\\Quillmar\\App\\Window\\\n  Width = REG_DWORD 1024 (0x00000400)\n"),
            (("--user", "batch"), 0, b"1024\n"),
        ]
        for args, status, out in cases:
            with self.subTest(args):
                got, _ = self.user(status, *args, stdin=b"get-dword App/Window Width\n")
                self.assertEqual(got, out)
        for args, reason in [(("--machine", "--user", "ls"), "morvix: give --machine or --user, not both"),
                             (("ls", "--user", "App"), "morvix: --user goes before the command: "
                                                       "morvix --user ls ..."),
                             (("--machine",), "morvix: no command given")]:
            with self.subTest(args):
                _, err = self.user(2, *args)
                self.assertEqual(err.decode().splitlines()[0], reason)
        # The machine's hive alone is root's: the user is told where their
        # changes would go.
        _, err = self.user(3, "--machine", "set-dword", "App/Window", "Width", "1")
        self.assertEqual(err.decode().splitlines()[-1],
                         f"morvix: the hive {self.machine_hive} may be written only by its owner, "
                         f"root; without --machine, your changes go to your own layer, {self.layer}")
        self.assertEqual(self.ok("get-dword", "App/Window", "Width"), b"1280\n")
        # --user changes the user's layer alone.
        self.as_nobody("--user", "set-dword", "App/Window", "Height", "600")
        self.assertEqual(self.as_nobody("get-dword", "App/Window", "Height"), b"600\n")
        self.assertEqual(self.ok("get-dword", "App/Window", "Height"), b"720\n")

    def test_export_and_import_work_on_the_users_layer(self):
        self.as_nobody("set-dword", "App/Window", "Width", "1024")
        said = f"morvix: exporting your own layer, {self.layer}; --machine for the machine's hive\n"
        out, err = self.user(0, "export")
        self.assertEqual(err.decode(), said)
        self.assertEqual(out, b'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillmar]\r\n\r\n'
                              b'[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\r\n\r\n'
                              b'[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App\\Window]\r\n'
                              b'"Width"=dword:00000400\r\n\r\n')
        out, err = self.user(0, "--machine", "export", "App/Window")
        self.assertEqual(err, b"")
        self.assertIn(b'"Width"=dword:00000500', out)
        self.assertIn(b'"Height"=dword:000002d0', out)
        self.assertEqual(self.ok("export"), self.user(0, "--machine", "export")[0])
        # A user's backup restores the user's settings, and leaves the
        # machine's alone, which a restore over both layers would try to
        # remove.
        backup = self.readable_file("mine.reg", out.replace(b"00000500", b"00000300"))
        out, err = self.user(0, "import", "--replace", backup)
        self.assertEqual(err.decode(), f"morvix: importing into your own layer, {self.layer}; "
                                       "--machine for the machine's hive\n")
        self.assertEqual(self.as_nobody("ls", "App/Window").decode().splitlines()[1:], [
            "  Height = REG_DWORD 720 (0x000002d0) [user]",
            "  Width = REG_DWORD 768 (0x00000300) [user]"])
        self.assertEqual(self.ok("get-dword", "App/Window", "Width"), b"1280\n")
        self.assertEqual(self.ok("get-string", "App", "Title"), b"machine\n")
        out, err = self.user(0, "import", "--dry-run", backup)
        self.assertTrue(err.decode().startswith("morvix: comparing the file with your own layer"))
        self.assertIn(b"would change: nothing", out)
        # In a batch the layers stay as they are: the export shows both.
        out, _ = self.user(0, "batch", stdin=b"export App/Window\n")
        self.assertIn(b'"Width"=dword:00000300', out)
        self.assertNotIn(b"your own layer", out)

    def test_a_refused_change_says_why(self):
        self.as_nobody("set-dword", "App/Window", "Width", "1024")
        _, err = self.user(3, "remove", "App/Window", "Height")
        self.assertEqual(err.decode().splitlines()[-1],
                         "morvix: cannot remove Height in App\\Window: only the machine's hive "
                         "holds it, and only that hive's owner may remove it")
        # Removing the user's value shows the machine's again.
        self.as_nobody("remove", "App/Window", "Width")
        self.assertEqual(self.as_nobody("ls", "App/Window").decode().splitlines()[2],
                         "  Width = REG_DWORD 1280 (0x00000500) [machine]")
        # The machine's owner turns the users' layers off: read-only again,
        # with no layer named.
        off = os.path.join(self.machine_hive, "no-user-layers")
        open(off, "w").close()
        _, err = self.user(3, "set-dword", "App/Window", "Width", "1")
        self.assertEqual(err.decode().splitlines()[-1],
                         f"morvix: the hive {self.machine_hive} may be written only by its owner, "
                         f"root; its owner has turned the users' layers off ({off})")
        self.assertNotIn(b"[machine]", self.as_nobody("ls", "App/Window"))
        os.unlink(off)
        # A layer that is not safely the user's is never read: the machine's
        # settings are, and a change says why.
        self.as_nobody("set-dword", "App/Window", "Width", "1024")
        def chown_layer(user):
            uid = pwd.getpwnam(user).pw_uid
            for where, dirs, files in os.walk(self.layer):
                for name in [where] + [os.path.join(where, f) for f in dirs + files]:
                    os.lchown(name, uid, -1)
        daemon = pwd.getpwnam("daemon").pw_uid
        cases = [("a home that others may write", lambda: os.chmod(self.home, 0o777),
                  lambda: os.chmod(self.home, 0o700), "may be changed by a user other than"),
                 ("a layer of another user", lambda: chown_layer("daemon"),
                  lambda: chown_layer("nobody"), f"it belongs to user {daemon}, and a user's "
                  "layer is read and changed by that user alone")]
        for name, spoil, mend, why in cases:
            with self.subTest(name):
                spoil()
                try:
                    self.assertEqual(self.as_nobody("get-dword", "App/Window", "Width"), b"1280\n")
                    _, err = self.user(3, "set-dword", "App/Window", "Width", "1")
                    reason = err.decode().splitlines()[-1]
                    self.assertTrue(reason.startswith(f"morvix: your own layer {self.layer} is "
                                                      "refused: "), reason)
                    self.assertTrue(reason.endswith("; until then you read the machine's settings "
                                                    "alone, and change none"), reason)
                    self.assertIn(why, reason)
                finally:
                    mend()
                self.assertEqual(self.as_nobody("get-dword", "App/Window", "Width"), b"1024\n")

    def test_a_set_group_id_program_reads_the_machines_hive_alone(self):
        # A copy of the program that runs set-group-ID: the kernel marks it
        # secure, so it names no layer and takes no hive from the
        # environment, whatever the library finds at the machine's place.
        if os.statvfs(self.hive).f_flag & os.ST_NOSUID:
            self.skipTest("set-group-ID programs do not run so on this file system")
        with open(os.path.realpath(PROGRAM[0]), "rb") as f:
            if b"__asan_init" in f.read():
                # The process may not be traced nor read its own environment:
                # LeakSanitizer fails at its end, whatever its options say.
                self.skipTest("the sanitizers cannot watch a set-group-ID process")
        copy = os.path.join(self.hive, "morvix-setgid")
        shutil.copy(os.path.realpath(PROGRAM[0]), copy)
        os.chown(copy, 0, grp.getgrnam("daemon").gr_gid)
        os.chmod(copy, 0o2755)
        def run_copy(*args):
            result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", copy] + list(args), env=self.env,
                                    capture_output=True, timeout=60)
            return result.returncode, result.stderr.decode()
        self.assertEqual(run_copy("--user", "ls"), (3, "morvix: --user: a set-user-ID or "
                                                       "set-group-ID program never reads a "
                                                       "user's layer\n"))
        status, err = run_copy("set-dword", "App/Window", "Width", "1")
        self.assertEqual(status, 3, err)
        self.assertTrue(err.splitlines()[-1].endswith(
            "; this program runs set-user-ID or set-group-ID, and such a program uses the "
            "machine's hive alone, whatever the environment names"), err)
        self.assertNotIn(self.layer, err)
        self.assertFalse(os.path.exists(self.layer))

    def test_xdg_data_home_places_the_users_layer(self):
        data = os.path.join(self.home, "data")
        os.mkdir(data)
        os.chown(data, pwd.getpwnam("nobody").pw_uid, -1)
        env = dict(self.env, XDG_DATA_HOME=data)
        self.as_nobody("set-dword", "App", "n", "1", env=env)
        self.assertTrue(os.path.isdir(os.path.join(data, "morvix", "hklm")))
        self.assertFalse(os.path.exists(self.layer))
        _, err = self.user(0, "export", env=env)
        self.assertIn(os.path.join(data, "morvix", "hklm").encode(), err)


class Listing(Program):
    def test_ls_shows_one_key_and_json_keeps_every_byte(self):
        self.ok("set-dword", "App/Window", "Width", "1280")
        self.ok("set-string", "App", "Line\tbreak", "one\ntwo")
        self.ok("set-item", "App", "Blob", "00ff")
        self.assertEqual(self.ok("ls", "App").decode(), "\n".join([
            "Software\\Quillmar\\App\\",
            "  Window\\",
            "  Blob = REG_BINARY 00ff (2 bytes)",
            '  Line\\tbreak = REG_SZ "one\\ntwo"',
            ""]))
        listed = json.loads(self.ok("ls", "--json", "App"))
        self.assertEqual(listed, {
            "key": "Software\\Quillmar\\App", "path": "App", "name": "App",
            "values": [{"name": "Blob", "type": "REG_BINARY", "data": "00ff"},
                       {"name": "Line\tbreak", "type": "REG_SZ", "data": "one\ntwo"}],
            "subkeys": ["Window"], "children": []})
        self.assertEqual(json.loads(self.ok("get-dword", "--json", "App/Window", "Width")),
                         {"key": "Software\\Quillmar\\App\\Window", "path": "App\\Window",
                          "name": "Width", "type": "REG_DWORD", "data": 1280})
        self.assertEqual(json.loads(self.ok("get-string", "--json", "App", "Line\tbreak"))["data"],
                         "one\ntwo")
        self.assertEqual(json.loads(self.ok("get-item", "--json", "App", "Blob"))["data"], "00ff")

    def test_tree_depth_and_json(self):
        self.ok("set-dword", "T/a/b/c", "n", "1")
        self.ok("set-dword", "T/a", "m", "2")
        # The deepest keys shown name their subkeys, as JSON gives them.
        self.assertEqual(self.ok("tree", "--depth", "1", "T").decode(), "\n".join([
            "Software\\Quillmar\\T\\", "  a\\", "    m = REG_DWORD 2 (0x00000002)", "    b\\ ...",
            ""]))
        self.assertEqual(self.ok("tree", "--depth", "0", "T").decode(), "\n".join([
            "Software\\Quillmar\\T\\", "  a\\ ...", ""]))
        self.assertEqual(json.loads(self.ok("tree", "--json", "--depth", "0", "T"))["subkeys"],
                         ["a"])
        tree = json.loads(self.ok("tree", "--json", "--depth", "2", "T"))
        a = tree["children"][0]
        self.assertEqual((a["key"], a["path"], a["values"][0]["data"]),
                         ("Software\\Quillmar\\T\\a", "T\\a", 2))
        b = a["children"][0]
        self.assertEqual((b["subkeys"], b["children"]), (["c"], []))  # the deepest level shown
        whole = json.loads(self.ok("tree", "--json", "T"))
        c = whole["children"][0]["children"][0]["children"][0]
        self.assertEqual(c["values"], [{"name": "n", "type": "REG_DWORD", "data": 1}])
        # One shape whatever the depth, the same as ls: every node has the same fields.
        listed = json.loads(self.ok("ls", "--json", "T"))
        def fields(node):
            return [set(node)] + [f for child in node["children"] for f in fields(child)]
        for depth in ([], ["--depth", "0"], ["--depth", "2"]):
            with self.subTest(depth=depth):
                tree = json.loads(self.ok("tree", "--json", *depth, "T"))
                self.assertEqual({frozenset(f) for f in fields(tree)}, {frozenset(listed)})


class Reasons(Program):
    """What a person sees when a command fails: the exit status and the
    program's reason, the last line on standard error."""

    def test_each_failure_has_its_status_and_reason(self):
        self.ok("set-dword", "MyApp/Window", "Width", "1280")
        self.ok("set-string", "MyApp", "Title", "Hello")
        self.ok("set-item", "MyApp", "State", "00ff")
        cases = [
            (("get-dword", "MyApp/Window", "Height"), 1, "morvix: no value Height in MyApp\\Window"),
            (("get-dword", "Nowhere/Deeper", "n"), 1, "morvix: no key Nowhere\\Deeper"),
            (("get-string", "MyApp/Window", "Width"), 3,
             "morvix: Width in MyApp\\Window is a REG_DWORD, not a text (REG_SZ)"),
            (("get-item", "MyApp", "Title"), 3,
             "morvix: Title in MyApp is a REG_SZ, not a block of bytes (REG_BINARY)"),
            (("get-dword", "MyApp", "State"), 3,
             "morvix: State in MyApp is a REG_BINARY, not a number (REG_DWORD)"),
            (("get-string", "MyApp", ""), 1, "morvix: no value (default) in MyApp"),
            (("remove", "MyApp", "Missing"), 0, None),
            (("remove", "Nowhere"), 1, "morvix: no key Nowhere"),
            (("ls", "Nowhere"), 1, "morvix: no key Nowhere"),
            (("tree", "Nowhere"), 1, "morvix: no key Nowhere"),
            (("export", "Nowhere"), 1, "morvix: no key Nowhere"),
            (("import", "nosuch.reg"), 2,
             "morvix: cannot read nosuch.reg: No such file or directory"),
            (("set-item", "MyApp", "x", "--file", "nosuch.bin"), 2,
             "usage: morvix set-item PATH NAME HEX | --file F"),
            (("set-string", "MyApp", "Title"), 2, "usage: morvix set-string PATH NAME TEXT"),
            (("set-item", "MyApp", "State"), 2, "usage: morvix set-item PATH NAME HEX | --file F"),
            (("set-string", "--delete", "MyApp", "Title", "text"), 2,
             "usage: morvix set-string PATH NAME TEXT"),
            (("get-dword", "HKLM\\Software\\Other", "n"), 2,
             "usage: morvix get-dword [-q] [--json] PATH NAME"),
            (("get-dword", "-q", "MyApp/Window", "Height"), 1, ""),
            (("get-string", "--quiet", "MyApp/Window", "Width"), 3, ""),
            # One level past the deepest key there can be (512 levels below
            # HKEY_LOCAL_MACHINE), in any form: a wrong command line.
            (("get-dword", "Deep" + "/d" * 510, "n"), 2,
             ["morvix: too deep: at most 512 levels below HKEY_LOCAL_MACHINE, not 513",
              "usage: morvix get-dword [-q] [--json] PATH NAME"]),
            (("set-dword", "HKLM\\Software\\Quillmar\\Deep" + "\\d" * 510, "n", "1"), 2,
             ["morvix: too deep: at most 512 levels below HKEY_LOCAL_MACHINE, not 513",
              "usage: morvix set-dword PATH NAME VALUE"]),
            (("ls", "Deep" + "/d" * 600), 2,
             ["morvix: too deep: at most 512 levels below HKEY_LOCAL_MACHINE, not 603",
              "usage: morvix ls [--json | --names] [PATH]"]),
        ]
        for args, status, reason in cases:
            with self.subTest(args):
                got, out, err = self.run_program(*args)
                lines = err.decode().splitlines()
                self.assertEqual(got, status, err)
                if reason == "":
                    self.assertEqual((out, err), (b"", b""))
                elif isinstance(reason, list):
                    self.assertEqual(lines, reason)
                    self.assertEqual(out, b"")
                elif reason is not None:
                    self.assertEqual(lines[-1], reason)
                    self.assertEqual(out, b"")
        self.assertEqual(self.ok("get-string", "MyApp", "Title"), b"Hello\n")  # nothing changed

    def test_printed_key_paths_can_be_typed_back(self):
        self.ok("set-dword", "MyApp/Window", "Width", "1280")
        listing = self.ok("ls", "MyApp")
        for form in ["Software\\Quillmar\\MyApp", "software/quillmar/MyApp",
                     "HKLM\\Software\\Quillmar\\MyApp", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmar\\MyApp\\"]:
            with self.subTest(form):
                self.assertEqual(self.ok("ls", form), listing)
                self.assertEqual(self.ok("get-dword", form + "\\Window", "Width"), b"1280\n")
        printed = listing.decode().splitlines()[0].rstrip("\\")
        self.assertEqual(self.ok("ls", printed), listing)
        self.assertEqual(json.loads(self.ok("ls", "--json", printed))["path"], "MyApp")
        self.ok("set-dword", "HKLM\\Software\\Quillmar\\MyApp", "n", "1")
        self.assertEqual(self.ok("get-dword", "MyApp", "n"), b"1\n")
        self.ok("remove", "Software\\Quillmar\\MyApp", "n")
        self.assertEqual(self.ok("get-dword", "-q", "MyApp/Window", "Width"), b"1280\n")

    def test_an_empty_store_lists_as_empty(self):
        self.assertEqual(self.ok("ls"), b"Software\\Quillmar\\\n")
        self.assertEqual(self.ok("tree"), b"Software\\Quillmar\\\n")
        self.assertEqual(json.loads(self.ok("tree", "--json"))["values"], [])
        self.assertEqual(self.ok("export"), b"REGEDIT4\r\n\r\n")

    @unittest.skipUnless(HIVES and os.geteuid() == 0, "our own hive, written by another user")
    def test_another_user_is_told_who_may_write(self):
        self.ok("set-dword", "App", "n", "1")
        os.chmod(self.hive, 0o755)
        backup = self.write_file("change.reg", b'REGEDIT4\n[HKLM\\Software\\Quillmar\\App]\n"n"=dword:2\n')
        os.chmod(self.scratch(), 0o755)
        for args in (("set-dword", "App", "n", "2"), ("remove", "App"), ("import", backup),
                     ("import", "--replace", backup)):
            with self.subTest(args):
                status, out, err = self.run_program(*args, user="nobody")
                self.assertEqual(status, 3, err)
                self.assertIn("may be written only by its owner, root; to keep settings of your "
                              "own over it, name it with MORVIX_MACHINE_HIVE instead of "
                              "MORVIX_HIVE", err.decode().splitlines()[-1])
                self.assertNotIn(b"the changes before it were made", err)
                if args[0] == "import":  # the file is named, as a syntax error names it
                    self.assertTrue(err.decode().startswith(f"morvix: {backup}: "), err)
        self.assertEqual(self.ok("get-dword", "App", "n"), b"1\n")

    @unittest.skipUnless(HIVES and os.geteuid() == 0, "mounts a small file system")
    def test_a_full_disk_is_said_and_the_data_not_echoed(self):
        disk = self.scratch()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", disk], check=True)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", disk]))
        env = dict(self.env, MORVIX_HIVE=os.path.join(disk, "hklm"))
        big = self.write_file("big.reg", ("REGEDIT4\n[HKLM\\Software\\Quillmar\\App]\n"
                                          '"big"="%s"\n' % ("x" * 3000)).encode())
        status, _, err = self.run_program("set-dword", "App", "n", "1", env=env)
        self.assertEqual(status, 0, err)
        with open(os.path.join(disk, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        status, out, err = self.run_program("set-string", "App", "big", "x" * 3000, env=env)
        self.assertEqual(status, 3, err)
        reason = err.decode().splitlines()[-1]
        self.assertEqual(reason, "morvix: cannot change big in App: the disk is full")
        # An import names the file, as a syntax error does.
        status, out, err = self.run_program("import", big, env=env)
        self.assertEqual(status, 3, err)
        reason = err.decode().splitlines()[-1]
        self.assertTrue(reason.startswith(f"morvix: {big}: "), reason)
        self.assertIn("the disk is full", reason)
        self.assertTrue(reason.endswith("; nothing was imported"), reason)
        status, out, err = self.run_program("get-dword", "App", "n", env=env)
        self.assertEqual((status, out), (0, b"1\n"))


class Space(Program):
    @unittest.skipUnless(HIVES, "the files of our own Linux hive")
    def test_removals_give_the_space_back_also_in_a_hive_made_without_it(self):
        import sqlite3
        lines = ["REGEDIT4", "[HKLM\\Software\\Quillmar\\Big]"]
        lines += ['"v%d"="%s"' % (i, "x" * 200) for i in range(10000)]
        big = self.write_file("big.reg", "\n".join(lines).encode())
        hive = self.env["MORVIX_HIVE"]
        files = [os.path.join(hive, "live", "hive.db"), os.path.join(hive, "published.0"),
                 os.path.join(hive, "published.1")]
        self.ok("set-dword", "Small", "n", "1")
        for made_without in (False, True):
            with self.subTest(made_without=made_without):
                if made_without:  # as a hive of an earlier version was made
                    db = sqlite3.connect(files[0])
                    db.execute("PRAGMA auto_vacuum=NONE")
                    db.execute("VACUUM")
                    db.close()
                self.ok("import", big)
                full = [os.path.getsize(f) for f in files]
                self.assertGreater(min(full), 2_000_000)
                self.ok("remove", "Big")
                emptied = [os.path.getsize(f) for f in files]
                self.assertLess(max(emptied), 200_000, (full, emptied))
                self.assertEqual(self.ok("get-dword", "Small", "n"), b"1\n")


class Restore(Program):
    def test_replace_makes_the_named_keys_hold_exactly_the_file(self):
        for command in STORE:
            self.ok(*command)
        backup = self.write_file("backup.reg", self.export("App"))
        self.ok("set-dword", "App/Window", "Width", "800")      # changed
        self.ok("remove", "App", "Title")                       # removed
        self.ok("set-string", "App", "Added", "new")            # added
        self.ok("set-dword", "App/Later/Deep", "n", "1")        # keys added
        self.ok("remove", "App/Empty")                          # a key removed
        self.ok("set-string", "Outside", "kept", "yes")         # not named by the file
        out = self.ok("import", "--dry-run", "--replace", backup).decode().splitlines()
        key = "HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App"
        self.assertEqual(out, [
            f'remove value {key} Added, was REG_SZ "new"',
            f'add value {key} Title = REG_SZ "A "quoted" \\ title"',
            f"add key {key}\\Empty",
            f"add value {key}\\Empty Nothing = REG_BINARY  (0 bytes)",
            f"remove key {key}\\Later",
            f"remove key {key}\\Later\\Deep",
            f"change value {key}\\Window Width = REG_DWORD 1280 (0x00000500), "
            "was REG_DWORD 800 (0x00000320)",
            f"{backup} would change: 1 key added, 2 removed; 2 values added, 1 changed, 1 removed"])
        self.assertEqual(self.ok("import", "--replace", backup).decode(),
                         f"restored {backup}: 1 key added, 2 removed; 2 values added, 1 changed, "
                         "1 removed\n")
        with open(backup, "rb") as f:
            self.assertEqual(self.export("App"), f.read())
        self.assertEqual(self.ok("get-string", "Outside", "kept"), b"yes\n")
        self.assertEqual(self.ok("import", "--replace", backup).decode(),
                         f"restored {backup}: nothing\n")
        # A merge keeps what the file does not name.
        self.ok("set-string", "App", "Added", "new")
        self.ok("import", backup)
        self.assertEqual(self.ok("get-string", "App", "Added"), b"new\n")

    def test_a_whole_backup_restores_the_whole_root(self):
        for command in STORE:
            self.ok(*command)
        backup = self.write_file("backup.reg", self.export())
        self.ok("set-string", "Outside", "gone", "soon")
        self.ok("remove", "--force", "")
        self.ok("set-string", "Other", "x", "y")
        self.ok("import", "--replace", backup)
        with open(backup, "rb") as f:
            self.assertEqual(self.export(), f.read())


class Refusals(Program):
    """The program's refusals and messages: each exit status and line."""

    def test_removing_the_root_needs_force(self):
        self.ok("set-dword", "App", "n", "1")
        for path in ["", "/", "\\//"]:
            with self.subTest(path=path):
                out, err = self.refused(2, "remove", path)
                self.assertEqual(err.decode().splitlines(), [
                    "morvix: refusing to remove the root Software\\Quillmar and every setting "
                    "below it; give --force to remove it",
                    "usage: morvix remove [--force] PATH [NAME]"])
                self.assertEqual(self.ok("get-dword", "App", "n"), b"1\n")
        self.ok("remove", "/", "n")  # a value of the root is not the root
        self.ok("remove", "--force", "")
        self.refused(1, "get-dword", "App", "n")

    @unittest.skipUnless(HIVES and os.path.exists("/dev/full"), "writes to /dev/full")
    def test_a_failed_write_of_the_output_is_status_3_with_the_reason(self):
        self.ok("set-string", "App", "t", "x" * 400)
        for args in [("version",), ("export",), ("get-string", "App", "t"), ("tree",), ("ls", "--json")]:
            with self.subTest(args):
                status, out, err = self.run_program(*args, stdout="/dev/full")
                self.assertEqual((status, err.decode()),
                                 (3, "morvix: cannot write to standard output: "
                                     "No space left on device\n"))

    def test_long_text_is_stored_with_a_warning(self):
        status, out, err = self.run_program("set-string", "App", "long", "x" * 600)
        self.assertEqual((status, err.decode()), (0,
            "morvix: warning: the text of 600 characters was stored, but the library reads texts "
            "only up to 511 characters: get-string will not read it back\n"))
        status, out, err = self.run_program("set-string", "App", "edge", "x" * 511)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(self.ok("get-string", "App", "edge"), b"x" * 511 + b"\n")

    def test_unknown_command(self):
        out, err = self.refused(2, "frobnicate")
        self.assertEqual(err.decode().splitlines()[0], "morvix: unknown command 'frobnicate'")

    @unittest.skipUnless(HIVES and os.geteuid() == 0, "our own hive, read by another user")
    def test_damage_is_reported_by_every_reader_never_printed_as_success(self):
        # The owner mends damaged published databases from its live store;
        # another user can only report them.
        lines = "".join(f'[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\K{k}]\n"v"="{"x" * 200}"\n'
                        for k in range(60))
        self.ok("import", self.write_file("many.reg", ("REGEDIT4\n" + lines).encode()))
        os.chmod(self.hive, 0o755)
        for slot in ("published.0", "published.1"):
            published = os.path.join(self.hive, "hklm", slot)
            with open(published, "r+b") as f:
                for page in range(2, os.path.getsize(published) // 4096):
                    f.seek(page * 4096 + 100)
                    f.write(b"\xff" * 200)
        for args in (("tree",), ("tree", "--json"), ("ls",), ("export",), ("get-string", "K1", "v")):
            with self.subTest(" ".join(args)):
                status, out, err = self.run_program(*args, user="nobody")
                self.assertEqual(status, 3, (out, err))
                self.assertRegex(err.decode(), r"is damaged")

    @unittest.skipUnless(HIVES, "the hive of our own Linux registry")
    def test_hive_problems_name_the_hive_the_reason_and_the_remedy(self):
        remedy = ("set MORVIX_HIVE to use a hive of your own, for example "
                  "MORVIX_HIVE=$HOME/.local/share/morvix/hklm")
        hive = self.env["MORVIX_HIVE"]
        self.ok("set-dword", "App", "n", "1")
        damaged = os.path.join(self.scratch(), "damaged")
        os.makedirs(damaged)
        with open(os.path.join(damaged, "hive.db"), "wb") as f:
            f.write(b"not a database" * 512)
        cases = [
            ("a file in the way", ("set-dword", "App", "n", "2"),
             {"MORVIX_HIVE": "/etc/passwd/hklm"}, None,
             ["Failed to open registry key",
              "morvix: the hive /etc/passwd/hklm cannot be made: /etc/passwd is not a directory; "
              + remedy]),
            ("damaged", ("tree",), {"MORVIX_HIVE": damaged}, None,
             [f"morvix: the hive {damaged} is damaged: it is not a settings database that can be "
              "read; move it aside and import a backup made with 'morvix export', or set "
              "MORVIX_HIVE to use another hive"]),
            ("damaged, through the library", ("get-dword", "App", "n"), {"MORVIX_HIVE": damaged},
             None, ["Failed to find registry key",
                    f"morvix: the hive {damaged} is damaged: it is not a settings database that "
                    "can be read; move it aside and import a backup made with 'morvix export', "
                    "or set MORVIX_HIVE to use another hive"]),
        ]
        if os.geteuid() == 0:
            os.chmod(self.hive, 0o755)
            cases.append(("another user's hive", ("set-dword", "App", "n", "2"), {}, "nobody",
                          ["Failed to open registry key",
                           f"morvix: the hive {hive} may be written only by its owner, root; "
                           "to keep settings of your own over it, name it with "
                           "MORVIX_MACHINE_HIVE instead of MORVIX_HIVE"]))
        for name, args, env, user, lines in cases:
            with self.subTest(name):
                status, out, err = self.run_program(*args, env={**self.env, **env}, user=user)
                self.assertEqual((status, err.decode().splitlines()), (3, lines))
        # The hint never suggests the hive that just failed.
        status, out, err = self.run_program(
            "set-dword", "App", "n", "2",
            env={**self.env, "HOME": "/etc/passwd",
                 "MORVIX_HIVE": "/etc/passwd/.local/share/morvix/hklm"})
        self.assertEqual((status, err.decode().splitlines()), (3, [
            "Failed to open registry key",
            "morvix: the hive /etc/passwd/.local/share/morvix/hklm cannot be made: /etc/passwd is "
            "not a directory; set MORVIX_HIVE to a directory of your own where a hive can be "
            "made"]))
        # Reading another user's hive is no problem at all.
        if os.geteuid() == 0:
            status, out, err = self.run_program("get-dword", "App", "n", user="nobody")
            self.assertEqual((status, out, err), (0, b"1\n", b""))
        # A missing value is not the hive's fault.
        status, out, err = self.run_program("get-dword", "App", "missing")
        self.assertEqual((status, err), (1, b"Failed to find registry dword value:missing\n"
                                            b"morvix: no value missing in App\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
