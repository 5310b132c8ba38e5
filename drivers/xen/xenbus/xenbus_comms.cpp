/*
 * The byte stream to the store: two 1024-byte rings in one shared page and
 * an event channel each side signals after moving an index. The other end is
 * outside the guest's trust, so every index pair it can change is checked
 * before it is used: more than a ring's worth apart means the ring is reset
 * and the call fails, and no copy ever leaves the ring.
 */
#include "xenbus.h"
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/events.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/init.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus: " fmt

extern "C" {

struct xenstore_domain_interface *xen_store_interface;
int xen_store_evtchn;
unsigned long xen_store_gfn;
enum xenstore_init xen_store_domain_type;
int xenstored_ready;
int xenbus_irq;
DECLARE_WAIT_QUEUE_HEAD(xb_waitq);
DECLARE_WORK(probe_work, xenbus_probe);

} // extern "C"

EXPORT_SYMBOL_GPL(xen_store_interface);
EXPORT_SYMBOL_GPL(xen_store_evtchn);
EXPORT_SYMBOL_GPL(xen_store_domain_type);
EXPORT_SYMBOL_GPL(xenstored_ready);

static bool check_indexes(XENSTORE_RING_IDX cons, XENSTORE_RING_IDX prod)
{
	return (prod - cons) <= XENSTORE_RING_SIZE;
}

static bool req_ring_full(void)
{
	struct xenstore_domain_interface *intf = xen_store_interface;
	return READ_ONCE(intf->req_prod) - READ_ONCE(intf->req_cons) == XENSTORE_RING_SIZE;
}

static irqreturn_t wake_waiting(int irq, void *dev_id)
{
	if (unlikely(xenstored_ready == 0)) {
		xenstored_ready = 1;
		schedule_work(&probe_work);
	}
	wake_up_all(&xb_waitq);
	return IRQ_HANDLED;
}

/*
 * The store frames requests by their headers' lengths alone: a message cut
 * short by a signal would take the next request's bytes as its own, and
 * every reply after it would answer the wrong caller. So a signal ends the
 * wait for room only before the first byte of a message is on the wire;
 * once it is (started), the rest is sent whatever comes.
 */
static int xb_write_common(const void *data, unsigned int len, bool started)
{
	struct xenstore_domain_interface *intf = xen_store_interface;
	const char *src = static_cast<const char *>(data);

	while (len != 0) {
		if (started) {
			wait_event(xb_waitq, !req_ring_full());
		} else {
			int rc = wait_event_interruptible(xb_waitq, !req_ring_full());
			if (rc < 0)
				return rc;
		}

		XENSTORE_RING_IDX cons = READ_ONCE(intf->req_cons);
		XENSTORE_RING_IDX prod = READ_ONCE(intf->req_prod);
		if (!check_indexes(cons, prod)) {
			intf->req_cons = intf->req_prod = 0;
			return -EIO;
		}

		unsigned int avail = XENSTORE_RING_SIZE - (prod & (XENSTORE_RING_SIZE - 1));
		if (avail > XENSTORE_RING_SIZE - (prod - cons))
			avail = XENSTORE_RING_SIZE - (prod - cons);
		if (avail == 0)
			continue;
		if (avail > len)
			avail = len;

		/* The data goes in only after the consumer index was read. */
		smp_mb();
		memcpy(intf->req + (prod & (XENSTORE_RING_SIZE - 1)), src, avail);
		src += avail;
		len -= avail;
		/* The bytes are visible before the producer index that covers them. */
		smp_wmb();
		WRITE_ONCE(intf->req_prod, prod + avail);
		started = true;

		notify_remote_via_evtchn((evtchn_port_t)xen_store_evtchn);
	}
	return 0;
}

extern "C" int xb_write(const void *data, unsigned int len)
{
	return xb_write_common(data, len, false);
}

extern "C" int xb_write_rest(const void *data, unsigned int len)
{
	return xb_write_common(data, len, true);
}

extern "C" int xb_data_to_read(void)
{
	struct xenstore_domain_interface *intf = xen_store_interface;
	return READ_ONCE(intf->rsp_cons) != READ_ONCE(intf->rsp_prod);
}

extern "C" int xb_wait_for_data_to_read(void)
{
	return wait_event_interruptible(xb_waitq, xb_data_to_read());
}

extern "C" int xb_read(void *data, unsigned int len)
{
	struct xenstore_domain_interface *intf = xen_store_interface;
	char *dst = static_cast<char *>(data);

	while (len != 0) {
		int rc = xb_wait_for_data_to_read();
		if (rc < 0)
			return rc;

		XENSTORE_RING_IDX cons = READ_ONCE(intf->rsp_cons);
		XENSTORE_RING_IDX prod = READ_ONCE(intf->rsp_prod);
		if (!check_indexes(cons, prod)) {
			intf->rsp_cons = intf->rsp_prod = 0;
			return -EIO;
		}

		unsigned int avail = XENSTORE_RING_SIZE - (cons & (XENSTORE_RING_SIZE - 1));
		if (avail > prod - cons)
			avail = prod - cons;
		if (avail == 0)
			continue;
		if (avail > len)
			avail = len;

		smp_rmb();
		memcpy(dst, intf->rsp + (cons & (XENSTORE_RING_SIZE - 1)), avail);
		dst += avail;
		len -= avail;
		/* Copied out before the other end may reuse the space. */
		smp_mb();
		WRITE_ONCE(intf->rsp_cons, cons + avail);

		pr_debug("Finished read of %i bytes (%i to go)\n", (int)avail, (int)len);

		notify_remote_via_evtchn((evtchn_port_t)xen_store_evtchn);
	}
	return 0;
}

extern "C" int xb_init_comms(void)
{
	struct xenstore_domain_interface *intf = xen_store_interface;

	if (intf->req_prod != intf->req_cons)
		pr_err("request ring is not quiescent (%08x:%08x)!\n", intf->req_cons,
		       intf->req_prod);

	if (intf->rsp_prod != intf->rsp_cons) {
		pr_warn("response ring is not quiescent (%08x:%08x): fixing up\n", intf->rsp_cons,
			intf->rsp_prod);
		if (!reset_devices)
			intf->rsp_cons = intf->rsp_prod;
	}

	if (xenbus_irq) {
		rebind_evtchn_irq(xen_store_evtchn, xenbus_irq);
		return 0;
	}

	int err = bind_evtchn_to_irqhandler((evtchn_port_t)xen_store_evtchn, wake_waiting, 0,
					    "xenbus", &xb_waitq);
	if (err < 0) {
		pr_err("request irq failed %i\n", err);
		return err;
	}
	xenbus_irq = err;
	return 0;
}

extern "C" void xb_deinit_comms(void)
{
	unbind_from_irqhandler(xenbus_irq, &xb_waitq);
	xenbus_irq = 0;
}
