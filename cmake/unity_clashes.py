#!/usr/bin/env python3
"""Prints the files of a unity batch list that would clash when compiled together.

A unity build compiles several .cpp files as one unit, so names each file keeps to itself (an
anonymous namespace, `static`, a macro) meet those of the files before it. Files are read in the
order given; a file declaring at namespace scope (column 0, as the project's format writes it) a
name that an earlier kept file declared too is printed, and compiled on its own instead.

With `--batches COUNT` every file is kept: they are dealt into COUNT batches instead, each file to
the lightest batch (in bytes) where none of its names is taken, the largest files first, and the
batches printed one file a line, each batch ended by a line "-"; a file that clashes in every batch
gets a batch of its own.
"""
import os
import re
import sys

DECLARATIONS = [
    re.compile(r"^(?:class|struct|union|enum(?:\s+class)?)\s+(\w+)"),
    re.compile(r"^using\s+(\w+)\s*="),
    re.compile(r"^#\s*define\s+(\w+)"),
    re.compile(r"^(?:static\s+|inline\s+|\[\[\w+\]\]\s+)*(?:constexpr|const|constinit)\b[^=({;]*?\b(\w+)\s*(?:\[[^\]]*\])?\s*[={]"),
    # Functions and variables: a type, then the name, then "(", "=", "{" or "[" (not Type::name).
    re.compile(r"^(?!(?:return|namespace|using|template|typedef|friend|TEST|TYPED_TEST|INSTANTIATE|if|for|while|switch|case|default|public|private|protected)\b)"
               r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&](?<!::)(\w+)\s*(?:\(|=|\{|\[)"),
]
IGNORED = {"main", "operator", "PrintTo"}


def names(path):
    found = set()
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return found
    for line in text.splitlines():
        if not line or line[0] in " \t/}{)":
            continue
        for pattern in DECLARATIONS:
            match = pattern.match(line)
            if match and match.group(1) not in IGNORED:
                found.add(match.group(1))
                break
    return found


def batches(count, paths):
    def size(path):
        try:
            return os.path.getsize(path)
        except OSError:
            return 0

    dealt = [{"files": [], "names": set(), "bytes": 0} for _ in range(count)]
    alone = []
    for path in sorted(paths, key=lambda path: (-size(path), path)):
        own = names(path)
        fitting = [batch for batch in dealt if not own & batch["names"]]
        if not fitting:
            alone.append([path])
            continue
        batch = min(fitting, key=lambda batch: batch["bytes"])
        batch["files"].append(path)
        batch["names"] |= own
        batch["bytes"] += size(path)
    for files in [batch["files"] for batch in dealt if batch["files"]] + alone:
        for path in sorted(files):
            print(path)
        print("-")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--batches":
        batches(int(sys.argv[2]), sys.argv[3:])
        return
    seen = set()
    for path in sys.argv[1:]:
        own = names(path)
        if own & seen:
            print(path)
        else:
            seen |= own


main()
