#!/usr/bin/env python3
"""The README's setup for administrators, run as written against a real
etcd with TLS and client certificates: the users and roles of step 3
(etcdctl as root), a machine's configuration (step 4, from the example
file the package ships), the administrator's own configuration (step 5)
and the first value on the machine (step 6). Then etcd's gRPC proxy as the
README starts it for large fleets: an agent through it unchanged while
etcd runs without auth, and refused through it once auth is on, as the
README warns. Only what names the site is put in: the endpoints, ports
and where the certificates are."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from etcd_cluster import EtcdCluster, die_with_the_test, free_ports, wait_for  # noqa: E402
from fleet_program import FLEET  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PROGRAM = os.environ["MORVIX_PROGRAM"]


def setup_section():
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    start = text.index("### Setting up a fleet, for administrators")
    return text[start:text.index("- **Building it:**", start)]


def proxy_section():
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    start = text.index("- **Large fleets: etcd's gRPC proxy.**")
    return text[start:text.index("- **Benchmark:**", start)]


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

    def test_the_proxy_as_written(self):
        certificates = self.cluster.work

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), cwd=certificates, check=True,
                           capture_output=True, timeout=60)
        # The proxy's certificate for the members, with no common name; its
        # certificate for the agents, for 127.0.0.1.
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=fleet proxy",
                "-keyout", "proxy-client.key", "-out", "proxy-client.csr")
        openssl("x509", "-req", "-in", "proxy-client.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "client.ext",
                "-out", "proxy-client.crt")
        shutil.copy(os.path.join(certificates, "server.crt"),
                    os.path.join(certificates, "proxy1.crt"))
        shutil.copy(os.path.join(certificates, "server.key"),
                    os.path.join(certificates, "proxy1.key"))
        (block,) = [re.sub(r"(?m)^  ", "", b)
                    for b in re.findall(r"```sh\n(.*?)  ```", proxy_section(), re.S)]
        port = free_ports(1)[0]
        member = self.cluster.endpoint(0).split("://")[1]
        script = (block.replace("etcd1.example.net:2379,etcd2.example.net:2379,"
                                "etcd3.example.net:2379", member)
                  .replace("0.0.0.0:23790", f"127.0.0.1:{port}")
                  .replace("proxy1.example.net:23790", f"127.0.0.1:{port}")
                  .replace("/var/lib/etcd-grpc-proxy", os.path.join(self.work, "proxy")))
        log = open(os.path.join(self.work, "proxy.log"), "wb")
        self.addCleanup(log.close)
        proxy = subprocess.Popen(["bash", "-c", "exec " + script], cwd=certificates,
                                 stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                 preexec_fn=die_with_the_test)

        def stop_proxy():
            proxy.kill()
            proxy.wait()
        self.addCleanup(stop_proxy)
        through = f"https://127.0.0.1:{port}"
        tls = lambda name: ["--cacert", os.path.join(certificates, "ca.crt"),  # noqa: E731
                            "--cert", os.path.join(certificates, f"{name}.crt"),
                            "--key", os.path.join(certificates, f"{name}.key")]

        def proxy_answers():
            if proxy.poll() is not None:
                with open(os.path.join(self.work, "proxy.log")) as f:
                    self.fail(f"the proxy ended {proxy.returncode}: {f.read()[-3000:]}")
            return subprocess.run(["etcdctl", "--endpoints", through, "--command-timeout=3s"] +
                                  tls("agent-web-17") + ["endpoint", "health"],
                                  capture_output=True, timeout=60).returncode == 0
        wait_for(proxy_answers, 60, "the proxy")
        hive = dict(os.environ, MORVIX_HIVE=os.path.join(self.work, "hklm"))

        def give(*args):
            result = subprocess.run([FLEET, "--endpoints", self.cluster.endpoints] +
                                    tls("alice") + list(args),
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)

        def agent_through_the_proxy():
            return subprocess.run([FLEET, "--endpoints", through] + tls("agent-web-17") +
                                  ["agent", "--host", "web-17", "--once"], env=hive,
                                  capture_output=True, text=True, timeout=120)

        def width():
            return subprocess.run([PROGRAM, "get-dword", "MyApp", "Width"], env=hive,
                                  capture_output=True, text=True).stdout.strip()

        # Without auth: the agent follows the fleet through the proxy; a
        # client without a certificate of the authority is not let in.
        give("set-dword", "MyApp", "Width", "1280")
        result = agent_through_the_proxy()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(width(), "1280")
        stranger = subprocess.run(
            [FLEET, "--endpoints", through, "--cacert", os.path.join(certificates, "ca.crt"),
             "--timeout", "2", "export"], capture_output=True, text=True, timeout=60)
        self.assertEqual(stranger.returncode, 3, stranger.stderr)
        self.assertNotIn("MyApp", stranger.stdout)

        # With auth (step 3's users and roles): refused through the proxy,
        # which passes no certificate on; the same agent directly is not.
        users_and_roles, _ = code_blocks(setup_section())
        self.run_shell(users_and_roles, dict(
            os.environ, ETCDCTL_API="3", ETCDCTL_ENDPOINTS=self.cluster.endpoints,
            ETCDCTL_CACERT=os.path.join(certificates, "ca.crt"),
            ETCDCTL_CERT=os.path.join(certificates, "root.crt"),
            ETCDCTL_KEY=os.path.join(certificates, "root.key")))
        give("set-dword", "MyApp", "Width", "1440")
        result = agent_through_the_proxy()
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("permission denied", result.stderr)
        self.assertEqual(width(), "1280")
        direct = subprocess.run([FLEET, "--endpoints", self.cluster.endpoints] +
                                tls("agent-web-17") + ["agent", "--host", "web-17", "--once"],
                                env=hive, capture_output=True, text=True, timeout=120)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        self.assertEqual(width(), "1440")


if __name__ == "__main__":
    unittest.main(verbosity=2)
