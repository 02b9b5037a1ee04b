#!/usr/bin/python3
"""Whole-graph reads seen by a Python MessagePack client: lifecycle metrics,
the export and a fork's export as byte values, the ledger, an induced
subgraph, the diff against another graph, stream reads and a world pose,
and under row-level security the filtered reads and the admin-only exports.

Usage: whole_graph.py <path of orvane_server>
"""
import os
import sys

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovclient import Checks, Server, Session  # noqa: E402

check = Checks("whole-graph reads")


def add_node(s, graph, node, props):
    s.ok("AddNode", {"node_id": node, "properties_msgpack": msgpack.packb(props)}, graph=graph)


def add_edge(s, graph, src, dst, props=None):
    s.ok("AddEdge", {"source_id": src, "target_id": dst, "properties_msgpack": msgpack.packb(props or {})},
         graph=graph)


def main():
    server = Server(sys.argv[1])
    try:
        s = Session(server)
        s.ok("CreateGraph", {"graph_name": "g", "graph_type": "Global"})
        add_node(s, "g", "a", {"lifecycle_state": "archived"})
        add_node(s, "g", "b", {"k": 1})
        add_node(s, "g", "c", {})
        add_edge(s, "g", "a", "b", {"w": 2})
        add_edge(s, "g", "b", "c")

        m = s.ok("Metrics")
        check("metrics", {k: m[k] for k in ("node_count", "edge_count", "active_nodes", "compacted_nodes",
                                            "archived_nodes", "last_prune_removed")},
              {"node_count": 3, "edge_count": 2, "active_nodes": 2, "compacted_nodes": 0, "archived_nodes": 1,
               "last_prune_removed": 0})
        check("metrics keys", sorted(m), sorted(["node_count", "edge_count", "total_mutations", "last_prune_removed",
                                                 "active_nodes", "compacted_nodes", "archived_nodes"]))
        check("mutations counted from the ledger", m["total_mutations"], len(s.ok("GetLedger")))

        export = msgpack.unpackb(bytes(s.ok("ToMsgpack")), raw=False, strict_map_key=False)
        check("export holds the nodes", sorted(n[0] for n in export["nodes"]), ["a", "b", "c"])
        before = s.ok("ListGraphs")
        fork = msgpack.unpackb(bytes(s.ok("Fork")), raw=False, strict_map_key=False)
        check("fork exports the same nodes", sorted(n[0] for n in fork["nodes"]), ["a", "b", "c"])
        check("fork registers nothing", s.ok("ListGraphs"), before)

        sub = s.ok("GetSubgraph", {"node_ids": ["a", "b", "zz"]})
        check("subgraph nodes", sorted((n["id"], n["properties"]) for n in sub["nodes"]),
              [("a", {"lifecycle_state": "archived"}), ("b", {"k": 1})])
        check("subgraph keeps only inner edges", [(e["source"], e["target"], e["properties"]) for e in sub["edges"]],
              [("a", "b", {"w": 2})])
        check("empty subgraph", s.ok("GetSubgraph", {"node_ids": []}), {"nodes": [], "edges": []})

        empty_diff = {k: [] for k in ("nodes_added", "nodes_removed", "nodes_modified", "edges_added",
                                      "edges_removed")}
        check("diff against itself", s.ok("DiffAgainst", {"other_graph": "g"}), empty_diff)
        check("diff against an unknown graph", s.call("DiffAgainst", {"other_graph": "nope"}),
              ("error", "Other graph 'nope' not found"))
        s.ok("CreateGraph", {"graph_name": "h", "graph_type": "Global"}, graph="h")
        add_node(s, "h", "a", {"lifecycle_state": "compacted"})
        add_node(s, "h", "d", {})
        add_edge(s, "h", "a", "d")
        d = s.ok("DiffAgainst", {"other_graph": "h"})
        check("diff", {k: sorted(v) for k, v in d.items()},
              {"nodes_added": ["d"], "nodes_removed": ["b", "c"], "nodes_modified": ["a"],
               "edges_added": [["a", "d"]], "edges_removed": [["a", "b"], ["b", "c"]]})

        streams_and_scene(s)
        row_level(server)
    finally:
        server.stop()
    return check.report()


def streams_and_scene(s):
    """The stream reads and the world pose of a scene object."""
    s.ok("StreamDeclare", {"stream": "st"})
    for i, payload in enumerate([b"a", b"bc", b"d"]):
        s.ok("StreamPublish", {"stream": "st", "payload": payload, "now_ms": 1000 + i})
    read = lambda frm, mx: s.doc("StreamRead", {"stream": "st", "from_offset": frm, "max": mx})
    check("stream read from 0", read(0, 0), [[0, [97]], [1, [98, 99]], [2, [100]]])
    check("stream read capped", read(1, 1), [[1, [98, 99]]])
    check("negative start reads what comes next", read(-1, 0), [])
    check("no committed offset", s.doc("StreamCommittedOffset", {"stream": "st", "group": "g1"}), None)
    s.ok("StreamCommitOffset", {"stream": "st", "group": "g1", "offset": 1})
    check("committed offset", s.doc("StreamCommittedOffset", {"stream": "st", "group": "g1"}), 1)

    pose = {"translation": {"x": 1.0, "y": 2.0, "z": 3.0}}
    parent = s.ok("AddSceneObject", {"pose_msgpack": msgpack.packb(pose)})
    child = s.ok("AddSceneObject", {"pose_msgpack": msgpack.packb(pose), "parent": parent})
    world = s.ok("WorldTransform", {"node_id": child})
    check("world pose composes the parent's", (sorted(world), world["translation"]),
          (["rotation", "scale", "translation"], {"x": 2.0, "y": 4.0, "z": 6.0}))
    check("unknown scene node", s.call("WorldTransform", {"node_id": "nope"}), ("result", None))


def row_level(server):
    root, alice = Session(server, "root"), Session(server, "alice")
    root.ok("CreateGraph", {"graph_name": "rls", "graph_type": "Global"}, graph="rls")
    add_node(root, "rls", "mine", {"_owner": "alice", "_visibility": "private"})
    add_node(root, "rls", "theirs", {"_owner": "bob", "_visibility": "private"})
    add_edge(root, "rls", "mine", "theirs")
    root.ok("CreateGraph", {"graph_name": "rls2", "graph_type": "Global"}, graph="rls2")
    root.ok("RegisterIdentity", {"agent_id": "root", "role": "System", "teams": [], "signature": ""})
    for who in ("alice", "bob"):
        root.ok("RegisterIdentity", {"agent_id": who, "role": "Agent", "teams": [], "signature": ""})
    check("alice's metrics", alice.ok("Metrics", graph="rls")["node_count"], 1)
    check("alice's subgraph", [n["id"] for n in alice.ok("GetSubgraph", {"node_ids": ["mine", "theirs"]},
                                                         graph="rls")["nodes"]], ["mine"])
    d = alice.ok("DiffAgainst", {"other_graph": "rls2"}, graph="rls")
    check("alice's diff hides bob's node", (d["nodes_removed"], d["edges_removed"]), (["mine"], []))
    for method in ("ToMsgpack", "Fork", "GetLedger"):
        check(method + " needs admin", alice.call(method, graph="rls"),
              ("error", "ACCESS_DENIED: agent 'alice' lacks Admin access to graph 'rls'"))
    check("root exports", root.call("GetLedger", graph="rls")[0], "result")


if __name__ == "__main__":
    sys.exit(main())
