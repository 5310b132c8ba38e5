/*
 * Device-managed interrupts: requests recorded in the device's resource
 * list, freed when the driver lets go of the device.
 */
#include "internals.h"

#include <varno/bug.h>
#include <varno/device.h>
#include <varno/numa.h>
#include <varno/gfp.h>

// Each request function allocates a record first, requests the interrupt, and adds the record to
// the device only on success; devm_irq_release later passes the stored pair to free_irq, while
// devm_free_irq looks up the same pair to end a request early.
struct irq_devres {
	unsigned int irq;
	void *dev_id;
};

static void devm_irq_release(struct device *dev, void *res)
{
	auto *dr = static_cast<struct irq_devres *>(res);
	free_irq(dr->irq, dr->dev_id);
}

// Both fields must agree, because requests sharing a line differ only in dev_id.
static int devm_irq_match(struct device *dev, void *res, void *data)
{
	auto *this_dr = static_cast<struct irq_devres *>(res);
	auto *match = static_cast<struct irq_devres *>(data);
	return this_dr->irq == match->irq && this_dr->dev_id == match->dev_id;
}

extern "C" int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
					 irq_handler_t thread_fn, unsigned long irqflags,
					 const char *devname, void *dev_id)
{
	auto *dr = static_cast<struct irq_devres *>(
		devres_alloc_node(devm_irq_release, sizeof(struct irq_devres), GFP_KERNEL, NUMA_NO_NODE));
	if (!dr)
		return -ENOMEM;

	int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
	if (rc) {
		// The record is not on the device's list yet, so it is freed directly and devm_irq_release
		// does not run.
		devres_free(dr);
		return rc;
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	devres_add(dev, dr);
	return 0;
}

extern "C" int devm_request_any_context_irq(struct device *dev, unsigned int irq,
					    irq_handler_t handler, unsigned long irqflags,
					    const char *devname, void *dev_id)
{
	auto *dr = static_cast<struct irq_devres *>(
		devres_alloc_node(devm_irq_release, sizeof(struct irq_devres), GFP_KERNEL, NUMA_NO_NODE));
	if (!dr)
		return -ENOMEM;

	int rc = request_any_context_irq(irq, handler, irqflags, devname, dev_id);
	// Zero and positive values both mean success and reach the caller unchanged, so callers must
	// test for a negative result.
	if (rc < 0) {
		devres_free(dr);
		return rc;
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	devres_add(dev, dr);
	return rc;
}

extern "C" void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
	struct irq_devres match_data = { irq, dev_id };

	/* A wrong dev_id is reported twice: here and by free_irq. */
	WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
	// devres_destroy drops the record without calling devm_irq_release, so the interrupt itself is
	// freed here.
	free_irq(irq, dev_id);
}
