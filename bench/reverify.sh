#!/usr/bin/env bash
# Re-verify benchmark: `fernsift-cli verify` over a folder with a SHA256SUMS, against
# `openssl dgst -sha256` over the same files two at a time and against `sha256sum -c`, all in
# this run on the same generated set. Before every read, each tool's files are written back and
# dropped from the page cache the same way (dd iflag=nocache count=0 for the reference tools;
# fernsift does it itself), so every run reads the device. Prints throughputs and the ratios
# fernsift / openssl and fernsift / sha256sum (higher is better for fernsift).
#
#   bench/reverify.sh [--cli build/release/tools/fernsift-cli] [--files 48] [--mib 24]
#                     [--runs 3] [--dir /var/tmp]
set -euo pipefail

cli=build/release/tools/fernsift-cli
files=48
mib=24
runs=3
base=${TMPDIR:-/var/tmp}
while [ $# -gt 0 ]; do
  case "$1" in
    --cli) cli=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --dir) base=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
cli=$(realpath "$cli")
for tool in openssl sha256sum dd xargs; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/packages/bench.txt)" >&2; exit 1; }
done

work=$(mktemp -d "$base/fernsift-reverify-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Generating $files files of $mib MiB in $work ..."
head -c $((mib << 20)) /dev/urandom > "$work/seed"
mkdir "$work/out"
for i in $(seq -w 1 "$files"); do
  { head -c 4096 /dev/urandom; tail -c +4097 "$work/seed"; } > "$work/out/IMG_$i.CR3"
done
rm -f "$work/seed"
(cd "$work/out" && sha256sum IMG_*.CR3 > SHA256SUMS)
sync
bytes=$(cat "$work/out"/IMG_*.CR3 | wc -c)

drop_cache() {
  for f in "$work/out"/IMG_*.CR3; do dd if="$f" iflag=nocache count=0 status=none; done
}

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }

fernsift_t=() openssl_t=() sha_t=()
for run in $(seq 1 "$runs"); do
  drop_cache
  t0=$(now); "$cli" verify "$work/out" > /dev/null; t1=$(now)
  fernsift_t+=("$(echo "$t1 - $t0" | bc -l)")

  drop_cache
  t0=$(now)
  # Two processes, each hashing half the files, so process start-up hardly counts.
  (cd "$work/out" && printf '%s\0' IMG_*.CR3 |
    xargs -0 -P2 -n$(((files + 1) / 2)) openssl dgst -sha256 > /dev/null)
  t1=$(now)
  openssl_t+=("$(echo "$t1 - $t0" | bc -l)")

  drop_cache
  t0=$(now); (cd "$work/out" && sha256sum -c --quiet SHA256SUMS); t1=$(now)
  sha_t+=("$(echo "$t1 - $t0" | bc -l)")
done

f=$(best "${fernsift_t[@]}")
o=$(best "${openssl_t[@]}")
s=$(best "${sha_t[@]}")
mbs() { echo "scale=1; $bytes / 1048576 / $1" | bc -l; }
echo "Read back $files files, $((bytes >> 20)) MiB, best of $runs runs, caches dropped before each:"
echo "  fernsift-cli verify (2 at a time)     $(mbs "$f") MiB/s"
echo "  openssl dgst -sha256 (2 at a time)    $(mbs "$o") MiB/s"
echo "  sha256sum -c (one at a time)          $(mbs "$s") MiB/s"
echo "  ratio fernsift / openssl:   $(echo "scale=2; $o / $f" | bc -l)"
echo "  ratio fernsift / sha256sum: $(echo "scale=2; $s / $f" | bc -l)"
