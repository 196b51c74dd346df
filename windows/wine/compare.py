#!/usr/bin/env python3
"""Compares the port scenario's transcripts: the host's (the driver's sources on the platform)
and Wine's (the real korva.sys under Wine's kernel), line by line.

    compare.py KNOWN-DIFFERENCES HOST-TRANSCRIPT WINE-TRANSCRIPT

A line that differs passes only when KNOWN-DIFFERENCES lists that exact pair (a `host:` line
followed by a `wine:` line, under a `class:` and a `reason:`). Prints every line with its
verdict and exits non-zero on any difference not listed, on a listed pair that no longer
occurs (the list must stay true), or when the host run did not pass (its last line)."""
import sys


def known_pairs(path):
    pairs = {}
    entry = {}
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        key, _, value = line.partition(": ")
        if key not in ("class", "reason", "host", "wine"):
            sys.exit(f"{path}:{number}: expected class:, reason:, host: or wine:")
        entry[key] = value
        if key == "wine":
            if not all(k in entry for k in ("class", "reason", "host")):
                sys.exit(f"{path}:{number}: a pair needs class:, reason: and host: first")
            if entry["class"] not in ("wine", "unclear"):
                sys.exit(f"{path}:{number}: class must be wine or unclear (faults of ours are fixed)")
            pairs[(entry["host"], entry["wine"])] = entry
            entry = {}
    return pairs


def main():
    known_path, host_path, wine_path = sys.argv[1:4]
    pairs = known_pairs(known_path)
    host = open(host_path, encoding="utf-8").read().splitlines()
    wine = open(wine_path, encoding="utf-8").read().splitlines()
    used = set()
    failures = 0
    for index in range(max(len(host), len(wine))):
        h = host[index] if index < len(host) else "(no line)"
        w = wine[index] if index < len(wine) else "(no line)"
        if h == w:
            print(f"  same   {h}")
        elif (h, w) in pairs:
            used.add((h, w))
            print(f"  known  host: {h}\n         wine: {w}  [{pairs[(h, w)]['class']}]")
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
    print(f"{len(used)} known difference(s), {failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
