#!/bin/sh
# Enrols the posture agent on this Mac with nobody at the keyboard: run as root by an MDM script, policy or
# package once the package is installed; installed as /usr/local/libexec/vexa-posture-enroll.
#
#   printf '%s\n' "$CREDENTIAL" | /usr/local/libexec/vexa-posture-enroll [--name NAME] ADDRESS
#   /usr/local/libexec/vexa-posture-enroll [--name NAME] --code-file PATH ADDRESS
#
# ADDRESS is the VEXA instance as a user would type it (vexa.example.com, optionally with a port). The
# credential comes on standard input (its first line), or from PATH, a regular file that only root may
# read, in a folder that only root may change (not /tmp itself); never on the command line, where every
# user of the Mac could read it with ps. Any other argument is refused (status 2). The credential is
# either of two kinds:
#
#   a bootstrap key (vb_...), one for the whole fleet: this Mac enrols itself in the key's enrolment profile
#     under NAME, by default its hardware serial number (IOPlatformSerialNumber, what MDM inventories are
#     keyed by). The script writes the agent's configuration, lets the agent enrol, starts its launchd job
#     and removes the key again: it is never kept on the Mac. Run again on an enrolled Mac it changes nothing.
#   an enrolment code (vc_...), for one Mac: the installed setup helper enrols it, as a user's request would.
#     (--name does not apply: the service names such an agent itself.)
#
# The exit status says what happened; a line on standard error says it in words, with the agent's own
# message when an enrolment failed:
#   0 enrolled (or already enrolled) and the agent started   11 enrolment with the service failed
#   10 the address, the name or the credential is not acceptable
#   12 enrolled elsewhere or configured otherwise          13 local installation failed
#   14 the agent's job did not start (reason also in /Library/Logs/VEXA/vexa-posture.log)
#   15 not run as root                                     1 this script could not prepare its files
set -uf
PATH=/usr/bin:/bin:/usr/sbin:/sbin
LC_ALL=C
export PATH LC_ALL
umask 077

# The installed programs and the account that owns a setup request (the packaging check runs a copy with
# these lines substituted).
helper=/usr/local/libexec/vexa-setup-helper
agent=/usr/local/libexec/vexa-posture
account=nobody
tmp=/tmp
mktemp=mktemp
# The Mac's fixed places.
launchctl=/bin/launchctl
ioreg=/usr/sbin/ioreg
base="/Library/Application Support/VEXA/Posture"
plist=/Library/LaunchDaemons/net.vexa.posture.plist
log_dir=/Library/Logs/VEXA
job=system/net.vexa.posture
bootstrap_attempts=5
bootstrap_pause=2

me=vexa-posture-enroll
usage() {
  echo "usage: $me [--name NAME] [--code-file PATH] ADDRESS   (the credential on standard input)" >&2
  exit 2
}
fail() {  # fail STATUS MESSAGE
  echo "$me: $1: $2" >&2
  exit "$1"
}

code_file= address= name= seen=0
while [ $# -gt 0 ]; do
  case $1 in
    --code-file)
      [ $# -ge 2 ] || usage
      code_file=$2; shift 2 ;;
    --name)
      [ $# -ge 2 ] || usage
      name=$2; shift 2 ;;
    -h|--help)
      awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
      exit 0 ;;
    -*)
      # Not echoed: it may be the credential itself.
      echo "$me: unknown option" >&2
      usage ;;
    *)
      if [ $seen -eq 1 ]; then
        echo "$me: one argument only, the instance address; the credential goes on standard input" >&2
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

# The credential: the first line of the root-only file or of standard input, white space around it removed.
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
# printf is the shell's own, so the credential reaches tr on a pipe, not in an argument list.
code=$(printf '%s' "$code" | tr -d ' \t\r')
if [ -z "$code" ]; then
  echo "$me: no enrolment code or bootstrap key given (standard input or --code-file)" >&2
  exit 10
fi
# Both go into a JSON text: only the characters a credential or an address can hold are let through.
case $code in
  *[!A-Za-z0-9._-]*) echo "$me: the credential holds characters no enrolment code or bootstrap key has" >&2; exit 10 ;;
esac
case $address in
  *[!A-Za-z0-9.:/\[\]-]*) echo "$me: the address holds characters no instance address has" >&2; exit 10 ;;
esac

# ---------------------------------------------------------------------------------------------------------
# A one-agent enrolment code: the setup helper does the work, from a request written as a user would.
enrol_with_code() {
  if [ -n "$name" ]; then
    echo "$me: --name applies to a bootstrap key; VEXA names an agent enrolled with a code itself" >&2
  fi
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
}

# ---------------------------------------------------------------------------------------------------------
# A bootstrap key: the agent enrols itself under its name; this script installs around it what the setup
# helper would.

# trusted PATH: every element from PATH up to / is owned by root, not a symbolic link, and writable by
# neither group nor others (the rule the agent and the setup helper apply to their own files).
trusted() {
  p=$1
  while :; do
    [ -L "$p" ] && return 1
    [ -e "$p" ] || return 1
    set -- $(ls -ldn "$p") - - -
    [ "$3" = 0 ] || return 1
    case $1 in
      ?????w* | ????????w*) return 1 ;;
    esac
    [ "$p" = / ] && return 0
    p=$(dirname "$p")
  done
}

# private_dir PATH: makes or checks one of the installation's folders, as the setup helper does.
private_dir() {
  trusted "$(dirname "$1")" || return 1
  [ -d "$1" ] || mkdir -m 0700 "$1" 2>/dev/null || [ -d "$1" ] || return 1
  { trusted "$1" && [ -d "$1" ] && [ ! -L "$1" ]; } || return 1
  chmod 0700 "$1"
}

# endpoint ADDRESS: the agent's log export endpoint for the instance address, by the setup helper's rule:
# an https URL of a host (and port) with no path, query or credentials, whose path becomes
# /api/v1/otlp/logs. Prints nothing and fails otherwise.
endpoint() {
  a=$1
  case $a in *://*) ;; *) a=https://$a ;; esac
  [ ${#a} -le 2048 ] || return 1
  scheme=$(printf '%s' "${a%%://*}" | tr 'A-Z' 'a-z')
  rest=${a#*://}
  [ "$scheme" = https ] || return 1
  rest=${rest%/}
  port=none
  case $rest in
    '' | */* | :* | *[?#@\\]*) return 1 ;;
    \[*\]) ;;
    \[*\]:*) port=${rest##*\]:} ;;
    *\]* | *\[*) return 1 ;;
    *:*:*) return 1 ;;
    *:*) port=${rest#*:} ;;
  esac
  case $port in
    none) ;;
    '' | *[!0-9]*) return 1 ;;
  esac
  printf 'https://%s/api/v1/otlp/logs' "$rest"
}

# serial: this Mac's hardware serial number, as MDM inventories list it.
serial() {
  "$ioreg" -rd1 -c IOPlatformExpertDevice 2>/dev/null |
    awk -F'"' '$2 == "IOPlatformSerialNumber" && NF >= 5 { print $4; exit }'
}

# log_line TEXT: appends TEXT as one line to the agent's log under the agent's own rules (a folder of
# root's alone, the file 0600 root:wheel, never through a link); quietly nothing when those do not hold.
log_line() {
  trusted "$log_dir" || return 0
  set -- $(ls -ldn "$log_dir") - - -
  case $1 in drwx------ | drwx------@) ;; *) return 0 ;; esac
  f=$log_dir/vexa-posture.log
  [ -L "$f" ] && return 0
  { [ ! -e "$f" ] || [ -f "$f" ]; } || return 0
  printf '%s\n' "$*" >>"$f" && chown 0:0 "$f" && chmod 0600 "$f"
}

# launch ARGS...: runs launchctl as the setup helper does (an environment of PATH and LANG only, in /,
# nothing on standard input); on failure $reason holds the command, its status and its first words.
launch() {
  out=$(cd / && env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C "$launchctl" "$@" </dev/null 2>&1)
  st=$?
  [ $st -eq 0 ] && return 0
  msg=$(printf '%s' "$out" | tr -s '\000-\040\177' ' ' | sed 's/^ //; s/ $//' | cut -c1-512)
  reason="$launchctl $*: exit status $st${msg:+: $msg}"
  return 1
}

# activate: enables and starts the agent's job, exactly as the setup helper does.
activate() {
  trusted "$agent" || { reason="untrusted installation path: $agent"; return 1; }
  trusted "$plist" || { reason="untrusted installation path: $plist"; return 1; }
  launch enable "$job" || return 1
  attempt=1
  while :; do
    launch print "$job" && break
    launch bootstrap system "$plist" && break
    if [ $attempt -ge $bootstrap_attempts ]; then
      [ $attempt -gt 1 ] && reason="after $attempt attempts: $reason"
      return 1
    fi
    attempt=$((attempt + 1))
    sleep "$bootstrap_pause"
  done
  launch kickstart "$job"
}

enrol_with_bootstrap_key() {
  if [ -z "$name" ]; then
    name=$(serial)
    [ -n "$name" ] || fail 10 "cannot read this Mac's serial number from $ioreg; give the agent's name with --name"
  fi
  # The agent name rule: 1 to 128 of letters, digits, "_", ".", ":" and "-", beginning with a letter or digit.
  case $name in
    [A-Za-z0-9]*) ;;
    *) fail 10 "the agent name must begin with a letter or digit" ;;
  esac
  case $name in
    *[!A-Za-z0-9_.:-]*) fail 10 "the agent name may hold only letters, digits, '_', '.', ':' and '-'" ;;
  esac
  [ ${#name} -le 128 ] || fail 10 "the agent name is longer than 128 characters"
  url=$(endpoint "$address") || fail 10 "enter an HTTPS instance domain without a path, query or credentials"

  state=$base/state
  for d in "$(dirname "$base")" "$base" "$state"; do
    private_dir "$d" || fail 13 "cannot make $d a folder of root's alone (untrusted installation path)"
  done
  trusted "$agent" || fail 13 "$agent is missing or not root's alone; is the package installed?"
  wanted='{"endpoint":"'$url'","interval_seconds":3600,"state_dir":"'$state'"}'
  config=$base/config.json
  if [ -e "$config" ] || [ -L "$config" ]; then
    { [ -f "$config" ] && [ ! -L "$config" ]; } || fail 13 "$config is not a regular file"
    current=$(cat "$config") || fail 13 "cannot read $config"
    if [ "$current" != "$wanted" ]; then
      case $current in
        *'"endpoint":"'$url'"'*) ;;  # this instance, other settings: replaced after the enrolment
        *) fail 12 "this Mac is configured for another instance ($config); remove it first" ;;
      esac
    fi
  fi

  # Leftovers of a run that was killed (each folder names its run's process): a key must not stay.
  set +f
  for old in "$base"/enroll.*; do
    [ -d "$old" ] || continue
    pid=${old##*/enroll.}
    pid=${pid%%.*}
    kill -0 "$pid" 2>/dev/null || rm -rf "$old"
  done
  set -f
  # The key for the agent, in a new folder of root's inside the installation (mktemp makes it 0700, its
  # file is created new and 0600), named by the configuration the agent enrols with; removed on every way
  # out of this script.
  work=$(mktemp -d "$base/enroll.$$.XXXXXXXX") || fail 1 "cannot make a private folder in $base"
  trap 'rm -rf "$work"' EXIT
  trap 'exit 1' HUP INT TERM
  key=$work/bootstrap-key
  set -C
  printf '%s\n' "$code" >"$key" || fail 1 "cannot write the key for the agent"
  set +C
  code=
  printf '%s,"enrollment_code_file":"%s"}' "${wanted%\}}" "$key" >"$work/config.json" ||
    fail 1 "cannot write the agent's configuration"

  said=$("$agent" -command enroll -config "$work/config.json" -name "$name" </dev/null 2>&1)
  st=$?
  rm -rf "$work"
  if [ $st -ne 0 ]; then
    said=$(printf '%s' "$said" | sed -n 's/^vexa-posture: //p' | tail -n 1)
    case $said in
      *"identity belongs to a different"*) status=12 ;;
      *"cannot persist"* | *"private path"* | *"private file"* | *"private directory"* | *"configuration"* | \
        *"state directory"* | *"another enrolment"*) status=13 ;;
      *) status=11 ;;
    esac
    [ $st -eq 126 ] || [ $st -eq 127 ] && said="the agent $agent cannot be run; is the package installed?"
    fail $status "enrolment as \"$name\" failed: ${said:-the agent gave status $st}"
  fi
  agent_id=$(printf '%s' "$said" | sed -n 's/^Enrolled as agent //p' | tail -n 1)

  # The configuration the setup helper writes, now without the key: new, kept when it is already this, or
  # replaced (through a new file and a rename) when it names this instance with other settings.
  if [ "${current:-}" != "$wanted" ]; then
    next=$config.new
    rm -f "$next" || fail 13 "cannot remove $next"
    set -C
    printf '%s' "$wanted" >"$next" || fail 13 "cannot write $next"
    set +C
    mv -f "$next" "$config" || { rm -f "$next"; fail 13 "cannot put $config in place"; }
    rm -f "$base/token" || fail 13 "cannot remove $base/token"
  fi

  if ! activate; then
    log_line "$me: activation failed: $reason"
    fail 14 "the agent's launchd job did not start: $reason (also in $log_dir/vexa-posture.log)"
  fi
  echo "$me: 0: enrolled as \"$name\" (agent ${agent_id:-?}) and the agent started" >&2
  exit 0
}

case $code in
  vb_*) enrol_with_bootstrap_key ;;
  *) enrol_with_code ;;
esac
