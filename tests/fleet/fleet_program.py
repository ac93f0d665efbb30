"""morvix-fleet as the fleet's tests run it: against the test's cluster
(`self.cluster`), below `self.prefix` when the test sets one. MORVIX_FLEET
names the program."""

import codecs
import os
import re
import subprocess
import unittest

from etcd_cluster import EtcdCluster

FLEET = os.environ["MORVIX_FLEET"]


def parse_record(text):
    """A record of the fleet in protocol buffers' text format, as the
    program writes it, one field a line: {field: [values]}, each text as
    bytes, each message a dict of its own."""
    if isinstance(text, bytes):
        text = text.decode()
    stack = [{}]
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.endswith(" {"):
            child = {}
            stack[-1].setdefault(line[:-2], []).append(child)
            stack.append(child)
        elif line == "}":
            stack.pop()
        else:
            name, value = line.split(": ", 1)
            if value.startswith('"'):
                value = codecs.escape_decode(value[1:-1].encode())[0]
            stack[-1].setdefault(name, []).append(value)
    return stack[0]


class FleetCommands:
    prefix = None
    text = False  # answers as text rather than bytes

    def fleet(self, *args, endpoints=None):
        """(exit status, standard output, standard error)."""
        prefix = ["--prefix", self.prefix] if self.prefix else []
        result = subprocess.run([FLEET, "--endpoints", endpoints or self.cluster.endpoints] +
                                prefix + list(args), capture_output=True, timeout=120,
                                text=self.text)
        return result.returncode, result.stdout, result.stderr

    def ok(self, *args, endpoints=None):
        """Standard output of a command that must succeed."""
        status, out, err = self.fleet(*args, endpoints=endpoints)
        self.assertEqual(status, 0, (args, err))
        return out


    def write(self, *args, endpoints=None):
        """(change set id, revision) of a write that must succeed."""
        status, out, err = self.fleet(*args, endpoints=endpoints)
        self.assertEqual(status, 0, (args, err))
        out = out if isinstance(out, str) else out.decode()
        err = err if isinstance(err, str) else err.decode()
        found = re.search(r"change set (\S+) at revision (\d+)", err)
        self.assertIsNotNone(found, err)
        self.assertEqual(out, found.group(1) + "\n")
        return found.group(1), int(found.group(2))


class FleetTest(FleetCommands, unittest.TestCase):
    """A cluster of `members` of its own for each class of tests; TLS with
    a client certificate for each of `tls_clients` when given."""
    members = 3
    tls_clients = None
    etcd_args = ()

    @classmethod
    def setUpClass(cls):
        cls.cluster = EtcdCluster(cls.members, tls_clients=cls.tls_clients,
                                  extra_args=cls.etcd_args)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
