# Socket buffers: allocation, fragments, fast clones, the any-context free;
# at four processors the per-processor fragment caches under cross-processor frees.
varno_qemu_test(NAME ktest.net.skbuff APPEND "ktest=skbuff" KTEST)
varno_qemu_test(NAME ktest.net.skbuff_smp4 SMP 4 APPEND "ktest=skbuff" KTEST)
# The socket lock: owner, backlog and waiting tasks.
varno_qemu_test(NAME ktest.net.sock_lock APPEND "ktest=sock_lock" KTEST)
varno_qemu_test(NAME ktest.net.sock_callbacks APPEND "ktest=sock_callbacks" KTEST)
# Network namespaces: registration order and failure, batched clean-up, private blocks, peer ids.
varno_qemu_test(NAME ktest.net.netns APPEND "ktest=netns" KTEST)
# Sockets: life cycle and memory accounting of protocol sockets, and a test
# family carried end to end through sockfs and the socket calls.
varno_qemu_test(NAME ktest.net.sock_life APPEND "ktest=sock_life" KTEST)
varno_qemu_test(NAME ktest.net.sock_mem APPEND "ktest=sock_mem" KTEST)
varno_qemu_test(NAME ktest.net.sock_family APPEND "ktest=sock_family" KTEST)
varno_qemu_test(NAME ktest.net.sock_family_smp4 SMP 4 APPEND "ktest=sock_family" KTEST)
# The byte-stream waits of the socket core: for a connection and for send memory.
varno_qemu_test(NAME ktest.net.sock_stream APPEND "ktest=sock_stream" KTEST)
# Socket-level options and control records as the kernel sees them.
varno_qemu_test(NAME ktest.net.sock_opts APPEND "ktest=sock_opts" KTEST)
# Datagrams and buffer helpers: peeks and takes by offset, the wait's verdicts, the error
# queue, /proc/net/protocols, trimmed checksum checks, writable heads, paged allocations,
# route metrics copied on write, routes leaving a device, and the tunnel route cache.
varno_qemu_test(NAME ktest.net.datagram APPEND "ktest=datagram" KTEST)
varno_qemu_test(NAME ktest.net.datagram_smp4 SMP 4 APPEND "ktest=datagram" KTEST)
# The packet-filtering hooks: chains, verdicts, queueing and socket-option ranges;
# "netfilter_warn" unregisters a hook that was never registered, which warns by design.
varno_qemu_test(NAME ktest.net.netfilter APPEND "ktest=netfilter" KTEST)
varno_qemu_test(NAME ktest.net.netfilter_warn APPEND "ktest=netfilter_warn" KTEST ALLOW warning
  EXPECT "nf_unregister_net_hook: hook not found!")
# Network devices: allocation, names, registration and its notifier events,
# changes, references across unregistration (also one only the waiting link-watch
# worker can drop), frames through the loopback device;
# registration racing readers of /proc/net/dev and /sys/class/net for a second
# and a half, for a minute on four processors in the soak (cmake -DVARNO_QEMU_SOAK=ON;
# "uprog_soak=<seconds>" sets its length). No unregistration may wait for a reference.
varno_qemu_test(NAME ktest.net.netdev APPEND "ktest=netdev" KTEST REJECT "to become free")
varno_qemu_test(NAME ktest.net.netdev_smp4 SMP 4 APPEND "ktest=netdev" KTEST REJECT "to become free")
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.netdev_register SMP 4 APPEND "ktest=netdev_soak ktest_watchdog=300" KTEST ALONE TIMEOUT 900
    REJECT "to become free")
endif()
# The device control interface from tests/user/ethtool_cmds.c against devices of the test's own,
# and identifies: every second's steps, and one that outlasts its device's unregistration.
varno_qemu_test(NAME ktest.net.ethtool APPEND "ktest=ethtool" KTEST)
# Receive offload with a protocol of the test's own on a polling context.
varno_qemu_test(NAME ktest.net.gro APPEND "ktest=gro" KTEST)
# A merged packet whose protocol cannot finish it: dropped, with a warning.
varno_qemu_test(NAME ktest.net.gro_warn APPEND "ktest=gro_warn" KTEST ALLOW warning)
# Segmentation and receive offload through the IPv4, IPv6 and TCP layers: large buffers cut
# for devices of several abilities, the segments merged back on a polling context, and the
# payload moves between buffers (split, shift, coalesce).
varno_qemu_test(NAME ktest.net.gso APPEND "ktest=gso" KTEST)
varno_qemu_test(NAME ktest.net.gso_smp4 SMP 4 APPEND "ktest=gso" KTEST)
# Socket filters: classic programs checked, converted and run, and attached to sockets.
varno_qemu_test(NAME ktest.net.sock_filter APPEND "ktest=sock_filter" KTEST)
# Receive steering at four processors: maps, the flow-table move rule, filter expiry,
# and the queue and sysctl files through tests/user/rps_sysfs.c.
varno_qemu_test(NAME ktest.net.rps_smp4 SMP 4 APPEND "ktest=rps" KTEST)
# Traffic control: disciplines, classes, filters and actions through routing
# netlink, with kinds of the test's own, and tests/user/tc_qdisc.c.
varno_qemu_test(NAME ktest.net.tc APPEND "ktest=tc" KTEST)
varno_qemu_test(NAME ktest.net.tc_smp4 SMP 4 APPEND "ktest=tc" KTEST)
# Netpoll: configuration strings, the frames it builds, a busy driver.
varno_qemu_test(NAME ktest.net.netpoll APPEND "ktest=netpoll" KTEST)
varno_qemu_test(NAME ktest.net.netpoll_smp4 SMP 4 APPEND "ktest=netpoll" KTEST)
# Stacked devices: links, their sysfs links and IFLA_MASTER, VLAN reception and ids, device messages.
varno_qemu_test(NAME ktest.net.netdev_stack APPEND "ktest=netdev_stack" KTEST)
varno_qemu_test(NAME ktest.net.netdev_stack_smp4 SMP 4 APPEND "ktest=netdev_stack" KTEST)
# The transmit watchdog on a stalled queue: its one-time warning is the expected outcome.
varno_qemu_test(NAME ktest.net.netdev_watchdog APPEND "ktest=netdev_watchdog" KTEST ALLOW warning
  EXPECT "NETDEV WATCHDOG: stkw0 \\(\\): transmit queue 0 timed out")
# Data-centre bridging: the application table, the reports and a program's requests on a test device.
varno_qemu_test(NAME ktest.net.dcbnl APPEND "ktest=dcbnl" KTEST)
# Link types besides Ethernet: FDDI, HIPPI and Fibre Channel devices, their headers built and classified.
varno_qemu_test(NAME ktest.net.link_types APPEND "ktest=link_types" KTEST)
# Link requests for virtual functions, port profiles and programs against a recording driver;
# link messages with a kind's counters, a master kind's slave block and the lower link's namespace.
varno_qemu_test(NAME ktest.net.rtnl_vf APPEND "ktest=rtnl_vf" KTEST)
