#!/usr/bin/python3
"""Graph-algorithm requests seen by a Python MessagePack client: JSON and
packed-document replies, the answers on empty, looped and cyclic graphs,
unknown nodes, the iteration ceiling, a throw-away community graph, and
PageRank beside networkx.

Usage: graph_algorithms.py <path of orvane_server>
"""
import os
import sys

import msgpack
import networkx as nx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovclient import Checks, Server, Session  # noqa: E402

check = Checks("graph algorithms")


def build(s, graph, nodes, edges):
    s.ok("CreateGraph", {"graph_name": graph, "graph_type": "Global"}, graph=graph)
    for n in nodes:
        s.ok("AddNode", {"node_id": n, "properties_msgpack": msgpack.packb({})}, graph=graph)
    for e in edges:
        src, dst = e[0], e[1]
        props = {"weight": e[2]} if len(e) > 2 else {}
        s.ok("AddEdge", {"source_id": src, "target_id": dst, "properties_msgpack": msgpack.packb(props)}, graph=graph)


def row_level(server):
    """Under row-level security an agent's algorithms see only the nodes it may read."""
    root, alice, bob = Session(server, "root"), Session(server, "alice"), Session(server, "bob")
    root.ok("CreateGraph", {"graph_name": "rls", "graph_type": "Global"}, graph="rls")
    for who, c in (("alice", alice), ("bob", bob)):
        c.ok("AddNode", {"node_id": who, "properties_msgpack": msgpack.packb({"_owner": who, "_visibility": "private"})},
             graph="rls")
    bob.ok("AddEdge", {"source_id": "bob", "target_id": "alice", "properties_msgpack": msgpack.packb({})}, graph="rls")
    root.ok("RegisterIdentity", {"agent_id": "root", "role": "System", "teams": [], "signature": ""})
    for who in ("alice", "bob"):
        root.ok("RegisterIdentity", {"agent_id": who, "role": "Agent", "teams": [], "signature": ""})
    check("alice's components", alice.ok("ConnectedComponents", graph="rls"), [["alice"]])
    check("bob's path to a hidden node", bob.call("GetShortestPath", {"source_id": "bob", "target_id": "alice"},
                                                  graph="rls"), ("result", None))
    check("bob's ranks", [n for n, _ in bob.doc("PageRank", {"damping": 0.85, "iterations": 50}, graph="rls")],
          ["bob"])
    check("root sees both", sorted(root.ok("ConnectedComponents", graph="rls")[0]), ["alice", "bob"])


def main():
    server = Server(sys.argv[1])
    try:
        s = Session(server)

        # Empty graph.
        build(s, "empty", [], [])
        topo = s.call("TopologicalSort", graph="empty")
        check("empty topological order is a bin of an empty array", topo, ("result", b"\x90"))
        check("empty graph has no cycle", s.call("FindCycle", graph="empty"), ("result", None))
        check("empty degree centralities", s.call("DegreeCentralityAll", graph="empty"), ("result", []))

        # Self-loop and a longer cycle.
        build(s, "loop", ["n"], [("n", "n")])
        check("self-loop is a cycle of one", s.call("FindCycle", graph="loop"), ("result", ["n"]))
        build(s, "ring", ["a", "b", "c"], [("a", "b"), ("b", "c"), ("c", "a")])
        check("ordering a cycle", s.call("TopologicalSort", graph="ring"), ("error", "Graph contains cycles"))
        check("cycle found", sorted(s.ok("FindCycle", graph="ring")), ["a", "b", "c"])
        check("strong components of a ring", s.ok("StronglyConnectedComponents", graph="ring")[0].__len__(), 3)

        # A small DAG for the id-taking arms.
        build(s, "dag", ["a", "b", "c", "d", "lone"], [("a", "b", 1.0), ("b", "c", 5.0), ("a", "c", 2.0),
                                                          ("c", "d", 1.0)])
        order = s.doc("TopologicalSort", graph="dag")
        check("topological order respects edges",
              all(order.index(u) < order.index(v) for u, v in [("a", "b"), ("b", "c"), ("a", "c"), ("c", "d")]),
              True)
        rows = [
            ("unknown node centrality", "DegreeCentrality", {"node_id": "x"}, ("error", "Node 'x' not found")),
            ("isolated node centrality", "DegreeCentrality", {"node_id": "lone"}, ("result", 0.0)),
            ("path to an unknown node", "GetShortestPath", {"source_id": "a", "target_id": "x"}, ("result", None)),
            ("no path against the edges", "GetShortestPath", {"source_id": "d", "target_id": "a"}, ("result", None)),
            ("shortest path", "GetShortestPath", {"source_id": "a", "target_id": "d"}, ("result", ["a", "c", "d"])),
            ("blast radius of depth 0", "GetBlastRadius", {"node_id": "a", "max_depth": 0}, ("result", [])),
            ("blast radius of an unknown node", "GetBlastRadius", {"node_id": "x", "max_depth": 3}, ("result", [])),
            ("PageRank iteration ceiling", "PageRank", {"damping": 0.85, "iterations": 10**7},
             ("error", "PageRank: iterations 10000000 exceeds the limit of 10000")),
            ("personalised PageRank iteration ceiling", "PersonalizedPageRank",
             {"seed_nodes": [["a", 1.0]], "damping": 0.85, "iterations": 10001},
             ("error", "PersonalizedPageRank: iterations 10001 exceeds the limit of 10000")),
        ]
        for what, method, params, want in rows:
            check(what, s.call(method, params, graph="dag"), want)
        radius = s.ok("GetBlastRadius", {"node_id": "a", "max_depth": 1}, graph="dag")
        check("blast radius leaves out its start", sorted(radius), ["b", "c"])
        check("weak components", sorted(sorted(c) for c in s.ok("ConnectedComponents", graph="dag")),
              [["a", "b", "c", "d"], ["lone"]])
        mst = s.doc("MinimumSpanningTree", graph="dag")
        check("spanning forest skips the heavy edge", sorted((min(u, v), max(u, v), w) for u, v, w in mst),
              [("a", "b", 1.0), ("a", "c", 2.0), ("c", "d", 1.0)])
        colours = dict(s.ok("GraphColoring", graph="dag"))
        check("colouring separates neighbours",
              all(colours[u] != colours[v] for u, v in [("a", "b"), ("b", "c"), ("a", "c"), ("c", "d")]), True)
        cv = s.ok("GetContextView", {"agent_id": "nobody", "max_tokens": 100}, graph="dag")
        check("context view of an agent that is no node", cv,
              {"agent_id": "nobody", "nodes": [], "edges": [], "budget_used": 0, "budget_max": 0})

        # A throw-away graph: the edge to a node it lacks is ignored.
        groups = s.doc("CommunityDetectEphemeral", {"node_ids": ["p", "q", "r", "s"],
                                                     "edges": [["p", "q"], ["r", "s"], ["q", "zz"]],
                                                     "resolution": 1.0}, graph="empty")
        check("ephemeral communities", sorted(sorted(g) for g in groups), [["p", "q"], ["r", "s"]])

        # PageRank beside networkx on a small directed graph with a sink.
        edges = [("1", "2"), ("1", "3"), ("2", "3"), ("3", "1"), ("4", "3"), ("3", "5"), ("5", "6"), ("6", "5")]
        build(s, "web", [str(i) for i in range(1, 8)], edges)
        ranks = dict(s.doc("PageRank", {"damping": 0.85, "iterations": 1000}, graph="web"))
        g = nx.DiGraph()
        g.add_nodes_from(str(i) for i in range(1, 8))
        g.add_edges_from(edges)
        want = nx.pagerank(g, alpha=0.85, tol=1e-12, max_iter=1000)
        check("PageRank nodes", sorted(ranks), sorted(want))
        check("PageRank matches networkx", [n for n in want if abs(ranks[n] - want[n]) > 1e-6], [])
        between = dict(s.doc("BetweennessCentrality", graph="web"))
        check("betweenness scores every node", sorted(between), sorted(want))

        row_level(server)
    finally:
        server.stop()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
