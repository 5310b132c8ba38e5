/* What IPv4 supplies to associations: temporary selectors and properties, header extraction. */
#include <net/xfrm.h>
#include <net/ip.h>
#include <varno/etherdevice.h>
#include <varno/string.h>

namespace {

/* A namespace without path-MTU discovery makes its tunnels leave the outer don't-fragment bit clear. */
int xfrm4_init_flags(struct xfrm_state *x)
{
	// The flag is only ever added here, so one already set in the association survives when the
	// setting is zero.
	if (x->xs_net->ipv4.sysctl_ip_no_pmtu_disc)
		x->props.flags |= XFRM_STATE_NOPMTUDISC;
	return 0;
}

// The selector matches a single flow: both prefixes are full 32-bit hosts and both port masks
// cover all 16 bits.
void __xfrm4_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
	const struct flowi4 *fl4 = &fl->u.ip4;

	// Clearing comes first because the IPv4 assignments below fill only one word of each address.
	memset(sel, 0, sizeof(*sel));
	sel->daddr.a4 = fl4->daddr;
	sel->saddr.a4 = fl4->saddr;
	sel->prefixlen_d = 32;
	sel->prefixlen_s = 32;
	sel->family = AF_INET;
	sel->proto = fl4->flowi4_proto;
	sel->ifindex = fl4->flowi4_oif;
	sel->dport_mask = 0xffff;
	sel->sport_mask = 0xffff;
	xfrm_flowi_ports(&fl4->uli, fl4->flowi4_proto, &sel->sport, &sel->dport);
}

void xfrm4_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl, const xfrm_address_t *daddr,
			const xfrm_address_t *saddr)
{
	x->id = tmpl->id;
	if (x->id.daddr.a4 == 0)
		x->id.daddr.a4 = daddr->a4;
	x->props.saddr = tmpl->saddr;
	if (x->props.saddr.a4 == 0)
		x->props.saddr.a4 = saddr->a4;
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = AF_INET;
}

// The association is ignored, since the saved fields depend on the packet alone.
int xfrm4_extract_input(struct xfrm_state *, struct sk_buff *skb)
{
	return xfrm4_extract_header(skb);
}

} // namespace

extern "C" int xfrm4_extract_header(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);

	cb->ihl = sizeof(*iph);
	cb->id = iph->id;
	cb->frag_off = iph->frag_off;
	cb->tos = iph->tos;
	cb->ttl = iph->ttl;
	// The header length counts 32-bit words: 5 gives 20 - 20 = 0 option bytes, 7 gives 28 - 20 =
	// 8.
	cb->optlen = (u8)(iph->ihl * 4 - sizeof(*iph));
	// IPv4 has no flow label, and the control block may still hold bytes from an earlier user.
	memset(cb->flow_lbl, 0, sizeof(cb->flow_lbl));
	return 0;
}


namespace {

struct xfrm_state_afinfo xfrm4_state_afinfo = {
	.family = AF_INET,
	.proto = IPPROTO_IPIP,
	.eth_proto = __builtin_bswap16(ETH_P_IP),
	.type_map = {},
	.mode_map = {},
	.init_flags = xfrm4_init_flags,
	.init_tempsel = __xfrm4_init_tempsel,
	.init_temprop = xfrm4_init_temprop,
	.output = xfrm4_output,
	.output_finish = xfrm4_output_finish,
	.extract_input = xfrm4_extract_input,
	.extract_output = xfrm4_extract_output,
	.transport_finish = xfrm4_transport_finish,
	.local_error = xfrm4_local_error,
};

} // namespace

void xfrm4_state_init(void)
{
	xfrm_state_register_afinfo(&xfrm4_state_afinfo);
}
