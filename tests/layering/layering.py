#!/usr/bin/env python3
"""Fails on any quoted #include of src/ that runs against the layers.

Usage: layering.py SRC_DIR ALLOW_FILE
A file of layer L may include its own layer and the layers below it. The directories of BESIDE
stand beside the stack: each may include the stack up to the layer it stands on, and reaches
another directory beside only through the allow-list, like every exception.
"""
import os
import re
import sys

# os holds only the OS door, win32api.h, which every layer may include and which includes nothing.
ORDER = ["os", "core", "platform", "disk", "filesystem", "dosenv", "service"]
# Directory beside the stack: the highest layer it stands on.
BESIDE = {
    "cli": "service",        # the command line drives every layer
    "emulation": "os",       # the emulated PC answers the calls the door declares, on Linux
    "fatdrive": "filesystem",  # the emulated PC's driver of partition drives, on the FAT engine
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_allow(path):
    rules = []
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) < 3 or not parts[2].strip():
                sys.exit(f"{path}:{n}: every line is FROM INCLUDED REASON: {line}")
            rules.append({"from": parts[0], "to": parts[1], "why": parts[2], "line": n, "used": 0})
    return rules


def matches(pattern, path):
    # A pattern ending in / stands for everything under that directory.
    return path.startswith(pattern) if pattern.endswith("/") else path == pattern


def main():
    src, allow_file = sys.argv[1], sys.argv[2]
    root = os.path.dirname(os.path.abspath(src))
    rules = read_allow(allow_file)
    faults = []
    for dirpath, _, files in sorted(os.walk(src)):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            layer = rel.split("/")[0]
            if layer not in ORDER and layer not in BESIDE:
                faults.append(f"src/{rel}: directory '{layer}' is in no layer")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                for n, text in enumerate(f, 1):
                    m = INCLUDE.match(text)
                    if not m:
                        continue
                    inc = m.group(1)
                    if os.path.exists(os.path.join(dirpath, inc)):
                        inc = os.path.relpath(os.path.join(dirpath, inc), src).replace(os.sep, "/")
                    elif os.path.exists(os.path.join(root, "include", inc)):
                        inc = "include/" + inc
                    elif not os.path.exists(os.path.join(src, inc)):
                        faults.append(f"src/{rel}:{n}: #include \"{inc}\" names no file of src/ or include/")
                        continue
                    target = inc.split("/")[0]
                    if target == layer:
                        continue
                    top = BESIDE.get(layer, layer)
                    if top in ORDER and target in ORDER and ORDER.index(target) <= ORDER.index(top):
                        continue
                    rule = next((r for r in rules if matches(r["from"], rel) and matches(r["to"], inc)), None)
                    if rule:
                        rule["used"] += 1
                        continue
                    faults.append(f"src/{rel}:{n}: #include \"{inc}\" reaches from {layer} into {target}")
    for r in rules:
        if not r["used"]:
            faults.append(f"{allow_file}:{r['line']}: allows {r['from']} -> {r['to']}, which nothing includes any more")
    for line in faults:
        print(line)
    if faults:
        print(f"{len(faults)} include(s) against os <- core <- platform <- disk <- filesystem <- dosenv <- service")
        return 1
    print(f"layering holds ({sum(r['used'] for r in rules)} includes through {len(rules)} allowed exceptions)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
