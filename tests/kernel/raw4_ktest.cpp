/*
 * Raw IPv4 sends over loopback, in a namespace of the case's own: the
 * checks a send passes before anything is built (the destination's form,
 * a header of the user's own that cannot describe the data, options with
 * such a header), a datagram built from several sends with MSG_MORE
 * leaving as one, and a header of the user's own measured against the
 * device, not a smaller path.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <varno/net_namespace.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/errqueue.h>
#include <net/ip.h>
#include <uapi/varno/icmp.h>
#include <uapi/varno/in6.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 HERE = __builtin_bswap32(0x7f000001);

int raw_send(struct socket *s, sa_family_t family, int namelen, const void *data, size_t len, unsigned int flags = 0)
{
	struct sockaddr_in to = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<void *>(data), len };

	to.sin_family = family;
	to.sin_addr.s_addr = HERE;
	mh.msg_name = &to;
	mh.msg_namelen = namelen;
	mh.msg_flags = flags;
	return kernel_sendmsg(s, &mh, &v, 1, len);
}

/* What a send is refused for, or that it goes: each row on a fresh socket. */
void sends_checked(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	static u8 echo[8] = { ICMP_ECHO, 0, 0xf7, 0xff, 0, 0, 0, 0 };
	/* A header of the user's own: 20 bytes, ICMP, to this host, then an echo request. */
	static u8 packet[40] = { 0x45, 0, 0, 40, 0, 0, 0, 0, 64, IPPROTO_ICMP, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1, ICMP_ECHO };
	static u8 long_header[40];
	memcpy(long_header, packet, sizeof(packet));
	long_header[0] = 0x4f; /* a header length of 60 bytes */
	/* A no-operation and the end of the options. */
	static const u8 opts[4] = { 1, 1, 1, 0 };
	static const struct {
		const char *name;
		int protocol;
		sa_family_t family;
		int namelen;
		const u8 *data;
		size_t len;
		bool options;
		int want; /* 0: the whole message is sent */
	} rows[] = {
		{ "an ICMP message", IPPROTO_ICMP, AF_INET, sizeof(struct sockaddr_in), echo, sizeof(echo), false, 0 },
		{ "a destination of family AF_UNSPEC", IPPROTO_ICMP, AF_UNSPEC, sizeof(struct sockaddr_in), echo,
		  sizeof(echo), false, 0 },
		{ "a destination of family AF_INET6", IPPROTO_ICMP, AF_INET6, sizeof(struct sockaddr_in), echo,
		  sizeof(echo), false, -EAFNOSUPPORT },
		{ "a destination too short", IPPROTO_ICMP, AF_INET, sizeof(struct sockaddr_in) - 1, echo, sizeof(echo),
		  false, -EINVAL },
		{ "a header of its own", IPPROTO_RAW, AF_INET, sizeof(struct sockaddr_in), packet, sizeof(packet), false,
		  0 },
		{ "19 bytes for a header", IPPROTO_RAW, AF_INET, sizeof(struct sockaddr_in), packet, 19, false, -EINVAL },
		{ "a header longer than the message", IPPROTO_RAW, AF_INET, sizeof(struct sockaddr_in), long_header,
		  sizeof(long_header), false, -EINVAL },
		{ "a header of its own with options set", IPPROTO_RAW, AF_INET, sizeof(struct sockaddr_in), packet,
		  sizeof(packet), true, -EINVAL },
	};
	for (const auto &r : rows) {
		struct socket *s;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_RAW, r.protocol, &s) == 0);
		if (r.options)
			KTEST_CASE_EQ(t, r.name,
				      kernel_setsockopt(s, SOL_IP, IP_OPTIONS,
							reinterpret_cast<char *>(const_cast<u8 *>(opts)), sizeof(opts)),
				      0);
		KTEST_CASE_EQ(t, r.name, raw_send(s, r.family, r.namelen, r.data, r.len), r.want ? r.want : (int)r.len);
		sock_release(s);
	}
}

/*
 * An echo request sent in three pieces, all but the last with MSG_MORE,
 * arrives as one message (the socket hears its own requests; its filter
 * keeps the replies out). A socket closed with pieces still corked gives
 * their memory back.
 */
void corked_sends(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	struct socket *s;
	KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &s) == 0);
	u32 filter = 1U << ICMP_ECHOREPLY;
	KTEST_ASSERT(t, kernel_setsockopt(s, SOL_RAW, ICMP_FILTER, reinterpret_cast<char *>(&filter),
					  sizeof(filter)) == 0);
	u8 msg[24];
	for (size_t i = 0; i < sizeof(msg); i++)
		msg[i] = (u8)(0x40 + i);
	auto *h = reinterpret_cast<struct icmphdr *>(msg);
	h->type = ICMP_ECHO;
	h->code = 0;
	h->checksum = 0;
	h->checksum = ip_compute_csum(msg, sizeof(msg));
	KTEST_EXPECT_EQ(t, raw_send(s, AF_INET, sizeof(struct sockaddr_in), msg, 10, MSG_MORE), 10);
	KTEST_EXPECT_EQ(t, raw_send(s, AF_INET, sizeof(struct sockaddr_in), msg + 10, 6, MSG_MORE), 6);
	KTEST_EXPECT_EQ(t, raw_send(s, AF_INET, sizeof(struct sockaddr_in), msg + 16, 8), 8);

	u8 buf[128];
	int got = -EAGAIN;
	for (int tries = 0; tries < 200 && got == -EAGAIN; tries++) {
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };

		got = kernel_recvmsg(s, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
		if (got == -EAGAIN)
			msleep(5);
	}
	KTEST_EXPECT_EQ(t, got, (int)(sizeof(struct iphdr) + sizeof(msg)));
	if (got == (int)(sizeof(struct iphdr) + sizeof(msg)))
		KTEST_EXPECT_EQ(t, memcmp(buf + sizeof(struct iphdr), msg, sizeof(msg)), 0);
	struct msghdr mh = {};
	struct kvec v = { buf, sizeof(buf) };
	KTEST_EXPECT_EQ(t, kernel_recvmsg(s, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT), -EAGAIN);

	/* Pieces left corked: held by the socket until it goes. */
	KTEST_EXPECT_EQ(t, raw_send(s, AF_INET, sizeof(struct sockaddr_in), msg, 10, MSG_MORE), 10);
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(s->sk) > 0, true);
	KTEST_EXPECT_EQ(t, skb_queue_empty(&s->sk->sk_write_queue), false);
	sock_release(s);
}

/* The link of this file's own (a watch type shared between files breaks the link). */
struct RawLink {
	bool sent(struct sk_buff *) { return true; }
};

/*
 * A packet with its own header, DF clear, to a host whose path learnt an
 * MTU of 1300 over a 1500-byte device: what fits the device leaves (the
 * IP layer fragments it); what does not is refused and the error names the
 * device's MTU.
 */
void own_header_against_the_device(struct ktest *t)
{
	constexpr __be32 A = __builtin_bswap32(0x0a4d0001), B = __builtin_bswap32(0x0a4d0002);
	LinkPair<RawLink> lp("rw4a0", "rw4b0", 0x70, A, B);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	/* What an ICMP fragmentation-needed error about a datagram from A to B teaches. */
	struct sk_buff *q = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, q);
	auto *qh = reinterpret_cast<struct iphdr *>(skb_put(q, sizeof(struct iphdr)));
	memset(qh, 0, sizeof(*qh));
	qh->version = 4;
	qh->ihl = 5;
	qh->protocol = IPPROTO_UDP;
	qh->saddr = A;
	qh->daddr = B;
	q->dev = lp.dev[0];
	ipv4_update_pmtu(q, net, 1300, 0, 0, IPPROTO_UDP, 0);
	kfree_skb(q);

	static u8 packet[1600];
	packet[0] = 0x45;
	packet[8] = 64;
	packet[9] = 253; /* a protocol for experiments */
	memcpy(packet + 12, &A, 4);
	memcpy(packet + 16, &B, 4);
	static const struct {
		const char *name;
		size_t len;
		int want;
		u32 info; /* 0: nothing queued */
	} rows[] = {
		{ "within the path", 1200, 1200, 0 },
		{ "beyond the path, within the device", 1400, 1400, 0 },
		{ "beyond the device", 1600, -EMSGSIZE, 1500 },
	};
	for (const auto &r : rows) {
		struct socket *s;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_RAW, IPPROTO_RAW, &s) == 0);
		inet_sk(s->sk)->recverr = 1;
		struct sockaddr_in to = {};
		struct msghdr mh = {};
		struct kvec v = { packet, r.len };
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = B;
		mh.msg_name = &to;
		mh.msg_namelen = sizeof(to);
		KTEST_CASE_EQ(t, r.name, kernel_sendmsg(s, &mh, &v, 1, r.len), r.want);
		struct sk_buff *err = skb_dequeue(&s->sk->sk_error_queue);
		KTEST_CASE_EQ(t, r.name, err ? SKB_EXT_ERR(err)->ee.ee_info : 0u, r.info);
		kfree_skb(err);
		sock_release(s);
	}
}

constexpr __be32 NOBODY = __builtin_bswap32(0x0a4f0007);

/* IPv4 frames for NOBODY (an address no host on the link has): the last byte of the link address each went to. */
struct RawNextHopLink {
	u8 sent_to;
	bool sent(struct sk_buff *skb)
	{
		const u8 *f = skb->data;

		if (skb->len >= ETH_HLEN + sizeof(struct iphdr) && f[12] == 0x08 && f[13] == 0x00 &&
		    !memcmp(f + ETH_HLEN + 16, &NOBODY, 4))
			WRITE_ONCE(sent_to, f[5]);
		return true;
	}
};

/*
 * A packet with its own header for NOBODY, sent to B on the same link:
 * it goes to B's link address, the send's destination being the next hop
 * (it waited for NOBODY's address, which never comes).
 */
void own_header_to_the_named_host(struct ktest *t)
{
	constexpr __be32 A = __builtin_bswap32(0x0a4f0001), B = __builtin_bswap32(0x0a4f0002);
	LinkPair<RawNextHopLink> lp("rw4c0", "rw4d0", 0x72, A, B);

	KTEST_ASSERT(t, lp.ok());
	static u8 packet[28];
	packet[0] = 0x45;
	packet[8] = 64;
	packet[9] = 253; /* a protocol for experiments */
	memcpy(packet + 12, &A, 4);
	memcpy(packet + 16, &NOBODY, 4);
	struct socket *s;
	KTEST_ASSERT(t, sock_create_kern(lp.net(0), AF_INET, SOCK_RAW, IPPROTO_RAW, &s) == 0);
	struct sockaddr_in to = {};
	struct msghdr mh = {};
	struct kvec v = { packet, sizeof(packet) };
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = B;
	mh.msg_name = &to;
	mh.msg_namelen = sizeof(to);
	KTEST_EXPECT_EQ(t, kernel_sendmsg(s, &mh, &v, 1, sizeof(packet)), (int)sizeof(packet));
	for (int tries = 0; tries < 200 && !READ_ONCE(lp.watch(0).sent_to); tries++)
		msleep(5);
	/* B's device is the pair's second: link address ...:73. */
	KTEST_EXPECT_EQ(t, READ_ONCE(lp.watch(0).sent_to), 0x73);
	sock_release(s);
}

} // namespace

KTEST_SUITE(raw4, KTEST_CASE(sends_checked), KTEST_CASE(corked_sends),
	    KTEST_CASE(own_header_against_the_device), KTEST_CASE(own_header_to_the_named_host));
