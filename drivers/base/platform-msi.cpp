/*
 * Platform MSI: a non-PCI device obtains a block of message-signalled
 * interrupts from the MSI domain attached to it, and its driver supplies
 * the routine that programs each message into the hardware. Each
 * allocation has a device number, each interrupt an index, from which a
 * controller derives a unique hardware interrupt number.
 */
#include <varno/msi.h>
#include <varno/device.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/idr.h>
#include <varno/irq.h>
#include <varno/irqdomain.h>
#include <varno/slab.h>
#include <asm/irqdomain.h>

// Gives non-PCI devices message-signalled interrupts, either as one block through
// platform_msi_domain_alloc_irqs or through a per-device domain that allocates on demand. Both
// ways start in platform_msi_alloc_priv_data, whose record holds the driver's message writer and a
// device number from a shared pool; the descriptors on the device's list point back to it. A
// message for the hardware goes from interrupt to descriptor to record to the driver's routine.
// The two limits split 32 bits into 21 for the device number and 11 for the index, so one device
// can have 1 << 11 = 2048 interrupts.
#define DEV_ID_SHIFT	21
#define MAX_DEV_MSIS	(1 << (32 - DEV_ID_SHIFT))

/* One device's allocation. */
struct platform_msi_priv_data {
	struct device *dev;
	// The creator's pointer for a per-device domain, read back by platform_msi_get_host_data. It
	// stays null for a block allocation.
	void *host_data;
	// Prepared once when a per-device domain is created, then used by each
	// platform_msi_domain_alloc on it.
	msi_alloc_info_t arg;
	irq_write_msi_msg_t write_msg;
	int devid;
};

static DEFINE_IDA(platform_msi_devid_ida);

// Relies on msi_priv_data, which platform_msi_alloc_descs_with_irq sets before it puts a
// descriptor on the list.
extern "C" void platform_msi_write_msg(struct irq_data *data, struct msi_msg *msg)
{
	struct msi_desc *desc = irq_data_get_msi_desc(data);
	struct platform_msi_priv_data *priv_data = desc->platform.msi_priv_data;

	priv_data->write_msg(desc, msg);
}

static void platform_msi_update_dom_ops(struct msi_domain_info *info)
{
	/* The x86 record has no generic initialisation or descriptor hooks: the owner's stay. */
	BUG_ON(!info->ops);
}

// Fills the empty slots alone, so a routine the owner supplied wins. The chip is changed in place,
// which other domains using the same chip will see.
static void platform_msi_update_chip_ops(struct msi_domain_info *info)
{
	struct irq_chip *chip = info->chip;

	BUG_ON(!chip);
	if (!chip->irq_mask)
		chip->irq_mask = irq_chip_mask_parent;
	if (!chip->irq_unmask)
		chip->irq_unmask = irq_chip_unmask_parent;
	if (!chip->irq_eoi)
		chip->irq_eoi = irq_chip_eoi_parent;
	if (!chip->irq_set_affinity)
		chip->irq_set_affinity = msi_domain_set_affinity;
	if (!chip->irq_write_msi_msg)
		chip->irq_write_msi_msg = platform_msi_write_msg;
}

extern "C" struct irq_domain *platform_msi_create_irq_domain(struct fwnode_handle *fwnode,
							     struct msi_domain_info *info,
							     struct irq_domain *parent)
{
	struct irq_domain *domain;

	if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS)
		platform_msi_update_dom_ops(info);
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS)
		platform_msi_update_chip_ops(info);

	domain = msi_create_irq_domain(fwnode, info, parent);
	// platform_msi_alloc_priv_data looks for this token and refuses a domain without it.
	if (domain)
		domain->bus_token = DOMAIN_BUS_PLATFORM_MSI;
	return domain;
}

// Checks the request and makes the record, or returns an error pointer with nothing left
// allocated. A count of 0 or above 2048 is refused, as is a device without an MSI domain.
static struct platform_msi_priv_data *platform_msi_alloc_priv_data(struct device *dev, unsigned int nvec,
								   irq_write_msi_msg_t write_msi_msg)
{
	struct platform_msi_priv_data *datap;

	if (!dev->msi_domain || !write_msi_msg || !nvec || nvec > MAX_DEV_MSIS)
		return static_cast<struct platform_msi_priv_data *>(ERR_PTR(-EINVAL));

	if (dev->msi_domain->bus_token != DOMAIN_BUS_PLATFORM_MSI) {
		dev_err(dev, "Incompatible msi_domain, giving up\n");
		return static_cast<struct platform_msi_priv_data *>(ERR_PTR(-EINVAL));
	}

	/* One allocation per device. */
	if (!list_empty(dev_to_msi_list(dev)))
		return static_cast<struct platform_msi_priv_data *>(ERR_PTR(-EBUSY));

	datap = static_cast<struct platform_msi_priv_data *>(kzalloc(sizeof(*datap), GFP_KERNEL));
	if (!datap)
		return static_cast<struct platform_msi_priv_data *>(ERR_PTR(-ENOMEM));

	// The upper bound is exclusive: numbers run from 0 to 2097151 and so fit in DEV_ID_SHIFT bits.
	datap->devid = ida_simple_get(&platform_msi_devid_ida, 0, 1 << DEV_ID_SHIFT, GFP_KERNEL);
	if (datap->devid < 0) {
		int err = datap->devid;

		kfree(datap);
		return static_cast<struct platform_msi_priv_data *>(ERR_PTR(err));
	}
	datap->write_msg = write_msi_msg;
	datap->dev = dev;
	return datap;
}

static void platform_msi_free_priv_data(struct platform_msi_priv_data *data)
{
	ida_simple_remove(&platform_msi_devid_ida, (unsigned int)data->devid);
	kfree(data);
}

// Frees the descriptors with an index from base to base + nvec - 1. Gaps in that range do no harm,
// so callers can pass the full range after a partial allocation.
static void platform_msi_free_descs(struct device *dev, int base, int nvec)
{
	struct msi_desc *desc, *tmp;

	list_for_each_entry_safe(desc, tmp, dev_to_msi_list(dev), list) {
		if (desc->platform.msi_index >= base && desc->platform.msi_index < (base + nvec)) {
			list_del(&desc->list);
			free_msi_entry(desc);
		}
	}
}

// Appends nvec descriptors that share one record. A virq of 0 means the interrupts are not known
// yet and leaves irq at 0; otherwise they are numbered upwards from virq.
static int platform_msi_alloc_descs_with_irq(struct device *dev, int virq, int nvec,
					     struct platform_msi_priv_data *data)
{
	struct msi_desc *desc;
	int i, base = 0;

	// Numbering goes on from the last descriptor, which works because new ones are added at the
	// tail. With a last index of 4, nvec 3 and virq 40, the new ones get indexes 5, 6, 7 and
	// interrupts 40, 41, 42.
	if (!list_empty(dev_to_msi_list(dev))) {
		desc = list_last_entry(dev_to_msi_list(dev), struct msi_desc, list);
		base = desc->platform.msi_index + 1;
	}

	for (i = 0; i < nvec; i++) {
		desc = alloc_msi_entry(dev, 1, nullptr);
		if (!desc)
			break;
		desc->platform.msi_priv_data = data;
		desc->platform.msi_index = (u16)(base + i);
		desc->irq = virq ? (unsigned int)(virq + i) : 0;
		list_add_tail(&desc->list, dev_to_msi_list(dev));
	}

	if (i != nvec) {
		/* Clean up the ones we did allocate. */
		platform_msi_free_descs(dev, base, nvec);
		return -ENOMEM;
	}
	return 0;
}

static int platform_msi_alloc_descs(struct device *dev, int nvec, struct platform_msi_priv_data *data)
{
	return platform_msi_alloc_descs_with_irq(dev, 0, nvec, data);
}

// Makes the record, then the descriptors, then the interrupts; the labels at the end undo these in
// reverse order.
extern "C" int platform_msi_domain_alloc_irqs(struct device *dev, unsigned int nvec,
					      irq_write_msi_msg_t write_msi_msg)
{
	struct platform_msi_priv_data *priv_data;
	int err;

	priv_data = platform_msi_alloc_priv_data(dev, nvec, write_msi_msg);
	if (IS_ERR(priv_data))
		return (int)PTR_ERR(priv_data);

	err = platform_msi_alloc_descs(dev, (int)nvec, priv_data);
	if (err)
		goto out_free_priv_data;

	err = msi_domain_alloc_irqs(dev->msi_domain, dev, (int)nvec);
	if (err)
		goto out_free_desc;
	return 0;

out_free_desc:
	/* The descriptors that did get interrupts give them back before they go. */
	msi_domain_free_irqs(dev->msi_domain, dev);
	platform_msi_free_descs(dev, 0, (int)nvec);
out_free_priv_data:
	platform_msi_free_priv_data(priv_data);
	return err;
}

extern "C" void platform_msi_domain_free_irqs(struct device *dev)
{
	if (!list_empty(dev_to_msi_list(dev))) {
		// The device's descriptors share one record, so the first leads to it. An empty list means
		// there is no record to free.
		struct msi_desc *desc = first_msi_entry(dev);

		platform_msi_free_priv_data(desc->platform.msi_priv_data);
	}
	msi_domain_free_irqs(dev->msi_domain, dev);
	// No index reaches MAX_DEV_MSIS, so this range takes in the whole list.
	platform_msi_free_descs(dev, 0, MAX_DEV_MSIS);
}

extern "C" void *platform_msi_get_host_data(struct irq_domain *domain)
{
	struct platform_msi_priv_data *data = static_cast<struct platform_msi_priv_data *>(domain->host_data);

	return data->host_data;
}

// Stacks a domain for one device on the device's MSI domain, with the record as its host data. No
// interrupt is allocated yet; platform_msi_domain_alloc does that on demand. A failure gives null,
// whatever its cause.
extern "C" struct irq_domain *platform_msi_create_device_domain(struct device *dev, unsigned int nvec,
								irq_write_msi_msg_t write_msi_msg,
								const struct irq_domain_ops *ops,
								void *host_data)
{
	struct platform_msi_priv_data *data;
	struct irq_domain *domain;
	int err;

	data = platform_msi_alloc_priv_data(dev, nvec, write_msi_msg);
	if (IS_ERR(data))
		return nullptr;

	data->host_data = host_data;
	domain = irq_domain_create_hierarchy(dev->msi_domain, 0, nvec, dev->fwnode, ops, data);
	if (!domain)
		goto free_priv;

	err = msi_domain_prepare_irqs(domain->parent, dev, (int)nvec, &data->arg);
	if (err)
		goto free_domain;
	return domain;

free_domain:
	irq_domain_remove(domain);
free_priv:
	platform_msi_free_priv_data(data);
	return nullptr;
}

extern "C" void platform_msi_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nvec)
{
	struct platform_msi_priv_data *data = static_cast<struct platform_msi_priv_data *>(domain->host_data);
	struct msi_desc *desc, *tmp;

	list_for_each_entry_safe(desc, tmp, dev_to_msi_list(data->dev), list) {
		// platform_msi_domain_alloc gives each descriptor one assigned interrupt. One that breaks
		// this rule ends the walk with a warning.
		if (WARN_ON(!desc->irq || desc->nvec_used != 1))
			break;
		if (!(desc->irq >= virq && desc->irq < (virq + nvec)))
			continue;
		irq_domain_free_irqs_common(domain, desc->irq, 1);
		/* The descriptor goes with its interrupt: a stale one would be populated again. */
		list_del(&desc->list);
		free_msi_entry(desc);
	}
}

// Adds nr_irqs interrupts to a per-device domain. If populating fails, the new range is taken down
// again and descriptors from earlier calls stay.
extern "C" int platform_msi_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct platform_msi_priv_data *data = static_cast<struct platform_msi_priv_data *>(domain->host_data);
	int err;

	err = platform_msi_alloc_descs_with_irq(data->dev, (int)virq, (int)nr_irqs, data);
	if (err)
		return err;

	err = msi_domain_populate_irqs(domain->parent, data->dev, (int)virq, (int)nr_irqs, &data->arg);
	if (err)
		platform_msi_domain_free(domain, virq, nr_irqs);
	return err;
}
