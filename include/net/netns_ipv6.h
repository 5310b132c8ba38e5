/* The IPv6 state every network namespace carries. */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/rwlock.h>
#include <varno/timer.h>
#include <net/snmp.h>
#include <net/netns_frags.h>
#include <net/dst_ops.h>

struct ipv6_devconf;
struct sock;
struct ctl_table_header;
struct inet_peer_base;
struct rt6_info;
struct rt6_statistics;
struct fib6_table;
struct fib_rules_ops;

/* ICMPv6 counters of /proc/net/snmp6 (the per-type ones are in icmpv6msg_mib). */
enum {
	ICMP6_MIB_NUM = 0,
	ICMP6_MIB_INMSGS,	/* Icmp6InMsgs */
	ICMP6_MIB_INERRORS,	/* Icmp6InErrors */
	ICMP6_MIB_OUTMSGS,	/* Icmp6OutMsgs */
	ICMP6_MIB_OUTERRORS,	/* Icmp6OutErrors */
	ICMP6_MIB_CSUMERRORS,	/* Icmp6InCsumErrors */
	__ICMP6_MIB_MAX
};

struct icmpv6_mib {
	atomic_long_t mibs[__ICMP6_MIB_MAX];
};

struct icmpv6msg_mib {
	atomic_long_t mibs[512];
};

struct proc_dir_entry;

struct netns_ipv6 {
	/* /proc/net/dev_snmp6, a file of counters per device. */
	struct proc_dir_entry *proc_net_devsnmp6;
	struct ipv6_devconf *devconf_all;
	struct ipv6_devconf *devconf_dflt;
	/* Their files, net/ipv6/conf/all and net/ipv6/conf/default. */
	struct ctl_table_header *conf_all_hdr;
	struct ctl_table_header *conf_dflt_hdr;
	/* Routing: the special routes, the tables (hashed by identifier) and their upkeep. */
	struct rt6_info *ip6_null_entry;
	struct rt6_info *ip6_prohibit_entry;
	struct rt6_info *ip6_blk_hole_entry;
	struct rt6_statistics *rt6_stats;
	struct timer_list ip6_fib_timer;
	struct hlist_head *fib_table_hash;
	struct fib6_table *fib6_main_tbl;
	struct fib6_table *fib6_local_tbl;
	struct list_head fib6_walkers;
	/* The namespace's copy of the route-entry operations, with its own entry count. */
	struct dst_ops ip6_dst_ops;
	rwlock_t fib6_walker_lock;
	spinlock_t fib6_gc_lock;
	unsigned long ip6_rt_last_gc;
	int ip6_rt_gc_expire;
	struct fib_rules_ops *fib6_rules_ops;
	atomic_t fib6_sernum;
	/* net.ipv6.route settings (ticks). */
	int ip6_rt_gc_interval;
	int ip6_rt_gc_timeout;
	int ip6_rt_mtu_expires;
	int ip6_rt_gc_min_interval;
	int ip6_rt_gc_elasticity;
	int ip6_rt_max_size;
	int ip6_rt_min_advmss;
	int flush_delay;
	struct ctl_table_header *route_hdr;
	/* Bumped whenever an address comes or goes, so that cached routes are checked again. */
	atomic_t dev_addr_genid;
	int icmpv6_time; /* ticks between two errors to one peer ("ratelimit", in ms) */
	struct ctl_table_header *icmp_hdr;
	/* net/ipv6: new sockets IPv6-only, binding to addresses the host does not have. */
	int sysctl_bindv6only;
	int sysctl_ip_nonlocal_bind;
	/* Flow labels: refuse reflecting the peer's; keep the top half of the space for stateless labels. */
	int sysctl_flowlabel_consistency;
	int sysctl_flowlabel_state_ranges;
	/* Automatic flow labels: 0 never, 1 unless the socket says no, 2 only when it asks, 3 always. */
	int sysctl_auto_flowlabels;
	/* Stable-privacy identifiers: regenerations after DAD conflicts, and the wait before each (ticks). */
	int sysctl_idgen_retries;
	int sysctl_idgen_delay;
	struct ctl_table_header *ipv6_hdr;
	/* The socket TCP's replies without a connection are sent from. */
	struct sock *tcp_sk;
	/* The control socket neighbour discovery's messages are charged to. */
	struct sock *ndisc_sk;
	/* One ICMPv6 control socket per possible processor, which the messages this host sends are charged to. */
	struct sock **icmp_sk;
	/* Listener discovery messages leave from igmp_sk (hop limit 1); the system's own joins use the other. */
	struct sock *igmp_sk;
	struct sock *mc_autojoin_sk;
	/* Echo requests to an anycast address answered from it; replies carrying the request's mark. */
	int sysctl_anycast_src_echo_reply;
	int sysctl_fwmark_reflect;
	/*
	 * The namespace's counters, allocated with it and freed at its exit
	 * (ipv6_cleanup_mibs): one copy per processor of each block, except
	 * the per-type ICMPv6 counts, which all processors share.
	 */
	struct ipstats_mib *ip6_statistics;  /* per-CPU */
	struct icmpv6_mib *icmpv6_statistics; /* per-CPU */
	struct icmpv6msg_mib *icmpv6msg_statistics;
	struct udp_mib *udp_stats_in6;     /* per-CPU */
	struct udp_mib *udplite_stats_in6; /* per-CPU */
	/* Remote-host records: the rate limits of redirects, per source and per destination. */
	struct inet_peer_base *peers;
	/* Reassembly of fragments addressed to this namespace, and its "ip6frag_*" settings. */
	struct netns_frags frags;
	struct ctl_table_header *frags_hdr;
	/* Multicast routing: the tables (read under RCU, changed under RTNL) and the rules choosing one. */
	struct list_head mr6_tables;
	struct fib_rules_ops *mr6_rules_ops;
};
