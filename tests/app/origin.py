#!/usr/bin/env python3
"""A local origin for the window's tests: answers every GET (and POST, PUT, PATCH, reporting their
bodies) with one fixed body and status, over
HTTP or (with --cert/--key) HTTPS, on 127.0.0.1 and a port the system picks. Prints "PORT <n>"
first, then "REQUEST <path>" for every request, so the test can count them."""
import argparse
import http.server
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--body", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.body, "rb") as f:
        body = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            print(f"REQUEST {self.path}", flush=True)
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            # Requests with a body also report it: "BODY <method> <hex>".
            length = int(self.headers.get("Content-Length") or 0)
            received = self.rfile.read(length) if length else b""
            print(f"REQUEST {self.path}", flush=True)
            print(f"BODY {self.command} {received.hex()}", flush=True)
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_PUT = do_POST
        do_PATCH = do_POST

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
