/*
 * Two PCI Express port features on made-up hierarchies: Downstream Port
 * Containment (the devices below a contained port go, last first, and
 * the port is released whether or not its link went down, the interrupt
 * is acknowledged before that, and an event while the port itself is
 * being removed does not hang both), and which
 * ports and endpoints join the Precision Time Measurement hierarchy with
 * which granularity.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pcieport.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/irq.h>
#include <varno/interrupt.h>
#include <varno/workqueue.h>
#include <varno/notifier.h>
#include <varno/irqflags.h>
#include <varno/irqdesc.h>
#include <varno/numa.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include "fake_pci_tree_ktest.h"
#include "ktest_log.h"

namespace {

constexpr int EXP = 0x40, EXT = 0x100;

void pcie(FakeTree *t, int f, int type, u16 lnksta)
{
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	t->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | (type << 4 | 2) << 16), 4);
	t->put(f, EXP + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_RBER, 4);
	t->put(f, EXP + PCI_EXP_LNKSTA, lnksta, 2);
}

/* Device numbers on the contained bus in the order they were removed. */
struct Removed {
	struct notifier_block nb;
	int bus;
	unsigned int order[8];
	int n;
};

int on_pci_event(struct notifier_block *nb, unsigned long action, void *data)
{
	auto *r = container_of(nb, Removed, nb);
	auto *dev = static_cast<struct pci_dev *>(data);
	if (action == PCI_NOTIFY_DEL_DEVICE && pci_domain_nr(dev->bus) == FAKE_DOMAIN && dev->bus->number == r->bus &&
	    r->n < 8)
		r->order[r->n++] = dev->devfn;
	return NOTIFIER_RESULT_DONE;
}

/* Whether the log records since seq hold want. */
bool logged_since(u64 seq, const char *want)
{
	static char text[4096], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return strstr(text, want) != nullptr;
}

void containment(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 status; /* as the port reports it */
		bool link_stays_up;
		int want_removed;
		const char *want_event; /* the event line; null: none */
		const char *want_reason;
	};
	constexpr u16 TRIG = PCI_EXP_DPC_STATUS_TRIGGER | PCI_EXP_DPC_STATUS_INTERRUPT;
	static const Case cases[] = {
		{"ERR_FATAL", TRIG | 2 << 1, false, 3, "DPC containment event, status:0x000d source:0x0000\n",
		 "DPC ERR_FATAL triggered, remove downstream devices\n"},
		{"link stays up", TRIG | 1 << 1, true, 3, "DPC containment event, status:0x000b source:0x0000\n",
		 "DPC ERR_NONFATAL triggered, remove downstream devices\n"},
		{"unmasked uncorrectable error", TRIG, false, 3, "status:0x0009",
		 "DPC unmasked uncorrectable error triggered, remove downstream devices\n"},
		{"extension", TRIG | 3 << 1, false, 3, "status:0x000f",
		 "DPC extended error triggered, remove downstream devices\n"},
		{"interrupt of another service", 0, false, 0, nullptr, nullptr},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT, c.link_stays_up ? PCI_EXP_LNKSTA_DLLLA : 0);
		s.t->put(rp, EXT, PCI_EXT_CAP_ID_DPC | 1u << 16, 4);
		/* Message 3, RP extensions, software trigger, PIO log of 5, DL_Active */
		s.t->put(rp, EXT + PCI_EXP_DPC_CAP, 0x15a3, 2);
		s.t->set_wmask(rp, EXT + PCI_EXP_DPC_CTL, 0xffff);
		s.t->set_w1c(rp, EXT + PCI_EXP_DPC_STATUS, PCI_EXP_DPC_STATUS_TRIGGER | PCI_EXP_DPC_STATUS_INTERRUPT);
		for (unsigned int fn = 0; fn < 3; fn++)
			s.t->add(rp, PCI_DEVFN(0, fn), 0x7e7e, static_cast<u16>(0x6100 + fn), 0x020000 << 8,
				 fn ? PCI_HEADER_TYPE_NORMAL : 0x80);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *port = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, port);

		int irq = irq_alloc_desc(NUMA_NO_NODE);
		KTEST_ASSERT(t, irq > 0);
		irq_set_chip_and_handler(static_cast<unsigned int>(irq), &dummy_irq_chip, handle_simple_irq);
		struct pcie_device *srv = new_service_device(port, irq, "fake-dpc");
		KTEST_ASSERT(t, srv);
		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, dpc_driver.probe(srv), 0);
		KTEST_CASE_EQ(t, c.name,
			      logged_since(seq, "DPC error containment capabilities: Int Msg #3, RPExt+ PoisonedTLP- "
						"SwTrigger+ RP PIO Log 5, DL_ActiveErr+\n"),
			      true);
		KTEST_CASE_EQ(t, c.name, s.t->get32(rp, EXT + PCI_EXP_DPC_CTL) & 0xffff,
			      static_cast<u32>(PCI_EXP_DPC_CTL_EN_NONFATAL | PCI_EXP_DPC_CTL_INT_EN));

		auto *removed = static_cast<Removed *>(kzalloc(sizeof(Removed), GFP_KERNEL));
		KTEST_ASSERT(t, removed);
		removed->nb.notifier_call = on_pci_event;
		removed->bus = 1;
		pci_bus_register_notifier(&removed->nb);
		s.t->put(rp, EXT + PCI_EXP_DPC_STATUS, c.status, 2);
		seq = ktest_log::seq_now();
		unsigned long flags;
		local_irq_save(flags);
		generic_handle_irq(static_cast<unsigned int>(irq));
		local_irq_restore(flags);
		synchronize_irq(static_cast<unsigned int>(irq));
		flush_scheduled_work();
		pci_bus_unregister_notifier(&removed->nb);

		KTEST_CASE_EQ(t, c.name, removed->n, c.want_removed);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, c.want_event ? c.want_event : "DPC containment event"),
			      c.want_event != nullptr);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, c.want_reason ? c.want_reason : " triggered, remove"),
			      c.want_reason != nullptr);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, "Link state not disabled for DPC event"), c.link_stays_up);
		if (c.want_removed == 3) {
			KTEST_CASE_EQ(t, c.name, removed->order[0], PCI_DEVFN(0, 2));
			KTEST_CASE_EQ(t, c.name, removed->order[2], PCI_DEVFN(0, 0));
			KTEST_CASE_EQ(t, c.name, list_empty(&port->subordinate->devices), true);
		}
		/* Released: the trigger and interrupt status are written back. */
		KTEST_CASE_EQ(t, c.name, s.t->get32(rp, EXT + PCI_EXP_DPC_STATUS) & TRIG, 0u);

		dpc_driver.remove(srv);
		KTEST_CASE_EQ(t, c.name, s.t->get32(rp, EXT + PCI_EXP_DPC_CTL) & 0xffff, 0u);
		put_device(&srv->device);
		irq_free_desc(static_cast<unsigned int>(irq));
		kfree(removed);
	}
}

/* Whether dev logged want since seq, or, for a null want, no PTM line at all. */
bool ptm_logged(u64 seq, struct pci_dev *dev, const char *want)
{
	char line[96];
	snprintf(line, sizeof(line), "%s: %s", pci_name(dev), want ? want : "PTM enabled");
	return logged_since(seq, line) == (want != nullptr);
}

/* A root port, a switch's upstream port below it and an endpoint below that. */
void time_measurement(struct ktest *t)
{
	constexpr u32 NONE = ~0U, REQ = PCI_PTM_CAP_REQ, ROOT = PCI_PTM_CAP_ROOT;
	struct Case {
		const char *name;
		u32 rp_cap, up_cap, ep_cap; /* NONE: no capability */
		u32 want_rp, want_up;       /* control registers after the scan */
		int want_ep;                /* pci_enable_ptm of the endpoint */
		u32 want_ep_ctrl;
		const char *want_rp_msg, *want_up_msg, *want_ep_msg; /* null: no PTM message for the function */
	};
	static const Case cases[] = {
		{"root with the coarsest clock", ROOT | 255 << 8, NONE, NONE, 0xff03, 0, -EINVAL, 0,
		 "PTM enabled (root), >254ns granularity\n", nullptr, nullptr},
		{"root of unknown granularity", ROOT, REQ | 10 << 8, REQ, 0x0003, 0x0001, 0, 0x0001,
		 "PTM enabled (root), unknown granularity\n", "PTM enabled, unknown granularity\n",
		 "PTM enabled, unknown granularity\n"},
		{"root coarser than the port", ROOT | 100 << 8, REQ | 10 << 8, REQ, 0x6403, 0x6401, 0, 0x6401,
		 "PTM enabled (root), 100dns granularity\n", "PTM enabled, 100dns granularity\n",
		 "PTM enabled, 100dns granularity\n"},
		{"root finer than the port", ROOT | 10 << 8, REQ | 200 << 8, REQ, 0x0a03, 0x0001, 0, 0x0001,
		 "PTM enabled (root), 10dns granularity\n", "PTM enabled, unknown granularity\n",
		 "PTM enabled, unknown granularity\n"},
		{"no root", REQ | 10 << 8, REQ, REQ, 0, 0, -EINVAL, 0, nullptr, nullptr, nullptr},
		{"endpoint that cannot request", ROOT, REQ, 0, 0x0003, 0x0001, -EINVAL, 0,
		 "PTM enabled (root), unknown granularity\n", "PTM enabled, unknown granularity\n", nullptr},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 2);
		pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT, 0);
		int up = s.t->add_bridge(rp, PCI_DEVFN(0, 0), 1, 2, 2);
		pcie(s.t, up, PCI_EXP_TYPE_UPSTREAM, 0);
		int ep = s.t->add(up, PCI_DEVFN(0, 0), 0x7e7e, 0x6200, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		pcie(s.t, ep, PCI_EXP_TYPE_ENDPOINT, 0);
		const int fs[] = {rp, up, ep};
		const u32 caps[] = {c.rp_cap, c.up_cap, c.ep_cap};
		for (int i = 0; i < 3; i++) {
			if (caps[i] == NONE)
				continue;
			s.t->put(fs[i], EXT, PCI_EXT_CAP_ID_PTM | 1u << 16, 4);
			s.t->put(fs[i], EXT + PCI_PTM_CAP, caps[i], 4);
			s.t->set_wmask(fs[i], EXT + PCI_PTM_CTRL, 0xffffffff);
		}
		u64 seq = ktest_log::seq_now();
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *epdev = s.dev(2, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, epdev);
		struct pci_dev *rpdev = s.dev(0, PCI_DEVFN(1, 0)), *updev = s.dev(1, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, rpdev && updev);
		KTEST_CASE_EQ(t, c.name, ptm_logged(seq, rpdev, c.want_rp_msg), true);
		KTEST_CASE_EQ(t, c.name, ptm_logged(seq, updev, c.want_up_msg), true);
		KTEST_CASE_EQ(t, c.name, s.t->get32(rp, EXT + PCI_PTM_CTRL) * (c.rp_cap != NONE), c.want_rp);
		KTEST_CASE_EQ(t, c.name, s.t->get32(up, EXT + PCI_PTM_CTRL) * (c.up_cap != NONE), c.want_up);
		/* Endpoints wait for their drivers. */
		KTEST_CASE_EQ(t, c.name, static_cast<int>(epdev->ptm_enabled), 0);
		u8 gran = 0xee;
		seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, pci_enable_ptm(epdev, &gran), c.want_ep);
		KTEST_CASE_EQ(t, c.name, ptm_logged(seq, epdev, c.want_ep_msg), true);
		KTEST_CASE_EQ(t, c.name, s.t->get32(ep, EXT + PCI_PTM_CTRL) * (c.ep_cap != NONE), c.want_ep_ctrl);
		KTEST_CASE_EQ(t, c.name, static_cast<u32>(gran), c.want_ep ? 0xeeu : c.want_ep_ctrl >> 8);
	}
}

/* A root port with the containment capability and one device below it, its service probed on a test interrupt. */
struct DpcPort {
	Scan s;
	int rp = -1, irq = 0;
	struct pci_dev *port = nullptr;
	struct pcie_device *srv = nullptr;

	bool setup(struct ktest *t)
	{
		if (!s.t)
			return need(t, false, "scan");
		rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT, 0);
		s.t->put(rp, EXT, PCI_EXT_CAP_ID_DPC | 1u << 16, 4);
		s.t->set_wmask(rp, EXT + PCI_EXP_DPC_CTL, 0xffff);
		s.t->set_w1c(rp, EXT + PCI_EXP_DPC_STATUS, PCI_EXP_DPC_STATUS_TRIGGER | PCI_EXP_DPC_STATUS_INTERRUPT);
		s.t->add(rp, PCI_DEVFN(0, 0), 0x7e7e, 0x6100, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		if (!s.scan())
			return need(t, false, "scan");
		port = s.dev(0, PCI_DEVFN(1, 0));
		if (!port)
			return need(t, false, "root port");
		irq = irq_alloc_desc(NUMA_NO_NODE);
		if (irq <= 0)
			return need(t, false, "interrupt");
		irq_set_chip_and_handler(static_cast<unsigned int>(irq), &dummy_irq_chip, handle_simple_irq);
		srv = new_service_device(port, irq, "fake-dpc");
		if (!srv)
			return need(t, false, "service device");
		return need(t, dpc_driver.probe(srv) == 0, "probe");
	}

	/* Records a set-up step that failed. */
	static bool need(struct ktest *t, bool ok, const char *what)
	{
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "set-up: %s", what);
		return ok;
	}
};

/*
 * The interrupt is acknowledged at once (a level line would stay asserted
 * until the link is down), while the port stays contained until the work
 * has removed the devices below it; the work is held up by the rescan lock.
 */
void interrupt_acknowledged_first(struct ktest *t)
{
	constexpr u16 TRIG = PCI_EXP_DPC_STATUS_TRIGGER, INT = PCI_EXP_DPC_STATUS_INTERRUPT;
	DpcPort d;
	if (!d.setup(t))
		return;
	Scan &s = d.s;
	const int rp = d.rp, irq = d.irq;
	struct pci_dev *port = d.port;
	struct pcie_device *srv = d.srv;

	pci_lock_rescan_remove();
	s.t->put(rp, EXT + PCI_EXP_DPC_STATUS, TRIG | INT | 2 << 1, 2);
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(static_cast<unsigned int>(irq));
	local_irq_restore(flags);
	synchronize_irq(static_cast<unsigned int>(irq));
	msleep(30);
	const u32 held = s.t->get32(rp, EXT + PCI_EXP_DPC_STATUS) & (TRIG | INT);
	const bool devices_kept = !list_empty(&port->subordinate->devices);
	pci_unlock_rescan_remove();
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, held, static_cast<u32>(TRIG));
	KTEST_EXPECT(t, devices_kept);
	KTEST_EXPECT(t, list_empty(&port->subordinate->devices));
	KTEST_EXPECT_EQ(t, s.t->get32(rp, EXT + PCI_EXP_DPC_STATUS) & (TRIG | INT), 0u);
	dpc_driver.remove(srv);
	put_device(&srv->device);
	irq_free_desc(static_cast<unsigned int>(irq));
}

/* The port's removal, which holds the rescan lock while its services go. */
struct PortRemoval {
	struct pcie_device *srv;
	struct completion locked, done;
};
PortRemoval port_removal;

int remove_port_services(void *arg)
{
	auto *r = static_cast<PortRemoval *>(arg);
	pci_lock_rescan_remove();
	complete(&r->locked);
	/* The containment work runs meanwhile and finds the lock taken. */
	msleep(100);
	dpc_driver.remove(r->srv);
	pci_unlock_rescan_remove();
	complete(&r->done);
	return 0;
}

/*
 * A containment event while the port itself is being removed: the removal
 * holds the rescan lock and waits for the work, so the work must not wait
 * for the lock. (Run last: a hang here leaves the lock held.)
 */
void removal_during_containment(struct ktest *t)
{
	DpcPort d;
	if (!d.setup(t))
		return;
	Scan &s = d.s;
	const int rp = d.rp, irq = d.irq;
	struct pci_dev *port = d.port;
	struct pcie_device *srv = d.srv;

	PortRemoval *r = &port_removal;
	r->srv = srv;
	init_completion(&r->locked);
	init_completion(&r->done);
	struct task_struct *remover = kthread_run(remove_port_services, r, "ktest-dpc-remove");
	KTEST_ASSERT(t, !IS_ERR(remover));
	wait_for_completion(&r->locked);
	s.t->put(rp, EXT + PCI_EXP_DPC_STATUS, PCI_EXP_DPC_STATUS_TRIGGER | PCI_EXP_DPC_STATUS_INTERRUPT | 2 << 1, 2);
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(static_cast<unsigned int>(irq));
	local_irq_restore(flags);
	KTEST_ASSERT(t, wait_for_completion_timeout(&r->done, 5 * HZ) > 0);
	/* The work gave up on the devices: they go with the port. */
	KTEST_EXPECT_EQ(t, list_empty(&port->subordinate->devices), false);
	flush_scheduled_work();
	put_device(&srv->device);
	irq_free_desc(static_cast<unsigned int>(irq));
}

} // namespace

KTEST_SUITE(pci_dpc_ptm,
	KTEST_CASE(containment),
	KTEST_CASE(time_measurement),
	KTEST_CASE(interrupt_acknowledged_first),
	KTEST_CASE(removal_during_containment));
