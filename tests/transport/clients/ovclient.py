"""What the Python client sessions share: starting orvane_server as a child on
loopback, framing requests and reading replies with python3-msgpack.

Replies are read with unpackb(raw=False), which also proves every reply text
is UTF-8.
"""
import os
import signal
import socket
import struct
import subprocess
import tempfile
import threading

import msgpack


class Raw(bytes):
    """MessagePack bytes placed into a frame unchanged."""


def pack(v):
    """packb, except that maps and arrays keep their entries' own encodings
    (so a Raw value can sit inside them)."""
    if isinstance(v, Raw):
        return bytes(v)
    if isinstance(v, dict):
        n = len(v)
        out = bytearray(bytes([0x80 | n]) if n < 16 else b"\xde" + struct.pack(">H", n))
        for k, x in v.items():
            out += pack(k) + pack(x)
        return bytes(out)
    if isinstance(v, list):
        n = len(v)
        out = bytearray(bytes([0x90 | n]) if n < 16 else b"\xdc" + struct.pack(">H", n))
        for x in v:
            out += pack(x)
        return bytes(out)
    return msgpack.packb(v, use_bin_type=True)


def request(method=None, params=None, graph="g", id=1, **extra):
    """A request map; `method`/`params` may be Raw bytes."""
    m = {"id": id, "graph": graph, "auth_token": ""}
    if method is not None:
        m["method"] = method
    if params is not None:
        m["params"] = params
    m.update(extra)
    return pack(m)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """orvane_server in insecure mode on a free loopback port; `persist_dir`
    is given on the command line, `env` goes on top of a minimal
    environment."""

    def __init__(self, binary, env=None, persist_dir=None):
        self.port = free_port()
        self.scratch = tempfile.TemporaryDirectory(prefix="ov-pyclient-")
        full_env = {k: os.environ[k] for k in ("PATH", "HOME") if k in os.environ}
        full_env.update({"TMPDIR": self.scratch.name, "ORVANE_ALLOW_INSECURE": "1"})
        full_env.update(env or {})
        args = [binary, "--tcp-addr", f"127.0.0.1:{self.port}"]
        if persist_dir:
            args += ["--persist-dir", str(persist_dir)]
        self.proc = subprocess.Popen(args, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.ready = threading.Event()
        self.lines = []
        self.logged = threading.Condition()
        threading.Thread(target=self._drain, daemon=True).start()
        if not self.ready.wait(60):
            self.stop()
            raise SystemExit("server did not start:\n" + "".join(self.lines))

    def _drain(self):
        want = f"Listening on TCP: 127.0.0.1:{self.port}"
        for line in iter(self.proc.stdout.readline, b""):
            text = line.decode("utf-8", "replace")
            with self.logged:
                self.lines.append(text)
                self.logged.notify_all()
            if want in text:
                self.ready.set()

    def wait_for_line(self, text, timeout):
        """True once a logged line holds `text` (within `timeout` seconds)."""
        with self.logged:
            return self.logged.wait_for(lambda: any(text in line for line in self.lines), timeout)

    def vm_hwm_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmHWM")

    def stop(self):
        """An orderly stop (SIGINT, as an operator's Ctrl-C); returns the exit status."""
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.scratch.cleanup()
        return status


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)

    def _read(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise RuntimeError("connection closed")
            buf += chunk
        return bytes(buf)

    def call_raw(self, body):
        """The reply body's bytes."""
        self.sock.sendall(struct.pack(">I", len(body)) + body)
        (n,) = struct.unpack(">I", self._read(4))
        return self._read(n)

    def call(self, body):
        return msgpack.unpackb(self.call_raw(body), raw=False, strict_map_key=False)


class Session:
    """One connection that sends named requests for one agent (none: no
    agent id) and returns ("result", value) or ("error", text)."""

    def __init__(self, srv, agent=None):
        self.conn, self.agent, self.next_id = Conn(srv.port), agent, 0

    def call(self, method, params=None, graph="g"):
        self.next_id += 1
        req = {"id": self.next_id, "graph": graph, "auth_token": "", "method": method}
        if self.agent is not None:
            req["agent_id"] = self.agent
        if params is not None:
            req["params"] = params
        reply = self.conn.call(pack(req))
        return ("error", reply["error"]) if "error" in reply else ("result", reply.get("result"))

    def ok(self, method, params=None, graph="g"):
        kind, value = self.call(method, params, graph)
        if kind != "result":
            raise AssertionError(f"{method} {params}: {value}")
        return value

    def doc(self, method, params=None, graph="g"):
        """A binary result decoded as the document it holds, or ("error", text)."""
        kind, value = self.call(method, params, graph)
        if kind == "error":
            return kind, value
        return msgpack.unpackb(value, raw=False, strict_map_key=False)


class Checks:
    """Collects failed checks; `report` prints them and gives the exit status."""

    def __init__(self, name):
        self.name, self.failures = name, []

    def __call__(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")

    def report(self):
        if self.failures:
            print("\n".join(self.failures))
            print(f"{self.name}: {len(self.failures)} failed")
            return 1
        print(f"{self.name}: all checks passed")
        return 0
