#!/usr/bin/python3
"""User functions over the native protocol, end to end: starts orvane_server,
registers WebAssembly modules (text-format sources assembled here with
wat2wasm, and one C module built with clang for wasm32) and calls them with an
independent MessagePack client. Each case is one request and its exact reply.

usage: udf_session.py SERVER WAT2WASM C_MODULE
(OV_SERVER_UNDER_TEST, when set, names another server binary to run.)
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

import msgpack

SERVER, WAT2WASM, C_MODULE = sys.argv[1:4]
SERVER = os.environ.get("OV_SERVER_UNDER_TEST") or SERVER
TMP = tempfile.TemporaryDirectory(prefix="ov-udf-session-")

failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}:\n  got  {got!r}\n  want {want!r}")


def wat(text, name="m"):
    src = os.path.join(TMP.name, name + ".wat")
    out = os.path.join(TMP.name, name + ".wasm")
    with open(src, "w") as f:
        f.write(text)
    subprocess.run([WAT2WASM, src, "-o", out], check=True)
    with open(out, "rb") as f:
        return f.read()


def guest(udf_body, alloc_body="i32.const 1024", extra="", memory="(memory (export \"memory\") 1)"):
    return wat(f"""(module {memory} {extra}
      (func (export "alloc") (param i32) (result i32) {alloc_body})
      (func (export "udf") (param i32 i32) (result i64) {udf_body}))""")


ECHO = "local.get 0 i64.extend_i32_u i64.const 32 i64.shl local.get 1 i64.extend_i32_u i64.or"
# Writes `text` (up to 8 bytes, little-endian i64) at 0 and returns it.
def constant(text):
    v = int.from_bytes(text.encode().ljust(8, b"\0"), "little")
    return guest(f"i32.const 0 i64.const {v} i64.store i64.const {len(text)}")


class Server:
    def __init__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        # A minimal environment, as for every server a test starts.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ORVANE_ALLOW_INSECURE": "1", "TMPDIR": TMP.name}
        self.proc = subprocess.Popen([SERVER, "--tcp-addr", f"127.0.0.1:{self.port}"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.log = []
        ready = threading.Event()

        def pump():
            for line in self.proc.stdout:
                self.log.append(line)
                if "Listening on TCP" in line:
                    ready.set()
            ready.set()

        threading.Thread(target=pump, daemon=True).start()
        if not ready.wait(60) or self.proc.poll() is not None:
            sys.exit("server did not start:\n" + "".join(self.log))
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        self.next_id = 0

    def call(self, method, params=None, graph="__commons__", agent=None):
        self.next_id += 1
        req = {"id": self.next_id, "graph": graph, "auth_token": "", "method": method}
        if agent is not None:
            req["agent_id"] = agent
        if params is not None:
            req["params"] = params
        body = msgpack.packb(req, use_bin_type=True)
        self.sock.sendall(struct.pack(">I", len(body)) + body)
        n = struct.unpack(">I", self._read(4))[0]
        reply = msgpack.unpackb(self._read(n), raw=False)
        assert reply["id"] == self.next_id, reply
        return ("error", reply["error"]) if "error" in reply else ("result", reply.get("result"))

    def _read(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("connection closed")
            buf += chunk
        return buf

    def register(self, id, wasm, agent=None):
        return self.call("RegisterUdf", {"id": id, "wasm": wasm}, agent=agent)

    def run(self, id, data=b"", agent=None):
        return self.call("RunUdf", {"id": id, "input": data}, agent=agent)

    def stop(self):
        self.sock.close()
        self.proc.terminate()
        self.proc.wait(60)


def main():
    srv = Server()
    try:
        session(srv)
    finally:
        srv.stop()
    if failures:
        print("\n".join(failures))
        print(f"0 passed, {len(failures)} failed")
        sys.exit(1)
    print("udf session: all cases passed")


def session(srv):
    abi = "udf ABI error: "
    out = "udf output error: "

    # Registration answers the id; a second registration replaces the first
    # for later calls; bytes that are no binary module leave the old one.
    check("register", srv.register("f", constant("one")), ("result", "f"))
    check("register again", srv.register("f", constant("two")), ("result", "f"))
    check("second module runs", srv.run("f"), ("result", b"two"))
    check("text format refused", srv.register("f", b"(module)"),
          ("error", "udf compile error: magic header not detected (at offset 0)"))
    check("old module still serves", srv.run("f"), ("result", b"two"))
    check("empty id is an id", srv.register("", constant("e")), ("result", ""))
    check("empty id runs", srv.run(""), ("result", b"e"))

    cases = [
        ("unknown id, even with an input too long", None, "nope", b"x" * (16 * 1024 * 1024 + 1),
         ("error", abi + "no UDF registered under id 'nope'")),
        ("import", wat('(module (import "env" "log" (func)) (memory (export "memory") 1))'), "imp", b"",
         ("error", abi + "instantiate (imports denied?): unknown import: `env::log` has not been defined")),
        ("no memory export", wat('(module (memory 1) (func (export "alloc") (param i32) (result i32) i32.const 0)'
                                 ' (func (export "udf") (param i32 i32) (result i64) i64.const 0))'), "nomem", b"",
         ("error", abi + "module does not export `memory`")),
        ("alloc takes i64", wat('(module (memory (export "memory") 1)'
                                ' (func (export "alloc") (param i64) (result i32) i32.const 0))'), "a64", b"",
         ("error", abi + "export `alloc(i32)->i32` missing: failed to convert function `alloc` to given type")),
        ("no udf export", wat('(module (memory (export "memory") 1)'
                              ' (func (export "alloc") (param i32) (result i32) i32.const 0))'), "noudf", b"",
         ("error", abi + "export `udf(i32,i32)->i64` missing: failed to find function export `udf`")),
        ("alloc returns -1", guest("i64.const 0", "i32.const -1"), "neg", b"",
         ("error", out + "input write of 0 bytes out of bounds: out of bounds memory access")),
        ("alloc returns the memory size, empty input", guest("i64.const 0", "i32.const 65536"), "end", b"",
         ("result", b"")),
        ("alloc returns the memory size, one byte", guest("i64.const 0", "i32.const 65536"), "end", b"z",
         ("error", out + "input write of 1 bytes out of bounds: out of bounds memory access")),
        ("udf returns -1", guest("i64.const -1"), "all", b"",
         ("error", out + "output 4294967295 bytes exceeds limit 16777216")),
        ("output past one page", guest("i64.const 0x1000000000010"), "past", b"",
         ("error", out + "output region [65536, 65552) exceeds guest memory of 65536 bytes")),
        ("empty output at the end", guest("i64.const 0x1000000000000"), "edge", b"", ("result", b"")),
        ("endless loop", guest("loop br 0 end i64.const 0"), "spin", b"",
         ("error", "udf trapped: wasm trap: all fuel consumed by WebAssembly")),
        ("deep recursion", wat('(module (memory (export "memory") 1)'
                               ' (func (export "alloc") (param i32) (result i32) i32.const 0)'
                               ' (func $r (export "udf") (param i32 i32) (result i64) local.get 0 local.get 1 call $r))'),
         "deep", b"", ("error", "udf trapped: wasm trap: call stack exhausted")),
        ("divide by zero", guest("i32.const 1 local.get 1 i32.div_u i64.extend_i32_u"), "div", b"",
         ("error", "udf trapped: wasm trap: integer divide by zero")),
        ("growth past 64 MiB yields -1 and the call goes on",
         guest("i32.const 0 i32.const 1024 memory.grow i32.store i64.const 4"), "grow", b"",
         ("result", b"\xff\xff\xff\xff")),
        ("memory starting above 64 MiB", guest("i64.const 0", memory='(memory (export "memory") 1025)'), "huge", b"",
         ("error", abi + "instantiate (imports denied?): memory minimum size of 1025 pages exceeds memory limits")),
        ("a global starts fresh on every call",
         guest("global.get $n i32.const 1 i32.add global.set $n i32.const 0 global.get $n i32.store i64.const 4",
               extra="(global $n (mut i32) (i32.const 41))"), "glob", b"", ("result", b"*\0\0\0")),
    ]
    for name, module, id, data, want in cases:
        if module is not None:
            check(name + " registers", srv.register(id, module), ("result", id))
        check(name, srv.run(id, data), want)
    check("a global starts fresh on every call (again)", srv.run("glob"), ("result", b"*\0\0\0"))

    # Input size limit: the largest input is accepted, one byte more is not.
    srv.register("len", guest("i32.const 0 local.get 1 i32.store i64.const 4",
                              alloc_body="i32.const 1024 i32.const 256 memory.grow drop"))
    check("input of 16 MiB", srv.run("len", b"a" * (16 * 1024 * 1024)), ("result", (16 * 1024 * 1024).to_bytes(4, "little")))
    check("input of 16 MiB + 1", srv.run("len", b"a" * (16 * 1024 * 1024 + 1)),
          ("error", out + "input 16777217 bytes exceeds limit 16777216"))

    # A realistic guest written in C.
    with open(C_MODULE, "rb") as f:
        check("C module registers", srv.register("title", f.read()), ("result", "title"))
    text = b"the quick brown FOX, jumps over 2 lazy dogs"
    import zlib
    want = b"%08x 8\nThe Quick Brown Fox, Jumps Over 2 Lazy Dogs" % zlib.crc32(text)
    check("C module runs", srv.run("title", text), ("result", want))
    big = b"word " * 40_000
    status, got = srv.run("title", big)
    head = b"%08x 40000\nWord Word" % zlib.crc32(big)
    check("C module on 200 kB", (status, len(got), got[:len(head)]), ("result", len(head) - 9 + len(big), head))

    # The unified plan's Udf operator calls the registry: an echo returns
    # the plan's rows unchanged.
    srv.register("rows", guest(ECHO, alloc_body="i32.const 1024"))
    plan = {"plan": {"ops": [{"Udf": {"id": "rows"}}]}}
    check("plan with a Udf operator", srv.call("UnifiedQuery", plan), ("result", b"\x90"))
    plan = {"plan": {"ops": [{"Udf": {"id": "absent"}}]}}
    check("plan with an unknown function", srv.call("UnifiedQuery", plan),
          ("error", "UnifiedQuery error: udf ABI error: no UDF registered under id 'absent'"))

    # Once the policy holds identities, registering needs admin capability;
    # calls keep their own scope.
    check("admin identity", srv.call("RegisterIdentity", {"agent_id": "root", "role": "System", "teams": [],
                                                          "signature": "", "roles": []})[0], "result")
    check("agent identity", srv.call("RegisterIdentity", {"agent_id": "bob", "role": "Agent", "teams": [],
                                                          "signature": "", "roles": []}, agent="root")[0], "result")
    check("non-admin registration", srv.register("f", constant("bob"), agent="bob"),
          ("error", "ACCESS_DENIED: agent 'bob' lacks admin capability required for 'udf:admin'"))
    check("admin registration", srv.register("f", constant("root"), agent="root"), ("result", "f"))
    check("non-admin call", srv.run("f", agent="bob"), ("result", b"root"))


if __name__ == "__main__":
    main()
