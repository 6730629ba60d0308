#!/usr/bin/env python3
"""What an engine's capture kept, for the benchmarks: prints "numbered kept withBodies".

    bench/capture_kept.py <XDG_DATA_HOME of the engine> [numbered]

numbered: the exchanges its newest session numbered (the runner's counter when given, else the
highest sequence number kept); kept: that session's rows in the store (it keeps the newest 5000);
withBodies: those of them whose every body the exchange had (request, answer) is on disk whole,
its file as long as the body. Reads the database read-only.
"""
import glob
import json
import os
import sqlite3
import sys


def main():
    found = glob.glob(os.path.join(sys.argv[1], "**", "capture.sqlite"), recursive=True)
    if not found:
        print("- - -")
        return
    database = found[0]
    bodies = os.path.join(os.path.dirname(database), "bodies")
    db = sqlite3.connect("file:" + database + "?mode=ro", uri=True)
    session = db.execute("SELECT id FROM session ORDER BY startedAt DESC LIMIT 1").fetchone()
    if session is None:
        print("0 0 0")
        return
    kept = with_bodies = highest = 0
    rows = db.execute(
        "SELECT seq, requestBodySize, requestBody, responseBodySize, responseBody FROM txn"
        " WHERE sessionId = ?", (session[0],))
    for seq, request_size, request, response_size, response in rows:
        kept += 1
        highest = max(highest, seq)
        whole = True
        for size, ref in ((request_size, request), (response_size, response)):
            if not size:
                continue
            body = json.loads(ref) if ref else None
            path = os.path.join(bodies, body["fileName"]) if body else None
            if (body is None or body.get("truncated") or body.get("storedSize") != size
                    or not os.path.isfile(path) or os.path.getsize(path) != size):
                whole = False
        with_bodies += whole
    numbered = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else highest
    print(numbered, kept, with_bodies)


main()
