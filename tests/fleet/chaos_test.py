#!/usr/bin/env python3
"""The fleet under chaos, for a bounded time, against a real three-member
etcd cluster on 127.0.0.1 and real agents with hives of their own: members
killed (SIGKILL, then started again) and paused (SIGSTOP, then SIGCONT),
sometimes two at once; agents killed and started again; compactions; and
several administrators at once, each a stream of morvix-fleet processes
(set-dword, set-string, remove, import, members set, rollback, promote).

When the chaos stops, every member and agent runs again and the test waits
(bounded retries, no timing assertions) for the agents to settle. Then:

1. every agent's hive holds exactly the values that etcd gives its machine:
   for each value, its host's scope over its groups in the order of its
   member record over all;
2. every change set's record says, for each key it changed, what that key
   held at the revision just before the change set's own write ("before")
   and at that write ("after"), as etcd itself answers reading at those
   revisions. Compactions come only in the first half of the chaos, and
   only the change sets made after the last compaction are checked (what
   came before it can no longer be read back); the test asserts that there
   are some;
3. every command that printed a change set id and ended 0 made exactly one
   change set (morvix-fleet history lists it once, under its own comment),
   a command that ended otherwise made none, and a command whose outcome was
   unknown (4), given again with the id it named until it is known, made
   one at most. Some commands are given with an id of the administrator's
   (--id) and killed (SIGKILL) at a random moment of their flight, before,
   while or after etcd takes the write, then given again with that id
   until the outcome is known: one that ends 0 naming a change set made
   exactly that one, under the id it was given, and any other made one at
   most (the killed process's write may land after the command given again
   looked for it);
4. no agent applied a revision twice.

The run is chosen by a seed, printed first and with every failure:
MORVIX_CHAOS_SEED replays one (the choices are the same; the timing of a
loaded machine is not). MORVIX_CHAOS_SECONDS sets how long the chaos lasts
(60 unless given).

The programs to run are given by the environment, as for agent_test.py."""

import base64
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_test import AgentTest, Machine  # noqa: E402
from etcd_cluster import wait_for  # noqa: E402
from fleet_program import FLEET, parse_record  # noqa: E402

SEED = int(os.environ.get("MORVIX_CHAOS_SEED") or random.SystemRandom().randrange(1 << 32))
CHAOS_SECONDS = float(os.environ.get("MORVIX_CHAOS_SECONDS") or 60)
SETTLE_SECONDS = 180  # at most, for the cluster and then every agent

HOSTS = ["h0", "h1", "h2"]
GROUPS = ["g1", "g2", "g3"]
SCOPES = ["all", "group/g1", "group/g2", "group/g3"] + [f"host/{h}" for h in HOSTS]
KEYS = ["App", "App\\Window", "Tools"]
NAMES = ["a", "b", "c", "d"]
ROOT = "HKEY_LOCAL_MACHINE\\Software\\Quillmar"
ID = re.compile(rb"\b(\d{8}-\d{6}-[0-9a-f]{6})\b")


def replay():
    return f"(seed {SEED}: MORVIX_CHAOS_SEED={SEED} replays it)"


def setting_of(text):
    """(folded key path below Software\\Quillmar, folded name, data as the
    registry file writes it) of a setting's two REGEDIT4 lines."""
    header, line = text.decode().replace("\r\n", "\n").strip("\n").split("\n")
    found = re.fullmatch(r'("(?:[^"\\]|\\.)*"|@)=(.*)', line)
    assert header.startswith("[" + ROOT) and found, text
    return header[len(ROOT) + 1:-1].lstrip("\\").lower(), found.group(1).lower(), found.group(2)


def hive_values(exported):
    """{(folded key path, folded name): data} of `morvix export`'s file;
    keys left without values are no values."""
    values, key = {}, None
    for line in exported.replace("\r\n", "\n").split("\n"):
        if line.startswith("["):
            assert line.startswith("[" + ROOT) and line.endswith("]"), line
            key = line[len(ROOT) + 1:-1].lstrip("\\").lower()
            continue
        found = re.fullmatch(r'("(?:[^"\\]|\\.)*"|@)=(.*)', line)
        if found:
            values[(key, found.group(1).lower())] = found.group(2)
    return values


class Command:
    """One administrator's command: what was given, how it ended."""

    def __init__(self, args, tag):
        self.args = args
        self.tag = tag  # its comment, which no other command has
        self.status = None
        self.id = None  # the change set it printed
        self.unknown = False  # it ended 4 at least once
        self.killed = False  # given with an id of its own, killed in flight
        self.said = []

    def __repr__(self):
        return f"{self.tag}: {' '.join(self.args)} -> {self.status} {self.id} {self.said[-1:]}"


class Chaos(AgentTest):
    def gateway(self, path, body):
        """etcd's JSON gateway, at whichever member answers."""
        failures = []
        for i in range(self.cluster.size):
            request = urllib.request.Request(self.cluster.endpoint(i) + path,
                                             data=json.dumps(body).encode(), method="POST")
            try:
                with urllib.request.urlopen(request, timeout=30) as answer:
                    return json.loads(answer.read())
            except urllib.error.HTTPError as error:
                failures.append(f"{self.cluster.endpoint(i)}: {error}: {error.read()!r}")
            except OSError as error:
                failures.append(f"{self.cluster.endpoint(i)}: {error}")
        self.fail(f"no member answered {path}: {failures} {replay()}")

    def read(self, key, revision=0, prefix=False):
        """[(key, value, mod revision)] of `key` (every key it begins,
        when `prefix`) at `revision` (0: now), and the revision read."""
        b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
        body = {"key": b64(key), "revision": str(revision)}
        if prefix:
            end = bytearray(key)
            end[-1] += 1
            body["range_end"] = b64(bytes(end))
        answer = self.gateway("/v3/kv/range", body)
        return ([(base64.b64decode(kv["key"]), base64.b64decode(kv.get("value", "")),
                  int(kv["mod_revision"])) for kv in answer.get("kvs", [])],
                int(answer["header"]["revision"]))

    # The administrators.

    def give(self, command, extra=()):
        try:
            result = subprocess.run([FLEET, "--endpoints", self.cluster.endpoints, "--prefix",
                                     self.prefix] + command.args + list(extra) +
                                    ["--comment", command.tag],
                                    capture_output=True, timeout=300)
        except subprocess.TimeoutExpired:
            command.status = "hung"
            return
        command.status = result.returncode
        command.said.append(result.stderr.decode(errors="replace").strip())
        if result.returncode == 0 and result.stdout.strip():
            command.id = result.stdout.decode().strip()
        elif result.returncode == 0:
            command.id = None  # nothing to change: no change set, under any id
        elif result.returncode == 4:
            command.unknown = True
            named = ID.findall(result.stderr)
            command.id = named[-1].decode() if named else command.id

    def settle_unknown(self, command, deadline_seconds):
        """A command that ended 4, given again with the id it named until
        its outcome is known."""
        deadline = time.monotonic() + deadline_seconds
        while command.status == 4 and command.id and time.monotonic() < deadline:
            time.sleep(1)
            self.give(command, ["--id", command.id])

    def give_killed(self, command, rng):
        """The command with an id of the administrator's, killed at a
        random moment of its flight, then given again with the same id
        until its outcome is known: the id names the change set whether
        the killed process made it or not."""
        given = time.strftime("%Y%m%d-%H%M%S", time.gmtime()) + f"-{rng.getrandbits(24):06x}"
        process = subprocess.Popen([FLEET, "--endpoints", self.cluster.endpoints, "--prefix",
                                    self.prefix] + command.args +
                                   ["--id", given, "--comment", command.tag],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.15))
        process.kill()
        process.wait()
        command.killed = True
        command.given_id = given
        command.id = given
        command.status = 4  # not known until given again
        self.settle_unknown(command, 20)

    def reg_file(self, rng):
        lines = []
        for key in rng.sample(KEYS, rng.randint(1, 2)):
            if rng.random() < 0.1:
                lines.append(f"[-{ROOT}\\{key}]")  # the key and its values removed
            lines.append(f"[{ROOT}\\{key}]")
            for name in rng.sample(NAMES, rng.randint(1, 3)):
                lines.append(f'"{name}"=-' if rng.random() < 0.2 else
                             f'"{name}"=dword:{rng.randrange(1000):08x}')
        handle, name = tempfile.mkstemp(suffix=".reg")
        with os.fdopen(handle, "w", newline="") as f:
            f.write("REGEDIT4\r\n\r\n" + "\r\n".join(lines) + "\r\n")
        self.addCleanup(os.unlink, name)
        return name

    def next_command(self, rng, tag):
        scope = ["--scope", rng.choice(SCOPES)]
        key, name = rng.choice(KEYS), rng.choice(NAMES)
        with self.lock:
            made = [c for c in self.commands if c.status == 0 and c.id]
        kind = rng.choices(["set-dword", "set-string", "remove", "remove-key", "import",
                            "members", "rollback", "promote"],
                           [30, 10, 12, 2, 12, 8, 14, 8])[0]
        if kind == "set-dword":
            args = ["set-dword"] + scope + [key, name, str(rng.randrange(1000))]
        elif kind == "set-string":
            args = ["set-string"] + scope + [key, name, f"s{rng.randrange(1000)}"]
        elif kind == "remove":
            args = ["remove"] + scope + [key, name]
        elif kind == "remove-key":
            args = ["remove"] + scope + [key]
        elif kind == "import":
            args = ["import"] + scope + [self.reg_file(rng)]
        elif kind == "members":
            args = ["members", "set", rng.choice(HOSTS)] + rng.sample(GROUPS, rng.randint(0, 3))
        elif kind == "rollback" and made:
            how = rng.choices([[], ["--keep-later"], ["--force"]], [3, 2, 1])[0]
            args = ["rollback"] + how + [rng.choice(made[-20:]).id]
        elif kind == "promote" and made:
            keep = ["--keep"] if rng.random() < 0.3 else []
            args = ["promote"] + keep + [rng.choice(made[-20:]).id, "--to",
                                         rng.choice(["all", "group/g1", "group/g2"])]
        else:
            args = ["set-dword", key, name, str(rng.randrange(1000))]
        # Some with a short time-out: answers lost to a paused member, and
        # commands given again with --id, come more often.
        return Command((["--timeout", "1"] if rng.random() < 0.25 else []) + args, tag)

    def administrator(self, number, end):
        rng = random.Random(f"{SEED}-administrator-{number}")
        n = 0
        while time.monotonic() < end:
            n += 1
            command = self.next_command(rng, f"chaos-{number}-{n}")
            with self.lock:
                self.commands.append(command)
            if rng.random() < 0.1:
                self.give_killed(command, rng)
            else:
                self.give(command)
                self.settle_unknown(command, 20)
            time.sleep(rng.uniform(0, 0.3))

    # What breaks.

    def member_failures(self, end):
        rng = random.Random(f"{SEED}-members")
        cluster = self.cluster
        while time.monotonic() < end:
            time.sleep(rng.uniform(0.5, 3))
            first, second = rng.sample(range(cluster.size), 2)
            action = rng.choices(["kill", "pause", "two"], [4, 4, 1])[0]
            self.events.append(f"{time.monotonic() - self.began:6.1f} s: {action} m{first}" +
                               (f" and m{second}" if action == "two" else ""))
            if action in ("kill", "two"):
                cluster.kill(first)
            if action in ("pause", "two"):
                cluster.pause(first if action == "pause" else second)
            time.sleep(rng.uniform(0.5, 4) if action != "two" else rng.uniform(0.5, 2))
            if action in ("kill", "two"):
                cluster.start(first)
            if action in ("pause", "two"):
                cluster.resume(first if action == "pause" else second)

    def agent_failures(self, end):
        rng = random.Random(f"{SEED}-agents")
        while time.monotonic() < end:
            time.sleep(rng.uniform(1, 4))
            machine = rng.choice(self.machines)
            self.events.append(f"{time.monotonic() - self.began:6.1f} s: agent {machine.host} "
                               "killed")
            machine.stop()  # SIGKILL
            time.sleep(rng.uniform(0, 2))
            machine.start()

    def compactions(self, end):
        """Compactions, in the first half of the chaos only."""
        rng = random.Random(f"{SEED}-compactions")
        stop = self.began + (end - self.began) / 2
        while True:
            time.sleep(rng.uniform(2, 8))
            if time.monotonic() >= stop:
                return
            result = self.cluster.etcdctl("get", "x", "-w", "json", check=False)
            if result.returncode != 0:
                continue
            revision = json.loads(result.stdout)["header"]["revision"]
            # Counted before it is asked: a compaction whose answer is lost
            # may have been made.
            self.compacted = max(self.compacted, revision)
            self.events.append(f"{time.monotonic() - self.began:6.1f} s: compaction at "
                               f"{revision}")
            self.cluster.etcdctl("compact", str(revision), check=False)

    def test_chaos(self):
        print(f"\nchaos: {CHAOS_SECONDS:.0f} s {replay()}", file=sys.stderr)
        self.lock = threading.Lock()
        self.commands = []
        self.events = []
        self.compacted = 0
        failures = []
        self.ok("members", "set", "h0", "g1", "--comment", "chaos-setup-1")
        self.ok("members", "set", "h1", "g2", "g1", "--comment", "chaos-setup-2")
        self.machines = [Machine(self, host) for host in HOSTS]
        for machine in self.machines:
            machine.start()

        self.began = time.monotonic()
        end = self.began + CHAOS_SECONDS

        def guarded(work, *args):
            def body():
                try:
                    work(*args)
                except BaseException as error:  # noqa: B902 (told below)
                    failures.append(f"{work.__name__}: {error!r}")
            thread = threading.Thread(target=body, daemon=True)
            thread.start()
            return thread

        threads = ([guarded(self.administrator, n, end) for n in range(3)] +
                   [guarded(self.agent_failures, end), guarded(self.compactions, end)])
        # The members fail and start again from this thread: a member dies
        # with the thread that started it (die_with_the_test).
        try:
            self.member_failures(end)
        except BaseException as error:  # noqa: B902 (told below)
            failures.append(f"member_failures: {error!r}")
        for thread in threads:
            thread.join(timeout=CHAOS_SECONDS + 600)
        self.assertEqual(failures, [], replay())
        self.assertFalse(any(thread.is_alive() for thread in threads), replay())

        # Everything back, and allowed to settle.
        for i in range(self.cluster.size):
            process = self.cluster.processes[i]
            if process.poll() is not None:
                self.cluster.start(i)
            else:
                self.cluster.resume(i)
        try:
            self.cluster.wait_healthy(deadline_seconds=SETTLE_SECONDS)
        except TimeoutError as error:
            self.fail(f"{error}\n{self.summary()}\n{self.member_logs()}")
        for machine in self.machines:
            if machine.agent is None or machine.agent.poll() is not None:
                machine.stop()
                machine.start()
        for command in self.commands:
            self.settle_unknown(command, 60)
        summary = self.summary()
        print(summary, file=sys.stderr)

        self.check_hives(summary)
        with self.subTest("records"):
            self.check_records(summary)
        with self.subTest("history"):
            self.check_history(summary)
        for machine in self.machines:
            with self.subTest(no_revision_twice=machine.host):
                self.assert_no_revision_twice(machine)

    def summary(self):
        statuses = {}
        for command in self.commands:
            key = f"{command.args[2 if command.args[0] == '--timeout' else 0]} {command.status}"
            if command.unknown:
                key += " (4 first)"
            if command.killed:
                key += " (killed first)"
            statuses[key] = statuses.get(key, 0) + 1
        killed = [c for c in self.commands if c.killed]
        found = sum(1 for c in killed if any("was made already" in said for said in c.said))
        return (f"{len(self.commands)} commands {replay()}: " +
                ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())) +
                f"\nkilled in flight and given again with their --id: {len(killed)}, "
                f"of which {found} found made by the killed process" +
                "\nrefused:\n  " + "\n  ".join(
                    f"{c.tag}: {c.said[-1][:200]}" for c in self.commands if c.status == 3) +
                "\nevents:\n  " + "\n  ".join(self.events))

    def member_logs(self):
        shown = []
        for i, name in enumerate(self.cluster.names):
            with open(os.path.join(self.cluster.work, f"{name}.log"), "rb") as f:
                log = f.read().decode(errors="replace")
            state = self.cluster.processes[i].poll()
            shown.append(f"{name} ({'running' if state is None else f'ended {state}'}):\n"
                         f"{log[-3000:]}")
        return "\n".join(shown)

    # The checks.

    def expected_view(self, host):
        """{(folded key path, folded name): data} that etcd gives `host` now."""
        prefix = self.prefix.encode()
        record, _ = self.read(prefix + b"members/" + host.encode())
        groups = ([g.decode() for g in parse_record(record[0][1]).get("group", [])]
                  if record else [])
        order = [f"host/{host}"] + [f"group/{g}" for g in groups] + ["all"]
        settings, revision = self.read(prefix + b"values/", prefix=True)
        view = {}
        for key, value, _ in settings:
            rest = key[len(prefix) + len(b"values/"):].decode()
            scope = "all" if rest.startswith("all/") else "/".join(rest.split("/")[:2])
            if scope not in order:
                continue
            folded_key, name, data = setting_of(value)
            rank = order.index(scope)
            if (folded_key, name) not in view or rank < view[(folded_key, name)][0]:
                view[(folded_key, name)] = (rank, data)
        return {place: data for place, (_, data) in view.items()}, revision

    def check_hives(self, summary):
        for machine in self.machines:
            with self.subTest(hive=machine.host):
                expected, revision = self.expected_view(machine.host)
                holds = {}

                def settled():
                    status, out, err = machine.morvix("export")
                    holds.clear()
                    holds.update(hive_values(out) if status == 0 else {"export": err})
                    return holds == expected
                try:
                    wait_for(settled, SETTLE_SECONDS, f"{machine.host} to settle")
                except TimeoutError:
                    missing = {k: v for k, v in expected.items() if holds.get(k) != v}
                    extra = {k: v for k, v in holds.items() if k not in expected}
                    self.fail(f"{machine.host}'s hive is not what etcd gives it at revision "
                              f"{revision}: wrong or missing {missing}, not given {extra}\n"
                              f"{summary}\nagent: {machine.agent_log()[-4000:]}")
                self.assertGreater(len(expected), 0, replay())

    def check_records(self, summary):
        prefix = self.prefix.encode()
        records, _ = self.read(prefix + b"changes/", prefix=True)
        checked, wrong = 0, []
        for key, text, revision in records:
            if revision - 1 < self.compacted:
                continue  # compacted away
            checked += 1
            for change in parse_record(text).get("change", []):
                changed = change["key"][0]
                for field, at in [("before", revision - 1), ("after", revision)]:
                    held, _ = self.read(changed, at)
                    recorded = change.get(field, [None])[0]
                    if (held[0][1] if held else None) != recorded:
                        wrong.append(f"{key.decode()} (revision {revision}): {field} of "
                                     f"{changed.decode()} is {recorded!r}; etcd held "
                                     f"{held[0][1] if held else None!r} at revision {at}")
        self.assertEqual(wrong, [], f"\n{summary}")
        self.assertGreater(checked, 0, f"no change set made after the last compaction "
                                       f"(at {self.compacted}) to check\n{summary}")
        print(f"chaos: {checked} of {len(records)} change sets checked against etcd's "
              f"revisions (the rest made before the last compaction, at {self.compacted})",
              file=sys.stderr)

    def check_history(self, summary):
        status, out, err = self.fleet("history")
        self.assertEqual(status, 0, err)
        listed = {}
        for line in out.splitlines()[1:]:
            found = re.match(r"(\S+)  .*# (chaos-\S+)$", line)
            self.assertIsNotNone(found, line)
            listed.setdefault(found.group(2), []).append(found.group(1))
        wrong = []
        killed = [c for c in self.commands if c.killed]
        self.assertGreater(len(killed), 0, f"no command was killed in flight\n{summary}")
        for command in killed:
            # Given again with its id: the change set it names is that one.
            if command.status == 0 and command.id and command.id != command.given_id:
                wrong.append(f"{command}: made {command.id}, not {command.given_id}")
        for command in self.commands:
            # Each ending is one the program names for what chaos does:
            # done, not there, refused or unreachable, unknown.
            if command.status not in (0, 1, 3, 4):
                wrong.append(f"{command}: ended {command.status}")
            ids = listed.get(command.tag, [])
            if command.status == 0 and command.id:
                if ids != [command.id]:
                    wrong.append(f"{command}: made {ids}")
            elif command.status == 4 or command.status == "hung" or command.killed:
                # A killed process's write may still land after the command
                # given again looked for its id and ended otherwise: it made
                # one at most.
                if len(ids) > 1:
                    wrong.append(f"{command}: made {ids}")
            elif ids:
                wrong.append(f"{command}: made {ids}")
        self.assertEqual(wrong, [], f"\n{summary}")
        self.assertTrue(any(c.status == 0 and c.id for c in self.commands), summary)


if __name__ == "__main__":
    unittest.main(verbosity=2)
