"""The gateway as a door into a trading terminal: the token, Host and Origin, the
addresses it listens on, what it does with malformed, oversized and too many messages,
and trading while it is read-only. No agent serves here: the gateway refuses all of
this before the agent would be asked."""

import asyncio
import http.client
import json
import os
import stat
import sys
import unittest

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from harness import Client, Gateway, Program, windows_path  # noqa: E402


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


class Security(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway = Gateway("Nobody", "C:\\nowhere", wait_agent=False)

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def get(self, path, headers=None, host=None):
        """Status, headers and body of a GET with exactly these headers (and Host)."""
        c = http.client.HTTPConnection("127.0.0.1", self.gateway.port, timeout=30)
        c.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", host if host is not None else "127.0.0.1:%d" % self.gateway.port)
        for name, value in (headers or {}).items():
            c.putheader(name, value)
        c.endheaders()
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, r.headers, body

    def test_every_request_needs_the_token(self):
        token = self.gateway.token
        bearer = {"Authorization": "Bearer " + token}
        cookie = {"Cookie": "other=1; tovask_token_%d=%s" % (self.gateway.port, token)}
        cases = [
            # path, headers, status
            ("/", {}, 401),
            ("/dashboard.js", {}, 401),
            ("/api/securities.csv", {}, 401),
            ("/nothing", {}, 401),
            ("/", {"Authorization": "Bearer " + token[:-1] + ("1" if token.endswith("0") else "0")}, 401),
            ("/", {"Authorization": "Bearer " + token[:-2]}, 401),
            ("/", {"Authorization": "Basic " + token}, 401),
            ("/", {"Cookie": "tovask_token_1=" + token}, 401),  # another port's cookie
            ("/api/securities.csv?token=" + token, {}, 401),  # the query counts for the first load only
            ("/ws?token=" + token, {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                                    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}, 401),
            ("/", bearer, 200),
            ("/dashboard.css", cookie, 200),
            ("/nothing", bearer, 404),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                got, response, body = self.get(path, headers)
                self.assertEqual(got, status, body)
                if status == 401:
                    self.assertEqual(response["WWW-Authenticate"], "Bearer")
                    self.assertEqual(json.loads(body)["type"], "error")

    def test_the_first_load_moves_the_token_into_a_cookie(self):
        status, headers, _ = self.get("/?token=" + self.gateway.token)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        self.assertEqual(headers["Set-Cookie"], "tovask_token_%d=%s; HttpOnly; SameSite=Strict; Path=/"
                         % (self.gateway.port, self.gateway.token))
        cookie = headers["Set-Cookie"].split(";")[0]
        status, headers, body = self.get("/", {"Cookie": cookie})
        self.assertEqual(status, 200)
        self.assertIn(b"dashboard.js", body)
        self.assertIn("connect-src 'self'", headers["Content-Security-Policy"])
        self.assertEqual(headers["Referrer-Policy"], "no-referrer")
        self.assertEqual(headers["X-Frame-Options"], "DENY")

    def test_host_and_origin_must_be_the_gateways(self):
        port = self.gateway.port
        bearer = {"Authorization": "Bearer " + self.gateway.token}
        cases = [
            # Host, Origin (None: none sent), status
            ("127.0.0.1:%d" % port, None, 200),
            ("[::1]:%d" % port, None, 200),
            ("LOCALHOST:%d" % port, "http://localhost:%d" % port, 200),
            ("127.0.0.1:%d" % port, "http://[::1]:%d" % port, 200),
            ("evil.example:%d" % port, None, 403),  # DNS rebinding
            ("127.0.0.1", None, 403),
            ("127.0.0.1:%d" % (port + 1), None, 403),
            ("127.0.0.1:%d.evil.example" % port, None, 403),
            ("", None, 403),
            ("127.0.0.1:%d" % port, "http://evil.example", 403),
            ("127.0.0.1:%d" % port, "null", 403),
            ("127.0.0.1:%d" % port, "https://127.0.0.1:%d" % port, 403),
            ("127.0.0.1:%d" % port, "http://127.0.0.1:%d" % (port + 1), 403),
        ]
        for host, origin, status in cases:
            with self.subTest(host=host, origin=origin):
                headers = dict(bearer)
                if origin is not None:
                    headers["Origin"] = origin
                got, _, body = self.get("/", headers, host=host)
                self.assertEqual(got, status, body)
        # A wrong Host is refused before the token is looked at.
        self.assertEqual(self.get("/", {}, host="evil.example:%d" % port)[0], 403)

        async def upgrade(origin):
            try:
                ws = await websockets.connect(self.gateway.ws_url(), origin=origin, extra_headers=bearer)
            except websockets.InvalidStatusCode as e:
                return e.status_code
            await ws.close()
            return 101
        self.assertEqual(run(upgrade("http://evil.example")), 403)
        self.assertEqual(run(upgrade("http://127.0.0.1:%d" % port)), 101)

    def test_malformed_messages_get_errors(self):
        cases = [
            # message, error code, message text
            ("not json", "bad_json", "the message is not JSON (error at byte 2)"),
            ('{"op":"ping"', "bad_json", "the message is not JSON (error at byte 13)"),
            ("[]", "bad_message", "a message is a JSON object"),
            ("{}", "bad_message", '"op" is missing'),
            ('{"op":5}', "bad_message", '"op" is a text'),
            ('{"op":"fly"}', "bad_message", 'unknown op "fly"'),
            ('{"op":"f\\u0000ly"}', "bad_message", 'unknown op "f\\x00ly"'),
            ('{"op":"ping","op":"info"}', "bad_message", "a field appears twice"),
            ('{"op":"ping","x":[[[[1]]]]}', "bad_message", "arrays and objects nest at most 4 deep"),
            ('{"op":"ping","id":1.5}', "bad_message", '"id" is a whole number or a text of at most 64 bytes'),
            ('{"op":"ping","id":"%s"}' % ("x" * 65), "bad_message",
             '"id" is a whole number or a text of at most 64 bytes'),
            ('{"op":"ping","extra":1}', "bad_message", 'unknown field "extra" for op "ping"'),
            ('{"op":"subscribe"}', "bad_message", '"stream" is missing'),
            ('{"op":"subscribe","stream":"news"}', "bad_message",
             '"stream" is "trades", "book", "params" or "trading"'),
            ('{"op":"subscribe","stream":"book","sec_code":"SBER"}', "bad_message", '"class_code" is missing'),
            ('{"op":"subscribe","stream":"book","sec_code":"","class_code":"TQBR"}', "bad_message",
             '"sec_code" is a text of 1 to 28 bytes'),
            ('{"op":"subscribe","stream":"book","sec_code":"%s","class_code":"TQBR"}' % ("S" * 29), "bad_message",
             '"sec_code" is a text of 1 to 28 bytes'),
            ('{"op":"subscribe","stream":"book","sec_code":"SB\\nER","class_code":"TQBR"}', "bad_message",
             '"sec_code" has a control character'),
            ('{"op":"subscribe","stream":"book","sec_code":"\\u6f22","class_code":"TQBR"}', "bad_message",
             '"sec_code" has a character that Windows-1251 lacks'),
            ('{"op":"subscribe","stream":"trades","sec_code":"SBER"}', "bad_message",
             'unknown field "sec_code" for op "subscribe"'),
            ('{"op":"unsubscribe","stream":"trading"}', "not_subscribed", "the client does not follow that stream"),
        ]

        async def body():
            c = await Client.open(self.gateway)
            for text, code, message in cases:
                with self.subTest(text=text):
                    await c.send(text)
                    m = await c.next(lambda m: m["type"] == "error")
                    self.assertEqual((m["code"], m["message"]), (code, message))
            # Errors do not close the connection.
            reply = await c.request({"op": "info"})
            self.assertEqual(reply["type"], "reply")
            await c.close()
        run(body())

    def test_order_fields_are_checked(self):
        order = {"op": "order", "account": "L01", "client_code": "", "sec_code": "SBER", "class_code": "TQBR",
                 "side": "B", "price": "250.10", "quantity": 1}
        cases = [
            # changed fields, error text
            ({"quantity": 0}, '"quantity" is a whole number from 1 to 2147483647'),
            ({"quantity": -5}, '"quantity" is a whole number from 1 to 2147483647'),
            ({"quantity": 2.5}, '"quantity" is a whole number from 1 to 2147483647'),
            ({"quantity": 2 ** 31}, '"quantity" is a whole number from 1 to 2147483647'),
            ({"quantity": "10"}, '"quantity" is a whole number from 1 to 2147483647'),
            ({"price": "abc"}, '"price" is a decimal number such as "250.10"'),
            ({"price": "1e5"}, '"price" is a decimal number such as "250.10"'),
            ({"price": "250."}, '"price" is a decimal number such as "250.10"'),
            ({"price": "9" * 25}, '"price" is a decimal number such as "250.10"'),
            ({"price": None}, '"price" is a decimal number such as "250.10"'),
            ({"side": "X"}, '"side" is "B" (buy) or "S" (sell)'),
            ({"account": ""}, '"account" is a text of 1 to 32 bytes'),
            ({"client_code": 5}, '"client_code" is a text of 0 to 32 bytes'),
        ]

        async def body():
            c = await Client.open(self.gateway)
            for change, message in cases:
                with self.subTest(change=change):
                    m = await c.request(dict(order, **change))
                    self.assertEqual((m["type"], m["code"], m["message"], m["op"]),
                                     ("error", "bad_message", message, "order"))
            missing = dict(order)
            del missing["price"]
            m = await c.request(missing)
            self.assertEqual(m["message"], '"price" is missing')
            for kill in ({"op": "kill", "sec_code": "SBER", "class_code": "TQBR", "order_num": 0},
                         {"op": "kill", "sec_code": "SBER", "class_code": "TQBR", "order_num": "12x"},
                         {"op": "kill_stop", "sec_code": "SBER", "class_code": "TQBR", "stop_order_num": -1}):
                m = await c.request(kill)
                self.assertEqual(m["code"], "bad_message", m)
            # Well formed, and refused: this gateway is read-only.
            for request in (order, dict(order, op="stop_order", stop_price="251"),
                            {"op": "kill", "sec_code": "SBER", "class_code": "TQBR", "order_num": "5000000001"},
                            {"op": "kill_stop", "sec_code": "SBER", "class_code": "TQBR", "stop_order_num": 7}):
                m = await c.request(request)
                self.assertEqual((m["type"], m["code"], m["message"]),
                                 ("error", "read_only", "trading is off: the gateway was started without --trading"))
            await c.close()
        run(body())

    def test_oversized_messages_close_the_client(self):
        async def body():
            for size, error in ((20000, True), (100000, False)):
                c = await Client.open(self.gateway)
                await c.send('{"op":"ping","id":"' + "x" * size + '"}')
                if error:
                    m = await c.next(lambda m: m["type"] == "error")
                    self.assertEqual((m["code"], m["message"]), ("too_large", "a message is at most 16384 bytes"))
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        await c.receive()
                self.assertEqual(c.ws.close_code, 1009)
        run(body())

    def test_subscriptions_and_requests_are_bounded(self):
        async def body():
            c = await Client.open(self.gateway)
            answers = []
            for i in range(40):
                answers.append(await c.request({"op": "subscribe", "stream": "book", "sec_code": "S%d" % i,
                                                "class_code": "TQBR"}))
            self.assertEqual([a["type"] for a in answers], ["reply"] * 32 + ["error"] * 8)
            self.assertEqual(answers[-1]["message"], "a client follows at most 32 books and parameters")
            again = await c.request({"op": "subscribe", "stream": "book", "sec_code": "S0", "class_code": "TQBR"})
            self.assertTrue(again["already"])
            await c.close()
            # Past the rate: errors, then the close.
            flood = await Client.open(self.gateway)
            for _ in range(150):
                await flood.send({"op": "info"})
            replies, limited = 0, 0
            with self.assertRaises(websockets.ConnectionClosed):
                while True:
                    m = await flood.receive()
                    replies += m["type"] == "reply"
                    limited += m.get("code") == "rate_limited"
            self.assertGreaterEqual(replies, 100)  # the burst
            self.assertEqual(limited, 20)
            self.assertEqual((flood.ws.close_code, flood.ws.close_reason), (1008, "request rate over the limit"))
        run(body())

    def test_the_token_is_the_users_alone(self):
        with open(self.gateway.token_path) as f:
            self.assertEqual(f.read(), self.gateway.token + "\n")
        # Under Wine the file's access list becomes its Unix mode: nobody else may read it.
        self.assertEqual(os.stat(self.gateway.token_path).st_mode & stat.S_IRWXO, 0)
        output = self.gateway.output()
        self.assertEqual(output.count(self.gateway.token), 1, output)
        self.assertNotIn("token file may be readable", output)


class Addresses(unittest.TestCase):
    def test_a_non_loopback_address_needs_allow_remote(self):
        refused = Program("tovask_gateway.exe", ["Nobody", "C:\\nowhere", "--listen", "0.0.0.0", "--port", "0"])
        self.assertEqual(refused.wait_exit(), 2)
        self.assertIn("error: 0.0.0.0 is not a loopback address", refused.output())
        self.assertNotIn("listening", refused.output())

        token = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tovask-gateway-remote-%d.token" % os.getpid())
        allowed = Program("tovask_gateway.exe", ["Nobody", "C:\\nowhere", "--listen", "0.0.0.0", "--allow-remote",
                                                 "--port", "0", "--token-file", windows_path(token)])
        try:
            self.assertTrue(allowed.wait_line(r"^warning: listening on 0\.0\.0\.0, which other machines may reach"))
            self.assertTrue(allowed.wait_line(r"^listening on 0\.0\.0\.0:\d+$"))
        finally:
            allowed.stop()
            if os.path.exists(token):
                os.remove(token)

    def test_a_name_is_no_address(self):
        named = Program("tovask_gateway.exe", ["Nobody", "C:\\nowhere", "--listen", "localhost"])
        self.assertEqual(named.wait_exit(), 1)
        self.assertIn("--listen takes an IP address (127.0.0.1, ::1), not localhost", named.output())

    def test_loopback_addresses_serve_without_warning(self):
        g = Gateway("Nobody", "C:\\nowhere", "--listen", "127.0.0.2", wait_agent=False)
        try:
            self.assertTrue(g.wait_line(r"^listening on 127\.0\.0\.2:\d+$"))
            self.assertNotIn("warning", g.output())
        finally:
            g.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
