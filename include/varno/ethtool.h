/*
 * The driver side of the device control interface: the operations table a
 * driver offers (every slot optional; an empty table is the default) and
 * the generic operations drivers may use.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/ethtool.h>

struct net;
struct net_device;
struct ifreq;

/* Link settings as drivers see them: the header and three 49-bit link-mode masks. */
struct ethtool_link_ksettings {
	struct ethtool_link_settings base;
	struct {
		unsigned long supported[1];
		unsigned long advertising[1];
		unsigned long lp_advertising[1];
	} link_modes;
};
static_assert(__ETHTOOL_LINK_MODE_MASK_NBITS <= 64);

struct ethtool_ops {
	int (*get_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
	int (*set_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
	void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
	int (*get_regs_len)(struct net_device *dev);
	void (*get_regs)(struct net_device *dev, struct ethtool_regs *regs, void *p);
	void (*get_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
	int (*set_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
	u32 (*get_msglevel)(struct net_device *dev);
	void (*set_msglevel)(struct net_device *dev, u32 level);
	int (*nway_reset)(struct net_device *dev);
	u32 (*get_link)(struct net_device *dev);
	int (*get_eeprom_len)(struct net_device *dev);
	int (*get_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
	int (*set_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
	int (*get_coalesce)(struct net_device *dev, struct ethtool_coalesce *ec);
	int (*set_coalesce)(struct net_device *dev, struct ethtool_coalesce *ec);
	void (*get_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring);
	int (*set_ringparam)(struct net_device *dev, struct ethtool_ringparam *ring);
	void (*get_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *pause);
	int (*set_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *pause);
	void (*self_test)(struct net_device *dev, struct ethtool_test *test, u64 *data);
	void (*get_strings)(struct net_device *dev, u32 stringset, u8 *data);
	int (*set_phys_id)(struct net_device *dev, enum ethtool_phys_id_state state);
	void (*get_ethtool_stats)(struct net_device *dev, struct ethtool_stats *stats, u64 *data);
	int (*begin)(struct net_device *dev);
	void (*complete)(struct net_device *dev);
	u32 (*get_priv_flags)(struct net_device *dev);
	int (*set_priv_flags)(struct net_device *dev, u32 flags);
	int (*get_sset_count)(struct net_device *dev, int sset);
	int (*get_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs);
	int (*set_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info);
	int (*flash_device)(struct net_device *dev, struct ethtool_flash *flash);
	int (*reset)(struct net_device *dev, u32 *flags);
	u32 (*get_rxfh_key_size)(struct net_device *dev);
	u32 (*get_rxfh_indir_size)(struct net_device *dev);
	int (*get_rxfh)(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc);
	int (*set_rxfh)(struct net_device *dev, const u32 *indir, const u8 *key, const u8 hfunc);
	void (*get_channels)(struct net_device *dev, struct ethtool_channels *ch);
	int (*set_channels)(struct net_device *dev, struct ethtool_channels *ch);
	int (*get_dump_flag)(struct net_device *dev, struct ethtool_dump *dump);
	int (*get_dump_data)(struct net_device *dev, struct ethtool_dump *dump, void *data);
	int (*set_dump)(struct net_device *dev, struct ethtool_dump *dump);
	int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
	int (*get_module_info)(struct net_device *dev, struct ethtool_modinfo *modinfo);
	int (*get_module_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
	int (*get_eee)(struct net_device *dev, struct ethtool_eee *eee);
	int (*set_eee)(struct net_device *dev, struct ethtool_eee *eee);
	int (*get_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna, void *data);
	int (*set_tunable)(struct net_device *dev, const struct ethtool_tunable *tuna, const void *data);
	int (*get_per_queue_coalesce)(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec);
	int (*set_per_queue_coalesce)(struct net_device *dev, u32 queue, struct ethtool_coalesce *ec);
	int (*get_link_ksettings)(struct net_device *dev, struct ethtool_link_ksettings *ks);
	int (*set_link_ksettings)(struct net_device *dev, const struct ethtool_link_ksettings *ks);
};

extern "C" {

/* The table of a device whose driver offers none: every slot empty. */
extern const struct ethtool_ops default_ethtool_ops;

/* One control command for the device ifr names; the caller holds the rtnl lock. */
int dev_ethtool(struct net *net, struct ifreq *ifr);

/* The device's link settings for other kernel users; the caller holds the rtnl lock. */
int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *ks);
/* The 49-bit mask from a legacy 32-bit one, and back (false when bits above 31 were lost). */
void ethtool_convert_legacy_u32_to_link_mode(unsigned long *dst, u32 legacy_u32);
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy_u32, const unsigned long *src);
/* The first len bytes (at most 52) of the system's default receive-hashing key. */
void netdev_rss_key_fill(void *buffer, size_t len);

/* get_link for drivers: 1 while the device has carrier. */
u32 ethtool_op_get_link(struct net_device *dev);
/* get_ts_info for drivers: software time stamping only, no hardware clock. */
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);

} // extern "C"
