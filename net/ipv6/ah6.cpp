/*
 * AH for IPv6: the shared engine (net/ah.h) as IPv6's protocol-51 type and
 * receive handler. Traffic class, flow label and hop limit change in
 * transit and so do the options that say so; a routing header in front of
 * AH would make the ICV depend on the final destination, which this side
 * does not compute, so such packets are refused rather than misjudged.
 */
#include <net/ah.h>
#include <net/ipv6.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

/* Option data that may change en route (type bit 0x20) is taken as zero. */
int normalise_options(u8 *h, unsigned int len)
{
	unsigned int off = 2;

	while (off < len) {
		if (h[off] == 0) { /* Pad1 */
			off++;
			continue;
		}
		if (off + 2 > len || off + 2 + h[off + 1] > len)
			return -EINVAL;
		if (h[off] & 0x20)
			memset(h + off + 2, 0, h[off + 1]);
		off += 2 + (unsigned int)h[off + 1];
	}
	return 0;
}

int normalise6(u8 *h, unsigned int len)
{
	if (len < sizeof(struct ipv6hdr))
		return -EINVAL;
	h[0] &= 0xf0;
	h[1] = h[2] = h[3] = 0;
	h[7] = 0;
	u8 nexthdr = h[6];
	unsigned int off = sizeof(struct ipv6hdr);
	while (off < len) {
		if (nexthdr != 0 && nexthdr != 60)
			return -EINVAL;
		if (off + 8 > len)
			return -EINVAL;
		unsigned int elen = ((unsigned int)h[off + 1] + 1) * 8;
		if (off + elen > len || normalise_options(h + off, elen))
			return -EINVAL;
		nexthdr = h[off];
		off += elen;
	}
	return nexthdr == 51 ? 0 : -EINVAL;
}

int ah6_output(struct xfrm_state *x, struct sk_buff *skb)
{
	return ah_output_common(x, skb, 51, normalise6);
}

int ah6_input(struct xfrm_state *x, struct sk_buff *skb)
{
	return ah_input_common(x, skb, normalise6);
}

constinit const struct xfrm_type ah6_type = {
	.description = "AH6",
	.proto = 51,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = ah_init_state,
	.destructor = ah_destroy,
	.input = ah6_input,
	.output = ah6_output,
};

int ah6_rcv_cb(struct sk_buff *, int)
{
	return 0;
}

int ah6_err(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32)
{
	return 0;
}

constinit struct xfrm6_protocol ah6_protocol = {
	.handler = xfrm6_rcv,
	.cb_handler = ah6_rcv_cb,
	.err_handler = ah6_err,
	.priority = 0,
};

} // namespace

void ah6_init(void)
{
	if (xfrm_register_type(&ah6_type, AF_INET6) < 0 || xfrm6_protocol_register(&ah6_protocol, 51) < 0)
		pr_info("ah6: can't register\n");
}
