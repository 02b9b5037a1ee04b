#!/usr/bin/python3
"""Blob requests seen by a Python MessagePack client: the refusal without a
persist dir, chunked upload with chunk counts and a hex digest, cursors
that end at commit, download with its chunk bounds, reference counts, and
a 100 MiB round trip with an equal SHA-256.

Usage: blobs.py <path of orvane_server>
"""
import hashlib
import os
import re
import sys
import tempfile

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovclient import Checks, Server, Session  # noqa: E402

check = Checks("blobs")
MiB = 1 << 20
ALL = [("BlobBegin", {"chunk_size": 0}), ("BlobChunkPut", {"cursor": 1, "data": b"x"}), ("BlobCommit", {"cursor": 1}),
       ("BlobFetchBegin", {"digest": "0" * 64}), ("BlobChunkGet", {"cursor": 1, "idx": 0}),
       ("BlobFetchEnd", {"cursor": 1}), ("BlobRef", {"digest": "0" * 64}), ("BlobUnref", {"digest": "0" * 64}),
       ("BlobGc", None)]


def upload(s, chunks, chunk_size=0):
    cursor = s.ok("BlobBegin", {"chunk_size": chunk_size})
    counts = [s.ok("BlobChunkPut", {"cursor": cursor, "data": c}) for c in chunks]
    return cursor, counts, s.call("BlobCommit", {"cursor": cursor})


def download(s, digest):
    cursor, count = s.doc("BlobFetchBegin", {"digest": digest})
    parts = [msgpack.unpackb(s.ok("BlobChunkGet", {"cursor": cursor, "idx": i})) for i in range(count)]
    return cursor, count, b"".join(parts)


def main():
    server = Server(sys.argv[1])
    try:
        s = Session(server)
        for method, params in ALL:
            check(method + " without a persist dir", s.call(method, params),
                  ("error", "Blob substrate disabled (no persist dir configured)"))
    finally:
        server.stop()

    with tempfile.TemporaryDirectory(prefix="ov-blobs-") as d:
        server = Server(sys.argv[1], persist_dir=d)
        try:
            s = Session(server)
            cursor, counts, digest = upload(s, [b"ab", b"cd", b"e"])
            check("chunk counts", counts, [1, 2, 3])
            check("digest", digest[0] == "result" and re.fullmatch(r"[0-9a-f]{64}", digest[1]) is not None, True)
            check("commit ends the cursor", s.call("BlobCommit", {"cursor": cursor}),
                  ("error", "unknown upload cursor"))
            check("put on an unknown cursor", s.call("BlobChunkPut", {"cursor": 999, "data": b"x"}),
                  ("error", "unknown upload cursor"))
            fetch, count, data = download(s, digest[1])
            check("download", (count, data), (3, b"abcde"))
            check("chunk index past the end", s.call("BlobChunkGet", {"cursor": fetch, "idx": count}),
                  ("error", "chunk idx out of range"))
            check("fetch end", s.call("BlobFetchEnd", {"cursor": fetch}), ("result", True))
            check("references", [s.ok("BlobRef", {"digest": digest[1]}), s.ok("BlobRef", {"digest": digest[1]}),
                                 s.ok("BlobUnref", {"digest": digest[1]})], [1, 2, 1])
            gc = s.doc("BlobGc")
            check("collection keeps a referenced blob", (len(gc), download(s, digest[1])[2]), (2, b"abcde"))

            big = os.urandom(100 * MiB)
            chunks = [big[i:i + 2 * MiB] for i in range(0, len(big), 2 * MiB)]
            _, _, big_digest = upload(s, chunks)
            _, _, back = download(s, big_digest[1])
            check("100 MiB round trip", hashlib.sha256(back).hexdigest(), hashlib.sha256(big).hexdigest())

            # Under row-level security collection needs admin capability.
            root, alice = Session(server, "root"), Session(server, "alice")
            root.ok("CreateGraph", {"graph_name": "g", "graph_type": "Global"})
            root.ok("RegisterIdentity", {"agent_id": "root", "role": "System", "teams": [], "signature": ""})
            root.ok("RegisterIdentity", {"agent_id": "alice", "role": "Agent", "teams": [], "signature": ""})
            check("collection by an agent", alice.call("BlobGc"),
                  ("error", "ACCESS_DENIED: agent 'alice' lacks admin capability required for 'blob:admin'"))
            check("collection by the system", root.call("BlobGc")[0], "result")
        finally:
            server.stop()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
