#!/usr/bin/python3
"""A Python MessagePack client against orvane_server: how a request's method
and params are read, the texts of refused requests, and the memory a request
may make the server build before it is refused.

Usage: request_decoding.py <path of orvane_server>
Frames are built with msgpack.packb, or from raw bytes where packb would not
choose the form (a uint 16 key, a str that is not UTF-8); replies are read
with unpackb(raw=False), which also proves every reply text is UTF-8.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovclient import Checks, Conn, Raw, Server, pack, request  # noqa: E402

# What a decode may build, set for the server below: small enough that the
# memory check is sharp.
DECODE_BUDGET = 256 << 20
FRAME_CAP = 64 << 20

check = Checks("request decoding")


def error_of(conn, body):
    reply = conn.call(body)
    return reply.get("error")


def decoded(reply):
    """The request was read (whatever its handler then answered)."""
    return not str(reply.get("error", "")).startswith("Invalid request MsgPack")


def bad(text):
    return "Invalid request MsgPack: " + text


def spatial_scan(bbox):
    return {"plan": {"ops": [{"SpatialScan": {"layer": "roads", "bbox": bbox}}]}}


def main():
    server = Server(sys.argv[1], env={"ORVANE_MAX_DECODE_BYTES": str(DECODE_BUDGET)})
    try:
        c = Conn(server.port)
        check("ping", c.call(request("Ping")), {"id": 1, "result": "pong"})

        # Keys and values by the buffered rules.
        check("uint16 field index",
              error_of(c, request("GetNodeProperties", Raw(b"\x81\xcd\x00\x00\xa1a"))),
              bad("invalid type: integer `0`, expected field identifier"))
        check("fixint field index is a field",
              decoded(c.call(request("GetNodeProperties", Raw(b"\x81\x00\xa1a")))), True)
        check("text for a number", error_of(c, request("PublishEx", {"now_ms": "5"})),
              bad('invalid type: string "5", expected u64'))
        check("params before method", c.call(pack({"params": None, "id": 1, "graph": "g", "auth_token": "",
                                                    "method": "Ping"})), {"id": 1, "result": "pong"})

        # The method name: a str that is not UTF-8 is a byte string.
        check("method not UTF-8", error_of(c, request(Raw(b"\xa2\xff\xfe"))),
              bad("invalid type: byte array, expected string or map"))
        check("method as bin", error_of(c, request(b"Ping")),
              bad("invalid type: byte array, expected string or map"))
        unknown = error_of(c, request({b"\xff\xfeX": None}))
        check("bin name shown with U+FFFD", unknown.startswith(bad("unknown variant `\ufffd\ufffdX`, expected one of "
                                                                   "`AddNode`, `RemoveNode`, `HasNode`")), True)

        # Further accepted names, variant by variant, each in byte order.
        check("classifier names", error_of(c, request("MineClassifyFit", {"algorithm": "x"})),
              bad("unknown variant `x`, expected one of `gaussian_nb`, `gaussiannb`, `gnb`, `mnb`, "
                  "`multinomial_nb`, `multinomialnb`, `knn`, `logistic`, `linear_svc`, `linearsvc`, `svc`"))
        check("forecast names", error_of(c, request("MineForecast", {"values": [], "algorithm": "x"})),
              bad("unknown variant `x`, expected one of `arima`, `ets`, `holt_winters`, `holtwinters`, `hw`, `stl`"))

        # A bounding box is exactly four numbers.
        check("bbox of three", error_of(c, request("UnifiedQuery", spatial_scan([0, 0, 1]))),
              bad("invalid length 3, expected an array of length 4"))
        check("bbox of five", error_of(c, request("UnifiedQuery", spatial_scan([0, 0, 1, 1, 2]))),
              bad("invalid length 5, expected 4 elements in sequence"))
        check("bbox of four", decoded(c.call(request("UnifiedQuery", spatial_scan([0, 0, 1.5, 1])))), True)

        # A frame of nils under the frame cap: refused once what it would
        # build passes the budget, without the server growing past it.
        before = server.vm_hwm_kib()
        prefix = b"\x82" + pack("query") + pack("{ a }") + pack("variables") + b"\xdd"
        n = FRAME_CAP - len(request("GraphQl", Raw(prefix + bytes(4))))
        body = request("GraphQl", Raw(prefix + struct.pack(">I", n) + b"\xc0" * n))
        check("nil frame refused", c.call(body), {"id": 0, "error": bad("request too large to decode")})
        after = server.vm_hwm_kib()
        # The server holds the frame in its read buffer (and may have grown it
        # once); beyond that, only the budget.
        limit = before + (DECODE_BUDGET + 3 * FRAME_CAP) // 1024
        check(f"peak memory {after} KiB under {limit} KiB", after <= limit, True)
        check("connection goes on", c.call(request("Ping")), {"id": 1, "result": "pong"})
    finally:
        server.stop()
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
