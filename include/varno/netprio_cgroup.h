/*
 * The network priority and class-id control groups: the tags they keep
 * in a socket's control-group word, and the per-device priority map the
 * transmit path reads.
 */
#pragma once
#include <varno/rcupdate.h>
#include <varno/types.h>
#include <varno/cgroup-defs.h>

struct sock_cgroup_data;
struct sk_buff;
struct task_struct;
struct net_device;

/* A device's priorities by group index, read under RCU. */
struct netprio_map {
	struct rcu_head rcu;
	u32 priomap_len;
	u32 priomap[];
};

/* The class-id group's state. */
struct cgroup_cls_state {
	struct cgroup_subsys_state css;
	u32 classid;
};

#ifdef __cplusplus
extern "C" {
#endif
/* The socket word's fields: prioidx reads 1 and classid 0 while it holds no data. */
u16 sock_cgroup_prioidx(const struct sock_cgroup_data *skcd);
u32 sock_cgroup_classid(const struct sock_cgroup_data *skcd);
void sock_cgroup_set_prioidx(struct sock_cgroup_data *skcd, u16 prioidx);
void sock_cgroup_set_classid(struct sock_cgroup_data *skcd, u32 classid);
/* Records the current task's class id and priority index in a new socket's word. */
void sock_update_classid(struct sock_cgroup_data *skcd);
void sock_update_netprioidx(struct sock_cgroup_data *skcd);
/* The net_cls state of the task's group, under RCU. */
struct cgroup_cls_state *task_cls_state(struct task_struct *p);
u32 task_cls_classid(struct task_struct *p);
u32 task_netprioidx(struct task_struct *p);
/* Gives a packet without priority the one its socket's group has on the device. */
void skb_update_prio(struct sk_buff *skb);
#ifdef __cplusplus
}
#endif
