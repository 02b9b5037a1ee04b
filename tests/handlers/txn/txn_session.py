#!/usr/bin/python3
"""Explicit transactions over the native protocol, end to end: isolation
levels, numbering, conflicts with other clients, ownership, the idle sweep,
limits, cross-modal staging and the refusals of a store without cross-modal
records. Frames are built here with python3-msgpack.

usage: txn_session.py SERVER
"""
import os
import re
import sys
import tempfile
import threading

import msgpack

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "transport", "clients"))
from ovclient import Checks, Server, Session  # noqa: E402

SERVER = os.environ.get("OV_SERVER_UNDER_TEST") or sys.argv[1]
check = Checks("txn_session")
TXN_ID = re.compile(r"^txn-[0-9a-f]{16}$")


class Client(Session):
    def begin(self, isolation=None, graph="g"):
        p = {"graph": graph}
        if isolation is not None:
            p["isolation"] = isolation
        return self.ok("BeginTxn", p)

    def add_node(self, node_id, props, graph="g"):
        return self.ok("AddNode", {"node_id": node_id, "properties_msgpack": msgpack.packb(props)}, graph)

    def stage_node(self, txn, node_id, props, graph=None):
        p = {"txn_id": txn, "node_id": node_id, "properties_msgpack": msgpack.packb(props)}
        if graph is not None:
            p["graph"] = graph
        return self.call("TxnAddNode", p)

    def has(self, node_id, graph="g"):
        return self.ok("HasNode", {"node_id": node_id}, graph)


def create(c, name):
    c.ok("CreateGraph", {"graph_name": name, "graph_type": "Global"})


def isolation_texts(c):
    cases = [
        ("Serializable ", None),
        ("  ", None),
        ("serializable:", None),
        ("serializable: label=Person", None),
        ("serializable:LABEL=Person", "unsupported isolation predicate 'LABEL=Person' (expected label=<L>)"),
        ("serializable:label = Person", "unsupported isolation predicate 'label = Person' (expected label=<L>)"),
        ("serializable:label=", "unsupported isolation predicate 'label=' (expected label=<L>)"),
        ("snapshot:label=X", "isolation predicate 'label=X' is only valid with serializable"),
        ("read_committed", "unknown isolation level 'read_committed'"),
        ("Repeatable", "unknown isolation level 'repeatable'"),
        (":label=X", "unknown isolation level ''"),
    ]
    for text, error in cases:
        kind, value = c.call("BeginTxn", {"graph": "g", "isolation": text})
        if error is None:
            check(f"isolation {text!r}", (kind, bool(TXN_ID.match(value or ""))), ("result", True))
            c.ok("Rollback", {"txn_id": value})
        else:
            check(f"isolation {text!r}", (kind, value), ("error", error))


def numbering(srv):
    c = Client(srv)
    first = c.begin()
    check("first id", first, "txn-0000000000000001")
    check("empty graph", c.call("BeginTxn", {"graph": ""}), ("error", "BeginTxn requires a target graph"))
    check("unknown graph", c.call("BeginTxn", {"graph": "nope"}), ("error", "Graph 'nope' not found"))
    check("bad isolation", c.call("BeginTxn", {"graph": "g", "isolation": "x"})[0], "error")
    check("no gap", c.begin(), "txn-0000000000000002")
    check("per-graph limit", c.call("BeginTxn", {"graph": "g"}), ("error", "too many open transactions for graph 'g'"))
    for n in (1, 2):
        c.ok("Rollback", {"txn_id": f"txn-{n:016x}"})
    # Without a graph in the params the request's own graph is the target.
    check("request graph", c.ok("BeginTxn", {}, graph="g"), "txn-0000000000000003")
    c.ok("Rollback", {"txn_id": "txn-0000000000000003"})
    check("rolled back twice", c.call("Rollback", {"txn_id": first}), ("error", f"unknown transaction '{first}'"))


def conflicts(srv):
    a, b = Client(srv), Client(srv)
    a.add_node("n1", {"v": 1})
    # Another client rewrites a node the transaction staged a write for.
    t = a.begin()
    check("stage", a.stage_node(t, "n1", {"v": 2}), ("result", True))
    b.add_node("n1", {"v": 3})
    check("conflict commit", a.call("Commit", {"txn_id": t}), ("result", False))
    check("closed after conflict", a.call("Rollback", {"txn_id": t}), ("error", f"unknown transaction '{t}'"))
    # The same bytes written again are no change.
    t = a.begin()
    a.stage_node(t, "n1", {"v": 4})
    a.stage_node(t, "n2", {"v": 5})
    b.add_node("n1", {"v": 3})
    check("identical rewrite commits", a.call("Commit", {"txn_id": t}), ("result", True))
    check("committed write visible", a.has("n2"), True)
    # A node created by another client after the transaction saw it absent.
    t = a.begin()
    a.stage_node(t, "fresh", {"v": 1})
    b.add_node("fresh", {"v": 0})
    check("created meanwhile", a.call("Commit", {"txn_id": t}), ("result", False))
    # Nothing staged is visible before the commit.
    t = a.begin()
    a.stage_node(t, "later", {"v": 1})
    check("invisible before commit", b.has("later"), False)
    a.call("Rollback", {"txn_id": t})
    check("rolled back", b.has("later"), False)


def predicate_locks(srv):
    a, b = Client(srv), Client(srv)
    create(a, "second")
    counter = iter(range(1000))

    def person():
        b.add_node(f"person{next(counter)}", {"type": "Person"})

    # (isolation, extra staging) -> the commit's answer after another client
    # adds a Person the transaction never read.
    extras = {
        "plain": lambda t: None,
        "cross-modal": lambda t: a.ok("TxnAddEmbedding", {"txn_id": t, "node_id": "x", "embedding": [0.5, 0.5]}),
        "second graph": lambda t: a.stage_node(t, "y", {"v": 1}, graph="second"),
    }
    for name, extra in extras.items():
        for isolation, want in (("serializable:label=Person", False), ("snapshot", True)):
            t = a.begin(isolation)
            a.stage_node(t, "x", {"v": 1})
            extra(t)
            person()
            check(f"{isolation} {name}", a.call("Commit", {"txn_id": t}), ("result", want))
            if name == "second graph":
                check(f"{isolation}: other graph's write", a.has("y", graph="second"), want)


def ownership(srv):
    alice, bob = Client(srv, "alice"), Client(srv, "bob")
    t = alice.begin()
    gone = ("error", f"unknown transaction '{t}'")
    check("other agent stages", bob.stage_node(t, "o1", {}), gone)
    check("other agent commits", bob.call("Commit", {"txn_id": t}), gone)
    check("other agent rolls back", bob.call("Rollback", {"txn_id": t}), gone)
    check("owner stages", alice.stage_node(t, "o1", {}), ("result", True))
    check("owner commits", alice.call("Commit", {"txn_id": t}), ("result", True))
    check("owner's write", alice.has("o1"), True)


def staging(srv):
    c = Client(srv)
    t = c.begin()
    pts = msgpack.packb([[1, [0.5, 2.0]], [2, [1.0]]])
    check("measurement", c.call("TxnAddMeasurement", {"txn_id": t, "series": "s", "points": pts}), ("result", True))
    check("empty points", c.call("TxnAddMeasurement", {"txn_id": t, "series": "s", "points": msgpack.packb([])}),
          ("result", True))
    for name, raw in (("one-element point", msgpack.packb([[1]])), ("not msgpack", b"\xc1"), ("empty", b"")):
        kind, value = c.call("TxnAddMeasurement", {"txn_id": t, "series": "s", "points": raw})
        check(f"measurement {name}", (kind, value.startswith("invalid measurement points: ")), ("error", True))
    check("measurement other graph",
          c.call("TxnAddMeasurement", {"txn_id": t, "series": "s", "points": pts, "graph": "second"}),
          ("error", "cross-modal measurement must target the txn's default graph"))
    check("vector other graph",
          c.call("TxnAddEmbedding", {"txn_id": t, "node_id": "n", "embedding": [1.0], "graph": "second"}),
          ("error", "cross-modal vector must target the txn's default graph"))
    check("blob other graph", c.call("TxnBlobRef", {"txn_id": t, "node_id": "n", "digest": "d", "graph": "second"}),
          ("error", "cross-modal blob-ref must target the txn's default graph"))
    check("stage into missing graph", c.stage_node(t, "n", {}, graph="missing"),
          ("error", "Graph 'missing' not found"))
    check("later engines", c.call("TxnAxiom", {"txn_id": t, "turtle": ""})[0], "error")
    c.ok("Rollback", {"txn_id": t})
    # Blob references and belief materialisation land on the node at commit.
    c.add_node("doc", {"title": "a"})
    t = c.begin()
    c.ok("TxnBlobRef", {"txn_id": t, "node_id": "doc", "digest": "d1"})
    c.ok("TxnBlobRef", {"txn_id": t, "node_id": "doc", "digest": "d2"})
    belief = c.ok("TxnMaterializeBelief", {"txn_id": t, "node_id": "doc"})
    check("belief reply keys", sorted(belief), ["confidence", "node_id"])
    check("belief of a missing node", c.call("TxnMaterializeBelief", {"txn_id": t, "node_id": "none"}),
          ("error", "TxnMaterializeBelief: node 'none' not found"))
    check("commit", c.call("Commit", {"txn_id": t}), ("result", True))
    props = msgpack.unpackb(c.ok("GetNodeProperties", {"node_id": "doc"}))
    check("blob and belief", (props.get("__blob__"), props.get("title"), "confidence" in props), ("d2", "a", True))
    # Plan write-back: one edge from the anchor to each row of the plan,
    # computed now over the committed graph and added at commit.
    for n in ("note1", "note2"):
        c.add_node(n, {"type": "Note"})
    t = c.begin()
    plan = {"ops": [{"Scan": {"label": "Note"}}]}
    check("plan writeback", c.call("TxnPlanWriteback", {"txn_id": t, "plan": plan, "anchor_id": "doc",
                                                        "relationship": "mentions"}), ("result", True))
    check("plan writeback elsewhere",
          c.call("TxnPlanWriteback", {"txn_id": t, "plan": plan, "anchor_id": "doc", "relationship": "x",
                                      "graph": "second"}),
          ("error", "cross-modal plan writeback must target the txn's default graph"))
    check("no edge before commit", c.ok("HasEdge", {"source_id": "doc", "target_id": "note1"}), False)
    check("commit write-back", c.call("Commit", {"txn_id": t}), ("result", True))
    edges = [c.ok("HasEdge", {"source_id": "doc", "target_id": n}) for n in ("note1", "note2")]
    check("edges written back", edges, [True, True])
    # A vector of another dimension than the graph's refuses the whole commit.
    c.ok("AddEmbedding", {"node_id": "doc", "embedding": [1.0, 0.0]})
    t = c.begin()
    c.stage_node(t, "dimtest", {})
    c.ok("TxnAddEmbedding", {"txn_id": t, "node_id": "dimtest", "embedding": [1.0, 0.0, 0.0]})
    check("dimension misfit", c.call("Commit", {"txn_id": t})[0], "error")
    check("misfit applied nothing", c.has("dimtest"), False)


def concurrent_begins(srv):
    # The per-graph limit holds under concurrent begins.
    c = Client(srv)
    create(c, "limited")
    results = []

    def worker():
        cl = Client(srv)
        results.append(cl.call("BeginTxn", {"graph": "limited"}))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    ok = [v for k, v in results if k == "result"]
    refused = {v for k, v in results if k == "error"}
    check("limit under concurrency", (len(ok), refused), (2, {"too many open transactions for graph 'limited'"}))
    check("another graph still opens", bool(TXN_ID.match(c.begin())), True)


def main():
    srv = Server(SERVER, env={"ORVANE_TXN_MAX_PER_GRAPH": "2"})
    # The per-graph limit of 2 would refuse a begin on "g" while two are open:
    # each case below closes what it opens.
    try:
        c = Client(srv)
        create(c, "g")
        numbering(srv)
        isolation_texts(c)
        conflicts(srv)
        predicate_locks(srv)
        ownership(srv)
        staging(srv)
        concurrent_begins(srv)
    finally:
        srv.stop()

    # The idle sweep rolls a forgotten transaction back.
    srv = Server(SERVER, env={"ORVANE_TXN_TTL_SECS": "1"})
    try:
        c = Client(srv)
        create(c, "g")
        t = c.begin()
        c.stage_node(t, "idle", {})
        swept = "Txn TTL sweep: rolled back 1 idle transaction(s)"
        check("sweep logged", srv.wait_for_line(swept, 60), True)
        check("swept", c.call("Commit", {"txn_id": t}), ("error", f"unknown transaction '{t}'"))
        check("nothing applied", c.has("idle"), False)
    finally:
        srv.stop()

    # The shard-file store keeps measurements and vectors with the writes;
    # what it would refuse is refused before anything applies.
    with tempfile.TemporaryDirectory(prefix="ov-txn-kvs-") as d:
        srv = Server(SERVER, env={"ORVANE_PERSIST_BACKEND": "kvs", "ORVANE_KVS_AUTHORITATIVE": "1"}, persist_dir=d)
        try:
            c = Client(srv)
            create(c, "g")
            cases = [
                ("ragged points", [[1, [0.5, 2.0]], [2, [1.0]]], "error"),
                ("even points", [[1, [0.5, 2.0]], [2, [1.0, 3.0]]], "result"),
                ("no points", [], "result"),
            ]
            for name, points, want in cases:
                t = c.begin()
                c.stage_node(t, f"m-{name}", {})
                c.ok("TxnAddMeasurement", {"txn_id": t, "series": "s", "points": msgpack.packb(points)})
                c.ok("TxnAddEmbedding", {"txn_id": t, "node_id": f"m-{name}", "embedding": [0.5, 0.5]})
                kind, _ = c.call("Commit", {"txn_id": t})
                check(f"kvs commit, {name}", (kind, c.has(f"m-{name}")), (want, want == "result"))
        finally:
            srv.stop()

    # A store without cross-modal records refuses them, and nothing applies.
    with tempfile.TemporaryDirectory(prefix="ov-txn-snap-") as d:
        srv = Server(SERVER, env={"ORVANE_PERSIST_BACKEND": "snapshot"}, persist_dir=d)
        try:
            c = Client(srv)
            create(c, "g")
            t = c.begin()
            c.stage_node(t, "snap", {})
            c.ok("TxnAddEmbedding", {"txn_id": t, "node_id": "snap", "embedding": [1.0]})
            check("snapshot store refuses", c.call("Commit", {"txn_id": t}),
                  ("error", "cross-modal commit failed: cross-modal txn (vectors / blob-refs / measurements) requires "
                            "the kvs persistence backend"))
            check("refused commit applied nothing", c.has("snap"), False)
            t = c.begin()
            c.stage_node(t, "logged", {"v": 1})
            check("plain commit logged", c.call("Commit", {"txn_id": t}), ("result", True))
        finally:
            srv.stop()
        srv = Server(SERVER, env={"ORVANE_PERSIST_BACKEND": "snapshot"}, persist_dir=d)
        try:
            check("logged commit after restart", Client(srv).has("logged"), True)
        finally:
            srv.stop()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
