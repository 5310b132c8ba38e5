/*
 * /proc/sys/net/core: the one entry each network namespace has of its own,
 * somaxconn, the ceiling of listen backlogs. A namespace owned by another
 * user namespace keeps the value but does not show the entry.
 */
#include <varno/net_namespace.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>

namespace {

constexpr int SOMAXCONN = 128;
int zero;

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

/* FIXME: the global net.core rows register here once the globals they show exist. */
int __init sysctl_core_init(void)
{
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

} // namespace
