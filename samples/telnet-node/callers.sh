#!/bin/bash
# The telnet node's callers: names and crypt(3) password hashes (yescrypt, from
# mkpasswd of the whois package), one "name:hash" line each, in the file that
# logon.sh reads. Run it as the service user:
#
#   sudo -u bbs callers.sh add "Alice Holder"     asks the password twice
#   sudo -u bbs callers.sh remove "Alice Holder"
#   sudo -u bbs callers.sh list
#
# Without a terminal, "add" reads the password as one line of standard input.
# The file is rewritten through a temporary file and a rename, under the same
# lock that logon.sh takes to register a caller. BBS_DIR and CALLERS as in logon.sh.
set -u
umask 0077
LC_ALL=C
BBS_DIR=${BBS_DIR:-/srv/bbs/velantrix}
CALLERS=${CALLERS:-$BBS_DIR/callers}

usage() { echo "usage: callers.sh add NAME | remove NAME | list" >&2; exit 2; }
die() { echo "callers.sh: $*" >&2; exit 1; }

# The name as logon.sh keeps a typed one.
clean_name() {
  local s=$1
  s=${s//[^A-Za-z0-9 .,\'_-]/}
  s=$(printf '%s' "$s" | tr -s ' ')
  s=${s# }
  s=${s:0:25}
  s=${s% }
  printf '%s' "$s"
}

# Writes the callers file anew: its lines but NAME's (compared ignoring case),
# then the line given, if any.
rewrite() {
  local name=${1,,} line=$2 tmp entry
  tmp=$(mktemp "$CALLERS.XXXXXX") || die "cannot create a file beside $CALLERS"
  {
    if [ -f "$CALLERS" ]; then
      while IFS= read -r entry; do
        [ "${entry%%:*}" = "$entry" ] && continue
        entry_name=${entry%%:*}
        [ "${entry_name,,}" = "$name" ] || printf '%s\n' "$entry"
      done <"$CALLERS"
    fi
    [ -z "$line" ] || printf '%s\n' "$line"
  } >"$tmp" && sync -- "$tmp" && mv -f -T -- "$tmp" "$CALLERS" ||
    { rm -f -- "$tmp"; die "cannot write $CALLERS"; }
}

known() {
  local name=${1,,} entry_name
  [ -f "$CALLERS" ] || return 1
  while IFS=: read -r entry_name _; do
    [ "${entry_name,,}" = "$name" ] && return 0
  done <"$CALLERS"
  return 1
}

[ $# -ge 1 ] || usage
command=$1
shift
case $command in
  list)
    [ $# -eq 0 ] || usage
    [ ! -f "$CALLERS" ] || cut -d: -f1 -- "$CALLERS"
    exit 0 ;;
  add | remove)
    [ $# -eq 1 ] || usage
    name=$(clean_name "$1")
    [ -n "$name" ] || die "no name left of \"$1\" (letters, digits, blanks and .,'_- only)"
    [ "$name" = "$1" ] || die "the name would be kept as \"$name\": give it so"
    ;;
  *) usage ;;
esac

exec 8<"$(dirname -- "$CALLERS")" && flock -w 10 8 || die "the callers file is locked"

if [ "$command" = remove ]; then
  known "$name" || die "$name is not a caller"
  rewrite "$name" ""
  echo "$name removed."
  exit 0
fi

if [ -t 0 ]; then
  read -r -s -p "Password for $name: " password; echo
  read -r -s -p "The same again: " again; echo
  [ "$password" = "$again" ] || die "the passwords differ"
else
  IFS= read -r password || die "no password on standard input"
fi
[ "${#password}" -ge 6 ] || die "a password needs 6 characters or more"
hash=$(printf '%s\n' "$password" | mkpasswd --method=yescrypt --stdin) || die "mkpasswd failed"
unset password again
rewrite "$name" "$name:$hash"
echo "$name added."
