# Netlink: kernel sockets answering requests, broadcasts and listener bits,
# overruns of a full receiver, generic netlink family registration, command
# permission flags, namespace visibility and broadcasts to every namespace,
# a controller dump over several buffers, the kernel and process event
# connectors, and the user program netlink_sock
# (ports, groups, acknowledgements and error answers, dumps, /proc/net/netlink),
# the user program unix_sock (local sockets of every type and name kind), and
# the user program audit_nl (the audit protocol, rules and the records of a call),
# and the fuzzer netlink_fuzz (random messages to every netlink service, each
# answered as the acknowledgement rules say, nothing left behind).
# Socket diagnostics: requests and their error acks, the handler registry,
# cookies, the memory and filter attributes, and destruction events.
varno_qemu_test(NAME ktest.net.netlink APPEND "ktest=netlink" KTEST)
varno_qemu_test(NAME ktest.net.netlink_smp4 SMP 4 APPEND "ktest=netlink" KTEST)
# "genetlink_warn": a family registration that fails after its identity was
# generated (an unnamed group, which warns by design) leaves the record asking
# for a generated identity again.
varno_qemu_test(NAME ktest.net.genetlink_warn APPEND "ktest=genetlink_warn" KTEST ALLOW warning)
# Unix socket buffers: how large stream writes and datagrams are laid out
# in linear parts and page fragments, what the sender is charged, and the
# bytes read back out of them.
varno_qemu_test(NAME ktest.net.unix_buffers APPEND "ktest=unix_buffers" KTEST)
varno_qemu_test(NAME ktest.net.unix_buffers_smp4 SMP 4 APPEND "ktest=unix_buffers" KTEST)
varno_qemu_test(NAME ktest.net.sock_diag APPEND "ktest=sock_diag" KTEST)
# Wireless extensions: requests to a test handler table on a namespace's
# loopback device (descriptor rules, statistics, permission, commits) and
# the wireless events of link messages.
varno_qemu_test(NAME ktest.net.wext APPEND "ktest=wext" KTEST)
