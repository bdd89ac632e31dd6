#!/usr/bin/python3
"""A contact without a gateway: alice's own messenger client that opens the FTP application's
stream to a peer and writes tunnel packets of its own, for the log-flood step of the FTP
end-to-end test.

flood COUNT: opens the stream, asks for the control connection (a connect request for port 21)
  and waits for the peer's answer, then writes COUNT data-link connect requests for ports the
  peer never announced (from --first-port on) and COUNT main connect replies the peer never
  asked for, reading whatever the peer writes back; then it waits until the peer has answered
  every request (NG) and closes the stream.

Prints one JSON line (the peer's answers counted) and exits 0 when every request was answered
NG, 1 otherwise, 2 on bad arguments. Every wait has a timeout and the run a deadline.
"""

import argparse
import json
import os
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import messenger_client  # noqa: E402

APP = "PontraForZev2000"


def packet(port, kind, code, result, sequence):
    # headerLength, payloadLength, two fixed words, port, kind, code, a reserved word, result;
    # sequence at 28.
    header = struct.pack("<HHHHHHHHH", 40, 0, 2, 1, port, kind, code, 0, result) + bytes(10)
    return header + struct.pack("<I", sequence) + bytes(8)


class Contact(messenger_client.Client):
    """Keeps the texts of the notifications, reads every packet the peer writes."""

    def __init__(self, desktop, peer):
        super().__init__(desktop)
        self.peer = peer
        self.ref = None
        self.received = []  # headers of the peer's packets
        self.unread = False

    def handle(self, f):
        super().handle(f)
        if f["kind"] not in (messenger_client.SEND, messenger_client.POSTCOPY):
            return
        text = f["data"].rstrip(b"\0").decode("utf-8", "replace")
        streams = "APPLICATION %s STREAMS " % APP
        if text.startswith(streams) and self.ref is None:
            for ref in text[len(streams):].split():
                if ref.split(":")[0] == self.peer:
                    self.ref = ref
        elif text.startswith("APPLICATION %s RECEIVED" % APP):
            self.unread = self.ref is not None and (self.ref + "=") in text
        elif self.ref and text.startswith("ALTER APPLICATION %s READ %s " % (APP, self.ref)):
            data = bytes.fromhex(text.rsplit(" ", 1)[1])
            if len(data) >= 40:
                port, kind, code, _, result = struct.unpack("<HHHHH", data[8:18])
                self.received.append((kind, code, port, result))

    def read_waiting(self):
        while self.unread:
            self.unread = False
            self.command("ALTER APPLICATION %s READ %s" % (APP, self.ref))

    def write(self, data):
        return self.command("ALTER APPLICATION %s WRITE %s %s" % (APP, self.ref, data.hex()))

    def answers(self, kind, code, result=None):
        return sum(1 for k, c, _, r in self.received
                   if k == kind and c == code and (result is None or r == result))

    def wait_for(self, done, seconds):
        end = time.monotonic() + seconds
        while not done() and time.monotonic() < end:
            self.pump(0.05)
            self.read_waiting()
        return done()


def flood(client, args):
    if client.command("CREATE APPLICATION %s" % APP) == 0:
        return {"ok": False, "error": "CREATE APPLICATION not taken"}
    client.command("ALTER APPLICATION %s CONNECT %s" % (APP, args.peer))
    if not client.wait_for(lambda: client.ref is not None, args.timeout):
        return {"ok": False, "error": "no stream to " + args.peer}
    sequence = 0
    client.write(packet(21, 1, 1, 0, sequence))
    sequence += 1
    if not client.wait_for(lambda: client.answers(1, 2) > 0, args.timeout):
        return {"ok": False, "error": "the control connection was not answered"}
    control = "OK" if client.answers(1, 2, 1) else "NG"
    start = time.monotonic()
    for i in range(args.count):
        client.write(packet(args.first_port + i, 2, 1, 0, sequence))
        client.write(packet(21, 1, 2, 1, sequence + 1))
        sequence += 2
        client.pump(0)
        client.read_waiting()
    written = time.monotonic() - start
    answered = client.wait_for(lambda: client.answers(2, 2) >= args.count, args.timeout)
    seconds = time.monotonic() - start
    client.write(packet(21, 1, 3, 0, sequence))
    client.command("ALTER APPLICATION %s DISCONNECT %s" % (APP, client.ref))
    refused = client.answers(2, 2, 2)
    return {"ok": answered and refused == args.count, "control": control,
            "requests": args.count, "replies": args.count, "refused": refused,
            "accepted": client.answers(2, 2, 1), "written_seconds": round(written, 2),
            "seconds": round(seconds, 2)}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--desktop", required=True, help="the contact's desktop")
    parser.add_argument("--peer", default="bob")
    parser.add_argument("--first-port", type=int, default=20000)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--deadline", type=float, default=300.0)
    parser.add_argument("verb", choices=["flood"])
    parser.add_argument("count", type=int)
    args = parser.parse_args()
    if args.count < 1 or args.first_port < 1 or args.first_port + args.count > 65536:
        print("COUNT and --first-port must name ports of 1 to 65535", file=sys.stderr)
        return 2
    signal.signal(signal.SIGALRM,
                  lambda *_: (print(json.dumps({"ok": False, "error": "deadline"})), sys.exit(1)))
    signal.alarm(int(args.deadline))
    client = Contact(args.desktop, args.peer)
    try:
        for _ in range(50):
            client.broadcast_discover()
            client.pump(0.2)
            if client.messenger:
                break
        if not client.messenger:
            print(json.dumps({"ok": False, "error": "no messenger answered"}))
            return 1
        result = flood(client, args)
        print(json.dumps(result, sort_keys=True))
        return 0 if result["ok"] else 1
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main())
