#!/usr/bin/env bash
# Runs a command with the module built by `make test-sanitized` (the package
# staged in build-sanitized/stage) and the compiler's AddressSanitizer and
# UndefinedBehaviorSanitizer runtimes preloaded into the interpreter.
#
#   tools/with-sanitizers.sh CMD [ARGS...]
#
# The first report stops the process. Leak detection is off: the interpreter
# keeps much of its memory until exit. Python's own allocator is switched off
# so that every object is a heap block the sanitizer watches.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
STAGE=${TESSALY_SANITIZED_BUILD:-$ROOT/build-sanitized}/stage
if ! ls "$STAGE"/velmora/db/_tessaly*.so >/dev/null 2>&1; then
    echo "no sanitized module in $STAGE (run make test-sanitized)" >&2
    exit 1
fi
runtimes="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD="$runtimes${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export PYTHONMALLOC=malloc
export TESSALY_PACKAGE_ROOT="$STAGE"
export TESSALY_SANITIZED=1
exec "$@"
