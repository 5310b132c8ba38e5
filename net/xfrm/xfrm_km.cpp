/*
 * The key-manager list: the modules through which negotiation daemons
 * configure associations hear of acquires, expiries and events, and
 * compile the per-socket policies handed in through socket options. The
 * system itself registers none.
 */
#include "xfrm_internal.h"
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

// Keeps the registered managers on one list that writers change under a spinlock and the other
// calls walk under RCU, so a manager's callback runs inside a read-side section and must not
// sleep. Notifications go to each manager that supplies the hook, while a mapping change stops at
// the first one that succeeds. Calls that put a question to the managers start from the negative
// answer, -EINVAL or false, which is also the result for an empty list. The socket-option path
// turns a compiled policy into one installed on the socket.
constinit LIST_HEAD(xfrm_km_list);
DEFINE_SPINLOCK(xfrm_km_lock);

} // namespace

extern "C" {

int xfrm_register_km(struct xfrm_mgr *km)
{
	spin_lock_bh(&xfrm_km_lock);
	list_add_tail_rcu(&km->list, &xfrm_km_list);
	spin_unlock_bh(&xfrm_km_lock);
	return 0;
}
EXPORT_SYMBOL(xfrm_register_km);

// The grace period lets walks that already reached km finish, so its owner may free it once this
// returns. The wait sleeps, which rules out atomic callers.
int xfrm_unregister_km(struct xfrm_mgr *km)
{
	spin_lock_bh(&xfrm_km_lock);
	list_del_rcu(&km->list);
	spin_unlock_bh(&xfrm_km_lock);
	synchronize_rcu();
	return 0;
}
EXPORT_SYMBOL(xfrm_unregister_km);

void km_state_notify(struct xfrm_state *x, const struct km_event *c)
{
	struct xfrm_mgr *km;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list)
		if (km->notify)
			km->notify(x, c);
	rcu_read_unlock();
}
EXPORT_SYMBOL(km_state_notify);

void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
	struct xfrm_mgr *km;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list)
		if (km->notify_policy)
			km->notify_policy(xp, dir, c);
	rcu_read_unlock();
}
EXPORT_SYMBOL(km_policy_notify);

// The event lives on this stack, so a manager that defers its work has to copy it.
void km_state_expired(struct xfrm_state *x, int hard, u32 portid)
{
	struct km_event c = {};

	c.data.hard = (u32)hard;
	c.portid = portid;
	c.event = XFRM_MSG_EXPIRE;
	c.net = x->xs_net;
	km_state_notify(x, &c);
}
EXPORT_SYMBOL(km_state_expired);

void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid)
{
	struct km_event c = {};

	c.data.hard = (u32)hard;
	c.portid = portid;
	c.event = XFRM_MSG_POLEXPIRE;
	c.net = pol->xp_net;
	km_policy_notify(pol, dir, &c);
}
EXPORT_SYMBOL(km_policy_expired);

int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol)
{
	struct xfrm_mgr *km;
	int err = -EINVAL;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		/* Every manager is asked, even after one accepted. */
		if (!km->acquire(x, t, pol))
			err = 0;
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(km_query);

int km_new_mapping(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport)
{
	struct xfrm_mgr *km;
	int err = -EINVAL;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (!km->new_mapping)
			continue;
		// err keeps the last answer: if two managers refuse, the second one's code is returned.
		err = km->new_mapping(x, ipaddr, sport);
		if (!err)
			break;
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(km_new_mapping);

int km_report(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr)
{
	struct xfrm_mgr *km;
	int err = -EINVAL;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list)
		if (km->report && !km->report(net, proto, sel, addr))
			err = 0;
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(km_report);

int km_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, const void *m, int num_migrate, const void *k)
{
	struct xfrm_mgr *km;
	int err = -EINVAL;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list)
		if (km->migrate && !km->migrate(sel, dir, type, m, num_migrate, k))
			err = 0;
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(km_migrate);

bool km_is_alive(const struct km_event *c)
{
	struct xfrm_mgr *km;
	bool alive = false;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (km->is_alive && km->is_alive(c)) {
			alive = true;
			break;
		}
	}
	rcu_read_unlock();
	return alive;
}
EXPORT_SYMBOL(km_is_alive);

int xfrm_user_policy(struct sock *sk, int optname, u8 __user *optval, int optlen)
{
	struct xfrm_policy *pol = nullptr;
	struct xfrm_mgr *km;
	int err;

	// The length comes from user space and sizes a kernel allocation, so it is held to 1..4096
	// first.
	if (optlen <= 0 || optlen > 4096)
		return -EMSGSIZE;
	auto *data = static_cast<u8 *>(kmalloc((size_t)optlen, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	if (copy_from_user(data, optval, (unsigned long)optlen)) {
		kfree(data);
		return -EFAULT;
	}
	err = -EINVAL;
	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		// A negative err sends the walk on to the next manager; zero or more is the direction the
		// policy is for, and ends it.
		pol = km->compile_policy(sk, optname, data, optlen, &err);
		if (err >= 0)
			break;
	}
	rcu_read_unlock();
	if (err >= 0) {
		/*
		 * A policy the socket cannot take (of another type than main, or
		 * for a direction other than in or out: a socket has no forward
		 * slot) is refused and goes unused.
		 */
		err = err <= XFRM_POLICY_OUT ? xfrm_sk_policy_insert(sk, err, pol) : -EINVAL;
		// Marked dead before the put, because xfrm_policy_destroy insists on a dead policy.
		if (err)
			pol->walk.dead = 1;
		xfrm_pol_put(pol); /* the compilation's reference */
	}
	kfree(data);
	return err;
}
EXPORT_SYMBOL(xfrm_user_policy);

} // extern "C"
