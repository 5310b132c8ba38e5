/*
 * An Ethernet PHY as its network device sees it: the record a driver
 * attaches through the device's phydev pointer, with the operations of its
 * PHY driver that the device-control commands call (statistics and their
 * strings, time-stamping information, module information and EEPROM),
 * each under the PHY's lock. There is no PHY bus or state machine: a
 * driver with a PHY of its own fills the record in and attaches it.
 */
#pragma once
#include <varno/mutex.h>
#include <varno/types.h>

struct net_device;
struct ethtool_stats;
struct ethtool_ts_info;
struct ethtool_modinfo;
struct ethtool_eeprom;
struct phy_device;

struct phy_driver {
	const char *name;
	int (*ts_info)(struct phy_device *phydev, struct ethtool_ts_info *ti);
	int (*module_info)(struct phy_device *phydev, struct ethtool_modinfo *modinfo);
	int (*module_eeprom)(struct phy_device *phydev, struct ethtool_eeprom *ee, u8 *data);
	/* The PHY's statistics: their number, their names (32 bytes each) and their values. */
	int (*get_sset_count)(struct phy_device *phydev);
	void (*get_strings)(struct phy_device *phydev, u8 *data);
	void (*get_stats)(struct phy_device *phydev, struct ethtool_stats *stats, u64 *data);
};

struct phy_device {
	const struct phy_driver *drv;
	struct mutex lock;
	struct net_device *attached_dev;
};
