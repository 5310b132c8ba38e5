/*
 * Object events: the announcement to user space that an object was added,
 * removed, changed, moved, or went online or offline, as a list of
 * KEY=value variables numbered by a global sequence number.
 *
 * Each event is handed to the uevent helper program when one is set
 * (/sys/kernel/uevent_helper, the sysctl kernel.hotplug).
 */
#include <varno/kobject.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/umh.h>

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

/* Objects of a namespace other than the initial one are not the helper's business. */
bool kobj_usermode_filter(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);

	if (ops && ops->initial_ns && kobj->ktype->namespace_) {
		const void *init_ns = ops->initial_ns();
		const void *ns = kobj->ktype->namespace_(kobj);

		return ns && ns != init_ns;
	}
	return false;
}

void cleanup_uevent_env(struct subprocess_info *info)
{
	kfree(info->data);
}

/* The helper's arguments (program, subsystem) and its two extra variables. */
int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem)
{
	/* The subsystem is copied after the variables, outside envp. */
	const size_t len = strlen(subsystem) + 1;
	if ((size_t)env->buflen + len > sizeof(env->buf)) {
		WARN(1, KERN_ERR "init_uevent_argv: buffer size too small\n");
		return -ENOMEM;
	}
	env->argv[0] = uevent_helper;
	env->argv[1] = &env->buf[env->buflen];
	env->argv[2] = nullptr;
	memcpy(env->argv[1], subsystem, len);
	env->buflen += (int)len;

	int retval = add_uevent_var(env, "HOME=/");
	if (!retval)
		retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
	return retval;
}

} // namespace

extern "C" {

constinit u64 uevent_seqnum;
constinit char uevent_helper[UEVENT_HELPER_PATH_LEN];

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
		if (strncmp(name, buf, count) == 0 && name[count] == '\0') {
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
		/*
		 * STAND-IN for the netlink broadcast until sockets exist: there is no
		 * per-namespace socket to deliver the "action@devpath" datagram to, so
		 * the event reaches user space through the helper program only.
		 */
		retval = 0;
	}

	if (uevent_helper[0] && !kobj_usermode_filter(kobj)) {
		retval = init_uevent_argv(env, subsystem);
		if (retval)
			goto exit;
		struct subprocess_info *info = call_usermodehelper_setup(
			env->argv[0], env->argv, env->envp, GFP_KERNEL, nullptr, cleanup_uevent_env, env);
		if (!info) {
			retval = -ENOMEM;
			goto exit;
		}
		/* The request owns the environment now, whatever the outcome. */
		env = nullptr;
		retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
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
