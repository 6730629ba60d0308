#!/usr/bin/env python3
"""Writes seed inputs for the packet fuzzer: whole conversations in its operation format."""
import os
import struct
import sys


def segment(conn, flags, seq_delta=0, ack_delta=0, window=512, options=b"", payload=0):
    return (bytes([3, conn, flags]) + struct.pack(">hhH", seq_delta, ack_delta, window)
            + bytes([len(options)]) + options + struct.pack(">H", payload))


def clock(steps):
    return bytes([4, steps])


def app(conn, action, argument=0):
    return bytes([5, conn, action]) + struct.pack(">H", argument)


SYN_OPTIONS = bytes([2, 4, 5, 180, 1, 3, 3, 7, 1, 1, 4, 2])
S, A, P, F, R = 0x02, 0x10, 0x08, 0x01, 0x04

handshake = segment(0, S, window=65535, options=SYN_OPTIONS) + segment(0, A, ack_delta=0)
seeds = {
    "handshake": handshake,
    "data_both_ways": handshake + segment(0, P | A, payload=1000) + app(0, 0, 3000)
    + segment(0, A) + clock(10),
    "out_of_order": handshake + segment(0, P | A, seq_delta=2000, payload=500)
    + segment(0, P | A, seq_delta=4000, payload=500) + segment(0, P | A, payload=1500),
    "close_both": handshake + app(0, 5) + segment(0, A) + segment(0, F | A) + clock(250),
    "reset": handshake + segment(0, R, seq_delta=100) + segment(0, R),
    "zero_window": handshake + app(0, 0, 100) + segment(0, A, window=0) + app(0, 0, 5000)
    + clock(200) + clock(205),
    "two_connections": handshake + segment(1, S, window=65535) + segment(1, A)
    + app(1, 3) + segment(1, P | A, payload=2000) + app(1, 1, 2000) + clock(20),
    "raw_ping": bytes([2, 0, 28]) + bytes([0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 55, 0, 2,
                                           10, 55, 0, 1, 8, 0, 0, 0, 0, 1, 0, 1]),
}
os.makedirs(sys.argv[1], exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], "seed_" + name), "wb") as f:
        f.write(data)
