/*
 * HyperTransport interrupts of a made-up function whose interrupt
 * capability answers through its index/data window as hardware does:
 * which indexes it accepts, the message the domain composes, and which
 * writes a changed, unchanged, masked or unmasked message costs.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <asm/irqdomain.h>
#include "fake_pci_ktest.h"

namespace {

constexpr int HT_POS = 0x40;

/* The function: a plain header with, optionally, the interrupt capability behind its window. */
struct HtFn {
	FakePciDev d;
	u32 regs[256];	/* the registers behind the window, by index */
	u8 index;
	int index_writes;
	int data_writes;
	int updates;
	static HtFn *current_fn;

	explicit HtFn(bool with_cap, u8 max_irq, u8 captype = HT_CAPTYPE_IRQ) : d(0x1022, 0x7460), regs{}, index(0),
		index_writes(0), data_writes(0), updates(0)
	{
		if (!d.f)
			return;
		d.f->bus.ops = &ops;
		d->hdr_type = PCI_HEADER_TYPE_NORMAL;
		regs[1] = static_cast<u32>(max_irq) << 16;
		if (with_cap) {
			d.f->cfg[PCI_STATUS] = PCI_STATUS_CAP_LIST;
			d.f->cfg[PCI_CAPABILITY_LIST] = HT_POS;
			d.f->cfg[HT_POS] = PCI_CAP_ID_HT;
			d.f->cfg[HT_POS + 1] = 0;
			d.f->cfg[HT_POS + 3] = captype;
		}
		current_fn = this;
	}
	~HtFn() { current_fn = nullptr; }

	static int read(struct pci_bus *b, unsigned int devfn, int where, int size, u32 *val)
	{
		HtFn *h = current_fn;
		if (h && where == HT_POS + 4 && size == 4) {
			*val = h->regs[h->index];
			return 0;
		}
		return FakePci::read(b, devfn, where, size, val);
	}
	static int write(struct pci_bus *b, unsigned int devfn, int where, int size, u32 val)
	{
		HtFn *h = current_fn;
		if (h && where == HT_POS + 2 && size == 1) {
			h->index = static_cast<u8>(val);
			h->index_writes++;
			return 0;
		}
		if (h && where == HT_POS + 4 && size == 4) {
			h->regs[h->index] = val;
			h->data_writes++;
			return 0;
		}
		return FakePci::write(b, devfn, where, size, val);
	}
	static struct pci_ops ops;

	void zero_counts() { index_writes = data_writes = updates = 0; }
};

HtFn *HtFn::current_fn;
struct pci_ops HtFn::ops = {.read = HtFn::read, .write = HtFn::write};

void count_update(struct pci_dev *, int, struct ht_irq_msg *)
{
	if (HtFn::current_fn)
		HtFn::current_fn->updates++;
}

void creating_by_index(struct ktest *t)
{
	struct Case {
		const char *name;
		bool with_cap;
		u8 captype;
		int idx;
		bool accepted;
	} cases[] = {
		{"index 0", true, HT_CAPTYPE_IRQ, 0, true},
		{"highest index 3", true, HT_CAPTYPE_IRQ, 3, true},
		{"index 4 above the highest", true, HT_CAPTYPE_IRQ, 4, false},
		{"negative index", true, HT_CAPTYPE_IRQ, -1, false},
		{"no capability", false, HT_CAPTYPE_IRQ, 0, false},
		{"HyperTransport capability of another type", true, HT_CAPTYPE_MSI_MAPPING, 0, false},
	};
	for (const Case &c : cases) {
		HtFn h(c.with_cap, 3, c.captype);
		KTEST_ASSERT(t, h.d.f);
		int irq = ht_create_irq(h.d.dev(), c.idx);
		if (!c.accepted) {
			KTEST_CASE_EQ(t, c.name, irq, -EINVAL);
			/* The window is not even asked for the highest index when the capability is absent. */
			if (!c.with_cap || c.captype != HT_CAPTYPE_IRQ)
				KTEST_CASE_EQ(t, c.name, h.index_writes, 0);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, irq > 0, 1);
		if (irq <= 0)
			continue;
		auto *cfg = static_cast<struct ht_irq_cfg *>(irq_get_handler_data(static_cast<unsigned int>(irq)));
		KTEST_CASE_EQ(t, c.name, cfg != nullptr, 1);
		if (cfg) {
			KTEST_CASE_EQ(t, c.name, cfg->pos, HT_POS);
			KTEST_CASE_EQ(t, c.name, cfg->idx, 0x10 + 2 * c.idx);
			/* Nothing written yet: the cached message is all ones. */
			KTEST_CASE_EQ(t, c.name, cfg->msg.address_lo, 0xffffffffu);
		}
		/* A second interrupt of the same index is refused while the first lives. */
		KTEST_CASE_EQ(t, c.name, ht_create_irq(h.d.dev(), c.idx), -EEXIST);
		ht_destroy_irq(static_cast<unsigned int>(irq));
	}
}

void messages_and_writes(struct ktest *t)
{
	HtFn h(true, 1);
	KTEST_ASSERT(t, h.d.f);
	int irq = __ht_create_irq(h.d.dev(), 1, count_update);
	KTEST_ASSERT(t, irq > 0);
	unsigned int uirq = static_cast<unsigned int>(irq);
	struct irq_data *data = irq_get_irq_data(uirq);
	KTEST_ASSERT(t, data);

	/* Activation writes the composed message, masked: both halves, the cache starting all ones. */
	h.zero_counts();
	irq_domain_activate_irq(data);
	struct irq_cfg *icfg = irq_cfg(uirq);
	KTEST_ASSERT(t, icfg && icfg->vector);
	u32 lo = h.regs[0x12];
	KTEST_EXPECT_EQ(t, lo & 1, 1u);
	KTEST_EXPECT_EQ(t, lo >> 24, 0xf8u);
	KTEST_EXPECT_EQ(t, (lo >> 16) & 0xff, icfg->vector);
	KTEST_EXPECT_EQ(t, (lo >> 8) & 0xff, icfg->dest_apicid & 0xff);
	KTEST_EXPECT_EQ(t, h.regs[0x13], icfg->dest_apicid >> 8);
	KTEST_EXPECT_EQ(t, h.data_writes, 2);
	KTEST_EXPECT_EQ(t, h.updates, 1);
	struct ht_irq_msg fetched;
	fetch_ht_irq_msg(uirq, &fetched);
	KTEST_EXPECT_EQ(t, fetched.address_lo, lo);

	struct Step {
		const char *name;
		void (*op)(struct irq_data *);
		int data_writes;
		u32 lo_bit0;
	} steps[] = {
		{"unmask writes the low half only", unmask_ht_irq, 1, 0},
		{"unmask again writes nothing", unmask_ht_irq, 0, 0},
		{"mask writes the low half only", mask_ht_irq, 1, 1},
		{"mask of a masked line writes nothing", mask_ht_irq, 0, 1},
	};
	for (const Step &s : steps) {
		u32 hi_before = h.regs[0x13];
		h.zero_counts();
		s.op(data);
		KTEST_CASE_EQ(t, s.name, h.data_writes, s.data_writes);
		KTEST_CASE_EQ(t, s.name, h.updates, 1);
		KTEST_CASE_EQ(t, s.name, h.regs[0x12] & 1, s.lo_bit0);
		KTEST_CASE_EQ(t, s.name, h.regs[0x13], hi_before);
		if (s.data_writes)
			KTEST_CASE_EQ(t, s.name, h.index, 0x12);
	}

	/* A message whose high half alone changes goes to the index after the low one. */
	struct ht_irq_msg msg;
	fetch_ht_irq_msg(uirq, &msg);
	msg.address_hi ^= 0x5;
	h.zero_counts();
	write_ht_irq_msg(uirq, &msg);
	KTEST_EXPECT_EQ(t, h.data_writes, 1);
	KTEST_EXPECT_EQ(t, h.index, 0x13);
	KTEST_EXPECT_EQ(t, h.regs[0x13], msg.address_hi);

	/* Deactivation writes an all-zero message. */
	irq_domain_deactivate_irq(data);
	KTEST_EXPECT_EQ(t, h.regs[0x12], 0u);
	KTEST_EXPECT_EQ(t, h.regs[0x13], 0u);
	ht_destroy_irq(uirq);
}

} // namespace

KTEST_SUITE(pci_htirq,
	KTEST_CASE(creating_by_index),
	KTEST_CASE(messages_and_writes));
