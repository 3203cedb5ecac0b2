#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a folder above its own.

    scripts/check-layers.py [CHECKOUT]      (default: the checkout holding this script)

The folders of src/ are layers, lowest first; folders of one layer may include each other (the build
still only lets a library reach what it links). Every folder of src/ must be in a layer, so a new one
is placed here before it is used, and no include may climb out of its folder with "..". Prints each
offending line as FILE:LINE, then a summary; exits 1 when there is any.
"""
import pathlib
import re
import sys

LAYERS = [
    ["common"],
    ["platform"],
    ["install"],
    ["manifest", "download", "extract", "self_update"],
    ["delta"],
    ["update"],
    ["gui"],
    ["main"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
SOURCES = {".cpp", ".hpp", ".h", ".mm"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def problems_in(path, folder, root):
    with open(path, encoding="utf-8", errors="replace") as f:
        for lineno, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            where = "%s:%d" % (path.relative_to(root), lineno)
            if ".." in pathlib.PurePosixPath(target).parts:
                yield "%s: includes %s through '..'" % (where, target)
                continue
            top = target.split("/", 1)[0]
            if "/" in target and top in RANK and RANK[top] > RANK[folder]:
                yield "%s: %s/ includes %s, a layer above it" % (where, folder, target)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    src = root / "src"
    if not src.is_dir():
        print("no src/ in %s" % root)
        return 2
    problems, files = [], 0
    for folder_dir in sorted(p for p in src.iterdir() if p.is_dir()):
        folder = folder_dir.name
        if folder not in RANK:
            problems.append("src/%s/ is in no layer: add it to LAYERS in %s" % (folder, pathlib.Path(__file__).name))
            continue
        for path in sorted(folder_dir.rglob("*")):
            if path.suffix in SOURCES and path.is_file():
                files += 1
                problems.extend(problems_in(path, folder, root))
    for p in problems:
        print(p)
    order = " < ".join("/".join(folders) for folders in LAYERS)
    print("%d layering problems in %d files; layers: %s" % (len(problems), files, order))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
