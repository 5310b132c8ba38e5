/*
 * Which devices a root port's PME requester identity wakes, on a made-up
 * hierarchy: a root port, a PCI Express to PCI bridge below it, and two
 * conventional devices behind the bridge, which signal through the
 * bridge's identity. A woken device has its PME status cleared and is no
 * longer polled.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pcieport.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/numa.h>
#include <varno/interrupt.h>
#include <varno/pm_wakeup.h>
#include <varno/workqueue.h>
#include "fake_pci_tree_ktest.h"
#include "ktest_log.h"

namespace {

constexpr int EXP = 0x40, PM = 0x60;
constexpr size_t LOG_SIZE = 2048;

void add_pcie(FakeTree *t, int f, int type, int next)
{
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	t->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | next << 8 | (type << 4 | 2) << 16), 4);
	t->set_wmask(f, EXP + PCI_EXP_RTCTL, 0xffff);
	t->set_w1c(f, EXP + PCI_EXP_RTSTA, PCI_EXP_RTSTA_PME);
}

void add_pm(FakeTree *t, int f, bool first)
{
	if (first) {
		t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		t->put(f, PCI_CAPABILITY_LIST, PM, 1);
	}
	t->put(f, PM, PCI_CAP_ID_PM | 0x0003u << 16, 4);
	t->set_wmask(f, PM + PCI_PM_CTRL, PCI_PM_CTRL_PME_ENABLE | PCI_PM_CTRL_STATE_MASK);
	t->set_w1c(f, PM + PCI_PM_CTRL, PCI_PM_CTRL_PME_STATUS);
}

struct PmeTree {
	Scan s;
	int rp = -1, br = -1, a = -1, b = -1;
	struct pci_dev *port = nullptr, *bridge = nullptr, *dev_a = nullptr, *dev_b = nullptr;

	bool build()
	{
		if (!s.t)
			return false;
		rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 2);
		add_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT, PM);
		add_pm(s.t, rp, false);
		br = s.t->add_bridge(rp, PCI_DEVFN(0, 0), 1, 2, 2);
		add_pcie(s.t, br, PCI_EXP_TYPE_PCI_BRIDGE, 0);
		a = s.t->add(br, PCI_DEVFN(1, 0), 0x1b36, 0x0040, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		add_pm(s.t, a, true);
		b = s.t->add(br, PCI_DEVFN(2, 0), 0x1b36, 0x0041, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		add_pm(s.t, b, true);
		if (!s.scan())
			return false;
		port = s.dev(0, PCI_DEVFN(1, 0));
		bridge = s.dev(1, PCI_DEVFN(0, 0));
		dev_a = s.dev(2, PCI_DEVFN(1, 0));
		dev_b = s.dev(2, PCI_DEVFN(2, 0));
		return port && bridge && dev_a && dev_b && dev_a->pm_cap && port->pm_cap;
	}
	/* A device that signalled: PME status and PME enable set. */
	void signal(int f) { s.t->put(f, PM + PCI_PM_CTRL, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE, 2); }
	bool status_set(int f) const { return s.t->get32(f, PM + PCI_PM_CTRL) & PCI_PM_CTRL_PME_STATUS; }
};

void requester_identities(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 req_id; /* 0xffff: the root port's own */
		bool port_signals, a_signals, b_signals;
		bool want_port, want_a, want_b;
		bool want_spurious; /* no source found: the debug line says so */
	};
	static const Case cases[] = {
		{"the device itself", 0x0208, false, true, true, false, true, false, false},
		{"devfn 0 below the PCI bridge: all of its bus", 0x0200, false, true, true, false, true, true, false},
		{"only those that signalled", 0x0200, false, false, true, false, false, true, false},
		{"a device that does not exist: its bus", 0x0230, false, true, false, false, true, false, false},
		{"the port's own, and it signalled", 0xffff, true, true, false, true, false, false, false},
		{"the port's own for a device below", 0xffff, false, true, true, false, true, true, false},
		{"the bridge's identity above its bus", 0x0100, false, true, true, false, false, false, true},
		{"a bus that does not exist", 0x0500, false, true, true, false, false, false, true},
		{"a device that did not signal", 0x0208, false, false, true, false, false, false, true},
	};
	char *log = static_cast<char *>(kzalloc(LOG_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, log);
	for (const Case &c : cases) {
		PmeTree e;
		KTEST_ASSERT(t, e.build());
		/* Every device is polled until its PME is seen to arrive through the port. */
		e.dev_a->pme_poll = e.dev_b->pme_poll = true;
		if (c.port_signals)
			e.signal(e.rp);
		if (c.a_signals)
			e.signal(e.a);
		if (c.b_signals)
			e.signal(e.b);
		u16 id = c.req_id == 0xffff ? static_cast<u16>(e.port->bus->number << 8 | e.port->devfn) : c.req_id;
		u64 seq = ktest_log::seq_now();
		pcie_pme_handle_request(e.port, id);
		char dict[16];
		ktest_log::since(seq, log, LOG_SIZE, dict, sizeof(dict));
		KTEST_CASE_EQ(t, c.name, strstr(log, "Spurious native PME interrupt!") != nullptr, c.want_spurious);
		/* A woken device's status is cleared; one that signalled and was not woken keeps it. */
		KTEST_CASE_EQ(t, c.name, e.status_set(e.rp), c.port_signals && !c.want_port);
		KTEST_CASE_EQ(t, c.name, e.status_set(e.a), c.a_signals && !c.want_a);
		KTEST_CASE_EQ(t, c.name, e.status_set(e.b), c.b_signals && !c.want_b);
		KTEST_CASE_EQ(t, c.name, e.dev_a->pme_poll, !c.want_a);
		KTEST_CASE_EQ(t, c.name, e.dev_b->pme_poll, !c.want_b);
	}
	kfree(log);
}

/*
 * The requester's bus may be removed (with its bridge) while the service
 * looks for the requester on it: it is held from the lookup until the
 * search is over. Seen from the device's configuration reads, which come
 * in the middle of the search, both for a device named by its own
 * identity and for the devices a PCI bridge's identity stands for.
 */
struct BusHold {
	struct pci_bus *bus;
	int f;
	unsigned int seen;
};

void hold_read(FakeTree *t, int f, int where, int)
{
	auto *h = static_cast<BusHold *>(t->hook_data);
	if (f == h->f && where == PM + PCI_PM_CTRL && !h->seen)
		h->seen = kref_read(&h->bus->dev.kobj.kref);
}

void requester_bus_held_while_searched(struct ktest *t)
{
	static const u16 ids[] = { 0x0208, 0x0200 };
	for (u16 id : ids) {
		PmeTree e;
		KTEST_ASSERT(t, e.build());
		e.signal(e.a);
		BusHold h = { e.dev_a->bus, e.a, 0 };
		const unsigned int before = kref_read(&h.bus->dev.kobj.kref);
		e.s.t->hook_data = &h;
		e.s.t->on_read = hold_read;
		pcie_pme_handle_request(e.port, id);
		e.s.t->on_read = nullptr;
		e.s.t->hook_data = nullptr;
		KTEST_EXPECT(t, !e.status_set(e.a));
		KTEST_EXPECT_EQ(t, h.seen, before + 1);
		KTEST_EXPECT_EQ(t, kref_read(&h.bus->dev.kobj.kref), before);
	}
}

/* A bus-wide wake-up: every signalling device below the bus is woken, and none is polled any more. */
void wakeup_bus(struct ktest *t)
{
	struct Case {
		const char *name;
		bool from_root; /* the root port's bus, else the PCI bridge's */
		bool a_signals, b_signals;
	};
	static const Case cases[] = {
		{"below the bridge, one signalled", false, true, false},
		{"below the bridge, both signalled", false, true, true},
		{"from the root port's bus, none signalled", true, false, false},
		{"from the root port's bus, one signalled", true, false, true},
	};
	for (const Case &c : cases) {
		PmeTree e;
		KTEST_ASSERT(t, e.build());
		e.dev_a->pme_poll = e.dev_b->pme_poll = true;
		if (c.a_signals)
			e.signal(e.a);
		if (c.b_signals)
			e.signal(e.b);
		pci_pme_wakeup_bus(c.from_root ? e.port->subordinate : e.bridge->subordinate);
		KTEST_CASE_EQ(t, c.name, e.status_set(e.a), false);
		KTEST_CASE_EQ(t, c.name, e.status_set(e.b), false);
		KTEST_CASE_EQ(t, c.name, e.dev_a->pme_poll, false);
		KTEST_CASE_EQ(t, c.name, e.dev_b->pme_poll, false);
	}
	pci_pme_wakeup_bus(nullptr);
}

/* A port whose service cannot get its interrupt is left with its PME interrupt off and its status clear. */
void probe_without_interrupt(struct ktest *t)
{
	PmeTree e;
	KTEST_ASSERT(t, e.build());
	e.s.t->put(e.rp, EXP + PCI_EXP_RTCTL, PCI_EXP_RTCTL_PMEIE, 2);
	e.s.t->put(e.rp, EXP + PCI_EXP_RTSTA, PCI_EXP_RTSTA_PME | 0x0208, 4);
	struct pcie_device pd = {};
	pd.port = e.port;
	pd.irq = -1;
	KTEST_EXPECT_EQ(t, pcie_pme_driver.probe(&pd), -EINVAL);
	KTEST_EXPECT_EQ(t, get_service_data(&pd), nullptr);
	KTEST_EXPECT_EQ(t, e.s.t->get32(e.rp, EXP + PCI_EXP_RTCTL) & PCI_EXP_RTCTL_PMEIE, 0u);
	KTEST_EXPECT_EQ(t, e.s.t->get32(e.rp, EXP + PCI_EXP_RTSTA) & PCI_EXP_RTSTA_PME, 0u);
}

/* Whether a device below the PCI bridge should wake itself from runtime suspend. */
void run_wake_decision(struct ktest *t)
{
	enum Who { NOBODY, DEVICE, PCI_BRIDGE, ROOT_PORT, HOST };
	struct Case {
		const char *name;
		u8 pme_support; /* bit n: PME from Dn */
		Who enabled;
		bool want;
	};
	static const Case cases[] = {
		{"the device itself", 0, DEVICE, true},
		{"no PME: a bridge cannot help", 0, PCI_BRIDGE, false},
		{"PME from D3hot, nobody enabled", 1 << PCI_D3hot, NOBODY, false},
		{"PME from D3hot, the bridge above", 1 << PCI_D3hot, PCI_BRIDGE, true},
		{"PME from D3hot, the root port", 1 << PCI_D3hot, ROOT_PORT, true},
		{"PME from D3hot, the host bridge", 1 << PCI_D3hot, HOST, true},
		{"PME only from D0", 1 << PCI_D0, ROOT_PORT, false},
	};
	for (const Case &c : cases) {
		PmeTree e;
		KTEST_ASSERT(t, e.build());
		e.dev_a->pme_support = c.pme_support;
		struct device *who[] = {nullptr, &e.dev_a->dev, &e.bridge->dev, &e.port->dev, e.s.root->bridge};
		if (who[c.enabled])
			who[c.enabled]->power.run_wake = 1;
		KTEST_CASE_EQ(t, c.name, pci_dev_run_wake(e.dev_a), c.want);
		if (who[c.enabled])
			who[c.enabled]->power.run_wake = 0;
	}
}

/* A line for the service, from a chip that may or may not wake the system. */
void line_quiet(struct irq_data *) {}
int line_set_wake(struct irq_data *, unsigned int) { return 0; }
struct irq_chip waking_chip = {};
struct irq_chip plain_chip = {};

struct PmeService {
	PmeTree e;
	struct pcie_device pd = {};
	int irq = -1;
	bool bound = false;

	bool start(bool line_wakes)
	{
		struct irq_chip *chip = line_wakes ? &waking_chip : &plain_chip;
		chip->name = "ktest-pme";
		chip->irq_mask = line_quiet;
		chip->irq_unmask = line_quiet;
		chip->irq_set_wake = line_wakes ? line_set_wake : nullptr;
		if (!e.build())
			return false;
		irq = irq_alloc_desc(NUMA_NO_NODE);
		if (irq <= 0)
			return false;
		irq_set_chip_and_handler(static_cast<unsigned int>(irq), chip, handle_simple_irq);
		pd.port = e.port;
		pd.irq = irq;
		bound = pcie_pme_driver.probe(&pd) == 0;
		return bound;
	}
	u32 rtsta() const { return e.s.t->get32(e.rp, EXP + PCI_EXP_RTSTA); }
	bool pme_ie() const { return e.s.t->get32(e.rp, EXP + PCI_EXP_RTCTL) & PCI_EXP_RTCTL_PMEIE; }
	bool armed() { return irqd_is_wakeup_set(irq_get_irq_data(static_cast<unsigned int>(irq))); }
	/* A request in Root Status, as the port logs it. */
	void request(u16 id) { e.s.t->put(e.rp, EXP + PCI_EXP_RTSTA, PCI_EXP_RTSTA_PME | id, 4); }
	irqreturn_t interrupt()
	{
		irqreturn_t r = pcie_pme_irq(irq, &pd);
		flush_workqueue(system_wq);
		return r;
	}
	~PmeService()
	{
		e.s.t->on_read = nullptr;
		e.s.t->on_write = nullptr;
		if (bound)
			pcie_pme_driver.remove(&pd);
		if (irq > 0)
			irq_free_desc(static_cast<unsigned int>(irq));
	}
};

constexpr u16 ID_A = 0x0208, ID_B = 0x0210;

/* What the port does after the interrupt has read Root Status once. */
enum After { NOTHING, GONE, SECOND_REQUEST };
struct PortScript {
	int rp, b;
	After after;
	int reads;
	bool second_sent;
};

void script_read(FakeTree *t, int f, int where, int)
{
	auto *p = static_cast<PortScript *>(t->hook_data);
	if (f != p->rp || where != EXP + PCI_EXP_RTSTA)
		return;
	if (++p->reads > 1 && p->after == GONE)
		t->put(f, where, ~0U, 4);
}

void script_write(FakeTree *t, int f, int where, int, u32 val)
{
	auto *p = static_cast<PortScript *>(t->hook_data);
	if (f != p->rp || where != EXP + PCI_EXP_RTSTA || !(val & PCI_EXP_RTSTA_PME))
		return;
	/* Device b's request was pending behind a's: the port logs it as soon as a's is cleared. */
	if (p->after == SECOND_REQUEST && !p->second_sent) {
		p->second_sent = true;
		t->put(f, where, PCI_EXP_RTSTA_PME | ID_B, 4);
		t->put(p->b, PM + PCI_PM_CTRL, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE, 2);
	}
}

/* The bound service: what it marks, and an interrupt followed by its burst of work. */
void service_interrupt(struct ktest *t)
{
	struct Case {
		const char *name;
		u32 rtsta; /* Root Status when the interrupt comes */
		After after;
		irqreturn_t want;
		bool want_a, want_b; /* woken */
		bool want_ie;        /* PME interrupt enabled once the work is done */
		bool want_status;    /* PME Status still set then */
	};
	static const Case cases[] = {
		{"a request from a device below", PCI_EXP_RTSTA_PME | ID_A, NOTHING, IRQ_HANDLED, true, false, true, false},
		{"a second request logged meanwhile", PCI_EXP_RTSTA_PME | ID_A, SECOND_REQUEST, IRQ_HANDLED, true, true,
		 true, false},
		{"PME Status clear: not ours", ID_A, NOTHING, IRQ_NONE, false, false, true, false},
		{"a port that reads all ones", ~0U, NOTHING, IRQ_NONE, false, false, true, true},
		{"the port gone before the work", PCI_EXP_RTSTA_PME | ID_A, GONE, IRQ_HANDLED, false, false, true, true},
	};
	for (const Case &c : cases) {
		PmeService sv;
		KTEST_ASSERT(t, sv.start(true));
		struct pci_dev *marked[] = {sv.e.port, sv.e.bridge, sv.e.dev_a, sv.e.dev_b};
		for (struct pci_dev *d : marked) {
			KTEST_CASE_EQ(t, c.name, d->pme_interrupt, true);
			KTEST_CASE_EQ(t, c.name, d->dev.power.run_wake, 1u);
		}
		KTEST_CASE_EQ(t, c.name, sv.pme_ie(), true);
		sv.e.dev_a->pme_poll = sv.e.dev_b->pme_poll = true;
		sv.e.signal(sv.e.a);
		sv.e.s.t->put(sv.e.rp, EXP + PCI_EXP_RTSTA, c.rtsta, 4);
		PortScript script = {sv.e.rp, sv.e.b, c.after, 0, false};
		sv.e.s.t->hook_data = &script;
		sv.e.s.t->on_read = script_read;
		sv.e.s.t->on_write = script_write;
		KTEST_CASE_EQ(t, c.name, sv.interrupt(), c.want);
		sv.e.s.t->on_read = nullptr;
		sv.e.s.t->on_write = nullptr;
		KTEST_CASE_EQ(t, c.name, !sv.e.status_set(sv.e.a), c.want_a);
		KTEST_CASE_EQ(t, c.name, !sv.e.dev_a->pme_poll, c.want_a);
		KTEST_CASE_EQ(t, c.name, !sv.e.dev_b->pme_poll, c.want_b);
		KTEST_CASE_EQ(t, c.name, sv.pme_ie(), c.want_ie);
		KTEST_CASE_EQ(t, c.name, (sv.rtsta() & PCI_EXP_RTSTA_PME) != 0, c.want_status);
	}
}

/* System sleep: whether the PME interrupt stays armed as a wake-up source, and how it comes back. */
void service_suspend_resume(struct ktest *t)
{
	enum Who { NOBODY, PORT, BELOW };
	struct Case {
		const char *name;
		Who may_wake;
		bool line_wakes;
		bool stale;     /* PME Status set before the suspend */
		bool meanwhile; /* a request and its interrupt while suspended */
		bool want_ie, want_status, want_armed; /* while suspended */
		bool want_status_resumed;
	};
	static const Case cases[] = {
		{"nothing may wake the system", NOBODY, true, true, false, false, false, false, false},
		{"nothing may wake, a PME meanwhile", NOBODY, true, false, true, false, true, false, false},
		{"the port may wake the system", PORT, true, false, false, true, false, true, false},
		{"a device below may wake the system", BELOW, true, false, false, true, false, true, false},
		{"the line cannot wake the system", BELOW, false, true, false, false, false, false, false},
		/* The work is held back; the request stays for the interrupt after resume. */
		{"a PME while armed", BELOW, true, false, true, false, true, true, true},
	};
	for (const Case &c : cases) {
		PmeService sv;
		KTEST_ASSERT(t, sv.start(c.line_wakes));
		struct device *waker = c.may_wake == PORT ? &sv.e.port->dev : c.may_wake == BELOW ? &sv.e.dev_b->dev : nullptr;
		if (waker)
			KTEST_ASSERT(t, device_init_wakeup(waker, true) == 0);
		if (c.stale)
			sv.request(ID_A);
		KTEST_CASE_EQ(t, c.name, pcie_pme_driver.suspend(&sv.pd), 0);
		if (c.meanwhile) {
			sv.e.signal(sv.e.a);
			sv.request(ID_A);
			KTEST_CASE_EQ(t, c.name, sv.interrupt(), IRQ_HANDLED);
			KTEST_CASE_EQ(t, c.name, sv.e.status_set(sv.e.a), true); /* the work did nothing */
		}
		KTEST_CASE_EQ(t, c.name, sv.pme_ie(), c.want_ie);
		KTEST_CASE_EQ(t, c.name, (sv.rtsta() & PCI_EXP_RTSTA_PME) != 0, c.want_status);
		KTEST_CASE_EQ(t, c.name, sv.armed(), c.want_armed);
		KTEST_CASE_EQ(t, c.name, pcie_pme_driver.resume(&sv.pd), 0);
		KTEST_CASE_EQ(t, c.name, sv.pme_ie(), true);
		KTEST_CASE_EQ(t, c.name, (sv.rtsta() & PCI_EXP_RTSTA_PME) != 0, c.want_status_resumed);
		KTEST_CASE_EQ(t, c.name, sv.armed(), false);
		if (waker)
			device_init_wakeup(waker, false);
	}
}

/*
 * Unbinding the service, whoever may wake the system: the port's PME
 * interrupt goes off with its handler and the line is not left armed.
 */
void service_remove(struct ktest *t)
{
	enum Who { NOBODY, PORT, BELOW };
	struct Case {
		const char *name;
		Who may_wake;
		bool suspended; /* armed for a system sleep first */
	};
	static const Case cases[] = {
		{"nothing may wake the system", NOBODY, false},
		{"the port may wake the system", PORT, false},
		{"a device below may wake the system", BELOW, false},
		{"removed while armed for sleep", BELOW, true},
	};
	for (const Case &c : cases) {
		PmeService sv;
		KTEST_ASSERT(t, sv.start(true));
		struct device *waker = c.may_wake == PORT ? &sv.e.port->dev : c.may_wake == BELOW ? &sv.e.dev_b->dev : nullptr;
		if (waker)
			KTEST_ASSERT(t, device_init_wakeup(waker, true) == 0);
		if (c.suspended) {
			KTEST_CASE_EQ(t, c.name, pcie_pme_driver.suspend(&sv.pd), 0);
			KTEST_CASE_EQ(t, c.name, sv.armed(), true);
		}
		sv.request(ID_A);
		pcie_pme_driver.remove(&sv.pd);
		sv.bound = false;
		KTEST_CASE_EQ(t, c.name, sv.pme_ie(), false);
		KTEST_CASE_EQ(t, c.name, (sv.rtsta() & PCI_EXP_RTSTA_PME) != 0, false);
		KTEST_CASE_EQ(t, c.name, sv.armed(), false);
		KTEST_CASE_EQ(t, c.name, irq_to_desc(static_cast<unsigned int>(sv.irq))->wake_depth, 0u);
		KTEST_CASE_EQ(t, c.name, get_service_data(&sv.pd), nullptr);
		if (waker)
			device_init_wakeup(waker, false);
	}
}

int busy_suspend(struct device *) { return -EBUSY; }
int no_op(struct device *) { return 0; }

/* The bus's power calls on a function with a power-management capability, with and without a driver. */
void bus_power_calls(struct ktest *t)
{
	const struct dev_pm_ops *ops = pci_bus_type.pm;
	KTEST_ASSERT(t, ops && ops->suspend && ops->suspend_noirq && ops->thaw_noirq && ops->runtime_suspend);
	PmeTree e;
	KTEST_ASSERT(t, e.build());
	struct pci_dev *d = e.dev_a;
	struct device *dev = &d->dev;
	e.s.t->set_wmask(e.a, PCI_COMMAND, 0xffff);

	/* No driver: left in D0 at run time; a system suspend disables it and the noirq phase saves its state. */
	KTEST_EXPECT_EQ(t, ops->runtime_suspend(dev), 0);
	KTEST_ASSERT(t, pci_enable_device(d) == 0);
	pci_write_config_word(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
	d->state_saved = false;
	KTEST_EXPECT_EQ(t, ops->suspend(dev), 0);
	u16 cmd;
	pci_read_config_word(d, PCI_COMMAND, &cmd);
	KTEST_EXPECT_EQ(t, cmd & PCI_COMMAND_MASTER, 0);
	KTEST_EXPECT_EQ(t, ops->suspend_noirq(dev), 0);
	KTEST_EXPECT(t, d->state_saved);
	KTEST_EXPECT_EQ(t, ops->resume_noirq(dev), 0);
	KTEST_EXPECT_EQ(t, ops->resume(dev), 0);
	pci_disable_device(d);

	/* Thaw puts the device in D0 and its saved header back before the driver hears of it. */
	pci_write_config_word(d, PCI_COMMAND, PCI_COMMAND_IO);
	pci_save_state(d);
	pci_write_config_word(d, PCI_COMMAND, 0);
	e.s.t->put(e.a, PM + PCI_PM_CTRL, PCI_D3hot, 2);
	d->current_state = PCI_D3hot;
	KTEST_EXPECT_EQ(t, ops->thaw_noirq(dev), 0);
	KTEST_EXPECT_EQ(t, e.s.t->get32(e.a, PM + PCI_PM_CTRL) & PCI_PM_CTRL_STATE_MASK, 0u);
	KTEST_EXPECT_EQ(t, d->current_state, PCI_D0);
	pci_read_config_word(d, PCI_COMMAND, &cmd);
	KTEST_EXPECT_EQ(t, cmd, PCI_COMMAND_IO);

	/* A driver with a power table: a busy runtime suspend comes back as it is; an EHCI function is quiesced. */
	static const struct dev_pm_ops drv_pm = {.runtime_suspend = busy_suspend, .runtime_resume = no_op};
	static struct pci_driver drv = {};
	drv.name = "pm_calls_test";
	drv.driver.name = drv.name;
	drv.driver.pm = &drv_pm;
	d->driver = &drv;
	dev->driver = &drv.driver;
	KTEST_EXPECT_EQ(t, ops->runtime_suspend(dev), -EBUSY);
	u32 saved_class = d->class_;
	d->class_ = 0x0c0320;
	pci_write_config_word(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
	d->state_saved = false;
	KTEST_EXPECT_EQ(t, ops->suspend_noirq(dev), 0);
	pci_read_config_word(d, PCI_COMMAND, &cmd);
	KTEST_EXPECT_EQ(t, cmd, 0);
	KTEST_EXPECT_EQ(t, ops->resume_noirq(dev), 0);
	d->class_ = saved_class;
	d->driver = nullptr;
	dev->driver = nullptr;
}

} // namespace

KTEST_SUITE(pci_pme,
	KTEST_CASE(requester_identities), KTEST_CASE(requester_bus_held_while_searched), KTEST_CASE(run_wake_decision), KTEST_CASE(bus_power_calls),
	KTEST_CASE(probe_without_interrupt), KTEST_CASE(wakeup_bus), KTEST_CASE(service_interrupt),
	KTEST_CASE(service_suspend_resume), KTEST_CASE(service_remove));
