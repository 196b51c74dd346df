#!/usr/bin/env python3
"""Mutation check of the test suites: applies the faults of mutants.py to driver/ one at a time
in a copy of the repository (a git worktree, never the working tree itself), rebuilds, runs the
driver and reliability suites free-running and under the deterministic schedule, then for a
survivor the AddressSanitizer build, and for concurrency mutants a seeded search and the
ThreadSanitizer build, each test bounded (ctest --timeout); then reverts and prints every
mutant as caught (by which test) or survived.

  tests/reliability/mutate.py                      # every mutant, on main's last commit
  tests/reliability/mutate.py cancel-* reset-*     # a subset, by name or shell pattern
  tests/reliability/mutate.py --list               # the table without running it
  tests/reliability/mutate.py --check              # every snippet still applies (no build)

The copy and its build directories persist between runs, so only the mutated file and the test
binaries are rebuilt. At most --jobs cores (6) per copy, under nice; --parallel K shares the
mutants among K copies (the copy's path, then path-2 ... path-K), each with its own builds.
"""

import argparse
import fnmatch
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SUITES = ("korva_driver_tests", "korva_reliability_tests")


def load_mutants():
    found = importlib.util.spec_from_file_location("mutants", os.path.join(HERE, "mutants.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.MUTANTS


def run(args, cwd=None, env=None, timeout=None, quiet=True):
    """Runs a command under nice; returns (exit code, output). A time-out is exit code 124."""
    try:
        done = subprocess.run(["nice", "-n", "10"] + args, cwd=cwd, env=env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              errors="replace")
        if not quiet:
            sys.stdout.write(done.stdout)
        return done.returncode, done.stdout
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout or ""
        return 124, out if isinstance(out, str) else out.decode(errors="replace")


class Copy:
    """The worktree the mutants are applied in, with a plain and a ThreadSanitizer build."""

    def __init__(self, path, commit, jobs, timeout):
        self.path = path
        self.jobs = jobs
        self.timeout = timeout
        self.builds = {"plain": os.path.join(path, "build-mutate"),
                       "asan": os.path.join(path, "build-mutate-asan"),
                       "tsan": os.path.join(path, "build-mutate-tsan")}
        self.regex = {}
        self.only = None
        self.exclude = None
        if not os.path.isdir(path):
            code, out = run(["git", "-C", REPO, "worktree", "add", "--detach", path, commit])
            if code != 0:
                sys.exit("mutate: cannot make the worktree %s:\n%s" % (path, out))
        self.clean()
        code, out = run(["git", "-C", path, "checkout", "-q", "--detach", commit])
        if code != 0:
            sys.exit("mutate: cannot check out %s in %s:\n%s" % (commit, path, out))
        self.commit = run(["git", "-C", path, "rev-parse", "--short", "HEAD"])[1].strip()

    def overlay(self, files):
        """Copies files of the working tree (REPO) into the copy, remembering what they were."""
        self.overlays = []
        for name in files:
            relative = os.path.relpath(os.path.abspath(name), REPO)
            target = os.path.join(self.path, relative)
            tracked = run(["git", "-C", self.path, "ls-files", "--error-unmatch", relative])[0] == 0
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(REPO, relative), target)
            self.overlays.append((relative, tracked))

    def take_overlays_out(self):
        for relative, tracked in self.overlays:
            if tracked:
                run(["git", "-C", self.path, "checkout", "-q", "--", relative])
            else:
                os.remove(os.path.join(self.path, relative))
        self.overlays = []

    def clean(self):
        # Only the copy: a mutant left behind by an interrupted run is put back.
        run(["git", "-C", self.path, "checkout", "-q", "--", "driver"])

    def configure(self, kind):
        build = self.builds[kind]
        if os.path.exists(os.path.join(build, "build.ninja")):
            return
        # As CI builds them.
        options = {"plain": ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   "asan": ["-DCMAKE_BUILD_TYPE=Debug", "-DKORVA_SANITIZE=address"],
                   "tsan": ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKORVA_SANITIZE=thread"]}[kind]
        code, out = run(["cmake", "-S", self.path, "-B", build, "-G", "Ninja"] + options)
        if code != 0:
            sys.exit("mutate: cmake failed for %s:\n%s" % (build, out))

    def build(self, kind):
        """Builds the suites; (ok, output)."""
        self.configure(kind)
        build = self.builds[kind]
        code, out = run(["cmake", "--build", build, "--target", "help"])
        if code != 0:
            return False, out
        targets = [t for t in SUITES if re.search(r"^%s:" % t, out, re.M)]
        code, out = run(["cmake", "--build", build, "-j%d" % self.jobs, "--target"] + targets)
        return code == 0, out

    def suite_regex(self, kind):
        """A ctest regex (CMake's syntax) of every test of the suites, free and deterministic."""
        if self.only:
            return self.only
        if kind in self.regex:
            return self.regex[kind]
        code, out = run(["ctest", "--test-dir", self.builds[kind], "--show-only=json-v1"])
        import json
        tests = json.loads(out)["tests"]
        ours, theirs = set(), set()
        for test in tests:
            name = test["name"]
            # The seeded.* entries rerun whole binaries under more schedules; a mutant gets a
            # seeded search of its own instead.
            if name.startswith("deterministic.") or name.startswith("seeded."):
                continue
            binary = os.path.basename(test.get("command", [""])[0])
            suite = name.split(".")[0]
            (ours if binary in SUITES else theirs).add(suite)
        if ours & theirs:
            sys.exit("mutate: suites named alike in other binaries: %s" % sorted(ours & theirs))
        regex = r"^(deterministic\.)?(%s)\." % "|".join(re.escape(s) for s in sorted(ours))
        self.regex[kind] = regex
        return regex

    def ctest(self, kind, regex, env_extra=None, stop=True, exclude=None):
        """Runs the tests matching regex; returns the first failing test's name, or None."""
        env = dict(os.environ)
        env.update(env_extra or {})
        env["TSAN_OPTIONS"] = "halt_on_error=1:second_deadlock_stack=1"
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1"
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
        with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as junit:
            report = junit.name
        args = ["ctest", "--test-dir", self.builds[kind], "-j%d" % self.jobs, "--timeout",
                str(self.timeout), "-R", regex, "--output-junit", report]
        exclude = "|".join(e for e in (exclude, self.exclude) if e)
        if exclude:
            args += ["-E", exclude]
        if stop:
            args.append("--stop-on-failure")
        # The whole run is bounded too: a mutant that hangs many tests costs at most this.
        code, out = run(args, env=env, timeout=1800)
        failed = None
        try:
            root = ElementTree.parse(report).getroot()
            for case in root.iter("testcase"):
                if case.get("status") in ("fail", "failed") or case.find("failure") is not None:
                    failed = case.get("name").split("  #")[0]
                    break
        except (ElementTree.ParseError, FileNotFoundError):
            pass
        os.unlink(report)
        if failed is None and code != 0:
            match = re.search(r"^\s*\d+ - (\S+)", out.split("tests FAILED:")[-1], re.M)
            failed = match.group(1) if match else "(ctest exit %d)" % code
            if "No tests were found" in out:
                failed = None
        return failed


def apply(copy, mutant):
    """Applies the mutant's edits; returns the original text of the file, or None if stale."""
    path = os.path.join(copy.path, mutant["file"])
    with open(path) as source:
        original = source.read()
    text = original
    edits = [(mutant["find"], mutant["replace"])]
    if "also" in mutant:
        edits.append((mutant["also"]["find"], mutant["also"]["replace"]))
    for find, replace in edits:
        if text.count(find) != 1:
            return None
        text = text.replace(find, replace)
    with open(path, "w") as target:
        target.write(text)
    return original


def revert(copy, mutant, original):
    with open(os.path.join(copy.path, mutant["file"]), "w") as target:
        target.write(original)


def check(copy, mutant, seeds, tsan_all):
    """Runs one mutant through the stages until one catches it; (verdict, by whom).

    1. the suites, free-running and under the deterministic schedule (plain build);
    2. concurrency mutants: a seeded search of the tests that reach the window, in the
       AddressSanitizer build (the verifier's stops and memory errors both count);
    3. the suites under AddressSanitizer + UndefinedBehaviorSanitizer;
    4. concurrency mutants (every survivor with --tsan): the suites under ThreadSanitizer.
    """
    ok, out = copy.build("plain")
    if not ok:
        return "error", "does not build: " + " ".join(out.splitlines()[-3:])[:200]
    failed = copy.ctest("plain", copy.suite_regex("plain"))
    if failed:
        return "caught", failed
    race = mutant["kind"] == "race"
    ok, out = copy.build("asan")
    if not ok:
        return "error", "does not build under AddressSanitizer"
    if race and seeds > 0:
        # Free-running names only: KORVA_SCHEDULE puts them under the seed, while the
        # deterministic-prefixed ones carry their own. Sweeps inside a test search their own
        # seeds (KORVA_SEEDS) besides.
        search = mutant.get("search", copy.suite_regex("asan"))
        for seed in range(2, seeds + 2):
            schedule = "random:seed=%d" % seed
            failed = copy.ctest("asan", search, {"KORVA_SCHEDULE": schedule},
                                exclude=r"^deterministic\.")
            if failed:
                return "caught", "%s [AddressSanitizer, KORVA_SCHEDULE=%s]" % (failed, schedule)
    failed = copy.ctest("asan", copy.suite_regex("asan"))
    if failed:
        return "caught", failed + " [AddressSanitizer]"
    if race or tsan_all:
        ok, out = copy.build("tsan")
        if not ok:
            return "error", "does not build under ThreadSanitizer"
        failed = copy.ctest("tsan", copy.suite_regex("tsan"))
        if failed:
            return "caught", failed + " [ThreadSanitizer]"
    return "survived", mutant.get("equivalent", "")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="mutant names or shell patterns (default: all)")
    parser.add_argument("--list", action="store_true", help="print the table and stop")
    parser.add_argument("--check", action="store_true",
                        help="only check that every snippet still occurs exactly once in this "
                        "tree's driver/ (no copy, no build); exit 1 naming the stale ones")
    parser.add_argument("--commit", default="main", help="the commit to mutate (default main)")
    parser.add_argument("--copy", default=os.path.join(os.path.dirname(REPO), "wt-mutate"),
                        help="the worktree to work in (made when missing)")
    parser.add_argument("--jobs", type=int, default=6, help="cores each copy uses (default 6)")
    parser.add_argument("--parallel", type=int, default=1, metavar="K",
                        help="copies working at once, each on its own mutants (default 1)")
    parser.add_argument("--timeout", type=int, default=90,
                        help="bound per test, seconds, for tests without a TIMEOUT property of "
                        "their own (the suites set 300, which CTest keeps)")
    parser.add_argument("--seeds", type=int, default=4,
                        help="seeded schedules searched for each concurrency mutant")
    parser.add_argument("--tsan", action="store_true",
                        help="also run the ThreadSanitizer build for every survivor")
    parser.add_argument("--overlay", action="append", default=[], metavar="FILE",
                        help="(repeatable) copy this file of the working tree into the copy first (tests "
                        "not yet committed); they are taken out again at the end")
    parser.add_argument("--tests", metavar="REGEX",
                        help="run only the tests matching this ctest regex (to show which "
                        "test catches a mutant)")
    parser.add_argument("--exclude", metavar="REGEX",
                        help="leave out the tests matching this ctest regex (a test known to "
                        "fail by itself)")
    parser.add_argument("--no-baseline", action="store_true",
                        help="skip the run of the unmutated copy")
    options = parser.parse_args()

    mutants = load_mutants()
    if options.names:
        mutants = [m for m in mutants
                   if any(fnmatch.fnmatch(m["name"], pattern) for pattern in options.names)]
        if not mutants:
            sys.exit("mutate: no mutant matches %s" % " ".join(options.names))
    if options.check:
        stale = []
        for m in mutants:
            with open(os.path.join(REPO, m["file"])) as source:
                text = source.read()
            finds = [m["find"]] + ([m["also"]["find"]] if "also" in m else [])
            if any(text.count(find) != 1 for find in finds):
                stale.append(m["name"])
        for name in stale:
            print("mutate: stale (its snippet no longer occurs exactly once): %s" % name)
        print("mutate: %d of %d mutants apply" % (len(mutants) - len(stale), len(mutants)))
        return 1 if stale else 0
    if options.list:
        for m in mutants:
            print("%-40s %-5s %-26s %s" % (m["name"], m["kind"], m["file"], m["fear"]))
        return 0

    # A stop (SIGTERM) unwinds like an interrupt, so the mutated files are put back.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("mutate: stopped"))
    started = time.time()
    copies = []
    try:
        for index in range(max(1, options.parallel)):
            path = options.copy if index == 0 else "%s-%d" % (options.copy, index + 1)
            copy = Copy(path, options.commit, options.jobs, options.timeout)
            copies.append(copy)
            copy.overlay(options.overlay)
            copy.only = options.tests
            copy.exclude = options.exclude
        return measure(copies, mutants, options, started)
    finally:
        # Leave the copies as checked out, for the next (incremental) run; a stop may have
        # left a mutant applied.
        for copy in copies:
            copy.clean()
            copy.take_overlays_out()


def in_threads(work, items):
    """Runs work(item) for each item on a thread of its own; re-raises the first failure."""
    failures = []

    def body(item):
        try:
            work(item)
        except BaseException as failure:  # noqa: B036, a sys.exit in a worker included
            failures.append(failure)

    # Daemons: a stop ends the run without waiting for them; the copies are put back after.
    threads = [threading.Thread(target=body, args=(item,), daemon=True) for item in items]
    for thread in threads:
        thread.start()
    for thread in threads:
        while thread.is_alive():
            thread.join(1)
    if failures:
        raise failures[0]


def measure(copies, mutants, options, started):
    print("mutate: %d mutant(s) of %s in %s" % (len(mutants), copies[0].commit,
                                                ", ".join(c.path for c in copies)), flush=True)
    kinds = ["plain", "asan"]
    if options.tsan or any(m["kind"] == "race" for m in mutants):
        kinds.append("tsan")

    def prepare(copy):
        for kind in kinds:
            ok, out = copy.build(kind)
            if not ok:
                sys.exit("mutate: the unmutated copy %s does not build (%s):\n%s"
                         % (copy.path, kind, "\n".join(out.splitlines()[-20:])))
            # Every build a mutant may meet must pass unmutated, or its failures would mean
            # nothing. The copies build the same commit, so the first one's run speaks for all.
            if copy is copies[0] and not options.no_baseline:
                failed = copy.ctest(kind, copy.suite_regex(kind))
                if failed:
                    sys.exit("mutate: the unmutated copy fails in the %s build (%s): nothing "
                             "to measure" % (kind, failed))
                print("mutate: the unmutated suites pass in the %s build (%.0f s)"
                      % (kind, time.time() - started), flush=True)

    in_threads(prepare, copies)

    rows = [None] * len(mutants)
    pending = list(enumerate(mutants))
    lock = threading.Lock()

    def work(copy):
        while True:
            with lock:
                if not pending:
                    return
                index, mutant = pending.pop(0)
            began = time.time()
            original = apply(copy, mutant)
            if original is None:
                verdict, by = ("stale", "the snippet no longer occurs exactly once in "
                               + mutant["file"])
            else:
                try:
                    verdict, by = check(copy, mutant, options.seeds, options.tsan)
                finally:
                    revert(copy, mutant, original)
            with lock:
                rows[index] = (mutant["name"], verdict, by)
                print("  %-40s %-8s %s (%.0f s)" % (mutant["name"], verdict, by,
                                                   time.time() - began), flush=True)

    in_threads(work, copies)
    for copy in copies:
        copy.build("plain")
    caught = sum(1 for r in rows if r[1] == "caught")
    explained = sum(1 for r in rows if r[1] == "survived" and r[2])
    print()
    print("| mutant | result | caught by / why it cannot change behaviour |")
    print("| --- | --- | --- |")
    for name, verdict, by in rows:
        print("| %s | %s | %s |" % (name, verdict, by))
    print()
    print("mutate: %d of %d caught, %d survivors explained as equivalent, %d unexplained; "
          "%.0f s" % (caught, len(rows), explained,
                      sum(1 for r in rows if r[1] != "caught") - explained,
                      time.time() - started))
    return 0 if all(r[1] == "caught" or r[2] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
