/*
 * STAND-IN for network namespaces until the networking core exists: every
 * task lives in the initial namespace, which is never released, and no
 * other can be made.
 */
#include <varno/net_namespace.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <uapi/varno/sched.h>

extern "C" {

/* One reference for the initial namespace set. */
constinit struct net init_net = { .count = ATOMIC_INIT(1), .core = { .sysctl_somaxconn = 128 } };

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
	if (flags & CLONE_NEWNET)
		return static_cast<struct net *>(ERR_PTR(-EINVAL));
	return get_net(old_net);
}

void __put_net(struct net *net)
{
	WARN_ONCE(1, "network namespace %p released before namespaces exist\n", net);
}

} // extern "C"
