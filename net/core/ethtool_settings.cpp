/*
 * The control commands that do more than move one record: link settings in
 * the legacy and the bitmap forms, offload features as words, switches and
 * the legacy flag word, receive classification and hashing, channel counts
 * and per-queue coalescing. Every one runs under the rtnl lock.
 */
#include <varno/ethtool.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/uaccess.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/random.h>
#include <varno/once.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "ethtool_internal.h"

using namespace ethtool;

namespace {

// The cast comes before the shift because feature numbers can pass 31, where shifting a plain int
// would overflow.
constexpr netdev_features_t bit(unsigned int n) { return (netdev_features_t)1 << n; }

/* VLAN-challenged, lockless transmit and namespace-local are the device's nature, never settings. */
constexpr netdev_features_t NEVER_CHANGE =
	bit(NETIF_F_VLAN_CHALLENGED_BIT) | bit(NETIF_F_LLTX_BIT) | bit(NETIF_F_NETNS_LOCAL_BIT);
// Ones for every feature number below the count: a count of 3 would give 8 - 1 = 0b111.
// ethtool_set_features refuses bits outside this mask.
constexpr netdev_features_t ALL_FEATURES = bit(NETDEV_FEATURE_COUNT) - 1;
// Programs see features as 32-bit blocks, low block first, so feature 35 is bit 3 of block 1.
constexpr u32 FEATURE_WORDS = 2;

constexpr u32 LINK_MODE_WORDS = __ETHTOOL_LINK_MODE_MASK_NU32;
// Cuts off bits beyond the last known link mode, so that a program's stray bits never reach a
// driver and never count as modes lost in a conversion.
constexpr unsigned long LINK_MODE_MASK = (1UL << __ETHTOOL_LINK_MODE_MASK_NBITS) - 1;

/* A driver's bitmap settings in the legacy form; false when a deprecated field was asked for. */
bool convert_legacy_settings_to_link_ksettings(struct ethtool_link_ksettings *ks, const struct ethtool_cmd *legacy)
{
	// Callers pass an uninitialised ks, so this clears what the legacy record has no field for,
	// such as link_mode_masks_nwords.
	memset(ks, 0, sizeof(*ks));
	ks->base.cmd = legacy->cmd;
	// The speed is split over two 16-bit fields. For 100000, speed_hi is 1 and speed is 34464,
	// since 65536 + 34464 = 100000.
	ks->base.speed = (u32)legacy->speed_hi << 16 | legacy->speed;
	ks->base.duplex = legacy->duplex;
	ks->base.port = legacy->port;
	ks->base.phy_address = legacy->phy_address;
	ks->base.autoneg = legacy->autoneg;
	ks->base.mdio_support = legacy->mdio_support;
	ks->base.eth_tp_mdix = legacy->eth_tp_mdix;
	ks->base.eth_tp_mdix_ctrl = legacy->eth_tp_mdix_ctrl;
	ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.supported, legacy->supported);
	ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.advertising, legacy->advertising);
	ethtool_convert_legacy_u32_to_link_mode(ks->link_modes.lp_advertising, legacy->lp_advertising);
	// ks is complete even when this is false. ethtool_set_settings turns false into -EINVAL, while
	// __ethtool_get_link_ksettings ignores it, so a driver that still reports these fields does
	// not fail the query.
	return !legacy->transceiver && !legacy->maxtxpkt && !legacy->maxrxpkt;
}

// Modes numbered 32 and up have no place in the legacy words and are dropped silently, since the
// results of the three conversions are ignored. The command number is left at 0 for the caller to
// set.
void convert_link_ksettings_to_legacy_settings(struct ethtool_cmd *legacy, const struct ethtool_link_ksettings *ks)
{
	memset(legacy, 0, sizeof(*legacy));
	ethtool_convert_link_mode_to_legacy_u32(&legacy->supported, ks->link_modes.supported);
	ethtool_convert_link_mode_to_legacy_u32(&legacy->advertising, ks->link_modes.advertising);
	ethtool_convert_link_mode_to_legacy_u32(&legacy->lp_advertising, ks->link_modes.lp_advertising);
	legacy->speed = (u16)ks->base.speed;
	legacy->speed_hi = (u16)(ks->base.speed >> 16);
	legacy->duplex = ks->base.duplex;
	legacy->port = ks->base.port;
	legacy->phy_address = ks->base.phy_address;
	legacy->autoneg = ks->base.autoneg;
	legacy->mdio_support = ks->base.mdio_support;
	legacy->eth_tp_mdix = ks->base.eth_tp_mdix;
	legacy->eth_tp_mdix_ctrl = ks->base.eth_tp_mdix_ctrl;
}

/* The three masks as the program sees them: two 32-bit words each. */
void masks_to_user(u32 words[3 * LINK_MODE_WORDS], const struct ethtool_link_ksettings *ks)
{
	// The order of the masks is part of the layout the program sees, and masks_from_user must use
	// the same one.
	const unsigned long *masks[3] = { ks->link_modes.supported, ks->link_modes.advertising,
					  ks->link_modes.lp_advertising };
	// Mask i fills words 2i and 2i + 1, low half first. Link mode 33 in the advertising mask (i =
	// 1) is therefore bit 1 of words[3].
	for (int i = 0; i < 3; i++) {
		words[i * 2] = (u32)masks[i][0];
		words[i * 2 + 1] = (u32)(masks[i][0] >> 32);
	}
}

void masks_from_user(struct ethtool_link_ksettings *ks, const u32 words[3 * LINK_MODE_WORDS])
{
	unsigned long *masks[3] = { ks->link_modes.supported, ks->link_modes.advertising,
				    ks->link_modes.lp_advertising };
	// The high word is widened before it is shifted, or the shift by 32 would exceed its width.
	// Only the first long of each mask is written.
	for (int i = 0; i < 3; i++)
		masks[i][0] = ((unsigned long)words[i * 2] | (unsigned long)words[i * 2 + 1] << 32) & LINK_MODE_MASK;
}

/* The legacy switches and the feature bits each covers. */
netdev_features_t ethtool_get_feature_mask(u32 ethcmd)
{
	// The get and the set form of a switch share one mask, so a group reads back through the same
	// bits it was set with.
	switch (ethcmd) {
	case ETHTOOL_GTXCSUM:
	case ETHTOOL_STXCSUM:
		return bit(NETIF_F_IP_CSUM_BIT) | bit(NETIF_F_HW_CSUM_BIT) | bit(NETIF_F_IPV6_CSUM_BIT) |
		       bit(NETIF_F_SCTP_CRC_BIT);
	case ETHTOOL_GRXCSUM:
	case ETHTOOL_SRXCSUM:
		return bit(NETIF_F_RXCSUM_BIT);
	case ETHTOOL_GSG:
	case ETHTOOL_SSG:
		return bit(NETIF_F_SG_BIT);
	case ETHTOOL_GTSO:
	case ETHTOOL_STSO:
		return bit(NETIF_F_TSO_BIT) | bit(NETIF_F_TSO_ECN_BIT) | bit(NETIF_F_TSO_MANGLEID_BIT) |
		       bit(NETIF_F_TSO6_BIT);
	case ETHTOOL_GUFO:
	case ETHTOOL_SUFO:
		return bit(NETIF_F_UFO_BIT);
	case ETHTOOL_GGSO:
	case ETHTOOL_SGSO:
		return bit(NETIF_F_GSO_BIT);
	case ETHTOOL_GGRO:
	case ETHTOOL_SGRO:
		return bit(NETIF_F_GRO_BIT);
	default:
		// Callers must pass only the commands listed above. Any other value stops the kernel here,
		// as there is no mask to return.
		BUG();
	}
}

/* The legacy flag word and the features behind it. */
struct flag_map {
	// This is a mask, while feature_bit is a bit number that must go through bit() before use.
	u32 flag;
	unsigned int feature_bit;
};
// Reading, setting and the check for unknown flags all loop over this table, so a new row is
// enough to support another flag.
constexpr flag_map flag_features[] = {
	{ ETH_FLAG_TXVLAN, NETIF_F_HW_VLAN_CTAG_TX_BIT }, { ETH_FLAG_RXVLAN, NETIF_F_HW_VLAN_CTAG_RX_BIT },
	{ ETH_FLAG_LRO, NETIF_F_LRO_BIT },		   { ETH_FLAG_NTUPLE, NETIF_F_NTUPLE_BIT },
	{ ETH_FLAG_RXHASH, NETIF_F_RXHASH_BIT },
};

// Reports the features now active, which can differ from those last asked for.
u32 __ethtool_get_flags(struct net_device *dev)
{
	u32 flags = 0;

	for (const auto &m : flag_features)
		if (dev->features & bit(m.feature_bit))
			flags |= m.flag;
	return flags;
}

// The word is a full state, not a list of changes: a known flag left clear in data asks for its
// feature to be turned off.
int __ethtool_set_flags(struct net_device *dev, u32 data)
{
	netdev_features_t features = 0;
	netdev_features_t all = 0;
	u32 known = 0;

	for (const auto &m : flag_features) {
		known |= m.flag;
		all |= bit(m.feature_bit);
		if (data & m.flag)
			features |= bit(m.feature_bit);
	}
	if (data & ~known)
		return -EINVAL;
	// Only differences from the active state count, so repeating the current value of a fixed
	// feature is no error. With LRO active and data naming LRO and RXHASH, changed holds RXHASH
	// alone.
	netdev_features_t changed = (features ^ dev->features) & all;
	// One impossible change refuses the whole word before anything is stored. The error is
	// -EOPNOTSUPP when none of the changes can be made and -EINVAL when some could.
	if (changed & ~dev->hw_features)
		return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
	// This records the wish only; the update that follows works out what becomes active, and its
	// result is not reported to the caller.
	dev->wanted_features = (dev->wanted_features & ~changed) | (features & changed);
	__netdev_update_features(dev);
	return 0;
}

/* The receive rings a table may name, as the driver counts them. */
int ring_count(struct net_device *dev, u32 *count)
{
	struct ethtool_rxnfc info = {};

	// The caller must have checked that get_rxnfc exists, as both handlers that set a table do.
	// count is written only on success.
	info.cmd = ETHTOOL_GRXRINGS;
	int err = dev->ethtool_ops->get_rxnfc(dev, &info, nullptr);
	if (err)
		return err;
	*count = (u32)info.data;
	return 0;
}

/* A table from the program (size entries at useraddr), or the default spread when size is 0. */
int fill_indir_table(u32 *indir, u32 size, const void __user *useraddr, u32 rings, bool from_user)
{
	if (!from_user) {
		// Entries go round the rings in turn: 8 entries over 3 rings become 0 1 2 0 1 2 0 1. With
		// no rings the entries are 0, which avoids a division by zero.
		for (u32 i = 0; i < size; i++)
			indir[i] = rings ? i % rings : 0;
		return 0;
	}
	if (copy_in(indir, useraddr, size * sizeof(u32)))
		return -EFAULT;
	// The check runs on the kernel's copy, which the program can no longer alter. With 0 rings any
	// entry fails. After an error the table is partly checked and callers drop it.
	for (u32 i = 0; i < size; i++)
		if (indir[i] >= rings)
			return -EINVAL;
	return 0;
}

/* The highest ring a user-configured table names, or -1 when it cannot be read. */
long max_rxfh_indir(struct net_device *dev)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;

	// Each failure in this function, lack of memory included, gives -1, and ethtool_set_channels
	// then skips its ring check.
	if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
		return -1;
	u32 size = ops->get_rxfh_indir_size(dev);
	if (!size)
		return -1;
	Buf<u32> indir(kcalloc(size, sizeof(u32), GFP_USER));
	if (!indir || ops->get_rxfh(dev, indir.get(), nullptr, nullptr))
		return -1;
	u32 max = 0;
	for (u32 i = 0; i < size; i++)
		if (indir.get()[i] > max)
			max = indir.get()[i];
	// A long has room for any u32 ring number besides -1, so a real ring is never mistaken for a
	// failure.
	return max;
}

constexpr size_t RSS_KEY_LEN = 52;
// One key shared by every caller of netdev_rss_key_fill, empty until the first call.
u8 netdev_rss_key[RSS_KEY_LEN];

void fill_rss_key(void *key, size_t len)
{
	get_random_bytes(key, (int)len);
}

} // namespace

extern "C" {

// Legacy bit n is link mode n, so the value carries over unchanged and modes 32 and up in the
// first long become clear. Longs after the first are not touched.
void ethtool_convert_legacy_u32_to_link_mode(unsigned long *dst, u32 legacy_u32)
{
	dst[0] = legacy_u32;
}
EXPORT_SYMBOL(ethtool_convert_legacy_u32_to_link_mode);

// The low 32 modes are stored in either case; the result tells whether any known mode was left
// out. Modes 3 and 32 together store 0x8 and return false.
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy_u32, const unsigned long *src)
{
	*legacy_u32 = (u32)src[0];
	return !(src[0] & LINK_MODE_MASK & ~0xffffffffUL);
}
EXPORT_SYMBOL(ethtool_convert_link_mode_to_legacy_u32);

// Fills a kernel structure instead of program memory. The bitmap operation is preferred, and a
// driver with only the legacy one has its answer converted. The caller must hold the rtnl lock.
int __ethtool_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *ks)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;

	ASSERT_RTNL();
	if (ops->get_link_ksettings) {
		memset(ks, 0, sizeof(*ks));
		return ops->get_link_ksettings(dev, ks);
	}
	if (!ops->get_settings)
		return -EOPNOTSUPP;
	struct ethtool_cmd cmd = {};
	cmd.cmd = ETHTOOL_GSET;
	int err = ops->get_settings(dev, &cmd);
	// Only a negative value is a failure, and ks is then left as the caller passed it.
	if (err < 0)
		return err;
	(void)convert_legacy_settings_to_link_ksettings(ks, &cmd);
	return err;
}
EXPORT_SYMBOL(__ethtool_get_link_ksettings);

void netdev_rss_key_fill(void *buffer, size_t len)
{
	// A request for more than 52 bytes is a caller's bug and stops the kernel before the copy
	// could read past the array.
	BUG_ON(len > sizeof(netdev_rss_key));
	// The first call fills the whole key whatever its len, so callers asking for different lengths
	// get prefixes of the same bytes.
	DO_ONCE(fill_rss_key, netdev_rss_key, sizeof(netdev_rss_key));
	memcpy(buffer, netdev_rss_key, len);
}
EXPORT_SYMBOL(netdev_rss_key_fill);

} // extern "C"

int ethtool_get_settings(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_cmd cmd;

	ASSERT_RTNL();
	if (ops->get_link_ksettings) {
		struct ethtool_link_ksettings ks = {};
		int err = ops->get_link_ksettings(dev, &ks);
		if (err < 0)
			return err;
		// The conversion clears all of cmd first, so the uninitialised structure carries no stack
		// contents to the program. The command number must be set after it for the same reason.
		convert_link_ksettings_to_legacy_settings(&cmd, &ks);
		cmd.cmd = ETHTOOL_GSET;
	} else if (ops->get_settings) {
		// Clears the fields the driver may leave alone, because the whole record is copied to the
		// program.
		memset(&cmd, 0, sizeof(cmd));
		cmd.cmd = ETHTOOL_GSET;
		int err = ops->get_settings(dev, &cmd);
		if (err < 0)
			return err;
	} else {
		return -EOPNOTSUPP;
	}
	return copy_out(useraddr, &cmd, sizeof(cmd));
}

int ethtool_set_settings(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_cmd cmd;

	ASSERT_RTNL();
	if (copy_in(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	if (ops->set_link_ksettings) {
		struct ethtool_link_ksettings ks;
		// The legacy fields with no bitmap counterpart must be 0 on this path, while a driver with
		// only set_settings gets the record as it came.
		if (!convert_legacy_settings_to_link_ksettings(&ks, &cmd))
			return -EINVAL;
		// The conversion carried over the legacy command number, so it is replaced with the one
		// that matches the bitmap form.
		ks.base.cmd = ETHTOOL_SLINKSETTINGS;
		ks.base.link_mode_masks_nwords = LINK_MODE_WORDS;
		return ops->set_link_ksettings(dev, &ks);
	}
	if (!ops->set_settings)
		return -EOPNOTSUPP;
	return ops->set_settings(dev, &cmd);
}

int ethtool_get_link_ksettings(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_link_ksettings ks;

	ASSERT_RTNL();
	if (!ops->get_link_ksettings)
		return -EOPNOTSUPP;
	if (copy_in(&ks.base, useraddr, sizeof(ks.base)))
		return -EFAULT;
	// A program that sends 0 gets back -2, the negative marking it as an answer and not a valid
	// size. It then repeats the command with 2 and receives the settings.
	if (ks.base.link_mode_masks_nwords != (signed char)LINK_MODE_WORDS) {
		/* The size handshake: the program learns how many words the kernel wants. */
		memset(&ks.base, 0, sizeof(ks.base));
		ks.base.cmd = ETHTOOL_GLINKSETTINGS;
		ks.base.link_mode_masks_nwords = -(signed char)LINK_MODE_WORDS;
		return copy_out(useraddr, &ks.base, sizeof(ks.base));
	}
	// The program's header was needed only for the size test. Clearing it with the masks gives the
	// driver a zeroed structure and keeps the program's values out of the answer.
	memset(&ks, 0, sizeof(ks));
	int err = ops->get_link_ksettings(dev, &ks);
	if (err < 0)
		return err;
	// These are set after the driver's call, which may have written over them.
	ks.base.cmd = ETHTOOL_GLINKSETTINGS;
	ks.base.link_mode_masks_nwords = LINK_MODE_WORDS;
	u32 words[3 * LINK_MODE_WORDS];
	masks_to_user(words, &ks);
	if (copy_out(useraddr, &ks.base, sizeof(ks.base)))
		return -EFAULT;
	// The words directly follow the header: three masks of two words, 24 bytes in all.
	return copy_out(at(useraddr, sizeof(ks.base)), words, sizeof(words));
}

int ethtool_set_link_ksettings(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_link_ksettings ks;
	u32 words[3 * LINK_MODE_WORDS];

	ASSERT_RTNL();
	if (!ops->set_link_ksettings)
		return -EOPNOTSUPP;
	if (copy_in(&ks.base, useraddr, sizeof(ks.base)))
		return -EFAULT;
	// There is no size handshake when setting: a wrong count is simply refused, before the masks
	// are read.
	if (ks.base.link_mode_masks_nwords != (signed char)LINK_MODE_WORDS)
		return -EINVAL;
	/* Read again with the masks: the header may have changed in between. */
	if (copy_in(&ks.base, useraddr, sizeof(ks.base)) ||
	    copy_in(words, at(useraddr, sizeof(ks.base)), sizeof(words)))
		return -EFAULT;
	// The second copy is the one handed to the driver, so it has to pass the same test as the
	// first.
	if (ks.base.link_mode_masks_nwords != (signed char)LINK_MODE_WORDS)
		return -EINVAL;
	masks_from_user(&ks, words);
	return ops->set_link_ksettings(dev, &ks);
}

int ethtool_get_features(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_gfeatures cmd;
	struct ethtool_get_features_block features[FEATURE_WORDS];

	for (u32 i = 0; i < FEATURE_WORDS; i++) {
		features[i].available = (u32)(dev->hw_features >> (32 * i));
		features[i].requested = (u32)(dev->wanted_features >> (32 * i));
		features[i].active = (u32)(dev->features >> (32 * i));
		features[i].never_changed = (u32)(NEVER_CHANGE >> (32 * i));
	}
	if (copy_in(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	// Blocks are limited to what the program made room for, but the size sent back is always 2. A
	// program that sends 0 learns the size and gets no blocks.
	u32 copy_size = cmd.size < FEATURE_WORDS ? cmd.size : FEATURE_WORDS;
	cmd.size = FEATURE_WORDS;
	if (copy_out(useraddr, &cmd, sizeof(cmd)))
		return -EFAULT;
	return copy_out(at(useraddr, sizeof(cmd)), features, copy_size * sizeof(features[0]));
}

int ethtool_set_features(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_sfeatures cmd;
	struct ethtool_set_features_block features[FEATURE_WORDS];
	netdev_features_t wanted = 0, valid = 0;
	int ret = 0;

	if (copy_in(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	// The size must match exactly here, unlike in ethtool_get_features, because a missing block
	// would leave requested bits undefined.
	if (cmd.size != FEATURE_WORDS)
		return -EINVAL;
	if (copy_in(features, at(useraddr, sizeof(cmd)), sizeof(features)))
		return -EFAULT;
	for (u32 i = 0; i < FEATURE_WORDS; i++) {
		valid |= (netdev_features_t)features[i].valid << (32 * i);
		wanted |= (netdev_features_t)features[i].requested << (32 * i);
	}
	// Unknown and never-changing bits refuse the whole request. A known feature that this device
	// cannot switch is milder: it is dropped from valid below and reported through the return
	// flags.
	if (valid & ~(ALL_FEATURES & ~NEVER_CHANGE))
		return -EINVAL;
	if (valid & ~dev->hw_features) {
		valid &= dev->hw_features;
		ret |= ETHTOOL_F_UNSUPPORTED;
	}
	// Features outside valid keep their earlier wish. With a wish of 0b0110, valid 0b0011 and
	// requested 0b0001, the result is 0b0100 | 0b0001 = 0b0101.
	dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
	__netdev_update_features(dev);
	// Compared after the update, which may leave a feature different from the wish. A positive
	// return is therefore not an error: it tells the program which part was not met.
	if ((dev->wanted_features ^ dev->features) & valid)
		ret |= ETHTOOL_F_WISH;
	return ret;
}

int ethtool_get_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
	// A switch covering several features reads as on when any one of them is active.
	struct ethtool_value edata = { ethcmd, (dev->features & ethtool_get_feature_mask(ethcmd)) ? 1u : 0u };
	return copy_out(useraddr, &edata, sizeof(edata));
}

int ethtool_set_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
	struct ethtool_value edata;

	if (copy_in(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	// Features of the group that the device cannot switch are left out, and only an empty
	// remainder is an error. If hw_features has just one of the four TSO bits, that bit alone
	// changes.
	netdev_features_t mask = ethtool_get_feature_mask(ethcmd) & dev->hw_features;
	if (!mask)
		return -EOPNOTSUPP;
	if (edata.data)
		dev->wanted_features |= mask;
	else
		dev->wanted_features &= ~mask;
	// Success means the wish was recorded. Whether the feature became active has to be read back
	// with the get command.
	__netdev_update_features(dev);
	return 0;
}

int ethtool_get_flags_cmd(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_value edata = { ETHTOOL_GFLAGS, __ethtool_get_flags(dev) };
	return copy_out(useraddr, &edata, sizeof(edata));
}

int ethtool_set_flags_cmd(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_value edata;

	if (copy_in(&edata, useraddr, sizeof(edata)))
		return -EFAULT;
	return __ethtool_set_flags(dev, edata.data);
}

int ethtool_get_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_rxnfc info;
	// The hash command uses only the fields before fs, so a program passing the short record has
	// nothing read or written past its end.
	size_t info_size = cmd == ETHTOOL_GRXFH ? offsetof(struct ethtool_rxnfc, fs) : sizeof(info);

	if (!ops->get_rxnfc)
		return -EOPNOTSUPP;
	// The short copy leaves the fields from fs on unfilled, and the driver must see zeros there.
	memset(&info, 0, sizeof(info));
	if (copy_in(&info, useraddr, info_size))
		return -EFAULT;
	// Stays empty unless a rule list is wanted, and frees the list on every return below.
	Buf<u32> rule_buf;
	if (info.cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt) {
		// Bounds what a program can make the kernel allocate: 1048576 entries of 4 bytes are 4
		// MiB.
		if (info.rule_cnt > 1048576)
			return -ENOMEM;
		rule_buf.reset(kcalloc(info.rule_cnt, sizeof(u32), GFP_USER));
		if (!rule_buf)
			return -ENOMEM;
	}
	// The driver gets a null list when none was asked for. Positive results count as success and
	// end as 0.
	int ret = ops->get_rxnfc(dev, &info, rule_buf.get());
	if (ret < 0)
		return ret;
	if (copy_out(useraddr, &info, info_size))
		return -EFAULT;
	if (rule_buf)
		return copy_out(at(useraddr, offsetof(struct ethtool_rxnfc, rule_locs)), rule_buf.get(),
				info.rule_cnt * sizeof(u32));
	return 0;
}

int ethtool_set_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_rxnfc info;
	// The same split as in ethtool_get_rxnfc: the short record for the hash command, the full one
	// otherwise.
	size_t info_size = cmd == ETHTOOL_SRXFH ? offsetof(struct ethtool_rxnfc, fs) : sizeof(info);

	if (!ops->set_rxnfc)
		return -EOPNOTSUPP;
	memset(&info, 0, sizeof(info));
	if (copy_in(&info, useraddr, info_size))
		return -EFAULT;
	int rc = ops->set_rxnfc(dev, &info);
	if (rc)
		return rc;
	/* The driver may have chosen where the new rule went. */
	if (cmd == ETHTOOL_SRXCLSRLINS)
		return copy_out(useraddr, &info, info_size);
	return 0;
}

int ethtool_get_rxfh_indir(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	u32 user_size;

	if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
		return -EOPNOTSUPP;
	u32 dev_size = ops->get_rxfh_indir_size(dev);
	if (dev_size == 0)
		return -EOPNOTSUPP;
	if (copy_in(&user_size, at(useraddr, offsetof(struct ethtool_rxfh_indir, size)), sizeof(user_size)))
		return -EFAULT;
	// The device's size goes out before the program's is judged, so a program refused for too
	// small a table still learns the right size.
	if (copy_out(at(useraddr, offsetof(struct ethtool_rxfh_indir, size)), &dev_size, sizeof(dev_size)))
		return -EFAULT;
	/* A size of 0 asks only for the device's size. */
	if (user_size == 0)
		return 0;
	// A larger table is accepted and only its start is filled: with 128 entries on the device and
	// 256 offered, the last 128 stay untouched.
	if (user_size < dev_size)
		return -EINVAL;
	Buf<u32> indir(kcalloc(dev_size, sizeof(u32), GFP_USER));
	if (!indir)
		return -ENOMEM;
	int ret = ops->get_rxfh(dev, indir.get(), nullptr, nullptr);
	if (ret)
		return ret;
	return copy_out(at(useraddr, offsetof(struct ethtool_rxfh_indir, ring_index)), indir.get(),
			dev_size * sizeof(u32));
}

int ethtool_set_rxfh_indir(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	u32 user_size, rings;

	// get_rxnfc is required because ring_count uses it to find the limit for table entries.
	if (!ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc)
		return -EOPNOTSUPP;
	u32 dev_size = ops->get_rxfh_indir_size(dev);
	if (dev_size == 0)
		return -EOPNOTSUPP;
	if (copy_in(&user_size, at(useraddr, offsetof(struct ethtool_rxfh_indir, size)), sizeof(user_size)))
		return -EFAULT;
	// A size of 0 asks for the default spread. Any other size must match the device exactly, since
	// a partial table would leave entries without a ring.
	if (user_size != 0 && user_size != dev_size)
		return -EINVAL;
	Buf<u32> indir(kcalloc(dev_size, sizeof(u32), GFP_USER));
	if (!indir)
		return -ENOMEM;
	int ret = ring_count(dev, &rings);
	if (ret)
		return ret;
	ret = fill_indir_table(indir.get(), dev_size, at(useraddr, offsetof(struct ethtool_rxfh_indir, ring_index)),
			       rings, user_size != 0);
	if (ret)
		return ret;
	// The null key and the no-change value leave the hash key and function as they are.
	ret = ops->set_rxfh(dev, indir.get(), nullptr, ETH_RSS_HASH_NO_CHANGE);
	if (ret)
		return ret;
	// Changed only once the driver has accepted the table. The flag makes ethtool_set_channels
	// protect the rings a user's table names; the default spread needs no such protection.
	if (user_size)
		dev->priv_flags |= IFF_RXFH_CONFIGURED;
	else
		dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
	return 0;
}

int ethtool_get_rxfh(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_rxfh rxfh;
	u8 dev_hfunc = 0;

	if (!ops->get_rxfh)
		return -EOPNOTSUPP;
	// A driver without a size operation counts as having size 0, so a nonzero request for that
	// part fails the size test.
	u32 dev_indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
	u32 dev_key_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
	if (copy_in(&rxfh, useraddr, sizeof(rxfh)))
		return -EFAULT;
	// Kept aside because the same fields are about to be overwritten with the device's sizes.
	u32 user_indir_size = rxfh.indir_size;
	u32 user_key_size = rxfh.key_size;
	if (rxfh.rss_context || rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
		return -EINVAL;
	rxfh.indir_size = dev_indir_size;
	rxfh.key_size = dev_key_size;
	if (copy_out(useraddr, &rxfh, sizeof(rxfh)))
		return -EFAULT;
	// The sizes have already been sent, so a refused program can retry with them. A size of 0
	// skips that part, and with both at 0 only the hash function is returned.
	if ((user_indir_size && user_indir_size != dev_indir_size) ||
	    (user_key_size && user_key_size != dev_key_size))
		return -EINVAL;

	// The table comes first and the key right after it, as in rss_config. With 128 entries and a
	// 40-byte key the total is 552 and the key starts at byte 512.
	size_t total = user_indir_size * sizeof(u32) + user_key_size;
	Buf<u8> area(kzalloc(total ? total : 1, GFP_USER));
	if (!area)
		return -ENOMEM;
	// A null pointer tells the driver that the program did not ask for that part.
	u32 *indir = user_indir_size ? reinterpret_cast<u32 *>(area.get()) : nullptr;
	u8 *key = user_key_size ? area.get() + user_indir_size * sizeof(u32) : nullptr;
	int ret = ops->get_rxfh(dev, indir, key, &dev_hfunc);
	if (ret)
		return ret;
	if (copy_out(at(useraddr, offsetof(struct ethtool_rxfh, hfunc)), &dev_hfunc, sizeof(dev_hfunc)))
		return -EFAULT;
	return copy_out(at(useraddr, offsetof(struct ethtool_rxfh, rss_config)), area.get(), total);
}

int ethtool_set_rxfh(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_rxfh rxfh;
	u32 rings;

	if (!ops->get_rxnfc || !ops->set_rxfh)
		return -EOPNOTSUPP;
	u32 dev_indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
	u32 dev_key_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
	if (copy_in(&rxfh, useraddr, sizeof(rxfh)))
		return -EFAULT;
	if (rxfh.rss_context || rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32)
		return -EINVAL;
	// Refuses a table or key of the wrong size, and a request that would change nothing. An
	// indir_size of 0 passes, as it asks for the default spread; the no-change value leaves the
	// table alone.
	if ((rxfh.indir_size && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE && rxfh.indir_size != dev_indir_size) ||
	    (rxfh.key_size && rxfh.key_size != dev_key_size) ||
	    (rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE && !rxfh.key_size && rxfh.hfunc == ETH_RSS_HASH_NO_CHANGE))
		return -EINVAL;

	bool indir_given = rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE;
	// Sized by the device and not by the request, because the default spread needs a full table
	// although indir_size is 0.
	size_t indir_bytes = indir_given ? dev_indir_size * sizeof(u32) : 0;
	Buf<u8> area(kzalloc(indir_bytes + rxfh.key_size + 1, GFP_USER));
	if (!area)
		return -ENOMEM;
	int ret = ring_count(dev, &rings);
	if (ret)
		return ret;

	u32 *indir = nullptr;
	void __user *table = at(useraddr, offsetof(struct ethtool_rxfh, rss_config));
	if (indir_given) {
		indir = reinterpret_cast<u32 *>(area.get());
		ret = fill_indir_table(indir, dev_indir_size, table, rings, rxfh.indir_size != 0);
		if (ret)
			return ret;
	}
	u8 *key = nullptr;
	if (rxfh.key_size) {
		// The offsets differ on the two sides. With 128 device entries and no table given, the key
		// is read from byte 512 of rss_config but stored at byte 0 of area.
		key = area.get() + indir_bytes;
		/* The key follows a table of the device's size, whether or not one was given. */
		if (copy_in(key, at(table, dev_indir_size * sizeof(u32)), rxfh.key_size))
			return -EFAULT;
	}
	ret = ops->set_rxfh(dev, indir, key, rxfh.hfunc);
	if (ret)
		return ret;
	// The flag follows the table only: cleared for the default spread, set for a user's table, and
	// left as it was when just the key or hash function changed.
	if (rxfh.indir_size == 0)
		dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
	else if (indir_given)
		dev->priv_flags |= IFF_RXFH_CONFIGURED;
	return 0;
}

int ethtool_get_channels(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_channels channels = {};

	if (!dev->ethtool_ops->get_channels)
		return -EOPNOTSUPP;
	channels.cmd = ETHTOOL_GCHANNELS;
	dev->ethtool_ops->get_channels(dev, &channels);
	return copy_out(useraddr, &channels, sizeof(channels));
}

int ethtool_set_channels(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_channels channels, max = {};

	if (!ops->set_channels || !ops->get_channels)
		return -EOPNOTSUPP;
	if (copy_in(&channels, useraddr, sizeof(channels)))
		return -EFAULT;
	max.cmd = ETHTOOL_GCHANNELS;
	// Asks the driver for its limits first, since each requested count is checked against its own
	// maximum.
	ops->get_channels(dev, &max);
	if (channels.rx_count > max.max_rx || channels.tx_count > max.max_tx ||
	    channels.combined_count > max.max_combined || channels.other_count > max.max_other)
		return -EINVAL;
	/* A table the user set must keep naming rings that exist. */
	if (dev->priv_flags & IFF_RXFH_CONFIGURED) {
		long max_ring = max_rxfh_indir(dev);
		// Rings are numbered from 0, so a table naming ring 7 needs 8 of them: 4 combined and 3
		// receive channels give 7 <= 7 and are refused, while 4 and 4 pass.
		if (max_ring >= 0 && (long)(channels.combined_count + channels.rx_count) <= max_ring)
			return -EINVAL;
	}
	return ops->set_channels(dev, &channels);
}

int ethtool_set_per_queue(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_per_queue_op per_queue;

	if (copy_in(&per_queue, useraddr, sizeof(per_queue)))
		return -EFAULT;
	void __user *records = at(useraddr, sizeof(per_queue));
	// Queue q is bit q % 32 of word q / 32, so queue 37 is bit 5 of word 1.
	auto selected = [&per_queue](u32 q) { return per_queue.queue_mask[q / 32] & (1u << (q % 32)); };

	switch (per_queue.sub_command) {
	case ETHTOOL_GCOALESCE: {
		if (!ops->get_per_queue_coalesce)
			return -EOPNOTSUPP;
		// Records are packed without gaps for unselected queues: if queues 0, 1 and 3 are
		// selected, they use records 0, 1 and 2. An error midway leaves the earlier records
		// already written.
		for (u32 q = 0; q < MAX_NUM_QUEUE; q++) {
			if (!selected(q))
				continue;
			struct ethtool_coalesce coalesce = {};
			coalesce.cmd = ETHTOOL_GCOALESCE;
			int ret = ops->get_per_queue_coalesce(dev, q, &coalesce);
			if (ret)
				return ret;
			if (copy_out(records, &coalesce, sizeof(coalesce)))
				return -EFAULT;
			records = at(records, sizeof(coalesce));
		}
		return 0;
	}
	case ETHTOOL_SCOALESCE: {
		if (!ops->set_per_queue_coalesce || !ops->get_per_queue_coalesce)
			return -EOPNOTSUPP;
		// Counted first so that the backup has one slot for each selected queue.
		u32 n_queue = 0;
		for (u32 q = 0; q < MAX_NUM_QUEUE; q++)
			n_queue += selected(q) ? 1 : 0;
		Buf<struct ethtool_coalesce> backup(kcalloc(n_queue ? n_queue : 1, sizeof(struct ethtool_coalesce),
							    GFP_KERNEL));
		if (!backup)
			return -ENOMEM;
		int ret = 0;
		u32 done = 0, q = 0;
		for (; q < MAX_NUM_QUEUE; q++) {
			if (!selected(q))
				continue;
			// The old settings must be saved before the set below replaces them. done moves on
			// only after a successful set, so the slot of a failing queue is never used for the
			// restore.
			ret = ops->get_per_queue_coalesce(dev, q, &backup.get()[done]);
			if (ret)
				break;
			struct ethtool_coalesce coalesce;
			if (copy_in(&coalesce, records, sizeof(coalesce))) {
				ret = -EFAULT;
				break;
			}
			ret = ops->set_per_queue_coalesce(dev, q, &coalesce);
			if (ret)
				break;
			records = at(records, sizeof(coalesce));
			done++;
		}
		if (ret) {
			/* Every queue below the failing one gets back what it had. */
			u32 i = 0;
			// Walks the mask in the same order as the loop above, so slot i belongs to queue r. If
			// queues 2, 5 and 9 are selected and 9 fails, done is 2 and queues 2 and 5 get slots 0
			// and 1. Results of the restore are ignored, and ret keeps the first error.
			for (u32 r = 0; r < q && i < done; r++)
				if (selected(r))
					ops->set_per_queue_coalesce(dev, r, &backup.get()[i++]);
		}
		return ret;
	}
	default:
		return -EOPNOTSUPP;
	}
}
