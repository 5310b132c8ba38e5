/*
 * /proc/net/snmp6: the namespace's IPv6, ICMPv6 (with a named line for
 * every known message type in each direction, then a numbered line for
 * every type seen), UDP and UDP-Lite counters, one "name<TAB>value" line
 * each; /proc/net/sockstat6: the sockets in use per protocol and the
 * reassembly memory; /proc/net/dev_snmp6/<device>: a device's own IPv6
 * and ICMPv6 counters.
 */
#include <net/ipv6.h>
#include <net/snmp.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <varno/sock.h>
#include <varno/net_namespace.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/fs.h>
#include <varno/sprintf.h>
#include <varno/export.h>

namespace {

// Prints counters from tables that pair a label with an index into a counter block. One template
// reads a block directly, for devices; the other sums per-processor copies, for the namespace. The
// namespace files find their data through the net they were opened in, a device's file through the
// inet6_dev attached to its proc entry. The pernet init stores the dev_snmp6 directory in
// net->ipv6, and snmp6_register_dev and snmp6_unregister_dev refuse to work while that pointer is
// null. A device's inet6_dev must stay alive until snmp6_unregister_dev has removed its file.
struct snmp_mib {
	const char *name;
	// Index into the counter block printed with the list, not a position in the list; the two must
	// belong to the same family of constants.
	int entry;
};

// Lines come out in the order of this table, whatever the index values are. The same table serves
// the namespace's block and each device's own.
constexpr snmp_mib snmp6_ipstats_list[] = {
	{ "Ip6InReceives", IPSTATS_MIB_INPKTS },
	{ "Ip6InHdrErrors", IPSTATS_MIB_INHDRERRORS },
	{ "Ip6InTooBigErrors", IPSTATS_MIB_INTOOBIGERRORS },
	{ "Ip6InNoRoutes", IPSTATS_MIB_INNOROUTES },
	{ "Ip6InAddrErrors", IPSTATS_MIB_INADDRERRORS },
	{ "Ip6InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS },
	{ "Ip6InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS },
	{ "Ip6InDiscards", IPSTATS_MIB_INDISCARDS },
	{ "Ip6InDelivers", IPSTATS_MIB_INDELIVERS },
	{ "Ip6OutForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS },
	{ "Ip6OutRequests", IPSTATS_MIB_OUTPKTS },
	{ "Ip6OutDiscards", IPSTATS_MIB_OUTDISCARDS },
	{ "Ip6OutNoRoutes", IPSTATS_MIB_OUTNOROUTES },
	{ "Ip6ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT },
	{ "Ip6ReasmReqds", IPSTATS_MIB_REASMREQDS },
	{ "Ip6ReasmOKs", IPSTATS_MIB_REASMOKS },
	{ "Ip6ReasmFails", IPSTATS_MIB_REASMFAILS },
	{ "Ip6FragOKs", IPSTATS_MIB_FRAGOKS },
	{ "Ip6FragFails", IPSTATS_MIB_FRAGFAILS },
	{ "Ip6FragCreates", IPSTATS_MIB_FRAGCREATES },
	{ "Ip6InMcastPkts", IPSTATS_MIB_INMCASTPKTS },
	{ "Ip6OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS },
	{ "Ip6InOctets", IPSTATS_MIB_INOCTETS },
	{ "Ip6OutOctets", IPSTATS_MIB_OUTOCTETS },
	{ "Ip6InMcastOctets", IPSTATS_MIB_INMCASTOCTETS },
	{ "Ip6OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS },
	{ "Ip6InBcastOctets", IPSTATS_MIB_INBCASTOCTETS },
	{ "Ip6OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS },
	{ "Ip6InNoECTPkts", IPSTATS_MIB_NOECTPKTS },
	{ "Ip6InECT1Pkts", IPSTATS_MIB_ECT1PKTS },
	{ "Ip6InECT0Pkts", IPSTATS_MIB_ECT0PKTS },
	{ "Ip6InCEPkts", IPSTATS_MIB_CEPKTS },
};

constexpr snmp_mib snmp6_icmp6_list[] = {
	{ "Icmp6InMsgs", ICMP6_MIB_INMSGS },
	{ "Icmp6InErrors", ICMP6_MIB_INERRORS },
	{ "Icmp6OutMsgs", ICMP6_MIB_OUTMSGS },
	{ "Icmp6OutErrors", ICMP6_MIB_OUTERRORS },
	{ "Icmp6InCsumErrors", ICMP6_MIB_CSUMERRORS },
};

// Shares its UDP_MIB_* indexes with the UDP-Lite table below; only the block passed with each list
// keeps the two protocols apart.
constexpr snmp_mib snmp6_udp6_list[] = {
	{ "Udp6InDatagrams", UDP_MIB_INDATAGRAMS },
	{ "Udp6NoPorts", UDP_MIB_NOPORTS },
	{ "Udp6InErrors", UDP_MIB_INERRORS },
	{ "Udp6OutDatagrams", UDP_MIB_OUTDATAGRAMS },
	{ "Udp6RcvbufErrors", UDP_MIB_RCVBUFERRORS },
	{ "Udp6SndbufErrors", UDP_MIB_SNDBUFERRORS },
	{ "Udp6InCsumErrors", UDP_MIB_CSUMERRORS },
	{ "Udp6IgnoredMulti", UDP_MIB_IGNOREDMULTI },
};

constexpr snmp_mib snmp6_udplite6_list[] = {
	{ "UdpLite6InDatagrams", UDP_MIB_INDATAGRAMS },
	{ "UdpLite6NoPorts", UDP_MIB_NOPORTS },
	{ "UdpLite6InErrors", UDP_MIB_INERRORS },
	{ "UdpLite6OutDatagrams", UDP_MIB_OUTDATAGRAMS },
	{ "UdpLite6RcvbufErrors", UDP_MIB_RCVBUFERRORS },
	{ "UdpLite6SndbufErrors", UDP_MIB_SNDBUFERRORS },
	{ "UdpLite6InCsumErrors", UDP_MIB_CSUMERRORS },
};

/* The names of the ICMPv6 types with counters of their own. */
const char *icmp6type2name(unsigned int type)
{
	// These are the ICMPv6 type numbers as sent on the wire: errors lie below 128, informational
	// messages from 128 up.
	switch (type) {
	case 1: return "DestUnreachs";
	case 2: return "PktTooBigs";
	case 3: return "TimeExcds";
	case 4: return "ParmProblems";
	case 128: return "Echos";
	case 129: return "EchoReplies";
	case 130: return "GroupMembQueries";
	case 131: return "GroupMembResponses";
	case 132: return "GroupMembReductions";
	case 133: return "RouterSolicits";
	case 134: return "RouterAdvertisements";
	case 135: return "NeighborSolicits";
	case 136: return "NeighborAdvertisements";
	case 137: return "Redirects";
	case 143: return "MLDv2Reports";
	// Null means no named line, as for type 138; the type still gets a numbered line once its
	// counter is nonzero.
	default: return nullptr;
	}
}

// The array length is deduced from the table, so tables need no terminating entry and a new row is
// printed without further changes.
template <size_t N>
void snmp6_seq_show_list(struct seq_file *seq, const atomic_long_t *mibs, const snmp_mib (&list)[N])
{
	for (const auto &m : list)
		seq_printf(seq, "%-32s\t%lu\n", m.name, (unsigned long)atomic_long_read(&mibs[m.entry]));
}

/* The same for a namespace's block, one copy per processor: each counter the sum of the copies. */
template <size_t N>
void snmp6_seq_show_list_pcpu(struct seq_file *seq, const atomic_long_t *mibs, const snmp_mib (&list)[N])
{
	for (const auto &m : list)
		seq_printf(seq, "%-32s\t%lu\n", m.name, (unsigned long)snmp6_fold_pcpu(mibs, m.entry));
}

// The block holds 512 counters: 0 to 255 for received types, 256 to 511 for sent ones, so bit
// 0x100 is the direction and the low byte the type. Slot 384 (0x180) is sent type 128, printed as
// Icmp6OutEchos and, if nonzero, again as Icmp6OutType128. It is read without folding, for
// namespaces and devices alike.
void snmp6_seq_show_icmpv6msg(struct seq_file *seq, const atomic_long_t *smib)
{
	// The longest name built here, Icmp6OutNeighborAdvertisements, takes 30 characters and the
	// terminator; a longer type name could be cut short by snprintf.
	char name[32];

	for (unsigned int i = 0; i < 512; i++) {
		const char *p = icmp6type2name(i & 0xff);

		if (!p)
			continue;
		snprintf(name, sizeof(name), "Icmp6%s%s", i & 0x100 ? "Out" : "In", p);
		seq_printf(seq, "%-32s\t%lu\n", name, (unsigned long)atomic_long_read(&smib[i]));
	}
	// Second pass, over all types, named or not. Counters are read afresh, so under traffic a
	// numbered line may show a higher value than its named one.
	for (unsigned int i = 0; i < 512; i++) {
		// Read once, so that the value tested is the value printed.
		unsigned long val = (unsigned long)atomic_long_read(&smib[i]);

		if (!val)
			continue;
		snprintf(name, sizeof(name), "Icmp6%sType%u", i & 0x100 ? "Out" : "In", i & 0xff);
		seq_printf(seq, "%-32s\t%lu\n", name, val);
	}
}

int snmp6_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, snmp6_seq_show);
}

// Open and release must stay paired: what single_open_net sets up is undone by single_release_net,
// while the device file below uses the plain single_open and single_release.
constinit const struct file_operations snmp6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = snmp6_seq_open,
	.release = single_release_net,
};

/* The namespace's IPv6 sockets in use per protocol, and its reassembly queues' memory. */
int sockstat6_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	// Taken once, so the flag and the size on the FRAG6 line always agree.
	const int frag_mem = atomic_read(&net->ipv6.frags.mem);

	seq_printf(seq, "TCP6: inuse %d\n", sock_prot_inuse_get(net, &tcpv6_prot));
	seq_printf(seq, "UDP6: inuse %d\n", sock_prot_inuse_get(net, &udpv6_prot));
	seq_printf(seq, "UDPLITE6: inuse %d\n", sock_prot_inuse_get(net, &udplitev6_prot));
	seq_printf(seq, "RAW6: inuse %d\n", sock_prot_inuse_get(net, &rawv6_prot));
	// Here inuse is only a flag for nonzero memory, not a number of queues: 4096 bytes held prints
	// "inuse 1 memory 4096".
	seq_printf(seq, "FRAG6: inuse %u memory %u\n", frag_mem != 0 ? 1U : 0U, (unsigned int)frag_mem);
	return 0;
}

int sockstat6_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, sockstat6_seq_show);
}

/* A device's counters: its index, then its IPv6 and ICMPv6 lists (no UDP ones). */
int snmp6_dev_seq_show(struct seq_file *seq, void *)
{
	// The pointer snmp6_register_dev attached to the proc entry, handed over by
	// snmp6_dev_seq_open.
	auto *idev = static_cast<struct inet6_dev *>(seq->private_);

	seq_printf(seq, "%-32s\t%u\n", "ifIndex", (unsigned int)idev->dev->ifindex);
	snmp6_seq_show_list(seq, idev->stats.ipv6.mibs, snmp6_ipstats_list);
	snmp6_seq_show_list(seq, idev->stats.icmpv6dev.mibs, snmp6_icmp6_list);
	snmp6_seq_show_icmpv6msg(seq, idev->stats.icmpv6msgdev.mibs);
	return 0;
}

int snmp6_dev_seq_open(struct inode *inode, struct file *file)
{
	return single_open(file, snmp6_dev_seq_show, PDE_DATA(inode));
}

constinit const struct file_operations snmp6_dev_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = snmp6_dev_seq_open,
	.release = single_release,
};

constinit const struct file_operations sockstat6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sockstat6_seq_open,
	.release = single_release_net,
};

// Creates the entries in order; on a failure the labels below fall through and undo, in reverse,
// just the steps that had succeeded. Whatever step fails, the caller gets -ENOMEM.
int ipv6_proc_init_net(struct net *net)
{
	if (!proc_create("sockstat6", 0444, net->proc_net, &sockstat6_seq_fops))
		return -ENOMEM;
	if (!proc_create("snmp6", 0444, net->proc_net, &snmp6_seq_fops))
		goto fail_snmp6;
	net->ipv6.proc_net_devsnmp6 = proc_mkdir("dev_snmp6", net->proc_net);
	if (!net->ipv6.proc_net_devsnmp6)
		goto fail_dev_snmp6;
	if (ac6_proc_init(net))
		goto fail_anycast6;
	return 0;
fail_anycast6:
	remove_proc_entry("dev_snmp6", net->proc_net);
	// Cleared along with the directory, so that no later device registration uses a removed
	// parent.
	net->ipv6.proc_net_devsnmp6 = nullptr;
fail_dev_snmp6:
	remove_proc_entry("snmp6", net->proc_net);
fail_snmp6:
	remove_proc_entry("sockstat6", net->proc_net);
	return -ENOMEM;
}

void ipv6_proc_exit_net(struct net *net)
{
	ac6_proc_exit(net);
	remove_proc_entry("sockstat6", net->proc_net);
	remove_proc_entry("dev_snmp6", net->proc_net);
	net->ipv6.proc_net_devsnmp6 = nullptr;
	remove_proc_entry("snmp6", net->proc_net);
}

constinit struct pernet_operations ipv6_proc_ops = {
	.init = ipv6_proc_init_net,
	.exit = ipv6_proc_exit_net,
};

} // namespace

// Shown through snmp6_seq_open above. The ICMPv6 per-type block goes to the unfolded printer,
// unlike the four lists around it.
int snmp6_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);

	snmp6_seq_show_list_pcpu(seq, net->ipv6.ip6_statistics->mibs, snmp6_ipstats_list);
	snmp6_seq_show_list_pcpu(seq, net->ipv6.icmpv6_statistics->mibs, snmp6_icmp6_list);
	snmp6_seq_show_icmpv6msg(seq, net->ipv6.icmpv6msg_statistics->mibs);
	snmp6_seq_show_list_pcpu(seq, net->ipv6.udp_stats_in6->mibs, snmp6_udp6_list);
	snmp6_seq_show_list_pcpu(seq, net->ipv6.udplite_stats_in6->mibs, snmp6_udplite6_list);
	return 0;
}
EXPORT_SYMBOL(snmp6_seq_show);

// Creates the device's file under the name the device has at this moment; nothing here follows a
// later rename. The file keeps a bare pointer to idev and takes no reference on it.
int snmp6_register_dev(struct inet6_dev *idev)
{
	struct proc_dir_entry *p;
	struct net *net;

	if (!idev || !idev->dev)
		return -EINVAL;
	net = dev_net(idev->dev);
	// The namespace's directory was not created, or is already gone.
	if (!net->ipv6.proc_net_devsnmp6)
		return -ENOENT;
	p = proc_create_data(idev->dev->name, 0444, net->ipv6.proc_net_devsnmp6, &snmp6_dev_seq_fops, idev);
	if (!p)
		return -ENOMEM;
	// Remembered for snmp6_unregister_dev, which removes the file by this entry and not by name.
	idev->stats.proc_dir_entry = p;
	return 0;
}
EXPORT_SYMBOL(snmp6_register_dev);

int snmp6_unregister_dev(struct inet6_dev *idev)
{
	struct net *net = dev_net(idev->dev);

	if (!net->ipv6.proc_net_devsnmp6)
		return -ENOENT;
	// Never registered, or already unregistered.
	if (!idev->stats.proc_dir_entry)
		return -EINVAL;
	/* Waits for the readers of the file, which look at idev. */
	proc_remove(idev->stats.proc_dir_entry);
	// Makes a second call return -EINVAL instead of removing the same entry twice.
	idev->stats.proc_dir_entry = nullptr;
	return 0;
}
EXPORT_SYMBOL(snmp6_unregister_dev);

// Must succeed before devices register, since the per-namespace init creates the directory their
// files go into.
int ipv6_misc_proc_init(void)
{
	return register_pernet_subsys(&ipv6_proc_ops);
}

void ipv6_misc_proc_exit(void)
{
	unregister_pernet_subsys(&ipv6_proc_ops);
}
