#!/usr/bin/env python3
"""The agent as systemd runs it: the notifications of a Type=notify service
(READY=1 once the hive is in step with etcd, WATCHDOG=1 while its loop
comes round, STOPPING=1 on SIGTERM) read from a socket of the test's as
NOTIFY_SOCKET; the metrics file node exporter's textfile collector reads;
and the exit status of a configuration error, which the unit does not
restart."""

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
from fleet_program import FLEET  # noqa: E402


class NotifySocket:
    """A datagram socket standing in for systemd's: every message kept.
    `abstract`: bound to a name in the abstract namespace, given to the
    agent as "@name" (as systemd does in a container), not a file."""

    def __init__(self, directory, abstract=False):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = f"morvix-notify-{os.getpid()}-{os.path.basename(directory)}"
            self.socket.bind("\0" + name)
            self.path = "@" + name
        else:
            self.path = os.path.join(directory, "notify")
            self.socket.bind(self.path)
        self.socket.settimeout(0.2)
        self.messages = []
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.closed:
            try:
                self.messages.append(self.socket.recv(4096).decode())
            except socket.timeout:
                continue
            except OSError:
                return

    def count(self, field):
        return sum(1 for m in list(self.messages) if field in m.split("\n"))

    def close(self):
        self.closed = True
        self.thread.join()
        self.socket.close()


def metrics_of(path):
    """{name: value} of a Prometheus text file, labels left out."""
    values = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, value = line.rsplit(" ", 1)
            values[name.split("{")[0]] = float(value)
    return values


class Service(AgentTest):
    def test_ready_watchdog_metrics_and_a_clean_stop(self):
        self.ok("set-dword", "App", "Width", "7")
        machine = Machine(self, "m1")
        notify = NotifySocket(machine.directory)
        self.addCleanup(notify.close)
        metrics = os.path.join(machine.directory, "morvix-fleet.prom")
        env = dict(machine.env, NOTIFY_SOCKET=notify.path, WATCHDOG_USEC="3000000")
        with open(machine.log, "ab") as log:
            machine.agent = subprocess.Popen(machine.agent_command("--metrics-file", metrics),
                                             env=env, stdout=log, stderr=log)
        wait_for(lambda: notify.count("READY=1") == 1, 30, "READY=1")
        # Ready means synced: the value is there when systemd is told.
        self.assertEqual(machine.number("App", "Width"), 7)
        # Fed while nothing happens: the loop comes round (a third of the
        # watchdog's period), etcd asked how far the watch has come.
        wait_for(lambda: notify.count("WATCHDOG=1") >= 3, 30, "the watchdog to be fed")
        self.assertEqual(notify.count("READY=1"), 1)

        self.ok("set-dword", "App", "Width", "8")
        machine.wait_number("App", "Width", 8)
        revision = self.revision_now()
        wait_for(lambda: os.path.exists(metrics) and
                 metrics_of(metrics).get("morvix_fleet_revision", 0) >= revision, 30,
                 "the metrics to show the revision")
        values = metrics_of(metrics)
        self.assertEqual(values["morvix_fleet_etcd_up"], 1)
        self.assertEqual(values["morvix_fleet_skipped_settings"], 0)
        self.assertEqual(values["morvix_fleet_drift_values"], 0)
        self.assertGreater(values["morvix_fleet_last_apply_timestamp_seconds"], time.time() - 120)
        self.assertLess(values["morvix_fleet_lag_seconds"], 60)
        with open(metrics) as f:
            text = f.read()
        self.assertIn('morvix_fleet_revision{host="m1"} ', text)
        self.assertIn("# TYPE morvix_fleet_lag_seconds gauge", text)
        self.assertEqual(os.stat(metrics).st_mode & 0o777, 0o644)
        self.assertFalse(os.path.exists(metrics + ".tmp"))

        machine.agent.send_signal(signal.SIGTERM)
        self.assertEqual(machine.agent.wait(timeout=20), 0, machine.agent_log())
        machine.agent = None
        wait_for(lambda: notify.count("STOPPING=1") == 1, 10, "STOPPING=1")
        log = machine.agent_log()
        self.assertRegex(log, r"started for host m1, prefix /\S+/, endpoints http://127\.0\.0\.1")
        self.assertRegex(log, r"stopped; the hive holds revision \d+")

    def test_notify_socket_forms_and_whose_watchdog_it_is(self):
        # (socket in the abstract namespace, WATCHDOG_PID, fed)
        cases = [
            ("an abstract socket", True, None, True),
            ("a watchdog of the agent's own process id", False, "self", True),
            ("a watchdog of another process", False, str(os.getpid()), False),
        ]
        self.ok("set-dword", "App", "Width", "7")
        for number, (what, abstract, watchdog_pid, fed) in enumerate(cases):
            with self.subTest(what):
                machine = Machine(self, f"n{number}")
                notify = NotifySocket(machine.directory, abstract=abstract)
                self.addCleanup(notify.close)
                env = dict(machine.env, NOTIFY_SOCKET=notify.path, WATCHDOG_USEC="1500000")
                command = machine.agent_command()
                if watchdog_pid == "self":
                    # The process id the agent will have: exec'd by a shell
                    # that names its own.
                    command = ["sh", "-c", 'WATCHDOG_PID=$$ exec "$@"', "sh"] + command
                elif watchdog_pid is not None:
                    env["WATCHDOG_PID"] = watchdog_pid
                with open(machine.log, "ab") as log:
                    machine.agent = subprocess.Popen(command, env=env, stdout=log, stderr=log)
                wait_for(lambda: notify.count("READY=1") == 1, 30, "READY=1")
                self.assertEqual(machine.number("App", "Width"), 7)
                if fed:
                    wait_for(lambda: notify.count("WATCHDOG=1") >= 2, 30, "the watchdog")
                else:
                    # Fed every 0.5 s if it were the agent's: 3 s of none.
                    time.sleep(3)
                    self.assertEqual(notify.count("WATCHDOG=1"), 0, notify.messages)
                machine.agent.send_signal(signal.SIGTERM)
                self.assertEqual(machine.agent.wait(timeout=20), 0, machine.agent_log())
                machine.agent = None
                wait_for(lambda: notify.count("STOPPING=1") == 1, 10, "STOPPING=1")

    def test_configuration_errors_exit_2_which_the_unit_does_not_restart(self):
        machine = Machine(self, "m1")
        config = os.path.join(machine.directory, "fleet.conf")
        key = os.path.join(machine.directory, "agent.key")
        with open(key, "w") as f:
            f.write("not a key\n")

        def write_config(text, mode=0o600):
            with open(config, "w") as f:
                f.write(text)
            os.chmod(config, mode)

        cases = [
            ("a configuration others may read", "endpoints = http://127.0.0.1:1\n", 0o644,
             "only its owner may read or change it"),
            ("a line that is no setting", "endpoint = http://127.0.0.1:1\n", 0o600,
             "not a setting"),
            ("a key file that is not there",
             f"endpoints = http://127.0.0.1:1\ncert = {key}.crt\nkey = {key}.missing\n", 0o600,
             "cannot read"),
        ]
        for what, text, mode, reason in cases:
            with self.subTest(what):
                write_config(text, mode)
                result = subprocess.run([FLEET, "--config", config, "agent", "--host", "m1"],
                                        env=machine.env, capture_output=True, text=True,
                                        timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(reason, result.stderr)
        unit = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                            "packaging", "morvix-fleet", "morvix-fleet.service")
        with open(unit) as f:
            self.assertRegex(f.read(), r"(?m)^RestartPreventExitStatus=2$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
