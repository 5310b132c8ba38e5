# IPv6 with busybox's own tools: ::1 on lo and a link-local address on every
# other device that is up (dummy0 of the dummy module here), ping6 over ::1,
# the same 4 MiB file fetched from httpd over [::1] and over 127.0.0.1 with
# the md5 of the file, an AF_INET6 client (wget to [::ffff:127.0.0.1])
# reaching the IPv4 listener through the mapped address, and the same client
# refused once new IPv6 sockets are IPv6-only (net.ipv6.bindv6only = 1, the
# default of IPV6_V6ONLY).
check "lo up" ip link set lo up
check "dummy loaded" insmod /lib/dummy.ko
check "dummy0 up" ip link set dummy0 up
check_match "lo has ::1" "inet6 ::1/128 scope host" ip -6 addr show dev lo
ups=$(ip -o link show up | sed -n 's/^[0-9]*: \([^:@]*\).*/\1/p')
echo "$ups" | grep -qx dummy0 || fail "dummy0 among the devices that are up: $ups"
for dev in $ups; do
	[ "$dev" = lo ] && continue
	check_match "$dev has its link-local address" "inet6 fe80::[0-9a-f:]*/64 scope link" ip -6 addr show dev $dev
done
check_match "ping6 over ::1" "3 packets transmitted, 3 packets received, 0% packet loss" ping6 -c 3 ::1

mkdir -p /tmp/www6
[ -c /dev/urandom ] || mknod /tmp/urandom c 1 9
check "a 4 MiB file" dd if=$([ -c /dev/urandom ] && echo /dev/urandom || echo /tmp/urandom) of=/tmp/www6/file bs=64k count=64
want=$(md5sum < /tmp/www6/file | cut -d' ' -f1)
# A listener on port $1 (hexadecimal, state 0A) in /proc/net/$2.
wait_listen() {
	i=0
	while ! grep -q "^ *[0-9]*: [0-9A-F]*:$1 0*:0000 0A" /proc/net/$2; do
		i=$((i + 1))
		[ $i -lt 500 ] || { fail "a listener on port $1 in /proc/net/$2"; return 1; }
		sleep 0.01
	done
}
check "httpd on 127.0.0.1" httpd -p 127.0.0.1:8090 -h /tmp/www6
wait_listen 1F9A tcp
check "httpd on [::1]" httpd -p [::1]:8091 -h /tmp/www6
wait_listen 1F9B tcp6
check "wget over 127.0.0.1" sh -c 'timeout 120 wget -q -O - http://127.0.0.1:8090/file | md5sum > /tmp/sum4'
check "wget over [::1]" sh -c 'timeout 120 wget -q -O - http://[::1]:8091/file | md5sum > /tmp/sum6'
check_match "the file over IPv4" "^$want" cat /tmp/sum4
check_match "the same file over IPv6" "^$want" cat /tmp/sum6
check "wget to [::ffff:127.0.0.1] reaches the IPv4 httpd" \
	sh -c 'timeout 120 wget -q -O - http://[::ffff:127.0.0.1]:8090/file | md5sum > /tmp/summ'
check_match "the file through the mapped address" "^$want" cat /tmp/summ
check "bindv6only on" sysctl -w net.ipv6.bindv6only=1
check_match "wget to the mapped address refused" "Network is unreachable" \
	sh -c 'timeout 120 wget -q -O /dev/null http://[::ffff:127.0.0.1]:8090/file 2>&1'
check "bindv6only off" sysctl -w net.ipv6.bindv6only=0
check_match "the IPv4 httpd still listens" "^ *[0-9]*: 0100007F:1F9A 00000000:0000 0A" cat /proc/net/tcp
kill $(pidof httpd) 2>/dev/null
rm -rf /tmp/www6 /tmp/sum4 /tmp/sum6 /tmp/summ /tmp/urandom
checks_done ipv6
