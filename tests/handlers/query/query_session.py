#!/usr/bin/python3
"""The query surface over the native protocol, end to end: unified queries
(cached bytes, row-level rules, inside a transaction), causal estimates,
conflicts, ranking by provenance, belief and plan explanations and the
truth-maintenance index. Frames are built here with python3-msgpack; binary
results are decoded as documents of their own.

usage: query_session.py SERVER
"""
import os
import sys
import tempfile

import msgpack

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "transport", "clients"))
from ovclient import Checks, Server, Session  # noqa: E402

SERVER = os.environ.get("OV_SERVER_UNDER_TEST") or sys.argv[1]
check = Checks("query_session")


class Client(Session):
    def add_node(self, node_id, props):
        self.ok("AddNode", {"node_id": node_id, "properties_msgpack": msgpack.packb(props)})


def causal(c):
    x = {"id": "x", "parents": [], "bias": 1.0, "noise_var": 1.0}
    y = {"id": "y", "parents": [["x", 2.0]], "bias": 0.5, "noise_var": 0.25}
    got = c.doc("CausalEstimate", {"variables": [x, y], "do_values": {"x": 3.0}, "mode": "Intervene"})
    est = dict((name, e) for name, e in got["estimates"])
    check("do x: x", (est["x"]["mean"], est["x"]["variance"]), (3.0, 0.0))
    check("do x: y mean and variance", (est["y"]["mean"], est["y"]["variance"]), (6.5, 0.25))
    lo, hi = est["y"]["interval"]
    check("do x: y interval", (round(lo, 6), round(hi, 6), est["y"]["level"]),
          (round(6.5 - 1.959964 * 0.5, 6), round(6.5 + 1.959964 * 0.5, 6), 0.95))
    check("order of variables", [n for n, _ in got["estimates"]], ["x", "y"])
    kind, text = c.doc("CausalEstimate", {"variables": [y, x], "do_values": {}, "mode": "Intervene"})
    check("child before parent", (kind, text.startswith("CausalEstimate error: variable 'y': parent 'x' is not yet "
                                                         "defined")), ("error", True))
    flat = {"id": "x", "parents": [], "bias": 0.0, "noise_var": 0.0}
    check("singular observation", c.doc("CausalEstimate", {"variables": [flat], "do_values": {"x": 1.0},
                                                           "mode": "Observe"}),
          ("error", "CausalEstimate error: observe: evidence covariance is singular (degenerate/duplicated evidence?)"))
    check("undeclared do value", c.doc("CausalEstimate", {"variables": [x], "do_values": {"z": 1.0}, "mode": "Intervene"}),
          ("error", "CausalEstimate error: unknown variable 'z'"))
    cf = c.doc("CausalCounterfactual", {"variables": [x, y], "actual": {"x": 1.0, "y": 3.0}, "do_values": {"x": 2.0}})
    check("counterfactual keeps the order", [n for n, _ in cf["values"]], ["x", "y"])


def conflicts(c):
    c.add_node("claim", {"type": "Claim"})
    check("unknown semantics", c.doc("ResolveConflict", {"node_ids": ["claim"], "semantics": "Grounded"}),
          ("error", "ResolveConflict error: ResolveConflict: unknown semantics 'Grounded' "
                    "(expected grounded|preferred|stable)"))
    got = c.doc("ResolveConflict", {"node_ids": ["claim"], "semantics": "grounded"})
    check("unattacked survives", (got["semantics"], got["surviving"], got["defeated"], got["undecided"]),
          ("grounded", ["claim"], [], []))


def ranking(c):
    def rank(candidates, weights):
        return c.doc("RankByProvenance", {"candidates": candidates, "weights": weights})["ranked"]

    cand = lambda i, **kw: dict({"id": i, "similarity": 0.5, "source_reliability": 0.5, "freshness": 0.5}, **kw)
    got = rank([cand("a", similarity=1.5)], {"similarity": 1.0, "evidence_quality": 0.0})
    check("similarity clamped", (got[0]["similarity"], got[0]["score"]), (1.0, 1.0))
    got = rank([cand("a"), cand("b", similarity=0.9)], {"similarity": 0.0, "evidence_quality": 0.0})
    check("zero weights keep the order", [(r["id"], r["score"]) for r in got], [("a", 0.0), ("b", 0.0)])
    calibrated = cand("c", source_reliability=1.0, freshness=1.0,
                      calibration={"interval": [0.2, 0.2], "level": 0.9, "evidence_count": 2})
    got = rank([calibrated], {"similarity": 0.0, "evidence_quality": 1.0})
    check("evidence quality", got[0]["evidence_quality"], 0.875)


def explanations(c):
    c.add_node("lonely", {"type": "Claim"})
    root = c.doc("ExplainBelief", {"node_id": "lonely"})["root"]
    check("asserted root", (root["claim"], root["rule"], root["premises"]), ("lonely", "Asserted", []))
    got = c.doc("ExplainBelief", {"node_id": "lonely", "disclosure_level": "ExistenceOnly"})
    check("existence only", (got["level"], got["root"]), ("ExistenceOnly", None))
    c.add_node("even", {"type": "Claim", "confidence": 0.5})
    got = c.doc("ExplainBelief", {"node_id": "even", "disclosure_level": "Full"})
    check("exactly one half", (got["root"]["confidence"], got["existence"]), (0.5, "Uncertain"))
    status = c.doc("DoxalStatus", {"node_id": "lonely"})["status"]
    check("status keys", list(status)[:3], ["claim", "believed", "confidence"])
    rules = ["filter-asof-before-rank", "reason-rank-reorder", "fuse-rrf-branch-reorder", "global-chain-cost"]
    check("empty plan", c.doc("ExplainPlan", {"plan": {"ops": []}}), {"before": [], "after": [], "applied_rules": rules})
    check("by ids once each", [r["id"] for r in c.doc("ExplainProvenanceByIds", {"ids": ["lonely", "even", "lonely"]})
                               ["rows"]], ["lonely", "even"])
    check("no blob store", [cit["resolved"] for cit in c.doc("ExplainEvidence", {"node_id": "lonely"})["citations"]],
          [])


def unified(c):
    q = {"plan": {"ops": [{"Scan": {"label": "Claim"}}, {"Limit": {"k": 2}}]}}
    first = c.call("UnifiedQuery", q)
    check("same bytes again", c.call("UnifiedQuery", q), first)
    check("empty answer", c.call("UnifiedQuery", {"plan": {"ops": [{"Scan": {"label": "Nothing"}}]}}),
          ("result", b"\x90"))
    kind, value = c.call("UnifiedQueryText", {"text": "MATCH (:Claim) |> CONFIDENCE |> LIMIT 1"})
    check("score 1.0", (kind, value.endswith(b"\xca\x3f\x80\x00\x00")), ("result", True))
    kind, value = c.call("UnifiedQueryText", {"text": "MATCH"})
    check("parse error without prefix", (kind, value.startswith("UQL parse error")), ("error", True))


def in_transaction(srv):
    alice, bob = Client(srv, "alice"), Client(srv, "bob")
    t = alice.ok("BeginTxn", {"graph": "g"})
    alice.ok("TxnAddNode", {"txn_id": t, "node_id": "X", "properties_msgpack": msgpack.packb({"type": "Fresh"})})
    text = "MATCH (:Fresh)"
    check("transaction sees its write", alice.doc("TxnUnifiedQueryText", {"txn_id": t, "text": text}), [["X", None]])
    check("outside it does not", alice.doc("UnifiedQueryText", {"text": text}), [])
    check("another agent", bob.doc("TxnUnifiedQueryText", {"txn_id": t, "text": text}),
          ("error", f"unknown transaction '{t}'"))
    alice.ok("Rollback", {"txn_id": t})


def row_level(srv):
    root, alice, bob = Client(srv, "root"), Client(srv, "alice"), Client(srv, "bob")
    root.ok("CreateGraph", {"graph_name": "rls", "graph_type": "Global"})
    for who, c in (("alice", alice), ("bob", bob)):
        c.ok("AddNode", {"node_id": f"{who}-claim", "properties_msgpack": msgpack.packb(
            {"type": "Claim", "_owner": who, "_visibility": "private"})}, graph="rls")
    bob.ok("AddEdge", {"source_id": "bob-claim", "target_id": "alice-claim",
                       "properties_msgpack": msgpack.packb({"relationship_type": "SUPPORTS"})}, graph="rls")
    root.ok("RegisterIdentity", {"agent_id": "root", "role": "System", "teams": [], "signature": ""})
    for who in ("alice", "bob"):
        root.ok("RegisterIdentity", {"agent_id": who, "role": "Agent", "teams": [], "signature": ""})
    q = {"text": "MATCH (:Claim)"}
    for who, c in (("alice", alice), ("bob", bob)):
        check(f"{who} sees her own", [r[0] for r in c.doc("UnifiedQueryText", q, graph="rls")], [f"{who}-claim"])
        changed = c.doc("WhatChanged", {"tx_from": 0, "tx_to": 1 << 62}, graph="rls")["changed"]
        check(f"{who}: changes", sorted({ch["id"] for ch in changed} - {f"{who}-claim"}), [])
    evidence = lambda c: c.doc("DoxalStatus", {"node_id": "alice-claim"}, graph="rls")["status"]["evidence"]
    check("evidence hidden from alice", evidence(alice), [])
    check("evidence seen by root", evidence(root), ["bob-claim"])
    check("policy explanation needs admin", alice.call("ExplainPolicy", {"plan": {"ops": []}}, graph="rls")[0], "error")


def materializations(srv, persist):
    c = Client(srv)
    check("unknown id", c.doc("MaterializationStatus", {"id": "nothing"}), {"status": None})
    check("none stale", c.doc("StaleMaterializations"), {"ids": []})
    got = c.doc("RegisterMaterialization", {"derived_id": "derived"})
    check("registered", (got["id"], got["depends_on"], got["generating_activity"]), ("derived", [], None))
    check("fresh", c.doc("MaterializationStatus", {"id": "derived"}), {"status": "Fresh"})
    check("index file", os.path.exists(os.path.join(persist, "tms_index.msgpack")), True)


def main():
    with tempfile.TemporaryDirectory(prefix="ov-query-session-") as d:
        srv = Server(SERVER, persist_dir=d)
        try:
            c = Client(srv)
            c.ok("CreateGraph", {"graph_name": "g", "graph_type": "Global"})
            causal(c)
            conflicts(c)
            ranking(c)
            explanations(c)
            unified(c)
            in_transaction(srv)
            materializations(srv, d)
            row_level(srv)
        finally:
            srv.stop()
    # The explanation shows the optimiser's work even where plans run without it.
    srv = Server(SERVER, env={"ORVANE_COST_OPT": "0"})
    try:
        c = Client(srv)
        c.ok("CreateGraph", {"graph_name": "g", "graph_type": "Global"})
        got = c.doc("ExplainPlan", {"plan": {"ops": [{"Scan": {"label": "Claim"}}, {"Limit": {"k": 2}}]}})
        check("cost optimiser off: plan still explained",
              ([n["id"] for n in got["before"]], [n["inputs"] for n in got["before"]], len(got["after"]),
               len(got["applied_rules"])), ([0, 1], [[], [0]], 2, 4))
    finally:
        srv.stop()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
