#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

The seeds are small, readable starting points: each names the input layout
its target's source describes. Run from anywhere; it rewrites the seeds.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

ALTO, BASSO, CORVO = 0xFFFFFE00, 0xFFFFFE01, 0xFFFFFE02
QUERY, COMMAND = 0, 1


def request(device_id, kind, command, args=b""):
    return struct.pack("<IHB", device_id, kind, command) + bytes(args)


def record(req):
    """One request record of the request handler target."""
    if len(req) < 0xEF:
        return bytes([len(req)]) + req
    return bytes([0xEF]) + struct.pack("<H", len(req)) + req


def hotplug(which):
    return bytes([0xF0 | which])


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def request_handler():
    t = "request_handler"
    write(t, "service_level", b"".join(record(r) for r in [
        request(0, COMMAND, 15), request(0, QUERY, 0), request(0, COMMAND, 13),
        request(7, COMMAND, 14), request(0, 2, 15), b"\x00\x00\x00",
    ]))
    write(t, "corvo", b"".join(record(r) for r in [
        request(CORVO, COMMAND, 1, [1, 0x10, 0x20, 0x30]),
        request(CORVO, COMMAND, 1, [109, 1, 2, 3]),
        request(CORVO, COMMAND, 129, [5, 1, 2, 3, 3]),
        request(CORVO, COMMAND, 255), request(CORVO, QUERY, 47), request(CORVO, COMMAND, 4, [9, 9, 9]),
        request(CORVO, COMMAND, 1),
    ]))
    write(t, "basso", b"".join(record(r) for r in [
        request(BASSO, COMMAND, 1, [1, 0x10, 0x20, 0x30]),
        request(BASSO, COMMAND, 9, [2, 1, 2, 3]),
        request(BASSO, COMMAND, 135, [3, 7]),
        request(BASSO, COMMAND, 255), request(BASSO, COMMAND, 17), request(BASSO, QUERY, 47),
        request(BASSO, COMMAND, 2, [1, 2, 3]),
    ]))
    write(t, "alto", b"".join(record(r) for r in [
        request(ALTO, COMMAND, 41), request(ALTO, COMMAND, 42),
        request(ALTO, COMMAND, 40, [1, 0, 0, 0] + [0xFF] * 20),
        request(ALTO, COMMAND, 43, [1, 2, 3]), request(ALTO, QUERY, 46), request(ALTO, QUERY, 47),
        request(ALTO, COMMAND, 0xF0, [1, ord("x")]), request(ALTO, COMMAND, 0xF0, [5, ord("x")]),
        request(ALTO, COMMAND, 40),
    ]))
    write(t, "hotplug", b"".join([
        record(request(0, COMMAND, 13)), hotplug(2), record(request(CORVO, COMMAND, 1, [1, 1, 2, 3])),
        record(request(0, QUERY, 0)), hotplug(2), hotplug(0), record(request(0, COMMAND, 13)),
        record(request(0xFFFFFE03, COMMAND, 1, [1, 1, 2, 3])), hotplug(1), hotplug(1), hotplug(3),
        record(request(0, QUERY, 0)),
    ]))
    write(t, "long", record(request(BASSO, COMMAND, 1, [1] * 1017)))


def driver_requests(*requests):
    """The request list at the front of a driver target's input."""
    out = bytes([len(requests)])
    for command, kind, args in requests:
        out += bytes([command, kind, len(args)]) + bytes(args)
    return out


def corvo_reply(text=b""):
    """A fetched report that starts a well-formed reply with `text`."""
    return bytes([0, len(text)]) + text


def corvo_replies():
    t = "corvo_replies"
    version = corvo_reply(b"CORVO V12/DEF V3.4")
    ok = b"\x00"  # a sent report taken
    write(t, "open_only", driver_requests() + ok + version)
    reqs = driver_requests((1, COMMAND, [1, 1, 2, 3]), (1, COMMAND, [109, 1, 2, 3]),
                           (129, COMMAND, [5, 1, 2, 3, 3]), (47, QUERY, []), (255, COMMAND, []))
    write(t, "commands", reqs + ok + version + ok + ok + ok + ok + corvo_reply() + ok + ok +
          ok + ok + corvo_reply() + ok + corvo_reply())
    write(t, "raw_replies", driver_requests((2, COMMAND, [1, 2, 3])) + ok + b"\x01" +
          bytes([0xED, 0xFF, 0xB0, 0, 0x56, 0x31, 0x2F, 0x56]) + b"\x01" + bytes(8))
    write(t, "unplug", driver_requests((4, COMMAND, [1, 2, 3]), (12, COMMAND, [])) + ok +
          version + b"\xfe" + ok + b"\x03")


def basso_ack(kind, extra=b""):
    return bytes([kind]) + extra


def basso_acks():
    t = "basso_acks"
    accept = b"\x00" + basso_ack(0, b"\x21")  # one acknowledge, accepted
    open_seq = b"\x00" + accept * 8  # read interface present; info, profile, 6 chunks
    write(t, "open_only", driver_requests() + open_seq)
    reqs = driver_requests((1, COMMAND, [1, 1, 2, 3]), (9, COMMAND, [2, 1, 2, 3]),
                           (17, COMMAND, []), (255, COMMAND, []))
    write(t, "commands", reqs + open_seq + accept * 4 + accept * 25)
    not_yet = b"\x00" + basso_ack(1) + basso_ack(0, b"\x21")
    write(t, "not_yet", driver_requests((8, COMMAND, [])) + b"\x00" + b"\x01" +
          basso_ack(1) + basso_ack(0, b"\x33") + accept * 7 + not_yet * 3)
    write(t, "no_ack_interface", driver_requests((2, COMMAND, [1, 2, 3])) + b"\x01" +
          b"\x00" * 40)
    write(t, "rejected", driver_requests((12, COMMAND, [])) + open_seq + b"\x00" +
          basso_ack(3) + b"\x01" + basso_ack(2, bytes([8, 0, 8, 0x0D, 0, 0, 0, 0, 0])) +
          basso_ack(0, b"\x00") + b"\xfe")


def alto_replies():
    t = "alto_replies"
    ack = b"\x00"
    data = b"\x01"
    open_seq = ack + ack + data + bytes([7, 3, 248, 0x11])  # unlock; version 7.3.248, layout A
    write(t, "open_only", driver_requests() + open_seq)
    reqs = driver_requests((41, COMMAND, []), (40, COMMAND, [1, 0, 0, 0] + [0xFF] * 20),
                           (43, COMMAND, [1, 2, 3]), (46, QUERY, []), (47, QUERY, []),
                           (40, QUERY, [1]))
    write(t, "commands", reqs + open_seq + ack + data + b"\x10\x20\x30\x40" + ack + ack)
    write(t, "retries", driver_requests((42, COMMAND, [])) + open_seq +
          b"\x02" + bytes([0, 0, 20, 5, 1, 0, 0, 0]) + b"\x03" + ack + data + b"\x00" * 4)
    write(t, "firmware", driver_requests((0xF0, COMMAND, [1, ord("x")])) +
          ack + ack + data + bytes([1, 4, 2, 0x12]) + ack * 40 + b"\x07")
    write(t, "unplug", driver_requests((41, COMMAND, []), (41, COMMAND, [])) + open_seq + b"\x07")


def intel_hex():
    t = "intel_hex"
    write(t, "end_only", b":00000001FF\n")
    write(t, "data", b":0400000001020304F2\n:02FFFE00AABB9C\n:00000001FF\n")
    write(t, "crlf_and_upper_address", b":020000040001F9\r\n:0300100041424327\r\n:00000001FF\r\n")
    write(t, "bad_checksum", b":0400000001020304F3\n:00000001FF\n")
    write(t, "tail", b":10FFF000000102030405060708090A0B0C0D0E0F89\n:00000001FF\n")
    write(t, "long_line", b":" + b"0" * 1030 + b"\n:00000001FF\n")
    write(t, "no_end", b":0100000055AA\n")


if __name__ == "__main__":
    alto_replies()
    intel_hex()
    request_handler()
    corvo_replies()
    basso_acks()
