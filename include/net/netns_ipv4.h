/* The IPv4 state every network namespace carries. */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/seqlock.h>
#include <varno/uidgid.h>
#include <net/snmp.h>
#include <net/netns_frags.h>

struct ipv4_devconf;
struct fib_table;
struct hlist_head;
struct ctl_table_header;
struct fib_rules_ops;

/* The ephemeral port range, read under its sequence lock. */
struct local_ports {
	seqlock_t lock;
	int range[2];
	bool warned; /* the odd-parity message was given */
};

struct netns_ipv4 {
	struct ipv4_devconf *devconf_all;
	struct ipv4_devconf *devconf_dflt;
	/* Routing tables by id & 255 (RCU readers, writers under the rtnl lock). */
	struct hlist_head *fib_table_hash;
	struct fib_table *fib_main;
	struct fib_table *fib_default;
	/* The policy rules; while only the default ones were ever there, lookups skip them. */
	struct fib_rules_ops *rules_ops;
	bool fib_has_custom_rules;
	int fib_num_tclassid_users;
	/* The kernel socket answering FIB lookups from user space (NETLINK_FIB_LOOKUP). */
	struct sock *fibnl;
	/* Multipath choice skips next hops whose gateway's neighbour entry is known to fail. */
	int sysctl_fib_multipath_use_neigh;
	/* Generation counters that make cached routes stale. */
	atomic_t dev_addr_genid;
	atomic_t rt_genid;
	atomic_t fnhe_genid;
	struct ctl_table_header *ipv4_hdr;
	struct ctl_table_header *forw_hdr;	/* net.ipv4.ip_forward */
	struct ctl_table_header *route_hdr;	/* net.ipv4.route.flush */
	/* Ephemeral port range and who may open ping sockets. */
	struct local_ports ip_local_ports;
	seqlock_t ping_group_range_lock;
	kgid_t ping_group_range[2];
	int sysctl_ip_default_ttl;
	/* Binding to addresses that are not (yet) local; new sockets not discovering path MTUs. */
	int sysctl_ip_nonlocal_bind;
	/* A connecting socket whose source address went away takes another (2: and says so). */
	int sysctl_ip_dynaddr;
	int sysctl_ip_no_pmtu_disc;
	/* Forwarded packets are cut to the learned path MTU, not only the next link's. */
	int sysctl_ip_fwd_use_pmtu;
	/* Replies sent for packets of no socket (ICMP) carry the mark of the packet they answer. */
	int sysctl_fwmark_reflect;
	/* Ports never chosen automatically, one bit per port (65536 bits). */
	unsigned long *sysctl_local_reserved_ports;
	int sysctl_ip_early_demux; /* find the socket of a received packet before routing it */
	unsigned int sysctl_tcp_notsent_lowat; /* unsent bytes a TCP socket may hold and be writable */
	int sysctl_icmp_echo_ignore_all;
	int sysctl_icmp_echo_ignore_broadcasts;
	/* The cookie of echo requests that carry a system-request key; 0 for none. */
	int sysctl_icmp_echo_sysrq;
	int sysctl_icmp_ignore_bogus_error_responses;
	int sysctl_icmp_errors_use_inbound_ifaddr;
	/* Cost in ticks of one rate-limited ICMP message to a host, and the types limited (bit n: type n). */
	int sysctl_icmp_ratelimit;
	int sysctl_icmp_ratemask;
	/* The remote hosts this namespace keeps state for (ICMP buckets, fragment counters). */
	struct inet_peer_base *peers;
	/* Multicast membership limits and the IGMP robustness variable. */
	int sysctl_igmp_max_memberships;
	int sysctl_igmp_max_msf;
	int sysctl_igmp_qrv;
	int sysctl_igmp_llm_reports;
	struct ctl_table_header *igmp_hdr;
	/* The kernel's own socket holding the groups of addresses flagged for auto-join. */
	struct sock *mc_autojoin_sk;
	/* TCP's per-processor sockets that send resets and ACKs belonging to no connection. */
	struct sock **tcp_sk;
	/* The ICMP control sockets, one per processor: every reply and error leaves through one. */
	struct sock **icmp_sk;
	/* Multicast routing tables (RCU readers, changed under the rtnl lock). */
	struct list_head mr_tables;
	struct fib_rules_ops *mr_rules_ops;
	/* SYN cookies: 0 never, 1 when the request queue overflows, 2 always. */
	int sysctl_tcp_syncookies;
	/* ECN: 0 never, 1 asked for and accepted, 2 accepted when the peer asks. */
	int sysctl_tcp_ecn;
	/* A retransmitted SYN no longer asks for ECN (its loss may be a path that drops ECN SYNs). */
	int sysctl_tcp_ecn_fallback;
	/* Retransmissions (and window probes) of an established connection before it is given up. */
	int sysctl_tcp_retries2;
	/*
	 * Path-MTU probing: 0 off, 1 on after a black hole is suspected, 2 always;
	 * the MSS a search starts from, the search width (bytes) that ends it,
	 * and the seconds after which a finished search starts again.
	 */
	int sysctl_tcp_mtu_probing;
	int sysctl_tcp_base_mss;
	int sysctl_tcp_probe_threshold;
	int sysctl_tcp_probe_interval;
	/* Keepalive: idle ticks before the first probe, probes before giving up, ticks between probes. */
	int sysctl_tcp_keepalive_time;
	int sysctl_tcp_keepalive_probes;
	int sysctl_tcp_keepalive_intvl;
	/* Retransmissions of a SYN and of a SYN-ACK before the attempt is given up. */
	int sysctl_tcp_syn_retries;
	int sysctl_tcp_synack_retries;
	/* The reordering a new connection assumes (segments). */
	int sysctl_tcp_reordering;
	/* Retransmissions after which the route is doubted; those an orphan may make (0: eight when alive). */
	int sysctl_tcp_retries1;
	int sysctl_tcp_orphan_retries;
	/* Ticks an orphan waits in FIN-WAIT-2 for the peer's FIN. */
	int sysctl_tcp_fin_timeout;
	/* Accepted connections take the SYN's mark when the listener has none. */
	int sysctl_tcp_fwmark_accept;
	/* Listeners bound to no device also accept through layer-3 master devices. */
	int sysctl_tcp_l3mdev_accept;
	/* Reassembly and the counters of /proc/net/snmp and /proc/net/netstat. */
	struct netns_frags frags;
	struct ctl_table_header *frags_hdr;
	struct ipstats_mib ip_statistics;
	struct varno_mib net_statistics;
	struct tcp_mib tcp_statistics;
	struct udp_mib udp_statistics;
	struct udp_mib udplite_statistics;
	struct icmp_mib icmp_statistics;
	struct icmpmsg_mib icmpmsg_statistics;
};
