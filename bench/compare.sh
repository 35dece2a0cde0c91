#!/usr/bin/env bash
# The varnovp command beside the peers that do the same jobs (mkfs.fat, mtools, cp), on data in
# tmpfs. Builds the release command, makes every input from a fixed seed, then runs each job's
# two sides alternately (ours, peer, ours, peer, ...), with the set-up of every run (a fresh
# image, an empty target) outside the timing, and prints one table: the job, the median wall
# time of each side, their ratio, the goal and whether it is met (the goal on the ratio, and at
# most 64 MiB of peak memory on our side). Not a test: nothing here fails a build.
#
#   bench/compare.sh [--runs N] [--only NAME,NAME...] [--peer-cap S] [--list]
#
#   --runs N     pairs of runs per job (default 5)
#   --only ...   only the jobs whose names start with one of these words (--list shows them)
#   --peer-cap S a peer run still going after S seconds (default 300) is stopped, counted as S,
#                and the job's other peer runs are left out: its ratio is then an upper bound
#   The data goes to $VARNO_BENCH_TMP (default /dev/shm), which must be a tmpfs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=5
ONLY=
LIST=0
PEER_CAP=300
while [ $# -gt 0 ]; do
    case $1 in
        --runs) RUNS=${2:?}; shift 2 ;;
        --only) ONLY=${2:?}; shift 2 ;;
        --peer-cap) PEER_CAP=${2:?}; shift 2 ;;
        --list) LIST=1; shift ;;
        *) sed -n '9,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || { echo "compare: --runs takes a positive number" >&2; exit 2; }
[[ $PEER_CAP =~ ^[1-9][0-9]*$ ]] || { echo "compare: --peer-cap takes a positive number of seconds" >&2; exit 2; }
PATH=$PATH:/usr/sbin:/sbin
# The peers, and GNU time for the peak memory of each run.
source "$ROOT/scripts/lib.sh"
install_packages cmake python3 dosfstools mtools fdisk time
for tool in cmake python3 mkfs.fat mcopy mdel mshowfat sfdisk cp truncate /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "compare: $tool is not installed" >&2; exit 1; }
done

BUILD=$ROOT/build/bench
if [ "$LIST" = 0 ]; then
    echo "== building the release command in $BUILD"
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_WERROR=OFF \
        -DVARNO_SANITIZE=OFF -DVARNO_FUZZ=OFF -DVARNO_BENCH=OFF >/dev/null
    cmake --build "$BUILD" --target varnovp_cli varno_boot -j "${VARNO_JOBS:-6}" >/dev/null
fi

TMPROOT=${VARNO_BENCH_TMP:-/dev/shm}
if [ "$LIST" = 0 ] && [ "$(stat -f -c %T "$TMPROOT")" != tmpfs ]; then
    echo "compare: $TMPROOT is not a tmpfs (set VARNO_BENCH_TMP)" >&2
    exit 1
fi
WORK=$(mktemp -d "$TMPROOT/varno-compare.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$ROOT" "$BUILD" "$WORK" "$RUNS" "$ONLY" "$LIST" "$PEER_CAP" <<'PY'
import os, random, shlex, signal, statistics, subprocess, sys, time

root, build, work, runs, only, list_only, peer_cap = sys.argv[1:8]
runs = int(runs)
peer_cap = float(peer_cap)
only = [w for w in only.split(",") if w]
varnovp = os.path.join(build, "varnovp")
env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C", TZ="UTC")
MiB = 1 << 20


def path(*parts):
    return os.path.join(work, *parts)


def sh(command):
    """Runs a set-up command; its failure stops the benchmark with the command's output."""
    done = subprocess.run(["bash", "-c", command], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit("compare: set-up failed: %s\n%s" % (command, done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def timed(command, cap=None):
    """Wall time in seconds and peak memory in MiB of the whole process tree of one command. GNU
    time forks the shell from its own small image, so the peak is the command's, never this
    program's. With a cap, a command still going after `cap` seconds is stopped with its whole
    group: (cap, None)."""
    measure = path("peak.txt")
    with open(path("stderr.txt"), "w+b") as errors:
        start = time.perf_counter()
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", measure, "bash", "-c", command], env=env,
                                 stdout=subprocess.DEVNULL, stderr=errors, start_new_session=True)
        try:
            child.wait(timeout=cap)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            return cap, None
        seconds = time.perf_counter() - start
        errors.seek(0)
        error = errors.read().decode(errors="replace")
    done = child
    if done.returncode != 0:
        sys.exit("compare: timed command failed (%d): %s\n%s" % (done.returncode, command, error[-2000:]))
    with open(measure) as f:
        peak_kib = int(f.read().split()[-1])
    return seconds, peak_kib / 1024.0


q = shlex.quote

# ---- inputs, each from a seed of its own, so that any choice of jobs makes the same ones -------
block = random.Random(20261225).randbytes(4 * MiB)


def write_file(name, size, seed):
    """A file of `size` bytes cut from the random block at an offset the seed gives."""
    offset = (seed * 7919) % len(block)
    with open(name, "wb") as f:
        left = size
        while left:
            piece = block[offset:offset + left]
            f.write(piece)
            left -= len(piece)
            offset = 0


def long_name(rng, i):
    words = ["Quarterly", "report", "minutes", "Budget", "draft", "final", "Regional", "office",
             "notes", "Backup", "of", "the", "meeting", "Summary", "plan"]
    picked = " ".join(rng.choice(words) for _ in range(rng.randint(2, 6)))
    return "%s %04d.%s" % (picked, i, rng.choice(["txt", "docx", "data", "Archive"]))


def make_tree(top, files, total_bytes):
    """`files` files in 40 directories (10, with 3 below each); a third with long names."""
    rng = random.Random("tree")
    dirs = []
    for a in range(10):
        base = "DIR%02d" % a if a % 3 else "Long directory %02d" % a
        dirs += [base] + [os.path.join(base, "SUB%d" % b) for b in range(3)]
    weights = [rng.lognormvariate(0, 1.5) for _ in range(files)]
    scale = total_bytes / sum(weights)
    for d in dirs:
        os.makedirs(os.path.join(top, d), exist_ok=True)
    listing = {}
    for i in range(files):
        d = dirs[i % len(dirs)]
        name = long_name(rng, i) if i % 3 == 0 else "F%07d.DAT" % i
        write_file(os.path.join(top, d, name), int(weights[i] * scale), i)
        listing.setdefault(d, []).append(name)
    return listing


def make_flat(top, files, long_names):
    os.makedirs(top)
    rng = random.Random("%s %d" % (long_names, files))
    names = []
    for i in range(files):
        # Long names that share their first words, as a folder of reports does: their short
        # aliases collide, and the ~N tails run into the thousands.
        name = "Quarterly report of the regional office %05d.txt" % i if long_names else "F%07d.DAT" % i
        write_file(os.path.join(top, name), rng.randint(0, 2048), i)
        names.append(name)
    return names


def cluster_sectors(image):
    with open(image, "rb") as f:
        f.seek(13)
        return f.read(1)[0]


def copy_out_script(name, image, pairs):
    """One varnovp call per target directory: `pairs` of (image directory, names, host directory)."""
    lines = []
    for source, names, target in pairs:
        lines.append("mkdir -p %s" % q(target))
        lines.append("%s copy %s %s %s" % (q(varnovp), q(image), " ".join(q("::/%s/%s" % (source, n)) for n in names),
                                           q(target)))
    script = path(name + ".sh")
    with open(script, "w") as f:
        f.write("set -e\n" + "\n".join(lines) + "\n")
    return "bash " + q(script)


# ---- jobs -----------------------------------------------------------------------------------
# Each: name, description, peer's name, goal (largest ratio ours/peer that meets it, or None),
# prepare (once), before (before every run of either side), ours, peer.
jobs = []


def job(name, what, peer_name, goal, ours, peer, before="", prepare=None):
    jobs.append(dict(name=name, what=what, peer_name=peer_name, goal=goal, ours=ours, peer=peer,
                     before=before, prepare=prepare))


prepared = set()


def need(what):
    """Makes an input once, when a chosen job first needs it."""
    if what in prepared:
        return
    prepared.add(what)
    print("== making input: %s" % what, flush=True)
    if what == "tree":
        state["tree"] = make_tree(path("tree"), 2000, 210 * MiB)
    elif what == "big":
        write_file(path("big.dat"), 512 * MiB, 1)
    elif what.startswith("flat"):
        kind, count = what.split(":")
        state[what] = make_flat(path("%s%s" % (kind, count)), int(count), kind == "flatlong")
    elif what == "fat32-2g":
        sh("truncate -s 2G %s && mkfs.fat -F 32 %s" % (q(path("fat32-2g.img")), q(path("fat32-2g.img"))))
    elif what == "fat32-1g":
        sh("truncate -s 1G %s && mkfs.fat -F 32 %s" % (q(path("fat32-1g.img")), q(path("fat32-1g.img"))))


state = {}
img = path("run.img")
fresh = lambda template: "rm -f %s && cp --sparse=always %s %s" % (q(img), q(path(template)), q(img))

for fat, size in (("16", "2G"), ("32", "4G")):
    def prep(fat=fat, size=size):
        need("tree")
        sh("%s mkfs --fat %s --size %s %s" % (q(varnovp), fat, size, q(path("empty%s.img" % fat))))
        state["spc" + fat] = cluster_sectors(path("empty%s.img" % fat))
    job("tree-fat%s-mcopy" % fat, "2,000-file 210 MB tree into a fresh %s FAT%s" % (size, fat),
        "mkfs.fat + mcopy -s", 0.8,
        ours="%s mkfs --fat %s --size %s %s && %s copy %s %s ::/" % (q(varnovp), fat, size, q(img), q(varnovp), q(img),
                                                                     q(path("tree"))),
        peer="truncate -s %s %s && mkfs.fat -F %s %s >/dev/null && mcopy -s -i %s %s ::/" % (
            size, q(img), fat, q(img), q(img), q(path("tree"))),
        before="rm -f %s" % q(img), prepare=prep)
    job("tree-fat%s-cp" % fat, "the same tree into a formatted %s FAT%s" % (size, fat), "cp -r", 1.25,
        ours="%s copy %s %s ::/" % (q(varnovp), q(img), q(path("tree"))),
        peer="cp -r %s %s" % (q(path("tree")), q(path("tree-copy"))),
        before="rm -rf %s && %s" % (q(path("tree-copy")), fresh("empty%s.img" % fat)), prepare=prep)

job("file-512m", "one 512 MiB file into a formatted 1 GiB FAT32", "cp", 1.2,
    ours="%s copy %s %s ::/BIG.DAT" % (q(varnovp), q(img), q(path("big.dat"))),
    peer="cp %s %s" % (q(path("big.dat")), q(path("big-copy.dat"))),
    before="rm -f %s && %s" % (q(path("big-copy.dat")), fresh("fat32-1g.img")),
    prepare=lambda: (need("big"), need("fat32-1g")))

for fat, size in (("16", "1G"), ("32", "8G"), ("32", "32G")):
    def prep(fat=fat, size=size):
        sh("%s mkfs --fat %s --size %s %s" % (q(varnovp), fat, size, q(img)))
        state["fmt%s%s" % (fat, size)] = cluster_sectors(img)
    job("format-%s-fat%s" % (size.lower(), fat), "format %s FAT%s (mkfs.fat with the same cluster size)" % (size, fat),
        "mkfs.fat", 1.0,
        ours="%s mkfs --fat %s --size %s %s" % (q(varnovp), fat, size, q(img)),
        peer=lambda fat=fat, size=size: "truncate -s %s %s && mkfs.fat -F %s -s %d %s >/dev/null" % (
            size, q(img), fat, state["fmt%s%s" % (fat, size)], q(img)),
        before="rm -f %s" % q(img), prepare=prep)


def prep_tree_out():
    need("tree")
    sh("%s mkfs --fat 16 --size 2G %s && mcopy -s -i %s %s ::/" % (q(varnovp), q(path("tree.img")),
                                                                   q(path("tree.img")), q(path("tree"))))
    # One call for the whole tree where the command copies directories out; else one per directory.
    probe = path("probe")
    done = subprocess.run([varnovp, "copy", path("tree.img"), "::/tree", probe], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sh("rm -rf %s" % q(probe))
    if done.returncode == 0:
        state["tree-out"] = "%s copy %s ::/tree %s" % (q(varnovp), q(path("tree.img")), q(path("out")))
        state["tree-out-how"] = "one call"
    else:
        pairs = [("tree/" + d, names, path("out", "tree", d)) for d, names in sorted(state["tree"].items())]
        state["tree-out"] = copy_out_script("tree-out", path("tree.img"), pairs)
        state["tree-out-how"] = "one call per directory"


job("tree-out", "the tree out of a FAT16 image", "mcopy -s", 1.0,
    ours=lambda: state["tree-out"], peer="mcopy -s -i %s ::/tree %s/" % (q(path("tree.img")), q(path("out"))),
    before="rm -rf %s && mkdir %s" % (q(path("out")), q(path("out"))), prepare=prep_tree_out)

flat_goals = {("flat", "5000"): None, ("flat", "20000"): None, ("flat", "60000"): 0.3,
              ("flatlong", "1000"): None, ("flatlong", "3000"): 0.1}
for (kind, count), goal in flat_goals.items():
    key = "%s:%s" % (kind, count)
    source = path(kind + count)
    job("%s-%s" % ("short" if kind == "flat" else "long", count),
        "%s %s names into one directory of a 2 GiB FAT32" % (format(int(count), ","), "8.3" if kind == "flat" else "long"),
        "mcopy -s", goal,
        ours="%s copy %s %s ::/" % (q(varnovp), q(img), q(source)),
        peer="mcopy -s -i %s %s ::/" % (q(img), q(source)),
        before=fresh("fat32-2g.img"), prepare=lambda key=key: (need(key), need("fat32-2g")))


def prep_copy_out():
    need("flat:5000")
    need("fat32-2g")
    sh("cp --sparse=always %s %s && mcopy -s -i %s %s ::/" % (q(path("fat32-2g.img")), q(path("flat.img")),
                                                             q(path("flat.img")), q(path("flat5000"))))
    state["copy-out"] = copy_out_script("copy-out", path("flat.img"), [("flat5000", state["flat:5000"], path("out"))])


job("copy-out-5000", "5,000 files out into one host directory", "mcopy", 1.5,
    ours=lambda: state["copy-out"], peer="mcopy -i %s '::/flat5000/*' %s/" % (q(path("flat.img")), q(path("out"))),
    before="rm -rf %s && mkdir %s" % (q(path("out")), q(path("out"))), prepare=prep_copy_out)


def prep_fragmented():
    """A 1 GiB FAT32 of 4 KiB clusters filled with 64 KiB files, every other one deleted: the
    256 MiB file then lies in the holes, in thousands of runs."""
    image = path("frag.img")
    sh("rm -f %s && truncate -s 1G %s && mkfs.fat -F 32 -s 8 %s" % (q(image), q(image), q(image)))
    fill = path("fill")
    for d in range(128):
        os.makedirs(os.path.join(fill, "D%03d" % d))
        for i in range(125):
            write_file(os.path.join(fill, "D%03d" % d, "H%03d" % i), 64 * 1024, d * 125 + i)
    sh("mcopy -s -i %s %s ::/" % (q(image), q(fill)))
    for d in range(128):
        sh("mdel -i %s %s" % (q(image), " ".join(q("::/fill/D%03d/H%03d" % (d, i)) for i in range(0, 125, 2))))
    write_file(path("frag.dat"), 256 * MiB, 3)
    sh("mcopy -i %s %s ::/FRAG.DAT" % (q(image), q(path("frag.dat"))))
    runs_out = sh("mshowfat -i %s ::/FRAG.DAT" % q(image))
    state["frag-runs"] = runs_out.count("<")


job("fragmented-out", "a 256 MiB file in thousands of runs out of a 1 GiB FAT32", "mcopy", None,
    ours="%s copy %s ::/FRAG.DAT %s" % (q(varnovp), q(path("frag.img")), q(path("frag-out.dat"))),
    peer="mcopy -i %s ::/FRAG.DAT %s" % (q(path("frag.img")), q(path("frag-out.dat"))),
    before="rm -f %s" % q(path("frag-out.dat")), prepare=prep_fragmented)


def prep_make_vp():
    """The 2 GB FAT32 drive C: of an emulated XP, its free space cut into 4 MB holes."""
    pc = path("pc")
    sh("%s %s --fat 32 --size 2048 --geometry 255/63 --boot-sector %s >/dev/null" % (
        q(os.path.join(root, "scripts", "make-demo-disk.sh")), q(pc), q(os.path.join(build, "boot", "bootsect-fat.dat"))))
    part = "%s@@%d" % (os.path.join(pc, "disk.img"), 2048 * 512)
    write_file(path("hole"), 4 * MiB, 5)
    sh("for i in $(seq 1 200); do mcopy -i %s %s ::H$i; done" % (q(part), q(path("hole"))))
    sh("for i in $(seq 1 2 200); do mdel -i %s ::H$i; done" % q(part))
    sh("cp --sparse=always %s %s" % (q(os.path.join(pc, "disk.img")), q(path("fragmented-c.img"))))
    write_file(path("big500.dat"), 500 * 1000 * 1000, 7)


job("make-vp-500", "make-vp 500 on a fragmented 2 GB FAT32 C:", "mcopy of 500 MB", 1.0,
    ours="cd %s && %s --machine machine.ini make-vp 500 'D:\\virtual-partition.cfg' --no-write-mbr" % (
        q(path("pc")), q(varnovp)),
    peer="mcopy -i %s@@%d %s ::BIG.DAT" % (q(path("pc", "disk.img")), 2048 * 512, q(path("big500.dat"))),
    before="rm -rf %s/d/temp/* && cp --sparse=always %s %s" % (q(path("pc")), q(path("fragmented-c.img")),
                                                              q(path("pc", "disk.img"))),
    prepare=prep_make_vp)

if list_only == "1":
    for j in jobs:
        print("%-20s %s (beside %s)" % (j["name"], j["what"], j["peer_name"]))
    sys.exit(0)

chosen = [j for j in jobs if not only or any(j["name"].startswith(w) for w in only)]
if not chosen:
    sys.exit("compare: no job matches --only %s (see --list)" % ",".join(only))

value = lambda v: v() if callable(v) else v
rows = []
for j in chosen:
    if j["prepare"]:
        j["prepare"]()
    print("== %s: %s, %d pairs" % (j["name"], j["what"], runs), flush=True)
    ours_times, peer_times, peaks = [], [], []
    capped = False
    for _ in range(runs):
        for side in ("ours", "peer"):
            if side == "peer" and capped:
                continue
            if j["before"]:
                sh(value(j["before"]))
            if side == "ours":
                seconds, peak = timed(value(j[side]))
                ours_times.append(seconds)
                peaks.append(peak)
            else:
                seconds, peak = timed(value(j[side]), peer_cap)
                capped = peak is None
                # A stopped peer took at least the cap: its other runs would only confirm it.
                peer_times = [peer_cap] if capped else peer_times + [seconds]
    rows.append(dict(job=j, ours=statistics.median(ours_times), peer=statistics.median(peer_times), peak=max(peaks),
                     capped=capped))
    # As it goes, so that a long run that is cut short has told what it measured.
    print("   ours %.3f s, %s %s%.3f s (%s)" % (rows[-1]["ours"], j["peer_name"], "> " if capped else "", rows[-1]["peer"],
                                            "stopped at the cap" if capped else "medians"), flush=True)

print()
print("%d pairs per job, data on %s; times are medians in seconds; ratio = ours / peer; "
      "met: ratio within the goal and at most 64 MiB peak memory on our side" % (runs, os.path.dirname(work)))
if "tree-out-how" in state:
    print("tree out: %s" % state["tree-out-how"])
if "frag-runs" in state:
    print("fragmented file: %d runs" % state["frag-runs"])
header = ("job", "peer", "ours s", "peer s", "ratio", "goal", "ours MiB", "met")
table = []
for r in rows:
    j = r["job"]
    # Against a stopped peer the true ratio is below the one shown.
    ratio = r["ours"] / r["peer"] if r["peer"] > 0 else float("inf")
    goal = j["goal"]
    met = (goal is None or ratio <= goal) and r["peak"] <= 64
    peer_text = ("> " if r["capped"] else "") + "%.3f" % r["peer"]
    ratio_text = ("< " if r["capped"] else "") + ("%.2f" % ratio if ratio >= 0.01 else "%.4f" % ratio)
    table.append((j["name"], j["peer_name"], "%.3f" % r["ours"], peer_text, ratio_text,
                  "<= %.2f" % goal if goal is not None else "-", "%.0f" % r["peak"], "yes" if met else "no"))
by_name = {r["job"]["name"]: r for r in rows}
if "short-5000" in by_name and "short-60000" in by_name:
    scale = by_name["short-60000"]["ours"] / by_name["short-5000"]["ours"]
    table.append(("short-60000/5000", "ours at 5,000", "%.3f" % by_name["short-60000"]["ours"],
                  "%.3f" % by_name["short-5000"]["ours"], "%.2f" % scale, "<= 15.00", "-",
                  "yes" if scale <= 15 else "no"))
widths = [max(len(str(row[i])) for row in [header] + table) for i in range(len(header))]
line = lambda row: "| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |"
print(line(header))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for row in table:
    print(line(row))
PY
