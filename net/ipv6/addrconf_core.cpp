/*
 * IPv6 address classification: the type and scope of an address from its
 * bytes alone, and how many leading bits two addresses share. No state:
 * the packet path, routing and source selection all call these.
 */
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <varno/export.h>
#include <varno/errno.h>

constinit const struct in6_addr in6addr_linklocal_allnodes = {
	{ { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01 } }
};
EXPORT_SYMBOL(in6addr_linklocal_allnodes);

namespace {

int eafnosupport_ipv6_dst_lookup(struct net *, struct sock *, struct dst_entry **, struct flowi6 *)
{
	return -EAFNOSUPPORT;
}

constinit const struct ipv6_stub ipv6_stub_without_ipv6 = {
	.ipv6_dst_lookup = eafnosupport_ipv6_dst_lookup,
};

} // namespace

/* Until the IPv6 family has started, lookups through it are refused. */
const struct ipv6_stub *ipv6_stub = &ipv6_stub_without_ipv6;
EXPORT_SYMBOL_GPL(ipv6_stub);

namespace {

/* A multicast scope nibble's type bits beside the multicast bit. */
int mc_scope_type(unsigned int scope)
{
	switch (scope) {
	case IPV6_ADDR_SCOPE_NODELOCAL:
		return ADDR6T_LOOPBACK;
	case IPV6_ADDR_SCOPE_LINKLOCAL:
		return ADDR6T_LINKLOCAL;
	case IPV6_ADDR_SCOPE_SITELOCAL:
		return ADDR6T_SITELOCAL;
	default:
		return 0;
	}
}

constexpr int scope_word(unsigned int scope)
{
	return (int)(scope << 16);
}

} // namespace

int __ipv6_addr_type(const struct in6_addr *addr)
{
	const u8 *b = addr->s6_addr;

	if ((b[0] & 0xE0) != 0x00 && (b[0] & 0xE0) != 0xE0)
		return ADDR6T_UNICAST | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
	if (b[0] == 0xFF) {
		unsigned int s = b[1] & 0x0F;

		return ADDR6T_MULTICAST | mc_scope_type(s) | scope_word(s);
	}
	if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
		return ADDR6T_UNICAST | ADDR6T_LINKLOCAL | scope_word(IPV6_ADDR_SCOPE_LINKLOCAL);
	if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0)
		return ADDR6T_UNICAST | ADDR6T_SITELOCAL | scope_word(IPV6_ADDR_SCOPE_SITELOCAL);
	if ((b[0] & 0xFE) == 0xFC)
		return ADDR6T_UNICAST | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
	if (addr->s6_addr32[0] | addr->s6_addr32[1])
		return ADDR6T_UNICAST | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
	if (b[8] == 0 && b[9] == 0 && b[10] == 0xFF && b[11] == 0xFF)
		return ADDR6T_MAPPED | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
	if (addr->s6_addr32[2])
		return ADDR6T_UNICAST | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
	if (addr->s6_addr32[3] == 0)
		return ADDR6T_ANY;
	if (addr->s6_addr32[3] == __builtin_bswap32(1))
		return ADDR6T_UNICAST | ADDR6T_LOOPBACK | scope_word(IPV6_ADDR_SCOPE_LINKLOCAL);
	return ADDR6T_UNICAST | ADDR6T_COMPATV4 | scope_word(IPV6_ADDR_SCOPE_GLOBAL);
}
EXPORT_SYMBOL(__ipv6_addr_type);

int ipv6_addr_diff(const struct in6_addr *a1, const struct in6_addr *a2)
{
	for (int i = 0; i < 4; i++) {
		u32 x = __builtin_bswap32(a1->s6_addr32[i] ^ a2->s6_addr32[i]);

		if (x)
			return i * 32 + __builtin_clz(x);
	}
	return 128;
}
EXPORT_SYMBOL(ipv6_addr_diff);
