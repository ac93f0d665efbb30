#!/usr/bin/env python3
"""morvix-fleet against a real three-member etcd cluster on 127.0.0.1.

The program to run is given by the environment: MORVIX_FLEET (the
morvix-fleet program)."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from etcd_cluster import wait_for  # noqa: E402
from fleet_program import FLEET, FleetTest  # noqa: E402



class Fleet(FleetTest):
    def setUp(self):
        self.cluster.etcdctl("del", "--prefix", "/morvix/")

    def etcd_keys(self):
        """The settings' keys."""
        out = self.cluster.etcdctl("get", "--prefix", "--keys-only", "/morvix/v1/values/").stdout
        return [line for line in out.decode().splitlines() if line]

    def test_values_written_are_exported_and_readable_in_etcd(self):
        self.ok("set-dword", "MyApp/Window", "Width", "1280")
        self.ok("set-string", "MyApp", "Title", 'Say "hi"')
        self.ok("set-item", "MyApp", "State", "00ff")
        self.assertEqual(self.ok("export").decode(), "\r\n".join([
            "REGEDIT4", "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\MyApp]",
            '"State"=hex:00,ff',
            '"Title"="Say \\"hi\\""', "",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\MyApp\\Window]",
            '"Width"=dword:00000500', "", ""]))
        shown = self.cluster.etcdctl("get", "/morvix/v1/values/all/myapp\\window/width").stdout
        self.assertEqual([line for line in shown.decode().splitlines() if line], [
            "/morvix/v1/values/all/myapp\\window/width",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\MyApp\\Window]",
            '"Width"=dword:00000500'])

    def test_two_spellings_are_one_value_and_scopes_are_apart(self):
        self.ok("set-dword", "MyApp/Window", "Width", "1")
        self.ok("set-dword", "myapp\\WINDOW", "WIDTH", "2")
        self.ok("set-dword", "--scope", "group/canary", "MyApp/Window", "Width", "3")
        self.ok("set-dword", "--scope", "host/h1", "HKLM\\Software\\Quillmar\\MyApp\\Window",
                "Width", "4")
        self.assertEqual(sorted(self.etcd_keys()), [
            "/morvix/v1/values/all/myapp\\window/width",
            "/morvix/v1/values/group/canary/myapp\\window/width",
            "/morvix/v1/values/host/h1/myapp\\window/width"])
        self.assertIn(b'[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\myapp\\WINDOW]\r\n'
                      b'"WIDTH"=dword:00000002', self.ok("export"))
        self.assertIn(b'"Width"=dword:00000003', self.ok("export", "--scope", "group/canary"))
        for bad in ["group/", "host/a b", "everyone"]:
            with self.subTest(bad):
                self.assertEqual(self.fleet("export", "--scope", bad)[0], 2)

    def test_removing_a_value_and_a_key_tree(self):
        for path in ["App", "App/Sub", "App/Sub/Deeper", "AppX", "Other"]:
            self.ok("set-dword", path, "n", "1")
        self.ok("set-dword", "App", "m", "1")
        self.ok("remove", "App", "m")
        self.assertNotIn("/morvix/v1/values/all/app/m", self.etcd_keys())
        self.ok("remove", "App")
        self.assertEqual(sorted(self.etcd_keys()), ["/morvix/v1/values/all/appx/n",
                                                    "/morvix/v1/values/all/other/n"])
        self.ok("remove", "")
        self.assertEqual(self.etcd_keys(), [])

    def test_members_in_order(self):
        self.ok("members", "set", "h1", "canary", "web")
        self.assertEqual(self.ok("members", "show", "h1"), b"canary\nweb\n")
        self.assertEqual(self.fleet("members", "show", "h2")[0], 1)
        self.assertEqual(self.fleet("members", "set", "h1", "not ok")[0], 2)

    def test_a_value_that_is_not_a_setting_is_reported_and_left_out(self):
        self.ok("set-dword", "Good", "n", "1")
        self.cluster.etcdctl("put", "/morvix/v1/values/all/bad/n", "1280")
        status, out, err = self.fleet("export")
        self.assertEqual(status, 6)  # bad data in etcd, not "unreachable"
        self.assertIn(b'"n"=dword:00000001', out)
        self.assertIn(b"/morvix/v1/values/all/bad/n: not one value of a registry file", err)

    def test_explain_of_a_machine_the_fleet_does_not_know(self):
        self.ok("set-dword", "App", "n", "1")
        status, out, err = self.fleet("explain", "nosuchhost", "App", "n")
        self.assertEqual((status, out), (1, b""), err)
        self.assertIn(b"no machine nosuchhost in the fleet", err)
        # Known by its member record, or by settings of its own.
        self.ok("members", "set", "known", "web")
        self.ok("set-dword", "--scope", "host/own", "App", "m", "2")
        for host in ("known", "own"):
            with self.subTest(host):
                self.assertEqual(self.fleet("explain", host, "App", "n")[0], 0)

    def test_version_usage_errors_and_one_table_of_exit_statuses(self):
        status, out, err = self.fleet("--version")
        self.assertEqual((status, out), (0, b"morvix-fleet 1.6.0\n"), err)
        # A usage error: why, the command's own line, and a pointer to the rest.
        status, out, err = self.fleet("explain", "h1")
        self.assertEqual((status, out), (2, b""))
        self.assertEqual(err.decode().splitlines(), [
            "morvix-fleet: explain takes HOST PATH NAME",
            "usage: morvix-fleet explain HOST PATH NAME",
            "See 'morvix-fleet --help' for every command and option."])
        # The exit statuses of --help are the manual's, word for word.
        usage = self.ok("--help").decode()
        table = usage[usage.index("Exit status:\n") + len("Exit status:\n"):]
        statuses = {int(m.group(1)): " ".join(m.group(2).split())
                    for m in re.finditer(r"(?m)^  (\d)  (.*(?:\n     .*)*)", table)}
        self.assertEqual(sorted(statuses), list(range(7)))
        manual = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man",
                              "morvix-fleet.1")
        with open(manual) as f:
            page = f.read()
        section = page[page.index(".SH EXIT STATUS"):page.index(".SH FILES")]
        listed = {int(m.group(1)): " ".join(m.group(2).replace("\\-", "-").split())
                  for m in re.finditer(r"(?m)^\.TP\n\.B (\d)\n((?:[^.\n].*\n)+)", section)}
        self.assertEqual(listed, statuses)

    def test_bash_completion_offers_every_command_and_option(self):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                              "fleet", "morvix-fleet.bash")
        usage = self.ok("--help").decode()
        commands = sorted(set(re.findall(r"(?m)^  ([a-z][a-z-]+) ", usage)))
        options = sorted(set(re.findall(r"--[a-z][a-z-]+", usage)) - {"--help"})

        def complete(*words):
            script = (f"source {shlex.quote(source)}; COMP_WORDS=({' '.join(map(shlex.quote, words))}); "
                      f"COMP_CWORD={len(words) - 1}; _morvix_fleet; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
            result = subprocess.run(["bash", "-c", script], capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            return sorted(filter(None, result.stdout.decode().split("\n")))
        offered = complete("morvix-fleet", "")
        for command in commands:
            self.assertIn(command, offered)
        every = set()
        for command in commands:
            every |= set(complete("morvix-fleet", command, "--"))
        self.assertEqual(sorted(set(options) - every), [])
        self.assertEqual(complete("morvix-fleet", "--scope", "gr"), ["group/"])
        self.assertEqual(complete("morvix-fleet", "members", "s"), ["set", "show"])
        self.assertEqual(complete("morvix-fleet", "agent", "--me"), ["--metrics-file"])

    def test_prune_removes_old_change_sets_in_bounded_transactions(self):
        self.prefix = "/prune/"

        def ids(what):
            out = self.cluster.etcdctl("get", "--prefix", self.prefix + what,
                                       "--keys-only").stdout.decode()
            return [k.rsplit("/", 1)[1] for k in out.split()]

        # A change set of 150 keys (150 history keys), then four more in
        # all, two in a group, one in a host's scope.
        lines = "".join(f"[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Big\\K{i}]\r\n"
                        f'"n"=dword:00000001\r\n' for i in range(150))
        big, _ = self.write("import", self.write_file("big.reg", "REGEDIT4\r\n\r\n" + lines))
        in_all = [big] + [self.write("set-dword", "App", "n", str(n))[0] for n in range(4)]
        in_group = [self.write("set-dword", "--scope", "group/g", "App", "n", str(n))[0]
                    for n in range(2)]
        in_host = [self.write("members", "set", "h", "g")[0]]  # its record: no history key
        self.assertEqual(len(ids("history/")), 150 + 4 + 2)

        for args in [(), ("--keep", "0"), ("--before", "yesterday"), ("--before", "2026-02-30")]:
            with self.subTest(args):
                self.assertEqual(self.fleet("prune", *args)[0], 2)
        # The two newest of each scope stay.
        status, out, err = self.fleet("prune", "--keep", "2")
        self.assertEqual(status, 0, err)
        self.assertIn(b"removed 3 change sets (158 keys) in 2 transactions", err)
        self.assertEqual(sorted(ids("changes/")), sorted(in_all[-2:] + in_group + in_host))
        self.assertEqual(sorted(ids("made/")), sorted(ids("changes/")))
        self.assertEqual(len(ids("history/")), 2 + 2)
        self.assertNotIn(big.encode(), self.ok("history"))
        # Everything before tomorrow but the newest of each scope.
        tomorrow = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 86400))
        status, out, err = self.fleet("prune", "--before", tomorrow)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(ids("changes/")), sorted([in_all[-1], in_group[-1], in_host[0]]))
        status, out, err = self.fleet("prune", "--before", tomorrow, "--keep", "1")
        self.assertEqual(status, 0, err)
        self.assertIn(b"no change set to remove", err)
        # The newest is still what a write may expect and what rolls back.
        self.write("set-dword", "--expect", in_all[-1], "App", "n", "9")
        self.assertEqual(self.fleet("prune", "--before", "2020-01-01")[0], 0)

    def write_file(self, name, text):
        import tempfile
        directory = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", directory]))
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(text.encode())
        return path

    def test_import_is_one_transaction_and_never_split(self):
        self.ok("set-dword", "--scope", "group/web", "App/Old", "n", "1")
        self.ok("set-dword", "--scope", "group/web", "AppX", "n", "1")
        path = self.write_file("web.reg", "\r\n".join([
            "REGEDIT4", "",
            "[-HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]",
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App\\Window]",
            '"Width"=dword:00000500', '"Height"=dword:00000300', ""]))
        import json
        def appx_revision():
            shown = self.cluster.etcdctl("get", "/morvix/v1/values/group/web/appx/n", "-w", "json")
            return json.loads(shown.stdout)["kvs"][0]["mod_revision"]
        before = appx_revision()
        status, out, err = self.fleet("import", "--scope", "group/web", path)
        self.assertEqual(status, 0, err)
        self.assertRegex(err.decode(), r"^morvix-fleet: imported .*web.reg into group/web: 2 values "
                                       r"written, 1 removed; change set \S+ at revision \d+\n$")
        self.assertEqual(sorted(self.etcd_keys()), [
            "/morvix/v1/values/group/web/app\\window/height",
            "/morvix/v1/values/group/web/app\\window/width",
            "/morvix/v1/values/group/web/appx/n"])
        # One revision for the whole file.
        revisions = {line for line in self.cluster.etcdctl(
            "get", "--prefix", "/morvix/v1/values/group/web/app\\", "-w", "fields").stdout
            .decode().splitlines() if line.startswith('"ModRevision"')}
        self.assertEqual(len(revisions), 1)
        self.assertEqual(appx_revision(), before)  # a sibling the file does not name
        # Larger than one transaction takes: refused whole, the limit named.
        lines = ["REGEDIT4", "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Big]"]
        lines += ['"v%d"=dword:1' % i for i in range(4100)]
        status, out, err = self.fleet("import", self.write_file("big.reg", "\n".join(lines)))
        self.assertEqual(status, 3, err)
        self.assertIn(b"makes 4100 changes, more than etcd takes in one transaction", err)
        self.assertEqual(out, b"")
        self.assertNotIn("/morvix/v1/values/all/big/v0", self.etcd_keys())
        # A file with an error anywhere: nothing, and the line.
        status, out, err = self.fleet("import", self.write_file("bad.reg", "REGEDIT4\n[HKLM\\Software\\Quillmar\\A]\n\"x\"=dword:zz\n"))
        self.assertEqual(status, 2)
        self.assertIn(b"line 3:", err)

    def test_watch_from_a_revision_and_after_a_compaction(self):
        first = str(self.write("set-dword", "App", "a", "1")[1])
        self.ok("set-dword", "App", "b", "1")
        self.ok("remove", "App", "a")
        # From a revision: every change since, in order, once.
        out = self.ok("watch", "--from", first, "--count", "3").decode().splitlines()
        self.assertEqual([line.split(" ", 1)[1] for line in out], [
            "put /morvix/v1/values/all/app/a", "put /morvix/v1/values/all/app/b",
            "removed /morvix/v1/values/all/app/a"])
        revisions = [int(line.split()[0]) for line in out]
        self.assertEqual(revisions, sorted(set(revisions)))
        # What comes next, with nothing before it.
        watcher = subprocess.Popen([FLEET, "--endpoints", self.cluster.endpoints, "watch",
                                    "--count", "1"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        import time
        deadline = time.monotonic() + 60
        written = 0
        while watcher.poll() is None and time.monotonic() < deadline:
            written += 1  # until the watch, once started, sees one
            self.ok("set-dword", "App", "c", str(written))
            time.sleep(0.2)
        out, err = watcher.communicate(timeout=60)
        self.assertEqual((watcher.returncode, out.decode().split()[1:]),
                         (0, ["put", "/morvix/v1/values/all/app/c"]), err)
        # Compacted away: said, never taken for "nothing changed".
        now = self.cluster.etcdctl("endpoint", "status", "-w", "json").stdout
        import json
        revision = json.loads(now)[0]["Status"]["header"]["revision"]
        self.cluster.etcdctl("compact", str(revision))
        status, out, err = self.fleet("watch", "--from", first)
        self.assertEqual((status, out), (3, b""))
        self.assertIn(f"compacted at {revision}".encode(), err)

    def test_zz_a_dead_endpoint_is_passed_over_and_none_is_an_error(self):
        # Runs last: it takes one member down.
        dead = "http://127.0.0.1:1"
        self.ok("set-dword", "App", "n", "7", endpoints=dead + "," + self.cluster.endpoints)
        self.cluster.kill(0)
        self.ok("set-dword", "App", "n", "8")
        self.assertIn(b"dword:00000008", self.ok("export"))
        status, out, err = self.fleet("export", endpoints=dead)
        self.assertEqual((status, out), (3, b""))
        self.assertIn(b"127.0.0.1:1", err)
        status, out, err = self.fleet("set-dword", "App", "n", "9", endpoints=dead)
        self.assertEqual((status, out), (3, b""), err)
        self.assertIn(b"127.0.0.1:1", err)


class Tls(FleetTest):
    """Clients prove who they are with a certificate of the cluster's
    authority; without one, etcd answers nothing."""

    members = 1
    tls_clients = ["root", "admin", "agent-h1", "auditor"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Who may do what, as the README's section for administrators sets
        # it up: the user is the certificate's common name.
        for args in [("user", "add", "root", "--no-password"),
                     ("user", "grant-role", "root", "root"),
                     ("role", "add", "fleet-admin"),
                     ("role", "grant-permission", "fleet-admin", "readwrite", "/morvix/",
                      "--prefix=true"),
                     ("user", "add", "admin", "--no-password"),
                     ("user", "grant-role", "admin", "fleet-admin"),
                     ("role", "add", "agent-h1"),
                     ("role", "grant-permission", "agent-h1", "read", "/morvix/v1/members/",
                      "/morvix/v1/values0"),
                     ("role", "grant-permission", "agent-h1", "readwrite", "/morvix/v1/agents/h1"),
                     ("role", "grant-permission", "agent-h1", "readwrite", "/morvix/v1/alive/h1"),
                     ("user", "add", "agent-h1", "--no-password"),
                     ("user", "grant-role", "agent-h1", "agent-h1"),
                     ("role", "add", "fleet-auditor"),
                     ("role", "grant-permission", "fleet-auditor", "read", "/morvix/",
                      "--prefix=true"),
                     ("user", "add", "auditor", "--no-password"),
                     ("user", "grant-role", "auditor", "fleet-auditor"),
                     ("auth", "enable")]:
            cls.cluster.etcdctl(*args)

    def test_a_client_certificate_is_needed(self):
        admin = self.cluster.certificate("admin")
        status, out, err = self.fleet(*admin, "set-dword", "App", "n", "1")
        self.assertEqual(status, 0, err)
        status, out, err = self.fleet(*admin, "export")
        self.assertIn(b'"n"=dword:00000001', out)
        # The change set names the certificate's identity, which etcd checked.
        status, history, err = self.fleet(*admin, "history", "App", "n")
        self.assertEqual(status, 0, err)
        self.assertRegex(history, rb"\n\S+ +\S+ \S+ UTC +admin +all +set-dword App n 1\n")
        # The authority alone, without a certificate of this client's own.
        status, out, err = self.fleet(*admin[:2], "export")
        self.assertEqual((status, out), (3, b""), err)

    def test_an_auditor_reads_every_record_and_changes_nothing(self):
        admin, auditor = self.cluster.certificate("admin"), self.cluster.certificate("auditor")
        status, change_set, err = self.fleet(*admin, "set-dword", "--comment", "audited",
                                             "Audit", "n", "1")
        self.assertEqual(status, 0, err)
        change_set = change_set.decode().strip()
        status, out, err = self.fleet(*auditor, "history", "Audit", "n")
        self.assertEqual(status, 0, err)
        self.assertIn(change_set.encode(), out)
        self.assertIn(b"admin", out)
        self.assertEqual(self.fleet(*auditor, "diff", change_set)[0], 0)
        for args in [("set-dword", "Audit", "n", "2"), ("rollback", change_set)]:
            with self.subTest(args=args):
                status, out, err = self.fleet(*auditor, *args)
                self.assertEqual((status, out), (3, b""), err)
                self.assertIn(b"permission denied", err)

    def config_file(self, name, mode):
        cacert, cert, key = self.cluster.certificate(name)[1::2]
        path = os.path.join(self.cluster.work, f"{name}.conf")
        with open(path, "w") as f:
            f.write(f"# {name}\nendpoints = {self.cluster.endpoints}\ncacert = {cacert}\n"
                    f"cert = {cert}\nkey={key}\nhost = h1\n")
        os.chmod(path, mode)
        return path

    def test_the_agents_identity_reads_settings_and_writes_only_its_status(self):
        admin = self.cluster.certificate("admin")
        self.assertEqual(self.fleet(*admin, "set-dword", "App", "n", "5")[0], 0)
        config = self.config_file("agent-h1", 0o600)
        hive = tempfile.mkdtemp(prefix="morvix-agent-")
        self.addCleanup(shutil.rmtree, hive)
        env = dict(os.environ, MORVIX_HIVE=os.path.join(hive, "hklm"))
        agent = subprocess.run([FLEET, "--config", config, "agent", "--once"], env=env,
                               capture_output=True, timeout=120)
        self.assertEqual(agent.returncode, 0, agent.stderr)
        self.assertNotIn(b"cannot", agent.stderr)
        status, out, err = self.fleet(*admin, "status", "h1")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, rb"\nh1 +\d+ +\d+ +\d+s +\d+s online +0 +0\n")
        # Everything else it would write is refused by etcd.
        for args in [("set-dword", "App", "n", "6"), ("remove", "App"),
                     ("members", "set", "h1", "g"), ("set-dword", "--scope", "host/h1", "A", "n", "1")]:
            with self.subTest(args=args):
                status, out, err = self.fleet("--config", config, *args)
                self.assertEqual(status, 3, err)
                self.assertIn(b"permission denied", err)
        self.assertIn(b'"n"=dword:00000005', self.fleet(*admin, "export")[1])

    def test_watch_works_for_the_administrators_role(self):
        admin = self.cluster.certificate("admin")
        watcher = subprocess.Popen([FLEET, "--endpoints", self.cluster.endpoints, *admin,
                                    "watch", "--count", "1"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(watcher.kill)

        def seen():
            self.assertEqual(self.fleet(*admin, "set-dword", "Watched", "n",
                                        str(time.monotonic_ns() % 1000))[0], 0)
            return watcher.poll() is not None
        wait_for(seen, 30, "the watch to show a change")
        out, err = watcher.communicate(timeout=30)
        self.assertEqual(watcher.returncode, 0, err)
        self.assertRegex(out, rb"^\d+ put /morvix/v1/values/all/watched/n\n$")

    def test_a_refusal_names_the_identity_and_the_grant_it_lacks(self):
        auditor = self.cluster.certificate("auditor")
        status, out, err = self.fleet(*auditor, "set-dword", "App", "n", "2")
        self.assertEqual(status, 3, err)
        self.assertIn(b"etcd refused the user auditor (its certificate's common name); this "
                      b"command needs readwrite on the prefix /morvix/v1/", err)
        agent = self.cluster.certificate("agent-h1")
        status, out, err = self.fleet(*agent, "history")
        self.assertEqual(status, 3, err)
        self.assertIn(b"etcd refused the user agent-h1", err)
        self.assertIn(b"needs read on the prefix /morvix/v1/", err)

    def test_the_administrators_own_configuration(self):
        config = self.config_file("admin", 0o600)
        home = tempfile.mkdtemp(prefix="morvix-home-")
        self.addCleanup(shutil.rmtree, home)
        os.makedirs(os.path.join(home, ".config", "morvix"))
        own = os.path.join(home, ".config", "morvix", "fleet.conf")
        shutil.copy(config, own)
        os.chmod(own, 0o600)
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME",
                                                                  "MORVIX_FLEET_CONFIG")}
        def run(*args, **extra):
            result = subprocess.run([FLEET, *args], env=dict(env, HOME=home, **extra),
                                    capture_output=True, timeout=60)
            return result.returncode, result.stderr
        # ~/.config/morvix/fleet.conf, then $MORVIX_FLEET_CONFIG over it.
        status, err = run("set-dword", "Own", "n", "1")
        self.assertEqual(status, 0, err)
        status, err = run("history", "Own", "n")
        self.assertEqual(status, 0, err)
        auditor = self.config_file("auditor", 0o600)
        status, err = run("set-dword", "Own", "n", "2", MORVIX_FLEET_CONFIG=auditor)
        self.assertEqual(status, 3, err)
        self.assertIn(b"the user auditor", err)
        # Its mode is checked like the machine's; so is the key's.
        os.chmod(own, 0o640)
        status, err = run("export")
        self.assertEqual(status, 2, err)
        self.assertIn(own.encode() + b" names a private key", err)
        os.chmod(own, 0o600)
        key = self.cluster.certificate("admin")[5]
        os.chmod(key, 0o644)
        try:
            status, err = run("export")
        finally:
            os.chmod(key, 0o600)
        self.assertEqual(status, 2, err)
        self.assertIn(key.encode() + b" is a private key, so only its owner may read", err)
        self.assertEqual(run("export")[0], 0)

    def test_a_config_file_others_may_read_is_refused(self):
        config = self.config_file("admin", 0o644)
        status, out, err = self.fleet("--config", config, "export")
        self.assertEqual(status, 2, err)
        self.assertIn(b"only its owner may read or change it", err)
        os.chmod(config, 0o600)
        self.assertEqual(self.fleet("--config", config, "export")[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
