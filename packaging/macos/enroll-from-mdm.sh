#!/bin/sh
# Enrols the posture agent on this Mac with nobody at the keyboard: run as root by an MDM script or policy
# once the package is installed; installed as /usr/local/libexec/vexa-posture-enroll.
#
#   printf '%s\n' "$CODE" | /usr/local/libexec/vexa-posture-enroll ADDRESS
#   /usr/local/libexec/vexa-posture-enroll --code-file PATH ADDRESS
#
# ADDRESS is the VEXA instance as a user would type it (vexa.example.com, optionally with a port). The
# enrolment code comes on standard input (its first line), or from PATH, a regular file that only root may
# read, in a folder that only root may change (not /tmp itself); never on the command line, where every
# user of the Mac could read it with ps. Any other argument is refused (status 2).
#
# The setup helper accepts only a request that an ordinary user wrote into a private file in a private
# folder. This script makes a fresh folder inside a new root-only one (so no other process can reach it),
# gives it to the account "nobody", writes the request there as a new 0600 file of that account, runs the
# installed setup helper on it, removes both folders whatever the outcome and exits with the helper's
# status, whose meaning it writes on standard error:
#   0 enrolled (or the enrolment reused) and the agent started   11 enrolment with the service failed
#   10 the address or the code is not acceptable                 12 enrolled elsewhere or configured otherwise
#   13 local installation failed    14 the agent's job did not start (reason in /Library/Logs/VEXA/vexa-posture.log)
#   15 not run as root              1 this script could not prepare the request (reason on standard error)
set -uf
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH
umask 077

# The installed setup helper and the account that owns the request (the packaging check runs a copy with
# these lines substituted).
helper=/usr/local/libexec/vexa-setup-helper
account=nobody
tmp=/tmp
mktemp=mktemp

me=vexa-posture-enroll
usage() {
  echo "usage: $me [--code-file PATH] ADDRESS   (the enrolment code on standard input)" >&2
  exit 2
}

code_file= address= seen=0
while [ $# -gt 0 ]; do
  case $1 in
    --code-file)
      [ $# -ge 2 ] || usage
      code_file=$2; shift 2 ;;
    -h|--help)
      awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
      exit 0 ;;
    -*)
      # Not echoed: it may be the code itself.
      echo "$me: unknown option" >&2
      usage ;;
    *)
      if [ $seen -eq 1 ]; then
        echo "$me: one argument only, the instance address; the enrolment code goes on standard input" >&2
        usage
      fi
      address=$1; seen=1; shift ;;
  esac
done
[ -n "$address" ] || usage
if [ "$(id -u)" -ne 0 ]; then
  echo "$me: run as root" >&2
  exit 15
fi

# The code: the first line of the root-only file or of standard input, white space around it removed.
if [ -n "$code_file" ]; then
  # The file is only as safe as the folders that hold its name: in a folder that someone else may write,
  # they could swap in their own file between the checks and the read. So the folder, links resolved,
  # must be root's and closed to writers other than root, and so must each folder above it (one above may
  # be writable by all when it is sticky, like /tmp: nobody else may then move root's folder away). The
  # file is then checked and read through that resolved folder, where only root can change it.
  case $code_file in
    */*) folder=${code_file%/*} name=${code_file##*/} ;;
    *) folder=. name=$code_file ;;
  esac
  [ -n "$folder" ] || folder=/
  if ! real=$(cd -P -- "$folder" 2>/dev/null && pwd -P) || [ -z "$name" ]; then
    echo "$me: the code file's folder cannot be reached" >&2
    exit 10
  fi
  d=$real above=
  while :; do
    # ls -ldn: type and permissions, links, owner id. A "+" (an access list that may let others write)
    # is refused; a trailing "@" marks extended attributes.
    set -- $(ls -ldn "$d" 2>/dev/null) - - -
    case $1 in
      d????-??-? | d????-??-?@) ;;
      d????????[tT] | d????????[tT]@) [ -n "$above" ] || set -- x ;;
      *) set -- x ;;
    esac
    if [ "$1" = x ] || [ "$3" != 0 ]; then
      echo "$me: the code file must be in a folder of root's that only root may change ($d is not)" >&2
      exit 10
    fi
    [ "$d" = / ] && break
    d=$(dirname "$d") above=1
  done
  code_file=${real%/}/$name
  # Only a regular file of root's that no one else may read is taken; a symbolic link is refused, not
  # followed.
  if [ -L "$code_file" ] || [ ! -f "$code_file" ]; then
    echo "$me: the code file must be a regular file (not a link)" >&2
    exit 10
  fi
  set -- $(ls -ldn "$code_file") - - -
  case $1 in
    -r[w-]------- | -r[w-]-------@) ;;
    *) echo "$me: the code file must be readable by root alone (mode 0600 or 0400)" >&2; exit 10 ;;
  esac
  if [ "$3" != 0 ]; then
    echo "$me: the code file must be owned by root" >&2
    exit 10
  fi
  IFS= read -r code <"$code_file" || [ -n "${code:-}" ] || code=
else
  IFS= read -r code || [ -n "${code:-}" ] || code=
fi
code=$(printf '%s' "$code" | tr -d ' \t\r')
if [ -z "$code" ]; then
  echo "$me: no enrolment code given (standard input or --code-file)" >&2
  exit 10
fi
# Both go into a JSON text: only the characters a code or an address can hold are let through.
case $code in
  *[!A-Za-z0-9._-]*) echo "$me: the enrolment code holds characters no code has" >&2; exit 10 ;;
esac
case $address in
  *[!A-Za-z0-9.:/\[\]-]*) echo "$me: the address holds characters no instance address has" >&2; exit 10 ;;
esac

# A new root-only folder (mktemp -d makes it, with a name no one could take before), and inside it the
# request's folder, made here and nowhere else, given to the account.
outer=$("$mktemp" -d "$tmp/vexa-enroll.XXXXXXXX") || { echo "$me: cannot make a private folder in $tmp" >&2; exit 1; }
cleanup() { rm -rf "$outer"; }
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
refuse_outer() {
  trap - EXIT
  echo "$me: $outer is not a new private folder of root's; not used" >&2
  exit 1
}
{ [ -d "$outer" ] && [ ! -L "$outer" ]; } || refuse_outer
set -- $(ls -ldn "$outer") - - -
{ [ "$1" = drwx------ ] || [ "$1" = drwx------@ ]; } || refuse_outer
{ [ "$3" = 0 ] && [ -z "$(ls -A "$outer")" ]; } || refuse_outer
dir=$outer/request
if ! mkdir -m 0700 "$dir" || ! chown "$account" "$dir"; then
  echo "$me: cannot make the request folder" >&2
  exit 1
fi
# The request file: created new (noclobber), 0600, then given to the account. The code travels through
# the shell's own printf, never through a command line.
set -C
if ! printf '{"url":"%s","code":"%s"}\n' "$address" "$code" >"$dir/request.json" ||
   ! chown "$account" "$dir/request.json"; then
  echo "$me: cannot write the request" >&2
  exit 1
fi
set +C
code=

"$helper" -request "$dir/request.json" </dev/null >/dev/null 2>&1
status=$?
case $status in
  0) meaning="enrolled and the agent started" ;;
  2) meaning="the setup helper refused its command line" ;;
  10) meaning="the address or the enrolment code is not acceptable" ;;
  11) meaning="enrolment with the service failed (a wrong, used or expired code, or the instance cannot be reached)" ;;
  12) meaning="this Mac is enrolled with another instance or configured for one; remove it first" ;;
  13) meaning="local installation failed (directories, lock, identity or configuration file)" ;;
  14) meaning="the agent's launchd job did not start; the reason is in /Library/Logs/VEXA/vexa-posture.log" ;;
  15) meaning="the setup helper did not run as root" ;;
  126|127) meaning="the setup helper $helper cannot be run; is the package installed?" ;;
  *) meaning="unexpected status of the setup helper" ;;
esac
echo "$me: $status: $meaning" >&2
exit $status
