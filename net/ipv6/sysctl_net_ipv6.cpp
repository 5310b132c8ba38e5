/*
 * The net.ipv6 files: the namespace's own table (bindv6only, flow labels,
 * identifier regeneration ...) with its "route" and "icmp" directories,
 * registered for every namespace, and the listener-discovery limits, which
 * are the system's and live only in the first namespace.
 */
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/transp_v6.h>
#include <net/mld.h>
#include <net/netns_ipv6.h>
#include <varno/net_namespace.h>
#include <varno/sysctl.h>
#include <varno/slab.h>
#include <varno/errno.h>

// Publishes integer settings as files under net/ipv6 through sysctl tables. Registration puts the
// system-wide table into the first namespace, then hands the init and exit pair to the pernet
// machinery, which runs them for each namespace. Init copies a template, moves its data pointers
// to that namespace's fields, obtains the route and icmp tables and registers all three. The
// registered headers stay in the namespace, and exit gets the tables back through them in order to
// free them.
int sysctl_mld_max_msf = MLD_MAX_MSF_DEFAULT;
int sysctl_mld_qrv = MLD_QRV_DEFAULT;

namespace {

// Bounds for proc_dointvec_minmax, which takes them by address through extra1 and extra2, so they
// need storage of their own.
constinit int zero = 0, one = 1, three = 3;

// Each field must be an int inside init_net, since maxlen is sizeof(int) and the data pointer is
// later moved by its offset there. Trailing arguments add further initializers, such as the 0 to 3
// bounds of auto_flowlabels.
#define IPV6_ROW(name, field, handler, ...)                                                            \
	{                                                                                              \
		.procname = name, .data = &init_net.ipv6.field, .maxlen = sizeof(int), .mode = 0644,   \
		.proc_handler = handler, __VA_ARGS__                                                   \
	}

/* One namespace's settings; every copy is pointed at its namespace's fields. */
constinit const struct ctl_table ipv6_table_template[] = {
	IPV6_ROW("bindv6only", sysctl_bindv6only, proc_dointvec),
	IPV6_ROW("anycast_src_echo_reply", sysctl_anycast_src_echo_reply, proc_dointvec),
	IPV6_ROW("flowlabel_consistency", sysctl_flowlabel_consistency, proc_dointvec),
	IPV6_ROW("auto_flowlabels", sysctl_auto_flowlabels, proc_dointvec_minmax, .extra1 = &zero, .extra2 = &three),
	IPV6_ROW("fwmark_reflect", sysctl_fwmark_reflect, proc_dointvec),
	IPV6_ROW("idgen_retries", sysctl_idgen_retries, proc_dointvec),
	IPV6_ROW("idgen_delay", sysctl_idgen_delay, proc_dointvec_jiffies),
	IPV6_ROW("flowlabel_state_ranges", sysctl_flowlabel_state_ranges, proc_dointvec),
	IPV6_ROW("ip_nonlocal_bind", sysctl_ip_nonlocal_bind, proc_dointvec),
	{},
};
#undef IPV6_ROW

/* The system-wide ones. */
constinit struct ctl_table ipv6_rotable[] = {
	{
		.procname = "mld_max_msf", .data = &sysctl_mld_max_msf, .maxlen = sizeof(int), .mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "mld_qrv", .data = &sysctl_mld_qrv, .maxlen = sizeof(int), .mode = 0644,
		.proc_handler = proc_dointvec_minmax, .extra1 = &one,
	},
	{},
};

constinit struct ctl_table_header *ip6_header;

/* The copy's data pointers moved from the first namespace's fields to net's. */
void ipv6_table_point(struct ctl_table *table, struct net *net)
{
	// A field 0x40 bytes into init_net becomes net + 0x40; for init_net itself nothing changes.
	// Run this once per fresh copy, as a second pass would measure offsets from the wrong base.
	// The empty last row ends the loop.
	for (struct ctl_table *t = table; t->procname; t++)
		t->data = reinterpret_cast<char *>(net) +
			  (static_cast<char *>(t->data) - reinterpret_cast<char *>(&init_net));
}

// Serves both a half-finished init and exit: headers that are null are skipped, and kfree accepts
// null tables.
void ipv6_sysctl_free(struct net *net, struct ctl_table *ipv6_table, struct ctl_table *route_table,
		      struct ctl_table *icmp_table)
{
	if (net->ipv6.icmp_hdr)
		unregister_net_sysctl_table(net->ipv6.icmp_hdr);
	if (net->ipv6.route_hdr)
		unregister_net_sysctl_table(net->ipv6.route_hdr);
	if (net->ipv6.ipv6_hdr)
		unregister_net_sysctl_table(net->ipv6.ipv6_hdr);
	net->ipv6.icmp_hdr = net->ipv6.route_hdr = net->ipv6.ipv6_hdr = nullptr;
	// The tables are freed only after their headers are unregistered, because a registered header
	// still refers to its table.
	kfree(icmp_table);
	kfree(route_table);
	kfree(ipv6_table);
}

int ipv6_sysctl_net_init(struct net *net)
{
	// The size includes the empty last row, so the copy is terminated too.
	auto *ipv6_table = static_cast<struct ctl_table *>(
		kmemdup(ipv6_table_template, sizeof(ipv6_table_template), GFP_KERNEL));
	struct ctl_table *route_table = nullptr, *icmp_table = nullptr;

	// Cleared before anything can fail, so the cleanup unregisters only what this call registered.
	net->ipv6.ipv6_hdr = net->ipv6.route_hdr = net->ipv6.icmp_hdr = nullptr;
	if (!ipv6_table)
		return -ENOMEM;
	ipv6_table_point(ipv6_table, net);
	route_table = ipv6_route_sysctl_init(net);
	icmp_table = ipv6_icmp_sysctl_init(net);
	if (!route_table || !icmp_table)
		goto fail;
	net->ipv6.ipv6_hdr = register_net_sysctl(net, "net/ipv6", ipv6_table);
	if (!net->ipv6.ipv6_hdr)
		goto fail;
	net->ipv6.route_hdr = register_net_sysctl(net, "net/ipv6/route", route_table);
	if (!net->ipv6.route_hdr)
		goto fail;
	net->ipv6.icmp_hdr = register_net_sysctl(net, "net/ipv6/icmp", icmp_table);
	if (!net->ipv6.icmp_hdr)
		goto fail;
	return 0;
fail:
	ipv6_sysctl_free(net, ipv6_table, route_table, icmp_table);
	return -ENOMEM;
}

void ipv6_sysctl_net_exit(struct net *net)
{
	// The table pointers must be fetched first: ipv6_sysctl_free unregisters the headers and
	// clears the fields they are read from.
	struct ctl_table *ipv6_table = net->ipv6.ipv6_hdr ? net->ipv6.ipv6_hdr->ctl_table_arg : nullptr;
	struct ctl_table *route_table = net->ipv6.route_hdr ? net->ipv6.route_hdr->ctl_table_arg : nullptr;
	struct ctl_table *icmp_table = net->ipv6.icmp_hdr ? net->ipv6.icmp_hdr->ctl_table_arg : nullptr;

	ipv6_sysctl_free(net, ipv6_table, route_table, icmp_table);
}

constinit struct pernet_operations ipv6_sysctl_net_ops = {
	.init = ipv6_sysctl_net_init,
	.exit = ipv6_sysctl_net_exit,
};

} // namespace

int ipv6_sysctl_register(void)
{
	ip6_header = register_net_sysctl(&init_net, "net/ipv6", ipv6_rotable);
	if (!ip6_header)
		return -ENOMEM;
	int err = register_pernet_subsys(&ipv6_sysctl_net_ops);

	// Without the per-namespace part the system-wide table is withdrawn as well, so a failed call
	// leaves neither registered.
	if (err) {
		unregister_net_sysctl_table(ip6_header);
		ip6_header = nullptr;
	}
	return err;
}

void ipv6_sysctl_unregister(void)
{
	unregister_net_sysctl_table(ip6_header);
	ip6_header = nullptr;
	unregister_pernet_subsys(&ipv6_sysctl_net_ops);
}
