#!/usr/bin/env python3
"""Change sets: who changed what in the fleet and when, the history of a
value, rolling a change back, promoting one from a canary group, and a
write whose answer was lost; against a real three-member etcd cluster and,
where machines must follow, real agents and hives.

The programs to run are given by the environment, as for agent_test.py."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_test import AgentTest, Machine  # noqa: E402
from etcd_cluster import wait_for  # noqa: E402
from fleet_program import FLEET, parse_record  # noqa: E402

ID = r"\d{8}-\d{6}-[0-9a-f]{6}"


class AnswerHolder:
    """A TCP relay in front of one etcd member that, once a client has sent
    more than `threshold` bytes, holds back the member's answers (HTTP/2
    HEADERS, DATA and CONTINUATION frames) for `hold_seconds`, then lets
    them through in order: a write that etcd makes but whose answer comes
    after the client's time-out. Flow-control and ping frames pass at once,
    so that the request itself is sent whole."""

    ANSWER_FRAMES = (0x0, 0x1, 0x9)

    def __init__(self, target_port, threshold, hold_seconds):
        self.target_port = target_port
        self.threshold = threshold
        self.hold_seconds = hold_seconds
        self.sent = 0
        self.held_until = None
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def holding(self):
        return self.held_until is not None and time.monotonic() < self.held_until

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            member = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self.requests, args=(client, member), daemon=True).start()
            threading.Thread(target=self.answers, args=(member, client), daemon=True).start()

    @staticmethod
    def shut(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def requests(self, client, member):
        try:
            while data := client.recv(65536):
                self.sent += len(data)
                if self.held_until is None and self.sent > self.threshold:
                    self.held_until = time.monotonic() + self.hold_seconds
                member.sendall(data)
        except OSError:
            pass
        self.shut(client, member)

    def answers(self, member, client):
        pending, held = b"", []
        member.settimeout(0.05)
        try:
            while True:
                try:
                    data = member.recv(65536)
                    if not data:
                        break
                    pending += data
                except socket.timeout:
                    pass
                while len(pending) >= 9 and len(pending) >= 9 + int.from_bytes(pending[:3], "big"):
                    size = 9 + int.from_bytes(pending[:3], "big")
                    frame, pending = pending[:size], pending[size:]
                    if frame[3] in self.ANSWER_FRAMES and (self.holding() or held):
                        held.append(frame)
                    else:
                        client.sendall(frame)
                if held and not self.holding():
                    client.sendall(b"".join(held))
                    held = []
        except OSError:
            pass
        self.shut(client, member)


class ChangeSets(AgentTest):
    def history(self, *args):
        """The history's rows: [id, when, who, scope, what]."""
        status, out, err = self.fleet("history", *args)
        self.assertEqual(status, 0, err)
        rows = []
        for line in out.splitlines()[1:]:
            found = re.match(rf"({ID})  (\S+ \S+ UTC)  (.*?) +(all|group/\S+|host/\S+) +(.*)$",
                             line)
            self.assertIsNotNone(found, line)
            rows.append(list(found.groups()))
        return rows

    def stored(self, change_set):
        """The change set's record as etcd holds it."""
        return self.cluster.etcdctl("get", self.prefix + "changes/" + change_set,
                                    "--print-value-only").stdout

    def record(self, change_set):
        """The record's fields but its changes, as texts."""
        fields = parse_record(self.stored(change_set))
        return {name: values[0].decode() if isinstance(values[0], bytes) else values[0]
                for name, values in fields.items() if name != "change"}

    def changes(self, change_set):
        """The record's changes: [(key, before, after)], None where the key
        was not there."""
        return [(c["key"][0].decode(), c.get("before", [None])[0], c.get("after", [None])[0])
                for c in parse_record(self.stored(change_set)).get("change", [])]

    def test_every_write_kind_records_who_when_and_why(self):
        old = self.reg_file('[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Tree]\n"t"=dword:1\n')
        self.ok("import", old)
        web = self.reg_file('[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\n"w"=dword:2\n')
        user = f"{os.environ.get('USER') or 'root'}@{socket.gethostname()}"
        kinds = [("set-dword", "App", "n", "1"), ("set-string", "App", "s", "two words"),
                 ("set-item", "App", "b", "00ff"), ("remove", "App", "n"), ("remove", "Tree"),
                 ("import", web), ("members", "set", "m1", "canary")]
        made = {}
        for args in kinds:
            with self.subTest(args[0]):
                before = time.time()
                change_set, revision = self.write(*args, "--comment", f"why {args[0]} {args[1]}")
                self.assertRegex(change_set, "^" + ID + "$")
                record = self.record(change_set)
                self.assertEqual(record["id"], change_set)
                self.assertNotIn("authenticated", record)  # false, the default
                self.assertEqual(record["comment"], f"why {args[0]} {args[1]}")
                self.assertLessEqual(abs(int(record["time"]) - before), 5)
                made[args[0] + " " + args[1]] = change_set
        rows = {row[0]: row for row in self.history()}
        for what, change_set in made.items():
            with self.subTest(what):
                row = rows[change_set]
                self.assertEqual(row[2], user + " (unauthenticated)")
                self.assertTrue(row[4].startswith(what.split(" ")[0]), row)
                self.assertIn("# why " + what, row[4])
        self.assertEqual(rows[made["members set"]][3], "host/m1")
        # Newest first; the value's own history holds what touched it alone.
        self.assertEqual([row[0] for row in self.history("App", "n")],
                         [made["remove App"], made["set-dword App"]])
        self.assertEqual([row[0] for row in self.history("--scope", "host/m1")],
                         [made["members set"]])
        # What changed, as a registry file's differences.
        self.assertEqual(self.ok("diff", made["remove App"]).splitlines()[2:], [
            "; comment: why remove App",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]", '-"n"=dword:00000001'])
        self.assertEqual(self.ok("diff", made["members set"]).splitlines()[-1],
                         "; groups of m1: (no record) -> canary")
        self.assertEqual(self.fleet("history", "Nothing")[0], 1)
        self.assertEqual(self.fleet("diff", "20991231-235959-000000")[0], 3)
        self.assertEqual(self.fleet("diff", "not-an-id")[0], 2)

    def test_history_survives_a_compaction(self):
        made = [self.write("set-dword", "App", "n", str(i), "--comment", f"step {i}")[0]
                for i in range(5)]
        self.cluster.etcdctl("compact", str(self.revision_now()))
        rows = self.history("App", "n")
        self.assertEqual([row[0] for row in rows], made[::-1])
        self.assertEqual([row[4] for row in rows][-1], "set-dword App n 0  # step 0")
        self.assertIn('+"n"=dword:00000002', self.ok("diff", made[2]))
        self.assertIn('-"n"=dword:00000001', self.ok("diff", made[2]))

    def test_history_of_records_larger_than_an_answer_holds(self):
        # Five change sets of 1,000 values of 1,000 characters: about 5 MiB
        # of records, past the 4 MiB that gRPC takes in one answer by
        # default, though each change set is a request etcd takes.
        made = []
        for n in range(5):
            text = "".join(f'"v{i}"="{n}{"x" * 999}"\n' for i in range(1000))
            made.append(self.write("import", "--comment", f"big {n}", self.reg_file(
                "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Big]\n" + text))[0])
        self.assertEqual([row[0] for row in self.history()], made[::-1])
        self.assertEqual([row[0] for row in self.history("Big", "v999")], made[::-1])

    def test_rollback_restores_every_machine_in_one_local_commit(self):
        self.ok("set-dword", "App", "a", "1")
        self.ok("set-dword", "App", "b", "1")
        bad = self.reg_file('[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\n'
                            '"a"=dword:2\n"b"=dword:2\n"c"=dword:2\n')
        change_set, _ = self.write("import", bad, "--comment", "rolled out by mistake")
        machines = [Machine(self, "m1"), Machine(self, "m2")]
        for machine in machines:
            machine.start()
            machine.wait_number("App", "c", 2)
        undone, revision = self.write("rollback", change_set, "--comment", "undo it")
        for machine in machines:
            machine.wait_number("App", "c", None)
            self.assertEqual((machine.number("App", "a"), machine.number("App", "b")), (1, 1))
            # The rollback's revision came in one local commit of its own
            # making: nothing else was written meanwhile.
            self.assertTrue(any(a <= revision <= b for a, b in machine.applied_ranges()),
                            machine.agent_log())
        rows = self.history("App", "c")
        self.assertEqual([row[0] for row in rows], [undone, change_set])
        self.assertEqual(rows[0][4], f"rollback {change_set}  # undo it")
        self.assertEqual(self.record(undone)["origin"], f"rollback of {change_set}")
        # Rolled back once, it is back: a second time changes nothing.
        self.assertEqual(self.fleet("rollback", "--force", change_set)[0], 0)
        self.assertEqual(self.history("App", "c")[0][0], undone)

    def test_a_rollback_over_later_changes_is_refused(self):
        first, _ = self.write("set-dword", "App", "a", "1")
        later, _ = self.write("set-dword", "App", "a", "2", "--comment", "later")
        status, out, err = self.fleet("rollback", first)
        self.assertEqual((status, out), (3, ""), err)
        self.assertIn(f"a in App (all) was changed since {first}, by change set {later} by ", err)
        # What to do names no step that would undo the later work.
        self.assertNotIn("roll that back first", err)
        self.assertIn(f"--force would put back what {first} found over it", err)
        self.assertIn("dword:00000002", self.ok("export"))
        # A write that made no change set is found too.
        alone, _ = self.write("set-dword", "Other", "x", "1")
        self.cluster.etcdctl("put", self.prefix + "values/all/other/x",
                             '[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Other]\r\n"x"=dword:9\r\n')
        status, _, err = self.fleet("rollback", alone)
        self.assertEqual(status, 3, err)
        self.assertIn("x in Other (all) was changed since", err)
        self.assertIn("by a write that made no change set", err)
        # Forced: what the change set found is put back, here nothing.
        self.write("rollback", "--force", first)
        self.assertNotIn('"a"', self.ok("export"))
        # A later change of another value of the same key is no conflict.
        d, _ = self.write("set-dword", "App", "d", "1")
        self.write("set-dword", "App", "e", "1")
        self.write("rollback", d)
        exported = self.ok("export")
        self.assertNotIn('"d"', exported)
        self.assertIn('"e"=dword:00000001', exported)

    def test_a_rollback_after_a_later_change_was_rolled_back(self):
        # X, then Y over one of its values, then Y rolled back: every value
        # holds what X left, and X rolls back.
        self.write("set-dword", "App", "Width", "4")
        x, _ = self.write("import", self.reg_file(
            '[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\n"Width"=dword:5\n"Height"=dword:3\n'))
        y, _ = self.write("set-dword", "App", "Width", "6")
        self.write("rollback", y)
        self.assertIn('"Width"=dword:00000005', self.ok("export"))
        undone, _ = self.write("rollback", x)
        exported = self.ok("export")
        self.assertIn('"Width"=dword:00000004', exported)
        self.assertNotIn('"Height"', exported)
        # Once back, rolled back again it changes nothing, without --force.
        status, out, err = self.fleet("rollback", x)
        self.assertEqual((status, out), (0, ""), err)
        self.assertIn("is back already", err)
        # Rollback after rollback: undoing the undo puts X's values back.
        self.write("rollback", undone)
        self.assertIn('"Height"=dword:00000003', self.ok("export"))

    def test_a_rollback_names_the_later_change_set_of_a_member_record(self):
        x, _ = self.write("members", "set", "h1", "a")
        y, _ = self.write("members", "set", "h1", "b", "c")
        status, out, err = self.fleet("rollback", x)
        self.assertEqual((status, out), (3, ""), err)
        self.assertIn(f"the groups of h1 was changed since {x}, by change set {y} by ", err)
        self.assertNotIn("made no change set", err)
        self.assertEqual(self.ok("members", "show", "h1"), "b\nc\n")

    def test_a_rollback_can_leave_later_work_and_put_back_the_rest(self):
        x, _ = self.write("import", self.reg_file(
            '[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\n"a"=dword:1\n"b"=dword:1\n"c"=dword:1\n'))
        y, _ = self.write("set-dword", "App", "a", "2")
        status, _, err = self.fleet("rollback", x)
        self.assertEqual(status, 3, err)
        self.assertIn("Give --keep-later to put back the 2 other values", err)
        undone, _ = self.write("rollback", "--keep-later", x)
        exported = self.ok("export")
        self.assertIn('"a"=dword:00000002', exported)  # y's, left
        self.assertNotIn('"b"', exported)
        self.assertNotIn('"c"', exported)
        self.assertEqual([key.rsplit("/", 1)[1] for key, _, _ in self.changes(undone)], ["b", "c"])
        status, _, err = self.fleet("rollback", "--keep-later", "--force", x)
        self.assertEqual(status, 2, err)

    def test_a_key_removed_between_plan_and_write_is_planned_again(self):
        """B plans while a key holds a value, A removes the key,
        then B writes. B's record must say what B's write replaced (nothing),
        and rolling B back must not bring back what A removed."""
        def stopped(process):
            with open(f"/proc/{process.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"

        setting = self.prefix + "values/all/app/width"
        member = self.prefix + "members/h1"
        cases = [
            ("a setting", ["set-dword", "App", "Width", "5"], ["set-dword", "App", "Width", "7"],
             lambda: self.write("remove", "App", "Width"), setting,
             ["[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]", '+"Width"=dword:00000007']),
            ("a member record", ["members", "set", "h1", "a"], ["members", "set", "h1", "b"],
             lambda: self.cluster.etcdctl("del", member), member,
             ["; groups of h1: (no record) -> b"]),
        ]
        for what, first, second, remove, key, diff in cases:
            with self.subTest(what):
                self.write(*first)
                writer = subprocess.Popen(
                    [FLEET, "--endpoints", self.cluster.endpoints, "--prefix", self.prefix] +
                    second, env=dict(os.environ, MORVIX_FLEET_TEST_STOP_AFTER_PLAN="1"),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(writer.kill)
                wait_for(lambda: stopped(writer), 30, "the writer to stop after its plan")
                remove()
                os.kill(writer.pid, signal.SIGCONT)
                out, err = writer.communicate(timeout=60)
                self.assertEqual(writer.returncode, 0, err)
                made = out.strip()
                # Rolled back, it leaves the key as the removal left it.
                self.write("rollback", made)
                shown = self.cluster.etcdctl("get", key, "--print-value-only").stdout
                self.assertEqual(shown, b"", what)
                # The record says what the write replaced: nothing.
                self.assertEqual(self.ok("diff", made).splitlines()[2:], diff)

    def test_records_of_the_earlier_form_stay_readable(self):
        """As the program wrote them before its records had a schema: one
        field a line, every text percent-encoded."""
        def percent(text):
            return "".join(c if 0x20 < ord(c) < 0x7F and c != "%" else "%%%02X" % ord(c)
                           for c in text)
        key = self.prefix + "values/all/app/w"
        setting = '[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\r\n"w"=dword:00000005\r\n'
        old = "20240101-000000-0000aa"
        head = (f"id {old}\nwho alice\nauthenticated no\ntime 1704067200\nscope all\n"
                "command set-dword%20App%20w%205\ncomment old%20form\n")
        self.cluster.etcdctl("put", key, setting)
        self.cluster.etcdctl("put", self.prefix + "changes/" + old,
                             head + f"change {key}\nbefore \nafter ={percent(setting)}\n")
        self.cluster.etcdctl("put", self.prefix + "history/app/all/" + old, head + "value w\n")
        self.cluster.etcdctl("put", self.prefix + "members/h1", "canary\nweb\n")
        self.cluster.etcdctl("put", self.prefix + "agents/h1",
                             "revision 5\ntime 1704067200\nskipped /x at revision 3: why\n")
        rows = self.history("App", "w")
        self.assertEqual([(row[0], row[4]) for row in rows], [(old, "set-dword App w 5  # old form")])
        self.assertIn('+"w"=dword:00000005', self.ok("diff", old))
        self.assertEqual(self.ok("members", "show", "h1"), "canary\nweb\n")
        status, out, err = self.fleet("status", "h1")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"\nh1 +5 ")
        self.assertIn("h1: skipped /x at revision 3: why\n", out)
        # show decodes either form, and shows it in the one written now.
        shown = self.ok("show", "changes/" + old)
        self.assertTrue(shown.startswith("# morvix.fleet.records.ChangeSet\n"), shown)
        self.assertIn('comment: "old form"\n', shown)
        self.assertEqual(parse_record(shown)["change"][0]["after"][0].decode(), setting)
        self.assertEqual(self.ok("show", "members/h1"),
                         '# morvix.fleet.records.MemberRecord\ngroup: "canary"\ngroup: "web"\n')
        self.assertIn('skipped {\n  key: "/x"\n  revision: 3\n  reason: "why"\n}\n',
                      self.ok("show", self.prefix + "agents/h1"))
        self.assertEqual(self.ok("show", "values/all/app/w"),
                         "; w in App (all)\n" + setting.replace("\r\n", "\n"))
        # Rolled back as any other; what is written now is the new form.
        undone, _ = self.write("rollback", old)
        self.assertNotIn('"w"', self.ok("export"))
        self.assertTrue(self.stored(undone).startswith(b"# morvix.fleet.records.ChangeSet\n"))
        self.write("members", "set", "h1", "web")
        self.assertEqual(self.cluster.etcdctl("get", self.prefix + "members/h1",
                                              "--print-value-only").stdout,
                         b'# morvix.fleet.records.MemberRecord\ngroup: "web"\n\n')
        # What is not a record is said to be so; a key not there is not set.
        self.cluster.etcdctl("put", self.prefix + "changes/" + "20240101-000000-0000bb", "junk")
        self.assertEqual(self.fleet("show", "changes/20240101-000000-0000bb")[0], 6)
        self.assertEqual(self.fleet("show", "changes/none")[0], 1)

    def test_promote_from_a_canary_group(self):
        self.ok("members", "set", "canary1", "canary")
        self.ok("set-dword", "App", "w", "1")
        trial, _ = self.write("import", "--scope", "group/canary", self.reg_file(
            '[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\n"w"=dword:5\n"new"="yes"\n'))
        canary, other = Machine(self, "canary1"), Machine(self, "other")
        for machine in (canary, other):
            machine.start()
        canary.wait_number("App", "w", 5)
        other.wait_number("App", "w", 1)
        self.assertIsNone(other.text("App", "new"))
        promoted, _ = self.write("promote", trial, "--to", "all")
        other.wait_number("App", "w", 5)
        self.assertEqual(other.text("App", "new"), "yes")
        self.assertEqual(self.record(promoted)["origin"],
                         f"promotion of {trial} from group/canary")
        rows = self.history("App", "w")
        self.assertEqual([(row[0], row[3]) for row in rows[:2]],
                         [(promoted, "all"), (trial, "group/canary")])
        # Moved: the canary group no longer holds what now comes from all.
        self.assertEqual(self.ok("diff", promoted).splitlines()[3:], [
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]",
            '+"new"="yes"', '-"w"=dword:00000001', '+"w"=dword:00000005',
            "; in group/canary",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]",
            '-"new"="yes"', '-"w"=dword:00000005'])
        self.assertNotIn('"w"', self.ok("export", "--scope", "group/canary"))
        # It is in the canary group's history too, which it changed.
        self.assertEqual([row[0] for row in self.history("--scope", "group/canary")],
                         [promoted, trial])
        self.assertEqual([row[0] for row in self.history("--scope", "group/canary", "App", "w")],
                         [promoted, trial])
        for args, reason in [(("promote", trial, "--to", "group/canary"), "already"),
                             (("promote", promoted, "--to", "all"), "already")]:
            with self.subTest(args):
                status, _, err = self.fleet(*args)
                self.assertEqual(status, 3, err)
                self.assertIn(reason, err)
        self.assertEqual(self.fleet("promote", trial)[0], 2)

    def test_a_promotion_moves_the_canaries_back_to_the_wider_scope(self):
        """After promote ID --to all, a later change in all
        reaches the canaries too; rolling the promotion back restores both
        scopes."""
        self.ok("members", "set", "canary1", "canary")
        self.ok("set-dword", "App", "w", "1")
        trial, _ = self.write("import", "--scope", "group/canary", self.reg_file(
            '[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\n"w"=dword:5\n"new"="yes"\n'))
        canary, other = Machine(self, "canary1"), Machine(self, "other")
        for machine in (canary, other):
            machine.start()
        canary.wait_number("App", "w", 5)
        other.wait_number("App", "w", 1)
        promoted, _ = self.write("promote", trial, "--to", "all")
        other.wait_number("App", "w", 5)
        self.write("set-dword", "App", "w", "9")
        other.wait_number("App", "w", 9)
        canary.wait_number("App", "w", 9)
        self.assertEqual(canary.text("App", "new"), "yes")
        # The promotion rolled back (after the later change): both scopes
        # hold what they held before it.
        self.write("set-dword", "App", "w", "5")
        self.write("rollback", promoted)
        other.wait_number("App", "w", 1)
        self.assertIsNone(other.text("App", "new"))
        canary_scope = self.ok("export", "--scope", "group/canary")
        self.assertIn('"w"=dword:00000005', canary_scope)
        self.assertIn('"new"="yes"', canary_scope)
        canary.wait_number("App", "w", 5)
        self.assertEqual(canary.text("App", "new"), "yes")
        # --keep copies, leaving the value in the canary group.
        kept, _ = self.write("set-dword", "--scope", "group/canary", "App", "k", "1")
        self.write("promote", "--keep", kept, "--to", "all")
        self.assertIn('"k"=dword:00000001', self.ok("export", "--scope", "group/canary"))
        self.assertIn('"k"=dword:00000001', self.ok("export"))
        # A value changed in the canary group since is someone's later work:
        # it stays there, and is named.
        tried, _ = self.write("set-dword", "--scope", "group/canary", "App", "m", "1")
        self.write("set-dword", "--scope", "group/canary", "App", "m", "2")
        status, out, err = self.fleet("promote", tried, "--to", "all")
        self.assertEqual(status, 0, err)
        self.assertIn(f"left m in App (group/canary): it was changed since {tried}", err)
        self.assertIn('"m"=dword:00000002', self.ok("export", "--scope", "group/canary"))
        self.assertIn('"m"=dword:00000001', self.ok("export"))

    def test_expect_refuses_a_write_over_an_unseen_change(self):
        self.assertEqual(self.fleet("set-dword", "--expect", "none", "--scope", "group/g",
                                    "App", "n", "1")[0], 0)
        seen = self.history("--scope", "group/g")[0][0]
        unseen, _ = self.write("set-dword", "--scope", "group/g", "App", "n", "2")
        status, out, err = self.fleet("set-dword", "--scope", "group/g", "--expect", seen,
                                      "App", "n", "3")
        self.assertEqual((status, out), (3, ""), err)
        self.assertIn(f"group/g changed since change set {seen}: its newest is {unseen} by ", err)
        self.write("set-dword", "--scope", "group/g", "--expect", unseen, "App", "n", "3")
        # Another scope's changes are not this one's.
        self.write("set-dword", "App", "n", "4")
        self.assertEqual(self.fleet("set-dword", "--scope", "group/g", "--expect", "none",
                                    "App", "n", "5")[0], 3)

    def test_a_write_whose_answer_was_lost_is_made_once(self):
        values = "".join(f'"v{i}"=dword:{i:x}\n' for i in range(1500))
        big = self.reg_file("[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Big]\n" + values)
        port = int(self.cluster.endpoint(0).rsplit(":", 1)[1])
        # The answer later than the write's time-out: asked again, the write
        # is found made (short hold), or the command says it does not know
        # and names its id (long hold), and the same command with that id
        # finds it made.
        for hold, first_status in [(1.5, 0), (6, 4)]:
            with self.subTest(hold=hold):
                self.cluster.etcdctl("del", "--prefix", self.prefix)
                relay = AnswerHolder(port, 50_000, hold)
                self.addCleanup(relay.close)
                through = f"http://127.0.0.1:{relay.port}"
                status, out, err = self.fleet("--timeout", "1", "import", big, endpoints=through)
                self.assertEqual(status, first_status, err)
                change_set = re.search(rf"change set ({ID})", err).group(1)
                if first_status == 0:
                    self.assertEqual(out, change_set + "\n")
                    self.assertIn("was made already", err)
                else:
                    self.assertEqual(out, "")
                    self.assertIn(f"--id {change_set}", err)
                    wait_for(lambda: time.monotonic() > relay.held_until, 30, "the hold to end")
                    status, out, err = self.fleet("import", "--id", change_set, big)
                    self.assertEqual((status, out), (0, change_set + "\n"), err)
                    self.assertIn("was made already", err)
                    # The same id for another command is refused.
                    status, _, err = self.fleet("set-dword", "--id", change_set, "Big", "x", "1")
                    self.assertEqual(status, 3, err)
                    self.assertIn("is another change", err)
                # Made once: one change set, each value put once.
                self.assertEqual([row[0] for row in self.history("Big", "v7")], [change_set])
                shown = self.cluster.etcdctl("get", self.prefix + "values/all/big/v7",
                                             "-w", "json").stdout
                self.assertEqual(json.loads(shown)["kvs"][0]["version"], 1)


class RequestLimits(AgentTest):
    """A cluster that takes small requests: a change set larger than etcd
    takes is told apart by its code, whichever of etcd and gRPC refuses it."""
    etcd_args = ("--max-request-bytes", "65536")

    def test_a_change_set_larger_than_a_request_is_refused_whole(self):
        # etcd refuses past 64 KiB itself; gRPC refuses past 64 KiB + 512 KiB
        # before etcd sees it, with a message of its own.
        for size, who in [(20_000, "etcd"), (200_000, "gRPC")]:
            with self.subTest(who):
                data = ",".join("%02x" % (i % 256) for i in range(size))
                big = self.reg_file("[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Big]\n"
                                    f'"v"=hex:{data}\n')
                status, out, err = self.fleet("import", big)
                self.assertEqual((status, out), (3, ""), err)
                self.assertIn("is larger than etcd takes in one request", err)
                self.assertNotIn('"v"', self.fleet("export")[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
