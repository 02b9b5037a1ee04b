#!/usr/bin/python3
"""Similarity and search requests seen by a Python MessagePack client: L2
normalisation, the retired operations, subgraph matching against a second
graph, keyword discovery, ontology terms, and semantic search re-ranked by
validity, confidence and age (properties stored as MessagePack maps).

Usage: graph_similarity.py <path of orvane_server>
"""
import os
import sys
import time

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovclient import Checks, Server, Session  # noqa: E402

check = Checks("graph similarity")
DAY = 86400


def add_node(s, graph, node, props):
    s.ok("AddNode", {"node_id": node, "properties_msgpack": msgpack.packb(props)}, graph=graph)


def add_edge(s, graph, src, dst):
    s.ok("AddEdge", {"source_id": src, "target_id": dst, "properties_msgpack": msgpack.packb({})}, graph=graph)


def row_level(server):
    """Under row-level security searches leave out nodes the agent may not read."""
    root, alice, bob = Session(server, "root"), Session(server, "alice"), Session(server, "bob")
    root.ok("CreateGraph", {"graph_name": "rls", "graph_type": "Global"}, graph="rls")
    for who, c in (("alice", alice), ("bob", bob)):
        add_node(c, "rls", who, {"name": "graph " + who, "_owner": who, "_visibility": "private"})
        c.ok("AddEmbedding", {"node_id": who, "embedding": [1.0, 0.0]}, graph="rls")
    root.ok("RegisterIdentity", {"agent_id": "root", "role": "System", "teams": [], "signature": ""})
    for who in ("alice", "bob"):
        root.ok("RegisterIdentity", {"agent_id": who, "role": "Agent", "teams": [], "signature": ""})
    query = {"query_embedding": [1.0, 0.0], "n_results": 5}
    check("bob's semantic hits", [h[0] for h in bob.doc("SemanticSearch", query, graph="rls")], ["bob"])
    check("alice's discovery", [e["id"] for e in alice.ok("Discover", {"keywords": ["graph"], "query_embedding": [],
                                                                        "k": 5}, graph="rls")], ["alice"])
    check("root's discovery", [e["id"] for e in root.ok("Discover", {"keywords": ["graph"], "query_embedding": [1.0, 0.0],
                                                                      "k": 5}, graph="rls")], ["alice", "bob"])


def main():
    server = Server(sys.argv[1])
    try:
        s = Session(server)
        s.ok("CreateGraph", {"graph_name": "g", "graph_type": "Global"})

        check("normalised rows", s.doc("BatchL2Normalize", {"vectors": [[3.0, 4.0], [0.0, 0.0]]}),
              [[0.6, 0.8], [0.0, 0.0]])
        check("nothing to normalise", s.doc("BatchL2Normalize", {"vectors": []}), [])
        retired = [
            ("SpectralCluster", {"vectors": [[1.0]], "max_k": 2, "domain": "x"}),
            ("BatchCosineSimilarity", {"query": [1.0], "targets": [[1.0]]}),
        ]
        for method, params in retired:
            check(method, s.call(method, params), ("error", method + " is deprecated. Use datascience primitives."))

        # Subgraph matching: a two-node chain pattern in a three-node chain.
        for n in ("a", "b", "c"):
            add_node(s, "g", n, {"name": n})
        add_edge(s, "g", "a", "b")
        add_edge(s, "g", "b", "c")
        check("unknown pattern graph", s.call("Vf2SubgraphMatch", {"pattern_graph_name": "p"}),
              ("error", "Pattern graph 'p' not found"))
        s.ok("CreateGraph", {"graph_name": "p", "graph_type": "Global"}, graph="p")
        check("empty pattern", s.doc("Vf2SubgraphMatch", {"pattern_graph_name": "p"}), [])
        add_node(s, "p", "x", {})
        add_node(s, "p", "y", {})
        add_edge(s, "p", "x", "y")
        got = s.doc("Vf2SubgraphMatch", {"pattern_graph_name": "p"})
        check("chain placements", sorted((m["x"], m["y"]) for m in got), [("a", "b"), ("b", "c")])

        # Discovery by keywords.
        s.ok("CreateGraph", {"graph_name": "d", "graph_type": "Global"}, graph="d")
        add_node(s, "d", "n1", {"name": "Graph store", "type": "Service"})
        add_node(s, "d", "n2", {"name": "Other", "description": "a GRAPH engine"})
        add_node(s, "d", "n3", {"name": "Unrelated"})
        found = s.ok("Discover", {"keywords": ["Graph", "graph", ""], "query_embedding": [], "k": 10}, graph="d")
        check("keywords fold to one term", sorted(e["id"] for e in found), ["n1", "n2"])
        check("entry fields", found[0] if found and found[0]["id"] == "n1" else found,
              {"id": "n1", "name": "Graph store", "type": "Service", "description": "", "score": 1.0})
        two = s.ok("Discover", {"keywords": ["graph", "service"], "query_embedding": [], "k": 10}, graph="d")
        check("half the terms score a half", [(e["id"], e["score"]) for e in two], [("n1", 1.0), ("n2", 0.5)])
        check("k 0", s.ok("Discover", {"keywords": ["graph"], "query_embedding": [], "k": 0}, graph="d"), [])
        check("nothing asked", s.ok("Discover", {"keywords": [], "query_embedding": [], "k": 5}, graph="d"), [])

        # Ontology terms.
        s.ok("CreateGraph", {"graph_name": "o", "graph_type": "Global"}, graph="o")
        add_node(s, "o", "cap", {"type": "BusinessCapability", "name": "invoice", "mcp_server": "billing"})
        terms = s.doc("MatchOntologyTerms", {"query": "send the invoice today"}, graph="o")
        check("ontology match keys", [list(t) for t in terms], [["term", "node_type", "label", "mcp_server", "score"]])
        check("ontology match server", [t["mcp_server"] for t in terms], ["billing"])

        # Semantic search re-ranking: all three embeddings equal the query.
        s.ok("CreateGraph", {"graph_name": "e", "graph_type": "Global"}, graph="e")
        now = int(time.time())
        add_node(s, "e", "expired", {"valid_until": now - 10})
        add_node(s, "e", "aged", {"valid_from": now - 30 * DAY, "confidence": 1.0})
        add_node(s, "e", "fresh", {"confidence": 1.0})
        for n in ("expired", "aged", "fresh"):
            s.ok("AddEmbedding", {"node_id": n, "embedding": [1.0, 0.0]}, graph="e")
        hits = s.doc("SemanticSearch", {"query_embedding": [1.0, 0.0], "n_results": 5}, graph="e")
        check("expired hit dropped, fresh first", [h[0] for h in hits], ["fresh", "aged"])
        check("fresh keeps its similarity", abs(hits[0][1] - 1.0) < 1e-6, True)
        # The clock may tick between the write and the search: a second of age.
        check("thirty days halve the score", abs(hits[1][1] - 0.5) < 1e-4, True)
        check("n_results cuts", len(s.doc("SemanticSearch", {"query_embedding": [1.0, 0.0], "n_results": 1},
                                          graph="e")), 1)
        check("wrong query width", s.call("SemanticSearch", {"query_embedding": [1.0], "n_results": 1},
                                          graph="e")[0], "error")

        row_level(server)
    finally:
        server.stop()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
