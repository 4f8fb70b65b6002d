#!/usr/bin/env python3
"""Runs efi-board with --json on one scenario and validates the file against the schema.

usage: test-report-schema.py BOARD SCHEMA IMAGE [--clear-nx-compat] [--blank-disk]
                             [--expect-class CLASS] [BOARD OPTION...]

With --clear-nx-compat the image is a copy without IMAGE_DLLCHARACTERISTICS_NX_COMPAT, which the
memory-protection profile refuses to start. With --blank-disk the board gets a 4096-byte disk of
zeros in the scenario's own folder. With --expect-class the report must hold a note of that
class, so that the scenario shows the schema accepting it. The schema must also refuse the file with a required
field missing and with a misspelled field added, or it would check nothing.
"""
import copy
import json
import os
import struct
import subprocess
import sys
import tempfile

import jsonschema


def clear_nx_compat(source, target):
    data = bytearray(open(source, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    # PE/COFF: DllCharacteristics at offset 70 of the optional header, after the 4-byte signature
    # and the 20-byte file header; NX_COMPAT is bit 0x0100.
    offset = pe + 24 + 70
    value = struct.unpack_from("<H", data, offset)[0]
    struct.pack_into("<H", data, offset, value & ~0x0100)
    open(target, "wb").write(data)


def main():
    board, schema_path, image, *args = sys.argv[1:]
    validator = jsonschema.Draft202012Validator(json.load(open(schema_path)))
    with tempfile.TemporaryDirectory(prefix="report-schema-") as folder:
        if args[:1] == ["--clear-nx-compat"]:
            args = args[1:]
            patched = os.path.join(folder, "no-nx.efi")
            clear_nx_compat(image, patched)
            image = patched
        blank_disk = args[:1] == ["--blank-disk"]
        if blank_disk:
            args = args[1:]
        expected_class = None
        if args[:1] == ["--expect-class"]:
            expected_class, args = args[1], args[2:]
        if blank_disk:
            disk = os.path.join(folder, "disk.img")
            with open(disk, "wb") as out:
                out.write(bytes(4096))
            args = ["--disk", disk, *args]
        report = os.path.join(folder, "run.json")
        run = subprocess.run([board, *args, "--json", report, image], capture_output=True,
                             text=True, timeout=120)
        if run.returncode not in (0, 1):
            sys.exit(f"efi-board exited {run.returncode}: {run.stderr}")
        document = json.load(open(report))
    errors = list(validator.iter_errors(document))
    for error in errors[:10]:
        print(f"{'/'.join(map(str, error.path))}: {error.message}", file=sys.stderr)
    if errors:
        sys.exit(f"{len(errors)} schema errors")
    classes = {event.get("class") for event in document["events"]}
    if expected_class is not None and expected_class not in classes:
        sys.exit(f"no note of class {expected_class} in the report (classes: {sorted(map(str, classes))})")
    missing = copy.deepcopy(document)
    del missing["runs"]
    misspelled = copy.deepcopy(document)
    misspelled["image"]["preferedBase"] = misspelled["image"].pop("preferredBase")
    for name, broken in (("missing runs", missing), ("misspelled preferredBase", misspelled)):
        if validator.is_valid(broken):
            sys.exit(f"the schema accepts a report with {name}")
    print(f"valid: {len(document['events'])} events, exit {run.returncode}")


if __name__ == "__main__":
    main()
