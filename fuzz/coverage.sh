#!/usr/bin/env bash
# Per-file line coverage of src/ by the fuzz corpora: builds the fuzz targets with clang's source
# coverage (in build-fuzzcov, or $GATRIX_COV_BUILD), replays every target's corpus from each given
# root (a folder holding one folder per target, as fuzz/corpus does; fuzz/corpus when none is
# given) and prints the line coverage of each file whose path matches $GATRIX_COV_FILES
# (default: every file of src/), then the total. Needs llvm-profdata-19 and llvm-cov-19 (llvm-19).
#   fuzz/coverage.sh                           # the committed seeds
#   fuzz/coverage.sh fuzz/corpus /tmp/fuzzing  # the seeds plus what a fuzzing run found
#   GATRIX_COV_FILES='src/(server|http)/' fuzz/coverage.sh fuzz/corpus /tmp/fuzzing
set -euo pipefail
cd "$(dirname "$0")/.."
build=${GATRIX_COV_BUILD:-build-fuzzcov}
files=${GATRIX_COV_FILES:-src/}
roots=("$@")
[ ${#roots[@]} -gt 0 ] || roots=(fuzz/corpus)
for i in "${!roots[@]}"; do roots[i]=$(realpath "${roots[i]}"); done
tool() { command -v "$1-19" || echo "/usr/lib/llvm-19/bin/$1"; }
profdata=$(tool llvm-profdata)
cov=$(tool llvm-cov)

flags="-fprofile-instr-generate -fcoverage-mapping"
CXX=clang++-19 CC=clang-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGATRIX_FUZZ=ON -DGATRIX_TESTS=OFF -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" -j4 >/dev/null

rm -rf "$build/profiles" && mkdir -p "$build/profiles"
objects=()
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  objects+=(-object "$target")
  dirs=()
  for root in "${roots[@]}"; do [ -d "$root/$name" ] && dirs+=("$root/$name"); done
  [ ${#dirs[@]} -gt 0 ] || continue
  # A replay goes on past a failing input (the coverage of the rest still counts).
  LLVM_PROFILE_FILE="$build/profiles/$name-%p.profraw" "$target" -runs=0 -rss_limit_mb=4096 \
    -timeout=30 "${dirs[@]}" >/dev/null 2>"$build/profiles/$name.log" ||
    echo "coverage: $name failed on an input (see $build/profiles/$name.log)" >&2
done
"$profdata" merge -sparse "$build"/profiles/*.profraw -o "$build/profiles/merged.profdata"
# Columns of the report: file, regions, missed, cover, functions, missed, executed, lines, missed, cover.
"$cov" report -instr-profile "$build/profiles/merged.profdata" "${objects[@]:1}" \
  -ignore-filename-regex='^/usr/' | awk -v files="$files" -v root="$(pwd)/" '
    { sub("^" root, "", $1) }
    $1 ~ files && NF >= 10 { lines += $8; missed += $9
      printf "%-44s %6d lines %6d missed %8s\n", $1, $8, $9, $10 }
    END { if (lines) printf "%-44s %6d lines %6d missed %7.2f%%\n", "TOTAL", lines, missed, 100 * (lines - missed) / lines }'
