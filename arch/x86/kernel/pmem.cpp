/*
 * Legacy persistent memory: ranges the firmware map (or "memmap=nn!ss")
 * gives as protected RAM get one "e820_pmem" platform device, which a
 * persistent-memory driver binds to and which then describes every such range.
 * The ranges enter the resource tree with the late reservation of the
 * firmware map, which the PCI start-up makes before this runs.
 */
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/platform_device.h>

namespace {

int found(u64, u64, void *)
{
	return 1;
}

int __init register_e820_pmem(void)
{
	if (walk_iomem_res_desc(IORES_DESC_PERSISTENT_MEMORY_LEGACY, IORESOURCE_MEM, 0, ~0ULL, nullptr, found) <= 0)
		return 0;

	struct platform_device *pdev = platform_device_alloc("e820_pmem", PLATFORM_DEVID_NONE);
	if (!pdev)
		return -ENOMEM;
	int err = platform_device_add(pdev);
	if (err)
		platform_device_put(pdev);
	return err;
}

} // namespace

device_initcall(register_e820_pmem);
