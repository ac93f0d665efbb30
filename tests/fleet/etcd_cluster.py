"""A cluster of etcd members on 127.0.0.1 for the fleet's tests: free ports,
data in a temporary directory, every member tracked by its process id and
stopped at the end. Waits are on conditions with deadlines, never fixed
sleeps: elections under load take their time."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def die_with_the_test():
    """Run in each member before it starts: killed when the test process
    ends, even when it is killed itself (a time-out of the test runner)."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_ports(count):
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def wait_for(condition, deadline_seconds, what):
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise TimeoutError(f"waited {deadline_seconds} s for {what}")


def make_certificates(directory, clients):
    """A certificate authority, a server certificate for 127.0.0.1 and one
    client certificate for each name in `clients` (its common name), as
    FILE.crt and FILE.key in `directory`."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=directory, check=True,
                       capture_output=True, timeout=60)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
        "-keyout", "ca.key", "-out", "ca.crt")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n")
    with open(os.path.join(directory, "client.ext"), "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    for name, ext in [("server", "server.ext")] + [(c, "client.ext") for c in clients]:
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", f"{name}.crt")


class EtcdCluster:
    def __init__(self, size=3, tls_clients=None, extra_args=()):
        """`tls_clients`: serve clients over TLS only, asking for a client
        certificate; one is made for each of these names. `extra_args` go
        to every member last, over the defaults."""
        self.size = size
        self.extra_args = list(extra_args)
        self.work = tempfile.mkdtemp(prefix="etcd-cluster-")
        self.tls = tls_clients is not None
        if self.tls:
            make_certificates(self.work, tls_clients)
        ports = free_ports(2 * size)
        self.client_ports = ports[:size]
        self.peer_ports = ports[size:]
        self.names = [f"m{i}" for i in range(size)]
        self.processes = [None] * size
        self.initial = ",".join(f"{n}=http://127.0.0.1:{p}"
                                for n, p in zip(self.names, self.peer_ports))
        for i in range(size):
            self.start(i)
        self.wait_healthy()

    @property
    def endpoints(self):
        return ",".join(self.endpoint(i) for i in range(self.size))

    def endpoint(self, i):
        scheme = "https" if self.tls else "http"
        return f"{scheme}://127.0.0.1:{self.client_ports[i]}"

    def certificate(self, name):
        """--cacert, --cert and --key for the client `name`."""
        return ["--cacert", os.path.join(self.work, "ca.crt"),
                "--cert", os.path.join(self.work, f"{name}.crt"),
                "--key", os.path.join(self.work, f"{name}.key")]

    def start(self, i):
        log = open(os.path.join(self.work, f"{self.names[i]}.log"), "ab")
        self.processes[i] = subprocess.Popen(
            ["etcd", "--name", self.names[i],
             "--data-dir", os.path.join(self.work, self.names[i]),
             "--listen-client-urls", self.endpoint(i),
             "--advertise-client-urls", self.endpoint(i),
             "--listen-peer-urls", f"http://127.0.0.1:{self.peer_ports[i]}",
             "--initial-advertise-peer-urls", f"http://127.0.0.1:{self.peer_ports[i]}",
             "--initial-cluster", self.initial, "--initial-cluster-state", "new",
             "--initial-cluster-token", os.path.basename(self.work),
             # Room for change sets of 2,000 values, which take two
             # operations a value, with their records.
             "--max-txn-ops", "4100", "--max-request-bytes", str(8 << 20), "--pre-vote"] +
            (["--cert-file", os.path.join(self.work, "server.crt"),
              "--key-file", os.path.join(self.work, "server.key"),
              "--client-cert-auth", "--trusted-ca-file", os.path.join(self.work, "ca.crt")]
             if self.tls else []) + self.extra_args,
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, preexec_fn=die_with_the_test)
        log.close()

    def etcdctl(self, *args, endpoints=None, check=True):
        env = dict(os.environ, ETCDCTL_API="3")
        tls = self.certificate("root") if self.tls else []
        return subprocess.run(["etcdctl", "--endpoints", endpoints or self.endpoints,
                               "--command-timeout=5s"] + tls + list(args),
                              capture_output=True, env=env, timeout=60, check=check)

    def healthy(self, i):
        return self.etcdctl("endpoint", "health", endpoints=self.endpoint(i),
                            check=False).returncode == 0

    def wait_healthy(self, members=None, deadline_seconds=60):
        for i in members if members is not None else range(self.size):
            wait_for(lambda: self.healthy(i), deadline_seconds, f"etcd member {i}")

    def kill(self, i):
        self.processes[i].kill()
        self.processes[i].wait()

    def pause(self, i):
        os.kill(self.processes[i].pid, signal.SIGSTOP)

    def resume(self, i):
        os.kill(self.processes[i].pid, signal.SIGCONT)

    def stop(self):
        for process in self.processes:
            if process is None or process.poll() is not None:
                continue
            try:
                os.kill(process.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(self.work, ignore_errors=True)
