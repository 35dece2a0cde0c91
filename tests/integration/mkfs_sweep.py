#!/usr/bin/env python3
"""`varnovp mkfs` over a sweep of sizes, each judged by fsck.fat -n (silent: two lines, status 0);
`varnovp check` must find every seventeenth of them clean too.

The sizes: the FAT12 block counts (all of them with --all, else a stride sample), and for every
type the sizes within 64 blocks of each cluster-size step and of each size where the plain
sectors-per-FAT search settles on a table too short for the clusters (those sizes are found
here by that search, written out from the format rule; with --all every one of them, else a
spread sample).

Usage: mkfs_sweep.py VARNOVP WORKDIR [--all]
"""
import concurrent.futures
import os
import subprocess
import sys

V, WORK = sys.argv[1], sys.argv[2]
ALL = "--all" in sys.argv[3:]
ENV = dict(os.environ, LC_ALL="C", PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

FAT12_STEPS = [4141, 8224, 16390, 32722]
FAT16_STEPS = [32680, 262144, 524288, 1048576, 2097152]
FAT32_STEPS = [532480, 16777216, 33554432, 67108864]


def spc_for(table, blocks):
    for bound, spc in table:
        if blocks < bound:
            return spc
    return 0


FAT12_TABLE = [(4141, 1), (8224, 2), (16390, 4), (32722, 8), (65535, 16)]
FAT16_TABLE = [(32680, 2), (262144, 4), (524288, 8), (1048576, 16), (2097152, 32), (4194305, 64)]
FAT32_TABLE = [(532480, 1), (16777216, 8), (33554432, 16), (67108864, 32), (1 << 40, 64)]


def short_table_1x(blocks, bits, largest_spf, largest_clusters, table, root_sectors=32):
    """True when the plain search leaves the FAT short of the clusters (512-byte sectors)."""
    spc = spc_for(table, blocks)
    if spc == 0:
        return False
    best, best_spf = 0, 1
    start = max(1, (blocks // spc) * bits // 8 // 512 - 3)
    for spf in range(start, largest_spf + 1):
        used = root_sectors + 2 * spf + 1
        clusters = (blocks - used) // spc if blocks > used else 0
        capacity = spf * 512 * 8 // bits - 2
        usable = min(capacity, clusters, largest_clusters)
        if usable > best:
            best, best_spf = usable, spf
        if capacity >= min(clusters, largest_clusters):
            break
    used = root_sectors + 2 * best_spf + 1
    clusters = (blocks - used) // spc
    return best_spf * 512 * 8 // bits - 2 < min(clusters, largest_clusters)


def short_table_32(blocks):
    spc = spc_for(FAT32_TABLE, blocks)
    best, best_spf = 0, 1
    start = max(1, (blocks // spc) * 4 // 512 - 3)
    spf = start
    while 32 + 2 * spf <= 0x400020:
        clusters = (blocks - 32 - 2 * spf) // spc
        capacity = spf * 128 - 2
        usable = min(capacity, clusters, 0x0FFFFFEE)
        if usable > best:
            best, best_spf = usable, spf
        if capacity >= min(clusters, 0x0FFFFFEE):
            break
        spf += 1
    clusters = (blocks - 32 - 2 * best_spf) // spc
    return best_spf * 128 - 2 < min(clusters, 0x0FFFFFEE)


def spread(values, n):
    if ALL or len(values) <= n:
        return values
    return [values[i * len(values) // n] for i in range(n)]


def around(points, lo, hi):
    out = set()
    for p in points:
        out.update(b for b in range(p - 64, p + 65) if lo <= b <= hi)
    return out


def plan():
    cases = []
    lo12, hi12 = 36, 65534
    fat12 = set(range(lo12, hi12 + 1)) if ALL else set(range(lo12, hi12 + 1, 61))
    fails12 = [b for b in range(lo12, hi12 + 1) if short_table_1x(b, 12, 12, 4084, FAT12_TABLE)]
    fat12 |= around(FAT12_STEPS + spread(fails12, 12), lo12, hi12)
    cases += [(12, b) for b in sorted(fat12)]
    lo16, hi16 = 8400, 4194304
    # Every FAT16 size is too many to search here one by one: the short tables lie where the
    # table grows by a sector, so the search looks near those sizes only.
    fails16 = []
    for b in range(lo16, hi16 + 1, 1 if ALL else 7):
        if short_table_1x(b, 16, 256, 65524, FAT16_TABLE):
            fails16.append(b)
    fat16 = around(FAT16_STEPS + spread(fails16, 10), lo16, hi16)
    cases += [(16, b) for b in sorted(fat16)]
    # FAT32: the short tables found near each step and at 8 GiB.
    fails32 = []
    for step in FAT32_STEPS:
        for b in range(step - 4096, step + 4096):
            if short_table_32(b):
                fails32.append(b)
    fat32 = around(FAT32_STEPS + [16777216] + spread(fails32, 8), 66600, 1 << 32)
    cases += [(32, b) for b in sorted(fat32)]
    return cases, len(fails12), len(fails16), len(fails32)


def judge(case):
    fat, blocks = case
    img = os.path.join(WORK, "s%d-%d.img" % (fat, blocks))
    try:
        p = subprocess.run([V, "mkfs", "--fat", str(fat), "--size", str(blocks * 512), img],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV, timeout=120)
        if p.returncode != 0:
            return "FAT%d %d blocks: mkfs exit %d: %s" % (fat, blocks, p.returncode, p.stderr.decode()[-200:])
        q = subprocess.run(["fsck.fat", "-n", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV,
                           timeout=120)
        lines = q.stdout.decode("latin-1").splitlines()
        if q.returncode != 0 or len(lines) != 2:
            return "FAT%d %d blocks: fsck.fat: %s" % (fat, blocks, " | ".join(lines[1:4]))
        if blocks % 17 == 0:
            c = subprocess.run([V, "check", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV, timeout=120)
            if c.returncode != 0:
                return "FAT%d %d blocks: varnovp check: %s" % (fat, blocks, c.stdout.decode()[-200:])
        return None
    finally:
        if os.path.exists(img):
            os.remove(img)


def main():
    os.makedirs(WORK, exist_ok=True)
    cases, f12, f16, f32 = plan()
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(judge, cases))
    bad = [r for r in results if r]
    per = {t: sum(1 for c in cases if c[0] == t) for t in (12, 16, 32)}
    print("mkfs sweep: %d sizes (FAT12 %d, FAT16 %d, FAT32 %d), short tables of the plain search among the "
          "sizes searched: FAT12 %d, FAT16 %d, FAT32 %d; fsck.fat complaints: %d"
          % (len(cases), per[12], per[16], per[32], f12, f16, f32, len(bad)))
    for r in bad[:50]:
        print("FAIL: " + r)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
