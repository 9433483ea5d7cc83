#!/bin/sh
# Stands in for the program in the sandbox tests. It acts on the line of $PMX_ROOT/etc/fake_exit
# for this start (line KickOff+1): a number is the exit code, "run" runs until SIGTERM and then
# exits 0, "stubborn" ignores SIGTERM; no line: exit 0. Before that it writes one line to each
# log and records what the start loop gave it in $PMX_ROOT/var/fake.log.
action=$(sed -n "$((KickOff + 1))p" "$PMX_ROOT/etc/fake_exit" 2>/dev/null)
case $action in
  run) trap 'echo "fake term $KickOff" >&2; exit 0' TERM ;;
  stubborn) trap '' TERM ;;
esac
echo "fake out $KickOff"
echo "fake err $KickOff" >&2
net=$(ls /sys/class/net | paste -sd, -)
capbnd=$(sed -n 's/^CapBnd:[[:space:]]*//p' /proc/self/status)
sigign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)
mounts=$(awk '$5 ~ /^\/proc\/sys/ { n = split($5, p, "/"); split($6, o, ","); printf " %s=%s", p[n], o[1] }' \
  /proc/self/mountinfo)
# Written last: once the line is there, the signal handling is in place.
echo "KickOff=$KickOff root=$PMX_ROOT sim=$PMX_SIM net=$net capbnd=$capbnd sigign=$sigign$mounts pid=$$" \
  >>"$PMX_ROOT/var/fake.log"
case $action in
  run | stubborn) while :; do sleep 0.1; done ;;
  '') exit 0 ;;
  *) exit "$action" ;;
esac
