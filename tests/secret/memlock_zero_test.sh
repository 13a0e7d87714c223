#!/bin/sh
# The program under a memory-lock limit of zero: key material stays unlocked then, and every
# run gives the same output, messages and status as without the limit. Root may lock whatever
# the limit says, so as root the capability to do so is dropped first.
# Usage: memlock_zero_test.sh PROGRAM EXAMPLES (the folder holding demo.key and manifests.yaml).
# Exits 77, counted as skipped, where prlimit (or, as root, setpriv) is not installed.
set -u

program=$1
examples=$2

command -v prlimit >/dev/null 2>&1 || exit 77
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null 2>&1 || exit 77
    limited() { setpriv --bounding-set -ipc_lock prlimit --memlock=0:0 "$@"; }
else
    limited() { prlimit --memlock=0:0 "$@"; }
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The limit holds where the program runs: zero, and no capability past it (CAP_IPC_LOCK, bit 14).
[ "$(limited sh -c 'ulimit -l')" = 0 ] || fail "the memory-lock limit is not zero"
eff=$(limited sh -c 'sed -n "s/^CapEff:[[:space:]]*//p" /proc/self/status')
[ $(((0x$eff >> 14) & 1)) -eq 0 ] || fail "CAP_IPC_LOCK is still there"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key_text=$(cat "$examples/demo.key")

# check NAME [env arguments...]: the program with $args on the example stream, with and without
# the limit; both must end with status $expected.
check() {
    name=$1
    shift
    # shellcheck disable=SC2086  # args: the flag and its path, split
    limited env "$@" "$program" $args <"$examples/manifests.yaml" >"$work/limited.out" 2>"$work/limited.err"
    limited_status=$?
    # shellcheck disable=SC2086
    env "$@" "$program" $args <"$examples/manifests.yaml" >"$work/free.out" 2>"$work/free.err"
    free_status=$?
    [ "$limited_status" -eq "$free_status" ] || fail "$name: status $limited_status under the limit, $free_status without"
    cmp -s "$work/limited.out" "$work/free.out" || fail "$name: the output differs under the limit"
    cmp -s "$work/limited.err" "$work/free.err" || fail "$name: the messages differ under the limit"
    [ "$limited_status" -eq "$expected" ] || fail "$name: status $limited_status, expected $expected"
    if [ "$expected" -eq 0 ] && grep -q 'AGE-ENC:' "$work/limited.out"; then
        fail "$name: a value is left encrypted"
    fi
}

expected=0
args="--key-file $examples/demo.key"
check "key file flag" -u VINTHARROW_AGE_KEY -u VINTHARROW_AGE_KEY_FILE
args=""
check "key text in the environment" -u VINTHARROW_AGE_KEY_FILE "VINTHARROW_AGE_KEY=$key_text"
check "key file in the environment" -u VINTHARROW_AGE_KEY "VINTHARROW_AGE_KEY_FILE=$examples/demo.key"
expected=1
args="--key-file $work/absent.key"
check "absent key file" -u VINTHARROW_AGE_KEY -u VINTHARROW_AGE_KEY_FILE

[ "$failures" -eq 0 ] || exit 1
echo "memlock_zero: 4 runs alike with and without the limit"
