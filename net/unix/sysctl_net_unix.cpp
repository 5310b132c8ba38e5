/* The per-namespace "net/unix" sysctl directory: the datagram queue limit. */
#include "af_unix_internal.h"
#include <varno/net_namespace.h>
#include <varno/sysctl.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

namespace {

// A template: each namespace registers its own copy, and the empty last row ends the table.
struct ctl_table unix_table[] = {
	{
		.procname = "max_dgram_qlen",
		.data = nullptr,
		.maxlen = sizeof(int),
		.mode = 0644,
		.child = nullptr,
		.proc_handler = proc_dointvec,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{},
};

} // namespace

int unix_sysctl_register(struct net *net)
{
	auto *table = static_cast<struct ctl_table *>(kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL));

	if (!table)
		return -ENOMEM;
	// The copy's row points at this namespace's own limit, so namespaces do not share a value.
	table[0].data = &net->unx.sysctl_max_dgram_qlen;
	/* Only the initial user namespace sees the row. */
	if (net->user_ns != &init_user_ns)
		table[0].procname = nullptr;
	net->unx.ctl = register_net_sysctl(net, "net/unix", table);
	if (!net->unx.ctl) {
		kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void unix_sysctl_unregister(struct net *net)
{
	// The table pointer is read first because it is reached through the header being unregistered;
	// the copy is freed last, once the sysctl no longer refers to it.
	struct ctl_table *table = net->unx.ctl->ctl_table_arg;

	unregister_net_sysctl_table(net->unx.ctl);
	kfree(table);
}
