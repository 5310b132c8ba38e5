/*
 * Message-signalled interrupts of PCI functions: the MSI capability (one
 * message, up to 32 vectors in a block) and the MSI-X table (one message
 * per entry, in a BAR), the interrupt domain that allocates their lines
 * on top of the platform's vector domain, and the driver calls that ask
 * for vectors.
 */
#include "pci.h"
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/slab.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/msi.h>
#include <varno/bitops.h>
#include <varno/export.h>
#include <varno/sysfs.h>
#include <varno/kstrtox.h>
#include <varno/string_helpers.h>
#include <varno/sprintf.h>
#include <asm/io.h>
#include <asm/irqdomain.h>
#include <asm/hpet.h>
#include <asm/x86_init.h>
#include <varno/interrupt.h>
#include <varno/cpumask.h>

#define PCI_MSI_ADDRESS_LO 4
#define PCI_MSI_ADDRESS_HI 8
#define PCI_MSI_DATA_32 8
#define PCI_MSI_DATA_64 12
#define PCI_MSI_MASK_32 12
#define PCI_MSI_MASK_64 16
#define PCI_MSI_FLAGS_QMASK 0x000e
#define PCI_MSI_FLAGS_QSIZE 0x0070
#define PCI_MSI_FLAGS_64BIT 0x0080
#define PCI_MSI_FLAGS_MASKBIT 0x0100
#define PCI_MSIX_FLAGS_QSIZE 0x07ff
#define PCI_MSIX_FLAGS_MASKALL 0x4000
#define PCI_MSIX_ENTRY_SIZE 16
#define PCI_MSIX_ENTRY_LOWER_ADDR 0
#define PCI_MSIX_ENTRY_UPPER_ADDR 4
#define PCI_MSIX_ENTRY_DATA 8
#define PCI_MSIX_ENTRY_VECTOR_CTRL 12
#define PCI_MSIX_ENTRY_CTRL_MASKBIT 1

static struct pci_dev *msi_desc_to_pci_dev(struct msi_desc *desc)
{
	return to_pci_dev(desc->dev);
}

static void *pci_msix_desc_addr(struct msi_desc *desc)
{
	return static_cast<char *>(desc->mask_base) + desc->msi_attrib.entry_nr * PCI_MSIX_ENTRY_SIZE;
}

static u32 msi_mask(unsigned int x)
{
	return x >= 5 ? 0xffffffff : (1u << (1u << x)) - 1;
}

/* The hypervisor owns the mask bits (a Xen guest): they are never written. */
int pci_msi_ignore_mask;

/*
 * The MSI mask register with the vectors in mask masked (flag bits set)
 * or unmasked; the new bits, which callers cache where they must. Nothing
 * is written for a function without mask bits.
 */
static u32 __pci_msi_desc_mask_irq(struct msi_desc *desc, u32 mask, u32 flag)
{
	if (pci_msi_ignore_mask || !desc->msi_attrib.maskbit)
		return 0;
	u32 mask_bits = (desc->masked & ~mask) | (flag & mask);
	pci_write_config_dword(msi_desc_to_pci_dev(desc), desc->mask_pos, mask_bits);
	return mask_bits;
}

static u32 __pci_msix_desc_mask_irq(struct msi_desc *desc, u32 flag)
{
	if (pci_msi_ignore_mask)
		return 0;
	u32 ctrl = desc->masked & ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
	if (flag)
		ctrl |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
	writel(ctrl, static_cast<char *>(pci_msix_desc_addr(desc)) + PCI_MSIX_ENTRY_VECTOR_CTRL);
	return ctrl;
}

static void msi_set_mask_bit(struct irq_data *data, u32 flag)
{
	struct msi_desc *desc = irq_data_get_msi_desc(data);
	if (desc->msi_attrib.is_msix) {
		desc->masked = __pci_msix_desc_mask_irq(desc, flag);
		readl(desc->mask_base); /* flush the write */
	} else {
		unsigned int offset = data->irq - desc->irq;
		desc->masked = __pci_msi_desc_mask_irq(desc, 1u << offset, flag << offset);
	}
}

static void pci_msi_mask_irq(struct irq_data *data)
{
	msi_set_mask_bit(data, 1);
}

static void pci_msi_unmask_irq(struct irq_data *data)
{
	msi_set_mask_bit(data, 0);
}

/* The message the function holds: its MSI-X table entry, or the MSI capability's registers. */
extern "C" void __pci_read_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	struct pci_dev *dev = msi_desc_to_pci_dev(entry);
	BUG_ON(dev->current_state != PCI_D0);
	if (entry->msi_attrib.is_msix) {
		char *base = static_cast<char *>(pci_msix_desc_addr(entry));
		msg->address_lo = readl(base + PCI_MSIX_ENTRY_LOWER_ADDR);
		msg->address_hi = readl(base + PCI_MSIX_ENTRY_UPPER_ADDR);
		msg->data = readl(base + PCI_MSIX_ENTRY_DATA);
		return;
	}
	int pos = dev->msi_cap;
	u16 data;
	pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, &msg->address_lo);
	if (entry->msi_attrib.is_64) {
		pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, &msg->address_hi);
		pci_read_config_word(dev, pos + PCI_MSI_DATA_64, &data);
	} else {
		msg->address_hi = 0;
		pci_read_config_word(dev, pos + PCI_MSI_DATA_32, &data);
	}
	msg->data = data;
}

/* Writes the message to the function: its MSI-X table entry, or the MSI capability. */
extern "C" void __pci_write_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	struct pci_dev *dev = msi_desc_to_pci_dev(entry);
	if (dev->current_state != PCI_D0) {
		/* Asleep, the function keeps nothing: the cached message is written when it is restored. */
	} else if (entry->msi_attrib.is_msix) {
		char *base = static_cast<char *>(pci_msix_desc_addr(entry));
		writel(msg->address_lo, base + PCI_MSIX_ENTRY_LOWER_ADDR);
		writel(msg->address_hi, base + PCI_MSIX_ENTRY_UPPER_ADDR);
		writel(msg->data, base + PCI_MSIX_ENTRY_DATA);
	} else {
		int pos = dev->msi_cap;
		u16 msgctl;
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &msgctl);
		msgctl &= ~PCI_MSI_FLAGS_QSIZE;
		msgctl |= static_cast<u16>(entry->msi_attrib.multiple << 4);
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, msgctl);
		pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, msg->address_lo);
		if (entry->msi_attrib.is_64) {
			pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, msg->address_hi);
			pci_write_config_word(dev, pos + PCI_MSI_DATA_64, static_cast<u16>(msg->data));
		} else {
			pci_write_config_word(dev, pos + PCI_MSI_DATA_32, static_cast<u16>(msg->data));
		}
	}
	entry->msg = *msg;
}

extern "C" void pci_write_msi_msg(unsigned int irq, struct msi_msg *msg)
{
	__pci_write_msi_msg(irq_get_msi_desc(irq), msg);
}
EXPORT_SYMBOL(pci_write_msi_msg);

static void pci_msi_domain_write_msg(struct irq_data *irq_data, struct msi_msg *msg)
{
	struct msi_desc *desc = irq_data_get_msi_desc(irq_data);
	/* Only the first vector of a multi-vector MSI block writes the message. */
	if (desc->irq == irq_data->irq)
		__pci_write_msi_msg(desc, msg);
}

/* A number unique to the function and the vector within the domain. */
static irq_hw_number_t pci_msi_domain_calc_hwirq(struct pci_dev *dev, struct msi_desc *desc)
{
	return static_cast<irq_hw_number_t>(desc->msi_attrib.entry_nr) |
	       static_cast<irq_hw_number_t>(dev->devfn) << 11 |
	       static_cast<irq_hw_number_t>(dev->bus->number) << 19 |
	       static_cast<irq_hw_number_t>(pci_domain_nr(dev->bus) & 0xffffffff) << 27;
}

static irq_hw_number_t pci_msi_get_hwirq(struct msi_domain_info *, msi_alloc_info_t *arg)
{
	return arg->msi_hwirq;
}

static void pci_msi_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->msi_hwirq = pci_msi_domain_calc_hwirq(msi_desc_to_pci_dev(desc), desc);
}

static int pci_msi_prepare(struct irq_domain *, struct device *dev, int, msi_alloc_info_t *arg)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct msi_desc *desc = first_msi_entry(dev);
	init_irq_alloc_info(arg, nullptr);
	arg->msi_dev = pdev;
	if (desc->msi_attrib.is_msix) {
		arg->type = X86_IRQ_ALLOC_TYPE_MSIX;
	} else {
		arg->type = X86_IRQ_ALLOC_TYPE_MSI;
		arg->flags |= X86_IRQ_ALLOC_CONTIGUOUS_VECTORS;
	}
	return 0;
}

/*
 * What a domain can take: several MSI vectors of one function only with
 * multi-MSI (1: try again with one), MSI-X only when it says so.
 */
extern "C" int pci_msi_domain_check_cap(struct irq_domain *, struct msi_domain_info *info, struct device *dev)
{
	struct msi_desc *desc = first_msi_entry(dev);
	if (!(info->flags & MSI_FLAG_MULTI_PCI_MSI) && !desc->msi_attrib.is_msix && desc->nvec_used > 1)
		return 1;
	if (!(info->flags & MSI_FLAG_PCI_MSIX) && desc->msi_attrib.is_msix)
		return -ENOTSUPP;
	return 0;
}

/* No room for a block of MSI vectors: one vector may still fit (1: try again with one). */
extern "C" int pci_msi_domain_handle_error(struct irq_domain *, struct msi_desc *desc, int error)
{
	if (!desc->msi_attrib.is_msix && desc->nvec_used > 1 && error == -ENOSPC)
		return 1;
	return error;
}

static struct msi_domain_ops pci_msi_domain_ops_default = {
	.get_hwirq = pci_msi_get_hwirq,
	.msi_init = nullptr,
	.msi_free = nullptr,
	.msi_check = pci_msi_domain_check_cap,
	.msi_prepare = pci_msi_prepare,
	.msi_finish = nullptr,
	.set_desc = pci_msi_set_desc,
	.handle_error = pci_msi_domain_handle_error,
};

static struct irq_chip pci_msi_controller = {
	.name = "PCI-MSI",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = pci_msi_mask_irq,
	.irq_unmask = pci_msi_unmask_irq,
	.irq_set_affinity = msi_domain_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_compose_msi_msg = irq_msi_compose_msg,
	.irq_write_msi_msg = pci_msi_domain_write_msg,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

static struct msi_domain_info pci_msi_domain_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_MULTI_PCI_MSI | MSI_FLAG_PCI_MSIX |
		 MSI_FLAG_ACTIVATE_EARLY,
	.ops = &pci_msi_domain_ops_default,
	.chip = &pci_msi_controller,
	.chip_data = nullptr,
	.handler = handle_edge_irq,
	.handler_data = nullptr,
	.handler_name = "edge",
	.data = nullptr,
};

extern "C" struct irq_domain *pci_msi_create_irq_domain(struct fwnode_handle *fwnode, struct irq_domain *parent)
{
	struct irq_domain *domain = msi_create_irq_domain(fwnode, &pci_msi_domain_info, parent);
	if (domain)
		domain->name = "PCI-MSI";
	return domain;
}

/* The system's PCI MSI domain for functions without one of their own (not behind remapping). */
static DEFINE_MUTEX(pci_msi_domain_lock);
static constinit struct irq_domain *pci_msi_default_domain;

extern "C" struct irq_domain *pci_msi_create_default_irq_domain(struct fwnode_handle *fwnode,
								  struct irq_domain *parent)
{
	MutexGuard guard(pci_msi_domain_lock);
	if (pci_msi_default_domain) {
		pr_err("PCI: default irq domain for PCI MSI has already been created.\n");
		return nullptr;
	}
	pci_msi_default_domain = pci_msi_create_irq_domain(fwnode, parent);
	return pci_msi_default_domain;
}

extern "C" struct irq_domain *arch_get_pci_msi_domain(struct pci_dev *)
{
	return pci_msi_default_domain;
}

/*
 * Behind interrupt remapping the message comes from the remapping entry (the
 * parent composes it); the chip's name tells /proc/interrupts which it is.
 */
static struct irq_chip pci_msi_ir_controller = {
	.name = "IR-PCI-MSI",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = pci_msi_mask_irq,
	.irq_unmask = pci_msi_unmask_irq,
	.irq_set_affinity = msi_domain_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_write_msi_msg = pci_msi_domain_write_msg,
	.irq_set_vcpu_affinity = irq_chip_set_vcpu_affinity_parent,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

static struct msi_domain_info pci_msi_ir_domain_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_MULTI_PCI_MSI | MSI_FLAG_PCI_MSIX |
		 MSI_FLAG_ACTIVATE_EARLY,
	.ops = &pci_msi_domain_ops_default,
	.chip = &pci_msi_ir_controller,
	.chip_data = nullptr,
	.handler = handle_edge_irq,
	.handler_data = nullptr,
	.handler_name = "edge",
	.data = nullptr,
};

extern "C" struct irq_domain *arch_create_msi_irq_domain(struct irq_domain *parent)
{
	struct irq_domain *domain = msi_create_irq_domain(nullptr, &pci_msi_ir_domain_info, parent);
	if (domain)
		domain->name = "IR-PCI-MSI";
	return domain;
}

/* ---- the driver calls ---- */

extern "C" void pci_intx(struct pci_dev *pdev, int enable)
{
	u16 pci_command, new_;
	pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
	if (enable)
		new_ = pci_command & ~PCI_COMMAND_INTX_DISABLE;
	else
		new_ = pci_command | PCI_COMMAND_INTX_DISABLE;
	if (new_ != pci_command) {
		pci_write_config_word(pdev, PCI_COMMAND, new_);
		/* A managed driver's first change is undone when it detaches. */
		struct pci_devres *dr = find_pci_dr(pdev);
		if (dr && !dr->restore_intx) {
			dr->restore_intx = 1;
			dr->orig_intx = !enable;
		}
	}
}

static void pci_msi_set_enable(struct pci_dev *dev, bool enable)
{
	u16 control;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	control &= ~PCI_MSI_FLAGS_ENABLE;
	if (enable)
		control |= PCI_MSI_FLAGS_ENABLE;
	pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

static void pci_msix_clear_and_set_ctrl(struct pci_dev *dev, u16 clear, u16 set)
{
	u16 ctrl;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
	ctrl &= ~clear;
	ctrl |= set;
	pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, ctrl);
}

/* The "msi_irqs" directory: one read-only file per interrupt, named by its number, telling the mode. */
static ssize_t msi_mode_show(struct device *, struct device_attribute *attr, char *buf)
{
	unsigned long irq;
	int retval = kstrtoul(attr->attr.name, 10, &irq);
	if (retval)
		return retval;
	struct msi_desc *entry = irq_get_msi_desc(static_cast<unsigned int>(irq));
	if (!entry)
		return -ENODEV;
	return sprintf(buf, "%s\n", entry->msi_attrib.is_msix ? "msix" : "msi");
}

static void free_msi_irq_groups(const struct attribute_group **groups)
{
	if (!groups)
		return;
	struct attribute **attrs = const_cast<struct attribute **>(groups[0]->attrs);
	for (int i = 0; attrs && attrs[i]; i++) {
		kfree(attrs[i]->name);
		kfree(container_of(attrs[i], struct device_attribute, attr));
	}
	kfree(attrs);
	kfree(groups[0]);
	kfree(groups);
}

static int populate_msi_sysfs(struct pci_dev *pdev)
{
	int num_msi = 0;
	struct msi_desc *entry;
	for_each_msi_entry(entry, &pdev->dev)
		num_msi += static_cast<int>(entry->nvec_used);
	if (!num_msi)
		return 0;

	auto **groups = static_cast<const struct attribute_group **>(kcalloc(2, sizeof(void *), GFP_KERNEL));
	auto *group = static_cast<struct attribute_group *>(kzalloc(sizeof(struct attribute_group), GFP_KERNEL));
	auto **attrs = static_cast<struct attribute **>(kcalloc(static_cast<size_t>(num_msi) + 1, sizeof(void *), GFP_KERNEL));
	if (!groups || !group || !attrs) {
		kfree(groups);
		kfree(group);
		kfree(attrs);
		return -ENOMEM;
	}
	group->name = "msi_irqs";
	group->attrs = attrs;
	groups[0] = group;
	int count = 0;
	for_each_msi_entry(entry, &pdev->dev) {
		for (unsigned int i = 0; i < entry->nvec_used; i++) {
			auto *a = static_cast<struct device_attribute *>(kzalloc(sizeof(struct device_attribute), GFP_KERNEL));
			char *name = a ? kasprintf(GFP_KERNEL, "%d", entry->irq + i) : nullptr;
			if (!name) {
				kfree(a);
				free_msi_irq_groups(groups);
				return -ENOMEM;
			}
			a->attr.name = name;
			a->attr.mode = 0444;
			a->show = msi_mode_show;
			attrs[count++] = &a->attr;
		}
	}
	int ret = sysfs_create_groups(&pdev->dev.kobj, groups);
	if (ret) {
		free_msi_irq_groups(groups);
		return ret;
	}
	pdev->msi_irq_groups = groups;
	return 0;
}

static void free_msi_irqs(struct pci_dev *dev)
{
	if (dev->msi_irq_groups) {
		sysfs_remove_groups(&dev->dev.kobj, dev->msi_irq_groups);
		free_msi_irq_groups(dev->msi_irq_groups);
		dev->msi_irq_groups = nullptr;
	}
	arch_teardown_msi_irqs(dev);
	struct msi_desc *entry, *tmp;
	list_for_each_entry_safe(entry, tmp, dev_to_msi_list(&dev->dev), list) {
		if (entry->msi_attrib.is_msix && list_is_last(&entry->list, dev_to_msi_list(&dev->dev)))
			iounmap(entry->mask_base);
		list_del(&entry->list);
		free_msi_entry(entry);
	}
}

/* Whether the function, and every bridge above it, may use MSI at all. */
int pci_msi_enable = 1;

extern "C" void pci_no_msi(void)
{
	pci_msi_enable = 0;
}

extern "C" int pci_msi_enabled(void)
{
	return pci_msi_enable;
}
EXPORT_SYMBOL(pci_msi_enabled);

static int pci_msi_supported(struct pci_dev *dev, int nvec)
{
	/* A function out of D0 cannot take the capability's programming. */
	if (!pci_msi_enable || nvec < 1 || !dev || dev->no_msi || dev->current_state != PCI_D0)
		return 0;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent)
		if (bus->bus_flags & PCI_BUS_FLAGS_NO_MSI)
			return 0;
	return 1;
}

/* A function that cannot take a 64-bit message address must not be given one. */
static int msi_verify_entries(struct pci_dev *dev)
{
	if (!dev->no_64bit_msi)
		return 0;
	struct msi_desc *entry;
	for_each_msi_entry(entry, &dev->dev) {
		if (entry->msg.address_hi) {
			dev_err(&dev->dev, "Device has broken 64-bit MSI but arch tried to assign one above 4G\n");
			return -EIO;
		}
	}
	return 0;
}

/* One mask per vector spread over the processors the device's interrupts may use, or none. */
static struct cpumask *vector_masks(struct pci_dev *dev, int nvec, bool affinity)
{
	if (!affinity)
		return nullptr;
	struct cpumask *masks = irq_create_affinity_masks(dev->irq_affinity, nvec);
	if (!masks)
		dev_err(&dev->dev, "Unable to allocate affinity masks, ignoring\n");
	return masks;
}

static int msi_capability_init(struct pci_dev *dev, int nvec, bool affinity)
{
	pci_msi_set_enable(dev, false);
	u16 control;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	struct cpumask *masks = vector_masks(dev, nvec, affinity);
	struct msi_desc *entry = alloc_msi_entry(&dev->dev, nvec, masks);
	kfree(masks);
	if (!entry)
		return -ENOMEM;
	entry->msi_attrib.is_msix = 0;
	entry->msi_attrib.is_64 = !!(control & PCI_MSI_FLAGS_64BIT);
	entry->msi_attrib.entry_nr = 0;
	entry->msi_attrib.maskbit = !!(control & PCI_MSI_FLAGS_MASKBIT);
	entry->msi_attrib.default_irq = dev->irq;
	entry->msi_attrib.multi_cap = (control & PCI_MSI_FLAGS_QMASK) >> 1;
	/* log2 of nvec rounded up to a power of two */
	entry->msi_attrib.multiple = static_cast<u8>(fls(static_cast<unsigned int>(nvec - 1)));
	entry->mask_pos = static_cast<u8>(dev->msi_cap + (entry->msi_attrib.is_64 ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32));
	if (entry->msi_attrib.maskbit)
		pci_read_config_dword(dev, entry->mask_pos, &entry->masked);
	u32 mask = msi_mask(entry->msi_attrib.multi_cap);
	entry->masked = __pci_msi_desc_mask_irq(entry, mask, mask);
	list_add_tail(&entry->list, dev_to_msi_list(&dev->dev));

	/* A positive result is the number of vectors to try again with. */
	int ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSI);
	if (!ret)
		ret = msi_verify_entries(dev);
	if (!ret)
		ret = populate_msi_sysfs(dev);
	if (ret) {
		__pci_msi_desc_mask_irq(entry, mask, ~mask);
		free_msi_irqs(dev);
		return ret;
	}
	/* Each vector stays masked until its handler is requested. */
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, 0);
	pci_msi_set_enable(dev, true);
	dev->msi_enabled = true;
	dev->irq = entry->irq;
	return 0;
}

extern "C" int pci_msi_vec_count(struct pci_dev *dev)
{
	if (!dev->msi_cap)
		return -EINVAL;
	u16 msgctl;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &msgctl);
	return 1 << ((msgctl & PCI_MSI_FLAGS_QMASK) >> 1);
}

extern "C" int pci_msix_vec_count(struct pci_dev *dev)
{
	if (!dev->msix_cap)
		return -EINVAL;
	u16 control;
	pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
	return (control & PCI_MSIX_FLAGS_QSIZE) + 1;
}

static int msix_capability_init(struct pci_dev *dev, struct msix_entry *entries, int nvec, bool affinity)
{
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
	u32 table_offset;
	pci_read_config_dword(dev, dev->msix_cap + PCI_MSIX_TABLE, &table_offset);
	u8 bir = table_offset & PCI_MSIX_TABLE_BIR;
	table_offset &= ~PCI_MSIX_TABLE_BIR;
	int nr_entries = pci_msix_vec_count(dev);
	resource_size_t start = pci_resource_start(dev, bir);
	unsigned long bar_flags = bir < PCI_STD_NUM_BARS ? pci_resource_flags(dev, bir) : 0;
	bool fits = bar_flags && !(bar_flags & IORESOURCE_UNSET) && (bar_flags & IORESOURCE_MEM) && start &&
		    table_offset + static_cast<u64>(nr_entries) * PCI_MSIX_ENTRY_SIZE <= pci_resource_len(dev, bir);
	void *base = fits ? ioremap_nocache(start + table_offset, static_cast<unsigned long>(nr_entries) * 16) : nullptr;
	if (!base)
		return -ENOMEM;
	struct cpumask *masks = vector_masks(dev, nvec, affinity);
	for (int i = 0; i < nvec; i++) {
		struct msi_desc *entry = alloc_msi_entry(&dev->dev, 1, masks ? &masks[i] : nullptr);
		if (!entry) {
			if (i == 0)
				iounmap(base);
			else
				free_msi_irqs(dev);
			kfree(masks);
			return -ENOMEM;
		}
		entry->msi_attrib.is_msix = 1;
		entry->msi_attrib.is_64 = 1;
		entry->msi_attrib.entry_nr = static_cast<u16>(entries ? entries[i].entry : i);
		entry->msi_attrib.default_irq = dev->irq;
		entry->mask_base = base;
		list_add_tail(&entry->list, dev_to_msi_list(&dev->dev));
	}
	kfree(masks);
	int ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSIX);
	if (ret < 0) {
		/* Some vectors got interrupts: try again with that many. */
		int avail = 0;
		struct msi_desc *entry;
		for_each_msi_entry(entry, &dev->dev)
			if (entry->irq)
				avail++;
		if (avail)
			ret = avail;
	}
	if (!ret)
		ret = msi_verify_entries(dev);
	if (ret) {
		free_msi_irqs(dev);
		return ret;
	}
	/* Every entry masked, with the function masked meanwhile, before the table is touched. */
	pci_msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE);
	struct msi_desc *entry;
	int i = 0;
	for_each_msi_entry(entry, &dev->dev) {
		if (entries)
			entries[i].vector = entry->irq;
		entry->masked = readl(static_cast<char *>(pci_msix_desc_addr(entry)) + PCI_MSIX_ENTRY_VECTOR_CTRL);
		entry->masked = __pci_msix_desc_mask_irq(entry, 1);
		i++;
	}
	ret = populate_msi_sysfs(dev);
	if (ret) {
		pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
		free_msi_irqs(dev);
		return ret;
	}
	/* Each vector is unmasked as its handler is requested. */
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, 0);
	dev->msix_enabled = true;
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
	return 0;
}

/*
 * MSI off for good (system shutdown, or before the vectors are freed):
 * the function back on INTx, every vector unmasked as the firmware had
 * it; the cached mask stays for a later restore.
 */
extern "C" void pci_msi_shutdown(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msi_enabled)
		return;
	BUG_ON(list_empty(dev_to_msi_list(&dev->dev)));
	struct msi_desc *desc = first_msi_entry(&dev->dev);
	pci_msi_set_enable(dev, false);
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, 1);
	dev->msi_enabled = false;
	u32 mask = msi_mask(desc->msi_attrib.multi_cap);
	__pci_msi_desc_mask_irq(desc, mask, ~mask);
	dev->irq = desc->msi_attrib.default_irq;
}

extern "C" void pci_disable_msi(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msi_enabled)
		return;
	pci_msi_shutdown(dev);
	free_msi_irqs(dev);
}

/* MSI-X off: every entry masked (the cached words kept), the function back on INTx. */
extern "C" void pci_msix_shutdown(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msix_enabled)
		return;
	struct msi_desc *entry;
	for_each_msi_entry(entry, &dev->dev)
		__pci_msix_desc_mask_irq(entry, 1);
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_ENABLE, 0);
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, 1);
	dev->msix_enabled = false;
}

extern "C" void pci_disable_msix(struct pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msix_enabled)
		return;
	pci_msix_shutdown(dev);
	free_msi_irqs(dev);
}

/*
 * The vectors a function lost in a reset or a power transition given
 * back: messages rewritten from their cache, mask bits as they were,
 * MSI or MSI-X on again.
 */
static void __pci_restore_msi_state(struct pci_dev *dev)
{
	if (!dev->msi_enabled)
		return;
	struct msi_desc *entry = irq_get_msi_desc(dev->irq);
	if (!entry)
		return;
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, 0);
	pci_msi_set_enable(dev, false);
	arch_restore_msi_irqs(dev);
	u16 control;
	pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
	u32 mask = msi_mask(entry->msi_attrib.multi_cap);
	if (entry->msi_attrib.maskbit)
		entry->masked = __pci_msi_desc_mask_irq(entry, mask, entry->masked);
	control &= ~PCI_MSI_FLAGS_QSIZE;
	control |= static_cast<u16>(entry->msi_attrib.multiple << 4) | PCI_MSI_FLAGS_ENABLE;
	pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control);
}

static void __pci_restore_msix_state(struct pci_dev *dev)
{
	if (!dev->msix_enabled)
		return;
	BUG_ON(list_empty(dev_to_msi_list(&dev->dev)));
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, 0);
	pci_msix_clear_and_set_ctrl(dev, 0, PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
	arch_restore_msi_irqs(dev);
	struct msi_desc *entry;
	for_each_msi_entry(entry, &dev->dev) {
		if (pci_msi_ignore_mask)
			continue;
		u32 ctrl = entry->masked ? (entry->masked | PCI_MSIX_ENTRY_CTRL_MASKBIT) : 0;
		writel(ctrl, static_cast<char *>(pci_msix_desc_addr(entry)) + PCI_MSIX_ENTRY_VECTOR_CTRL);
		entry->masked = ctrl;
	}
	pci_msix_clear_and_set_ctrl(dev, PCI_MSIX_FLAGS_MASKALL, 0);
}

extern "C" void pci_restore_msi_state(struct pci_dev *dev)
{
	__pci_restore_msi_state(dev);
	__pci_restore_msix_state(dev);
}
EXPORT_SYMBOL_GPL(pci_restore_msi_state);

static int __pci_enable_msi_range(struct pci_dev *dev, int minvec, int maxvec, bool affinity)
{
	if (!pci_msi_supported(dev, minvec))
		return -EINVAL;
	if (WARN_ON_ONCE(dev->msi_enabled))
		return -EINVAL;
	/* MSI and MSI-X cannot be on together. */
	if (dev->msix_enabled) {
		dev_info(&dev->dev, "can't enable MSI (MSI-X already enabled)\n");
		return -EINVAL;
	}
	if (maxvec < minvec)
		return -ERANGE;
	int nvec = pci_msi_vec_count(dev);
	if (nvec < 0)
		return nvec;
	if (nvec < minvec)
		return -EINVAL;
	if (nvec > maxvec)
		nvec = maxvec;
	for (;;) {
		/* Spread vectors: no more than there are processors to take them. */
		if (affinity) {
			nvec = irq_calc_affinity_vectors(dev->irq_affinity, nvec);
			if (nvec < minvec)
				return -ENOSPC;
		}
		int rc = msi_capability_init(dev, nvec, affinity);
		if (rc == 0)
			return nvec;
		if (rc < 0)
			return rc;
		/* Fewer than the caller can work with: nothing is enabled, say so. */
		if (rc < minvec)
			return -ENOSPC;
		nvec = rc;
	}
}

extern "C" int pci_enable_msi(struct pci_dev *dev)
{
	int rc = __pci_enable_msi_range(dev, 1, 1, false);
	return rc < 0 ? rc : 0;
}

/*
 * nvec MSI-X vectors, of the table entries given (0..nvec-1 without an
 * array): 0, an error, or a positive number of vectors to try again with.
 */
static int __pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec, bool affinity)
{
	if (!pci_msi_supported(dev, nvec))
		return -EINVAL;
	int nr_entries = pci_msix_vec_count(dev);
	if (nr_entries < 0)
		return nr_entries;
	if (nvec > nr_entries)
		return nr_entries;
	if (entries)
		for (int i = 0; i < nvec; i++) {
			if (entries[i].entry >= static_cast<u16>(nr_entries))
				return -EINVAL;
			for (int j = i + 1; j < nvec; j++)
				if (entries[i].entry == entries[j].entry)
					return -EINVAL;
		}
	/*
	 * Going on would add a second set of entries and map the table again
	 * under the vectors the driver uses: refused, as for MSI.
	 */
	if (WARN_ON_ONCE(dev->msix_enabled))
		return -EINVAL;
	if (dev->msi_enabled) {
		dev_info(&dev->dev, "can't enable MSI-X (MSI IRQ already assigned)\n");
		return -EINVAL;
	}
	return msix_capability_init(dev, entries, nvec, affinity);
}

/* The older call: 0, an error, or how many vectors are available when nvec are not. */
extern "C" int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec)
{
	return __pci_enable_msix(dev, entries, nvec, false);
}
EXPORT_SYMBOL(pci_enable_msix);

static int __pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec,
				   bool affinity)
{
	if (maxvec < minvec)
		return -ERANGE;
	if (!dev->msix_cap || dev->msix_enabled)
		return -EINVAL;
	int nvec = maxvec;
	for (;;) {
		if (affinity) {
			nvec = irq_calc_affinity_vectors(dev->irq_affinity, nvec);
			if (nvec < minvec)
				return -ENOSPC;
		}
		int rc = __pci_enable_msix(dev, entries, nvec, affinity);
		if (rc == 0)
			return nvec;
		if (rc < 0)
			return rc;
		if (rc < minvec)
			return -ENOSPC;
		nvec = rc;
	}
}

extern "C" int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec)
{
	return __pci_enable_msix_range(dev, entries, minvec, maxvec, false);
}

extern "C" int pci_alloc_irq_vectors(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs,
				     unsigned int flags)
{
	int vecs = -ENOSPC;
	if (flags & PCI_IRQ_MSIX) {
		vecs = __pci_enable_msix_range(dev, nullptr, static_cast<int>(min_vecs), static_cast<int>(max_vecs),
					       flags & PCI_IRQ_AFFINITY);
		if (vecs > 0)
			return vecs;
	}
	if (flags & PCI_IRQ_MSI) {
		vecs = __pci_enable_msi_range(dev, static_cast<int>(min_vecs), static_cast<int>(max_vecs),
					      flags & PCI_IRQ_AFFINITY);
		if (vecs > 0)
			return vecs;
	}
	/* The legacy line gives one vector, with the function's INTx let through again. */
	if ((flags & PCI_IRQ_LEGACY) && min_vecs == 1 && dev->irq) {
		pci_intx(dev, 1);
		return 1;
	}
	return vecs;
}

extern "C" void pci_free_irq_vectors(struct pci_dev *dev)
{
	pci_disable_msix(dev);
	pci_disable_msi(dev);
}

extern "C" int pci_irq_vector(struct pci_dev *dev, unsigned int nr)
{
	if (dev->msix_enabled) {
		struct msi_desc *entry;
		unsigned int i = 0;
		for_each_msi_entry(entry, &dev->dev) {
			if (i == nr)
				return static_cast<int>(entry->irq);
			i++;
		}
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	if (dev->msi_enabled) {
		struct msi_desc *entry = first_msi_entry(&dev->dev);
		if (WARN_ON_ONCE(nr >= entry->nvec_used))
			return -EINVAL;
		return static_cast<int>(entry->irq + nr);
	}
	if (WARN_ON_ONCE(nr != 0))
		return -EINVAL;
	return static_cast<int>(dev->irq);
}

/* The processors vector nr may use; all possible ones without MSI or MSI-X. */
extern "C" const struct cpumask *pci_irq_get_affinity(struct pci_dev *dev, int nr)
{
	if (dev->msix_enabled) {
		struct msi_desc *entry;
		int i = 0;
		for_each_msi_entry(entry, &dev->dev) {
			if (i == nr)
				return entry->affinity;
			i++;
		}
		WARN_ON_ONCE(1);
		return nullptr;
	}
	if (dev->msi_enabled) {
		struct msi_desc *entry = first_msi_entry(&dev->dev);
		if (WARN_ON_ONCE(!entry || !entry->affinity || nr < 0 || static_cast<unsigned int>(nr) >= entry->nvec_used))
			return nullptr;
		return &entry->affinity[nr];
	}
	return cpu_possible_mask;
}
EXPORT_SYMBOL(pci_irq_get_affinity);

EXPORT_SYMBOL(pci_enable_msi);
EXPORT_SYMBOL(pci_disable_msi);
EXPORT_SYMBOL(pci_enable_msix_range);
EXPORT_SYMBOL(pci_disable_msix);
EXPORT_SYMBOL(pci_alloc_irq_vectors);
EXPORT_SYMBOL(pci_free_irq_vectors);
EXPORT_SYMBOL(pci_irq_vector);
EXPORT_SYMBOL(pci_intx);
