/*
 * The firmware's names of on-board devices: "label" and "index" of a PCI
 * function that the SMBIOS on-board device records list at its segment,
 * bus and device-function.
 */
#include "pci.h"
#include <varno/dmi.h>
#include <varno/sysfs.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// Chooses what the search prints for a match. With a null buf the value is not looked at, so the
// visibility check can pass SMBIOS_ATTR_NONE.
enum smbios_attr_enum {
	SMBIOS_ATTR_NONE = 0,
	SMBIOS_ATTR_LABEL_SHOW,
	SMBIOS_ATTR_INSTANCE_SHOW,
};

/* With buf, prints the match's name or instance; without, the length of its name. 0: none lists it. */
size_t find_smbios_instance_string(struct pci_dev *pdev, char *buf, enum smbios_attr_enum attribute)
{
	const struct dmi_device *dmi = nullptr;
	// Passing the previous match back continues the search behind it; the null start begins at the
	// first record.
	while ((dmi = dmi_find_device(DMI_DEV_TYPE_DEV_ONBOARD, nullptr, dmi))) {
		auto *donboard = static_cast<const struct dmi_dev_onboard *>(dmi->device_data);
		if (donboard && donboard->segment == pci_domain_nr(pdev->bus) &&
		    donboard->bus == pdev->bus->number && donboard->devfn == static_cast<int>(pdev->devfn)) {
			// The length doubles as a yes or no: a name of 11 characters makes both files visible,
			// an empty one hides both, "index" included.
			if (!buf)
				return strlen(dmi->name);
			if (attribute == SMBIOS_ATTR_INSTANCE_SHOW)
				return static_cast<size_t>(scnprintf(buf, PAGE_SIZE, "%d\n", donboard->instance));
			return static_cast<size_t>(scnprintf(buf, PAGE_SIZE, "%s\n", dmi->name));
		}
	}
	return 0;
}

umode_t smbios_instance_string_exist(struct kobject *kobj, struct attribute *attr, int)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));
	return find_smbios_instance_string(pdev, nullptr, SMBIOS_ATTR_NONE) ? 0444 : 0;
}

ssize_t smbioslabel_show(struct device *dev, struct device_attribute *, char *buf)
{
	return static_cast<ssize_t>(find_smbios_instance_string(to_pci_dev(dev), buf, SMBIOS_ATTR_LABEL_SHOW));
}

ssize_t smbiosinstance_show(struct device *dev, struct device_attribute *, char *buf)
{
	return static_cast<ssize_t>(find_smbios_instance_string(to_pci_dev(dev), buf, SMBIOS_ATTR_INSTANCE_SHOW));
}

struct device_attribute smbios_attr_label = {{"label", 0444}, smbioslabel_show, nullptr};
struct device_attribute smbios_attr_instance = {{"index", 0444}, smbiosinstance_show, nullptr};

// Both files share one visibility function, so they appear together or not at all.
struct attribute *smbios_attributes[] = {&smbios_attr_label.attr, &smbios_attr_instance.attr, nullptr};

const struct attribute_group smbios_attr_group = {
	.name = nullptr, .is_visible = smbios_instance_string_exist, .is_bin_visible = nullptr,
	.attrs = smbios_attributes, .bin_attrs = nullptr,
};

} // namespace

extern "C" void pci_create_firmware_label_files(struct pci_dev *pdev)
{
	// A failure is not reported, the device merely lacks these files; label_files remembers
	// success for the removal.
	if (sysfs_create_group(&pdev->dev.kobj, &smbios_attr_group) == 0)
		pdev->label_files = true;
}

extern "C" void pci_remove_firmware_label_files(struct pci_dev *pdev)
{
	// The group is removed only where it was created, and clearing the flag afterwards makes a
	// second call do nothing.
	if (!pdev->label_files)
		return;
	sysfs_remove_group(&pdev->dev.kobj, &smbios_attr_group);
	pdev->label_files = false;
}
