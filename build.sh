#!/bin/sh
# build.sh: set up, configure and build Kolvane on a Debian 12 machine.
#   ./build.sh          optimised build in build/release (programs, benchmarks)
#   ./build.sh test     sanitizer build in build/test, the whole CTest suite in
#                       parallel, then the fuzz targets for a bounded number of
#                       runs, then the ThreadSanitizer run below, after the
#                       include check (tools/check_includes.py); exits
#                       non-zero on any failure
#   ./build.sh tsan     ThreadSanitizer build in build/tsan (Debug) and the
#                       platform, common, shared, storage and entry tests in
#                       parallel; a test with a race reported fails (exit
#                       code 66); suppressions in tests/platform/tsan.supp
set -eu

ROOT=$(cd "$(dirname "$0")" && pwd)
JOBS=$(nproc 2>/dev/null || echo 4)

# Install what is missing, and only that.
need=""
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v bison >/dev/null 2>&1 || need="$need bison"
command -v python3 >/dev/null 2>&1 || need="$need python3"
command -v clang++ >/dev/null 2>&1 || need="$need clang"
for pkg in libgtest-dev libgmock-dev libbenchmark-dev libcrypt-dev libffi-dev libclang-rt-14-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
if [ -n "$need" ]; then
    echo "build.sh: installing$need"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $need
fi

# The summary printed last by "test", so that the end of a long log names
# every stage that failed and the tests that failed in it.
summary=""
failed() {  # stage, file naming what failed in it (optional)
    summary="$summary
build.sh: FAILED: $1"
    if [ -n "${2:-}" ] && [ -f "$2" ]; then
        summary="$summary
$(sed 's/^/    /' "$2")"
    fi
}

CTEST_FAILED=Testing/Temporary/LastTestsFailed.log

configure() {  # dir, cmake arguments...
    dir=$1; shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# The ThreadSanitizer build and the tests of the layers that run threads.
run_tsan() {
    programs="ko_platform_tests ko_common_tests ko_shared_tests ko_storage_tests ko_entry_tests ko_dispatch_tests ko_remote_tests"
    configure "$ROOT/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DKO_TSAN=ON -DKO_WERROR=ON
    cmake --build "$ROOT/build/tsan" -j "$JOBS" --target $programs || return 1
    labels=$(echo "$programs" | tr ' ' '|')
    (cd "$ROOT/build/tsan" &&
        TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$ROOT/tests/platform/tsan.supp" \
        ctest -j "$JOBS" -L "^($labels)\$" --output-on-failure --timeout 600)
}

case "${1:-}" in
test)
    status=0
    python3 "$ROOT/tools/check_includes.py" || { status=1; failed "include check"; }
    configure "$ROOT/build/test" -DCMAKE_BUILD_TYPE=Debug -DKO_SANITIZE=ON -DKO_WERROR=ON
    cmake --build "$ROOT/build/test" -j "$JOBS"
    (cd "$ROOT/build/test" && ASAN_OPTIONS=detect_leaks=1 \
        ctest -j "$JOBS" --output-on-failure --timeout 600) ||
        { status=1; failed "sanitizer tests" "$ROOT/build/test/$CTEST_FAILED"; }

    configure "$ROOT/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_FUZZ=ON -DKO_WERROR=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    cmake --build "$ROOT/build/fuzz" -j "$JOBS"
    "$ROOT/fuzz/run.sh" "$ROOT/build/fuzz" || { status=1; failed "fuzz targets" "$ROOT/build/fuzz/failed_targets"; }

    run_tsan || { status=1; failed "ThreadSanitizer tests" "$ROOT/build/tsan/$CTEST_FAILED"; }
    [ $status -eq 0 ] && echo "build.sh: every stage passed" || echo "$summary"
    exit $status
    ;;
tsan)
    run_tsan
    ;;
"")
    configure "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release
    cmake --build "$ROOT/build/release" -j "$JOBS"
    ;;
*)
    echo "usage: $0 [test|tsan]" >&2
    exit 2
    ;;
esac
