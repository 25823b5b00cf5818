#!/usr/bin/env python3
"""Checks the include graph of the units under src/ and prints it.

Each folder of src/ is one unit. A unit may include its own headers and those
of the units it is allowed to build on (ALLOWED below, the layering of the
README); an include of any other unit, or a cycle among the units, fails the
check with exit status 1. Headers outside src/ (system, libraries) and
generated headers of a unit's own folder are not units and are ignored.
"""

import re
import sys
from pathlib import Path

# Lowest first: util <- core <- {secret, freepbx, rating, store, extnames}
# <- departments (of extnames and store) <- conversation (of freepbx and rating)
# <- importing <- web <- reports (also of mail, of core) <- main.
ALLOWED = {
    "util": set(),
    "core": {"util"},
    "secret": {"util", "core"},
    "freepbx": {"util", "core"},
    "rating": {"util", "core"},
    "store": {"util", "core"},
    "extnames": {"util", "core"},
    "departments": {"util", "core", "extnames", "store"},
    "mail": {"util", "core"},
    "conversation": {"util", "core", "freepbx", "rating"},
    "importing": {"util", "core", "secret", "freepbx", "rating", "store", "extnames", "departments",
                  "conversation"},
    "web": {"util", "core", "secret", "freepbx", "rating", "store", "extnames", "departments", "conversation",
            "importing"},
    "reports": {"util", "core", "store", "extnames", "departments", "web", "mail"},
    "main": {"util", "core", "secret", "freepbx", "rating", "store", "extnames", "departments", "conversation",
             "importing", "web", "mail", "reports"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".in"}


def unit_edges(src: Path):
    """{unit: {included unit: [file that includes it, ...]}} over src/."""
    edges = {}
    units = {d.name for d in src.iterdir() if d.is_dir()}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        unit = path.relative_to(src).parts[0]
        edges.setdefault(unit, {})
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            other = target.split("/", 1)[0]
            if "/" not in target or other not in units or other == unit:
                continue
            edges[unit].setdefault(other, []).append(str(path.relative_to(src.parent)))
    return edges


def find_cycle(edges):
    """One cycle as a list of units (first repeated at the end), or None."""
    state = {}  # unit -> 1 while on the path, 2 when done
    path = []

    def visit(unit):
        state[unit] = 1
        path.append(unit)
        for other in sorted(edges.get(unit, {})):
            if state.get(other) == 1:
                return path[path.index(other):] + [other]
            if other not in state:
                found = visit(other)
                if found:
                    return found
        path.pop()
        state[unit] = 2
        return None

    for unit in sorted(edges):
        if unit not in state:
            found = visit(unit)
            if found:
                return found
    return None


def main():
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    edges = unit_edges(src)
    failures = []
    for unit in sorted(edges):
        if unit not in ALLOWED:
            failures.append(f"unit {unit} is not in the layering of {Path(__file__).name}")
            continue
        for other, files in sorted(edges[unit].items()):
            if other not in ALLOWED[unit]:
                for f in files:
                    failures.append(f"{f}: {unit} includes {other}, which is not below it")
    cycle = find_cycle(edges)
    if cycle:
        failures.append("cycle: " + " -> ".join(cycle))

    print("Unit graph (unit -> units it includes):")
    for unit in sorted(edges, key=lambda u: (list(ALLOWED).index(u) if u in ALLOWED else len(ALLOWED), u)):
        print(f"  {unit:<10} -> {', '.join(sorted(edges[unit])) or '-'}")
    for failure in failures:
        print("include check: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
