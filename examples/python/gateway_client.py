#!/usr/bin/env python3
"""A client of tovask_gateway: follows a security's order book and, when asked, places a
limit order and follows it until it has left the book.

    python3 gateway_client.py URL [--sec SBER] [--class TQBR] [--seconds 10]
                              [--order B|S PRICE QUANTITY --account ACC [--client-code CODE]]

URL is the one the gateway printed ("http://127.0.0.1:8642/?token=..."); instead of
the token in it, --token-file FILE reads the gateway's token file. Needs Python 3.8 or
later and the websockets package (Debian: python3-websockets; elsewhere pip install
websockets). The gateway trades only when started with --trading."""

import argparse
import asyncio
import json
import sys
import time
import urllib.parse

import websockets


def best(book):
    """The best bid and offer of a book message: bids come highest first, offers too."""
    bid = book["bids"][0] if book["bids"] else None
    offer = book["offers"][-1] if book["offers"] else None
    return bid, offer


async def main(args):
    url = urllib.parse.urlparse(args.url)
    token = urllib.parse.parse_qs(url.query).get("token", [None])[0]
    if args.token_file:
        with open(args.token_file) as f:
            token = f.read().strip()
    if not token:
        sys.exit("no token: give the URL the gateway printed, or --token-file")
    ws_url = "ws://%s/ws" % url.netloc
    async with websockets.connect(ws_url, extra_headers={"Authorization": "Bearer " + token}) as ws:
        await ws.send(json.dumps({"op": "subscribe", "stream": "book", "sec_code": args.sec,
                                  "class_code": args.cls, "id": "book"}))
        order_id, order_num, trans_id = None, None, None
        if args.order:
            side, price, quantity = args.order
            await ws.send(json.dumps({"op": "subscribe", "stream": "trading"}))
            order_id = "order"
            await ws.send(json.dumps({"op": "order", "id": order_id, "account": args.account,
                                      "client_code": args.client_code, "sec_code": args.sec, "class_code": args.cls,
                                      "side": side, "price": price, "quantity": int(quantity)}))
        deadline = time.monotonic() + args.seconds
        while time.monotonic() < deadline:
            try:
                m = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
            except asyncio.TimeoutError:
                break
            kind = m["type"]
            if kind == "book":
                bid, offer = best(m)
                print("book #%d  bid %s  offer %s" % (m["seq"], "%g x %d" % tuple(bid) if bid else "-",
                                                      "%g x %d" % tuple(offer) if offer else "-"))
            elif kind == "reply" and m.get("id") == order_id:
                if m["status"] == "accepted":
                    trans_id = m["trans_id"]
                    print("order accepted, T%d" % trans_id)
                else:
                    print("order refused: %s" % m["text"])
            elif kind == "trading":
                for e in m["events"]:
                    if e["kind"] == "trans_done" and e["trans_id"] == trans_id:
                        order_num = e["order_num"]
                    if e.get("order_num") == order_num and order_num is not None:
                        print("my order:", json.dumps(e, ensure_ascii=False))
            elif kind == "gap":
                print("missed %s records %d to %d (%s)" % (m["stream"], m["from"], m["to"], m["reason"]))
            elif kind == "error":
                print("error %s: %s" % (m["code"], m["message"]))
            elif kind == "agent":
                print("agent %s: %s" % (m["name"], "serving" if m["serving"] else "not serving"))


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("url")
    p.add_argument("--token-file")
    p.add_argument("--sec", default="SBER")
    p.add_argument("--class", dest="cls", default="TQBR")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--order", nargs=3, metavar=("SIDE", "PRICE", "QUANTITY"))
    p.add_argument("--account")
    p.add_argument("--client-code", default="")
    a = p.parse_args()
    if a.order and not a.account:
        p.error("--order needs --account")
    asyncio.run(main(a))
