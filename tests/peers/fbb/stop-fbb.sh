#!/usr/bin/env bash
# Stops the LinFBB of start-fbb.sh HOME: its supervisor, then the daemon, by
# their process ids only.
home=${1:?HOME}
for f in run.pid xfbbd.pid; do
  [ -s "$home/$f" ] && kill -TERM "$(cat "$home/$f")" 2>/dev/null
done
for _ in $(seq 50); do
  alive=0
  for f in run.pid xfbbd.pid; do
    [ -s "$home/$f" ] && kill -0 "$(cat "$home/$f")" 2>/dev/null && alive=1
  done
  [ $alive = 0 ] && exit 0
  sleep 0.1
done
for f in run.pid xfbbd.pid; do
  [ -s "$home/$f" ] && kill -KILL "$(cat "$home/$f")" 2>/dev/null
done
exit 0
