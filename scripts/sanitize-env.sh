#!/bin/sh
# Runs a command with the sanitizers' options of a sanitizer build
# (scripts/setup.sh --sanitize), keeping any the caller set.
#   sanitize-env.sh COMMAND [ARGUMENTS...]
# Every process of the run inherits them: test programs, the servers the
# bus starts, the browser engine's processes.
# - Leaks are not looked for: the toolkits keep their caches to the end.
# - An allocation the sanitizer's allocator refuses (a process's address-space
#   bound, platform/win/memorybound.h) answers null, as it does without the
#   sanitizer, instead of stopping the process.
# - A process that crashes dies of its signal, as the tests of crashing peers
#   expect, rather than exiting with the sanitizer's report.
# - A report stops the process that makes it.
HERE="$(cd "$(dirname "$0")" && pwd)"
: "${ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_stack_use_after_return=0:halt_on_error=1}"
: "${UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1}"
: "${TSAN_OPTIONS=suppressions=$HERE/tsan.supp:second_deadlock_stack=1:halt_on_error=0}"
export ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
exec "$@"
