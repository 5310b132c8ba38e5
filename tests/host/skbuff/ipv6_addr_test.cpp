/*
 * IPv6 address classification (type bits and scope of each kind of
 * address), prefix matching at every length boundary, the common-prefix
 * length, and the special groups derived from an address.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>

#include "host_prefix.h"
#include <net/ipv6.h>
#include <varno/net_utils.h>
#include "host_unprefix.h"

namespace {

struct in6_addr addr_of(const char *text)
{
	struct in6_addr a;

	EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
	return a;
}

struct TypeCase {
	const char *text;
	int type;  /* the low half */
	int scope; /* bits 16 and up; -1 for the unspecified address */
};

TEST(Ipv6AddrType, EveryKind)
{
	static const TypeCase cases[] = {
		{ "::", ADDR6T_ANY, -1 },
		{ "::1", ADDR6T_UNICAST | ADDR6T_LOOPBACK, IPV6_ADDR_SCOPE_LINKLOCAL },
		{ "::ffff:10.0.0.1", ADDR6T_MAPPED, IPV6_ADDR_SCOPE_GLOBAL },
		{ "::10.0.0.1", ADDR6T_UNICAST | ADDR6T_COMPATV4, IPV6_ADDR_SCOPE_GLOBAL },
		{ "::1:0:0:1", ADDR6T_UNICAST, IPV6_ADDR_SCOPE_GLOBAL },
		{ "2001:db8::1", ADDR6T_UNICAST, IPV6_ADDR_SCOPE_GLOBAL },
		{ "fc00::1", ADDR6T_UNICAST, IPV6_ADDR_SCOPE_GLOBAL },
		{ "fd00::1", ADDR6T_UNICAST, IPV6_ADDR_SCOPE_GLOBAL },
		{ "fe80::1", ADDR6T_UNICAST | ADDR6T_LINKLOCAL, IPV6_ADDR_SCOPE_LINKLOCAL },
		{ "febf::1", ADDR6T_UNICAST | ADDR6T_LINKLOCAL, IPV6_ADDR_SCOPE_LINKLOCAL },
		{ "fec0::1", ADDR6T_UNICAST | ADDR6T_SITELOCAL, IPV6_ADDR_SCOPE_SITELOCAL },
		{ "ff01::1", ADDR6T_MULTICAST | ADDR6T_LOOPBACK, IPV6_ADDR_SCOPE_NODELOCAL },
		{ "ff02::1", ADDR6T_MULTICAST | ADDR6T_LINKLOCAL, IPV6_ADDR_SCOPE_LINKLOCAL },
		{ "ff05::1", ADDR6T_MULTICAST | ADDR6T_SITELOCAL, IPV6_ADDR_SCOPE_SITELOCAL },
		{ "ff08::1", ADDR6T_MULTICAST, IPV6_ADDR_SCOPE_ORGLOCAL },
		{ "ff0e::1", ADDR6T_MULTICAST, IPV6_ADDR_SCOPE_GLOBAL },
		{ "ff13::1", ADDR6T_MULTICAST, 3 },
		{ "e000::1", ADDR6T_UNICAST, IPV6_ADDR_SCOPE_GLOBAL },
	};
	for (const auto &c : cases) {
		struct in6_addr a = addr_of(c.text);
		int w = __ipv6_addr_type(&a);

		EXPECT_EQ(w & 0xffff, c.type) << c.text;
		EXPECT_EQ(ipv6_addr_src_scope(&a), c.scope) << c.text;
		EXPECT_EQ(ipv6_addr_scope(&a), c.type & ADDR6T_SCOPE_MASK) << c.text;
	}
}

TEST(Ipv6AddrType, Predicates)
{
	struct in6_addr lo = addr_of("::1"), any = addr_of("::"), mapped = addr_of("::ffff:1.2.3.4");

	EXPECT_TRUE(ipv6_addr_loopback(&lo));
	EXPECT_FALSE(ipv6_addr_loopback(&any));
	EXPECT_TRUE(ipv6_addr_any(&any));
	EXPECT_TRUE(ipv6_addr_v4mapped(&mapped));
	EXPECT_FALSE(ipv6_addr_v4mapped(&lo));
	struct in6_addr sol, want = addr_of("ff02::1:ff12:3456");

	addrconf_addr_solict_mult(&(const struct in6_addr &)addr_of("fe80::5054:ff:fe12:3456"), &sol);
	EXPECT_TRUE(ipv6_addr_equal(&sol, &want));
	EXPECT_TRUE(ipv6_addr_is_solict_mult(&sol));
	struct in6_addr all = addr_of("ff02::1"), not_sol = addr_of("ff02::2:ff12:3456");

	EXPECT_TRUE(ipv6_addr_is_ll_all_nodes(&all));
	EXPECT_FALSE(ipv6_addr_is_solict_mult(&not_sol));
}

/* Two addresses that first differ at bit `bit`: equal on every shorter prefix, not on any longer. */
TEST(Ipv6Prefix, EveryBoundary)
{
	for (int bit = 0; bit < 128; bit++) {
		struct in6_addr a = addr_of("2001:db8:1234:5678:9abc:def0:1357:9bdf"), b = a;

		b.s6_addr[bit / 8] ^= (uint8_t)(0x80 >> (bit % 8));
		EXPECT_EQ(ipv6_addr_diff(&a, &b), bit);
		EXPECT_TRUE(ipv6_prefix_equal(&a, &b, (unsigned)bit)) << bit;
		EXPECT_FALSE(ipv6_prefix_equal(&a, &b, (unsigned)bit + 1)) << bit;
		struct in6_addr pa, pb;

		ipv6_addr_prefix(&pa, &a, bit);
		ipv6_addr_prefix(&pb, &b, bit);
		EXPECT_TRUE(ipv6_addr_equal(&pa, &pb)) << bit;
		ipv6_addr_prefix(&pa, &a, bit + 1);
		ipv6_addr_prefix(&pb, &b, bit + 1);
		EXPECT_FALSE(ipv6_addr_equal(&pa, &pb)) << bit;
	}
	struct in6_addr a = addr_of("2001:db8::1");

	EXPECT_EQ(ipv6_addr_diff(&a, &a), 128);
	EXPECT_TRUE(ipv6_prefix_equal(&a, &a, 128));
	EXPECT_FALSE(ipv6_prefix_equal(&a, &a, 129)); /* no such prefix */
	EXPECT_TRUE(ipv6_prefix_equal(&a, &(const struct in6_addr &)addr_of("::"), 0));
}

} // namespace
