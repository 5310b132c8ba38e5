/*
 * Object events: the announcement to user space that an object was added,
 * removed, changed, moved, or went online or offline, as a list of
 * KEY=value variables numbered by a global sequence number.
 *
 * Each event is broadcast as one datagram ("action@devpath", then the
 * variables, each NUL-terminated) to group 1 of the NETLINK_KOBJECT_UEVENT
 * socket of every network namespace that has listeners. Events go only to
 * netlink: no program is started for them.
 */
#include <varno/kobject.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lock_guard.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr const char *kobject_actions[] = {
	[KOBJ_ADD] = "add",
	[KOBJ_REMOVE] = "remove",
	[KOBJ_CHANGE] = "change",
	[KOBJ_MOVE] = "move",
	[KOBJ_ONLINE] = "online",
	[KOBJ_OFFLINE] = "offline",
};

/* Numbers events and serialises their delivery, so receivers see SEQNUM rising. */
constinit DEFINE_MUTEX(uevent_sock_mutex);

/* Each namespace's NETLINK_KOBJECT_UEVENT socket, in creation order (under uevent_sock_mutex). */
struct uevent_sock {
	struct list_head list;
	struct sock *sk;
};
LIST_HEAD(uevent_sock_list);

/* A receiving socket of another namespace than the object's skips the event. */
int kobj_bcast_filter(struct sock *dsk, struct sk_buff *, void *data)
{
	struct kobject *kobj = static_cast<struct kobject *>(data);
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);

	/* A set's member (a device's queue directory) is tagged through the set's parent. */
	if (!ops && kobj->kset && kobj->kset->kobj.parent)
		ops = kobj_ns_ops(kobj->kset->kobj.parent);
	if (ops && ops->netlink_ns && kobj->ktype->namespace_) {
		const void *sock_ns = ops->netlink_ns(dsk);
		const void *ns = kobj->ktype->namespace_(kobj);

		return sock_ns != ns;
	}
	return 0;
}

/* The event to every namespace's listeners; the caller holds uevent_sock_mutex. */
int uevent_broadcast_locked(struct kobject *kobj, const char *action_string, const char *devpath,
			    const struct kobj_uevent_env *env)
{
	struct uevent_sock *ue_sk;
	int retval = 0;

	lockdep_assert_held(&uevent_sock_mutex);
	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		struct sock *uevent_sock = ue_sk->sk;

		if (!netlink_has_listeners(uevent_sock, 1))
			continue;
		size_t len = strlen(action_string) + strlen(devpath) + 2;
		struct sk_buff *skb = __alloc_skb((unsigned int)(len + (size_t)env->buflen), GFP_KERNEL, 0, -1);
		if (!skb) {
			retval = -ENOMEM;
			continue;
		}
		char *scratch = reinterpret_cast<char *>(skb_put(skb, (unsigned int)len));
		sprintf(scratch, "%s@%s", action_string, devpath);
		memcpy(skb_put(skb, (unsigned int)env->buflen), env->buf, (size_t)env->buflen);
		NETLINK_CB(skb).dst_group = 1;
		retval = netlink_broadcast_filtered(uevent_sock, skb, 0, 1, GFP_KERNEL, kobj_bcast_filter, kobj);
		/* A receiver that overflowed, or none at all: not the sender's failure. */
		if (retval == -ENOBUFS || retval == -ESRCH)
			retval = 0;
	}
	return retval;
}

int uevent_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = 1;
	cfg.flags = NL_CFG_USER_RECV;

	auto *ue_sk = static_cast<struct uevent_sock *>(kzalloc(sizeof(struct uevent_sock), GFP_KERNEL));
	if (!ue_sk)
		return -ENOMEM;
	ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!ue_sk->sk) {
		pr_err("kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	MutexGuard guard(uevent_sock_mutex);
	list_add_tail(&ue_sk->list, &uevent_sock_list);
	return 0;
}

void uevent_net_exit(struct net *net)
{
	struct uevent_sock *ue_sk, *found = nullptr;

	{
		MutexGuard guard(uevent_sock_mutex);

		list_for_each_entry(ue_sk, &uevent_sock_list, list) {
			if (sock_net(ue_sk->sk) == net) {
				found = ue_sk;
				break;
			}
		}
		if (found)
			list_del(&found->list);
	}
	if (!found)
		return;
	netlink_kernel_release(found->sk);
	kfree(found);
}

struct pernet_operations uevent_net_ops = {
	.list = {},
	.init = uevent_net_init,
	.exit = uevent_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int kobject_uevent_init()
{
	return register_pernet_subsys(&uevent_net_ops);
}

} // namespace

extern "C" {

constinit u64 uevent_seqnum;

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
	if (!count)
		return -EINVAL;
	if (buf[count - 1] == '\n' || buf[count - 1] == '\0')
		count--;
	if (!count)
		return -EINVAL;

	for (int action = 0; action < KOBJ_MAX; action++) {
		const char *name = kobject_actions[action];
		/* Lengths first: the name is never read past its end, and an inner NUL never matches. */
		if (strlen(name) == count && memcmp(name, buf, count) == 0) {
			*type = (enum kobject_action)action;
			return 0;
		}
	}
	return -EINVAL;
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}

	va_list args;
	const size_t space = sizeof(env->buf) - env->buflen;

	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], space, format, args);
	va_end(args);

	if (len < 0 || (size_t)len >= space) {
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}

	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}
EXPORT_SYMBOL_GPL(add_uevent_var);

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	struct kobj_uevent_env *env;
	const char *action_string = kobject_actions[action];
	const char *subsystem;
	struct kobject *top_kobj;
	struct kset *kset;
	const struct kset_uevent_ops *uevent_ops;
	char *devpath = nullptr;
	int retval;

	pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

	/* The set of the object or of its nearest ancestor that has one. */
	top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset) {
		pr_debug("kobject: '%s' (%p): %s: attempted to send uevent without kset!\n",
			 kobject_name(kobj), kobj, __func__);
		return -EINVAL;
	}
	kset = top_kobj->kset;
	uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress) {
		pr_debug("kobject: '%s' (%p): %s: uevent_suppress caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj)) {
		pr_debug("kobject: '%s' (%p): %s: filter function caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}

	if (uevent_ops && uevent_ops->name)
		subsystem = uevent_ops->name(kset, kobj);
	else
		subsystem = kobject_name(&kset->kobj);
	if (!subsystem) {
		pr_debug("kobject: '%s' (%p): %s: unset subsystem caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	if (envp_ext) {
		for (int i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}

	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kset, kobj, env);
		if (retval) {
			pr_debug("kobject: '%s' (%p): %s: uevent() returned %d\n",
				 kobject_name(kobj), kobj, __func__, retval);
			goto exit;
		}
	}

	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	{
		MutexGuard guard(uevent_sock_mutex);
		retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
		if (retval)
			goto exit;
		retval = uevent_broadcast_locked(kobj, action_string, devpath, env);
	}

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}
EXPORT_SYMBOL_GPL(kobject_uevent_env);

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}
EXPORT_SYMBOL_GPL(kobject_uevent);

} // extern "C"

postcore_initcall(kobject_uevent_init);
