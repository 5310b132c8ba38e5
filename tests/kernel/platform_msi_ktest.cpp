/*
 * Platform MSI on devices of the test's own: a platform MSI domain stacked
 * on the x86 vector domain gives a device distinct vectors and writes each
 * interrupt's message through the driver's routine; freeing gives them back
 * and the device can allocate again; the limits and refusals of an
 * allocation; 2048 interrupts from a domain without parent; a device's own
 * domain stacked on the MSI domain, whose interrupts are populated,
 * activated and freed.
 */
#include <varno/ktest.h>
#include <varno/msi.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/numa.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <asm/hpet.h>
#include <asm/irqdomain.h>

namespace {

constexpr unsigned int MAX_MSIS = 2048;

/* ---- a device whose message registers are an array ---- */

struct msi_dev {
	struct device dev;
	unsigned int id;
	struct msi_msg regs[8];
	unsigned int writes;
};

void msi_dev_write(struct msi_desc *desc, struct msi_msg *msg)
{
	struct msi_dev *m = container_of(desc->dev, struct msi_dev, dev);

	if (desc->platform.msi_index < ARRAY_SIZE(m->regs))
		m->regs[desc->platform.msi_index] = *msg;
	m->writes++;
}

void msi_dev_release(struct device *dev) {}

void msi_dev_init(struct msi_dev *m, const char *name, unsigned int id, struct irq_domain *domain)
{
	memset(m, 0, sizeof(*m));
	device_initialize(&m->dev);
	m->dev.release = msi_dev_release;
	dev_set_name(&m->dev, "%s", name);
	m->id = id;
	m->dev.msi_domain = domain;
}

unsigned int count_descs(struct device *dev)
{
	struct msi_desc *desc;
	unsigned int n = 0;

	for_each_msi_entry(desc, dev)
		n++;
	return n;
}

/* ---- the controller: hardware numbers from the test device's id and the index ---- */

int ctl_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg)
{
	init_irq_alloc_info(arg, nullptr);
	arg->type = X86_IRQ_ALLOC_TYPE_MSI;
	return 0;
}

void ctl_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	struct msi_dev *m = container_of(desc->dev, struct msi_dev, dev);

	arg->desc = desc;
	arg->msi_hwirq = ((unsigned long)m->id << 11) | desc->platform.msi_index;
}

irq_hw_number_t ctl_get_hwirq(struct msi_domain_info *info, msi_alloc_info_t *arg)
{
	return arg->msi_hwirq;
}

struct msi_domain_ops ctl_ops = {
	.get_hwirq = ctl_get_hwirq,
	.msi_prepare = ctl_prepare,
	.set_desc = ctl_set_desc,
};

struct irq_chip ctl_chip = {
	.name = "KT-PMSI",
	.irq_compose_msi_msg = irq_msi_compose_msg,
};

struct msi_domain_info ctl_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_ACTIVATE_EARLY,
	.ops = &ctl_ops,
	.chip = &ctl_chip,
	.handler = handle_edge_irq,
	.handler_name = "edge",
};

struct irq_domain *ctl_domain;

/* The controller's domain on the vector domain, made once. */
struct irq_domain *controller(void)
{
	if (!ctl_domain && x86_vector_domain)
		ctl_domain = platform_msi_create_irq_domain(nullptr, &ctl_info, x86_vector_domain);
	return ctl_domain;
}

bool usable(void)
{
	return scheduler_running && current != &init_task;
}

/* ---- cases ---- */

/* Four interrupts: distinct numbers and vectors, one message each at the local APIC; freeing returns them. */
void alloc_and_free(struct ktest *t)
{
	static struct msi_dev m;
	unsigned int irqs[4] = {};
	struct msi_desc *desc;
	unsigned int i = 0;

	if (!usable() || !controller())
		KTEST_SKIP(t, "needs the vector domain and a task that may sleep");
	KTEST_EXPECT_EQ(t, ctl_domain->bus_token, DOMAIN_BUS_PLATFORM_MSI);
	/* The default chip operations were filled in. */
	KTEST_EXPECT(t, ctl_chip.irq_write_msi_msg == platform_msi_write_msg);
	KTEST_EXPECT(t, ctl_chip.irq_set_affinity == msi_domain_set_affinity);
	KTEST_EXPECT(t, ctl_chip.irq_mask == irq_chip_mask_parent);

	msi_dev_init(&m, "kt_pmsi0", 1, ctl_domain);
	KTEST_ASSERT(t, platform_msi_domain_alloc_irqs(&m.dev, 4, msi_dev_write) == 0);
	KTEST_EXPECT_EQ(t, count_descs(&m.dev), 4u);
	KTEST_EXPECT_EQ(t, m.writes, 4u);

	for_each_msi_entry(desc, &m.dev) {
		KTEST_EXPECT_EQ(t, desc->platform.msi_index, i);
		KTEST_EXPECT_EQ(t, desc->nvec_used, 1u);
		KTEST_EXPECT(t, desc->irq != 0);
		KTEST_EXPECT(t, irq_get_msi_desc(desc->irq) == desc);
		irqs[i] = desc->irq;
		/* An edge message to the local APIC's address window, with the line's vector. */
		KTEST_EXPECT_EQ(t, m.regs[i].address_lo & 0xfff00000u, 0xfee00000u);
		KTEST_EXPECT(t, (m.regs[i].data & 0xff) >= 0x20);
		for (unsigned int j = 0; j < i; j++) {
			KTEST_EXPECT(t, irqs[j] != irqs[i]);
			KTEST_EXPECT(t, (m.regs[j].data & 0xff) != (m.regs[i].data & 0xff) ||
					  m.regs[j].address_lo != m.regs[i].address_lo);
		}
		i++;
	}

	/* One allocation per device. */
	KTEST_EXPECT_EQ(t, platform_msi_domain_alloc_irqs(&m.dev, 1, msi_dev_write), -EBUSY);

	platform_msi_domain_free_irqs(&m.dev);
	KTEST_EXPECT_EQ(t, count_descs(&m.dev), 0u);
	for (i = 0; i < 4; i++)
		KTEST_EXPECT(t, irq_get_irq_data(irqs[i]) == nullptr || irq_get_irq_data(irqs[i])->domain == nullptr);

	/* After freeing, the device allocates again. */
	KTEST_EXPECT_EQ(t, platform_msi_domain_alloc_irqs(&m.dev, 2, msi_dev_write), 0);
	KTEST_EXPECT_EQ(t, count_descs(&m.dev), 2u);
	platform_msi_domain_free_irqs(&m.dev);
	put_device(&m.dev);
}

/* What an allocation refuses before it takes anything. */
void refusals(struct ktest *t)
{
	static struct msi_dev m;
	static struct irq_domain *plain;

	if (!usable() || !controller())
		KTEST_SKIP(t, "needs the vector domain and a task that may sleep");
	plain = x86_vector_domain; /* an interrupt domain, but not a platform MSI one */

	struct {
		const char *name;
		struct irq_domain *domain;
		unsigned int nvec;
		irq_write_msi_msg_t write;
		int want;
	} cases[] = {
		{ "no vectors", ctl_domain, 0, msi_dev_write, -EINVAL },
		{ "over the limit", ctl_domain, MAX_MSIS + 1, msi_dev_write, -EINVAL },
		{ "no write routine", ctl_domain, 1, nullptr, -EINVAL },
		{ "no MSI domain", nullptr, 1, msi_dev_write, -EINVAL },
		{ "incompatible domain", plain, 1, msi_dev_write, -EINVAL },
	};
	for (auto &c : cases) {
		msi_dev_init(&m, "kt_pmsi_ref", 2, c.domain);
		KTEST_CASE_EQ(t, c.name, platform_msi_domain_alloc_irqs(&m.dev, c.nvec, c.write), c.want);
		KTEST_CASE_EQ(t, c.name, count_descs(&m.dev), 0);
		put_device(&m.dev);
	}
	msi_dev_init(&m, "kt_pmsi_ref", 2, plain);
	KTEST_EXPECT(t, platform_msi_create_device_domain(&m.dev, 1, msi_dev_write, nullptr, nullptr) == nullptr);
	put_device(&m.dev);
}

/* A domain without parent: the message carries the hardware number; 2048 interrupts fit one device. */
void most_interrupts(struct ktest *t)
{
	static struct msi_dev m;
	static struct msi_domain_info info;
	static struct irq_chip chip;
	static struct irq_domain *domain;
	struct msi_desc *desc;
	bool in_order = true;
	unsigned int i = 0;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	if (!domain) {
		chip.name = "KT-PMSI-ROOT";
		chip.irq_mask = [](struct irq_data *) {};
		chip.irq_unmask = [](struct irq_data *) {};
		chip.irq_compose_msi_msg = [](struct irq_data *d, struct msi_msg *msg) {
			msg->address_lo = 0x1000;
			msg->address_hi = 0;
			msg->data = (u32)d->hwirq;
		};
		info.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS;
		info.ops = &ctl_ops;
		info.chip = &chip;
		domain = platform_msi_create_irq_domain(nullptr, &info, nullptr);
	}
	KTEST_ASSERT(t, domain != nullptr);

	msi_dev_init(&m, "kt_pmsi_max", 3, domain);
	KTEST_ASSERT(t, platform_msi_domain_alloc_irqs(&m.dev, MAX_MSIS, msi_dev_write) == 0);
	KTEST_EXPECT_EQ(t, count_descs(&m.dev), MAX_MSIS);
	for_each_msi_entry(desc, &m.dev) {
		if (desc->platform.msi_index != i || !desc->irq)
			in_order = false;
		i++;
	}
	KTEST_EXPECT(t, in_order);
	/* Not activated early: activating one writes its message, with its hardware number. */
	KTEST_EXPECT_EQ(t, m.writes, 0u);
	desc = first_msi_entry(&m.dev);
	irq_domain_activate_irq(irq_get_irq_data(desc->irq));
	KTEST_EXPECT_EQ(t, m.writes, 1u);
	KTEST_EXPECT_EQ(t, m.regs[0].data, 3u << 11);
	irq_domain_deactivate_irq(irq_get_irq_data(desc->irq));
	KTEST_EXPECT_EQ(t, m.regs[0].address_lo, 0u);
	platform_msi_domain_free_irqs(&m.dev);
	KTEST_EXPECT_EQ(t, count_descs(&m.dev), 0u);
	put_device(&m.dev);
}

/* ---- a device's own domain on the MSI domain ---- */

struct irq_chip dev_chip = {
	.name = "KT-PMSI-DEV",
};

int devdom_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	int err = platform_msi_domain_alloc(domain, virq, nr_irqs);

	if (err)
		return err;
	for (unsigned int i = 0; i < nr_irqs; i++)
		irq_domain_set_hwirq_and_chip(domain, virq + i, virq + i, &dev_chip, nullptr);
	return 0;
}

void devdom_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	platform_msi_domain_free(domain, virq, nr_irqs);
}

const struct irq_domain_ops devdom_ops = {
	.alloc = devdom_alloc,
	.free = devdom_free,
};

void device_domain(struct ktest *t)
{
	static struct msi_dev m;
	static int host;
	struct irq_domain *domain;
	struct msi_desc *desc;
	int virq;

	if (!usable() || !controller())
		KTEST_SKIP(t, "needs the vector domain and a task that may sleep");
	msi_dev_init(&m, "kt_pmsi_dd", 4, ctl_domain);
	domain = platform_msi_create_device_domain(&m.dev, 4, msi_dev_write, &devdom_ops, &host);
	KTEST_ASSERT(t, domain != nullptr);
	KTEST_EXPECT(t, domain->parent == ctl_domain);
	KTEST_EXPECT(t, platform_msi_get_host_data(domain) == &host);

	for (int round = 0; round < 2; round++) {
		virq = irq_domain_alloc_irqs(domain, 2, NUMA_NO_NODE, nullptr);
		KTEST_ASSERT(t, virq > 0);
		KTEST_EXPECT_EQ(t, count_descs(&m.dev), 2u);
		unsigned int i = 0;
		for_each_msi_entry(desc, &m.dev) {
			KTEST_EXPECT_EQ(t, desc->irq, (unsigned int)virq + i);
			KTEST_EXPECT_EQ(t, desc->platform.msi_index, i);
			i++;
		}
		/* Starting an interrupt writes its message through the MSI domain's chip. */
		m.writes = 0;
		irq_domain_activate_irq(irq_get_irq_data((unsigned int)virq + 1));
		KTEST_EXPECT_EQ(t, m.writes, 1u);
		KTEST_EXPECT_EQ(t, m.regs[1].address_lo & 0xfff00000u, 0xfee00000u);
		irq_domain_deactivate_irq(irq_get_irq_data((unsigned int)virq + 1));
		/* Freeing takes the descriptors with the interrupts: the next round starts afresh. */
		irq_domain_free_irqs((unsigned int)virq, 2);
		KTEST_EXPECT_EQ(t, count_descs(&m.dev), 0u);
	}
	irq_domain_remove(domain);
	put_device(&m.dev);
}

} // namespace

KTEST_SUITE(platform_msi, KTEST_CASE(alloc_and_free), KTEST_CASE(refusals), KTEST_CASE(most_interrupts),
	    KTEST_CASE(device_domain));
