#!/bin/sh
# Runs a command inside a private D-Bus session that has an unlocked keyring
# (gnome-keyring's Secret Service), and tears both down afterwards.
#
#   keyring-session.sh [--no-keyring] COMMAND [ARGS...]
#
# With --no-keyring the session bus runs without any Secret Service.
#
# The session bus has no service activation, so nothing but the keyring
# started here can answer for org.freedesktop.secrets. HOME and the XDG
# folders point into a temporary folder that is removed at the end, so the
# user's own keyrings are never touched. The script exits with the command's
# status (or 70 when the keyring could not be started).
set -eu

if [ "${1:-}" != "--inside" ]; then
    keyring=yes
    if [ "${1:-}" = "--no-keyring" ]; then keyring=no; shift; fi
    [ $# -gt 0 ] || { echo "usage: $0 [--no-keyring] COMMAND [ARGS...]" >&2; exit 64; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/brevant-keyring.XXXXXX")
    trap 'rm -rf "$work"' EXIT INT TERM
    cat > "$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    status=0
    BREVANT_KEYRING_WORK="$work" BREVANT_KEYRING_START="$keyring" dbus-run-session --config-file="$work/session.conf" -- "$0" --inside "$@" \
        2> "$work/dbus.err" || status=$?
    # The bus daemon's own complaints (file limits) are noise; show the rest.
    grep -v 'Failed to set fd limit' "$work/dbus.err" >&2 || true
    exit "$status"
fi

shift
work=$BREVANT_KEYRING_WORK
start=$BREVANT_KEYRING_START
unset BREVANT_KEYRING_WORK BREVANT_KEYRING_START DISPLAY WAYLAND_DISPLAY
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

if [ "$start" = no ]; then
    status=0
    "$@" || status=$?
    exit "$status"
fi

# A throw-away password for the throw-away keyring, given on standard input.
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    > "$work/keyring.out" 2> "$work/keyring.err" &
keyring=$!
trap 'kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true' EXIT INT TERM

owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
tries=0
until owned; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$keyring" 2>/dev/null; then
        echo "keyring-session: gnome-keyring-daemon did not start" >&2
        cat "$work/keyring.err" >&2
        exit 70
    fi
    sleep 0.1
done

status=0
"$@" || status=$?
exit "$status"
