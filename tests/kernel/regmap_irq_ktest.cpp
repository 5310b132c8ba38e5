/*
 * Register-map interrupt chips on the fake bus: registration masks every
 * source, enabling a source unmasks it at the bus unlock, a raised parent
 * line runs the threaded handler that reads the status bank, acknowledges
 * the pending unmasked sources and runs their handlers nested; trigger
 * types, holes and description errors.
 */
#include <varno/ktest.h>
#include <varno/regmap.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/irqflags.h>
#include <varno/numa.h>
#include <varno/pm_runtime.h>
#include <varno/atomic.h>
#include "regmap_fake.h"

namespace {

using regmap_fake::Dev;

/* The parent line: a software chip whose operations do nothing. */
void pc_noop(struct irq_data *d) {}

struct irq_chip parent_chip;

void parent_chip_init()
{
	parent_chip.name = "ktest-regmap-parent";
	parent_chip.irq_ack = pc_noop;
	parent_chip.irq_mask = pc_noop;
	parent_chip.irq_unmask = pc_noop;
}

void raise(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(irq);
	local_irq_restore(flags);
}

/* Status at 0x00, mask at 0x10, acknowledge at 0x20, type at 0x30; two registers per bank. */
constexpr unsigned int STATUS = 0x00, MASK = 0x10, ACK = 0x20, TYPE = 0x30;

const struct regmap_irq SOURCES[] = {
	{ 0, 0x01, 0, 0x10, 0x20 }, /* hw 0: trigger bits in type register 0 */
	{ 0, 0x04, 0, 0, 0 },       /* hw 1 */
	{ 0, 0, 0, 0, 0 },          /* hw 2: a hole */
	{ 1, 0x02, 0, 0, 0 },       /* hw 3: second register */
};

struct regmap_irq_chip chip_desc()
{
	struct regmap_irq_chip c = {};
	c.name = "ktest-regmap-irq";
	c.status_base = STATUS;
	c.mask_base = MASK;
	c.ack_base = ACK;
	c.type_base = TYPE;
	c.num_type_reg = 1;
	c.num_regs = 2;
	c.irqs = SOURCES;
	c.num_irqs = 4;
	return c;
}

struct Child {
	int calls;
	struct device *dev;   /* when set: whether it was runtime-active during the handler */
	bool dev_active;
};

irqreturn_t child_thread(int irq, void *id)
{
	Child *c = static_cast<Child *>(id);
	c->calls++;
	if (c->dev)
		c->dev_active = c->dev->power.runtime_status == RPM_ACTIVE;
	return IRQ_HANDLED;
}

struct Setup {
	Dev *d;
	struct regmap *m;
	unsigned int parent;
	struct regmap_irq_chip_data *data;
};

/* A fake device with an uncached 8-bit map and a fresh parent line. */
bool setup(struct ktest *t, Setup *s, const char *name)
{
	*s = {};
	s->d = regmap_fake::create(name);
	if (!s->d)
		return false;
	struct regmap_config cfg = {};
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	s->m = regmap_fake::map(s->d, &cfg);
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	if (!s->m || irq < 0)
		return false;
	s->parent = (unsigned int)irq;
	parent_chip_init();
	irq_set_chip_and_handler(s->parent, &parent_chip, handle_level_irq);
	return true;
}

void teardown(Setup *s)
{
	if (s->data)
		regmap_del_irq_chip((int)s->parent, s->data);
	if (s->parent)
		irq_free_desc(s->parent);
	if (s->m)
		regmap_exit(s->m);
	regmap_fake::destroy(s->d);
}

/* Registration masks everything and clears the trigger bits. */
void registration_masks_all(struct ktest *t)
{
	Setup s;
	KTEST_ASSERT(t, setup(t, &s, "irq0"));
	s.d->regs[TYPE] = 0xff;
	static const struct regmap_irq_chip c = chip_desc();
	KTEST_ASSERT(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &c, &s.data) == 0);
	KTEST_EXPECT_EQ(t, s.d->regs[MASK], 0x05u);
	KTEST_EXPECT_EQ(t, s.d->regs[MASK + 1], 0x02u);
	KTEST_EXPECT_EQ(t, s.d->regs[TYPE], 0xcfu);
	KTEST_EXPECT(t, regmap_irq_get_domain(s.data) != nullptr);
	KTEST_EXPECT(t, regmap_irq_get_domain(nullptr) == nullptr);

	/* Numbers are mapped on first use, the same afterwards; holes have none. */
	int v0 = regmap_irq_get_virq(s.data, 0);
	KTEST_EXPECT(t, v0 > 0);
	KTEST_EXPECT_EQ(t, regmap_irq_get_virq(s.data, 0), v0);
	KTEST_EXPECT_EQ(t, regmap_irq_get_virq(s.data, 2), -EINVAL);
	teardown(&s);
}

/* With inverted masks, registration clears the controlled bits instead. */
void inverted_masks(struct ktest *t)
{
	Setup s;
	KTEST_ASSERT(t, setup(t, &s, "irq1"));
	s.d->regs[MASK] = 0xff;
	static struct regmap_irq_chip c = chip_desc();
	c.mask_invert = true;
	KTEST_ASSERT(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &c, &s.data) == 0);
	KTEST_EXPECT_EQ(t, s.d->regs[MASK], 0xfau);
	teardown(&s);
}

/* A raised parent line runs the handler of each pending, unmasked source. */
void nested_delivery(struct ktest *t)
{
	Setup s;
	KTEST_ASSERT(t, setup(t, &s, "irq2"));
	static const struct regmap_irq_chip c = chip_desc();
	KTEST_ASSERT(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &c, &s.data) == 0);

	Child a = {}, b = {};
	int va = regmap_irq_get_virq(s.data, 0);
	int vb = regmap_irq_get_virq(s.data, 3);
	KTEST_ASSERT(t, va > 0 && vb > 0);
	KTEST_ASSERT(t, request_threaded_irq((unsigned int)va, nullptr, child_thread, IRQ_REQ_ONESHOT, "ka", &a) == 0);
	/* Enabling the source unmasked its bit (only it) at the bus unlock. */
	KTEST_EXPECT_EQ(t, s.d->regs[MASK], 0x04u);
	KTEST_EXPECT_EQ(t, s.d->regs[MASK + 1], 0x02u);
	KTEST_ASSERT(t, request_threaded_irq((unsigned int)vb, nullptr, child_thread, IRQ_REQ_ONESHOT, "kb", &b) == 0);
	KTEST_EXPECT_EQ(t, s.d->regs[MASK + 1], 0x00u);

	/* Status 0x05 with hw 1 masked: only hw 0 runs, and only 0x01 is acknowledged. */
	s.d->regs[STATUS] = 0x05;
	regmap_fake::reset_counts(s.d);
	raise(s.parent);
	synchronize_irq(s.parent);
	KTEST_EXPECT_EQ(t, a.calls, 1);
	KTEST_EXPECT_EQ(t, b.calls, 0);
	KTEST_EXPECT_EQ(t, s.d->writes_to[ACK], 1u);
	KTEST_EXPECT_EQ(t, s.d->regs[ACK], 0x01u);
	KTEST_EXPECT_EQ(t, s.d->writes_to[ACK + 1], 0u);
	/* Both status registers came in one bulk read. */
	KTEST_EXPECT_EQ(t, s.d->reads, 1);

	/* The second register's source. */
	s.d->regs[STATUS] = 0;
	s.d->regs[STATUS + 1] = 0x02;
	raise(s.parent);
	synchronize_irq(s.parent);
	KTEST_EXPECT_EQ(t, b.calls, 1);
	KTEST_EXPECT_EQ(t, s.d->regs[ACK + 1], 0x02u);

	/* Disabling masks the source again. */
	disable_irq((unsigned int)va);
	KTEST_EXPECT_EQ(t, s.d->regs[MASK], 0x05u);
	enable_irq((unsigned int)va);
	KTEST_EXPECT_EQ(t, s.d->regs[MASK], 0x04u);

	free_irq((unsigned int)va, &a);
	free_irq((unsigned int)vb, &b);
	teardown(&s);
}

/* Trigger types land in the type register; unsupported ones are refused. */
void trigger_types(struct ktest *t)
{
	Setup s;
	KTEST_ASSERT(t, setup(t, &s, "irq3"));
	static const struct regmap_irq_chip c = chip_desc();
	KTEST_ASSERT(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &c, &s.data) == 0);
	int v0 = regmap_irq_get_virq(s.data, 0);
	int v1 = regmap_irq_get_virq(s.data, 1);
	KTEST_ASSERT(t, v0 > 0 && v1 > 0);

	static const struct {
		unsigned int type;
		int ret;
		unsigned int bits;
	} CASES[] = {
		{ IRQ_TYPE_EDGE_RISING, 0, 0x10 },
		{ IRQ_TYPE_EDGE_FALLING, 0, 0x20 },
		{ IRQ_TYPE_EDGE_BOTH, 0, 0x30 },
		{ IRQ_TYPE_LEVEL_HIGH, -EINVAL, 0x00 },
	};
	for (const auto &k : CASES) {
		int ret = irq_set_irq_type((unsigned int)v0, k.type);
		if (ret != k.ret || (s.d->regs[TYPE] & 0x30) != k.bits)
			ktest_fail(t, __FILE__, __LINE__, "type %u: %d, register %#x", k.type, ret,
				   s.d->regs[TYPE]);
	}
	/* A source without trigger bits takes any type. */
	KTEST_EXPECT_EQ(t, irq_set_irq_type((unsigned int)v1, IRQ_TYPE_LEVEL_HIGH), 0);
	teardown(&s);
}

/* Description errors. */
void bad_descriptions(struct ktest *t)
{
	Setup s;
	KTEST_ASSERT(t, setup(t, &s, "irq4"));
	static const struct regmap_irq OUTSIDE[] = { { 2, 0x01, 0, 0, 0 } };
	struct regmap_irq_chip c = chip_desc();
	c.irqs = OUTSIDE;
	c.num_irqs = 1;
	c.num_type_reg = 0;
	struct regmap_irq_chip_data *d = nullptr;
	/* reg_offset equal to num_regs * stride. */
	KTEST_EXPECT_EQ(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &c, &d), -EINVAL);
	c.num_regs = 0;
	KTEST_EXPECT_EQ(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &c, &d), -EINVAL);
	KTEST_EXPECT(t, d == nullptr);
	/* A failed mask write fails registration and leaves the line free. */
	struct regmap_irq_chip ok = chip_desc();
	s.d->fail_writes = -EIO;
	KTEST_EXPECT_EQ(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &ok, &d), -EIO);
	s.d->fail_writes = 0;
	KTEST_EXPECT_EQ(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &ok, &s.data), 0);
	teardown(&s);
}

/* A managed chip goes with the device's resources, or when released by hand. */
void managed_chip(struct ktest *t)
{
	Setup s;
	KTEST_ASSERT(t, setup(t, &s, "irq5"));
	static const struct regmap_irq_chip c = chip_desc();
	struct regmap_irq_chip_data *d = nullptr;
	KTEST_ASSERT(t, devm_regmap_add_irq_chip(&s.d->dev, s.m, (int)s.parent, 0, 0, &c, &d) == 0);
	KTEST_EXPECT(t, regmap_irq_get_virq(d, 0) > 0);
	devm_regmap_del_irq_chip(&s.d->dev, (int)s.parent, d);
	/* The line is free again: a second chip may have it, released with the device. */
	KTEST_ASSERT(t, devm_regmap_add_irq_chip(&s.d->dev, s.m, (int)s.parent, 0, 0, &c, &d) == 0);
	devres_release_all(&s.d->dev);
	KTEST_ASSERT(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &c, &s.data) == 0);
	teardown(&s);
}

int rpm_ok(struct device *dev)
{
	return 0;
}

struct dev_pm_ops rpm_ops;
struct device_type rpm_type;

/* A chip marked for runtime PM resumes its device around the handler and drops the reference. */
void runtime_pm_chip(struct ktest *t)
{
	Setup s;
	KTEST_ASSERT(t, setup(t, &s, "irq6"));
	static struct regmap_irq_chip c = chip_desc();
	c.runtime_pm = true;
	rpm_ops.runtime_suspend = rpm_ok;
	rpm_ops.runtime_resume = rpm_ok;
	rpm_type.name = "ktest-rpm";
	rpm_type.pm = &rpm_ops;
	s.d->dev.type = &rpm_type;
	pm_runtime_set_active(&s.d->dev);
	pm_runtime_enable(&s.d->dev);
	KTEST_ASSERT(t, regmap_add_irq_chip(s.m, (int)s.parent, 0, 0, &c, &s.data) == 0);
	Child a = {};
	int va = regmap_irq_get_virq(s.data, 0);
	KTEST_ASSERT(t, va > 0);
	KTEST_ASSERT(t, request_threaded_irq((unsigned int)va, nullptr, child_thread, IRQ_REQ_ONESHOT, "kpm", &a) == 0);
	KTEST_EXPECT_EQ(t, s.d->regs[MASK], 0x04u);
	/* Suspended before the interrupt, active while its handler runs. */
	/* 1: the idle request the bus unlock queued may have suspended it already. */
	KTEST_EXPECT(t, pm_runtime_suspend(&s.d->dev) >= 0);
	KTEST_EXPECT(t, pm_runtime_status_suspended(&s.d->dev));
	a.dev = &s.d->dev;
	s.d->regs[STATUS] = 0x01;
	raise(s.parent);
	synchronize_irq(s.parent);
	KTEST_EXPECT_EQ(t, a.calls, 1);
	KTEST_EXPECT(t, a.dev_active);
	KTEST_EXPECT_EQ(t, atomic_read(&s.d->dev.power.usage_count), 0);
	free_irq((unsigned int)va, &a);
	regmap_del_irq_chip((int)s.parent, s.data);
	s.data = nullptr;
	pm_runtime_disable(&s.d->dev);
	teardown(&s);
}

} // namespace

KTEST_SUITE(regmap_irq,
	    KTEST_CASE(registration_masks_all),
	    KTEST_CASE(inverted_masks),
	    KTEST_CASE(nested_delivery),
	    KTEST_CASE(trigger_types),
	    KTEST_CASE(bad_descriptions),
	    KTEST_CASE(managed_chip),
	    KTEST_CASE(runtime_pm_chip));
