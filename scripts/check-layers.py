#!/usr/bin/env python3
"""Holds the board's includes to its layers.

Usage: check-layers.py BOARD_DIR LAYER...   (the layer folders, lowest first)

Every source file lies in a layer folder, BOARD_DIR/<layer>/ or a sub-folder of it, and may
include "board/<other>/..." only when <other> is its own layer or one listed before it; the
folder's CMakeLists.txt links (board_library DEPENDS) only folders listed before it. Each break
is one line, "board/<path>:<line>: ...", and the exit status is 1; a tree that keeps the order
prints one summary line and exits 0.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"board/([^"]*)"')
LIBRARY = re.compile(r"board_library\(\s*(\w+)([^)]*)\)")


def check_links(board_dir, rank):
    """Every board_library(<folder> ... DEPENDS <lower>...) in the folders' CMakeLists.txt."""
    problems = []
    for layer in rank:
        lists = board_dir / layer / "CMakeLists.txt"
        if not lists.is_file():
            continue
        text = re.sub(r"#.*", "", lists.read_text(encoding="utf-8", errors="replace"))
        for match in LIBRARY.finditer(text):
            words = match.group(2).split()
            depends = words[words.index("DEPENDS") + 1:] if "DEPENDS" in words else []
            shown = f"board/{layer}/CMakeLists.txt"
            if match.group(1) != layer:
                problems.append(f"{shown}: defines board_{match.group(1)}, not board_{layer}")
            for other in depends:
                if rank.get(other, len(rank)) >= rank[layer]:
                    problems.append(f"{shown}: board_{layer} links board_{other}, "
                                    "which is not below it")
    return problems


def check(board_dir, layers):
    rank = {name: index for index, name in enumerate(layers)}
    problems, files, includes = [], 0, 0
    for path in sorted(board_dir.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        files += 1
        relative = path.relative_to(board_dir)
        shown = f"board/{relative.as_posix()}"
        own = relative.parts[0] if len(relative.parts) > 1 else None
        if own not in rank:
            problems.append(f"{shown}: in no layer folder ({', '.join(layers)})")
            continue
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            includes += 1
            target = match.group(1)
            parts = target.split("/")
            other = parts[0] if len(parts) > 1 else None
            if other not in rank:
                problems.append(f'{shown}:{number}: includes "board/{target}", which is in no layer')
            elif rank[other] > rank[own]:
                problems.append(f'{shown}:{number}: includes "board/{target}": {other} is above {own}')
    return problems + check_links(board_dir, rank), files, includes


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: check-layers.py BOARD_DIR LAYER...")
    board_dir = pathlib.Path(sys.argv[1])
    if not board_dir.is_dir():
        sys.exit(f"check-layers.py: {board_dir} is not a folder")
    problems, files, includes = check(board_dir, sys.argv[2:])
    for problem in problems:
        print(problem)
    if problems:
        print(f"board layers: {len(problems)} against the order {' < '.join(sys.argv[2:])}")
        return 1
    print(f"board layers: {files} files, {includes} includes, every one downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
