/*
 * Network devices: only what the library's debug messages read of one so
 * far -- its name, how far its registration has gone, and the device it is
 * attributed to (the parent of the embedded dev). The device layer joins the
 * other members when it is built.
 */
#pragma once
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/string.h>

#define IFNAMSIZ 16

/* reg_state: how far register_netdevice / unregistration have gone. */
enum {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED,
	NETREG_DUMMY,
};

struct net_device {
	/* Before registration it may still hold the "%d" pattern to fill in. */
	char name[IFNAMSIZ];
	u8 reg_state;
	int ifindex; /* the interface index messages about the device carry */
	struct device dev;
};

static inline const char *netdev_name(const struct net_device *dev)
{
	if (!dev->name[0] || strchr(dev->name, '%'))
		return "(unnamed net_device)";
	return dev->name;
}

/* The state as a suffix for messages: " (unregistering)", or empty once registered. */
static inline const char *netdev_reg_state(const struct net_device *dev)
{
	switch (dev->reg_state) {
	case NETREG_UNINITIALIZED: return " (uninitialized)";
	case NETREG_REGISTERED: return "";
	case NETREG_UNREGISTERING: return " (unregistering)";
	case NETREG_UNREGISTERED: return " (unregistered)";
	case NETREG_RELEASED: return " (released)";
	case NETREG_DUMMY: return " (dummy)";
	}
	WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
	return " (unknown)";
}
