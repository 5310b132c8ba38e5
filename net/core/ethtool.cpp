/*
 * The device control interface: one socket ioctl (SIOCETHTOOL) whose
 * buffer starts with a command number. The dispatcher checks the caller's
 * right to the command, brackets it with the driver's begin and complete
 * hooks, and the handlers move the command's record between user memory
 * and the driver's operations table.
 *
 * Every command runs with the rtnl lock held by the caller; only identify
 * lets go of it while the light blinks.
 */
#include <varno/ethtool.h>
#include <varno/netdevice.h>
#include <varno/phy.h>
#include <varno/rtnetlink.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/net_namespace.h>
#include <varno/uaccess.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/device.h>
#include <varno/sched.h>
#include <varno/timer.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/if.h>
#include <uapi/varno/socket.h>
#include "ethtool_internal.h"

extern "C" {
// Runs one device command per call: dev_ethtool finds the device, checks the right to the command
// and calls run_command, which picks a handler by number. Simple records go through the
// struct_get, struct_set, struct_update and value_get helpers; replies of variable length are a
// header followed by data at the header's size. The handlers test for the driver operations they
// need and answer -EOPNOTSUPP when one is missing, so an empty table like this one is valid. Calls
// into the attached PHY's driver are made under the PHY's lock. The rtnl lock guards the rest,
// including the flag that admits one identify at a time.
constinit const struct ethtool_ops default_ethtool_ops = {};
}

namespace {

using namespace ethtool;

// The size of the kernel buffer an EEPROM transfer is staged in. A request for 10000 bytes moves
// as chunks of 4096, 4096 and 1808, so the caller's length does not decide how much is allocated.
constexpr size_t EEPROM_CHUNK = 4096;


/* Feature names by feature bit, for the features string set. */
constexpr const char *feature_names[NETDEV_FEATURE_COUNT] = {
	"tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
	"tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter",
	"vlan-challenged", "tx-generic-segmentation", "tx-lockless", "netns-local", "rx-gro", "rx-lro",
	"tx-tcp-segmentation", "tx-udp-fragmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation",
	"tx-tcp-mangleid-segmentation", "tx-tcp6-segmentation", "tx-fcoe-segmentation", "tx-gre-segmentation",
	"tx-gre-csum-segmentation", "tx-ipxip4-segmentation", "tx-ipxip6-segmentation",
	"tx-udp_tnl-segmentation", "tx-udp_tnl-csum-segmentation", "tx-gso-partial", "", "tx-sctp-segmentation",
	"tx-checksum-fcoe-crc", "tx-checksum-sctp", "fcoe-mtu", "rx-ntuple-filter", "rx-hashing", "rx-checksum",
	"tx-nocache-copy", "loopback", "rx-fcs", "rx-all", "tx-vlan-stag-hw-insert", "rx-vlan-stag-hw-parse",
	"rx-vlan-stag-filter", "l2-fwd-offload", "busy-poll", "hw-tc-offload",
};

// The length of this array is also the count reported for its string set, so adding a name here
// updates both the count and the strings.
constexpr const char *rss_hash_func_names[] = { "toeplitz", "xor" };
// Indexed by tunable id. The fixed length means that an id added without a name leaves a null
// entry, which fill_names would hand to strscpy.
constexpr const char *tunable_names[__ETHTOOL_TUNABLE_COUNT] = { "Unspec", "rx-copybreak", "tx-copybreak" };

/* Commands anyone may run; every other number needs CAP_NET_ADMIN over the device's namespace. */
constexpr bool unprivileged(u32 cmd)
{
	// A list of what is allowed: a new command needs the privilege until it is added here. For a
	// per-queue request dev_ethtool passes the inner command, so a per-queue read of the
	// coalescing settings is judged as ETHTOOL_GCOALESCE.
	switch (cmd) {
	case ETHTOOL_GSET: case ETHTOOL_GDRVINFO: case ETHTOOL_GMSGLVL: case ETHTOOL_GLINK:
	case ETHTOOL_GCOALESCE: case ETHTOOL_GRINGPARAM: case ETHTOOL_GPAUSEPARAM: case ETHTOOL_GRXCSUM:
	case ETHTOOL_GTXCSUM: case ETHTOOL_GSG: case ETHTOOL_GSSET_INFO: case ETHTOOL_GSTRINGS:
	case ETHTOOL_GSTATS: case ETHTOOL_GPHYSTATS: case ETHTOOL_GTSO: case ETHTOOL_GPERMADDR:
	case ETHTOOL_GUFO: case ETHTOOL_GGSO: case ETHTOOL_GGRO: case ETHTOOL_GFLAGS: case ETHTOOL_GPFLAGS:
	case ETHTOOL_GRXFH: case ETHTOOL_GRXRINGS: case ETHTOOL_GRXCLSRLCNT: case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_GRXCLSRLALL: case ETHTOOL_GRXFHINDIR: case ETHTOOL_GRSSH: case ETHTOOL_GFEATURES:
	case ETHTOOL_GCHANNELS: case ETHTOOL_GET_TS_INFO: case ETHTOOL_GEEE: case ETHTOOL_GTUNABLE:
	case ETHTOOL_GLINKSETTINGS:
		return true;
	default:
		return false;
	}
}

/* A record the driver fills: zeroed, with its command set, copied out whole. */
template <typename Rec, typename Fill>
int struct_get(void __user *useraddr, u32 cmd, bool have_op, Fill fill)
{
	// The callers pass the operation's pointer as have_op and call it inside fill, so this test
	// must come before fill runs.
	if (!have_op)
		return -EOPNOTSUPP;
	// Zeroing matters because the whole record goes to user memory: fields the driver leaves alone
	// must read as 0 and not as old stack contents.
	Rec rec = {};
	rec.cmd = cmd;
	int ret = fill(&rec);
	if (ret)
		return ret;
	return copy_out(useraddr, &rec, sizeof(rec));
}

/* A record handed to the driver as the caller wrote it; the driver's answer. */
template <typename Rec, typename Op>
int struct_set(void __user *useraddr, bool have_op, Op op)
{
	if (!have_op)
		return -EOPNOTSUPP;
	Rec rec;
	if (copy_in(&rec, useraddr, sizeof(rec)))
		return -EFAULT;
	// Nothing is written back, so changes the driver makes to the record are lost; a command that
	// answers in the record needs struct_update.
	return op(&rec);
}

/* A record the driver reads and answers in place: copied back when it succeeded. */
template <typename Rec, typename Op>
int struct_update(void __user *useraddr, bool have_op, Op op)
{
	if (!have_op)
		return -EOPNOTSUPP;
	Rec rec;
	if (copy_in(&rec, useraddr, sizeof(rec)))
		return -EFAULT;
	int ret = op(&rec);
	// On failure the caller's record stays as it was, since the copy back is skipped.
	if (ret)
		return ret;
	return copy_out(useraddr, &rec, sizeof(rec));
}

int value_get(void __user *useraddr, u32 cmd, struct net_device *dev, u32 (*op)(struct net_device *))
{
	if (!op)
		return -EOPNOTSUPP;
	// The operation returns a plain u32, so it has no way to report an error; the one failure
	// after this point is the copy.
	struct ethtool_value v = { cmd, op(dev) };
	return copy_out(useraddr, &v, sizeof(v));
}

int ethtool_get_drvinfo(struct net_device *dev, void __user *useraddr)
{
	// Without a get_drvinfo operation the names are taken from the parent device and its driver. A
	// device that has neither, such as a virtual one with no parent, gets -EOPNOTSUPP before the
	// counts are gathered.
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_drvinfo info = {};

	info.cmd = ETHTOOL_GDRVINFO;
	if (ops->get_drvinfo) {
		ops->get_drvinfo(dev, &info);
	} else if (dev->dev.parent && dev->dev.parent->driver) {
		strscpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
		strscpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
	} else {
		return -EOPNOTSUPP;
	}
	if (ops->get_sset_count) {
		// A negative answer means the driver has no such set. The field then keeps its 0, so that
		// one missing set does not fail the whole command.
		int rc = ops->get_sset_count(dev, ETH_SS_TEST);
		if (rc >= 0)
			info.testinfo_len = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_STATS);
		if (rc >= 0)
			info.n_stats = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
		if (rc >= 0)
			info.n_priv_flags = (u32)rc;
	}
	if (ops->get_regs_len)
		info.regdump_len = (u32)ops->get_regs_len(dev);
	if (ops->get_eeprom_len)
		info.eedump_len = (u32)ops->get_eeprom_len(dev);
	return copy_out(useraddr, &info, sizeof(info));
}

int ethtool_get_regs(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_regs regs;

	if (!ops->get_regs || !ops->get_regs_len)
		return -EOPNOTSUPP;
	if (copy_in(&regs, useraddr, sizeof(regs)))
		return -EFAULT;
	// The driver's length sizes the buffer, whatever the caller asked for, because get_regs may
	// fill in its full dump. With 256 bytes of registers, a request for 1000 is cut to 256, and a
	// request for 100 still gets a 256-byte buffer but copies out 100.
	int reglen = ops->get_regs_len(dev);
	if (reglen < 0)
		return reglen;
	if (regs.len > (u32)reglen)
		regs.len = (u32)reglen;
	Buf<u8> buf;
	if (reglen) {
		buf.reset(kzalloc((size_t)reglen, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}
	ops->get_regs(dev, &regs, buf.get());
	// The driver had the record in its hands and may have raised len, so it is limited again
	// before it sets the size of the copy; otherwise the copy could run past the buffer.
	if (regs.len > (u32)reglen)
		regs.len = (u32)reglen;
	if (copy_out(useraddr, &regs, sizeof(regs)))
		return -EFAULT;
	return copy_out(static_cast<u8 __user *>(useraddr) + sizeof(regs), buf.get(), regs.len);
}

/*
 * EEPROM contents move through one page at a time; the header written back
 * says how much of the range arrived, also when a chunk failed.
 */
int ethtool_get_any_eeprom(void __user *useraddr, struct net_device *dev,
			   int (*getter)(struct net_device *, struct ethtool_eeprom *, u8 *), u32 total_len)
{
	struct ethtool_eeprom eeprom;

	if (copy_in(&eeprom, useraddr, sizeof(eeprom)))
		return -EFAULT;
	u32 offset = eeprom.offset;
	// The first test refuses an empty range and one that wraps in 32 bits: offset 0xfffff000 with
	// length 0x2000 ends at 0x1000, below its start. The second refuses a range past the end:
	// offset 200 with length 100 ends at 300, too far for a total of 256.
	if (eeprom.offset + eeprom.len <= eeprom.offset || eeprom.offset + eeprom.len > total_len)
		return -EINVAL;
	Buf<u8> data(kmalloc(EEPROM_CHUNK, GFP_KERNEL));
	if (!data)
		return -ENOMEM;

	u32 bytes_remaining = eeprom.len;
	u8 __user *userbuf = static_cast<u8 __user *>(useraddr) + sizeof(eeprom);
	int ret = 0;
	while (bytes_remaining > 0) {
		// The record doubles as the getter's argument, so its len and offset describe the current
		// chunk during the loop. That is why the caller's offset was saved and the remaining
		// length is counted apart.
		eeprom.len = bytes_remaining < EEPROM_CHUNK ? bytes_remaining : (u32)EEPROM_CHUNK;
		ret = getter(dev, &eeprom, data.get());
		if (ret)
			break;
		if (copy_out(userbuf, data.get(), eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		userbuf += eeprom.len;
		eeprom.offset += eeprom.len;
		bytes_remaining -= eeprom.len;
	}
	// userbuf moves on only after a chunk has been copied, so the distance covered is the number
	// of good bytes. If the second chunk of a 10000-byte read fails, the header says 4096 at the
	// first offset and the error is still returned.
	eeprom.len = (u32)(userbuf - (static_cast<u8 __user *>(useraddr) + sizeof(eeprom)));
	eeprom.offset = offset;
	if (copy_out(useraddr, &eeprom, sizeof(eeprom)))
		ret = -EFAULT;
	return ret;
}

int ethtool_get_eeprom(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;

	// A length of 0 counts as having no EEPROM, so the answer is -EOPNOTSUPP and not the -EINVAL
	// that the range check would give.
	if (!ops->get_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
		return -EOPNOTSUPP;
	return ethtool_get_any_eeprom(useraddr, dev, ops->get_eeprom, (u32)ops->get_eeprom_len(dev));
}

int ethtool_set_eeprom(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_eeprom eeprom;

	if (!ops->set_eeprom || !ops->get_eeprom_len || !ops->get_eeprom_len(dev))
		return -EOPNOTSUPP;
	if (copy_in(&eeprom, useraddr, sizeof(eeprom)))
		return -EFAULT;
	// The same range test as for reading: empty, wrapping and overlong ranges are refused before
	// anything is written to the device.
	if (eeprom.offset + eeprom.len <= eeprom.offset ||
	    eeprom.offset + eeprom.len > (u32)ops->get_eeprom_len(dev))
		return -EINVAL;
	Buf<u8> data(kmalloc(EEPROM_CHUNK, GFP_KERNEL));
	if (!data)
		return -ENOMEM;

	u32 bytes_remaining = eeprom.len;
	const u8 __user *userbuf = static_cast<const u8 __user *>(useraddr) + sizeof(eeprom);
	int ret = 0;
	while (bytes_remaining > 0) {
		eeprom.len = bytes_remaining < EEPROM_CHUNK ? bytes_remaining : (u32)EEPROM_CHUNK;
		if (copy_in(data.get(), userbuf, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		// Chunks are written in order and a failure stops the loop, so earlier chunks stay in the
		// device. Unlike the read, the header is not copied back, and the caller learns only of
		// the error.
		ret = ops->set_eeprom(dev, &eeprom, data.get());
		if (ret)
			break;
		userbuf += eeprom.len;
		eeprom.offset += eeprom.len;
		bytes_remaining -= eeprom.len;
	}
	return ret;
}

/* The attached PHY's driver, when it keeps statistics (their count, names and values). */
struct phy_device *stats_phy(struct net_device *dev)
{
	struct phy_device *phy = dev->phydev;

	// All three operations are required together, so code that got a PHY from here, or a count
	// that came through here, may call get_strings and get_stats without testing them again. The
	// lock is not taken here; callers take it around their calls.
	if (!phy || !phy->drv || !phy->drv->get_sset_count || !phy->drv->get_strings || !phy->drv->get_stats)
		return nullptr;
	return phy;
}

int __ethtool_get_sset_count(struct net_device *dev, int sset)
{
	// Gives the number of strings in a set, or a negative error. The fixed sets are answered from
	// the name arrays, and other numbers are passed to the driver as they are, so the driver must
	// reject sets it does not know.
	const struct ethtool_ops *ops = dev->ethtool_ops;

	switch (sset) {
	case ETH_SS_FEATURES:
		return NETDEV_FEATURE_COUNT;
	case ETH_SS_RSS_HASH_FUNCS:
		return (int)ARRAY_SIZE(rss_hash_func_names);
	case ETH_SS_TUNABLES:
		return (int)ARRAY_SIZE(tunable_names);
	case ETH_SS_PHY_STATS: {
		struct phy_device *phy = stats_phy(dev);
		if (!phy)
			return -EOPNOTSUPP;
		// The guard is released on return. Callers take the same lock again for the strings or
		// values and so must not hold it when they ask for the count.
		MutexGuard guard(phy->lock);
		return phy->drv->get_sset_count(phy);
	}
	default:
		// Both operations are required, though only one is called here, because
		// ethtool_get_strings calls get_strings on the strength of a count from this branch.
		if (ops->get_sset_count && ops->get_strings)
			return ops->get_sset_count(dev, sset);
		return -EOPNOTSUPP;
	}
}

// Writes one name per slot of ETH_GSTRING_LEN bytes, so name 2 starts at byte 2 * ETH_GSTRING_LEN;
// strscpy cuts a longer name and ends it with a zero byte. N must equal the count that sized the
// buffer, which holds because __ethtool_get_sset_count reports the length of the same arrays.
template <size_t N>
void fill_names(u8 *data, const char *const (&names)[N])
{
	for (size_t i = 0; i < N; i++)
		strscpy(reinterpret_cast<char *>(data + i * ETH_GSTRING_LEN), names[i], ETH_GSTRING_LEN);
}

int ethtool_get_strings(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_gstrings gstrings;

	if (copy_in(&gstrings, useraddr, sizeof(gstrings)))
		return -EFAULT;
	int count = __ethtool_get_sset_count(dev, (int)gstrings.string_set);
	if (count < 0)
		return count;
	// The caller's own len is replaced and not used as a limit: the set's size decides how much is
	// written after the header, so the caller has to learn the count and make room first.
	gstrings.len = (u32)count;
	Buf<u8> data;
	if (count) {
		// Zeroed, so the bytes behind a short name do not carry old kernel memory to the user.
		data.reset(kcalloc((size_t)count, ETH_GSTRING_LEN, GFP_KERNEL));
		if (!data)
			return -ENOMEM;
	}
	switch (gstrings.string_set) {
	case ETH_SS_FEATURES:
		fill_names(data.get(), feature_names);
		break;
	case ETH_SS_RSS_HASH_FUNCS:
		fill_names(data.get(), rss_hash_func_names);
		break;
	case ETH_SS_TUNABLES:
		fill_names(data.get(), tunable_names);
		break;
	case ETH_SS_PHY_STATS: {
		/* The count came from this PHY's driver, so it has the other two operations too. */
		struct phy_device *phy = dev->phydev;
		MutexGuard guard(phy->lock);
		phy->drv->get_strings(phy, data.get());
		break;
	}
	default:
		// No test for the operation is needed: a count of 0 or more from the default branch of
		// __ethtool_get_sset_count proves that the driver has it.
		dev->ethtool_ops->get_strings(dev, gstrings.string_set, data.get());
		break;
	}
	if (copy_out(useraddr, &gstrings, sizeof(gstrings)))
		return -EFAULT;
	return copy_out(static_cast<u8 __user *>(useraddr) + sizeof(gstrings), data.get(),
			gstrings.len * ETH_GSTRING_LEN);
}

int ethtool_get_sset_info(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_sset_info info;
	// One entry for each bit of the 64-bit mask, so the packed counts fit even if all sets are
	// asked for and exist.
	u32 counts[64];
	unsigned int n = 0;

	if (copy_in(&info, useraddr, sizeof(info)))
		return -EFAULT;
	u64 sset_mask = info.sset_mask;
	// An empty request succeeds at once, and nothing is written back.
	if (!sset_mask)
		return 0;
	// The mask is rebuilt from the sets that answered, and the counts are packed in rising bit
	// order without gaps. If sets 1 and 4 are asked for and only set 4 exists, with 48 strings,
	// the reply has mask 0x10 and the single count 48. The reader must match counts to the bits of
	// the returned mask.
	info.sset_mask = 0;
	for (unsigned int i = 0; i < 64; i++) {
		if (!(sset_mask & (1ULL << i)))
			continue;
		int rc = __ethtool_get_sset_count(dev, (int)i);
		if (rc >= 0) {
			info.sset_mask |= 1ULL << i;
			counts[n++] = (u32)rc;
		}
	}
	info.cmd = ETHTOOL_GSSET_INFO;
	info.reserved = 0;
	if (copy_out(useraddr, &info, sizeof(info)))
		return -EFAULT;
	return copy_out(static_cast<u8 __user *>(useraddr) + sizeof(info), counts, n * sizeof(u32));
}

/*
 * A header followed by one u64 per member of string set sset, filled by
 * the driver: self-test results and statistics. len is the header's count.
 */
template <typename Rec, typename Fill>
int counted_u64_reply_of(void __user *useraddr, int count, u32 Rec::*len, Fill fill)
{
	Rec rec;

	// A negative count is the error from counting and is passed on before user memory is touched.
	if (count < 0)
		return count;
	WARN_ON(count == 0);
	if (copy_in(&rec, useraddr, sizeof(rec)))
		return -EFAULT;
	// len points to a member of the record, so one body serves both ethtool_test::len and
	// ethtool_stats::n_stats. The caller's value is overwritten: the driver's count sizes the
	// buffer, and the caller must have made room for that many values.
	rec.*len = (u32)count;
	Buf<u64> data(kcalloc((size_t)count, sizeof(u64), GFP_KERNEL));
	if (count && !data)
		return -ENOMEM;
	fill(&rec, data.get());
	if (copy_out(useraddr, &rec, sizeof(rec)))
		return -EFAULT;
	return copy_out(static_cast<u8 __user *>(useraddr) + sizeof(rec), data.get(), rec.*len * sizeof(u64));
}

template <typename Rec, typename Fill>
int counted_u64_reply(struct net_device *dev, void __user *useraddr, bool have_op, int sset, u32 Rec::*len,
		      Fill fill)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;

	// get_sset_count is as necessary as the operation itself, since without a count the buffer for
	// the values cannot be sized.
	if (!have_op || !ops->get_sset_count)
		return -EOPNOTSUPP;
	return counted_u64_reply_of<Rec>(useraddr, ops->get_sset_count(dev, sset), len, fill);
}

int ethtool_self_test(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;

	// The record type is deduced from the member pointer. The lambda uses ops->self_test only
	// after the helper has seen that it is set.
	return counted_u64_reply(dev, useraddr, ops->self_test, ETH_SS_TEST, &ethtool_test::len,
				 [&](struct ethtool_test *test, u64 *data) { ops->self_test(dev, test, data); });
}

int ethtool_get_stats(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;

	return counted_u64_reply(dev, useraddr, ops->get_ethtool_stats, ETH_SS_STATS, &ethtool_stats::n_stats,
				 [&](struct ethtool_stats *stats, u64 *data) { ops->get_ethtool_stats(dev, stats, data); });
}

/* The attached PHY's statistics, counted and filled under its lock. */
int ethtool_get_phy_stats(struct net_device *dev, void __user *useraddr)
{
	struct phy_device *phy = stats_phy(dev);

	if (!phy)
		return -EOPNOTSUPP;
	// The count is worked out as an argument, so its guard on the PHY's lock is gone before the
	// lambda takes that lock again. Holding the lock around both would deadlock, as a mutex cannot
	// be taken twice by its owner.
	return counted_u64_reply_of<struct ethtool_stats>(
		useraddr, __ethtool_get_sset_count(dev, ETH_SS_PHY_STATS), &ethtool_stats::n_stats,
		[&](struct ethtool_stats *stats, u64 *data) {
			MutexGuard guard(phy->lock);
			phy->drv->get_stats(phy, stats, data);
		});
}

/* One identify at a time in the whole system; it runs with the rtnl lock let go. */
bool phys_id_busy;

int ethtool_phys_id(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_value id;

	if (!ops->set_phys_id)
		return -EOPNOTSUPP;
	// The flag is read and set with the rtnl lock held, so two callers cannot both find it clear.
	// A second identify, even on another device, gets -EBUSY before its driver is touched.
	if (phys_id_busy)
		return -EBUSY;
	if (copy_in(&id, useraddr, sizeof(id)))
		return -EFAULT;
	// The answer chooses the mode: negative is an error, 0 means the driver blinks by itself, and
	// a positive number is how many on-off cycles per second it wants to be led through.
	int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
	if (rc < 0)
		return rc;

	/*
	 * dev_ethtool holds the device until the command is over: it may go away
	 * meanwhile. Holding it, this task must not run the second half of
	 * pending unregistrations, which would wait for that very reference;
	 * the caller's final unlock runs them.
	 */
	phys_id_busy = true;
	__rtnl_unlock();
	if (rc == 0) {
		/* The driver blinks by itself: wait the time asked for, or until interrupted. */
		schedule_timeout_interruptible(id.data ? (long)id.data * HZ : MAX_SCHEDULE_TIMEOUT);
	} else {
		/* The driver wants to be told on and off rc times a second each. */
		const int steps = rc * 2;
		// Half a cycle, rounded down to whole ticks. With rc 2 and HZ 250 there are 4 steps of 62
		// ticks, so one pass of the inner loop lasts about a second.
		long interval = HZ / steps;
		do {
			// Counting down from an even number starts with on and ends with off: for 4 steps the
			// order is on, off, on, off. The outer loop makes one pass per second asked for, so
			// data 3 gives three passes, and data 0 goes on until a signal arrives or the driver
			// fails.
			for (int i = steps; i > 0; i--) {
				// The lock is held for the driver call alone and dropped for the sleep, so other
				// work under rtnl can go on while the light blinks.
				rtnl_lock();
				rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
				__rtnl_unlock();
				if (rc)
					break;
				schedule_timeout_interruptible(interval);
				if (signal_pending(current))
					break;
			}
		} while (!rc && !signal_pending(current) && (id.data == 0 || --id.data != 0));
	}
	// Taken again before the flag is cleared, because the flag belongs to this lock and the caller
	// expects to hold the lock on return.
	rtnl_lock();
	phys_id_busy = false;
	(void)ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
	// In the stepped mode this is the result of the last on or off call, so an identify ended by a
	// signal returns 0 like one that ran its full time. The result of switching to inactive is
	// dropped.
	return rc;
}

int ethtool_get_perm_addr(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_perm_addr epaddr;

	if (copy_in(&epaddr, useraddr, sizeof(epaddr)))
		return -EFAULT;
	// size is the room the caller has on entry and the address length on return. For a 6-byte
	// address, room for 4 is refused and room for 32 comes back as 6.
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;
	if (copy_out(useraddr, &epaddr, sizeof(epaddr)))
		return -EFAULT;
	return copy_out(static_cast<u8 __user *>(useraddr) + sizeof(epaddr), dev->perm_addr, epaddr.size);
}

int ethtool_flash_device(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_flash efl;

	if (copy_in(&efl, useraddr, sizeof(efl)))
		return -EFAULT;
	if (!dev->ethtool_ops->flash_device)
		return -EOPNOTSUPP;
	// The name comes from user memory and may fill the array without an end; the driver must get a
	// terminated string.
	efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = 0;
	return dev->ethtool_ops->flash_device(dev, &efl);
}



int ethtool_get_dump_data(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_dump dump, tmp = {};

	if (!ops->get_dump_data || !ops->get_dump_flag)
		return -EOPNOTSUPP;
	if (copy_in(&dump, useraddr, sizeof(dump)))
		return -EFAULT;
	// The driver is first asked for the size of its dump, in a separate record so that the
	// caller's len is kept for the comparison.
	tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
	int ret = ops->get_dump_flag(dev, &tmp);
	if (ret)
		return ret;
	// The smaller of the dump and the caller's room. If either is 0 there is nothing to copy, and
	// the command fails with -EFAULT.
	u32 len = tmp.len < dump.len ? tmp.len : dump.len;
	if (!len)
		return -EFAULT;
	dump.len = len;
	// Sized for the whole dump and not for len, because the driver may write all of it. With a
	// dump of 8192 bytes and room for 1000, the buffer has 8192 bytes and 1000 are copied out.
	Buf<u8> data(kzalloc(tmp.len, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ret = ops->get_dump_data(dev, &dump, data.get());
	if (ret)
		return ret;
	/* The driver may report its whole dump; the caller gets what it asked for. */
	WARN_ON(dump.len != len && dump.len != tmp.len);
	// Set back so that the header agrees with the number of bytes that follow it, even if the
	// driver put its full length there.
	dump.len = len;
	if (copy_out(useraddr, &dump, sizeof(dump)))
		return -EFAULT;
	return copy_out(static_cast<u8 __user *>(useraddr) + sizeof(dump), data.get(), len);
}

int ethtool_get_ts_info(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_ts_info info = {};

	info.cmd = ETHTOOL_GET_TS_INFO;
	int err;
	struct phy_device *phy = dev->phydev;
	// The PHY is asked before the driver, and its answer is final: if it fails, neither the driver
	// nor the software fallback is tried.
	if (phy && phy->drv && phy->drv->ts_info) {
		MutexGuard guard(phy->lock);
		err = phy->drv->ts_info(phy, &info);
	} else if (dev->ethtool_ops->get_ts_info) {
		err = dev->ethtool_ops->get_ts_info(dev, &info);
	} else {
		// With nobody to ask, receive timestamps taken in software are reported and no hardware
		// clock, which is what index -1 means. Drivers that also stamp sent packets in software
		// can use ethtool_op_get_ts_info.
		info.so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
		info.phc_index = -1;
		err = 0;
	}
	if (err)
		return err;
	return copy_out(useraddr, &info, sizeof(info));
}


/* An attached PHY that reads modules answers for them, else the driver. */
struct phy_device *module_phy(struct net_device *dev)
{
	struct phy_device *phy = dev->phydev;

	// Only module_info is tested. Whoever wants to read the contents must test module_eeprom as
	// well, as ethtool_get_module_eeprom does.
	return phy && phy->drv && phy->drv->module_info ? phy : nullptr;
}

// Gives the PHY's operation the signature of the driver's, so callers can pick either through one
// function pointer. It tests nothing itself and may be used only after module_phy has returned a
// PHY.
int phy_module_info(struct net_device *dev, struct ethtool_modinfo *modinfo)
{
	struct phy_device *phy = dev->phydev;
	MutexGuard guard(phy->lock);
	return phy->drv->module_info(phy, modinfo);
}

// The same kind of adapter for reading contents; module_eeprom must be known to exist.
// ethtool_get_any_eeprom calls it once per chunk, so the PHY's lock is free between chunks.
int phy_module_eeprom(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data)
{
	struct phy_device *phy = dev->phydev;
	MutexGuard guard(phy->lock);
	return phy->drv->module_eeprom(phy, ee, data);
}

int ethtool_get_module_info(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	int (*info)(struct net_device *, struct ethtool_modinfo *) = module_phy(dev) ? phy_module_info : ops->get_module_info;

	return struct_update<struct ethtool_modinfo>(useraddr, info, [&](auto *r) { return info(dev, r); });
}

int ethtool_get_module_eeprom(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_modinfo modinfo = {};
	int (*info)(struct net_device *, struct ethtool_modinfo *) = ops->get_module_info;
	int (*read)(struct net_device *, struct ethtool_eeprom *, u8 *) = ops->get_module_eeprom;

	if (module_phy(dev)) {
		info = phy_module_info;
		// A PHY that describes the module but cannot read it gives -EOPNOTSUPP. The driver's
		// reader is not used instead, so the length and the contents come from the same source.
		read = dev->phydev->drv->module_eeprom ? phy_module_eeprom : nullptr;
	}
	if (!info || !read)
		return -EOPNOTSUPP;
	// The module's own length becomes the upper bound for the caller's range, so it is asked for
	// anew on each read.
	int ret = info(dev, &modinfo);
	if (ret)
		return ret;
	return ethtool_get_any_eeprom(useraddr, dev, read, modinfo.eeprom_len);
}

/* Only the copy-break tunables exist, and they are 32-bit numbers. */
int ethtool_tunable_valid(const struct ethtool_tunable *tuna)
{
	switch (tuna->id) {
	case ETHTOOL_RX_COPYBREAK:
	case ETHTOOL_TX_COPYBREAK:
		// The length must be exact: the get and set handlers move tuna->len bytes to or from a
		// single u32, and a larger value would run over it.
		if (tuna->len != sizeof(u32) || tuna->type_id != ETHTOOL_TUNABLE_U32)
			return -EINVAL;
		return 0;
	default:
		return -EINVAL;
	}
}

int ethtool_get_tunable(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_tunable tuna;

	if (!dev->ethtool_ops->get_tunable)
		return -EOPNOTSUPP;
	if (copy_in(&tuna, useraddr, sizeof(tuna)))
		return -EFAULT;
	int ret = ethtool_tunable_valid(&tuna);
	if (ret)
		return ret;
	u32 value = 0;
	ret = dev->ethtool_ops->get_tunable(dev, &tuna, &value);
	if (ret)
		return ret;
	// Only the value is copied, to the place behind the header; the header in user memory stays as
	// the caller wrote it.
	return copy_out(static_cast<u8 __user *>(useraddr) + sizeof(tuna), &value, tuna.len);
}

int ethtool_set_tunable(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_tunable tuna;

	if (!dev->ethtool_ops->set_tunable)
		return -EOPNOTSUPP;
	if (copy_in(&tuna, useraddr, sizeof(tuna)))
		return -EFAULT;
	int ret = ethtool_tunable_valid(&tuna);
	if (ret)
		return ret;
	u32 value;
	// The value is read after the check, which has fixed tuna.len at the size of a u32.
	if (copy_in(&value, static_cast<u8 __user *>(useraddr) + sizeof(tuna), tuna.len))
		return -EFAULT;
	return dev->ethtool_ops->set_tunable(dev, &tuna, &value);
}

/* The command's handler; numbers that are no command give -EOPNOTSUPP. */
int run_command(struct net_device *dev, u32 ethcmd, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;

	switch (ethcmd) {
	case ETHTOOL_GDRVINFO:
		return ethtool_get_drvinfo(dev, useraddr);
	case ETHTOOL_GREGS:
		return ethtool_get_regs(dev, useraddr);
	case ETHTOOL_GWOL:
		return struct_get<struct ethtool_wolinfo>(useraddr, ethcmd, ops->get_wol, [&](auto *r) {
			ops->get_wol(dev, r);
			return 0;
		});
	case ETHTOOL_SWOL:
		return struct_set<struct ethtool_wolinfo>(useraddr, ops->set_wol,
							  [&](auto *r) { return ops->set_wol(dev, r); });
	case ETHTOOL_GMSGLVL:
		return value_get(useraddr, ethcmd, dev, ops->get_msglevel);
	case ETHTOOL_SMSGLVL:
		return struct_set<struct ethtool_value>(useraddr, ops->set_msglevel, [&](auto *r) {
			ops->set_msglevel(dev, r->data);
			return 0;
		});
	case ETHTOOL_NWAY_RST:
		// The command carries no data, so the driver's result is the whole answer.
		return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
	case ETHTOOL_GLINK: {
		if (!ops->get_link)
			return -EOPNOTSUPP;
		// An interface that is down reports no link without its driver being asked. The driver's
		// answer is reduced to 0 or 1.
		struct ethtool_value v = { ethcmd, netif_running(dev) && ops->get_link(dev) ? 1u : 0u };
		return copy_out(useraddr, &v, sizeof(v));
	}
	case ETHTOOL_GEEPROM:
		return ethtool_get_eeprom(dev, useraddr);
	case ETHTOOL_SEEPROM:
		return ethtool_set_eeprom(dev, useraddr);
	case ETHTOOL_GCOALESCE:
		return struct_get<struct ethtool_coalesce>(useraddr, ethcmd, ops->get_coalesce,
							   [&](auto *r) { return ops->get_coalesce(dev, r); });
	case ETHTOOL_SCOALESCE:
		return struct_set<struct ethtool_coalesce>(useraddr, ops->set_coalesce,
							   [&](auto *r) { return ops->set_coalesce(dev, r); });
	case ETHTOOL_GRINGPARAM:
		return struct_get<struct ethtool_ringparam>(useraddr, ethcmd, ops->get_ringparam, [&](auto *r) {
			ops->get_ringparam(dev, r);
			return 0;
		});
	case ETHTOOL_SRINGPARAM:
		return struct_set<struct ethtool_ringparam>(useraddr, ops->set_ringparam,
							    [&](auto *r) { return ops->set_ringparam(dev, r); });
	case ETHTOOL_GPAUSEPARAM:
		return struct_get<struct ethtool_pauseparam>(useraddr, ethcmd, ops->get_pauseparam, [&](auto *r) {
			ops->get_pauseparam(dev, r);
			return 0;
		});
	case ETHTOOL_SPAUSEPARAM:
		return struct_set<struct ethtool_pauseparam>(useraddr, ops->set_pauseparam,
							     [&](auto *r) { return ops->set_pauseparam(dev, r); });
	case ETHTOOL_TEST:
		return ethtool_self_test(dev, useraddr);
	case ETHTOOL_GSTRINGS:
		return ethtool_get_strings(dev, useraddr);
	case ETHTOOL_PHYS_ID:
		return ethtool_phys_id(dev, useraddr);
	case ETHTOOL_GSTATS:
		return ethtool_get_stats(dev, useraddr);
	case ETHTOOL_GPHYSTATS:
		return ethtool_get_phy_stats(dev, useraddr);
	case ETHTOOL_GPERMADDR:
		return ethtool_get_perm_addr(dev, useraddr);
	case ETHTOOL_GPFLAGS:
		return value_get(useraddr, ethcmd, dev, ops->get_priv_flags);
	case ETHTOOL_SPFLAGS:
		return struct_set<struct ethtool_value>(useraddr, ops->set_priv_flags,
							[&](auto *r) { return ops->set_priv_flags(dev, r->data); });
	case ETHTOOL_FLASHDEV:
		return ethtool_flash_device(dev, useraddr);
	case ETHTOOL_RESET:
		/* The driver clears the bits of the parts it reset. */
		return struct_update<struct ethtool_value>(useraddr, ops->reset,
							   [&](auto *r) { return ops->reset(dev, &r->data); });
	case ETHTOOL_GSSET_INFO:
		return ethtool_get_sset_info(dev, useraddr);
	case ETHTOOL_SET_DUMP:
		return struct_set<struct ethtool_dump>(useraddr, ops->set_dump,
						       [&](auto *r) { return ops->set_dump(dev, r); });
	case ETHTOOL_GET_DUMP_FLAG:
		return struct_update<struct ethtool_dump>(useraddr, ops->get_dump_flag,
							  [&](auto *r) { return ops->get_dump_flag(dev, r); });
	case ETHTOOL_GET_DUMP_DATA:
		return ethtool_get_dump_data(dev, useraddr);
	case ETHTOOL_GET_TS_INFO:
		return ethtool_get_ts_info(dev, useraddr);
	case ETHTOOL_GMODULEINFO:
		return ethtool_get_module_info(dev, useraddr);
	case ETHTOOL_GMODULEEEPROM:
		return ethtool_get_module_eeprom(dev, useraddr);
	case ETHTOOL_GEEE:
		return struct_get<struct ethtool_eee>(useraddr, ethcmd, ops->get_eee,
						      [&](auto *r) { return ops->get_eee(dev, r); });
	case ETHTOOL_SEEE:
		return struct_set<struct ethtool_eee>(useraddr, ops->set_eee,
						      [&](auto *r) { return ops->set_eee(dev, r); });
	case ETHTOOL_GTUNABLE:
		return ethtool_get_tunable(dev, useraddr);
	case ETHTOOL_STUNABLE:
		return ethtool_set_tunable(dev, useraddr);
	case ETHTOOL_GSET:
		return ethtool_get_settings(dev, useraddr);
	case ETHTOOL_SSET:
		return ethtool_set_settings(dev, useraddr);
	case ETHTOOL_GLINKSETTINGS:
		return ethtool_get_link_ksettings(dev, useraddr);
	case ETHTOOL_SLINKSETTINGS:
		return ethtool_set_link_ksettings(dev, useraddr);
	case ETHTOOL_GFEATURES:
		return ethtool_get_features(dev, useraddr);
	case ETHTOOL_SFEATURES:
		return ethtool_set_features(dev, useraddr);
	// One handler serves this group of older single-feature commands, so it is given the number to
	// tell which feature is meant.
	case ETHTOOL_GTXCSUM: case ETHTOOL_GRXCSUM: case ETHTOOL_GSG: case ETHTOOL_GTSO:
	case ETHTOOL_GUFO: case ETHTOOL_GGSO: case ETHTOOL_GGRO:
		return ethtool_get_one_feature(dev, useraddr, ethcmd);
	case ETHTOOL_STXCSUM: case ETHTOOL_SRXCSUM: case ETHTOOL_SSG: case ETHTOOL_STSO:
	case ETHTOOL_SUFO: case ETHTOOL_SGSO: case ETHTOOL_SGRO:
		return ethtool_set_one_feature(dev, useraddr, ethcmd);
	case ETHTOOL_GFLAGS:
		return ethtool_get_flags_cmd(dev, useraddr);
	case ETHTOOL_SFLAGS:
		return ethtool_set_flags_cmd(dev, useraddr);
	case ETHTOOL_GRXFH: case ETHTOOL_GRXRINGS: case ETHTOOL_GRXCLSRLCNT: case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_GRXCLSRLALL:
		return ethtool_get_rxnfc(dev, ethcmd, useraddr);
	case ETHTOOL_SRXFH: case ETHTOOL_SRXCLSRLDEL: case ETHTOOL_SRXCLSRLINS:
		return ethtool_set_rxnfc(dev, ethcmd, useraddr);
	case ETHTOOL_GRXFHINDIR:
		return ethtool_get_rxfh_indir(dev, useraddr);
	case ETHTOOL_SRXFHINDIR:
		return ethtool_set_rxfh_indir(dev, useraddr);
	case ETHTOOL_GRSSH:
		return ethtool_get_rxfh(dev, useraddr);
	case ETHTOOL_SRSSH:
		return ethtool_set_rxfh(dev, useraddr);
	case ETHTOOL_GCHANNELS:
		return ethtool_get_channels(dev, useraddr);
	case ETHTOOL_SCHANNELS:
		return ethtool_set_channels(dev, useraddr);
	case ETHTOOL_PERQUEUE:
		return ethtool_set_per_queue(dev, useraddr);
	// Reached by unknown numbers from privileged callers only: unprivileged() is false for them,
	// so others have already got -EPERM in dev_ethtool.
	default:
		return -EOPNOTSUPP;
	}
}

} // namespace

extern "C" {

int dev_ethtool(struct net *net, struct ifreq *ifr)
{
	// This lookup takes no reference; the caller's rtnl lock keeps the device registered until
	// dev_hold below.
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	void __user *useraddr = ifr->ifru_data;
	u32 ethcmd, sub_cmd;

	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	if (copy_in(&ethcmd, useraddr, sizeof(ethcmd)))
		return -EFAULT;
	// A per-queue request has a second command number right behind the first. The right is checked
	// for that inner command, while the outer number still selects the handler.
	if (ethcmd == ETHTOOL_PERQUEUE) {
		if (copy_in(&sub_cmd, static_cast<u8 __user *>(useraddr) + sizeof(ethcmd), sizeof(sub_cmd)))
			return -EFAULT;
	} else {
		sub_cmd = ethcmd;
	}
	// Checked against the user namespace that owns the network namespace, so an administrator of a
	// container can manage its devices. It comes before begin, so a refused caller does not reach
	// the driver.
	if (!unprivileged(sub_cmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;

	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (ops->begin) {
		// If begin fails, neither the command nor complete runs. Once it has succeeded, complete
		// runs whatever the command returned.
		int rc = ops->begin(dev);
		if (rc < 0)
			return rc;
	}
	/*
	 * Identify lets go of the rtnl lock while it runs, and the device may be
	 * unregistered meanwhile: the reference keeps the record until complete
	 * and the feature check are done with it.
	 */
	dev_hold(dev);
	// Remembered because a handler or a driver operation may change the feature bits. The
	// comparison afterwards sends one notification for the whole command, even if the command
	// failed after changing some of them.
	netdev_features_t old_features = dev->features;
	int rc = run_command(dev, ethcmd, useraddr);
	if (ops->complete)
		ops->complete(dev);
	if (old_features != dev->features)
		netdev_features_change(dev);
	// The last step, since complete and the feature check still use the device; after this it may
	// be freed.
	dev_put(dev);
	return rc;
}

// A ready-made get_link operation for drivers whose carrier flag already follows the state of the
// link.
u32 ethtool_op_get_link(struct net_device *dev)
{
	return netif_carrier_ok(dev) ? 1 : 0;
}
EXPORT_SYMBOL(ethtool_op_get_link);

int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info)
{
	// A ready-made get_ts_info operation for drivers with software timestamps in both directions
	// and no hardware clock. Compared with the fallback in ethtool_get_ts_info, it adds transmit.
	info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
				SOF_TIMESTAMPING_SOFTWARE;
	info->phc_index = -1;
	return 0;
}
EXPORT_SYMBOL(ethtool_op_get_ts_info);

} // extern "C"

// These records are shared with user programs and copied whole, so a changed size breaks existing
// callers. The size also fixes where trailing data starts: self-test results, set counts and a
// tunable's value each begin at byte 16, right behind their headers.
static_assert(sizeof(struct ethtool_drvinfo) == 196);
static_assert(sizeof(struct ethtool_wolinfo) == 20);
static_assert(sizeof(struct ethtool_coalesce) == 92);
static_assert(sizeof(struct ethtool_ringparam) == 36);
static_assert(sizeof(struct ethtool_test) == 16);
static_assert(sizeof(struct ethtool_sset_info) == 16);
static_assert(sizeof(struct ethtool_flash) == 136);
static_assert(sizeof(struct ethtool_ts_info) == 44);
static_assert(sizeof(struct ethtool_modinfo) == 44);
static_assert(sizeof(struct ethtool_eee) == 40);
static_assert(sizeof(struct ethtool_tunable) == 16);
