#!/usr/bin/env python3
"""Hostile FAT images: corrupt copies of mkfs.fat images, and every image subcommand of varnovp
run over each. Judged by an independent reader of the image (this script's own chain walk) and
by fsck.fat -n:

- no crash (signal, sanitizer report) and no hang;
- `cat` succeeds only on a file whose chain is sound for its size, and then gives its bytes;
- a write that succeeds leaves fsck.fat -n no worse: no more problem lines than before, and
  every file that was readable before and was not the target reads back unchanged.

Usage: damaged_images.py VARNOVP WORKDIR [random-cases-per-base]
"""
import os
import random
import shutil
import struct
import subprocess
import sys

V, WORK = sys.argv[1], sys.argv[2]
RANDOM_CASES = int(sys.argv[3]) if len(sys.argv) > 3 else 8
ENV = dict(os.environ, LC_ALL="C", MTOOLS_SKIP_CHECK="1")
counts = {"repaired_whole": 0, "check_agrees": 0, "check_differs": 0, "images": 0, "runs": 0, "crashes": 0, "hangs": 0, "wrong_successes": 0, "refused": 0, "succeeded": 0}
problems = []


def run(args, timeout=30, cwd=None):
    try:
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=ENV, cwd=cwd)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return None, b"", b""


# ---- an independent reader of FAT images

class Volume:
    def __init__(self, path):
        self.d = bytearray(open(path, "rb").read())
        d = self.d
        self.bps = struct.unpack_from("<H", d, 11)[0]
        self.spc = d[13]
        self.res = struct.unpack_from("<H", d, 14)[0]
        self.nfat = d[16]
        self.rootent = struct.unpack_from("<H", d, 17)[0]
        tot16 = struct.unpack_from("<H", d, 19)[0]
        self.total = tot16 or struct.unpack_from("<I", d, 32)[0]
        spf16 = struct.unpack_from("<H", d, 22)[0]
        self.spf = spf16 or struct.unpack_from("<I", d, 36)[0]
        self.rootsec = (self.rootent * 32 + self.bps - 1) // self.bps
        self.first_data = self.res + self.nfat * self.spf + self.rootsec
        self.clusters = (self.total - self.first_data) // self.spc
        self.bits = 12 if self.clusters < 4085 else 16 if self.clusters < 65525 else 32
        self.root_cluster = struct.unpack_from("<I", d, 44)[0] if self.bits == 32 else 0
        self.cbytes = self.bps * self.spc
        self.eoc = {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}[self.bits]
        self.bad = self.eoc - 1

    def fat_offset(self, copy=0):
        return (self.res + copy * self.spf) * self.bps

    def get(self, c, copy=0):
        o = self.fat_offset(copy)
        if self.bits == 12:
            v = struct.unpack_from("<H", self.d, o + c * 3 // 2)[0]
            return v >> 4 if c & 1 else v & 0xFFF
        if self.bits == 16:
            return struct.unpack_from("<H", self.d, o + 2 * c)[0]
        return struct.unpack_from("<I", self.d, o + 4 * c)[0] & 0x0FFFFFFF

    def set(self, c, v, copies=None):
        for k in (copies if copies is not None else range(self.nfat)):
            o = self.fat_offset(k)
            if self.bits == 12:
                p = o + c * 3 // 2
                w = struct.unpack_from("<H", self.d, p)[0]
                w = (w & 0x000F) | (v << 4) if c & 1 else (w & 0xF000) | v
                struct.pack_into("<H", self.d, p, w & 0xFFFF)
            elif self.bits == 16:
                struct.pack_into("<H", self.d, o + 2 * c, v)
            else:
                struct.pack_into("<I", self.d, o + 4 * c, v)

    def cluster_offset(self, c):
        return (self.first_data + (c - 2) * self.spc) * self.bps

    def chain(self, start, limit):
        """The clusters of a chain and whether it is sound for `limit` clusters."""
        out, seen, c = [], set(), start
        while len(out) < limit:
            if c < 2 or c > self.clusters + 1 or c in seen:
                return out, False
            out.append(c)
            seen.add(c)
            if len(out) == limit:
                break
            c = self.get(c)
            if c >= self.eoc or c == 0 or c == self.bad:
                return out, False
        return out, True

    def dir_blocks(self, start, is_root):
        if is_root and self.bits != 32:
            o = (self.res + self.nfat * self.spf) * self.bps
            return [bytes(self.d[o:o + self.rootent * 32])]
        blocks, c, seen = [], start, set()
        while 2 <= c <= self.clusters + 1 and c not in seen and len(blocks) < 4096:
            seen.add(c)
            o = self.cluster_offset(c)
            blocks.append(bytes(self.d[o:o + self.cbytes]))
            c = self.get(c)
        return blocks

    def entries(self, start, is_root):
        """(name, attributes, first cluster, size, slot offset in the image) of the 8.3 slots."""
        result = []
        if is_root and self.bits != 32:
            base = [(self.res + self.nfat * self.spf) * self.bps]
        else:
            base = []
            c, seen = start, set()
            while 2 <= c <= self.clusters + 1 and c not in seen and len(base) < 4096:
                seen.add(c)
                base.append(self.cluster_offset(c))
                c = self.get(c)
        span = self.rootent * 32 if is_root and self.bits != 32 else self.cbytes
        for o in base:
            for s in range(o, o + span, 32):
                e = self.d[s:s + 32]
                if len(e) < 32 or e[0] == 0:
                    return result
                if e[0] == 0xE5 or e[11] == 0x0F or e[11] & 0x08:
                    continue
                name = e[0:8].decode("latin-1").rstrip() + ("." + e[8:11].decode("latin-1").rstrip()
                                                             if e[8:11].strip() else "")
                # Names that start with a blank or a dot are no entries to varnovp either.
                if name in (".", "..") or e[0] in (0x20, 0x2E):
                    continue
                cl = struct.unpack_from("<H", e, 26)[0] | (struct.unpack_from("<H", e, 20)[0] << 16
                                                         if self.bits == 32 else 0)
                result.append((name, e[11], cl, struct.unpack_from("<I", e, 28)[0], s))
        return result

    def files(self, start=None, is_root=True, prefix="", depth=0, walked=None):
        """Every file below a directory: path -> (first cluster, size, slot offset). Each
        directory is walked once: damage can make many entries name one directory."""
        if start is None:
            start = self.root_cluster
        if walked is None:
            walked = set()
        out = {}
        if depth > 8:
            return out
        for name, attr, cl, size, slot in self.entries(start, is_root):
            path = prefix + "/" + name
            if attr & 0x10:
                if 2 <= cl <= self.clusters + 1 and cl not in walked:
                    walked.add(cl)
                    out.update(self.files(cl, False, path, depth + 1, walked))
            else:
                out[path] = (cl, size, slot)
        return out

    def dir_chain_damage(self, start):
        """Why a directory's chain is not sound (a loop, a link to a free, bad or out-of-range
        cluster), or None."""
        seen, c = set(), start
        while True:
            if c in seen:
                return "loops back to cluster %d" % c
            seen.add(c)
            n = self.get(c)
            if n >= self.eoc:
                return None
            if n == 0 or n == self.bad or n < 2 or n > self.clusters + 1:
                return "cluster %d links to %d" % (c, n)
            c = n

    def damaged_directories(self):
        """The directories below the root (and the FAT32 root) whose chain is not sound."""
        out = []
        # A boot sector this reader cannot use is one varnovp may read through its backup.
        if self.bps not in (512, 1024, 2048, 4096) or self.spc == 0 or self.spc & (self.spc - 1) or self.clusters <= 0:
            return out
        if self.bits == 32 and 2 <= self.root_cluster <= self.clusters + 1:
            why = self.dir_chain_damage(self.root_cluster)
            if why:
                return ["/: " + why]

        walked = set()

        # The first damaged directory found; each directory walked once.
        def walk(start, is_root, prefix, depth):
            if depth > 8 or out:
                return
            for name, attr, cl, size, slot in self.entries(start, is_root):
                if attr & 0x10 and 2 <= cl <= self.clusters + 1 and cl not in walked:
                    walked.add(cl)
                    why = self.dir_chain_damage(cl)
                    if why:
                        out.append(prefix + "/" + name + ": " + why)
                        return
                    walk(cl, False, prefix + "/" + name, depth + 1)
        walk(self.root_cluster, True, "", 0)
        return out

    def content(self, first, size):
        """The file's bytes when its chain is sound for its size, else None."""
        need = (size + self.cbytes - 1) // self.cbytes
        if need == 0:
            return b""
        cl, ok = self.chain(first, need)
        if not ok:
            return None
        data = b"".join(bytes(self.d[self.cluster_offset(c):self.cluster_offset(c) + self.cbytes]) for c in cl)
        return data[:size]

    def save(self, path):
        open(path, "wb").write(self.d)


# ---- the healthy images

def make_base(fat):
    path = os.path.join(WORK, "base%d.img" % fat)
    if os.path.exists(path):
        os.remove(path)
    blocks = {12: 1440, 16: 16384, 32: 34816}[fat]
    args = ["mkfs.fat", "-C", "-F", str(fat), "-i", "12345678"] + (["-s", "1"] if fat == 32 else []) + [path, str(blocks)]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, env=ENV)
    rnd = random.Random(fat)
    host = os.path.join(WORK, "host%d" % fat)
    shutil.rmtree(host, ignore_errors=True)
    os.makedirs(os.path.join(host, "SUB", "DEEP"))
    sizes = {"ONE.TXT": 1, "SMALL.BIN": 3000, "BIG.BIN": 40000, "SUB/IN.BIN": 9000, "SUB/DEEP/LOW.BIN": 5000,
             "Long Name File.txt": 2500, "EMPTY.TXT": 0}
    for name, size in sizes.items():
        open(os.path.join(host, name), "wb").write(bytes(rnd.getrandbits(8) for _ in range(size)))
    # A directory whose two clusters are full to the last slot, with no end mark: a loop in its
    # chain reads as the same entries again.
    slots = Volume(path).cbytes // 32
    os.makedirs(os.path.join(host, "ZFULL"))
    for k in range(2 * slots - 2):
        open(os.path.join(host, "ZFULL", "F%03d" % k), "wb").close()
    for entry in sorted(os.listdir(host)):
        subprocess.run(["mcopy", "-s", "-i", path, os.path.join(host, entry), "::/"], check=True, env=ENV)
    return path


def mutations(base):
    """(name, Volume) pairs: one named damage each, then seeded random byte damage."""
    v0 = Volume(base)
    files = v0.files()
    big_first = files["/BIG.BIN"][0]
    big = v0.chain(big_first, 10 ** 6)[0]
    small = v0.chain(files["/SMALL.BIN"][0], 10 ** 6)[0]
    sub_slot = [e for e in v0.entries(v0.root_cluster, True) if e[0] == "SUB"][0]
    free = next(c for c in range(v0.clusters + 1, 2, -1) if v0.get(c) == 0)
    full = v0.chain([e for e in v0.entries(v0.root_cluster, True) if e[0] == "ZFULL"][0][2], 10 ** 6)[0]
    assert len(full) == 2

    # Each damage as a function, applied to a fresh copy only when its turn comes: the copies
    # of every case at once would hold hundreds of megabytes.
    def m(name, fn):
        return name, fn

    def set_slot_cluster(v, slot, cl):
        struct.pack_into("<H", v.d, slot + 26, cl & 0xFFFF)
        if v.bits == 32:
            struct.pack_into("<H", v.d, slot + 20, cl >> 16)

    out = [
        m("loop-back", lambda v: v.set(big[len(big) // 2], big[1])),
        m("loop-self", lambda v: v.set(big[2], big[2])),
        m("link-out-of-range", lambda v: v.set(big[3], v.clusters + 7)),
        m("link-to-1", lambda v: v.set(big[3], 1)),
        m("link-into-free", lambda v: v.set(big[3], free)),
        m("early-end", lambda v: v.set(big[3], v.eoc | 7)),
        m("bad-in-chain", lambda v: v.set(big[3], v.bad)),
        m("free-mid-chain", lambda v: v.set(big[3], 0)),
        m("cross-link-fat", lambda v: v.set(small[-1], big[len(big) // 2])),
        m("cross-link-entry", lambda v: set_slot_cluster(v, files["/SMALL.BIN"][2], big[2])),
        m("same-start", lambda v: set_slot_cluster(v, files["/SMALL.BIN"][2], big[0])),
        m("start-out-of-range", lambda v: set_slot_cluster(v, files["/BIG.BIN"][2], v.clusters + 50)),
        m("size-too-large", lambda v: struct.pack_into("<I", v.d, files["/SMALL.BIN"][2] + 28, 10 ** 7)),
        m("size-too-small", lambda v: struct.pack_into("<I", v.d, files["/BIG.BIN"][2] + 28, v.cbytes + 1)),
        m("size-zero-with-chain", lambda v: struct.pack_into("<I", v.d, files["/SMALL.BIN"][2] + 28, 0)),
        m("subdir-start-0", lambda v: set_slot_cluster(v, sub_slot[4], 0)),
        m("subdir-start-1", lambda v: set_slot_cluster(v, sub_slot[4], 1)),
        m("subdir-start-beyond", lambda v: set_slot_cluster(v, sub_slot[4], v.clusters + 9)),
        m("subdir-cycle", lambda v: set_slot_cluster(v, [e for e in v.entries(sub_slot[2], False)
                                                         if e[0] == "DEEP"][0][4], sub_slot[2])),
        m("dir-chain-loop", lambda v: v.set(full[1], full[0])),
        m("dir-chain-self", lambda v: v.set(full[1], full[1])),
        m("dir-chain-head-self", lambda v: v.set(full[0], full[0])),
        m("dir-chain-out-of-range", lambda v: v.set(full[0], v.clusters + 7)),
        m("dir-chain-to-1", lambda v: v.set(full[0], 1)),
        m("dir-chain-into-free", lambda v: v.set(full[0], free)),
        m("dir-chain-bad", lambda v: v.set(full[0], v.bad)),
        m("fat-copies-differ", lambda v: v.set(small[0], v.eoc | 7, copies=[1]) if v.nfat > 1 else None),
        m("spc-3", lambda v: v.d.__setitem__(13, 3)),
        m("spc-255", lambda v: v.d.__setitem__(13, 255)),
        m("spc-0", lambda v: v.d.__setitem__(13, 0)),
        m("reserved-65535", lambda v: struct.pack_into("<H", v.d, 14, 65535)),
        m("no-fats", lambda v: v.d.__setitem__(16, 0)),
        m("bps-300", lambda v: struct.pack_into("<H", v.d, 11, 300)),
        m("spf-huge", lambda v: struct.pack_into("<H", v.d, 22, 65535) if v.bits != 32
          else struct.pack_into("<I", v.d, 36, 10 ** 7)),
        m("total-beyond-image", lambda v: struct.pack_into("<I", v.d, 32, v.total * 4)
          if struct.unpack_from("<H", v.d, 19)[0] == 0 else struct.pack_into("<H", v.d, 19, 65000)),
    ]
    if v0.bits == 32:
        out.append(m("root-cluster-0", lambda v: struct.pack_into("<I", v.d, 44, 0)))
        out.append(m("root-cluster-beyond", lambda v: struct.pack_into("<I", v.d, 44, v.clusters + 100)))
        out.append(m("root-loop", lambda v: v.set(v.root_cluster, v.root_cluster)))
        fsinfo = struct.unpack_from("<H", v0.d, 48)[0]
        out.append(m("fsinfo-free-wrong", lambda v: struct.pack_into("<I", v.d, fsinfo * v.bps + 488, 12345)))
    out.append(m("image-511-bytes", lambda v: setattr(v, "d", v.d[:511])))
    out.append(m("image-half", lambda v: setattr(v, "d", v.d[:len(v.d) // 2])))
    rnd = random.Random(os.path.basename(base))
    fat_area = (v0.fat_offset(0), v0.first_data * v0.bps)
    for k in range(RANDOM_CASES):
        area = fat_area if k % 2 == 0 else (v0.cluster_offset(2) if v0.bits == 32 else fat_area[1] - v0.rootsec * v0.bps,
                                            v0.cluster_offset(2) + 64 * v0.cbytes)
        bytes_set = [(rnd.randrange(*area), rnd.randrange(256)) for _ in range(rnd.randint(1, 24))]

        def scribble(v, bytes_set=bytes_set):
            for offset, value in bytes_set:
                v.d[offset] = value
        out.append(m("random-%s-%d" % ("fat" if k % 2 == 0 else "dir", k), scribble))
    return out


# ---- judging

def fsck_problems(img):
    rc, out, err = run(["fsck.fat", "-n", img], timeout=60)
    lines = (out + err).decode("latin-1").splitlines()
    # Lost clusters and the free count that follows from them are no loss of data: a write that
    # refuses to free what another chain may own leaves them, and fsck reclaims them.
    benign = ("Leaving filesystem unchanged", "Free cluster summary", "Auto-correcting", "unused clusters")
    body = [l for l in lines[1:] if l.strip() and not l.startswith(img) and not l.startswith("fsck.fat ")
            and not any(b in l for b in benign)]
    return rc, len(body)


def readable_files(img):
    """Every file an independent reader can read, with its bytes."""
    try:
        v = Volume(img)
        if v.bps not in (512, 1024, 2048, 4096) or v.spc == 0 or v.clusters <= 0:
            return {}
        out = {}
        for path, (first, size, _) in v.files().items():
            data = v.content(first, size)
            if data is not None:
                out[path] = data
        return out
    except Exception:
        return {}


def record(case, command, rc, err):
    counts["runs"] += 1
    if rc is None:
        counts["hangs"] += 1
        problems.append("%s: %s: no answer within the time limit" % (case, command))
        return False
    # A sanitizer's report ("...Sanitizer", "file:line:col: runtime error: ..."), not the
    # command's own text about a caught failure.
    if rc < 0 or rc >= 128 or b"Sanitizer" in err or b": runtime error: " in err:
        counts["crashes"] += 1
        problems.append("%s: %s: crashed (%s): %s" % (case, command, rc, err[-300:]))
        return False
    if rc == 0:
        counts["succeeded"] += 1
    else:
        counts["refused"] += 1
    return True


def wrong(case, command, why):
    counts["wrong_successes"] += 1
    problems.append("%s: %s: %s" % (case, command, why))


def fsck_silent(img):
    rc, out, err = run(["fsck.fat", "-n", img], timeout=60)
    return rc == 0 and len((out + err).decode("latin-1").splitlines()) == 2


def judge_check(case, img):
    """varnovp check and fsck.fat -n give the same verdict: clean, or not."""
    rc, out, err = run([V, "check", img])
    if not record(case, "check", rc, err):
        return
    ours = rc == 0
    theirs = fsck_silent(img)
    if ours == theirs:
        counts["check_agrees"] += 1
    else:
        counts["check_differs"] += 1
        problems.append("%s: check says %s, fsck.fat -n says %s: %s" % (
            case, "clean" if ours else "damaged", "clean" if theirs else "damaged",
            (out + err).decode("latin-1").strip().replace("\n", " | ")[:300]))


# Damage that check --repair mends whole: after it fsck.fat -n finds nothing, and mtools reads
# every file that was readable as it was.
REPAIRED_WHOLE = ("size-too-large", "size-too-small", "size-zero-with-chain", "fsinfo-free-wrong",
                  "fat-copies-differ")


def mtools_reads(img, path):
    rc, out, err = run(["mtype", "-i", img, "::" + path])
    return out if rc == 0 else None


def campaign(case, img):
    counts["images"] += 1
    judge_check(case, img)
    before_rc, before = fsck_problems(img)
    readable = readable_files(img)
    host_in = os.path.join(WORK, "NEWIN.BIN")
    # Read-only commands on the image itself.
    for command in (["ls", "--recursive"], ["info"], ["label"]):
        rc, out, err = run([V] + command[:1] + [img] + command[1:])
        record(case, " ".join(command), rc, err)
    # A directory chain that loops or leaves the volume is an error, never a listing that shows
    # entries twice or stops silently.
    rc, out, err = run([V, "ls", img, "--recursive", "--bare"])
    if record(case, "ls --recursive --bare", rc, err):
        lines = out.splitlines()
        if len(set(lines)) != len(lines):
            wrong(case, "ls --recursive --bare", "exit %d and entries listed twice" % rc)
        try:
            damaged = Volume(img).damaged_directories() if len(open(img, "rb").read(512)) == 512 else []
        except Exception:
            damaged = []
        if rc == 0 and damaged:
            wrong(case, "ls --recursive --bare", "exit 0 on a damaged directory chain: " + damaged[0])
    try:
        paths = sorted(Volume(img).files().items()) if len(open(img, "rb").read(512)) == 512 else []
    except Exception:
        paths = []
    ref = None
    try:
        ref = Volume(img)
    except Exception:
        pass
    paths = [p for p in paths if all(32 < ord(ch) < 127 for ch in p[0].replace(" ", "!"))
             and (not p[0].startswith("/ZFULL/") or p[0] == "/ZFULL/F000")]
    for path, (first, size, _) in paths[:10]:
        rc, out, err = run([V, "cat", img, "::" + path])
        if not record(case, "cat " + path, rc, err) or rc != 0:
            continue
        expected = ref.content(first, size) if ref else None
        if expected is None:
            wrong(case, "cat " + path, "exit 0 on a chain that is not sound for its size")
        elif out != expected:
            wrong(case, "cat " + path, "exit 0 with other bytes than the chain holds")
    out_dir = os.path.join(WORK, "out")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    for path, (first, size, _) in paths[:4]:
        target = os.path.join(out_dir, "f")
        rc, out, err = run([V, "copy", img, "::" + path, target])
        if record(case, "copy out " + path, rc, err) and rc == 0:
            expected = ref.content(first, size) if ref else None
            if expected is None or open(target, "rb").read() != expected:
                wrong(case, "copy out " + path, "exit 0, but the chain is damaged or the bytes differ")
    # Writes, each on a fresh copy: a success must leave fsck.fat no worse and the readable
    # files other than the target as they were.
    writes = [
        ("copy in /", [V, "copy", "{img}", host_in, "::/"], None),
        ("copy in /SUB", [V, "copy", "{img}", host_in, "::/SUB"], None),
        ("mkdir /NEWDIR", [V, "mkdir", "{img}", "::/NEWDIR"], None),
        ("mkdir /SUB/NEW", [V, "mkdir", "{img}", "::/SUB/NEW"], None),
        ("rm /BIG.BIN", [V, "rm", "{img}", "::/BIG.BIN"], "/BIG.BIN"),
        ("rm /SMALL.BIN", [V, "rm", "{img}", "::/SMALL.BIN"], "/SMALL.BIN"),
        ("rm -r /SUB", [V, "rm", "--recursive", "{img}", "::/SUB"], "/SUB/"),
        ("defrag /BIG.BIN", [V, "defrag", "{img}", "/BIG.BIN"], None),
        ("label", [V, "label", "{img}", "DAMAGED"], None),
        ("shrink", [V, "shrink", "{img}", "{shrink}"], None),
        ("check --repair", [V, "check", "{img}", "--repair"], None),
    ]
    size = os.path.getsize(img)
    for name, args, target in writes:
        copy = os.path.join(WORK, "w.img")
        shutil.copyfile(img, copy)
        args = [a.replace("{img}", copy).replace("{shrink}", str(size * 3 // 4 // 512) + "S") for a in args]
        rc, out, err = run(args)
        if not record(case, name, rc, err):
            continue
        judge_check(case + " after " + name, copy)
        if rc != 0 and not (name == "check --repair" and rc == 1):
            continue
        after_rc, after = fsck_problems(copy)
        if after > before or (before_rc == 0 and after_rc != 0):
            wrong(case, name, "exit 0 and fsck.fat -n finds more: %d problem lines before, %d after" % (before, after))
            continue
        if name == "check --repair" and case.split(" ", 1)[-1] in REPAIRED_WHOLE:
            counts["repaired_whole"] += 1
            if not fsck_silent(copy):
                wrong(case, name, "fsck.fat -n still finds problems after the repair")
            for path, data in readable.items():
                if all(32 < ord(ch) < 127 for ch in path.replace(" ", "!")) and mtools_reads(copy, path) != data:
                    wrong(case, name, "mtools reads %s otherwise after the repair" % path)
                    break
        now = readable_files(copy)
        for path, data in readable.items():
            if target and (path == target or path.startswith(target)):
                continue
            if now.get(path) != data:
                wrong(case, name, "exit 0 and %s no longer reads as before" % path)
                break


def main():
    os.makedirs(WORK, exist_ok=True)
    open(os.path.join(WORK, "NEWIN.BIN"), "wb").write(bytes(random.Random(7).getrandbits(8) for _ in range(10000)))
    for fat in (12, 16, 32):
        base = make_base(fat)
        campaign("FAT%d healthy" % fat, base)
        for name, damage in mutations(base):
            img = os.path.join(WORK, "case.img")
            v = Volume(base)
            damage(v)
            v.save(img)
            del v
            campaign("FAT%d %s" % (fat, name), img)
    print("damaged images: %(images)d images, %(runs)d runs: %(succeeded)d succeeded, %(refused)d refused, "
          "%(crashes)d crashes, %(hangs)d hangs, %(wrong_successes)d wrong successes; check agrees with fsck.fat -n "
          "on %(check_agrees)d images, differs on %(check_differs)d; %(repaired_whole)d repaired whole" % counts)
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
