# busybox httpd serves a 64 MiB file over the loopback device and twenty
# wget clients fetch it at once; each stream's md5 must be the file's. The
# fetches are piped to md5sum, so the guest needs room for the file only.
check "lo up" ip link set lo up
mkdir -p /tmp/www
[ -c /dev/urandom ] || mknod /tmp/urandom c 1 9
check "a 64 MiB file" dd if=$([ -c /dev/urandom ] && echo /dev/urandom || echo /tmp/urandom) of=/tmp/www/file bs=1M count=64
want=$(md5sum < /tmp/www/file | cut -d' ' -f1)
check "httpd starts" httpd -p 127.0.0.1:8080 -h /tmp/www
i=0
while ! grep -q "^ *[0-9]*: 0100007F:1F90 00000000:0000 0A" /proc/net/tcp; do
	i=$((i + 1))
	[ $i -lt 500 ] || { fail "httpd's listener"; break; }
	sleep 0.01
done
start=$(cut -d' ' -f1 /proc/uptime)
pids=
for n in $(seq 1 20); do
	sh -c "wget -q -O - http://127.0.0.1:8080/file | md5sum > /tmp/sum.$n" &
	pids="$pids $!"
done
for p in $pids; do
	wait $p || fail "a fetch"
done
echo "E2E: tcp_http: twenty fetches from $start s to $(cut -d' ' -f1 /proc/uptime) s of guest uptime"
for n in $(seq 1 20); do
	check_match "fetch $n intact" "^$want" cat /tmp/sum.$n
done
check_match "the listener is still there" "^ *[0-9]*: 0100007F:1F90 00000000:0000 0A" cat /proc/net/tcp
kill $(pidof httpd) 2>/dev/null
rm -f /tmp/sum.* /tmp/www/file /tmp/urandom
checks_done fetches
