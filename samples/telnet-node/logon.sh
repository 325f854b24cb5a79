#!/bin/bash
# Velantrix telnet node: one call. The caller's connection is standard input and
# output (velantrix-node.socket with Accept=yes, or inetd's "nowait"). The script
# picks a free node, asks the caller's name, writes a DOOR32.SYS for a telnet
# line on handle 0, and runs velan's logon check, then mobra's booking menu; the
# doors speak telnet on the connection themselves.
#
# Copy it into the node's directory, beside velan.cfg (compiled from velan.txt),
# and point the unit or the inetd line at it. Every setting below may also come
# from the environment (Environment= in the unit).
set -u

# The directory of velan.cfg and reserve.dat: this script's own by default.
BBS_DIR=${BBS_DIR:-$(dirname "$(readlink -f "$0")")}
# Shown in this script's greeting, and DOOR32.SYS's BBS id line.
BBS_NAME=${BBS_NAME:-Velantrix Node}
# Calls at once: each gets a node number from 1 to NODES and its own directory.
NODES=${NODES:-2}
# Every caller's security level and minutes for the call.
LEVEL=${LEVEL:-10}
MINUTES=${MINUTES:-60}
# The caller's name; empty: asked at the start of the call.
CALLER_NAME=${CALLER_NAME:-}
# The doors, from PATH unless set.
VELAN=${VELAN:-velan}
MOBRA=${MOBRA:-mobra}

cd "$BBS_DIR" || exit 1

say() { printf '%s\r\n' "$@"; }

# A free node: the first whose lock file nobody holds. The lock stays held on
# descriptor 9 for the whole call, doors included.
node=0
for ((n = 1; n <= NODES; n++)); do
  mkdir -p "node$n" || exit 1
  exec 9>"node$n/node.lck" || exit 1
  if flock -n 9; then
    node=$n
    break
  fi
  exec 9>&-
done
if [ "$node" -eq 0 ]; then
  say "" "All $NODES nodes of $BBS_NAME are busy.  Please call again later."
  exit 0
fi

# What the caller typed, as a name: telnet commands and control bytes out,
# blanks squeezed, at most 35 characters.
clean_name() {
  LC_ALL=C sed -e 's/\xff\xfa[^\xff]*\xff\xf0//g' -e 's/\xff[\xfb-\xfe].//g' \
    -e 's/\xff.//g' | LC_ALL=C tr -cd "A-Za-z0-9 .,'_-" | tr -s ' ' |
    sed -e 's/^ //' -e 's/ $//' | cut -c1-35
}

name=$(printf '%s' "$CALLER_NAME" | clean_name)
tries=0
while [ -z "$name" ]; do
  if [ "$tries" -ge 3 ]; then
    say "" "Goodbye."
    exit 0
  fi
  tries=$((tries + 1))
  say "" "Welcome to $BBS_NAME, node $node."
  printf 'Your name: '
  IFS= read -r -t 120 line || { [ -z "${line:-}" ] && exit 0; }
  name=$(printf '%s' "$line" | clean_name)
done

# DOOR32.SYS: telnet, handle 0, BBS id, user record, real name, alias, level,
# minutes left, ANSI, node.
printf '%s\r\n' 2 0 38400 "$BBS_NAME" 0 "$name" "$name" "$LEVEL" "$MINUTES" 1 "$node" \
  > "node$node/DOOR32.SYS" || exit 1

"$VELAN" velan.cfg reserve.dat "node$node/DOOR32.SYS"
"$MOBRA" velan.cfg reserve.dat "node$node/DOOR32.SYS"
exit 0
