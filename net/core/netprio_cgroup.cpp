/*
 * The "net_prio" and "net_cls" control groups. Both tag the sockets of a
 * group's tasks through the socket's control-group word: net_prio with the
 * group's priority index, which the transmit path maps to a packet
 * priority per device; net_cls with a 32-bit class id for classifiers.
 */
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netprio_cgroup.h>
#include <varno/notifier.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/sched/task.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>

namespace {

DEFINE_SPINLOCK(cgroup_sk_update_lock);

constexpr u32 PRIOMAP_MIN_SZ = 128;
constexpr u32 NETPRIO_ID_MAX = 0xFFFF;

/*
 * Stores one field: a word still holding a pointer becomes an all-zero data
 * word first. The group it named loses the socket's reference with it
 * (cgroup_sk_free finds no group in a data word), else a removed group
 * would never be freed. Readers under RCU still see the group: it is freed
 * a grace period after its last reference.
 */
void sock_cgroup_store(struct sock_cgroup_data *skcd, u16 *prioidx, u32 *classid)
{
	struct sock_cgroup_data v;
	struct cgroup *named = nullptr;

	spin_lock(&cgroup_sk_update_lock);
	v.val = READ_ONCE(skcd->val);
	if (!(v.is_data & 1)) {
		named = v.val ? reinterpret_cast<struct cgroup *>(v.val) : nullptr;
		v.val = 0;
		v.is_data = 1;
	}
	if (prioidx)
		v.prioidx = *prioidx;
	if (classid)
		v.classid = *classid;
	WRITE_ONCE(skcd->val, v.val);
	spin_unlock(&cgroup_sk_update_lock);
	if (named)
		cgroup_put(named);
}

/* ---- net_prio ---- */

u32 css_prioidx(const struct cgroup_subsys_state *css)
{
	return (u32)css->cgroup->id;
}

int extend_netdev_table(struct net_device *dev, u32 target_idx)
{
	struct netprio_map *old = rtnl_dereference(dev->priomap);
	size_t size = PRIOMAP_MIN_SZ;

	if (old && old->priomap_len > target_idx)
		return 0;
	while ((size - sizeof(struct netprio_map)) / sizeof(u32) <= target_idx) {
		if (WARN_ON(size * 2 < size))
			return -ENOSPC;
		size *= 2;
	}
	auto *new_map = (struct netprio_map *)kzalloc(size, GFP_KERNEL);
	if (!new_map)
		return -ENOMEM;
	if (old)
		memcpy(new_map->priomap, old->priomap, old->priomap_len * sizeof(u32));
	new_map->priomap_len = (u32)((size - sizeof(struct netprio_map)) / sizeof(u32));
	rcu_assign_pointer(dev->priomap, new_map);
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}

u32 netprio_prio(struct cgroup_subsys_state *css, struct net_device *dev)
{
	struct netprio_map *map = rcu_dereference_check(dev->priomap, rtnl_is_locked());
	u32 id = css_prioidx(css);

	if (map && id < map->priomap_len)
		return map->priomap[id];
	return 0;
}

int netprio_set_prio(struct cgroup_subsys_state *css, struct net_device *dev, u32 prio)
{
	struct netprio_map *map = rtnl_dereference(dev->priomap);
	u32 id = css_prioidx(css);

	/* 0 is what a missing entry reads: nothing to allocate. */
	if (!prio && (!map || map->priomap_len <= id))
		return 0;
	int ret = extend_netdev_table(dev, id);
	if (ret)
		return ret;
	map = rtnl_dereference(dev->priomap);
	map->priomap[id] = prio;
	return 0;
}

struct cgroup_subsys_state *cgrp_css_alloc(struct cgroup_subsys_state *)
{
	auto *css = (struct cgroup_subsys_state *)kzalloc(sizeof(struct cgroup_subsys_state), GFP_KERNEL);

	return css ? css : (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

int cgrp_css_online(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys_state *parent_css = css->parent;
	struct net_device *dev;
	int ret = 0;

	if (css->id > (int)NETPRIO_ID_MAX)
		return -ENOSPC;
	if (!parent_css)
		return 0;
	rtnl_lock();
	for_each_netdev(&init_net, dev) {
		ret = netprio_set_prio(css, dev, netprio_prio(parent_css, dev));
		if (ret)
			break;
	}
	rtnl_unlock();
	return ret;
}

void cgrp_css_free(struct cgroup_subsys_state *css)
{
	kfree(css);
}

u64 read_prioidx(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_prioidx(css);
}

int read_priomap(struct seq_file *sf, void *)
{
	auto *of = (struct kernfs_open_file *)sf->private_;
	struct cgroup_subsys_state *css = of_css(of);
	struct net_device *dev;

	rcu_read_lock();
	for_each_netdev_rcu(&init_net, dev)
		seq_printf(sf, "%s %u\n", dev->name, netprio_prio(css, dev));
	rcu_read_unlock();
	return 0;
}

ssize_t write_priomap(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	char devname[IFNAMSIZ + 1];
	u32 prio;

	if (sscanf(buf, "%16s %u", devname, &prio) != 2)
		return -EINVAL;
	struct net_device *dev = dev_get_by_name(&init_net, devname);
	if (!dev)
		return -ENODEV;
	cgroup_sk_alloc_disable();
	rtnl_lock();
	/*
	 * An unregister between the lookup and the lock has dropped the
	 * device's map already: a map made now would never be freed.
	 */
	int ret = -ENODEV;
	if (dev->reg_state == NETREG_REGISTERED)
		ret = netprio_set_prio(of_css(of), dev, prio);
	rtnl_unlock();
	dev_put(dev);
	return ret ? ret : (ssize_t)nbytes;
}

int update_netprio(const void *v, struct file *file, unsigned)
{
	int err;
	struct socket *sock = sock_from_file(file, &err);

	if (sock && sock->sk)
		sock_cgroup_set_prioidx(&sock->sk->sk_cgrp_data, (u16)(unsigned long)v);
	return 0;
}

void net_prio_attach(struct cgroup_taskset *tset)
{
	struct task_struct *p;
	struct cgroup_subsys_state *css;

	cgroup_taskset_for_each(p, css, tset) {
		void *v = (void *)(unsigned long)css_prioidx(css);

		task_lock(p);
		if (p->files)
			iterate_fd(p->files, 0, update_netprio, v);
		task_unlock(p);
	}
}

struct cftype ss_files[] = {
	{ .name = "prioidx", .read_u64 = read_prioidx },
	{ .name = "ifpriomap", .seq_show = read_priomap, .write = write_priomap },
	{},
};

int netprio_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (event == NETDEV_UNREGISTER) {
		struct netprio_map *old = rtnl_dereference(dev->priomap);

		RCU_INIT_POINTER(dev->priomap, nullptr);
		if (old)
			kfree_rcu(old, rcu);
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block netprio_device_notifier = {
	.notifier_call = netprio_device_event,
};

/* ---- net_cls ---- */

cgroup_cls_state *css_cls_state(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, cgroup_cls_state, css) : nullptr;
}

struct cgroup_subsys_state *cls_css_alloc(struct cgroup_subsys_state *)
{
	auto *cs = (cgroup_cls_state *)kzalloc(sizeof(cgroup_cls_state), GFP_KERNEL);

	return cs ? &cs->css : (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

int cls_css_online(struct cgroup_subsys_state *css)
{
	cgroup_cls_state *cs = css_cls_state(css);

	if (css->parent)
		cs->classid = css_cls_state(css->parent)->classid;
	return 0;
}

void cls_css_free(struct cgroup_subsys_state *css)
{
	kfree(css_cls_state(css));
}

int update_classid_sock(const void *v, struct file *file, unsigned)
{
	int err;
	struct socket *sock = sock_from_file(file, &err);

	if (sock && sock->sk)
		sock_cgroup_set_classid(&sock->sk->sk_cgrp_data, (u32)(unsigned long)v);
	return 0;
}

void update_classid_task(struct task_struct *p, u32 classid)
{
	task_lock(p);
	if (p->files)
		iterate_fd(p->files, 0, update_classid_sock, (void *)(unsigned long)classid);
	task_unlock(p);
}

void cgrp_attach(struct cgroup_taskset *tset)
{
	struct task_struct *p;
	struct cgroup_subsys_state *css;

	cgroup_taskset_for_each(p, css, tset)
		update_classid_task(p, css_cls_state(css)->classid);
}

u64 read_classid(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_cls_state(css)->classid;
}

int write_classid(struct cgroup_subsys_state *css, struct cftype *, u64 value)
{
	cgroup_cls_state *cs = css_cls_state(css);
	struct css_task_iter it;
	struct task_struct *p;

	cgroup_sk_alloc_disable();
	cs->classid = (u32)value;
	css_task_iter_start(css, &it);
	while ((p = css_task_iter_next(&it)))
		update_classid_task(p, cs->classid);
	css_task_iter_end(&it);
	return 0;
}

struct cftype cls_files[] = {
	{ .name = "classid", .read_u64 = read_classid, .write_u64 = write_classid },
	{},
};

} // namespace

struct cgroup_subsys net_prio_cgrp_subsys = {
	.css_alloc = cgrp_css_alloc,
	.css_online = cgrp_css_online,
	.css_free = cgrp_css_free,
	.attach = net_prio_attach,
	.legacy_cftypes = ss_files,
};

struct cgroup_subsys net_cls_cgrp_subsys = {
	.css_alloc = cls_css_alloc,
	.css_online = cls_css_online,
	.css_free = cls_css_free,
	.attach = cgrp_attach,
	.legacy_cftypes = cls_files,
};

extern "C" {

u16 sock_cgroup_prioidx(const struct sock_cgroup_data *skcd)
{
	struct sock_cgroup_data v;

	v.val = READ_ONCE(skcd->val);
	return (v.is_data & 1) ? v.prioidx : 1;
}
EXPORT_SYMBOL(sock_cgroup_prioidx);

u32 sock_cgroup_classid(const struct sock_cgroup_data *skcd)
{
	struct sock_cgroup_data v;

	v.val = READ_ONCE(skcd->val);
	return (v.is_data & 1) ? v.classid : 0;
}
EXPORT_SYMBOL(sock_cgroup_classid);

void sock_cgroup_set_prioidx(struct sock_cgroup_data *skcd, u16 prioidx)
{
	if (sock_cgroup_prioidx(skcd) == prioidx)
		return;
	sock_cgroup_store(skcd, &prioidx, nullptr);
}
EXPORT_SYMBOL(sock_cgroup_set_prioidx);

void sock_cgroup_set_classid(struct sock_cgroup_data *skcd, u32 classid)
{
	if (sock_cgroup_classid(skcd) == classid)
		return;
	sock_cgroup_store(skcd, nullptr, &classid);
}
EXPORT_SYMBOL(sock_cgroup_set_classid);

/* Under RCU. */
struct cgroup_cls_state *task_cls_state(struct task_struct *p)
{
	return css_cls_state(task_css(p, net_cls_cgrp_id));
}
EXPORT_SYMBOL_GPL(task_cls_state);

u32 task_cls_classid(struct task_struct *p)
{
	if (in_interrupt())
		return 0;
	rcu_read_lock();
	u32 classid = task_cls_state(p)->classid;
	rcu_read_unlock();
	return classid;
}
EXPORT_SYMBOL(task_cls_classid);

u32 task_netprioidx(struct task_struct *p)
{
	rcu_read_lock();
	u32 idx = css_prioidx(task_css(p, net_prio_cgrp_id));
	rcu_read_unlock();
	return idx;
}
EXPORT_SYMBOL(task_netprioidx);

void sock_update_classid(struct sock_cgroup_data *skcd)
{
	u32 classid = task_cls_classid(current);

	sock_cgroup_set_classid(skcd, classid);
}
EXPORT_SYMBOL(sock_update_classid);

void sock_update_netprioidx(struct sock_cgroup_data *skcd)
{
	if (in_interrupt())
		return;
	sock_cgroup_set_prioidx(skcd, (u16)task_netprioidx(current));
}
EXPORT_SYMBOL(sock_update_netprioidx);

void skb_update_prio(struct sk_buff *skb)
{
	struct netprio_map *map = rcu_dereference_bh(skb->dev->priomap);
	/* A request's answer takes its listener's group. */
	const struct sock *sk = skb_to_full_sk(skb);

	if (map && !skb->priority && sk) {
		unsigned int prioidx = sock_cgroup_prioidx(&sk->sk_cgrp_data);

		if (prioidx < map->priomap_len)
			skb->priority = map->priomap[prioidx];
	}
}
EXPORT_SYMBOL(skb_update_prio);

} // extern "C"

static int __init init_cgroup_netprio(void)
{
	register_netdevice_notifier(&netprio_device_notifier);
	return 0;
}
subsys_initcall(init_cgroup_netprio);
