#!/usr/bin/env python3
"""Finds writes of the status column of runs, tasks and step attempts outside
the status store (internal/domain/status_store.cpp), which owns every move of
those statuses. Exits 1 and names each place when there is one.

Looked for in the server's sources (tests and benchmarks aside):
- UpdateColumns<Run|Task|StepRun>(...) whose assignments name "status";
- Update/Upsert of a whole Run, Task or StepRun record;
- SQL text "UPDATE runs|tasks|step_runs SET ... status =".
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
owner = root / "internal/domain/status_store.cpp"
dirs = ["internal", "cmd", "pkg", "runner"]

call = re.compile(r"UpdateColumns<\s*(?:domain::)?(Run|Task|StepRun)\s*>\s*\(")
whole = re.compile(r"\b(?:Update|Upsert)\s*\(\s*[^,()]+,\s*([^;]*?)\)\s*;")
sql = re.compile(r"UPDATE\s+\"?(runs|tasks|step_runs)\"?\s+SET\b[^;]*?\bstatus\s*=", re.I | re.S)
# Whole-record writes name the record's variable; these are the names the
# server gives its runs, tasks and attempts.
record_types = re.compile(r"\b(?:domain::)?(Run|Task|StepRun)\b")


def args_of(text, start):
    """The text of the call's arguments, from the opening parenthesis at start."""
    depth = 0
    for i in range(start, len(text)):
        ch = text[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1 : i]
    return text[start + 1 :]


def declared_types(text):
    """Variable name -> record type, for variables declared of a record type."""
    out = {}
    for m in re.finditer(r"\b(?:domain::)?(Run|Task|StepRun)\s*&?\s*([A-Za-z_]\w*)\s*[{=;(,)]", text):
        out[m.group(2)] = m.group(1)
    # Loop variables over lists of such records (a replayed entry's rows).
    for m in re.finditer(r"for\s*\(\s*(?:const\s+)?auto\s*&?\s*(\w+)\s*:\s*[^)]*?\b(Runs|StepRuns|Tasks)\s*\)", text):
        out[m.group(1)] = {"Runs": "Run", "StepRuns": "StepRun", "Tasks": "Task"}[m.group(2)]
    return out


found = []
for d in dirs:
    for path in sorted((root / d).rglob("*.cpp")):
        name = path.name
        if path == owner or name.endswith("_test.cpp") or name.endswith("_bench.cpp") or "/testdb/" in str(path):
            continue
        text = path.read_text(errors="replace")
        line_of = lambda pos: text.count("\n", 0, pos) + 1
        for m in call.finditer(text):
            args = args_of(text, m.end() - 1)
            if re.search(r'\{\s*"status"\s*,', args):
                found.append(f"{path.relative_to(root)}:{line_of(m.start())}: status of {m.group(1)} written")
        for m in sql.finditer(text):
            found.append(f"{path.relative_to(root)}:{line_of(m.start())}: status of {m.group(1)} written in SQL")
        types = declared_types(text)
        for m in whole.finditer(text):
            var = m.group(1).strip().lstrip("*")
            base = re.split(r"->|\.", var)[-1]
            if types.get(var) or base in ("Run", "Task") or types.get(base):
                found.append(f"{path.relative_to(root)}:{line_of(m.start())}: whole {var} record written")

if found:
    print("status columns written outside internal/domain/status_store.cpp:")
    for f in found:
        print("  " + f)
    sys.exit(1)
print("no status column written outside the status store")
