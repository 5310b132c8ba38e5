/*
 * Link watch: carrier and dormant changes are queued as events and applied
 * later under the rtnl lock, turning them into the operational state
 * (RFC 2863) and announcing it. Urgent events (an open device coming up)
 * are run at once; the others at most once a second.
 */
#include <varno/export.h>
#include "dev_internal.h"
#include <varno/jiffies.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/workqueue.h>

namespace {

// Moves the handling of link changes out of the caller and into a work item that holds the rtnl
// lock. linkwatch_fire_event puts the device on lweventlist with a reference and schedules the
// work; the work takes the list over and passes devices to linkwatch_do_dev, which updates the
// state, activates or deactivates the device and drops the reference. A pending bit keeps repeated
// events from queueing a device twice. Until linkwatch_nextevent is reached, the work handles
// urgent devices only.
unsigned long linkwatch_flags; /* bit 0: an urgent pass is scheduled */
unsigned long linkwatch_nextevent;
LIST_HEAD(lweventlist);
DEFINE_SPINLOCK(lweventlist_lock);

void linkwatch_event(struct work_struct *dummy);
DECLARE_DELAYED_WORK(linkwatch_work, linkwatch_event);

unsigned char default_operstate(const struct net_device *dev)
{
	// An ifindex that differs from the iflink marks a device stacked on another, so the loss of
	// carrier is put down to the lower layer.
	if (!netif_carrier_ok(dev))
		return dev->ifindex != dev_get_iflink(dev) ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	if (netif_dormant(dev))
		return IF_OPER_DORMANT;
	return IF_OPER_UP;
}

void rfc2863_policy(struct net_device *dev)
{
	unsigned char operstate = default_operstate(dev);

	if (operstate == dev->operstate)
		return;
	spin_lock_bh(&dev_base_lock);
	// Link mode 1 holds a device at dormant although its carrier is up.
	if (dev->link_mode == 1 && operstate == IF_OPER_UP)
		operstate = IF_OPER_DORMANT;
	dev->operstate = operstate;
	spin_unlock_bh(&dev_base_lock);
}

bool linkwatch_urgent_event(struct net_device *dev)
{
	if (!netif_running(dev))
		return false;
	if (dev->ifindex != dev_get_iflink(dev))
		return true;
	if (dev->priv_flags & IFF_TEAM_PORT)
		return true;
	/* Coming up: a queue whose discipline waits for the carrier to be activated. */
	return netif_carrier_ok(dev) && qdisc_tx_changing(dev);
}

void linkwatch_schedule_work(bool urgent)
{
	// Unsigned on purpose: a time already past wraps to a huge value, which the check against HZ
	// below turns into no delay.
	unsigned long delay = linkwatch_nextevent - jiffies;

	// The urgent pass already due reschedules whatever it leaves on the list.
	if (test_bit(0, &linkwatch_flags))
		return;
	if (urgent) {
		if (test_and_set_bit(0, &linkwatch_flags))
			return;
		// Pulls forward a pass that is waiting out its delay; queue_delayed_work below would leave
		// it where it is.
		mod_delayed_work(system_wq, &linkwatch_work, 0);
		return;
	}
	if (delay > HZ)
		delay = 0;
	queue_delayed_work(system_wq, &linkwatch_work, delay);
}

void linkwatch_do_dev(struct net_device *dev)
{
	smp_mb();
	// Cleared before the state is read, so a change that arrives during the handling queues the
	// device again and is not lost.
	clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
	rfc2863_policy(dev);
	if (dev->flags & IFF_UP) {
		if (netif_carrier_ok(dev))
			dev_activate(dev);
		else
			dev_deactivate(dev);
		netdev_state_change(dev);
	}
	// Balances the dev_hold made at queueing, so this may only be called for a device just taken
	// off the list.
	dev_put(dev);
}

void __linkwatch_run_queue(bool urgent_only)
{
	struct net_device *dev;
	LIST_HEAD(wrk);

	// A full pass opens a new one-second window. An urgent pass leaves the window alone, unless it
	// ends more than a second ahead and would hold ordinary events back too long.
	if (!urgent_only)
		linkwatch_nextevent = jiffies + HZ;
	else if (time_after(linkwatch_nextevent, jiffies + HZ))
		linkwatch_nextevent = jiffies;
	// Cleared before the list is taken, so an urgent event from here on can schedule another pass.
	clear_bit(0, &linkwatch_flags);

	/* Explicit calls: the lock is dropped around each device's handling. */
	spin_lock_irq(&lweventlist_lock);
	// The private list makes the loop end: devices put back below go to lweventlist and are not
	// met again in this pass.
	list_splice_init(&lweventlist, &wrk);
	while (!list_empty(&wrk)) {
		dev = list_first_entry(&wrk, struct net_device, link_watch_list);
		list_del_init(&dev->link_watch_list);
		if (urgent_only && !linkwatch_urgent_event(dev)) {
			// Put back with its reference and pending bit untouched, to wait for a full pass.
			list_add_tail(&dev->link_watch_list, &lweventlist);
			continue;
		}
		spin_unlock_irq(&lweventlist_lock);
		linkwatch_do_dev(dev);
		spin_lock_irq(&lweventlist_lock);
	}
	if (!list_empty(&lweventlist))
		linkwatch_schedule_work(false);
	spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_event(struct work_struct *)
{
	RtnlGuard rtnl;
	__linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
}

} // namespace

extern "C" {

void linkwatch_init_dev(struct net_device *dev)
{
	if (!netif_carrier_ok(dev) || netif_dormant(dev))
		rfc2863_policy(dev);
}

// A device still queued is handled at once, which also drops the queue's reference; one that is
// not queued needs nothing.
void linkwatch_forget_dev(struct net_device *dev)
{
	bool clean = false;

	spin_lock_irq(&lweventlist_lock);
	if (!list_empty(&dev->link_watch_list)) {
		list_del_init(&dev->link_watch_list);
		clean = true;
	}
	spin_unlock_irq(&lweventlist_lock);
	if (clean)
		linkwatch_do_dev(dev);
}

void linkwatch_run_queue(void)
{
	__linkwatch_run_queue(false);
}

void linkwatch_fire_event(struct net_device *dev)
{
	bool urgent = linkwatch_urgent_event(dev);

	if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
		spin_lock_irq(&lweventlist_lock);
		if (list_empty(&dev->link_watch_list)) {
			list_add_tail(&dev->link_watch_list, &lweventlist);
			dev_hold(dev);
		}
		spin_unlock_irq(&lweventlist_lock);
	} else if (!urgent) {
		return;
	}
	linkwatch_schedule_work(urgent);
}

void netif_carrier_on(struct net_device *dev)
{
	// The old value of the bit is tested, so repeated calls count and announce a change only once.
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		// Before registration only the bit is kept; linkwatch_init_dev can derive the operational
		// state from it.
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_changes);
		linkwatch_fire_event(dev);
		if (netif_running(dev))
			__netdev_watchdog_up(dev);
	}
}

void netif_carrier_off(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_changes);
		linkwatch_fire_event(dev);
	}
}

/* A stacked device takes the dormant and carrier state of the device below. */
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev)
{
	if (rootdev->operstate == IF_OPER_DORMANT)
		netif_dormant_on(dev);
	else
		netif_dormant_off(dev);
	if (netif_carrier_ok(rootdev)) {
		if (!netif_carrier_ok(dev))
			netif_carrier_on(dev);
	} else {
		if (netif_carrier_ok(dev))
			netif_carrier_off(dev);
	}
}
EXPORT_SYMBOL(netif_stacked_transfer_operstate);

} // extern "C"
EXPORT_SYMBOL(netif_carrier_on);
EXPORT_SYMBOL(netif_carrier_off);
