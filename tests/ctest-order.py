#!/usr/bin/env python3
"""Writes ctest's cost file for a first test run on a small machine.

Reads `ctest --show-only=json-v1` on standard input and the measured times
(tests/ctest-costs.txt, ctest's own format: "name runs seconds" lines, then
"---") named by the first argument; prints them with every test that holds the
podman lock placed above all others, in its measured order among them, and the
tests that set up what others need (the drive apps' images) above those. The
tests of the podman lock run one at a time, and only beside tests that leave
podman alone; started last, as their short times would place them, they run
with nothing beside them.
"""
import json
import sys


def main() -> int:
    tests = json.load(sys.stdin).get("tests", [])
    alone, setup = set(), set()
    for t in tests:
        for p in t.get("properties", []):
            if p.get("name") == "RESOURCE_LOCK" and "podman" in (p.get("value") or []):
                alone.add(t["name"])
            if p.get("name") == "FIXTURES_SETUP" and p.get("value"):
                setup.add(t["name"])
    rows, tail = [], []
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line.strip() == "---":
            tail = lines[i:]
            break
        parts = line.split()
        if len(parts) == 3:
            rows.append([parts[0], parts[1], float(parts[2])])
    above = max((r[2] for r in rows), default=0.0) + 1.0
    boost = {n: above for n in alone}
    boost.update({n: 2 * above for n in setup})
    seen = set()
    for r in rows:
        seen.add(r[0])
        r[2] += boost.get(r[0], 0.0)
    for name in sorted(set(boost) - seen):
        rows.append([name, "1", boost[name]])
    out = [f"{name} {runs} {cost:.1f}" for name, runs, cost in rows]
    print("\n".join(out + (tail or ["---"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
