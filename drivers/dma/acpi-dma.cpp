/*
 * DMA controllers serving ACPI-described peripherals. A controller driver
 * registers itself with a translation function; the firmware's Core System
 * Resources Table says which request lines the controller serves, matched
 * by the controller's register block and interrupt.
 */
#include <varno/acpi.h>
#include <varno/acpi_bus.h>
#include <varno/acpi_dma.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/property.h>
#include <varno/string.h>
#include <varno/ioport.h>
#include <varno/mutex.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/slab.h>

extern "C" {

LIST_HEAD(acpi_dma_list);
DEFINE_MUTEX(acpi_dma_lock);

}

namespace {

/*
 * A group matches the controller whose register block and interrupt it
 * names; a later match overrides an earlier one.
 */
int acpi_dma_parse_resource_group(struct device *dev, const struct acpi_csrt_group *grp, u64 mmio, u64 irq,
				  struct acpi_dma *adma)
{
	if (grp->shared_info_length != sizeof(struct acpi_csrt_shared_info))
		return -ENODEV;
	if (!mmio && !irq)
		return 0;

	const auto *si = reinterpret_cast<const struct acpi_csrt_shared_info *>(grp + 1);
	if (si->mmio_base_low != static_cast<u32>(mmio) || si->mmio_base_high != static_cast<u32>(mmio >> 32) ||
	    si->gsi_interrupt != irq)
		return 0;

	dev_dbg(dev, "matches with %.4s%04X (rev %u)\n", reinterpret_cast<const char *>(&grp->vendor_id),
		grp->device_id, grp->revision);
	if (si->base_request_line == 0 && si->num_handshake_signals == 0)
		return 0;
	adma->base_request_line = si->base_request_line;
	adma->end_request_line = static_cast<unsigned short>(si->base_request_line + si->num_handshake_signals - 1);
	dev_dbg(dev, "request line base: 0x%04x end: 0x%04x\n", adma->base_request_line, adma->end_request_line);
	return 1;
}

/*
 * The controller's register block and interrupt: the start of its last
 * memory and of its last interrupt resource. They are taken from the
 * controller's platform device, which carries the resources its firmware
 * description lists.
 */
void controller_resources(struct device *dev, u64 *mmio, u64 *irq)
{
	*mmio = 0;
	*irq = 0;
	if (dev->bus != &platform_bus_type)
		return;
	struct platform_device *pdev = to_platform_device(dev);
	for (u32 i = 0; i < pdev->num_resources; i++) {
		const struct resource *r = &pdev->resource[i];
		if ((r->flags & IORESOURCE_MEM))
			*mmio = r->start;
		else if ((r->flags & IORESOURCE_IRQ))
			*irq = r->start;
	}
}

void acpi_dma_parse_csrt(struct device *dev, struct acpi_dma *adma)
{
	struct acpi_table_header *csrt = nullptr;
	const acpi_status status = acpi_get_table(ACPI_SIG_CSRT, 0, &csrt);

	if (ACPI_FAILURE(status) || !csrt) {
		if (status != AE_NOT_FOUND)
			dev_warn(dev, "failed to get the CSRT table\n");
		return;
	}
	u64 mmio, irq;
	controller_resources(dev, &mmio, &irq);
	acpi_dma_parse_csrt_groups(dev, csrt, mmio, irq, adma);
}

void devm_acpi_dma_release(struct device *dev, void *res)
{
	acpi_dma_controller_free(dev);
}

} // namespace

extern "C" {

void acpi_dma_parse_csrt_groups(struct device *dev, const struct acpi_table_header *csrt, u64 mmio, u64 irq,
				struct acpi_dma *adma)
{
	const char *p = reinterpret_cast<const char *>(csrt) + sizeof(*csrt);
	const char *end = reinterpret_cast<const char *>(csrt) + csrt->length;

	while (p + sizeof(struct acpi_csrt_group) <= end) {
		const auto *grp = reinterpret_cast<const struct acpi_csrt_group *>(p);
		if (acpi_dma_parse_resource_group(dev, grp, mmio, irq, adma) < 0) {
			dev_warn(dev, "error in parsing resource group\n");
			return;
		}
		/* A group too short to step over would loop for ever. */
		if (grp->length < sizeof(*grp))
			return;
		p += grp->length;
	}
}

int acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data)
{
	if (!dev || !acpi_dma_xlate)
		return -EINVAL;
	if (!has_acpi_companion(dev))
		return -EINVAL;

	auto *adma = static_cast<struct acpi_dma *>(kzalloc(sizeof(struct acpi_dma), GFP_KERNEL));
	if (!adma)
		return -ENOMEM;
	adma->dev = dev;
	adma->acpi_dma_xlate = acpi_dma_xlate;
	adma->data = data;
	acpi_dma_parse_csrt(dev, adma);

	mutex_lock(&acpi_dma_lock);
	list_add_tail(&adma->dma_controllers, &acpi_dma_list);
	mutex_unlock(&acpi_dma_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_dma_controller_register);

int acpi_dma_controller_free(struct device *dev)
{
	if (!dev)
		return -EINVAL;

	mutex_lock(&acpi_dma_lock);
	struct acpi_dma *adma;
	list_for_each_entry (adma, &acpi_dma_list, dma_controllers) {
		if (adma->dev == dev) {
			list_del(&adma->dma_controllers);
			mutex_unlock(&acpi_dma_lock);
			kfree(adma);
			return 0;
		}
	}
	mutex_unlock(&acpi_dma_lock);
	return -ENODEV;
}
EXPORT_SYMBOL_GPL(acpi_dma_controller_free);

int devm_acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data)
{
	void *res = devres_alloc(devm_acpi_dma_release, 0, GFP_KERNEL);
	if (!res)
		return -ENOMEM;
	const int ret = acpi_dma_controller_register(dev, acpi_dma_xlate, data);
	if (ret) {
		devres_free(res);
		return ret;
	}
	devres_add(dev, res);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_acpi_dma_controller_register);

void devm_acpi_dma_controller_free(struct device *dev)
{
	WARN_ON(devres_release(dev, devm_acpi_dma_release, nullptr, nullptr));
}
EXPORT_SYMBOL_GPL(devm_acpi_dma_controller_free);

/* Any channel of the capabilities the controller's filter accepts for the request. */
} // extern "C"

namespace {

/* Counts FixedDMA descriptors and notes the wanted one; every resource is skipped, none kept. */
int acpi_dma_parse_fixed_dma(const struct acpi_resource *res, void *data)
{
	auto *pdata = static_cast<struct acpi_dma_parser_data *>(data);
	if (res->type == ACPI_RESOURCE_TYPE_FIXED_DMA) {
		const struct acpi_resource_fixed_dma *dma = &res->data.fixed_dma;
		if (pdata->n++ == pdata->index) {
			pdata->dma_spec.chan_id = dma->channels;
			pdata->dma_spec.slave_id = dma->request_lines;
		}
	}
	return 1;
}

/* The controller's answer for a spec: a channel, null to try the next, or an error that ends the search. */
struct dma_chan *acpi_dma_try_controller(struct acpi_dma *adma, struct acpi_dma_spec *spec, bool *done)
{
	spec->dev = adma->dev;
	*done = false;
	if (adma->base_request_line == 0 && adma->end_request_line == 0) {
		struct dma_chan *chan = adma->acpi_dma_xlate(spec, adma);
		*done = chan != nullptr;
		return chan;
	}
	if (spec->slave_id < adma->base_request_line || spec->slave_id > adma->end_request_line)
		return nullptr;
	/* The controller's own numbering of its lines. */
	spec->slave_id -= adma->base_request_line;
	*done = true;
	struct dma_chan *chan = adma->acpi_dma_xlate(spec, adma);
	return chan ? chan : static_cast<struct dma_chan *>(ERR_PTR(-EPROBE_DEFER));
}

} // namespace

extern "C" {

struct dma_chan *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!dev || !adev)
		return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));

	struct acpi_dma_parser_data pdata = {};
	pdata.index = index;
	pdata.dma_spec.chan_id = -1;
	pdata.dma_spec.slave_id = -1;
	for (unsigned int i = 0; i < adev->resource_count; i++)
		acpi_dma_parse_fixed_dma(&adev->resources[i], &pdata);
	if (pdata.dma_spec.slave_id < 0 || pdata.dma_spec.chan_id < 0)
		return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));

	struct dma_chan *chan = nullptr;
	mutex_lock(&acpi_dma_lock);
	struct acpi_dma *adma;
	list_for_each_entry (adma, &acpi_dma_list, dma_controllers) {
		/* Each controller sees the descriptor as the firmware gave it. */
		struct acpi_dma_spec spec = pdata.dma_spec;
		bool done;
		chan = acpi_dma_try_controller(adma, &spec, &done);
		if (done)
			break;
	}
	mutex_unlock(&acpi_dma_lock);
	return chan ? chan : static_cast<struct dma_chan *>(ERR_PTR(-EPROBE_DEFER));
}
EXPORT_SYMBOL_GPL(acpi_dma_request_slave_chan_by_index);

struct dma_chan *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name)
{
	int index = device_property_match_string(dev, "dma-names", name);
	if (index < 0) {
		if (!strcmp(name, "tx"))
			index = 0;
		else if (!strcmp(name, "rx"))
			index = 1;
		else
			return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
	}
	dev_dbg(dev, "Looking for DMA channel \"%s\" at index %d...\n", name, index);
	return acpi_dma_request_slave_chan_by_index(dev, static_cast<size_t>(index));
}
EXPORT_SYMBOL_GPL(acpi_dma_request_slave_chan_by_name);

struct dma_chan *acpi_dma_simple_xlate(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma)
{
	auto *info = static_cast<struct acpi_dma_filter_info *>(adma->data);

	if (!info || !info->filter_fn)
		return nullptr;
	return __dma_request_channel(&info->dma_cap, info->filter_fn, dma_spec);
}
EXPORT_SYMBOL_GPL(acpi_dma_simple_xlate);

} // extern "C"
