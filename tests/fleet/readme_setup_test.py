#!/usr/bin/env python3
"""The README's setup for administrators, run as written against a real
etcd with TLS and client certificates: the users and roles of step 3
(etcdctl as root), a machine's configuration (step 4, from the example
file the package ships), the administrator's own configuration (step 5)
and the first value on the machine (step 6). Only what names the site is
put in: the endpoints and where the certificates are."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from etcd_cluster import EtcdCluster  # noqa: E402
from fleet_program import FLEET  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PROGRAM = os.environ["MORVIX_PROGRAM"]


def setup_section():
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    start = text.index("### Setting up a fleet, for administrators")
    return text[start:text.index("- **Building it:**", start)]


def code_blocks(section):
    return [re.sub(r"(?m)^   ", "", block)
            for block in re.findall(r"```sh\n(.*?)   ```", section, re.S)]


class ReadmeSetup(unittest.TestCase):
    def setUp(self):
        self.cluster = EtcdCluster(1, tls_clients=["root", "alice", "agent-web-17", "carol"])
        self.addCleanup(self.cluster.stop)
        self.work = tempfile.mkdtemp(prefix="readme-setup-")
        self.addCleanup(shutil.rmtree, self.work)

    def run_shell(self, script, env):
        result = subprocess.run(["bash", "-euo", "pipefail", "-c", script], env=env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, f"{script}\n{result.stdout}{result.stderr}")

    def test_the_setup_typed_as_written(self):
        section = setup_section()
        users_and_roles, admin_config = code_blocks(section)
        certificates = self.cluster.work
        # Step 3: etcdctl as root, as the step says to point it.
        self.run_shell(users_and_roles, dict(
            os.environ, ETCDCTL_API="3", ETCDCTL_ENDPOINTS=self.cluster.endpoints,
            ETCDCTL_CACERT=os.path.join(certificates, "ca.crt"),
            ETCDCTL_CERT=os.path.join(certificates, "root.crt"),
            ETCDCTL_KEY=os.path.join(certificates, "root.key")))

        # Step 4: the machine's configuration, from the shipped example.
        with open(os.path.join(ROOT, "packaging", "morvix-fleet", "fleet.conf.example")) as f:
            example = f.read()
        machine = example
        for name, value in [("endpoints", self.cluster.endpoints),
                            ("cacert", os.path.join(certificates, "ca.crt")),
                            ("cert", os.path.join(certificates, "agent-web-17.crt")),
                            ("key", os.path.join(certificates, "agent-web-17.key"))]:
            machine = re.sub(rf"(?m)^{name} = .*$", f"{name} = {value}", machine)
        machine = machine.replace("# host = web-17", "host = web-17")
        machine_config = os.path.join(self.work, "fleet.conf")
        with open(machine_config, "w") as f:
            f.write(machine)
        os.chmod(machine_config, 0o600)
        hive = dict(os.environ, MORVIX_HIVE=os.path.join(self.work, "hklm"))

        def agent_once():
            result = subprocess.run([FLEET, "--config", machine_config, "agent", "--once"],
                                    env=hive, capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertNotIn("cannot", result.stderr)
        agent_once()

        # Step 5: the administrator's own configuration, in a home of the test's.
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        alice = os.path.join(home, "fleet")
        os.makedirs(alice)
        for name in ("ca.crt", "alice.crt", "alice.key"):
            shutil.copy(os.path.join(certificates, name), alice)
        script = admin_config.replace(
            "https://etcd1.example.net:2379,https://etcd2.example.net:2379",
            self.cluster.endpoints).replace("/home/alice/fleet/", alice + "/")
        administrator = {k: v for k, v in os.environ.items()
                         if k not in ("MORVIX_FLEET_CONFIG", "XDG_CONFIG_HOME")}
        administrator["HOME"] = home
        self.run_shell(script, administrator)
        self.assertEqual(os.stat(os.path.join(home, ".config", "morvix", "fleet.conf")).st_mode
                         & 0o777, 0o600)

        # Step 6, its commands as written, as the administrator.
        step6 = section[section.index("6. Groups and settings"):]
        commands = re.findall(r"`(morvix-fleet [^`]*)`", step6)
        self.assertEqual(len(commands), 3, commands)
        env = dict(administrator, PATH=os.path.dirname(FLEET) + ":" + os.environ["PATH"])
        for command in commands[:2]:
            with self.subTest(command):
                self.run_shell(command.replace("morvix-fleet", shlex.quote(FLEET), 1), env)
        agent_once()
        value = subprocess.run([PROGRAM, "get-dword", "MyApp", "Width"], env=hive,
                               capture_output=True, text=True)
        self.assertEqual(value.stdout.strip(), "1280", value.stderr)
        result = subprocess.run(["bash", "-c", commands[2].replace("morvix-fleet",
                                                                   shlex.quote(FLEET), 1)],
                                env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"\nweb-17 +\d+ +0 ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
