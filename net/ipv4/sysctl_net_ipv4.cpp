/*
 * The TCP settings under /proc/sys/net/ipv4. They are system-wide: every
 * namespace sees and changes the same values, and only the initial
 * namespace registers them.
 */
#include <varno/tcp.h>
#include <varno/sysctl.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/net_namespace.h>

constinit int sysctl_tcp_timestamps = 1;
constinit int sysctl_tcp_window_scaling = 1;
constinit int sysctl_tcp_sack = 1;
constinit int sysctl_tcp_dsack = 1;
constinit int sysctl_tcp_fack = 1;
constinit int sysctl_tcp_rfc1337;
constinit int sysctl_tcp_tw_reuse;
constinit int sysctl_tcp_max_reordering = 300;
constinit int sysctl_tcp_invalid_ratelimit = HZ / 2;
constinit int sysctl_tcp_challenge_ack_limit = 1000;

namespace {

constinit int zero;
constinit int one = 1;
constinit int two = 2;

#define TCP_INT_ROW(name, var, handler, lo, hi)                                                                    \
	{                                                                                                          \
		.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .child = nullptr,          \
		.proc_handler = handler, .poll = nullptr, .extra1 = lo, .extra2 = hi,                             \
	}

constinit struct ctl_table ipv4_tcp_table[] = {
	TCP_INT_ROW("tcp_timestamps", sysctl_tcp_timestamps, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_window_scaling", sysctl_tcp_window_scaling, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_sack", sysctl_tcp_sack, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_dsack", sysctl_tcp_dsack, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_fack", sysctl_tcp_fack, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_rfc1337", sysctl_tcp_rfc1337, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_tw_reuse", sysctl_tcp_tw_reuse, proc_dointvec_minmax, &zero, &one),
	TCP_INT_ROW("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec_minmax, &one, nullptr),
	TCP_INT_ROW("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies, nullptr,
		    nullptr),
	TCP_INT_ROW("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec_minmax, &zero,
		    nullptr),
	{},
};

/* The rows each namespace has of its own. */
constinit struct ctl_table ipv4_tcp_net_table[] = {
	TCP_INT_ROW("tcp_syncookies", init_net.ipv4.sysctl_tcp_syncookies, proc_dointvec_minmax, &zero, &two),
	{},
};

int ipv4_tcp_sysctl_init_net(struct net *net)
{
	struct ctl_table *table = ipv4_tcp_net_table;

	if (!net_eq(net, &init_net)) {
		table = static_cast<struct ctl_table *>(kmemdup(table, sizeof(ipv4_tcp_net_table), GFP_KERNEL));
		if (!table)
			return -ENOMEM;
		table[0].data = &net->ipv4.sysctl_tcp_syncookies;
	}
	net->ipv4.tcp_hdr = register_net_sysctl(net, "net/ipv4", table);
	if (!net->ipv4.tcp_hdr) {
		if (table != ipv4_tcp_net_table)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void ipv4_tcp_sysctl_exit_net(struct net *net)
{
	struct ctl_table *table = net->ipv4.tcp_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.tcp_hdr);
	if (table != ipv4_tcp_net_table)
		kfree(table);
}

constinit struct pernet_operations ipv4_tcp_sysctl_ops = {
	.init = ipv4_tcp_sysctl_init_net,
	.exit = ipv4_tcp_sysctl_exit_net,
};

} // namespace

static int __init sysctl_ipv4_tcp_init(void)
{
	if (!register_net_sysctl(&init_net, "net/ipv4", ipv4_tcp_table) || register_pernet_subsys(&ipv4_tcp_sysctl_ops))
		pr_err("TCP: cannot register the settings\n");
	return 0;
}
fs_initcall(sysctl_ipv4_tcp_init);
