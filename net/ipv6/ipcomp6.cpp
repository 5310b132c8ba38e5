/* IPComp for IPv6: the shared engine (net/ipcomp.h) as IPv6's protocol-108 type and receive handler. */
#include <net/ipcomp.h>
#include <net/ipv6.h>
#include <varno/errno.h>
#include <varno/printk.h>

namespace {

// Binds protocol 108 under AF_INET6 to the shared engine's four entry points; no IPv6-specific
// transform code sits in between.
constinit const struct xfrm_type ipcomp6_type = {
	.description = "IPCOMP6",
	.proto = 108,
	.flags = 0,
	.init_state = ipcomp_init_state,
	.destructor = ipcomp_destroy,
	.input = ipcomp_input,
	.output = ipcomp_output,
};

int ipcomp6_rcv_cb(struct sk_buff *, int)
{
	return 0;
}

int ipcomp6_err(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32)
{
	return 0;
}

constinit struct xfrm6_protocol ipcomp6_protocol = {
	.handler = xfrm6_rcv,
	.cb_handler = ipcomp6_rcv_cb,
	.err_handler = ipcomp6_err,
	.priority = 0,
};

} // namespace

void ipcomp6_init(void)
{
	// The type goes in first and || stops at the first failure, so a refused type leaves the
	// receive handler unregistered; the caller gets no return value, just the log line.
	if (xfrm_register_type(&ipcomp6_type, AF_INET6) < 0 || xfrm6_protocol_register(&ipcomp6_protocol, 108) < 0)
		pr_info("ipcomp6: can't register\n");
}
