/*
 * The IPv4 protocol-handler and offload tables: one slot per IP protocol
 * number, filled once and read under RCU by the receive path.
 */
#include <net/protocol.h>
#include <varno/rcupdate.h>
#include <varno/netdevice.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/errno.h>

const struct net_protocol *inet_protos[MAX_INET_PROTOS];
const struct net_offload *inet_offloads[MAX_INET_PROTOS];

int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	const struct net_protocol *expected = nullptr;

	/* Every namespace receives through this table: a handler must work in all of them. */
	if (!prot->netns_ok) {
		pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
		return -EINVAL;
	}
	return __atomic_compare_exchange_n(&inet_protos[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST)
		       ? 0
		       : -1;
}
EXPORT_SYMBOL(inet_add_protocol);

int inet_add_offload(const struct net_offload *prot, unsigned char protocol)
{
	const struct net_offload *expected = nullptr;

	return __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST)
		       ? 0
		       : -1;
}
EXPORT_SYMBOL(inet_add_offload);

int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	const struct net_protocol *expected = prot;
	int ret = __atomic_compare_exchange_n(&inet_protos[protocol], &expected, nullptr, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST)
			  ? 0
			  : -1;

	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet_del_protocol);

int inet_del_offload(const struct net_offload *prot, unsigned char protocol)
{
	const struct net_offload *expected = prot;
	int ret = __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, nullptr, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
			  ? 0
			  : -1;

	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet_del_offload);
