"""A TCP interposer between the agents and etcd's members, for the tests
that need to act at one exact moment of the conversation: it forwards
every byte as it comes, and, once armed, calls a function of the test's
when a given byte string passes from a member to a client (before those
bytes are handed on), and reports when another passes from a client to a
member. It reads nothing else of gRPC: the test cluster speaks plain
HTTP/2, where keys and values travel as they are."""

import socket
import threading


class Interposer:
    def __init__(self, upstream_ports):
        """One listening port on 127.0.0.1 for each member's port."""
        self.upstream_ports = list(upstream_ports)
        self.listeners = []
        self.ports = []
        self.lock = threading.Lock()
        self.trip_marker = None       # bytes from a member that trip the wire
        self.on_trip = None           # called once, before they go on
        self.tripped = threading.Event()
        self.watch_marker = None      # bytes from a client to look out for
        self.seen = threading.Event()  # set when they passed, after the trip
        self.closed = False
        self.sockets = []
        for upstream in self.upstream_ports:
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", 0))
            listener.listen(64)
            self.listeners.append(listener)
            self.ports.append(listener.getsockname()[1])
            threading.Thread(target=self._accept, args=(listener, upstream), daemon=True).start()

    @property
    def endpoints(self):
        return ",".join(f"http://127.0.0.1:{p}" for p in self.ports)

    def arm(self, trip_marker, on_trip, watch_marker):
        with self.lock:
            self.trip_marker = trip_marker
            self.on_trip = on_trip
            self.watch_marker = watch_marker
            self.tripped.clear()
            self.seen.clear()

    def _accept(self, listener, upstream):
        while not self.closed:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", upstream))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, server]
            threading.Thread(target=self._pump, args=(server, client, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()

    def _pump(self, source, destination, from_member):
        tail = b""  # the end of the last chunk: a marker may straddle two
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                window = tail + chunk
                with self.lock:
                    trip = (from_member and self.trip_marker is not None and
                            not self.tripped.is_set() and self.trip_marker in window)
                    if trip:
                        self.tripped.set()
                    look = (not from_member and self.watch_marker is not None and
                            self.tripped.is_set() and self.watch_marker in window)
                if trip:
                    self.on_trip()
                if look:
                    self.seen.set()
                tail = window[-256:]
                destination.sendall(chunk)
        except OSError:
            pass
        finally:
            for s in (source, destination):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.closed = True
        for s in self.listeners:
            s.close()
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass
