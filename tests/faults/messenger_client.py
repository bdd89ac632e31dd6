#!/usr/bin/python3
"""A hostile contact's own messenger client: it attaches to the messenger on a user's desktop as
a gateway would (bus frames of the desktop bus's own layout) and sends commands of its choosing.
Every notification the messenger sends back is read and counted, so that the messenger never
has to drop this client.

  flood  creates the application, then asks the messenger to CONNECT to the target for a given
         time, at a given rate or as fast as the messenger takes the commands (up to --window
         of them waiting for their answers at once); with --write it also writes a packet into
         each stream it opens, so that the target hears of data waiting there
  send   sends each COMMAND (bytes as given, control characters too) and waits for its result
  stall  attaches, then stops reading: for a given time it only posts commands (whose
         notifications it never takes) and discovers again, as a client whose reading is stuck

Prints one JSON line at the end. Exit 0 when everything could be sent, 1 when it could not
attach or a command was not taken, 2 on bad arguments.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

MAGIC = 0x42444251
VERSION = 1
POST, SEND, POSTCOPY, REPLY = 1, 2, 3, 4
# magic version kind seq to from message nameLength reserved wParam lParam number result
# dataLength reserved2
HEADER = struct.Struct("<IHHQQQIHHQqQqII")
WINDOW_BITS = 20


def frame(kind, to=0, sender=0, name=b"", wparam=0, lparam=0, data=b"", seq=0):
    return HEADER.pack(MAGIC, VERSION, kind, seq, to, sender, 0, len(name), 0, wparam, lparam, 0,
                       0, len(data), 0) + name + data


def parse(datagram):
    if len(datagram) < HEADER.size:
        return None
    f = HEADER.unpack(datagram[:HEADER.size])
    name_length, data_length = f[7], f[13]
    name = datagram[HEADER.size:HEADER.size + name_length]
    data = datagram[HEADER.size + name_length:HEADER.size + name_length + data_length]
    return {"kind": f[2], "seq": f[3], "to": f[4], "from": f[5], "name": name.decode(
        "utf-8", "replace"), "wparam": f[9], "lparam": f[10], "result": f[12], "data": data}


class Client:
    def __init__(self, desktop):
        self.desktop = desktop
        self.window = os.getpid() << WINDOW_BITS | 1
        self.path = os.path.join(desktop, "%d.sock" % os.getpid())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o600)
        self.messenger = 0
        self.seq = 0
        self.notifications = 0
        self.errors = 0
        self.streams_lists = 0
        self.streams = set()  # the references of this client's streams it has seen listed
        self.new_streams = []

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def broadcast_discover(self):
        f = frame(POST, name=b"SkypeControlAPIDiscover", wparam=self.window)
        for entry in os.listdir(self.desktop):
            target = os.path.join(self.desktop, entry)
            if not entry.endswith(".sock") or target == self.path:
                continue
            # A window that does not read must not hold the broadcast.
            try:
                self.sock.sendto(f, socket.MSG_DONTWAIT, target)
            except OSError:
                pass

    def attach(self, tries=50):
        """Discovers until the messenger answers with attach success; True when it did."""
        self.messenger = 0
        for _ in range(tries):
            self.broadcast_discover()
            self.pump(0.2)
            if self.messenger:
                return True
        return False

    def handle(self, f):
        """Takes one incoming frame; returns the result when it is a reply."""
        if f["kind"] == POST and f["name"] == "SkypeControlAPIAttach" and f["lparam"] == 0:
            self.messenger = f["wparam"]
        elif f["kind"] in (SEND, POSTCOPY):
            self.notifications += 1
            text = f["data"].rstrip(b"\0")
            if text.startswith(b"ERROR"):
                self.errors += 1
            elif b" STREAMS" in text[:64]:
                self.streams_lists += 1
                for ref in text.split(b" STREAMS", 1)[1].decode("utf-8", "replace").split():
                    if ref not in self.streams:
                        self.streams.add(ref)
                        self.new_streams.append(ref)
            if f["kind"] == SEND:
                self.sock.sendto(frame(REPLY, to=f["from"], seq=f["seq"]), self.peer_path())

    def peer_path(self):
        return os.path.join(self.desktop, "%d.sock" % (self.messenger >> WINDOW_BITS))

    def pump(self, timeout):
        """Reads every frame that arrives within timeout; returns the replies by seq."""
        replies = {}
        end = time.monotonic() + timeout
        while True:
            left = max(0.0, end - time.monotonic())
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return replies
            while True:
                try:
                    datagram = self.sock.recv(300000, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                f = parse(datagram)
                if f is None:
                    continue
                if f["kind"] == REPLY:
                    replies[f["seq"]] = f["result"]
                else:
                    self.handle(f)
            if replies or left == 0:
                return replies

    def send_only(self, text):
        """Sends one command for an answer without waiting for it; returns its seq."""
        self.seq += 1
        data = text.encode("utf-8", "surrogateescape") + b"\0"
        self.sock.sendto(frame(SEND, to=self.messenger, sender=self.window, data=data,
                               seq=self.seq), self.peer_path())
        return self.seq

    def post(self, text):
        """Posts one command: no answer comes. False when the messenger's queue is full."""
        data = text.encode("utf-8", "surrogateescape") + b"\0"
        try:
            self.sock.sendto(frame(POSTCOPY, to=self.messenger, sender=self.window, data=data),
                             socket.MSG_DONTWAIT, self.peer_path())
        except BlockingIOError:
            return False
        return True

    def command(self, text, timeout=5.0):
        """Sends one command and waits for the messenger's result (0 when none came)."""
        seq = self.send_only(text)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            replies = self.pump(end - time.monotonic())
            if seq in replies:
                return replies[seq]
        return 0


def flood(client, args):
    if client.command("CREATE APPLICATION %s" % args.app) == 0:
        return {"ok": False, "error": "CREATE APPLICATION not taken"}
    connect = "ALTER APPLICATION %s CONNECT %s" % (args.app, args.target)
    sent = taken = refused = reattached = written = 0
    waiting = set()
    writes = set()  # seqs of the writes among those waiting: a stream already gone refuses one

    def note(replies):
        nonlocal taken, refused
        detached = False
        for seq, result in replies.items():
            if seq not in waiting:
                continue
            if seq in writes:
                writes.discard(seq)
                continue
            taken += result != 0
            refused += result == 0
            detached = detached or result == 0
        waiting.difference_update(replies)
        return detached

    start = time.monotonic()
    while time.monotonic() - start < args.seconds:
        # Everything the messenger said is read first: a client that leaves its notifications
        # unread is detached. One that was goes on as an attacker would: it attaches again.
        if note(client.pump(0)):
            waiting.clear()
            writes.clear()
            if not client.attach() or client.command("CREATE APPLICATION %s" % args.app) == 0:
                break
            reattached += 1
            continue
        if args.rate > 0:
            due = start + sent / args.rate
            if due > time.monotonic():
                note(client.pump(due - time.monotonic()))
                continue
        if len(waiting) >= args.window:
            replies = client.pump(1.0)
            if not replies:
                waiting.clear()  # answers that never came: the messenger dropped them
                writes.clear()
            note(replies)
            continue
        if args.write and client.new_streams:
            ref = client.new_streams.pop()
            written += 1
            seq = client.send_only("ALTER APPLICATION %s WRITE %s %s" % (args.app, ref, "00" * 64))
            waiting.add(seq)
            writes.add(seq)
            continue
        client.new_streams.clear()
        sent += 1
        waiting.add(client.send_only(connect))
    seconds = time.monotonic() - start
    end = time.monotonic() + 2.0
    while waiting and time.monotonic() < end:
        note(client.pump(end - time.monotonic()))
    client.pump(0.5)
    return {"ok": True, "sent": sent, "taken": taken, "refused": refused,
            "reattached": reattached, "written": written, "seconds": round(seconds, 2),
            "rate": round(sent / seconds),
            "notifications": client.notifications, "errors": client.errors,
            "streams_lists": client.streams_lists}


def stall(client, args):
    posted = full = discoveries = 0
    start = time.monotonic()
    next_discovery = start + args.rediscover
    while time.monotonic() - start < args.seconds:
        if args.rediscover > 0 and time.monotonic() >= next_discovery:
            client.broadcast_discover()
            discoveries += 1
            next_discovery += args.rediscover
        if args.rate > 0:
            wait = start + (posted + full) / args.rate - time.monotonic()
            if wait > 0:
                time.sleep(min(wait, 0.05))
                continue
        if client.post(args.command):
            posted += 1
        else:
            full += 1
            time.sleep(0.001)
    return {"ok": True, "posted": posted, "refused_full": full, "discoveries": discoveries,
            "seconds": round(time.monotonic() - start, 2)}


def send(client, args):
    results = [client.command(text) for text in args.commands]
    client.pump(0.5)
    return {"ok": all(results), "results": results, "notifications": client.notifications,
            "errors": client.errors}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--desktop", required=True, help="the hostile user's desktop")
    sub = parser.add_subparsers(dest="verb", required=True)
    p = sub.add_parser("flood", help="stream attempts to one user")
    p.add_argument("--target", required=True, help="the user whose gateway is flooded")
    p.add_argument("--app", default="PontraForZev2000")
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--rate", type=float, default=0.0, help="connects per second; 0: at once")
    p.add_argument("--window", type=int, default=32, help="commands waiting for answers at once")
    p.add_argument("--write", action="store_true", help="a packet into each stream it opens")
    p = sub.add_parser("send", help="commands, one after another")
    p.add_argument("commands", nargs="+", metavar="COMMAND")
    p = sub.add_parser("stall", help="attach, then never read")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--command", default="SEARCH FRIENDS", help="what it posts")
    p.add_argument("--rate", type=float, default=200.0, help="posts per second; 0: at once")
    p.add_argument("--rediscover", type=float, default=0.5, help="seconds; 0: never")
    args = parser.parse_args()
    if args.verb in ("flood", "stall") and (args.seconds <= 0 or args.rate < 0):
        print("--seconds must be above 0 and --rate 0 or more", file=sys.stderr)
        return 2
    if args.verb == "flood" and args.window < 1:
        print("--window must be 1 or more", file=sys.stderr)
        return 2

    client = Client(args.desktop)
    try:
        if not client.attach():
            print(json.dumps({"ok": False, "error": "no messenger answered"}))
            return 1
        verbs = {"flood": flood, "send": send, "stall": stall}
        result = verbs[args.verb](client, args)
        print(json.dumps(result, sort_keys=True))
        return 0 if result["ok"] else 1
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main())
