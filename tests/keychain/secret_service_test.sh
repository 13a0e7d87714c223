#!/bin/sh
# The keychain key source against a real Secret Service: gnome-keyring in a private session bus,
# the entry written with secret-tool as the README tells users to; then buses without a usable
# service: none at all, one without the service, and one that never answers.
# Usage: secret_service_test.sh PROGRAM FIXTURES (the folder holding identity.key, other.key,
# value.txt and missing-key.txt). Exits 77, counted as skipped, where the tools are not installed.
set -u

program=$1
fixtures=$2

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
stream=$work/stream.yaml
printf 'apiVersion: v1\nkind: Secret\nstringData:\n  password: %s\n' "$(cat "$fixtures/value.txt")" > "$stream"

# run NAME [VAR=value...] [program args...]: the program on the stream with only these
# variables, PATH and the sanitizers' options; its output, messages and status in $work/NAME.out, .err, .status.
run() {
    name=$1
    shift
    timeout 30 env -i PATH="$PATH" ${ASAN_OPTIONS+"ASAN_OPTIONS=$ASAN_OPTIONS"} \
        ${UBSAN_OPTIONS+"UBSAN_OPTIONS=$UBSAN_OPTIONS"} ${LSAN_OPTIONS+"LSAN_OPTIONS=$LSAN_OPTIONS"} \
        "$@" < "$stream" > "$work/$name.out" 2> "$work/$name.err"
    echo $? > "$work/$name.status"
    [ "$(cat "$work/$name.status")" != 124 ] || fail "$name: the program did not finish"
}

# same NAME REF: the run gave exactly what the run REF gave.
same() {
    for part in status out err; do
        cmp -s "$work/$1.$part" "$work/$2.$part" || {
            fail "$1: its $part differs from $2's; its messages:"
            sed 's/^/    /' "$work/$1.err"
            return
        }
    done
}

# missing NAME: the missing-key error, with the input passed through.
missing() {
    [ "$(cat "$work/$1.status")" = 1 ] || fail "$1: status $(cat "$work/$1.status"), want 1"
    cmp -s "$work/$1.err" "$fixtures/missing-key.txt" || {
        fail "$1: not the missing-key error:"
        sed 's/^/    /' "$work/$1.err"
    }
    cmp -s "$work/$1.out" "$stream" || fail "$1: the input was not passed through"
}

# quiet NAME SECRET: no message of the run shows the secret.
quiet() {
    ! grep -qF "$2" "$work/$1.err" || fail "$1: a message shows the key"
}

if [ -z "${KEYCHAIN_TEST_SESSION:-}" ]; then
    for tool in dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon secret-tool timeout; do
        command -v "$tool" > /dev/null 2>&1 || {
            echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
            rm -rf "$work"
            exit 77
        }
    done

    # Part one, inside a private session bus.
    KEYCHAIN_TEST_SESSION=1 timeout 240 dbus-run-session -- sh "$0" "$program" "$fixtures" 2> "$work/session.log"
    session=$?
    [ $session = 0 ] || {
        fail "inside the session bus (status $session)"
        sed 's/^/    /' "$work/session.log"
    }

    # No session bus at all: nothing names one.
    run no-bus "$program"
    missing no-bus
    run dead-bus DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-such-socket" "$program"
    missing dead-bus
    mkdir "$work/runtime"
    run runtime-without-bus XDG_RUNTIME_DIR="$work/runtime" "$program"
    missing runtime-without-bus

    # A bus on which no Secret Service runs, nor can be started.
    cat > "$work/bus.conf" << CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    bus_pid=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-pid 2> "$work/bus.log")
    if [ -n "$bus_pid" ]; then
        run no-service DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" "$program"
        missing no-service
        run runtime-bus XDG_RUNTIME_DIR="$work" "$program"
        missing runtime-bus
        # The bus stops answering: the lookup gives up and the run goes on.
        kill -STOP "$bus_pid"
        run hung-bus DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" "$program"
        missing hung-bus
        kill -CONT "$bus_pid"
        kill "$bus_pid"
    else
        fail "could not start a bare bus:"
        sed 's/^/    /' "$work/bus.log"
    fi

    rm -rf "$work"
    [ $failures = 0 ] && echo "keychain: all cases passed"
    [ $failures = 0 ]
    exit
fi

# Part one: a Secret Service on a private session bus.
bus=DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
key=$(cat "$fixtures/identity.key")
other=$(cat "$fixtures/other.key")

# The login keyring, created and unlocked with a test password.
printf 'test password' | gnome-keyring-daemon --foreground --unlock --components=secrets > "$work/keyring.log" 2>&1 &
keyring_pid=$!
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2> /dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    [ $i -lt 100 ] || {
        echo "gnome-keyring-daemon did not start:" >&2
        cat "$work/keyring.log" >&2
        exit 1
    }
    sleep 0.1
done

store() {
    secret-tool store --label="age key" service vintharrow username age-private-key || fail "secret-tool store failed"
}

# What the flag gives, before anything is stored.
run right "$bus" "$program" --key-file "$fixtures/identity.key"
grep -q 'password: s3cret value' "$work/right.out" || fail "the flag's run did not decrypt"
run wrong "$bus" "$program" --key-file "$fixtures/other.key"
[ "$(cat "$work/wrong.status")" = 1 ] || fail "the other key decrypted"
run no-file "$bus" "$program" --key-file "$work/none.key"
run empty-keychain "$bus" "$program"
missing empty-keychain

store < "$fixtures/identity.key"
run keychain "$bus" "$program"
same keychain right
run empty-variables "$bus" VINTHARROW_AGE_KEY_FILE= VINTHARROW_AGE_KEY= "$program" --key-file=
same empty-variables right

# Every earlier source wins over the keychain, and is final when it fails.
run flag-wins "$bus" "$program" --key-file "$fixtures/other.key"
same flag-wins wrong
run key-file-variable-wins "$bus" VINTHARROW_AGE_KEY_FILE="$fixtures/other.key" "$program"
same key-file-variable-wins wrong
run key-variable-wins "$bus" VINTHARROW_AGE_KEY="$other" "$program"
same key-variable-wins wrong
run no-fall-back "$bus" "$program" --key-file "$work/none.key"
same no-fall-back no-file

# A stored text that is no key fails like the same text in the variable, and shows none of it.
bad="AGE-SECRET-KEY-1NOTAKEYNOTAKEYNOTAKEYNOTAKEY"
printf '  %s\n\n' "$bad" | store
run bad-keychain "$bus" "$program"
run bad-variable "$bus" VINTHARROW_AGE_KEY="$bad" "$program"
same bad-keychain bad-variable
[ "$(cat "$work/bad-keychain.status")" = 1 ] || fail "a bad stored key was accepted"
quiet bad-keychain NOTAKEY

for r in keychain empty-variables flag-wins key-file-variable-wins key-variable-wins no-fall-back; do
    quiet "$r" "${key#AGE-SECRET-KEY-1}"
done

# The entry removed.
secret-tool clear service vintharrow username age-private-key || fail "secret-tool clear failed"
run removed "$bus" "$program"
missing removed

# The entry in a locked keyring counts as absent: no prompt, no unlock.
store < "$fixtures/identity.key"
run stored-again "$bus" "$program"
same stored-again right
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login > /dev/null ||
    fail "could not lock the keyring"
run locked "$bus" "$program"
missing locked

# Two entries, the locked one holding the key and an unlocked one (in the session collection)
# holding the other key: the unlocked one is used, the locked one is never unlocked.
secret-tool store --label="age key" --collection=session service vintharrow username age-private-key \
    < "$fixtures/other.key" || fail "secret-tool store into the session collection failed"
run locked-and-unlocked "$bus" "$program"
same locked-and-unlocked wrong
printf '%s\n' "$key" | secret-tool store --label="age key" --collection=session service vintharrow \
    username age-private-key || fail "secret-tool store into the session collection failed"
run unlocked-beside-locked "$bus" "$program"
same unlocked-beside-locked right
quiet unlocked-beside-locked "${key#AGE-SECRET-KEY-1}"

kill "$keyring_pid" 2> /dev/null
wait "$keyring_pid" 2> /dev/null
rm -rf "$work"
[ $failures = 0 ]
