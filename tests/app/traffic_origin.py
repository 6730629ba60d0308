#!/usr/bin/env python3
"""A local origin with a few kinds of answers, for the traffic list's tests. Prints "PORT <n>"
first. Routes (anything else is 404 with an HTML body):
  GET  /api/items   gzip-compressed JSON that mentions "zebracorn"
  POST /form        reads a form body, answers 204 without a body or media type
  GET  /crash       500 with a JSON error body
  GET  /slow        waits 1.2 s, then a plain text answer
With --cert/--key it speaks HTTPS."""
import argparse
import gzip
import http.server
import ssl
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body=b"", content_type=None, encoding=None):
            self.send_response(status)
            if content_type:
                self.send_header("Content-Type", content_type)
            if encoding:
                self.send_header("Content-Encoding", encoding)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/api/items":
                payload = b'{"items":[{"name":"zebracorn","price":3}]}'
                self.answer(200, gzip.compress(payload), "application/json; charset=utf-8", "gzip")
            elif self.path == "/crash":
                self.answer(500, b'{"error":"boom"}', "application/json")
            elif self.path == "/slow":
                time.sleep(1.2)
                self.answer(200, b"late", "text/plain")
            else:
                self.answer(404, b"<html><body>missing</body></html>", "text/html; charset=utf-8")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            self.answer(204)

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
