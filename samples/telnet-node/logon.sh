#!/bin/bash
# Velantrix telnet node: one call. The caller's connection is standard input and
# output (velantrix-node.socket with Accept=yes, xinetd or inetd's "nowait"), or
# a local socket that sshd's ForceCommand connects the caller's session to
# (velantrix-ssh.socket, with --account). The script asks the caller's name and
# password (or takes the account), takes a free node, writes the node's BBSDEV.DRP (BBS name, caller,
# character set, time of forced logoff) and runs velan's logon check, then
# mobra's booking menu; the doors speak telnet on the connection themselves.
# velan's word binds the call: a refused caller is hung up, a shortened one gets
# the shortened time in the drop file of every later door, and the node ends the
# call when that time is up.
#
#   logon.sh             a telnet call: the caller logs on with name and password
#   logon.sh --account   a call through sshd: the caller is the account at the
#                        other end of the local socket, as the kernel tells it
#
# Install it root-owned where the service user cannot change it (the units run
# /usr/local/lib/velantrix/logon.sh), with BBS_DIR naming the directory of
# velan.cfg and reserve.dat. Every setting below may also come from the
# environment (Environment= in the unit).
set -u
umask 0007
# The shell's own byte handling: a typed byte is one character.
LC_ALL=C

# The directory of velan.cfg, reserve.dat, the callers file and the nodes.
BBS_DIR=${BBS_DIR:-/srv/bbs/velantrix}
# Shown to the caller by this script and by the doors (BBSDEV.DRP line 15).
BBS_NAME=${BBS_NAME:-Velantrix Node}
SYSOP_NAME=${SYSOP_NAME:-Sysop}
# Calls at once: each gets a node number from 1 to NODES and its own directory.
NODES=${NODES:-2}
# Every caller's security level and minutes for the call.
LEVEL=${LEVEL:-10}
MINUTES=${MINUTES:-60}
# The caller's terminal: IBM437 (bytes as they are), UTF-8 or US-ASCII.
CHARSET=${CHARSET:-IBM437}
# Callers and their password hashes ("name:crypt hash" lines); callers.sh edits it.
CALLERS=${CALLERS:-$BBS_DIR/callers}
# yes: a caller whose name is not in the callers file may register.
REGISTER=${REGISTER:-no}
# Logon limits: wrong names or passwords per connection, seconds before the
# answer to a wrong one, seconds for each prompt, bytes of a typed line.
TRIES=${TRIES:-3}
FAIL_DELAY=${FAIL_DELAY:-3}
PROMPT_SECONDS=${PROMPT_SECONDS:-60}
LINE_MAX=${LINE_MAX:-64}
# The script's and the doors' messages for the sysop: a file to append them to,
# or empty: standard error as it is, or syslog (logger, facility user, tag
# velantrix-node) when standard error is the caller's line (inetd, xinetd, a
# BBS's pty). Under systemd standard error is the journal.
SYSOP_LOG=${SYSOP_LOG:-}
# A caller the program that starts this script has already authenticated.
CALLER_NAME=${CALLER_NAME:-}
# The doors, from PATH unless set.
VELAN=${VELAN:-velan}
MOBRA=${MOBRA:-mobra}

account=no
case "${1:-}" in
  --account) account=yes ;;
  "") ;;
  *) echo "usage: logon.sh [--account]" >&2; exit 2 ;;
esac

# Nothing for the sysop on the caller's line: standard error that is the same
# open file as standard input or output goes to syslog instead.
same_file() {
  [ "$(stat -L -c '%d:%i' "/proc/$$/fd/$1" 2>/dev/null)" = "$(stat -L -c '%d:%i' "/proc/$$/fd/$2" 2>/dev/null)" ]
}
if [ -n "$SYSOP_LOG" ]; then
  exec 2>>"$SYSOP_LOG" || exec 2>/dev/null
elif same_file 2 0 || same_file 2 1; then
  exec 2> >(exec logger --socket-errors=off -t velantrix-node 2>/dev/null)
fi
log() { printf 'velantrix-node[%s]: %s\n' "$$" "$*" >&2; }

cd "$BBS_DIR" || { log "cannot enter $BBS_DIR"; exit 1; }

say() { printf '%s\r\n' "$@"; }
# How to keep a password off the screen: a telnet client is asked to leave the
# echo to us (and we echo nothing), a terminal is told not to echo.
if [ "$account" = yes ]; then
  line_kind=socket
  echo_off() { :; }
  echo_on() { :; }
elif [ -S /proc/self/fd/0 ]; then
  line_kind=telnet
  echo_off() { printf '\xff\xfb\x01'; }
  echo_on() { printf '\xff\xfc\x01'; }
elif [ -t 0 ]; then
  line_kind=tty
  echo_off() { stty -echo 2>/dev/null; }
  echo_on() { stty echo 2>/dev/null; }
else
  line_kind=stream
  echo_off() { :; }
  echo_on() { :; }
fi

# Typed text as a name: letters, digits and a few marks, blanks squeezed, at
# most the 25 characters a door keeps of a name.
clean_name() {
  local s=$1
  s=${s//[^A-Za-z0-9 .,\'_-]/}
  s=$(printf '%s' "$s" | tr -s ' ')
  s=${s# }
  s=${s:0:25}
  s=${s% }
  printf '%s' "$s"
}

# One typed line into REPLY: at most LINE_MAX bytes up to CR or LF, within
# PROMPT_SECONDS. The bytes are read one by one, so a line without an end never
# grows the shell; a NUL (telnet's CR NUL) is dropped, a LF after CR taken with
# it, telnet commands are left out (at most 1024 bytes of them a line). Status
# 1: time up or hung up; 2: too long.
pending=""
read_line() {
  local end=$((EPOCHSECONDS + PROMPT_SECONDS)) left c n=0 t=0 line=""
  REPLY=""
  while :; do
    if [ -n "$pending" ]; then
      c=${pending:0:1}
      pending=${pending:1}
    else
      left=$((end - EPOCHSECONDS))
      [ "$left" -gt 0 ] || return 1
      IFS= read -r -N 1 -t "$left" c || return 1
    fi
    case $c in
      $'\r' | $'\n') break ;;
      $'\xff')
        # A client's option talk comes before its first line: it does not count
        # against the line, only against a cap of its own.
        IFS= read -r -N 1 -t 1 c || return 1
        t=$((t + 2))
        case $c in
          $'\xff') line+=$c; n=$((n + 1)) ;;
          $'\xfb' | $'\xfc' | $'\xfd' | $'\xfe') IFS= read -r -N 1 -t 1 c || return 1; t=$((t + 1)) ;;
          $'\xfa')  # subnegotiation: up to IAC SE
            while IFS= read -r -N 1 -t 1 c; do
              t=$((t + 1))
              [ "$t" -le 1024 ] || return 2
              [ "$c" = $'\xff' ] && IFS= read -r -N 1 -t 1 c && [ "$c" = $'\xf0' ] && break
            done ;;
        esac
        [ "$t" -le 1024 ] || return 2 ;;
      *) line+=$c; n=$((n + 1)) ;;
    esac
    [ "$n" -le "$LINE_MAX" ] || return 2
  done
  if [ "$c" = $'\r' ] && IFS= read -r -N 1 -t 0.2 c && [ "$c" != $'\n' ]; then
    pending=$c
  fi
  REPLY=$line
}

# Ends the call before any door: what the caller sent meanwhile is read first,
# so that the last words reach the caller before the connection closes (a
# socket closed with unread input is reset, and what it was still sending is lost).
hang_up() {
  [ $# -eq 0 ] || say "" "$@"
  [ "$line_kind" = tty ] || [ "$line_kind" = stream ] || timeout 0.5 cat >/dev/null 2>&1
  exit 0
}

# Asks and reads one line; ends the call when the caller does not answer.
ask() {
  printf '%s' "$1"
  read_line
  case $? in
    0) return 0 ;;
    2) log "line over $LINE_MAX bytes, call ended"; hang_up "That line is too long.  Goodbye." ;;
    *) hang_up "Goodbye." ;;
  esac
}

ask_secret() {
  echo_off
  ask "$1"
  secret=$REPLY
  say ""
}

# The callers file's hash of a name (compared ignoring case, as the doors
# compare names), with the spelling stored there in stored_name.
stored_name=""
stored_hash=""
hash_of() {
  local want=${1,,} entry_name entry_hash
  stored_name=""
  stored_hash=""
  [ -f "$CALLERS" ] || return 1
  while IFS=: read -r entry_name entry_hash _; do
    if [ "${entry_name,,}" = "$want" ]; then
      stored_name=$entry_name
      stored_hash=$entry_hash
      return 0
    fi
  done <"$CALLERS"
  return 1
}

# True when the password matches the crypt(3) hash (libxcrypt, through perl's
# crypt); both go on standard input, never on a command line.
password_matches() {
  [ -n "$1" ] && [ -n "$2" ] || return 1
  printf '%s\n%s\n' "$1" "$2" | perl -e '
    chomp(my $hash = <STDIN> // ""); chomp(my $pw = <STDIN> // "");
    my $got = crypt($pw, $hash);
    exit(defined $got && length $hash > 13 && $got eq $hash ? 0 : 1);'
}

# A new caller's entry, appended under the callers file's lock through a
# temporary file and a rename, so the file is never seen half written.
register() {
  local name=$1 hash tmp
  hash=$(printf '%s\n' "$2" | mkpasswd --method=yescrypt --stdin) || return 1
  (
    flock -w 10 8 || exit 1
    hash_of "$name" && exit 3
    tmp=$(mktemp "$CALLERS.XXXXXX") || exit 1
    { [ ! -f "$CALLERS" ] || cat -- "$CALLERS"; printf '%s:%s\n' "$name" "$hash"; } >"$tmp" &&
      mv -f -T -- "$tmp" "$CALLERS" || { rm -f -- "$tmp"; exit 1; }
  ) 8<"$(dirname -- "$CALLERS")"
}

fail() {
  log "failed logon${1:+ for $1}"
  sleep "$FAIL_DELAY"
  say "Wrong name or password."
}

[ -f "$CALLERS" ] || [ "$REGISTER" = yes ] || [ "$account" = yes ] || [ -n "$CALLER_NAME" ] ||
  log "there is no callers file $CALLERS: nobody can log on (callers.sh add NAME, or REGISTER=yes)"

# Who the caller is, before any node is taken.
name=""
if [ "$account" = yes ]; then
  # sshd authenticated the account; the kernel names the user at the other end
  # of the socket (SO_PEERCRED): the account's full name, else its login name.
  uid=$(perl -MSocket -e 'my $c = getsockopt(STDIN, SOL_SOCKET, SO_PEERCRED) or exit 1;
    my (undef, $uid) = unpack("iII", $c); print $uid') || uid=""
  entry=$(getent passwd "${uid:-none}") || entry=""
  user=$(printf '%s' "$entry" | cut -d: -f1)
  gecos=$(printf '%s' "$entry" | cut -d: -f5 | cut -d, -f1)
  name=$(clean_name "${gecos:-$user}")
  if [ -z "$name" ]; then
    log "the caller's account (uid ${uid:-unknown}) gives no caller name: call ended"
    hang_up "Sorry, your account is not set up for this BBS."
  fi
  log "$name logged on as account $user"
elif [ -n "$CALLER_NAME" ]; then
  name=$(clean_name "$CALLER_NAME")
fi
tries=0
while [ -z "$name" ]; do
  if [ "$tries" -ge "$TRIES" ]; then
    log "$TRIES failed logons, call ended"
    hang_up "Goodbye."
  fi
  say "" "Welcome to $BBS_NAME."
  ask "Your name: "
  typed=$(clean_name "$REPLY")
  tries=$((tries + 1))
  [ -n "$typed" ] || continue
  if hash_of "$typed"; then
    ask_secret "Password: "
    if password_matches "$stored_hash" "$secret"; then
      name=$stored_name
    else
      echo_on
      fail "$typed"
    fi
  elif [ "$REGISTER" = yes ]; then
    ask "$typed is new here.  Register (y/N)? "
    [ "${REPLY,,}" = y ] || continue
    ask_secret "Choose a password: "
    first=$secret
    ask_secret "The same again: "
    if [ "${#first}" -lt 6 ] || [ "$first" != "$secret" ]; then
      echo_on
      say "The passwords differ, or are shorter than 6 characters."
      continue
    fi
    if register "$typed" "$first"; then
      log "$typed registered"
      name=$typed
    else
      echo_on
      say "Sorry, you could not be registered now."
      log "registering $typed failed"
    fi
  else
    # The same question and the same wait as for a known name.
    ask_secret "Password: "
    echo_on
    fail "$typed"
  fi
done
unset secret first stored_hash
# A terminal echoes again for the doors; a telnet client keeps leaving the echo
# to the node, as the doors want it.
[ "$line_kind" != tty ] || echo_on

# A node directory is ours only when it is a real directory (not a link),
# owned by the user this call runs as, and closed to everyone else.
own_dir() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u -- "$1")" = "$(id -u)" ] &&
    chmod 0700 -- "$1"
}

# A free node: the first whose directory nobody holds locked. The lock is on the
# directory itself (opened for reading, so nothing is written through a link),
# held on descriptor 9 for the whole call; the doors do not get the descriptor.
node=0
for ((n = 1; n <= NODES; n++)); do
  d="node$n"
  [ -e "$d" ] || [ -L "$d" ] || mkdir -m 0700 -- "$d" 2>/dev/null
  if ! own_dir "$d"; then
    log "$BBS_DIR/$d is not a directory of $(id -un) (a link, or another owner): node $n left out"
    continue
  fi
  exec 9<"$d/" || continue
  if flock -n 9; then
    node=$n
    break
  fi
  exec 9<&-
done
if [ "$node" -eq 0 ]; then
  hang_up "All $NODES nodes of $BBS_NAME are busy.  Please call again later."
fi
dir="node$node"

# The call's end: now plus MINUTES, until velan shortens it.
now=$(date +%s) || exit 1
deadline=$((now + MINUTES * 60))

# BBSDEV.DRP, through a temporary file and a rename: whatever the node directory
# holds under that name is replaced, never written through. Line 11 is the time
# of forced logoff, from which each door counts its minutes.
text_line() { local s=${1//[[:cntrl:]]/}; printf '%s' "$s"; }
write_drop() {
  local tmp
  tmp=$(mktemp "$dir/.BBSDEV.XXXXXX") || return 1
  printf '%s\r\n' 1.0 stdio "" "$name" "$name" 80 24 Y N "" \
    "$(date -u -d "@$deadline" +%Y-%m-%dT%H:%M:%SZ)" "$(text_line "$CHARSET")" en \
    "Velantrix telnet node" "$(text_line "$BBS_NAME")" "$(text_line "$SYSOP_NAME")" \
    "$LEVEL" "$node" N >"$tmp" && mv -f -T -- "$tmp" "$dir/BBSDEV.DRP" ||
    { rm -f -- "$tmp"; return 1; }
}
write_drop || { log "cannot write $BBS_DIR/$dir/BBSDEV.DRP"; exit 1; }

# A door, ended by the node when the call's time is up: the doors' own time
# check puts the caller out at the deadline; this is the node's word on it, two
# seconds later, for a door that does not come back.
door() {
  local left=$(($deadline - $(date +%s)))
  if [ "$left" -le 0 ]; then
    say "" "Your time on $BBS_NAME is up."
    return 1
  fi
  timeout --foreground -k 3 "$((left + 2))" "$@" --line "$door_line" 9<&-
}

# The doors speak telnet on a telnet socket; sshd's relay passes bytes as they
# are; a terminal or pipe is used as it is.
case $line_kind in
  telnet) door_line=telnet:0 ;;
  socket) door_line=socket:0 ;;
  *) door_line=stdio ;;
esac

result="$dir/velan.result"
rm -f -- "$result"
door "$VELAN" velan.cfg reserve.dat "$dir/BBSDEV.DRP" -n"$node" --result "$result" ||
  log "velan ended with status $?"
# No decision read, no door: the caller is let on only on velan's word.
decision=""
[ -f "$result" ] && [ ! -L "$result" ] && IFS= read -r decision <"$result"
rm -f -- "$result"
case $decision in
  none | honoured) ;;
  refused)
    log "$name refused by velan on node $node"
    exit 0 ;;
  "shortened "[0-9]*)
    minutes=${decision#shortened }
    case $minutes in *[!0-9]*) log "velan's result is \"$decision\": call ended"; exit 0 ;; esac
    # velan counts whole minutes from the start of the minute it checked in,
    # which is no earlier than `now`: the call ends at the reserved start.
    cut=$((now / 60 * 60 + 10#$minutes * 60))
    if [ "$cut" -lt "$deadline" ]; then
      deadline=$cut
      write_drop || { log "cannot write $BBS_DIR/$dir/BBSDEV.DRP"; exit 1; }
    fi
    log "$name shortened to $minutes minutes on node $node, until $(date -d "@$deadline" +%H:%M)" ;;
  *)
    log "velan gave no decision${decision:+ (\"$decision\")}: call ended"
    exit 0 ;;
esac

door "$MOBRA" velan.cfg reserve.dat "$dir/BBSDEV.DRP" -n"$node"
exit 0
