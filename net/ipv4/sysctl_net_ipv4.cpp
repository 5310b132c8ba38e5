/*
 * The TCP settings under /proc/sys/net/ipv4. They are system-wide: every
 * namespace sees and changes the same values, and only the initial
 * namespace registers them.
 */
#include <varno/tcp.h>
#include <varno/sysctl.h>
#include <varno/init.h>
#include <varno/printk.h>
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
constinit int sysctl_tcp_syncookies = 1;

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
	TCP_INT_ROW("tcp_syncookies", sysctl_tcp_syncookies, proc_dointvec_minmax, &zero, &two),
	{},
};

} // namespace

static int __init sysctl_ipv4_tcp_init(void)
{
	if (!register_net_sysctl(&init_net, "net/ipv4", ipv4_tcp_table))
		pr_err("TCP: cannot register the settings\n");
	return 0;
}
fs_initcall(sysctl_ipv4_tcp_init);
