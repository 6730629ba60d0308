#!/usr/bin/env python3
"""A local origin for the inspector's tests, on 127.0.0.1 and ports the system picks.

HTTP routes: /json.gz (a gzip JSON object with a 10,000-element array), /page.html, /image.png
(37 x 21), /deep (JSON nested 100,000 levels), /slow (answers once /release is asked, at most
after 60 s: a busy machine may take longer than any fixed delay to show the exchange still
waiting), /release, POST /form and /upload (echo 200), POST /graphql (a gzip JSON answer with
GraphQL errors), /cookies (two Set-Cookie headers). WebSocket: an echo server, and a graphql-ws
server (connection_init, subscribe, three next, complete, ka). Prints "PORT <http>", "WS <echo>",
"GQLWS <graphql-ws>" first.
"""
import asyncio
import gzip
import http.server
import json
import struct
import sys
import threading
import zlib

import websockets


def png(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


BIG_JSON = json.dumps({"items": list(range(10000)), "name": "big/list", "ok": True}).encode()
RELEASED = threading.Event()
DEEP = b"[" * 100000 + b"]" * 100000
HTML = b"<html><head><title>t</title></head><body><div><p>one</p><br><p>two</p></div></body></html>"
GRAPHQL_ERRORS = json.dumps({"data": None, "errors": [
    {"message": "Field 'secret' is hidden", "path": ["user", "secret"],
     "locations": [{"line": 3, "column": 5}]},
    {"message": "Rate limited"}]}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, body, content_type, extra=()):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/json.gz":
            self.answer(gzip.compress(BIG_JSON), "application/json; charset=utf-8",
                        [("Content-Encoding", "gzip")])
        elif path == "/page.html":
            self.answer(HTML, "text/html; charset=utf-8")
        elif path == "/image.png":
            self.answer(png(37, 21), "image/png")
        elif path == "/deep":
            self.answer(DEEP, "application/json")
        elif path == "/slow":
            RELEASED.wait(60)
            self.answer(b"late", "text/plain")
        elif path == "/release":
            RELEASED.set()
            self.answer(b"released", "text/plain")
        elif path == "/cookies":
            self.answer(b"ok", "text/plain", [("Set-Cookie", "session=abc; Path=/; HttpOnly"),
                                               ("Set-Cookie", "theme=dark")])
        else:
            self.answer(b"hello", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        if self.path.startswith("/graphql"):
            self.answer(gzip.compress(GRAPHQL_ERRORS), "application/json",
                        [("Content-Encoding", "gzip")])
        else:
            self.answer(b"received", "text/plain")

    def log_message(self, *unused):
        pass


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def graphql_ws(ws):
    async for raw in ws:
        message = json.loads(raw)
        kind = message.get("type")
        if kind == "connection_init":
            await ws.send(json.dumps({"type": "connection_ack"}))
        elif kind == "subscribe":
            op = message["id"]
            for n in range(3):
                await ws.send(json.dumps({"id": op, "type": "next",
                                          "payload": {"data": {"ticker": {"price": n}}}}))
            await ws.send(json.dumps({"id": op, "type": "complete"}))
            await ws.send(json.dumps({"type": "ka"}))


async def serve_sockets():
    echo_server = await websockets.serve(echo, "127.0.0.1", 0, compression="deflate")
    gql_server = await websockets.serve(graphql_ws, "127.0.0.1", 0,
                                        subprotocols=["graphql-transport-ws"])
    print(f"WS {echo_server.sockets[0].getsockname()[1]}", flush=True)
    print(f"GQLWS {gql_server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.Future()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        asyncio.run(serve_sockets())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
