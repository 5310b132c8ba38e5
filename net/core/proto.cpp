/*
 * The registry of protocol records, the socket caches they allocate from,
 * and the per-namespace counts of their sockets in use (each protocol has
 * a slot; the last one is shared by all that come when the others are
 * taken).
 */
#include <varno/sock.h>
#include <varno/net_namespace.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/mutex.h>
#include <varno/list.h>
#include <varno/export.h>

struct prot_inuse {
	int val[PROTO_INUSE_NR];
};

namespace {
constinit DEFINE_MUTEX(proto_list_mutex);
constinit LIST_HEAD(proto_list);
/* Bit i: slot i belongs to a protocol. */
constinit u64 proto_inuse_idx;

int sock_inuse_init_net(struct net *net)
{
	net->core.prot_inuse = alloc_percpu(struct prot_inuse);
	return net->core.prot_inuse ? 0 : -ENOMEM;
}

void sock_inuse_exit_net(struct net *net)
{
	free_percpu(net->core.prot_inuse);
	net->core.prot_inuse = nullptr;
}

constinit struct pernet_operations net_inuse_ops = {
	.init = sock_inuse_init_net,
	.exit = sock_inuse_exit_net,
};

int __init net_inuse_init(void)
{
	if (register_pernet_subsys(&net_inuse_ops))
		panic("Cannot initialize net inuse counters");
	return 0;
}
core_initcall(net_inuse_init);

} // namespace

void sock_prot_inuse_add(struct net *net, const struct proto *prot, int val)
{
	if (net->core.prot_inuse)
		this_cpu_add(net->core.prot_inuse->val[prot->inuse_idx], val);
}
EXPORT_SYMBOL_GPL(sock_prot_inuse_add);

int sock_prot_inuse_get(struct net *net, const struct proto *prot)
{
	int res = 0;
	int cpu;

	if (!net->core.prot_inuse)
		return 0;
	for_each_possible_cpu(cpu)
		res += per_cpu_ptr(net->core.prot_inuse, cpu)->val[prot->inuse_idx];
	return res >= 0 ? res : 0;
}
EXPORT_SYMBOL_GPL(sock_prot_inuse_get);

int proto_register(struct proto *prot, int alloc_slab)
{
	if (alloc_slab) {
		prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!prot->slab)
			return -ENOBUFS;
	}
	MutexGuard g(proto_list_mutex);
	list_add(&prot->node, &proto_list);
	unsigned int idx = proto_inuse_idx == ~0ULL ? PROTO_INUSE_NR - 1 : (unsigned int)__builtin_ctzll(~proto_inuse_idx);
	if (idx == PROTO_INUSE_NR - 1)
		pr_err("sock: PROTO_INUSE_NR exhausted\n");
	else
		proto_inuse_idx |= 1ULL << idx;
	prot->inuse_idx = idx;
	return 0;
}
EXPORT_SYMBOL(proto_register);

void proto_unregister(struct proto *prot)
{
	{
		MutexGuard g(proto_list_mutex);
		if (prot->inuse_idx != PROTO_INUSE_NR - 1)
			proto_inuse_idx &= ~(1ULL << prot->inuse_idx);
		list_del(&prot->node);
	}
	if (prot->slab) {
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
}
EXPORT_SYMBOL(proto_unregister);
