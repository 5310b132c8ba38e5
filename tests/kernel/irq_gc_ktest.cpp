/*
 * Generic interrupt chips over a made-up controller whose "registers" are a
 * RAM array: every mask, unmask, acknowledge and end-of-interrupt write can
 * be read back, and so can the chip's mask cache. The lines are real
 * descriptors (a fixed range, or mapped through a domain of generic chips).
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqflags.h>
#include <varno/slab.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/numa.h>
#include <varno/string.h>

namespace {

/* Register word offsets of the fake controller. */
enum : unsigned long {
	R_ENABLE = 0x00,
	R_DISABLE = 0x04,
	R_MASK = 0x08,
	R_ACK = 0x0c,
	R_EOI = 0x10,
	R_MASK2 = 0x14,
	R_NREGS = 8,
};

u32 regs[R_NREGS];

inline u32 reg(unsigned long off)
{
	return regs[off / 4];
}

constexpr struct irq_chip_regs fake_regs = {
	.enable = R_ENABLE,
	.disable = R_DISABLE,
	.mask = R_MASK,
	.ack = R_ACK,
	.eoi = R_EOI,
};

/* What a driver fills in: the registers and the mask pair the core needs. */
/* The alternative chip of a line, chosen as irq_set_type() does: with the descriptor locked. */
int alt_chip_locked(struct irq_data *d, unsigned int type)
{
	RawSpinLockIrqSave guard(irq_data_to_desc(d)->lock);

	return irq_setup_alt_chip(d, type);
}

void fill_type(struct irq_chip_type *ct)
{
	ct->regs = fake_regs;
	ct->chip.irq_mask = irq_gc_mask_set_bit;
	ct->chip.irq_unmask = irq_gc_mask_clr_bit;
}

/* A chip of four lines at a fresh descriptor range; msk picks the installed ones. */
struct RangeFixture {
	int base = -1;
	struct irq_chip_generic *gc = nullptr;
	u32 msk = 0;

	bool setup(u32 m, enum irq_gc_flags flags, int num_ct = 1)
	{
		memset(regs, 0, sizeof(regs));
		base = irq_alloc_descs(-1, 0, 4, NUMA_NO_NODE);
		if (base < 0)
			return false;
		gc = irq_alloc_generic_chip("ktest-gc", num_ct, (unsigned int)base, regs, handle_level_irq);
		if (!gc)
			return false;
		for (int i = 0; i < num_ct; i++)
			fill_type(&gc->chip_types[i]);
		msk = m;
		irq_setup_generic_chip(gc, msk, flags, IRQ_NOREQUEST, IRQ_NOPROBE);
		return true;
	}
	~RangeFixture()
	{
		if (gc) {
			irq_remove_generic_chip(gc, msk, 0, 0);
			kfree(gc);
		}
		if (base >= 0)
			irq_free_descs((unsigned int)base, 4);
	}
};

} // namespace

static void range_setup_installs_selected_lines(struct ktest *t)
{
	RangeFixture f;
	KTEST_ASSERT(t, f.setup(0b1010, (enum irq_gc_flags)0));
	unsigned int b = (unsigned int)f.base;

	KTEST_EXPECT_EQ(t, f.gc->irq_cnt, 4);
	KTEST_EXPECT_EQ(t, irq_get_irq_data(b + 1)->mask, 0x2);
	KTEST_EXPECT_EQ(t, irq_get_irq_data(b + 3)->mask, 0x8);
	KTEST_EXPECT(t, irq_get_chip(b + 1) == &f.gc->chip_types[0].chip);
	KTEST_EXPECT(t, irq_get_chip_data(b + 3) == f.gc);
	KTEST_EXPECT(t, irq_to_desc(b + 3)->handle_irq == handle_level_irq);
	/* Lines outside the mask are left alone. */
	KTEST_EXPECT(t, irq_get_chip(b) != &f.gc->chip_types[0].chip);
	KTEST_EXPECT(t, irq_get_chip(b + 2) != &f.gc->chip_types[0].chip);
	/* The status changes reach the installed lines. */
	KTEST_EXPECT(t, irq_to_desc(b + 1)->status_use_accessors & IRQ_NOPROBE);
	KTEST_EXPECT(t, !(irq_to_desc(b + 1)->status_use_accessors & IRQ_NOREQUEST));

	struct irq_chip_generic *gc = f.gc;
	u32 msk = f.msk;
	f.gc = nullptr;
	irq_remove_generic_chip(gc, msk, 0, IRQ_NOREQUEST);
	KTEST_EXPECT(t, irq_get_chip(b + 1) == &no_irq_chip);
	KTEST_EXPECT(t, !irq_get_chip_data(b + 3));
	KTEST_EXPECT(t, irq_to_desc(b + 3)->handle_irq == handle_bad_irq);
	KTEST_EXPECT(t, irq_to_desc(b + 3)->status_use_accessors & IRQ_NOREQUEST);
	kfree(gc);

	RangeFixture empty;
	KTEST_ASSERT(t, empty.setup(0, (enum irq_gc_flags)0));
	KTEST_EXPECT_EQ(t, empty.gc->irq_cnt, 0);
}

/*
 * Every helper against the register file: which register it writes, with
 * what, and what becomes of the mask cache. The cache starts at 0x5 and the
 * line owns bit 0x2 (line 1).
 */
static void helpers_write_their_register(struct ktest *t)
{
	struct hcase {
		const char *name;
		void (*op)(struct irq_data *);
		unsigned long reg;	/* ~0: no register written */
		u32 value;
		u32 cache_after;
	};
	static const struct hcase cases[] = {
		{ "noop", irq_gc_noop, ~0UL, 0, 0x5 },
		{ "mask_disable_reg", irq_gc_mask_disable_reg, R_DISABLE, 0x2, 0x5 },
		{ "mask_set_bit", irq_gc_mask_set_bit, R_MASK, 0x7, 0x7 },
		{ "mask_clr_bit", irq_gc_mask_clr_bit, R_MASK, 0x5, 0x5 },
		{ "unmask_enable_reg", irq_gc_unmask_enable_reg, R_ENABLE, 0x2, 0x7 },
		{ "ack_set_bit", irq_gc_ack_set_bit, R_ACK, 0x2, 0x5 },
		{ "ack_clr_bit", irq_gc_ack_clr_bit, R_ACK, ~0x2u, 0x5 },
		{ "eoi", irq_gc_eoi, R_EOI, 0x2, 0x5 },
	};

	RangeFixture f;
	KTEST_ASSERT(t, f.setup(0b0010, (enum irq_gc_flags)0));
	struct irq_data *d = irq_get_irq_data((unsigned int)f.base + 1);

	for (const struct hcase &c : cases) {
		memset(regs, 0, sizeof(regs));
		f.gc->mask_cache = 0x5;
		c.op(d);
		for (unsigned long off = 0; off < R_NREGS * 4; off += 4) {
			u32 want = off == c.reg ? c.value : 0;
			if (reg(off) != want)
				ktest_fail(t, __FILE__, __LINE__, "%s: register %#lx is %#x, expected %#x", c.name,
					   off, reg(off), want);
		}
		if (f.gc->mask_cache != c.cache_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: mask cache %#x, expected %#x", c.name,
				   f.gc->mask_cache, c.cache_after);
	}

	/* Mask and acknowledge both go to the mask register first, then the ack register. */
	memset(regs, 0, sizeof(regs));
	f.gc->mask_cache = 0x5;
	irq_gc_mask_disable_reg_and_ack(d);
	KTEST_EXPECT_EQ(t, reg(R_MASK), 0x2);
	KTEST_EXPECT_EQ(t, reg(R_ACK), 0x2);
	KTEST_EXPECT_EQ(t, reg(R_DISABLE), 0);
	KTEST_EXPECT_EQ(t, f.gc->mask_cache, 0x5);
}

/* The core reaches the helpers: disable and enable of a requested line write the mask register. */
static irqreturn_t never_handler(int irq, void *dev)
{
	return IRQ_NONE;
}

static void core_masks_through_the_chip(struct ktest *t)
{
	RangeFixture f;
	KTEST_ASSERT(t, f.setup(0b0001, (enum irq_gc_flags)0, 1));
	unsigned int irq = (unsigned int)f.base;
	irq_modify_status(irq, IRQ_NOREQUEST | IRQ_NOAUTOEN, IRQ_DISABLE_UNLAZY);
	regs[R_MASK / 4] = 1;
	f.gc->mask_cache = 1;

	int ret = request_irq(irq, never_handler, IRQ_REQ_NO_THREAD, "ktest-gc", &f);
	KTEST_ASSERT(t, ret == 0);
	KTEST_EXPECT_EQ(t, reg(R_MASK) & 1, 0);
	disable_irq(irq);
	KTEST_EXPECT_EQ(t, reg(R_MASK) & 1, 1);
	KTEST_EXPECT_EQ(t, f.gc->mask_cache & 1, 1);
	enable_irq(irq);
	KTEST_EXPECT_EQ(t, reg(R_MASK) & 1, 0);
	free_irq(irq, &f);
}

static int calc_calls;

static void calc_mask_from_hwirq(struct irq_data *d)
{
	calc_calls++;
	d->mask = 0x100;
}

static void mask_caches_and_calculated_bits(struct ktest *t)
{
	/* With IRQ_GC_INIT_MASK_CACHE the cache starts from the mask register. */
	{
		memset(regs, 0, sizeof(regs));
		int base = irq_alloc_descs(-1, 0, 1, NUMA_NO_NODE);
		KTEST_ASSERT(t, base >= 0);
		struct irq_chip_generic *gc =
			irq_alloc_generic_chip("ktest-gc", 1, (unsigned int)base, regs, handle_level_irq);
		KTEST_ASSERT(t, gc);
		fill_type(&gc->chip_types[0]);
		regs[R_MASK / 4] = 0xf0f0;
		irq_setup_generic_chip(gc, 1, IRQ_GC_INIT_MASK_CACHE, 0, 0);
		KTEST_EXPECT_EQ(t, gc->mask_cache, 0xf0f0);
		KTEST_EXPECT(t, gc->chip_types[0].mask_cache == &gc->mask_cache);
		irq_remove_generic_chip(gc, 1, 0, 0);
		kfree(gc);
		irq_free_descs((unsigned int)base, 1);
	}

	/* Two chip types with their own mask registers keep independent caches. */
	RangeFixture f;
	memset(regs, 0, sizeof(regs));
	f.base = irq_alloc_descs(-1, 0, 4, NUMA_NO_NODE);
	KTEST_ASSERT(t, f.base >= 0);
	f.gc = irq_alloc_generic_chip("ktest-gc", 2, (unsigned int)f.base, regs, handle_level_irq);
	KTEST_ASSERT(t, f.gc);
	fill_type(&f.gc->chip_types[0]);
	fill_type(&f.gc->chip_types[1]);
	f.gc->chip_types[1].regs.mask = R_MASK2;
	f.gc->chip_types[0].type = IRQ_TYPE_LEVEL_MASK;
	f.gc->chip_types[1].type = IRQ_TYPE_EDGE_BOTH;
	f.gc->chip_types[1].handler = handle_edge_irq;
	regs[R_MASK / 4] = 0x1;
	regs[R_MASK2 / 4] = 0x10;
	f.msk = 0b0011;
	irq_setup_generic_chip(f.gc, f.msk, (enum irq_gc_flags)(IRQ_GC_MASK_CACHE_PER_TYPE | IRQ_GC_INIT_MASK_CACHE),
			       0, 0);
	KTEST_EXPECT_EQ(t, *f.gc->chip_types[0].mask_cache, 0x1);
	KTEST_EXPECT_EQ(t, *f.gc->chip_types[1].mask_cache, 0x10);

	struct irq_data *d0 = irq_get_irq_data((unsigned int)f.base);
	struct irq_data *d1 = irq_get_irq_data((unsigned int)f.base + 1);
	irq_gc_mask_set_bit(d1);
	KTEST_EXPECT_EQ(t, reg(R_MASK), 0x3);
	/* Line 0 switches to the edge type (under its descriptor's lock, as a type change runs): */
	/* it masks through the second register and cache. */
	KTEST_EXPECT_EQ(t, alt_chip_locked(d0, IRQ_TYPE_EDGE_RISING), 0);
	KTEST_EXPECT(t, d0->chip == &f.gc->chip_types[1].chip);
	KTEST_EXPECT(t, irq_to_desc((unsigned int)f.base)->handle_irq == handle_edge_irq);
	irq_gc_mask_set_bit(d0);
	KTEST_EXPECT_EQ(t, reg(R_MASK2), 0x11);
	KTEST_EXPECT_EQ(t, reg(R_MASK), 0x3);
	KTEST_EXPECT_EQ(t, *f.gc->chip_types[0].mask_cache, 0x3);
	KTEST_EXPECT_EQ(t, *f.gc->chip_types[1].mask_cache, 0x11);
	/* No type serves the trigger: refused, the line keeps its chip. */
	KTEST_EXPECT_EQ(t, alt_chip_locked(d1, IRQ_TYPE_PROBE), -EINVAL);
	KTEST_EXPECT(t, d1->chip == &f.gc->chip_types[0].chip);

	/* A chip type's irq_calc_mask decides the bit; IRQ_GC_NO_MASK leaves it unset. */
	for (int no_mask = 0; no_mask < 2; no_mask++) {
		int base = irq_alloc_descs(-1, 0, 1, NUMA_NO_NODE);
		KTEST_ASSERT(t, base >= 0);
		struct irq_chip_generic *gc =
			irq_alloc_generic_chip("ktest-gc", 1, (unsigned int)base, regs, handle_level_irq);
		KTEST_ASSERT(t, gc);
		fill_type(&gc->chip_types[0]);
		gc->chip_types[0].chip.irq_calc_mask = calc_mask_from_hwirq;
		irq_get_irq_data((unsigned int)base)->mask = 0;
		calc_calls = 0;
		irq_setup_generic_chip(gc, 1, no_mask ? IRQ_GC_NO_MASK : (enum irq_gc_flags)0, 0, 0);
		KTEST_EXPECT_EQ(t, irq_get_irq_data((unsigned int)base)->mask, no_mask ? 0 : 0x100);
		KTEST_EXPECT_EQ(t, calc_calls, no_mask ? 0 : 1);
		irq_remove_generic_chip(gc, 1, 0, 0);
		kfree(gc);
		irq_free_descs((unsigned int)base, 1);
	}
}

static void wake_only_for_allowed_lines(struct ktest *t)
{
	RangeFixture f;
	KTEST_ASSERT(t, f.setup(0b0011, (enum irq_gc_flags)0));
	struct irq_data *d0 = irq_get_irq_data((unsigned int)f.base);
	struct irq_data *d1 = irq_get_irq_data((unsigned int)f.base + 1);
	f.gc->wake_enabled = 0x2;

	KTEST_EXPECT_EQ(t, irq_gc_set_wake(d0, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, f.gc->wake_active, 0);
	KTEST_EXPECT_EQ(t, irq_gc_set_wake(d1, 1), 0);
	KTEST_EXPECT_EQ(t, f.gc->wake_active, 0x2);
	KTEST_EXPECT_EQ(t, irq_gc_set_wake(d0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, f.gc->wake_active, 0x2);
	KTEST_EXPECT_EQ(t, irq_gc_set_wake(d1, 0), 0);
	KTEST_EXPECT_EQ(t, f.gc->wake_active, 0);
}

/* ---- domain chips ---- */

namespace {

u32 dom_regs[2][R_NREGS];
struct irq_domain *gc_domain;
int dom_suspends, dom_resumes;
struct irq_data *dom_suspend_data;

void dom_irq_suspend(struct irq_data *d)
{
	dom_suspend_data = d;
}

void dom_chip_suspend(struct irq_chip_generic *gc)
{
	dom_suspends++;
}

void dom_chip_resume(struct irq_chip_generic *gc)
{
	dom_resumes++;
}

} // namespace

/*
 * One domain of 40 lines, 32 per chip, set up once and kept: its chips stay
 * on the list of generic chips for the life of the system.
 */
static void domain_gets_chips_and_maps_lines(struct ktest *t)
{
	memset(dom_regs, 0, sizeof(dom_regs));
	gc_domain = irq_domain_create_linear(nullptr, 40, &irq_generic_chip_ops, nullptr);
	KTEST_ASSERT(t, gc_domain);

	int ret = __irq_alloc_domain_generic_chips(gc_domain, 32, 1, "ktest-dgc", handle_level_irq, IRQ_NOREQUEST,
						   IRQ_NOPROBE, IRQ_GC_INIT_MASK_CACHE);
	KTEST_ASSERT(t, ret == 0);
	KTEST_EXPECT_EQ(t, __irq_alloc_domain_generic_chips(gc_domain, 32, 1, "again", handle_level_irq, 0, 0,
							    (enum irq_gc_flags)0),
			-EBUSY);
	KTEST_EXPECT_EQ(t, gc_domain->gc->num_chips, 2);

	/* More than 32 lines per chip would index past the chip's bit words: refused. */
	struct irq_domain *wide = irq_domain_create_linear(nullptr, 128, &irq_generic_chip_ops, nullptr);
	KTEST_ASSERT(t, wide);
	static const int too_wide[] = { 33, 128 };
	for (int per_chip : too_wide)
		KTEST_EXPECT_EQ(t, __irq_alloc_domain_generic_chips(wide, per_chip, 1, "ktest-wide", handle_level_irq,
								    0, 0, (enum irq_gc_flags)0),
				-EINVAL);
	KTEST_EXPECT(t, !wide->gc);
	irq_domain_remove(wide);
	KTEST_EXPECT_STREQ(t, gc_domain->name, "ktest-dgc");

	struct irq_chip_generic *gc0 = irq_get_domain_generic_chip(gc_domain, 0);
	struct irq_chip_generic *gc1 = irq_get_domain_generic_chip(gc_domain, 39);
	KTEST_ASSERT(t, gc0 && gc1 && gc0 != gc1);
	KTEST_EXPECT_EQ(t, gc1->irq_base, 32);
	KTEST_EXPECT(t, gc1->domain == gc_domain);
	KTEST_EXPECT(t, irq_get_domain_generic_chip(gc_domain, 31) == gc0);
	KTEST_EXPECT(t, !irq_get_domain_generic_chip(gc_domain, 64));

	for (int i = 0; i < 2; i++) {
		struct irq_chip_generic *gc = i ? gc1 : gc0;
		gc->reg_base = dom_regs[i];
		fill_type(&gc->chip_types[0]);
	}
	/* The mask cache is read at the chip's first mapping, once the registers are known. */
	dom_regs[1][R_MASK / 4] = 0xff00;
	gc1->unused = 1UL << 2;

	unsigned int virq = irq_create_mapping(gc_domain, 33);
	KTEST_ASSERT(t, virq);
	struct irq_data *d = irq_get_irq_data(virq);
	KTEST_EXPECT_EQ(t, d->mask, 0x2);
	KTEST_EXPECT(t, d->chip == &gc1->chip_types[0].chip);
	KTEST_EXPECT(t, d->chip_data == gc1);
	KTEST_EXPECT_EQ(t, gc1->installed, 0x2);
	KTEST_EXPECT_EQ(t, gc1->mask_cache, 0xff00);
	KTEST_EXPECT(t, irq_to_desc(virq)->status_use_accessors & IRQ_NOPROBE);
	KTEST_EXPECT(t, !(irq_to_desc(virq)->status_use_accessors & IRQ_NOREQUEST));

	/* The mask goes to the second chip's registers only. */
	irq_gc_mask_set_bit(d);
	KTEST_EXPECT_EQ(t, dom_regs[1][R_MASK / 4], 0xff02);
	KTEST_EXPECT_EQ(t, dom_regs[0][R_MASK / 4], 0);

	/* Errors of the map operation itself. */
	KTEST_EXPECT_EQ(t, irq_map_generic_chip(gc_domain, virq, 33), -EBUSY);
	KTEST_EXPECT_EQ(t, irq_map_generic_chip(gc_domain, virq, 34), -ENOTSUPP);
	KTEST_EXPECT_EQ(t, irq_map_generic_chip(gc_domain, virq, 64), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_create_mapping(gc_domain, 34), 0);

	irq_dispose_mapping(virq);
	KTEST_EXPECT_EQ(t, gc1->installed, 0);
	/* The hwirq can be mapped again once it is free. */
	virq = irq_create_mapping(gc_domain, 33);
	KTEST_EXPECT(t, virq != 0);
	irq_dispose_mapping(virq);

	struct irq_domain *plain = irq_domain_create_linear(nullptr, 4, &irq_generic_chip_ops, nullptr);
	KTEST_ASSERT(t, plain);
	KTEST_EXPECT_EQ(t, irq_map_generic_chip(plain, 1, 0), -ENODEV);
	KTEST_EXPECT(t, !irq_get_domain_generic_chip(plain, 0));
	irq_domain_remove(plain);
}

/* Big-endian register files: the accessors swap every word, reads and writes. */
static void big_endian_chips_swap_bytes(struct ktest *t)
{
	struct irq_domain *d = irq_domain_create_linear(nullptr, 8, &irq_generic_chip_ops, nullptr);
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, __irq_alloc_domain_generic_chips(d, 8, 1, "ktest-be", handle_level_irq, 0, 0,
							 (enum irq_gc_flags)(IRQ_GC_BE_IO | IRQ_GC_INIT_MASK_CACHE)) == 0);
	static u32 be_regs[R_NREGS];
	struct irq_chip_generic *gc = irq_get_domain_generic_chip(d, 0);
	KTEST_ASSERT(t, gc);
	KTEST_EXPECT(t, gc->reg_readl == irq_readl_be && gc->reg_writel == irq_writel_be);
	gc->reg_base = be_regs;
	fill_type(&gc->chip_types[0]);
	be_regs[R_MASK / 4] = 0x01000000;	/* bit 0, as a big-endian controller stores it */

	unsigned int virq = irq_create_mapping(d, 3);
	KTEST_ASSERT(t, virq);
	KTEST_EXPECT_EQ(t, gc->mask_cache, 1);
	irq_gc_mask_set_bit(irq_get_irq_data(virq));
	KTEST_EXPECT_EQ(t, be_regs[R_MASK / 4], 0x09000000);
	irq_dispose_mapping(virq);
}

/* System events: the chip's hooks and its first type's suspend with the lowest mapped line. */
static void system_events_reach_the_chips(struct ktest *t)
{
	KTEST_ASSERT(t, gc_domain);
	struct irq_chip_generic *gc1 = irq_get_domain_generic_chip(gc_domain, 32);
	gc1->suspend = dom_chip_suspend;
	gc1->resume = dom_chip_resume;
	gc1->chip_types[0].chip.irq_suspend = dom_irq_suspend;

	unsigned int v37 = irq_create_mapping(gc_domain, 37);
	unsigned int v35 = irq_create_mapping(gc_domain, 35);
	KTEST_ASSERT(t, v35 && v37);

	dom_suspends = dom_resumes = 0;
	dom_suspend_data = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	KTEST_EXPECT_EQ(t, irq_gc_suspend(), 0);
	irq_gc_resume();
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, dom_suspends, 1);
	KTEST_EXPECT_EQ(t, dom_resumes, 1);
	KTEST_EXPECT(t, dom_suspend_data == irq_get_irq_data(v35));

	/* Nothing mapped: the chip hook still runs, the line hook has no line. */
	irq_dispose_mapping(v35);
	irq_dispose_mapping(v37);
	dom_suspend_data = nullptr;
	local_irq_save(flags);
	irq_gc_suspend();
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, dom_suspends, 2);
	KTEST_EXPECT(t, !dom_suspend_data);

	gc1->suspend = nullptr;
	gc1->resume = nullptr;
	gc1->chip_types[0].chip.irq_suspend = nullptr;
}

/* A removed domain takes its chips off the chip list: their hooks are not called at suspend any more. */
static void removed_domain_leaves_the_chip_list(struct ktest *t)
{
	struct irq_domain *d = irq_domain_create_linear(nullptr, 8, &irq_generic_chip_ops, nullptr);
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, __irq_alloc_domain_generic_chips(d, 4, 1, "ktest-gone", handle_level_irq, 0, 0,
							 (enum irq_gc_flags)0) == 0);
	irq_get_domain_generic_chip(d, 0)->suspend = dom_chip_suspend;
	irq_get_domain_generic_chip(d, 4)->suspend = dom_chip_suspend;

	unsigned long flags;
	dom_suspends = 0;
	local_irq_save(flags);
	irq_gc_suspend();
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, dom_suspends, 2);

	irq_domain_remove(d);
	dom_suspends = 0;
	local_irq_save(flags);
	irq_gc_suspend();
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, dom_suspends, 0);
}

KTEST_SUITE(irq_gc, KTEST_CASE(range_setup_installs_selected_lines), KTEST_CASE(helpers_write_their_register),
	    KTEST_CASE(core_masks_through_the_chip), KTEST_CASE(mask_caches_and_calculated_bits),
	    KTEST_CASE(wake_only_for_allowed_lines), KTEST_CASE(domain_gets_chips_and_maps_lines),
	    KTEST_CASE(big_endian_chips_swap_bytes), KTEST_CASE(system_events_reach_the_chips),
	    KTEST_CASE(removed_domain_leaves_the_chip_list));
