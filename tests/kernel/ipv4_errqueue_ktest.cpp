/*
 * Local errors on the IPv4 error queue, in a namespace of the cases' own
 * whose loopback device carries 1,500 bytes: a UDP datagram too big for a
 * path it may not fragment on, and a raw packet with its own header larger
 * than the device, are refused with EMSGSIZE and, for sockets with the
 * receive-errors option, leave an extended error of local origin naming
 * the destination, the port and the room the path has; sockets without
 * the option are told by the result alone.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <uapi/varno/in.h>
#include <uapi/varno/errqueue.h>
#include <net/errqueue.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 DEST = __builtin_bswap32(0x7f000002);
constexpr u16 PORT = 7300;
constexpr int MTU = 1500;

int send_to(struct socket *sock, const void *data, size_t len)
{
	struct sockaddr_in sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<void *>(data), len };

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = DEST;
	sin.sin_port = __builtin_bswap16(PORT);
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, len);
}

void local_errors(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net->loopback_dev, MTU) == 0);
	}
	/* A listener, so that datagrams that fit are taken, not answered with port unreachable. */
	struct socket *rx = udp_socket(net, DEST, PORT);
	KTEST_ASSERT(t, rx);
	static u8 data[2000];
	/* A header of its own for the raw sends: version 4, 20 bytes, to DEST. */
	data[0] = 0x45;
	data[8] = 64;
	data[9] = IPPROTO_UDP;
	memcpy(data + 16, &DEST, 4);

	static const struct {
		const char *name;
		bool raw, recverr;
		size_t len;
		int result;
		u32 info; /* 0: nothing queued */
	} rows[] = {
		{ "UDP, not to be fragmented, too big", false, true, 1600, -EMSGSIZE, MTU },
		{ "UDP, too big, without the option", false, false, 1600, -EMSGSIZE, 0 },
		{ "UDP that fits", false, true, 1400, 1400, 0 },
		{ "raw with its header, beyond the device", true, true, 1600, -EMSGSIZE, MTU },
		{ "raw with its header, without the option", true, false, 1600, -EMSGSIZE, 0 },
		{ "raw with its header that fits", true, true, 1000, 1000, 0 },
	};
	for (const auto &r : rows) {
		struct socket *sock;

		KTEST_ASSERT(t, sock_create_kern(net, PF_INET, r.raw ? SOCK_RAW : SOCK_DGRAM,
						 r.raw ? IPPROTO_RAW : IPPROTO_UDP, &sock) == 0);
		struct inet_sock *inet = inet_sk(sock->sk);
		inet->recverr = r.recverr;
		inet->pmtudisc = IP_PMTUDISC_DO;
		KTEST_CASE_EQ(t, r.name, send_to(sock, data, r.len), r.result);

		struct sk_buff *skb = skb_dequeue(&sock->sk->sk_error_queue);
		KTEST_CASE_EQ(t, r.name, skb != nullptr, r.info != 0);
		if (skb) {
			const struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
			__be32 named;

			memcpy(&named, skb_network_header(skb) + serr->addr_offset, 4);
			KTEST_CASE_EQ(t, r.name, serr->ee.ee_errno, (u32)EMSGSIZE);
			KTEST_CASE_EQ(t, r.name, serr->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
			KTEST_CASE_EQ(t, r.name, serr->ee.ee_type + serr->ee.ee_code, 0);
			KTEST_CASE_EQ(t, r.name, serr->ee.ee_info, r.info);
			KTEST_CASE_EQ(t, r.name, named, DEST);
			/* The error names the socket's peer port: none for a socket that never connected. */
			KTEST_CASE_EQ(t, r.name, serr->port, inet->inet_dport);
			KTEST_CASE_EQ(t, r.name, skb->len, 0u);
			kfree_skb(skb);
		}
		KTEST_CASE_EQ(t, r.name, skb_queue_empty(&sock->sk->sk_error_queue), true);
		sock_release(sock);
	}

	/* A connected socket's error carries its peer's port. */
	struct socket *sock;
	KTEST_ASSERT(t, sock_create_kern(net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = DEST;
	sin.sin_port = __builtin_bswap16(PORT);
	KTEST_ASSERT(t, kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0) == 0);
	inet_sk(sock->sk)->recverr = 1;
	inet_sk(sock->sk)->pmtudisc = IP_PMTUDISC_DO;
	KTEST_EXPECT_EQ(t, send_to(sock, data, 1600), -EMSGSIZE);
	struct sk_buff *skb = skb_dequeue(&sock->sk->sk_error_queue);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, SKB_EXT_ERR(skb)->port, __builtin_bswap16(PORT));
	kfree_skb(skb);
	sock_release(sock);
	sock_release(rx);
}

/*
 * A local error read with MSG_ERRQUEUE: the data is empty, the extended
 * error comes as the receive-errors control message, and its offender is
 * all zeros (no family: no host reported it); then the queue is empty.
 */
void local_error_read(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(net->loopback_dev, MTU) == 0);
	}
	struct socket *sock;
	KTEST_ASSERT(t, sock_create_kern(net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	inet_sk(sock->sk)->recverr = 1;
	inet_sk(sock->sk)->pmtudisc = IP_PMTUDISC_DO;
	static u8 data[1600];
	KTEST_EXPECT_EQ(t, send_to(sock, data, sizeof(data)), -EMSGSIZE);

	u64 cbuf[16];
	char buf[64];
	struct msghdr m;
	KTEST_EXPECT_EQ(t, recv_with_control(sock, buf, sizeof(buf), cbuf, sizeof(cbuf), MSG_ERRQUEUE, &m), 0);
	KTEST_EXPECT(t, m.msg_flags & MSG_ERRQUEUE);
	struct {
		struct sock_extended_err ee;
		struct sockaddr_in offender;
	} errhdr;
	bool found = false;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
		if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR && c->cmsg_len >= CMSG_LEN(sizeof(errhdr))) {
			memcpy(&errhdr, CMSG_DATA(c), sizeof(errhdr));
			found = true;
		}
	}
	KTEST_ASSERT(t, found);
	KTEST_EXPECT_EQ(t, errhdr.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	KTEST_EXPECT_EQ(t, errhdr.ee.ee_errno, (u32)EMSGSIZE);
	KTEST_EXPECT_EQ(t, errhdr.ee.ee_info, (u32)MTU);
	KTEST_EXPECT_EQ(t, errhdr.offender.sin_family, AF_UNSPEC);
	KTEST_EXPECT_EQ(t, errhdr.offender.sin_addr.s_addr, 0u);
	struct kvec v = { buf, sizeof(buf) };
	m = {};
	KTEST_EXPECT_EQ(t, kernel_recvmsg(sock, &m, &v, 1, sizeof(buf), MSG_ERRQUEUE | MSG_DONTWAIT), -EAGAIN);
	sock_release(sock);
}

} // namespace

KTEST_SUITE(ipv4_errqueue, KTEST_CASE(local_errors), KTEST_CASE(local_error_read));
