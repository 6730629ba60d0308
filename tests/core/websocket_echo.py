"""A WebSocket echo through an HTTP proxy, both ends Python `websockets` with permessage-deflate.

Usage: websocket_echo.py PROXY_PORT MESSAGES
Starts an echo origin on 127.0.0.1, connects a client to it through the proxy (an absolute-URI
upgrade request, as a proxy client sends plain HTTP), sends MESSAGES JSON text messages, checks
every echo, and prints one JSON line: the origin's port, the extensions both ends negotiated and
the texts sent.
"""
import asyncio
import json
import socket
import sys

import websockets
from websockets.legacy.client import WebSocketClientProtocol


class ThroughProxy(WebSocketClientProtocol):
    target_origin = ""

    def write_http_request(self, path, headers):
        # A proxy takes the whole URI in the request line.
        super().write_http_request(self.target_origin + path, headers)


async def main(proxy_port, count):
    negotiated = {}

    async def echo(ws):
        negotiated["origin"] = [e.name for e in ws.extensions]
        async for message in ws:
            await ws.send(message)

    async with websockets.serve(echo, "127.0.0.1", 0, compression="deflate") as server:
        origin_port = server.sockets[0].getsockname()[1]
        ThroughProxy.target_origin = f"http://127.0.0.1:{origin_port}"
        sock = socket.create_connection(("127.0.0.1", proxy_port))
        texts = []
        async with websockets.connect(
            f"ws://127.0.0.1:{origin_port}/chat",
            sock=sock,
            create_protocol=ThroughProxy,
            compression="deflate",
            open_timeout=20,
        ) as ws:
            negotiated["client"] = [e.name for e in ws.extensions]
            for i in range(count):
                # Repetitive text, so deflate reaches back into earlier messages.
                text = json.dumps({"seq": i, "text": f"hello through the proxy, message {i}"})
                texts.append(text)
                await ws.send(text)
                echoed = await asyncio.wait_for(ws.recv(), 20)
                if echoed != text:
                    raise SystemExit(f"echo mismatch: {echoed!r} != {text!r}")
    print(json.dumps({"originPort": origin_port, "extensions": negotiated, "texts": texts}))


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
