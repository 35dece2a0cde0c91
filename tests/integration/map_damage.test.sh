#!/usr/bin/env bash
# `varnovp map --svg` on damaged images (the named chain damage of damaged_images.py, on its
# mkfs.fat FAT12/16/32 images, read with its reader): the cells drawn as damage are the clusters an independent chain
# walk finds (cross-linked, loops, free clusters in a chain, links out of range or to a bad
# cluster, lost clusters), which fsck.fat -n names where it gives numbers (out of range, free,
# the count of lost clusters); a healthy image shows none. Each picture is well-formed (xmllint).
# A file whose chain loops has no runs: map and defrag of it refuse, and nothing moves.
set -u
source "$(dirname "$0")/lib.sh"
need xmllint mkfs.fat fsck.fat mcopy python3
python3 - "$VARNO_BINARY_DIR/varnovp" "$WORK" "$VARNO_SOURCE_DIR/tests/integration" <<'PY'
import os, re, subprocess, sys, xml.etree.ElementTree as ET
V, WORK, HERE = sys.argv[1], sys.argv[2], sys.argv[3]
# The campaign's images and its reader; its own command line is these two arguments.
sys.argv = [sys.argv[0], V, WORK]
sys.path.insert(0, HERE)
import damaged_images as d

ns = "{http://www.w3.org/2000/svg}"
failures = []


def chain_damage(base):
    """(name, Volume) of the campaign's named chain damage, made one at a time: the campaign's
    own list holds every image at once."""
    v0 = d.Volume(base)
    files = v0.files()
    big = v0.chain(files["/BIG.BIN"][0], 10 ** 6)[0]
    small = v0.chain(files["/SMALL.BIN"][0], 10 ** 6)[0]
    free = next(c for c in range(v0.clusters + 1, 2, -1) if v0.get(c) == 0)

    def start(v, path, cluster):
        slot = files[path][2]
        d.struct.pack_into("<H", v.d, slot + 26, cluster & 0xFFFF)
        if v.bits == 32:
            d.struct.pack_into("<H", v.d, slot + 20, cluster >> 16)

    cases = [
        ("healthy", lambda v: None),
        ("loop-back", lambda v: v.set(big[len(big) // 2], big[1])),
        ("loop-self", lambda v: v.set(big[2], big[2])),
        ("link-out-of-range", lambda v: v.set(big[3], v.clusters + 7)),
        ("link-to-1", lambda v: v.set(big[3], 1)),
        ("link-into-free", lambda v: v.set(big[3], free)),
        ("early-end", lambda v: v.set(big[3], v.eoc | 7)),
        ("bad-in-chain", lambda v: v.set(big[3], v.bad)),
        ("free-mid-chain", lambda v: v.set(big[3], 0)),
        ("cross-link-fat", lambda v: v.set(small[-1], big[len(big) // 2])),
        ("cross-link-entry", lambda v: start(v, "/SMALL.BIN", big[2])),
        ("same-start", lambda v: start(v, "/SMALL.BIN", big[0])),
    ]
    for name, damage in cases:
        v = d.Volume(base)
        damage(v)
        yield name, v


def expected_damage(v):
    """cluster -> class, by a walk of every chain in directory order, each cluster owned once."""
    owner, marks = {}, {}
    last = v.clusters + 1

    def walk(first, who):
        c = first
        if not 2 <= c <= last:
            return
        while True:
            if c in owner:
                marks.setdefault(c, "loop" if owner[c] == who else "cross-linked")
                return
            owner[c] = who
            n = v.get(c)
            if n == 0:
                marks.setdefault(c, "into-free")
                return
            if n >= v.eoc:
                return
            if n == v.bad or not 2 <= n <= last:
                marks.setdefault(c, "out-of-range")
                return
            c = n

    def directory(start, is_root, path, depth):
        subdirectories = []
        for name, attr, first, size, slot in v.entries(start, is_root):
            who = path + "/" + name
            if attr & 0x10:
                if 2 <= first <= last and first not in owner:
                    walk(first, who)
                    subdirectories.append((first, who))
            else:
                walk(first, who)
        for first, who in subdirectories:
            if depth < 8:
                directory(first, False, who, depth + 1)

    if v.bits == 32:
        walk(v.root_cluster, "/")
    directory(v.root_cluster, True, "", 0)
    for c in range(2, last + 1):
        n = v.get(c)
        if n != 0 and n != v.bad and c not in owner:
            marks[c] = "lost"
    return marks


def fsck_numbers(img):
    out = subprocess.run(["fsck.fat", "-n", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode("latin-1")
    if "Internal error" in out:
        return None
    found = {"out-of-range": {int(n) + 2 for n in re.findall(r"Cluster (\d+) out of range", out)},
             "into-free": {int(n) for n in re.findall(r"Contains a free cluster \((\d+)\)", out)}}
    lost = re.search(r"Reclaimed (\d+) unused clusters", out)
    found["lost"] = int(lost.group(1)) if lost else 0
    return found


def drawn(svg):
    root = ET.parse(svg).getroot()
    cells = [g for g in root.iter(ns + "g") if g.get("id") == "cells"][0]
    per, first = int(cells.get("data-clusters-per-cell")), int(cells.get("data-first-cluster-unit"))
    classes = {}
    for r in cells.iter(ns + "rect"):
        a, b = map(int, r.get("data-cells").split("-"))
        for i in range(a, b + 1):
            classes[i] = r.get("data-class")
    legend = [t.text for g in root.iter(ns + "g") if g.get("id") == "legend" for t in g.iter(ns + "text")]
    return per, first, classes, legend


DAMAGE = ("cross-linked", "loop", "into-free", "out-of-range", "lost")
checked = 0
for fat in (12, 16, 32):
    base = d.make_base(fat)
    for name, v in chain_damage(base):
        case = "FAT%d %s" % (fat, name)
        img = os.path.join(WORK, "case.img")
        svg = os.path.join(WORK, "case.svg")
        v.save(img)
        p = subprocess.run([V, "map", img, "--svg", svg], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            failures.append("%s: map exit status %d: %s" % (case, p.returncode, p.stderr.decode()[-200:]))
            continue
        if subprocess.run(["xmllint", "--noout", svg]).returncode != 0:
            failures.append("%s: the picture is not well-formed" % case)
            continue
        want = expected_damage(d.Volume(img))
        if name == "healthy" and want:
            failures.append("%s: the reader finds damage on the healthy image: %s" % (case, want))
        peer = fsck_numbers(img)
        if peer is not None:
            # The reader against fsck.fat where fsck.fat names clusters.
            for cls in ("out-of-range", "into-free"):
                ours = {c for c, k in want.items() if k == cls}
                if ours != peer[cls]:
                    failures.append("%s: %s clusters %s, fsck.fat -n names %s" % (case, cls, sorted(ours), sorted(peer[cls])))
            lost = sum(1 for k in want.values() if k == "lost")
            if lost != peer["lost"]:
                failures.append("%s: %d lost clusters, fsck.fat -n reclaims %d" % (case, lost, peer["lost"]))
        per, first, classes, legend = drawn(svg)
        expect_cells = {}
        for c, k in want.items():
            expect_cells.setdefault((first + c - 2) // per, set()).add(k)
        got_cells = {i: k for i, k in classes.items() if k in DAMAGE}
        if set(got_cells) != set(expect_cells):
            failures.append("%s: damage drawn in cells %s, expected %s" % (
                case, sorted(set(got_cells) ^ set(expect_cells))[:6], sorted(expect_cells)[:6]))
        else:
            wrong = [i for i, k in got_cells.items() if k not in expect_cells[i]]
            if wrong:
                failures.append("%s: cells %s drawn as %s, expected %s" % (
                    case, wrong[:4], [got_cells[i] for i in wrong[:4]], [sorted(expect_cells[i]) for i in wrong[:4]]))
        kinds = sorted({k for k in want.values()})
        labels = {"cross-linked": "cross-linked", "loop": "chain loops here", "into-free": "chain holds a free cluster",
                  "out-of-range": "links out of range or bad", "lost": "lost"}
        if sorted(k for k in labels if labels[k] in legend) != kinds:
            failures.append("%s: the legend %s for damage %s" % (case, legend, kinds))
        if name.startswith("loop"):
            # A file whose chain comes back on itself has no runs: map and defrag refuse it
            # (whether the walk breaks off or meets a cluster twice), and defrag moves nothing.
            before = open(img, "rb").read()
            for command in (["map", img, "/BIG.BIN"], ["defrag", img, "/BIG.BIN"]):
                p = subprocess.run([V] + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if p.returncode != 17 or b"/BIG.BIN: " not in p.stderr:
                    failures.append("%s: %s of the looping file: exit status %d, %s" % (
                        case, command[0], p.returncode, p.stderr.decode()[-200:]))
            if open(img, "rb").read() != before:
                failures.append("%s: defrag of the looping file changed the image" % case)
        checked += 1
        print("%s: %d damaged clusters drawn in %d cells" % (case, len(want), len(got_cells)))
for f in failures:
    print("FAIL: " + f)
print("%d images mapped, %d failures" % (checked, len(failures)))
sys.exit(1 if failures or checked == 0 else 0)
PY
