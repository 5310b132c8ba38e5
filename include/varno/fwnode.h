/*
 * Firmware nodes: what describes a device to the kernel, either a node of
 * the firmware's tables or a property set built in memory. A node may chain
 * a secondary one, which readers try when the primary lacks a property.
 */
#pragma once

enum fwnode_type {
	FWNODE_INVALID = 0,
	FWNODE_OF,
	FWNODE_ACPI,
	FWNODE_ACPI_DATA,
	FWNODE_PDATA,
	FWNODE_IRQCHIP,
};

struct fwnode_handle {
	enum fwnode_type type;
	/* Another node, null, or an error value marking this one as a secondary. */
	struct fwnode_handle *secondary;
};
