#!/usr/bin/env python3
"""The agent never waits on etcd inside a local transaction: while etcd
answers nothing (every member paused with SIGSTOP, for 10 s), a program's
write to a value the fleet does not manage goes through, even when the
silence begins at the worst moment of the agent's work: in the middle of a
whole sync's pages, and between a removal's arrival and the read of the
value it falls back to. An interposer between the agent and the members
pauses them at that exact moment (interposer.py).

The time each local write took is printed, as a measurement; the test
asserts that every one succeeded (before, the first waited 5 s for the
writer lock the agent held, and failed)."""

import os
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_test import AgentTest, Machine  # noqa: E402
from etcd_cluster import wait_for  # noqa: E402
from interposer import Interposer  # noqa: E402

SILENCE_SECONDS = 10


class SilentEtcd(AgentTest):
    def interposed(self, machine):
        proxy = Interposer(self.cluster.client_ports)
        self.addCleanup(proxy.close)
        machine.endpoints = proxy.endpoints
        return proxy

    def key_of(self, fragment):
        """The etcd key below this test's prefix that ends in `fragment`."""
        out = self.cluster.etcdctl("get", "--prefix", self.prefix + "values/",
                                   "--keys-only").stdout.decode()
        keys = [k for k in out.split() if k.endswith(fragment)]
        self.assertEqual(len(keys), 1, out)
        return keys[0]

    def pause_all(self):
        for i in range(self.cluster.size):
            self.cluster.pause(i)

    def resume_all(self):
        for i in range(self.cluster.size):
            self.cluster.resume(i)

    def write_locally_while_silent(self, machine, proxy, what):
        """Once the agent waits for etcd, local writes until the silence
        has lasted SILENCE_SECONDS: each must succeed."""
        try:
            self.assertTrue(proxy.tripped.wait(60), "the interposer never saw its moment")
            began = time.monotonic()
            # The agent holds what it has and must ask for the rest, which
            # nothing answers: it waits on etcd from here on. Its request is
            # usually seen passing; one sent on a new connection is not, as
            # the connection waits for the paused member's handshake first.
            if not proxy.seen.wait(30):
                print(f"\n{what}: the agent's next request did not pass the interposer "
                      "(a new connection to a paused member)", file=sys.stderr)
            took = []
            n = 0
            while time.monotonic() - began < SILENCE_SECONDS:
                n += 1
                start = time.monotonic()
                status, _, err = machine.morvix("set-dword", "Own", "n", str(n))
                took.append(time.monotonic() - start)
                self.assertEqual(status, 0, f"local write {n} during the silence: {err}")
                time.sleep(0.25)
            self.assertEqual(machine.number("Own", "n"), n)
        finally:
            self.resume_all()
        print(f"\n{what}: {len(took)} local writes while etcd was silent: "
              f"median {statistics.median(took) * 1000:.1f} ms, "
              f"max {max(took) * 1000:.1f} ms (each a morvix process)", file=sys.stderr)

    def test_silence_between_a_removal_and_the_value_it_falls_back_to(self):
        machine = Machine(self, "m1")
        proxy = self.interposed(machine)
        self.ok("set-dword", "App", "Silentmark", "1")
        self.ok("set-dword", "--scope", "host/m1", "App", "Silentmark", "5")
        machine.start()
        machine.wait_number("App", "Silentmark", 5)
        host_key = self.key_of("/host/m1/app/silentmark")
        all_key = self.key_of("/all/app/silentmark")
        # The removal reaches the agent with every member paused; the agent
        # then reads what `all` gives, which nothing answers.
        proxy.arm(host_key.encode(), self.pause_all, all_key.encode())
        # The administrator's own answer may come only after the silence.
        remover = subprocess.Popen(
            [os.environ["MORVIX_FLEET"], "--endpoints", self.cluster.endpoints, "--prefix",
             self.prefix, "--timeout", "120", "remove", "--scope", "host/m1", "App", "Silentmark"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self.write_locally_while_silent(machine, proxy, "a removal's fallback")
        finally:
            _, err = remover.communicate(timeout=180)
        self.assertEqual(remover.returncode, 0, err)
        machine.wait_number("App", "Silentmark", 1, deadline_seconds=90)

    def test_silence_between_the_pages_of_a_whole_sync(self):
        lines = "".join(f'"v{i:04d}"=dword:{i:08x}\n' for i in range(2500))
        handle, name = tempfile.mkstemp(suffix=".reg")
        with os.fdopen(handle, "w", newline="") as f:
            f.write("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\r\n" +
                    lines.replace("\n", "\r\n"))
        self.addCleanup(os.unlink, name)
        self.ok("import", name)
        machine = Machine(self, "m1")
        proxy = self.interposed(machine)
        # The first page (1,000 settings) reaches the agent with every
        # member paused; the agent then asks for the second.
        first_page = self.key_of("/all/app/v0500")
        last_of_first = self.key_of("/all/app/v0999")
        proxy.arm(first_page.encode(), self.pause_all, last_of_first.encode() + b"\0")
        machine.start()
        self.write_locally_while_silent(machine, proxy, "a whole sync's pages")
        machine.wait_number("App", "v2499", 2499, deadline_seconds=90)
        self.assertIn("synced 2500 settings", machine.agent_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
