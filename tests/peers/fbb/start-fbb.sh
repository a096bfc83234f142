#!/usr/bin/env bash
# Starts a LinFBB mailbox (the Debian package "fbb", daemon xfbbd) for tests:
# telnet on 127.0.0.1:PORT only, all files below HOME, no radio port, nothing
# in /etc/ax25 or /var/ax25. A partner box N0QBX is expected to listen on
# 127.0.0.1:PARTNER_PORT when LinFBB forwards to it; the sysop console of the
# daemon is on CONSOLE_PORT.
#   start-fbb.sh HOME PORT [PARTNER_PORT] [CONSOLE_PORT]
# Environment (defaults): FBB_CALL F0FBB, FBB_HROUTE F0FBB.FRA.EU, SYSOP_PASS
# sysoppass, PARTNER_CALL N0QBX, PARTNER_PASS qbxsecret, USER_CALL N0USR,
# USER_PASS usrpass, OUT_LOGIN F0FBB, OUT_PASS fbbsecret, FWD_PERIOD 1, WP_CALLS
# (the calls LinFBB sends its white-pages updates to) empty.
# Exit codes: 0 running, 1 failed (see HOME/start.log), 77 no LinFBB here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=${1:?HOME}; port=${2:?PORT}; partner_port=${3:-$((port + 1))}; console_port=${4:-$((port + 2))}
FBB_CALL=${FBB_CALL:-F0FBB}; FBB_HROUTE=${FBB_HROUTE:-F0FBB.FRA.EU}
SYSOP_PASS=${SYSOP_PASS:-sysoppass}
PARTNER_CALL=${PARTNER_CALL:-N0QBX}; PARTNER_PASS=${PARTNER_PASS:-qbxsecret}
USER_CALL=${USER_CALL:-N0USR}; USER_PASS=${USER_PASS:-usrpass}
OUT_LOGIN=${OUT_LOGIN:-F0FBB}; OUT_PASS=${OUT_PASS:-fbbsecret}
FWD_PERIOD=${FWD_PERIOD:-1}

command -v xfbbd >/dev/null || { echo "LinFBB (package fbb) is not installed"; exit 77; }
mkdir -p "$home"
home=$(cd "$home" && pwd)
conf="$home/conf"; data="$home/data"
mkdir -p "$conf/lang" "$data"/{mail,binmail,fbbdos/yapp,docs,log,wp,oldmail,sat}
for d in 0 1 2 3 4 5 6 7 8 9; do mkdir -p "$data/mail/mail$d" "$data/binmail/mail$d"; done
: > "$data/mail/mail.in"

# The package's default tables, then our own files over them.
for f in reject.sys swapp.sys protect.sys redist.sys themes.sys cron.sys; do
  [ -e "/etc/ax25/fbb/$f" ] && cp "/etc/ax25/fbb/$f" "$conf/$f"
done
cp /etc/ax25/fbb/lang/english.* "$conf/lang/"
printf '1 1 1\nENGLISH\n' > "$conf/langue.sys"

cat > "$conf/fbb.conf" <<CONF
version = FBB7.0.11
callsign = $FBB_HROUTE
ssid = 0
qraloc = JN03QL
city = Testville
name = Tester
sysop = $FBB_CALL
data = $data
config = $conf
messages = $data/mail
compressed = $data/binmail
fbbdos = *,*,$data/fbbdos,*,*,*,*,*
yapp = $data/fbbdos/yapp
docs = $data/docs
pg = /usr/lib/x86_64-linux-gnu/fbb/pg
fdir = /usr/lib/x86_64-linux-gnu/fbb/filter
sdir = /usr/lib/x86_64-linux-gnu/fbb/server
tdir = /usr/lib/x86_64-linux-gnu/fbb/tool
import = $data/mail/mail.in
logs = OK
test = NO
fbbfwd = OK 160
fbbcomp = OK 3
askinfo = NO
mask = 3616
security = 0 4 59
warning = 255
housekeeping = 2
timeout = 10 20
maxdownload = 0 0
localtime = 0
beacon = 8
scroll = 1500 1500 1500
fwdheader = [\$c] \$\$:\$R
maxbids = 30000
lifetime = 30
zipcode = 00000
CONF
# White-pages update messages go to these calls (none unless asked for).
if [ -n "${WP_CALLS:-}" ]; then echo "wpcalls = $WP_CALLS" >> "$conf/fbb.conf"; fi

# One telnet port (COM 1, interface 9 = Linux, address = TCP port in hex).
hexport=$(printf '%X' "$port")
cat > "$conf/port.sys" <<PORTS
# ports: telnet only
  1      1
 1   9   $hexport   0
  0   0    0   0        0     0     0     0      00/$(printf '%02d' "$FWD_PERIOD")   ----  File-fwd.
  1   4    1   0        250   2     2     10     00/$(printf '%02d' "$FWD_PERIOD")   TU    Telnet
PORTS

cat > "$conf/forward.sys" <<FWD
A $PARTNER_CALL
P A
C C $PARTNER_CALL 127.0.0.1 $partner_port
V $OUT_LOGIN\$W$OUT_PASS\$W
B $PARTNER_CALL
F $PARTNER_CALL
G ALL
G WW
------
FWD

{ printf '01 %s\n' "$PARTNER_CALL"; for i in $(seq 2 80); do printf '%02d\n' "$i"; done; } > "$conf/bbs.sys"
# The generic sysop password first, then the console call's own line.
printf '%s\n%s 63 1023 %s\n' "$SYSOP_PASS" "$FBB_CALL" "$SYSOP_PASS" > "$conf/passwd.sys"

cat > "$home/kit.env" <<ENV
FBB_HOME=$home
FBB_PORT=$port
FBB_PARTNER_PORT=$partner_port
FBB_CONSOLE_PORT=$console_port
FBB_CALL=$FBB_CALL
FBB_HROUTE=$FBB_HROUTE
SYSOP_PASS=$SYSOP_PASS
PARTNER_CALL=$PARTNER_CALL
PARTNER_PASS=$PARTNER_PASS
USER_CALL=$USER_CALL
USER_PASS=$USER_PASS
OUT_LOGIN=$OUT_LOGIN
OUT_PASS=$OUT_PASS
ENV

# The daemon binds 0.0.0.0: a small preload turns that into 127.0.0.1.
so="$home/bindlo.so"
if [ -z "${FBB_ANY_ADDR:-}" ]; then
  [ -e "$so" ] || gcc -shared -fPIC -O2 -o "$so" "$here/bindlo.c" -ldl
  preload=$so
else
  preload=
fi

export FBBCONF="$conf/fbb.conf"
cd "$home"
# First the missing data files: xfbbd asks for each one on standard input.
yes Y 2>/dev/null | LD_PRELOAD=$preload timeout 60 xfbbd -i -n -p "$console_port" > "$home/init.log" 2>&1 || true

# A supervisor restarts the daemon after its housekeeping exits (2, 3, 5).
cat > "$home/run-xfbbd.sh" <<RUN
#!/bin/sh
export FBBCONF="$conf/fbb.conf"
cd "$home"
n=0
while [ \$n -lt 20 ]; do
  LD_PRELOAD=$preload xfbbd -p $console_port < /dev/null >> "$home/xfbbd.log" 2>&1 &
  echo \$! > "$home/xfbbd.pid"
  wait \$!
  rc=\$?
  case \$rc in 2|3|5) n=\$((n + 1)) ;; *) exit \$rc ;; esac
done
RUN
chmod +x "$home/run-xfbbd.sh"
setsid "$home/run-xfbbd.sh" < /dev/null > /dev/null 2>&1 &
echo $! > "$home/run.pid"

# Up when the telnet port answers.
for _ in $(seq 150); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    # The accounts are made once; later starts keep the users and the mail.
    if [ ! -e "$home/provisioned" ]; then
      python3 "$here/fbbctl.py" "$home" provision > "$home/provision.log" 2>&1 || {
        echo "provisioning failed: $(tail -5 "$home/provision.log")"; exit 1; }
      touch "$home/provisioned"
    fi
    echo "LinFBB $FBB_CALL on 127.0.0.1:$port (partner $partner_port, console $console_port)"
    exit 0
  fi
  sleep 0.2
done
echo "LinFBB did not open 127.0.0.1:$port: $(tail -5 "$home/xfbbd.log" 2>/dev/null)"
exit 1
