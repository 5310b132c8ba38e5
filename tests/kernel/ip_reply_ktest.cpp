/*
 * Replies without a full socket, between two namespaces over a link pair: a
 * control socket allocates atomically and is never found by receive (a raw
 * socket of protocol UDP that sees none of the UDP datagrams arriving); a
 * reply to a received datagram leaves from the control socket with its
 * transport checksum completed from the caller's pseudo-header sum and is
 * taken by the peer's socket (whose receive would drop it with a wrong
 * sum); a reply with no route is not sent and leaves nothing queued.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/bottom_half.h>
#include <varno/gfp.h>
#include <net/ip.h>
#include <uapi/varno/udp.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 ip4(u32 a, u32 b, u32 c, u32 d)
{
	return __builtin_bswap32(a << 24 | b << 16 | c << 8 | d);
}

constexpr __be32 HOST_A = ip4(10, 78, 0, 1), HOST_B = ip4(10, 78, 0, 2);
constexpr u16 PORT_A = 5731, PORT_B = 5732;

/* The IPv4 frames device A sent. */
struct Ipv4Seen {
	atomic_t frames;

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN];

		if (skb->len >= sizeof(h) && !skb_copy_bits(skb, 0, h, sizeof(h)) && h[12] == 0x08 && h[13] == 0x00)
			atomic_inc(&frames);
		return true;
	}
};

void quiet(struct net_device *dev, void *)
{
	testnet_no_ipv6(dev);
}

struct Sock {
	struct socket *s = nullptr;

	Sock(struct net *net, __be32 addr, u16 port)
	{
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = addr;
		sin.sin_port = __builtin_bswap16(port);
		if (sock_create_kern(net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &s))
			s = nullptr;
		else if (kernel_bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
			sock_release(s);
			s = nullptr;
		}
	}
	~Sock()
	{
		if (s)
			sock_release(s);
	}
	Sock(const Sock &) = delete;
	Sock &operator=(const Sock &) = delete;

	/* The next datagram within a second (its sender in *from), or -EAGAIN. */
	int recv(char *buf, size_t len, struct sockaddr_in *from = nullptr)
	{
		for (int i = 0;; i++) {
			struct sockaddr_in sin = {};
			struct msghdr mh = {};
			struct kvec v = { buf, len };

			mh.msg_name = &sin;
			mh.msg_namelen = sizeof(sin);
			int got = kernel_recvmsg(s, &mh, &v, 1, len, MSG_DONTWAIT);

			if (got != -EAGAIN || i >= 1000) {
				if (from)
					*from = sin;
				return got;
			}
			msleep(1);
		}
	}
	int send(__be32 to, u16 port, const void *data, size_t len)
	{
		struct sockaddr_in sin = {};
		struct msghdr mh = {};
		struct kvec v = { const_cast<void *>(data), len };

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = to;
		sin.sin_port = __builtin_bswap16(port);
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		return kernel_sendmsg(s, &mh, &v, 1, len);
	}
};

/* A UDP datagram from saddr:sport to daddr:dport as the receive path hands it up on dev. */
struct sk_buff *received_udp(struct net_device *dev, __be32 saddr, u16 sport, __be32 daddr, u16 dport)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->tot_len = __builtin_bswap16(sizeof(struct iphdr) + sizeof(struct udphdr));
	iph->saddr = saddr;
	iph->daddr = daddr;
	skb_set_transport_header(skb, sizeof(struct iphdr));
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, sizeof(struct udphdr)));
	uh->source = __builtin_bswap16(sport);
	uh->dest = __builtin_bswap16(dport);
	uh->len = __builtin_bswap16(sizeof(struct udphdr));
	uh->check = 0;
	skb_pull(skb, sizeof(struct iphdr));
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	memset(skb->cb, 0, sizeof(skb->cb));
	return skb;
}

/* A control socket: atomic allocations, and receive never finds it. */
void control_socket_receives_nothing(struct ktest *t)
{
	LinkPair<Ipv4Seen> lp("rp4a0", "rp4b0", 0x5a, HOST_A, HOST_B, 24, quiet);
	KTEST_ASSERT(t, lp.ok());
	struct sock *ctl = nullptr;

	KTEST_ASSERT(t, inet_ctl_sock_create(&ctl, PF_INET, SOCK_RAW, IPPROTO_UDP, lp.net(0)) == 0);
	KTEST_EXPECT_EQ(t, ctl->sk_allocation, (gfp_t)GFP_ATOMIC);
	{
		Sock a(lp.net(0), HOST_A, PORT_A), b(lp.net(1), HOST_B, PORT_B);
		char buf[16];

		KTEST_ASSERT(t, a.s && b.s);
		KTEST_EXPECT_EQ(t, b.send(HOST_A, PORT_A, "to a", 4), 4);
		KTEST_EXPECT_EQ(t, a.recv(buf, sizeof(buf)), 4);
		/* A hashed raw socket of protocol UDP would hold a copy by now. */
		KTEST_EXPECT(t, skb_queue_empty(&ctl->sk_receive_queue));
	}
	inet_ctl_sock_destroy(ctl);
}

/* A reply to a received datagram, and one with nowhere to go. */
void unicast_reply_reaches_the_sender(struct ktest *t)
{
	LinkPair<Ipv4Seen> lp("rp4a1", "rp4b1", 0x5c, HOST_A, HOST_B, 24, quiet);
	KTEST_ASSERT(t, lp.ok());
	Sock b(lp.net(1), HOST_B, PORT_B);
	KTEST_ASSERT(t, b.s);
	struct sock *ctl = nullptr;
	KTEST_ASSERT(t, inet_ctl_sock_create(&ctl, PF_INET, SOCK_RAW, IPPROTO_UDP, lp.net(0)) == 0);

	const struct {
		const char *what;
		__be32 peer;
		bool arrives;
	} cases[] = {
		{ "to the sender on the link", HOST_B, true },
		{ "to a sender without a route", ip4(192, 0, 2, 9), false },
	};
	for (const auto &c : cases) {
		static const char payload[] = "reply";
		struct {
			struct udphdr uh;
			char data[sizeof(payload) - 1];
		} __attribute__((packed)) msg;
		const unsigned int len = sizeof(msg);

		msg.uh.source = __builtin_bswap16(PORT_A);
		msg.uh.dest = __builtin_bswap16(PORT_B);
		msg.uh.len = __builtin_bswap16((u16)len);
		msg.uh.check = 0;
		memcpy(msg.data, payload, sizeof(msg.data));

		struct sk_buff *skb = received_udp(lp.dev[0], c.peer, PORT_B, HOST_A, PORT_A);
		KTEST_ASSERT(t, skb);
		struct ip_reply_arg arg = {};
		arg.iov[0].iov_base = &msg;
		arg.iov[0].iov_len = len;
		arg.csum = csum_tcpudp_nofold(HOST_A, c.peer, len, IPPROTO_UDP, 0);
		arg.csumoffset = offsetof(struct udphdr, check) / 2;
		const int before = atomic_read(&lp.watch(0).frames);

		local_bh_disable();
		ip_send_unicast_reply(ctl, skb, &IPCB(skb)->opt, c.peer, HOST_A, &arg, len);
		local_bh_enable();
		kfree_skb(skb);

		char buf[32];
		struct sockaddr_in from = {};
		const int got = c.arrives ? b.recv(buf, sizeof(buf), &from) : -EAGAIN;

		if (c.arrives) {
			KTEST_CASE_EQ(t, c.what, got, (int)sizeof(msg.data));
			KTEST_CASE_EQ(t, c.what, memcmp(buf, payload, sizeof(msg.data)), 0);
			KTEST_CASE_EQ(t, c.what, from.sin_addr.s_addr, HOST_A);
			KTEST_CASE_EQ(t, c.what, from.sin_port, __builtin_bswap16(PORT_A));
		} else {
			KTEST_CASE_EQ(t, c.what, atomic_read(&lp.watch(0).frames), before);
		}
		KTEST_CASE_EQ(t, c.what, skb_queue_empty(&ctl->sk_write_queue), true);
	}
	inet_ctl_sock_destroy(ctl);
}

} // namespace

KTEST_SUITE(ip_reply, KTEST_CASE(control_socket_receives_nothing), KTEST_CASE(unicast_reply_reaches_the_sender));
