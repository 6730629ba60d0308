#!/usr/bin/env python3
"""A local origin for the window's tests, on 127.0.0.1 and a port the system picks, over HTTP or
(with --cert/--key) HTTPS. Prints "PORT <n>" first; what else it prints and answers depends on
--mode:

  fixed    (with --body FILE, --status N) every GET, POST, PUT and PATCH gets the file's bytes as
           JSON with that status. Prints "REQUEST <path>" for every request and, for those with a
           body, "BODY <method> <hex>".
  routes   a few kinds of answers (anything else is 404 with an HTML body):
             GET  /api/items   gzip-compressed JSON that mentions "zebracorn"
             POST /form        reads a form body, answers 204 without a body or media type
             GET  /crash       500 with a JSON error body
             GET  /slow        waits 1.2 s, then a plain text answer
  echo     prints "REQUEST <method> <path>"; answers "/bytes/<n>" with n bytes, any other request
           with its own request line and headers, one per line, after the line "ECHO", then its
           body, so a test sees in the client's output what reached the origin.
  headers  every GET gets a small JSON body, gzip-encoded under /gzip; prints
           "REQUEST <path> <headers as JSON>", so a test can check what reached the origin.
  page     a web page of several resources on the one host, as a browser loads it: a path ending
           in "/" is an HTML page with a style sheet, a script and eight images beside it (named
           relative to it), whose load event fetches "done" beside it; prints "REQUEST <path>"."""
import argparse
import gzip
import http.server
import json
import ssl
import sys
import time


class Origin(http.server.BaseHTTPRequestHandler):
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

    def request_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def log_message(self, *unused):
        pass


def fixed_handler(body, status):
    class Fixed(Origin):
        def do_GET(self):
            print(f"REQUEST {self.path}", flush=True)
            self.answer(status, body, "application/json")

        def do_POST(self):
            received = self.request_body()
            print(f"REQUEST {self.path}", flush=True)
            print(f"BODY {self.command} {received.hex()}", flush=True)
            self.answer(status, body, "application/json")

        do_PUT = do_PATCH = do_POST

    return Fixed


class Routes(Origin):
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
        self.request_body()
        self.answer(204)


class Echo(Origin):
    def echo(self):
        received = self.request_body()
        print(f"REQUEST {self.command} {self.path}", flush=True)
        if self.path.startswith("/bytes/"):
            body = b"x" * int(self.path[len("/bytes/"):])
        else:
            lines = ["ECHO", f"{self.command} {self.path}"]
            lines += [f"{name.lower()}: {value}" for name, value in self.headers.items()]
            body = ("\n".join(lines) + "\n").encode() + received
        self.answer(200, body, "text/plain")

    do_GET = do_POST = do_PUT = do_DELETE = echo


class Headers(Origin):
    def do_GET(self):
        headers = {name: value for name, value in self.headers.items()}
        print(f"REQUEST {self.path} {json.dumps(headers)}", flush=True)
        body = json.dumps({"path": self.path, "greeting": "hello from the origin"}).encode()
        if self.path.startswith("/gzip"):
            self.answer(200, gzip.compress(body), "application/json", "gzip")
        else:
            self.answer(200, body, "application/json")


# A 1 x 1 transparent GIF.
PIXEL = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")


class Page(Origin):
    def do_GET(self):
        print(f"REQUEST {self.path}", flush=True)
        if self.path.endswith("/"):
            images = "".join(f'<img src="img{i}.gif" width=8 height=8>' for i in range(8))
            page = ("<!doctype html><html><head><title>page</title>"
                    '<link rel="stylesheet" href="style.css"><script src="app.js"></script></head>'
                    f"<body><p>several resources</p>{images}"
                    "<script>addEventListener('load', () => fetch('done'));</script></body></html>")
            self.answer(200, page.encode(), "text/html; charset=utf-8")
        elif self.path.endswith(".gif"):
            self.answer(200, PIXEL, "image/gif")
        elif self.path.endswith(".css"):
            self.answer(200, b"body { margin: 0 }", "text/css")
        elif self.path.endswith(".js"):
            self.answer(200, b"document.title = 'loaded';", "text/javascript")
        elif self.path.endswith("/done"):
            self.answer(200, b"done", "text/plain")
        else:
            self.answer(404, b"missing", "text/plain")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["fixed", "routes", "echo", "headers", "page"], default="fixed")
    parser.add_argument("--body")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    if args.mode == "fixed":
        if not args.body:
            parser.error("--mode fixed needs --body")
        with open(args.body, "rb") as f:
            handler = fixed_handler(f.read(), args.status)
    else:
        handler = {"routes": Routes, "echo": Echo, "headers": Headers, "page": Page}[args.mode]

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # A browser opens many connections at once: in page mode each one's handshake happens on
        # its own thread, not one after another in the accepting one.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=args.mode != "page")
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
