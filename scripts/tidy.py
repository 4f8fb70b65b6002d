#!/usr/bin/env python3
"""clang-tidy over the project's translation units, in parallel, printing only its findings
(each once, however many units include the header it is in) and a one-line summary.

usage: tidy.py BUILD-DIR JOBS FILE...

BUILD-DIR holds the compile_commands.json clang-tidy reads; a FILE it does not list (a source of
the cross-built image) is counted as skipped. A unit's result is kept in BUILD-DIR/lint-cache
under a hash of what decides it: clang-tidy's version, every .clang-tidy, the compile command and
the preprocessed unit. So a run after a change checks only the units the change reaches.
Exit 1 when there are findings or clang-tidy failed.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

NOISE = re.compile(r"^(\d+ warnings? (and \d+ errors? )?generated\.|\d+ warnings? treated as errors?"
                   r"|Error while processing .*\.|Suppressed \d+ warnings? .*"
                   r"|Use -header-filter=.* to display errors from all non-system headers\..*"
                   r"|Use -system-headers to display errors from system headers as well\.)$")
DIAGNOSTIC = re.compile(r"^\S.*:\d+:\d+: (warning|error): ")


def preprocessed(entry):
    """The unit as the compiler sees it, or its compile command when it cannot be preprocessed."""
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    command, skip = [], False
    for argument in arguments:
        if skip:
            skip = False
        elif argument == "-o":
            skip = True
        elif argument != "-c":
            command.append(argument)
    result = subprocess.run(command + ["-E", "-C", "-o", "-"], cwd=entry["directory"],
                            capture_output=True, check=False)
    return result.stdout if result.returncode == 0 else b""


def check(build_dir, cache_dir, salt, entry):
    """(output, status, from cache) of clang-tidy on one unit, noise lines removed."""
    source = preprocessed(entry)
    digest = hashlib.sha256(salt + json.dumps(entry, sort_keys=True).encode() + source)
    cached = os.path.join(cache_dir, digest.hexdigest())
    if source and os.path.exists(cached):
        with open(cached, encoding="utf-8") as file:
            status, _, output = file.read().partition("\n")
        return output, int(status), True
    result = subprocess.run(["clang-tidy", "-p", build_dir, "--quiet", entry["file"]],
                            capture_output=True, text=True, check=False)
    lines = (result.stdout + result.stderr).splitlines()
    output = "".join(line + "\n" for line in lines if not NOISE.match(line))
    if source:
        temporary = f"{cached}.{os.getpid()}"
        with open(temporary, "w", encoding="utf-8") as file:
            file.write(f"{result.returncode}\n{output}")
        os.replace(temporary, cached)
    return output, result.returncode, False


def blocks(output):
    """The output cut into diagnostics, each with the source lines and notes that follow it."""
    current = []
    for line in output.splitlines(keepends=True):
        if DIAGNOSTIC.match(line) and current:
            yield "".join(current)
            current = []
        current.append(line)
    if current:
        yield "".join(current)


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: tidy.py BUILD-DIR JOBS FILE...")
    build_dir, jobs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as file:
        database = {os.path.realpath(e["file"]): e for e in json.load(file)}
    units = [database[p] for p in map(os.path.realpath, sys.argv[3:]) if p in database]
    skipped = len(sys.argv) - 3 - len(units)
    cache_dir = os.path.join(build_dir, "lint-cache")
    os.makedirs(cache_dir, exist_ok=True)
    configs = subprocess.run(["git", "ls-files", "-z", ".clang-tidy", "**/.clang-tidy"],
                             capture_output=True, check=True).stdout.split(b"\0")
    salt = subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout
    for config in filter(None, configs):
        with open(config, "rb") as file:
            salt += file.read()

    # The largest units take longest; starting them first keeps the run short on few cores.
    units.sort(key=lambda e: os.path.getsize(e["file"]), reverse=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        results = list(pool.map(lambda e: check(build_dir, cache_dir, salt, e), units))

    seen, findings, failures = set(), 0, 0
    for (output, status, _), entry in zip(results, units):
        diagnostics = [b for b in blocks(output) if DIAGNOSTIC.match(b)]
        for block in diagnostics:
            header = block.splitlines()[0]
            if header not in seen:
                seen.add(header)
                findings += 1
                sys.stdout.write(block)
        if status != 0 and not diagnostics:
            failures += 1
            sys.stdout.write(f"{entry['file']}: clang-tidy failed (exit {status}):\n{output}")
    cached = sum(1 for _, _, hit in results if hit)
    print(f"clang-tidy: {len(units)} files ({cached} unchanged since the last run), "
          f"{findings} finding{'' if findings == 1 else 's'}" + (f", {failures} failed" if failures else "")
          + (f"; {skipped} not in the host build, not checked" if skipped else ""))
    return 1 if findings or failures else 0


if __name__ == "__main__":
    sys.exit(main())
