/*
 * PCI Express registers and error reporting on a made-up hierarchy: which
 * capability registers a function of each port type has, how the
 * functions that reported an error are found below a root port, the
 * root port's event ring under an error storm, the order of reports, the
 * recovery steps drivers are taken through and the link resets between
 * them, the firmware table's firmware-first entries, start-up's check of
 * that table and its "GHES" devices, the texts of reports and firmware
 * records, the ring of firmware records, the root port's service itself,
 * and the port driver's relays to its services.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pcieport.h>
#include <varno/aer.h>
#include <varno/apei.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/cper.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/interrupt.h>
#include <varno/numa.h>
#include <varno/device/bus.h>
#include <varno/completion.h>
#include <varno/jiffies.h>
#include <varno/platform_device.h>
#include "fake_pci_tree_ktest.h"
#include "../../drivers/pci/pci.h"
#include "ktest_log.h"
#include "../../drivers/pci/pcie/aer/aerdrv.h"

namespace {

constexpr int EXP = 0x40;   /* where the PCI Express capability sits */
constexpr int AER = 0x100;  /* where the error-reporting capability sits */

/* Gives function f a PCI Express capability of this type and version, and the error-reporting capability. */
void make_pcie(FakeTree *t, int f, int type, int version, bool slot, bool aer)
{
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	u32 flags = static_cast<u32>(type << 4 | version | (slot ? PCI_EXP_FLAGS_SLOT : 0));
	t->put(f, EXP, PCI_CAP_ID_EXP | flags << 16, 4);
	t->set_wmask(f, EXP + PCI_EXP_DEVCTL, 0xffff);
	t->set_wmask(f, EXP + PCI_EXP_RTCTL, 0xffff);
	if (aer) {
		t->put(f, AER, PCI_EXT_CAP_ID_ERR | 2 << 16, 4);
		static const int w1c[] = {PCI_ERR_UNCOR_STATUS, PCI_ERR_COR_STATUS, PCI_ERR_ROOT_STATUS};
		static const int rw[] = {PCI_ERR_UNCOR_MASK, PCI_ERR_UNCOR_SEVER, PCI_ERR_COR_MASK, PCI_ERR_ROOT_COMMAND};
		for (int reg : w1c)
			t->set_w1c(f, AER + reg, 0xffffffff);
		for (int reg : rw)
			t->set_wmask(f, AER + reg, 0xffffffff);
	}
}

/*
 * The capability registers by port type and version: absent ones read
 * as 0 and ignore writes, a port without a slot shows a card present.
 */
void capability_registers(struct ktest *t)
{
	struct Case {
		const char *name;
		int type, version;
		bool slot;
		int pos, size;
		int want_ret;
		u32 want; /* ~0: the register's own contents */
	};
	constexpr u32 OWN = ~0U;
	static const Case cases[] = {
		{"endpoint link status", PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_LNKSTA, 2, 0, OWN},
		{"integrated endpoint has no link", PCI_EXP_TYPE_RC_END, 2, false, PCI_EXP_LNKSTA, 2, 0, 0},
		{"downstream port without slot shows presence", PCI_EXP_TYPE_DOWNSTREAM, 2, false, PCI_EXP_SLTSTA, 2, 0,
		 PCI_EXP_SLTSTA_PDS},
		{"root port with slot reads its slot status", PCI_EXP_TYPE_ROOT_PORT, 2, true, PCI_EXP_SLTSTA, 2, 0, OWN},
		{"endpoint has no slot, and no presence", PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_SLTSTA, 2, 0, 0},
		{"version 1 has no device control 2", PCI_EXP_TYPE_ENDPOINT, 1, false, PCI_EXP_DEVCTL2, 2, 0, 0},
		{"version 2 has device control 2", PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_DEVCTL2, 2, 0, OWN},
		{"root control of a root port", PCI_EXP_TYPE_ROOT_PORT, 2, false, PCI_EXP_RTCTL, 2, 0, OWN},
		{"root control of an event collector", PCI_EXP_TYPE_RC_EC, 2, false, PCI_EXP_RTCTL, 2, 0, OWN},
		{"no root control on an endpoint", PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_RTCTL, 2, 0, 0},
		{"root status dword", PCI_EXP_TYPE_ROOT_PORT, 2, false, PCI_EXP_RTSTA, 4, 0, OWN},
		{"offset past the registers", PCI_EXP_TYPE_ENDPOINT, 2, false, 0x34, 2, 0, 0},
		{"odd word offset", PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_DEVCTL + 1, 2, -EINVAL, 0},
		{"dword offset not a multiple of 4", PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_DEVSTA, 4, -EINVAL, 0},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = s.t->add(-1, PCI_DEVFN(4, 0), 0x1b36, 0x0010, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		make_pcie(s.t, f, c.type, c.version, c.slot, false);
		/* Every register but the flags word holds a pattern of its own offset. */
		for (int r = 4; r < 0x3c; r += 2)
			s.t->put(f, EXP + r, static_cast<u32>(0xa000 | r), 2);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(4, 0));
		KTEST_ASSERT(t, d);
		u32 own = c.size == 2 ? (0xa000u | static_cast<u32>(c.pos))
				      : ((0xa000u | static_cast<u32>(c.pos)) | (0xa000u | static_cast<u32>(c.pos + 2)) << 16);
		u32 got = 0x5555;
		int ret;
		if (c.size == 2) {
			u16 v;
			ret = pcie_capability_read_word(d, c.pos, &v);
			got = v;
		} else {
			ret = pcie_capability_read_dword(d, c.pos, &got);
		}
		KTEST_CASE_EQ(t, c.name, ret, c.want_ret);
		KTEST_CASE_EQ(t, c.name, got, c.want == OWN ? own : c.want);
		/* A write reaches only a register the function has. */
		if (c.size == 2 && !ret) {
			s.t->set_wmask(f, EXP + c.pos, 0xffff);
			u16 before = static_cast<u16>(s.t->get32(f, EXP + c.pos));
			KTEST_CASE_EQ(t, c.name, pcie_capability_write_word(d, c.pos, 0x1234), 0);
			u16 after = static_cast<u16>(s.t->get32(f, EXP + c.pos));
			KTEST_CASE_EQ(t, c.name, after, c.want == OWN ? 0x1234 : before);
		}
	}
	/* No PCI Express capability at all: nothing there, and nothing fails. */
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.t->add(-1, PCI_DEVFN(5, 0), 0x1b36, 0x0011, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(5, 0));
	KTEST_ASSERT(t, d);
	u16 v = 0x5555;
	KTEST_EXPECT_EQ(t, pcie_capability_read_word(d, PCI_EXP_DEVCTL, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0);
	KTEST_EXPECT_EQ(t, pcie_capability_clear_and_set_word(d, PCI_EXP_DEVCTL, 0, 1), 0);
	u32 dw;
	KTEST_EXPECT_EQ(t, pci_user_read_config_dword(d, 0x42, &dw), -EINVAL);
}

/*
 * A root port on bus 0 with six endpoint functions behind it on bus 1
 * (one device: below a root port only device 0 is scanned), each with
 * error reporting switched on; the cases say which show an error.
 */
struct ErrTree {
	Scan s;
	int rp = -1;
	int ep[6];
	struct pci_dev *port = nullptr;
	struct pci_dev *dev[6] = {};

	bool build()
	{
		if (!s.t)
			return false;
		rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		make_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT, 2, false, true);
		for (int i = 0; i < 6; i++) {
			ep[i] = s.t->add(rp, PCI_DEVFN(0, i), 0x1b36, static_cast<u16>(0x20 + i), 0x020000 << 8,
					 static_cast<u8>(i ? PCI_HEADER_TYPE_NORMAL : 0x80));
			make_pcie(s.t, ep[i], PCI_EXP_TYPE_ENDPOINT, 2, false, true);
		}
		if (!s.scan())
			return false;
		port = s.dev(0, PCI_DEVFN(1, 0));
		for (int i = 0; i < 6; i++)
			dev[i] = s.dev(1, PCI_DEVFN(0, i));
		if (!port)
			return false;
		for (struct pci_dev *d : dev) {
			if (!d)
				return false;
			d->enable_cnt = 1; /* as if a driver had enabled it */
			pcie_capability_set_word(d, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE |
								    PCI_EXP_DEVCTL_FERE);
		}
		return true;
	}
	void error(int i, int reg, u32 bits) { s.t->put(ep[i], AER + reg, bits, 4); }
	int index_of(struct pci_dev *d) const
	{
		for (int i = 0; i < 6; i++)
			if (dev[i] == d)
				return i;
		return -1;
	}
};

void error_sources_found(struct ktest *t)
{
	struct Case {
		const char *name;
		int severity;
		unsigned int id;
		bool multi;
		unsigned int showing; /* endpoints whose status shows the error, bit per endpoint */
		bool no_aersid;       /* the bus sends no source identity */
		bool want_found;
		unsigned int want;    /* endpoints recorded, in order, 4 bits each (f = none) */
	};
	static const Case cases[] = {
		{"the identity names endpoint 3", AER_NONFATAL, 0x0103, false, 0, false, true, 0x3},
		{"identity with bus 0: found by status", AER_CORRECTABLE, 0x0008, false, 0x14, false, true, 0x2},
		{"identity with bus 0, several: all by status", AER_NONFATAL, 0x0008, true, 0x14, false, true, 0x42},
		{"six report: five recorded", AER_NONFATAL, 0x0000, true, 0x3f, false, true, 0x43210},
		{"identity of nobody, single", AER_NONFATAL, 0x0130, false, 0x3f, false, false, 0},
		{"identity of nobody, several: by status", AER_CORRECTABLE, 0x0130, true, 0x20, false, true, 0x5},
		{"bus without identities: by status", AER_NONFATAL, 0x0108, false, 0x02, true, true, 0x1},
		{"masked status does not count", AER_CORRECTABLE, 0x0000, false, 0, false, false, 0},
	};
	for (const Case &c : cases) {
		ErrTree e;
		KTEST_ASSERT(t, e.build());
		int reg = c.severity == AER_CORRECTABLE ? PCI_ERR_COR_STATUS : PCI_ERR_UNCOR_STATUS;
		for (int i = 0; i < 6; i++)
			if (c.showing & (1u << i))
				e.error(i, reg, 0x1000);
		if (!c.showing) /* a status that is there but masked */
			for (int i = 0; i < 6; i++) {
				e.error(i, reg, 0x1);
				e.error(i, reg + 4, 0x1);
			}
		if (c.no_aersid)
			e.port->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_AERSID;
		struct aer_err_info info = {};
		info.id = c.id;
		info.severity = static_cast<unsigned int>(c.severity);
		info.multi_error_valid = c.multi;
		KTEST_CASE_EQ(t, c.name, find_source_device(e.port, &info), c.want_found);
		unsigned int got = 0;
		for (int i = info.error_dev_num - 1; i >= 0; i--)
			got = got << 4 | static_cast<unsigned int>(e.index_of(info.dev[i]) & 0xf);
		KTEST_CASE_EQ(t, c.name, got, c.want);
		aer_put_error_devices(&info);
	}
}

/*
 * A function found as the source of an error is held until the error has
 * been handled: removed meanwhile (its card pulled out), it is still
 * there to be read and reported, and it goes with the last reference.
 */
void source_held_while_removed(struct ktest *t)
{
	ErrTree e;
	KTEST_ASSERT(t, e.build());
	e.error(3, PCI_ERR_UNCOR_STATUS, 0x20); /* surprise down */
	struct aer_err_info info = {};
	info.id = 0x0103;
	info.severity = AER_NONFATAL;
	KTEST_ASSERT(t, find_source_device(e.port, &info));
	KTEST_ASSERT(t, info.error_dev_num == 1 && info.dev[0] == e.dev[3]);
	struct pci_dev *d = pci_dev_get(e.dev[3]); /* the case's own look at it */
	pci_lock_rescan_remove();
	pci_stop_and_remove_bus_device(d);
	pci_unlock_rescan_remove();
	e.dev[3] = nullptr;
	/* The case's reference and the one the error holds. */
	KTEST_EXPECT_EQ(t, kref_read(&d->dev.kobj.kref), 2u);
	KTEST_EXPECT_EQ(t, aer_get_device_error_info(info.dev[0], &info), 1);
	KTEST_EXPECT_EQ(t, info.status, 0x20u);
	aer_put_error_devices(&info);
	KTEST_EXPECT_EQ(t, info.error_dev_num, 0);
	KTEST_EXPECT_EQ(t, kref_read(&d->dev.kobj.kref), 1u);
	pci_dev_put(d);
}

/* What the error events say: device, unmasked status and severity, in order. */
struct EventLog {
	struct Ev {
		char name[32];
		u32 status;
		u8 severity;
	} ev[8];
	int n;

	static void probe(void *data, const char *dev_name, u32 status, u8 severity)
	{
		auto *l = static_cast<EventLog *>(data);
		if (l->n < 8) {
			strscpy(l->ev[l->n].name, dev_name, sizeof(l->ev[0].name));
			l->ev[l->n].status = status;
			l->ev[l->n].severity = severity;
		}
		l->n++;
	}
};

void idle_work(struct work_struct *) {}

/*
 * One root status carrying a correctable and a non-fatal error gives two
 * reports, the correctable first; the correctable status is cleared, and
 * the non-fatal error of a function without a driver is not recovered.
 */
void one_status_two_reports(struct ktest *t)
{
	ErrTree e;
	KTEST_ASSERT(t, e.build());
	e.error(0, PCI_ERR_COR_STATUS, 0x40);    /* bad TLP */
	e.error(2, PCI_ERR_UNCOR_STATUS, 0x1000); /* poisoned TLP */
	struct pcie_device pd = {};
	pd.port = e.port;
	auto *rpc = static_cast<struct aer_rpc *>(kzalloc(sizeof(struct aer_rpc), GFP_KERNEL));
	KTEST_ASSERT(t, rpc);
	rpc->rpd = &pd;
	set_service_data(&pd, rpc);
	auto *log = static_cast<EventLog *>(kzalloc(sizeof(EventLog), GFP_KERNEL));
	KTEST_ASSERT(t, log);
	KTEST_ASSERT(t, register_trace_aer_event(EventLog::probe, log) == 0);
	struct aer_err_source src = {PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_UNCOR_RCV, 0x0102u << 16 | 0x0100u};
	aer_isr_one_error(&pd, &src);
	unregister_trace_aer_event(EventLog::probe, log);
	synchronize_sched();
	KTEST_EXPECT_EQ(t, log->n, 2);
	KTEST_EXPECT_STREQ(t, log->ev[0].name, pci_name(e.dev[0]));
	KTEST_EXPECT_EQ(t, log->ev[0].status, 0x40u);
	KTEST_EXPECT_EQ(t, log->ev[0].severity, AER_CORRECTABLE);
	KTEST_EXPECT_STREQ(t, log->ev[1].name, pci_name(e.dev[2]));
	KTEST_EXPECT_EQ(t, log->ev[1].status, 0x1000u);
	KTEST_EXPECT_EQ(t, log->ev[1].severity, AER_NONFATAL);
	/* Correctable errors are cleared; the unrecovered one stays for whoever looks next. */
	KTEST_EXPECT_EQ(t, e.s.t->get32(e.ep[0], AER + PCI_ERR_COR_STATUS), 0u);
	KTEST_EXPECT_EQ(t, e.s.t->get32(e.ep[2], AER + PCI_ERR_UNCOR_STATUS), 0x1000u);
	KTEST_EXPECT_EQ(t, e.dev[2]->error_state, pci_channel_io_normal);
	kfree(log);
	kfree(rpc);
}

/* 99 events fit the 100-slot ring; the next is dropped, yet the port's status is cleared. */
void event_ring_storm(struct ktest *t)
{
	ErrTree e;
	KTEST_ASSERT(t, e.build());
	struct pcie_device pd = {};
	pd.port = e.port;
	auto *rpc = static_cast<struct aer_rpc *>(kzalloc(sizeof(struct aer_rpc), GFP_KERNEL));
	KTEST_ASSERT(t, rpc);
	rpc->rpd = &pd;
	spin_lock_init(&rpc->e_lock);
	INIT_WORK(&rpc->dpc_handler, idle_work);
	set_service_data(&pd, rpc);
	int handled = 0;
	for (int i = 0; i < AER_ERROR_SOURCES_MAX; i++) {
		e.s.t->put(e.rp, AER + PCI_ERR_ROOT_STATUS, PCI_ERR_ROOT_COR_RCV, 4);
		e.s.t->put(e.rp, AER + PCI_ERR_ROOT_ERR_SRC, static_cast<u32>(0x0100 + i), 4);
		handled += aer_irq(0, &pd) == IRQ_HANDLED;
		KTEST_EXPECT_EQ(t, e.s.t->get32(e.rp, AER + PCI_ERR_ROOT_STATUS), 0u);
	}
	KTEST_EXPECT_EQ(t, handled, AER_ERROR_SOURCES_MAX);
	KTEST_EXPECT_EQ(t, rpc->prod_idx, AER_ERROR_SOURCES_MAX - 1);
	KTEST_EXPECT_EQ(t, rpc->cons_idx, 0);
	KTEST_EXPECT_EQ(t, rpc->e_sources[98].id, 0x0100u + 98);
	/* A shared line's interrupt that is not the port's own. */
	KTEST_EXPECT_EQ(t, aer_irq(0, &pd), IRQ_NONE);
	flush_work(&rpc->dpc_handler);
	kfree(rpc);
}

/* A driver that answers each recovery step as told and notes what it was asked. */
struct Answers {
	pci_ers_result_t detected, mmio, reset;
	char calls[32];
	int n;
	pci_channel_state_t state;
};
Answers *answers;

void note(char c)
{
	if (answers->n < 31)
		answers->calls[answers->n++] = c;
}
pci_ers_result_t drv_detected(struct pci_dev *, pci_channel_state_t state)
{
	note('d');
	answers->state = state;
	return answers->detected;
}
pci_ers_result_t drv_mmio(struct pci_dev *)
{
	note('m');
	return answers->mmio;
}
pci_ers_result_t drv_reset(struct pci_dev *)
{
	note('s');
	return answers->reset;
}
void drv_resume(struct pci_dev *)
{
	note('r');
}
const struct pci_error_handlers drv_handlers = {drv_detected, drv_mmio, drv_reset, drv_resume};
struct pci_driver drv_aware = {.name = "aer-aware", .err_handler = &drv_handlers};
struct pci_driver drv_unaware = {.name = "aer-unaware"};

/*
 * The recovery steps a driver is taken through by severity and answers:
 * a fatal error freezes every function on the bus and resets the link
 * above, a function nobody can recover stops the recovery.
 */
void recovery_steps(struct ktest *t)
{
	struct Case {
		const char *name;
		int severity;
		struct pci_driver *drv; /* of every endpoint; null: none */
		pci_ers_result_t detected, mmio, reset;
		bool link_reset;        /* the port above can reset its link */
		const char *want_calls; /* of both drivers together */
		pci_channel_state_t want_state;
		bool want_bus_reset;
	};
	static const Case cases[] = {
		{"non-fatal, can recover", AER_NONFATAL, &drv_aware, PCI_ERS_RESULT_CAN_RECOVER,
		 PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_NONE, false, "dmr", pci_channel_io_normal, false},
		{"non-fatal, needs a reset", AER_NONFATAL, &drv_aware, PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_NONE,
		 PCI_ERS_RESULT_RECOVERED, false, "dsr", pci_channel_io_normal, false},
		{"non-fatal, reset fails", AER_NONFATAL, &drv_aware, PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_NONE,
		 PCI_ERS_RESULT_DISCONNECT, false, "ds", pci_channel_io_normal, false},
		{"non-fatal, disconnect", AER_NONFATAL, &drv_aware, PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_NONE,
		 PCI_ERS_RESULT_NONE, false, "d", pci_channel_io_normal, false},
		{"non-fatal, no driver", AER_NONFATAL, nullptr, 0, 0, 0, false, "", pci_channel_io_normal, false},
		{"non-fatal, driver not aware", AER_NONFATAL, &drv_unaware, 0, 0, 0, false, "", pci_channel_io_normal,
		 false},
		{"fatal: the whole bus, link reset", AER_FATAL, &drv_aware, PCI_ERS_RESULT_CAN_RECOVER,
		 PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_NONE, true, "ddddddmmmmmmrrrrrr", pci_channel_io_normal, true},
		{"fatal without link reset", AER_FATAL, &drv_aware, PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_RECOVERED,
		 PCI_ERS_RESULT_NONE, false, "dddddd", pci_channel_io_frozen, false},
		{"fatal, no driver", AER_FATAL, nullptr, 0, 0, 0, true, "", pci_channel_io_frozen, true},
	};
	answers = static_cast<Answers *>(kzalloc(sizeof(Answers), GFP_KERNEL));
	KTEST_ASSERT(t, answers);
	for (const Case &c : cases) {
		ErrTree e;
		KTEST_ASSERT(t, e.build());
		*answers = {};
		answers->detected = c.detected;
		answers->mmio = c.mmio;
		answers->reset = c.reset;
		e.port->has_secondary_link = c.link_reset;
		for (struct pci_dev *d : e.dev)
			d->driver = c.drv;
		do_recovery(e.dev[0], c.severity);
		for (struct pci_dev *d : e.dev)
			d->driver = nullptr;
		answers->calls[answers->n] = 0;
		KTEST_CASE_EQ(t, c.name, strcmp(answers->calls, c.want_calls), 0);
		if (strcmp(answers->calls, c.want_calls))
			pr_info("ktest:   %s: calls \"%s\", want \"%s\"\n", c.name, answers->calls, c.want_calls);
		KTEST_CASE_EQ(t, c.name, e.dev[0]->error_state, c.want_state);
		KTEST_CASE_EQ(t, c.name, e.s.t->bus_resets, c.want_bus_reset ? 1u : 0u);
		/* The link reset leaves the bridge's reset bit clear again. */
		KTEST_CASE_EQ(t, c.name, e.s.t->get32(e.rp, PCI_BRIDGE_CONTROL - 2) >> 16 & PCI_BRIDGE_CTL_BUS_RESET, 0u);
	}
	kfree(answers);
	answers = nullptr;
}

/* A table of error sources built entry by entry. */
struct Hest {
	u8 buf[512];
	u32 len;
	u32 count;

	static Hest *make()
	{
		auto *h = static_cast<Hest *>(kzalloc(sizeof(Hest), GFP_KERNEL));
		if (h)
			h->len = 40;
		return h;
	}
	/* An AER entry: type, flags, and the address it names. */
	void aer(u16 type, u8 flags, u32 segbus = 0, u16 device = 0, u16 function = 0)
	{
		u32 size = type == ACPI_HEST_TYPE_AER_ROOT_PORT ? 48 : type == ACPI_HEST_TYPE_AER_ENDPOINT ? 44 : 56;
		raw(type, size);
		u8 *e = buf + len - size;
		e[4 + 2] = flags;
		memcpy(e + 4 + 12, &segbus, 4);
		memcpy(e + 4 + 16, &device, 2);
		memcpy(e + 4 + 18, &function, 2);
	}
	void raw(u16 type, u32 size)
	{
		memcpy(buf + len, &type, 2);
		u16 id = static_cast<u16>(count);
		memcpy(buf + len + 2, &id, 2);
		len += size;
		count++;
	}
	struct acpi_table_header *table(u32 claimed_len = 0)
	{
		auto *h = reinterpret_cast<struct acpi_table_header *>(buf);
		memcpy(h->signature, "HEST", 4);
		h->length = claimed_len ? claimed_len : len;
		memcpy(buf + 36, &count, 4);
		return h;
	}
};

int count_entries(struct acpi_hest_header *, void *data)
{
	++*static_cast<int *>(data);
	return 0;
}

/*
 * Whether firmware handles a function's errors: global entries apply by
 * port type, others by address, and the last that applies decides; a
 * table with an unknown entry type or an entry past its end is refused.
 */
void firmware_first_entries(struct ktest *t)
{
	constexpr u8 FF = 0x1, GLOBAL = 0x2;
	enum Who { ANY, ROOT_PORT, ENDPOINT, BRIDGE_EP };
	struct Case {
		const char *name;
		Who who;
		struct {
			u16 type;
			u8 flags;
			u32 segbus;
			u16 dev, fn;
		} e[3];
		int n;
		int want_ret, want_ff;
	};
	/* The endpoint is 7e:01:00.0 below the root port 7e:00:01.0. */
	constexpr u32 EP_ADDR = FAKE_DOMAIN << 8 | 1;
	static const Case cases[] = {
		{"any function: one entry flagged", ANY, {{ACPI_HEST_TYPE_AER_ENDPOINT, FF, 0, 0, 0}}, 1, 0, 1},
		{"any function: none flagged", ANY, {{ACPI_HEST_TYPE_AER_BRIDGE, GLOBAL, 0, 0, 0}}, 1, 0, 0},
		{"global endpoint entry", ENDPOINT, {{ACPI_HEST_TYPE_AER_ENDPOINT, FF | GLOBAL, 0, 0, 0}}, 1, 0, 1},
		{"global root port entry, an endpoint", ENDPOINT, {{ACPI_HEST_TYPE_AER_ROOT_PORT, FF | GLOBAL, 0, 0, 0}},
		 1, 0, 0},
		{"global root port entry, the port", ROOT_PORT, {{ACPI_HEST_TYPE_AER_ROOT_PORT, FF | GLOBAL, 0, 0, 0}},
		 1, 0, 1},
		{"global bridge entry, a bridge", ROOT_PORT, {{ACPI_HEST_TYPE_AER_BRIDGE, FF | GLOBAL, 0, 0, 0}}, 1, 0, 1},
		{"entry naming the endpoint", ENDPOINT, {{ACPI_HEST_TYPE_AER_ENDPOINT, FF, EP_ADDR, 0, 0}}, 1, 0, 1},
		{"entry naming another function", ENDPOINT, {{ACPI_HEST_TYPE_AER_ENDPOINT, FF, EP_ADDR, 0, 1}}, 1, 0, 0},
		{"entry naming another segment", ENDPOINT, {{ACPI_HEST_TYPE_AER_ENDPOINT, FF, 1, 0, 0}}, 1, 0, 0},
		{"the last entry that applies decides", ENDPOINT,
		 {{ACPI_HEST_TYPE_AER_ENDPOINT, FF | GLOBAL, 0, 0, 0},
		  {ACPI_HEST_TYPE_AER_ENDPOINT, 0, EP_ADDR, 0, 0},
		  {ACPI_HEST_TYPE_AER_ENDPOINT, FF, EP_ADDR, 0, 1}}, 3, 0, 0},
		{"other sources are passed over", ANY,
		 {{ACPI_HEST_TYPE_IA32_NMI, 0, 0, 0, 0}, {ACPI_HEST_TYPE_AER_ROOT_PORT, FF, 0, 0, 0}}, 2, 0, 1},
		{"unknown source type", ANY, {{4, 0, 0, 0, 0}, {ACPI_HEST_TYPE_AER_ROOT_PORT, FF, 0, 0, 0}}, 2, -EINVAL,
		 0},
	};
	ErrTree e;
	KTEST_ASSERT(t, e.build());
	for (const Case &c : cases) {
		Hest *h = Hest::make();
		KTEST_ASSERT(t, h);
		for (int i = 0; i < c.n; i++) {
			if (c.e[i].type == ACPI_HEST_TYPE_IA32_NMI || c.e[i].type == 4)
				h->raw(c.e[i].type, 20);
			else
				h->aer(c.e[i].type, c.e[i].flags, c.e[i].segbus, c.e[i].dev, c.e[i].fn);
		}
		struct aer_hest_parse_info info = {nullptr, 0};
		info.pci_dev = c.who == ANY ? nullptr : c.who == ENDPOINT ? e.dev[0] : e.port;
		KTEST_CASE_EQ(t, c.name, apei_hest_walk(h->table(), aer_hest_parse, &info), c.want_ret);
		if (!c.want_ret)
			KTEST_CASE_EQ(t, c.name, info.firmware_first, c.want_ff);
		kfree(h);
	}
	/* Lengths: entries must lie inside the table, and a variable one counts its banks. */
	Hest *h = Hest::make();
	KTEST_ASSERT(t, h);
	h->aer(ACPI_HEST_TYPE_AER_BRIDGE, 0);
	h->raw(ACPI_HEST_TYPE_IA32_CHECK, 40 + 2 * 28);
	h->buf[h->len - (40 + 2 * 28) + 32] = 2; /* two banks */
	h->raw(ACPI_HEST_TYPE_GENERIC_ERROR, 64);
	int n = 0;
	KTEST_EXPECT_EQ(t, apei_hest_walk(h->table(), count_entries, &n), 0);
	KTEST_EXPECT_EQ(t, n, 3);
	n = 0;
	KTEST_EXPECT_EQ(t, apei_hest_walk(h->table(h->len - 1), count_entries, &n), -EINVAL);
	KTEST_EXPECT_EQ(t, n, 2);
	n = 0;
	KTEST_EXPECT_EQ(t, apei_hest_walk(h->table(30), count_entries, &n), -EINVAL);
	KTEST_EXPECT_EQ(t, n, 0);
	kfree(h);
	/* No table on this machine: no function is handled by firmware, and the answer is kept. */
	KTEST_EXPECT_EQ(t, pcie_aer_get_firmware_first(e.dev[0]), 0);
	KTEST_EXPECT_EQ(t, e.dev[0]->__aer_firmware_first_valid, 1u);
}

/* The layer and agent an error's status bits point to, as the reports name them. */
void error_layer_and_agent(struct ktest *t)
{
	struct Case {
		const char *name;
		int severity;
		u32 status;
		const char *layer, *agent;
	};
	static const Case cases[] = {
		{"receiver error", AER_CORRECTABLE, 0x1, "Physical Layer", "Receiver ID"},
		{"bad TLP", AER_CORRECTABLE, 0x40, "Data Link Layer", "Receiver ID"},
		{"replay rollover", AER_CORRECTABLE, 0x100, "Data Link Layer", "Transmitter ID"},
		{"replay timeout", AER_CORRECTABLE, 0x1000, "Data Link Layer", "Transmitter ID"},
		{"advisory non-fatal", AER_CORRECTABLE, 0x2000, "Transaction Layer", "Receiver ID"},
		{"data link protocol", AER_FATAL, 0x10, "Data Link Layer", "Receiver ID"},
		{"completer abort", AER_NONFATAL, 0x8000, "Transaction Layer", "Completer ID"},
		{"completion timeout", AER_NONFATAL, 0x4000, "Transaction Layer", "Requester ID"},
		{"unsupported request", AER_NONFATAL, 0x100000, "Transaction Layer", "Requester ID"},
		{"completer abort wins", AER_NONFATAL, 0x108000, "Transaction Layer", "Completer ID"},
		{"malformed TLP", AER_FATAL, 0x40000, "Transaction Layer", "Receiver ID"},
	};
	for (const Case &c : cases) {
		KTEST_CASE_EQ(t, c.name, strcmp(aer_error_layer[aer_get_layer_error(c.severity, c.status)], c.layer), 0);
		KTEST_CASE_EQ(t, c.name, strcmp(aer_agent_string[aer_get_agent(c.severity, c.status)], c.agent), 0);
	}
	KTEST_EXPECT_EQ(t, cper_severity_to_aer(0), AER_NONFATAL);
	KTEST_EXPECT_EQ(t, cper_severity_to_aer(1), AER_FATAL);
	KTEST_EXPECT_EQ(t, cper_severity_to_aer(2), AER_CORRECTABLE);
	KTEST_EXPECT_EQ(t, cper_severity_to_aer(3), AER_CORRECTABLE);
}


/* The log records since seq, one per line. */
const char *log_since(u64 seq)
{
	static char text[4096], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return text;
}

int count_text(const char *text, const char *needle)
{
	int n = 0;
	for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

/*
 * Start-up's check of the table: one with an unknown entry type or an entry
 * past its end is refused with one warning and later walks find no table;
 * a sound one is walked by every user afterwards.
 */
void table_checked_at_start_up(struct ktest *t)
{
	if (!hest_disable)
		KTEST_SKIP(t, "the firmware's own table is in use");
	struct Case {
		const char *name;
		u16 second_type;
		u32 claimed_len; /* 0: the length built */
		int want_ret;
		const char *warning;
	};
	static const Case cases[] = {
		{"an entry of type 10", 10, 0, -EINVAL, "Unknown or unused hardware error source type: 10"},
		{"an unused type", 4, 0, -EINVAL, "Unknown or unused hardware error source type: 4"},
		{"an entry past the end", ACPI_HEST_TYPE_GENERIC_ERROR, 40 + 48 + 63, -EINVAL,
		 "Table contents overflow for hardware error source: 1."},
		{"a sound table", ACPI_HEST_TYPE_GENERIC_ERROR, 0, 0, nullptr},
	};
	for (const Case &c : cases) {
		Hest *h = Hest::make();
		KTEST_ASSERT(t, h);
		h->aer(ACPI_HEST_TYPE_AER_ROOT_PORT, 0);
		h->raw(c.second_type, c.second_type == ACPI_HEST_TYPE_GENERIC_ERROR ? 64 : 20);
		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, apei_hest_setup(h->table(c.claimed_len)), c.want_ret);
		KTEST_CASE_EQ(t, c.name, hest_disable, c.want_ret != 0);
		int n = 0;
		KTEST_CASE_EQ(t, c.name, apei_hest_parse(count_entries, &n), c.want_ret);
		KTEST_CASE_EQ(t, c.name, n, c.want_ret ? 0 : 2);
		const char *got = log_since(seq);
		if (c.warning)
			KTEST_CASE_EQ(t, c.name, count_text(got, c.warning), 1);
		KTEST_CASE_EQ(t, c.name, count_text(got, "HEST: Table parsing has been initialized."),
			      c.want_ret ? 0 : 1);
		/* Back to no table, as this machine booted. */
		apei_hest_setup(nullptr);
		KTEST_CASE_EQ(t, c.name, apei_hest_parse(count_entries, &n), -EINVAL);
		kfree(h);
	}
}

/* Takes a "GHES" device a case made away again; whether it was there. */
bool drop_ghes(const char *name)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
	if (!dev)
		return false;
	put_device(dev);
	platform_device_unregister(to_platform_device(dev));
	return true;
}

/*
 * Every enabled generic error source gets a "GHES" device numbered by its
 * source id, with a pointer to its entry as platform data; a source not
 * enabled is counted but gets none; two enabled ones with one id make no
 * device at all and turn HEST off.
 */
void generic_sources_get_devices(struct ktest *t)
{
	if (!hest_disable)
		KTEST_SKIP(t, "the firmware's own table is in use");
	struct Case {
		const char *name;
		struct {
			u16 id;
			u8 enabled;
		} e[3];
		int want_ret;
		bool want[3]; /* GHES.5, GHES.6, GHES.7 */
	};
	static const Case cases[] = {
		{"two enabled, one not", {{5, 1}, {6, 1}, {7, 0}}, 0, {true, true, false}},
		{"a duplicate id", {{5, 1}, {6, 1}, {5, 1}}, -EIO, {false, false, false}},
		{"a duplicate of a source not enabled", {{5, 0}, {5, 1}, {7, 1}}, 0, {true, false, true}},
	};
	static const char *const names[] = {"GHES.5", "GHES.6", "GHES.7"};
	for (const Case &c : cases) {
		Hest *h = Hest::make();
		KTEST_ASSERT(t, h);
		u8 *entry[3];
		for (int i = 0; i < 3; i++) {
			h->raw(ACPI_HEST_TYPE_GENERIC_ERROR, 64);
			entry[i] = h->buf + h->len - 64;
			memcpy(entry[i] + 2, &c.e[i].id, 2);
			entry[i][7] = c.e[i].enabled;
		}
		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, apei_hest_setup(h->table()), c.want_ret);
		KTEST_CASE_EQ(t, c.name, hest_disable, c.want_ret != 0);
		KTEST_CASE_EQ(t, c.name, count_text(log_since(seq), "HEST: Duplicated hardware error source ID: 5."),
			      c.want_ret ? 1 : 0);
		/* The first device's platform data points at its entry. */
		if (c.want[0]) {
			struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, names[0]);
			KTEST_CASE_EQ(t, c.name, dev != nullptr, true);
			if (dev) {
				void *data = dev->platform_data ? *static_cast<void **>(dev->platform_data) : nullptr;
				KTEST_CASE_EQ(t, c.name, data == entry[c.e[0].enabled ? 0 : 1], true);
				put_device(dev);
			}
		}
		apei_hest_setup(nullptr);
		for (int i = 0; i < 3; i++)
			KTEST_CASE_EQ(t, names[i], drop_ghes(names[i]), c.want[i]);
		kfree(h);
	}
}

/*
 * Bit names as the platform prints them: named set bits only, joined on
 * lines of at most 80 characters that each start with the prefix.
 */
void status_bit_words(struct ktest *t)
{
	static const char *const words[] = {
		"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",    /* 37 */
		"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",  /* 39 */
		"cccccccccccccccccccccccccccccccccccccccc", /* 40 */
		nullptr,
		"d",
	};
	struct Case {
		const char *name;
		const char *pfx;
		unsigned int bits, size;
		const char *want; /* the lines after the marker */
	};
	static const Case cases[] = {
		{"80 characters fit one line", "ab", 0x3, 5,
		 "abaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"},
		{"81 start a new line with the prefix", "ab", 0x5, 5,
		 "abaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nabcccccccccccccccccccccccccccccccccccccccc\n"},
		{"bits without a name or past the table", "", 0x10018, 4, ""},
		{"one word", "", 0x18, 5, "d\n"},
		{"nothing set prints nothing", "ab", 0, 5, ""},
	};
	for (const Case &c : cases) {
		u64 seq = ktest_log::seq_now();
		pr_info("ktest-bits-mark\n");
		cper_print_bits(c.pfx, c.bits, words, c.size);
		pr_info("ktest-bits-end\n");
		char want[256];
		snprintf(want, sizeof(want), "ktest-bits-mark\n%sktest-bits-end\n", c.want);
		const char *got = log_since(seq);
		KTEST_CASE_EQ(t, c.name, strstr(got, want) != nullptr, true);
	}
}

/* What a firmware record prints: status and mask, the bit names, layer and agent, and for uncorrected errors more. */
void firmware_record_printing(struct ktest *t)
{
	struct Case {
		const char *name;
		int severity;
		u32 cor_status, cor_mask, uncor_status, uncor_severity;
		const char *want[3];
		const char *absent;
	};
	static const Case cases[] = {
		{"corrected: its own pair of registers", AER_CORRECTABLE, 0x41, 0x1, 0x1000, 0,
		 {"aer_status: 0x00000041, aer_mask: 0x00000001\n", "\nReceiver Error, Bad TLP\n",
		  "aer_layer=Physical Layer, aer_agent=Receiver ID\n"},
		 "aer_uncor_severity"},
		{"bits without a name are left out", AER_CORRECTABLE, 0x10082, 0, 0, 0,
		 {"aer_status: 0x00010082, aer_mask: 0x00000000\n", "\nBad DLLP\n", nullptr}, "Unknown Error Bit"},
		{"non-fatal with the header logged", AER_NONFATAL, 0x1, 0, 0x1000, 0x40030,
		 {"\nPoisoned TLP\n", "aer_uncor_severity: 0x00040030\n",
		  "  TLP Header: 4a000001 0100000f 00000010 00000000\n"},
		 "Receiver Error"},
		{"fatal without a header", AER_FATAL, 0, 0, 0x20, 0x20,
		 {"\nSurprise Down Error\n", "aer_layer=Transaction Layer, aer_agent=Receiver ID\n",
		  "aer_uncor_severity: 0x00000020\n"},
		 "TLP Header"},
		{"a long list is wrapped", AER_NONFATAL, 0, 0, 0x03fff030, 0,
		 {"\nData Link Protocol, Surprise Down Error, Poisoned TLP, Flow Control Protocol\n"
		  "Completion Timeout, Completer Abort, Unexpected Completion, Receiver Overflow\n"
		  "Malformed TLP, ECRC, Unsupported Request, ACS Violation\n"
		  "Uncorrectable Internal Error, MC Blocked TLP, AtomicOp Egress Blocked\n"
		  "TLP Prefix Blocked Error\n",
		  nullptr, nullptr},
		 nullptr},
	};
	ErrTree e;
	KTEST_ASSERT(t, e.build());
	for (const Case &c : cases) {
		struct aer_capability_regs regs = {};
		regs.cor_status = c.cor_status;
		regs.cor_mask = c.cor_mask;
		regs.uncor_status = c.uncor_status;
		regs.uncor_severity = c.uncor_severity;
		regs.header_log[0] = 0x4a000001;
		regs.header_log[1] = 0x0100000f;
		regs.header_log[2] = 0x10;
		u64 seq = ktest_log::seq_now();
		cper_print_aer(e.dev[0], c.severity, &regs);
		const char *got = log_since(seq);
		for (const char *w : c.want)
			if (w)
				KTEST_CASE_EQ(t, c.name, strstr(got, w) != nullptr, true);
		if (c.absent)
			KTEST_CASE_EQ(t, c.name, strstr(got, c.absent) == nullptr, true);
	}
}

pci_ers_result_t refused_link_reset(struct pci_dev *)
{
	return PCI_ERS_RESULT_DISCONNECT;
}
struct pcie_port_service_driver ktest_aer_service = {
	.name = "ktest-aer",
	.probe = nullptr,
	.remove = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.err_handler = nullptr,
	.reset_link = aer_root_reset,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_AER,
	.driver = {},
};
struct pcie_port_service_driver ktest_refusing_service = {
	.name = "ktest-aer-refusing",
	.probe = nullptr,
	.remove = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.err_handler = nullptr,
	.reset_link = refused_link_reset,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_AER,
	.driver = {},
};

/*
 * A fatal error's recovery by what can reset the link above and what the
 * drivers answer, as the log tells it: the bound error service resets a
 * root port's link with its own interrupts off, the drivers' slot-reset
 * step follows a request for a reset, and a function nobody can recover
 * is named.
 */
void fatal_recovery(struct ktest *t)
{
	enum Link { SERVICE, REFUSING_SERVICE, SECONDARY_LINK, NOTHING };
	struct Case {
		const char *name;
		int severity;
		Link link;
		struct pci_driver *drv;
		pci_ers_result_t detected, mmio, reset;
		const char *want_calls;
		const char *want[3]; /* @: the root port's name */
		const char *absent;
		unsigned int want_bus_resets;
	};
	static const Case cases[] = {
		{"bound service, the driver asks for a reset", AER_FATAL, SERVICE, &drv_aware, PCI_ERS_RESULT_NEED_RESET,
		 PCI_ERS_RESULT_NONE, PCI_ERS_RESULT_RECOVERED, "ddddddssssssrrrrrr",
		 {"Root Port link has been reset\n", "broadcast slot_reset message\n", "AER: Device recovery successful\n"},
		 "AER: Device recovery failed", 1},
		{"bound service, no driver", AER_FATAL, SERVICE, nullptr, 0, 0, 0, "",
		 {"device has no driver\n", "Root Port link has been reset\n", "AER: Device recovery failed\n"},
		 "broadcast mmio_enabled", 1},
		{"bound service, a driver without recovery", AER_FATAL, SERVICE, &drv_unaware, 0, 0, 0, "",
		 {"device has no AER-aware driver\n", "AER: Device recovery failed\n", nullptr}, nullptr, 1},
		{"the service's link reset fails", AER_FATAL, REFUSING_SERVICE, &drv_aware, PCI_ERS_RESULT_CAN_RECOVER,
		 PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_NONE, "dddddd",
		 {"link reset at upstream device @ failed\n", "AER: Device recovery failed\n", nullptr},
		 "broadcast mmio_enabled", 0},
		{"no service: the secondary bus is reset", AER_FATAL, SECONDARY_LINK, &drv_aware,
		 PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_NONE, "ddddddmmmmmmrrrrrr",
		 {"downstream link has been reset\n", "AER: Device recovery successful\n", nullptr}, nullptr, 1},
		{"nothing can reset the link", AER_FATAL, NOTHING, &drv_aware, PCI_ERS_RESULT_CAN_RECOVER,
		 PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_NONE, "dddddd",
		 {"no link-reset support at upstream device @\n", "AER: Device recovery failed\n", nullptr}, nullptr, 0},
		{"non-fatal without a driver: not named", AER_NONFATAL, SERVICE, nullptr, 0, 0, 0, "",
		 {"broadcast error_detected message\n", "AER: Device recovery failed\n", nullptr}, "device has", 0},
	};
	answers = static_cast<Answers *>(kzalloc(sizeof(Answers), GFP_KERNEL));
	KTEST_ASSERT(t, answers);
	for (const Case &c : cases) {
		ErrTree e;
		KTEST_ASSERT(t, e.build());
		*answers = {};
		answers->detected = c.detected;
		answers->mmio = c.mmio;
		answers->reset = c.reset;
		e.port->has_secondary_link = c.link == SECONDARY_LINK;
		/* The root port's error service, bound as the port driver would bind it. */
		struct pcie_device *srv = new_service_device(e.port, 0, "ktest-aer-service");
		KTEST_ASSERT(t, srv);
		srv->device.parent = &e.port->dev;
		KTEST_ASSERT(t, device_add(&srv->device) == 0);
		if (c.link == SERVICE || c.link == REFUSING_SERVICE) {
			srv->device.bus = &pcie_port_bus_type;
			srv->device.driver = c.link == SERVICE ? &ktest_aer_service.driver : &ktest_refusing_service.driver;
		}
		e.s.t->put(e.rp, AER + PCI_ERR_ROOT_COMMAND, ROOT_PORT_INTR_ON_MESG_MASK, 4);
		e.s.t->put(e.rp, AER + PCI_ERR_ROOT_STATUS, PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_FATAL_RCV, 4);
		for (struct pci_dev *d : e.dev)
			d->driver = c.drv;
		u64 seq = ktest_log::seq_now();
		do_recovery(e.dev[0], c.severity);
		const char *got = log_since(seq);
		for (struct pci_dev *d : e.dev)
			d->driver = nullptr;
		srv->device.bus = nullptr;
		srv->device.driver = nullptr;
		device_del(&srv->device);
		put_device(&srv->device);

		answers->calls[answers->n] = 0;
		KTEST_CASE_EQ(t, c.name, strcmp(answers->calls, c.want_calls), 0);
		for (const char *w : c.want) {
			if (!w)
				continue;
			char want[96];
			const char *at = strchr(w, '@');
			if (at)
				snprintf(want, sizeof(want), "%.*s%s%s", static_cast<int>(at - w), w, pci_name(e.port), at + 1);
			else
				strscpy(want, w, sizeof(want));
			KTEST_CASE_EQ(t, c.name, strstr(got, want) != nullptr, true);
		}
		if (c.absent)
			KTEST_CASE_EQ(t, c.name, strstr(got, c.absent) == nullptr, true);
		KTEST_CASE_EQ(t, c.name, e.s.t->bus_resets, c.want_bus_resets);
		/* The root port's own link reset leaves its error interrupts on and its status clear. */
		bool own_reset = c.link == SERVICE && c.severity == AER_FATAL;
		KTEST_CASE_EQ(t, c.name, e.s.t->get32(e.rp, AER + PCI_ERR_ROOT_COMMAND), ROOT_PORT_INTR_ON_MESG_MASK);
		KTEST_CASE_EQ(t, c.name, e.s.t->get32(e.rp, AER + PCI_ERR_ROOT_STATUS),
			      own_reset ? 0u : PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_FATAL_RCV);
	}
	kfree(answers);
	answers = nullptr;
}

/*
 * The vote of a function without recovery operations: a non-bridge one
 * keeps its whole subtree from being recovered, a bridge has no say; the
 * resume step brings every function back to the normal state.
 */
void callback_votes(struct ktest *t)
{
	struct Case {
		const char *name;
		bool bridge;
		struct pci_driver *drv;
		pci_channel_state_t state;
		pci_ers_result_t want;
	};
	static const Case cases[] = {
		{"endpoint without a driver, fatal", false, nullptr, pci_channel_io_frozen, PCI_ERS_RESULT_NO_AER_DRIVER},
		{"endpoint without a driver, non-fatal", false, nullptr, pci_channel_io_normal,
		 PCI_ERS_RESULT_NO_AER_DRIVER},
		{"endpoint, driver without recovery", false, &drv_unaware, pci_channel_io_frozen,
		 PCI_ERS_RESULT_NO_AER_DRIVER},
		{"bridge without a driver", true, nullptr, pci_channel_io_frozen, PCI_ERS_RESULT_CAN_RECOVER},
		{"bridge, driver without recovery", true, &drv_unaware, pci_channel_io_frozen, PCI_ERS_RESULT_CAN_RECOVER},
	};
	ErrTree e;
	KTEST_ASSERT(t, e.build());
	for (const Case &c : cases) {
		struct pci_dev *d = c.bridge ? e.port : e.dev[1];
		struct pci_driver *saved = d->driver;
		d->driver = c.drv;
		struct aer_broadcast_data data = {c.state, PCI_ERS_RESULT_CAN_RECOVER};
		KTEST_CASE_EQ(t, c.name, report_error_detected(d, &data), 0);
		KTEST_CASE_EQ(t, c.name, data.result, c.want);
		KTEST_CASE_EQ(t, c.name, d->error_state, c.state);
		data.result = PCI_ERS_RESULT_RECOVERED;
		KTEST_CASE_EQ(t, c.name, report_mmio_enabled(d, &data), 0);
		KTEST_CASE_EQ(t, c.name, report_slot_reset(d, &data), 0);
		KTEST_CASE_EQ(t, c.name, data.result, PCI_ERS_RESULT_RECOVERED);
		KTEST_CASE_EQ(t, c.name, report_resume(d, &data), 0);
		KTEST_CASE_EQ(t, c.name, d->error_state, pci_channel_io_normal);
		d->driver = saved;
	}
}

/* What a root port and a reporting function print about an error, by what was read from the function. */
void report_texts(struct ktest *t)
{
	struct Case {
		const char *name;
		int severity;
		u32 status, mask;
		unsigned int first, id;
		int ndev;
		bool tlp;
		const char *want[4];
		const char *absent;
	};
	static const Case cases[] = {
		{"a function that could not be read", AER_FATAL, 0, 0, 0, 0x0100, 1, false,
		 {"PCIe Bus Error: severity=Uncorrected (Fatal), type=Unaccessible, id=0100(Unregistered Agent ID)\n",
		  nullptr, nullptr, nullptr},
		 "device ["},
		{"corrected: the unmasked bits", AER_CORRECTABLE, 0x1041, 0x1, 31, 0x0100, 1, false,
		 {"PCIe Bus Error: severity=Corrected, type=Physical Layer, id=0100(Transmitter ID)\n",
		  "  device [1b36:0020] error status/mask=00001041/00000001\n", "   [ 6] Bad TLP               \n",
		  "   [12] Replay Timer Timeout  \n"},
		 "[ 0]"},
		{"uncorrected: first error, unnamed bit, header", AER_NONFATAL, 0x04001000, 0, 12, 0x0100, 1, true,
		 {"PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, id=0100(Receiver ID)\n",
		  "   [12] Poisoned TLP           (First)\n", "   [26] Unknown Error Bit\n",
		  "  TLP Header: 4a000001 0100000f 00000010 00000000\n"},
		 "reported first"},
		{"the first of several reporters", AER_NONFATAL, 0x4000, 0, 14, 0x0100, 2, false,
		 {"id=0100(Requester ID)\n", "   [14] Completion Timeout     (First)\n",
		  "  Error of this Agent(0100) is reported first\n", nullptr},
		 "TLP Header"},
		{"another of several reporters", AER_NONFATAL, 0x4000, 0, 14, 0x0101, 2, false,
		 {"   [14] Completion Timeout     (First)\n", nullptr, nullptr, nullptr}, "reported first"},
		{"one reporter is not said to be first", AER_NONFATAL, 0x4000, 0, 14, 0x0100, 1, false,
		 {"   [14] Completion Timeout     (First)\n", nullptr, nullptr, nullptr}, "reported first"},
	};
	ErrTree e;
	KTEST_ASSERT(t, e.build());
	for (const Case &c : cases) {
		struct aer_err_info info = {};
		info.severity = static_cast<unsigned int>(c.severity);
		info.status = c.status;
		info.mask = c.mask;
		info.first_error = c.first;
		info.id = c.id;
		info.error_dev_num = c.ndev;
		info.tlp_header_valid = c.tlp;
		info.tlp = {0x4a000001, 0x0100000f, 0x10, 0};
		u64 seq = ktest_log::seq_now();
		aer_print_error(e.dev[0], &info);
		const char *got = log_since(seq);
		for (const char *w : c.want)
			if (w)
				KTEST_CASE_EQ(t, c.name, strstr(got, w) != nullptr, true);
		if (c.absent)
			KTEST_CASE_EQ(t, c.name, strstr(got, c.absent) == nullptr, true);
	}
	/* The root port's line. */
	struct PortCase {
		const char *name;
		int severity;
		bool multi;
		unsigned int id;
		const char *want;
	};
	static const PortCase port_cases[] = {
		{"port: several corrected", AER_CORRECTABLE, true, 0x0102, "AER: Multiple Corrected error received: id=0102\n"},
		{"port: one fatal", AER_FATAL, false, 0, "AER: Uncorrected (Fatal) error received: id=0000\n"},
	};
	for (const PortCase &c : port_cases) {
		struct aer_err_info info = {};
		info.severity = static_cast<unsigned int>(c.severity);
		info.multi_error_valid = c.multi;
		info.id = c.id;
		u64 seq = ktest_log::seq_now();
		aer_print_port_info(e.port, &info);
		KTEST_CASE_EQ(t, c.name, strstr(log_since(seq), c.want) != nullptr, true);
	}
}

/* A driver whose first error_detected call waits until the test lets it go. */
struct Gate {
	struct completion entered, release;
	int calls;
};
Gate *gate;

pci_ers_result_t gated_detected(struct pci_dev *, pci_channel_state_t)
{
	if (gate->calls++ == 0) {
		complete(&gate->entered);
		wait_for_completion(&gate->release);
	}
	return PCI_ERS_RESULT_CAN_RECOVER;
}
pci_ers_result_t gated_mmio(struct pci_dev *)
{
	return PCI_ERS_RESULT_RECOVERED;
}
const struct pci_error_handlers gated_handlers = {gated_detected, gated_mmio, nullptr, nullptr};
struct pci_driver drv_gated = {.name = "aer-gated", .err_handler = &gated_handlers};

/*
 * Records that firmware handed over: each is printed and recovered on its
 * function, one for a function that is not there is named, and once 16
 * wait the next is dropped with a message.
 */
void firmware_recovery_queue(struct ktest *t)
{
	ErrTree e;
	KTEST_ASSERT(t, e.build());
	gate = static_cast<Gate *>(kzalloc(sizeof(Gate), GFP_KERNEL));
	KTEST_ASSERT(t, gate);
	init_completion(&gate->entered);
	init_completion(&gate->release);
	static struct aer_capability_regs regs;
	regs = {};
	regs.uncor_status = 0x4000;
	/* Announced, so that a lookup by address finds it. */
	pci_bus_add_device(e.dev[2]);
	e.dev[2]->driver = &drv_gated;

	u64 seq = ktest_log::seq_now();
	/* The first record's recovery holds the work item; the ring is empty again. */
	aer_recover_queue(FAKE_DOMAIN, 1, PCI_DEVFN(0, 2), AER_NONFATAL, &regs);
	bool entered = wait_for_completion_timeout(&gate->entered, 10 * HZ) != 0;
	KTEST_EXPECT_EQ(t, entered, true);
	if (!entered)
		gate->calls = 1; /* the recovery, should it come late, does not wait */
	for (unsigned int i = 0; i < 17; i++)
		aer_recover_queue(FAKE_DOMAIN, 5, PCI_DEVFN(3, i & 7), AER_NONFATAL, &regs);
	complete(&gate->release);
	flush_scheduled_work();
	e.dev[2]->driver = nullptr;

	static char text[8192], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	int missing = 0;
	for (const char *p = text; (p = strstr(p, "AER recover: Can not find pci_dev for 007e:05:03:")); p++)
		missing++;
	KTEST_EXPECT_EQ(t, missing, 16);
	KTEST_EXPECT_EQ(t, strstr(text, "AER recover: Buffer overflow when recovering AER for 007e:05:03:0\n") != nullptr,
			true);
	KTEST_EXPECT_EQ(t, strstr(text, "AER recover: Can not find pci_dev for 007e:05:03:7\n") != nullptr, true);
	/* The record of the function that is there: printed, then recovered. */
	KTEST_EXPECT_EQ(t, strstr(text, "aer_status: 0x00004000, aer_mask: 0x00000000\n") != nullptr, true);
	KTEST_EXPECT_EQ(t, strstr(text, "\nCompletion Timeout\n") != nullptr, true);
	KTEST_EXPECT_EQ(t, strstr(text, "AER: Device recovery successful\n") != nullptr, true);
	KTEST_EXPECT_EQ(t, gate->calls, 1);
	kfree(gate);
	gate = nullptr;
}

/*
 * The operations drivers use on their function's error reporting, by
 * function: what they change and what they answer.
 */
void reporting_switches(struct ktest *t)
{
	enum Kind { CONVENTIONAL, NO_AER, ENDPOINT, ROOT_PORT, FIRMWARE_FIRST };
	struct Case {
		const char *name;
		Kind kind;
		int want_enable, want_disable, want_cleanup, want_uncor;
		u16 want_devctl_on; /* after enabling */
		bool want_cleared, want_root_cleared;
	};
	constexpr u16 ALL = 0xf;
	static const Case cases[] = {
		{"conventional function", CONVENTIONAL, -EIO, 0, -ENODEV, -EIO, 0, false, false},
		{"no error-reporting capability", NO_AER, -EIO, 0, -EIO, -EIO, 0, false, false},
		{"endpoint", ENDPOINT, 0, 0, 0, 0, ALL, true, false},
		{"root port", ROOT_PORT, 0, 0, 0, 0, ALL, true, true},
		{"handled by firmware", FIRMWARE_FIRST, -EIO, -EIO, 0, 0, 0x5, true, false},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		make_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT, 2, false, true);
		int f = rp;
		if (c.kind != ROOT_PORT) {
			f = s.t->add(rp, PCI_DEVFN(0, 0), 0x1b36, 0x0030, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
			if (c.kind != CONVENTIONAL)
				make_pcie(s.t, f, PCI_EXP_TYPE_ENDPOINT, 2, false, c.kind != NO_AER);
		}
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = c.kind == ROOT_PORT ? s.dev(0, PCI_DEVFN(1, 0)) : s.dev(1, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, d);
		if (c.kind == FIRMWARE_FIRST) {
			d->__aer_firmware_first = 1;
			d->__aer_firmware_first_valid = 1;
			s.t->put(f, EXP + PCI_EXP_DEVCTL, 0x5, 2);
		}
		KTEST_CASE_EQ(t, c.name, pci_enable_pcie_error_reporting(d), c.want_enable);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, EXP + PCI_EXP_DEVCTL) & ALL, static_cast<u32>(c.want_devctl_on));
		KTEST_CASE_EQ(t, c.name, pci_disable_pcie_error_reporting(d), c.want_disable);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, EXP + PCI_EXP_DEVCTL) & ALL,
			      c.kind == FIRMWARE_FIRST ? 0x5u : 0u);

		/* Status the function logged: written back to clear it. */
		static const int logged[] = {PCI_ERR_UNCOR_STATUS, PCI_ERR_COR_STATUS, PCI_ERR_ROOT_STATUS};
		for (int reg : logged)
			s.t->put(f, AER + reg, 0x41, 4);
		KTEST_CASE_EQ(t, c.name, pci_cleanup_aer_error_status_regs(d), c.want_cleanup);
		u32 cleared = c.want_cleared ? 0 : 0x41;
		if (c.kind != CONVENTIONAL && c.kind != NO_AER) {
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, AER + PCI_ERR_UNCOR_STATUS), cleared);
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, AER + PCI_ERR_COR_STATUS), cleared);
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, AER + PCI_ERR_ROOT_STATUS),
				      c.want_root_cleared ? 0u : 0x41u);
		}
		s.t->put(f, AER + PCI_ERR_UNCOR_STATUS, 0x20, 4);
		KTEST_CASE_EQ(t, c.name, pci_cleanup_aer_uncorrect_error_status(d), c.want_uncor);
		if (!c.want_uncor)
			KTEST_CASE_EQ(t, c.name, s.t->get32(f, AER + PCI_ERR_UNCOR_STATUS), 0u);
	}
	/* "pci=noaer" takes the service away whatever the interrupts could do. */
	bool was = pcie_aer_disable;
	char words[] = "noaer";
	KTEST_EXPECT_EQ(t, pci_setup(words), 0);
	KTEST_EXPECT_EQ(t, pcie_aer_disable, true);
	KTEST_EXPECT_EQ(t, pci_aer_available(), false);
	pcie_aer_disable = was;
}

/* Two error-aware services and their answers, noted per call. */
struct Relay {
	pci_ers_result_t vote[2];
	struct pci_dev *seen_port[2];
	pci_channel_state_t seen_state[2];
	int detected_calls, mmio_calls;
};
Relay *relay;

template <int N> pci_ers_result_t relay_detected(struct pci_dev *port, pci_channel_state_t state)
{
	relay->detected_calls++;
	relay->seen_port[N] = port;
	relay->seen_state[N] = state;
	return relay->vote[N];
}
template <int N> pci_ers_result_t relay_mmio(struct pci_dev *)
{
	relay->mmio_calls++;
	return relay->vote[N];
}
const struct pci_error_handlers relay_handlers[2] = {
	{relay_detected<0>, relay_mmio<0>, nullptr, nullptr},
	{relay_detected<1>, relay_mmio<1>, nullptr, nullptr},
};
struct pcie_port_service_driver relay_services[3] = {
	{"ktest-relay-0", nullptr, nullptr, nullptr, nullptr, &relay_handlers[0], nullptr, PCIE_ANY_PORT,
	 PCIE_PORT_SERVICE_PME, {}},
	{"ktest-relay-1", nullptr, nullptr, nullptr, nullptr, &relay_handlers[1], nullptr, PCIE_ANY_PORT,
	 PCIE_PORT_SERVICE_DPC, {}},
	/* A service without error handling is passed over. */
	{"ktest-relay-none", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, PCIE_ANY_PORT,
	 PCIE_PORT_SERVICE_HP, {}},
};

/*
 * The port driver's detection and MMIO steps go to every service bound
 * below the port, each answer merged into the port's vote; a service
 * without error handling and a child that is no service are passed over.
 */
void port_service_relays(struct ktest *t)
{
	struct device_driver *portdrv = driver_find("pcieport", &pci_bus_type);
	if (!portdrv)
		KTEST_SKIP(t, "no PCI Express port driver registered");
	const struct pci_error_handlers *err = container_of(portdrv, struct pci_driver, driver)->err_handler;
	KTEST_ASSERT(t, err && err->error_detected && err->mmio_enabled);
	struct Case {
		const char *name;
		pci_ers_result_t vote[2];
		pci_ers_result_t want_detected, want_mmio;
	};
	static const Case cases[] = {
		{"one asks for a reset, the other has no say", {PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_NONE},
		 PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_NEED_RESET},
		{"a reset overrides a disconnect", {PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_NEED_RESET},
		 PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_NEED_RESET},
		{"a disconnect after recovery", {PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_DISCONNECT},
		 PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_DISCONNECT},
		{"no recovering driver wins", {PCI_ERS_RESULT_NO_AER_DRIVER, PCI_ERS_RESULT_RECOVERED},
		 PCI_ERS_RESULT_NO_AER_DRIVER, PCI_ERS_RESULT_NO_AER_DRIVER},
		{"both recovered", {PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_RECOVERED}, PCI_ERS_RESULT_RECOVERED,
		 PCI_ERS_RESULT_RECOVERED},
		{"nobody has a say", {PCI_ERS_RESULT_NONE, PCI_ERS_RESULT_NONE}, PCI_ERS_RESULT_CAN_RECOVER,
		 PCI_ERS_RESULT_RECOVERED},
	};
	ErrTree e;
	KTEST_ASSERT(t, e.build());
	relay = static_cast<Relay *>(kzalloc(sizeof(Relay), GFP_KERNEL));
	KTEST_ASSERT(t, relay);
	/* Three services and a child of another kind below the port. */
	struct pcie_device *srv[4] = {};
	for (int i = 0; i < 4; i++) {
		char name[16];
		snprintf(name, sizeof(name), "ktest-relay-%d", i);
		srv[i] = new_service_device(e.port, 0, name);
		KTEST_ASSERT(t, srv[i]);
		srv[i]->device.parent = &e.port->dev;
		KTEST_ASSERT(t, device_add(&srv[i]->device) == 0);
		if (i < 3) {
			srv[i]->device.bus = &pcie_port_bus_type;
			srv[i]->device.driver = &relay_services[i].driver;
		}
	}
	for (const Case &c : cases) {
		*relay = {};
		relay->vote[0] = c.vote[0];
		relay->vote[1] = c.vote[1];
		KTEST_CASE_EQ(t, c.name, err->error_detected(e.port, pci_channel_io_frozen), c.want_detected);
		KTEST_CASE_EQ(t, c.name, relay->detected_calls, 2);
		KTEST_CASE_EQ(t, c.name, relay->seen_port[0] == e.port && relay->seen_port[1] == e.port, true);
		KTEST_CASE_EQ(t, c.name, relay->seen_state[1], pci_channel_io_frozen);
		KTEST_CASE_EQ(t, c.name, err->mmio_enabled(e.port), c.want_mmio);
		KTEST_CASE_EQ(t, c.name, relay->mmio_calls, 2);
	}
	for (struct pcie_device *d : srv) {
		d->device.bus = nullptr;
		d->device.driver = nullptr;
		device_del(&d->device);
		put_device(&d->device);
	}
	kfree(relay);
	relay = nullptr;
}

/*
 * The root port's service from binding to removal: reporting switched on
 * for the port and the switch port below it (not the endpoint), the
 * port's logged errors cleared and its interrupts on; an error message
 * from the endpoint goes from the interrupt to the work item, which
 * reports and clears it; removal switches all of it off again.
 */
void root_port_service(struct ktest *t)
{
	struct device_driver *drv = driver_find("aer", &pcie_port_bus_type);
	if (!drv)
		KTEST_SKIP(t, "the error-reporting service is not registered in this boot");
	struct pcie_port_service_driver *aer = to_service_driver(drv);
	Scan s;
	KTEST_ASSERT(t, s.t);
	int rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 2);
	make_pcie(s.t, rp, PCI_EXP_TYPE_ROOT_PORT, 2, false, true);
	int up = s.t->add_bridge(rp, PCI_DEVFN(0, 0), 1, 2, 2);
	make_pcie(s.t, up, PCI_EXP_TYPE_UPSTREAM, 2, false, true);
	int ep = s.t->add(up, PCI_DEVFN(0, 0), 0x1b36, 0x0040, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	make_pcie(s.t, ep, PCI_EXP_TYPE_ENDPOINT, 2, false, true);
	s.t->set_w1c(rp, EXP + PCI_EXP_DEVCTL, 0x000f0000); /* device status */
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *port = s.dev(0, PCI_DEVFN(1, 0)), *epdev = s.dev(2, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, port && epdev);
	/* What firmware left behind. */
	s.t->put(rp, EXP + PCI_EXP_DEVSTA, 0x5, 2);
	s.t->put(rp, EXP + PCI_EXP_RTCTL, 0x7, 2);
	static const int logged[] = {PCI_ERR_ROOT_STATUS, PCI_ERR_COR_STATUS, PCI_ERR_UNCOR_STATUS};
	for (int reg : logged)
		s.t->put(rp, AER + reg, 0x41, 4);

	int irq = irq_alloc_desc(NUMA_NO_NODE);
	KTEST_ASSERT(t, irq > 0);
	irq_set_chip_and_handler(static_cast<unsigned int>(irq), &dummy_irq_chip, handle_simple_irq);
	struct pcie_device *srv = new_service_device(port, irq, "ktest-aer-port");
	KTEST_ASSERT(t, srv);
	KTEST_ASSERT(t, aer->probe(srv) == 0);

	constexpr u32 ENABLES = 0xf;
	KTEST_EXPECT_EQ(t, s.t->get32(rp, EXP + PCI_EXP_DEVCTL) >> 16, 0u);
	KTEST_EXPECT_EQ(t, s.t->get32(rp, EXP + PCI_EXP_RTCTL) & 0x7, 0u);
	for (int reg : logged)
		KTEST_EXPECT_EQ(t, s.t->get32(rp, AER + reg), 0u);
	KTEST_EXPECT_EQ(t, s.t->get32(rp, EXP + PCI_EXP_DEVCTL) & ENABLES, ENABLES);
	KTEST_EXPECT_EQ(t, s.t->get32(up, EXP + PCI_EXP_DEVCTL) & ENABLES, ENABLES);
	KTEST_EXPECT_EQ(t, s.t->get32(ep, EXP + PCI_EXP_DEVCTL) & ENABLES, 0u);
	KTEST_EXPECT_EQ(t, s.t->get32(rp, AER + PCI_ERR_ROOT_COMMAND), ROOT_PORT_INTR_ON_MESG_MASK);

	/* The endpoint's driver has switched its reporting on; a bad TLP arrives. */
	epdev->enable_cnt = 1;
	KTEST_ASSERT(t, pci_enable_pcie_error_reporting(epdev) == 0);
	s.t->put(ep, AER + PCI_ERR_COR_STATUS, 0x40, 4);
	s.t->put(rp, AER + PCI_ERR_ROOT_STATUS, PCI_ERR_ROOT_COR_RCV, 4);
	s.t->put(rp, AER + PCI_ERR_ROOT_ERR_SRC, 0x0200, 4);
	u64 seq = ktest_log::seq_now();
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(static_cast<unsigned int>(irq));
	local_irq_restore(flags);
	synchronize_irq(static_cast<unsigned int>(irq));
	flush_scheduled_work();
	epdev->enable_cnt = 0;
	const char *got = log_since(seq);
	char want[96];
	snprintf(want, sizeof(want), "%s: AER: Corrected error received: id=0200\n", pci_name(port));
	KTEST_EXPECT_EQ(t, strstr(got, want) != nullptr, true);
	snprintf(want, sizeof(want), "%s: PCIe Bus Error: severity=Corrected, type=Data Link Layer, id=0200(Receiver ID)\n",
		 pci_name(epdev));
	KTEST_EXPECT_EQ(t, strstr(got, want) != nullptr, true);
	KTEST_EXPECT_EQ(t, s.t->get32(rp, AER + PCI_ERR_ROOT_STATUS), 0u);
	KTEST_EXPECT_EQ(t, s.t->get32(ep, AER + PCI_ERR_COR_STATUS), 0u);

	/* The port's own recovery steps: it can recover, and resuming clears the bits of the error's kind. */
	KTEST_ASSERT(t, aer->err_handler && aer->err_handler->error_detected && aer->err_handler->resume);
	KTEST_EXPECT_EQ(t, aer->err_handler->error_detected(port, pci_channel_io_frozen), PCI_ERS_RESULT_CAN_RECOVER);
	struct {
		pci_channel_state_t state;
		u32 want_left;
	} resumes[] = {{pci_channel_io_normal, 0x20}, {pci_channel_io_frozen, 0x10}};
	pci_channel_state_t was = port->error_state;
	for (const auto &r : resumes) {
		s.t->put(rp, EXP + PCI_EXP_DEVSTA, 0x5, 2);
		s.t->put(rp, AER + PCI_ERR_UNCOR_STATUS, 0x30, 4);
		s.t->put(rp, AER + PCI_ERR_UNCOR_SEVER, 0x20, 4); /* bit 5 fatal, bit 4 not */
		port->error_state = r.state;
		aer->err_handler->resume(port);
		KTEST_EXPECT_EQ(t, s.t->get32(rp, AER + PCI_ERR_UNCOR_STATUS), r.want_left);
		KTEST_EXPECT_EQ(t, s.t->get32(rp, EXP + PCI_EXP_DEVCTL) >> 16, 0u);
	}
	port->error_state = was;

	s.t->put(rp, AER + PCI_ERR_ROOT_STATUS, 0x41, 4);
	aer->remove(srv);
	KTEST_EXPECT_EQ(t, s.t->get32(rp, EXP + PCI_EXP_DEVCTL) & ENABLES, 0u);
	KTEST_EXPECT_EQ(t, s.t->get32(up, EXP + PCI_EXP_DEVCTL) & ENABLES, 0u);
	KTEST_EXPECT_EQ(t, s.t->get32(rp, AER + PCI_ERR_ROOT_COMMAND), 0u);
	KTEST_EXPECT_EQ(t, s.t->get32(rp, AER + PCI_ERR_ROOT_STATUS), 0u);
	KTEST_EXPECT_EQ(t, get_service_data(srv) == nullptr, true);
	put_device(&srv->device);
	irq_free_desc(static_cast<unsigned int>(irq));
}
} // namespace

KTEST_SUITE(pci_errors,
	KTEST_CASE(capability_registers),
	KTEST_CASE(error_sources_found),
	KTEST_CASE(source_held_while_removed),
	KTEST_CASE(one_status_two_reports),
	KTEST_CASE(event_ring_storm),
	KTEST_CASE(recovery_steps),
	KTEST_CASE(firmware_first_entries),
	KTEST_CASE(table_checked_at_start_up),
	KTEST_CASE(generic_sources_get_devices),
	KTEST_CASE(error_layer_and_agent),
	KTEST_CASE(status_bit_words),
	KTEST_CASE(firmware_record_printing),
	KTEST_CASE(fatal_recovery),
	KTEST_CASE(callback_votes),
	KTEST_CASE(report_texts),
	KTEST_CASE(firmware_recovery_queue),
	KTEST_CASE(reporting_switches),
	KTEST_CASE(port_service_relays),
	KTEST_CASE(root_port_service));
