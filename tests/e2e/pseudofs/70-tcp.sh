# TCP over the loopback device with busybox's own clients: the TCP settings
# under /proc/sys/net/ipv4, httpd serving a file that wget fetches intact
# (once, then eight fetches at once), and nc carrying a file each way with
# the sender half-closing when its input ends; the same file fetched over
# [::1] from an httpd listening there.
check "lo up" ip link set lo up
for row in tcp_timestamps tcp_sack tcp_window_scaling tcp_dsack tcp_syncookies; do
	check_match "net.ipv4.$row on by default" "^net\.ipv4\.$row = 1$" sysctl net.ipv4.$row
done
check_fails "tcp_sack 2 refused" sh -c 'echo 2 > /proc/sys/net/ipv4/tcp_sack'
check_match "tcp_max_reordering" "^300$" cat /proc/sys/net/ipv4/tcp_max_reordering

# A listener on port $1 (hexadecimal, state 0A) shows before its client starts: in /proc/net/tcp,
# or in /proc/net/tcp6 for an IPv6 one (busybox nc listens on the dual-stack [::]).
wait_listen() {
	i=0
	while ! grep -q "^ *[0-9]*: [0-9A-F]*:$1 00000000:0000 0A" /proc/net/tcp &&
		! grep -q "^ *[0-9]*: [0-9A-F]*:$1 00000000000000000000000000000000:0000 0A" /proc/net/tcp6; do
		i=$((i + 1))
		[ $i -lt 500 ] || { fail "a listener on port $1"; return 1; }
		sleep 0.01
	done
}

mkdir -p /tmp/www
[ -c /dev/urandom ] || mknod /tmp/urandom c 1 9
check "a 4 MiB file" dd if=$([ -c /dev/urandom ] && echo /dev/urandom || echo /tmp/urandom) of=/tmp/www/file bs=64k count=64
want=$(md5sum < /tmp/www/file | cut -d' ' -f1)
check "httpd starts" httpd -p 127.0.0.1:8080 -h /tmp/www
wait_listen 1F90
check "wget over 127.0.0.1" timeout 120 wget -q -O /tmp/got http://127.0.0.1:8080/file
check_match "the fetched file's md5" "^$want" md5sum /tmp/got
# Eight 4 MiB transfers at once can hold more than the default hard limit of
# TCP memory on this small machine (3/32 of its free memory), past which a
# server that closed with data still queued is reset, as the limit says: the
# limit is raised for them and put back after.
tcp_mem_saved=$(cat /proc/sys/net/ipv4/tcp_mem)
check "tcp_mem raised" sh -c 'echo 65536 98304 131072 > /proc/sys/net/ipv4/tcp_mem'
pids=
for n in 1 2 3 4 5 6 7 8; do
	timeout 180 wget -q -O /tmp/got.$n http://127.0.0.1:8080/file &
	pids="$pids $!"
done
for p in $pids; do
	wait $p || fail "a parallel fetch"
done
check "tcp_mem put back" sh -c "echo $tcp_mem_saved > /proc/sys/net/ipv4/tcp_mem"
for n in 1 2 3 4 5 6 7 8; do
	check_match "parallel fetch $n intact" "^$want" md5sum /tmp/got.$n
done
kill $(pidof httpd) 2>/dev/null
check "httpd starts on [::1]" httpd -p [::1]:8081 -h /tmp/www
wait_listen 1F91
check_match "httpd's listener in /proc/net/tcp6" "^ *[0-9]*: 00000000000000000000000001000000:1F91 0{32}:0000 0A" cat /proc/net/tcp6
check "wget over [::1]" timeout 120 wget -q -O /tmp/got6 http://[::1]:8081/file
check_match "the file fetched over IPv6" "^$want" md5sum /tmp/got6
kill $(pidof httpd) 2>/dev/null
rm -f /tmp/got /tmp/got.* /tmp/got6

# busybox nc ends when its peer's side ends: the side that only receives
# reads a FIFO this shell holds open, so that it sends nothing and half-closes
# nothing until the file has arrived.
mkfifo /tmp/hold
exec 3<>/tmp/hold
# Client to server: the client half-closes after the file; the server sees the end and closes.
timeout 120 nc -l -p 9000 < /tmp/hold > /tmp/nc.in &
srv=$!
wait_listen 2328
check "nc sends a file" timeout 120 nc 127.0.0.1 9000 < /tmp/www/file
wait $srv || fail "nc -l exits at the client's end"
check_match "nc -l received it intact" "^$want" md5sum /tmp/nc.in
# Server to client: the server half-closes after the file.
timeout 120 nc -l -p 9001 < /tmp/www/file > /dev/null &
srv=$!
wait_listen 2329
check "nc receives a file" sh -c 'timeout 120 nc 127.0.0.1 9001 < /tmp/hold > /tmp/nc.out'
wait $srv || fail "nc -l exits after sending"
check_match "nc received it intact" "^$want" md5sum /tmp/nc.out
exec 3>&-
rm -f /tmp/nc.in /tmp/nc.out /tmp/www/file /tmp/urandom /tmp/hold
checks_done tcp
