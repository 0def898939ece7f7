#!/bin/sh
# Inventory of the VEXA Posture agent for an MDM: prints one line "<result>...</result>" and exits 0.
# Installed as /usr/local/libexec/vexa-posture-inventory; paste this file as a Jamf Pro extension attribute
# (data type String, input type Script), or run the installed copy from any MDM's custom attribute.
#
#   <result>healthy</result>                           the agent works
#   <result>attention: CODE, CODE</result>             it works but needs attention (status's reason codes)
#   <result>not enrolled</result>                      installed, never configured or never enrolled
#   <result>not installed</result>                     the agent program is not on this Mac
#   <result>unreadable: MESSAGE</result>               status could not read the configuration
#
# The answer comes from "vexa-posture -command status -format json", which reads and changes nothing.
set -uf
PATH=/usr/bin:/bin:/usr/sbin:/sbin
LC_ALL=C
export PATH LC_ALL

agent=/usr/local/libexec/vexa-posture
config="/Library/Application Support/VEXA/Posture/config.json"

result() {
  printf '<result>%s</result>\n' "$1"
  exit 0
}

[ -f "$agent" ] && [ -x "$agent" ] || result "not installed"
[ -e "$config" ] || result "not enrolled"
out=$("$agent" -command status -format json -config "$config" 2>/dev/null)
st=$?
case $st in
  0) result healthy ;;
  3) ;;
  *)
    why=$("$agent" -command status -format json -config "$config" 2>&1 >/dev/null | sed -n 's/^vexa-posture: //p' | head -n 1)
    result "unreadable: ${why:-status ended with $st}" ;;
esac
# The codes of the health member's reasons: status writes its document indented by two spaces, and the
# health member (an object at the first level) holds the reasons list.
codes=$(printf '%s\n' "$out" | awk '
  /^  "health": \{/ { inside = 1; next }
  inside && /^  [}]/ { exit }
  inside && match($0, /"code": "[a-z_]+"/) { s = substr($0, RSTART + 9, RLENGTH - 10); list = list (list == "" ? "" : ", ") s }
  END { print list }')
case $codes in
  not_enrolled) result "not enrolled" ;;
  '') result "attention" ;;
  *) result "attention: $codes" ;;
esac
