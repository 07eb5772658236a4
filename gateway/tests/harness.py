"""What the gateway's end-to-end tests share: the terminal simulator with the real DLL
and the gateway, each a Windows program under Wine in a process of its own, and the
Linux side's clients of the gateway.

The build's folder of programs is TOVASK_BIN, the script that runs a program under the
build's Wine prefix TOVASK_WINE_RUN (CTest sets both)."""

import asyncio
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import websockets

BIN = os.environ.get("TOVASK_BIN", "")
WINE_RUN = os.environ.get("TOVASK_WINE_RUN", "wine")

# How long a test waits for what must come before it calls it a failure, in seconds.
# Under Wine on a loaded machine of two cores, what takes milliseconds alone may take
# seconds; the wait costs nothing when the thing comes, so it is long.
PATIENCE = 60


def windows_path(path):
    """A Linux path as Wine shows it (the Unix root is drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Program:
    """A Windows program of the build under Wine, its output lines kept as they come."""

    def __init__(self, name, args):
        self.lines = []
        self._cond = threading.Condition()
        self.process = subprocess.Popen([WINE_RUN, os.path.join(BIN, name)] + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, pattern, timeout=PATIENCE):
        """The first match of `pattern` in a line, waited for; None when the program ended
        or the time passed without one."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    m = regex.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.5))

    def wait_exit(self, timeout=PATIENCE):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._reader.join(5)
        return code

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)
        self._reader.join(5)


class Terminal(Program):
    """tovask_terminal with the launcher's settings, its feeds and its trading, for at
    most `seconds`, in `folder` (a Windows path) or a fresh one, removed when it stops."""

    def __init__(self, seconds=240, trades=200, books=10, params=5, lists=25, trading=True, folder=None):
        # A killed terminal cannot remove a folder of its own: the fresh one is made here.
        self.dir = None if folder else tempfile.mkdtemp(prefix="tovask-terminal-")
        folder = folder or windows_path(self.dir)
        args = ["--folder", folder, "--launcher", windows_path(os.path.join(BIN, "TovaskLauncher.lua")),
                "--seconds", str(seconds), "--trades", str(trades), "--books", str(books), "--params", str(params),
                "--lists", str(lists), "--quiet"]
        if trading:
            args.append("--trading")
        super().__init__("tovask_terminal.exe", args)
        m = self.wait_line(r"\[terminal\] working folder (.+)$")
        if not m:
            self.stop()
            raise RuntimeError("the terminal did not start:\n" + self.output())
        self.folder = m.group(1)
        self.name = "Tovask"  # the launcher's AgentName

    def stop(self):
        super().stop()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)


class Gateway(Program):
    """tovask_gateway on a free port, its token in a file of a fresh folder, removed when
    it stops."""

    def __init__(self, name, folder, *options, wait_agent=True):
        self.dir = tempfile.mkdtemp(prefix="tovask-gateway-")
        self.token_path = os.path.join(self.dir, "gateway.token")
        super().__init__("tovask_gateway.exe",
                         [name, folder, "--port", "0", "--token-file", windows_path(self.token_path)] + list(options))
        m = self.wait_line(r"^dashboard: (http://[^/]+:(\d+)/\?token=([0-9a-f]+))$")
        if not m:
            self.stop()
            raise RuntimeError("the gateway did not start:\n" + self.output())
        self.url, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        if wait_agent and not self.wait_line(r"^agent serving"):
            self.stop()
            raise RuntimeError("the gateway did not find the agent:\n" + self.output())

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def headers(self):
        return {"Authorization": "Bearer " + self.token}

    def ws_url(self):
        return "ws://127.0.0.1:%d/ws" % self.port


class Client:
    """A WebSocket client of the gateway: messages by type, answers by id."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1
        self.backlog = []

    @classmethod
    async def open(cls, gateway, **options):
        headers = dict(gateway.headers())
        headers.update(options.pop("headers", {}))
        ws = await websockets.connect(gateway.ws_url(), extra_headers=headers, max_size=2 ** 26, **options)
        return cls(ws)

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def receive(self, timeout=PATIENCE):
        """The next message, those kept back by next() first."""
        if self.backlog:
            return self.backlog.pop(0)
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def next(self, match, timeout=PATIENCE):
        """The first message (kept back ones first) for which match(m) holds; the others
        on the way are kept back."""
        for i, m in enumerate(self.backlog):
            if match(m):
                return self.backlog.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            m = json.loads(await asyncio.wait_for(self.ws.recv(), max(0.01, deadline - time.monotonic())))
            if match(m):
                return m
            self.backlog.append(m)
            if len(self.backlog) > 100000:
                raise AssertionError("too many messages kept back")

    async def request(self, message, timeout=PATIENCE):
        """Sends with a fresh id; its reply or error."""
        message = dict(message)
        message["id"] = self.next_id
        self.next_id += 1
        await self.send(message)
        return await self.next(lambda m: m.get("id") == message["id"] and m["type"] in ("reply", "error"), timeout)

    async def close(self):
        await self.ws.close()


def check_numbers(messages, stream, key):
    """The numbers of a record stream's messages, in the order they came: each follows
    the one before, or a gap message says which were not sent. Returns the records."""
    records = []
    expected = None
    for m in messages:
        if m["type"] == "gap" and m["stream"] == stream:
            assert expected is None or m["from"] == expected, (m, expected)
            expected = m["to"] + 1
        elif m["type"] == stream:
            assert expected is None or m["seq"] == expected, (m["seq"], expected)
            expected = m["seq"] + len(m[key])
            records.extend(m[key])
    return records
