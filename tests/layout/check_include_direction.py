#!/usr/bin/env python3
"""Fails when a quoted #include crosses the module graph the wrong way.

The graph comes from CMake (wirelark_module's DEPS and LAYERS), written to a file at configure time:
  module <folder>: <folders of the modules it depends on>
  top <folder>: <module folders it may include>   (a folder at the repository's top, e.g. app/)
  layer <folder>/<sub>: <lower subfolders of the same module>
A file under src/<folder>/, <folder>/ (a top folder) or tests/<folder>/ may include "<folder>/..."
and "<dep>/..." for every module it depends on, directly or through another. Inside a module with
layers, a file in <sub>/ may include its own subfolder and the lower ones (transitively); files
directly in the module's folder, and its tests, may include every subfolder. Includes that name no module folder (system headers,
test helpers) are not checked, except that sources never include the tests' helpers. The helpers
in tests/support/ link every test binary, so they may include the shared module only.
"""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def closure(start, edges):
    seen, todo = set(), list(start)
    while todo:
        node = todo.pop()
        if node in seen:
            continue
        seen.add(node)
        todo.extend(edges.get(node, ()))
    return seen


def read_graph(path):
    modules, layers, tops = {}, {}, []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip():
            continue
        kind, _, rest = line.partition(" ")
        name, _, lower = rest.partition(":")
        name, lower = name.strip(), lower.split()
        if kind in ("module", "top"):
            modules[name] = lower
            if kind == "top":
                tops.append(name)
        elif kind == "layer":
            folder, _, sub = name.partition("/")
            layers.setdefault(folder, {})[sub] = lower
        else:
            sys.exit(f"{path}:{number}: unknown line: {line}")
    return modules, layers, tops


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--graph", required=True, type=pathlib.Path)
    parser.add_argument("--root", required=True, type=pathlib.Path)
    args = parser.parse_args()
    modules, layers, tops = read_graph(args.graph)

    # (label, the folder paths are relative to, the folder walked)
    trees = [("src", args.root / "src", args.root / "src"),
             ("tests", args.root / "tests", args.root / "tests")]
    trees += [("top", args.root, args.root / top) for top in tops]
    problems = []
    for tree, base, walked in trees:
        for path in sorted(walked.rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            relative = path.relative_to(base)
            shown = relative if tree == "top" else f"{tree}/{relative}"
            folder = label = relative.parts[0]
            if tree == "tests" and folder == "support":
                # The helpers every test binary links see only the shared module.
                folder = "shared"
            if folder not in modules:
                if tree == "src":
                    problems.append(f"{shown}: folder {folder}/ is no module in CMake")
                continue
            allowed = closure([folder], modules)
            module_layers = layers.get(folder, {})
            sub = relative.parts[1] if len(relative.parts) > 2 else None
            if tree != "tests" and sub is not None and module_layers and sub not in module_layers:
                problems.append(f"{shown}: subfolder {folder}/{sub}/ has no LAYERS entry")
                continue
            own_layers = None
            if tree != "tests" and sub in module_layers:
                own_layers = closure([sub], module_layers)

            text = path.read_text(errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                parts = target.split("/")
                where = f"{shown}:{number}: #include \"{target}\""
                if tree != "tests" and parts[0] == "support":
                    problems.append(f"{where}: sources never include test helpers")
                    continue
                if len(parts) < 2 or parts[0] not in modules:
                    continue
                if parts[0] not in allowed:
                    problems.append(f"{where}: {label} may include only {' '.join(sorted(allowed))}")
                elif parts[0] == folder and own_layers is not None and len(parts) > 2 \
                        and parts[1] not in own_layers:
                    problems.append(f"{where}: {folder}/{sub} may include only "
                                    f"{' '.join(f'{folder}/{x}' for x in sorted(own_layers))}")
                elif parts[0] == folder and own_layers is not None and len(parts) == 2:
                    problems.append(f"{where}: {folder}/{sub} is below {folder}'s top-level files")

    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the module graph")
        return 1
    print("every include follows the module graph")
    return 0


if __name__ == "__main__":
    sys.exit(main())
