# IPv4: the routing table's longest-prefix lookups, request errors and a
# random mix against a plain search; the loopback device's address and
# routes; output routing; the user program inet_sock (UDP, ping and raw
# ICMP over 127.0.0.1 with timestamps, address and route messages, malformed
# requests); the user program udplite_sock (coverage options, coverage on
# the wire and at receivers, hand-made datagrams, port unreachable,
# /proc/net/udplite); a UDP socket destroyed through socket diagnostics; the
# port-sharing groups (growth, spreading by hash, joining, leaving, the limit);
# the protocol, offload and socket-type registries (refusals and their
# messages, entry order); datagram connects (refusals, broadcast, the source
# from the route, cached routes renewed on the lock's release); IGMP over a
# link pair (a robustness setting above a byte, a leave by an address gone,
# a query partly in a page, the group hash freed with its interface, queries
# racing the last leave).
varno_qemu_test(NAME ktest.net.inet APPEND "ktest=inet" KTEST)
# The IPv4 packet path: user and received options, malformed packets through
# the receive path, fragmentation, reassembly (layer-3 masters apart) and its memory limit and
# time-out (a fragment-list member a tap holds a clone of is copied, not
# written over), and ARP between two namespaces over a link pair of the test's own.
varno_qemu_test(NAME ktest.net.ipv4_paths APPEND "ktest=ipv4_paths" KTEST)
# IPv6: the loopback device's ::1 and its routes, address refusals and
# source selection, a table of malformed packets through the receive path,
# the extension-header walk, neighbour messages, neighbour discovery between
# two namespaces, duplicate address detection (tentative then usable, a
# duplicate found by either side), router advertisements making an address
# and a default route and a table of malformed ones that make nothing,
# temporary addresses beside the public one (preferred as sources, renewed
# before they deprecate), lifetimes ending (deprecated, then removed; not
# when refreshed after the check read its clock), the link-local lookup past
# site-local and IPv4-compatible addresses, a conflict reported during an
# address's removal, an advertisement's timers (marked as the device's, the
# stale time bounded), a router advertised as a host losing its routes,
# stable-privacy identifiers (known answers, the stable_secret file, an
# advertised prefix), disable_ipv6 removing and refusing addresses,
# forwarding changes told to the settings group and settings queries, echo
# sockets, /proc/net/snmp6, the error queue (ICMPv6 and local records,
# path-MTU notices), raw sends with user-built headers, and the user program
# inet6_sock (UDP, IPv4-mapped peers named in IPv6, IPv4 and unspecified
# forms and corked to, and raw ICMPv6 over ::1, the address dump, the
# address ioctls).
varno_qemu_test(NAME ktest.net.ipv6 APPEND "ktest=ipv6" KTEST)
# IPv6 fragments: cutting packets for their path (copied, or a fragment
# list sent as it is, unless a member is a tap's clone; the refusals), a table of fragment sequences received
# over the loopback (delivered whole, or dropped and counted, with
# parameter problems where malformed), queue matching, queues timing out or
# refused for memory, and a 60,000-byte datagram between two namespaces
# over a link pair at 1,500 and 1,280 bytes.
varno_qemu_test(NAME ktest.net.ipv6_frag APPEND "ktest=ipv6_frag" KTEST)
# IPv6 group membership and listener discovery between two namespaces over a
# link pair: the membership options and their refusals, /proc/net/igmp6 and
# mcfilter6, version 2 reports of joins and leaves captured on the wire,
# version 1 reports and done messages, queries answered and a table of
# refused ones, the query fields, datagrams to a group for every joined
# socket (seventy on one port), source filters for the device and each
# socket, the snooping check of frames (well-formed, malformed, not listener
# discovery, padded), source changes by interface 0 on a membership off the
# group's route, a robustness setting above a byte, records split or cut at
# a 1280-byte MTU, and the user program mcast6_sock (joins, /proc/net/igmp6
# and mcfilter6, a filter read back and the settings, from user space).
varno_qemu_test(NAME ktest.net.ipv6_mcast APPEND "ktest=ipv6_mcast" KTEST)
# IPsec: the policy and association databases, a transport-mode ESP pair
# between two namespaces over a link pair of the test's own (encrypted on
# the wire, replay refused, clear text refused), blocking and missing
# associations on output, a table of malformed ESP packets, AH with tampered
# fields, malformed IPComp packets, the receive handler registries, and the
# program xfrm_nl (ESP in transport and tunnel mode and AH over
# IPv6, AH and IPComp over IPv4, configured over netlink, with a table of
# refused requests), and too-big packets reported to their sender's error
# queue.
varno_qemu_test(NAME ktest.net.xfrm APPEND "ktest=xfrm" KTEST)
# IPv4 forwarding through a router namespace between two link pairs: the
# ip_forward switch, TTL and checksum on the way, priority from the TOS,
# time-exceeded and fragmentation-needed answers, fragmenting on, and the
# MTU forwarded packets are held to (the link's, or the route's when locked
# or with net.ipv4.ip_forward_use_pmtu), and host unreachable for a next hop
# that never answers ARP; router-alert packets taken by the raw sockets that
# asked for them, offload packets held to the MTU segment by segment, source
# routes followed or refused, and frames judged by TTL and link-level class.
varno_qemu_test(NAME ktest.net.ipv4_forward APPEND "ktest=ipv4_forward" KTEST)
# IPv4 multicast routing through a router namespace with a routing daemon of
# the test's own (a raw IGMP socket): its requests and refusals, forwarding
# by TTL threshold with one TTL less, counters, wrong-interface and
# no-entry reports, resolving kept packets and their expiry, the /proc
# files, the route dump and route messages of the entries, PIM registers,
# the router's own packets, and what the daemon's exit leaves (also when
# it leaves by switching the router-alert option off), and the devices'
# mc_forwarding counts.
varno_qemu_test(NAME ktest.net.ipmr APPEND "ktest=ipmr" KTEST)
# /proc/net/sockstat6: a table of IPv6 sockets each counted once on its
# protocol's line while in the tables (IPv4 and unbound ones not), and the
# counts back where they were once all close; TCP, UDP and UDP-Lite sockets
# connected to IPv4-mapped peers converted to IPv4 (IPV6_ADDRFORM), with a table of
# sockets that cannot be; two first sends of one unbound socket binding it
# to one port, counted once.
varno_qemu_test(NAME ktest.net.ipv6_sockstat APPEND "ktest=ipv6_sockstat" KTEST)
# Corked UDP over IPv6 between two namespaces over a link pair: writes with
# MSG_MORE or under UDP_CORK leave as one datagram, nothing before the last;
# a corked sum beyond one datagram is refused and what was held dropped; a
# corked datagram beyond the MTU leaves in fragments as it was queued, with
# and without scatter-gather; one-call UDP, raw and echo sends beyond the MTU
# leave in fragments with correct checksums; no datagram beyond 65535 bytes
# of payload in any path-MTU mode over a loopback with a higher MTU.
varno_qemu_test(NAME ktest.net.udp6_cork APPEND "ktest=udp6_cork" KTEST)
# UDP over IPv6 below the sockets: a table of received datagrams through the
# checksum and coverage set-up (UDP and UDP-Lite, right and wrong sums,
# coverages too short and past the end), the checksum field of a tunnel
# sender in its four cases, a 4000-byte datagram cut into fragments in
# software, and an encapsulation socket's receive and destroy hooks.
varno_qemu_test(NAME ktest.net.udp6_offload APPEND "ktest=udp6_offload" KTEST)
# Corked UDP over IPv4 between two namespaces over a link pair: MSG_MORE and
# UDP_CORK pieces leave as one datagram, nothing before the last; a corked
# datagram beyond the MTU leaves as the fragments it was built as; pages join
# it by reference (or copied without scatter-gather); a corked sum beyond one
# datagram is refused; closing while corked leaks nothing; no datagram beyond
# 65535 bytes over the loopback in any path-MTU mode.
varno_qemu_test(NAME ktest.net.udp_cork APPEND "ktest=udp_cork" KTEST)
# Early demultiplexing before the route lookup: a table of TCP segments and UDP
# datagrams given to the early handlers (the socket attached, with the TCP
# connection's cached route from the same interface, or nothing), and
# traffic alike with net.ipv4.ip_early_demux on and off.
varno_qemu_test(NAME ktest.net.inet_demux APPEND "ktest=inet_demux" KTEST)
# IPv6 anycast addresses between two namespaces over a link pair: joins from
# sockets counted on one device entry, /proc/net/anycast6, a table of refused
# joins, leaving and closing, and a datagram to the address resolved by a
# solicitation answered without the override flag.
varno_qemu_test(NAME ktest.net.ipv6_anycast APPEND "ktest=ipv6_anycast" KTEST)
# IPv6 multicast routing through a router namespace with a routing daemon of
# the test's own (a raw ICMPv6 socket): its requests and refusals, the
# mc_forwarding counts and their settings notices (a device's count stays
# at 0 when its IPv6 record is remade under a mif), forwarding
# by hop-limit threshold with one hop less, counters, wrong-interface and
# no-entry upcalls, kept packets sent on once the entry comes, the limit of
# unresolved flows and their expiry, the /proc files, what the daemon's exit
# leaves, the family-129 route dump (resolved, unresolved, a second table),
# PIM registers unwrapped onto the register device (a table of
# malformed ones dropped) and whole packets for the register mif, and the
# user program ip6mr_daemon (a daemon in user space).
varno_qemu_test(NAME ktest.net.ipv6_mr APPEND "ktest=ipv6_mr" KTEST)
# IPv6 forwarding through a router namespace between two link pairs: the
# namespace's own forwarding switch, one hop less on the way, time-exceeded,
# packet-too-big and source-scope answers and their counters, proxied
# neighbour discovery, the router-alert chain of raw sockets and redirects
# with their rate limits.
varno_qemu_test(NAME ktest.net.ipv6_forward APPEND "ktest=ipv6_forward" KTEST)
# IPv6 routing tables: the longest prefix over a table of routes (also as
# routes go), the serial after its largest value, "ip -6 route" requests
# over rtnetlink (exclusive adds, metrics, replace, delete, refusals) and
# "ip -6 route get", equal-cost gateways as siblings, a Packet Too Big
# lowering the path MTU of one destination only, redirects (accepted from
# the destination's router only) moving a destination to another next hop,
# rules choosing a table by source (throw and prohibit too), a layer-3
# master rule taking the master's table for a slave's flow, and the default
# route and route information of an advertisement expiring with it; request
# metrics (congestion control by name) and ioctl lifetimes, prefix-only
# dumps, a dump of several replies going on in its own table when a new
# table pushes it down its bucket, the counters of packets without a route,
# and a per-CPU copy's users taking its origin's new metrics at once.
varno_qemu_test(NAME ktest.net.ipv6_route APPEND "ktest=ipv6_route" KTEST)
# Multicast sent through a device: the sender's own members get a looped
# copy unless loop-back is off; TTL 0 stays on this host. A UDP, raw or ping
# send with MSG_CONFIRM confirms the peer's neighbour entry (a zero-length
# probe only that). A gratuitous ARP request takes over a known entry
# within its lock time only with arp_accept on.
varno_qemu_test(NAME ktest.net.ipv4_mc_output APPEND "ktest=ipv4_mc_output" KTEST)
# Inet peer storage: lookup, release and revival, a thousand records in a
# balanced ordered tree, collection of idle records when the base is full,
# the token bucket's burst and refill; time to live and bucket cap kept
# to scale under the longest settings.
varno_qemu_test(NAME ktest.net.inetpeer APPEND "ktest=inetpeer" KTEST)
# IPv4 policy rules over routing netlink: the default rules and where new
# ones sort, the table a walk ends in (by source, past a table without a
# match, goto rules resolved and unresolved, an inverted mark rule, a
# suppressed default route, a rule's realm, prohibit), a table made for a
# rule without one, a table of refused requests, and rules following
# interface names through renames; the routes of addresses: two primaries
# sharing a local address, and routes following a device into and out of a
# layer-3 master's domain; routes without a device released with their
# namespace.
varno_qemu_test(NAME ktest.net.fib_rules APPEND "ktest=fib_rules" KTEST)
# IPv4 route metrics over routing netlink: what routes made from a route
# carry and fall back to, capped values, the metrics in route messages and
# route queries, a locked MTU against path-MTU reports, record sharing by
# metrics and a table of refused metrics.
varno_qemu_test(NAME ktest.net.route_metrics APPEND "ktest=route_metrics" KTEST)
# Routes cached on next hops and exceptions until stale (route/flush resets
# the exceptions), the shared input route, martians logged.
varno_qemu_test(NAME ktest.net.route_cache APPEND "ktest=route_cache" KTEST)
# The route-entry collector: handed-over entries freed after their last
# holder, its back-off, and devices going down or away with entries held.
varno_qemu_test(NAME ktest.net.dst_gc APPEND "ktest=dst_gc" KTEST)
# IPv4 routes with several next hops over two links of the test's own:
# flows spread by weight and keep their path, next hops in route messages
# and after device events, failed neighbours avoided, forwarded packets and
# the ICMP errors about them on one path, deletion by next hops, shared
# records, default routes chosen by their gateways' neighbours, a table
# of refused requests; single next hops checked when made (on-link gateways
# that are not another host's, gateways found in the route's own table or
# by a rule for this host's own flows, link-down without carrier, devices
# without IPv4 settings); and source validation (strict and loose reverse
# paths over either link, IPsec, a next hop's realm).
varno_qemu_test(NAME ktest.net.fib_multipath APPEND "ktest=fib_multipath" KTEST)
# The IP tunnel core and route encapsulations: the type registry, routes
# with IPv4 and IPv6 tunnel parameters (dumped whole, shared only when
# equal, taken by their routes) and refused ones, tunnel header removal,
# offload marks, the encapsulating transmit with its counters, reply
# metadata.
varno_qemu_test(NAME ktest.net.ip_tunnel APPEND "ktest=ip_tunnel" KTEST)
# IPv4's netfilter glue: rewritten local packets routed again (sources kept
# or left to routing, refusals, headroom), transport checksums at the hooks
# and partial verification, queued packets routed again when changed.
varno_qemu_test(NAME ktest.net.ipv4_netfilter APPEND "ktest=ipv4_netfilter" KTEST)
# "ipv6.disable=1": the family says once that it stays off, and the boot goes
# on without it to the missing init.
varno_qemu_test(NAME boot.ipv6_disabled APPEND "ipv6.disable=1" ALLOW panic
  EXPECT "^\\[[ 0-9.]+\\] IPv6: Loaded, but administratively disabled, reboot required to enable$"
         "Kernel panic - not syncing: No working init found.")
# IPv6 source selection and address labels: the built-in label table, a
# table of label changes over routing netlink with their refusals (a second
# namespace sharing the list keeps its own entries), and a table of
# destinations over one device's addresses, each decided by another rule.
varno_qemu_test(NAME ktest.net.ipv6_addrsel APPEND "ktest=ipv6_addrsel" KTEST)
# Neighbour discovery options: a table of option lists parsed into their
# slots or refused whole (a stray byte, a zero length, an option past the
# end; duplicates and unknown types), walks over options of one type, the
# size check of link-layer address options and the layout senders append;
# an entry's solicitations by its probe count (unicast, user space's, multicast).
varno_qemu_test(NAME ktest.net.ndisc_opts APPEND "ktest=ndisc_opts" KTEST)
# Mobile IPv6: the route-optimisation associations its two transform types
# accept, the headers they insert and the addresses they swap on output, a
# table of header chains and each type's insertion point, the care-of
# address checked on input, one report per packet missing its home address
# option, and a table of mobility headers to a raw socket (delivered, or
# answered with one parameter problem).
varno_qemu_test(NAME ktest.net.mip6 APPEND "ktest=mip6" KTEST)
# IPv6's netfilter glue: the family's records, locally sent packets routed
# again after a hook rewrote them (no route, headroom for the new device),
# strict and loose routes for the core, a table of transport checksums at
# the hooks and partial verification, and queued packets routed again only
# when their routing key changed.
varno_qemu_test(NAME ktest.net.ipv6_netfilter APPEND "ktest=ipv6_netfilter" KTEST)
# IPv6 datagram sockets: connected UDP sockets routed again when the tree
# changes under their cached route (on the next send or when their lock is
# released, through another device or to an unreachable route), a table of
# connects and refusals, the rows of /proc/net/icmp6 for echo sockets, the
# per-device configuration directory coming and going with its device, and
# the /proc/net/ipv6_route and rt6_stats listings; UDP datagrams with a
# reserved flow label's extension headers merged with the sender's own; UDP
# and raw sends with MSG_CONFIRM confirming the peer's neighbour entry (a
# zero-length probe only that); raw sockets dropping packets with wrong
# checksums, the protocol in a destination's port field, ICMPv6 shorter than
# its header, and refused binds leaving no bound device; sticky packet
# information (its refusals, and a UDP datagram to a link-local address
# leaving through its interface).
varno_qemu_test(NAME ktest.net.ipv6_dgram APPEND "ktest=ipv6_dgram" KTEST)
# The IPv6 family's start-up runner undoing exactly the steps done when one
# fails (a table of the test's own steps), and the exits of the UDP offload
# and /proc/net/udplite6 undoing their start.
varno_qemu_test(NAME ktest.net.ipv6_start APPEND "ktest=ipv6_start" KTEST)
# A device's IPv6 settings through /proc/sys/net/ipv6/conf: a table of rows
# written and read back (bounds, units, the record's value), and
# keep_addr_on_down ("all" first) keeping a global address through a down
# and up of the loopback device, and the rows acting on devices leaving
# their stored value alone while a write waits for a busy rtnl lock.
varno_qemu_test(NAME ktest.net.ipv6_conf APPEND "ktest=ipv6_conf" KTEST)
# Replies without a full socket between two namespaces over a link pair: a
# control socket that receive never finds, a reply taken by the sender's
# socket with its checksum completed, and one without a route not sent.
varno_qemu_test(NAME ktest.net.ip_reply APPEND "ktest=ip_reply" KTEST)
# The FIB's /proc/net files: "fib_trie" drawing a table's trie under the
# table headings, "fib_triestat" with size statistics (an empty table's
# too) and the lookup counters moving by the lookups made; trie nodes
# doubled as routes come and halved as they go; a node's suffix length
# following its routes out, so that lookups stop backtracking through it;
# the FIB lookup protocol with a table of lookups and malformed requests; a
# route dump resumed inside a leaf too big for one buffer, and one asking
# for cached routes.
varno_qemu_test(NAME ktest.net.fib_proc APPEND "ktest=fib_proc" KTEST)
# IPv4 address lifetimes: deprecated past the preferred lifetime, deleted
# with the local route past the valid one, permanent and replaced ones kept,
# and lifetimes set while the work waits for the rtnl lock not expired at
# once. The address list: a deleted primary's secondaries deleted or promoted
# with the list whole, auto-joined groups left when their address is refused
# or expires, the group hash freed with the interface, no receive offload on
# a forwarding one, and a dump resumed over several reads, marked when
# interrupted, reporting lifetimes set after it read the time whole.
varno_qemu_test(NAME ktest.net.ipv4_lifetime APPEND "ktest=ipv4_lifetime" KTEST)
# UDP's page pool: queued datagrams draw pages and give them back when read
# or closed (a read one under the socket's lock, as queueing charges it),
# a table of pool limits delivering or dropping, the udp_mem,
# udp_rmem_min and udp_wmem_min rows, /proc/net/sockstat, and the backlog
# an owner holding the socket leaves kept within the receive buffer.
varno_qemu_test(NAME ktest.net.udp_mem APPEND "ktest=udp_mem" KTEST)
# Local errors on the IPv4 error queue: UDP datagrams and raw packets too big
# for their path refused with EMSGSIZE and, with the receive-errors option,
# an extended error of local origin naming destination, port and room; read
# with MSG_ERRQUEUE, an offender of no family, then EAGAIN on the empty queue.
varno_qemu_test(NAME ktest.net.ipv4_errqueue APPEND "ktest=ipv4_errqueue" KTEST)
# Per-namespace IPv4 settings: ip_nonlocal_bind, ip_no_pmtu_disc,
# ip_local_reserved_ports against automatic port choice (UDP and TCP bind,
# TCP connect), fwmark_reflect on
# ICMP replies, each for its namespace alone; a table of writes against the
# settings' bounds (times beyond what ticks hold refused, ping group ranges).
varno_qemu_test(NAME ktest.net.ipv4_sysctl APPEND "ktest=ipv4_sysctl" KTEST)
# ICMP receive by type: a table of messages (answered requests, errors
# quoting a datagram, short and malformed ones, unknown and ignored types)
# with the counters each moves; fragmentation-needed messages as
# net.ipv4.ip_no_pmtu_disc weighs them, and with a silly MTU (never raising a small
# device's path); the system-wide bucket at a rate past 32 bits a second.
varno_qemu_test(NAME ktest.net.icmp_rcv APPEND "ktest=icmp_rcv" KTEST)
# UDP options and tunnel helpers: UDP_NO_CHECK6_TX/_RX, the teardown hook
# of encapsulation sockets, the outer UDP checksum of tunnel packets, and
# the software sum of a datagram with chained buffers left to the device.
varno_qemu_test(NAME ktest.net.udp_opts APPEND "ktest=udp_opts" KTEST)
# The UDP table's two kinds of buckets: clashing binds on quiet and crowded ports, lookups, rehashing.
varno_qemu_test(NAME ktest.net.udp_hash APPEND "ktest=udp_hash" KTEST)
varno_qemu_test(NAME ktest.net.udp_hash_entries APPEND "uhash_entries=1000 ktest=udp_hash" KTEST)
# Ping sockets: echo round trips of several sizes with the system's identifier and checksum.
varno_qemu_test(NAME ktest.net.ping4 APPEND "ktest=ping4" KTEST)
# Raw IPv4 sends: the checks before a datagram is built, MSG_MORE pieces leaving as one, and a
# header of the user's own sent to the send's destination as next hop whatever the header names.
varno_qemu_test(NAME ktest.net.raw4 APPEND "ktest=raw4" KTEST)
