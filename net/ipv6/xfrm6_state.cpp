/*
 * What IPv6 supplies to associations: temporary selectors and properties
 * of larval associations, header extraction, and the outbound order of
 * associations and templates (transport before route optimisation before
 * tunnels).
 */
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <varno/string.h>

namespace {

// Builds the narrowest selector for a flow: both addresses to all 128 bits and both ports under a
// full mask. The mask 0xffff reads the same in either byte order and needs no swap.
void __xfrm6_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
	const struct flowi6 *fl6 = &fl->u.ip6;

	memset(sel, 0, sizeof(*sel));
	sel->daddr.in6 = fl6->daddr;
	sel->saddr.in6 = fl6->saddr;
	sel->prefixlen_d = 128;
	sel->prefixlen_s = 128;
	sel->family = AF_INET6;
	sel->proto = fl6->flowi6_proto;
	sel->ifindex = fl6->flowi6_oif;
	sel->dport_mask = 0xffff;
	sel->sport_mask = 0xffff;
	// The protocol decides which member of the uli union holds the port values, so it is passed
	// along with the union.
	xfrm_flowi_ports(&fl6->uli, fl6->flowi6_proto, &sel->sport, &sel->dport);
}

void xfrm6_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl, const xfrm_address_t *daddr,
			const xfrm_address_t *saddr)
{
	// The copy brings the template's destination with it, so the wildcard test has to follow. A
	// template that names its ends keeps them; one left at the any-address takes the address
	// passed in.
	x->id = tmpl->id;
	if (xfrm_addr_any(&x->id.daddr, AF_INET6))
		x->id.daddr = *daddr;
	x->props.saddr = tmpl->saddr;
	if (xfrm_addr_any(&x->props.saddr, AF_INET6))
		x->props.saddr = *saddr;
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = AF_INET6;
}

} // namespace

extern "C" int xfrm6_extract_header(struct sk_buff *skb)
{
	const u8 *h = skb_network_header(skb);
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);

	// The fixed header only: 40 bytes, without extension headers.
	cb->ihl = sizeof(struct ipv6hdr);
	cb->id = 0;
	// IPv4's don't-fragment bit in network order, as routers do not fragment IPv6 either.
	cb->frag_off = __builtin_bswap16(0x4000);
	// The traffic class straddles two bytes: 0x6A 0xB1 gives 0xA0 | 0x0B = 0xAB, the cast dropping
	// the version.
	cb->tos = (u8)((h[0] << 4) | (h[1] >> 4));
	cb->ttl = h[7];
	cb->optlen = 0;
	// The first of the three bytes still carries the low half of the traffic class above the
	// 20-bit label.
	memcpy(cb->flow_lbl, h + 1, 3);
	return 0;
}

namespace {

int xfrm6_extract_input(struct xfrm_state *, struct sk_buff *skb)
{
	return xfrm6_extract_header(skb);
}

/* A stable counting sort by class, classes 1..maxclass. */
template <typename T, typename ClassOf>
void class_sort(T **dst, T **src, int n, int maxclass, ClassOf class_of)
{
	// Slot 0 stays unused, so classes may run from 1 to 5 and maxclass must not exceed 5.
	int count[6] = {};

	for (int i = 0; i < n; i++)
		count[class_of(src[i])]++;
	for (int c = 2; c <= maxclass; c++)
		count[c] += count[c - 1];
	// A class starts where the lower ones end. Classes 3, 1, 3, 1 add up to counts 2, 2, 4, so
	// class 1 starts at 0 and class 3 at 2.
	int start[6] = {};
	for (int c = 2; c <= maxclass; c++)
		start[c] = count[c - 1];
	for (int i = 0; i < n; i++) {
		int c = class_of(src[i]);
		// Walking src forwards keeps equals in their order. Each slot of src is cleared once
		// moved, so dst must be a separate array.
		dst[start[c]++] = src[i];
		src[i] = nullptr;
	}
}

int __xfrm6_tmpl_sort(const struct xfrm_tmpl **dst, const struct xfrm_tmpl **src, int n)
{
	class_sort(dst, src, n, 4, [](const struct xfrm_tmpl *t) {
		switch (t->mode) {
		case XFRM_MODE_TRANSPORT:
			return 1;
		case XFRM_MODE_ROUTEOPTIMIZATION:
		case XFRM_MODE_IN_TRIGGER:
			return 2;
		case XFRM_MODE_TUNNEL:
		case XFRM_MODE_BEET:
			return 3;
		default:
			return 4;
		}
	});
	return 0;
}

// Unlike the templates, transport mode is split here: AH (51) comes after the other protocols and
// route optimisation. Tunnel, AH, ESP becomes ESP, AH, tunnel, so AH covers what ESP produced.
int __xfrm6_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n)
{
	class_sort(dst, src, n, 5, [](const struct xfrm_state *x) {
		switch (x->props.mode) {
		case XFRM_MODE_TRANSPORT:
			return x->id.proto == 51 ? 3 : 1;
		case XFRM_MODE_ROUTEOPTIMIZATION:
		case XFRM_MODE_IN_TRIGGER:
			return 2;
		case XFRM_MODE_TUNNEL:
		case XFRM_MODE_BEET:
			return 4;
		default:
			return 5;
		}
	});
	return 0;
}

struct xfrm_state_afinfo xfrm6_state_afinfo = {
	.family = AF_INET6,
	.proto = 41,
	.eth_proto = __builtin_bswap16(0x86DD),
	.type_map = {},
	.mode_map = {},
	.init_flags = nullptr,
	.init_tempsel = __xfrm6_init_tempsel,
	.init_temprop = xfrm6_init_temprop,
	.tmpl_sort = __xfrm6_tmpl_sort,
	.state_sort = __xfrm6_state_sort,
	.output = xfrm6_output,
	.output_finish = xfrm6_output_finish,
	.extract_input = xfrm6_extract_input,
	.extract_output = xfrm6_extract_output,
	.transport_finish = xfrm6_transport_finish,
	.local_error = xfrm6_local_error,
};

} // namespace

void xfrm6_state_init(void)
{
	xfrm_state_register_afinfo(&xfrm6_state_afinfo);
}

void xfrm6_state_fini(void)
{
	xfrm_state_unregister_afinfo(&xfrm6_state_afinfo);
}
