#!/usr/bin/env python3
"""The fleet's benchmark, in one run on this machine: three etcd members on
127.0.0.1, a hive and its agent, then

  1. fleet_bench (put until readable, 1,000 agents' watches, local reads
     with the agent idle and applying);
  2. the agent's memory once it has applied those changes (steady);
  3. a full sync of 100,000 values into a new hive: its time and the
     agent's peak memory, then its memory while it watches afterwards;
  4. change sets: `history` of a value that 10,000 change sets touched;
     `status` over 1,000 agents that report (10 processes of 100); the
     time from `rollback` of a 1,000-value change set returning to the
     agent's hive holding the values it put back.

  5. (--spread alone) how 300 agents' watches spread over the three
     members, as each member's own metrics count them.
  6. (--proxy alone) N agents (3,000 unless told) that reach the members
     through one etcd gRPC proxy: put (to the members) until the last agent
     applied it, as fleet_bench's crowd benchmark measures it, and how many
     watches each member carries meanwhile.

  bench/fleet_bench.py BUILD_DIRECTORY [--change-sets | --full-sync |
                                        --spread [N] | --proxy [N]]

(--change-sets: part 4 alone; --full-sync: part 3 alone.)

Prints a summary at the end; fleet_bench's own report comes first."""

import concurrent.futures
import json
import os
import statistics
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fleet"))
from etcd_cluster import EtcdCluster, free_ports, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--")
                        else "build")
FLEET = os.path.join(BUILD, "morvix-fleet")
PROGRAM = os.path.join(BUILD, "morvix")
BENCH = os.path.join(BUILD, "bench", "fleet_bench")

VALUES = 100_000
PER_IMPORT = 2_000  # the test cluster's --max-txn-ops


def memory_of(pid):
    """VmRSS, VmHWM and VmRSS's anonymous and file-backed parts of a
    process, in MiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                fields[name] = round(int(rest.split()[0]) / 1024, 1)
    return fields


class ServiceManager:
    """Stands in for systemd's notification socket, so that an agent runs
    as its unit runs it (Type=notify, a watchdog of 30 s, fed every 10 s):
    env() is the environment for it. What it is told is read and dropped."""

    def __init__(self, work, name):
        self.path = os.path.join(work, "notify-" + name)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        self.socket.settimeout(0.5)
        self.told = []
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.closed:
            try:
                self.told.append(self.socket.recv(4096).decode())
            except socket.timeout:
                continue
            except OSError:
                return

    def env(self, env):
        return dict(env, NOTIFY_SOCKET=self.path, WATCHDOG_USEC="30000000")

    def ready(self):
        return any("READY=1" in m.split("\n") for m in self.told)

    def close(self):
        self.closed = True
        self.thread.join()
        self.socket.close()


def timed(command, runs=5, **kwargs):
    """Median and longest wall time of a command, in seconds; its output."""
    times = []
    for _ in range(runs):
        started = time.monotonic()
        result = subprocess.run(command, capture_output=True, text=True, **kwargs)
        times.append(time.monotonic() - started)
        assert result.returncode == 0, result.stderr
    return round(statistics.median(times), 3), round(max(times), 3), result.stdout


def change_sets(base, env, work, summary):
    # 10,000 change sets of one value, four writers at a time; a write
    # overtaken too often by the others is made again.
    def write(n):
        while subprocess.run(base + ["set-dword", "History", "v", str(n)],
                             capture_output=True).returncode != 0:
            pass
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(write, range(1, 10_001)))
    summary["history_10k_change_sets_made_seconds"] = round(time.monotonic() - started, 1)
    median, longest, out = timed(base + ["history", "History", "v"])
    assert len(out.splitlines()) == 10_001, len(out.splitlines())
    summary["history_of_a_value_10k_seconds"] = {"median": median, "max": longest}
    median, longest, out = timed(base + ["history"])
    summary["history_of_the_fleet_seconds"] = {
        "median": median, "max": longest, "change_sets": len(out.splitlines()) - 1}

    # status over 1,000 agents that report, all online.
    slots = os.path.join(work, "crowd")
    with open(slots, "wb") as f:
        f.truncate(1000 * 8)
    crowd = []
    for first in range(0, 1000, 100):
        crowd_env = dict(env, MORVIX_HIVE=os.path.join(work, f"crowd-{first}"))
        crowd.append(subprocess.Popen([BENCH, "--crowd", str(first), "100", slots, "--report"],
                                      env=crowd_env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
    try:
        def online():
            out = subprocess.run(base + ["status"], capture_output=True, text=True).stdout
            return out.count(" online ") >= 1000
        wait_for(online, 300, "1,000 agents to report")
        median, longest, out = timed(base + ["status"])
        summary["status_over_1000_agents_seconds"] = {"median": median, "max": longest,
                                                      "rows": len(out.splitlines()) - 1}
        # Half of them gone, and 100 change sets behind: their lag in time
        # is found from the change sets made since.
        for process in crowd[5:]:
            process.kill()
            process.wait()
        for n in range(100):
            subprocess.run(base + ["set-dword", "Lagging", "v", str(n)], check=True,
                           capture_output=True)
        median, longest, out = timed(base + ["status"])
        lagging = [line for line in out.splitlines()[1:] if line.split()[3] not in ("0s", "-")]
        assert len(lagging) >= 500, out[-2000:]
        summary["status_over_1000_agents_500_lagging_seconds"] = {
            "median": median, "max": longest, "lagging": len(lagging)}
    finally:
        for process in crowd:
            process.kill()
            process.wait()

    # rollback of 1,000 values, applied on an agent's hive.
    hive = dict(env, MORVIX_HIVE=os.path.join(work, "rollback"))
    agent = subprocess.Popen(base + ["agent", "--host", "rollback"], env=hive,
                             stderr=subprocess.DEVNULL)
    try:
        def file_of(number):
            path = os.path.join(work, f"roll-{number}.reg")
            with open(path, "w", newline="") as f:
                f.write("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Roll]\r\n")
                for i in range(1000):
                    f.write(f'"v{i}"=dword:{number:08x}\r\n')
            return path
        subprocess.run(base + ["import", file_of(1)], check=True, capture_output=True)
        last = subprocess.run(base + ["import", file_of(2)], check=True, capture_output=True,
                              text=True).stdout.strip()

        def holds(number):
            return subprocess.run([PROGRAM, "get-dword", "Roll", "v999"], env=hive,
                                  capture_output=True, text=True).stdout.strip() == str(number)
        wait_for(lambda: holds(2), 60, "the second import")
        applied = []
        expected = 2
        for _ in range(5):
            # Each rolls the one before back: 2 -> 1 -> 2 ...
            result = subprocess.run(base + ["rollback", last], capture_output=True, text=True)
            returned = time.monotonic()
            assert result.returncode == 0, result.stderr
            last = result.stdout.strip()
            expected = 3 - expected
            while not holds(expected):
                assert time.monotonic() - returned < 30, "the rollback was not applied"
            applied.append(time.monotonic() - returned)
        summary["rollback_1000_applied_after_return_seconds"] = {
            "median": round(statistics.median(applied), 3), "max": round(max(applied), 3)}
    finally:
        agent.kill()
        agent.wait()


def full_sync(base, env, work, summary):
    # 100,000 values in etcd, 2,000 to a transaction.
    for start in range(0, VALUES, PER_IMPORT):
        path = os.path.join(work, "part.reg")
        with open(path, "w", newline="") as f:
            f.write("REGEDIT4\r\n\r\n")
            for i in range(start, start + PER_IMPORT):
                if i % 1000 == 0:
                    f.write(f"[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Sync\\K{i // 1000}]\r\n")
                f.write(f'"Value{i}"=dword:{i:08x}\r\n')
        subprocess.run(base + ["import", path], check=True, stdout=subprocess.DEVNULL)

    synced = dict(env, MORVIX_HIVE=os.path.join(work, "synced"))
    started = time.monotonic()
    sync = subprocess.Popen(base + ["agent", "--host", "sync", "--once"], env=synced,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(sync.pid, 0)
    elapsed = time.monotonic() - started
    log = sync.stderr.read().decode()
    assert os.waitstatus_to_exitcode(status) == 0, log
    summary["full_sync_100k_seconds"] = round(elapsed, 2)
    summary["full_sync_peak_MiB"] = round(usage.ru_maxrss / 1024, 1)
    summary["full_sync_log"] = log.strip()
    count = subprocess.run([PROGRAM, "get-dword", "Sync/K99", "Value99999"], env=synced,
                           capture_output=True, text=True).stdout.strip()
    assert count == str(99999), count

    # Then watching over that hive, with a few changes applied.
    manager = ServiceManager(work, "sync")
    watching = subprocess.Popen(base + ["agent", "--host", "sync"], env=manager.env(synced),
                                stderr=subprocess.DEVNULL)
    wait_for(manager.ready, 60, "the agent to tell it is ready")
    for n in range(20):
        subprocess.run(base + ["set-dword", "Sync/K0", "Value0", str(n)], check=True,
                       stdout=subprocess.DEVNULL)
    wait_for(lambda: subprocess.run([PROGRAM, "get-dword", "Sync/K0", "Value0"], env=synced,
                                    capture_output=True, text=True).stdout.strip() == "19",
             30, "the last change")
    time.sleep(2)
    summary["agent_steady_on_100k_hive_MiB"] = memory_of(watching.pid)
    watching.kill()
    watching.wait()
    manager.close()


def spread(env, cluster, work, summary, agents=300):
    """Agents in processes of 100 (fleet_bench --crowd), each with a watch
    of its own: how many watches each member carries once all applied a
    put, as its metrics count them."""
    slots = os.path.join(work, "slots")
    with open(slots, "wb") as f:
        f.write(b"\0" * 8 * agents)
    crowd = []
    for first in range(0, agents, 100):
        crowd.append(subprocess.Popen(
            [BENCH, "--crowd", str(first), str(min(100, agents - first)), slots],
            env=dict(env, MORVIX_HIVE=os.path.join(work, f"crowd-{first}")),
            stderr=subprocess.DEVNULL))
    try:
        def applied():
            with open(slots, "rb") as f:
                data = f.read()
            return [int.from_bytes(data[i:i + 8], "little") for i in range(0, 8 * agents, 8)]
        revision = 0
        def all_applied():
            nonlocal revision
            out = subprocess.run([FLEET, "--endpoints", cluster.endpoints, "set-dword",
                                  "Spread", "n", str(int(time.time()))], capture_output=True,
                                 text=True)
            found = [int(w) for w in out.stderr.split() if w.isdigit()]
            revision = found[-1] if found else revision
            return min(applied()) >= revision > 0
        wait_for(all_applied, 300, f"{agents} agents to apply a put")
        watchers = watchers_per_member(cluster)
        summary[f"watchers_per_member_{agents}_agents"] = watchers
        summary["largest_share"] = round(max(watchers) / max(1, sum(watchers)), 3)
    finally:
        for process in crowd:
            process.kill()
            process.wait()


def watchers_per_member(cluster):
    watchers = []
    for i in range(cluster.size):
        with urllib.request.urlopen(cluster.endpoint(i) + "/metrics", timeout=10) as r:
            text = r.read().decode()
        counts = [float(line.split()[-1]) for line in text.splitlines()
                  if line.startswith("etcd_debugging_mvcc_watcher_total")]
        watchers.append(int(counts[0]) if counts else -1)
    return watchers


def proxy(env, cluster, work, summary, agents=3000):
    """One etcd gRPC proxy in front of the three members, as the README
    shows it; the crowd's agents reach etcd only through it, unchanged."""
    port = free_ports(1)[0]
    members = ",".join(cluster.endpoint(i).split("://")[1] for i in range(cluster.size))
    command = ["etcd", "grpc-proxy", "start", "--endpoints", members,
               "--listen-addr", f"127.0.0.1:{port}", "--advertise-client-url",
               f"127.0.0.1:{port}", "--data-dir", os.path.join(work, "proxy")]
    summary["proxy_command"] = " ".join(command)
    log = open(os.path.join(work, "proxy.log"), "wb")
    server = subprocess.Popen(command, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        through = f"http://127.0.0.1:{port}"
        wait_for(lambda: cluster.etcdctl("endpoint", "health", endpoints=through,
                                         check=False).returncode == 0, 60, "the proxy")
        results = os.path.join(work, "proxy.json")
        watched = {}
        sampler_done = threading.Event()

        def sample():
            # The members' watches while the crowd watches (the crowd is
            # gone once fleet_bench returns).
            while not sampler_done.wait(5):
                try:
                    watched["watchers_per_member_while_crowd_watches"] = watchers_per_member(cluster)
                except OSError:
                    pass
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            subprocess.run([BENCH, "--agents", str(agents),
                            "--benchmark_filter=BM_LastOf1000AgentsApplies",
                            "--benchmark_out_format=json", "--benchmark_out=" + results],
                           env=dict(env, MORVIX_CROWD_ENDPOINTS=through), check=True,
                           stderr=open(os.path.join(work, "crowd.log"), "wb"))
        finally:
            sampler_done.set()
            sampler.join()
        with open(results) as f:
            report = json.load(f)
        for b in report["benchmarks"]:
            summary[f"last_of_{agents}_agents_through_the_proxy"] = {
                k: b[k] for k in ("p50_ms", "p99_ms", "max_ms", "start_s", "error_message")
                if k in b}
        summary.update(watched)
        summary["proxy_memory_MiB"] = memory_of(server.pid)
    finally:
        server.kill()
        server.wait()


def main():
    cluster = EtcdCluster(3)
    work = tempfile.mkdtemp(prefix="fleet-bench-")
    summary = {}
    try:
        base = [FLEET, "--endpoints", cluster.endpoints]
        env = dict(os.environ, MORVIX_HIVE=os.path.join(work, "hklm"),
                   MORVIX_ETCD_ENDPOINTS=cluster.endpoints)
        if "--change-sets" in sys.argv:
            change_sets(base, env, work, summary)
            return
        if "--full-sync" in sys.argv:
            full_sync(base, env, work, summary)
            return
        for mode, run in (("--spread", spread), ("--proxy", proxy)):
            if mode in sys.argv:
                after = sys.argv[sys.argv.index(mode) + 1:]
                if after and after[0].isdigit():
                    run(env, cluster, work, summary, agents=int(after[0]))
                else:
                    run(env, cluster, work, summary)
                return
        subprocess.run([PROGRAM, "set-dword", "Bench", "made", "1"], env=env, check=True)
        manager = ServiceManager(work, "bench")
        agent = subprocess.Popen(base + ["agent", "--host", "bench"], env=manager.env(env),
                                 stderr=open(os.path.join(work, "agent.log"), "w"))
        wait_for(manager.ready, 60, "the agent to tell it is ready")
        results = os.path.join(work, "bench.json")
        subprocess.run([BENCH, "--benchmark_out_format=json", "--benchmark_out=" + results],
                       env=env, check=True)
        with open(results) as f:
            report = json.load(f)
        for b in report["benchmarks"]:
            name = b["name"].split("/manual_time")[0].split("/min_time")[0]
            summary[name] = {k: b[k] for k in ("real_time", "time_unit", "p50_ms", "p99_ms",
                                               "max_ms", "puts") if k in b}
        time.sleep(2)
        summary["agent_steady_after_bench_MiB"] = memory_of(agent.pid)
        agent.kill()
        agent.wait()
        manager.close()

        full_sync(base, env, work, summary)
        change_sets(base, env, work, summary)
    finally:
        cluster.stop()
        subprocess.run(["rm", "-rf", work])
        print(json.dumps(summary, indent=2))


if __name__ == "__main__":
    main()
