/*
 * Task statistics over generic netlink ("TASKSTATS"): one task's or one
 * thread group's record on request, and a record for every task that exits
 * on a processor to the ports registered there.
 *
 * Locks: each processor's listener semaphore (exit delivery reads,
 * registration and pruning write); a process's stats record is installed
 * and added to under its signal-handler lock.
 */
#include <varno/taskstats.h>
#include <varno/delayacct.h>
#include <varno/cgroupstats.h>
#include <varno/cgroup.h>
#include <varno/file.h>
#include <varno/genetlink.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/user_namespace.h>
#include <varno/net_namespace.h>
#include <varno/cpumask.h>
#include <varno/bitmap.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rwsem.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/topology.h>
#include <varno/rcupdate.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>

namespace {

/* The task's delay totals, when delay accounting keeps a record for it. */
void delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
	if (delayacct_on && tsk->delays)
		__delayacct_add_tsk(d, tsk);
}

/* Longest processor-list string: 100 + 6 characters for each of 512 processors. */
constexpr int TASKSTATS_CPUMASK_MAXLEN = 100 + 6 * 512;
constexpr int TASKSTATS_MASK_BITS = 512;

struct listener {
	struct list_head list;
	u32 pid;   /* netlink port of the registered socket */
	char valid;
};

struct listener_list {
	struct rw_semaphore sem;
	struct list_head list;
};

DEFINE_PER_CPU(struct listener_list, listener_array);
DEFINE_PER_CPU(u32, taskstats_seqnum);

constinit int family_registered = 0;
constinit struct kmem_cache *taskstats_cache = nullptr;

enum actions { REGISTER, DEREGISTER };

int taskstats_user_cmd(struct sk_buff *skb, struct genl_info *info);
int cgroupstats_user_cmd(struct sk_buff *skb, struct genl_info *info);

constinit const struct nla_policy taskstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	[TASKSTATS_CMD_ATTR_UNSPEC] = {},
	[TASKSTATS_CMD_ATTR_PID] = { .type = NLA_U32, .len = 0 },
	[TASKSTATS_CMD_ATTR_TGID] = { .type = NLA_U32, .len = 0 },
	[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK] = { .type = NLA_STRING, .len = 0 },
	[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK] = { .type = NLA_STRING, .len = 0 },
};

constinit const struct nla_policy cgroupstats_cmd_get_policy[CGROUPSTATS_CMD_ATTR_MAX + 1] = {
	[CGROUPSTATS_CMD_ATTR_UNSPEC] = {},
	[CGROUPSTATS_CMD_ATTR_FD] = { .type = NLA_U32, .len = 0 },
};

constinit const struct genl_ops taskstats_ops[] = {
	{
		.policy = taskstats_cmd_get_policy,
		.doit = taskstats_user_cmd,
		.start = nullptr,
		.dumpit = nullptr,
		.done = nullptr,
		.cmd = TASKSTATS_CMD_GET,
		.internal_flags = 0,
		.flags = GENL_ADMIN_PERM,
	},
	{
		.policy = cgroupstats_cmd_get_policy,
		.doit = cgroupstats_user_cmd,
		.start = nullptr,
		.dumpit = nullptr,
		.done = nullptr,
		.cmd = CGROUPSTATS_CMD_GET,
		.internal_flags = 0,
		.flags = 0,
	},
};

constinit struct genl_family family = {
	.id = 0,
	.hdrsize = 0,
	.name = TASKSTATS_GENL_NAME,
	.version = TASKSTATS_GENL_VERSION,
	.maxattr = TASKSTATS_CMD_ATTR_MAX,
	.netnsok = false,
	.parallel_ops = false,
	.pre_doit = nullptr,
	.post_doit = nullptr,
	.mcast_bind = nullptr,
	.mcast_unbind = nullptr,
	.attrbuf = nullptr,
	.ops = taskstats_ops,
	.n_ops = sizeof(taskstats_ops) / sizeof(taskstats_ops[0]),
	.mcgrps = nullptr,
	.n_mcgrps = 0,
	.mcgrp_offset = 0,
	.family_list = {},
	.module = nullptr,
};

/* Where the family header would follow the generic header: what genlmsg_put returned. */
void *genl_user_hdr(struct sk_buff *skb)
{
	return static_cast<char *>(nlmsg_data(nlmsg_hdr(skb))) + GENL_HDRLEN;
}

int prepare_reply(struct genl_info *info, u8 cmd, struct sk_buff **skbp, size_t size)
{
	struct sk_buff *skb = genlmsg_new(size, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;

	void *reply;
	if (!info) {
		u32 seq;
		{
			/* Read and advanced as one step: an exit preempted in between would share its number. */
			PreemptGuard guard;
			seq = this_cpu_read(taskstats_seqnum);
			this_cpu_inc(taskstats_seqnum);
		}
		reply = genlmsg_put(skb, 0, seq, &family, 0, cmd);
	} else {
		reply = genlmsg_put(skb, info->snd_portid, info->snd_seq, &family, 0, cmd);
	}
	if (!reply) {
		kfree_skb(skb);
		return -EINVAL;
	}
	*skbp = skb;
	return 0;
}

/* Finish the message and hand it to the listeners of this processor. */
void send_cpu_listeners(struct sk_buff *skb, struct listener_list *listeners)
{
	genlmsg_end(skb, genl_user_hdr(skb));

	struct sk_buff *skb_next = nullptr;
	int delcount = 0;
	struct listener *s, *tmp;

	/* Explicit calls: read here, and a separate write section for the pruning below. */
	down_read(&listeners->sem);
	list_for_each_entry(s, &listeners->list, list) {
		skb_next = nullptr;
		if (!list_is_last(&s->list, &listeners->list)) {
			skb_next = skb_clone(skb, GFP_KERNEL);
			if (!skb_next)
				break;
		}
		int rc = genlmsg_unicast(&init_net, skb, s->pid);
		if (rc == -ECONNREFUSED) {
			s->valid = 0;
			delcount++;
		}
		skb = skb_next;
	}
	up_read(&listeners->sem);

	if (skb)
		kfree_skb(skb);
	if (!delcount)
		return;

	RwSemWriteGuard guard(listeners->sem);
	list_for_each_entry_safe(s, tmp, &listeners->list, list) {
		if (!s->valid) {
			list_del(&s->list);
			kfree(s);
		}
	}
}

void fill_stats(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct task_struct *tsk,
		struct taskstats *stats)
{
	memset(stats, 0, sizeof(*stats));
	delayacct_add_tsk(stats, tsk);
	stats->version = TASKSTATS_VERSION;
	stats->nvcsw = tsk->nvcsw;
	stats->nivcsw = tsk->nivcsw;
	bacct_add_tsk(user_ns, pid_ns, stats, tsk);
	xacct_add_tsk(stats, tsk);
}

int fill_stats_for_pid(pid_t pid, struct taskstats *stats)
{
	rcu_read_lock();
	struct task_struct *tsk = find_task_by_vpid(pid);
	if (tsk)
		get_task_struct(tsk);
	rcu_read_unlock();
	if (!tsk)
		return -ESRCH;
	fill_stats(current_user_ns(), task_active_pid_ns(current), tsk, stats);
	put_task_struct(tsk);
	return 0;
}

int fill_stats_for_tgid(pid_t tgid, struct taskstats *stats)
{
	unsigned long flags;
	int rc = -ESRCH;

	rcu_read_lock();
	struct task_struct *first = find_task_by_vpid(tgid);
	if (!first || !lock_task_sighand(first, &flags))
		goto out;

	if (first->signal->stats)
		memcpy(stats, first->signal->stats, sizeof(*stats));
	else
		memset(stats, 0, sizeof(*stats));

	{
		struct task_struct *tsk;
		for_each_thread(first, tsk) {
			if (tsk->exit_state)
				continue;
			delayacct_add_tsk(stats, tsk);
			stats->nvcsw += tsk->nvcsw;
			stats->nivcsw += tsk->nivcsw;
		}
	}
	unlock_task_sighand(first, &flags);
	rc = 0;
out:
	rcu_read_unlock();
	stats->version = TASKSTATS_VERSION;
	return rc;
}

/* Add an exiting thread's delay totals to its process's record. */
void fill_tgid_exit(struct task_struct *tsk)
{
	SpinLockIrqSave guard(tsk->sighand->siglock);
	if (tsk->signal->stats)
		delayacct_add_tsk(tsk->signal->stats, tsk);
}

int add_del_listener(u32 pid, const struct cpumask *mask, enum actions isadd)
{
	if (!cpumask_subset(mask, cpu_possible_mask))
		return -EINVAL;
	if (current_user_ns() != &init_user_ns)
		return -EINVAL;
	if (task_active_pid_ns(current) != &init_pid_ns)
		return -EINVAL;

	unsigned int cpu;
	if (isadd == REGISTER) {
		for_each_cpu(cpu, mask) {
			auto *s = static_cast<struct listener *>(kmalloc_node(sizeof(struct listener), GFP_KERNEL,
									     cpu_to_node((int)cpu)));
			if (!s) {
				add_del_listener(pid, mask, DEREGISTER);
				return -ENOMEM;
			}
			s->pid = pid;
			s->valid = 1;

			struct listener_list *listeners = &per_cpu(listener_array, cpu);
			RwSemWriteGuard guard(listeners->sem);
			struct listener *s2;
			bool dup = false;
			list_for_each_entry(s2, &listeners->list, list) {
				if (s2->pid == pid && s2->valid) {
					dup = true;
					break;
				}
			}
			if (dup)
				kfree(s);
			else
				list_add(&s->list, &listeners->list);
		}
		return 0;
	}

	for_each_cpu(cpu, mask) {
		struct listener_list *listeners = &per_cpu(listener_array, cpu);
		struct listener *s, *tmp;
		RwSemWriteGuard guard(listeners->sem);
		list_for_each_entry_safe(s, tmp, &listeners->list, list) {
			if (s->pid == pid) {
				list_del(&s->list);
				kfree(s);
				break;
			}
		}
	}
	return 0;
}

/* A processor list from an attribute; processors beyond this machine's make the mask unusable. */
int parse(struct nlattr *na, struct cpumask *mask)
{
	int len = nla_len(na);
	if (len > TASKSTATS_CPUMASK_MAXLEN)
		return -E2BIG;
	if (len < 1)
		return -EINVAL;
	char *data = static_cast<char *>(kmalloc((size_t)len + 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	memcpy(data, nla_data(na), (size_t)len);
	data[len] = '\0';

	DECLARE_BITMAP(bits, TASKSTATS_MASK_BITS);
	int ret = bitmap_parselist(data, bits, TASKSTATS_MASK_BITS);
	kfree(data);
	if (ret)
		return ret;

	cpumask_clear(mask);
	for (unsigned int bit = 0; bit < TASKSTATS_MASK_BITS; bit++) {
		if (!test_bit(bit, bits))
			continue;
		if (bit >= nr_cpumask_bits)
			return -EINVAL; /* not a possible processor */
		cpumask_set_cpu(bit, mask);
	}
	return 0;
}

struct taskstats *mk_reply(struct sk_buff *skb, int type, u32 pid)
{
	int aggr = type == TASKSTATS_TYPE_PID ? TASKSTATS_TYPE_AGGR_PID : TASKSTATS_TYPE_AGGR_TGID;

	struct nlattr *na = nla_nest_start(skb, aggr);
	if (!na)
		return nullptr;
	if (nla_put_u32(skb, type, pid) < 0) {
		nla_nest_cancel(skb, na);
		return nullptr;
	}
	struct nlattr *ret = nla_reserve_64bit(skb, TASKSTATS_TYPE_STATS, sizeof(struct taskstats),
					       TASKSTATS_TYPE_NULL);
	if (!ret) {
		nla_nest_cancel(skb, na);
		return nullptr;
	}
	nla_nest_end(skb, na);
	return static_cast<struct taskstats *>(nla_data(ret));
}

size_t taskstats_packet_size()
{
	return (size_t)(nla_total_size(sizeof(u32)) + nla_total_size(sizeof(struct taskstats)) + nla_total_size(0));
}

int cmd_attr_register_cpumask(struct genl_info *info, enum actions action, int attr)
{
	cpumask_var_t mask;
	int rc = parse(info->attrs[attr], mask);
	if (rc < 0)
		return rc;
	return add_del_listener(info->snd_portid, mask, action);
}

int cmd_attr_query(struct genl_info *info, int type, u32 id)
{
	struct sk_buff *rep_skb;
	int rc = prepare_reply(info, TASKSTATS_CMD_NEW, &rep_skb, taskstats_packet_size());
	if (rc < 0)
		return rc;

	struct taskstats *stats = mk_reply(rep_skb, type, id);
	if (!stats) {
		rc = -EINVAL;
	} else {
		rc = type == TASKSTATS_TYPE_PID ? fill_stats_for_pid((pid_t)id, stats) :
						  fill_stats_for_tgid((pid_t)id, stats);
	}
	if (rc < 0) {
		kfree_skb(rep_skb);
		return rc;
	}
	genlmsg_end(rep_skb, genl_user_hdr(rep_skb));
	rc = genlmsg_reply(rep_skb, info);
	return rc > 0 ? 0 : rc;
}

int taskstats_user_cmd(struct sk_buff *skb, struct genl_info *info)
{
	if (info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK])
		return cmd_attr_register_cpumask(info, REGISTER, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK);
	if (info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK])
		return cmd_attr_register_cpumask(info, DEREGISTER, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK);
	if (info->attrs[TASKSTATS_CMD_ATTR_PID])
		return cmd_attr_query(info, TASKSTATS_TYPE_PID, nla_get_u32(info->attrs[TASKSTATS_CMD_ATTR_PID]));
	if (info->attrs[TASKSTATS_CMD_ATTR_TGID])
		return cmd_attr_query(info, TASKSTATS_TYPE_TGID, nla_get_u32(info->attrs[TASKSTATS_CMD_ATTR_TGID]));
	return -EINVAL;
}

/* Task counts by state of the cgroup whose directory the descriptor names. */
int cgroupstats_user_cmd(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	struct nlattr *na = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
	if (!na)
		return -EINVAL;

	struct fd f = fdget(nla_get_u32(na));
	if (!f.file)
		return 0;

	struct sk_buff *rep_skb;
	int rc = prepare_reply(info, CGROUPSTATS_CMD_NEW, &rep_skb, (size_t)nla_total_size(sizeof(struct cgroupstats)));
	if (rc < 0)
		goto out;
	{
		na = nla_reserve(rep_skb, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(struct cgroupstats));
		if (!na) {
			kfree_skb(rep_skb);
			rc = -EMSGSIZE;
			goto out;
		}
		auto *stats = static_cast<struct cgroupstats *>(nla_data(na));
		memset(stats, 0, sizeof(*stats));
		rc = cgroupstats_build(stats, f.file->f_path.dentry);
		if (rc < 0) {
			kfree_skb(rep_skb);
			goto out;
		}
		genlmsg_end(rep_skb, genl_user_hdr(rep_skb));
		rc = genlmsg_reply(rep_skb, info);
		if (rc > 0)
			rc = 0;
	}
out:
	fdput(f);
	return rc;
}

struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct taskstats *stats = READ_ONCE(sig->stats);

	if (stats || thread_group_empty(tsk))
		return stats;

	/* Allocated without the lock; the loser of a race frees its spare. */
	auto *stats_new = static_cast<struct taskstats *>(kmem_cache_zalloc(taskstats_cache, GFP_KERNEL));
	{
		SpinLockIrq guard(tsk->sighand->siglock);
		stats = sig->stats;
		if (!stats) {
			stats = stats_new;
			WRITE_ONCE(sig->stats, stats_new);
			stats_new = nullptr;
		}
	}
	if (stats_new)
		kmem_cache_free(taskstats_cache, stats_new);
	return stats;
}

} // namespace

/* The group record of an exiting thread, made if needed, with its delay totals added. */
static noinline bool taskstats_exit_tgid(struct task_struct *tsk)
{
	if (!taskstats_tgid_alloc(tsk))
		return false;
	fill_tgid_exit(tsk);
	return true;
}

/* The exit message to this processor's listeners: only when some are registered. */
static noinline void taskstats_exit_send(struct task_struct *tsk, int group_dead, bool is_thread_group,
					 struct listener_list *listeners)
{
	size_t size = taskstats_packet_size();

	if (is_thread_group)
		size *= 2; /* room for the process's record too */

	struct sk_buff *rep_skb;
	if (prepare_reply(nullptr, TASKSTATS_CMD_NEW, &rep_skb, size) < 0)
		return;

	struct taskstats *stats = mk_reply(rep_skb, TASKSTATS_TYPE_PID, (u32)task_pid_nr_ns(tsk, &init_pid_ns));
	if (!stats)
		goto err;
	fill_stats(&init_user_ns, &init_pid_ns, tsk, stats);

	if (is_thread_group && group_dead) {
		stats = mk_reply(rep_skb, TASKSTATS_TYPE_TGID, (u32)task_tgid_nr_ns(tsk, &init_pid_ns));
		if (!stats)
			goto err;
		memcpy(stats, tsk->signal->stats, sizeof(*stats));
	}
	send_cpu_listeners(rep_skb, listeners);
	return;
err:
	kfree_skb(rep_skb);
}

extern "C" void taskstats_exit(struct task_struct *tsk, int group_dead)
{
	if (!family_registered)
		return;

	/* A lone thread without a group record (most exits) has nothing to add to one. */
	bool is_thread_group = false;
	if (unlikely(READ_ONCE(tsk->signal->stats) || !thread_group_empty(tsk)))
		is_thread_group = taskstats_exit_tgid(tsk);

	struct listener_list *listeners = raw_cpu_ptr(&listener_array);
	if (likely(list_empty(&listeners->list)))
		return;
	taskstats_exit_send(tsk, group_dead, is_thread_group, listeners);
}

extern "C" void taskstats_tgid_free(struct signal_struct *sig)
{
	if (sig->stats)
		kmem_cache_free(taskstats_cache, sig->stats);
	sig->stats = nullptr;
}

extern "C" void taskstats_init_early(void)
{
	taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 8, 0, nullptr);
	BUG_ON(!taskstats_cache);

	unsigned int i;
	for_each_possible_cpu(i) {
		INIT_LIST_HEAD(&per_cpu(listener_array, i).list);
		init_rwsem(&per_cpu(listener_array, i).sem);
	}
}

static int __init taskstats_init(void)
{
	int rc = genl_register_family(&family);
	if (rc)
		return rc;
	family_registered = 1;
	pr_info("registered taskstats version %d\n", TASKSTATS_GENL_VERSION);
	return 0;
}
late_initcall(taskstats_init);
