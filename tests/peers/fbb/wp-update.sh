#!/usr/bin/env bash
# LinFBB's white-pages maintenance on a stopped kit HOME: the package's
# epurwp tool turns the changes of its white-pages database into update
# lines (data/wp/mess.wp), which the daemon makes into update messages for
# the calls of WP_CALLS when it starts next.
#   wp-update.sh HOME
set -euo pipefail
home=$(cd "${1:?HOME}" && pwd)
conf="$home/conf/fbb.conf"
tdir=$(sed -n 's/^tdir = //p' "$conf")
# epurwp writes its files under the lower-case form of the data path.
lower=$(printf '%s' "$home" | tr 'A-Z' 'a-z')
link=
if [ "$lower" != "$home" ] && [ ! -e "$lower" ]; then
  ln -s "$home" "$lower"
  link=$lower
fi
cd "$home/data"
rc=0
# The daemon runs on the real clock (its own preload takes the place of any
# other, such as a faked clock under test); its maintenance must see the same
# dates, or it takes the daemon's fresh records for expired ones.
FBBCONF="$conf" LD_PRELOAD= timeout 60 "$tdir/epurwp" 40 90 > "$home/epurwp.log" 2>&1 || rc=$?
[ -n "$link" ] && rm -f "$link"
[ -s "$home/data/wp/mess.wp" ] || { echo "no update lines: $(tail -3 "$home/epurwp.log")"; exit 1; }
exit $rc
