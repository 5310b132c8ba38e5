/*
 * STAND-IN for object events until the device model's event layer exists:
 * an event is not delivered to anyone (no netlink socket, no helper
 * program); it only numbers itself and records on the object that its
 * "add" or "remove" event went out, which is what kobject release and the
 * /sys/kernel/uevent_seqnum file rely on.
 */
#include <varno/kobject.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/export.h>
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

} // namespace

extern "C" {

constinit u64 uevent_seqnum;

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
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

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[])
{
	(void)envp;
	if (kobj->uevent_suppress)
		return 0;
	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;
	AtomicRef(uevent_seqnum).fetch_add(1, MemoryOrder::Relaxed);
	return 0;
}
EXPORT_SYMBOL_GPL(kobject_uevent_env);

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}
EXPORT_SYMBOL_GPL(kobject_uevent);

} // extern "C"
