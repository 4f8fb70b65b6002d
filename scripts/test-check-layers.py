#!/usr/bin/env python3
"""check-layers.py on small trees of layers low < mid < high, each in a folder of its own.

Rule: a file in board/<layer>/ may include its own layer and the layers before it, and the
layer's library links only layers before it; anything else is one line naming the file (and
the line and the include), and exit 1.
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check-layers.py")
LAYERS = ["low", "mid", "high"]

# (scenario, files {path under board/: text}, expected exit status, expected output lines)
CASES = [
    ("downward and own-layer includes keep the order",
     {"low/L.h": "#pragma once\n",
      "mid/M.h": '#include "board/low/L.h"\n',
      "high/H.cpp": '#include "board/high/H.h"\n#include "board/mid/M.h"\n',
      "high/H.h": '#include "board/low/L.h"\n',
      "high/CMakeLists.txt": "board_library(high H.cpp\n  DEPENDS low mid)\n"},
     0, ["board layers: 4 files, 4 includes, every one downward"]),
    ("a layer's sub-folders belong to the layer: their includes are held to its order",
     {"low/L.h": "#pragma once\n",
      "mid/rooms/R.h": '#include "board/low/L.h"\n#include "board/mid/other/O.h"\n',
      "mid/other/O.h": "#pragma once\n",
      "low/deep/D.cpp": '#include "board/mid/rooms/R.h"\n'},
     1, ['board/low/deep/D.cpp:1: includes "board/mid/rooms/R.h": mid is above low',
         "board layers: 1 against the order low < mid < high"]),
    ("an include of a higher layer is named with its file and line",
     {"low/L.h": '#pragma once\n\n#include "board/high/H.h"\n',
      "high/H.h": "#pragma once\n"},
     1, ['board/low/L.h:3: includes "board/high/H.h": high is above low',
         "board layers: 1 against the order low < mid < high"]),
    ("spacing inside the directive does not hide an upward include",
     {"mid/M.cpp": '  #  include "board/high/H.h"\n'},
     1, ['board/mid/M.cpp:1: includes "board/high/H.h": high is above mid',
         "board layers: 1 against the order low < mid < high"]),
    ("an include outside every layer folder",
     {"mid/M.cpp": '#include "board/Old.h"\n#include "board/gone/G.h"\n'},
     1, ['board/mid/M.cpp:1: includes "board/Old.h", which is in no layer',
         'board/mid/M.cpp:2: includes "board/gone/G.h", which is in no layer',
         "board layers: 2 against the order low < mid < high"]),
    ("a source file outside the layer folders",
     {"Stray.cpp": "int x;\n", "extra/E.h": "#pragma once\n"},
     1, ["board/Stray.cpp: in no layer folder (low, mid, high)",
         "board/extra/E.h: in no layer folder (low, mid, high)",
         "board layers: 2 against the order low < mid < high"]),
    ("a library linked to its own, a higher or an unknown layer; a library of another name",
     {"mid/CMakeLists.txt": "# board_library(mid DEPENDS high) in a comment is no link\n"
                            "board_library(mid M.cpp\n  DEPENDS low mid high gone)\n",
      "high/CMakeLists.txt": "board_library(top H.cpp DEPENDS low mid)\n",
      "low/CMakeLists.txt": "board_library(low L.cpp)\n"},
     1, ["board/mid/CMakeLists.txt: board_mid links board_mid, which is not below it",
         "board/mid/CMakeLists.txt: board_mid links board_high, which is not below it",
         "board/mid/CMakeLists.txt: board_mid links board_gone, which is not below it",
         "board/high/CMakeLists.txt: defines board_top, not board_high",
         "board layers: 4 against the order low < mid < high"]),
]


def main():
    failures = 0
    for scenario, files, status, lines in CASES:
        root = pathlib.Path(tempfile.mkdtemp(prefix="check-layers-"))
        try:
            board = root / "board"
            for name, text in files.items():
                (board / name).parent.mkdir(parents=True, exist_ok=True)
                (board / name).write_text(text)
            run = subprocess.run([sys.executable, str(CHECK), str(board), *LAYERS],
                                 capture_output=True, text=True, timeout=60)
        finally:
            shutil.rmtree(root)
        got = run.stdout.splitlines()
        if run.returncode != status or got != lines:
            failures += 1
            print(f"FAIL {scenario}: exit {run.returncode} (want {status})\n"
                  f"  got  {got}\n  want {lines}\n  stderr {run.stderr.strip()}")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
