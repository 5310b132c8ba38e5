export PATH=/bin:/usr/bin:/sbin:/usr/sbin
IP=/bin/ip
SS=/bin/ss
new_netns
check "lo up" inns $IP link set lo up
inns socat TCP4-LISTEN:7777,bind=127.0.0.1,reuseaddr,fork SYSTEM:'sleep 60',nofork &
inns socat UDP4-RECV:7778,bind=127.0.0.1 SYSTEM:'sleep 60',nofork &
inns socat UDP6-RECV:7779,bind=[::1] SYSTEM:'sleep 60',nofork &
inns socat UNIX-LISTEN:/tmp/ipr-us,fork SYSTEM:'sleep 60',nofork &
inns socat ABSTRACT-LISTEN:ipr-abs SYSTEM:'sleep 60',nofork &
inns socat UNIX-RECV:/tmp/ipr-ud SYSTEM:'sleep 60',nofork &
inns socat UNIX-LISTEN:/tmp/ipr-usp,type=5 SYSTEM:'sleep 60',nofork &
inns socat -u INTERFACE:lo SYSTEM:'sleep 60',nofork &
inns $IP monitor link > /dev/null 2>&1 &
sleep 1
(printf '%1000s' x; sleep 60) | inns socat - TCP4:127.0.0.1:7777 &
(sleep 60) | inns socat - UNIX-CONNECT:/tmp/ipr-us &
echo hello | inns socat -u - UDP4-SENDTO:127.0.0.1:7778
echo hello | inns socat -u - UDP6-SENDTO:[::1]:7779
echo hello | inns socat -u - UNIX-SENDTO:/tmp/ipr-ud
sleep 1
for f in tcp tcp6 udp udp6 unix packet netlink raw sockstat sockstat6; do echo "== $f"; inns cat /proc/net/$f; done
for o in "-a -n -t" "-a -n -u" "-a -n -x" "-a -n -w" "-a -n -e -i -m -p -t" "-a -n -O -t -u -x" "-a -n -f netlink -p" "-a -n -0 -p -e" "-n state established ( dport = :7777 )" "-n state established ( sport = :7777 )" "-s" "-a -x -p -e -m" "-a -n -u -m -e"; do echo "== ss $o"; inns $SS $o 2>&1; done
echo "== ss -K"; inns $SS -K -n state established '( dport = :7777 )'; echo "rc=$?"
inns $SS -n -t
echo "== tcp_metrics"; inns $IP tcp_metrics show; inns $IP -s tcp_metrics show 127.0.0.1
inns $IP tcp_metrics delete 127.0.0.1; echo "rc=$?"; inns $IP tcp_metrics show
/usr/sbin/genl ctrl get name tcp_metrics
ls -l /proc/$(pidof sleep | cut -d' ' -f1)/fd
kill $NSPID
checks_done sockets
