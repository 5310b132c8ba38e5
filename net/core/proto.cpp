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
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/module.h>
#include <varno/string_helpers.h>
#include <varno/inet_connection_sock.h>
#include <varno/inet_timewait_sock.h>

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

namespace {

/* The request-sock cache and its name, cleared so a later registration starts afresh. */
void release_request_sock_slab(struct proto *prot)
{
	if (!prot->rsk_prot)
		return;
	kfree(prot->rsk_prot->slab_name);
	prot->rsk_prot->slab_name = nullptr;
	kmem_cache_destroy(prot->rsk_prot->slab);
	prot->rsk_prot->slab = nullptr;
}

/* The TIME-WAIT cache and its name, cleared likewise. */
void release_timewait_sock_slab(struct proto *prot)
{
	if (!prot->twsk_prot)
		return;
	kmem_cache_destroy(prot->twsk_prot->twsk_slab);
	prot->twsk_prot->twsk_slab = nullptr;
	kfree(prot->twsk_prot->twsk_slab_name);
	prot->twsk_prot->twsk_slab_name = nullptr;
}

} // namespace

int proto_register(struct proto *prot, int alloc_slab)
{
	if (alloc_slab) {
		/* The protocol's own flags too: lock-free lookups rely on how its records are reused. */
		prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0,
					       (unsigned long)prot->slab_flags | SLAB_HWCACHE_ALIGN, nullptr);
		if (!prot->slab) {
			pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
			return -ENOBUFS;
		}

		/* Requests and TIME-WAIT records are looked up without locks as well: the same flags. */
		if (prot->rsk_prot) {
			struct request_sock_ops *rsk = prot->rsk_prot;

			rsk->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
			if (!rsk->slab_name)
				goto out_free_sock_slab;
			rsk->slab = kmem_cache_create(rsk->slab_name, (size_t)rsk->obj_size, 0,
						      (unsigned long)prot->slab_flags, nullptr);
			if (!rsk->slab) {
				pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
				goto out_free_request_sock_slab;
			}
		}

		if (prot->twsk_prot) {
			struct timewait_sock_ops *twsk = prot->twsk_prot;

			twsk->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
			if (!twsk->twsk_slab_name)
				goto out_free_request_sock_slab;
			twsk->twsk_slab = kmem_cache_create(twsk->twsk_slab_name, twsk->twsk_obj_size, 0,
							    (unsigned long)prot->slab_flags, nullptr);
			if (!twsk->twsk_slab) {
				release_timewait_sock_slab(prot);
				goto out_free_request_sock_slab;
			}
		}
	}
	{
		MutexGuard g(proto_list_mutex);
		list_add(&prot->node, &proto_list);
		unsigned int idx = proto_inuse_idx == ~0ULL ? PROTO_INUSE_NR - 1
							     : (unsigned int)__builtin_ctzll(~proto_inuse_idx);
		if (idx == PROTO_INUSE_NR - 1)
			pr_err("sock: PROTO_INUSE_NR exhausted\n");
		else
			proto_inuse_idx |= 1ULL << idx;
		prot->inuse_idx = idx;
	}
	return 0;

out_free_request_sock_slab:
	release_request_sock_slab(prot);
out_free_sock_slab:
	kmem_cache_destroy(prot->slab);
	prot->slab = nullptr;
	return -ENOBUFS;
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
	release_request_sock_slab(prot);
	release_timewait_sock_slab(prot);
}
EXPORT_SYMBOL(proto_unregister);

/* ---- /proc/net/protocols ---- */

namespace {

void *proto_seq_start(struct seq_file *seq, loff_t *pos)
{
	(void)seq;
	mutex_lock(&proto_list_mutex);
	return seq_list_start_head(&proto_list, *pos);
}

void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(void)seq;
	return seq_list_next(v, &proto_list, pos);
}

void proto_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	mutex_unlock(&proto_list_mutex);
}

char proto_method_implemented(const void *method)
{
	return method ? 'y' : 'n';
}

long sock_prot_memory_allocated(const struct proto *proto)
{
	return proto->memory_allocated ? atomic_long_read(proto->memory_allocated) : -1L;
}

const char *sock_prot_memory_pressure(const struct proto *proto)
{
	if (!proto->memory_pressure)
		return "NI";
	return *proto->memory_pressure ? "yes" : "no";
}

void proto_seq_printf(struct seq_file *seq, const struct proto *proto)
{
	seq_printf(seq,
		   "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
		   "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
		   proto->name, proto->obj_size, sock_prot_inuse_get(seq_file_net(seq), proto),
		   sock_prot_memory_allocated(proto), sock_prot_memory_pressure(proto), (unsigned int)proto->max_header,
		   proto->slab ? "yes" : "no", proto->owner ? proto->owner->name : "kernel",
		   proto_method_implemented((const void *)proto->close),
		   proto_method_implemented((const void *)proto->connect),
		   proto_method_implemented((const void *)proto->disconnect),
		   proto_method_implemented((const void *)proto->accept),
		   proto_method_implemented((const void *)proto->ioctl),
		   proto_method_implemented((const void *)proto->init),
		   proto_method_implemented((const void *)proto->destroy),
		   proto_method_implemented((const void *)proto->shutdown),
		   proto_method_implemented((const void *)proto->setsockopt),
		   proto_method_implemented((const void *)proto->getsockopt),
		   proto_method_implemented((const void *)proto->sendmsg),
		   proto_method_implemented((const void *)proto->recvmsg),
		   proto_method_implemented((const void *)proto->sendpage),
		   proto_method_implemented((const void *)proto->bind),
		   proto_method_implemented((const void *)proto->backlog_rcv),
		   proto_method_implemented((const void *)proto->hash),
		   proto_method_implemented((const void *)proto->unhash),
		   proto_method_implemented((const void *)proto->get_port),
		   proto_method_implemented((const void *)proto->enter_memory_pressure));
}

int proto_seq_show(struct seq_file *seq, void *v)
{
	if (v == &proto_list)
		seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
			   "press", "maxhdr", "slab", "module",
			   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
	else
		proto_seq_printf(seq, list_entry(static_cast<struct list_head *>(v), struct proto, node));
	return 0;
}

const struct seq_operations proto_seq_ops = {
	.start = proto_seq_start,
	.stop = proto_seq_stop,
	.next = proto_seq_next,
	.show = proto_seq_show,
};

int proto_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &proto_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations proto_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proto_seq_open,
	.release = seq_release_net,
};

int proto_init_net(struct net *net)
{
	if (!proc_create("protocols", 0444, net->proc_net, &proto_seq_fops))
		return -ENOMEM;
	return 0;
}

void proto_exit_net(struct net *net)
{
	remove_proc_entry("protocols", net->proc_net);
}

constinit struct pernet_operations proto_net_ops = {
	.init = proto_init_net,
	.exit = proto_exit_net,
};

int __init proto_init(void)
{
	return register_pernet_subsys(&proto_net_ops);
}
subsys_initcall(proto_init);

} // namespace
