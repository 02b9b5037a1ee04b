#!/usr/bin/python3
"""Crash test of transaction commits: clients commit transactions of 20 writes
to a server that acknowledges only durable writes (kvs store, authoritative);
it is killed with SIGKILL at random moments and restarted on the same
directory. Every acknowledged transaction must be wholly there afterwards, and
no transaction may be there in part (a commit cut by the kill is all there or
not at all).

usage: txn_crash.py SERVER     (OV_CRASH_TEST_SEED repeats a run's kill moments)
"""
import os
import random
import sys
import tempfile
import threading
import time

import msgpack

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "transport", "clients"))
from ovclient import Checks, Server, Session  # noqa: E402

SERVER = os.environ.get("OV_SERVER_UNDER_TEST") or sys.argv[1]
KILLS, CLIENTS, WRITES = 3, 4, 20
ENV = {"ORVANE_PERSIST_BACKEND": "kvs", "ORVANE_KVS_AUTHORITATIVE": "1", "ORVANE_KVS_SHARDS": "2"}
check = Checks("txn_crash")


class Ledger:
    def __init__(self):
        self.lock = threading.Lock()
        self.acked, self.in_doubt, self.refused = [], [], []


def client(srv, name, stop, ledger):
    try:
        s = Session(srv)
        n = 0
        while not stop.is_set():
            n += 1
            tag = f"{name}-{n}"
            t = s.ok("BeginTxn", {"graph": "g"})
            ids = [f"{tag}-{i}" for i in range(WRITES)]
            for i, node in enumerate(ids):
                s.ok("TxnAddNode", {"txn_id": t, "node_id": node, "properties_msgpack": msgpack.packb({"t": tag, "i": i})})
            with ledger.lock:
                ledger.in_doubt.append(ids)
            kind, value = s.call("Commit", {"txn_id": t})
            with ledger.lock:
                ledger.in_doubt.remove(ids)
                if kind == "result" and value is True:
                    ledger.acked.append(ids)
                else:
                    ledger.refused.append(value)
    except (OSError, RuntimeError, AssertionError):
        return  # the kill


def present(s, ids):
    """The ids of `ids` that the graph holds."""
    kind, value = s.call("GetNodePropertiesBatch", {"node_ids": ids})
    if kind != "result":
        raise AssertionError(value)
    rows = msgpack.unpackb(value, raw=False)
    return {row[0] for row in rows if row[1] is not None}


def main():
    seed = int(os.environ.get("OV_CRASH_TEST_SEED") or random.randrange(1 << 32))
    rng = random.Random(seed)
    ledger = Ledger()
    doubtful = []
    with tempfile.TemporaryDirectory(prefix="ov-txn-crash-") as d:
        for run in range(KILLS + 1):
            srv = Server(SERVER, env=ENV, persist_dir=d)
            try:
                s = Session(srv)
                if run == 0:
                    s.ok("CreateGraph", {"graph_name": "g", "graph_type": "Global"})
                for ids in ledger.acked:
                    check(f"acknowledged transaction {ids[0]} whole (seed {seed})", len(present(s, ids)), WRITES)
                for ids in doubtful:
                    check(f"cut transaction {ids[0]} all or nothing (seed {seed})", len(present(s, ids)) in (0, WRITES),
                          True)
                if run == KILLS:
                    break
                stop = threading.Event()
                threads = [threading.Thread(target=client, args=(srv, f"r{run}c{i}", stop, ledger))
                           for i in range(CLIENTS)]
                for t in threads:
                    t.start()
                before = len(ledger.acked)
                deadline = time.monotonic() + 20
                while len(ledger.acked) == before and time.monotonic() < deadline:
                    time.sleep(0.001)
                time.sleep(rng.uniform(0, 0.5))
                srv.proc.kill()
                srv.proc.wait()
                stop.set()
                for t in threads:
                    t.join()
                check(f"run {run} acknowledged a commit", len(ledger.acked) > before, True)
                doubtful += ledger.in_doubt
                ledger.in_doubt = []
            finally:
                if srv.proc.poll() is None:
                    srv.stop()
                else:
                    srv.scratch.cleanup()
    check("no commit refused", ledger.refused, [])
    print(f"txn_crash: seed {seed}, {len(ledger.acked)} transactions acknowledged, {len(doubtful)} cut by a kill")
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
