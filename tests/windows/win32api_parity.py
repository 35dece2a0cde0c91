#!/usr/bin/env python3
"""Every name that the Linux branch of src/os/win32api.h declares must exist on Windows too.

Reads the Linux branch (the part between "#else  // Linux host" and "#endif  // _WIN32"), writes a
translation unit that refers to each macro, type and function it declares, and compiles that unit
with the MinGW-w64 compiler against the Windows branch. A name missing there is reported by name.

    win32api_parity.py SOURCE_DIR COMPILER
"""
import os
import re
import subprocess
import sys
import tempfile


def linux_branch(text):
    start = re.search(r"^#else\s*//\s*Linux host.*$", text, re.M)
    end = re.search(r"^#endif\s*//\s*_WIN32\s*$", text, re.M)
    if not start or not end or end.start() < start.end():
        sys.exit("cannot find the Linux branch of win32api.h")
    return text[start.end():end.start()]


def declared_names(branch):
    code = re.sub(r"//[^\n]*", "", branch)
    code = re.sub(r"/\*.*?\*/", "", code, flags=re.S)
    macros, values, types, functions = [], [], [], []
    skip = {"WINAPI", "CALLBACK", "APIENTRY", "NTAPI"}  # calling conventions, empty on Linux
    for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)(\()?", code, re.M):
        if m.group(1) not in skip:
            # A constant may be an enumerator on Windows; a function-like macro must be a macro.
            (macros if m.group(2) else values).append(m.group(1))
    code = re.sub(r"^[ \t]*#[^\n]*(\\\n[^\n]*)*", "", code, flags=re.M)
    # typedef ... NAME;  typedef ... (*NAME)(...);  typedef struct ... { ... } NAME, *PNAME;
    depth = 0
    statement = ""
    statements = []
    for ch in code:
        statement += ch
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        elif ch == ";" and depth == 0:
            statements.append(" ".join(statement.split()))
            statement = ""
    for s in statements:
        if s.startswith("typedef"):
            body = re.sub(r"\{.*\}", "{}", s)
            pointer = re.search(r"\(\s*(?:WINAPI|CALLBACK|APIENTRY)?\s*\*\s*(\w+)\s*\)", body)
            if pointer:
                types.append(pointer.group(1))
                continue
            tail = body.rsplit("}", 1)[-1] if "}" in body else body.split(None, 1)[1]
            names = [n.strip().lstrip("*").strip() for n in tail.rstrip(";").split(",")]
            if "}" not in body:
                names = [re.findall(r"\w+", names[0])[-1]] + names[1:]
            types.extend(n for n in names if re.fullmatch(r"[A-Za-z_]\w*", n))
        elif s.startswith(("struct", "union", "enum")) and "(" not in s:
            continue
        else:
            m = re.search(r"([A-Za-z_]\w*)\s*\([^()]*(\([^()]*\)[^()]*)*\)\s*;$", s)
            if m:
                functions.append(m.group(1))
    return macros, values, types, functions


def probe(macros, values, types, functions):
    lines = ['#include "os/win32api.h"', ""]
    for name in macros:
        lines.append(f'#ifndef {name}\n#error "missing macro {name}"\n#endif')
    for i, name in enumerate(types):
        lines.append(f"using probe_type_{i} = {name};  // {name}")
    lines.append("void probe_functions() {")
    for name in values:
        lines.append(f"#ifndef {name}\n    (void)({name});  // {name}\n#endif")
    for name in functions:
        lines.append(f"#ifndef {name}\n    (void)&::{name};  // {name}\n#endif")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main():
    source_dir, compiler = sys.argv[1], sys.argv[2]
    header = os.path.join(source_dir, "src", "os", "win32api.h")
    with open(header, encoding="utf-8") as f:
        macros, values, types, functions = declared_names(linux_branch(f.read()))
    with tempfile.TemporaryDirectory() as work:
        unit = os.path.join(work, "probe.cpp")
        with open(unit, "w", encoding="utf-8") as f:
            f.write(probe(macros, values, types, functions))
        result = subprocess.run(
            [compiler, "-std=c++17", "-fsyntax-only", "-Wno-deprecated-declarations",
             "-I", os.path.join(source_dir, "src"), unit],
            capture_output=True, text=True)
    print(f"{len(values)} constants, {len(macros)} macros, {len(types)} types, {len(functions)} functions"
          " in the Linux branch")
    if result.returncode == 0:
        print("all of them exist for Windows")
        return 0
    missing = set()
    for line in result.stderr.splitlines():
        m = re.search(r'missing macro (\w+)', line)
        if m:
            missing.add(f"macro {m.group(1)}")
            continue
        m = re.search(r"error: .*?'(?:::)?(\w+)'", line) or re.search(r"error: .*?‘(?:::)?(\w+)’", line)
        if m:
            missing.add(m.group(1))
    if missing:
        print("missing for Windows: " + ", ".join(sorted(missing)))
    else:
        print(result.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
