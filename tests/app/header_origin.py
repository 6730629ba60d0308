#!/usr/bin/env python3
"""A local origin for the scripts and sessions tests, on 127.0.0.1 and a port the system picks.
Every GET gets a small JSON body; a path starting with /gzip gets it gzip-encoded. Prints
"PORT <n>" first, then one line per request: "REQUEST <path> <headers as JSON>", so a test can
check what reached the origin."""
import gzip
import http.server
import json
import sys


def main():
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            headers = {name: value for name, value in self.headers.items()}
            print(f"REQUEST {self.path} {json.dumps(headers)}", flush=True)
            body = json.dumps({"path": self.path, "greeting": "hello from the origin"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if self.path.startswith("/gzip"):
                body = gzip.compress(body)
                self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
