#!/usr/bin/python3
"""Frames as a peer server writes them (the bytes encode_request gives, which
the transport's unit tests pin) against the same requests packed by
msgpack.packb: the server answers both alike.

Usage: peer_frames.py <path of orvane_server>
"""
import os
import sys

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovclient import Checks, Conn, Server  # noqa: E402


check = Checks("peer frames")


def text(s):
    return bytes([0xA0 | len(s)]) + s.encode()


def peer_frame(id_byte, agent=None, method="Ping", params=b""):
    """The flattened request map of a peer: id, graph, auth_token (also when
    empty), agent_id only when present, method, params only with a record."""
    n = 4 + (agent is not None) + bool(params)
    out = bytes([0x80 | n]) + text("id") + id_byte + text("graph") + text("g") + text("auth_token") + b"\xa0"
    if agent is not None:
        out += text("agent_id") + text(agent)
    out += text("method") + text(method)
    if params:
        out += text("params") + params
    return out


def packed(id, method, params=None, agent=None):
    m = {"id": id, "graph": "g", "auth_token": ""}
    if agent is not None:
        m["agent_id"] = agent
    m["method"] = method
    if params is not None:
        m["params"] = params
    return msgpack.packb(m)


def main():
    server = Server(sys.argv[1])
    try:
        c = Conn(server.port)
        created = c.call(packed(0, "CreateGraph", {"graph_name": "g", "graph_type": "Global"}))
        check("graph created", created.get("error"), None)
        props = msgpack.packb({"name": "a"})
        added = c.call(packed(0, "AddNode", {"node_id": "a1", "properties_msgpack": props}))
        check("node added", added.get("error"), None)

        has_a1 = b"\x81" + text("node_id") + text("a1")
        cases = [
            ("Ping", peer_frame(b"\x01"), packed(1, "Ping")),
            ("HasNode", peer_frame(b"\x02", method="HasNode", params=has_a1),
             packed(2, "HasNode", {"node_id": "a1"})),
            ("HasNode with an agent id", peer_frame(b"\xcc\xc8", agent="x", method="HasNode", params=has_a1),
             packed(200, "HasNode", {"node_id": "a1"}, agent="x")),
        ]
        for what, frame, plain in cases:
            check(f"{what}: frame header", frame[0], 0x84 + (b"agent_id" in frame) + (b"params" in frame))
            check(f"{what}: packb gives the peer's bytes", plain, frame)
            got, want = c.call(frame), c.call(plain)
            check(f"{what}: equal replies", got, want)
            check(f"{what}: answered", "error" in got, False)
        check("HasNode finds the node", c.call(cases[1][1])["result"], True)
    finally:
        server.stop()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
