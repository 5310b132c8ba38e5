/*
 * /proc/sys/net per network namespace: a second sysctl root whose table set
 * is the one of the looking task's network namespace. Inside a namespace
 * its entries belong to the root of the namespace's owner, and a holder of
 * CAP_NET_ADMIN there may write what the owner may.
 */
#include <varno/net_namespace.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>

namespace {

struct net *current_net()
{
	return current->nsproxy->net_ns;
}

struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *)
{
	return &current_net()->sysctls;
}

int is_seen(struct ctl_table_set *set)
{
	return &current_net()->sysctls == set;
}

struct net *net_of(struct ctl_table_header *head)
{
	return container_of(head->set, struct net, sysctls);
}

/* With CAP_NET_ADMIN over the namespace, group and others get the owner's bits. */
int net_ctl_permissions(struct ctl_table_header *head, struct ctl_table *table)
{
	if (ns_capable_noaudit(net_of(head)->user_ns, CAP_NET_ADMIN)) {
		const int m = (table->mode >> 6) & 7;
		return (m << 6) | (m << 3) | m;
	}
	return table->mode;
}

void net_ctl_set_ownership(struct ctl_table_header *head, struct ctl_table *, kuid_t *uid, kgid_t *gid)
{
	struct user_namespace *user_ns = net_of(head)->user_ns;
	const kuid_t ns_root_uid = make_kuid(user_ns, 0);
	const kgid_t ns_root_gid = make_kgid(user_ns, 0);

	if (uid_valid(ns_root_uid))
		*uid = ns_root_uid;
	if (gid_valid(ns_root_gid))
		*gid = ns_root_gid;
}

struct ctl_table_root net_sysctl_root = {
	.lookup = net_ctl_header_lookup,
	.set_ownership = net_ctl_set_ownership,
	.permissions = net_ctl_permissions,
};

int sysctl_net_init(struct net *net)
{
	setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
	return 0;
}

void sysctl_net_exit(struct net *net)
{
	retire_sysctl_set(&net->sysctls);
}

struct pernet_operations sysctl_pernet_ops = {
	.init = sysctl_net_init,
	.exit = sysctl_net_exit,
};

/* The empty "net" directory of the global tree: /proc/sys/net exists outside any namespace. */
struct ctl_table empty[1];
struct ctl_table_header *net_header;

} // namespace

extern "C" {

int __init net_sysctl_init(void)
{
	net_header = register_sysctl("net", empty);
	if (!net_header)
		return -ENOMEM;
	const int ret = register_pernet_subsys(&sysctl_pernet_ops);
	if (ret) {
		unregister_sysctl_table(net_header);
		net_header = nullptr;
		return ret;
	}
	register_sysctl_root(&net_sysctl_root);
	return 0;
}

struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table)
{
	return __register_sysctl_table(&net->sysctls, path, table);
}
EXPORT_SYMBOL_GPL(register_net_sysctl);

void unregister_net_sysctl_table(struct ctl_table_header *header)
{
	unregister_sysctl_table(header);
}
EXPORT_SYMBOL_GPL(unregister_net_sysctl_table);

struct ctl_table_header *register_net_sysctl_copy(struct net *net, const char *path, struct ctl_table *table,
						  size_t size, void (*fill)(struct net *net, struct ctl_table *copy))
{
	struct ctl_table *own = table;
	if (!net_eq(net, &init_net)) {
		own = static_cast<struct ctl_table *>(kmemdup(table, size, GFP_KERNEL));
		if (!own)
			return nullptr;
		fill(net, own);
	}
	struct ctl_table_header *header = register_net_sysctl(net, path, own);
	if (!header && own != table)
		kfree(own);
	return header;
}
EXPORT_SYMBOL_GPL(register_net_sysctl_copy);

void unregister_net_sysctl_copy(struct ctl_table_header *header, const struct ctl_table *table)
{
	struct ctl_table *own = header->ctl_table_arg;
	unregister_net_sysctl_table(header);
	if (own != table)
		kfree(own);
}
EXPORT_SYMBOL_GPL(unregister_net_sysctl_copy);

} // extern "C"
