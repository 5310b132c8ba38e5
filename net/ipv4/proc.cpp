/*
 * The IPv4 statistics files of each namespace's /proc/net: "snmp" (the
 * MIB-II groups IP, ICMP, TCP, UDP and UDP-Lite, and ICMP counts per
 * message type) and "netstat" (the extended TCP and IP counters). Header
 * lines, label order and number formats are read by SNMP agents and
 * netstat-like tools, so they never change.
 */
#include <net/snmp.h>
#include <net/ip.h>
#include <varno/inetdevice.h>
#include <varno/net_namespace.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/fs.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/percpu_counter.h>
#include <varno/bottom_half.h>
#include <varno/inet_timewait_sock.h>
#include <net/udp.h>
#include <net/raw.h>

struct snmp_mib {
	const char *name;
	int entry;
};

namespace {

constexpr snmp_mib snmp4_ipstats_list[] = {
	{"InReceives", IPSTATS_MIB_INPKTS},
	{"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
	{"InAddrErrors", IPSTATS_MIB_INADDRERRORS},
	{"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
	{"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
	{"InDiscards", IPSTATS_MIB_INDISCARDS},
	{"InDelivers", IPSTATS_MIB_INDELIVERS},
	{"OutRequests", IPSTATS_MIB_OUTPKTS},
	{"OutDiscards", IPSTATS_MIB_OUTDISCARDS},
	{"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
	{"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
	{"ReasmReqds", IPSTATS_MIB_REASMREQDS},
	{"ReasmOKs", IPSTATS_MIB_REASMOKS},
	{"ReasmFails", IPSTATS_MIB_REASMFAILS},
	{"FragOKs", IPSTATS_MIB_FRAGOKS},
	{"FragFails", IPSTATS_MIB_FRAGFAILS},
	{"FragCreates", IPSTATS_MIB_FRAGCREATES},
};

constexpr snmp_mib snmp4_ipextstats_list[] = {
	{"InNoRoutes", IPSTATS_MIB_INNOROUTES},
	{"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
	{"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
	{"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
	{"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},
	{"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
	{"InOctets", IPSTATS_MIB_INOCTETS},
	{"OutOctets", IPSTATS_MIB_OUTOCTETS},
	{"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
	{"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
	{"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
	{"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
	{"InCsumErrors", IPSTATS_MIB_CSUMERRORS},
	{"InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
	{"InECT1Pkts", IPSTATS_MIB_ECT1PKTS},
	{"InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
	{"InCEPkts", IPSTATS_MIB_CEPKTS},
};

struct icmp_label {
	const char *name;
	int index;
};

constexpr icmp_label icmpmibmap[] = {
	{"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12}, {"SrcQuenchs", 4},
	{"Redirects", 5}, {"Echos", 8}, {"EchoReps", 0}, {"Timestamps", 13},
	{"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

constexpr snmp_mib snmp4_tcp_list[] = {
	{"RtoAlgorithm", TCP_MIB_RTOALGORITHM},
	{"RtoMin", TCP_MIB_RTOMIN},
	{"RtoMax", TCP_MIB_RTOMAX},
	{"MaxConn", TCP_MIB_MAXCONN},
	{"ActiveOpens", TCP_MIB_ACTIVEOPENS},
	{"PassiveOpens", TCP_MIB_PASSIVEOPENS},
	{"AttemptFails", TCP_MIB_ATTEMPTFAILS},
	{"EstabResets", TCP_MIB_ESTABRESETS},
	{"CurrEstab", TCP_MIB_CURRESTAB},
	{"InSegs", TCP_MIB_INSEGS},
	{"OutSegs", TCP_MIB_OUTSEGS},
	{"RetransSegs", TCP_MIB_RETRANSSEGS},
	{"InErrs", TCP_MIB_INERRS},
	{"OutRsts", TCP_MIB_OUTRSTS},
	{"InCsumErrors", TCP_MIB_CSUMERRORS},
};

constexpr snmp_mib snmp4_udp_list[] = {
	{"InDatagrams", UDP_MIB_INDATAGRAMS},
	{"NoPorts", UDP_MIB_NOPORTS},
	{"InErrors", UDP_MIB_INERRORS},
	{"OutDatagrams", UDP_MIB_OUTDATAGRAMS},
	{"RcvbufErrors", UDP_MIB_RCVBUFERRORS},
	{"SndbufErrors", UDP_MIB_SNDBUFERRORS},
	{"InCsumErrors", UDP_MIB_CSUMERRORS},
	{"IgnoredMulti", UDP_MIB_IGNOREDMULTI},
};

constexpr snmp_mib snmp4_net_list[] = {
#define VARNO_MIB_ITEM(name, label) {label, VARNO_MIB_##name},
	VARNO_MIB_LIST(VARNO_MIB_ITEM)
#undef VARNO_MIB_ITEM
};
static_assert(sizeof(snmp4_net_list) / sizeof(snmp4_net_list[0]) == 117);
static_assert(snmp4_net_list[116].entry == 117 && __VARNO_MIB_MAX == 118);

template <size_t N>
void put_labels(struct seq_file *seq, const char *group, const snmp_mib (&list)[N])
{
	seq_printf(seq, "\n%s:", group);
	for (const auto &m : list)
		seq_printf(seq, " %s", m.name);
}

template <size_t N, typename Mib>
void put_values(struct seq_file *seq, const char *group, const snmp_mib (&list)[N], const Mib &mib)
{
	seq_printf(seq, "\n%s:", group);
	for (const auto &m : list)
		seq_printf(seq, " %lu", (unsigned long)SNMP_READ_STATS(mib, m.entry));
}

/* Per-type lines in pairs of at most 16 entries, so a line stays readable. */
void icmpmsg_put_line(struct seq_file *seq, const unsigned long *vals, const unsigned short *type, int count)
{
	if (!count)
		return;
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %lu", vals[j]);
}

void icmpmsg_put(struct seq_file *seq, struct net *net)
{
	constexpr int PERLINE = 16;
	unsigned long vals[PERLINE];
	unsigned short type[PERLINE];
	int count = 0;

	for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
		unsigned long val = (unsigned long)SNMP_READ_STATS(net->ipv4.icmpmsg_statistics, i);
		if (!val)
			continue;
		type[count] = (unsigned short)i;
		vals[count++] = val;
		if (count == PERLINE) {
			icmpmsg_put_line(seq, vals, type, count);
			count = 0;
		}
	}
	icmpmsg_put_line(seq, vals, type, count);
}

void icmp_put(struct seq_file *seq, struct net *net)
{
	const auto &msg = net->ipv4.icmpmsg_statistics;
	const auto &icmp = net->ipv4.icmp_statistics;

	seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " In%s", m.name);
	seq_puts(seq, " OutMsgs OutErrors");
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " Out%s", m.name);
	seq_printf(seq, "\nIcmp: %lu %lu %lu", (unsigned long)SNMP_READ_STATS(icmp, ICMP_MIB_INMSGS),
		   (unsigned long)SNMP_READ_STATS(icmp, ICMP_MIB_INERRORS),
		   (unsigned long)SNMP_READ_STATS(icmp, ICMP_MIB_CSUMERRORS));
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " %lu", (unsigned long)SNMP_READ_STATS(msg, m.index));
	seq_printf(seq, " %lu %lu", (unsigned long)SNMP_READ_STATS(icmp, ICMP_MIB_OUTMSGS),
		   (unsigned long)SNMP_READ_STATS(icmp, ICMP_MIB_OUTERRORS));
	for (const auto &m : icmpmibmap)
		seq_printf(seq, " %lu", (unsigned long)SNMP_READ_STATS(msg, 256 + m.index));
}

} // namespace

int snmp_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);

	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	for (const auto &m : snmp4_ipstats_list)
		seq_printf(seq, " %s", m.name);
	seq_printf(seq, "\nIp: %d %d", IPV4_DEVCONF_ALL(net, FORWARDING) ? 1 : 2, net->ipv4.sysctl_ip_default_ttl);
	for (const auto &m : snmp4_ipstats_list)
		seq_printf(seq, " %llu", (unsigned long long)SNMP_READ_STATS(net->ipv4.ip_statistics, m.entry));

	icmp_put(seq, net);
	icmpmsg_put(seq, net);

	put_labels(seq, "Tcp", snmp4_tcp_list);
	seq_puts(seq, "\nTcp:");
	for (const auto &m : snmp4_tcp_list) {
		long v = (long)snmp_fold_field(net->ipv4.tcp_statistics.mibs, m.entry);
		/* MaxConn is -1 ("no limit") and must read as such. */
		if (m.entry == TCP_MIB_MAXCONN)
			seq_printf(seq, " %ld", v);
		else
			seq_printf(seq, " %lu", (unsigned long)v);
	}

	put_labels(seq, "Udp", snmp4_udp_list);
	put_values(seq, "Udp", snmp4_udp_list, net->ipv4.udp_statistics);
	put_labels(seq, "UdpLite", snmp4_udp_list);
	put_values(seq, "UdpLite", snmp4_udp_list, net->ipv4.udplite_statistics);
	seq_putc(seq, '\n');
	return 0;
}

int netstat_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);

	seq_puts(seq, "TcpExt:");
	for (const auto &m : snmp4_net_list)
		seq_printf(seq, " %s", m.name);
	put_values(seq, "TcpExt", snmp4_net_list, net->ipv4.net_statistics);

	put_labels(seq, "IpExt", snmp4_ipextstats_list);
	seq_puts(seq, "\nIpExt:");
	for (const auto &m : snmp4_ipextstats_list)
		seq_printf(seq, " %llu", (unsigned long long)SNMP_READ_STATS(net->ipv4.ip_statistics, m.entry));
	seq_putc(seq, '\n');
	return 0;
}

namespace {

int snmp_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, snmp_seq_show);
}

int netstat_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, netstat_seq_show);
}

constinit const struct file_operations snmp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = snmp_seq_open,
	.release = single_release_net,
};

constinit const struct file_operations netstat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = netstat_seq_open,
	.release = single_release_net,
};

/* Sockets and memory per protocol: in use in this namespace, memory of the whole system. */
int sockstat_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	unsigned int frag_mem;
	int orphans, sockets;

	local_bh_disable();
	orphans = (int)percpu_counter_sum_positive(&tcp_orphan_count);
	sockets = tcp_prot.sockets_allocated ? (int)percpu_counter_sum_positive(tcp_prot.sockets_allocated) : 0;
	local_bh_enable();

	socket_seq_show(seq);
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(net, &tcp_prot),
		   orphans, atomic_read(&tcp_death_row.tw_count), sockets,
		   atomic_long_read(&tcp_memory_allocated));
	seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot),
		   atomic_long_read(&udp_memory_allocated));
	seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
	seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_prot));
	frag_mem = (unsigned int)ip_frag_mem(net);
	seq_printf(seq, "FRAG: inuse %u memory %u\n", !!frag_mem, frag_mem);
	return 0;
}

int sockstat_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, sockstat_seq_show);
}

constinit const struct file_operations sockstat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sockstat_seq_open,
	.release = single_release_net,
};

int ip_proc_init_net(struct net *net)
{
	if (!proc_create("sockstat", 0444, net->proc_net, &sockstat_seq_fops))
		goto out_sockstat;
	if (!proc_create("netstat", 0444, net->proc_net, &netstat_seq_fops))
		goto out_netstat;
	if (!proc_create("snmp", 0444, net->proc_net, &snmp_seq_fops))
		goto out_snmp;
	return 0;
out_snmp:
	remove_proc_entry("netstat", net->proc_net);
out_netstat:
	remove_proc_entry("sockstat", net->proc_net);
out_sockstat:
	return -ENOMEM;
}

void ip_proc_exit_net(struct net *net)
{
	remove_proc_entry("snmp", net->proc_net);
	remove_proc_entry("netstat", net->proc_net);
	remove_proc_entry("sockstat", net->proc_net);
}

constinit struct pernet_operations ip_proc_ops = {
	.init = ip_proc_init_net,
	.exit = ip_proc_exit_net,
};

} // namespace

int __init ip_misc_proc_init(void)
{
	return register_pernet_subsys(&ip_proc_ops);
}
