#!/usr/bin/env bash
# Interrupts the updater again and again and checks that the player never loses an installation.
#
# Publishes small releases on the loopback update host, each with its file list and the channel's
# content store, an asset bundle that changes a little every second release (so updates patch it),
# and mostly a delta from the one before. Every second release RETYPES entries: a directory of the
# release before (holding a read-only subdirectory) becomes a link or a file, a link or a file
# becomes a directory; such a release comes with a usable delta only one time in three, otherwise
# without one or with one damaged on the host, so the full package installs it (one other release
# in ten comes without a delta too). Each release also holds a pack of about 1.5 MiB that it edits
# in a few places (sometimes inserting or dropping bytes), and its store cuts files into chunks
# (mostly of 16 KiB on average, else the publisher's default), but one release in four stores its
# files whole. Often two to four releases come out at once, so a player is several releases
# behind, has no delta from its release and updates through chunks. Then runs `update
# --no-launch` (each time against a newly published release), `rollback`, `repair` and, between
# cut runs, `cleanup --all` into one install directory, RUNS times. Before a repair the
# installation is DAMAGED as a player or a tool would: a file's content changed, a file or a
# directory deleted, a mode changed, a link replaced by a file, a link or a file by an empty directory, the asset bundle changed, and sometimes a link
# replaced by a folder holding a file of the player's. Each run is left alone, KILLED (SIGKILL to
# its whole process group, tar included, after a random part of that run's typical duration, or
# the moment it starts applying a delta, patching the asset bundle, repairing (its marker
# appears) or replacing a damaged entry, a little after it has staged a chunk (those runs go
# through a second host that paces its bodies, so the chunk fetch lasts), or the moment it builds
# a file from chunks or a delta), or, as root, run on a DISK FULL: the install directory
# and the updater's TMPDIR live on a small tmpfs that a filler file leaves only 0..400 KiB free.
# Damaged installations are repaired from whole files or from chunks, as their release was stored.
# Some updates get a `launch` started while they apply (the client must never start a
# half-applied release), and some find a lock file they cannot open (another user's, a
# directory) at the lock's name.
#
# The model: an installation is "good" when a run exited 0 and left it with no marker of
# unfinished work (snapshots: relative path, type, mode, SHA-256 of content or link text; the
# updater's own entries left out), or when a run cut short left exactly such an installation. A
# damaged installation is no good one. Before every update run the model fixes the release's
# "base", what .backup must hold once the release is in: the installation the apply starts from
# when that is good; when it is not (an earlier apply was cut short, or failed after unpacking, or
# a repair was cut short: its marker is there), the backup stays what it was, so the base stays
# too; an installation that already holds the release is not applied again; a rollback cut short
# while restoring is finished first, so the base is then .backup. After a successful rollback the
# installation equals .backup and .backup did not change. A damage starts a repair chain: repairs,
# plain or cut short, until one exits 0; once a repair has left its marker (it changes nothing
# before), a plain update (which installs the whole release again) or a `cleanup --all` (which
# must keep .backup) may come instead. A repair that refuses to remove the player's folder (exit 1)
# or moves it aside is fine; the player then takes the file back, and the next repair goes on.
# Checked after EVERY run, whatever happened:
#   (a) update-state.json, when present, is JSON;
#   (b) .backup exists (after the first update, unless `cleanup --all` removed it since) and equals
#       one of the good installations;
#   (d) after a run that exited 0, none of the updater's temporaries is left anywhere in the install
#       directory (a rollback, the crash-loop guard's too, leaves .staging as it was; a repair keeps
#       what an update left there), and no `cleanup --all` removed .backup while an apply, restore
#       or repair was unfinished (it may finish a rollback cut short first: the installation is
#       .backup again);
# at every plain `update --no-launch`, in particular the first one after a fault:
#   (c) it exits 0, the installation holds the published release exactly (manifest.json names its
#       version; files older releases had and this one lacks may stay, they are counted), and
#       .backup equals the base; unless the published release is the one a rollback took the
#       installation away from, which is held back ("Not installing ... again": nothing changes,
#       but a repair cut short is finished or the backup put back), and a `rollback` may find no
#       backup once `cleanup --all` removed it;
# and at every `repair`:
#   (e) .backup did not change, and the player's file is still in the install directory; a plain
#       repair exits 0 (but for the refusal above); after one that exited 0 the installation holds
#       the installed release exactly (no entry of the release missing or different, none no
#       release has) and whatever else it held before the damage stays as it was.
# The summary counts the updates from two or more releases behind, those taking chunks (the
# updater's "Chunk update" line) and where kills in the chunk way landed.
# Installations lost = (c) failing, a plain repair failing after a fault, or .backup not being
# the expected or any good installation. Player files lost = a repair removing the player's file.
#
# Usage: bench/torture.sh [BUILD_DIR] [RUNS]    (default: build 300)
# Environment: TORTURE_SEED (random seed, printed), TORTURE_KEEP=1 keeps the work directory (and
# every run's output in it, runs/N.out).
# Exits 1 when an invariant broke; the evidence of the first violations is kept and printed.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
fi
build_dir=$(cd "${1:-build}" && pwd)
runs=${2:-300}
seed=${TORTURE_SEED:-$((($$ * 7919 + $(date +%s)) % 32768))}
RANDOM=$seed

updater=$build_dir/dm-updater-test
for tool in dm-updater-test dm-publish dm-update-host; do
  [ -x "$build_dir/$tool" ] || { echo "missing $build_dir/$tool" >&2; exit 2; }
done
command -v python3 > /dev/null || { echo "python3 is needed for snapshots" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/dm-torture.XXXXXX")
disk=$work/disk      # tmpfs when root: install dir and the updater's TMPDIR
install=$disk/install
snaps=$work/snaps    # listing of every snapshot, by digest
host_pid=""
slow_pid=""          # a second host on the same releases, pacing its bodies: chunk fetches last
snap_pid=""
run_pid=""
mounted=0
disk_full=0
keep=${TORTURE_KEEP:-0}

cleanup() {
  if [ -n "$run_pid" ]; then kill -KILL -- "-$run_pid" 2> /dev/null || true; fi
  if [ -n "$host_pid" ]; then kill "$host_pid" 2> /dev/null || true; wait "$host_pid" 2> /dev/null || true; fi
  if [ -n "$slow_pid" ]; then kill "$slow_pid" 2> /dev/null || true; wait "$slow_pid" 2> /dev/null || true; fi
  if [ -n "$snap_pid" ]; then exec 7>&- 8<&-; wait "$snap_pid" 2> /dev/null || true; fi
  if [ "$mounted" = 1 ]; then umount "$disk" 2> /dev/null || umount -l "$disk" || true; fi
  # Releases hold read-only directories: a user other than root cannot remove them as they are.
  if [ "$keep" = 1 ]; then echo "work directory kept: $work"; else chmod -R u+w "$work"; rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------------------------
# Snapshots, release trees and state checks, in python: hashing and JSON are simpler there.
cat > "$work/snap.py" << 'PY'
import hashlib, json, os, random, shutil, stat, sys

RESERVED = {".backup", ".staging", "update-state.json", ".backup.tmp", ".backup.old", ".backup.new",
            ".apply-in-progress", ".restore-in-progress", ".repair-in-progress", ".dm-updater.lock",
            "installed-files.record", ".apply-lists"}

def reserved(name):
    lower = name.lower()
    return lower in RESERVED or lower.startswith("update-state.json.tmp") or lower.startswith("installed-files.record.tmp")

def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()

def listing(root):
    """Canonical text of a tree, or None when root is not a directory. Reserved names are the
    updater's own, never part of an installation; they only matter at the top."""
    if os.path.islink(root) or not os.path.isdir(root):
        return None
    out = []
    def walk(d, rel):
        for name in sorted(os.listdir(d)):
            if rel == "" and reserved(name):
                continue
            p, r = os.path.join(d, name), rel + name
            st = os.lstat(p)
            mode = "%04o" % stat.S_IMODE(st.st_mode)
            if stat.S_ISDIR(st.st_mode):
                out.append(f"{r}\td\t{mode}")
                walk(p, r + "/")
            elif stat.S_ISLNK(st.st_mode):
                out.append(f"{r}\tl\t-\t{os.readlink(p)}")
            elif stat.S_ISREG(st.st_mode):
                out.append(f"{r}\tf\t{mode}\t{sha256(p)}")
            else:
                out.append(f"{r}\to\t{mode}")
    walk(root, "")
    return "".join(line + "\n" for line in out)

def store(root, snapdir):
    text = listing(root)
    if text is None:
        return "absent"
    digest = hashlib.sha256(text.encode()).hexdigest()[:16]
    path = os.path.join(snapdir, digest + ".txt")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(text)
    return digest

def state_of(install):
    path = os.path.join(install, "update-state.json")
    if not os.path.lexists(path):
        return "absent", "-"
    try:
        with open(path) as f:
            doc = json.load(f)
        return "ok", str(doc.get("status", "-")) if isinstance(doc, dict) else "not-an-object"
    except Exception as e:
        return "bad", type(e).__name__

def installed_version(install):
    try:
        with open(os.path.join(install, "manifest.json")) as f:
            return str(json.load(f).get("version") or "-")
    except Exception:
        return "-"

def check(install, snapdir):
    """One line: state-file validity, status, digests of installation, .backup and .backup.old,
    which of the updater's markers are present (apply, restore, repair) and the version the local
    manifest copy names."""
    ok, status = state_of(install)
    marks = "".join(m for m, n in (("A", ".apply-in-progress"), ("R", ".restore-in-progress"),
                                   ("P", ".repair-in-progress"))
                    if os.path.lexists(os.path.join(install, n))) or "-"
    print(ok, status, store(install, snapdir), store(os.path.join(install, ".backup"), snapdir),
          store(os.path.join(install, ".backup.old"), snapdir), marks, installed_version(install))

def parse(text):
    return {line.split("\t", 1)[0]: line for line in text.splitlines()}

def compare(install_list, release_list, all_paths, version, install):
    """The installation must hold the release exactly; extra entries are stale when an earlier
    release had them, foreign otherwise. manifest.json is the updater's record of the version, and
    installed-files.json.zst that of the release's file list."""
    have = parse(open(install_list).read())
    want = parse(open(release_list).read())
    known = set(open(all_paths).read().splitlines())
    bad = 0
    for path, line in want.items():
        if path not in have:
            print("MISSING", line.replace("\t", " ")); bad += 1
        elif have[path] != line:
            print("DIFFERS", path, "| installed:", have[path].split("\t", 1)[1].replace("\t", " "),
                  "| release:", line.split("\t", 1)[1].replace("\t", " ")); bad += 1
    for path in sorted(set(have) - set(want) - {"manifest.json", "installed-files.json.zst"}):
        if path in known:
            print("STALE", path)
        else:
            print("FOREIGN", have[path].replace("\t", " ")); bad += 1
    try:
        with open(os.path.join(install, "manifest.json")) as f:
            got = json.load(f).get("version")
    except Exception as e:
        got = "unreadable (%s)" % type(e).__name__
    if got != version:
        print("MANIFEST version", got, "expected", version); bad += 1
    sys.exit(1 if bad else 0)

def put(path, data, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)

def retyped(path, kind, target, tag):
    """A directory holding a file and a read-only subdirectory with a read-only file, a relative
    link to `target`, or a file."""
    if kind == "dir":
        put(os.path.join(path, "top.txt"), f"{tag}\n".encode(), 0o644)
        put(os.path.join(path, "sub", "inner.bin"), random.Random(tag).randbytes(2048), 0o444)
        os.chmod(os.path.join(path, "sub"), 0o555)
    elif kind == "link":
        os.symlink(target, path)
    else:
        put(path, f"{tag} as a file\n".encode(), 0o644)

def mkclient(root, n):
    """Release n: shared files, files that change with the version, files that come and go
    (levels and patches cycle, so a later release drops what an earlier one had), a read-only
    directory with a read-only file, a read-only executable, relative symbolic links, and two
    entries that change type every second release (retyping releases: the even ones from 2 on):
    retype-a goes directory, link to a directory, file; retype-b directory, file, link to a file;
    between them every change of type happens."""
    n = int(n)
    def blob(tag, size):
        return random.Random(tag).randbytes(size)
    app = os.path.join(root, "Duskmere.app", "Contents")
    res = os.path.join(app, "Resources")
    put(os.path.join(app, "Info.plist"), f"<plist><string>1.0.{n}</string></plist>\n".encode(), 0o644)
    # Started by `launch`: notes each start, and whether it found the installation mid-apply.
    put(os.path.join(app, "MacOS", "Duskmere"), (
        f"#!/bin/sh\n# release {n}\nd=$(cd \"$(dirname \"$0\")/../../..\" && pwd)\nhow=started\n"
        "if [ -e \"$d/.apply-in-progress\" ] || grep -q applying \"$d/update-state.json\" 2>/dev/null; then\n"
        "  how='started mid-apply'\nfi\n"
        f"echo \"release {n} $how\" >> \"${{DM_TORTURE_CLIENT_LOG:-/dev/null}}\"\n"
    ).encode(), 0o555)
    put(os.path.join(res, "version.txt"), f"1.0.{n}\n".encode(), 0o644)
    put(os.path.join(res, "common.bin"), blob("common", 64 << 10), 0o644)
    for k in (n % 8, (n + 1) % 8, (n + 2) % 8):
        put(os.path.join(res, "levels", f"level-{k}.bin"), blob(f"level-{k}-{n // 4}", 24 << 10), 0o644)
    put(os.path.join(res, f"patch-{n % 6}.bin"), blob(f"patch-{n}", 16 << 10), 0o644)
    # Many small files: copies and restores take long enough for a kill to land inside them.
    for k in range(60):
        put(os.path.join(res, "scripts", f"script-{k:02d}.lua"), blob(f"script-{k}-{n // (1 + k % 5)}", 1024), 0o644)
    put(os.path.join(res, "settings.cfg"), f"quality={n % 3}\n".encode(), 0o600 if n % 2 else 0o644)
    os.symlink(f"levels/level-{n % 8}.bin", os.path.join(res, "current-level"))
    locked = os.path.join(res, "locked")
    put(os.path.join(locked, "license.txt"), f"license text {n // 2}\n".encode(), 0o444)
    os.chmod(locked, 0o555)
    fw = os.path.join(app, "Frameworks", "Engine.framework")
    put(os.path.join(fw, "Versions", "A", "Engine"), blob(f"engine-{n}", 32 << 10), 0o755)
    os.symlink("A", os.path.join(fw, "Versions", "Current"))
    os.symlink("Versions/Current/Engine", os.path.join(fw, "Engine"))
    put(os.path.join(res, "data", "world.pak"), pack(n), 0o644)
    kinds, g = ("dir", "link", "file"), n // 2
    retyped(os.path.join(res, "retype-a"), kinds[g % 3], "levels", f"retype-a-{g}")
    retyped(os.path.join(res, "retype-b"), kinds[-g % 3], "common.bin", f"retype-b-{g}")

PACK = {"n": -1, "data": bytearray()}
def pack(n):
    """The large file of release n, cut into several chunks: 1.5 MiB that each release edits in one
    to three places, sometimes inserting bytes (every later cut shifts) or dropping some, so an
    update several releases on fetches a few chunks. Built on the last one asked for: releases are
    made in order."""
    if PACK["n"] < 0 or PACK["n"] > n:
        PACK["n"], PACK["data"] = 0, bytearray(random.Random("pack").randbytes(1536 << 10))
    data = PACK["data"]
    while PACK["n"] < n:
        PACK["n"] += 1
        rng = random.Random(f"pack-{PACK['n']}")
        for _ in range(rng.randint(1, 3)):
            at, size = rng.randrange(len(data) - 8192), rng.randint(64, 4096)
            data[at:at + size] = rng.randbytes(size)
        if rng.random() < 0.3:
            at = rng.randrange(len(data))
            data[at:at] = rng.randbytes(rng.randint(16, 8192))
        if rng.random() < 0.2 and len(data) > (1 << 20):
            at = rng.randrange(len(data) - 8192)
            del data[at:at + rng.randint(16, 8192)]
    return bytes(data)

def asset(path, n):
    # Changes a little every second release: some updates patch it with a delta, others find it
    # up to date. Large enough that patching it takes a moment a kill can land in.
    data = bytearray(random.Random("asset").randbytes(4 << 20))
    gen = int(n) // 2
    at = gen * 4096 % len(data)
    data[at:at + 4096] = random.Random(f"asset-{gen}").randbytes(4096)
    put(path, bytes(data), 0o644)

def leftovers(install, staging="yes"):
    """The updater's own temporaries anywhere in the install directory, and a staging directory
    unless staging is "no" (a rollback leaves staging as it is), or only the store downloads in it
    when staging is "store" (a repair keeps what an update left waiting there)."""
    found = []
    for d, dirs, files in os.walk(install):
        for name in dirs + files:
            if name.startswith(".dm-delta-") or ".json.tmp" in name:
                found.append(os.path.relpath(os.path.join(d, name), install))
    left = {"yes": ".staging", "store": os.path.join(".staging", "store")}.get(staging)
    if left and os.path.lexists(os.path.join(install, left)):
        found.append(left)
    print(" ".join(found))

class writable:
    """Opens a directory for its owner while a damage is done in it (as a player without root
    would have to), then gives it its mode back."""
    def __init__(self, path):
        self.path = path
    def __enter__(self):
        self.mode = stat.S_IMODE(os.lstat(self.path).st_mode)
        os.chmod(self.path, self.mode | 0o700)
    def __exit__(self, *exc):
        os.chmod(self.path, self.mode)

def remove_tree(path):
    for d, dirs, _ in os.walk(path):
        for name in dirs:
            os.chmod(os.path.join(d, name), 0o700)
    os.chmod(path, 0o700)
    shutil.rmtree(path)

def damage(install, release_list, seed, asset_ok, player_ok):
    """Damages one to three entries the installed release lists, as a player or a tool would: a
    file's content changed in place, a file or a whole directory deleted, a file's or directory's
    mode changed, a link replaced by a file, a link or a file replaced by an empty directory, the
    asset bundle changed (asset_ok), and with player_ok also a link replaced by a folder holding a
    file of the player's. Prints one line per damage ("kind path"), and "player DIGEST" for the
    player's file."""
    rng = random.Random(int(seed))
    listed = {}
    for line in open(release_list).read().splitlines():
        path, kind = line.split("\t")[:2]
        if path not in ("manifest.json", "installed-files.json.zst") and os.path.lexists(os.path.join(install, path)):
            listed[path] = kind
    done = []
    def only_listed(path):
        # A directory the damage removes whole holds only what the release lists: an older
        # release's file in it is no damage to the release, and the repair must keep such files.
        for d, dirs, files in os.walk(os.path.join(install, path)):
            for name in dirs + files:
                if os.path.relpath(os.path.join(d, name), install) not in listed:
                    return False
        return True
    def pick(kind, deep=1, whole=False):
        free = [p for p, k in sorted(listed.items()) if k == kind and p.count("/") >= deep and p != "assets.dmpak"
                and not any(p == t or p.startswith(t + "/") or t.startswith(p + "/") for t in done)
                and (not whole or only_listed(p))]
        if not free:
            return None
        done.append(rng.choice(free))
        return done[-1]
    kinds = ["content", "delete-file", "delete-dir", "file-mode", "dir-mode", "link-to-file", "link-to-empty-dir",
             "file-to-empty-dir"] + (["asset"] if asset_ok == "yes" else [])
    chosen = rng.sample(kinds, rng.randint(1, 3)) + (["player-folder"] if player_ok == "yes" else [])
    for what in chosen:
        if what == "asset":
            path = "assets.dmpak"
        else:
            path = pick({"content": "f", "delete-file": "f", "file-mode": "f", "file-to-empty-dir": "f",
                         "delete-dir": "d", "dir-mode": "d"}.get(what, "l"), 3 if what == "delete-dir" else 1,
                        what == "delete-dir")
        if path is None:
            continue
        full = os.path.join(install, path)
        with writable(os.path.dirname(full)):
            if what in ("content", "asset"):
                mode = stat.S_IMODE(os.lstat(full).st_mode)
                os.chmod(full, mode | 0o600)
                with open(full, "r+b") as f:
                    f.seek(os.path.getsize(full) // 2)
                    byte = f.read(1)
                    f.seek(-1, 1)
                    f.write(bytes([byte[0] ^ 0xFF]))
                os.chmod(full, mode)
            elif what == "delete-file":
                os.unlink(full)
            elif what == "delete-dir":
                remove_tree(full)
            elif what in ("file-mode", "dir-mode"):
                os.chmod(full, stat.S_IMODE(os.lstat(full).st_mode) ^ (0o100 if what == "file-mode" else 0o200))
            else:
                os.unlink(full)
                if what == "link-to-file":
                    put(full, b"not a link\n", 0o644)
                else:
                    os.mkdir(full)
                if what == "player-folder":
                    data = f"the player's own {seed}\n".encode()
                    put(os.path.join(full, "my-save.sav"), data, 0o644)
                    print("player", hashlib.sha256(data).hexdigest())
        print(what, path)

def holding(install, digest):
    """Where a file with this content is in the install directory, outside the backups and staging."""
    found = []
    for d, dirs, files in os.walk(install):
        if d == install:
            dirs[:] = [n for n in dirs if not n.startswith(".backup") and n != ".staging"]
        for name in files:
            p = os.path.join(d, name)
            if os.path.isfile(p) and not os.path.islink(p) and sha256(p) == digest:
                found.append(os.path.relpath(p, install))
    return found

def player_files(install, digest):
    print(" ".join(holding(install, digest)))

def collect(install, digest, release_list):
    """The player takes their file back wherever the updater left it, and with it the directories
    it leaves empty that the release does not list (a folder set aside for them)."""
    listed = set(parse(open(release_list).read()))
    for rel in holding(install, digest):
        full = os.path.join(install, rel)
        with writable(os.path.dirname(full)):
            os.unlink(full)
        d = os.path.dirname(rel)
        while d and d not in listed and not os.listdir(os.path.join(install, d)):
            os.rmdir(os.path.join(install, d))
            d = os.path.dirname(d)

def kept(before_list, release_list, install_list):
    """What the installation held besides the release (older releases' files, a player's) is
    still there as it was."""
    before, want, have = (parse(open(p).read()) for p in (before_list, release_list, install_list))
    bad = 0
    for path, line in before.items():
        if path not in want and have.get(path) != line:
            print("NOT KEPT", line.replace("\t", " ")); bad += 1
    sys.exit(1 if bad else 0)

COMMANDS = {"check": check, "store": lambda *a: print(store(*a)), "compare": compare,
            "mkclient": mkclient, "asset": asset, "leftovers": leftovers, "damage": damage,
            "player_files": player_files, "collect": collect, "kept": kept}

def serve():
    """One command a line (tab-separated), its output, then "__END__ <exit code>": one python
    start for the whole run instead of several per updater run."""
    import contextlib, io
    for line in sys.stdin:
        cmd, *args = line.rstrip("\n").split("\t")
        out, code = io.StringIO(), 0
        try:
            with contextlib.redirect_stdout(out):
                COMMANDS[cmd](*args)
        except SystemExit as e:
            code = e.code if isinstance(e.code, int) else 1
        except Exception as e:
            out.write(f"{cmd} failed: {type(e).__name__}: {e}\n")
            code = 2
        sys.stdout.write(out.getvalue() + f"__END__ {code}\n")
        sys.stdout.flush()

if __name__ == "__main__":
    serve()
PY
# The snapshot helper runs for the whole script behind two FIFOs (fds 7 and 8).
start_snap() {
  mkfifo "$work/snap.in" "$work/snap.out"
  python3 -u "$work/snap.py" < "$work/snap.in" > "$work/snap.out" &
  snap_pid=$!
  exec 7> "$work/snap.in" 8< "$work/snap.out"
}
snap() { # command arg... ; prints the output, returns the exit code
  local IFS=$'\t' line
  printf '%s\n' "$*" >&7
  while IFS= read -r line <&8; do
    if [[ $line == "__END__ "* ]]; then return "${line#__END__ }"; fi
    printf '%s\n' "$line"
  done
  echo "snapshot helper died" >&2
  exit 2
}

now_us() { echo "${EPOCHREALTIME/./}"; }
# A sleep without starting a process (a read that times out on a FIFO nobody writes): on a
# loaded machine an external sleep alone can take longer than the run it is meant to interrupt.
pause_ms() {
  local t
  printf -v t '%d.%03d' $(($1 / 1000)) $(($1 % 1000))
  read -r -t "$t" -u 9 _ || true
}
# Random numbers come from the main shell only: a subshell reseeds RANDOM, and the seed must
# replay the same sequence of runs.
rand_below() { R=$(((RANDOM * 32768 + RANDOM) % $1)); } # R = 0 .. n-1
percent() { rand_below 100; [ "$R" -lt "$1" ]; }       # true with the given chance

# ---------------------------------------------------------------------------------------------
# Counters and violations.
declare -A count=()   # runs, kills, disk-full injections, outcomes
declare -A failure=() # non-zero exits by kind of error
declare -A vkind=()   # violations by kind
declare -A good=()    # digests of good installations
violations=0
lost=0
shown=0
reported_backup=""    # a wrong .backup is reported once, not at every later run that still has it
missing_reported=0
bump() { count[$1]=$((${count[$1]:-0} + 1)); }

# Prints the first violations with their evidence: the install directory copied out of the
# tmpfs, the run's output and the listings involved.
violation() { # kind message [listing digests to show...]
  local kind=$1 msg=$2
  shift 2
  violations=$((violations + 1))
  vkind[$kind]=$((${vkind[$kind]:-0} + 1))
  keep=1
  # The first few, and at most three of a kind: different faults rather than one many times.
  if [ "$shown" -ge 8 ] || [ "${vkind[$kind]}" -gt 3 ]; then return 0; fi
  shown=$((shown + 1))
  local evidence=$work/violation-$shown
  mkdir -p "$evidence"
  cp -a "$install" "$evidence/install" 2> /dev/null || true
  cp "$work/run.out" "$evidence/run.out" 2> /dev/null || true
  tail -n 60 "$work/history.txt" > "$evidence/history.txt"
  {
    echo "VIOLATION $shown [$kind] at run $run_no: $msg"
    echo "  run: $run_desc -> $run_result; published $pub (base ${base:-none}); last good $G"
    echo "  after the run: state=$st_ok/$st_status install=$d_install .backup=$d_backup .backup.old=$d_old markers=$marks"
    local d
    for d in "$@"; do
      if [ ! -f "$snaps/$d.txt" ] || [ ! -f "$snaps/$d_backup.txt" ] || [ "$d" = "$d_backup" ]; then continue; fi
      echo "  diff .backup ($d_backup) against $d:"
      diff "$snaps/$d.txt" "$snaps/$d_backup.txt" | head -n 12 | sed 's/^/    /' || true
    done
    echo "  evidence: $evidence (install dir copy, run.out, history.txt)"
  } | tee -a "$evidence/summary.txt" >&2
}

# ---------------------------------------------------------------------------------------------
# Releases on the update host.
release_no=-1
pub=""
pub_retypes=0
declare -A rel_digest=() # listing of each release published, by version
# Publishes the next release as the current one. A retyping release (see mkclient) comes with a
# delta only one time in three: without one, or with one whose bytes were damaged on the host (the
# updater falls back to the full package), so both ways of installing it see the change of type.
# One other release in ten comes without a delta.
publish_next() {
  release_no=$((release_no + 1))
  pub=1.0.$release_no
  local tree=$work/releases/$pub how=delta
  mkdir -p "$tree/client"
  snap mkclient "$tree/client" "$release_no"
  snap asset "$tree/assets.dmpak" "$release_no"
  pub_retypes=0
  if [ $((release_no % 2)) = 0 ] && [ "$release_no" -gt 0 ]; then
    pub_retypes=1
    bump "retyping releases published"
    rand_below 3
    case $R in 1) how=none ;; 2) how=broken ;; esac
  elif percent 10; then
    how=none
  fi
  [ -f "$work/previous/manifest.json" ] || how=none
  [ "$how" = delta ] || bump "releases published $([ "$how" = none ] && echo without a delta || echo with a broken delta)"
  # With a delta from the release before (its output directory as the publisher left it).
  local from=()
  [ "$how" = none ] || from=(--delta-from "$work/previous")
  # The store: files whole in one release of four (as publishers before chunks stored them), else
  # cut into chunks, mostly small ones so that the pack and the larger files come in several.
  local store=(--chunk-size 16384) cut="chunks of 16 KiB"
  rand_below 100
  if [ "$R" -lt 25 ]; then
    store=(--whole-files) cut="whole files"
    bump "releases published with whole files"
  elif [ "$R" -lt 35 ]; then
    store=() cut="chunks of 64 KiB"
  fi
  "$build_dir/dm-publish" --client-dir "$tree/client" --out-dir "$work/host/dev" --version "$pub" \
    --asset "$tree/assets.dmpak" --asset-url "assets-$pub.dmpak" "${from[@]}" "${store[@]}" > /dev/null
  if [ "$how" = broken ]; then
    local delta
    delta=$(echo "$work/host/dev/deltas/duskmere-"*"-to-$pub.dmdelta")
    printf 'damaged' | dd of="$delta" bs=1 seek=$(($(stat -c %s "$delta") / 2)) conv=notrunc status=none
  fi
  # The tree a player must end up with: the client tree plus the asset bundle. Only its listing
  # is kept, and only the current package is served: a few hundred runs stay small on disk.
  mv "$tree/assets.dmpak" "$tree/client/"
  pub_digest=$(snap store "$tree/client" "$snaps")
  rel_digest[$pub]=$pub_digest
  cut -f1 "$snaps/$pub_digest.txt" >> "$work/all-paths.txt"
  chmod -R u+w "$tree"
  rm -rf "$tree"
  find "$work/host/dev" -name 'duskmere-*' ! -name "duskmere-$pub-*" ! -name "*-to-$pub.dmdelta" -delete
  find "$work/host/dev" -maxdepth 1 -name 'assets-*.dmpak' ! -name "assets-$pub.dmpak" -delete
  local f
  for f in "$work/host/dev/deltas"/assets-*; do
    [ -e "$f" ] || continue
    grep -q "$(basename "$f")" "$work/host/dev/manifest.json" || rm -f "$f"
  done
  rm -rf "$work/previous"
  mkdir -p "$work/previous"
  cp "$work/host/dev/manifest.json" "$work/host/dev/assets-$pub.dmpak" "$work/host/dev/duskmere-$pub-"* "$work/previous/"
  done_digest=""
  echo "publish $pub ($([ "$pub_retypes" = 1 ] && echo "retyping, ")$how, $cut)" >> "$work/history.txt"
}

# ---------------------------------------------------------------------------------------------
# Disk full: the tmpfs filled but for a few bytes while one run lasts.
setup_disk() {
  mkdir -p "$disk"
  if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=48m,mode=0755 dm-torture "$disk" 2> "$work/mount.err"; then
    mounted=1
    disk_full=1
  else
    echo "note: disk-full injection skipped ($([ "$(id -u)" = 0 ] && cat "$work/mount.err" || echo 'not root: no tmpfs'))"
  fi
  mkdir -p "$disk/tmp"
}

fill_disk() { # free_bytes
  local avail
  avail=$(df -B1 --output=avail "$disk" | tail -n 1 | tr -d ' ')
  if [ "$avail" -gt "$1" ]; then fallocate -l $((avail - $1)) "$disk/filler"; fi
}

# ---------------------------------------------------------------------------------------------
# One updater run: plain, killed after fault_arg ms, or on a disk with only fault_arg bytes free.
# Sets rc, dur_ms and run_result.
export HOME=$work/home TMPDIR=$disk/tmp NO_COLOR=1
client_log=$work/client-starts.txt
export DM_TORTURE_CLIENT_LOG=$client_log
mkdir -p "$HOME"
: > "$client_log"
declare -A moment_name=([apply]="an apply" [delta]="a delta apply" [asset]="an asset-bundle patch"
  [repair]="a repair" [repair-write]="a repair's first write" [chunk-fetch]="a chunk fetch"
  [chunk-apply]="a build of the client's files")
staged_before=0
staged_chunks() { # how many chunks (and their temporaries) the install directory has staged
  local files=("$install/.staging/chunks"/*)
  [ -e "${files[0]}" ] && echo "${#files[@]}" || echo 0
}
repair_globs=() # where a repair builds its temporaries: beside (and in) the damaged entries
# Waits until the run reaches a moment (apply: the apply marker is there; delta: a file of the
# client is being built from a delta; asset: the asset bundle is being patched; repair: the
# repair marker is there; repair-write: a damaged entry is being replaced; chunk-fetch: a chunk
# more than before the run is staged; chunk-apply: a file of the client (the pack, a level, a
# script) is being built, from chunks or a delta); false when the run ended first. The chunk moments give up after 1.5 s (a run that
# takes the package never reaches them) and are then a kill at that time.
wait_for_moment() { # apply|delta|asset|repair|repair-write|chunk-fetch|chunk-apply
  local patterns=() state p deadline=$(($(now_us) + 1500000))
  if [ "$1" = chunk-fetch ]; then
    while read -r _ _ state _ 2> /dev/null < "/proc/$run_pid/stat" && [ "$state" != Z ]; do
      [ "$(staged_chunks)" -gt "$staged_before" ] && return 0
      [ "$(now_us)" -lt "$deadline" ] || return 0
    done
    return 1
  fi
  case $1 in
    chunk-apply)
      local res=$install/Duskmere.app/Contents/Resources
      patterns=("$res/data/.dm-delta-*" "$res/.dm-delta-*" "$res/scripts/.dm-delta-*" "$res/levels/.dm-delta-*")
      ;;
    apply) patterns=("$install/.apply-in-progress") ;;
    delta) patterns=("$install/Duskmere.app/Contents/Resources/.dm-delta-*") ;;
    asset) patterns=("$install/.dm-delta-*") ;;
    repair) patterns=("$install/.repair-in-progress") ;;
    repair-write) patterns=("${repair_globs[@]}") ;;
  esac
  while read -r _ _ state _ 2> /dev/null < "/proc/$run_pid/stat" && [ "$state" != Z ]; do
    for p in "${patterns[@]}"; do compgen -G "$p" > /dev/null && return 0; done
    [ "$1" != chunk-apply ] || [ "$(now_us)" -lt "$deadline" ] || return 0
  done
  return 1
}

# `launch` while the run applies: it must wait for the run, and the client it starts must find
# the installation whole. Sets launch_result.
launch_during_run() {
  launch_result="apply not reached"
  wait_for_moment apply || return 0
  local before after
  before=$(wc -l < "$client_log")
  local lrc=0
  "$updater" --cli --install-dir "$install" launch > "$work/launch.out" 2>&1 < /dev/null 7>&- 8<&- 9<&- || lrc=$?
  if [ "$lrc" = 0 ]; then
    # The client runs detached: its line must be written before the next run starts.
    for _ in $(seq 500); do
      after=$(wc -l < "$client_log")
      [ "$after" -gt "$before" ] && break
      pause_ms 10
    done
    launch_result="client started"
  elif grep -q "Another dm-updater is already working" "$work/launch.out"; then
    launch_result="refused: another updater"
  else
    launch_result="failed: $(grep -m1 'Error: ' "$work/launch.out")"
  fi
}

run_updater() { # plain|kill|killat|launch|full updater-arg...
  local fault=$1 run_port=$port
  shift
  # A kill aimed at a chunk fetch goes through the slowed host: the fetch lasts long enough.
  [ "$fault" = killat ] && [ "$fault_arg" = chunk-fetch ] && run_port=$slow_port
  staged_before=$(staged_chunks)
  [ "$fault" = full ] && fill_disk "$fault_arg"
  local t0
  t0=$(now_us)
  # Its own process group (setsid), so a kill takes tar and anything else it started with it,
  # as a crash or power loss would.
  HTTP_PROXY="http://127.0.0.1:$run_port" http_proxy='' NO_PROXY='' no_proxy='' ALL_PROXY='' all_proxy='' \
    setsid "$updater" --cli --install-dir "$install" "$@" > "$work/run.out" 2>&1 < /dev/null 7>&- 8<&- 9<&- &
  run_pid=$!
  if [ "$fault" = kill ]; then
    pause_ms "$fault_arg"
    kill -KILL -- "-$run_pid" 2> /dev/null || true
  elif [ "$fault" = killat ]; then
    if wait_for_moment "$fault_arg"; then
      # Into the fetch, a chunk or a few later.
      if [ "$fault_arg" = chunk-fetch ]; then rand_below 150; pause_ms "$R"; fi
      kill -KILL -- "-$run_pid" 2> /dev/null || true
      # Where a chunk moment's kill landed is told from the run's output (see note_chunk_way).
      [[ $fault_arg == chunk-* ]] || bump "kills landing inside ${moment_name[$fault_arg]}"
    fi
  elif [ "$fault" = launch ]; then
    launch_during_run
  fi
  rc=0
  wait "$run_pid" 2> /dev/null || rc=$?
  run_pid=""
  dur_ms=$((($(now_us) - t0) / 1000))
  rm -f "$disk/filler"
  if [ "$rc" = 0 ]; then
    run_result="exit 0"
  elif [ "$rc" = 137 ]; then
    run_result="killed after ${dur_ms} ms"
  else
    local kind
    kind=$(error_kind)
    run_result="exit $rc: $kind"
    failure[$kind]=$((${failure[$kind]:-0} + 1))
    # The first output of each kind is kept: what the player would have seen.
    local keep_out
    keep_out="$work/failures/$(echo "$kind" | tr -c 'A-Za-z0-9\n' _ | head -c 80).out"
    [ -f "$keep_out" ] || cp "$work/run.out" "$keep_out"
  fi
}

# The error report's message and first cause with paths and numbers blurred: one kind per cause.
# The report may start on the progress line, after its last "\r...%".
error_kind() {
  awk '!m && /Error: /{m=substr($0, index($0, "Error: ") + 7); next}
       m && /^ +(0: |[^ 0-9])/{c=$0; sub(/^ +(0: )?/, "", c); print m " / " c; f=1; exit}
       END{if (!f && m) print m; if (!m) print "no error report"}' "$work/run.out" |
    sed -E 's#/[^ :]+#<path>#g; s/[0-9]+/N/g' | head -c 160
}

# Typical durations of a whole run, measured on plain runs: a kill lands somewhere inside one.
# Most of a short run is the process starting (measured with --version, which touches nothing:
# even `status` counts a client start while an update is pending); most kills land after that,
# where the work is, the others anywhere.
declare -A typical=([update]=300 [rollback]=150 [repair]=100 [cleanup]=50 [start]=0)
learn_duration() { # op
  typical[$1]=$(((typical[$1] * 3 + dur_ms) / 4))
}
kill_delay() { # op; sets fault_arg
  local from=0 to=${typical[$1]}
  if percent 75 && [ "${typical[start]}" -lt "$to" ]; then from=${typical[start]}; fi
  rand_below $((to - from + 1))
  fault_arg=$((from + R))
}
measure_startup() {
  typical[start]=$((1 << 30))
  for _ in 1 2 3; do
    run_updater plain --version
    [ "$dur_ms" -lt "${typical[start]}" ] && typical[start]=$dur_ms
  done
  return 0
}

# ---------------------------------------------------------------------------------------------
# State after a run, from one snapshot pass.
inspect() {
  # Not `< <(...)`: that subshell would still be reading the helper's reply when the next one starts.
  local line
  line=$(snap check "$install" "$snaps")
  read -r st_ok st_status d_install d_backup d_old marks inst_version <<< "$line"
}

# (a) and (b): after every run, whatever happened.
check_always() {
  [ "$st_ok" = bad ] && violation state-json "update-state.json does not parse as JSON ($st_status)"
  [ "$first_update_done" = 1 ] || return 0
  [ "$d_backup" != absent ] && backup_cleared=0
  [ "$backup_cleared" = 1 ] && return 0
  if [ "$d_backup" = absent ]; then
    # Reported once until a .backup is back: the runs in between find the same hole.
    [ "$missing_reported" = 1 ] && return 0
    missing_reported=1
    local where="no .backup.old either"
    [ "$d_old" != absent ] && where=".backup.old is $d_old ($([ -n "${good[$d_old]:-}" ] && echo good || echo NOT good))"
    # Split by how the run ended: a run that failed cleanly could have put things back.
    violation "backup-missing-after-$([ "$rc" = 137 ] && echo kill || echo "exit-$rc")" \
      "no .backup after the first update; $where"
    return 0
  fi
  missing_reported=0
  if [ -z "${good[$d_backup]:-}" ] && [ "$d_backup" != "$reported_backup" ]; then
    reported_backup=$d_backup
    lost=$((lost + 1))
    violation backup-not-good ".backup $d_backup equals no good installation" "$G" "$base"
  fi
}

# (c) for a plain update that exited 0: the release is installed and .backup is its base.
declare -A foreign_seen=() # entries no release had, reported once each: they stay for good
check_update_result() {
  snap compare "$snaps/$d_install.txt" "$snaps/$pub_digest.txt" "$work/all-paths.txt" "$pub" "$install" \
    > "$work/compare.txt" || true
  if grep -q -v '^STALE\|^FOREIGN' "$work/compare.txt"; then
    violation install-differs "the installation is not release $pub: $(grep -v '^STALE\|^FOREIGN' "$work/compare.txt" | head -n 3 | tr '\n' ';')"
    if [ "$recovering" = 1 ] && [ "$chain_lost" = 0 ]; then
      lost=$((lost + 1))
      chain_lost=1
    fi
  fi
  local kind path rest
  while read -r kind path rest; do
    [ -n "${foreign_seen[$path]:-}" ] && continue
    foreign_seen[$path]=1
    violation foreign-entry "an entry no release has stays in the installation (and every later backup): $path $rest"
  done < <(grep '^FOREIGN' "$work/compare.txt")
  grep -q ^STALE "$work/compare.txt" && bump "updates keeping files of older releases"
  [ "$backup_cleared" = 1 ] && [ "$d_backup" = absent ] && return 0
  if [ "$d_backup" != "$base" ] && [ "$d_backup" != "$reported_backup" ]; then
    reported_backup=$d_backup
    lost=$((lost + 1))
    violation backup-not-base ".backup is $d_backup, not $base: the installation before release $pub" "$base"
  fi
}

# ---------------------------------------------------------------------------------------------
# The model's state.
G=""                 # digest of the last good installation
base=""              # what .backup must hold once the current release is in (see update_base)
done_digest=""       # the installation a successful update to the current release left
first_update_done=0
recovering=0         # a fault happened and no plain update has run since
faults_in_chain=0
chain_lost=0         # the recovery of this chain already failed (counted once as lost)
last_backup=absent   # .backup (or a set-aside .backup.old) before the run
run_no=0
run_desc=""
repairing=0          # the installation was damaged and no repair (or update) has finished since
repair_want=""       # the installation before the damage
repair_version=""    # the release it holds
player_sha=""        # content of the player's file in a folder where a link is listed, while there

# Before an update run: what .backup must hold once the release is in. An apply backs up the
# installation it starts from when that is whole; when it is not (an earlier apply was cut short
# or failed after unpacking), the backup that apply made must stay. An installation holding the
# release already is not applied again. A restore cut short is finished first. A repair cut short
# left a tree that is no good installation, however whole it looks: the backup stays.
update_base() {
  [ "$d_install" = "$done_digest" ] && return 0
  if [[ $marks == *P* ]]; then
    # The backup as it is now (a rollback since the last update may have changed which it is).
    base=$d_backup
  elif [[ $marks == *R* ]]; then
    # A rollback cut short while restoring: the run first finishes it, and then the installation
    # the apply starts from is the restored .backup (what the player asked to go back to).
    base=$d_backup
  elif [ -n "${good[$d_install]:-}" ]; then
    base=$d_install
  fi
  return 0
}

note_good() { # the installation a run left is good: remember it
  good[$d_install]=1
  G=$d_install
}

# One run of `op` (update|rollback|cleanup|repair) with a fault (plain|kill|killat:MOMENT|full|launch)
# and the checks that follow.
do_run() {
  local op=$1 fault=$2 publish=$3 before=$d_install marks_before=$marks
  run_no=$((run_no + 1))
  bump runs
  local from_version=${inst_version:--}
  if [ "$publish" = 1 ]; then
    publish_next
    # Players skip releases: an update then finds no delta from its release and takes chunks.
    if percent 40; then
      rand_below 3
      local more=$((R + 1)) i
      for ((i = 0; i < more; i++)); do publish_next; done
      bump "publishes of 2+ releases at once"
    fi
  fi
  [ "$op" = update ] && update_base
  fault_arg=0
  case $fault in
    kill) kill_delay "$op"; bump kills ;;
    killat:*) fault_arg=${fault#killat:}; fault=killat; bump kills ;;
    full) rand_below 101; fault_arg=$((R * 4096)); bump "disk-full injections" ;;
    launch) bump "launches started during an update" ;;
  esac
  run_desc="$op $fault"
  [ "$fault" = kill ] && run_desc+=" after $fault_arg ms"
  [ "$fault" = killat ] && run_desc+=" inside ${moment_name[$fault_arg]}"
  [ "$fault" = full ] && run_desc+=" with $((fault_arg / 1024)) KiB free"
  [ "$op" = update ] && [ "$fault" = plain ] && ! [ "$recovering" = 1 ] && percent 12 && plant_lock
  local unfinished_before=0
  { [ "$st_status" = applying ] || [[ $marks == *[ARP]* ]]; } && unfinished_before=1
  [ "$op" = update ] && [ "$pub_retypes" = 1 ] && bump "updates to a retyping release"
  case $op in
    update) run_updater "$fault" update --no-launch ;;
    rollback) run_updater "$fault" rollback ;;
    cleanup) run_updater "$fault" cleanup --all ;;
    repair) run_updater "$fault" repair ;;
  esac
  if [ "$op" = update ] && [ "$pub_retypes" = 1 ]; then
    [ "$rc" = 137 ] && bump "updates to a retyping release killed"
    grep -q "Extracting " "$work/run.out" && bump "updates to a retyping release unpacking the full package"
  fi
  [ "$fault" = launch ] && run_desc+=" ($launch_result)"
  inspect
  # Kept runs keep every run's output too.
  [ "$keep" = 1 ] && cp "$work/run.out" "$work/runs/$run_no.out"
  [ "$op" = update ] && note_chunk_way "$from_version"
  echo "run $run_no: $run_desc -> $run_result; state $st_ok/$st_status install $d_install backup $d_backup old $d_old marks $marks" \
    >> "$work/history.txt"
  [ "$fault" = kill ] && [ "$rc" != 137 ] && bump "kills landing after the run ended"
  [ "$rc" = 137 ] && bump "runs killed"
  [ "$fault" = full ] && [ "$rc" != 0 ] && bump "disk-full runs failing"

  # A run that exited 0 leaves a good installation (unless it left a marker of unfinished work:
  # see held_back); one cut short may still leave a whole good one (a rollback killed after its
  # copy finished): either is what the player now has.
  if { [ "$rc" = 0 ] && [[ $marks != *[ARP]* ]]; } || [ -n "${good[$d_install]:-}" ]; then note_good; fi
  if [ "$op" = update ] && [ "$rc" = 0 ] && ! guard_rolled_back && ! held_back; then done_digest=$d_install; fi
  # An update killed after its last write (the local manifest copy names the release and the
  # installation holds it exactly) left what a successful run leaves.
  if [ "$op" = update ] && [ "$rc" != 0 ] && update_finished; then
    note_good
    done_digest=$d_install
  fi

  check_leftovers "$op"
  if [ "$op" = cleanup ] && [ "$rc" = 0 ] && guard_rolled_back; then
    # cleanup counts as a client start: the guard rolled back instead of cleaning up, which ends a
    # repair cut short as any restore does; the repair then has that release to finish.
    bump "crash-loop guard rollbacks in cleanup runs"
    repair_version=$inst_version
    repair_want=$d_install
  elif [ "$op" = cleanup ]; then
    check_cleanup "$unfinished_before"
  elif [ "$op" = repair ]; then
    check_repair "$fault" "$before"
  elif [ "$fault" = plain ] || [ "$fault" = launch ]; then
    [ "$fault" = launch ] && check_launch
    check_plain "$op" "$before" "$marks_before"
    # An update finishes a repair cut short: it installs the whole release again. The crash-loop
    # guard may put the backup back instead: the repair then has that release to finish.
    if [ "$op" = update ] && [[ $marks != *P* ]]; then
      [ "$repairing" = 1 ] && [ "$rc" = 0 ] && bump "updates finishing a repair cut short"
      repairing=0
    elif [ "$op" = update ] && [ "$rc" = 0 ] && guard_rolled_back; then
      repair_version=$inst_version
      repair_want=$d_install
    fi
  else
    recovering=1
    faults_in_chain=$((faults_in_chain + 1))
  fi
  check_always
  last_backup=$d_backup
  [ "$last_backup" = absent ] && last_backup=$d_old
  return 0
}

# What an update run did the chunk way, from its output: counts of the updates from two or more
# releases behind and those taking chunks, and where a kill in the chunk way landed: inside the
# fetch (chunks planned, no apply marker yet) or inside the build from chunks (apply unfinished).
note_chunk_way() { # installed-version-before
  local gap=0
  [[ $1 == 1.0.* ]] && gap=$((${pub##*.} - ${1##*.}))
  local took=0
  grep -q "Chunk update [0-9]" "$work/run.out" && took=1
  [ "$took" = 1 ] && bump "updates taking chunks"
  if [ "$gap" -ge 2 ]; then
    bump "updates from 2+ releases behind"
    [ "$took" = 1 ] && bump "updates from 2+ releases behind taking chunks"
  fi
  grep -q "Chunk update not usable" "$work/run.out" && bump "chunk updates falling back to the package"
  grep -q "Building .* from chunks" "$work/run.out" && bump "builds from chunks started"
  [ "$took" = 1 ] && [ "$rc" = 137 ] || return 0
  if grep -q "Building .* from chunks" "$work/run.out"; then
    [[ $marks == *A* ]] && bump "kills landing inside a build from chunks"
  elif ! grep -q "Applying update" "$work/run.out"; then
    bump "kills landing inside a chunk fetch"
  fi
  return 0
}

# A lock file this user cannot open, as another user (or root, once) leaves it, or a directory.
plant_lock() {
  local lock=$install/.dm-updater.lock what
  rm -rf "$lock"
  rand_below 3
  case $R in
    0) : > "$lock"; chmod 000 "$lock"; what="unreadable file" ;;
    1) mkdir -p "$lock/inside"; what=directory ;;
    2)
      : > "$lock"
      chmod 600 "$lock"
      if [ "$(id -u)" = 0 ]; then chown nobody "$lock"; what="another user's file"; else what="own file"; fi
      ;;
  esac
  run_desc+=" (lock file: $what)"
  bump "lock files planted that the run cannot open as its own"
}

# (d): a run that exited 0 leaves none of the updater's temporaries behind.
check_leftovers() { # op
  [ "$rc" = 0 ] || return 0
  local left staging
  staging=$(case $1 in rollback) echo no ;; repair) echo store ;; *) echo yes ;; esac)
  # A crash-loop rollback ends the run as `rollback` does, staging as it was: while an update is
  # pending a newer release may be downloading there, and the guard has no manifest to tell its
  # files from those of the release it rolls back from. The next update drops the latter.
  { [ "$1" = update ] || [ "$1" = cleanup ]; } && guard_rolled_back && staging=no
  left=$(snap leftovers "$install" "$staging")
  [ -z "$left" ] || violation temporaries-left "the run left the updater's temporaries: $left"
}

# A player damaging the installation (see damage in the helper): a repair chain starts, which
# only repairs end until a repair marker shows that a repair has started changing the tree (an
# update may then finish it too), and only repairs end while the player's folder stands.
damage_install() {
  repair_want=$d_install
  repair_version=$inst_version
  local player=no out path
  percent 15 && player=yes
  rand_below 32768
  out=$(snap damage "$install" "$snaps/${rel_digest[$inst_version]}.txt" "$((R * 32768 + RANDOM))" \
    "$([ "$inst_version" = "$pub" ] && echo yes || echo no)" "$player")
  player_sha=$(sed -n 's/^player //p' <<< "$out")
  repair_globs=()
  while read -r _ path; do
    repair_globs+=("$install/$(dirname "$path")/.dm-delta-*" "$install/$path/.dm-delta-*")
  done < <(grep -v '^player ' <<< "$out")
  repairing=1
  bump "installations damaged"
  [ -n "$player_sha" ] && bump "player folders standing where a link is listed"
  echo "damage of $inst_version: $(grep -v '^player ' <<< "$out" | tr '\n' ';')" >> "$work/history.txt"
  inspect
}

# After every repair run: .backup untouched, the player's file kept; after one that exited 0 the
# installation holds its release exactly, and what else it held stays. A repair cut short (or
# failing on a full disk) is finished by the next ones.
player_lost=0
check_repair() { # fault installation-before
  local fault=$1 before=$2
  [ "$d_backup" = "$last_backup" ] ||
    violation repair-changed-backup ".backup changed from $last_backup in a repair" "$last_backup"
  if [ -n "$player_sha" ]; then
    if [ -z "$(snap player_files "$install" "$player_sha")" ]; then
      player_lost=$((player_lost + 1))
      violation player-file-lost "the repair removed the file a player kept in a folder where a link is listed"
      player_sha=""
    elif [ "$rc" = 0 ] || { [ "$rc" = 1 ] && [ "$fault" != full ]; }; then
      # The player takes the file back, wherever the repair left it (or told them it is).
      [ "$rc" = 1 ] && bump "repairs refusing to remove a player's folder"
      snap collect "$install" "$player_sha" "$snaps/${rel_digest[$repair_version]}.txt"
      player_sha=""
      inspect
      [ "$rc" = 0 ] && note_good
      [ "$rc" = 1 ] && return 0
    fi
  fi
  if [ "$rc" = 0 ]; then
    [ "$fault" = plain ] && [ "$before" != "$d_install" ] && learn_duration repair
    check_repaired
    [ "$recovering" = 1 ] && bump "repairs finishing a repair cut short"
    bump "repairs finished"
    repairing=0
    recovering=0
    faults_in_chain=0
    chain_lost=0
  elif [ "$fault" = plain ]; then
    [ "$recovering" = 1 ] && [ "$chain_lost" = 0 ] && lost=$((lost + 1)) && chain_lost=1
    violation repair-failed "a plain repair after $faults_in_chain fault(s) failed: $run_result" "$repair_want"
  else
    bump "repairs cut short"
    recovering=1
    faults_in_chain=$((faults_in_chain + 1))
  fi
  return 0
}

# (e) for a repair that exited 0: the installation holds its release exactly, and what it held
# besides (older releases' files, the player's) is as it was before the damage.
check_repaired() {
  local want=$snaps/${rel_digest[$repair_version]}.txt
  snap compare "$snaps/$d_install.txt" "$want" "$work/all-paths.txt" "$repair_version" "$install" \
    > "$work/compare.txt" || true
  local differs
  differs=$(grep -v '^STALE\|^FOREIGN' "$work/compare.txt" | head -n 3 | tr '\n' ';' || true)
  [ -z "$differs" ] ||
    violation repair-differs "after the repair the installation is not release $repair_version: $differs" "$repair_want"
  grep -q '^FOREIGN' "$work/compare.txt" &&
    violation repair-foreign "the repair left an entry no release has: $(grep -m1 '^FOREIGN' "$work/compare.txt")"
  snap kept "$snaps/$repair_want.txt" "$want" "$snaps/$d_install.txt" > "$work/kept.txt" ||
    violation repair-lost-unlisted "the repair changed what the release does not list: $(head -n 3 "$work/kept.txt" | tr '\n' ';')"
  return 0
}

# `cleanup --all` removes .backup only when no apply, restore or repair is unfinished; otherwise
# it keeps it and says so.
# A rollback cut short is finished first, as by every run that changes the installation: the
# installation is then .backup again, and nothing is unfinished when the backup goes. A cleanup
# may be killed too (while it decides, or while it removes .backup).
backup_cleared=0
check_cleanup() { # unfinished-before
  if [ "$1" = 1 ] && [ "$rc" = 0 ] && [[ $marks_before == *R* ]] && [ "$st_status" != applying ] &&
    [ "$d_install" = "$last_backup" ] &&
    grep -q "Rollback complete" "$work/run.out"; then
    bump "cleanups finishing a rollback cut short first"
    bump "cleanups removing the backup"
    backup_cleared=1
  elif [ "$1" = 1 ]; then
    if [ "$rc" = 1 ] && grep -q "Keeping the backup" "$work/run.out" && [ "$d_backup" = "$last_backup" ]; then
      bump "cleanups that kept the backup of an unfinished apply, restore or repair"
    elif [ "$rc" != 137 ] || [ "$d_backup" != "$last_backup" ]; then
      lost=$((lost + 1))
      violation cleanup-unfinished "cleanup --all during an unfinished apply, restore or repair: $run_result, .backup $d_backup"
    fi
  elif [ "$rc" = 0 ]; then
    bump "cleanups removing the backup"
    backup_cleared=1
  elif [ "$rc" != 137 ]; then
    violation cleanup-failed "cleanup --all failed: $run_result"
  fi
  # One cut short leaves .backup whole or gone, never a part of it (check_always tells).
  if [ "$rc" = 137 ]; then
    [ "$d_backup" = absent ] && backup_cleared=1
    recovering=1
    faults_in_chain=$((faults_in_chain + 1))
  fi
  return 0
}

# The client `launch` started (if any) found the installation whole.
check_launch() {
  if grep -q "mid-apply" "$client_log"; then
    violation launch-mid-apply "the client started mid-apply: $(grep -m1 mid-apply "$client_log")"
    : > "$client_log"
  fi
  bump "launches: $launch_result"
}

update_finished() {
  [ "$st_status" = pending ] || return 1
  grep -q "\"version\": *\"$pub\"" "$install/manifest.json" 2> /dev/null || return 1
  snap compare "$snaps/$d_install.txt" "$snaps/$pub_digest.txt" "$work/all-paths.txt" "$pub" "$install" \
    > "$work/finished.txt" || true
  ! grep -q -v '^STALE\|^FOREIGN' "$work/finished.txt"
}

# An update run that exited 0 without updating: the crash-loop guard rolled back instead (an
# installation a player rolled back equals .backup too, but that run holds the release back).
guard_rolled_back() {
  [ "$st_status" = rolled_back ] && [ "$d_install" = "$d_backup" ] && grep -q "Crash loop detected" "$work/run.out"
}
# An update run that exited 0 without installing: the published release is the one a rollback took
# this installation away from, which is not installed again until another comes.
held_back() { [ "$st_status" = rolled_back ] && grep -q "Not installing $pub again" "$work/run.out"; }
# What it must leave: the installation as it was, or, when a rollback was cut short, the backup
# restored, or when a repair was cut short, whole again (the repair finished, or the backup put
# back); never unfinished work.
check_held_back() { # installation-before marks-before
  if [[ $marks == *[ARP]* ]]; then
    violation held-back-unfinished "an update holding back $pub left unfinished work (markers $marks)" "$repair_want"
  elif [[ $2 == *R* ]]; then
    [ "$d_install" = "$d_backup" ] ||
      violation held-back-unfinished "an update holding back $pub left a rollback cut short unfinished" "$1"
  elif [[ $2 == *P* ]]; then
    [ "$d_install" = "$repair_want" ] || [ "$d_install" = "$d_backup" ] ||
      violation held-back-unfinished "an update holding back $pub left a repair cut short neither finished nor put back" "$repair_want"
  elif [ "$d_install" != "$1" ]; then
    violation held-back-changed "an update holding back $pub changed the installation" "$1"
  fi
}

check_plain() { # op installation-before marks-before
  local op=$1 before=$2
  if [ "$rc" != 0 ] && [ "$op" = rollback ] && [ "$backup_cleared" = 1 ] && [ "$d_backup" = absent ] &&
    grep -q "No backup available for rollback" "$work/run.out"; then
    bump "rollbacks refused after cleanup --all removed the backup"
    return 0
  fi
  if [ "$rc" != 0 ]; then
    if [ "$recovering" = 1 ]; then
      # One player stuck, however many times the next runs fail the same way.
      [ "$chain_lost" = 1 ] || lost=$((lost + 1))
      chain_lost=1
      violation recovery-failed "the plain $op after $faults_in_chain fault(s) failed: $run_result" "$G"
    else
      violation plain-run-failed "a plain $op failed: $run_result" "$G"
    fi
    return 0
  fi
  # Only runs that changed the installation tell how long a run a kill may hit lasts.
  [ "$before" != "$d_install" ] && learn_duration "$op"
  if [ "$op" = update ] && guard_rolled_back; then
    # The crash-loop guard counted earlier updater runs as client starts (three starts within
    # 300 s while an update is pending) and rolled back instead of updating. That is the guard
    # doing its job on this run rate; nothing is lost, and the next update brings the release.
    bump "crash-loop guard rollbacks in update runs"
    return 0
  fi
  if [ "$op" = update ] && held_back; then
    check_held_back "$before" "$3"
    bump "updates holding back the release rolled back from"
    return 0
  fi
  if [ "$op" = rollback ]; then
    [ "$d_install" = "$d_backup" ] || violation rollback-differs "after rollback the installation is not .backup" "$d_install"
    [ "$d_backup" = "$last_backup" ] || violation rollback-changed-backup ".backup changed from $last_backup in a rollback" "$last_backup"
    return 0
  fi
  first_update_done=1
  check_update_result
  [ "$recovering" = 1 ] && bump "recoveries checked"
  recovering=0
  faults_in_chain=0
  chain_lost=0
}

# The next run of a repair chain: a repair, plain or cut short (killed at a random moment, when it
# starts or when it first replaces an entry, or on a full disk); once a repair marker is there,
# sometimes an update or a cleanup instead.
next_repair_run() {
  local fault=plain
  if [[ $marks == *P* ]] && [ -z "$player_sha" ]; then
    if percent 25; then do_run update plain 0; return; fi
    if percent 8; then do_run cleanup plain 0; return; fi
  fi
  rand_below 100
  if [ "$R" -lt 25 ]; then fault=plain
  elif [ "$R" -lt 55 ]; then fault='kill'
  elif [ "$R" -lt 72 ] && [[ $marks != *P* ]]; then fault=killat:repair
  elif [ "$R" -lt 88 ]; then fault=killat:repair-write
  elif [ "$disk_full" = 1 ]; then fault=full
  else fault='kill'
  fi
  do_run repair "$fault" 0
}

# Picks the next run. While recovering, another fault may follow (faults come in chains, and
# sometimes a newer release appears meanwhile); otherwise updates (each to a new release),
# rollbacks and repairs of a damaged installation, plain or with a fault.
next_run() {
  local op=update fault=plain publish=0
  if [ "$repairing" = 1 ]; then
    next_repair_run
    return
  fi
  if [ "$recovering" = 0 ] && [ "$marks" = - ] && [ -n "${rel_digest[$inst_version]:-}" ] && percent 15; then
    damage_install
    next_repair_run
    return
  fi
  # A player freeing space after a failure. Not while an update is pending: without .backup the
  # crash-loop guard then stops every start for its window, as it is meant to.
  if [ "$recovering" = 1 ] && [ "$st_status" != pending ] && percent 15; then
    do_run cleanup plain 0
    return
  fi
  if [ "$recovering" = 1 ] && ! percent 40; then
    do_run update plain 0
    return
  fi
  percent 30 && op=rollback
  if [ "$recovering" = 1 ]; then
    fault='kill'
    [ "$disk_full" = 1 ] && percent 40 && fault=full
    # The chunks a run cut short staged are taken up again: sometimes to be cut short again, in
    # the fetch or in the build from them.
    if [ "$op" = update ] && [ "$fault" = kill ]; then
      rand_below 100
      if [ "$R" -lt 25 ]; then fault=killat:chunk-fetch; elif [ "$R" -lt 50 ]; then fault=killat:chunk-apply; fi
    fi
    [ "$op" = update ] && percent 25 && publish=1
  else
    [ "$op" = update ] && publish=1
    if [ "$disk_full" = 1 ]; then
      rand_below 100
      if [ "$R" -lt 35 ]; then fault='kill'; elif [ "$R" -lt 60 ]; then fault='full'; fi
    else
      percent 45 && fault='kill'
    fi
    # Kills aimed at the delta apply, the asset-bundle patch, the chunk fetch and the build of the
    # pack, and launches during an apply.
    if [ "$op" = update ] && [ "$fault" = plain ]; then
      rand_below 100
      if [ "$R" -lt 12 ]; then fault=killat:delta; elif [ "$R" -lt 27 ]; then fault=killat:asset
      elif [ "$R" -lt 40 ]; then fault=launch; elif [ "$R" -lt 55 ]; then fault=killat:chunk-fetch
      elif [ "$R" -lt 80 ]; then fault=killat:chunk-apply; fi
    fi
    [ "$op" = rollback ] && [ "$st_status" != pending ] && percent 5 && op=cleanup
  fi
  do_run "$op" "$fault" "$publish"
}

# ---------------------------------------------------------------------------------------------
main() {
  mkdir -p "$snaps" "$work/host/dev" "$work/releases" "$work/failures" "$work/runs"
  : > "$work/history.txt"
  : > "$work/all-paths.txt"
  setup_disk
  # The slowed host first: launch_update_host sets host_pid and port, the fast one's in the end.
  launch_update_host --rate $((512 << 10)) || exit 2
  slow_pid=$host_pid slow_port=$port
  launch_update_host || exit 2
  start_snap
  mkfifo "$work/pause.fifo"
  exec 9<> "$work/pause.fifo"
  echo "dm-torture: $runs runs, seed $seed, build $build_dir, work $work"
  # The empty directory is where a first install starts from: its copy is a good backup.
  mkdir -p "$install"
  d_install=$(snap store "$install" "$snaps")
  marks=-
  st_status=-
  note_good
  # Plain updates and rollbacks first: an installation with a backup, and measured run times.
  do_run update plain 1
  do_run update plain 1
  measure_startup
  do_run rollback plain 0
  do_run update plain 1
  do_run rollback plain 0
  do_run update plain 1
  local total=$((runs + run_no))
  while [ "$run_no" -lt "$total" ]; do next_run; done
  # Whatever the last runs did, a plain repair finishes a repair chain (a second one after the
  # player took their file out of a folder the first refused to remove), and a plain update brings
  # the player up to date (a second one when the crash-loop guard rolled back in the first).
  [ "$repairing" = 1 ] && do_run repair plain 0
  [ "$repairing" = 1 ] && do_run repair plain 0
  [ "$recovering" = 1 ] && do_run update plain 0
  [ "$recovering" = 1 ] && do_run update plain 0
  report
}

report() {
  echo
  echo "== dm-torture summary (seed $seed)"
  local k
  for k in runs kills "runs killed" "kills landing after the run ended" "kills landing inside a delta apply" \
    "kills landing inside an asset-bundle patch" "kills landing inside a chunk fetch" \
    "kills landing inside a build from chunks" "disk-full injections" "disk-full runs failing" \
    "cleanups that kept the backup of an unfinished apply, restore or repair" \
    "cleanups finishing a rollback cut short first" "cleanups removing the backup" \
    "launches started during an update" "launches: client started" "launches: refused: another updater" \
    "launches: apply not reached" "lock files planted that the run cannot open as its own" \
    "recoveries checked" "crash-loop guard rollbacks in update runs" "crash-loop guard rollbacks in cleanup runs" \
    "updates keeping files of older releases" \
    "installations damaged" "player folders standing where a link is listed" "kills landing inside a repair" \
    "kills landing inside a repair's first write" "repairs cut short" "repairs finished" "repairs finishing a repair cut short" \
    "updates finishing a repair cut short" \
    "repairs refusing to remove a player's folder" "retyping releases published" \
    "releases published without a delta" "releases published with a broken delta" \
    "updates to a retyping release" "updates to a retyping release killed" \
    "updates to a retyping release unpacking the full package" "releases published with whole files" \
    "publishes of 2+ releases at once" "updates from 2+ releases behind" "updates from 2+ releases behind taking chunks" \
    "updates taking chunks" "builds from chunks started" "chunk updates falling back to the package"; do
    printf '  %-66s %s\n' "$k:" "${count[$k]:-0}"
  done
  [ "$disk_full" = 1 ] || echo "  (disk-full injection skipped: needs root for a tmpfs)"
  echo "  chunk way: ${count["updates taking chunks"]:-0} updates took chunks, ${count["updates from 2+ releases behind taking chunks"]:-0} of ${count["updates from 2+ releases behind"]:-0} from 2+ releases behind"
  printf '  typical run time: update %s ms, rollback %s ms, repair %s ms, process start %s ms\n' \
    "${typical[update]}" "${typical[rollback]}" "${typical[repair]}" "${typical[start]}"
  echo "  failures seen (non-zero exits other than kills), by kind:"
  for k in "${!failure[@]}"; do printf '    %5d  %s\n' "${failure[$k]}" "$k"; done | sort -rn
  [ ${#failure[@]} -eq 0 ] && echo "    none"
  echo "  violations: $violations"
  for k in "${!vkind[@]}"; do printf '    %5d  %s\n' "${vkind[$k]}" "$k"; done | sort -rn
  echo "  installations lost: $lost"
  echo "  player files lost: $player_lost"
  if [ "$violations" -gt 0 ]; then
    echo "FAIL: invariants broke; evidence under $work/violation-* (run history: $work/history.txt)"
    exit 1
  fi
  echo "OK"
}

main
