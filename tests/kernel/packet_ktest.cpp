/*
 * Packet sockets from inside the kernel on an Ethernet test device: a
 * socket bound while the device is down, brought up, down and unregistered
 * under it (or bound elsewhere while the device goes), and moved to
 * another namespace with memberships on it; the option fields kept out of
 * the word of the running flag and out of each other's bytes; sends checked against the MTU (with the
 * 802.1Q allowance) and past a stopped driver queue, short raw frames,
 * virtual-network headers without offload or in transmit-ring frames, and
 * datagram sends on a device without a link-layer header; received frames
 * read with a virtual-network header and the auxiliary record, and as
 * written into receive rings (version-3 blocks with little room after
 * their private area, private areas and retire timeouts beyond 16 bits,
 * frames queued whole beside their truncated ring copy); a receive ring
 * changed under a polling thread, set up while its device goes down or
 * away or while the socket is bound keeping its protocol, and removed
 * while its device comes up; a blocking ring send ended by a signal while
 * its frame waits in a stopped queue; a send racing the removal of its
 * transmit ring, and sends from the ring and from the caller's buffer
 * whose virtual-network header option changes under them; fanout by receive queue; and the user programs
 * tests/user/packet_sock.c, packet_ring.c and packet_compat_m32.c. The
 * suite packet_large (a machine of its own) has a version-3 ring of more
 * blocks than 16 bits count.
 */
#include <varno/ktest.h>
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/ip.h>
#include "ktest_testnet.h"
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/if_vlan.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/jiffies.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sched/policy.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sock.h>
#include <varno/socket.h>
#include <varno/string.h>
#include <varno/uio.h>
#include "../../net/packet/internal.h"
#include "ktest_uprog.h"
#include "ktest_user_page.h"

namespace {

constinit atomic_t test_xmits = ATOMIC_INIT(0);
/* What the driver got last: whether a checksum was still left to it, and bytes 18 and 19 of the frame. */
constinit int last_ip_summed = -1;
constinit u16 last_bytes_18 = 0;
/* Where the driver found the transport header, from the start of the frame. */
constinit int last_thoff = -1;
/* The length of the last frame and its first bytes. */
constinit int last_len = -1;
constinit u8 last_head[4] = {};
constinit u8 last_bytes[64] = {};
/* The offload description of the last frame. */
constinit int last_gso_size = -1, last_gso_type = -1;
/* The last frame's data-area references, and whether the room after it up to header_room bytes was zeroed. */
constinit int last_dataref = -1;
constinit unsigned int header_room = 0;
constinit bool last_room_zeroed = false;
/* Whether the last frame reached the driver with its sender recorded as the holder of the queue's lock. */
constinit bool last_holder_known = false;

netdev_tx_t test_xmit(struct sk_buff *skb, struct net_device *dev)
{
	u8 b[2] = {};
	struct netdev_queue *txq = netdev_get_tx_queue(dev, skb->queue_mapping);

	last_holder_known = READ_ONCE(txq->xmit_lock_task) == current &&
			    READ_ONCE(txq->xmit_lock_owner) == (int)raw_smp_processor_id();

	last_ip_summed = skb->ip_summed;
	if (skb_copy_bits(skb, 18, b, 2) == 0)
		last_bytes_18 = (u16)(b[0] << 8 | b[1]);
	last_thoff = (int)skb->transport_header - (int)(skb->data - skb->head);
	last_len = (int)skb->len;
	last_gso_size = skb_shinfo(skb)->gso_size;
	last_gso_type = skb_shinfo(skb)->gso_type;
	last_dataref = atomic_read(&skb_shinfo(skb)->dataref) & 0xffff;
	last_room_zeroed = skb->len < header_room && !skb->data_len &&
			   skb_tailroom(skb) >= (int)(header_room - skb->len) &&
			   !memchr_inv(skb_tail_pointer(skb), 0, header_room - skb->len);
	memset(last_head, 0, sizeof(last_head));
	skb_copy_bits(skb, 0, last_head, min_t(int, (int)skb->len, (int)sizeof(last_head)));
	memset(last_bytes, 0x5a, sizeof(last_bytes));
	skb_copy_bits(skb, 0, last_bytes, min_t(int, (int)skb->len, (int)sizeof(last_bytes)));
	atomic_inc(&test_xmits);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops test_ops = {
	.ndo_start_xmit = test_xmit,
};

void test_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &test_ops;
}

struct packet_socket {
	struct socket *sock = nullptr;

	packet_socket(int type, u16 proto, struct net *net = &init_net)
	{
		if (sock_create_kern(net, PF_PACKET, type, eth_htons(proto), &sock))
			sock = nullptr;
	}
	~packet_socket()
	{
		if (sock)
			sock_release(sock);
	}
	struct packet_sock *po() const { return pkt_sk(sock->sk); }
};

int bind_to(struct socket *sock, int ifindex, u16 proto)
{
	struct sockaddr_ll sll = {};

	sll.sll_family = AF_PACKET;
	sll.sll_protocol = eth_htons(proto);
	sll.sll_ifindex = ifindex;
	return kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll));
}

/* Sends the len bytes at buf, without waiting, through ifindex as Ethernet type type. */
int send_bytes(struct socket *sock, int ifindex, void *buf, unsigned int len, u16 type)
{
	struct sockaddr_ll sll = {};
	struct msghdr msg = {};
	struct kvec vec = { buf, len };

	sll.sll_family = AF_PACKET;
	sll.sll_protocol = eth_htons(type);
	sll.sll_ifindex = ifindex;
	sll.sll_halen = ETH_ALEN;
	msg.msg_name = &sll;
	msg.msg_namelen = sizeof(sll);
	msg.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

/* A frame of len bytes with Ethernet type type to a unicast address, sent through ifindex. */
int send_frame(struct socket *sock, int ifindex, unsigned int len, u16 type)
{
	/* Room for the Ethernet header even when the frame is shorter. */
	u8 *frame = static_cast<u8 *>(kzalloc(max_t(unsigned int, len, ETH_HLEN), GFP_KERNEL));

	if (!frame)
		return -ENOMEM;
	frame[0] = 0x02;
	frame[12] = (u8)(type >> 8);
	frame[13] = (u8)type;
	int ret = send_bytes(sock, ifindex, frame, len, type);
	kfree(frame);
	return ret;
}

int getname(struct socket *sock, struct sockaddr_ll *sll)
{
	int len = 0;

	memset(sll, 0x5a, sizeof(*sll));
	int err = sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(sll), &len, 0);
	return err ? err : len;
}

void device_events_move_a_bound_socket(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktp%d", NET_NAME_USER, test_setup);
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	packet_socket s(SOCK_RAW, 0);
	KTEST_ASSERT(t, s.sock != nullptr);
	struct packet_sock *po = s.po();
	struct sockaddr_ll sll;

	/* Bound while down: the bind succeeds, the socket hears of the network being down and waits. */
	KTEST_EXPECT_EQ(t, bind_to(s.sock, dev->ifindex, 0x88b5), 0);
	KTEST_EXPECT_EQ(t, sock_error(s.sock->sk), -ENETDOWN);
	KTEST_EXPECT_EQ(t, (int)po->running, 0);
	KTEST_EXPECT_EQ(t, send_frame(s.sock, dev->ifindex, 60, 0x88b5), -ENETDOWN);

	static const struct {
		const char *name;
		bool up;
		int running, err;
	} steps[] = {
		{ "up", true, 1, 0 },
		{ "down", false, 0, -ENETDOWN },
		{ "up again", true, 1, 0 },
	};
	for (const auto &c : steps) {
		{
			RtnlGuard rtnl;
			if (c.up)
				dev_open(dev);
			else
				dev_close(dev);
		}
		KTEST_CASE_EQ(t, c.name, (int)po->running, c.running);
		KTEST_CASE_EQ(t, c.name, sock_error(s.sock->sk), c.err);
	}
	KTEST_EXPECT_EQ(t, getname(s.sock, &sll), 18);
	KTEST_EXPECT_EQ(t, sll.sll_ifindex, dev->ifindex);
	KTEST_EXPECT_EQ(t, sll.sll_hatype, ARPHRD_ETHER);

	/* Unregistered: detached for good, and the device's references all given back. */
	unregister_netdev(dev);
	KTEST_EXPECT_EQ(t, (int)po->running, 0);
	KTEST_EXPECT_EQ(t, po->ifindex, -1);
	KTEST_EXPECT_EQ(t, po->prot_hook.dev == nullptr, true);
	KTEST_EXPECT_EQ(t, getname(s.sock, &sll), 12);
	KTEST_EXPECT_EQ(t, sll.sll_ifindex, -1);
	KTEST_EXPECT_EQ(t, sll.sll_hatype, 0);
	KTEST_EXPECT_EQ(t, sll.sll_halen, 0);
	free_netdev(dev);
}

int add_membership(struct socket *sock, int ifindex, unsigned short type)
{
	struct packet_mreq mreq = {};

	mreq.mr_ifindex = ifindex;
	mreq.mr_type = type;
	return kernel_setsockopt(sock, SOL_PACKET, PACKET_ADD_MEMBERSHIP, reinterpret_cast<char *>(&mreq),
				 sizeof(mreq));
}

/*
 * A device leaving the namespace unregisters there while it lives on, and
 * one unregistered for good is already unlisted when the socket hears of
 * it: either way the modes the socket's memberships raised on it are
 * lowered again, though the device is no longer found under its index,
 * and the memberships on other devices stay.
 */
void memberships_are_undone_on_a_device_leaving_the_namespace(struct ktest *t)
{
	TestNet other;
	KTEST_ASSERT(t, other.net() != nullptr);
	struct net_device *keep = alloc_netdev(0, "ktp%d", NET_NAME_USER, test_setup);
	KTEST_ASSERT(t, keep != nullptr);
	KTEST_ASSERT(t, register_netdev(keep) == 0);
	static const struct {
		const char *name;
		bool moved;
	} cases[] = {
		{ "moved to another namespace", true },
		{ "unregistered", false },
	};
	for (const auto &c : cases) {
		struct net_device *dev = alloc_netdev(0, "ktp%d", NET_NAME_USER, test_setup);
		KTEST_ASSERT(t, dev != nullptr);
		KTEST_ASSERT(t, register_netdev(dev) == 0);
		{
			packet_socket s(SOCK_RAW, 0x88b5);
			KTEST_ASSERT(t, s.sock != nullptr);
			KTEST_CASE_EQ(t, c.name, add_membership(s.sock, dev->ifindex, PACKET_MR_PROMISC), 0);
			KTEST_CASE_EQ(t, c.name, add_membership(s.sock, keep->ifindex, PACKET_MR_PROMISC), 0);
			KTEST_CASE_EQ(t, c.name, add_membership(s.sock, dev->ifindex, PACKET_MR_ALLMULTI), 0);
			KTEST_CASE_EQ(t, c.name, (int)dev->promiscuity, 1);
			KTEST_CASE_EQ(t, c.name, (int)dev->allmulti, 1);
			if (c.moved) {
				RtnlGuard rtnl;
				KTEST_CASE_EQ(t, c.name, dev_change_net_namespace(dev, other.net(), "ktp%d"), 0);
			} else {
				unregister_netdev(dev);
			}
			const struct packet_mclist *ml = s.po()->mclist;
			KTEST_CASE_EQ(t, c.name, ml != nullptr && !ml->next && ml->ifindex == keep->ifindex, true);
			KTEST_CASE_EQ(t, c.name, (int)dev->promiscuity, 0);
			KTEST_CASE_EQ(t, c.name, (int)dev->allmulti, 0);
			KTEST_CASE_EQ(t, c.name, (int)keep->promiscuity, 1);
		}
		KTEST_CASE_EQ(t, c.name, (int)keep->promiscuity, 0);
		if (c.moved)
			unregister_netdev(dev);
		free_netdev(dev);
	}
	unregister_netdev(keep);
	free_netdev(keep);
}

/* The first byte of a packet_sock the setter changes, or -1. */
int byte_set_by(void (*set)(struct packet_sock *))
{
	auto *po = static_cast<struct packet_sock *>(kzalloc(sizeof(struct packet_sock), GFP_KERNEL));
	int byte = -1;

	if (!po)
		return -1;
	set(po);
	const auto *b = reinterpret_cast<const u8 *>(po);
	for (size_t i = 0; i < sizeof(*po) && byte < 0; i++)
		if (b[i])
			byte = (int)i;
	kfree(po);
	return byte;
}

/* The 4-byte word of a packet_sock the setter changes, or -1. */
int word_set_by(void (*set)(struct packet_sock *))
{
	const int byte = byte_set_by(set);
	return byte < 0 ? -1 : byte / 4;
}

/*
 * The bits the options set without bind_lock live apart from running,
 * which bind and device events change under it: storing one of them
 * rewrites its whole word and would undo a change of running made
 * meanwhile.
 */
void option_bits_live_apart_from_running(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*set)(struct packet_sock *);
	} cases[] = {
		{ "auxdata", [](struct packet_sock *po) { po->auxdata = 1; } },
		{ "origdev", [](struct packet_sock *po) { po->origdev = 1; } },
		{ "has_vnet_hdr", [](struct packet_sock *po) { po->has_vnet_hdr = 1; } },
	};
	const int running = word_set_by([](struct packet_sock *po) { po->running = 1; });
	KTEST_ASSERT(t, running >= 0);
	for (const auto &c : cases) {
		const int word = word_set_by(c.set);
		KTEST_CASE_EQ(t, c.name, word >= 0 && word != running, true);
	}
}

/*
 * Options set without a lock by two threads at once both stay set: no two
 * of them (nor running) share a byte, whose store would write back the
 * other's old value.
 */
void options_set_at_once_keep_each_other(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*set)(struct packet_sock *);
	} fields[] = {
		{ "running", [](struct packet_sock *po) { po->running = 1; } },
		{ "auxdata", [](struct packet_sock *po) { po->auxdata = 1; } },
		{ "origdev", [](struct packet_sock *po) { po->origdev = 1; } },
		{ "has_vnet_hdr", [](struct packet_sock *po) { po->has_vnet_hdr = 1; } },
		{ "tp_loss", [](struct packet_sock *po) { po->tp_loss = 1; } },
		{ "tp_tx_has_off", [](struct packet_sock *po) { po->tp_tx_has_off = 1; } },
	};
	int bytes[ARRAY_SIZE(fields)];
	for (size_t i = 0; i < ARRAY_SIZE(fields); i++) {
		bytes[i] = byte_set_by(fields[i].set);
		KTEST_CASE_EQ(t, fields[i].name, bytes[i] >= 0, true);
		for (size_t j = 0; j < i; j++)
			KTEST_CASE_EQ(t, fields[i].name, bytes[i] != bytes[j], true);
	}
}

/* A device whose frames are bare network packets: no link-layer header and nothing to build one. */
void headerless_setup(struct net_device *dev)
{
	test_setup(dev);
	dev->type = 0xfffe; /* no link type */
	dev->header_ops = nullptr;
	dev->hard_header_len = 0;
	dev->min_header_len = 0;
	dev->addr_len = 0;
	dev->flags = IFF_NOARP;
}

/*
 * A link type whose headers may be shorter than the room kept for them
 * (no minimum), with the headroom that puts a short frame's end on the
 * last byte of its data area.
 */
void short_header_setup(struct net_device *dev)
{
	test_setup(dev);
	dev->hard_header_len = 64;
	dev->min_header_len = 0;
	dev->needed_headroom = 96;
}

/* A link-layer header is acceptable from two bytes on (a destination of its own). */
bool two_byte_headers(const char *, unsigned int len)
{
	return len >= 2;
}

constinit const struct header_ops validating_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = two_byte_headers,
};

/* Short headers with no minimum, judged by the link type's own validator. */
void validating_setup(struct net_device *dev)
{
	short_header_setup(dev);
	dev->header_ops = &validating_header_ops;
}

/* A registered test device, up and without IPv6 (no stray frames), or none. */
struct net_device *open_test_device(const char *name = "ktp%d", void (*setup)(struct net_device *) = test_setup)
{
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, setup);

	if (!dev)
		return nullptr;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	int err;
	{
		RtnlGuard rtnl;
		testnet_no_ipv6(dev);
		err = dev_open(dev);
	}
	if (err) {
		unregister_netdev(dev);
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

void sends_obey_the_mtu_and_the_driver_queue(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	static const struct {
		const char *name;
		int type;
		bool bypass, stopped;
		unsigned int len;
		u16 ether_type;
		int want;
		int xmits;
	} cases[] = {
		{ "raw, MTU + header", SOCK_RAW, false, false, 1514, 0x88b5, 1514, 1 },
		{ "raw, 1515 bytes", SOCK_RAW, false, false, 1515, 0x88b5, -EMSGSIZE, 0 },
		{ "raw, 1515 bytes tagged 802.1Q", SOCK_RAW, false, false, 1515, 0x8100, 1515, 1 },
		{ "raw, beyond the tag allowance", SOCK_RAW, false, false, 1519, 0x8100, -EMSGSIZE, 0 },
		{ "datagram, MTU", SOCK_DGRAM, false, false, 1500, 0x88b5, 1500, 1 },
		{ "datagram, MTU + 1", SOCK_DGRAM, false, false, 1501, 0x88b5, -EMSGSIZE, 0 },
		{ "bypass, queue running", SOCK_RAW, true, false, 60, 0x88b5, 60, 1 },
		{ "bypass, queue stopped", SOCK_RAW, true, true, 60, 0x88b5, -ENOBUFS, 0 },
	};
	for (const auto &c : cases) {
		packet_socket s(c.type, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int one = 1;
		if (c.bypass)
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_QDISC_BYPASS,
							reinterpret_cast<char *>(&one), sizeof(one)),
				      0);
		struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
		if (c.stopped)
			set_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
		int before = atomic_read(&test_xmits);
		last_holder_known = false;
		KTEST_CASE_EQ(t, c.name, send_frame(s.sock, dev->ifindex, c.len, c.ether_type), c.want);
		for (int ms = 0; ms < 500 && atomic_read(&test_xmits) - before < c.xmits; ms++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&test_xmits) - before, c.xmits);
		/*
		 * Through the discipline or around it, the driver runs with its
		 * sender known as the lock's holder: a virtual device sending back
		 * into itself is then told from another task waiting for the lock.
		 */
		if (c.xmits)
			KTEST_CASE_EQ(t, c.name, last_holder_known, true);
		clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A 60-byte frame behind a virtual-network header that leaves its
 * checksum, from byte 14 to the end, to the device (stored at 18), and
 * the checksum the driver must find there.
 */
struct csum_left_frame {
	enum : unsigned int { len = 60, start = ETH_HLEN, off = 4 };
	u8 buf[sizeof(struct virtio_net_hdr) + len] = {};
	u16 want_csum = 0;

	csum_left_frame()
	{
		auto *vh = reinterpret_cast<struct virtio_net_hdr *>(buf);
		u8 *frame = buf + sizeof(*vh);
		vh->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
		vh->csum_start = start;
		vh->csum_offset = off;
		frame[0] = 0x02;
		frame[12] = 0x88;
		frame[13] = 0xb5;
		for (unsigned int i = start; i < len; i++)
			frame[i] = (u8)(i * 7 + 1);
		frame[start + off] = frame[start + off + 1] = 0;
		u32 sum = 0;
		for (unsigned int i = start; i < len; i += 2)
			sum += (u32)(frame[i] << 8 | frame[i + 1]);
		while (sum >> 16)
			sum = (sum & 0xffff) + (sum >> 16);
		want_csum = (u16)~sum;
	}
};

/*
 * A frame whose checksum is left to the device (a virtual-network header
 * asking for it) reaches a driver without checksum offload summed, through
 * the queueing discipline and past it alike.
 */
void sends_are_fitted_to_the_device(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT(t, !(dev->features & NETIF_F_CSUM_MASK));

	csum_left_frame cf;

	static const struct {
		const char *name;
		bool bypass;
	} cases[] = { { "through the queueing discipline", false }, { "bypassing it", true } };
	for (const auto &c : cases) {
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int one = 1;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VNET_HDR, reinterpret_cast<char *>(&one),
						sizeof(one)),
			      0);
		if (c.bypass)
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_QDISC_BYPASS,
							reinterpret_cast<char *>(&one), sizeof(one)),
				      0);
		last_ip_summed = -1;
		int before = atomic_read(&test_xmits);
		KTEST_CASE_EQ(t, c.name, send_bytes(s.sock, dev->ifindex, cf.buf, sizeof(cf.buf), 0x88b5),
			      (int)sizeof(cf.buf));
		for (int ms = 0; ms < 500 && atomic_read(&test_xmits) == before; ms++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&test_xmits) - before, 1);
		KTEST_CASE_EQ(t, c.name, last_ip_summed != CHECKSUM_PARTIAL, true);
		KTEST_CASE_EQ(t, c.name, (int)last_bytes_18, (int)cf.want_csum);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A SOCK_RAW frame shorter than the device's header room, sent by a caller
 * with raw-I/O rights, has the rest of its header zeroed inside its own
 * buffer: the driver finds zeros there and the buffer's shared
 * information (its reference count) untouched.
 */
void short_raw_frames_are_completed_in_their_buffer(struct ktest *t)
{
	struct net_device *dev = open_test_device("ktpsh%d", short_header_setup);
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT(t, capable(CAP_SYS_RAWIO));
	header_room = dev->hard_header_len;
	static const unsigned int lens[] = { 1, 16, 63 };
	for (unsigned int len : lens) {
		char name[16];
		snprintf(name, sizeof(name), "%u bytes", len);
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		last_dataref = -1;
		last_room_zeroed = false;
		int before = atomic_read(&test_xmits);
		KTEST_CASE_EQ(t, name, send_frame(s.sock, dev->ifindex, len, 0x88b5), (int)len);
		for (int ms = 0; ms < 500 && atomic_read(&test_xmits) == before; ms++)
			msleep(1);
		KTEST_CASE_EQ(t, name, atomic_read(&test_xmits) - before, 1);
		KTEST_CASE_EQ(t, name, last_dataref, 1);
		KTEST_CASE_EQ(t, name, last_room_zeroed, true);
	}
	header_room = 0;
	unregister_netdev(dev);
	free_netdev(dev);
}

/* Acting without raw-I/O rights for the scope of the object. */
class WithoutRawIo {
public:
	WithoutRawIo()
	{
		struct cred *n = prepare_creds();

		if (!n)
			return;
		cap_lower(&n->cap_effective, CAP_SYS_RAWIO);
		cred_ = n;
		old_ = override_creds(n);
	}
	~WithoutRawIo()
	{
		if (cred_) {
			revert_creds(old_);
			put_cred(cred_);
		}
	}
	WithoutRawIo(const WithoutRawIo &) = delete;
	WithoutRawIo &operator=(const WithoutRawIo &) = delete;
	bool ok() const { return cred_; }

private:
	struct cred *cred_ = nullptr;
	const struct cred *old_ = nullptr;
};

/*
 * A SOCK_RAW frame shorter than the device's header, from a caller without
 * raw-I/O rights, goes out only when the link type's header validator
 * accepts it; a link type without one refuses it.
 */
void short_raw_frames_are_judged_by_the_link_type(struct ktest *t)
{
	struct net_device *plain = open_test_device("ktpsh%d", short_header_setup);
	struct net_device *judged = open_test_device("ktpva%d", validating_setup);
	KTEST_ASSERT(t, plain != nullptr && judged != nullptr);
	static const struct {
		const char *name;
		bool validator;
		unsigned int len;
		int want;
	} cases[] = {
		{ "validator, accepted", true, 4, 4 },
		{ "validator, refused", true, 1, -EINVAL },
		{ "no validator", false, 4, -EINVAL },
		{ "full header, no validator", false, 64, 64 },
	};
	for (const auto &c : cases) {
		struct net_device *dev = c.validator ? judged : plain;
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int before = atomic_read(&test_xmits);
		{
			WithoutRawIo as;
			KTEST_ASSERT(t, as.ok() && !capable(CAP_SYS_RAWIO));
			KTEST_CASE_EQ(t, c.name, send_frame(s.sock, dev->ifindex, c.len, 0x88b5), c.want);
		}
		const int xmits = c.want > 0 ? 1 : 0;
		for (int ms = 0; ms < 500 && atomic_read(&test_xmits) - before < xmits; ms++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&test_xmits) - before, xmits);
	}

	/*
	 * From the transmit ring the frame keeps the device's header room:
	 * what the frame did not fill of it goes out zeroed, not as whatever
	 * the buffer held before (it is filled with a pattern first here).
	 */
	packet_socket s(SOCK_RAW, 0);
	KTEST_ASSERT(t, s.sock != nullptr);
	struct tpacket_req req = { 4096, 1, 2048, 2 };
	KTEST_EXPECT_EQ(t,
			kernel_setsockopt(s.sock, SOL_PACKET, PACKET_TX_RING, reinterpret_cast<char *>(&req), sizeof(req)),
			0);
	KTEST_ASSERT(t, s.po()->tx_ring.pg_vec != nullptr);
	auto *frame = reinterpret_cast<struct tpacket_hdr *>(s.po()->tx_ring.pg_vec[0].buffer);
	static const u8 data[4] = { 0x02, 0x11, 0x22, 0x33 };
	memcpy(reinterpret_cast<char *>(frame) + TPACKET_HDRLEN - sizeof(struct sockaddr_ll), data, sizeof(data));
	frame->tp_len = sizeof(data);
	smp_wmb();
	WRITE_ONCE(frame->tp_status, TP_STATUS_SEND_REQUEST);
	struct sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = eth_htons(0x88b5);
	sll.sll_ifindex = judged->ifindex;
	sll.sll_halen = ETH_ALEN;
	struct msghdr msg = {};
	struct kvec vec = { nullptr, 0 };
	msg.msg_name = &sll;
	msg.msg_namelen = sizeof(sll);
	msg.msg_flags = MSG_DONTWAIT;
	last_len = -1;
	int before = atomic_read(&test_xmits);
	{
		WithoutRawIo as;
		KTEST_ASSERT(t, as.ok());
		/* The buffers the send takes its area from, left patterned. */
		void *used[8];
		for (auto &p : used) {
			p = kmalloc(1024, GFP_KERNEL);
			if (p)
				memset(p, 0xa5, 1024);
		}
		for (auto *p : used)
			kfree(p);
		KTEST_EXPECT_EQ(t, kernel_sendmsg(s.sock, &msg, &vec, 0, 0), (int)sizeof(data));
	}
	for (int ms = 0; ms < 500 && atomic_read(&test_xmits) == before; ms++)
		msleep(1);
	KTEST_EXPECT_EQ(t, atomic_read(&test_xmits) - before, 1);
	KTEST_EXPECT_EQ(t, last_len, (int)judged->hard_header_len);
	KTEST_EXPECT_EQ(t, memcmp(last_bytes, data, sizeof(data)), 0);
	KTEST_EXPECT_EQ(t, memchr_inv(last_bytes + sizeof(data), 0, sizeof(last_bytes) - sizeof(data)) == nullptr,
			true);

	unregister_netdev(judged);
	free_netdev(judged);
	unregister_netdev(plain);
	free_netdev(plain);
}

using ktest_user::with_kernel_ds;

/*
 * A received frame read with a virtual-network header and the auxiliary
 * record: its checksum state, offload kind and VLAN tag as the two
 * describe them, the header's 10 bytes counted in the result, offsets
 * from the link-layer header a SOCK_RAW socket reads from.
 */
void received_frames_describe_their_checksum_offload_and_tag(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	enum : unsigned int { frame_len = 114, csum_from_ip = 20, csum_off = 16 };
	static const struct {
		const char *name;
		u8 ip_summed, pkt_type;
		bool tagged;
		unsigned int gso_type;
		u16 gso_size;
		/* What the virtual-network header says. */
		u8 flags, vnet_gso;
		u16 csum_start;
		/* The auxiliary record's status. */
		u32 status;
	} cases[] = {
		{ "partial checksum", CHECKSUM_PARTIAL, PACKET_HOST, false, 0, 0, VIRTIO_NET_HDR_F_NEEDS_CSUM, 0,
		  ETH_HLEN + csum_from_ip, TP_STATUS_USER | TP_STATUS_CSUMNOTREADY },
		{ "partial checksum, tag held aside", CHECKSUM_PARTIAL, PACKET_HOST, true, 0, 0,
		  VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, ETH_HLEN + csum_from_ip + 4,
		  TP_STATUS_USER | TP_STATUS_CSUMNOTREADY | TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID },
		{ "verified, incoming", CHECKSUM_UNNECESSARY, PACKET_HOST, false, 0, 0, VIRTIO_NET_HDR_F_DATA_VALID, 0, 0,
		  TP_STATUS_USER | TP_STATUS_CSUM_VALID },
		{ "verified, outgoing", CHECKSUM_UNNECESSARY, PACKET_OUTGOING, false, 0, 0, VIRTIO_NET_HDR_F_DATA_VALID, 0,
		  0, TP_STATUS_USER },
		{ "TCP over IPv4 offload", CHECKSUM_NONE, PACKET_HOST, false, SKB_GSO_TCPV4, 1448, 0,
		  VIRTIO_NET_HDR_GSO_TCPV4, 0, TP_STATUS_USER },
		{ "TCP over IPv6 offload with ECN", CHECKSUM_NONE, PACKET_HOST, false, SKB_GSO_TCPV6 | SKB_GSO_TCP_ECN, 1428,
		  0, VIRTIO_NET_HDR_GSO_TCPV6 | VIRTIO_NET_HDR_GSO_ECN, 0, TP_STATUS_USER },
		{ "UDP offload", CHECKSUM_NONE, PACKET_HOST, false, SKB_GSO_UDP, 1000, 0, VIRTIO_NET_HDR_GSO_UDP, 0,
		  TP_STATUS_USER },
	};
	for (const auto &c : cases) {
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int one = 1;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VNET_HDR, reinterpret_cast<char *>(&one),
						sizeof(one)),
			      0);
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_AUXDATA, reinterpret_cast<char *>(&one),
						sizeof(one)),
			      0);

		/* A frame as the device layer hands it on: data at the network header. */
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reserve(skb, 64);
		u8 *frame = static_cast<u8 *>(skb_put(skb, frame_len));
		for (unsigned int i = 0; i < frame_len; i++)
			frame[i] = (u8)i;
		skb_reset_mac_header(skb);
		skb_pull(skb, ETH_HLEN);
		skb_reset_network_header(skb);
		skb->protocol = eth_htons(0x0800);
		skb->pkt_type = c.pkt_type;
		skb->ip_summed = c.ip_summed;
		if (c.ip_summed == CHECKSUM_PARTIAL) {
			skb->csum_start = (u16)(skb_headroom(skb) + csum_from_ip);
			skb->csum_offset = csum_off;
		}
		if (c.tagged) {
			skb->vlan_proto = eth_htons(0x8100);
			skb->vlan_tci = VLAN_TAG_PRESENT | 5;
		}
		skb_shinfo(skb)->gso_type = c.gso_type;
		skb_shinfo(skb)->gso_size = c.gso_size;
		struct packet_sock *po = s.po();
		po->prot_hook.func(skb, dev, &po->prot_hook, dev);

		/* A short buffer with the truncate flag: the full length is reported. */
		u8 buf[sizeof(struct virtio_net_hdr) + 32];
		u8 ctl[CMSG_SPACE(sizeof(struct tpacket_auxdata))] = {};
		struct kvec vec = { buf, sizeof(buf) };
		struct msghdr msg = {};
		msg.msg_control = ctl;
		msg.msg_controllen = sizeof(ctl);
		int n = with_kernel_ds([&] {
			return kernel_recvmsg(s.sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
		});
		KTEST_CASE_EQ(t, c.name, n, (int)(sizeof(struct virtio_net_hdr) + frame_len));
		KTEST_CASE_EQ(t, c.name, (msg.msg_flags & MSG_TRUNC) != 0, true);
		struct virtio_net_hdr vh;
		memcpy(&vh, buf, sizeof(vh));
		KTEST_CASE_EQ(t, c.name, (int)vh.flags, (int)c.flags);
		KTEST_CASE_EQ(t, c.name, (int)vh.gso_type, (int)c.vnet_gso);
		KTEST_CASE_EQ(t, c.name, (int)vh.gso_size, (int)c.gso_size);
		KTEST_CASE_EQ(t, c.name, (int)vh.hdr_len, c.gso_size ? (int)frame_len : 0);
		KTEST_CASE_EQ(t, c.name, (int)vh.csum_start, (int)c.csum_start);
		KTEST_CASE_EQ(t, c.name, (int)vh.csum_offset, c.ip_summed == CHECKSUM_PARTIAL ? (int)csum_off : 0);
		KTEST_CASE_EQ(t, c.name, buf[sizeof(vh)], 0); /* the link-layer header's first byte */

		auto *cm = reinterpret_cast<struct cmsghdr *>(ctl);
		KTEST_CASE_EQ(t, c.name, sizeof(ctl) - msg.msg_controllen >= CMSG_LEN(sizeof(struct tpacket_auxdata)),
			      true);
		KTEST_CASE_EQ(t, c.name, cm->cmsg_level, SOL_PACKET);
		KTEST_CASE_EQ(t, c.name, cm->cmsg_type, PACKET_AUXDATA);
		struct tpacket_auxdata aux;
		memcpy(&aux, CMSG_DATA(cm), sizeof(aux));
		KTEST_CASE_EQ(t, c.name, aux.tp_status, c.status);
		KTEST_CASE_EQ(t, c.name, aux.tp_len, (u32)frame_len);
		KTEST_CASE_EQ(t, c.name, aux.tp_snaplen, (u32)frame_len);
		KTEST_CASE_EQ(t, c.name, (int)aux.tp_net, ETH_HLEN);
		KTEST_CASE_EQ(t, c.name, (int)aux.tp_vlan_tci, c.tagged ? 5 : 0);
		KTEST_CASE_EQ(t, c.name, (int)aux.tp_vlan_tpid, c.tagged ? 0x8100 : 0);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A frame queued on a packet socket carries the socket's drop count as it
 * was then, and a reader who asks for drop counts only after the frame was
 * queued still gets it as a record.
 */
void queued_frames_carry_the_drop_count(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	static const struct {
		const char *name;
		bool asked_before; /* drop counts asked for before the frame was queued */
	} cases[] = {
		{ "asked before queueing", true },
		{ "asked after queueing", false },
	};
	for (const auto &c : cases) {
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int one = 1;
		if (c.asked_before)
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(s.sock, SOL_SOCKET, SO_RXQ_OVFL, reinterpret_cast<char *>(&one),
							sizeof(one)),
				      0);
		atomic_set(&s.sock->sk->sk_drops, 3);
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reserve(skb, 32);
		memset(skb_put(skb, 60), 0, 60);
		skb_reset_mac_header(skb);
		skb_pull(skb, ETH_HLEN);
		skb_reset_network_header(skb);
		skb->protocol = eth_htons(0x0800);
		skb->pkt_type = PACKET_HOST;
		struct packet_sock *po = s.po();
		po->prot_hook.func(skb, dev, &po->prot_hook, dev);
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_SOCKET, SO_RXQ_OVFL, reinterpret_cast<char *>(&one),
						sizeof(one)),
			      0);

		u8 buf[64];
		alignas(8) u8 ctl[CMSG_SPACE(sizeof(u32))] = {};
		struct kvec vec = { buf, sizeof(buf) };
		struct msghdr msg = {};
		msg.msg_control = ctl;
		msg.msg_controllen = sizeof(ctl);
		int n = with_kernel_ds([&] { return kernel_recvmsg(s.sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT); });
		KTEST_CASE_EQ(t, c.name, n, 60);
		auto *cm = reinterpret_cast<struct cmsghdr *>(ctl);
		KTEST_CASE_EQ(t, c.name, sizeof(ctl) - msg.msg_controllen, (size_t)CMSG_SPACE(sizeof(u32)));
		KTEST_CASE_EQ(t, c.name, cm->cmsg_level, SOL_SOCKET);
		KTEST_CASE_EQ(t, c.name, cm->cmsg_type, SO_RXQ_OVFL);
		u32 drops = 0;
		memcpy(&drops, CMSG_DATA(cm), sizeof(drops));
		KTEST_CASE_EQ(t, c.name, drops, 3U);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A received frame written into a receive ring of version 2 and of
 * version 3: its status (checksum, tag and timestamp bits), lengths,
 * offsets, timestamp, tag and the sender's address after the header.
 */
void ring_frames_describe_their_checksum_tag_and_stamp(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	enum : unsigned int { frame_len = 90 };
	constexpr s64 stamp_ns = 1234567890LL * NSEC_PER_SEC + 123456789;
	static const struct {
		const char *name;
		u8 ip_summed, pkt_type;
		bool tagged, stamped;
		u32 status;
	} cases[] = {
		{ "verified, stamped", CHECKSUM_UNNECESSARY, PACKET_HOST, false, true,
		  TP_STATUS_USER | TP_STATUS_CSUM_VALID | TP_STATUS_TS_SOFTWARE },
		{ "partial checksum, tagged", CHECKSUM_PARTIAL, PACKET_HOST, true, false,
		  TP_STATUS_USER | TP_STATUS_CSUMNOTREADY | TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID },
		{ "verified, outgoing", CHECKSUM_UNNECESSARY, PACKET_OUTGOING, false, false, TP_STATUS_USER },
	};
	static const int versions[] = { TPACKET_V2, TPACKET_V3 };
	for (int version : versions) {
		for (const auto &c : cases) {
			char name[64];
			snprintf(name, sizeof(name), "version %d, %s", version + 1, c.name);
			packet_socket s(SOCK_RAW, 0);
			KTEST_ASSERT(t, s.sock != nullptr);
			KTEST_CASE_EQ(t, name,
				      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VERSION,
							reinterpret_cast<char *>(&version), sizeof(version)),
				      0);
			struct tpacket_req3 req = {};
			req.tp_block_size = 4096;
			req.tp_block_nr = 1;
			req.tp_frame_size = version == TPACKET_V2 ? 2048 : 4096;
			req.tp_frame_nr = version == TPACKET_V2 ? 2 : 1;
			req.tp_retire_blk_tov = 60000; /* the block stays open while the test reads it */
			KTEST_CASE_EQ(t, name,
				      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_RX_RING, reinterpret_cast<char *>(&req),
							version == TPACKET_V2 ? sizeof(struct tpacket_req) : sizeof(req)),
				      0);
			struct packet_sock *po = s.po();
			KTEST_ASSERT(t, po->rx_ring.pg_vec != nullptr);

			struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
			KTEST_ASSERT(t, skb != nullptr);
			skb_reserve(skb, 64);
			u8 *frame = static_cast<u8 *>(skb_put(skb, frame_len));
			for (unsigned int i = 0; i < frame_len; i++)
				frame[i] = (u8)(i + 1);
			skb_reset_mac_header(skb);
			skb_pull(skb, ETH_HLEN);
			skb_reset_network_header(skb);
			skb->protocol = eth_htons(0x0800);
			skb->pkt_type = c.pkt_type;
			skb->ip_summed = c.ip_summed;
			if (c.ip_summed == CHECKSUM_PARTIAL) {
				skb->csum_start = (u16)skb_headroom(skb);
				skb->csum_offset = 10;
			}
			if (c.tagged) {
				skb->vlan_proto = eth_htons(0x88a8);
				skb->vlan_tci = VLAN_TAG_PRESENT | 0x2007;
			}
			if (c.stamped)
				skb->tstamp = ns_to_ktime(stamp_ns);
			po->prot_hook.func(skb, dev, &po->prot_hook, dev);

			/* The header fields both versions share, read from where the version keeps them. */
			char *base = po->rx_ring.pg_vec[0].buffer;
			u32 status, len, snaplen, sec, nsec, tci, tpid;
			unsigned int mac, net, hdr_size;
			if (version == TPACKET_V2) {
				auto *h = reinterpret_cast<struct tpacket2_hdr *>(base);
				status = h->tp_status, len = h->tp_len, snaplen = h->tp_snaplen;
				mac = h->tp_mac, net = h->tp_net, sec = h->tp_sec, nsec = h->tp_nsec;
				tci = h->tp_vlan_tci, tpid = h->tp_vlan_tpid;
				hdr_size = sizeof(*h);
			} else {
				auto *bd = reinterpret_cast<struct tpacket_block_desc *>(base);
				KTEST_CASE_EQ(t, name, bd->hdr.bh1.num_pkts, 1u);
				base += bd->hdr.bh1.offset_to_first_pkt;
				auto *h = reinterpret_cast<struct tpacket3_hdr *>(base);
				status = h->tp_status, len = h->tp_len, snaplen = h->tp_snaplen;
				mac = h->tp_mac, net = h->tp_net, sec = h->tp_sec, nsec = h->tp_nsec;
				tci = h->hv1.tp_vlan_tci, tpid = h->hv1.tp_vlan_tpid;
				hdr_size = sizeof(*h);
			}
			KTEST_CASE_EQ(t, name, status, c.status);
			KTEST_CASE_EQ(t, name, len, (u32)frame_len);
			KTEST_CASE_EQ(t, name, snaplen, (u32)frame_len);
			KTEST_CASE_EQ(t, name, mac >= po->tp_hdrlen, true);
			KTEST_CASE_EQ(t, name, net - mac, (unsigned int)ETH_HLEN);
			KTEST_CASE_EQ(t, name, memcmp(base + mac, frame, frame_len), 0);
			if (c.stamped) {
				KTEST_CASE_EQ(t, name, sec, 1234567890u);
				KTEST_CASE_EQ(t, name, nsec, 123456789u);
			}
			KTEST_CASE_EQ(t, name, tci, c.tagged ? 0x2007u : 0u);
			KTEST_CASE_EQ(t, name, tpid, c.tagged ? 0x88a8u : 0u);

			struct sockaddr_ll sll;
			memcpy(&sll, base + TPACKET_ALIGN(hdr_size), sizeof(sll));
			KTEST_CASE_EQ(t, name, (int)sll.sll_family, AF_PACKET);
			KTEST_CASE_EQ(t, name, sll.sll_protocol, eth_htons(0x0800));
			KTEST_CASE_EQ(t, name, sll.sll_ifindex, dev->ifindex);
			KTEST_CASE_EQ(t, name, (int)sll.sll_hatype, ARPHRD_ETHER);
			KTEST_CASE_EQ(t, name, (int)sll.sll_pkttype, (int)c.pkt_type);
			KTEST_CASE_EQ(t, name, (int)sll.sll_halen, ETH_ALEN);
			KTEST_CASE_EQ(t, name, memcmp(sll.sll_addr, frame + ETH_ALEN, ETH_ALEN), 0);
		}
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * Version-3 blocks whose private area leaves less room for packets than a
 * packet's header and address take up: a packet is then a drop, counted,
 * and nothing is written past the block. With room for the header, a
 * packet too big for the rest is stored as its header alone.
 */
void small_version_3_blocks_hold_whole_headers(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	enum : unsigned int { frame_len = 90 };
	static const struct {
		const char *name;
		unsigned int priv; /* packets start at 48 + priv in a 4096-byte block */
		bool stored;
	} cases[] = {
		{ "48 bytes for packets", 4000, false },
		{ "8 bytes for packets", 4040, false },
		{ "80 bytes for packets", 3968, true },
	};
	for (const auto &c : cases) {
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int version = TPACKET_V3;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VERSION, reinterpret_cast<char *>(&version),
						sizeof(version)),
			      0);
		struct tpacket_req3 req = {};
		req.tp_block_size = 4096;
		req.tp_block_nr = 2;
		req.tp_frame_size = 4096;
		req.tp_frame_nr = 2;
		req.tp_retire_blk_tov = 60000;
		req.tp_sizeof_priv = c.priv;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_RX_RING, reinterpret_cast<char *>(&req),
						sizeof(req)),
			      0);
		struct packet_sock *po = s.po();
		KTEST_ASSERT(t, po->rx_ring.pg_vec != nullptr);

		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reserve(skb, 64);
		u8 *frame = static_cast<u8 *>(skb_put(skb, frame_len));
		memset(frame, 0x11, frame_len);
		skb_reset_mac_header(skb);
		skb_pull(skb, ETH_HLEN);
		skb_reset_network_header(skb);
		skb->protocol = eth_htons(0x0800);
		skb->pkt_type = PACKET_HOST;
		po->prot_hook.func(skb, dev, &po->prot_hook, dev);

		unsigned int pkts = 0;
		for (unsigned int b = 0; b < 2; b++)
			pkts += reinterpret_cast<struct tpacket_block_desc *>(po->rx_ring.pg_vec[b].buffer)->hdr.bh1.num_pkts;
		KTEST_CASE_EQ(t, c.name, pkts, c.stored ? 1u : 0u);
		KTEST_CASE_EQ(t, c.name, po->stats.stats3.tp_drops, c.stored ? 0u : 1u);
		if (!c.stored)
			continue;
		/* The first block had no room for it and was closed; the packet opens the second. */
		char *block = po->rx_ring.pg_vec[1].buffer;
		auto *bd = reinterpret_cast<struct tpacket_block_desc *>(block);
		KTEST_CASE_EQ(t, c.name, bd->hdr.bh1.num_pkts, 1u);
		auto *h = reinterpret_cast<struct tpacket3_hdr *>(block + bd->hdr.bh1.offset_to_first_pkt);
		KTEST_CASE_EQ(t, c.name, h->tp_len, (u32)frame_len);
		KTEST_CASE_EQ(t, c.name, h->tp_snaplen, 0u);
		KTEST_CASE_EQ(t, c.name, (unsigned int)h->tp_mac, 4096u - bd->hdr.bh1.offset_to_first_pkt);
		struct sockaddr_ll sll;
		memcpy(&sll, reinterpret_cast<char *>(h) + TPACKET_ALIGN(sizeof(*h)), sizeof(sll));
		KTEST_CASE_EQ(t, c.name, (int)sll.sll_family, AF_PACKET);
		KTEST_CASE_EQ(t, c.name, sll.sll_ifindex, dev->ifindex);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A version-3 block keeps the private area asked for ahead of its first
 * packet; a size the block record cannot hold (16 bits) is refused, not
 * cut short with packets then written over the rest of it.
 */
void version_3_private_areas_are_kept_or_refused(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int priv;
		int want;
	} cases[] = {
		{ "largest private area", 65528, 0 },
		{ "one past 16 bits", 65536, -EINVAL },
		{ "70000 bytes", 70000, -EINVAL },
	};
	for (const auto &c : cases) {
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int version = TPACKET_V3;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VERSION, reinterpret_cast<char *>(&version),
						sizeof(version)),
			      0);
		struct tpacket_req3 req = {};
		req.tp_block_size = 131072;
		req.tp_block_nr = 1;
		req.tp_frame_size = 131072;
		req.tp_frame_nr = 1;
		req.tp_retire_blk_tov = 60000;
		req.tp_sizeof_priv = c.priv;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_RX_RING, reinterpret_cast<char *>(&req),
						sizeof(req)),
			      c.want);
		if (c.want)
			continue;
		KTEST_ASSERT(t, s.po()->rx_ring.pg_vec != nullptr);
		auto *bd = reinterpret_cast<struct tpacket_block_desc *>(s.po()->rx_ring.pg_vec[0].buffer);
		KTEST_CASE_EQ(t, c.name, bd->hdr.bh1.offset_to_first_pkt, 48u + c.priv);
	}
}

/*
 * A retire timeout asked for beyond the 16 bits the block state keeps is
 * the longest it can keep, not what is left of it in 16 bits (65536 ms
 * would otherwise become 0: a block closed on every tick).
 */
void version_3_retire_timeouts_saturate(struct ktest *t)
{
	static const struct {
		unsigned int asked, kept;
	} cases[] = {
		{ 500, 500 },
		{ 65535, 65535 },
		{ 65536, 65535 },
		{ 70000, 65535 },
	};
	for (const auto &c : cases) {
		char name[32];
		snprintf(name, sizeof(name), "%u ms", c.asked);
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int version = TPACKET_V3;
		KTEST_CASE_EQ(t, name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VERSION, reinterpret_cast<char *>(&version),
						sizeof(version)),
			      0);
		struct tpacket_req3 req = {};
		req.tp_block_size = 4096;
		req.tp_block_nr = 1;
		req.tp_frame_size = 4096;
		req.tp_frame_nr = 1;
		req.tp_retire_blk_tov = c.asked;
		KTEST_CASE_EQ(t, name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_RX_RING, reinterpret_cast<char *>(&req),
						sizeof(req)),
			      0);
		KTEST_CASE_EQ(t, name, (unsigned int)s.po()->rx_ring.prb_bdqc.retire_blk_tov, c.kept);
		KTEST_CASE_EQ(t, name, s.po()->rx_ring.prb_bdqc.tov_in_jiffies, msecs_to_jiffies(c.kept));
	}
}

/*
 * A transmit-ring frame that starts with a virtual-network header is sent
 * as the process wrote it and stays so: the header in the shared ring is
 * read, never rewritten, and the same frame handed back for sending again
 * goes out again.
 */
void ring_sends_leave_the_vnet_header_as_written(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	enum : unsigned int { data_len = 1200, ip_len = data_len - ETH_HLEN };
	static const struct {
		const char *name;
		u8 gso_type;
		u16 gso_size, hdr_len;
	} cases[] = {
		{ "checksum past the header length", VIRTIO_NET_HDR_GSO_NONE, 0, 0 },
		{ "UDP offload", VIRTIO_NET_HDR_GSO_UDP, 500, ETH_HLEN + 28 },
	};
	for (const auto &c : cases) {
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int one = 1;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VNET_HDR, reinterpret_cast<char *>(&one),
						sizeof(one)),
			      0);
		struct tpacket_req req = { 4096, 1, 2048, 2 };
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_TX_RING, reinterpret_cast<char *>(&req),
						sizeof(req)),
			      0);
		KTEST_ASSERT(t, s.po()->tx_ring.pg_vec != nullptr);
		auto *frame = reinterpret_cast<struct tpacket_hdr *>(s.po()->tx_ring.pg_vec[0].buffer);
		u8 *data = reinterpret_cast<u8 *>(frame) + TPACKET_HDRLEN - sizeof(struct sockaddr_ll);
		struct virtio_net_hdr vh = {};
		vh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
		vh.gso_type = c.gso_type;
		vh.gso_size = c.gso_size;
		vh.hdr_len = c.hdr_len;
		vh.csum_start = ETH_HLEN + 20; /* the UDP header */
		vh.csum_offset = 6;
		memcpy(data, &vh, sizeof(vh));
		u8 *eth = data + sizeof(vh), *ip = eth + ETH_HLEN;
		memset(eth, 0, data_len);
		eth[0] = 0x02;
		eth[12] = 0x08;
		ip[0] = 0x45;
		ip[2] = (u8)(ip_len >> 8), ip[3] = (u8)ip_len;
		ip[8] = 64, ip[9] = 17;
		ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
		ip[20] = 0x30, ip[21] = 0x39, ip[22] = 0x00, ip[23] = 0x09; /* ports 12345 to 9 */
		ip[24] = (u8)((ip_len - 20) >> 8), ip[25] = (u8)(ip_len - 20);
		frame->tp_len = sizeof(vh) + data_len;

		struct sockaddr_ll sll = {};
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = eth_htons(0x0800);
		sll.sll_ifindex = dev->ifindex;
		sll.sll_halen = ETH_ALEN;
		for (int round = 1; round <= 2; round++) {
			char name[80];
			snprintf(name, sizeof(name), "%s, send %d", c.name, round);
			smp_wmb();
			WRITE_ONCE(frame->tp_status, TP_STATUS_SEND_REQUEST);
			struct msghdr msg = {};
			struct kvec vec = { nullptr, 0 };
			msg.msg_name = &sll;
			msg.msg_namelen = sizeof(sll);
			msg.msg_flags = MSG_DONTWAIT;
			KTEST_CASE_EQ(t, name, kernel_sendmsg(s.sock, &msg, &vec, 0, 0), (int)data_len);
			for (int ms = 0; ms < 500 && READ_ONCE(frame->tp_status) != TP_STATUS_AVAILABLE; ms++)
				msleep(1);
			KTEST_CASE_EQ(t, name, (long)READ_ONCE(frame->tp_status), (long)TP_STATUS_AVAILABLE);
			KTEST_CASE_EQ(t, name, memcmp(data, &vh, sizeof(vh)), 0);
			s.po()->tx_ring.head = 0; /* the same frame once more */
		}
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A virtual-network header that names no offload kind describes a plain
 * frame, whatever its segment size says: the frame reaches the driver
 * whole and unmarked, through the queueing discipline and past it.
 */
void vnet_headers_without_offload_send_plain_frames(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	enum : unsigned int { len = 60 };
	static const struct {
		const char *name;
		u16 gso_size;
		bool bypass;
	} cases[] = {
		{ "no segment size", 0, false },
		{ "a segment size", 1000, false },
		{ "a segment size, bypassing the queueing discipline", 1000, true },
	};
	for (const auto &c : cases) {
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int one = 1;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VNET_HDR, reinterpret_cast<char *>(&one),
						sizeof(one)),
			      0);
		if (c.bypass)
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_QDISC_BYPASS,
							reinterpret_cast<char *>(&one), sizeof(one)),
				      0);
		u8 buf[sizeof(struct virtio_net_hdr) + len] = {};
		auto *vh = reinterpret_cast<struct virtio_net_hdr *>(buf);
		vh->gso_type = VIRTIO_NET_HDR_GSO_NONE;
		vh->gso_size = c.gso_size;
		u8 *frame = buf + sizeof(*vh);
		frame[0] = 0x02;
		frame[12] = 0x88;
		frame[13] = 0xb5;
		struct sockaddr_ll sll = {};
		struct msghdr msg = {};
		struct kvec vec = { buf, sizeof(buf) };
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = eth_htons(0x88b5);
		sll.sll_ifindex = dev->ifindex;
		sll.sll_halen = ETH_ALEN;
		msg.msg_name = &sll;
		msg.msg_namelen = sizeof(sll);
		msg.msg_flags = MSG_DONTWAIT;
		last_len = last_gso_size = last_gso_type = -1;
		int before = atomic_read(&test_xmits);
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(s.sock, &msg, &vec, 1, sizeof(buf)), (int)sizeof(buf));
		for (int ms = 0; ms < 500 && atomic_read(&test_xmits) == before; ms++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&test_xmits) - before, 1);
		KTEST_CASE_EQ(t, c.name, last_len, (int)len);
		KTEST_CASE_EQ(t, c.name, last_gso_size, 0);
		KTEST_CASE_EQ(t, c.name, last_gso_type, 0);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * The driver finds the transport header of a sent frame after the network
 * header it parses (an IPv4 header with options here), and at the network
 * header of one it cannot.
 */
void sends_mark_the_transport_header(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	static const struct {
		const char *name;
		int type;
		u16 ether_type;
		int thoff;
	} cases[] = {
		{ "raw, IPv4 with options", SOCK_RAW, 0x0800, ETH_HLEN + 24 },
		{ "raw, unknown type", SOCK_RAW, 0x88b5, ETH_HLEN },
		{ "datagram, IPv4 with options", SOCK_DGRAM, 0x0800, ETH_HLEN + 24 },
	};
	for (const auto &c : cases) {
		packet_socket s(c.type, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		u8 buf[80] = {};
		u8 *ip = c.type == SOCK_RAW ? buf + ETH_HLEN : buf;
		const unsigned int len = c.type == SOCK_RAW ? sizeof(buf) : sizeof(buf) - ETH_HLEN;
		if (c.type == SOCK_RAW) {
			buf[0] = 0x02;
			buf[12] = (u8)(c.ether_type >> 8);
			buf[13] = (u8)c.ether_type;
		}
		ip[0] = 0x46; /* version 4, six words: one of options */
		ip[3] = (u8)(len - (ip - buf));
		ip[8] = 64;
		ip[9] = 17;
		ip[12] = 10, ip[15] = 1;
		ip[16] = 10, ip[19] = 2;
		ip[20] = 1, ip[21] = 1, ip[22] = 1, ip[23] = 0; /* no-operation options, end */
		struct sockaddr_ll sll = {};
		struct msghdr msg = {};
		struct kvec vec = { buf, len };
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = eth_htons(c.ether_type);
		sll.sll_ifindex = dev->ifindex;
		sll.sll_halen = ETH_ALEN;
		sll.sll_addr[0] = 0x02;
		msg.msg_name = &sll;
		msg.msg_namelen = sizeof(sll);
		msg.msg_flags = MSG_DONTWAIT;
		last_thoff = -1;
		int before = atomic_read(&test_xmits);
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(s.sock, &msg, &vec, 1, len), (int)len);
		for (int ms = 0; ms < 500 && atomic_read(&test_xmits) == before; ms++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&test_xmits) - before, 1);
		KTEST_CASE_EQ(t, c.name, last_thoff, c.thoff);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A SOCK_DGRAM socket on a device without link-layer header operations
 * sends the caller's bytes as they are, from its buffer and from its
 * transmit ring alike: there is no header to build, which is no error.
 */
void datagram_sends_without_a_link_header(struct ktest *t)
{
	struct net_device *dev = open_test_device("ktpnh%d", headerless_setup);
	KTEST_ASSERT(t, dev != nullptr);
	enum : unsigned int { len = 40 };
	static const struct {
		const char *name;
		bool ring;
	} cases[] = { { "from the buffer", false }, { "from the ring", true } };
	for (const auto &c : cases) {
		packet_socket s(SOCK_DGRAM, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		u8 data[len];
		for (unsigned int i = 0; i < len; i++)
			data[i] = (u8)(0x45 + i);
		struct kvec vec = { data, len };
		struct tpacket_hdr *frame = nullptr;
		if (c.ring) {
			struct tpacket_req req = { 4096, 1, 2048, 2 };
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_TX_RING, reinterpret_cast<char *>(&req),
							sizeof(req)),
				      0);
			KTEST_ASSERT(t, s.po()->tx_ring.pg_vec != nullptr);
			frame = reinterpret_cast<struct tpacket_hdr *>(s.po()->tx_ring.pg_vec[0].buffer);
			memcpy(reinterpret_cast<char *>(frame) + TPACKET_HDRLEN - sizeof(struct sockaddr_ll), data, len);
			frame->tp_len = len;
			smp_wmb();
			WRITE_ONCE(frame->tp_status, TP_STATUS_SEND_REQUEST);
			vec.iov_len = 0;
		}
		struct sockaddr_ll sll = {};
		struct msghdr msg = {};
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = eth_htons(0x0800);
		sll.sll_ifindex = dev->ifindex;
		msg.msg_name = &sll;
		msg.msg_namelen = sizeof(sll);
		msg.msg_flags = MSG_DONTWAIT;
		last_len = -1;
		int before = atomic_read(&test_xmits);
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(s.sock, &msg, &vec, 1, vec.iov_len), (int)len);
		for (int ms = 0; ms < 500 && atomic_read(&test_xmits) == before; ms++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&test_xmits) - before, 1);
		KTEST_CASE_EQ(t, c.name, last_len, (int)len);
		KTEST_CASE_EQ(t, c.name, memcmp(last_head, data, sizeof(last_head)), 0);
		if (frame) {
			for (int ms = 0; ms < 500 && READ_ONCE(frame->tp_status) != TP_STATUS_AVAILABLE; ms++)
				msleep(1);
			KTEST_CASE_EQ(t, c.name, (long)READ_ONCE(frame->tp_status), (long)TP_STATUS_AVAILABLE);
		}
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/* A driver that stamps every frame as a timestamping NIC does, then finds its queue full. */
netdev_tx_t stamping_busy_xmit(struct sk_buff *skb, struct net_device *)
{
	skb_hwtstamps(skb)->hwtstamp = ktime_set(7, 0);
	atomic_inc(&test_xmits);
	return NETDEV_TX_BUSY;
}

constinit const struct net_device_ops stamping_busy_ops = {
	.ndo_start_xmit = stamping_busy_xmit,
};

void stamping_busy_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &stamping_busy_ops;
}

/* Transmit-ring frames handed to a device and not completed yet. */
unsigned int ring_pending(const struct packet_sock *po)
{
	unsigned int *counters = po->tx_ring.pending_refcnt, n = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		n += *per_cpu_ptr(counters, cpu);
	return n;
}

/* A 60-byte frame at the head of the socket's transmit ring, ready to send; the frame, or none. */
struct tpacket_hdr *ready_ring_frame(struct ktest *t, const packet_socket &s)
{
	struct tpacket_req req = { 4096, 1, 2048, 2 };

	if (kernel_setsockopt(s.sock, SOL_PACKET, PACKET_TX_RING, reinterpret_cast<char *>(&req), sizeof(req)) ||
	    !s.po()->tx_ring.pg_vec) {
		KTEST_EXPECT(t, !"transmit ring set up");
		return nullptr;
	}
	auto *frame = reinterpret_cast<struct tpacket_hdr *>(s.po()->tx_ring.pg_vec[0].buffer);
	u8 *eth = reinterpret_cast<u8 *>(frame) + TPACKET_HDRLEN - sizeof(struct sockaddr_ll);

	memset(eth, 0xa5, 60);
	eth[0] = 0x02;
	eth[12] = 0x88, eth[13] = 0xb5;
	frame->tp_len = 60;
	smp_wmb();
	WRITE_ONCE(frame->tp_status, TP_STATUS_SEND_REQUEST);
	return frame;
}

int send_ring(const packet_socket &s, int ifindex)
{
	struct sockaddr_ll sll = {};
	struct msghdr msg = {};
	struct kvec vec = { nullptr, 0 };

	sll.sll_family = AF_PACKET;
	sll.sll_protocol = eth_htons(0x88b5);
	sll.sll_ifindex = ifindex;
	sll.sll_halen = ETH_ALEN;
	msg.msg_name = &sll;
	msg.msg_namelen = sizeof(sll);
	msg.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(s.sock, &msg, &vec, 0, 0);
}

/*
 * A ring frame the driver refused and freed is handed back as a send
 * request and the send fails, whether or not its completion stamped it:
 * the timestamp bits do not make a refusal a success.
 */
void refused_ring_frames_go_back_stamped_or_not(struct ktest *t)
{
	struct net_device *dev = open_test_device("ktpbusy%d", stamping_busy_setup);
	KTEST_ASSERT(t, dev != nullptr);
	static const struct {
		const char *name;
		int tstamp;
	} cases[] = {
		{ "no timestamp asked", 0 },
		{ "hardware timestamp asked", SOF_TIMESTAMPING_RAW_HARDWARE },
	};
	for (const auto &c : cases) {
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int one = 1, tstamp = c.tstamp;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_QDISC_BYPASS, reinterpret_cast<char *>(&one),
						sizeof(one)),
			      0);
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(s.sock, SOL_PACKET, PACKET_TIMESTAMP, reinterpret_cast<char *>(&tstamp),
						sizeof(tstamp)),
			      0);
		struct tpacket_hdr *frame = ready_ring_frame(t, s);
		if (!frame)
			continue;
		const int before = atomic_read(&test_xmits);

		KTEST_CASE_EQ(t, c.name, send_ring(s, dev->ifindex), -ENOBUFS);
		KTEST_CASE_EQ(t, c.name, atomic_read(&test_xmits) - before, 1);
		KTEST_CASE_EQ(t, c.name, (long)READ_ONCE(frame->tp_status), (long)TP_STATUS_SEND_REQUEST);
		KTEST_CASE_EQ(t, c.name, ring_pending(s.po()), 0U);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A ring frame still in a stopped device queue when its socket closes:
 * the close does not wait for it and frees the ring, the frame leaves
 * whole when the queue wakes, and its completion writes nothing into the
 * ring that is gone (the test keeps the page to look).
 */
void ring_frame_outlives_its_closed_socket(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	struct tpacket_hdr *frame = nullptr;
	struct page *page = nullptr;
	int refs = 0;
	const int before = atomic_read(&test_xmits);
	{
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		frame = ready_ring_frame(t, s);
		KTEST_ASSERT(t, frame != nullptr);
		/* The test's own reference: the page stays readable after the ring lets go of it. */
		page = is_vmalloc_addr(frame) ? vmalloc_to_page(frame) : virt_to_page(frame);
		get_page(page);
		refs = page_count(page);
		set_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
		KTEST_EXPECT_EQ(t, send_ring(s, dev->ifindex), 60);
		KTEST_EXPECT_EQ(t, ring_pending(s.po()), 1U);
		KTEST_EXPECT_EQ(t, (long)READ_ONCE(frame->tp_status), (long)TP_STATUS_SENDING);
	}
	/* The ring's reference went with the socket. */
	KTEST_EXPECT_EQ(t, page_count(page), refs - 1);
	KTEST_EXPECT_EQ(t, atomic_read(&test_xmits), before);
	WRITE_ONCE(frame->tp_status, 0x5a5a5a5aU);
	netif_tx_wake_all_queues(dev);
	for (int ms = 0; ms < 500 && atomic_read(&test_xmits) == before; ms++)
		msleep(1);
	KTEST_EXPECT_EQ(t, atomic_read(&test_xmits) - before, 1);
	KTEST_EXPECT_EQ(t, last_len, 60);
	KTEST_EXPECT_EQ(t, (int)last_bytes[20], 0xa5);
	KTEST_EXPECT_EQ(t, (long)READ_ONCE(frame->tp_status), 0x5a5a5a5aL);
	put_page(page);
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * Frames waiting on a packet socket's queue hold no route: the stack's own
 * datagrams through lo (outgoing and looped back in, both carrying a route)
 * reach a SOCK_RAW socket and a SOCK_PACKET socket without one.
 */
void queued_frames_hold_no_route(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net() != nullptr);
	packet_socket raw(SOCK_RAW, 0, tn.net()), spkt(SOCK_PACKET, 0x0800, tn.net());
	KTEST_ASSERT(t, raw.sock != nullptr && spkt.sock != nullptr);
	KTEST_ASSERT(t, bind_to(raw.sock, tn.net()->loopback_dev->ifindex, 0x0800) == 0);
	struct sockaddr sa = {};
	sa.sa_family = AF_PACKET;
	strscpy(sa.sa_data, "lo", sizeof(sa.sa_data));
	KTEST_ASSERT(t, kernel_bind(spkt.sock, &sa, sizeof(sa)) == 0);

	const __be32 lo = __builtin_bswap32(0x7f000001);
	struct socket *udp = udp_socket(tn.net(), lo, 0);
	KTEST_ASSERT(t, udp != nullptr);
	KTEST_EXPECT_EQ(t, udp_send(udp, lo, 9, "route"), 5);
	sock_release(udp);

	struct socket *const socks[] = { raw.sock, spkt.sock };
	for (struct socket *sock : socks) {
		struct sk_buff_head *q = &sock->sk->sk_receive_queue;
		int frames = 0, routed = 0;

		for (int i = 0; i < 100 && skb_queue_len(q) < 2; i++)
			msleep(10);
		SpinLockIrqSave g(q->lock);
		struct sk_buff *skb;
		skb_queue_walk(q, skb) {
			frames++;
			routed += skb_dst(skb) != nullptr;
		}
		KTEST_EXPECT_EQ(t, frames, 2); /* sent and received */
		KTEST_EXPECT_EQ(t, routed, 0);
	}
}

/*
 * Frames too big for a receive ring's frames, queued whole beside their
 * truncated ring copy (the copy threshold), are queued as any other: they
 * hold no route and carry the socket's drop count for the reader.
 */
void frames_copied_past_a_ring_are_queued_like_others(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net() != nullptr);
	packet_socket raw(SOCK_RAW, 0, tn.net());
	KTEST_ASSERT(t, raw.sock != nullptr);
	int version = TPACKET_V2, one = 1;
	KTEST_EXPECT_EQ(t,
			kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_VERSION, reinterpret_cast<char *>(&version),
					  sizeof(version)),
			0);
	KTEST_EXPECT_EQ(t,
			kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_COPY_THRESH, reinterpret_cast<char *>(&one),
					  sizeof(one)),
			0);
	KTEST_EXPECT_EQ(t,
			kernel_setsockopt(raw.sock, SOL_SOCKET, SO_RXQ_OVFL, reinterpret_cast<char *>(&one), sizeof(one)),
			0);
	struct tpacket_req req = { 4096, 1, 2048, 2 };
	KTEST_EXPECT_EQ(t,
			kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, reinterpret_cast<char *>(&req), sizeof(req)),
			0);
	KTEST_ASSERT(t, raw.po()->rx_ring.pg_vec != nullptr);
	KTEST_ASSERT(t, bind_to(raw.sock, tn.net()->loopback_dev->ifindex, 0x0800) == 0);
	atomic_set(&raw.sock->sk->sk_drops, 3);

	const __be32 lo = __builtin_bswap32(0x7f000001);
	struct socket *udp = udp_socket(tn.net(), lo, 0);
	KTEST_ASSERT(t, udp != nullptr);
	u8 *payload = static_cast<u8 *>(kzalloc(3000, GFP_KERNEL));
	KTEST_ASSERT(t, payload != nullptr);
	KTEST_EXPECT_EQ(t, udp_send_bytes(udp, lo, 9, payload, 3000), 3000);
	kfree(payload);
	sock_release(udp);

	struct sk_buff_head *q = &raw.sock->sk->sk_receive_queue;
	/* The datagram coming in is too big for a ring frame; the port-unreachable error it draws is not. */
	for (int i = 0; i < 100 && raw.po()->stats.stats1.tp_packets < 2; i++)
		msleep(10);
	{
		int frames = 0, routed = 0;
		SpinLockIrqSave g(q->lock);
		struct sk_buff *skb;
		skb_queue_walk(q, skb) {
			frames++;
			routed += skb_dst(skb) != nullptr;
		}
		KTEST_EXPECT_EQ(t, frames, 1);
		KTEST_EXPECT_EQ(t, routed, 0);
	}
	auto *frame = reinterpret_cast<struct tpacket2_hdr *>(raw.po()->rx_ring.pg_vec[0].buffer);
	KTEST_EXPECT_EQ(t, frame->tp_status & (TP_STATUS_USER | TP_STATUS_COPY), TP_STATUS_USER | TP_STATUS_COPY);

	u8 buf[64];
	alignas(8) u8 ctl[CMSG_SPACE(sizeof(u32))] = {};
	struct kvec vec = { buf, sizeof(buf) };
	struct msghdr msg = {};
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	int n = with_kernel_ds([&] { return kernel_recvmsg(raw.sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT); });
	KTEST_EXPECT_EQ(t, n, (int)sizeof(buf));
	auto *cm = reinterpret_cast<struct cmsghdr *>(ctl);
	KTEST_EXPECT_EQ(t, sizeof(ctl) - msg.msg_controllen, (size_t)CMSG_SPACE(sizeof(u32)));
	KTEST_EXPECT_EQ(t, cm->cmsg_type, SO_RXQ_OVFL);
	u32 drops = 0;
	memcpy(&drops, CMSG_DATA(cm), sizeof(drops));
	KTEST_EXPECT_EQ(t, drops, 3U);
}

void user_program_packet_sockets(struct ktest *t)
{
	static const char *const lines[] = {
		"packet_sock: creation rules", "packet_sock: binding and names", "packet_sock: frames through lo",
		"packet_sock: frames the stack sends",
		"packet_sock: protocol binding", "packet_sock: filters and statistics", "packet_sock: options",
		"packet_sock: memberships", "packet_sock: ioctls and /proc/net/packet", "packet_sock: send errors",
		"packet_sock: the SOCK_PACKET interface", "packet_sock: fanout groups", "packet_sock: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "packet_sock", nullptr, lines });
}

/*
 * The SOCK_PACKET interface names devices in 14 bytes: a 14-character name
 * fills them all, shorter ones are zero-padded, both in the socket's own
 * name and in the sender's address of a frame it receives.
 */
/* The length of the next frame queued on sock, waiting up to a second for it; -EAGAIN if none came. */
int next_frame_len(struct socket *sock)
{
	u8 buf[128];
	struct kvec vec = { buf, sizeof(buf) };
	struct msghdr msg = {};
	int n = -EAGAIN;

	for (int i = 0; i < 200 && n == -EAGAIN; i++) {
		n = kernel_recvmsg(sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT);
		if (n == -EAGAIN)
			msleep(5);
	}
	return n;
}

/* A 60-byte frame of Ethernet type type as dev's driver would hand it up, or none. */
struct sk_buff *received_frame(struct net_device *dev, u16 type)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	u8 *frame = static_cast<u8 *>(skb_put(skb, 60));
	memset(frame, 0, 60);
	memcpy(frame, dev->dev_addr, ETH_ALEN);
	frame[6] = 0x02;
	frame[12] = (u8)(type >> 8);
	frame[13] = (u8)type;
	skb->protocol = eth_type_trans(skb, dev);
	return skb;
}

/* Such a frame arriving on dev. */
int receive_frame(struct net_device *dev, u16 type)
{
	struct sk_buff *skb = received_frame(dev, type);

	return skb ? netif_rx_ni(skb) : -ENOMEM;
}

/*
 * A socket whose device was unregistered is bound to nothing; a bind to
 * every device brings it back, whether or not the protocol changes with
 * it, and it hears frames on the devices that are there.
 */
void a_socket_whose_device_went_away_binds_to_all_again(struct ktest *t)
{
	struct net_device *keep = open_test_device();
	KTEST_ASSERT(t, keep != nullptr);
	static const struct {
		const char *name;
		u16 proto, want;
	} cases[] = {
		{ "the same protocol", 0x88b5, 0x88b5 },
		{ "protocol 0, the one it had", 0, 0x88b5 },
		{ "another protocol", 0x88b6, 0x88b6 },
	};
	for (const auto &c : cases) {
		struct net_device *dev = open_test_device();
		KTEST_ASSERT(t, dev != nullptr);
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		KTEST_CASE_EQ(t, c.name, bind_to(s.sock, dev->ifindex, 0x88b5), 0);
		KTEST_CASE_EQ(t, c.name, (int)s.po()->running, 1);
		unregister_netdev(dev);
		free_netdev(dev);
		KTEST_CASE_EQ(t, c.name, s.po()->ifindex, -1);
		KTEST_CASE_EQ(t, c.name, sock_error(s.sock->sk), -ENETDOWN);

		KTEST_CASE_EQ(t, c.name, bind_to(s.sock, 0, c.proto), 0);
		KTEST_CASE_EQ(t, c.name, (int)s.po()->running, 1);
		struct sockaddr_ll sll;
		KTEST_CASE_EQ(t, c.name, getname(s.sock, &sll), 12);
		KTEST_CASE_EQ(t, c.name, sll.sll_ifindex, 0);
		KTEST_CASE_EQ(t, c.name, sll.sll_protocol, eth_htons(c.want));
		KTEST_CASE_EQ(t, c.name, receive_frame(keep, c.want), NET_RX_SUCCESS);
		KTEST_CASE_EQ(t, c.name, next_frame_len(s.sock), 60);
	}
	unregister_netdev(keep);
	free_netdev(keep);
}

/* A device brought up, or a socket released, in a thread of its own. */
struct racer {
	struct net_device *dev;
	struct socket *sock;
	atomic_t done;
};

int bring_up_thread(void *arg)
{
	auto *r = static_cast<struct racer *>(arg);
	{
		RtnlGuard rtnl;
		dev_open(r->dev);
	}
	atomic_set(&r->done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

int release_thread(void *arg)
{
	auto *r = static_cast<struct racer *>(arg);

	sock_release(r->sock);
	atomic_set(&r->done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/* Whether task is the first in line for lock (waiting up to two seconds for it to get there). */
bool first_waiter_is(struct rt_mutex *lock, struct task_struct *task)
{
	for (int ms = 0; ms < 2000; ms++) {
		unsigned long flags;
		bool first;

		raw_spin_lock_irqsave(&lock->wait_lock, flags);
		first = lock->waiters_leftmost &&
			rb_entry(lock->waiters_leftmost, struct rt_mutex_waiter, tree_entry)->task == task;
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (first)
			return true;
		msleep(1);
	}
	return false;
}

/*
 * A device coming up finds a socket bound to it on the namespace's list
 * and waits for its bind lock while the socket is released: the release
 * takes the lock first and unhooks the socket, and the device event that
 * follows must not hook the released socket again (it would hear every
 * device for good, never freed). The release runs at a real-time priority
 * so that it is first in line for the lock.
 */
void a_released_socket_is_not_hooked_again_by_a_device_coming_up(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktp%d", NET_NAME_USER, test_setup);
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	{
		RtnlGuard rtnl;
		testnet_no_ipv6(dev);
	}
	struct socket *sock = nullptr;
	KTEST_ASSERT(t, sock_create_kern(&init_net, PF_PACKET, SOCK_RAW, 0, &sock) == 0);
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	KTEST_EXPECT_EQ(t, bind_to(sock, dev->ifindex, 0x88b5), 0);
	KTEST_EXPECT_EQ(t, (int)po->running, 0);
	sock_hold(sk);

	struct racer up = { dev, nullptr, ATOMIC_INIT(0) }, rel = { nullptr, sock, ATOMIC_INIT(0) };
	struct task_struct *up_task = nullptr, *rel_task = nullptr;
	/* Held as the sleeping lock it is underneath, so that this thread may sleep while it waits. */
	rt_mutex_lock(&po->bind_lock.lock);
	up_task = kthread_run(bring_up_thread, &up, "ktpkt_up");
	bool up_waits = !IS_ERR(up_task) && first_waiter_is(&po->bind_lock.lock, up_task);
	bool rel_waits = false;
	if (up_waits) {
		rel_task = kthread_create(release_thread, &rel, "ktpkt_rel");
		if (!IS_ERR(rel_task)) {
			struct sched_param sp = { .sched_priority = 10 };
			sched_setscheduler_nocheck(rel_task, SCHED_FIFO, &sp);
			wake_up_process(rel_task);
			rel_waits = first_waiter_is(&po->bind_lock.lock, rel_task);
		}
	}
	rt_mutex_unlock(&po->bind_lock.lock);
	KTEST_EXPECT_EQ(t, up_waits, true);
	KTEST_EXPECT_EQ(t, rel_waits, true);
	for (int ms = 0; ms < 5000 && !(atomic_read(&up.done) && atomic_read(&rel.done)); ms++)
		msleep(1);
	KTEST_EXPECT_EQ(t, atomic_read(&up.done) && atomic_read(&rel.done), true);
	if (!IS_ERR_OR_NULL(up_task))
		kthread_stop(up_task);
	if (!IS_ERR_OR_NULL(rel_task))
		kthread_stop(rel_task);
	else
		sock_release(sock);

	KTEST_EXPECT_EQ(t, (int)po->running, 0);
	/* Undo a hook left behind, so that the socket can go. */
	{
		SpinLock g(po->bind_lock);
		if (po->running) {
			__dev_remove_pack(&po->prot_hook);
			po->running = 0;
			__sock_put(sk);
		}
	}
	synchronize_net();
	sock_put(sk);
	unregister_netdev(dev);
	free_netdev(dev);
}

/* A device unregistered, or a socket bound to another device, in a thread of its own. */
struct mover {
	struct net_device *dev;
	struct socket *sock;
	int ifindex;
	u16 proto;
	atomic_t result;
	atomic_t done;
};

int unregister_thread(void *arg)
{
	auto *m = static_cast<struct mover *>(arg);

	unregister_netdev(m->dev);
	atomic_set(&m->done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

int rebind_thread(void *arg)
{
	auto *m = static_cast<struct mover *>(arg);

	atomic_set(&m->result, bind_to(m->sock, m->ifindex, m->proto));
	atomic_set(&m->done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * A device going away finds a socket bound to it and waits for its bind
 * lock while the socket is bound to another device (which is up): the
 * bind takes the lock first and moves the socket, and the device event
 * that follows must leave the socket on its new device, hooked and
 * without an error, instead of detaching it as if it were still bound to
 * the device that went. The bind runs at a real-time priority so that it
 * is first in line for the lock.
 */
void a_device_going_away_leaves_a_socket_bound_elsewhere_meanwhile(struct ktest *t)
{
	struct net_device *gone = alloc_netdev(0, "ktp%d", NET_NAME_USER, test_setup);
	KTEST_ASSERT(t, gone != nullptr);
	KTEST_ASSERT(t, register_netdev(gone) == 0);
	struct net_device *other = open_test_device();
	KTEST_ASSERT(t, other != nullptr);
	{
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		struct packet_sock *po = s.po();
		/* Bound while its device is down: not hooked, so a new bind keeps the lock throughout. */
		KTEST_EXPECT_EQ(t, bind_to(s.sock, gone->ifindex, 0x88b5), 0);
		KTEST_EXPECT_EQ(t, sock_error(s.sock->sk), -ENETDOWN);
		KTEST_EXPECT_EQ(t, (int)po->running, 0);

		struct mover unreg = { gone, nullptr, 0, 0, ATOMIC_INIT(0), ATOMIC_INIT(0) };
		struct mover rebind = { nullptr, s.sock, other->ifindex, 0x88b5, ATOMIC_INIT(-1), ATOMIC_INIT(0) };
		struct task_struct *unreg_task = nullptr, *rebind_task = nullptr;
		rt_mutex_lock(&po->bind_lock.lock);
		unreg_task = kthread_run(unregister_thread, &unreg, "ktpkt_unreg");
		bool unreg_waits = !IS_ERR(unreg_task) && first_waiter_is(&po->bind_lock.lock, unreg_task);
		bool rebind_waits = false;
		if (unreg_waits) {
			rebind_task = kthread_create(rebind_thread, &rebind, "ktpkt_bind");
			if (!IS_ERR(rebind_task)) {
				struct sched_param sp = { .sched_priority = 10 };
				sched_setscheduler_nocheck(rebind_task, SCHED_FIFO, &sp);
				wake_up_process(rebind_task);
				rebind_waits = first_waiter_is(&po->bind_lock.lock, rebind_task);
			}
		}
		rt_mutex_unlock(&po->bind_lock.lock);
		for (int ms = 0; ms < 5000 && !(atomic_read(&unreg.done) && atomic_read(&rebind.done)); ms++)
			msleep(1);
		KTEST_EXPECT_EQ(t, unreg_waits, true);
		KTEST_EXPECT_EQ(t, rebind_waits, true);
		KTEST_EXPECT_EQ(t, atomic_read(&unreg.done), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&rebind.done), 1);
		if (!IS_ERR_OR_NULL(unreg_task))
			kthread_stop(unreg_task);
		else
			unregister_netdev(gone);
		if (!IS_ERR_OR_NULL(rebind_task))
			kthread_stop(rebind_task);

		KTEST_EXPECT_EQ(t, atomic_read(&rebind.result), 0);
		KTEST_EXPECT_EQ(t, po->ifindex, other->ifindex);
		KTEST_EXPECT_EQ(t, po->prot_hook.dev == other, true);
		KTEST_EXPECT_EQ(t, (int)po->running, 1);
		KTEST_EXPECT_EQ(t, sock_error(s.sock->sk), 0);
		KTEST_EXPECT_EQ(t, receive_frame(other, 0x88b5), NET_RX_SUCCESS);
		KTEST_EXPECT_EQ(t, next_frame_len(s.sock), 60);
	}
	free_netdev(gone);
	unregister_netdev(other);
	free_netdev(other);
}

/* How many frames are waiting on sock, all of them read. */
int drain(struct socket *sock)
{
	u8 buf[128];
	int n = 0;

	for (;;) {
		struct kvec vec = { buf, sizeof(buf) };
		struct msghdr msg = {};

		if (kernel_recvmsg(sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT) < 0)
			return n;
		n++;
	}
}

/*
 * Rollover in a fanout group: the member every frame is meant for has a
 * small receive buffer; once it is short of room the frames go to the
 * other member, none is dropped, and the first member's record counts
 * what it passed on (with the rollover flag) or what the rollover rule
 * placed (the rollover type, which always starts from the first member).
 */
void fanout_rollover_moves_frames_to_a_member_with_room(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	static const struct {
		const char *name;
		u16 id;
		u8 type, flags;
	} cases[] = {
		/* A program group without a program means every frame for the first member. */
		{ "rollover flag on a program group", 0x6a01, PACKET_FANOUT_CBPF, PACKET_FANOUT_FLAG_ROLLOVER },
		{ "rollover type", 0x6a02, PACKET_FANOUT_ROLLOVER, 0 },
	};
	constexpr int sent = 40;
	for (const auto &c : cases) {
		packet_socket m0(SOCK_RAW, 0x88b5), m1(SOCK_RAW, 0x88b5);
		KTEST_ASSERT(t, m0.sock != nullptr && m1.sock != nullptr);
		int val = c.id | c.type << 16 | c.flags << 24;
		struct socket *const members[] = { m0.sock, m1.sock };
		for (struct socket *sock : members) {
			KTEST_CASE_EQ(t, c.name, bind_to(sock, dev->ifindex, 0x88b5), 0);
			KTEST_CASE_EQ(t, c.name,
				      kernel_setsockopt(sock, SOL_PACKET, PACKET_FANOUT, reinterpret_cast<char *>(&val),
							sizeof(val)),
				      0);
		}
		KTEST_ASSERT(t, m0.po()->fanout != nullptr && m0.po()->rollover != nullptr);
		KTEST_CASE_EQ(t, c.name, m0.po()->fanout->num_members, 2u);
		WRITE_ONCE(m0.sock->sk->sk_rcvbuf, 8192);
		for (int i = 0; i < sent; i++)
			KTEST_CASE_EQ(t, c.name, receive_frame(dev, 0x88b5), NET_RX_SUCCESS);
		for (int ms = 0; ms < 2000; ms++) {
			if ((int)(skb_queue_len(&m0.sock->sk->sk_receive_queue) +
				  skb_queue_len(&m1.sock->sk->sk_receive_queue)) >= sent)
				break;
			msleep(1);
		}
		const long moved = atomic_long_read(&m0.po()->rollover->num);
		const long failed = atomic_long_read(&m0.po()->rollover->num_failed);
		const unsigned int drops = m0.po()->stats.stats1.tp_drops;
		const int got0 = drain(m0.sock), got1 = drain(m1.sock);
		KTEST_CASE_EQ(t, c.name, got0 > 0 && got0 < sent, true);
		KTEST_CASE_EQ(t, c.name, got0 + got1, sent);
		KTEST_CASE_EQ(t, c.name, drops, 0u);
		KTEST_CASE_EQ(t, c.name, failed, 0L);
		KTEST_CASE_EQ(t, c.name, moved, c.flags ? (long)got1 : (long)sent);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * The queue-mapping rule of a fanout group: a frame recorded as received
 * on queue q goes to member q mod the member count.
 */
void fanout_by_queue_mapping_follows_the_receive_queue(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	{
		packet_socket m0(SOCK_RAW, 0x88b5), m1(SOCK_RAW, 0x88b5), m2(SOCK_RAW, 0x88b5);
		struct socket *const members[] = { m0.sock, m1.sock, m2.sock };
		int val = 0x6a05 | PACKET_FANOUT_QM << 16;
		for (struct socket *sock : members) {
			KTEST_ASSERT(t, sock != nullptr);
			KTEST_EXPECT_EQ(t, bind_to(sock, dev->ifindex, 0x88b5), 0);
			KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_PACKET, PACKET_FANOUT, reinterpret_cast<char *>(&val),
							     sizeof(val)),
					0);
		}
		struct packet_fanout *f = m0.po()->fanout;
		KTEST_ASSERT(t, f != nullptr && f->num_members == 3);
		static const struct {
			const char *name;
			u16 queue;
			int member;
		} cases[] = {
			{ "queue 0", 0, 0 }, { "queue 1", 1, 1 }, { "queue 2", 2, 2 }, { "queue 3", 3, 0 }, { "queue 7", 7, 1 },
		};
		for (const auto &c : cases) {
			struct sk_buff *skb = received_frame(dev, 0x88b5);
			KTEST_ASSERT(t, skb != nullptr);
			skb->queue_mapping = (u16)(c.queue + 1); /* as a driver records its receive queue */
			rcu_read_lock();
			f->prot_hook.func(skb, dev, &f->prot_hook, dev);
			rcu_read_unlock();
			for (int i = 0; i < 3; i++)
				KTEST_CASE_EQ(t, c.name, drain(members[i]), i == c.member ? 1 : 0);
		}
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/* A fragment of an IPv4 UDP datagram arriving on dev: 16 payload bytes at offset off, more to follow or not. */
int receive_fragment(struct net_device *dev, u16 id, unsigned int off, bool more)
{
	constexpr unsigned int len = ETH_HLEN + sizeof(struct iphdr) + 16;
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);

	if (!skb)
		return -ENOMEM;
	u8 *frame = static_cast<u8 *>(skb_put(skb, len));
	memset(frame, 0, len);
	memcpy(frame, dev->dev_addr, ETH_ALEN);
	frame[6] = 0x02;
	frame[12] = 0x08;
	auto *iph = reinterpret_cast<struct iphdr *>(frame + ETH_HLEN);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = eth_htons((u16)(sizeof(struct iphdr) + 16));
	iph->id = eth_htons(id);
	iph->frag_off = eth_htons((u16)((more ? IP_MF : 0) | off / 8));
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = __builtin_bswap32(0x0a090901);
	iph->daddr = __builtin_bswap32(0x0a090902);
	ip_send_check(iph);
	memset(frame + ETH_HLEN + sizeof(struct iphdr), off ? 2 : 1, 16);
	skb->protocol = eth_type_trans(skb, dev);
	return netif_rx_ni(skb);
}

/*
 * A fanout group with the defragment flag is handed whole IPv4
 * datagrams: two fragments reach its member as one frame, the link
 * header and both payloads in it; without the flag, as two frames.
 */
void fanout_with_the_defragment_flag_sees_whole_datagrams(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	static const struct {
		const char *name;
		u16 id;
		u8 flags;
		int frames, len;
	} cases[] = {
		{ "with the flag", 0x6b01, PACKET_FANOUT_FLAG_DEFRAG, 1, ETH_HLEN + 20 + 32 },
		{ "without", 0x6b02, 0, 2, ETH_HLEN + 20 + 16 },
	};
	for (const auto &c : cases) {
		packet_socket m(SOCK_RAW, ETH_P_IP);
		KTEST_ASSERT(t, m.sock != nullptr);
		KTEST_CASE_EQ(t, c.name, bind_to(m.sock, dev->ifindex, ETH_P_IP), 0);
		int val = c.id | PACKET_FANOUT_HASH << 16 | c.flags << 24;
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(m.sock, SOL_PACKET, PACKET_FANOUT, reinterpret_cast<char *>(&val),
						sizeof(val)),
			      0);
		KTEST_CASE_EQ(t, c.name, receive_fragment(dev, c.id, 0, true), NET_RX_SUCCESS);
		KTEST_CASE_EQ(t, c.name, receive_fragment(dev, c.id, 16, false), NET_RX_SUCCESS);
		for (int i = 0; i < c.frames; i++) {
			u8 buf[128];
			struct kvec vec = { buf, sizeof(buf) };
			struct msghdr msg = {};
			int n = -EAGAIN;

			for (int ms = 0; ms < 1000 && n == -EAGAIN; ms++) {
				n = kernel_recvmsg(m.sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT);
				if (n == -EAGAIN)
					msleep(1);
			}
			KTEST_CASE_EQ(t, c.name, n, c.len);
			if (n != c.len)
				break;
			KTEST_CASE_EQ(t, c.name, (int)(buf[12] << 8 | buf[13]), ETH_P_IP);
			KTEST_CASE_EQ(t, c.name, (int)(buf[ETH_HLEN + 2] << 8 | buf[ETH_HLEN + 3]), c.len - ETH_HLEN);
			/* The payload bytes name their fragment: 1 for the first, 2 for the second. */
			const int first = c.frames == 1 ? 1 : i + 1, last = c.frames == 1 ? 2 : i + 1;
			KTEST_CASE_EQ(t, c.name, (int)buf[ETH_HLEN + 20], first);
			KTEST_CASE_EQ(t, c.name, (int)buf[n - 1], last);
		}
		KTEST_CASE_EQ(t, c.name, drain(m.sock), 0);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

void old_interface_names_fill_14_bytes(struct ktest *t)
{
	static const char *const names[] = { "kq1", "ktpkt_13chars", "ktpkt_14_chars" };

	for (const char *name : names) {
		struct net_device *dev = open_test_device(name);
		KTEST_ASSERT(t, dev != nullptr);
		char want[14] = {};
		memcpy(want, name, strlen(name));
		/* Frames going out reach only the sockets of every protocol. */
		packet_socket spkt(SOCK_PACKET, ETH_P_ALL), raw(SOCK_RAW, 0);
		KTEST_ASSERT(t, spkt.sock != nullptr && raw.sock != nullptr);

		struct sockaddr sa = {};
		sa.sa_family = AF_PACKET;
		memcpy(sa.sa_data, name, strlen(name));
		KTEST_CASE_EQ(t, name, kernel_bind(spkt.sock, &sa, sizeof(sa)), 0);
		memset(&sa, 0x5a, sizeof(sa));
		int len = 0;
		KTEST_CASE_EQ(t, name, spkt.sock->ops->getname(spkt.sock, &sa, &len, 0), 0);
		KTEST_CASE_EQ(t, name, len, (int)sizeof(sa));
		KTEST_CASE_EQ(t, name, memcmp(sa.sa_data, want, sizeof(want)), 0);

		KTEST_CASE_EQ(t, name, send_frame(raw.sock, dev->ifindex, 60, 0x88b5), 60);
		struct sockaddr_pkt from;
		u8 buf[64];
		struct kvec vec = { buf, sizeof(buf) };
		struct msghdr msg = {};
		memset(&from, 0x5a, sizeof(from));
		msg.msg_name = &from;
		msg.msg_namelen = sizeof(from);
		int n = -EAGAIN;
		for (int i = 0; i < 200 && n == -EAGAIN; i++) {
			n = kernel_recvmsg(spkt.sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT);
			if (n == -EAGAIN)
				msleep(5);
		}
		KTEST_CASE_EQ(t, name, n, 60);
		KTEST_CASE_EQ(t, name, msg.msg_namelen, (int)sizeof(from));
		KTEST_CASE_EQ(t, name, (int)from.spkt_family, ARPHRD_ETHER);
		KTEST_CASE_EQ(t, name, memcmp(from.spkt_device, want, sizeof(want)), 0);
		KTEST_CASE_EQ(t, name, from.spkt_protocol, eth_htons(0x88b5));
		unregister_netdev(dev);
		free_netdev(dev);
	}
}

/* Polls a socket as fast as it can, its pressure flag raised before every poll. */
int pressured_poller(void *arg)
{
	auto *sock = static_cast<struct socket *>(arg);

	while (!kthread_should_stop()) {
		for (int i = 0; i < 64; i++) {
			WRITE_ONCE(pkt_sk(sock->sk)->pressure, 1);
			sock->ops->poll(nullptr, sock, nullptr);
		}
	}
	return 0;
}

/*
 * A ring set up and removed again and again while another thread polls
 * the socket under receive pressure: the room a poll measures is the
 * ring's only while there is one, never a removed ring's.
 */
void ring_changes_under_a_pressured_poll(struct ktest *t)
{
	packet_socket s(SOCK_RAW, 0);
	KTEST_ASSERT(t, s.sock != nullptr);
	struct task_struct *poller = kthread_run(pressured_poller, s.sock, "ktpkt_poll");
	KTEST_ASSERT(t, !IS_ERR(poller));
	int changes = 0;
	const unsigned long end = jiffies + msecs_to_jiffies(1500);
	while (time_before(jiffies, end) && changes < 400) {
		struct tpacket_req req = { 4096, 1, 2048, 2 };
		if (kernel_setsockopt(s.sock, SOL_PACKET, PACKET_RX_RING, reinterpret_cast<char *>(&req), sizeof(req)))
			break;
		req = {};
		if (kernel_setsockopt(s.sock, SOL_PACKET, PACKET_RX_RING, reinterpret_cast<char *>(&req), sizeof(req)))
			break;
		changes++;
	}
	kthread_stop(poller);
	KTEST_EXPECT_EQ(t, changes > 0, true);
	KTEST_EXPECT_EQ(t, s.po()->rx_ring.pg_vec == nullptr, true);
}

/* A blocking send from a transmit ring, in a thread a signal can reach. */
struct ring_sender {
	struct socket *sock;
	struct sockaddr_ll sll;
	atomic_t result;
	atomic_t done;
};

int ring_send_thread(void *arg)
{
	auto *rs = static_cast<struct ring_sender *>(arg);
	struct msghdr msg = {};
	struct kvec vec = { nullptr, 0 };

	allow_signal(SIGKILL);
	msg.msg_name = &rs->sll;
	msg.msg_namelen = sizeof(rs->sll);
	atomic_set(&rs->result, kernel_sendmsg(rs->sock, &msg, &vec, 0, 0));
	atomic_set(&rs->done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * A blocking ring send waits for the frames it handed to the device; one
 * held in a stopped driver queue may never complete, and a signal ends
 * the wait with what was sent. The frame goes out once the queue runs.
 */
void a_signal_ends_a_ring_send_waiting_for_its_frames(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	{
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		struct tpacket_req req = { 4096, 1, 2048, 2 };
		KTEST_EXPECT_EQ(t,
				kernel_setsockopt(s.sock, SOL_PACKET, PACKET_TX_RING, reinterpret_cast<char *>(&req),
						  sizeof(req)),
				0);
		KTEST_ASSERT(t, s.po()->tx_ring.pg_vec != nullptr);
		auto *frame = reinterpret_cast<struct tpacket_hdr *>(s.po()->tx_ring.pg_vec[0].buffer);
		u8 *data = reinterpret_cast<u8 *>(frame) + TPACKET_HDRLEN - sizeof(struct sockaddr_ll);
		memset(data, 0, 60);
		data[0] = 0x02;
		data[12] = 0x88;
		data[13] = 0xb5;
		frame->tp_len = 60;
		smp_wmb();
		WRITE_ONCE(frame->tp_status, TP_STATUS_SEND_REQUEST);

		struct ring_sender rs = {};
		rs.sock = s.sock;
		rs.sll.sll_family = AF_PACKET;
		rs.sll.sll_protocol = eth_htons(0x88b5);
		rs.sll.sll_ifindex = dev->ifindex;
		rs.sll.sll_halen = ETH_ALEN;
		struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
		set_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
		int before = atomic_read(&test_xmits);
		struct task_struct *sender = kthread_run(ring_send_thread, &rs, "ktpkt_tx");
		KTEST_ASSERT(t, !IS_ERR(sender));
		/* The frame waits in the queueing discipline, and so does the sender. */
		for (int ms = 0; ms < 1000 && READ_ONCE(frame->tp_status) != TP_STATUS_SENDING; ms++)
			msleep(1);
		KTEST_EXPECT_EQ(t, (int)READ_ONCE(frame->tp_status), TP_STATUS_SENDING);
		msleep(20);
		KTEST_EXPECT_EQ(t, atomic_read(&rs.done), 0);
		send_sig(SIGKILL, sender, 1);
		for (int ms = 0; ms < 1000 && !atomic_read(&rs.done); ms++)
			msleep(1);
		KTEST_EXPECT_EQ(t, atomic_read(&rs.done), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&rs.result), 60);

		netif_tx_wake_all_queues(dev);
		for (int ms = 0; ms < 1000 && (atomic_read(&test_xmits) == before || !atomic_read(&rs.done)); ms++)
			msleep(1);
		KTEST_EXPECT_EQ(t, atomic_read(&test_xmits) - before, 1);
		KTEST_EXPECT_EQ(t, (int)READ_ONCE(frame->tp_status), TP_STATUS_AVAILABLE);
		kthread_stop(sender);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/* A transmit ring removed from another thread. */
struct ring_remover {
	struct socket *sock;
	atomic_t result;
	atomic_t done;
};

int ring_remove_thread(void *arg)
{
	auto *rr = static_cast<struct ring_remover *>(arg);
	struct tpacket_req none = {};

	atomic_set(&rr->result,
		   kernel_setsockopt(rr->sock, SOL_PACKET, PACKET_TX_RING, reinterpret_cast<char *>(&none), sizeof(none)));
	atomic_set(&rr->done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/* Whether task sleeps on a lock (bounded wait). */
bool wait_blocked_on_lock(struct task_struct *task)
{
	for (int ms = 0; ms < 2000; ms++) {
		if (tsk_is_pi_blocked(task))
			return true;
		msleep(1);
	}
	return false;
}

int buffer_send_thread(void *arg)
{
	auto *rs = static_cast<struct ring_sender *>(arg);
	u8 frame[60] = {};
	struct msghdr msg = {};
	struct kvec vec = { frame, sizeof(frame) };

	frame[0] = 0x02;
	frame[12] = 0x88;
	frame[13] = 0xb5;
	msg.msg_name = &rs->sll;
	msg.msg_namelen = sizeof(rs->sll);
	atomic_set(&rs->result, kernel_sendmsg(rs->sock, &msg, &vec, 1, sizeof(frame)));
	atomic_set(&rs->done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * A send that saw a transmit ring while another thread was removing it:
 * the send waits for the ring lock, the removal gets it first. The send
 * then finds no ring and goes out from the caller's buffer, as it would
 * have a moment later, instead of walking the frames of a ring that is
 * gone.
 */
void a_send_racing_a_ring_removal_sends_from_its_buffer(struct ktest *t)
{
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	{
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		struct tpacket_req req = { 4096, 1, 2048, 2 };
		KTEST_ASSERT(t, kernel_setsockopt(s.sock, SOL_PACKET, PACKET_TX_RING, reinterpret_cast<char *>(&req),
						  sizeof(req)) == 0);
		struct ring_remover rr = {};
		struct ring_sender rs = {};
		rr.sock = s.sock;
		rs.sock = s.sock;
		rs.sll.sll_family = AF_PACKET;
		rs.sll.sll_protocol = eth_htons(0x88b5);
		rs.sll.sll_ifindex = dev->ifindex;
		rs.sll.sll_halen = ETH_ALEN;
		const int before = atomic_read(&test_xmits);
		struct task_struct *remover = nullptr, *sender = nullptr;
		{
			/* Both wait on the ring lock, the removal first (waiters of one priority take it in turn). */
			MutexGuard g(s.po()->pg_vec_lock);
			remover = kthread_run(ring_remove_thread, &rr, "ktpkt_rm");
			KTEST_ASSERT(t, !IS_ERR(remover));
			KTEST_EXPECT(t, wait_blocked_on_lock(remover));
			sender = kthread_run(buffer_send_thread, &rs, "ktpkt_snd");
			KTEST_ASSERT(t, !IS_ERR(sender));
			KTEST_EXPECT(t, wait_blocked_on_lock(sender));
		}
		for (int ms = 0; ms < 2000 && !(atomic_read(&rr.done) && atomic_read(&rs.done)); ms++)
			msleep(1);
		KTEST_EXPECT_EQ(t, atomic_read(&rr.done), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&rr.result), 0);
		KTEST_EXPECT(t, s.po()->tx_ring.pg_vec == nullptr);
		KTEST_EXPECT_EQ(t, atomic_read(&rs.done), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&rs.result), 60);
		KTEST_EXPECT_EQ(t, atomic_read(&test_xmits) - before, 1);
		KTEST_EXPECT_EQ(t, last_len, 60);
		kthread_stop(remover);
		kthread_stop(sender);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * The socket whose virtual-network header option the validator below
 * turns on in the middle of a send, as an option write that passed its
 * no-ring test just before the ring came would land.
 */
constinit struct packet_sock *vnet_option_target = nullptr;

/* A receive ring set up (or, with an empty request, removed) in a thread of its own. */
struct ring_setter {
	struct socket *sock;
	struct tpacket_req req;
	atomic_t result;
	atomic_t done;
};

int ring_set_thread(void *arg)
{
	auto *rs = static_cast<struct ring_setter *>(arg);

	atomic_set(&rs->result, kernel_setsockopt(rs->sock, SOL_PACKET, PACKET_RX_RING,
						  reinterpret_cast<char *>(&rs->req), sizeof(rs->req)));
	atomic_set(&rs->done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * A receive ring set up on a socket bound to a device takes the socket
 * off the device for the change; the device goes down, or away, just
 * then (held there by the ring lock the change waits for). The change
 * must not hook the socket again on a device that is down, nor, with
 * the device gone, on every device; the socket hears of the network
 * being down, and a device that comes back up hooks it again.
 */
void a_ring_change_keeps_the_device_event_it_overlapped(struct ktest *t)
{
	struct net_device *other = open_test_device();
	KTEST_ASSERT(t, other != nullptr);
	static const struct {
		const char *name;
		bool unregister;
	} cases[] = {
		{ "device down", false },
		{ "device unregistered", true },
	};
	for (const auto &c : cases) {
		struct net_device *dev = open_test_device();
		KTEST_ASSERT(t, dev != nullptr);
		packet_socket s(SOCK_RAW, 0), sentinel(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr && sentinel.sock != nullptr);
		struct packet_sock *po = s.po();
		KTEST_CASE_EQ(t, c.name, bind_to(s.sock, dev->ifindex, 0x88b5), 0);
		KTEST_CASE_EQ(t, c.name, bind_to(sentinel.sock, other->ifindex, 0x88b5), 0);
		KTEST_CASE_EQ(t, c.name, (int)po->running, 1);

		struct ring_setter rs = { s.sock, { 4096, 1, 2048, 2 }, ATOMIC_INIT(0), ATOMIC_INIT(0) };
		mutex_lock(&po->pg_vec_lock);
		struct task_struct *task = kthread_run(ring_set_thread, &rs, "ktpkt_ring");
		bool unhooked = false;
		for (int ms = 0; !IS_ERR(task) && ms < 2000 && !unhooked; ms++) {
			unhooked = !READ_ONCE(po->running);
			if (!unhooked)
				msleep(1);
		}
		if (c.unregister) {
			unregister_netdev(dev);
		} else {
			RtnlGuard rtnl;
			dev_close(dev);
		}
		mutex_unlock(&po->pg_vec_lock);
		for (int ms = 0; !IS_ERR(task) && ms < 5000 && !atomic_read(&rs.done); ms++)
			msleep(1);
		if (!IS_ERR(task))
			kthread_stop(task);
		KTEST_CASE_EQ(t, c.name, unhooked, true);
		KTEST_CASE_EQ(t, c.name, atomic_read(&rs.done), 1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&rs.result), 0);
		KTEST_CASE_EQ(t, c.name, (int)po->running, 0);
		KTEST_CASE_EQ(t, c.name, sock_error(s.sock->sk), -ENETDOWN);

		/* A frame on another device: the sentinel hears it, the socket must not. */
		KTEST_CASE_EQ(t, c.name, receive_frame(other, 0x88b5), NET_RX_SUCCESS);
		KTEST_CASE_EQ(t, c.name, next_frame_len(sentinel.sock), 60);
		synchronize_net(); /* the delivery pass that reached the sentinel is over */
		KTEST_CASE_EQ(t, c.name, po->stats.stats1.tp_packets, 0u);

		/* Hooked again once the device is back up, with the protocol it had. */
		if (!c.unregister) {
			{
				RtnlGuard rtnl;
				dev_open(dev);
			}
			KTEST_CASE_EQ(t, c.name, (int)po->running, 1);
			KTEST_CASE_EQ(t, c.name, (int)po->num, (int)eth_htons(0x88b5));
		}
		if (!c.unregister)
			unregister_netdev(dev);
		free_netdev(dev);
	}
	unregister_netdev(other);
	free_netdev(other);
}

/*
 * A version-3 ring of more blocks than 16 bits count (256 MiB of 4 KiB
 * blocks; a machine of its own), one packet per block: after block 65535
 * closes the next packet goes into block 65536, not back into block 0,
 * which is still the process's (the packet would be a drop, blocks past
 * 65535 never used, and a reader walking the blocks in turn would wait
 * on block 65536 for ever).
 */
void version_3_rings_use_blocks_past_16_bits(struct ktest *t)
{
	/* Its 256 MiB ring needs the gigabyte of the suite's own boot. */
	if (!ktest_named("packet_large"))
		KTEST_SKIP(t, "needs its own boot with 1 GiB: ktest=packet_large");
	struct net_device *dev = open_test_device();
	KTEST_ASSERT(t, dev != nullptr);
	{
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int version = TPACKET_V3;
		KTEST_ASSERT(t, kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VERSION, reinterpret_cast<char *>(&version),
						  sizeof(version)) == 0);
		constexpr unsigned int blocks = 65537;
		struct tpacket_req3 req = {};
		req.tp_block_size = 4096;
		req.tp_block_nr = blocks;
		req.tp_frame_size = 4096;
		req.tp_frame_nr = blocks;
		req.tp_retire_blk_tov = 60000; /* blocks close because they are full, not by their timer */
		KTEST_ASSERT(t, kernel_setsockopt(s.sock, SOL_PACKET, PACKET_RX_RING, reinterpret_cast<char *>(&req),
						  sizeof(req)) == 0);
		struct packet_sock *po = s.po();

		/* 2100 bytes: one fits a block, a second does not. */
		constexpr unsigned int frame_len = 2100;
		struct sk_buff *skb = alloc_skb(frame_len + 64, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reserve(skb, 64);
		memset(skb_put(skb, frame_len), 0x11, frame_len);
		skb_reset_mac_header(skb);
		skb_pull(skb, ETH_HLEN);
		skb_reset_network_header(skb);
		skb->protocol = eth_htons(0x88b5);
		skb->dev = dev;
		for (unsigned int i = 0; i < blocks; i++) {
			rcu_read_lock();
			po->prot_hook.func(skb_get(skb), dev, &po->prot_hook, dev);
			rcu_read_unlock();
		}
		kfree_skb(skb);

		struct tpacket_stats_v3 st = {};
		int len = sizeof(st);
		KTEST_EXPECT_EQ(t, kernel_getsockopt(s.sock, SOL_PACKET, PACKET_STATISTICS, reinterpret_cast<char *>(&st),
						     &len),
				0);
		KTEST_EXPECT_EQ(t, st.tp_packets, blocks);
		KTEST_EXPECT_EQ(t, st.tp_drops, 0u);
		KTEST_EXPECT_EQ(t, st.tp_freeze_q_cnt, 0u);
		auto *last = reinterpret_cast<struct tpacket_block_desc *>(po->rx_ring.pg_vec[blocks - 1].buffer);
		auto *before = reinterpret_cast<struct tpacket_block_desc *>(po->rx_ring.pg_vec[blocks - 2].buffer);
		KTEST_EXPECT_EQ(t, last->hdr.bh1.num_pkts, 1u);
		KTEST_EXPECT_EQ(t, (u64)last->hdr.bh1.seq_num, (u64)blocks);
		KTEST_EXPECT_EQ(t, before->hdr.bh1.block_status & TP_STATUS_USER, (u32)TP_STATUS_USER);
		KTEST_EXPECT_EQ(t, before->hdr.bh1.num_pkts, 1u);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A receive ring removed from a socket whose device is down, the device
 * coming up while the ring changes (held there by the ring lock the
 * change waits for): the socket is not hooked before the change is over
 * (a frame could then be written into the ring being freed, or looked up
 * in the ring already gone), and it is hooked once the change is over,
 * hearing frames on its device.
 */
void a_device_coming_up_waits_for_a_ring_change(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktp%d", NET_NAME_USER, test_setup);
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	{
		RtnlGuard rtnl;
		testnet_no_ipv6(dev);
	}
	{
		packet_socket s(SOCK_RAW, 0), sentinel(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr && sentinel.sock != nullptr);
		struct packet_sock *po = s.po();
		KTEST_EXPECT_EQ(t, bind_to(s.sock, dev->ifindex, 0x88b5), 0);
		KTEST_EXPECT_EQ(t, bind_to(sentinel.sock, dev->ifindex, 0x88b5), 0);
		KTEST_EXPECT_EQ(t, sock_error(s.sock->sk), -ENETDOWN);
		KTEST_EXPECT_EQ(t, sock_error(sentinel.sock->sk), -ENETDOWN);
		KTEST_EXPECT_EQ(t, (int)po->running, 0);
		struct tpacket_req req = { 4096, 1, 2048, 2 };
		KTEST_ASSERT(t, kernel_setsockopt(s.sock, SOL_PACKET, PACKET_RX_RING, reinterpret_cast<char *>(&req),
						  sizeof(req)) == 0);

		struct ring_setter rs = { s.sock, {}, ATOMIC_INIT(0), ATOMIC_INIT(0) };
		bool waits = false, hooked_meanwhile = true;
		struct task_struct *task;
		{
			MutexGuard g(po->pg_vec_lock);
			task = kthread_run(ring_set_thread, &rs, "ktpkt_ring");
			KTEST_ASSERT(t, !IS_ERR(task));
			waits = wait_blocked_on_lock(task);
			{
				RtnlGuard rtnl;
				dev_open(dev);
			}
			hooked_meanwhile = po->running;
			/* A frame arriving meanwhile: the sentinel hears it, the ring being removed must not. */
			KTEST_EXPECT_EQ(t, receive_frame(dev, 0x88b5), NET_RX_SUCCESS);
			KTEST_EXPECT_EQ(t, next_frame_len(sentinel.sock), 60);
			synchronize_net(); /* the delivery pass that reached the sentinel is over */
		}
		for (int ms = 0; ms < 5000 && !atomic_read(&rs.done); ms++)
			msleep(1);
		kthread_stop(task);
		KTEST_EXPECT_EQ(t, waits, true);
		KTEST_EXPECT_EQ(t, hooked_meanwhile, false);
		KTEST_EXPECT_EQ(t, po->stats.stats1.tp_packets, 0u);
		KTEST_EXPECT_EQ(t, atomic_read(&rs.done), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&rs.result), 0);
		KTEST_EXPECT(t, po->rx_ring.pg_vec == nullptr);
		KTEST_EXPECT_EQ(t, (int)po->running, 1);
		KTEST_EXPECT_EQ(t, sock_error(s.sock->sk), 0);
		KTEST_EXPECT_EQ(t, receive_frame(dev, 0x88b5), NET_RX_SUCCESS);
		KTEST_EXPECT_EQ(t, next_frame_len(s.sock), 60);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A bind to another device that keeps the socket's protocol (0 in the
 * address), made while a ring change has the socket without a protocol
 * for the moment (held there by the ring lock the change waits for; the
 * bind waits for the socket): the bind keeps the protocol the socket has,
 * not the 0 of the moment, which would leave it hearing nothing.
 */
void a_bind_keeping_the_protocol_through_a_ring_change_keeps_it(struct ktest *t)
{
	struct net_device *dev = open_test_device(), *other = open_test_device();
	KTEST_ASSERT(t, dev != nullptr && other != nullptr);
	{
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		struct packet_sock *po = s.po();
		KTEST_EXPECT_EQ(t, bind_to(s.sock, dev->ifindex, 0x88b5), 0);
		struct ring_setter rs = { s.sock, { 4096, 1, 2048, 2 }, ATOMIC_INIT(0), ATOMIC_INIT(0) };
		struct mover rebind = { nullptr, s.sock, other->ifindex, 0, ATOMIC_INIT(-1), ATOMIC_INIT(0) };
		struct task_struct *ring_task, *bind_task = nullptr;
		bool ring_waits, bind_waits = false;
		{
			MutexGuard g(po->pg_vec_lock);
			ring_task = kthread_run(ring_set_thread, &rs, "ktpkt_ring");
			KTEST_ASSERT(t, !IS_ERR(ring_task));
			ring_waits = wait_blocked_on_lock(ring_task);
			bind_task = kthread_run(rebind_thread, &rebind, "ktpkt_bind");
			for (int ms = 0; !IS_ERR(bind_task) && ms < 2000 && !bind_waits; ms++) {
				bind_waits = waitqueue_active(&s.sock->sk->sk_lock.wq);
				if (!bind_waits)
					msleep(1);
			}
		}
		for (int ms = 0; ms < 5000 && !(atomic_read(&rs.done) && atomic_read(&rebind.done)); ms++)
			msleep(1);
		kthread_stop(ring_task);
		if (!IS_ERR(bind_task))
			kthread_stop(bind_task);
		KTEST_EXPECT_EQ(t, ring_waits, true);
		KTEST_EXPECT_EQ(t, bind_waits, true);
		KTEST_EXPECT_EQ(t, atomic_read(&rs.result), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&rebind.result), 0);
		KTEST_EXPECT_EQ(t, (int)po->num, (int)eth_htons(0x88b5));
		KTEST_EXPECT_EQ(t, (int)po->prot_hook.type, (int)eth_htons(0x88b5));
		KTEST_EXPECT_EQ(t, po->ifindex, other->ifindex);
		KTEST_EXPECT_EQ(t, (int)po->running, 1);
	}
	unregister_netdev(dev);
	free_netdev(dev);
	unregister_netdev(other);
	free_netdev(other);
}

/* What the validators below set the target's option to. */
constinit u8 vnet_option_turned_to = 1;

bool headers_valid_turning_vnet_on(const char *, unsigned int len)
{
	if (vnet_option_target)
		vnet_option_target->has_vnet_hdr = vnet_option_turned_to;
	return len >= 2;
}

constinit const struct header_ops vnet_turning_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = headers_valid_turning_vnet_on,
};

void vnet_turning_setup(struct net_device *dev)
{
	short_header_setup(dev);
	dev->header_ops = &vnet_turning_header_ops;
}

/*
 * A transmit-ring frame is sent under the virtual-network header setting
 * it was parsed with: the option turned on while the frame is being
 * built leaves it a plain frame (it has no header to apply).
 */
void a_ring_frame_keeps_the_vnet_setting_it_was_parsed_with(struct ktest *t)
{
	struct net_device *dev = open_test_device("ktpvn%d", vnet_turning_setup);
	KTEST_ASSERT(t, dev != nullptr);
	{
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		struct tpacket_req req = { 4096, 1, 2048, 2 };
		KTEST_ASSERT(t, kernel_setsockopt(s.sock, SOL_PACKET, PACKET_TX_RING, reinterpret_cast<char *>(&req),
						  sizeof(req)) == 0);
		auto *frame = reinterpret_cast<struct tpacket_hdr *>(s.po()->tx_ring.pg_vec[0].buffer);
		static const u8 data[4] = { 0x02, 0x11, 0x22, 0x33 };
		memcpy(reinterpret_cast<char *>(frame) + TPACKET_HDRLEN - sizeof(struct sockaddr_ll), data, sizeof(data));
		frame->tp_len = sizeof(data);
		smp_wmb();
		WRITE_ONCE(frame->tp_status, TP_STATUS_SEND_REQUEST);
		const int before = atomic_read(&test_xmits);
		int sent;
		{
			/* Without raw-I/O rights the short header goes to the validator. */
			WithoutRawIo as;
			KTEST_ASSERT(t, as.ok());
			vnet_option_target = s.po();
			sent = send_ring(s, dev->ifindex);
			vnet_option_target = nullptr;
		}
		KTEST_EXPECT_EQ(t, sent, (int)sizeof(data));
		for (int ms = 0; ms < 500 && atomic_read(&test_xmits) == before; ms++)
			msleep(1);
		KTEST_EXPECT_EQ(t, atomic_read(&test_xmits) - before, 1);
		KTEST_EXPECT_EQ(t, last_gso_type, 0);
		KTEST_EXPECT_EQ(t, memcmp(last_head, data, sizeof(data)), 0);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A send from the caller's buffer whose virtual-network header option is
 * turned off while the device checks the frame's header still applies
 * the header it took off the data: the checksum it asks for is filled in
 * before the frame reaches a driver without checksum offload.
 */
void a_send_keeps_the_vnet_setting_it_was_parsed_with(struct ktest *t)
{
	/* Headers may be short on this device: a 60-byte frame goes to the validator. */
	struct net_device *dev = open_test_device("ktpvo%d", vnet_turning_setup);
	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT(t, !(dev->features & NETIF_F_CSUM_MASK));

	csum_left_frame cf;
	{
		packet_socket s(SOCK_RAW, 0);
		KTEST_ASSERT(t, s.sock != nullptr);
		int one = 1;
		KTEST_ASSERT(t, kernel_setsockopt(s.sock, SOL_PACKET, PACKET_VNET_HDR, reinterpret_cast<char *>(&one),
						  sizeof(one)) == 0);
		last_bytes_18 = 0;
		const int before = atomic_read(&test_xmits);
		int sent;
		{
			/* Without raw-I/O rights the short header goes to the validator. */
			WithoutRawIo as;
			KTEST_ASSERT(t, as.ok());
			vnet_option_turned_to = 0;
			vnet_option_target = s.po();
			sent = send_bytes(s.sock, dev->ifindex, cf.buf, sizeof(cf.buf), 0x88b5);
			vnet_option_target = nullptr;
			vnet_option_turned_to = 1;
		}
		KTEST_EXPECT_EQ(t, sent, (int)sizeof(cf.buf));
		KTEST_EXPECT_EQ(t, (int)s.po()->has_vnet_hdr, 0);
		for (int ms = 0; ms < 500 && atomic_read(&test_xmits) == before; ms++)
			msleep(1);
		KTEST_EXPECT_EQ(t, atomic_read(&test_xmits) - before, 1);
		KTEST_EXPECT_EQ(t, last_len, (int)csum_left_frame::len);
		KTEST_EXPECT_EQ(t, (int)last_bytes_18, (int)cf.want_csum);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/* Shared receive and transmit rings (tests/user/packet_ring.c). */
void user_program_packet_rings(struct ktest *t)
{
	static const char *const lines[] = {
		"packet_ring: requests", "packet_ring: mapping", "packet_ring: frame rings", "packet_ring: copies of large frames",
		"packet_ring: large reserves",
		"packet_ring: version-3 blocks", "packet_ring: transmit", "packet_ring: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "packet_ring", nullptr, lines });
}

/* The option calls of 32-bit callers (tests/user/packet_compat_m32.c). */
void user_program_32_bit_options(struct ktest *t)
{
	static const char *const lines[] = { "packet_compat: passed", nullptr };
	ktest_uprog::check_run(t, { "packet_compat_m32", nullptr, lines });
}

} // namespace

KTEST_SUITE(packet, KTEST_CASE(device_events_move_a_bound_socket),
	    KTEST_CASE(memberships_are_undone_on_a_device_leaving_the_namespace),
	    KTEST_CASE(option_bits_live_apart_from_running), KTEST_CASE(options_set_at_once_keep_each_other),
	    KTEST_CASE(sends_obey_the_mtu_and_the_driver_queue),
	    KTEST_CASE(sends_are_fitted_to_the_device), KTEST_CASE(short_raw_frames_are_completed_in_their_buffer),
	    KTEST_CASE(short_raw_frames_are_judged_by_the_link_type),
	    KTEST_CASE(vnet_headers_without_offload_send_plain_frames),
	    KTEST_CASE(ring_sends_leave_the_vnet_header_as_written),
	    KTEST_CASE(received_frames_describe_their_checksum_offload_and_tag), KTEST_CASE(queued_frames_carry_the_drop_count),
	    KTEST_CASE(ring_frames_describe_their_checksum_tag_and_stamp),
	    KTEST_CASE(sends_mark_the_transport_header),
	    KTEST_CASE(datagram_sends_without_a_link_header), KTEST_CASE(refused_ring_frames_go_back_stamped_or_not),
	    KTEST_CASE(ring_frame_outlives_its_closed_socket), KTEST_CASE(queued_frames_hold_no_route),
	    KTEST_CASE(old_interface_names_fill_14_bytes),
	    KTEST_CASE(user_program_packet_sockets),
	    KTEST_CASE(ring_changes_under_a_pressured_poll),
	    KTEST_CASE(a_signal_ends_a_ring_send_waiting_for_its_frames), KTEST_CASE(user_program_packet_rings),
	    KTEST_CASE(user_program_32_bit_options),
	    KTEST_CASE(a_socket_whose_device_went_away_binds_to_all_again),
	    KTEST_CASE(a_released_socket_is_not_hooked_again_by_a_device_coming_up),
	    KTEST_CASE(fanout_rollover_moves_frames_to_a_member_with_room),
	    KTEST_CASE(fanout_with_the_defragment_flag_sees_whole_datagrams),
	    KTEST_CASE(a_send_racing_a_ring_removal_sends_from_its_buffer),
	    KTEST_CASE(small_version_3_blocks_hold_whole_headers),
	    KTEST_CASE(frames_copied_past_a_ring_are_queued_like_others),
	    KTEST_CASE(a_ring_frame_keeps_the_vnet_setting_it_was_parsed_with),
	    KTEST_CASE(a_send_keeps_the_vnet_setting_it_was_parsed_with),
	    KTEST_CASE(version_3_private_areas_are_kept_or_refused),
	    KTEST_CASE(version_3_retire_timeouts_saturate),
	    KTEST_CASE(a_ring_change_keeps_the_device_event_it_overlapped),
	    KTEST_CASE(a_device_coming_up_waits_for_a_ring_change),
	    KTEST_CASE(a_device_going_away_leaves_a_socket_bound_elsewhere_meanwhile),
	    KTEST_CASE(fanout_by_queue_mapping_follows_the_receive_queue),
	    KTEST_CASE(a_bind_keeping_the_protocol_through_a_ring_change_keeps_it));

/* Rings too large for the packet suite's machine. */
KTEST_SUITE(packet_large, KTEST_CASE(version_3_rings_use_blocks_past_16_bits));
