"""The gateway end to end: the real DLL in the terminal simulator, the gateway and the
Linux clients each in a process of their own. The terminal's exchange sets the books of
SBER, GAZP and LKOH (TQBR) 10 times a second, ten levels a side of other traders' orders
a step apart about a middle that walks a step at most (SBER from 250.10, step 0.01);
anonymous trades (numbered on from 9000000001) take from them, TRADES a second. An own
order trades at once at the prices of the book it crosses and rests with what is left;
the terminal's other securities have no other traders, so an order there rests."""

import asyncio
import socket
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, __import__("os").path.dirname(__file__))
from harness import PATIENCE, Client, Gateway, Terminal, check_numbers  # noqa: E402

ACCOUNT = "L01-00000F00"
LIVELY = ("SBER", "GAZP", "LKOH")
SBER_STEP = 0.01
LEVELS = 10  # the other traders' levels a side that the terminal sets
# A tape that a loaded machine of two cores keeps up with, and still far faster than a
# client that does not read. The terminal runs every callback on one thread, in the
# order they came: at 1000 trades a second a starved terminal falls ever further behind,
# and the answer to an order (OnTransReply) waits behind all the trades made before it.
TRADES = 100


def steps(a, b, step=SBER_STEP):
    """How many steps the price a lies above b."""
    return round((a - b) / step)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


class GatewayEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.terminal = Terminal(trades=TRADES)
        try:
            cls.gateway = Gateway(cls.terminal.name, cls.terminal.folder, "--trading", "--queue", "256")
        except Exception:
            cls.terminal.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.terminal.stop()

    def test_every_stream_numbered_and_nothing_lost(self):
        async def body():
            c = await Client.open(self.gateway)
            for stream in ({"stream": "trades"}, {"stream": "trading"},
                           {"stream": "book", "sec_code": "SBER", "class_code": "TQBR"},
                           {"stream": "params", "sec_code": "SBER", "class_code": "TQBR"}):
                reply = await c.request(dict(stream, op="subscribe"))
                self.assertEqual(reply["type"], "reply", reply)
                self.assertEqual(reply["stream"], stream["stream"])
            order = await c.request({"op": "order", "account": ACCOUNT, "client_code": "CL1", "sec_code": "SBER",
                                     "class_code": "TQBR", "side": "B", "price": "240", "quantity": 2})
            self.assertEqual(order["status"], "accepted", order)
            messages, trades, books, params, trading = [], 0, 0, 0, 0
            while trades < 600 or books < 5 or params < 1 or trading < 2:
                m = await c.receive()
                messages.append(m)
                trades += len(m.get("trades", ())) if m["type"] == "trades" else 0
                books += m["type"] == "book"
                params += m["type"] == "params"
                trading += len(m.get("events", ())) if m["type"] == "trading" else 0
            await c.close()

            # A client that keeps up gets every trade the terminal made since it joined.
            tape = check_numbers(messages, "trades", "trades")
            numbers = [t["trade_num"] for t in tape]
            self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))))
            self.assertFalse([m for m in messages if m["type"] == "gap"])
            t = tape[0]
            self.assertEqual(set(t), {"trade_num", "sec_code", "class_code", "datetime", "price", "qty", "direction",
                                      "open_interest"})
            self.assertIn(t["sec_code"], LIVELY)
            self.assertIn(t["direction"], ("buy", "sell"))
            self.assertRegex(t["datetime"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$")

            events = check_numbers(messages, "trading", "events")
            self.assertTrue(any(e["kind"] == "trans_done" and e["trans_id"] == order["trans_id"] for e in events))

            seqs = [m["seq"] for m in messages if m["type"] == "book"]
            self.assertEqual(seqs, sorted(set(seqs)))
            for m in messages:
                if m["type"] != "book":
                    continue
                self.assertEqual((m["sec_code"], m["class_code"]), ("SBER", "TQBR"))
                offers, bids = m["offers"], m["bids"]
                # Both sides highest price first; the best offer (last) above the best bid
                # (first): the exchange crosses what meets.
                for side in (offers, bids):
                    prices = [p for p, _ in side]
                    self.assertEqual(prices, sorted(set(prices), reverse=True), m)
                if offers and bids:
                    self.assertGreater(offers[-1][0], bids[0][0], m)
                # The other traders' levels a step apart, the best ones taken by the trades;
                # below them only the own bid at 240, or what the trades left of it (when they
                # take every bid of the others, a sell goes on to own bids).
                others = [i for i, (p, _) in enumerate(bids) if steps(bids[0][0], p) < LEVELS]
                self.assertLessEqual(len(offers), LEVELS, m)
                self.assertLessEqual(len(others), LEVELS, m)
                for side in (offers, bids[:len(others)]):
                    self.assertEqual([steps(a[0], b[0]) for a, b in zip(side, side[1:])], [1] * (len(side) - 1), m)
                for price, qty in bids[len(others):]:
                    self.assertEqual((price, qty > 0, qty <= 2), (240, True, True), m)
            # The day's limits: 20% about SBER's start price of 250.10, on its step.
            params = [m for m in messages if m["type"] == "params"]
            for p in params:
                self.assertEqual((p["sec_code"], p["price_max"], p["price_min"]), ("SBER", 300.12, 200.08), p)
            self.assertTrue(any(p["offer_depth"] > 0 for p in params), params)
        run(body())

    def test_orders_fill_rest_and_are_killed(self):
        async def body():
            c = await Client.open(self.gateway)
            await c.request({"op": "subscribe", "stream": "trading"})
            securities = (await c.request({"op": "securities"}))["securities"]
            events = []

            async def event(match):
                while True:
                    for e in events:
                        if match(e):
                            return e
                    m = await c.next(lambda m: m["type"] in ("trading", "gap"))
                    events.extend(m.get("events", []))

            # A buy at SBER's upper limit for the day (20% above 250.10) takes the offers,
            # best first, at their prices; what the book lacked rests and fills when the
            # next book reaches it.
            limit = "300.00"
            order = dict(op="order", account=ACCOUNT, client_code="CL1", class_code="TQBR", side="B")
            filled = await c.request(dict(order, sec_code="SBER", price=limit, quantity=10))
            self.assertEqual(filled["status"], "accepted", filled)
            done = await event(lambda e: e["kind"] == "trans_done" and e["trans_id"] == filled["trans_id"])
            number = done["order_num"]
            await event(lambda e: e["kind"] == "order" and e["order_num"] == number and e["rest"] == 0
                        and e["filled"] == 10)
            trades = []
            while sum(t["qty"] for t in trades) < 10:
                trades.append(await event(lambda e: e["kind"] == "trade" and e["order_num"] == number
                                          and e not in trades))
            self.assertEqual(sum(t["qty"] for t in trades), 10, trades)
            prices = [t["price"] for t in trades]
            self.assertEqual(prices, sorted(prices), trades)
            self.assertLessEqual(prices[-1], float(limit), trades)
            self.assertEqual({(t["sec_code"], t["account"]) for t in trades}, {("SBER", ACCOUNT)})

            # A buy of a security that nobody else trades rests whole, and is killed: the
            # kill's reply gives its own id, under which the exchange answers.
            quiet = next(s for s in securities if s["class_code"] == "TQBR" and s["code"] not in LIVELY)
            quiet_book = {"stream": "book", "sec_code": quiet["code"], "class_code": "TQBR"}
            self.assertEqual((await c.request(dict(quiet_book, op="subscribe")))["type"], "reply")
            resting = await c.request(dict(order, sec_code=quiet["code"], price=50, quantity=5))  # a JSON number
            self.assertEqual(resting["status"], "accepted", resting)
            done = await event(lambda e: e["kind"] == "trans_done" and e["trans_id"] == resting["trans_id"])
            number = done["order_num"]
            await event(lambda e: e["kind"] == "order" and e["order_num"] == number and e["rest"] == 5)

            def quiet_book_of(m):
                return m["type"] == "book" and m["sec_code"] == quiet["code"]
            # Its book: the resting order alone.
            shown = await c.next(lambda m: quiet_book_of(m) and m["bids"])
            self.assertEqual((shown["bids"], shown["offers"]), ([[50, 5]], []), shown)
            kill = await c.request({"op": "kill", "sec_code": quiet["code"], "class_code": "TQBR",
                                    "order_num": number})
            self.assertEqual(kill, {"type": "reply", "op": "kill", "id": kill["id"], "status": "accepted",
                                    "trans_id": kill.get("trans_id")})
            self.assertIsInstance(kill["trans_id"], int)
            self.assertNotIn(kill["trans_id"], (filled["trans_id"], resting["trans_id"]))
            killed = await event(lambda e: e["kind"] in ("trans_done", "trans_error")
                                 and e["trans_id"] == kill["trans_id"])
            self.assertEqual((killed["kind"], killed["order_num"]), ("trans_done", number), killed)
            await event(lambda e: e["kind"] == "order" and e["order_num"] == number and e["rest"] == 0
                        and e["filled"] == 0)
            # Its book shows it, in as many messages as the terminal sends, until the kill
            # leaves the book empty.
            while True:
                later = await c.next(lambda m: quiet_book_of(m) and m["seq"] > shown["seq"])
                if not later["bids"]:
                    break
                self.assertEqual((later["bids"], later["offers"]), ([[50, 5]], []), later)
                shown = later
            self.assertEqual(later["offers"], [], later)
            self.assertFalse([e for e in events if e["kind"] == "trade" and e["order_num"] == number])
            await c.close()
        run(body())

    def test_lists_as_json_and_csv(self):
        async def body():
            c = await Client.open(self.gateway)
            securities = await c.request({"op": "securities"})
            accounts = await c.request({"op": "accounts"})
            history = await c.request({"op": "history"})
            await c.close()
            return securities, accounts, history
        securities, accounts, history = run(body())
        # The launcher passes the classes TQBR and SPBFUT: the three lively securities and
        # 17 of the terminal's 25 more (those of EQOB left out).
        self.assertEqual(len(securities["securities"]), 20)
        self.assertEqual(securities["securities"][0], {"code": "SBER", "name": "Сбербанк", "class_code": "TQBR",
                                                       "class_name": "МБ ФР: Т+: Акции и ДР", "price_step": 0.01})
        self.assertEqual([s["code"] for s in securities["securities"][:4]], ["SBER", "GAZP", "LKOH", "SBER0"])
        self.assertEqual(len(accounts["accounts"]), 54)  # 27 accounts with two client codes each
        # The day's 25 trades, then those of the tape since the terminal opened, in order.
        numbers = [h["trade_num"] for h in history["history"]]
        self.assertEqual(numbers[:25], list(range(7000000000, 7000000025)))
        self.assertEqual(numbers[25:], list(range(9000000001, 9000000001 + len(numbers) - 25)))
        self.assertGreater(len(numbers), 25)

        for name, rows, header in (("securities", 20, "code,name,class_code,class_name,price_step"),
                                   ("accounts", 54, "client_code,trading_account,class_codes"),
                                   ("history", None, "trade_num,sec_code,class_code,datetime,price,qty,direction,"
                                                     "open_interest")):
            request = urllib.request.Request("http://127.0.0.1:%d/api/%s.csv" % (self.gateway.port, name),
                                             headers=self.gateway.headers())
            with urllib.request.urlopen(request, timeout=PATIENCE) as response:
                self.assertEqual(response.status, 200)
                self.assertEqual(response.headers["Content-Type"], "text/csv; charset=utf-8")
                self.assertEqual(response.headers["Content-Disposition"], 'attachment; filename="%s.csv"' % name)
                lines = response.read().decode("utf-8").split("\r\n")
            self.assertEqual(lines[0], header)
            self.assertEqual(lines[-1], "")  # the empty text after the last line end
            if rows is not None:
                self.assertEqual(len(lines), rows + 2, lines[-3:])
        # The table only grows: the rows of the JSON list, and those the tape has added
        # since, numbered on as before.
        self.assertGreaterEqual(len(lines), len(numbers) + 2)
        self.assertEqual([int(line.split(",")[0]) for line in lines[1:-1]],
                         numbers[:25] + list(range(9000000001, 9000000001 + len(lines) - 2 - 25)))
        self.assertEqual(lines[1], "7000000000,SBER,TQBR,2026-12-30 10:00:00.000,250,1,sell,0")

    def test_slow_client_gets_a_gap_and_the_newest_book(self):
        async def body():
            # A client that does not read: a small socket buffer, and the library's own
            # queue of one message.
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", self.gateway.port))
            slow = await Client.open(self.gateway, sock=sock, max_queue=1, read_limit=4096, ping_interval=None)
            watcher = await Client.open(self.gateway)
            await slow.send({"op": "subscribe", "stream": "trades", "id": 1})
            await slow.send({"op": "subscribe", "stream": "book", "sec_code": "SBER", "class_code": "TQBR", "id": 2})
            # Until the gateway says it dropped records of the slow client's.
            while True:
                stats = await watcher.request({"op": "stats"})
                # Its two subscriptions are served once the gateway has read them.
                mine = [c for c in stats["clients"] if len(c["subscriptions"]) == 2]
                self.assertLessEqual(len(mine), 1, stats)
                if mine and mine[0]["dropped_records"] > 0:
                    break
                if mine:
                    self.assertLessEqual(mine[0]["queued_records"], 256)
                await asyncio.sleep(0.05)
            await watcher.close()
            messages = []
            while not any(m["type"] == "gap" for m in messages) or messages[-1]["type"] != "trades":
                messages.append(await slow.receive())
            await slow.close()
            check_numbers(messages, "trades", "trades")
            gap = next(m for m in messages if m["type"] == "gap")
            self.assertEqual((gap["stream"], gap["reason"]), ("trades", "queue"))
            self.assertGreaterEqual(gap["to"], gap["from"])
            # The books that came while it did not read were replaced by newer ones.
            seqs = [m["seq"] for m in messages if m["type"] == "book"]
            self.assertTrue(any(b - a > 1 for a, b in zip(seqs, seqs[1:])), seqs)
        run(body())

    def test_a_stream_followed_again_numbers_on(self):
        async def body():
            c = await Client.open(self.gateway)
            # Nobody else follows GAZP's parameters: the gateway lets the stream go between.
            stream = {"stream": "params", "sec_code": "GAZP", "class_code": "TQBR"}
            seqs = []
            for _ in range(3):
                self.assertEqual((await c.request(dict(stream, op="subscribe")))["type"], "reply")
                seqs.append((await c.next(lambda m: m["type"] == "params"))["seq"])
                self.assertEqual((await c.request(dict(stream, op="unsubscribe")))["type"], "reply")
                c.backlog.clear()  # what came before the unsubscription was answered
            await c.close()
            self.assertEqual(seqs, sorted(set(seqs)), seqs)
        run(body())

    def test_a_client_that_reads_nothing_is_closed(self):
        gateway = Gateway(self.terminal.name, self.terminal.folder, "--queue", "64", "--stall", "2")
        try:
            async def body():
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.connect(("127.0.0.1", gateway.port))
                stuck = await Client.open(gateway, sock=sock, max_queue=1, read_limit=4096, ping_interval=None)
                await stuck.send({"op": "subscribe", "stream": "trades"})
                self.assertTrue(await asyncio.get_running_loop().run_in_executor(
                    None, gateway.wait_line, r"^client 1 closed: it read nothing for 2 seconds$", 90))
                other = await Client.open(gateway)
                self.assertEqual((await other.request({"op": "stats"}))["clients"][0]["id"], 2)
                await other.close()
                stuck.ws.transport.abort()
            run(body())
        finally:
            gateway.stop()

    def test_a_misbehaving_client_is_closed_and_the_others_served(self):
        async def body():
            good = await Client.open(self.gateway)
            await good.request({"op": "subscribe", "stream": "trades"})
            bad = await Client.open(self.gateway)
            for _ in range(400):  # far past the rate's burst of 100
                await bad.send({"op": "ping"})
            with self.assertRaises(Exception) as closed:
                while True:
                    await bad.receive()
            self.assertEqual(bad.ws.close_code, 1008, closed.exception)
            self.assertEqual(bad.ws.close_reason, "request rate over the limit")
            # The others are still served.
            first = await good.next(lambda m: m["type"] == "trades")
            later = await good.next(lambda m: m["type"] == "trades" and m["seq"] > first["seq"])
            self.assertGreater(later["seq"], first["seq"])
            reply = await good.request({"op": "ping"})
            self.assertEqual(reply["agent"], "serving")
            await good.close()
        run(body())

    def test_info_names_the_agent_and_the_limits(self):
        async def body():
            c = await Client.open(self.gateway)
            agent = await c.next(lambda m: m["type"] == "agent")
            info = await c.request({"op": "info", "id": "x"})
            await c.close()
            return agent, info
        agent, info = run(body())
        self.assertEqual(agent, {"type": "agent", "trading": True, "name": "Tovask", "folder": self.terminal.folder,
                                 "serving": True, "terminal_version": "8.11.0.66"})
        self.assertEqual(info["limits"]["queue_records"], 256)
        self.assertEqual(info["limits"]["message_bytes"], 16384)
        self.assertTrue(info["trading"])


class AgentRestart(unittest.TestCase):
    def test_the_gateway_follows_the_agent_through_a_restart(self):
        first = Terminal(seconds=12, trades=100, books=0, params=0, lists=0)
        gateway = None
        second = None
        try:
            gateway = Gateway(first.name, first.folder)

            async def body():
                nonlocal second
                c = await Client.open(gateway)
                await c.request({"op": "subscribe", "stream": "trades"})
                before = await c.next(lambda m: m["type"] == "trades")
                # The terminal stops by itself: the gateway tells its clients.
                down = await c.next(lambda m: m["type"] == "agent" and not m["serving"], 60)
                self.assertEqual(down["name"], "Tovask")
                reply = await c.request({"op": "ping"})
                self.assertEqual((reply["type"], reply["code"]), ("error", "agent_down"))
                second = Terminal(seconds=60, trades=100, books=0, params=0, lists=0, folder=first.folder)
                await c.next(lambda m: m["type"] == "agent" and m["serving"], 60)
                # The tape goes on, its numbers after those before the restart.
                after = await c.next(lambda m: m["type"] == "trades" and m["seq"] > before["seq"], 60)
                self.assertGreaterEqual(after["trades"][0]["trade_num"], 9000000001)
                await c.close()
            run(body())
        finally:
            for p in (gateway, second, first):
                if p:
                    p.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
