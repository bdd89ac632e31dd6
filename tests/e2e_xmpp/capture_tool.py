#!/usr/bin/python3
"""Packet capture for the tests, without tcpdump: records the TCP traffic of the given ports on
one interface (a raw packet socket, root only) into a pcap file, and checks a pcap file for
anything an XMPP client sent in the clear.

  capture_tool.py record --iface IF --port N... --out FILE [--ready FILE]
      records until SIGTERM or SIGINT; keeps at most --keep bytes of payload per connection and
      direction, which is plenty for the part before TLS.
  capture_tool.py check --pcap FILE --port N... [--secret-file FILE]... [--user NAME]...
      reassembles each connection and prints one JSON line: per connection how TLS began
      (starttls, direct or none) and what was sent before it; fails when a connection has no
      TLS, when the part before TLS holds anything beyond stream set-up (authentication, a
      stanza), or when a secret appears anywhere, raw or base64-encoded.
"""

import argparse
import base64
import json
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PCAP_HEADER = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)  # Ethernet frames

# Elements a client may send before TLS: the stream header and the STARTTLS request.
FORBIDDEN_CLIENT = [b"<auth", b"<response", b"<iq", b"<message", b"<presence", b"<enable"]
FORBIDDEN_SERVER = [b"<success", b"<challenge"]


def parse_frame(frame):
    """Returns (src, sport, dst, dport, seq, flags, payload) for an IPv4 TCP frame, else None."""
    if len(frame) < 14 + 20:
        return None
    ethertype = struct.unpack("!H", frame[12:14])[0]
    offset = 14
    if ethertype == 0x8100:  # one VLAN tag
        ethertype = struct.unpack("!H", frame[16:18])[0]
        offset = 18
    if ethertype != 0x0800:
        return None
    ip = frame[offset:]
    ihl = (ip[0] & 0x0F) * 4
    if ip[9] != 6 or len(ip) < ihl + 20:
        return None
    total = struct.unpack("!H", ip[2:4])[0] or len(ip)
    tcp = ip[ihl:total]
    if len(tcp) < 20:
        return None
    sport, dport, seq = struct.unpack("!HHI", tcp[:8])
    data_offset = (tcp[12] >> 4) * 4
    flags = tcp[13]
    return (socket.inet_ntoa(ip[12:16]), sport, socket.inet_ntoa(ip[16:20]), dport, seq, flags,
            tcp[data_offset:])


def cmd_record(args):
    ports = set(args.port)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((args.iface, 0))
    sock.settimeout(0.5)
    kept = {}
    stop = {"now": False}

    def on_signal(*_):
        stop["now"] = True
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    packets = 0
    with open(args.out, "wb") as out:
        out.write(PCAP_HEADER)
        out.flush()
        if args.ready:
            with open(args.ready, "w") as ready:
                ready.write("ready\n")
        while not stop["now"]:
            try:
                frame = sock.recv(262144)
            except socket.timeout:
                continue
            except InterruptedError:
                continue
            parsed = parse_frame(frame)
            if parsed is None:
                continue
            src, sport, dst, dport, _, flags, payload = parsed
            if sport not in ports and dport not in ports:
                continue
            key = (src, sport, dst, dport)
            if payload and not flags & 0x07:
                if kept.get(key, 0) >= args.keep:
                    continue
                kept[key] = kept.get(key, 0) + len(payload)
            now = time.time()
            snap = frame[:65535]
            out.write(struct.pack("<IIII", int(now), int((now % 1) * 1e6), len(snap), len(frame)))
            out.write(snap)
            out.flush()
            packets += 1
    print(json.dumps({"ok": True, "role": "record", "packets": packets}), flush=True)
    return 0


def read_pcap(path):
    with open(path, "rb") as handle:
        data = handle.read()
    if len(data) < 24 or data[:4] != PCAP_HEADER[:4]:
        raise ValueError("not a pcap file written by this tool")
    offset = 24
    while offset + 16 <= len(data):
        _, _, caplen, _ = struct.unpack("<IIII", data[offset:offset + 16])
        offset += 16
        yield data[offset:offset + caplen]
        offset += caplen


class Direction:
    """One direction of a connection: the bytes from the first sequence number on, as long as
    they are contiguous."""

    def __init__(self):
        self.isn = None
        self.segments = {}

    def add(self, seq, flags, payload):
        if flags & 0x02:  # SYN
            self.isn = seq
            return
        if payload:
            self.segments.setdefault(seq, payload)

    def stream(self):
        if self.isn is None:
            return b""
        out = bytearray()
        next_seq = (self.isn + 1) & 0xFFFFFFFF
        pending = dict(self.segments)
        while True:
            found = None
            for seq, payload in pending.items():
                start = (next_seq - seq) & 0xFFFFFFFF
                if start < len(payload):
                    found = (seq, payload[start:])
                    break
            if found is None:
                return bytes(out)
            del pending[found[0]]
            out.extend(found[1])
            next_seq = (next_seq + len(found[1])) & 0xFFFFFFFF


def tls_start(client):
    """Offset where TLS begins in what the client sent, and how it began."""
    if client[:2] == b"\x16\x03":
        return 0, "direct"
    marker = client.find(b"<starttls")
    if marker < 0:
        return len(client), "none"
    record = client.find(b"\x16\x03", marker)
    if record < 0:
        return len(client), "none"
    return record, "starttls"


def secret_forms(secret, users):
    forms = {secret.encode()}
    encoded = secret.encode()
    forms.add(base64.b64encode(encoded))
    for user in users:
        for plain in (b"\0" + user.encode() + b"\0" + encoded,
                      user.encode() + b"\0" + user.encode() + b"\0" + encoded):
            forms.add(base64.b64encode(plain))
    return [form for form in forms if len(form) >= 6]


def cmd_check(args):
    ports = set(args.port)
    flows = {}
    for frame in read_pcap(args.pcap):
        parsed = parse_frame(frame)
        if parsed is None:
            continue
        src, sport, dst, dport, seq, flags, payload = parsed
        if dport in ports:
            key, side = (src, sport, dst, dport), "client"
        elif sport in ports:
            key, side = (dst, dport, src, sport), "server"
        else:
            continue
        flow = flows.setdefault(key, {"client": Direction(), "server": Direction()})
        flow[side].add(seq, flags, payload)
    secrets = []
    for path in args.secret_file:
        with open(path, encoding="utf-8") as handle:
            secrets.extend(secret_forms(handle.readline().rstrip("\n"), args.user))
    report = []
    ok = bool(flows)
    for key, flow in sorted(flows.items()):
        client, server = flow["client"].stream(), flow["server"].stream()
        if not client and not server:
            continue
        offset, how = tls_start(client)
        before = client[:offset]
        server_offset = server.find(b"<proceed") if how == "starttls" else 0
        server_before = server[:server_offset] if server_offset >= 0 else server
        problems = [word.decode() for word in FORBIDDEN_CLIENT if word in before]
        problems += ["server " + word.decode() for word in FORBIDDEN_SERVER if word in server_before]
        problems += ["a secret in the %s's bytes" % side for side, data in
                     (("client", client), ("server", server))
                     if any(form in data for form in secrets)]
        if how == "none":
            problems.append("no TLS")
        ok = ok and not problems
        report.append({"client": "%s:%d" % key[:2], "server_port": key[3], "tls": how,
                       "clear_bytes": len(before), "client_bytes": len(client),
                       "problems": problems})
    if not report:
        ok = False
    print(json.dumps({"ok": ok, "role": "check", "connections": report}, sort_keys=True))
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("record")
    p.add_argument("--iface", required=True)
    p.add_argument("--port", type=int, action="append", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--keep", type=int, default=65536)
    p.add_argument("--ready")
    p.set_defaults(func=cmd_record)
    p = sub.add_parser("check")
    p.add_argument("--pcap", required=True)
    p.add_argument("--port", type=int, action="append", required=True)
    p.add_argument("--secret-file", action="append", default=[])
    p.add_argument("--user", action="append", default=[])
    p.set_defaults(func=cmd_check)
    args = parser.parse_args()
    try:
        return args.func(args)
    except (OSError, ValueError) as err:
        print(json.dumps({"ok": False, "role": args.command, "error": str(err)}), flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
