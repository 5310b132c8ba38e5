/*
 * ACPI devices as drivers see them: a device's companion node in the ACPI
 * namespace and its hardware ID, and matching a driver's ID table.
 *
 * STAND-IN until the ACPI interpreter and its device enumeration are built:
 * a companion is a fwnode of type FWNODE_ACPI with the hardware ID beside
 * it; nothing creates one but code that describes a device itself.
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/fwnode.h>
#include <varno/string.h>

#define ACPI_ID_LEN 16

struct acpi_device_id {
	u8 id[ACPI_ID_LEN];
	unsigned long driver_data;
};

/* Decoded current-resource descriptors of a device: the kinds read so far. */
#define ACPI_RESOURCE_TYPE_FIXED_DMA 18

struct acpi_resource_fixed_dma {
	u16 request_lines;
	u16 channels;
	u8 width;
};

struct acpi_resource {
	u32 type;
	union {
		struct acpi_resource_fixed_dma fixed_dma;
	} data;
};

struct acpi_device {
	struct fwnode_handle fwnode;
	const char *hid;
	/* The unique ID (_UID) telling apart devices of one hardware ID, or null. */
	const char *uid;
	/* Its current resources, as the code that describes the device lists them. */
	const struct acpi_resource *resources;
	unsigned int resource_count;
};

static inline struct acpi_device *ACPI_COMPANION(const struct device *dev)
{
	struct fwnode_handle *fw = dev ? dev->fwnode : nullptr;
	if (!fw || fw->type != FWNODE_ACPI)
		return nullptr;
	return container_of(fw, struct acpi_device, fwnode);
}

static inline const char *acpi_device_uid(const struct acpi_device *adev)
{
	return adev ? adev->uid : nullptr;
}

static inline bool has_acpi_companion(const struct device *dev)
{
	return ACPI_COMPANION(dev) != nullptr;
}

/* The entry of ids naming the hardware ID of dev's companion, or null. */
static inline const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids,
							     const struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev || !adev->hid || !ids)
		return nullptr;
	for (; ids->id[0]; ids++)
		if (!strcmp(reinterpret_cast<const char *>(ids->id), adev->hid))
			return ids;
	return nullptr;
}

/*
 * Whether an ACPI device with this hardware ID is present. Nothing
 * enumerates the namespace's devices yet, so none is.
 */
static inline bool acpi_dev_found(const char *hid)
{
	(void)hid;
	return false;
}
