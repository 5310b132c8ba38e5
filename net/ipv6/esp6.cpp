/* ESP for IPv6: the shared engine (net/esp.h) as IPv6's protocol-50 type and receive handler. */
#include <net/esp.h>
#include <net/ipv6.h>
#include <varno/errno.h>
#include <varno/printk.h>

namespace {

constinit const struct xfrm_type esp6_type = {
	.description = "ESP6",
	.proto = 50,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = esp_init_state,
	.destructor = esp_destroy,
	.input = esp_input,
	.output = esp_output,
	.get_mtu = esp_get_mtu,
};

int esp6_rcv_cb(struct sk_buff *, int)
{
	return 0;
}

int esp6_err(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32)
{
	/* An ICMP error about an ESP packet is taken (0) and not acted on: no path-MTU update is made from it. */
	return 0;
}

constinit struct xfrm6_protocol esp6_protocol = {
	.handler = xfrm6_rcv,
	.cb_handler = esp6_rcv_cb,
	.err_handler = esp6_err,
	.priority = 0,
};

} // namespace

void esp6_init(void)
{
	if (xfrm_register_type(&esp6_type, AF_INET6) < 0 || xfrm6_protocol_register(&esp6_protocol, 50) < 0)
		pr_info("esp6: can't register\n");
}
