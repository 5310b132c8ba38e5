/*
 * Queueing disciplines of a device.
 *
 * STAND-IN: no discipline objects exist yet; every device transmits as one
 * without a queue does (dev_queue_xmit), so these set-up and tear-down
 * steps have nothing to do.
 */
#include "../core/dev_internal.h"

extern "C" {

void dev_init_scheduler(struct net_device *dev)
{
	dev->qdisc = nullptr;
}

void dev_activate(struct net_device *)
{
}

void dev_deactivate_many(struct list_head *)
{
	synchronize_net();
}

void dev_shutdown(struct net_device *dev)
{
	dev->qdisc = nullptr;
}

} // extern "C"
