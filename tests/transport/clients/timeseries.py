#!/usr/bin/python3
"""Time-series requests seen by a Python MessagePack client: append counts,
refused batches that store nothing, range reads, windows, gap fills and
as-of joins, with results as MessagePack in bin values.

Usage: timeseries.py <path of orvane_server>
"""
import math
import os
import sys

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovclient import Checks, Server, Session  # noqa: E402

check = Checks("time series")


def append(s, series, points, n_fields=1, bucket_ns=1000):
    return s.call("TsAppend", {"series_id": series, "n_fields": n_fields, "bucket_ns": bucket_ns, "field_names": [],
                               "points_msgpack": msgpack.packb(points)})


def main():
    server = Server(sys.argv[1])
    try:
        s = Session(server)
        s.ok("CreateGraph", {"graph_name": "g", "graph_type": "Global"})
        rng = lambda series, lo=-100, hi=100: s.doc("TsRange", {"series_id": series, "from": lo, "to": hi})

        check("empty batch", append(s, "a", []), ("result", 0))
        check("wrong width", append(s, "w", [[1, [1.0, 2.0]], [2, [3.0]]], n_fields=2),
              ("error", "tsdb field-count mismatch: expected 2, got 1"))
        check("refused batch stores nothing", rng("w"), [])
        check("short point", append(s, "w", [[1]]),
              ("error", "invalid points_msgpack: invalid length 1, expected a tuple of size 2"))
        check("long point", append(s, "w", [[1, [1.0], 3]]),
              ("error", "invalid points_msgpack: array had incorrect length, expected 2"))
        check("zero bucket width stores nothing", (append(s, "z", [[1, [1.0]]], bucket_ns=0)[0], rng("z")),
              ("error", []))
        check("unknown series", rng("nothing"), [])

        check("append", append(s, "s", [[-5, [1.0]], [5, [3.0]], [12, [7.0]]]), ("result", 3))
        check("range", rng("s", -10, 10), [[-5, [1.0]], [5, [3.0]]])
        windows = [
            ("MEAN", [[0, 2.0, 2], [10, 7.0, 1]]),
            ("count", [[0, 2.0, 2], [10, 1.0, 1]]),
        ]
        for agg, want in windows:
            check("window " + agg, s.doc("TsWindow", {"series_id": "s", "from": -100, "to": 100, "width": 10,
                                                      "agg": agg}), want)
        check("unknown aggregate", s.call("TsWindow", {"series_id": "s", "from": 0, "to": 1, "width": 1,
                                                       "agg": "MEDIAN"}), ("error", "unknown aggregate 'median'"))
        check("zero width", s.doc("TsWindow", {"series_id": "s", "from": -100, "to": 100, "width": 0, "agg": "sum"}),
              [])

        append(s, "gf", [[3, [1.5]], [5, [2.5]]])
        rows = s.doc("TsGapFill", {"series_id": "gf", "from": 0, "to": 10, "step": 5})
        check("gap fill", [(t, None if math.isnan(v) else v, f) for t, v, f in rows], [(0, None, False), (5, 2.5, False)])
        check("zero step", s.doc("TsGapFill", {"series_id": "gf", "from": 0, "to": 10, "step": 0}), [])

        append(s, "r", [[10, [1.0]], [25, [2.5]]])
        left = msgpack.packb([30, 10, 20])
        check("as-of join in the client's order",
              s.doc("TsAsofJoin", {"series_id": "r", "left_ts_msgpack": left}), [2.5, 1.0, 1.0])
        check("as-of join with a tolerance",
              s.doc("TsAsofJoin", {"series_id": "r", "left_ts_msgpack": left, "tolerance": 4}), [None, 1.0, None])
        check("before the first point", s.doc("TsAsofJoin", {"series_id": "r", "left_ts_msgpack": msgpack.packb([5])}),
              [None])
        check("bad timestamps", s.call("TsAsofJoin", {"series_id": "r", "left_ts_msgpack": msgpack.packb([1.5])})[0],
              "error")
    finally:
        server.stop()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
