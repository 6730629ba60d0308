#!/usr/bin/env python3
"""WebSocket clients through the proxy for the inspector's tests.

Usage: inspector_ws_client.py PROXY_PORT echo ORIGIN_PORT
       inspector_ws_client.py PROXY_PORT graphql-ws ORIGIN_PORT
"echo" exchanges text, binary, a ping and a close with the echo origin (permessage-deflate, the
library's default); "graphql-ws" runs connection_init, subscribe, three next, complete and ka.
Both connect through the proxy with an absolute-URI upgrade request. Prints "OK" when done.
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
        super().write_http_request(self.target_origin + path, headers)


async def main(proxy_port, mode, origin_port):
    ThroughProxy.target_origin = f"http://127.0.0.1:{origin_port}"
    sock = socket.create_connection(("127.0.0.1", proxy_port))
    if mode == "echo":
        async with websockets.connect(f"ws://127.0.0.1:{origin_port}/chat", sock=sock,
                                      create_protocol=ThroughProxy, open_timeout=20) as ws:
            await ws.send("hello inspector")
            assert await asyncio.wait_for(ws.recv(), 20) == "hello inspector"
            await ws.send(bytes([0, 1, 2, 250]))
            assert await asyncio.wait_for(ws.recv(), 20) == bytes([0, 1, 2, 250])
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 20)
            await ws.send(json.dumps({"kind": "status", "value": "fine"}))
            await asyncio.wait_for(ws.recv(), 20)
    else:
        async with websockets.connect(f"ws://127.0.0.1:{origin_port}/graphql", sock=sock,
                                      create_protocol=ThroughProxy, open_timeout=20,
                                      subprotocols=["graphql-transport-ws"]) as ws:
            await ws.send(json.dumps({"type": "connection_init"}))
            await asyncio.wait_for(ws.recv(), 20)
            await ws.send(json.dumps({"id": "1", "type": "subscribe", "payload": {
                "query": "subscription OnTicker { ticker { price } }", "operationName": "OnTicker"}}))
            for _ in range(5):
                await asyncio.wait_for(ws.recv(), 20)
    print("OK", flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3])))
