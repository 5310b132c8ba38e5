/* IPComp for IPv4: the shared engine (net/ipcomp.h) as IPv4's protocol-108 type and receive handler. */
#include <net/ipcomp.h>
#include <net/ip.h>
#include <varno/errno.h>
#include <varno/printk.h>

namespace {

// Hooks IPv4 protocol 108 to the receive path in two steps: this type supplies the shared engine's
// per-state work, and the protocol handler below passes arriving packets to xfrm.
constinit const struct xfrm_type ipcomp4_type = {
	.description = "IPCOMP4",
	.proto = 108,
	.flags = 0,
	.init_state = ipcomp_init_state,
	.destructor = ipcomp_destroy,
	.input = ipcomp_input,
	.output = ipcomp_output,
};

int ipcomp4_rcv_cb(struct sk_buff *, int)
{
	return 0;
}

int ipcomp4_err(struct sk_buff *, u32)
{
	return 0;
}

constinit struct xfrm4_protocol ipcomp4_protocol = {
	.handler = xfrm4_rcv,
	.input_handler = xfrm_input,
	.cb_handler = ipcomp4_rcv_cb,
	.err_handler = ipcomp4_err,
	.priority = 0,
};

} // namespace

void ipcomp4_init(void)
{
	// The || stops at the first failure, so no handler is registered without its type. A failure
	// is only logged, since the caller gets no result.
	if (xfrm_register_type(&ipcomp4_type, AF_INET) < 0 || xfrm4_protocol_register(&ipcomp4_protocol, 108) < 0)
		pr_info("ipcomp4: can't register\n");
}
