/*
 * /proc/sys/net/core: the system-wide tunables of the core network code
 * (socket buffer sizes, receive backlog and budget, the network message
 * rate limit, busy polling), shown once in the initial namespace, and the
 * one entry each network namespace has of its own, somaxconn, the ceiling
 * of listen backlogs. A namespace owned by another user namespace keeps
 * the value but does not show the entry.
 */
#include <varno/net_namespace.h>
#include <varno/bpf.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/net_utils.h>
#include <varno/netdevice.h>
#include <varno/poll.h>
#include <varno/ratelimit.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>
#include <varno/mutex.h>
#include <varno/vmalloc.h>
#include <varno/rcupdate.h>
#include <varno/cpumask.h>
#include <varno/ethtool.h>
#include <varno/sprintf.h>
#include <varno/sch_generic.h>
#include <varno/uaccess.h>
#include <varno/topology.h>
#include "dev_internal.h"

namespace {

int zero;
/* The floors of the buffer sizes: twice these are what a socket may be given at least. */
constexpr int min_sndbuf = SOCK_MIN_SNDBUF;
constexpr int min_rcvbuf = SOCK_MIN_RCVBUF;
constexpr int max_skb_frags = MAX_SKB_FRAGS;
constexpr int one = 1;

/* Stored for whoever looks; nothing in the kernel reads it. */
int net_core_warnings;

/* The name of the default queueing discipline; a written name becomes the default, if such a discipline exists. */
int set_default_qdisc(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	char id[IFNAMSIZ];
	struct ctl_table tbl = {};

	tbl.data = id;
	tbl.maxlen = IFNAMSIZ;
	tbl.mode = table->mode;
	qdisc_get_default(id, IFNAMSIZ);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);

	if (write && ret == 0)
		ret = qdisc_set_default(id);
	return ret;
}

/* The receive-side-scaling key as 52 colon-separated hexadecimal bytes; read only. */
constexpr size_t NETDEV_RSS_KEY_LEN = 52;

int proc_do_rss_key(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	u8 key[NETDEV_RSS_KEY_LEN];
	char text[NETDEV_RSS_KEY_LEN * 3];
	struct ctl_table fake = {};

	netdev_rss_key_fill(key, sizeof(key));
	snprintf(text, sizeof(text), "%*phC", (int)sizeof(key), key);
	fake.data = text;
	fake.maxlen = sizeof(text);
	fake.mode = table->mode;
	return proc_dostring(&fake, write, buffer, lenp, ppos);
}

/*
 * The socket flow table: read under RCU by every receive, replaced whole
 * here. A size is rounded up to a power of two; 0 removes the table.
 */
DEFINE_MUTEX(sock_flow_mutex);
constexpr unsigned int RPS_SOCK_FLOW_MAX = 1U << 29;

int rps_sock_flow_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	unsigned int orig_size, size;
	struct ctl_table tmp = {
		.procname = nullptr,
		.data = &size,
		.maxlen = sizeof(size),
		.mode = table->mode,
		.proc_handler = nullptr,
	};

	mutex_lock(&sock_flow_mutex);
	struct rps_sock_flow_table *orig_sock_table =
		rcu_dereference_protected(rps_sock_flow_table, lockdep_is_held(&sock_flow_mutex));
	size = orig_size = orig_sock_table ? orig_sock_table->mask + 1 : 0;

	int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (write) {
		struct rps_sock_flow_table *sock_table = orig_sock_table;

		if (size) {
			if (size > RPS_SOCK_FLOW_MAX) {
				mutex_unlock(&sock_flow_mutex);
				return -EINVAL;
			}
			size = (unsigned int)rps_roundup_pow_of_two(size);
			if (size != orig_size) {
				sock_table = (struct rps_sock_flow_table *)vmalloc(RPS_SOCK_FLOW_TABLE_SIZE(size));
				if (!sock_table) {
					mutex_unlock(&sock_flow_mutex);
					return -ENOMEM;
				}
				rps_cpu_mask = (u32)rps_roundup_pow_of_two(nr_cpu_ids) - 1;
				sock_table->mask = size - 1;
			}
			for (unsigned int i = 0; i < size; i++)
				sock_table->ents[i] = RPS_NO_CPU;
		} else {
			sock_table = nullptr;
		}
		if (sock_table != orig_sock_table) {
			rcu_assign_pointer(rps_sock_flow_table, sock_table);
			if (sock_table)
				static_branch_inc(&rps_needed);
			if (orig_sock_table) {
				static_branch_dec(&rps_needed);
				synchronize_rcu();
				vfree(orig_sock_table);
			}
		}
	}
	mutex_unlock(&sock_flow_mutex);
	return ret;
}

/* The processors' flow limiters and the size of new ones. */
DEFINE_MUTEX(flow_limit_update_mutex);

int flow_limit_cpu_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct cpumask mask;
	int ret = 0;

	if (write) {
		ret = cpumask_parse_user(static_cast<const char __user *>(buffer), (int)*lenp, &mask);
		if (ret)
			return ret;
		mutex_lock(&flow_limit_update_mutex);
		unsigned int len = sizeof(struct sd_flow_limit) + (unsigned int)netdev_flow_limit_table_len;
		int i;
		for_each_possible_cpu(i) {
			struct sd_flow_limit **slot = softnet_flow_limit(i);
			struct sd_flow_limit *cur = rcu_dereference_protected(*slot, lockdep_is_held(&flow_limit_update_mutex));

			if (cur && !cpumask_test_cpu(i, &mask)) {
				RCU_INIT_POINTER(*slot, nullptr);
				synchronize_rcu();
				kfree(cur);
			} else if (!cur && cpumask_test_cpu(i, &mask)) {
				cur = static_cast<struct sd_flow_limit *>(kzalloc_node(len, GFP_KERNEL, cpu_to_node(i)));
				if (!cur) {
					ret = -ENOMEM;
					break;
				}
				cur->num_buckets = (unsigned int)netdev_flow_limit_table_len;
				rcu_assign_pointer(*slot, cur);
			}
		}
		mutex_unlock(&flow_limit_update_mutex);
		return ret;
	}
	if (*ppos || !*lenp) {
		*lenp = 0;
		return 0;
	}
	cpumask_clear(&mask);
	rcu_read_lock();
	int i;
	for_each_possible_cpu(i) {
		if (rcu_dereference(*softnet_flow_limit(i)))
			cpumask_set_cpu((unsigned int)i, &mask);
	}
	rcu_read_unlock();
	char kbuf[128];
	size_t room = *lenp < sizeof(kbuf) - 1 ? *lenp : sizeof(kbuf) - 1;
	size_t len = (size_t)scnprintf(kbuf, room, "%*pb", cpumask_pr_args(&mask));
	if (!len) {
		*lenp = 0;
		return 0;
	}
	if (len < *lenp)
		kbuf[len++] = '\n';
	if (copy_to_user(buffer, kbuf, len))
		return -EFAULT;
	*lenp = len;
	*ppos += (loff_t)len;
	return 0;
}

/*
 * Only powers of two, up to the buckets a limiter's history can name (in a
 * larger table a packet's bucket is never decremented, but another one, so
 * a flow in a high bucket is refused long after it stopped dominating):
 * another value is refused and the old one stays.
 */
int flow_limit_table_len_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos)
{
	int *ptr = static_cast<int *>(table->data);

	mutex_lock(&flow_limit_update_mutex);
	int old = *ptr;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write && (*ptr <= 0 || (*ptr & (*ptr - 1)) || (unsigned int)*ptr > FLOW_LIMIT_MAX_BUCKETS)) {
		*ptr = old;
		ret = -EINVAL;
	}
	mutex_unlock(&flow_limit_update_mutex);
	return ret;
}

struct ctl_table net_core_table[] = {
	{
		.procname = "wmem_max",
		.data = &sysctl_wmem_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = const_cast<int *>(&min_sndbuf),
	},
	{
		.procname = "rmem_max",
		.data = &sysctl_rmem_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = const_cast<int *>(&min_rcvbuf),
	},
	{
		.procname = "wmem_default",
		.data = &sysctl_wmem_default,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = const_cast<int *>(&min_sndbuf),
	},
	{
		.procname = "rmem_default",
		.data = &sysctl_rmem_default,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = const_cast<int *>(&min_rcvbuf),
	},
	{
		.procname = "dev_weight",
		.data = &weight_p,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "netdev_max_backlog",
		.data = &netdev_max_backlog,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "message_cost",
		.data = &net_ratelimit_state.interval,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "message_burst",
		.data = &net_ratelimit_state.burst,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "optmem_max",
		.data = &sysctl_optmem_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "rps_sock_flow_entries",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = rps_sock_flow_sysctl,
	},
	{
		.procname = "flow_limit_cpu_bitmap",
		.maxlen = NR_CPUS,
		.mode = 0644,
		.proc_handler = flow_limit_cpu_sysctl,
	},
	{
		.procname = "flow_limit_table_len",
		.data = &netdev_flow_limit_table_len,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = flow_limit_table_len_sysctl,
	},
	{
		.procname = "busy_poll",
		.data = &sysctl_net_busy_poll,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
	},
	{
		.procname = "busy_read",
		.data = &sysctl_net_busy_read,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
	},
	{
		.procname = "netdev_budget",
		.data = &netdev_budget,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "bpf_jit_enable",
		.data = &bpf_jit_enable,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		/* Only root reads it: it tells whether constants in compiled code are masked. */
		.procname = "bpf_jit_harden",
		.data = &bpf_jit_harden,
		.maxlen = sizeof(int),
		.mode = 0600,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "netdev_tstamp_prequeue",
		.data = &netdev_tstamp_prequeue,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "tstamp_allow_data",
		.data = &sysctl_tstamp_allow_data,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = const_cast<int *>(&one),
	},
	{
		.procname = "warnings",
		.data = &net_core_warnings,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "netdev_rss_key",
		.data = nullptr,
		.maxlen = NETDEV_RSS_KEY_LEN * 3,
		.mode = 0444,
		.proc_handler = proc_do_rss_key,
	},
	{
		.procname = "default_qdisc",
		.data = nullptr,
		.maxlen = IFNAMSIZ,
		.mode = 0644,
		.proc_handler = set_default_qdisc,
	},
	{
		.procname = "max_skb_frags",
		.data = &sysctl_max_skb_frags,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = const_cast<int *>(&one),
		.extra2 = const_cast<int *>(&max_skb_frags),
	},
	{},
};

struct ctl_table netns_core_table[] = {
	{
		.procname = "somaxconn",
		.data = &init_net.core.sysctl_somaxconn,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
	},
	{},
};

int sysctl_core_net_init(struct net *net)
{
	struct ctl_table *tbl = netns_core_table;

	net->core.sysctl_somaxconn = SOMAXCONN;
	if (!net_eq(net, &init_net)) {
		tbl = static_cast<struct ctl_table *>(kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL));
		if (!tbl)
			return -ENOMEM;
		tbl[0].data = &net->core.sysctl_somaxconn;
		/* Nothing is exported to a namespace another user namespace owns. */
		if (net->user_ns != &init_user_ns)
			tbl[0].procname = nullptr;
	}
	net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
	if (!net->core.sysctl_hdr) {
		if (tbl != netns_core_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void sysctl_core_net_exit(struct net *net)
{
	struct ctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->core.sysctl_hdr);
	BUG_ON(tbl == netns_core_table && !net_eq(net, &init_net));
	if (tbl != netns_core_table)
		kfree(tbl);
}

struct pernet_operations sysctl_core_ops = {
	.init = sysctl_core_net_init,
	.exit = sysctl_core_net_exit,
};

int __init sysctl_core_init(void)
{
	if (!register_net_sysctl(&init_net, "net/core", net_core_table))
		return -ENOMEM;
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

} // namespace
