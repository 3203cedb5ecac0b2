# The release history bench/run_chunk_bench.sh updates through: a game tree and releases that each
# change a few percent of it the way game updates do. Sourced after bench/lib.sh, never run.
# Everything follows from one seed (bash's RANDOM, seeded once, and AES-CTR streams keyed by the
# seed and a name), so a seed gives the same bytes on every run.

history_seed() { # seed
  seed=$1
  RANDOM=$1
}

# Sets R to a number in [lo, hi]. Never call it in a subshell: the sequence would not advance.
rand_between() { R=$(((((RANDOM << 15) | RANDOM) % ($2 - $1 + 1)) + $1)); }

# BYTES bytes that look random (shipped game data is compressed already), the same for the same name.
prng_bytes() { # name bytes
  head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -iter 1 -pass "pass:$seed/$1"
}

# Configuration-like text: sections, keys and values from a small vocabulary (compresses about 4x).
# shellcheck disable=SC2016  # awk's own variables
text_awk='function word() { return w[int(rand() * nw) + 1] }
function line() {
  r = rand()
  if (r < 0.05) return "[" word() "_" int(rand() * 100) "]"
  if (r < 0.60) return word() "." word() " = " int(rand() * 100000) / 100
  return word() "_" word() " = \"" word() " " word() " " word() "\""
}
BEGIN { srand(s); nw = split("alpha armor bright castle dusk ember forest gate harbour iron keep lantern mist " \
  "north oak pale quest raven river shadow stone tide tower vale warden winter wolf yard zenith spell blade " \
  "crown market guild rune scroll torch", w, " ") }'
name_number() { cksum <<< "$seed/$1" | cut -d' ' -f1; }
text_file() { # path name bytes
  rm -f "$1"
  awk -v s="$(name_number "$2")" -v n="$3" "$text_awk"'
    BEGIN { while (total < n) { l = line(); print l; total += length(l) + 1 } }' > "$1"
}
# Rewrites about 3% of the file's lines (a copy of its own).
text_edit() { # path name
  awk -v s="$(name_number "$2")" "$text_awk"'{ print (rand() < 0.03 ? line() : $0) }' "$1" > "$1.edit"
  mv "$1.edit" "$1"
}
random_named_file() { # path name bytes
  rm -f "$1"
  prng_bytes "$2" "$3" > "$1"
}
# A copy of its own of a file that may be a hard link into an earlier release.
unshare() { cp -p "$1" "$1.copy" && mv "$1.copy" "$1"; }

# Sizes scale with the tree: SIZE MiB / 128 of those below, never under a floor.
scaled() { # bytes floor
  local b=$(($1 * history_mib / 128))
  R=$((b > $2 ? b : $2))
}

kib=1024
mib=$((1024 * 1024))
pack_mibs=(8 12 16 20 48)

# Release 0 of about SIZE MiB (104/128 in five packs of 8-48 MiB, the rest in eight 1-3 MiB media
# banks, 24 configuration texts, 200 small scripts and data files, a framework reached through two
# links, two empty directories). Sets history_mib.
make_base_release() { # dir size_mib
  local app=$1/Duskmere.app i
  history_mib=$2
  local res=$app/Contents/Resources fw=$app/Contents/Frameworks/Engine.framework
  mkdir -p "$app/Contents/MacOS" "$res"/{packs,media,config,scripts,data,saves,mods} "$fw/Versions/A"
  printf '#!/bin/sh\nexit 0\n' > "$app/Contents/MacOS/Duskmere"
  chmod 0755 "$app/Contents/MacOS/Duskmere"
  echo 0 > "$res/version.txt"
  scaled $((512 * kib)) $((16 * kib))
  random_named_file "$fw/Versions/A/Engine" engine "$R"
  chmod 0755 "$fw/Versions/A/Engine"
  ln -s A "$fw/Versions/Current"
  ln -s Versions/Current/Engine "$fw/Engine"
  for i in "${!pack_mibs[@]}"; do
    scaled $((pack_mibs[i] * mib)) $((256 * kib))
    random_named_file "$res/packs/pack$i.pak" "pack$i" "$R"
  done
  for ((i = 0; i < 8; i++)); do
    rand_between $((1 * mib)) $((3 * mib))
    scaled "$R" $((64 * kib))
    random_named_file "$res/media/bank$i.bnk" "bank$i" "$R"
  done
  for ((i = 0; i < 24; i++)); do
    rand_between $((64 * kib)) $((256 * kib))
    scaled "$R" $((4 * kib))
    text_file "$res/config/c$i.cfg" "c$i" "$R"
  done
  for ((i = 0; i < 100; i++)); do
    rand_between $((1 * kib)) $((16 * kib))
    text_file "$res/scripts/s$i.lua" "s$i" "$R"
    rand_between $((1 * kib)) $((32 * kib))
    random_named_file "$res/data/d$i.bin" "d$i" "$R"
  done
}

# The files of a directory of a release, sorted, one a line: what a random pick chooses from.
files_in() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort); }

# Sets PICK to a random file of the directory.
pick_file() { # dir
  local -a files
  mapfile -t files < <(files_in "$1")
  rand_between 0 $((${#files[@]} - 1))
  PICK=$1/${files[R]}
}

# Release K from the one before, about 3% changed: three blocks of 16 KiB-1 MiB rewritten in packs,
# 64-256 KiB inserted in the middle of a pack (the rest of it shifts), a media bank and two small
# files replaced, two configuration texts edited, three small files added (and every third release
# a 512 KiB bank), two deleted; release 4 makes a data file executable, release 6 adds a link.
make_next_release() { # from_dir dir k
  local dir=$2 k=$3 i size at
  local res=$dir/Duskmere.app/Contents/Resources
  cp -al "$1" "$dir"
  rm "$res/version.txt"
  echo "$k" > "$res/version.txt"
  for i in 1 2 3; do
    pick_file "$res/packs"
    rand_between $((16 * kib)) $((1 * mib))
    scaled "$R" $((16 * kib))
    size=$R
    rand_between 0 $(($(stat -c %s "$PICK") - size))
    unshare "$PICK"
    prng_bytes "edit$k.$i" "$size" |
      dd of="$PICK" bs=64K seek="$R" oflag=seek_bytes conv=notrunc iflag=fullblock status=none
  done
  pick_file "$res/packs"
  size=$(stat -c %s "$PICK")
  rand_between $((size * 3 / 10)) $((size * 7 / 10))
  at=$R
  rand_between $((64 * kib)) $((256 * kib))
  scaled "$R" $((16 * kib))
  { head -c "$at" "$PICK" && prng_bytes "insert$k" "$R" && tail -c +$((at + 1)) "$PICK"; } > "$PICK.insert"
  mv "$PICK.insert" "$PICK"
  pick_file "$res/media"
  rand_between $((1 * mib)) $((3 * mib))
  scaled "$R" $((64 * kib))
  random_named_file "$PICK" "replace$k" "$R"
  for i in 1 2; do
    pick_file "$res/scripts"
    rand_between $((1 * kib)) $((16 * kib))
    text_file "$PICK" "replace$k.$i" "$R"
    pick_file "$res/config"
    text_edit "$PICK" "config$k.$i"
  done
  for i in 1 2 3; do
    rand_between $((1 * kib)) $((16 * kib))
    text_file "$res/scripts/added$k.$i.lua" "added$k.$i" "$R"
  done
  if ((k % 3 == 0)); then
    scaled $((512 * kib)) $((16 * kib))
    random_named_file "$res/media/added$k.bnk" "bank-added$k" "$R"
  fi
  for i in 1 2; do
    pick_file "$res/data"
    rm "$PICK"
  done
  if ((k == 4)); then
    pick_file "$res/data"
    unshare "$PICK"
    chmod 0755 "$PICK"
  fi
  if ((k == 6)); then ln -s ../packs "$res/mods/packs"; fi
}

# A tree of FILES small files (256 B-1.1 KiB, a thousand a directory) and three 8 MiB packs, and
# its next releases: each rewrites a directory of them, adds 100, deletes 100 and edits a pack.
make_many_release() { # dir files
  local res=$1/Duskmere.app/Contents/Resources d size
  mkdir -p "$1/Duskmere.app/Contents/MacOS" "$res/packs" "$res/small"
  printf '#!/bin/sh\nexit 0\n' > "$1/Duskmere.app/Contents/MacOS/Duskmere"
  chmod 0755 "$1/Duskmere.app/Contents/MacOS/Duskmere"
  for d in 0 1 2; do random_named_file "$res/packs/pack$d.pak" "many-pack$d" $((8 * mib)); done
  many_dirs=$((($2 + 999) / 1000))
  for ((d = 0; d < many_dirs; d++)); do many_dir "$res/small/d$d" "many$d" 1000 $((256 + (d * 37 % 8) * 128)); done
}
many_dir() { # dir name files size
  rm -rf "$1"
  mkdir -p "$1"
  prng_bytes "$2" $(($3 * $4)) | split -b "$4" -a 4 -d - "$1/f"
}
make_many_next() { # from_dir dir k
  local res=$2/Duskmere.app/Contents/Resources k=$3
  cp -al "$1" "$2"
  many_dir "$res/small/d$(((k * 7) % many_dirs))" "many-rewrite$k" 1000 512
  many_dir "$res/small/added$k" "many-added$k" 100 700
  rm "$res/small/d$(((k * 7 + 1) % many_dirs))"/f00[0-9][0-9]
  unshare "$res/packs/pack1.pak"
  prng_bytes "many-edit$k" $((256 * kib)) |
    dd of="$res/packs/pack1.pak" bs=64K seek=$((3 * mib * k)) oflag=seek_bytes conv=notrunc status=none
}
