#!/usr/bin/python3
"""A small authoritative DNS server for the XMPP test hosts: A and SRV records from the command
line, NXDOMAIN for every other name, over UDP and TCP. Each host runs its own copy on
127.0.0.53, which the host's resolv.conf names, so that the servers and the messengers resolve
the test domains as they would on the internet (SRV first, then the address).

usage: dns_tool.py [--listen ADDR] [--port N] [--a NAME=ADDR]... [--srv NAME=TARGET:PORT]...
       [--ready FILE]
"""

import argparse
import socket
import socketserver
import struct
import sys
import threading

TYPE_A, TYPE_SRV = 1, 33
CLASS_IN = 1


def parse_name(packet, offset):
    labels = []
    while True:
        if offset >= len(packet):
            raise ValueError("name runs past the packet")
        length = packet[offset]
        if length == 0:
            return ".".join(labels).lower(), offset + 1
        if length & 0xC0:
            raise ValueError("compressed name in a question")
        labels.append(packet[offset + 1:offset + 1 + length].decode("ascii", "replace"))
        offset += 1 + length


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode("ascii")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


class Zone:
    def __init__(self, a_records, srv_records):
        self.a = a_records          # name -> [address]
        self.srv = srv_records      # name -> [(target, port)]

    def answer(self, query):
        if len(query) < 12:
            return None
        ident, flags, qdcount = struct.unpack("!HHH", query[:6])
        if flags & 0x8000 or qdcount != 1:
            return None
        try:
            name, end = parse_name(query, 12)
        except ValueError:
            return None
        if end + 4 > len(query):
            return None
        qtype, qclass = struct.unpack("!HH", query[end:end + 4])
        question = query[12:end + 4]
        records = []
        known = name in self.a or name in self.srv
        if qclass == CLASS_IN and qtype == TYPE_A:
            for addr in self.a.get(name, []):
                records.append(struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 5, 4)
                               + socket.inet_aton(addr))
        elif qclass == CLASS_IN and qtype == TYPE_SRV:
            for target, port in self.srv.get(name, []):
                rdata = struct.pack("!HHH", 0, 0, port) + encode_name(target)
                records.append(struct.pack("!HHHIH", 0xC00C, TYPE_SRV, CLASS_IN, 5, len(rdata))
                               + rdata)
        rcode = 0 if known else 3
        # Response, authoritative, recursion desired copied, recursion available.
        reply_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
        header = struct.pack("!HHHHHH", ident, reply_flags, 1, len(records), 0, 0)
        return header + question + b"".join(records)


def serve_udp(sock, zone):
    while True:
        try:
            query, peer = sock.recvfrom(4096)
        except OSError:
            return
        reply = zone.answer(query)
        if reply is not None:
            sock.sendto(reply, peer)


def make_tcp_handler(zone):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(5)
            try:
                size = struct.unpack("!H", self.request.recv(2))[0]
                query = b""
                while len(query) < size:
                    chunk = self.request.recv(size - len(query))
                    if not chunk:
                        return
                    query += chunk
            except (OSError, struct.error):
                return
            reply = zone.answer(query)
            if reply is not None:
                self.request.sendall(struct.pack("!H", len(reply)) + reply)
    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", default="127.0.0.53")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--a", action="append", default=[], metavar="NAME=ADDR")
    parser.add_argument("--srv", action="append", default=[], metavar="NAME=TARGET:PORT")
    parser.add_argument("--ready", help="file written once both sockets listen")
    args = parser.parse_args()
    a_records, srv_records = {}, {}
    try:
        for item in args.a:
            name, addr = item.split("=", 1)
            socket.inet_aton(addr)
            a_records.setdefault(name.lower().rstrip("."), []).append(addr)
        for item in args.srv:
            name, rest = item.split("=", 1)
            target, port = rest.rsplit(":", 1)
            srv_records.setdefault(name.lower().rstrip("."), []).append((target, int(port)))
    except (ValueError, OSError) as err:
        print("bad record: %s" % err, file=sys.stderr)
        return 2
    zone = Zone(a_records, srv_records)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.listen, args.port))
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    tcp = socketserver.ThreadingTCPServer((args.listen, args.port), make_tcp_handler(zone))
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    if args.ready:
        with open(args.ready, "w") as ready:
            ready.write("ready\n")
    serve_udp(udp, zone)
    return 0


if __name__ == "__main__":
    sys.exit(main())
