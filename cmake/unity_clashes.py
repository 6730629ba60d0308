#!/usr/bin/env python3
"""Prints the files of a unity batch list that would clash when compiled together.

A unity build compiles several .cpp files as one unit, so names each file keeps to itself (an
anonymous namespace, `static`, a macro) meet those of the files before it. Files are read in the
order given; a file declaring at namespace scope (column 0, as the project's format writes it) a
name that an earlier kept file declared too is printed, and compiled on its own instead.
"""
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


def main():
    seen = set()
    for path in sys.argv[1:]:
        own = names(path)
        if own & seen:
            print(path)
        else:
            seen |= own


main()
