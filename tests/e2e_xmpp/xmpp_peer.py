#!/usr/bin/python3
"""An XMPP client for the tests, on slixmpp: signs in over TLS with the test's CA, makes and
accepts subscriptions, echoes or sends data over In-Band Bytestreams, and plays a stranger who
is not in the roster, and finds and tries the server's SOCKS5 bytestream proxy. It proves the
servers without the messenger and plays the parts the messenger must refuse: a stranger's
forged roster push, a contact's SOCKS5 offers naming addresses of its choosing, the user's own
second client that removes a contact, whoever asks what the target runs, and whatever
stanzas a test writes by hand.

Each command prints one JSON line with its result on standard output and exits 0 on success,
1 on a failed check, 2 on bad arguments. Long-running commands print {"ready": true} once
signed in.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import logging
import os
import random
import sys
import time
import uuid
import xml.etree.ElementTree as ET

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout

IBB_NS = "http://jabber.org/protocol/ibb"
ROSTER_NS = "jabber:iq:roster"
S5B_NS = "http://jabber.org/protocol/bytestreams"
DISCO_NS = "http://jabber.org/protocol/disco#info"
VERSION_NS = "jabber:iq:version"
CAPS_NS = "http://jabber.org/protocol/caps"
# Where the target's messenger takes the application and the stream key of an offer.
S5B_KEY_NS = "urn:x-pontra:s5b:0"


def emit(**fields):
    print(json.dumps(fields, sort_keys=True), flush=True)


def pattern(seed, size):
    return random.Random(seed).randbytes(size)


def read_password(path):
    with open(path, encoding="utf-8") as handle:
        return handle.readline().rstrip("\n")


class Peer(slixmpp.ClientXMPP):
    """One signed-in user; `failure` is set when sign-in cannot go on."""

    def __init__(self, args):
        jid = args.jid + ("/" + args.resource if args.resource else "")
        super().__init__(jid, read_password(args.password_file))
        self.args = args
        self.ca_certs = args.ca
        self.failure = None
        self.online = asyncio.Event()
        self.ended = asyncio.Event()
        self.cert_seen = None
        self.dial = None
        for plugin in ("xep_0030", "xep_0047", "xep_0199"):
            self.register_plugin(plugin)
        self.plugin["xep_0047"].max_block_size = 65536
        # Subscriptions are handled by the commands, never automatically.
        self.auto_authorize = None
        self.auto_subscribe = False
        self.add_event_handler("session_start", self._on_session)
        self.add_event_handler("failed_auth", lambda _: self._fail("authentication refused"))
        self.add_event_handler("ssl_invalid_chain",
                               lambda err: self._fail("certificate refused: %s" % err))
        self.add_event_handler("connection_failed",
                               lambda err: self._fail("connection failed: %s" % err))
        self.add_event_handler("ssl_cert", self._on_cert)
        self.add_event_handler("disconnected", lambda _: self.ended.set())

    async def _pick_dns_answer(self, domain, port=None):
        # A host named on the command line is dialled as given; slixmpp would look up the
        # account's domain instead and keep only the port.
        if self.dial is not None:
            return self.dial[0], self.dial[0], self.dial[1]
        return await super()._pick_dns_answer(domain, port)

    def _on_cert(self, pem):
        self.cert_seen = pem

    def _fail(self, why):
        if self.failure is None:
            self.failure = why
        self.ended.set()

    async def _on_session(self, _):
        self.send_presence()
        try:
            await self.get_roster(timeout=self.args.timeout)
        except (IqError, IqTimeout) as err:
            self._fail("no roster: %s" % err)
            return
        self.online.set()

    async def sign_in(self):
        if self.args.server or self.args.direct or self.args.port:
            self.dial = (self.args.server or self.boundjid.domain,
                         self.args.port or (5223 if self.args.direct else 5222))
        self.connect(address=self.dial, use_ssl=self.args.direct, force_starttls=True)
        # The certificate must name the account's domain, whatever address was dialled
        # (slixmpp would check no name at all when given an address).
        self.default_domain = self.boundjid.domain
        waits = [asyncio.ensure_future(self.online.wait()),
                 asyncio.ensure_future(self.ended.wait())]
        done, pending = await asyncio.wait(waits, timeout=self.args.timeout,
                                           return_when=asyncio.FIRST_COMPLETED)
        for task in pending:
            task.cancel()
        if self.online.is_set():
            return True
        if self.failure is None:
            self.failure = "not signed in within %.0f s" % self.args.timeout
        # Stop the reconnect loop a failed attempt leaves behind.
        self.cancel_connection_attempt()
        self.abort()
        return False

    def subscription(self, peer):
        return self.client_roster[peer]["subscription"]

    async def leave(self):
        self.disconnect(wait=2)
        try:
            await asyncio.wait_for(self.ended.wait(), 5)
        except asyncio.TimeoutError:
            self.abort()


async def cmd_signin(peer):
    ok = await peer.sign_in()
    if ok:
        bound = str(peer.boundjid)
        await peer.leave()
        return emit(ok=True, role="signin", bound=bound) or 0
    emit(ok=False, role="signin", error=peer.failure)
    return 1


async def cmd_befriend(peer):
    """Asks each peer for a subscription and grants theirs, until every one is "both"."""
    wanted = set(peer.args.peer)

    # Requests stored while this user was away arrive with the sign-in.
    def on_request(presence):
        if presence["from"].bare in wanted:
            peer.send_presence(pto=presence["from"].bare, ptype="subscribed")
    peer.add_event_handler("presence_subscribe", on_request)
    if not await peer.sign_in():
        emit(ok=False, role="befriend", error=peer.failure)
        return 1
    for other in wanted:
        peer.send_presence(pto=other, ptype="subscribe")
    deadline = time.monotonic() + peer.args.timeout
    while time.monotonic() < deadline:
        if all(peer.subscription(other) == "both" for other in wanted):
            await peer.leave()
            emit(ok=True, role="befriend", peers=sorted(wanted))
            return 0
        await asyncio.sleep(0.2)
    states = {other: peer.subscription(other) for other in wanted}
    await peer.leave()
    emit(ok=False, role="befriend", error="subscriptions not both", states=states)
    return 1


async def cmd_echo(peer):
    """Accepts bytestreams from the listed contacts and sends every block back."""
    allowed = set(peer.args.allow)
    ibb = peer.plugin["xep_0047"]
    ibb.api.register(lambda jid, sid, ifrom, iq: ifrom.bare in allowed, "authorized")
    echoed = {"bytes": 0, "streams": 0}

    def on_stream(stream):
        echoed["streams"] += 1

        async def pump():
            # Blocks go back in order (each send takes its sequence number at once), with a
            # few in flight so that the round trip does not set the pace.
            in_flight = set()
            try:
                while True:
                    data = await stream.recv_queue.get()
                    while len(in_flight) >= 8:
                        done, in_flight = await asyncio.wait(
                            in_flight, return_when=asyncio.FIRST_COMPLETED)
                        for task in done:
                            task.result()
                    in_flight.add(asyncio.ensure_future(
                        stream.send(data, timeout=peer.args.timeout)))
                    echoed["bytes"] += len(data)
            except (IqError, IqTimeout, OSError):
                pass
        asyncio.ensure_future(pump())
    peer.add_event_handler("ibb_stream_start", on_stream)
    if not await peer.sign_in():
        emit(ok=False, role="echo", error=peer.failure)
        return 1
    emit(ready=True, role="echo", bound=str(peer.boundjid))
    try:
        await asyncio.wait_for(peer.ended.wait(), peer.args.seconds)
    except asyncio.TimeoutError:
        pass
    await peer.leave()
    emit(ok=True, role="echo", **echoed)
    return 0


async def cmd_send(peer):
    """Opens a bytestream to an echo peer, sends SIZE bytes with WINDOW blocks in flight and
    checks that every byte comes back in order."""
    args = peer.args
    if not await peer.sign_in():
        emit(ok=False, role="send", error=peer.failure)
        return 1
    ibb = peer.plugin["xep_0047"]
    data = pattern(args.seed, args.size)
    began = time.monotonic()
    try:
        stream = await ibb.open_stream(args.to, block_size=args.block, timeout=args.timeout)
    except (IqError, IqTimeout) as err:
        await peer.leave()
        emit(ok=False, role="send", error="open refused: %s" % err)
        return 1
    opened = time.monotonic() - began
    received = bytearray()
    first_byte = None

    async def gather():
        nonlocal first_byte
        while len(received) < len(data):
            block = await stream.recv_queue.get()
            if first_byte is None:
                first_byte = time.monotonic() - began
            received.extend(block)
    reader = asyncio.ensure_future(gather())
    in_flight = set()
    error = ""
    try:
        for offset in range(0, len(data), args.block):
            while len(in_flight) >= args.window:
                done, in_flight = await asyncio.wait(in_flight,
                                                     return_when=asyncio.FIRST_COMPLETED)
                for task in done:
                    task.result()
            in_flight.add(asyncio.ensure_future(
                stream.send(data[offset:offset + args.block], timeout=args.timeout)))
        if in_flight:
            for task in (await asyncio.wait(in_flight))[0]:
                task.result()
        await asyncio.wait_for(reader, args.timeout)
    except (IqError, IqTimeout, asyncio.TimeoutError, OSError) as err:
        error = "%s after %d bytes back" % (type(err).__name__, len(received))
    seconds = time.monotonic() - began
    reader.cancel()
    ok = not error and bytes(received) == data
    await peer.leave()
    emit(ok=ok, role="send", size=len(data), back=len(received), error=error,
         open_seconds=round(opened, 3), first_byte_seconds=round(first_byte or -1, 3),
         seconds=round(seconds, 3), bytes_per_s=round(len(data) / max(seconds, 1e-6)))
    return 0 if ok else 1


async def cmd_pinger(peer):
    """Pings the server every INTERVAL seconds for SECONDS, or until STOP_FILE exists, and
    reports the slowest answer: how well the server keeps answering while something else
    happens."""
    args = peer.args
    if not await peer.sign_in():
        emit(ok=False, role="pinger", error=peer.failure)
        return 1
    emit(ready=True, role="pinger")
    ping = peer.plugin["xep_0199"]
    slowest, count, missed = 0.0, 0, 0
    deadline = time.monotonic() + args.seconds
    while (time.monotonic() < deadline and not peer.ended.is_set() and
           not (args.stop_file and os.path.exists(args.stop_file))):
        begin = time.monotonic()
        try:
            await ping.ping(jid=peer.boundjid.domain, timeout=args.limit)
            slowest = max(slowest, time.monotonic() - begin)
        except (IqError, IqTimeout):
            missed += 1
        count += 1
        await asyncio.sleep(args.interval)
    await peer.leave()
    ok = missed == 0 and slowest < args.limit
    emit(ok=ok, role="pinger", pings=count, missed=missed, slowest_seconds=round(slowest, 3))
    return 0 if ok else 1


def open_request(to, sid, args):
    """An open request as the target's own contacts would send it: the block size, the
    application's name in its namespace, any extra attributes."""
    iq = ET.Element("iq", {"type": "set", "to": to, "id": "open-" + sid})
    attrs = {"sid": sid, "block-size": str(args.block_size), "stanza": "iq"}
    attrs.update(item.split("=", 1) for item in args.open_attr)
    element = ET.SubElement(iq, "{%s}open" % IBB_NS, attrs)
    if args.application:
        ET.SubElement(element, "{%s}application" % args.app_ns, {"name": args.application})
    return iq


async def send_raw_iq(peer, element, timeout):
    """Sends an iq built by hand and returns (type, error condition)."""
    iq = peer.Iq(xml=element)
    try:
        reply = await iq.send(timeout=timeout)
        return reply["type"], ""
    except IqError as err:
        return "error", err.iq["error"]["condition"]
    except IqTimeout:
        return "timeout", ""


async def cmd_stranger(peer):
    """Signs in as someone the target never accepted, asks for a subscription, opens a
    bytestream and sends data on it anyway. Every step must be refused."""
    args = peer.args
    if not await peer.sign_in():
        emit(ok=False, role="stranger", error=peer.failure)
        return 1
    target_bare = args.to.split("/", 1)[0]
    subscribed = asyncio.Event()
    peer.add_event_handler("presence_subscribed",
                           lambda p: p["from"].bare == target_bare and subscribed.set())
    if not args.no_subscribe:
        peer.send_presence(pto=target_bare, ptype="subscribe")
    results = {}
    for index in range(args.tries):
        sid = args.sid or "s%d-%s" % (index, uuid.uuid4().hex[:8])
        kind, condition = await send_raw_iq(peer, open_request(args.to, sid, args), args.timeout)
        results["open_%d" % index] = "%s %s" % (kind, condition)
        data = ET.Element("iq", {"type": "set", "to": args.to, "id": "data-" + sid})
        block = ET.SubElement(data, "{%s}data" % IBB_NS, {"sid": sid, "seq": "0"})
        block.text = "AAAA"
        kind2, condition2 = await send_raw_iq(peer, data, args.timeout)
        results["data_%d" % index] = "%s %s" % (kind2, condition2)
    if not args.no_subscribe:
        try:
            await asyncio.wait_for(subscribed.wait(), 2)
        except asyncio.TimeoutError:
            pass
    await peer.leave()
    # A refusal is an error answer from the target itself; the server answers for a target
    # that is not there, and silence is no answer.
    server_said = ("service-unavailable", "recipient-unavailable", "remote-server-not-found")
    refused = all(value.startswith("error ") and value.split(" ", 1)[1] not in server_said
                  for value in results.values())
    ok = refused and not subscribed.is_set()
    emit(ok=ok, role="stranger", subscribed=subscribed.is_set(), **results)
    return 0 if ok else 1


async def socks5_probe(host, port, sha, timeout):
    """A SOCKS5 greeting and a CONNECT to the hash, each waited for on its own (a proxy may
    read them as separate messages); the proxy's answer code, or an error string."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
    try:
        writer.write(b"\x05\x01\x00")
        await writer.drain()
        hello = await asyncio.wait_for(reader.readexactly(2), timeout)
        if hello != b"\x05\x00":
            return "greeting answered %r" % hello
        writer.write(b"\x05\x01\x00\x03\x28" + sha.encode().ljust(40, b"0") + b"\x00\x00")
        await writer.drain()
        answer = await asyncio.wait_for(reader.readexactly(47), timeout)
        return answer[1]
    finally:
        writer.close()


async def cmd_proxy(peer):
    """Finds the server's SOCKS5 bytestream proxy by service discovery and, unless --find-only,
    connects to it as a party of a transfer would. With --address only the connection: the
    target of a transfer never asks the proxy anything (and a proxy answers only its own
    server's users)."""
    if peer.args.address:
        host, _, port = peer.args.address.rpartition(":")
        code = await socks5_probe(host, int(port), uuid.uuid4().hex, peer.args.timeout)
        emit(ok=code == 0, role="proxy", host=host, port=int(port), reply=code)
        return 0 if code == 0 else 1
    if not await peer.sign_in():
        emit(ok=False, role="proxy", error=peer.failure)
        return 1
    disco = peer.plugin["xep_0030"]
    server = peer.args.server_jid or peer.boundjid.domain
    found = None
    try:
        items = await disco.get_items(jid=server, timeout=peer.args.timeout)
        for item in items["disco_items"]["items"]:
            info = await disco.get_info(jid=item[0], timeout=peer.args.timeout)
            if ("proxy", "bytestreams") in {(i[0], i[1]) for i in info["disco_info"]["identities"]}:
                found = item[0]
                break
    except (IqError, IqTimeout) as err:
        await peer.leave()
        emit(ok=False, role="proxy", error="service discovery: %s" % err)
        return 1
    if found is None:
        await peer.leave()
        emit(ok=False, role="proxy", error="no proxy among the items of " + server)
        return 1
    iq = peer.make_iq_get(ito=found)
    iq.append(ET.fromstring("<query xmlns='http://jabber.org/protocol/bytestreams'/>"))
    try:
        answer = await iq.send(timeout=peer.args.timeout)
    except (IqError, IqTimeout) as err:
        await peer.leave()
        emit(ok=False, role="proxy", proxy=found, error="streamhost query: %s" % err)
        return 1
    await peer.leave()
    hosts = answer.xml.findall(".//{http://jabber.org/protocol/bytestreams}streamhost")
    if not hosts:
        emit(ok=False, role="proxy", proxy=found, error="no streamhost in the answer")
        return 1
    host, port = hosts[0].get("host"), int(hosts[0].get("port", "1080"))
    code = await socks5_probe(host, port, uuid.uuid4().hex, peer.args.timeout)
    emit(ok=code == 0, role="proxy", proxy=found, host=host, port=port, reply=code)
    return 0 if code == 0 else 1


async def cmd_forge_roster(peer):
    """Sends TO roster pushes (--item JID=SUBSCRIPTION, or JID=remove), which only the
    target's own server may send. The target must ignore them: no answer comes."""
    args = peer.args
    if not await peer.sign_in():
        emit(ok=False, role="forge-roster", error=peer.failure)
        return 1

    async def push(index, item):
        jid, _, subscription = item.partition("=")
        iq = ET.Element("iq", {"type": "set", "to": args.to, "id": "push%d-%s" % (
            index, uuid.uuid4().hex[:8])})
        query = ET.SubElement(iq, "{%s}query" % ROSTER_NS)
        ET.SubElement(query, "{%s}item" % ROSTER_NS, {"jid": jid, "subscription": subscription})
        kind, condition = await send_raw_iq(peer, iq, args.timeout)
        return item, ("%s %s" % (kind, condition)).strip()
    answers = dict(await asyncio.gather(*(push(i, item) for i, item in enumerate(args.item))))
    await peer.leave()
    emit(ok=True, role="forge-roster", answers=answers)
    return 0


def s5b_request(to, sid, host, application):
    """An offer as a contact's messenger would send it, key and all, with one streamhost
    (JID "self" stands for the sender's own full JID)."""
    jid, address, port = host
    iq = ET.Element("iq", {"type": "set", "to": to, "id": "s5b-" + sid})
    query = ET.SubElement(iq, "{%s}query" % S5B_NS, {"sid": sid, "mode": "tcp"})
    ET.SubElement(query, "{%s}streamhost" % S5B_NS, {"jid": jid, "host": address, "port": port})
    ET.SubElement(query, "{%s}stream" % S5B_KEY_NS, {
        "application": application, "key": base64.b64encode(os.urandom(32)).decode()})
    return iq


async def cmd_offer(peer):
    """Offers TO one SOCKS5 bytestream per --streamhost JID,HOST,PORT, all at once, and reports
    each answer with the seconds it took."""
    args = peer.args
    if not await peer.sign_in():
        emit(ok=False, role="offer", error=peer.failure)
        return 1
    own = str(peer.boundjid)

    async def one(index, offer):
        jid, host, port = offer.split(",")
        began = time.monotonic()
        iq = s5b_request(args.to, "o%d%s" % (index, uuid.uuid4().hex[:12]),
                         (own if jid == "self" else jid, host, port), args.application)
        kind, condition = await send_raw_iq(peer, iq, args.timeout)
        return offer, {"answer": ("%s %s" % (kind, condition)).strip(),
                      "seconds": round(time.monotonic() - began, 3)}
    results = dict(await asyncio.gather(*(one(i, h) for i, h in enumerate(args.streamhost))))
    await peer.leave()
    emit(ok=True, role="offer", offers=results)
    return 0


async def cmd_remove_item(peer):
    """The user's own other client: removes ITEM from the roster and says when it asked and
    when the server confirmed it (seconds since the epoch)."""
    args = peer.args
    if not await peer.sign_in():
        emit(ok=False, role="remove-item", error=peer.failure)
        return 1
    iq = ET.Element("iq", {"type": "set", "id": "remove-" + uuid.uuid4().hex[:8]})
    query = ET.SubElement(iq, "{%s}query" % ROSTER_NS)
    ET.SubElement(query, "{%s}item" % ROSTER_NS, {"jid": args.item, "subscription": "remove"})
    sent_at = time.time()
    kind, condition = await send_raw_iq(peer, iq, args.timeout)
    removed_at = time.time()
    await peer.leave()
    emit(ok=kind == "result", role="remove-item", answer=("%s %s" % (kind, condition)).strip(),
         sent_at=round(sent_at, 3), removed_at=round(removed_at, 3))
    return 0 if kind == "result" else 1


def caps_verstring(query):
    """XEP-0115's verification string of a disco#info answer (no forms), base64 of SHA-1."""
    identities = sorted("%s/%s/%s/%s" % (i.get("category", ""), i.get("type", ""),
                                         i.get("{http://www.w3.org/XML/1998/namespace}lang", ""),
                                         i.get("name", ""))
                        for i in query.findall("{%s}identity" % DISCO_NS))
    features = sorted(f.get("var", "") for f in query.findall("{%s}feature" % DISCO_NS))
    text = "".join(x + "<" for x in identities + features)
    return base64.b64encode(hashlib.sha1(text.encode()).digest()).decode()


async def cmd_disco(peer):
    """Asks TO what it is (service discovery) and what it runs (software version); with
    --caps also waits for TO's presence and reports its capabilities beside the hash of what
    the answer showed."""
    args = peer.args
    caps = {}
    got_presence = asyncio.Event()

    def on_presence(presence):
        if str(presence["from"]) != args.to:
            return
        c = presence.xml.find("{%s}c" % CAPS_NS)
        if c is not None:
            caps["ver"] = c.get("ver", "")
            got_presence.set()
    peer.add_event_handler("presence_available", on_presence)
    if not await peer.sign_in():
        emit(ok=False, role="disco", error=peer.failure)
        return 1
    result = {}
    iq = ET.Element("iq", {"type": "get", "to": args.to, "id": "info-" + uuid.uuid4().hex[:8]})
    ET.SubElement(iq, "{%s}query" % DISCO_NS)
    try:
        reply = await peer.Iq(xml=iq).send(timeout=args.timeout)
        query = reply.xml.find("{%s}query" % DISCO_NS)
        result["identities"] = ["%s/%s/%s" % (i.get("category"), i.get("type"), i.get("name", ""))
                                for i in query.findall("{%s}identity" % DISCO_NS)]
        result["features"] = sorted(f.get("var") for f in query.findall("{%s}feature" % DISCO_NS))
        result["verstring"] = caps_verstring(query)
    except IqError as err:
        result["info_error"] = err.iq["error"]["condition"]
    except IqTimeout:
        result["info_error"] = "timeout"
    iq = ET.Element("iq", {"type": "get", "to": args.to, "id": "ver-" + uuid.uuid4().hex[:8]})
    ET.SubElement(iq, "{%s}query" % VERSION_NS)
    try:
        reply = await peer.Iq(xml=iq).send(timeout=args.timeout)
        query = reply.xml.find("{%s}query" % VERSION_NS)
        result["version"] = " ".join(query.findtext("{%s}%s" % (VERSION_NS, name)) or ""
                                     for name in ("name", "version")).strip()
    except IqError as err:
        result["version_error"] = err.iq["error"]["condition"]
    except IqTimeout:
        result["version_error"] = "timeout"
    if args.caps:
        try:
            await asyncio.wait_for(got_presence.wait(), args.timeout)
        except asyncio.TimeoutError:
            pass
        result["caps"] = caps.get("ver", "")
    await peer.leave()
    emit(ok=True, role="disco", **result)
    return 0


async def cmd_raw(peer):
    """Sends TO stanzas written by hand, as text (--stanza TEMPLATE, each --repeat times, with
    {to}, {me}, {i} and {deep} (--nest elements nested in one another) filled in), then pings
    TO and reports how many answers came from TO, how many service discovery questions TO
    asked (left unanswered with --silent) and whether it still answers a ping."""
    args = peer.args
    target = slixmpp.JID(args.to)
    answers = {}
    questions = {"disco": 0}

    def on_iq(iq):
        if iq["from"].bare != target.bare:
            return
        if iq["type"] in ("result", "error"):
            answers[iq["id"]] = iq["type"]
        elif iq["type"] == "get" and iq.xml.find("{%s}query" % DISCO_NS) is not None:
            questions["disco"] += 1
    peer.register_handler(slixmpp.xmlstream.handler.Callback(
        "raw answers", slixmpp.xmlstream.matcher.MatchXPath("{jabber:client}iq"), on_iq))
    if args.silent:
        peer.remove_handler("Disco Info")
    if not await peer.sign_in():
        emit(ok=False, role="raw", error=peer.failure)
        return 1
    deep = ("<x xmlns='urn:x-test:deep'>" + "<a>" * args.nest + "</a>" * args.nest + "</x>"
            if args.nest else "")
    sent = 0
    for template in args.stanza:
        for index in range(args.repeat):
            peer.send_raw(template.format(to=args.to, me=str(peer.boundjid), i=index, deep=deep))
            sent += 1
            if args.pause:
                await asyncio.sleep(args.pause)
            elif index % 200 == 199:
                await asyncio.sleep(0)
    await asyncio.sleep(args.wait)
    ping_id = "ping-" + uuid.uuid4().hex[:8]
    peer.send_raw("<iq type='get' to='%s' id='%s'><ping xmlns='urn:xmpp:ping'/></iq>" %
                  (args.to, ping_id))
    deadline = time.monotonic() + args.timeout
    while ping_id not in answers and time.monotonic() < deadline and not peer.ended.is_set():
        await asyncio.sleep(0.05)
    ping = answers.pop(ping_id, "timeout")
    await peer.leave()
    emit(ok=True, role="raw", sent=sent, answers=len(answers), ping=ping,
         disco_questions=questions["disco"])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jid", required=True, help="bare JID")
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--resource", default="")
    parser.add_argument("--ca", help="CA file the server certificate must chain to")
    parser.add_argument("--server", help="host to connect to instead of the JID's domain")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--direct", action="store_true", help="direct TLS instead of STARTTLS")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--deadline", type=int, default=600, help="whole program, seconds")
    parser.add_argument("--debug", action="store_true", help="slixmpp's log on stderr")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("signin", help="sign in and out")
    p = sub.add_parser("befriend", help="subscribe to each PEER and accept theirs")
    p.add_argument("--peer", action="append", required=True)
    p = sub.add_parser("echo", help="echo bytestreams from the ALLOW contacts")
    p.add_argument("--allow", action="append", default=[])
    p.add_argument("--seconds", type=float, default=300.0)
    p = sub.add_parser("send", help="send SIZE bytes to an echo peer and check them")
    p.add_argument("--to", required=True, help="full JID of the echo peer")
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--seed", type=int, default=5)
    p.add_argument("--block", type=int, default=8192)
    p.add_argument("--window", type=int, default=8)
    p = sub.add_parser("pinger", help="ping the server for SECONDS, report the slowest")
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--interval", type=float, default=0.5)
    p.add_argument("--limit", type=float, default=2.0, help="an answer slower fails")
    p.add_argument("--stop-file", default="", help="ends early once this file exists")
    p = sub.add_parser("stranger", help="ask for a subscription and open bytestreams to TO")
    p.add_argument("--to", required=True, help="full JID of the target")
    p.add_argument("--sid", default="")
    p.add_argument("--block-size", type=int, default=4096)
    p.add_argument("--application", default="", help="application named in the open request")
    p.add_argument("--app-ns", default="", help="namespace of the application element")
    p.add_argument("--open-attr", action="append", default=[], metavar="NAME=VALUE",
                   help="extra attribute of the open element")
    p.add_argument("--tries", type=int, default=2)
    p.add_argument("--no-subscribe", action="store_true", help="only the bytestreams")
    p = sub.add_parser("forge-roster", help="send TO roster pushes only its server may send")
    p.add_argument("--to", required=True, help="full JID of the target")
    p.add_argument("--item", action="append", required=True, metavar="JID=SUBSCRIPTION")
    p = sub.add_parser("offer", help="offer TO SOCKS5 bytestreams naming given streamhosts")
    p.add_argument("--to", required=True, help="full JID of the target")
    p.add_argument("--application", required=True)
    p.add_argument("--streamhost", action="append", required=True, metavar="JID,HOST,PORT",
                   help="one offer per streamhost; JID self: the sender's own")
    p = sub.add_parser("remove-item", help="remove ITEM from the own roster")
    p.add_argument("--item", required=True)
    p = sub.add_parser("disco", help="ask TO for service discovery and its software version")
    p.add_argument("--to", required=True, help="full JID of the target")
    p.add_argument("--caps", action="store_true", help="also report TO's presence capabilities")
    p = sub.add_parser("proxy", help="find the server's SOCKS5 proxy and connect to it")
    p.add_argument("--server-jid", default="", help="whose items to look at (default: own server)")
    p.add_argument("--address", default="", help="HOST:PORT: connect only, no service discovery")
    p = sub.add_parser("raw", help="send TO stanzas written by hand, then ping it")
    p.add_argument("--to", required=True, help="full JID of the target")
    p.add_argument("--stanza", action="append", required=True, metavar="TEMPLATE")
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--nest", type=int, default=0, help="depth of {deep}")
    p.add_argument("--pause", type=float, default=0.0, help="seconds between two stanzas")
    p.add_argument("--wait", type=float, default=0.5, help="seconds before the ping")
    p.add_argument("--silent", action="store_true", help="answer no service discovery")
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.debug else logging.CRITICAL,
                        stream=sys.stderr)
    if not os.path.isfile(args.password_file):
        emit(ok=False, error="no password file %s" % args.password_file)
        return 2
    commands = {"signin": cmd_signin, "befriend": cmd_befriend, "echo": cmd_echo,
                "send": cmd_send, "stranger": cmd_stranger, "pinger": cmd_pinger,
                "proxy": cmd_proxy, "forge-roster": cmd_forge_roster, "offer": cmd_offer,
                "remove-item": cmd_remove_item, "disco": cmd_disco, "raw": cmd_raw}
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    peer = Peer(args)

    async def bounded():
        try:
            return await asyncio.wait_for(commands[args.command](peer), args.deadline)
        except asyncio.TimeoutError:
            emit(ok=False, role=args.command, error="deadline reached")
            return 1
    return loop.run_until_complete(bounded())


if __name__ == "__main__":
    sys.exit(main())
