#!/usr/bin/env python3
"""The fleet agent against a real three-member etcd cluster on 127.0.0.1,
with real hives: what each machine's programs read, and what they may no
longer change.

The programs to run are given by the environment: MORVIX_FLEET (the
morvix-fleet program), MORVIX_PROGRAM (the morvix program) and
MORVIX_LIBRARY (libmorvix.so, loaded by the readers)."""

import base64
import json
import os
import pwd
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from etcd_cluster import EtcdCluster, wait_for  # noqa: E402
from fleet_program import FLEET, FleetTest  # noqa: E402
PROGRAM = os.environ["MORVIX_PROGRAM"]
LIBRARY = os.environ["MORVIX_LIBRARY"]

# Reads two numbers that every change sets together, A then B then A again:
# when A was the same both times, no commit came between (the numbers only
# grow), so B must equal it. Prints the pairs torn and the values seen.
READER = textwrap.dedent("""
    import ctypes, sys, time
    lib = ctypes.CDLL(sys.argv[1])
    failed = ctypes.c_int(0)
    def number(name):
        value = lib.cfgGetDword(b"Pair", name, ctypes.byref(failed), None)
        return None if failed.value else value
    torn, seen = 0, set()
    end = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < end:
        a1, b, a2 = number(b"A"), number(b"B"), number(b"A")
        if a1 is not None and a1 == a2:
            seen.add(a1)
            if b != a1:
                torn += 1
    print(torn, len(seen))
""")


def reader_environment(env):
    """The environment for a Python process that loads the library: a
    library built with the sanitizers needs their runtime loaded first, and
    Python's own allocations are not this library's leaks."""
    listed = subprocess.run(["ldd", LIBRARY], capture_output=True, text=True).stdout
    runtimes = re.findall(r"=> (\S*lib(?:asan|ubsan)\.so\S*)", listed)
    if not runtimes:
        return env
    return dict(env, LD_PRELOAD=" ".join(runtimes), ASAN_OPTIONS="detect_leaks=0")


class Machine:
    """One machine: a hive of its own and, when running, its agent."""

    def __init__(self, test, host):
        self.test = test
        self.host = host
        self.directory = tempfile.mkdtemp(prefix="morvix-agent-")
        self.env = dict(os.environ, MORVIX_HIVE=os.path.join(self.directory, "hklm"))
        self.log = os.path.join(self.directory, "agent.log")
        self.agent = None
        # The fleet it follows: the test's, unless these name another.
        self.endpoints = None
        self.prefix = None
        test.addCleanup(self.close)

    def agent_command(self, *extra):
        return [FLEET, "--endpoints", self.endpoints or self.test.cluster.endpoints,
                "--prefix", self.prefix or self.test.prefix,
                "agent", "--host", self.host, "--verbose", "--lease-ttl", "2"] + list(extra)

    def start(self):
        with open(self.log, "ab") as log:
            self.agent = subprocess.Popen(self.agent_command(), env=self.env, stdout=log,
                                          stderr=log, stdin=subprocess.DEVNULL)

    def stop(self):
        if self.agent is not None:
            self.agent.kill()
            self.agent.wait()
            self.agent = None

    def once(self):
        """Brings the hive up to etcd's newest revision and stops."""
        with open(self.log, "ab") as log:
            try:
                result = subprocess.run(self.agent_command("--once"), env=self.env, stdout=log,
                                        stderr=log, timeout=120)
            except subprocess.TimeoutExpired:
                self.test.fail("agent --once did not finish: " + self.agent_log()[-3000:])
        self.test.assertEqual(result.returncode, 0, self.agent_log())

    def agent_log(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        self.stop()
        shutil.rmtree(self.directory, ignore_errors=True)

    def morvix(self, *args, stdin=None, user=None):
        """`user`: run as this user (through setpriv)."""
        prefix = (["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups"]
                  if user else [])
        result = subprocess.run(prefix + [PROGRAM] + list(args), env=self.env,
                                capture_output=True, timeout=60, input=stdin)
        return (result.returncode, result.stdout.decode(errors="replace"),
                result.stderr.decode(errors="replace"))

    def write_database(self, sql, published=False):
        """Runs `sql` on the hive's database as another SQLite program
        would, and on its published copy too when `published`."""
        files = ["live/hive.db"] + ([self.current_published()] if published else [])
        for name in files:
            database = sqlite3.connect(os.path.join(self.directory, "hklm", name), timeout=30)
            with database:
                database.execute(sql)
            database.close()

    def current_published(self):
        """The published database that readers read now, as the state file
        names it."""
        with open(os.path.join(self.directory, "hklm", "changes"), "rb") as f:
            header = f.read(16)
        return "published.%d" % (int.from_bytes(header[8:16], "little") & 1)

    def number(self, path, name):
        status, out, _ = self.morvix("get-dword", "-q", path, name)
        return int(out) if status == 0 else None

    def text(self, path, name):
        status, out, _ = self.morvix("get-string", "-q", path, name)
        return out.rstrip("\n") if status == 0 else None

    def managed(self, path, name):
        """The scope that get-dword --json names as the value's manager;
        None when it names none or the value cannot be read."""
        status, out, _ = self.morvix("get-dword", "-q", "--json", path, name)
        return json.loads(out).get("managed") if status == 0 else None

    def wait_number(self, path, name, expected, deadline_seconds=30):
        wait_for(lambda: self.number(path, name) == expected, deadline_seconds,
                 f"{path} {name} to be {expected} on {self.host}; it is "
                 f"{self.number(path, name)}; agent: {self.agent_log()[-2000:]}")

    def applied_ranges(self):
        return [(int(a), int(b)) for a, b in
                re.findall(r"applied revisions (\d+) to (\d+)", self.agent_log())]

    def watched_endpoint(self):
        """The endpoint that brought the last change."""
        return re.findall(r"applied revisions \d+ to \d+ from (\S+):", self.agent_log())[-1]


class AgentTest(FleetTest):
    """Each test has a layout of its own in its class's cluster."""
    text = True

    def setUp(self):
        self.prefix = f"/{self._testMethodName[:40]}/"

    def revision_now(self):
        out = self.cluster.etcdctl("get", "x", "-w", "json").stdout
        return json.loads(out)["header"]["revision"]

    def reg_file(self, text):
        handle, name = tempfile.mkstemp(suffix=".reg")
        with os.fdopen(handle, "w", newline="") as f:
            f.write("REGEDIT4\r\n\r\n" + text.replace("\n", "\r\n"))
        self.addCleanup(os.unlink, name)
        return name

    def assert_no_revision_twice(self, machine):
        ranges = machine.applied_ranges()
        for (a, b), (c, d) in zip(ranges, ranges[1:]):
            self.assertLessEqual(a, b)
            self.assertGreater(c, b, f"revisions {c}..{d} after {a}..{b}")


class Agents(AgentTest):
    def test_full_sync_then_watch_and_local_writes_refused(self):
        self.ok("set-dword", "App", "Width", "7")
        self.ok("set-string", "App/Window", "Title", "fleet")
        machine = Machine(self, "m1")
        self.assertEqual(machine.morvix("set-dword", "App", "Height", "3")[0], 0)
        machine.start()
        machine.wait_number("App", "Width", 7)
        self.assertEqual(machine.text("App/Window", "Title"), "fleet")
        self.assertEqual(machine.number("App", "Height"), 3)
        self.assertIn("synced 2 settings", machine.agent_log())
        self.ok("set-dword", "App", "Width", "8")
        machine.wait_number("App", "Width", 8)

        # Every way to change a managed value locally is refused, with why;
        # an import names its file, as it does a syntax error.
        refused_file = self.reg_file('[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\n'
                                     '"Height"=dword:00000004\n"Width"=dword:00000009\n')
        refusals = [
            (("set-dword", "App", "Width", "9"), "cannot change Width in App: the fleet manages it"),
            (("remove", "App", "width"), "cannot remove width in App: the fleet manages it"),
            (("remove", "App"), "cannot remove App: the fleet manages Width in App"),
            (("import", refused_file), f"morvix: {refused_file}: line 5: "),
            (("import", refused_file), "the fleet manages it (scope all)"),
        ]
        for args, reason in refusals:
            with self.subTest(args=args):
                status, _, err = machine.morvix(*args)
                self.assertEqual(status, 3, err)
                self.assertIn(reason, err)
        self.assertEqual(machine.number("App", "Width"), 8)
        self.assertEqual(machine.number("App", "Height"), 3)  # the import changed nothing
        # The machine's other values stay its own.
        self.assertEqual(machine.morvix("set-dword", "App", "Height", "5")[0], 0)
        self.assertEqual(machine.number("App", "Height"), 5)

        # ls and tree mark the managed values with their scope, and --json
        # names it; the machine's own value is shown as without a fleet. So
        # for every user who reads the hive, not only its owner.
        height = '{"name": "Height", "type": "REG_DWORD", "data": 5}'
        width = '{"name": "Width", "type": "REG_DWORD", "data": 8, "managed": "all"}'
        shown = [
            (("ls", "App"), "Software\\Quillmar\\App\\\n  Window\\\n"
             "  Height = REG_DWORD 5 (0x00000005)\n"
             "  Width = REG_DWORD 8 (0x00000008) [fleet all]\n"),
            (("tree", "app/window"), "Software\\Quillmar\\app\\window\\\n"
             '  Title = REG_SZ "fleet" [fleet all]\n'),
            (("get-dword", "App", "Height"), "5\n"),
            (("get-dword", "--json", "App", "height"),
             '{"key": "Software\\\\Quillmar\\\\App", "path": "App", "name": "height", '
             '"type": "REG_DWORD", "data": 5}'),
            (("get-dword", "--json", "App", "width"),
             '{"key": "Software\\\\Quillmar\\\\App", "path": "App", "name": "width", '
             '"type": "REG_DWORD", "data": 8, "managed": "all"}'),
            (("get-string", "--json", "App/Window", "Title"),
             '{"key": "Software\\\\Quillmar\\\\App\\\\Window", "path": "App\\\\Window", '
             '"name": "Title", "type": "REG_SZ", "data": "fleet", "managed": "all"}'),
            (("ls", "--json", "App"), f'"values": [{height}, {width}]'),
        ]
        os.chmod(machine.directory, 0o755)
        for user in [None] + (["nobody"] if os.geteuid() == 0 else []):
            for args, expected in shown:
                with self.subTest(args=args, user=user):
                    status, out, err = machine.morvix(*args, user=user)
                    self.assertEqual(status, 0, err)
                    if "--json" in args:  # as one line, in the program's order: get-*'s
                        self.assertIn(expected, json.dumps(json.loads(out)))  # whole
                    else:
                        self.assertEqual(out, expected)

        # A user with a layer of their own over the machine's hive overrides
        # the machine's own values for themselves, never the fleet's, and
        # sees which is which.
        if os.geteuid() == 0 and shutil.which("setpriv"):
            home = os.path.join(machine.directory, "home")
            os.mkdir(home, 0o700)
            os.chown(home, pwd.getpwnam("nobody").pw_uid, -1)
            layered = dict(machine.env, MORVIX_MACHINE_HIVE=machine.env["MORVIX_HIVE"], HOME=home)
            del layered["MORVIX_HIVE"]
            def as_user(*args):
                result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", PROGRAM] + list(args), env=layered,
                                        capture_output=True, timeout=60)
                return result.returncode, result.stdout.decode(), result.stderr.decode()
            self.assertEqual(as_user("set-dword", "App", "Height", "6")[0], 0)
            status, _, err = as_user("set-dword", "App", "Width", "9")
            self.assertEqual(status, 3, err)
            self.assertIn("cannot change Width in App: the fleet manages it (scope all)", err)
            self.assertEqual(as_user("ls", "App"), (0, "Software\\Quillmar\\App\\\n  Window\\\n"
                                                    "  Height = REG_DWORD 6 (0x00000006) [user]\n"
                                                    "  Width = REG_DWORD 8 (0x00000008) [fleet all]\n",
                                                    ""))
            status, out, err = as_user("get-dword", "--json", "App", "Width")
            self.assertEqual((status, json.loads(out)["managed"], json.loads(out)["origin"]),
                             (0, "all", "fleet all"), err)
            status, out, err = as_user("tree", "--json", "App")
            self.assertEqual([v["origin"] for v in json.loads(out)["children"][0]["values"]],
                             ["fleet all"])
            self.assertEqual(machine.number("App", "Height"), 5)  # the machine's, for others
        self.assert_no_revision_twice(machine)

    def test_one_administrator_change_is_one_local_commit(self):
        machine = Machine(self, "m1")
        self.ok("import", self.reg_file('[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Pair]\n'
                                        '"A"=dword:00000000\n"B"=dword:00000000\n'))
        machine.start()
        machine.wait_number("Pair", "A", 0)
        reader = subprocess.Popen([sys.executable, "-c", READER, LIBRARY, "8"],
                                  env=reader_environment(machine.env), stdout=subprocess.PIPE)
        n = 0
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            n += 1
            self.ok("import", self.reg_file('[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Pair]\n'
                                            f'"A"=dword:{n:08x}\n"B"=dword:{n:08x}\n'))
        out, _ = reader.communicate(timeout=60)
        torn, seen = map(int, out.split())
        self.assertEqual(torn, 0)
        self.assertGreater(seen, 3, "the reader saw too few changes to tell")
        machine.wait_number("Pair", "B", n)
        self.assert_no_revision_twice(machine)

    def test_a_restart_goes_on_where_it_stopped(self):
        machine = Machine(self, "m1")
        self.ok("set-dword", "App", "n", "1")
        machine.once()
        self.assertEqual(machine.agent_log().count("synced"), 1)
        self.ok("set-dword", "App", "n", "2")
        self.ok("set-dword", "App", "m", "3")
        # Revisions that the agent does not watch come last: it still
        # learns that it has caught up.
        self.cluster.etcdctl("put", self.prefix + "agents/other", "x")
        machine.once()
        self.assertEqual(machine.agent_log().count("synced"), 1, machine.agent_log())
        self.assertEqual((machine.number("App", "n"), machine.number("App", "m")), (2, 3))
        self.assert_no_revision_twice(machine)

    def test_a_compaction_while_down_syncs_whole(self):
        machine = Machine(self, "m1")
        self.assertEqual(machine.morvix("set-dword", "App", "Local", "1")[0], 0)
        self.ok("set-dword", "App", "Local", "2")
        self.ok("set-dword", "App", "Gone", "3")
        machine.once()
        self.assertEqual((machine.number("App", "Local"), machine.number("App", "Gone")), (2, 3))
        self.ok("remove", "App", "Local")
        self.ok("remove", "App", "Gone")
        self.ok("set-dword", "App", "New", "4")
        self.cluster.etcdctl("compact", str(self.revision_now()))
        machine.once()
        log = machine.agent_log()
        self.assertIn("compacted", log)
        self.assertEqual(log.count("synced"), 2, log)
        self.assertEqual(machine.number("App", "Local"), 1)  # the local value is back
        self.assertIsNone(machine.number("App", "Gone"))
        self.assertEqual(machine.number("App", "New"), 4)
        self.assertEqual(machine.morvix("set-dword", "App", "Local", "5")[0], 0)

    def test_scopes_precedence_and_group_order(self):
        machine = Machine(self, "m1")
        other = Machine(self, "m2")
        self.ok("members", "set", "m1", "g1", "g2")
        for scope, number in [("all", 1), ("group/g2", 2), ("group/g1", 3), ("host/m1", 4)]:
            self.ok("set-dword", "--scope", scope, "App", "X", str(number))
        machine.start()
        other.start()
        machine.wait_number("App", "X", 4)
        other.wait_number("App", "X", 1)  # in no group: all alone
        self.assertEqual(machine.managed("App", "X"), "host/m1")
        self.assertEqual(other.managed("App", "X"), "all")
        # Each step: the value, and the scope that get-dword --json names.
        steps = [
            (("remove", "--scope", "host/m1", "App", "X"), 3, "group/g1"),
            (("members", "set", "m1", "g2", "g1"), 2, "group/g2"),
            (("remove", "--scope", "group/g2", "App", "X"), 3, "group/g1"),
            (("set-dword", "--scope", "group/g3", "App", "X", "9"), 3, "group/g1"),  # not its group
            (("remove", "--scope", "group/g1", "App", "X"), 1, "all"),
            (("set-dword", "--scope", "host/m1", "App", "X", "5"), 5, "host/m1"),
            (("remove", "--scope", "all", "App", "X"), 5, "host/m1"),
            (("remove", "--scope", "host/m1", "App", "X"), None, None),
        ]
        for args, expected, scope in steps:
            with self.subTest(args=args):
                self.ok(*args)
                machine.wait_number("App", "X", expected)
                self.assertEqual(machine.managed("App", "X"), scope)
        other.wait_number("App", "X", None)
        self.assert_no_revision_twice(machine)

    def test_explain_names_the_scope_that_gives_a_value(self):
        self.ok("members", "set", "m1", "g1", "g2")
        for host in ("m3", "m4"):
            self.ok("members", "set", host)  # in no group
        for scope, number in [("all", 1), ("group/g2", 2)]:
            self.ok("set-dword", "--scope", scope, "App", "X", str(number))
        self.ok("set-dword", "--scope", "host/m2", "App", "X", "9")  # another machine's
        # Z: the host over both groups; W: the first group over the second.
        for scope, name, number in [("group/g1", "Z", 3), ("group/g2", "Z", 4),
                                    ("host/m1", "Z", 5), ("group/g1", "W", 6),
                                    ("group/g2", "W", 7)]:
            self.ok("set-dword", "--scope", scope, "App", name, str(number))
        explained = [
            ("m1", "x", 0, ["host/m1 not set", "group/g1 not set",
                            'group/g2 "X"=dword:00000002 (gives the value)',
                            'all "X"=dword:00000001 (covered)']),
            ("m2", "x", 0, ['host/m2 "X"=dword:00000009 (gives the value)',
                            'all "X"=dword:00000001 (covered)']),
            ("m4", "x", 0, ["host/m4 not set", 'all "X"=dword:00000001 (gives the value)']),
            # A machine the fleet does not know: no member record, no
            # report, no setting of its own.
            ("m5", "x", 1, []),
            ("m1", "z", 0, ['host/m1 "Z"=dword:00000005 (gives the value)',
                            'group/g1 "Z"=dword:00000003 (covered)',
                            'group/g2 "Z"=dword:00000004 (covered)', "all not set"]),
            ("m1", "w", 0, ["host/m1 not set", 'group/g1 "W"=dword:00000006 (gives the value)',
                            'group/g2 "W"=dword:00000007 (covered)', "all not set"]),
        ]
        for host, name, expected_status, lines in explained:
            with self.subTest(host=host, name=name):
                status, out, err = self.fleet("explain", host, "app", name)
                self.assertEqual(status, expected_status, err)
                shown = [" ".join(line.split()) for line in out.splitlines()[1:]]
                self.assertEqual(shown, lines, out)
        self.assertIn("for m1, in groups g1, g2, at revision",
                      self.fleet("explain", "m1", "App", "X")[1])
        status, out, _ = self.fleet("explain", "m3", "App", "Y")
        self.assertEqual(status, 1)
        self.assertIn("no scope sets it", out)

    def test_two_spellings_are_one_value(self):
        machine = Machine(self, "m1")
        machine.start()
        self.ok("set-dword", "app/WINDOW", "WIDTH", "5")
        machine.wait_number("App/Window", "Width", 5)
        self.ok("set-dword", "App\\Window", "Width", "6")
        machine.wait_number("app\\window", "width", 6)
        status, out, _ = machine.morvix("ls", "--names", "App/Window")
        self.assertEqual(out.split(), ["WIDTH"])

    def test_every_value_type_round_trips(self):
        text = ('[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Types]\n'
                '@="default"\n'
                '"Text"="Hello, \\"world\\""\n'
                '"Expand"=hex(2):25,50,41,54,48,25,00\n'
                '"Multi"=hex(7):61,00,62,00,00\n'
                '"Number"=dword:0000abcd\n'
                '"Quad"=hex(b):01,02,03,04,05,06,07,08\n'
                '"Bytes"=hex:00,01,fe,ff\n'
                '"Empty"=hex:\n'
                '"None"=hex(0):\n'
                '"Odd"=hex(12345678):0a,0b\n'
                '[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Types\\Deeper\\Still]\n'
                '"Unterminated"=hex(1):61,62\n')
        self.ok("import", self.reg_file(text))
        machine = Machine(self, "m1")
        machine.once()
        local = Machine(self, "local")
        self.assertEqual(local.morvix("import", self.reg_file(text))[0], 0)
        self.assertEqual(machine.morvix("export", "Types"), local.morvix("export", "Types"))

    def put_through_gateway(self, pairs):
        """Puts every (key, value) in one etcd transaction, through etcd's
        JSON gateway: values that no morvix program would write."""
        b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
        body = {"success": [{"request_put": {"key": b64(k), "value": b64(v)}} for k, v in pairs]}
        request = urllib.request.Request(self.cluster.endpoint(0) + "/v3/kv/txn",
                                         data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=30) as answer:
            return int(json.loads(answer.read())["header"]["revision"])

    def test_a_malformed_setting_is_skipped_and_reported(self):
        machine = Machine(self, "m1")
        machine.start()
        self.ok("set-dword", "App", "first", "1")
        machine.wait_number("App", "first", 1)
        good = b'[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\r\n"good"=dword:00000002\r\n'
        elsewhere = b'[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Other]\r\n"bad2"=dword:1\r\n'
        values = self.prefix.encode() + b"values/all/app/"
        self.put_through_gateway([(values + b"bad1", b"not a setting"),
                                  (values + b"bad2", elsewhere),
                                  (values + b"good", good)])
        machine.wait_number("App", "good", 2)
        self.assertIsNone(machine.number("Other", "bad2"))
        log = machine.agent_log()
        self.assertIn("skipped " + self.prefix + "values/all/app/bad1", log)
        self.assertIn("skipped " + self.prefix + "values/all/app/bad2", log)
        # Reported in the agent's status too, and never tried again.
        wait_for(lambda: "m1: skipped " + self.prefix + "values/all/app/bad2" in
                 self.fleet("status", "m1")[1], 30, "the status to tell")
        self.ok("set-dword", "App", "after", "3")
        machine.wait_number("App", "after", 3)
        self.assertEqual(machine.agent_log().count("app/bad1"), 1)

    def status_rows(self, *args):
        status, out, err = self.fleet("status", *args)
        rows = {}
        for line in out.splitlines()[1:]:
            fields = line.split()
            if len(fields) == 8 and not fields[0].endswith(":"):
                rows[fields[0]] = fields
        return status, rows, out

    def test_status_lists_every_machine_and_tells_offline(self):
        up, gone = Machine(self, "up"), Machine(self, "gone")
        self.ok("set-dword", "App", "n", "1")
        up.start()
        gone.start()
        up.wait_number("App", "n", 1)
        gone.wait_number("App", "n", 1)
        wait_for(lambda: len(self.status_rows()[1]) == 2, 30, "both machines to report")
        status, rows, out = self.status_rows("--max-lag", "100")
        self.assertEqual(status, 0, out)
        for host in ("up", "gone"):
            self.assertEqual(rows[host][5], "online", out)
            self.assertEqual(rows[host][7], "0", out)
        # Behind the newest setting, not behind the agents' own reports.
        wait_for(lambda: [r[2] for r in self.status_rows()[1].values()] == ["0", "0"], 30,
                 "both machines to report the newest setting")
        # Another program writes a managed value into the database itself.
        up.write_database("UPDATE vals SET data=x'09000000' WHERE folded=CAST('n' AS BLOB)")
        wait_for(lambda: self.status_rows()[1]["up"][7] == "1", 30, "the drift to be reported")
        self.assertIn("up: drift in 1 managed values, the first Software\\Quillmar\\App: n",
                      self.status_rows()[2])
        gone.stop()  # killed: its lease runs out, its report stays
        wait_for(lambda: self.status_rows()[1]["gone"][5] == "offline", 30, "gone to be offline")
        status, rows, out = self.status_rows("--max-lag", "100")
        self.assertEqual(status, 5, out)
        self.assertEqual(rows["up"][5], "online", out)
        # A change that only the machine still up applies.
        self.ok("set-dword", "App", "m", "2")
        wait_for(lambda: self.status_rows("--max-lag", "0", "up")[0] == 0, 30,
                 "up to report the change")
        gone_row = self.status_rows()[1]["gone"]
        self.assertGreaterEqual(int(gone_row[2]), 1)
        # In time too: since the change set it lacks was made.
        self.assertRegex(gone_row[3], r"^\d+s$")
        time.sleep(2)
        self.assertGreater(int(self.status_rows()[1]["gone"][3][:-1]), int(gone_row[3][:-1]))
        self.assertEqual(self.status_rows()[1]["up"][3], "0s")
        self.assertEqual(self.status_rows("up")[0], 0)
        self.assertEqual(list(self.status_rows("up")[1]), ["up"])
        self.assertEqual(self.fleet("status", "nobody")[0], 1)

    def test_a_line_feed_in_a_key_or_an_unreadable_report_marks_one_row(self):
        machines = ("m1", "m2")
        self.ok("set-dword", "App", "n", "1")
        for host in machines:
            machine = Machine(self, host)
            machine.start()
            machine.wait_number("App", "n", 1)
        wait_for(lambda: sorted(self.status_rows()[1]) == list(machines), 30,
                 "both machines to report")
        # A key with a line feed: each agent skips it and says so, on one line.
        bad = self.prefix + "values/all/app/bad\nline"
        self.cluster.etcdctl("put", bad, '[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\r\n'
                                         '"bad"=dword:1\r\n')
        shown = self.prefix + "values/all/app/bad\\nline at revision "
        wait_for(lambda: all(f"{host}: skipped {shown}" in self.status_rows()[2]
                             for host in machines), 30, "both machines to report the key")
        for args in [(), ("--max-lag", "100")]:
            status, rows, out = self.status_rows(*args)
            self.assertEqual((status, sorted(rows)), (0, list(machines)), out)
            self.assertEqual([rows[host][6] for host in machines], ["1", "1"], out)
            for line in out.splitlines()[1:]:
                self.assertTrue(line.split()[0] in machines or
                                line.split(":")[0] in machines, line)
        # A report that cannot be read marks its own row, and only that.
        for report in ["revision 1\nnot a report\n",
                       '# morvix.fleet.records.AgentReport\nrevision: "x"\n']:
            with self.subTest(report=report):
                self.cluster.etcdctl("put", self.prefix + "agents/evil", report)
                status, rows, out = self.status_rows()
                self.assertEqual((status, sorted(rows)), (0, ["evil"] + list(machines)), out)
                self.assertEqual(rows["evil"][5], "unreadable", out)
                self.assertEqual([rows[host][5] for host in machines], ["online"] * 2, out)
                self.assertRegex(out, r"\nevil: its report cannot be read \(.+\); its agent is "
                                      r"offline\n")
                # A machine whose state is not known is not known to keep up.
                self.assertEqual(self.status_rows("--max-lag", "100")[0], 5)
                for host in machines:
                    self.assertEqual(self.status_rows("--max-lag", "100", host)[0], 0)
        self.cluster.etcdctl("del", self.prefix + "agents/evil")
        # The key removed, it leaves every machine's skipped settings.
        self.cluster.etcdctl("del", bad)
        wait_for(lambda: [self.status_rows()[1][host][6] for host in machines] == ["0", "0"], 30,
                 "the removed key to leave the reports")
        self.assertNotIn("skipped", self.status_rows()[2])

    def test_a_full_disk_pauses_the_agent_and_loses_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        machine = Machine(self, "m1")
        disk = os.path.join(machine.directory, "disk")
        os.mkdir(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        self.addCleanup(machine.stop)
        machine.env["MORVIX_HIVE"] = os.path.join(disk, "hklm")
        self.ok("set-dword", "App", "n", "1")
        machine.start()
        machine.wait_number("App", "n", 1)
        filler = os.path.join(disk, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
            except OSError:
                pass
        text = "x" * 500  # within what the library reads back
        self.ok("import", self.reg_file("[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Big]\n" +
                                        "".join(f'"v{i}"="{text}"\n' for i in range(300))))
        self.ok("set-dword", "App", "n", "2")
        wait_for(lambda: "the disk is full" in machine.agent_log(), 30,
                 "the agent to meet the full disk: " + machine.agent_log()[-2000:])
        # Still up, and the machine's programs still read what it had.
        self.assertIsNone(machine.agent.poll())
        self.assertEqual(machine.number("App", "n"), 1)
        os.unlink(filler)
        machine.wait_number("App", "n", 2)
        self.assertEqual(machine.text("Big", "v0"), text)
        self.assertEqual(machine.text("Big", "v299"), text)
        self.assert_no_revision_twice(machine)

    def test_a_revision_the_hive_cannot_trust_is_synced_whole(self):
        # Written by another program into the database and its published
        # copy, or kept from another cluster (a revision etcd has not reached).
        for sql in ["UPDATE fleet_state SET revision=-3",
                    "UPDATE fleet_state SET revision='soon'",
                    "UPDATE fleet_state SET revision=1000000000"]:
            with self.subTest(sql):
                self.cluster.etcdctl("del", "--prefix", self.prefix)
                machine = Machine(self, "m1")
                self.ok("set-dword", "App", "n", "1")
                self.ok("set-dword", "App", "gone", "1")
                machine.once()
                self.assertEqual(machine.number("App", "gone"), 1)
                machine.write_database(sql, published=True)
                self.ok("remove", "App", "gone")
                self.ok("set-dword", "App", "n", "2")
                machine.once()
                self.assertEqual(machine.number("App", "n"), 2, machine.agent_log())
                self.assertIsNone(machine.number("App", "gone"))
                self.assertIn("syncing whole", machine.agent_log())
                machine.close()

    def test_damaged_records_of_managed_values_stop_nothing(self):
        machine = Machine(self, "m1")
        self.assertEqual(machine.morvix("set-dword", "App", "local", "7")[0], 0)
        self.ok("set-dword", "App", "local", "1")
        self.ok("set-dword", "App", "other", "1")
        machine.start()
        machine.wait_number("App", "other", 1)
        machine.stop()
        # Another program writes nonsense of every type into the records.
        machine.write_database("UPDATE fleet_managed SET scope=x'ff00', covered='yes', "
                               "name=123, type='x', data=4.5, expected='e', sweep='s'",
                               published=True)
        machine.start()
        self.ok("set-dword", "App", "other", "2")
        machine.wait_number("App", "other", 2)
        status, out, err = machine.morvix("set-dword", "App", "other", "5")
        self.assertEqual(status, 3, err)  # still the fleet's
        self.ok("remove", "App", "local")
        wait_for(lambda: machine.morvix("set-dword", "App", "local", "9")[0] == 0, 30,
                 "the released value to be writable: " + machine.agent_log()[-2000:])
        self.assertEqual(machine.number("App", "local"), 9)
        for args in [("ls", "App"), ("export",)]:
            self.assertEqual(machine.morvix(*args)[0], 0, args)
        self.assertIsNone(machine.agent.poll(), machine.agent_log())

    def test_an_agent_killed_at_any_moment_loses_nothing(self):
        # 16,000 values: a full sync long enough to be cut in the middle.
        # Each restart follows a new member record, so each syncs whole, and
        # the kills come at moments spread over the sync and after it.
        parts = 8
        for part in range(parts):
            self.ok("import", self.reg_file(
                f"[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Big{part}]\n" +
                "".join(f'"v{i}"=dword:{i:x}\n' for i in range(2000))))
        machine = Machine(self, "m1")
        for attempt, moment in enumerate([0.02, 0.08, 0.15, 0.25, 0.4, 0.6, 0.9, 1.5]):
            machine.start()
            time.sleep(moment)
            machine.stop()  # SIGKILL
            self.ok("members", "set", "m1", f"g{attempt}")
            self.ok("set-dword", "App", "n", str(attempt))
        machine.once()
        self.assertEqual(machine.number("App", "n"), 7)
        for part in range(parts):
            status, out, err = machine.morvix("ls", "--names", f"Big{part}")
            self.assertEqual((status, len(out.splitlines())), (0, 2000), err)
            self.assertEqual(machine.number(f"Big{part}", "v1999"), 1999)
        self.assert_no_revision_twice(machine)

    def test_an_unowned_hive_is_refused_at_once(self):
        machine = Machine(self, "m1")
        self.assertEqual(machine.morvix("set-dword", "App", "x", "1")[0], 0)
        os.chmod(machine.directory, 0o755)
        result = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] +
            machine.agent_command(), env=machine.env, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn(b"may be written only by its owner", result.stderr)

    def test_a_revision_of_another_cluster_or_prefix_is_synced_whole(self):
        # A machine moved to another cluster, or to another prefix, that is
        # past the revision its hive holds: watching on from that revision
        # would miss what was set there before it.
        first, second = EtcdCluster(1), EtcdCluster(1)
        self.addCleanup(first.stop)
        self.addCleanup(second.stop)
        here = self.cluster.endpoints
        for case, (old, new) in {
                "another cluster": ((first.endpoints, self.prefix), (second.endpoints, self.prefix)),
                "another prefix": ((here, self.prefix + "one/"), (here, self.prefix + "two/")),
        }.items():
            with self.subTest(case):
                def write(fleet, *args):
                    saved, self.prefix = self.prefix, fleet[1]
                    try:
                        return self.write(*args, endpoints=fleet[0])[1]
                    finally:
                        self.prefix = saved

                write(new, "set-dword", "App", "b", "2")  # before the revision held
                held = write(old, "set-dword", "App", "a", "1")
                machine = Machine(self, "m1")
                machine.endpoints, machine.prefix = old
                machine.once()
                self.assertEqual((machine.number("App", "a"), machine.number("App", "b")), (1, None))
                pad = 0
                while write(new, "set-dword", "App", f"pad{pad}", "0") <= held:
                    pad += 1
                machine.endpoints, machine.prefix = new
                machine.once()
                self.assertRegex(machine.agent_log(),
                                 r"the hive holds revision \d+ of etcd cluster [0-9a-f]{16}, prefix "
                                 r"\S+, not of etcd cluster [0-9a-f]{16}, prefix \S+; syncing whole")
                self.assertEqual((machine.number("App", "a"), machine.number("App", "b")), (None, 2))
                self.assertEqual(machine.morvix("set-dword", "App", "a", "5")[0], 0)  # released

    def test_a_damaged_hive_is_refused_at_once(self):
        # Waiting does not mend it: the agent says so and ends, with --once
        # and without, instead of trying again for good.
        # (A live store damaged alone is restored from the published state;
        # here both are damaged.)
        machine = Machine(self, "m1")
        self.assertEqual(machine.morvix("set-dword", "App", "x", "1")[0], 0)
        for name in ("live/hive.db", "published.0", "published.1"):
            with open(os.path.join(machine.directory, "hklm", name), "r+b") as f:
                f.write(b"not a database at all, " * 8)
        for extra in (["--once"], []):
            with self.subTest(extra=extra):
                result = subprocess.run(machine.agent_command(*extra), env=machine.env,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertIn(b"is damaged", result.stderr)


class Faults(AgentTest):
    """Members killed, paused and restarted, and the whole cluster gone:
    the agent converges, applying every revision once."""

    def leader(self):
        out = self.cluster.etcdctl("endpoint", "status", "-w", "json", check=False).stdout
        for member in json.loads(out or b"[]"):
            if member["Status"]["leader"] == member["Status"]["header"]["member_id"]:
                return self.cluster.endpoints.split(",").index(member["Endpoint"])
        return None

    def write_retrying(self, *args, deadline_seconds=60):
        """A write while the cluster recovers: tried until etcd answers.
        One whose outcome is unknown is read back before it is tried again."""
        deadline = time.monotonic() + deadline_seconds
        while True:
            status, out, err = self.fleet(*args)
            if status == 0:
                return
            self.assertIn(status, (3, 4), err)
            if time.monotonic() > deadline:
                self.fail(f"{args}: {err}")
            time.sleep(0.5)

    def test_members_lost_and_back(self):
        machine = Machine(self, "m1")
        machine.start()
        self.ok("set-dword", "App", "n0", "0")
        machine.wait_number("App", "n0", 0)
        written = 0

        def write_and_check(deadline_seconds=60):
            nonlocal written
            written += 1
            self.write_retrying("set-dword", "App", f"n{written}", str(written))
            machine.wait_number("App", f"n{written}", written, deadline_seconds)

        # The member the agent watches paused: its stream is given up for
        # another once the member stops answering pings.
        write_and_check()
        watched = self.cluster.endpoints.split(",").index(machine.watched_endpoint())
        self.cluster.pause(watched)
        try:
            write_and_check(deadline_seconds=90)
        finally:
            self.cluster.resume(watched)
        self.assertNotEqual(machine.watched_endpoint(), self.cluster.endpoint(watched))
        self.cluster.wait_healthy()
        # The leader killed, then back.
        leader = self.leader()
        self.assertIsNotNone(leader)
        self.cluster.kill(leader)
        write_and_check()
        self.cluster.start(leader)
        self.cluster.wait_healthy()
        write_and_check()
        # A member restarted.
        self.cluster.kill(1)
        self.cluster.start(1)
        write_and_check()
        self.cluster.wait_healthy()
        # The whole cluster down: local reads go on; the agent waits.
        for i in range(3):
            self.cluster.kill(i)
        self.assertEqual(machine.number("App", f"n{written}"), written)
        self.assertEqual(machine.morvix("get-dword", "App", "n0")[0], 0)
        time.sleep(2)
        self.assertIsNone(machine.agent.poll(), "the agent gave up")
        for i in range(3):
            self.cluster.start(i)
        self.cluster.wait_healthy()
        write_and_check(deadline_seconds=90)

        for n in range(written + 1):
            self.assertEqual(machine.number("App", f"n{n}"), n)
        self.assert_no_revision_twice(machine)


if __name__ == "__main__":
    unittest.main(verbosity=2)
