/*
 * /proc/net/wireless: one statistics line per wireless device of the
 * namespace (a device whose driver has a handler table), read with the
 * routing-configuration lock held for the whole walk.
 */
#include "wext_internal.h"
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/proc_fs.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file_net.h>

namespace {

/* The n-th device (from 1) of the namespace's list. */
struct net_device *nth_device(struct net *net, loff_t n)
{
	struct net_device *dev;

	for_each_netdev(net, dev)
		if (--n == 0)
			return dev;
	return nullptr;
}

void *wireless_dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	rtnl_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	return nth_device(seq_file_net(seq), *pos);
}

void *wireless_dev_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return nth_device(seq_file_net(seq), *pos);
}

void wireless_dev_seq_stop(struct seq_file *, void *)
{
	rtnl_unlock();
}

/* A level or noise in dBm is a signed byte. */
int dbm_value(u8 v, u8 updated)
{
	return (updated & IW_QUAL_DBM) ? (int)v - 256 : (int)v;
}

int wireless_dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq,
			   "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
			   " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
			   WIRELESS_EXT);
		return 0;
	}
	struct net_device *dev = static_cast<struct net_device *>(v);
	struct iw_statistics *stats = get_wireless_stats(dev);
	static const struct iw_statistics nullstats = {};

	/* A wireless device whose driver keeps no figures shows zeros. */
	if (!stats && dev->wireless_handlers)
		stats = const_cast<struct iw_statistics *>(&nullstats);
	if (!stats)
		return 0;
	const u8 up = stats->qual.updated;
	seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, stats->status,
		   stats->qual.qual, (up & IW_QUAL_QUAL_UPDATED) ? '.' : ' ', dbm_value(stats->qual.level, up),
		   (up & IW_QUAL_LEVEL_UPDATED) ? '.' : ' ', dbm_value(stats->qual.noise, up),
		   (up & IW_QUAL_NOISE_UPDATED) ? '.' : ' ', stats->discard.nwid, stats->discard.code,
		   stats->discard.fragment, stats->discard.retries, stats->discard.misc, stats->miss.beacon);
	if (stats != &nullstats)
		stats->qual.updated &= (u8)~IW_QUAL_ALL_UPDATED;
	return 0;
}

const struct seq_operations wireless_seq_ops = {
	.start = wireless_dev_seq_start,
	.stop = wireless_dev_seq_stop,
	.next = wireless_dev_seq_next,
	.show = wireless_dev_seq_show,
};

int seq_open_wireless(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &wireless_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations wireless_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = seq_open_wireless,
	.release = seq_release_net,
};

} // namespace

extern "C" int wext_proc_init(struct net *net)
{
	if (!proc_create("wireless", 0444, net->proc_net, &wireless_seq_fops))
		return -ENOMEM;
	return 0;
}

extern "C" void wext_proc_exit(struct net *net)
{
	remove_proc_entry("wireless", net->proc_net);
}
