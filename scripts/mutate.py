#!/usr/bin/env python3
"""Mutation testing of the driver's own sources: `make mutate`.

Each mutant in scripts/mutants.txt replaces one exact piece of text in one source file. The
runner copies the repository into worker folders of its own under $TMPDIR, configures and builds
the image and the host build once per worker, checks that the unmutated suite passes there, and
then, per mutant: patch the copy, rebuild incrementally, run the host unit tests, then the board
tests on the sanitized board, then the optimised board's tests (the exhaustive sweep and the
random boards), and put the file back. Each mutant gets one verdict:

  killed by host tests / killed by board tests / killed by optimised board tests
  killed by the budget only   the one failing check is the default boot's instruction budget:
                              with that check left out, every other test passes
  does not compile            neither killed nor survived: the list needs fixing
  survived                    every test passes

Survivors are printed with their diff. A mutant marked equivalent that the tests kill is a wrong
claim: it is printed with the test that killed it and fails the run. The run ends with
"killed K of M mutants", M leaving out the mutants marked equivalent and those that do not
compile.

Exit status: 0 when every counted mutant is killed and every equivalence claim holds; 1 when a
mutant survives or a mutant marked equivalent is killed; 2 when the mutant list is broken (a bad
block, or a mutant that does not compile) or the unmutated suite fails in a worker copy.
"""

import argparse
import difflib
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MUTANT_LIST = os.path.join(REPO, "scripts", "mutants.txt")
DRIVER_DIRS = ("core/", "publication/", "serial/", "platform/")
KEYS = ("id", "file", "original", "replacement", "equivalent")

# Board tests that do not depend on what the driver does: the board's checks of its own faulty
# images and of bad command lines, the loader's relocation tests on a test image, and the check
# of the board's include order. The image tests (reproducible build, signing) check the build,
# not the behaviour.
BOARD_EXCLUDE = "|".join([
    r"^board\.Images/CatchesMisbehaviour\.",
    r"^board\.BoardCommandLine\.Rejects",
    r"^board\.ImageConformance\.(UnknownRelocationTypeIsAnError|RelocationsAreApplied)$",
    r"^board\.layers",
])

BOARD_TESTS = r"^board\."
# The optimised board's tests: the exhaustive sweep and the random boards. They run only for a
# mutant the sanitized board tests did not kill, so a kill costs no sweep.
RELEASE_TESTS = r"^board-release\."

# The default boot's instruction budget, checked in one test beside the file size and the stack.
BUDGET_TEST = "board.DriverOnBoard.Budgets"
BUDGET_TEST_PATTERN = r"^board\.DriverOnBoard\.Budgets$"
# gtest's line for a failed EXPECT_LE on the entry's instruction count.
BUDGET_LINE = re.compile(r"Expected: \(R\.Runs\[0\]\.Instructions\) <= ")

SURVIVED = "survived"
DOES_NOT_COMPILE = "does not compile"
BUDGET_ONLY = "killed by the budget only"

# ctest's line for a failed test: "12/80 Test #34: board.Name/(8, 8) ......***Failed  0.1 sec".
CTEST_FAILED = re.compile(r"Test +#\d+: (.+?) \.*\*\*\*(Failed|Timeout|Exception)")

HOST_TIMEOUT = 300   # seconds for the whole host unit test binary
BOARD_TIMEOUT = 120  # seconds per board test
BUILD_TIMEOUT = 600   # seconds for the incremental build of one mutant
SETUP_TIMEOUT = 3600  # seconds for each step of a worker's first, full build (a shared machine)


class ListError(Exception):
    pass


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in "n\\":
            out.append("\n" if text[i + 1] == "n" else "\\")
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def parse_mutants(path):
    """Reads the list: blocks of `key: value` lines separated by blank lines."""
    mutants, block, errors = [], None, []
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().split("\n")
    for number, line in enumerate(lines + [""], 1):
        if line.startswith("#"):
            continue
        if line.strip() == "":
            if block is not None:
                mutants.append(block)
                block = None
            continue
        key, colon, value = line.partition(":")
        if not colon or key not in KEYS:
            errors.append(f"{path}:{number}: not a 'key: value' line with a known key")
            continue
        if value.startswith(" "):
            value = value[1:]
        if key == "id":
            if block is not None:
                mutants.append(block)
            block = {"line": number}
        elif block is None:
            errors.append(f"{path}:{number}: '{key}' before any 'id'")
            continue
        if key in block:
            errors.append(f"{path}:{number}: '{key}' given twice")
        block[key] = unescape(value) if key in ("original", "replacement") else value.strip()
    return mutants, errors


def validate(mutants, errors, root):
    seen = set()
    for mutant in mutants:
        where = f"mutant {mutant.get('id', '?')} (line {mutant['line']})"
        for key in ("id", "file", "original", "replacement"):
            if key not in mutant:
                errors.append(f"{where}: no '{key}'")
        if "id" not in mutant or "file" not in mutant or "original" not in mutant:
            continue
        if mutant["id"] in seen:
            errors.append(f"{where}: id used twice")
        seen.add(mutant["id"])
        if not mutant["file"].startswith(DRIVER_DIRS):
            errors.append(f"{where}: {mutant['file']} is not one of the driver's sources")
            continue
        path = os.path.join(root, mutant["file"])
        if not os.path.isfile(path):
            errors.append(f"{where}: no file {mutant['file']}")
            continue
        if not mutant["original"]:
            errors.append(f"{where}: empty original text")
            continue
        with open(path, encoding="utf-8") as handle:
            count = handle.read().count(mutant["original"])
        if count != 1:
            errors.append(f"{where}: original text occurs {count} times in {mutant['file']}, "
                          f"not once: {mutant['original']!r}")
        if mutant["original"] == mutant.get("replacement"):
            errors.append(f"{where}: the replacement is the original")
    if errors:
        raise ListError("\n".join(errors))


def source_files(root):
    """The files of the repository as a developer has them: tracked and untracked, not ignored."""
    try:
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True).stdout.decode().split("\0")
        return [name for name in listed if name and os.path.isfile(os.path.join(root, name))]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not (folder == root and d in ("build", ".git"))]
            names += [os.path.relpath(os.path.join(folder, f), root) for f in files]
        return names


def diff_of(mutant, text):
    mutated = text.replace(mutant["original"], mutant["replacement"], 1)
    return "".join(difflib.unified_diff(
        text.splitlines(True), mutated.splitlines(True),
        "a/" + mutant["file"], "b/" + mutant["file"], n=2))


class Worker:
    def __init__(self, index, base, files, build_jobs):
        self.index = index
        self.root = os.path.join(base, f"w{index}", "src")
        self.tmp = os.path.join(base, f"w{index}", "tmp")
        self.image_dir = os.path.join(self.root, "build", "image")
        self.host_dir = os.path.join(self.root, "build", "host")
        self.jobs = str(build_jobs)
        os.makedirs(self.tmp)
        for name in files:
            target = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(REPO, name), target)
        # Tests put their files under TempDir(): every worker gets a folder of its own.
        self.env = dict(os.environ, TMPDIR=self.tmp, TEST_TMPDIR=self.tmp + "/")

    def run(self, argv, timeout, cwd=None):
        try:
            done = subprocess.run(argv, cwd=cwd or self.root, env=self.env, timeout=timeout,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            return done.returncode == 0, done.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired as expired:
            output = (expired.stdout or b"").decode(errors="replace")
            return False, output + f"\n(timed out after {timeout} s)"

    def setup(self):
        image = os.path.join(self.image_dir, "SataAhciDxe.efi")
        steps = [
            ["cmake", "-S", ".", "-B", self.image_dir,
             "-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-uefi.cmake", "-DCMAKE_BUILD_TYPE=Release"],
            ["cmake", "--build", self.image_dir, "-j", self.jobs],
            ["cmake", "-S", ".", "-B", self.host_dir, "-DCMAKE_BUILD_TYPE=Debug",
             "-DDRIVER_IMAGE=" + image],
            ["cmake", "--build", self.host_dir, "-j", self.jobs],
        ]
        for argv in steps:
            ok, output = self.run(argv, SETUP_TIMEOUT)
            if not ok:
                return False, output
        return True, ""

    def build_host(self):
        return self.run(["cmake", "--build", self.host_dir, "--target", "host_tests",
                         "-j", self.jobs], BUILD_TIMEOUT)

    def build_image(self):
        return self.run(["cmake", "--build", self.image_dir, "--target", "driver_image",
                         "-j", self.jobs], BUILD_TIMEOUT)

    def host_tests(self):
        binary = os.path.join(self.host_dir, "tests", "host", "host_tests")
        return self.run([binary, "--gtest_fail_fast"], HOST_TIMEOUT)

    def ctest(self, include, exclude):
        argv = ["ctest", "-j", self.jobs, "--stop-on-failure", "--output-on-failure",
                "--timeout", str(BOARD_TIMEOUT), "-R", include]
        if exclude:
            argv += ["-E", exclude]
        return self.run(argv, None, cwd=self.host_dir)

    def board_tests(self, exclude=BOARD_EXCLUDE):
        return self.ctest(BOARD_TESTS, exclude)

    def release_tests(self):
        return self.ctest(RELEASE_TESTS, "")

    def budget_only(self, output):
        """True when the one failing board check is the instruction budget: the board tests
        fail on it, and pass with it left out, the optimised ones included."""
        if first_failure(output) != BUDGET_TEST or not BUDGET_LINE.search(output):
            return False
        ok, _ = self.board_tests(BOARD_EXCLUDE + "|" + BUDGET_TEST_PATTERN)
        return ok and self.release_tests()[0]

    def verdict(self):
        """What the current sources do to the suite: (verdict, output)."""
        ok, output = self.build_host()
        if not ok:
            return DOES_NOT_COMPILE, output
        ok, output = self.host_tests()
        if not ok:
            return "killed by host tests", output
        ok, output = self.build_image()
        if not ok:
            return DOES_NOT_COMPILE, output
        ok, output = self.board_tests()
        if not ok:
            if self.budget_only(output):
                return BUDGET_ONLY, output
            return "killed by board tests", output
        ok, output = self.release_tests()
        if not ok:
            return "killed by optimised board tests", output
        return SURVIVED, ""

    def try_mutant(self, mutant):
        path = os.path.join(self.root, mutant["file"])
        with open(path, encoding="utf-8") as handle:
            original = handle.read()
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(original.replace(mutant["original"], mutant["replacement"], 1))
        try:
            return self.verdict()
        finally:
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(original)


def first_failure(output):
    """The name of the first failing test in gtest or ctest output, or ''."""
    running = ""
    for line in output.splitlines():
        if line.startswith("[ RUN      ] "):
            running = "host." + line[13:].strip()
        if line.startswith("[  FAILED  ] ") and " test" not in line[13:].split("(")[0]:
            return "host." + line[13:].split(" ")[0].rstrip(",")
        failed = CTEST_FAILED.search(line)
        if failed:
            return failed.group(1)
    # A sanitizer report ends the process before gtest can name the test.
    return running + " (aborted)" if running else ""


def failing_lines(output, limit=12):
    """The part of a failure worth printing: error and failure lines first."""
    keys = ("error", "Failure", "FAILED", "Failed", "ERROR", "timed out", "runtime error")
    lines = [line for line in output.splitlines() if any(k in line for k in keys)]
    return "\n".join((lines or output.splitlines())[-limit:])


def main():
    cpus = os.cpu_count() or 2
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=max(1, cpus // 2),
                        help="worker copies run in parallel (default: half the CPUs)")
    parser.add_argument("--build-jobs", type=int, default=2,
                        help="make and ctest jobs inside each worker (default 2)")
    parser.add_argument("--only", default="", help="comma-separated mutant ids to run")
    parser.add_argument("--list", action="store_true", help="check the list and stop")
    parser.add_argument("--keep", action="store_true", help="keep the worker copies")
    args = parser.parse_args()

    started = time.monotonic()
    try:
        mutants, errors = parse_mutants(MUTANT_LIST)
        validate(mutants, errors, REPO)
        if args.only:
            wanted = set(args.only.split(","))
            unknown = wanted - {m["id"] for m in mutants}
            if unknown:
                raise ListError("unknown mutant ids: " + ", ".join(sorted(unknown)))
            mutants = [m for m in mutants if m["id"] in wanted]
    except ListError as error:
        print(f"mutate: the mutant list is broken:\n{error}", file=sys.stderr)
        return 2
    counted = [m for m in mutants if "equivalent" not in m]
    print(f"mutate: {len(mutants)} mutants ({len(mutants) - len(counted)} marked equivalent)")
    if args.list:
        return 0

    workers_wanted = max(1, min(args.workers, len(mutants)))
    base = tempfile.mkdtemp(prefix="mutate.", dir=os.environ.get("TMPDIR"))
    try:
        return run_all(mutants, counted, workers_wanted, args, base, started)
    finally:
        if args.keep:
            print(f"mutate: worker copies kept in {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)


def run_all(mutants, counted, worker_count, args, base, started):
    files = source_files(REPO)
    print(f"mutate: {worker_count} workers, {args.build_jobs} jobs each, in {base}")
    workers = [Worker(i, base, files, args.build_jobs) for i in range(worker_count)]

    problems = []

    def prepare(worker):
        ok, output = worker.setup()
        if not ok:
            problems.append(f"worker {worker.index}: build failed\n{failing_lines(output)}")
            return
        verdict, output = worker.verdict()
        if verdict != SURVIVED:
            problems.append(f"worker {worker.index}: the unmutated suite fails ({verdict})\n"
                            f"{failing_lines(output)}")

    threads = [threading.Thread(target=prepare, args=(w,)) for w in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if problems:
        print("mutate: " + "\n".join(problems), file=sys.stderr)
        return 2
    print(f"mutate: workers built and the unmutated suite passes "
          f"({time.monotonic() - started:.0f} s)")

    todo = queue.Queue()
    for mutant in mutants:
        todo.put(mutant)
    results = {}
    lock = threading.Lock()

    def work(worker):
        while True:
            try:
                mutant = todo.get_nowait()
            except queue.Empty:
                return
            began = time.monotonic()
            verdict, output = worker.try_mutant(mutant)
            with lock:
                results[mutant["id"]] = (verdict, output)
                mark = " (marked equivalent)" if "equivalent" in mutant else ""
                by = first_failure(output) if verdict.startswith("killed") else ""
                by = "" if verdict == BUDGET_ONLY else by
                by = f" [{by}]" if by else ""
                print(f"  [{len(results):3}/{len(mutants)}] {mutant['id']}: {verdict}{by}{mark} "
                      f"({time.monotonic() - began:.1f} s)", flush=True)

    threads = [threading.Thread(target=work, args=(w,)) for w in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    return report(mutants, counted, results, started)


def report(mutants, counted, results, started):
    texts = {}

    def text_of(mutant):
        if mutant["file"] not in texts:
            with open(os.path.join(REPO, mutant["file"]), encoding="utf-8") as handle:
                texts[mutant["file"]] = handle.read()
        return texts[mutant["file"]]

    def verdict_of(mutant):
        return results[mutant["id"]][0]

    broken = [m for m in mutants if verdict_of(m) == DOES_NOT_COMPILE]
    scored = [m for m in counted if verdict_of(m) != DOES_NOT_COMPILE]
    survivors = [m for m in scored if verdict_of(m) == SURVIVED]
    budget_only = [m for m in scored if verdict_of(m) == BUDGET_ONLY]
    wrong_claims = [m for m in mutants if "equivalent" in m
                    and verdict_of(m) not in (SURVIVED, DOES_NOT_COMPILE)]

    for mutant in broken:
        print(f"\nDOES NOT COMPILE {mutant['id']} (neither killed nor survived; fix the list):")
        print(failing_lines(results[mutant["id"]][1]))
    for mutant in wrong_claims:
        verdict, output = results[mutant["id"]]
        by = first_failure(output)
        print(f"\nWRONG CLAIM {mutant['id']} is marked equivalent ({mutant['equivalent']}) but "
              f"was {verdict}{' (' + by + ')' if by else ''}:")
        print(failing_lines(output))
    for mutant in budget_only:
        print(f"\nKILLED BY THE BUDGET ONLY {mutant['id']}: every other test passes")
    for mutant in survivors:
        print(f"\nSURVIVED {mutant['id']}:")
        print(diff_of(mutant, text_of(mutant)), end="")

    killed = len(scored) - len(survivors)
    elapsed = time.monotonic() - started
    print(f"\nmutate: {elapsed:.0f} s; {len(broken)} did not compile (not scored); "
          f"{len(mutants) - len(counted)} marked equivalent and left out of the score, "
          f"{len(wrong_claims)} of them killed")
    print(f"killed {killed} of {len(scored)} mutants ({len(budget_only)} by the budget only), "
          f"{len(survivors)} survived")
    if broken:
        return 2
    return 1 if survivors or wrong_claims else 0

if __name__ == "__main__":
    sys.exit(main())
