#!/usr/bin/env python3
"""A cache of moc's outputs shared by every clone, in the manner of the compiler cache.

    moc_cache.py <source root> <build root> <moc> <moc's arguments...>

CMake's AUTOMOC runs moc for every header and source of a target in a build folder it has not seen,
so each fresh clone ran moc again for every window class. This stands in for moc (the targets'
AUTOMOC_EXECUTABLE, see cmake/MocCache.cmake) and replays a stored output when nothing moc reads
has changed:
  - the key holds moc itself (its bytes), its arguments with the source and build roots replaced
    by placeholders, the bytes of the file it reads, of the file given with --include, and the
    path from the output to the input (moc writes it into the output's #include);
  - under a key, each stored output lists every file moc's dependency file named with the hash of
    its bytes, and is used only when all of them still hash the same (a changed header that moc
    follows, a macro file, Qt's own headers after an upgrade).
Outputs and dependency files are stored with the roots replaced and get the clone's own roots back.
Any call this cannot read (no -o, a root that the dependency file would escape) runs moc as it is.
"""
import functools
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT_MARK = "@WIRELARK_SOURCE_ROOT@"
BUILD_MARK = "@WIRELARK_BUILD_ROOT@"
OUT_MARK = "@WIRELARK_MOC_OUTPUT@"
KEEP_PER_KEY = 8
UNUSED_DAYS = 30


def cache_dir():
    explicit = os.environ.get("WIRELARK_MOC_CACHE_DIR")
    if explicit:
        return explicit
    if os.environ.get("CCACHE_DIR"):
        return os.path.join(os.environ["CCACHE_DIR"], "wirelark-moc")
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "wirelark-moc")


# One moc call reads a file once, however many times the key and the dependencies name it.
@functools.cache
def file_hash(path):
    h = hashlib.blake2b(digest_size=20)
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
    except OSError:
        return None
    return h.hexdigest()


class Paths:
    def __init__(self, root, build):
        self.pairs = sorted([(root, ROOT_MARK), (build, BUILD_MARK)], key=lambda p: -len(p[0]))

    def normal(self, text):
        for path, mark in self.pairs:
            text = text.replace(path, mark)
        return text

    def local(self, text):
        for path, mark in self.pairs:
            text = text.replace(mark, path)
        return text


def parse_dep_file(text):
    """Paths of a make-style dependency file (one target): escaped spaces kept as spaces."""
    body = text.split(":", 1)[1] if ":" in text else ""
    body = body.replace("\\\n", " ")
    paths, current, i = [], "", 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body) and body[i + 1] in " #":
            current += body[i + 1]
            i += 2
            continue
        if c.isspace():
            if current:
                paths.append(current)
            current = ""
        else:
            current += c
        i += 1
    if current:
        paths.append(current)
    return paths


def run_moc(argv):
    return subprocess.run(argv, capture_output=True)


def replay(result):
    sys.stdout.buffer.write(result.stdout)
    sys.stderr.buffer.write(result.stderr)
    return result.returncode


def prune(directory):
    # Now and then, outputs nobody has used for a month go.
    if random.random() > 0.02:
        return
    limit = time.time() - UNUSED_DAYS * 86400
    for bucket in os.scandir(directory):
        if not bucket.is_dir():
            continue
        for key in os.scandir(bucket.path):
            for entry in os.scandir(key.path) if key.is_dir() else []:
                try:
                    if entry.stat().st_mtime < limit:
                        shutil.rmtree(entry.path, ignore_errors=True)
                except OSError:
                    pass


def main():
    root, build, moc = (os.path.abspath(p) for p in sys.argv[1:4])
    args = sys.argv[4:]
    argv = [moc] + args
    if "-o" not in args or args.index("-o") + 1 >= len(args) or "--output-dep-file" not in args:
        os.execv(moc, argv)
    output = args[args.index("-o") + 1]
    source = args[-1]
    predefs = args[args.index("--include") + 1] if "--include" in args else None
    unusual = any(c in root + build for c in " #:$\\\n")
    if unusual or not os.path.isfile(source):
        os.execv(moc, argv)
    paths = Paths(root, build)
    dep_path = output + ".d"

    key = hashlib.blake2b(digest_size=20)
    for part in [file_hash(moc), file_hash(source), predefs and file_hash(predefs),
                 os.path.relpath(os.path.abspath(source), os.path.dirname(os.path.abspath(output)))]:
        key.update(repr(part).encode() + b"\0")
    for arg in args:
        key.update(paths.normal(arg).encode() + b"\0")
    key = key.hexdigest()
    key_dir = os.path.join(cache_dir(), key[:2], key)

    # A stored output whose every dependency still has the bytes it had.
    try:
        entries = sorted(os.scandir(key_dir), key=lambda e: -e.stat().st_mtime)
    except OSError:
        entries = []
    for entry in entries:
        try:
            with open(os.path.join(entry.path, "deps.json")) as f:
                deps = json.load(f)
            if all(file_hash(paths.local(p)) == h for p, h in deps):
                with open(os.path.join(entry.path, "out"), encoding="utf-8") as f:
                    text = paths.local(f.read())
                with open(os.path.join(entry.path, "d"), encoding="utf-8") as f:
                    dep_text = paths.local(f.read()).replace(OUT_MARK, output)
                with open(os.path.join(entry.path, "log"), "rb") as f:
                    log = json.loads(f.read())
                with open(output, "w", encoding="utf-8") as f:
                    f.write(text)
                with open(dep_path, "w", encoding="utf-8") as f:
                    f.write(dep_text)
                sys.stdout.write(log["stdout"])
                sys.stderr.write(log["stderr"])
                os.utime(entry.path)
                return 0
        except (OSError, ValueError, KeyError, UnicodeError):
            continue

    started = time.time_ns()
    result = run_moc(argv)
    if result.returncode != 0:
        return replay(result)
    try:
        with open(output, encoding="utf-8") as f:
            text = f.read()
        with open(dep_path, encoding="utf-8") as f:
            dep_text = f.read()
        deps = parse_dep_file(dep_text)
        stored_deps = [[paths.normal(p), file_hash(os.path.abspath(p))] for p in deps]
        if not deps or any(h is None for _, h in stored_deps):
            return replay(result)
        # A file written while moc ran may not be what moc read: that output is not kept.
        if any(os.stat(p).st_mtime_ns >= started for p in deps):
            return replay(result)
        first = dep_text.split(":", 1)[0]
        if first != output:
            return replay(result)
        os.makedirs(key_dir, exist_ok=True)
        staging = tempfile.mkdtemp(dir=key_dir, prefix=".new-")
        with open(os.path.join(staging, "deps.json"), "w") as f:
            json.dump(stored_deps, f)
        with open(os.path.join(staging, "out"), "w", encoding="utf-8") as f:
            f.write(paths.normal(text))
        with open(os.path.join(staging, "d"), "w", encoding="utf-8") as f:
            f.write(OUT_MARK + paths.normal(dep_text[len(first):]))
        with open(os.path.join(staging, "log"), "w") as f:
            json.dump({"stdout": result.stdout.decode(errors="replace"),
                       "stderr": result.stderr.decode(errors="replace")}, f)
        state = hashlib.blake2b(json.dumps(stored_deps).encode(), digest_size=16).hexdigest()
        try:
            os.rename(staging, os.path.join(key_dir, state))
        except OSError:
            shutil.rmtree(staging, ignore_errors=True)
        for old in entries[KEEP_PER_KEY - 1:]:
            shutil.rmtree(old.path, ignore_errors=True)
        prune(cache_dir())
    except (OSError, UnicodeError):
        pass
    return replay(result)


if __name__ == "__main__":
    sys.exit(main())
