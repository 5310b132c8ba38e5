/*
 * The IPv6 next-header handler table: one slot per protocol number, for the
 * extension headers and the upper-layer protocols alike, read under RCU by
 * local delivery.
 */
#include <net/transp_v6.h>
#include <net/protocol.h>
#include <varno/rcupdate.h>
#include <varno/netdevice.h>
#include <varno/export.h>

// Keeps two tables indexed by protocol number, one of receive handlers and one of offloads, both
// changed by atomic compare-and-exchange without a lock. A slot is claimed only while null and
// cleared only by whoever passes the pointer it holds, so racing callers cannot overwrite each
// other.
const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS];

int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
	const struct inet6_protocol *expected = nullptr;

	// Returns -1, not an errno, when the slot is taken, even by the same handler.
	return __atomic_compare_exchange_n(&inet6_protos[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST)
		       ? 0
		       : -1;
}
EXPORT_SYMBOL(inet6_add_protocol);

int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
	const struct inet6_protocol *expected = prot;
	int ret = __atomic_compare_exchange_n(&inet6_protos[protocol], &expected, nullptr, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST)
			  ? 0
			  : -1;

	// Waits for readers that may still hold the old pointer, even when nothing was removed; this
	// can sleep.
	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet6_del_protocol);

const struct net_offload *inet6_offloads[MAX_INET_PROTOS];

int inet6_add_offload(const struct net_offload *prot, unsigned char protocol)
{
	const struct net_offload *expected = nullptr;

	return __atomic_compare_exchange_n(&inet6_offloads[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST)
		       ? 0
		       : -1;
}
EXPORT_SYMBOL(inet6_add_offload);

int inet6_del_offload(const struct net_offload *prot, unsigned char protocol)
{
	const struct net_offload *expected = prot;
	int ret = __atomic_compare_exchange_n(&inet6_offloads[protocol], &expected, nullptr, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST)
			  ? 0
			  : -1;

	// Only after this wait may a caller discard the offload it removed.
	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet6_del_offload);
