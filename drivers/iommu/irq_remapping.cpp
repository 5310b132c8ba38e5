/*
 * Interrupt remapping, vendor-neutral part: the boot options, the choice
 * between the Intel and the AMD implementation, and the hooks the APIC,
 * IO-APIC, HPET and MSI code call. Once an implementation is chosen it is
 * never replaced, so the hooks read remap_ops without a lock.
 */
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>

extern "C" {

int irq_remapping_enabled;
int irq_remap_broken;
int disable_irq_remap;
int disable_irq_post;
int no_x2apic_optout;
int disable_sourceid_checking;

}

namespace {

constinit struct irq_remap_ops *remap_ops;

/*
 * The IO-APIC's disable hook while remapping is on: the 8259 route would
 * bypass the remapping table, so the boot processor's APIC goes back to
 * virtual-wire mode without it.
 */
void irq_remapping_disable_io_apic(void)
{
	if ((boot_cpu_has(X86_FEATURE_APIC) || smp_found_config) && !disable_apic)
		disconnect_bsp_APIC(0);
}

/* Words are matched over the keyword's length, so "onion" is "on". */
struct intremap_word {
	const char *word;
	void (*apply)();
};

constexpr intremap_word intremap_words[] = {
	{ "on", [] { disable_irq_remap = 0; disable_irq_post = 0; } },
	{ "off", [] { disable_irq_remap = 1; disable_irq_post = 1; } },
	{ "nosid", [] { disable_sourceid_checking = 1; } },
	{ "no_x2apic_optout", [] { no_x2apic_optout = 1; } },
	{ "nopost", [] { disable_irq_post = 1; } },
};

bool try_prepare(struct irq_remap_ops *ops)
{
	return ops && ops->prepare && ops->prepare() == 0;
}

} // namespace

extern "C" {

int __init setup_nointremap(char *)
{
	disable_irq_remap = 1;
	return 0;
}
early_param("nointremap", setup_nointremap);

int __init setup_irqremap(char *str)
{
	if (!str)
		return -EINVAL;

	while (*str) {
		char *end = strchrnul(str, ',');
		for (const intremap_word &w : intremap_words) {
			if (!strncmp(str, w.word, strlen(w.word))) {
				w.apply();
				break;
			}
		}
		str = *end ? end + 1 : end;
	}
	return 0;
}
early_param("intremap", setup_irqremap);

void set_irq_remapping_broken(void)
{
	irq_remap_broken = 1;
}

bool irq_remapping_cap(enum irq_remap_cap cap)
{
	if (!remap_ops || disable_irq_post)
		return false;
	return (remap_ops->capability & (1 << cap)) != 0;
}
EXPORT_SYMBOL_GPL(irq_remapping_cap);

int __init irq_remapping_prepare(void)
{
	if (disable_irq_remap)
		return -ENOSYS;

	if (try_prepare(&intel_irq_remap_ops))
		remap_ops = &intel_irq_remap_ops;
	else if (try_prepare(&amd_iommu_irq_ops))
		remap_ops = &amd_iommu_irq_ops;
	else
		return -ENOSYS;
	return 0;
}

int __init irq_remapping_enable(void)
{
	if (!remap_ops || !remap_ops->enable)
		return -ENODEV;

	const int ret = remap_ops->enable();
	if (irq_remapping_enabled)
		x86_io_apic_ops.disable = irq_remapping_disable_io_apic;
	return ret;
}

void irq_remapping_disable(void)
{
	if (irq_remapping_enabled && remap_ops && remap_ops->disable)
		remap_ops->disable();
}

int irq_remapping_reenable(int mode)
{
	if (irq_remapping_enabled && remap_ops && remap_ops->reenable)
		return remap_ops->reenable(mode);
	return 0;
}

int __init irq_remap_enable_fault_handling(void)
{
	if (!irq_remapping_enabled)
		return 0;
	if (!remap_ops || !remap_ops->enable_faulting)
		return -ENODEV;
	return remap_ops->enable_faulting();
}

void panic_if_irq_remap(const char *msg)
{
	if (irq_remapping_enabled)
		panic("%s", msg);
}

void ir_ack_apic_edge(struct irq_data *)
{
	apic->eoi_write(APIC_EOI, APIC_EOI_ACK);
}

struct irq_domain *irq_remapping_get_ir_irq_domain(struct irq_alloc_info *info)
{
	if (remap_ops && remap_ops->get_ir_irq_domain)
		return remap_ops->get_ir_irq_domain(info);
	return nullptr;
}

struct irq_domain *irq_remapping_get_irq_domain(struct irq_alloc_info *info)
{
	if (remap_ops && remap_ops->get_irq_domain)
		return remap_ops->get_irq_domain(info);
	return nullptr;
}

} // extern "C"
