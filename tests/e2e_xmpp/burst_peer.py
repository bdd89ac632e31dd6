#!/usr/bin/python3
"""Plays the far side of a tunnel in band, as a contact's messenger would, and ends the stream
the moment its last chunk is answered: opens an In-Band Bytestream to TO for APPLICATION, sends
a connect request for PORT, SIZE bytes of data in packets of 10240 and a disconnect, each as
one chunk, then closes the stream at once. Prints one JSON line (the bytes sent, their SHA-256);
exit 0 when every chunk and the close were answered.

usage: burst_peer.py --jid JID --password-file F --ca CA burst --to FULLJID --application APP
       --app-ns NS [--tunnel-port 2401] [--size BYTES] [--seed N]
"""

import argparse
import asyncio
import hashlib
import os
import struct
import sys
import uuid
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xmpp_peer  # noqa: E402
from slixmpp import JID  # noqa: E402
from slixmpp.exceptions import IqError, IqTimeout  # noqa: E402
from slixmpp.plugins.xep_0047.stream import IBBytestream  # noqa: E402

PAYLOAD = 10240


def packet(seq, kind, code, port, payload=b""):
    """A tunnel packet: the 40-byte little-endian header, then the payload."""
    header = struct.pack("<HHHHHHHHHHHHHHI8x", 40, len(payload), 2, 1, port, kind, code, 0, 0,
                         0, 2 if kind == 3 else 0, 30, 0, 0, seq)
    return header + payload


async def cmd_burst(peer):
    args = peer.args
    if not await peer.sign_in():
        xmpp_peer.emit(ok=False, role="burst", error=peer.failure)
        return 1
    sid = "burst-" + uuid.uuid4().hex[:12]
    request = argparse.Namespace(block_size=65535, open_attr=[], application=args.application,
                                 app_ns=args.app_ns)
    kind, condition = await xmpp_peer.send_raw_iq(peer, xmpp_peer.open_request(args.to, sid,
                                                                              request),
                                                  args.timeout)
    if kind != "result":
        await peer.leave()
        xmpp_peer.emit(ok=False, role="burst", error="open: %s %s" % (kind, condition))
        return 1
    # The stream is the plugin's from here: its answers to what the far side sends, its numbering.
    ibb = peer.plugin["xep_0047"]
    stream = IBBytestream(peer, sid, 65535, peer.boundjid, JID(args.to))
    stream.stream_started = True
    await ibb.api["set_stream"](stream.self_jid, sid, stream.peer_jid, stream)
    data = xmpp_peer.pattern(args.seed, args.size)
    port = args.tunnel_port
    chunks = [packet(0, 1, 1, port)]
    for offset in range(0, len(data), PAYLOAD):
        chunks.append(packet(len(chunks), 3, 0, port, data[offset:offset + PAYLOAD]))
    chunks.append(packet(len(chunks), 1, 3, port))
    error = ""
    try:
        for c in chunks:
            await stream.send(b"h" + c, timeout=args.timeout)
        # At once: no pause between the last answer and the end.
        kind, condition = await xmpp_peer.send_raw_iq(peer, close_request(args.to, sid),
                                                      args.timeout)
        if kind != "result":
            error = "close: %s %s" % (kind, condition)
    except (IqError, IqTimeout) as err:
        error = "%s after %d chunks" % (type(err).__name__, stream.send_seq)
    await peer.leave()
    xmpp_peer.emit(ok=not error, role="burst", chunks=len(chunks), size=len(data),
                   sha256=hashlib.sha256(data).hexdigest(), error=error)
    return 0 if not error else 1


def close_request(to, sid):
    iq = ET.Element("iq", {"type": "set", "to": to, "id": "close-" + sid})
    ET.SubElement(iq, "{%s}close" % xmpp_peer.IBB_NS, {"sid": sid})
    return iq


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jid", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--resource", default="burst")
    parser.add_argument("--ca")
    parser.add_argument("--server")
    parser.add_argument("--port", type=int, default=0, help="the server's port")
    parser.add_argument("--direct", action="store_true")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--deadline", type=int, default=120)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("burst")
    p.add_argument("--to", required=True)
    p.add_argument("--application", required=True)
    p.add_argument("--app-ns", required=True)
    p.add_argument("--tunnel-port", dest="tunnel_port", type=int, default=2401)
    p.add_argument("--size", type=int, default=204800)
    p.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    peer = xmpp_peer.Peer(args)

    async def bounded():
        try:
            return await asyncio.wait_for(cmd_burst(peer), args.deadline)
        except asyncio.TimeoutError:
            xmpp_peer.emit(ok=False, role="burst", error="deadline reached")
            return 1
    return loop.run_until_complete(bounded())


if __name__ == "__main__":
    sys.exit(main())
