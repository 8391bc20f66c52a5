#!/bin/sh
# fuzz/run.sh BUILD_DIR: runs every libFuzzer target of a fuzz build for a
# bounded number of executions on its seed corpus (fuzz/corpus/<target>/)
# plus the seeds the build makes.  New inputs go to a scratch directory, never
# into the repository.  Exits non-zero when any target finds a fault.
set -eu
BUILD=$1
HERE=$(cd "$(dirname "$0")" && pwd)
RUNS=${KO_FUZZ_RUNS:-30000}
status=0
failures="$BUILD/failed_targets"  # one name a line, for the caller's summary
rm -f "$failures"
for target in "$BUILD"/bin/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    scratch=$(mktemp -d)
    seeds="$HERE/corpus/$name"
    [ -d "$seeds" ] && cp "$seeds"/* "$scratch"/ 2>/dev/null || true
    [ -d "$BUILD/seeds/$name" ] && cp "$BUILD/seeds/$name"/* "$scratch"/ 2>/dev/null || true
    runs=$RUNS
    limits=""
    case $name in
    # Runs whole requests over a database on disk: a run stays within a minute.
    fuzz_request_run) runs=${KO_FUZZ_REQUEST_RUNS:-$RUNS}; limits="-max_total_time=60" ;;
    # Runs whole DYN strings over a database on disk: bounded the same way.
    fuzz_ddl) runs=${KO_FUZZ_DDL_RUNS:-$RUNS}; limits="-max_total_time=60" ;;
    # Runs SQL statements through the public API over a database on disk.
    fuzz_sql_run) runs=${KO_FUZZ_SQL_RUNS:-$RUNS}; limits="-max_total_time=60" ;;
    # Serves whole packet sequences against a database on disk.
    fuzz_remote_session) runs=${KO_FUZZ_SESSION_RUNS:-$RUNS}; limits="-max_total_time=60" ;;
    esac
    echo "fuzz: $name ($runs runs)"
    if ! "$target" -runs="$runs" $limits -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$BUILD/" "$scratch" >"$BUILD/$name.log" 2>&1; then
        echo "fuzz: $name FAILED; see $BUILD/$name.log"
        tail -40 "$BUILD/$name.log"
        status=1
        echo "$name" >>"$failures"
    fi
    rm -rf "$scratch"
done
exit $status
