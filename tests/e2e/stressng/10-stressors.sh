# Debian's stress-ng, one stressor after another on every processor, each with
# --verify (the stressors that can check their results do) and --metrics-brief.
# A stressor passes when stress-ng exits with 0, reports "successful run
# completed", prints no failure, error, skip or verification complaint and
# leaves the kernel untainted (an oops or a warning taints it);
# each prints "E2E: stress-ng <name> passed" and the script ends with
# "E2E: stress-ng <n> stressors passed" when all did.
#
# Options on the kernel command line:
#   stressng_time=<seconds>         run length of each stressor (default 2;
#                                   clone's count of clones follows from it)
#   stressng_only=<name>,<name>...  run only these stressors of the table
. /etc/stressng-setup.sh

# The socket stressors talk over IPv4 loopback, and nothing else here
# brings lo up. While it is down, udp's datagrams to 0.0.0.0 go to the
# loopback device's no-op queue, which drops them without an error: its four
# servers receive none (0 bogo operations, still "successful").
ip link set lo up || fail "lo up"
echo "0 0" >/proc/sys/net/ipv4/ping_group_range || fail "ping_group_range"

# The stressors: name, then options of their own; four instances each.
# Left out of these kinds, for what this kernel does not have: swap (no swap
# space), sockdiag (it asks for the unix family's diagnostics, which no
# handler answers), pidfd (no pidfd_open). Left out for stress-ng's own
# fault: sock with --sock-domain unix, which asks for a unix socket of
# protocol 6 (TCP) and is refused with EPROTONOSUPPORT, as it is elsewhere.
# Also sock with --sock-type seqpacket over IPv4 or IPv6: a sequenced-packet
# socket of the internet families is SCTP's, which this kernel does not have
# (socket() fails with ESOCKTNOSUPPORT). And af-alg and tun: this kernel has
# no AF_ALG socket family and no /dev/net/tun.
# sock over IPv6 and with --sock-opts sendmsg run only on more than one
# processor, and with --sock-opts sendmmsg also only in runs of 2 s, first of
# the sock rows. Each connection of a sock row leaves a TIME-WAIT record for
# a minute, and the table holds 4,096 (half the established hash): on four
# processors, 2 s each, the IPv4, IPv6, sendmmsg and sendmsg rows made
# 1,072, 734, 547 and 2,202 connections, and sockmany fills the table alone
# (30,891 closes without a record), as do the epoll rows. A socket that
# finds no room closes at once, also one in FIN-WAIT-2 whose peer is still
# reading; the peer's next segment (a window update as it reads) then meets
# no socket and is answered with a reset, which in CLOSE-WAIT leaves EPIPE
# pending. recv and recvmsg still end the stream with 0 (the FIN came
# first), but recvmmsg reports a pending error before anything else, and
# sendmmsg's client reads with it. Run after the three others, 449 of its
# closes found no room on four processors; on one (the e2e.stressng_sock
# boot picks every sock row, five seconds each) 625 and 660, and its client
# failed with "recvmmsg: sock failed, errno=32" both times, with as many
# resets sent and no packet dropped by lo. Its own connections of a minute's
# run would fill the table too.
# epoll runs over unix stream sockets and over TCP on IPv4 and IPv6 loopback;
# sock, sockmany, sockabuse (which connects to 0.0.0.0) over IPv4 loopback;
# udp and UDP-Lite over IPv4 and IPv6 loopback. udp-flood sends
# to ports nobody listens on (each datagram answered with a port
# unreachable), icmp-flood raw echo requests; rawudp and rawsock send with
# their own IP header, rawpkt whole frames through a packet socket (stress-ng
# sums the IP header over the UDP header too, so the IP layer drops every
# such frame as damaged: the packet sockets still see them all), ping-sock
# echo requests through ping sockets, allowed for root's group above.
# netdev asks every device for its settings with the socket ioctls
# (SIOCGIFCONF, SIOCGIFFLAGS, SIOCGIFMTU, SIOCGIFHWADDR, SIOCGIFINDEX...);
# poll waits with poll, ppoll, select and pselect on pipes; fifo writes and
# reads named pipes, sigio a pipe with O_ASYNC, sigpipe writes to pipes
# whose reader is gone, ring-pipe passes data round a ring of 256 pipes.
# oom-pipe (which stress-ng runs only with --pathological: "it may hang or
# reboot the machine" by bringing on the out-of-memory killer) opens pipes
# until its descriptors run out (16,419 files open at the peak with four
# instances) and grows and shrinks them with F_SETPIPE_SZ as it fills and
# drains them: sampled every 50 ms, free memory fell by at most 56 MiB of
# 945, and the killer never ran.
E2E_SOCK_FIRST=
E2E_SOCK_MORE=
if [ "$(nproc)" -gt 1 ]; then
	[ "$E2E_T" -gt 2 ] || E2E_SOCK_FIRST='sock      --sock-domain ipv4 --sock-opts sendmmsg'
	E2E_SOCK_MORE='
sock      --sock-domain ipv6
sock      --sock-domain ipv4 --sock-opts sendmsg'
fi
E2E_TABLE='
cpu
vm        --vm-bytes 64M
malloc    --malloc-bytes 16M
mmap      --mmap-bytes 16M
mremap    --mremap-bytes 16M
mmapmany
brk
stack
fork
vfork
clone
exec
spawn
wait
zombie
pipe
pipeherd
fifo
ring-pipe
oom-pipe  --pathological
sigpipe
sigio
poll
sockpair
sockfd
'"$E2E_SOCK_FIRST"'
sock      --sock-domain ipv4
'"$E2E_SOCK_MORE"'
sockmany
sockabuse
udp       --udp-domain ipv4
udp       --udp-domain ipv6
udp       --udp-domain ipv4 --udp-lite
udp       --udp-domain ipv6 --udp-lite
udp-flood
icmp-flood
rawudp
rawsock
rawpkt
ping-sock
netdev
epoll     --epoll-domain unix
epoll     --epoll-domain ipv4
epoll     --epoll-domain ipv6
sendfile
splice
sigq
signal
kill
sigsegv
sigpending
sigfd
sigsuspend
sigrt
sigchld
signest
futex
sem
sem-sysv
msg
mq
shm-sysv  --shm-sysv-bytes 1M
shm       --shm-bytes 1M
dev-shm
netlink-task
netlink-proc
timer
hrtimers
clock
itimer
nanosleep
timerfd
seccomp
opcode
'
# Run only when named in stressng_only: vm, whose workers now and then leave
# early ("aborted early, out of system resources", exit status 3, in one run
# of five to ten on a loaded host). No system call of theirs fails for want of
# memory or processes: before its work each worker reads the cache
# description of every processor from /sys/devices/system/cpu (88 files), and
# the four do it at once. Every path step in sysfs takes kernfs_mutex (the
# permission check cannot be done without blocking); when the four collide
# they queue on it, and each hand-over waits until the woken next owner runs,
# mostly on a halted processor (5 to 9 ms on a loaded host). The waits (11 ms
# in the middle, up to 90 ms) keep the queue formed, the read-out takes 3 to
# 5 s instead of 30 to 300 ms, the run time is over before the work starts,
# and stress-ng counts such a worker as out of resources. A mutex is handed
# to its first waiter, which must run to take it; a task of equal priority
# that is running cannot take it first. The wake-up is not late: traced over
# a vm run, of 1660 wake-ups of a worker onto a halted processor 12 found it
# polling and the others sent the reschedule interrupt from the wake-up
# itself; from the interrupt's entry to the woken worker running took
# 0.02 ms in the middle (at most 3.9 ms). The wait is the arrival: from the
# wake-up to the interrupt's entry on the halted virtual processor 0.09 ms
# in the middle, 3.5 ms at the 99th percentile, up to 14 ms, as long as the
# loaded host takes to run that processor again.
# Also pipeherd: in about one boot of twelve with four boots side by side (and
# once in a full test run) its four instances all ended with 0 bogo
# operations in 3.8 to 4.0 s (a good run: 25,000 to 250,000 in 3.0 to 3.5 s)
# and still "successful", with twice the usual context switches a second; no
# call was reported failing and no kernel message came with it. Its hundred
# processes an instance read and write one pipe; every write wakes all the
# readers, and they queue on the pipe's mutex, handed over one by one as
# above (sampled in a good run: 26 tasks waiting in the sleeping locks' slow
# path at once, 5 of them woken and waiting for a processor). In fourteen
# later boots, three side by side, it did not end with 0 again. Not yet
# explained: it runs when named until it is.
# And opcode (below): QEMU's own translator may die on one of its random
# instructions, which would fail a run for the emulator's fault; the uprog
# suite's user_mode_faults checks the returns that used to oops the kernel
# on every run, and the opcode stressor runs when named (and in the soak).
E2E_ON_REQUEST=" vm pipeherd opcode "
# exec and spawn refuse to run as root: they run as an unprivileged user.
# So does opcode (random instructions, each process killed by the signal its
# instruction raises): whatever a user's instruction does, no oops may follow.
# QEMU 7.2's TCG itself may die on one of them: once in four minute-long runs
# it aborted ("gen_pinsr: Assertion `vec_len == 16' failed", QEMU status -6)
# with the kernel quiet; that failure is the emulator's, not the kernel's.
E2E_AS_USER=" exec spawn opcode "
# clone runs until it has made 50 clones for each second of the run time
# (100 in the normal run), within thirty times the run time, and must make
# them all. Each of its workers first maps 128 MiB of private memory with
# MAP_POPULATE, so that every clone without CLONE_VM copies the page tables
# of 32,768 pages, and only then starts cloning; the run time counts from
# before that set-up. One worker under -icount on one processor: set-up 200
# million instructions (6,200 a page, 4,096 of them the byte stores that
# clear the page, each counted as an instruction by the emulator; 2,600 a
# page without "erms"), then a clone 8 million (3.2 million to copy the
# tables, most of the rest the child's exit tearing its copy down): 179
# clones in 2 s. On a loaded host four workers needed 2.4 s for the set-up
# of a 2 s run and made 0 to 4 clones, busy in the kernel all the time (9.95
# of their 10.5 processor-seconds, no page reclaimed, no wait); three boots
# side by side on two host processors made 0 to 2 in 7 s. By count the same
# boots made their 100 clones in 15 to 17 s, and in 5 s on the loaded host.
# mq runs by count too, 150,000 messages for each second of the run time (a
# quarter for each instance), which takes it 1.5 to 6 s. Timed, its receiver
# can time out by its own reckoning and report "mq_timedreceive failed,
# errno=110": it waits until an absolute deadline in whole seconds, time()
# at its start plus the run time plus one, while its sender sends until the
# alarm set just before that time() call and only then kills it. When the
# start falls within milliseconds before a new second, or time() (the
# real-time seconds of the last clock tick) is still the old second's, the
# deadline comes before the sender is done. Traced through the C library's
# calls on a loaded host, 6 of 349 runs failed so: each time the deadline
# had passed before the sender's kill, and the queue reported the time-out
# 0.7 to 44 ms after it, never before. Stopping by count, the sender is done
# long before a deadline thirty times the run time away.
E2E_BY_COUNT=" clone mq:150000 "
# sockpair opens socket pairs until its descriptors run out, and its writer
# fills each pair while the reader drains them in turn. At the boot's limit of
# 4,096 descriptors the four instances hold 8,186 pairs, and each writer's
# side may queue its whole send buffer (208 KiB): 1.7 GiB, more than the
# guest has. Sampled in a run that passed, free memory fell from 945 to 91 MiB
# within 0.7 s; when the readers fall further behind, the out-of-memory
# killer takes one and its writer's next write fails with ECONNRESET. At
# 1,024 descriptors (hard limit too: stress-ng raises its soft limit to the
# hard one) the four hold 2,040 pairs, at most 425 MiB queued.
E2E_NOFILE=" sockpair:1024 "
echo "stress:x:1000:1000::/tmp/stress-ng:/bin/sh" >>/etc/passwd
echo "stress:x:1000:" >>/etc/group
chmod 1777 /tmp/stress-ng
E2E_SOCKETS0=$(sed -n 's/^sockets: used //p' /proc/net/sockstat)
. /etc/stressng-run.sh
cd /
# Every socket the stressors opened is gone when they are (their files are
# put a moment later), and so are the UDP pool's pages: each UDP socket
# returns its forward allocation when it closes. A read datagram once gave
# its memory back without the socket's lock, racing the queueing that draws
# on the same count: after twelve UDP stressors on four processors the pool
# kept a page with no UDP socket left. TCP's orphans may outlive their
# stressor by the FIN timeout and are not counted here.
e2e_sockets() { sed -n 's/^sockets: used //p' /proc/net/sockstat; }
for i in 1 2 3 4 5 6 7 8 9 10; do
	[ "$(e2e_sockets)" -le "$E2E_SOCKETS0" ] && grep -q "^UDP: inuse 0 mem 0$" /proc/net/sockstat && break
	sleep 0.5
done
check_match "the stressors' sockets closed ($(e2e_sockets) open, $E2E_SOCKETS0 before)" "^ok$" \
	sh -c "[ $(e2e_sockets) -le $E2E_SOCKETS0 ] && echo ok"
check_match "no UDP socket or pool page left" "^UDP: inuse 0 mem 0$" cat /proc/net/sockstat
check_match "no UDP-Lite socket left" "^UDPLITE: inuse 0$" cat /proc/net/sockstat
check_match "no IPv6 UDP or UDP-Lite socket left" "^UDPLITE6: inuse 0$" sh -c "grep -q '^UDP6: inuse 0$' /proc/net/sockstat6 && cat /proc/net/sockstat6"
checks_done stressors
