#!/usr/bin/env bash
# A repair over a player's link: an installation with SMALL_FILES small files damaged and one large
# pack (listed as chunks) cut short in the middle is repaired through a shaped link (bench/lib.sh:
# DELAY_MS each way, RATE_MBIT each way, nginx in a network namespace). Prints the repair's wall
# time against the bytes it fetched at the link's rate and against curl fetching the same objects
# in the same run: `curl --parallel --http2` over TLS, and `curl --parallel` over the updater's own
# way in (the test updater speaks plain HTTP/1.1 through http_proxy, so at most its connection
# bound of them at once). As root.
#   bench/run_repair_bench.sh [BUILD_DIR]   (default: build; builds nothing)
#   env: SMALL_FILES (2000), SMALL_BYTES (4096), PACK_MIB (64), CHUNK_KIB (64), DELAY_MS (80),
#        RATE_MBIT (20), KEEP_WORK
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

SMALL_FILES=${SMALL_FILES:-2000}
SMALL_BYTES=${SMALL_BYTES:-4096}
PACK_MIB=${PACK_MIB:-64}
CHUNK_KIB=${CHUNK_KIB:-64}
DELAY_MS=${DELAY_MS:-80}
RATE_MBIT=${RATE_MBIT:-20}
PORT=8443
HTTP_PORT=8080
PACK=Duskmere.app/Contents/Resources/world.pak
CUT=$((PACK_MIB * 1024 * 1024 / 2 + 12345))

bench_begin dm-repair-bench "" "${1:-build}"
[ -x "$build_dir/bench/bench_delay_relay" ] || { echo "missing bench_delay_relay (build the bench targets)" >&2; exit 1; }

# The release: the client, SMALL_FILES files of random bytes and the pack.
client="$work/client"
res="$client/Duskmere.app/Contents/Resources"
mkdir -p "$client/Duskmere.app/Contents/MacOS" "$res/small"
printf '#!/bin/sh\nexit 0\n' > "$client/Duskmere.app/Contents/MacOS/Duskmere"
chmod 0755 "$client/Duskmere.app/Contents/MacOS/Duskmere"
set_version "$client" 1.0.0
random_file "$client/$PACK" $((PACK_MIB * 1024 * 1024))
head -c $((SMALL_FILES * SMALL_BYTES)) /dev/urandom | split -b "$SMALL_BYTES" -a 5 -d - "$res/small/file"
publish "$client" 1.0.0 dev "$work/host/dev" > /dev/null

# The publisher on this branch stores whole files: the pack is listed as fixed-size chunks here,
# each stored once as one zstd frame, the whole object gone (as a chunking publisher leaves it).
python3 - "$work/host/dev" "$PACK" "$client" $((CHUNK_KIB * 1024)) << 'PY'
import hashlib, json, os, subprocess, sys
channel, path, client, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def zstd(data, *args):
    return subprocess.run(["zstd", "-q", *args], input=data, stdout=subprocess.PIPE, check=True).stdout
def store(data):
    digest = hashlib.sha256(data).hexdigest()
    frame = zstd(data, "-3", "-c")
    os.makedirs(os.path.join(channel, "files", digest[:2]), exist_ok=True)
    with open(os.path.join(channel, "files", digest[:2], digest), "wb") as f:
        f.write(frame)
    return [digest, len(data), len(frame)]
manifest_path = os.path.join(channel, "manifest.json")
manifest = json.load(open(manifest_path))
list_path = os.path.join(channel, manifest["file_list"]["url"])
listed = json.loads(zstd(open(list_path, "rb").read(), "-d", "-c"))
for e in listed["entries"]:
    if e["path"] == path:
        data = open(os.path.join(client, path), "rb").read()
        os.remove(os.path.join(channel, "files", e["sha256"][:2], e["sha256"]))
        e["chunks"] = [store(data[i:i + size]) for i in range(0, len(data), size)]
        e["stored_size"] = sum(c[2] for c in e["chunks"])
encoded = zstd(json.dumps(listed).encode(), "-19", "-c")
open(list_path, "wb").write(encoded)
manifest["file_list"]["sha256"] = hashlib.sha256(encoded).hexdigest()
manifest["file_list"]["size_bytes"] = len(encoded)
for out in (manifest_path, os.path.join(channel, "releases", manifest["version"] + ".json")):
    json.dump(manifest, open(out, "w"), indent=2)
PY

# Installed over loopback, then damaged: every small file emptied, the pack cut at CUT.
start_update_host
updater dev "$work/install" > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
echo '{"status": "success"}' > "$work/install/update-state.json"
for f in "$work/install/Duskmere.app/Contents/Resources/small/"*; do : > "$f"; done
truncate -s "$CUT" "$work/install/$PACK"

# The objects the repair needs: every small file's, and the pack's chunks from the one holding CUT.
python3 - "$work/host/dev" "$PACK" "$CUT" > "$work/objects" << 'PY'
import json, subprocess, sys
channel, path, cut = sys.argv[1], sys.argv[2], int(sys.argv[3])
manifest = json.load(open(channel + "/manifest.json"))
listed = json.loads(subprocess.run(["zstd", "-q", "-d", "-c", channel + "/" + manifest["file_list"]["url"]],
                                   stdout=subprocess.PIPE, check=True).stdout)
for e in listed["entries"]:
    if e["path"] == path:
        at = 0
        for digest, size, stored in e["chunks"]:
            if at + size > cut:
                print(f"files/{digest[:2]}/{digest} {stored}")
            at += size
    elif "/small/" in e["path"]:
        print(f"files/{e['sha256'][:2]}/{e['sha256']} {e['stored_size']}")
PY
objects=$(wc -l < "$work/objects")
expected=$(awk '{ s += $2 } END { print s }' "$work/objects")
awk -v h="https://$link_ns_ip:$PORT" '{ printf "url = \"%s/%s\"\noutput = \"/dev/null\"\n", h, $1 }' \
  "$work/objects" > "$work/curl-h2.cfg"
awk '{ printf "url = \"http://assetdev.duskmere.test/%s\"\noutput = \"/dev/null\"\n", $1 }' \
  "$work/objects" > "$work/curl-h1.cfg"

unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
shaped_link_up "$DELAY_MS" "$RATE_MBIT"
make_link_certificate "$work/link.pem" "$work/link.key"
start_link_nginx "$work/host/dev" "$work/nginx" "$PORT" "$work/link.pem" "$work/link.key" "$HTTP_PORT" || exit 1
link_proxy="http://$link_ns_ip:$HTTP_PORT"

t0=$(now)
http_proxy=$link_proxy "$build_dir/dm-updater-test" --cli --channel dev --install-dir "$work/install" repair \
  > "$work/repair.log" 2>&1 || { cat "$work/repair.log" >&2; exit 1; }
t1=$(now)
ours=$(elapsed "$t0" "$t1")
fetched=$(grep -o -m1 '([0-9]* bytes to fetch)' "$work/repair.log" | tr -dc 0-9)
http_proxy=$link_proxy "$build_dir/dm-updater-test" --cli --channel dev --install-dir "$work/install" -q verify \
  > /dev/null || { echo "the repaired installation does not verify" >&2; exit 1; }

timed_curl() { # config curl options...
  local cfg=$1 t0 t1
  shift
  t0=$(now)
  curl -s -S -f --parallel "$@" -K "$cfg" 2> "$work/curl.err" || { cat "$work/curl.err" >&2; exit 1; }
  t1=$(now)
  elapsed "$t0" "$t1"
}
h2=$(timed_curl "$work/curl-h2.cfg" --parallel-max 50 --http2 --cacert "$work/link.pem")
h1=$(timed_curl "$work/curl-h1.cfg" --parallel-max 8 -x "$link_proxy")

link=$(link_seconds "$fetched" "$RATE_MBIT")
echo "damage: $SMALL_FILES files of $SMALL_BYTES bytes emptied, a $PACK_MIB MiB pack ($CHUNK_KIB KiB chunks) cut at $CUT"
echo "link: $DELAY_MS ms each way, $RATE_MBIT Mbit/s; $objects objects, $expected stored bytes expected"
echo "repair fetched:                  $fetched bytes"
echo "repair:                          $ours s"
echo "bytes at link rate:              $link s"
echo "curl --parallel --http2 (TLS):   $h2 s"
echo "curl --parallel, 8, via proxy:   $h1 s  (the updater's way in: HTTP/1.1 through http_proxy)"
echo "vs link rate:                    $(ratio "$ours" "$link")"
echo "vs curl --http2:                 $(ratio "$ours" "$h2")  (target <= 1.25)"
echo "vs curl over the same way:       $(ratio "$ours" "$h1")"
