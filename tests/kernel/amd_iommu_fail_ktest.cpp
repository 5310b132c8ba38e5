/*
 * AMD-Vi start-up failing after the IOMMU API was registered for the PCI
 * bus ("pci=nomsi" takes the IOMMU's interrupt away; "intremap=off" keeps
 * interrupt remapping out of it): the IOMMU is switched off, but what the
 * still-registered API reaches stays valid. The "ivhd" device's attribute
 * files read the IOMMU object, which must not have been freed (the boot
 * poisons freed objects, "slub_debug=P").
 */
#include <varno/ktest.h>
#include <varno/amd-iommu.h>
#include <varno/device.h>
#include <varno/pci.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

int is_ivhd(struct device *dev, void *)
{
	return strncmp(dev_name(dev), "ivhd", 4) == 0;
}

void failed_start_keeps_what_the_api_reaches(struct ktest *t)
{
	if (!ktest_named("amd_iommu_fail"))
		KTEST_SKIP(t, "needs its own boot: ktest=amd_iommu_fail with pci=nomsi intremap=off");
	if (amd_iommu_initialized() || pci_bus_type.iommu_ops != &amd_iommu_ops)
		KTEST_SKIP(t, "AMD-Vi did not fail after registering the IOMMU API");

	struct pci_dev *pdev = nullptr;
	struct device *ivhd = nullptr;
	while (!ivhd && (pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr)
		ivhd = device_find_child(&pdev->dev, nullptr, is_ivhd);
	KTEST_ASSERT(t, ivhd != nullptr);

	/* The "cap" file against the capability header in the IOMMU function's configuration space. */
	struct device_attribute *cap = nullptr;
	KTEST_ASSERT(t, ivhd->groups && ivhd->groups[0]);
	for (struct attribute **a = ivhd->groups[0]->attrs; *a; a++)
		if (strcmp((*a)->name, "cap") == 0)
			cap = container_of(*a, struct device_attribute, attr);
	KTEST_ASSERT(t, cap && cap->show);
	const int pos = pci_find_capability(pdev, 0x0f);
	KTEST_ASSERT(t, pos > 0);
	u32 header = 0;
	pci_read_config_dword(pdev, pos, &header);
	static char buf[PAGE_SIZE], want[16];
	snprintf(want, sizeof(want), "%x\n", header);
	KTEST_EXPECT(t, cap->show(ivhd, cap, buf) > 0);
	KTEST_EXPECT_STREQ(t, buf, want);

	put_device(ivhd);
	pci_dev_put(pdev);
}

} // namespace

KTEST_SUITE(amd_iommu_fail, KTEST_CASE(failed_start_keeps_what_the_api_reaches));
