#!/bin/sh
# What a document costs in a batch beyond its pages' own work: 1,000 one-page documents from one
# manifest (quirelle-convert --batch) against the same 1,000 pages made into one document (the
# pages' own work and a single document's cost) and against 1,000 separate runs of the command
# (which start the program each time). Wall time, best of three (separate runs: one), at -j 1 and
# -j 2.
#   bench/batch_bench.sh [BUILD] [DOCUMENTS]
# Run twice: with the outputs in a folder on disk, where putting each document in place waits for
# the disk (its data is flushed before it gets its name), and on tmpfs (/dev/shm), where only the
# program's own work remains.
set -eu
build=${1:-build}
count=${2:-1000}
conv=$(cd "$build" && pwd)/bin/quirelle-convert
export SOURCE_DATE_EPOCH=1700000000

now() { date +%s.%N; }
# best TIMES COMMAND...: the shortest wall time of TIMES runs, in seconds; a clean folder each time.
best() {
    b=""
    times=$1
    shift
    for _ in $(seq "$times"); do
        rm -rf out
        mkdir out
        t0=$(now)
        "$@" > /dev/null 2> err.txt || { echo "failed: $*: $(head -c 300 err.txt)" >&2; exit 1; }
        t1=$(now)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}
separate() {
    jobs=$1
    i=1
    while [ $i -le "$count" ]; do
        "$conv" "in/p$i.pgm" --no-progress -j "$jobs" -o "out/d$i.pdf" || return 1
        i=$((i + 1))
    done
}

run_in() {
    where=$1
    work=$(mktemp -d "$where/quirelle-batch-bench-XXXXXX")
    (
        cd "$work"
        mkdir in
        # Small gray pages, each its own picture: 96 x 64 pixels.
        /usr/bin/python3 - "$count" << 'EOF'
import sys
n = int(sys.argv[1])
for i in range(1, n + 1):
    w, h = 96, 64
    data = bytes(((x * 3 + y * 5 + i * 7) & 255) for y in range(h) for x in range(w))
    with open(f"in/p{i}.pgm", "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h) + data)
EOF
        : > list.jsonl
        i=1
        while [ $i -le "$count" ]; do
            echo "{\"output\": \"out/d$i.pdf\", \"inputs\": [\"in/p$i.pgm\"]}" >> list.jsonl
            i=$((i + 1))
        done
        ls in/p*.pgm | sort -V > pages.txt
        echo "Outputs in $where ($(df -T "$where" | awk 'NR==2 {print $2}')), $count one-page documents of 96 x 64 gray"
        for jobs in 1 2; do
            one=$(best 3 sh -c "xargs -a pages.txt $conv --no-progress -j $jobs -o out/all.pdf")
            batch=$(best 3 "$conv" --batch list.jsonl --no-progress -j "$jobs")
            sep=$(best 1 separate "$jobs")
            printf '  -j %d  one document of %d pages %7.3f s   batch %7.3f s   separate runs %7.3f s\n' "$jobs" "$count" "$one" "$batch" "$sep"
            printf '        beyond the pages: batch %6.3f ms a document, separate runs %6.3f ms a document\n' \
                "$(echo "($batch - $one) * 1000 / $count" | bc -l)" "$(echo "($sep - $one) * 1000 / $count" | bc -l)"
        done
    )
    rm -rf "$work"
}

run_in "${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then run_in /dev/shm; fi
