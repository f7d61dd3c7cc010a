#!/usr/bin/env bash
# Copy benchmark: execute_copy through fernsift-cli against the tools a shell user would reach
# for, all measured in this run on the same generated set (RAW-like 25 MiB and JPEG-like 6 MiB
# files, about 2 GiB) on the same disk, with warm caches. Prints throughputs and ratios (higher
# is better) and the peak memory of a job with 8 files at once.
#
#   bench/copy.sh [--cli build/release/tools/fernsift-cli] [--raw 64] [--jpeg 70] [--runs 3]
#                 [--dir /var/tmp]
set -euo pipefail

cli=build/release/tools/fernsift-cli
raw=64
jpeg=70
runs=3
base=${TMPDIR:-/var/tmp}
while [ $# -gt 0 ]; do
  case "$1" in
    --cli) cli=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    --jpeg) jpeg=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --dir) base=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
cli=$(realpath "$cli")
for tool in rsync openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/packages/transfer.txt)" >&2; exit 1; }
done

work=$(mktemp -d "$base/fernsift-copy-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
out=$work/out
mkdir -p "$src"

echo "Generating $raw RAW-like and $jpeg JPEG-like files in $work ..."
head -c $((25 << 20)) /dev/urandom > "$work/raw.seed"
head -c $((6 << 20)) /dev/urandom > "$work/jpeg.seed"
# Each file differs from the seed in its first block, so no two files are alike.
for i in $(seq -w 1 "$raw"); do
  { head -c 4096 /dev/urandom; tail -c +4097 "$work/raw.seed"; } > "$src/IMG_$i.CR3"
done
for i in $(seq -w 1 "$jpeg"); do
  { head -c 4096 /dev/urandom; tail -c +4097 "$work/jpeg.seed"; } > "$src/DSC_$i.JPG"
done
rm -f "$work/raw.seed" "$work/jpeg.seed"
bytes=$(du -sb "$src" | cut -f1)
cat "$src"/* > /dev/null  # warm the cache

job_args() {  # verify mode, parallel count
  {
    printf '{"files":['
    local first=1
    for f in "$src"/*; do
      [ $first = 1 ] || printf ','
      first=0
      printf '{"sourcePath":"%s","destinationFilename":"%s"}' "$f" "$(basename "$f")"
    done
    printf '],"outputDir":"%s","verifyMode":"%s","operationMode":"copy",' "$out" "$1"
    printf '"conflictMode":"overwrite","copySidecarXmp":false,"parallelCount":%s}' "$2"
  } > "$work/args-$1-$2.json"
}
job_args normal 4
job_args strict 4
job_args normal 8
job_args strict 8

# Best wall time over the runs of one command; the output folder starts empty and the previous
# run's writes are on disk before the clock starts.
best_time() {
  local best=""
  for _ in $(seq "$runs"); do
    rm -rf "$out"
    sync
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null
    t1=$(date +%s.%N)
    local t
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  rm -rf "$out"
  echo "$best"
}

fernsift() { "$cli" invoke execute_copy < "$work/args-$1-$2.json"; }
four_cp() { mkdir -p "$out" && find "$src" -type f -print0 | xargs -0 -P 4 -n 1 cp -t "$out"; }
rsync_a() { rsync -a "$src/" "$out/"; }
cp_sync_sha() {
  cp -r "$src" "$out" && sync && find "$out" -type f -print0 | xargs -0 openssl dgst -sha256
}

gbps() { echo "scale=2; $bytes / $1 / 1000000000" | bc -l; }
ratio() { echo "scale=2; $2 / $1" | bc -l; }  # throughput of the first over the second

echo "Set: $(ls "$src" | wc -l) files, $bytes bytes; best of $runs runs"
t_fn=$(best_time fernsift normal 4)
t_cp=$(best_time four_cp)
t_rs=$(best_time rsync_a)
t_fs=$(best_time fernsift strict 4)
t_ref=$(best_time cp_sync_sha)

printf '%-46s %6.2f s  %5s GB/s\n' "execute_copy normal, 4 at once" "$t_fn" "$(gbps "$t_fn")"
printf '%-46s %6.2f s  %5s GB/s\n' "4 parallel cp (find | xargs -P 4 cp)" "$t_cp" "$(gbps "$t_cp")"
printf '%-46s %6.2f s  %5s GB/s\n' "rsync -a" "$t_rs" "$(gbps "$t_rs")"
printf '%-46s %6.2f s  %5s GB/s\n' "execute_copy strict, 4 at once" "$t_fs" "$(gbps "$t_fs")"
printf '%-46s %6.2f s  %5s GB/s\n' "cp -r; sync; openssl dgst -sha256" "$t_ref" "$(gbps "$t_ref")"
echo "normal / 4 parallel cp:  $(ratio "$t_fn" "$t_cp")x   (goal >= 1.0)"
echo "normal / rsync -a:       $(ratio "$t_fn" "$t_rs")x"
echo "strict / cp+sync+sha256: $(ratio "$t_fs" "$t_ref")x   (goal >= 0.8)"

# Peak memory of a job with 8 files at once.
limit_kib=$(((8 * 64 + 64) * 1024))
for mode in normal strict; do
  rm -rf "$out"
  sync
  rss=$(/usr/bin/time -f %M "$cli" invoke execute_copy < "$work/args-$mode-8.json" 2>&1 >/dev/null | tail -1)
  echo "peak RSS, $mode, 8 at once: $((rss / 1024)) MiB (limit $((limit_kib / 1024)) MiB)"
done
