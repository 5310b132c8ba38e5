/*
 * 64-byte frames through the loopback device: a packet socket bound to "lo"
 * sends each frame and reads it back, ns per frame; beside it the same
 * send-and-read loop over a local datagram socket pair, the socket layers'
 * cost without any device.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <varno/socket.h>
#include <uapi/varno/if_packet.h>
#include "ktest_testnet.h"

namespace {

constexpr int FRAMES = 20000;
constexpr int FRAME_LEN = 64;
constexpr u16 BENCH_PROTO = 0x88B5; /* the local experimental type */

/* Sends and reads back FRAMES messages: ns per message, 0 when one went missing. */
u64 round_trips(struct socket *tx, struct socket *rx, struct msghdr *to)
{
	static char frame[FRAME_LEN], back[FRAME_LEN * 2];
	memset(frame, 0, sizeof(frame));
	frame[12] = (char)(BENCH_PROTO >> 8);
	frame[13] = (char)(BENCH_PROTO & 0xff);
	rx->sk->sk_rcvtimeo = HZ;

	u64 start = kbench_clock_ns();
	for (int i = 0; i < FRAMES; i++) {
		struct kvec v = { frame, sizeof(frame) };
		struct msghdr rh = {};
		struct kvec rv = { back, sizeof(back) };

		if (kernel_sendmsg(tx, to, &v, 1, sizeof(frame)) != FRAME_LEN)
			return 0;
		if (kernel_recvmsg(rx, &rh, &rv, 1, sizeof(back), 0) != FRAME_LEN)
			return 0;
	}
	return (kbench_clock_ns() - start) / FRAMES;
}

void bench_packet_lo(const struct kbench *b)
{
	TestNet net;
	struct socket *sock;

	if (!net.net() || sock_create_kern(net.net(), AF_PACKET, SOCK_RAW, eth_htons(BENCH_PROTO), &sock))
		return;
	struct sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = eth_htons(BENCH_PROTO);
	sll.sll_ifindex = net.net()->loopback_dev->ifindex;
	sll.sll_halen = ETH_ALEN;
	if (!kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll))) {
		struct msghdr mh = {};
		mh.msg_name = &sll;
		mh.msg_namelen = sizeof(sll);
		if (u64 ns = round_trips(sock, sock, &mh))
			kbench_report(b, "ns/frame", ns);
	}
	sock_release(sock);
}

void bench_socket_alone(const struct kbench *b)
{
	TestNet net;
	struct socket *a, *c;

	if (!net.net() || sock_create_kern(net.net(), AF_UNIX, SOCK_DGRAM, 0, &a))
		return;
	if (!sock_create_kern(net.net(), AF_UNIX, SOCK_DGRAM, 0, &c)) {
		if (!a->ops->socketpair(a, c)) {
			struct msghdr mh = {};
			if (u64 ns = round_trips(a, c, &mh))
				kbench_report(b, "ns/frame", ns);
		}
		sock_release(c);
	}
	sock_release(a);
}

} // namespace

KBENCH(packet_lo_64, bench_packet_lo);
KBENCH(packet_lo_64_socket_alone, bench_socket_alone);
