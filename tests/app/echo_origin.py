#!/usr/bin/env python3
"""A local origin for the rule editors' tests, on 127.0.0.1 and a port the system picks. Prints
"PORT <n>" first, then "REQUEST <method> <path>" for every request. Answers "/bytes/<n>" with n
bytes; any other request with its own request line and headers, one per line, after the line
"ECHO", so a test sees in the client's output what reached the origin."""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        request_body = self.rfile.read(length) if length else b""
        print(f"REQUEST {self.command} {self.path}", flush=True)
        if self.path.startswith("/bytes/"):
            body = b"x" * int(self.path[len("/bytes/"):])
        else:
            lines = ["ECHO", f"{self.command} {self.path}"]
            lines += [f"{name.lower()}: {value}" for name, value in self.headers.items()]
            body = ("\n".join(lines) + "\n").encode() + request_body
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = answer

    def log_message(self, *unused):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
