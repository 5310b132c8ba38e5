/*
 * The device control interface from a user program: devices of the test's
 * own offer a full settings table that records what it was asked, and
 * tests/user/ethtool_cmds.c runs a table of commands against them, the
 * loopback device and a device with no table, as administrator and as an
 * unprivileged user. This side checks what the driver saw.
 */
#include <varno/ktest.h>
#include <varno/phy.h>
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/ethtool.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <varno/atomic.h>
#include <varno/uaccess.h>
#include <varno/cred.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/capability.h>
#include <varno/net_namespace.h>
#include <uapi/varno/if.h>
#include <uapi/varno/sockios.h>
#include "ktest_uprog.h"

namespace {

constexpr u32 EEPROM_LEN = 10000;

/* What the recording driver was told, and what it answers with. */
struct Recorder {
	atomic_t begins, completes, eeprom_reads, nway_resets, identifying;
	u32 eeprom_chunks[8];
	u8 eeprom[EEPROM_LEN];
	u32 msglevel;
	struct ethtool_wolinfo wol;
	struct ethtool_coalesce coalesce;
	struct ethtool_ringparam ring;
	struct ethtool_pauseparam pause;
	struct ethtool_eee eee;
	u32 copybreak;
	char flashed[ETHTOOL_FLASH_MAX_FILENAME];
	enum ethtool_phys_id_state ids[16];
	atomic_t nids;
	struct ethtool_link_ksettings ks;
	struct ethtool_cmd legacy;
	atomic_t legacy_sets;
	u32 indir[128];
	u8 key[40];
	u8 hfunc;
	struct ethtool_channels channels;
	struct ethtool_coalesce queue_coalesce[4];
	atomic_t phy_calls, phy_unlocked; /* PHY driver calls, and those made without the PHY's lock */
	int private_cmd;  /* the last device-private request */
	int driver_cmd;   /* the last other request the driver's ioctl got */
	u32 private_word; /* the word its data pointer led to */
	struct ethtool_rxnfc last_rule;
};

Recorder rec;

netdev_tx_t drop_xmit(struct sk_buff *skb, struct net_device *)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

/* A device-private request: the word behind its data pointer is recorded and answered incremented. */
int t_do_ioctl(struct net_device *, struct ifreq *ifr, int cmd)
{
	u32 __user *word = static_cast<u32 __user *>(ifr->ifru_data);
	u32 v;

	if (cmd != SIOCDEVPRIVATE) {
		/* Any other request is recorded and answered in the request's integer. */
		rec.driver_cmd = cmd;
		ifr->ifru_ivalue = cmd ^ 0x5a5a;
		return 0;
	}
	if (get_user(v, word))
		return -EFAULT;
	rec.private_cmd = cmd;
	rec.private_word = v;
	return put_user(v + 1, word);
}

constinit const struct net_device_ops test_netdev_ops = {
	.ndo_start_xmit = drop_xmit,
	.ndo_do_ioctl = t_do_ioctl,
};

const char *const test_strings[] = { "first test", "second test" };
const char *const stat_strings[] = { "rx frames", "tx frames", "drops" };
const char *const flag_strings[] = { "quiet" };

void t_get_drvinfo(struct net_device *, struct ethtool_drvinfo *info)
{
	strscpy(info->driver, "ethtest", sizeof(info->driver));
	strscpy(info->version, "2.0", sizeof(info->version));
	strscpy(info->bus_info, "virtual", sizeof(info->bus_info));
}
int t_get_regs_len(struct net_device *) { return 10; }
void t_get_regs(struct net_device *, struct ethtool_regs *regs, void *p)
{
	regs->version = 7;
	for (int i = 0; i < 10; i++)
		static_cast<u8 *>(p)[i] = (u8)(0xa0 + i);
}
void t_get_wol(struct net_device *, struct ethtool_wolinfo *wol)
{
	u32 cmd = wol->cmd;
	*wol = rec.wol;
	wol->cmd = cmd;
	wol->supported = 0x20;
}
int t_set_wol(struct net_device *, struct ethtool_wolinfo *wol)
{
	if (wol->wolopts & ~0x20u)
		return -EINVAL;
	rec.wol = *wol;
	return 0;
}
u32 t_get_msglevel(struct net_device *) { return rec.msglevel; }
void t_set_msglevel(struct net_device *, u32 level) { rec.msglevel = level; }
int t_nway_reset(struct net_device *)
{
	atomic_inc(&rec.nway_resets);
	return 0;
}
u32 t_get_link(struct net_device *) { return 1; }
int t_get_eeprom_len(struct net_device *) { return EEPROM_LEN; }
int t_get_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	int n = atomic_inc_return(&rec.eeprom_reads) - 1;
	if (n < 8)
		rec.eeprom_chunks[n] = ee->len;
	ee->magic = 0x5a5a;
	memcpy(data, rec.eeprom + ee->offset, ee->len);
	return 0;
}
int t_set_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	memcpy(rec.eeprom + ee->offset, data, ee->len);
	return 0;
}
template <typename R>
void keep(R *dst, const R *src)
{
	*dst = *src;
}
int t_get_coalesce(struct net_device *, struct ethtool_coalesce *ec)
{
	u32 cmd = ec->cmd;
	*ec = rec.coalesce;
	ec->cmd = cmd;
	return 0;
}
int t_set_coalesce(struct net_device *, struct ethtool_coalesce *ec)
{
	keep(&rec.coalesce, ec);
	return 0;
}
void t_get_ringparam(struct net_device *, struct ethtool_ringparam *r)
{
	u32 cmd = r->cmd;
	*r = rec.ring;
	r->cmd = cmd;
	r->rx_max_pending = r->tx_max_pending = 512;
}
int t_set_ringparam(struct net_device *, struct ethtool_ringparam *r)
{
	keep(&rec.ring, r);
	return 0;
}
void t_get_pauseparam(struct net_device *, struct ethtool_pauseparam *p)
{
	u32 cmd = p->cmd;
	*p = rec.pause;
	p->cmd = cmd;
}
int t_set_pauseparam(struct net_device *, struct ethtool_pauseparam *p)
{
	keep(&rec.pause, p);
	return 0;
}
void t_self_test(struct net_device *, struct ethtool_test *test, u64 *data)
{
	data[0] = 0;
	data[1] = 1;
	test->flags |= 2; /* one of them failed */
}
void t_get_strings(struct net_device *, u32 set, u8 *data)
{
	auto put = [data](const char *const *names, size_t n) {
		for (size_t i = 0; i < n; i++)
			strscpy(reinterpret_cast<char *>(data + i * ETH_GSTRING_LEN), names[i], ETH_GSTRING_LEN);
	};
	if (set == ETH_SS_TEST)
		put(test_strings, ARRAY_SIZE(test_strings));
	else if (set == ETH_SS_STATS)
		put(stat_strings, ARRAY_SIZE(stat_strings));
	else if (set == ETH_SS_PRIV_FLAGS)
		put(flag_strings, ARRAY_SIZE(flag_strings));
}
int t_set_phys_id(struct net_device *, enum ethtool_phys_id_state state)
{
	int n = atomic_inc_return(&rec.nids) - 1;
	if (n < 16)
		rec.ids[n] = state;
	atomic_set(&rec.identifying, state != ETHTOOL_ID_INACTIVE);
	return 0;
}
/* The second device wants to be told: on and off twice a second. */
int t_set_phys_id_told(struct net_device *dev, enum ethtool_phys_id_state state)
{
	t_set_phys_id(dev, state);
	return state == ETHTOOL_ID_ACTIVE ? 2 : 0;
}
void t_get_stats(struct net_device *, struct ethtool_stats *, u64 *data)
{
	data[0] = 10;
	data[1] = 20;
	data[2] = 30;
}
int t_begin(struct net_device *)
{
	atomic_inc(&rec.begins);
	return 0;
}
int t_begin_busy(struct net_device *)
{
	atomic_inc(&rec.begins);
	return -EBUSY;
}
void t_complete(struct net_device *) { atomic_inc(&rec.completes); }
/* While an identify runs, the private flags say so: the program waits on them. */
u32 t_get_priv_flags(struct net_device *) { return (u32)atomic_read(&rec.identifying); }
int t_set_priv_flags(struct net_device *, u32 flags) { return flags > 1 ? -EINVAL : 0; }
int t_get_sset_count(struct net_device *, int set)
{
	switch (set) {
	case ETH_SS_TEST: return ARRAY_SIZE(test_strings);
	case ETH_SS_STATS: return ARRAY_SIZE(stat_strings);
	case ETH_SS_PRIV_FLAGS: return ARRAY_SIZE(flag_strings);
	default: return -EOPNOTSUPP;
	}
}
int t_flash_device(struct net_device *, struct ethtool_flash *f)
{
	memcpy(rec.flashed, f->data, sizeof(rec.flashed));
	return 0;
}
int t_reset(struct net_device *, u32 *flags)
{
	*flags &= ~0x1u; /* the one component it has */
	return 0;
}
int t_get_dump_flag(struct net_device *, struct ethtool_dump *d)
{
	d->version = 1;
	d->flag = 3;
	d->len = 100;
	return 0;
}
int t_get_dump_data(struct net_device *, struct ethtool_dump *d, void *data)
{
	for (int i = 0; i < 100; i++)
		static_cast<u8 *>(data)[i] = (u8)i;
	d->len = 100;
	return 0;
}
int t_set_dump(struct net_device *, struct ethtool_dump *d) { return d->flag > 3 ? -EINVAL : 0; }
int t_get_module_info(struct net_device *, struct ethtool_modinfo *m)
{
	m->type = 1;
	m->eeprom_len = 256;
	return 0;
}
int t_get_module_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	for (u32 i = 0; i < ee->len; i++)
		data[i] = (u8)(0xff - ee->offset - i);
	return 0;
}
int t_get_eee(struct net_device *, struct ethtool_eee *e)
{
	u32 cmd = e->cmd;
	*e = rec.eee;
	e->cmd = cmd;
	e->supported = 0x8;
	return 0;
}
int t_set_eee(struct net_device *, struct ethtool_eee *e)
{
	keep(&rec.eee, e);
	return 0;
}
int t_get_tunable(struct net_device *, const struct ethtool_tunable *, void *data)
{
	*static_cast<u32 *>(data) = rec.copybreak;
	return 0;
}
int t_set_tunable(struct net_device *, const struct ethtool_tunable *, const void *data)
{
	rec.copybreak = *static_cast<const u32 *>(data);
	return 0;
}

int t_get_link_ksettings(struct net_device *, struct ethtool_link_ksettings *ks)
{
	*ks = rec.ks;
	return 0;
}
int t_set_link_ksettings(struct net_device *, const struct ethtool_link_ksettings *ks)
{
	rec.ks = *ks;
	return 0;
}
int t_get_settings(struct net_device *, struct ethtool_cmd *cmd)
{
	cmd->speed = 1000;
	cmd->duplex = 1;
	return 0;
}
int t_set_settings(struct net_device *, struct ethtool_cmd *cmd)
{
	rec.legacy = *cmd;
	atomic_inc(&rec.legacy_sets);
	return 0;
}
int t_get_rxnfc(struct net_device *, struct ethtool_rxnfc *info, u32 *rule_locs)
{
	switch (info->cmd) {
	case ETHTOOL_GRXRINGS:
		info->data = 4;
		return 0;
	case ETHTOOL_GRXCLSRLCNT:
		info->rule_cnt = 3;
		return 0;
	case ETHTOOL_GRXCLSRLALL:
		for (u32 i = 0; i < info->rule_cnt && i < 3; i++)
			rule_locs[i] = 10 + i;
		info->rule_cnt = info->rule_cnt < 3 ? info->rule_cnt : 3;
		return 0;
	case ETHTOOL_GRXFH:
		info->data = 0xf0 | info->flow_type;
		return 0;
	default:
		return -EOPNOTSUPP;
	}
}
int t_set_rxnfc(struct net_device *, struct ethtool_rxnfc *info)
{
	rec.last_rule = *info;
	if (info->cmd == ETHTOOL_SRXCLSRLINS)
		info->fs.location = 42;
	return 0;
}
u32 t_get_rxfh_indir_size(struct net_device *) { return ARRAY_SIZE(rec.indir); }
u32 t_get_rxfh_key_size(struct net_device *) { return sizeof(rec.key); }
int t_get_rxfh(struct net_device *, u32 *indir, u8 *key, u8 *hfunc)
{
	if (indir)
		memcpy(indir, rec.indir, sizeof(rec.indir));
	if (key)
		memcpy(key, rec.key, sizeof(rec.key));
	if (hfunc)
		*hfunc = rec.hfunc;
	return 0;
}
int t_set_rxfh(struct net_device *, const u32 *indir, const u8 *key, const u8 hfunc)
{
	if (indir)
		memcpy(rec.indir, indir, sizeof(rec.indir));
	if (key)
		memcpy(rec.key, key, sizeof(rec.key));
	if (hfunc)
		rec.hfunc = hfunc;
	return 0;
}
void t_get_channels(struct net_device *, struct ethtool_channels *ch)
{
	u32 cmd = ch->cmd;
	*ch = rec.channels;
	ch->cmd = cmd;
	ch->max_combined = 8;
	ch->max_other = 1;
}
int t_set_channels(struct net_device *, struct ethtool_channels *ch)
{
	rec.channels = *ch;
	return 0;
}
int t_get_queue_coalesce(struct net_device *, u32 queue, struct ethtool_coalesce *ec)
{
	if (queue >= ARRAY_SIZE(rec.queue_coalesce))
		return -EINVAL;
	u32 cmd = ec->cmd;
	*ec = rec.queue_coalesce[queue];
	ec->cmd = cmd;
	return 0;
}
/* Queue 2 refuses a value above 1000. */
int t_set_queue_coalesce(struct net_device *, u32 queue, struct ethtool_coalesce *ec)
{
	if (queue >= ARRAY_SIZE(rec.queue_coalesce) || (queue == 2 && ec->rx_coalesce_usecs > 1000))
		return -EINVAL;
	rec.queue_coalesce[queue] = *ec;
	return 0;
}

constinit const struct ethtool_ops full_ops = {
	.get_drvinfo = t_get_drvinfo,
	.get_regs_len = t_get_regs_len,
	.get_regs = t_get_regs,
	.get_wol = t_get_wol,
	.set_wol = t_set_wol,
	.get_msglevel = t_get_msglevel,
	.set_msglevel = t_set_msglevel,
	.nway_reset = t_nway_reset,
	.get_link = t_get_link,
	.get_eeprom_len = t_get_eeprom_len,
	.get_eeprom = t_get_eeprom,
	.set_eeprom = t_set_eeprom,
	.get_coalesce = t_get_coalesce,
	.set_coalesce = t_set_coalesce,
	.get_ringparam = t_get_ringparam,
	.set_ringparam = t_set_ringparam,
	.get_pauseparam = t_get_pauseparam,
	.set_pauseparam = t_set_pauseparam,
	.self_test = t_self_test,
	.get_strings = t_get_strings,
	.set_phys_id = t_set_phys_id,
	.get_ethtool_stats = t_get_stats,
	.begin = t_begin,
	.complete = t_complete,
	.get_priv_flags = t_get_priv_flags,
	.set_priv_flags = t_set_priv_flags,
	.get_sset_count = t_get_sset_count,
	.get_rxnfc = t_get_rxnfc,
	.set_rxnfc = t_set_rxnfc,
	.flash_device = t_flash_device,
	.reset = t_reset,
	.get_rxfh_key_size = t_get_rxfh_key_size,
	.get_rxfh_indir_size = t_get_rxfh_indir_size,
	.get_rxfh = t_get_rxfh,
	.set_rxfh = t_set_rxfh,
	.get_channels = t_get_channels,
	.set_channels = t_set_channels,
	.get_dump_flag = t_get_dump_flag,
	.get_dump_data = t_get_dump_data,
	.set_dump = t_set_dump,
	.get_module_info = t_get_module_info,
	.get_module_eeprom = t_get_module_eeprom,
	.get_eee = t_get_eee,
	.set_eee = t_set_eee,
	.get_tunable = t_get_tunable,
	.set_tunable = t_set_tunable,
	.get_per_queue_coalesce = t_get_queue_coalesce,
	.set_per_queue_coalesce = t_set_queue_coalesce,
	.get_link_ksettings = t_get_link_ksettings,
	.set_link_ksettings = t_set_link_ksettings,
};

/* A driver whose begin refuses every command, and one that is told how to blink. */
constinit const struct ethtool_ops busy_ops = {
	.get_drvinfo = t_get_drvinfo,
	.begin = t_begin_busy,
	.complete = t_complete,
};

/* A legacy link-settings driver that is told how to blink. */
constinit const struct ethtool_ops told_ops = {
	.get_settings = t_get_settings,
	.set_settings = t_set_settings,
	.get_link = t_get_link,
	.set_phys_id = t_set_phys_id_told,
};

/* A PHY with two counters, time stamping and an 8-byte module; etht2 carries it. */
struct phy_device test_phy;

void phy_call(struct phy_device *phy)
{
	atomic_inc(&rec.phy_calls);
	if (!mutex_is_locked(&phy->lock))
		atomic_inc(&rec.phy_unlocked);
}
int p_get_sset_count(struct phy_device *phy)
{
	phy_call(phy);
	return 2;
}
void p_get_strings(struct phy_device *phy, u8 *data)
{
	phy_call(phy);
	strscpy(reinterpret_cast<char *>(data), "phy_receive_errors", ETH_GSTRING_LEN);
	strscpy(reinterpret_cast<char *>(data + ETH_GSTRING_LEN), "phy_idle_errors", ETH_GSTRING_LEN);
}
void p_get_stats(struct phy_device *phy, struct ethtool_stats *, u64 *data)
{
	phy_call(phy);
	data[0] = 0x1111;
	data[1] = 0x100000002ULL;
}
int p_ts_info(struct phy_device *phy, struct ethtool_ts_info *ti)
{
	phy_call(phy);
	ti->so_timestamping = SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
	ti->phc_index = 3;
	return 0;
}
int p_module_info(struct phy_device *phy, struct ethtool_modinfo *m)
{
	phy_call(phy);
	m->type = 2;
	m->eeprom_len = 8;
	return 0;
}
int p_module_eeprom(struct phy_device *phy, struct ethtool_eeprom *ee, u8 *data)
{
	phy_call(phy);
	for (u32 i = 0; i < ee->len; i++)
		data[i] = (u8)(0xa0 + ee->offset + i);
	return 0;
}
constinit const struct phy_driver test_phy_driver = {
	.name = "ktest-phy",
	.ts_info = p_ts_info,
	.module_info = p_module_info,
	.module_eeprom = p_module_eeprom,
	.get_sset_count = p_get_sset_count,
	.get_strings = p_get_strings,
	.get_stats = p_get_stats,
};

void setup_with(struct net_device *dev, const struct ethtool_ops *ops)
{
	ether_setup(dev);
	dev->netdev_ops = &test_netdev_ops;
	dev->ethtool_ops = ops;
}
void setup_full(struct net_device *dev)
{
	setup_with(dev, &full_ops);
	dev->hw_features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_GRO | NETIF_F_RXCSUM | NETIF_F_NTUPLE;
	dev->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GRO | NETIF_F_LLTX;
	dev->wanted_features = dev->features;
}
void setup_busy(struct net_device *dev) { setup_with(dev, &busy_ops); }
void setup_told(struct net_device *dev)
{
	setup_with(dev, &told_ops);
	mutex_init(&test_phy.lock);
	test_phy.drv = &test_phy_driver;
	test_phy.attached_dev = dev;
	dev->phydev = &test_phy;
}
void setup_plain(struct net_device *dev) { setup_with(dev, nullptr); }

class [[nodiscard]] TestDevs {
public:
	TestDevs()
	{
		void (*setups[4])(struct net_device *) = { setup_full, setup_busy, setup_told, setup_plain };
		const char *names[4] = { "etht0", "etht1", "etht2", "etht3" };
		for (int i = 0; i < 4; i++) {
			dev[i] = alloc_netdev(0, names[i], NET_NAME_USER, setups[i]);
			if (!dev[i])
				return;
			dev[i]->dev_addr[0] = 0x02;
			dev[i]->dev_addr[5] = (u8)(0x41 + i);
			memcpy(dev[i]->perm_addr, dev[i]->dev_addr, ETH_ALEN);
			if (register_netdev(dev[i])) {
				free_netdev(dev[i]);
				dev[i] = nullptr;
				return;
			}
		}
		RtnlGuard rtnl;
		dev_open(dev[0]);
	}
	~TestDevs()
	{
		for (auto *d : dev) {
			if (d) {
				unregister_netdev(d);
				free_netdev(d);
			}
		}
	}
	TestDevs(const TestDevs &) = delete;
	TestDevs &operator=(const TestDevs &) = delete;
	bool ok() const { return dev[0] && dev[1] && dev[2] && dev[3]; }
	struct net_device *dev[4] = {};
};

void commands_from_a_program(struct ktest *t)
{
	memset(&rec, 0, sizeof(rec));
	for (u32 i = 0; i < EEPROM_LEN; i++)
		rec.eeprom[i] = (u8)(i * 7);
	/* 100 Gb/s, advertising 25000baseCR (bit 31) and 25000baseKR (bit 32). */
	rec.ks.base.speed = 100000;
	rec.ks.base.duplex = 1;
	rec.ks.link_modes.supported[0] = 0x1ffffffffffffUL;
	rec.ks.link_modes.advertising[0] = (1UL << 31) | (1UL << 32) | 1;
	rec.channels.combined_count = 4;
	for (int q = 0; q < 4; q++)
		rec.queue_coalesce[q].rx_coalesce_usecs = 10 * (u32)(q + 1);
	TestDevs devs;
	KTEST_ASSERT(t, devs.ok());

	static const char *const lines[] = {
		"ethtool_cmds: permissions", "ethtool_cmds: driver records", "ethtool_cmds: eeprom",
		"ethtool_cmds: strings and counts", "ethtool_cmds: dumps and tunables", "ethtool_cmds: identify",
		"ethtool_cmds: other devices", "ethtool_cmds: phy", "ethtool_cmds: link settings", "ethtool_cmds: features",
		"ethtool_cmds: receive hashing and channels", "ethtool_cmds: per-queue coalescing",
		"ethtool_cmds: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "ethtool_cmds", nullptr, lines });
	/* Every PHY driver call was made under the PHY's lock. */
	KTEST_EXPECT(t, atomic_read(&rec.phy_calls) >= 6);
	KTEST_EXPECT_EQ(t, atomic_read(&rec.phy_unlocked), 0);

	/* The bitmap settings reached the driver; the legacy ones only the legacy driver. */
	KTEST_EXPECT_EQ(t, rec.ks.base.speed, 2500u);
	KTEST_EXPECT_EQ(t, rec.ks.link_modes.advertising[0], (1UL << 47) | (1UL << 3));
	KTEST_EXPECT_EQ(t, atomic_read(&rec.legacy_sets), 1);
	KTEST_EXPECT_EQ(t, rec.legacy.maxtxpkt, 1u);
	/* A rule's location chosen by the driver; the table the user set, then the default. */
	KTEST_EXPECT_EQ(t, rec.last_rule.cmd, (u32)ETHTOOL_SRXCLSRLINS);
	KTEST_EXPECT_EQ(t, rec.indir[5], 1u);
	KTEST_EXPECT(t, !(devs.dev[0]->priv_flags & IFF_RXFH_CONFIGURED));
	KTEST_EXPECT_EQ(t, rec.channels.combined_count, 2u);
	KTEST_EXPECT_EQ(t, rec.key[0], 0x11);
	KTEST_EXPECT_EQ(t, rec.key[39], 0x11);
	/* The failed per-queue write left queues 0 to 2 as they were; a good one changed 0 and 3. */
	KTEST_EXPECT_EQ(t, rec.queue_coalesce[0].rx_coalesce_usecs, 7u);
	KTEST_EXPECT_EQ(t, rec.queue_coalesce[1].rx_coalesce_usecs, 20u);
	KTEST_EXPECT_EQ(t, rec.queue_coalesce[2].rx_coalesce_usecs, 30u);
	KTEST_EXPECT_EQ(t, rec.queue_coalesce[3].rx_coalesce_usecs, 8u);
	/* Features: GRO off and NTUPLE on by request; LLTX never changes. */
	KTEST_EXPECT(t, !(devs.dev[0]->features & NETIF_F_GRO));
	KTEST_EXPECT(t, devs.dev[0]->features & NETIF_F_NTUPLE);
	KTEST_EXPECT(t, devs.dev[0]->features & NETIF_F_LLTX);

	/* After a one-byte read, a 10000-byte read came in three pieces; the write reached the EEPROM. */
	KTEST_EXPECT_EQ(t, rec.eeprom_chunks[0], 1u);
	KTEST_EXPECT_EQ(t, rec.eeprom_chunks[1], 4096u);
	KTEST_EXPECT_EQ(t, rec.eeprom_chunks[2], 4096u);
	KTEST_EXPECT_EQ(t, rec.eeprom_chunks[3], 1808u);
	KTEST_EXPECT_EQ(t, rec.eeprom[5000], 0x33);
	KTEST_EXPECT_EQ(t, rec.eeprom[9999], 0x33);
	KTEST_EXPECT_EQ(t, rec.eeprom[4999], (u8)(4999 * 7));
	KTEST_EXPECT_EQ(t, atomic_read(&rec.nway_resets), 1);
	/* The flashed file name came through terminated. */
	KTEST_EXPECT_EQ(t, strnlen(rec.flashed, sizeof(rec.flashed)), sizeof(rec.flashed) - 1);
	/* A refused begin is never followed by complete; every begun command completed. */
	KTEST_EXPECT(t, atomic_read(&rec.begins) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&rec.completes), atomic_read(&rec.begins) - 2);
	/* Identify on etht0 (the driver blinks), then on etht2: on and off twice a second. */
	static const enum ethtool_phys_id_state told[] = {
		ETHTOOL_ID_ACTIVE, ETHTOOL_ID_ON, ETHTOOL_ID_OFF, ETHTOOL_ID_ON, ETHTOOL_ID_OFF, ETHTOOL_ID_INACTIVE,
	};
	KTEST_ASSERT(t, atomic_read(&rec.nids) == 2 + (int)ARRAY_SIZE(told));
	KTEST_EXPECT_EQ(t, rec.ids[0], ETHTOOL_ID_ACTIVE);
	KTEST_EXPECT_EQ(t, rec.ids[1], ETHTOOL_ID_INACTIVE);
	for (size_t i = 0; i < ARRAY_SIZE(told); i++)
		KTEST_CASE_EQ(t, "identify step", rec.ids[2 + i], told[i]);
}

/* The default hashing key: drawn once, the same for every caller. */
void default_rss_key(struct ktest *t)
{
	u8 a[52], b[52], c[4];

	netdev_rss_key_fill(a, sizeof(a));
	netdev_rss_key_fill(b, sizeof(b));
	netdev_rss_key_fill(c, sizeof(c));
	KTEST_EXPECT_EQ(t, memcmp(a, b, sizeof(a)), 0);
	KTEST_EXPECT_EQ(t, memcmp(a, c, sizeof(c)), 0);
	bool all_zero = true;
	for (u8 x : a)
		all_zero &= x == 0;
	KTEST_EXPECT(t, !all_zero);
}

/* The 49-bit masks and the legacy 32-bit ones. */
void link_mode_conversions(struct ktest *t)
{
	unsigned long mask[1] = { ~0UL };
	u32 legacy = 0;

	ethtool_convert_legacy_u32_to_link_mode(mask, 0x80000001u);
	KTEST_EXPECT_EQ(t, mask[0], 0x80000001UL);
	KTEST_EXPECT(t, ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
	KTEST_EXPECT_EQ(t, legacy, 0x80000001u);
	mask[0] = 1UL << 48 | 2;
	KTEST_EXPECT(t, !ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
	KTEST_EXPECT_EQ(t, legacy, 2u);
}

/*
 * The 32-bit program (tests/user/sock_ioctl_compat_m32.c): interface, list,
 * map and route requests in a namespace of its own, then classification
 * records through the recording device, whose inserted rule must carry the
 * 64-bit cookie and location the 32-bit layout placed 4 bytes earlier, and
 * a device-private request whose data pointer the driver must follow.
 */
void ioctls_from_a_32_bit_program(struct ktest *t)
{
	static const char *const lines[] = { "sock_ioctl_compat: passed", nullptr };
	static const char *const on_device[] = { "etht0", nullptr };

	ktest_uprog::check_run(t, { "sock_ioctl_compat_m32", nullptr, lines });
	memset(&rec, 0, sizeof(rec));
	TestDevs devs;
	KTEST_ASSERT(t, devs.ok());
	ktest_uprog::check_run(t, { "sock_ioctl_compat_m32", on_device, lines });
	KTEST_EXPECT_EQ(t, rec.last_rule.cmd, (u32)ETHTOOL_SRXCLSRLINS);
	KTEST_EXPECT_EQ(t, rec.last_rule.fs.ring_cookie, 0x1122334455667788ULL);
	KTEST_EXPECT_EQ(t, rec.last_rule.fs.location, 0xfffffffeu);
	/* The device-private request reached the driver with the program's 32-bit pointer, widened. */
	KTEST_EXPECT_EQ(t, rec.private_cmd, SIOCDEVPRIVATE);
	KTEST_EXPECT_EQ(t, rec.private_word, 0x5eed1234u);
}

/* An interface request through the device ioctl entry, from kernel memory. */
int dev_ioctl_kernel(unsigned int cmd, struct ifreq *ifr)
{
	mm_segment_t oldfs = get_fs();

	set_fs(KERNEL_DS);
	int err = dev_ioctl(&init_net, cmd, ifr);
	set_fs(oldfs);
	return err;
}

/*
 * The PHY, wide-area, bonding and bridge requests and the private range
 * reach the driver's ioctl operation; those that read come back to the
 * caller. The changes need the administration right, the queries and the
 * private range (whose driver checks each request) do not.
 */
void driver_ioctls(struct ktest *t)
{
	TestDevs devs;
	KTEST_ASSERT(t, devs.ok());
	static const struct {
		unsigned int cmd;
		bool copies_back, open;
	} cases[] = {
		{ SIOCGMIIPHY, true, false },	     { SIOCGMIIREG, true, false },
		{ SIOCSMIIREG, false, false },	     { SIOCWANDEV, true, true },
		{ SIOCBONDENSLAVE, false, false },   { SIOCBONDRELEASE, false, false },
		{ SIOCBONDSETHWADDR, false, false }, { SIOCBONDSLAVEINFOQUERY, false, true },
		{ SIOCBONDINFOQUERY, false, true },  { SIOCBONDCHANGEACTIVE, false, false },
		{ SIOCBRADDIF, false, false },	     { SIOCBRDELIF, false, false },
		{ SIOCDEVPRIVATE + 1, true, true },  { SIOCDEVPRIVATE + 15, true, true },
	};
	struct cred *c = prepare_creds();
	KTEST_ASSERT(t, c != nullptr);
	cap_lower(&c->cap_effective, CAP_NET_ADMIN);
	for (const auto &x : cases) {
		for (int unprivileged = 0; unprivileged < 2; unprivileged++) {
			struct ifreq ifr = {};
			strscpy(ifr.ifr_name, "etht0", sizeof(ifr.ifr_name));
			rec.driver_cmd = 0;
			const struct cred *old = unprivileged ? override_creds(c) : nullptr;
			int err = dev_ioctl_kernel(x.cmd, &ifr);
			if (old)
				revert_creds(old);
			bool reaches = !unprivileged || x.open;
			KTEST_CASE_EQ(t, unprivileged ? "result without the right" : "result", err, reaches ? 0 : -EPERM);
			KTEST_CASE_EQ(t, "driver called", rec.driver_cmd, reaches ? (int)x.cmd : 0);
			KTEST_CASE_EQ(t, "answer copied back", ifr.ifru_ivalue,
				      reaches && x.copies_back ? (int)(x.cmd ^ 0x5a5a) : 0);
		}
	}
	put_cred(c);
	/* A device without the operation. */
	struct ifreq ifr = {};
	strscpy(ifr.ifr_name, "lo", sizeof(ifr.ifr_name));
	KTEST_EXPECT_EQ(t, dev_ioctl_kernel(SIOCGMIIPHY, &ifr), -EOPNOTSUPP);
}

/*
 * A rename through the device ioctl succeeds with 0 and hands back the name
 * the device now has: a template's chosen unit filled in, a fixed name as
 * given. The device is found under its new name afterwards.
 */
void rename_by_ioctl(struct ktest *t)
{
	TestDevs devs;
	KTEST_ASSERT(t, devs.ok());
	static const struct {
		const char *from, *to, *name;
	} cases[] = {
		{ "etht3", "etht%d", "etht4" }, /* etht0 to etht3 are taken, itself among them */
		{ "etht4", "ethtr%d", "ethtr0" },
		{ "ethtr0", "etht%d", "etht3" },
		{ "etht3", "ethtq", "ethtq" },
		{ "ethtq", "etht3", "etht3" },
	};
	for (const auto &c : cases) {
		struct ifreq ifr = {};
		strscpy(ifr.ifr_name, c.from, sizeof(ifr.ifr_name));
		strscpy(ifr.ifru_newname, c.to, sizeof(ifr.ifru_newname));
		KTEST_CASE_EQ(t, c.to, dev_ioctl_kernel(SIOCSIFNAME, &ifr), 0);
		KTEST_CASE_EQ(t, c.to, strcmp(ifr.ifru_newname, c.name), 0);
		KTEST_CASE_EQ(t, c.to, strcmp(devs.dev[3]->name, c.name), 0);
	}
	/* A device that is up is refused, and nothing comes back. */
	struct ifreq ifr = {};
	strscpy(ifr.ifr_name, "etht0", sizeof(ifr.ifr_name));
	strscpy(ifr.ifru_newname, "ethtr%d", sizeof(ifr.ifru_newname));
	KTEST_EXPECT_EQ(t, dev_ioctl_kernel(SIOCSIFNAME, &ifr), -EBUSY);
	KTEST_EXPECT_EQ(t, strcmp(ifr.ifru_newname, "ethtr%d"), 0);
}

/*
 * Identifies against a device of their own: what the driver was told, in
 * order, and how many references the device had at the command's last two
 * driver calls (identify's end and complete), which is what keeps the
 * record from being freed by an unregistration that overtook the command.
 */
struct IdentifyProbe {
	int told; /* set_phys_id's answer to ACTIVE: 0 blinks by itself, n wants 2n steps a second */
	enum ethtool_phys_id_state states[32];
	int nstates;
	int refs_at_end, refs_at_complete, rc;
	struct completion blinking, done, gone;
} probe;

int probe_set_phys_id(struct net_device *dev, enum ethtool_phys_id_state state)
{
	if (probe.nstates < (int)ARRAY_SIZE(probe.states))
		probe.states[probe.nstates++] = state;
	if (state == ETHTOOL_ID_ACTIVE) {
		complete(&probe.blinking);
		return probe.told;
	}
	if (state == ETHTOOL_ID_INACTIVE)
		probe.refs_at_end = netdev_refcnt_read(dev);
	return 0;
}
void probe_complete(struct net_device *dev) { probe.refs_at_complete = netdev_refcnt_read(dev); }
constinit const struct ethtool_ops probe_ops = {
	.set_phys_id = probe_set_phys_id,
	.complete = probe_complete,
};
void setup_probe(struct net_device *dev) { setup_with(dev, &probe_ops); }
/* The unregistration's end: the device is told it is gone, then freed. */
void probe_destructor(struct net_device *dev)
{
	complete(&probe.gone);
	free_netdev(dev);
}

/* A registered probe device "etht9" whose identify answers told; nullptr on failure. */
struct net_device *probe_dev(int told)
{
	probe = {};
	probe.told = told;
	probe.refs_at_end = probe.refs_at_complete = -1;
	init_completion(&probe.blinking);
	init_completion(&probe.done);
	init_completion(&probe.gone);
	struct net_device *dev = alloc_netdev(0, "etht9", NET_NAME_USER, setup_probe);
	if (dev && register_netdev(dev)) {
		free_netdev(dev);
		dev = nullptr;
	}
	return dev;
}

int identify_for(u32 seconds)
{
	struct ethtool_value v = { ETHTOOL_PHYS_ID, seconds };
	struct ifreq ifr = {};

	strscpy(ifr.ifr_name, "etht9", sizeof(ifr.ifr_name));
	ifr.ifru_data = (void __user *)&v;
	return dev_ioctl_kernel(SIOCETHTOOL, &ifr);
}

int identify_thread(void *seconds)
{
	probe.rc = identify_for((u32)(unsigned long)seconds);
	complete(&probe.done);
	return 0;
}

/* A driver told on and off twice a second is told so in every second asked for, not only the first. */
void told_identify_blinks_every_second(struct ktest *t)
{
	struct net_device *dev = probe_dev(2);
	KTEST_ASSERT(t, dev);
	unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, identify_for(2), 0);
	unsigned long took = jiffies - start;
	static const enum ethtool_phys_id_state want[] = {
		ETHTOOL_ID_ACTIVE, ETHTOOL_ID_ON, ETHTOOL_ID_OFF, ETHTOOL_ID_ON,  ETHTOOL_ID_OFF,
		ETHTOOL_ID_ON,	   ETHTOOL_ID_OFF, ETHTOOL_ID_ON, ETHTOOL_ID_OFF, ETHTOOL_ID_INACTIVE,
	};
	KTEST_EXPECT_EQ(t, probe.nstates, (int)ARRAY_SIZE(want));
	for (int i = 0; i < probe.nstates && i < (int)ARRAY_SIZE(want); i++)
		KTEST_CASE_EQ(t, "identify step", probe.states[i], want[i]);
	/* Eight steps of a quarter second each. */
	KTEST_EXPECT(t, took >= msecs_to_jiffies(1800));
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * An identify that a device's unregistration overtakes: the driver blinks by
 * itself for a second, and meanwhile the device is unregistered. The last
 * driver calls of the command must still find a reference on the device.
 */
void identify_holds_the_device_through_unregistration(struct ktest *t)
{
	struct net_device *dev = probe_dev(0);
	KTEST_ASSERT(t, dev);
	/* No destructor: the record stays until this test frees it, whatever the command does. */
	KTEST_ASSERT(t, dev->destructor == nullptr);
	struct task_struct *k = kthread_run(identify_thread, (void *)1UL, "ethtool_identify");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&probe.blinking);

	/* Returns once the identify let go of the device. */
	unregister_netdev(dev);
	wait_for_completion(&probe.done);
	KTEST_EXPECT_EQ(t, probe.rc, 0);
	KTEST_EXPECT(t, probe.refs_at_end > 0);
	KTEST_EXPECT(t, probe.refs_at_complete > 0);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), 0);
	KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
	free_netdev(dev);
}

/*
 * The device of a told identify is unregistered and its second half left
 * pending with the lock let go, as a dump's start does in the middle of a
 * batch of requests. The identify, which holds the device, takes the lock
 * for its next step: releasing it must not make it wait for its own
 * reference. The command ends, and the unregistration completes after it.
 */
void identify_leaves_pending_unregistrations_to_its_caller(struct ktest *t)
{
	struct net_device *dev = probe_dev(2);
	KTEST_ASSERT(t, dev);
	dev->destructor = probe_destructor;
	struct task_struct *k = kthread_run(identify_thread, (void *)1UL, "ethtool_identify");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&probe.blinking);

	rtnl_lock();
	unregister_netdevice(dev);
	__rtnl_unlock();
	KTEST_ASSERT(t, wait_for_completion_timeout(&probe.done, msecs_to_jiffies(5000)) != 0);
	KTEST_EXPECT_EQ(t, probe.rc, 0);
	KTEST_EXPECT(t, probe.refs_at_complete > 0);
	KTEST_EXPECT(t, wait_for_completion_timeout(&probe.gone, msecs_to_jiffies(5000)) != 0);
}

} // namespace

KTEST_SUITE(ethtool, KTEST_CASE(commands_from_a_program), KTEST_CASE(ioctls_from_a_32_bit_program), KTEST_CASE(default_rss_key),
	    KTEST_CASE(link_mode_conversions), KTEST_CASE(driver_ioctls), KTEST_CASE(rename_by_ioctl),
	    KTEST_CASE(told_identify_blinks_every_second),
	    KTEST_CASE(identify_holds_the_device_through_unregistration),
	    KTEST_CASE(identify_leaves_pending_unregistrations_to_its_caller));
