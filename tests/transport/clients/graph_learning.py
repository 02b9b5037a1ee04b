#!/usr/bin/python3
"""Link prediction seen by a Python MessagePack client: the training
preconditions and parameter ceilings, edge-function writeback with stable
ids (also after a kill and a restart, through log replay), the model's id
across key orders, the model reader's refusals, unlinked-pair scoring, and
link features read back through a model that passes one feature through,
compared with networkx.

Usage: graph_learning.py <path of orvane_server>
"""
import hashlib
import math
import os
import struct
import sys
import tempfile

import msgpack
import networkx as nx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovclient import Checks, Server, Session  # noqa: E402

check = Checks("graph learning")
FEATURES = ["common_neighbors", "jaccard", "adamic_adar", "preferential_attachment", "pagerank_product",
            "neighbor_cosine", "node_feature_dot"]


def add_node(s, graph, node, label):
    s.ok("AddNode", {"node_id": node, "properties_msgpack": msgpack.packb({"type": label})}, graph=graph)


def add_edge(s, graph, src, dst, props=None):
    s.ok("AddEdge", {"source_id": src, "target_id": dst, "properties_msgpack": msgpack.packb(props or {})},
         graph=graph)


def edgefn_id(label, feature, row):
    digest = hashlib.sha256(label.encode() + b"\0" + feature.encode() + b"\0" + struct.pack("<Q", row)).digest()
    return "edgefn:" + digest[:12].hex()


def fit(s, graph, label, writeback=False, **params):
    return s.call("GraphLearnFit", {"source": {"node_label": label}, "params": params, "writeback": writeback},
                  graph=graph)


def predict(s, graph, model, label="P", **extra):
    return s.call("GraphLearnPredict", dict({"model": model, "source": {"node_label": label}}, **extra), graph=graph)


def build_graph(s, graph, edges):
    nodes = sorted({n for e in edges for n in e})
    for n in nodes:
        add_node(s, graph, n, "P")
    for a, b in edges:
        add_edge(s, graph, a, b)


def passthrough_model(feature):
    """A one-layer model whose output is (almost exactly) one raw feature:
    a huge standard deviation keeps tanh linear, the coefficient undoes it."""
    scale = 1e6
    fns = [{"basis": "chebyshev", "degree": 1, "coeffs": [0.0, scale if i == feature else 0.0]} for i in range(7)]
    return {"basis": "chebyshev", "degree": 1, "feature_names": FEATURES,
            "layers": [{"in_dim": 7, "out_dim": 1, "fns": [fns], "bias": [0.0]}],
            "feat_mean": [0.0] * 7, "feat_std": [scale] * 7}


def logit(p):
    return math.log(p / (1 - p))


def features_agree(s):
    """Jaccard, Adamic-Adar and preferential attachment of every pair agree
    with networkx on a small undirected graph."""
    edges = [("a", "b"), ("a", "c"), ("b", "c"), ("c", "d"), ("d", "e"), ("b", "d")]
    s.ok("CreateGraph", {"graph_name": "f", "graph_type": "Global"}, graph="f")
    build_graph(s, "f", edges)
    g = nx.Graph(edges)
    pairs = [(u, v) for u in sorted(g) for v in sorted(g) if u < v]
    refs = {1: nx.jaccard_coefficient(g, pairs), 2: nx.adamic_adar_index(g, pairs),
            3: nx.preferential_attachment(g, pairs)}
    for feature, ref in refs.items():
        kind, got = predict(s, "f", passthrough_model(feature), candidate_pairs=[list(p) for p in pairs], top_k=0)
        if kind != "result":
            check(FEATURES[feature], got, "a result")
            continue
        mine = {(p["src"], p["dst"]): logit(p["score"]) for p in got["predicted"]}
        worst = max(abs(mine[(u, v)] - want) for u, v, want in ref)
        check(FEATURES[feature] + " within 1e-6 of networkx", worst < 1e-6, True)


def row_level(server):
    """Under row-level security an agent learns from the nodes it may read."""
    root, alice, bob = Session(server, "root"), Session(server, "alice"), Session(server, "bob")
    root.ok("CreateGraph", {"graph_name": "rls", "graph_type": "Global"}, graph="rls")
    for who, c in (("alice", alice), ("bob", bob)):
        for n in (who + "1", who + "2"):
            c.ok("AddNode", {"node_id": n, "properties_msgpack": msgpack.packb(
                {"type": "P", "_owner": who, "_visibility": "private"})}, graph="rls")
        add_edge(c, "rls", who + "1", who + "2")
    root.ok("RegisterIdentity", {"agent_id": "root", "role": "System", "teams": [], "signature": ""})
    for who in ("alice", "bob"):
        root.ok("RegisterIdentity", {"agent_id": who, "role": "Agent", "teams": [], "signature": ""})
    kind, got = fit(bob, "rls", "P", epochs=5)
    check("bob's projection", (kind, got["n_nodes"], got["n_edges"]), ("result", 2, 1))
    kind, got = predict(bob, "rls", got["model"], candidate_pairs=[["alice1", "bob1"], ["bob2", "bob1"]])
    check("alice's nodes are not scored for bob", [(p["src"], p["dst"]) for p in got["predicted"]], [("bob2", "bob1")])


def main():
    server = Server(sys.argv[1])
    try:
        s = Session(server)
        s.ok("CreateGraph", {"graph_name": "g", "graph_type": "Global"})
        add_node(s, "g", "lonely", "One")
        add_node(s, "g", "x", "Pair")
        add_node(s, "g", "y", "Pair")
        check("one selected node", fit(s, "g", "One"),
              ("error", "graphlearn: subgraph has < 2 nodes (nothing to learn)"))
        check("two unlinked nodes", fit(s, "g", "Pair"),
              ("error", "graphlearn: subgraph has no observed edges (no positives to fit)"))
        for field, value, cap in (("epochs", 10**9, 100000), ("hidden", 100000, 256), ("degree", 1000, 32)):
            check(field + " above its ceiling", fit(s, "g", "Pair", **{field: value}),
                  ("error", f"graphlearn: {field} {value} exceeds the limit of {cap}"))

        build_graph(s, "g", [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("b", "a")])
        kind, first = fit(s, "g", "P", writeback=True, hidden=0, epochs=20)
        check("fit succeeds", kind, "result")
        check("edge functions written", first["edge_functions_written"], 7)
        check("unordered positives", (first["n_nodes"], first["n_edges"]), (4, 4))
        check("listed edge functions", [(e["feature"], e["hidden_output"]) for e in first["edge_functions"]],
              [(f, 0) for f in FEATURES])
        ids = [edgefn_id("P", f, 0) for f in FEATURES]
        check("edge-function nodes", [s.ok("HasNode", {"node_id": i}) for i in ids], [True] * 7)
        kind, again = fit(s, "g", "P", writeback=True, hidden=0, epochs=20)
        check("second fit writes the same nodes", len(s.ok("GetNodesByLabel", {"label": "EdgeFunction", "limit": 0})),
              7)
        kind, hidden = fit(s, "g", "P", hidden=3, epochs=5)
        check("hidden layer lists 21 functions, writes none",
              (len(hidden["edge_functions"]), hidden["edge_functions_written"]), (21, 0))

        model = first["model"]
        check("model keys in byte order", list(model), sorted(model))
        kind, scored = predict(s, "g", model, top_k=0)
        check("unlinked pairs of four nodes with four links", (kind, scored["n_predicted"]), ("result", 2))
        check("source sorts first", all(p["src"] < p["dst"] for p in scored["predicted"]), True)
        check("model id form", scored["model"].startswith("kanlink:") and len(scored["model"]) == 24, True)
        reordered = dict(reversed(list(model.items())))
        reordered["layers"] = [dict(reversed(list(layer.items()))) for layer in model["layers"]]
        check("reordered keys keep the model id", predict(s, "g", reordered)[1]["model"], scored["model"])
        as_array = [model[k] for k in ("basis", "degree", "feature_names", "layers", "feat_mean", "feat_std")]
        check("array form with alpha and train_auc at their defaults",
              predict(s, "g", as_array)[1]["model"], predict(s, "g", dict(model, alpha=0.5, train_auc=0.0))[1]["model"])
        check("the best pair first", predict(s, "g", model, top_k=1)[1]["predicted"], scored["predicted"][:1])

        missing = {k: v for k, v in model.items() if k != "layers"}
        bad_models = [
            ("missing layers", missing, "graphlearn: invalid model blob: missing field `layers`"),
            ("null statistic", dict(model, train_auc=None), None),
            ("short statistics", dict(model, feat_std=[1.0]), None),
            ("unchained layers", dict(model, layers=model["layers"] * 2), None),
        ]
        for what, bad, want in bad_models:
            kind, text = predict(s, "g", bad)
            check(what + " refused", kind, "error")
            if want:
                check(what, text, want)
            else:
                check(what + " names the prefix", text.startswith("graphlearn: "), True)

        kind, wb = predict(s, "g", model, writeback=True, top_k=0)
        check("every prediction written", wb["written_back"], wb["n_predicted"])
        check("candidate outside the projection", predict(s, "g", model, candidate_pairs=[["a", "lonely"]])[1],
              {"model": scored["model"], "n_predicted": 0, "predicted": [], "written_back": 0})
        check("predict over one node", predict(s, "g", model, label="One"),
              ("error", "graphlearn: subgraph has < 2 nodes"))

        features_agree(s)
        row_level(server)
    finally:
        server.stop()

    # Writebacks come back after a kill: replay recomputes the fit.
    with tempfile.TemporaryDirectory(prefix="ov-graphlearn-") as d:
        server = Server(sys.argv[1], persist_dir=d)
        try:
            s = Session(server)
            s.ok("CreateGraph", {"graph_name": "g", "graph_type": "Global"})
            build_graph(s, "g", [("a", "b"), ("b", "c"), ("c", "d")])
            check("fit before the kill", fit(s, "g", "P", writeback=True, epochs=5)[1]["edge_functions_written"], 7)
        finally:
            server.proc.kill()
            server.proc.wait()
            server.scratch.cleanup()
        server = Server(sys.argv[1], persist_dir=d)
        try:
            s = Session(server)
            check("edge functions after the restart",
                  [s.ok("HasNode", {"node_id": edgefn_id("P", f, 0)}) for f in FEATURES], [True] * 7)
        finally:
            server.stop()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
