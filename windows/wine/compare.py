#!/usr/bin/env python3
"""Checks the Wine run's transcripts against windows/wine/known-differences.txt.

    compare.py KNOWN-DIFFERENCES HOST-TRANSCRIPT WINE-TRANSCRIPT [--node NODE-TRANSCRIPT]

The port scenario's transcripts, the host's (the driver's sources on the platform) and Wine's
(the real korva.sys under Wine's kernel), are compared line by line: a line that differs passes
only when KNOWN-DIFFERENCES lists that exact pair (a `host:` line followed by a `wine:` line,
under a `class:` and a `reason:`). The Node.js program's transcript (windows/wine/node/) has no
host counterpart: each of its lines is `ok`, or must be listed as a `node:` line (compared with
runs of spaces as one), and its last line must be `done` with no failed check.

Classes: `wine` (a fault or gap of Wine's), `limit` (the port's documented limit, the result
checked as such), `ours` (a fault of ours: listed so that its reason is written down, and it
still fails the run until it is fixed). Prints every line with its verdict and exits non-zero
on any difference not listed, on one of class `ours`, on a listed line that no longer occurs
(the list must stay true), or when the host run did not pass (its last line)."""
import sys

CLASSES = ("wine", "limit", "ours")


def squeeze(line):
    return " ".join(line.split())


def known_differences(path):
    pairs = {}
    nodes = {}
    entry = {}
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        key, _, value = line.partition(": ")
        if key not in ("class", "reason", "host", "wine", "node"):
            sys.exit(f"{path}:{number}: expected class:, reason:, host:, wine: or node:")
        entry[key] = value
        if key not in ("wine", "node"):
            continue
        needed = ("class", "reason", "host") if key == "wine" else ("class", "reason")
        if not all(k in entry for k in needed):
            sys.exit(f"{path}:{number}: a {key}: line needs {', '.join(needed)} first")
        if entry["class"] not in CLASSES:
            sys.exit(f"{path}:{number}: class must be one of {', '.join(CLASSES)}")
        if key == "wine":
            pairs[(entry["host"], entry["wine"])] = entry
        else:
            nodes[squeeze(entry["node"])] = entry
        entry = {}
    return pairs, nodes


def verdict(entry):
    """The tag printed beside a listed line, and whether it fails the run."""
    return f"[{entry['class']}]", entry["class"] == "ours"


def compare_scenario(pairs, host, wine):
    used = set()
    failures = 0
    for index in range(max(len(host), len(wine))):
        h = host[index] if index < len(host) else "(no line)"
        w = wine[index] if index < len(wine) else "(no line)"
        if h == w:
            print(f"  same   {h}")
        elif (h, w) in pairs:
            used.add((h, w))
            tag, fails = verdict(pairs[(h, w)])
            failures += fails
            print(f"  {'OURS ' if fails else 'known'}  host: {h}\n         wine: {w}  {tag}")
        else:
            failures += 1
            print(f"  DIFFER host: {h}\n         wine: {w}")
    for pair in pairs:
        if pair not in used:
            failures += 1
            print(f"  STALE  listed difference no longer seen: host: {pair[0]}")
    # The host run is the reference: all its steps must pass. Wine's last line is compared like
    # any other, so a step that fails only under Wine must be a listed difference.
    if not host or not host[-1].startswith("passed"):
        failures += 1
        print("  the host run did not pass")
    return len(used), failures


def compare_node(nodes, lines):
    used = set()
    failures = 0
    for line in lines:
        if line.startswith("#"):
            print(f"         {line}")  # figures for the record
            continue
        # The step's name fills the first 44 columns, its result follows.
        result = line[45:].split()
        key = squeeze(line)
        if result[:1] == ["ok"] or key == "done 0 check(s) failed":
            print(f"  ok     {line}")
        elif key in nodes:
            used.add(key)
            tag, fails = verdict(nodes[key])
            failures += fails
            print(f"  {'OURS ' if fails else 'known'}  {line}  {tag}")
        else:
            failures += 1
            print(f"  DIFFER {line}")
    lines = [line for line in lines if not line.startswith("#")]
    if not lines or lines[-1].split()[:1] != ["done"]:
        failures += 1
        print("  the Node.js program did not finish (no `done` line)")
    for key in nodes:
        if key not in used:
            failures += 1
            print(f"  STALE  listed line no longer seen: node: {key}")
    return len(used), failures


def read_lines(path):
    return open(path, encoding="utf-8", errors="replace").read().splitlines()


def main():
    args = sys.argv[1:]
    node_path = None
    if "--node" in args:
        at = args.index("--node")
        node_path = args[at + 1]
        del args[at : at + 2]
    known_path, host_path, wine_path = args
    pairs, nodes = known_differences(known_path)
    print("port scenario, host against Wine:")
    known, failures = compare_scenario(pairs, read_lines(host_path), read_lines(wine_path))
    if node_path is not None:
        print("Node.js with serialport under Wine:")
        node_known, node_failures = compare_node(nodes, read_lines(node_path))
        known += node_known
        failures += node_failures
    elif nodes:
        print(f"  ({len(nodes)} node: line(s) not checked: no --node transcript)")
    print(f"{known} known difference(s), {failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
