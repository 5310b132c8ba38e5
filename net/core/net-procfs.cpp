/*
 * The device layer's files in /proc/net: "dev" (traffic counters of every
 * device of the namespace), "softnet_stat" (per-processor receive
 * counters), "ptype" (the packet-type handlers) and "dev_mcast".
 */
#include "dev_internal.h"
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/iw_handler.h>
#include <varno/proc_fs.h>
#include <varno/rculist.h>
#include <varno/seq_file_net.h>

namespace {

// Serves four read-only listings through seq_file, where a start, next, show and stop callback
// produce the text piece by piece and a numeric position is all that carries over between reads.
// The device listings share one iterator over the namespace's name hash and differ only in their
// show callback. The packet-type listing counts through several lists, and the processor listing
// uses the processor number as position. Start takes the RCU read lock for device and packet-type
// walks and stop drops it, so entries may be used only between those two calls. Per-namespace init
// and exit hooks create and remove the entries.
constexpr unsigned int NETDEV_HASHENTRIES = 256;

inline unsigned int get_bucket(loff_t pos)
{
	return (unsigned int)((unsigned long long)pos >> 23);
}

inline unsigned int get_offset(loff_t pos)
{
	return (unsigned int)(pos & ((1 << 23) - 1));
}

// Packs a hash bucket and a 1-based place in its chain into one file position, with the low 23
// bits holding the place. Bucket 3, place 2 becomes 3 * 8388608 + 2 = 25165826. Places start at 1
// because position 0 is reserved for the header token.
inline loff_t set_bucket_offset(unsigned int bucket, unsigned int offset)
{
	return ((loff_t)bucket << 23) | offset;
}

// Returns the device at the encoded place in its chain, or null when the chain is shorter. The
// caller must hold the RCU read lock.
struct net_device *dev_from_same_bucket(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	struct net_device *dev;
	unsigned int count = 0, offset = get_offset(*pos);

	hlist_for_each_entry_rcu(dev, &net->dev_name_head[get_bucket(*pos)], name_hlist) {
		if (++count == offset)
			return dev;
	}
	return nullptr;
}

// Tries the current place, then the first place of each following bucket. If bucket 3 holds two
// devices, place 3 finds nothing and *pos moves to bucket 4, place 1 (33554433). Updating *pos
// here lets the next call resume from the device actually returned.
struct net_device *dev_from_bucket(struct seq_file *seq, loff_t *pos)
{
	while (get_bucket(*pos) < NETDEV_HASHENTRIES) {
		struct net_device *dev = dev_from_same_bucket(seq, pos);
		if (dev)
			return dev;
		*pos = set_bucket_offset(get_bucket(*pos) + 1, 1);
	}
	return nullptr;
}

void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Taken before any return, even a null one, because seq_file calls stop after start in either
	// case.
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
		return nullptr;
	return dev_from_bucket(seq, pos);
}

void *dev_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	// From the header at position 0 this gives bucket 0, place 1, the first possible device.
	++*pos;
	return dev_from_bucket(seq, pos);
}

void dev_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

/* One device's line of /proc/net/dev. */
void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	struct rtnl_link_stats64 temp;
	const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);

	// Several counters are folded into one column: rx_dropped 3 and rx_missed_errors 2 print as
	// drop 5. The frame and carrier columns each sum four error counters. The order of arguments
	// must match the header in dev_seq_show.
	seq_printf(seq,
		   "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
		   dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
		   stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
		   stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors +
			   stats->rx_frame_errors,
		   stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets,
		   stats->tx_errors, stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
		   stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
			   stats->tx_heartbeat_errors,
		   stats->tx_compressed);
}

int dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n");
		return 0;
	}
	dev_seq_printf_stats(seq, (struct net_device *)v);
	return 0;
}

// Prints one line per multicast address, so a device without any adds nothing. The start token
// prints nothing either, which leaves this listing without a header.
int dev_mc_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		return 0;
	struct net_device *dev = (struct net_device *)v;
	struct netdev_hw_addr *ha;

	// RCU keeps the device alive, but its address list is guarded by this lock, which must be held
	// for the whole walk.
	spin_lock_bh(&dev->addr_list_lock);
	list_for_each_entry(ha, &dev->mc.list, list) {
		seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount,
			   ha->global_use);
		for (int i = 0; i < dev->addr_len; i++)
			seq_printf(seq, "%02x", ha->addr[i]);
		seq_putc(seq, '\n');
	}
	spin_unlock_bh(&dev->addr_list_lock);
	return 0;
}

const struct seq_operations dev_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_seq_show,
};

const struct seq_operations dev_mc_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_mc_seq_show,
};

// The net variant of open records the namespace in the private area, where seq_file_net later
// finds it. It must be paired with seq_release_net.
int dev_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &dev_seq_ops, sizeof(struct seq_net_private));
}

int dev_mc_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &dev_mc_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations dev_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_seq_open,
	.release = seq_release_net,
};

const struct file_operations dev_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_mc_seq_open,
	.release = seq_release_net,
};

/* softnet_stat: one line per online processor, no header. */
void *softnet_get_online(loff_t *pos)
{
	while (*pos < nr_cpu_ids) {
		// Offline processors are skipped by advancing *pos itself. The result is the number plus
		// one, since processor 0 would otherwise be a null pointer and end the listing. With 0 and
		// 2 online, position 1 moves to 2 and returns 3.
		if (cpu_online((unsigned int)*pos))
			return (void *)(unsigned long)(*pos + 1);
		++*pos;
	}
	return nullptr;
}

void *softnet_seq_start(struct seq_file *, loff_t *pos)
{
	return softnet_get_online(pos);
}

void *softnet_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return softnet_get_online(pos);
}

// Nothing to release, as start takes no lock.
void softnet_seq_stop(struct seq_file *, void *)
{
}

int softnet_seq_show(struct seq_file *seq, void *v)
{
	// Undoes the plus one of softnet_get_online. The call fills c and returns the value for the
	// tenth column.
	unsigned int c[4];
	unsigned int received_rps = softnet_seq_counters((int)(unsigned long)v - 1, c);

	// Columns four to nine are constant zeros that hold the later columns in place; c[3] comes
	// last, after received_rps.
	seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", c[0], c[1], c[2], 0,
		   0, 0, 0, 0, 0, received_rps, c[3]);
	return 0;
}

const struct seq_operations softnet_seq_ops = {
	.start = softnet_seq_start,
	.stop = softnet_seq_stop,
	.next = softnet_seq_next,
	.show = softnet_seq_show,
};

int softnet_seq_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &softnet_seq_ops);
}

const struct file_operations softnet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = softnet_seq_open,
	.release = seq_release,
};

/*
 * ptype: the taps first, then the protocol buckets in order, then the
 * handlers bound to one device, which live on that device's own lists:
 * for each device of the namespace its taps, then its protocol handlers.
 */
struct packet_type *ptype_get_idx(struct seq_file *seq, loff_t pos)
{
	struct packet_type *pt;
	struct net_device *dev;
	loff_t i = 0;

	list_for_each_entry_rcu(pt, &ptype_all, list) {
		if (i++ == pos)
			return pt;
	}
	for (int t = 0; t < 16; t++) {
		list_for_each_entry_rcu(pt, ptype_bucket(t), list) {
			if (i++ == pos)
				return pt;
		}
	}
	for_each_netdev_rcu(seq_file_net(seq), dev) {
		list_for_each_entry_rcu(pt, &dev->ptype_all, list) {
			if (i++ == pos)
				return pt;
		}
		list_for_each_entry_rcu(pt, &dev->ptype_specific, list) {
			if (i++ == pos)
				return pt;
		}
	}
	return nullptr;
}

void *ptype_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	// Position 0 is the header, so position n stands for index n - 1.
	return *pos ? ptype_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *ptype_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return ptype_get_idx(seq, *pos - 1);
}

void ptype_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

int ptype_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Type Device      Function\n");
		return 0;
	}
	auto *pt = (struct packet_type *)v;
	// The first lists are not per namespace, so a handler bound to a device elsewhere is passed
	// over silently, though it still uses up a position. Handlers without a device appear in every
	// namespace.
	if (pt->dev && dev_net(pt->dev) != seq_file_net(seq))
		return 0;
	// The type is printed with its two bytes swapped: 0x0008 shows as 0800. The u16 cast drops the
	// bits that the left shift pushes above 16. "ALL " has a trailing space to fill the same four
	// characters.
	if (pt->type == 0x0300)
		seq_puts(seq, "ALL ");
	else
		seq_printf(seq, "%04x", (unsigned int)(u16)((pt->type >> 8) | (pt->type << 8)));
	seq_printf(seq, " %-8s %pf\n", pt->dev ? pt->dev->name : "", (void *)pt->func);
	return 0;
}

const struct seq_operations ptype_seq_ops = {
	.start = ptype_seq_start,
	.stop = ptype_seq_stop,
	.next = ptype_seq_next,
	.show = ptype_seq_show,
};

int ptype_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ptype_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations ptype_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ptype_seq_open,
	.release = seq_release_net,
};

// Creates the entries in order; a failure jumps to the label that removes just those already made,
// newest first. If ptype fails, softnet_stat and dev are removed. Any failure is reported as
// -ENOMEM, whatever wext_proc_init returned.
int dev_proc_net_init(struct net *net)
{
	if (!proc_create("dev", 0444, net->proc_net, &dev_seq_fops))
		goto out;
	if (!proc_create("softnet_stat", 0444, net->proc_net, &softnet_seq_fops))
		goto out_dev;
	if (!proc_create("ptype", 0444, net->proc_net, &ptype_seq_fops))
		goto out_softnet;
	if (wext_proc_init(net))
		goto out_ptype;
	return 0;
out_ptype:
	remove_proc_entry("ptype", net->proc_net);
out_softnet:
	remove_proc_entry("softnet_stat", net->proc_net);
out_dev:
	remove_proc_entry("dev", net->proc_net);
out:
	return -ENOMEM;
}

void dev_proc_net_exit(struct net *net)
{
	wext_proc_exit(net);
	remove_proc_entry("ptype", net->proc_net);
	remove_proc_entry("softnet_stat", net->proc_net);
	remove_proc_entry("dev", net->proc_net);
}

struct pernet_operations dev_proc_ops = {
	.init = dev_proc_net_init,
	.exit = dev_proc_net_exit,
};

int dev_mc_net_init(struct net *net)
{
	// With no permission bits given, proc_create falls back to 0444.
	if (!proc_create("dev_mcast", 0, net->proc_net, &dev_mc_seq_fops))
		return -ENOMEM;
	return 0;
}

void dev_mc_net_exit(struct net *net)
{
	remove_proc_entry("dev_mcast", net->proc_net);
}

struct pernet_operations dev_mc_net_ops = {
	.init = dev_mc_net_init,
	.exit = dev_mc_net_exit,
};

} // namespace

// Registering runs the init hook for each existing namespace and again for every one created
// later; the exit hook runs when a namespace goes away.
extern "C" int dev_proc_init(void)
{
	int ret = register_pernet_subsys(&dev_proc_ops);

	if (ret)
		return ret;
	return register_pernet_subsys(&dev_mc_net_ops);
}
