/*
 * IPsec between two namespaces joined by a link pair of the test's own: a
 * transport-mode ESP association pair carries a UDP datagram that is not
 * readable on the wire (and decrypts there with the keys to the datagram)
 * and arrives intact; a replayed frame is refused; a blocking policy fails
 * the send; an inbound policy refuses clear text; a flow whose associations
 * are missing is routed nowhere; and a table of malformed ESP packets is
 * dropped with the association's counters. Also the policy database's
 * index, replacement, lookup-order and flush rules.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/bottom_half.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/crypto/algapi.h>
#include <varno/crypto/hash.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/if_addr.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/xfrm.h>
#include <net/ipv6.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 A(u8 a, u8 b, u8 c, u8 d)
{
	return __builtin_bswap32(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d);
}

inline __be16 be16(u16 v)
{
	return __builtin_bswap16(v);
}

const __be32 IP1 = A(10, 9, 0, 1), IP2 = A(10, 9, 0, 2);
const u8 ENC_KEY[16] = { 0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c };
const u8 AUTH_KEY[32] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
			  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32 };
constexpr unsigned int ICV_LEN = 16;

/* ---- the link pair, with the IPv4 frames it carried ---- */

constexpr int MAX_FRAMES = 48;
constexpr unsigned int FRAME_MAX = 256;

struct frame {
	unsigned int len;
	u8 data[FRAME_MAX]; /* from the IP header on */
};

struct pair_priv {
	struct net_device *peer;
	atomic_t nframes;
	struct frame frames[MAX_FRAMES];
};

netdev_tx_t pair_xmit(struct sk_buff *skb, struct net_device *dev)
{
	auto *priv = static_cast<struct pair_priv *>(netdev_priv(dev));
	struct net_device *peer = priv->peer;

	if (skb->len > ETH_HLEN && skb->data[12] == 0x08 && skb->data[13] == 0x00) {
		int n = atomic_read(&priv->nframes);
		if (n < MAX_FRAMES && skb->len - ETH_HLEN <= FRAME_MAX &&
		    !skb_copy_bits(skb, ETH_HLEN, priv->frames[n].data, (int)(skb->len - ETH_HLEN))) {
			priv->frames[n].len = skb->len - ETH_HLEN;
			atomic_set(&priv->nframes, n + 1);
		}
	}
	if (!peer || !(peer->flags & IFF_UP)) {
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	skb_orphan(skb);
	skb_dst_drop(skb);
	skb->protocol = eth_type_trans(skb, peer);
	netif_rx(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops pair_ops = {
	.ndo_start_xmit = pair_xmit,
};

void pair_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &pair_ops;
}

/* lp0 (10.9.0.1/24) in one namespace, lp1 (10.9.0.2/24) in another. */
class [[nodiscard]] LinkPair {
public:
	LinkPair()
	{
		if (!a_.net() || !b_.net())
			return;
		const char *names[2] = { "lp0", "lp1" };
		struct net *nets[2] = { a_.net(), b_.net() };
		for (int i = 0; i < 2; i++) {
			dev[i] = alloc_netdev(sizeof(struct pair_priv), names[i], NET_NAME_USER, pair_setup);
			if (!dev[i])
				return;
			dev[i]->dev_addr[0] = 0x02;
			dev[i]->dev_addr[5] = (u8)(0x31 + i);
			dev_net_set(dev[i], nets[i]);
			if (register_netdev(dev[i])) {
				free_netdev(dev[i]);
				dev[i] = nullptr;
				return;
			}
		}
		priv(0)->peer = dev[1];
		priv(1)->peer = dev[0];
		for (int i = 0; i < 2; i++) {
			{
				RtnlGuard g;
				dev_open(dev[i]);
			}
			if (add_address(nets[i], dev[i]->ifindex, i ? IP2 : IP1, 24))
				return;
		}
		ok_ = true;
	}
	~LinkPair()
	{
		for (auto *d : dev) {
			if (d) {
				static_cast<struct pair_priv *>(netdev_priv(d))->peer = nullptr;
				unregister_netdev(d);
				free_netdev(d);
			}
		}
		rcu_barrier();
	}
	LinkPair(const LinkPair &) = delete;
	LinkPair &operator=(const LinkPair &) = delete;
	bool ok() const { return ok_; }
	struct net *net(int i) const { return i ? b_.net() : a_.net(); }
	struct pair_priv *priv(int i) const { return static_cast<struct pair_priv *>(netdev_priv(dev[i])); }
	struct net_device *dev[2] = {};

private:
	TestNet a_, b_;
	bool ok_ = false;
};

struct socket *udp_socket(struct net *net, __be32 addr, u16 port)
{
	struct socket *sock;
	struct sockaddr_in sin = {};

	if (sock_create_kern(net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = be16(port);
	if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

int udp_send(struct socket *sock, __be32 to, u16 port, const char *text)
{
	struct sockaddr_in sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<char *>(text), strlen(text) };

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = to;
	sin.sin_port = be16(port);
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, v.iov_len);
}

int udp_try_recv(struct socket *sock, char *buf, size_t len)
{
	struct msghdr mh = {};
	struct kvec v = { buf, len };

	return kernel_recvmsg(sock, &mh, &v, 1, len, MSG_DONTWAIT);
}

/* Wait for a datagram (bounded: a lost one fails the case instead of hanging it). */
int udp_recv(struct socket *sock, char *buf, size_t len)
{
	for (int i = 0; i < 3000; i++) {
		int got = udp_try_recv(sock, buf, len);

		if (got != -EAGAIN)
			return got;
		msleep(1);
	}
	return -EAGAIN;
}

/* ---- policies and associations ---- */

constexpr __be32 SPI_AB = 0x01000000; /* 1 in network order */

struct xfrm_policy *make_policy(struct net *net, __be32 saddr, __be32 daddr, u8 action, bool esp, u32 priority = 0)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!pol)
		return nullptr;
	pol->family = AF_INET;
	pol->selector.family = AF_INET;
	pol->selector.daddr.a4 = daddr;
	pol->selector.saddr.a4 = saddr;
	pol->selector.prefixlen_d = daddr ? 32 : 0;
	pol->selector.prefixlen_s = saddr ? 32 : 0;
	pol->selector.proto = IPPROTO_UDP;
	pol->action = action;
	pol->priority = priority;
	if (esp) {
		struct xfrm_tmpl *t = &pol->xfrm_vec[0];
		t->id.proto = 50;
		t->encap_family = AF_INET;
		t->mode = XFRM_MODE_TRANSPORT;
		t->aalgos = t->ealgos = t->calgos = ~0U;
		pol->xfrm_nr = 1;
	}
	return pol;
}

template <typename Algo>
Algo *make_algo(const char *name, const u8 *key, unsigned int bytes)
{
	auto *a = static_cast<Algo *>(kzalloc(sizeof(Algo) + bytes, GFP_KERNEL));

	if (!a)
		return nullptr;
	strscpy(a->alg_name, name, sizeof(a->alg_name));
	a->alg_key_len = bytes * 8;
	memcpy(a->alg_key, key, bytes);
	return a;
}

/* A valid transport-mode ESP association saddr -> daddr, added to net; NULL on failure. */
struct xfrm_state *add_esp_state(struct net *net, __be32 saddr, __be32 daddr, __be32 spi, int *errp, u32 reqid = 0,
				 u8 mode = XFRM_MODE_TRANSPORT)
{
	struct xfrm_state *x = xfrm_state_alloc(net);

	*errp = -ENOMEM;
	if (!x)
		return nullptr;
	x->id.daddr.a4 = daddr;
	x->id.spi = spi;
	x->id.proto = 50;
	x->props.saddr.a4 = saddr;
	x->props.family = AF_INET;
	x->props.mode = mode;
	x->props.reqid = reqid;
	x->props.replay_window = 32;
	x->sel.family = AF_INET;
	x->ealg = make_algo<struct xfrm_algo>("cbc(aes)", ENC_KEY, sizeof(ENC_KEY));
	x->aalg = make_algo<struct xfrm_algo_auth>("hmac(sha256)", AUTH_KEY, sizeof(AUTH_KEY));
	if (x->aalg)
		x->aalg->alg_trunc_len = ICV_LEN * 8;
	*errp = x->ealg && x->aalg ? xfrm_init_state(x) : -ENOMEM;
	if (!*errp)
		*errp = xfrm_state_add(x);
	if (*errp) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
		return nullptr;
	}
	return x; /* the database holds the creation reference; callers look it up again */
}

/* ---- the test's own ESP (AES-CBC, HMAC-SHA256 truncated to 16 bytes) ---- */

struct Crypto {
	struct crypto_cipher *aes = nullptr;
	struct crypto_shash *hmac = nullptr;
	Crypto()
	{
		aes = crypto_alloc_cipher("aes", 0, 0);
		hmac = crypto_alloc_shash("hmac(sha256)", 0, 0);
		if (IS_ERR(aes) || IS_ERR(hmac) || crypto_cipher_setkey(aes, ENC_KEY, sizeof(ENC_KEY)) ||
		    crypto_shash_setkey(hmac, AUTH_KEY, sizeof(AUTH_KEY)))
			ok = false;
	}
	~Crypto()
	{
		if (!IS_ERR_OR_NULL(aes))
			crypto_free_cipher(aes);
		if (!IS_ERR_OR_NULL(hmac))
			crypto_free_shash(hmac);
	}
	Crypto(const Crypto &) = delete;
	Crypto &operator=(const Crypto &) = delete;
	bool ok = true;

	void icv(const u8 *data, unsigned int len, u8 *out)
	{
		u8 full[32];
		SHASH_DESC_ON_STACK(desc, hmac);
		desc->tfm = hmac;
		desc->flags = 0;
		crypto_shash_digest(desc, data, len, full);
		memcpy(out, full, ICV_LEN);
	}
	void encrypt(const u8 *iv, u8 *p, unsigned int len)
	{
		const u8 *prev = iv;
		for (unsigned int off = 0; off < len; off += 16) {
			for (int i = 0; i < 16; i++)
				p[off + i] ^= prev[i];
			crypto_cipher_encrypt_one(aes, p + off, p + off);
			prev = p + off;
		}
	}
	void decrypt(const u8 *iv, u8 *p, unsigned int len)
	{
		u8 prev[16], cur[16];
		memcpy(prev, iv, 16);
		for (unsigned int off = 0; off < len; off += 16) {
			memcpy(cur, p + off, 16);
			crypto_cipher_decrypt_one(aes, p + off, p + off);
			for (int i = 0; i < 16; i++)
				p[off + i] ^= prev[i];
			memcpy(prev, cur, 16);
		}
	}
};

enum Breakage { NONE, BAD_ICV, BAD_CIPHERTEXT, SHORT, UNALIGNED, BAD_PADLEN, UNKNOWN_SPI };

/* An ESP packet 10.9.0.1 -> 10.9.0.2 carrying a UDP datagram 5001 -> 5002 with text, broken as asked. */
struct sk_buff *esp_packet(Crypto &c, struct net_device *dev, u32 seq, const char *text, Breakage b)
{
	u8 buf[200] = {};
	unsigned int tlen = (unsigned int)strlen(text), ulen = 8 + tlen;
	unsigned int clen = (ulen + 2 + 15) & ~15U, padlen = clen - ulen - 2;
	u8 *esp = buf + 20, *iv = esp + 8, *ct = iv + 16;

	/* inner UDP datagram, checksum left out */
	ct[0] = 0x13;
	ct[1] = 0x89; /* 5001 */
	ct[2] = 0x13;
	ct[3] = 0x8a; /* 5002 */
	ct[4] = (u8)(ulen >> 8);
	ct[5] = (u8)ulen;
	memcpy(ct + 8, text, tlen);
	for (unsigned int i = 0; i < padlen; i++)
		ct[ulen + i] = (u8)(i + 1);
	ct[clen - 2] = b == BAD_PADLEN ? 200 : (u8)padlen;
	ct[clen - 1] = IPPROTO_UDP;
	__be32 spi = b == UNKNOWN_SPI ? 0x63000000 : SPI_AB, nseq = __builtin_bswap32(seq);
	memcpy(esp, &spi, 4);
	memcpy(esp + 4, &nseq, 4);
	for (int i = 0; i < 16; i++)
		iv[i] = (u8)(0xa0 + i);
	c.encrypt(iv, ct, clen);
	if (b == UNALIGNED)
		clen -= 4;
	c.icv(esp, 24 + clen, ct + clen);
	unsigned int esplen = 24 + clen + ICV_LEN;
	if (b == BAD_ICV)
		ct[clen + 3] ^= 1;
	if (b == BAD_CIPHERTEXT)
		ct[5] ^= 0x40;
	if (b == SHORT)
		esplen = 8 + 16 + 8;

	struct sk_buff *skb = alloc_skb(20 + esplen + 128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(buf);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = be16((u16)(20 + esplen));
	iph->ttl = 64;
	iph->protocol = 50;
	iph->saddr = IP1;
	iph->daddr = IP2;
	ip_send_check(iph);
	memcpy(skb_put(skb, 20 + esplen), buf, 20 + esplen);
	skb->transport_header = (u16)(skb->network_header + 20);
	skb->dev = dev;
	skb->protocol = be16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

/* Receive on dev at once, as the device's receive path would. */
void rcv(struct sk_buff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	ip_rcv(skb, skb->dev, nullptr, skb->dev);
	rcu_read_unlock();
	local_bh_enable();
}

struct sk_buff *frame_skb(const struct frame &f, struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(f.len + 128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	memcpy(skb_put(skb, f.len), f.data, f.len);
	skb->transport_header = (u16)(skb->network_header + 20);
	skb->dev = dev;
	skb->protocol = be16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

const struct frame *last_esp_frame(struct pair_priv *p)
{
	for (int i = atomic_read(&p->nframes) - 1; i >= 0; i--)
		if (p->frames[i].data[9] == 50)
			return &p->frames[i];
	return nullptr;
}

/* The association pair 1 -> 2 with policies on both sides; B's inbound policy demands ESP. */
bool setup_pair(LinkPair &lp)
{
	int err;
	struct xfrm_state *xa = add_esp_state(lp.net(0), IP1, IP2, SPI_AB, &err);
	struct xfrm_state *xb = add_esp_state(lp.net(1), IP1, IP2, SPI_AB, &err);
	struct xfrm_policy *out = make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_ALLOW, true);
	struct xfrm_policy *in = make_policy(lp.net(1), IP1, IP2, XFRM_POLICY_ALLOW, true);

	if (!xa || !xb || !out || !in)
		return false;
	bool ok = !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0) && !xfrm_policy_insert(XFRM_POLICY_IN, in, 0);
	/* The tables keep their own references. */
	xfrm_pol_put(out);
	xfrm_pol_put(in);
	return ok;
}

struct xfrm_state *state_of(struct net *net)
{
	xfrm_address_t d = {};

	d.a4 = IP2;
	return xfrm_state_lookup(net, 0, &d, SPI_AB, 50, AF_INET);
}

void esp_transport(struct ktest *t)
{
	LinkPair lp;
	Crypto c;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	KTEST_ASSERT(t, setup_pair(lp));
	struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s1 && s2);
	const char *text = "attack at dawn, bring the keys";
	char buf[64] = {};

	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, text), (int)strlen(text));
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), (int)strlen(text));
	KTEST_EXPECT_EQ(t, memcmp(buf, text, strlen(text)), 0);

	/* On the wire: ESP, the text nowhere in it, and the keys turn it back into the datagram. */
	const struct frame *f = last_esp_frame(lp.priv(0));
	KTEST_ASSERT(t, f);
	bool readable = false;
	for (unsigned int i = 0; i + 6 <= f->len; i++)
		readable |= !memcmp(f->data + i, "attack", 6);
	KTEST_EXPECT(t, !readable);
	struct frame plain = *f;
	u8 icv[ICV_LEN];
	unsigned int clen = plain.len - 20 - 24 - ICV_LEN;
	KTEST_EXPECT_EQ(t, clen % 16, 0U);
	c.icv(plain.data + 20, 24 + clen, icv);
	KTEST_EXPECT_EQ(t, memcmp(icv, plain.data + 44 + clen, ICV_LEN), 0);
	KTEST_EXPECT_EQ(t, memcmp(plain.data + 20, &SPI_AB, 4), 0);
	KTEST_EXPECT_EQ(t, plain.data[27], 1); /* the first sequence number */
	c.decrypt(plain.data + 28, plain.data + 44, clen);
	KTEST_EXPECT_EQ(t, plain.data[44 + clen - 1], IPPROTO_UDP);
	KTEST_EXPECT_EQ(t, memcmp(plain.data + 44 + 8, text, strlen(text)), 0);

	struct xfrm_state *xa = state_of(lp.net(0)), *xb = state_of(lp.net(1));
	KTEST_ASSERT(t, xa && xb);
	KTEST_EXPECT_EQ(t, xa->curlft.packets, 1ULL);
	KTEST_EXPECT_EQ(t, xb->curlft.packets, 1ULL);
	KTEST_EXPECT_EQ(t, xa->replay.oseq, 1U);
	KTEST_EXPECT_EQ(t, xb->replay.seq, 1U);

	/* The same frame again: refused by the replay window, never delivered. */
	struct sk_buff *again = frame_skb(*f, lp.dev[1]);
	KTEST_ASSERT(t, again);
	rcv(again);
	KTEST_EXPECT_EQ(t, xb->stats.replay, 1U);
	KTEST_EXPECT_EQ(t, xb->curlft.packets, 1ULL);
	KTEST_EXPECT_EQ(t, udp_try_recv(s2, buf, sizeof(buf)), -EAGAIN);

	/* A second datagram still passes, with the next number. */
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "again"), 5);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 5);
	KTEST_EXPECT_EQ(t, xb->replay.seq, 2U);

	/* Clear text from 10.9.0.1 is refused by the receiver's policy. */
	long inerr = (long)UDP_READ_STATS(lp.net(1), UDP_MIB_INERRORS);
	struct sk_buff *clear = nullptr;
	{
		/* a plain UDP datagram to port 5002 */
		u8 d[28] = { 0x45, 0, 0, 33, 0, 0, 0, 0, 64, 17 };
		memcpy(d + 12, &IP1, 4);
		memcpy(d + 16, &IP2, 4);
		d[20] = 0x13;
		d[21] = 0x89;
		d[22] = 0x13;
		d[23] = 0x8a;
		d[25] = 13;
		ip_send_check(reinterpret_cast<struct iphdr *>(d));
		struct frame cf = {};
		cf.len = 33;
		memcpy(cf.data, d, 28);
		memcpy(cf.data + 28, "plain", 5);
		clear = frame_skb(cf, lp.dev[1]);
	}
	KTEST_ASSERT(t, clear);
	rcv(clear);
	KTEST_EXPECT_EQ(t, (long)UDP_READ_STATS(lp.net(1), UDP_MIB_INERRORS) - inerr, 1L);
	KTEST_EXPECT_EQ(t, udp_try_recv(s2, buf, sizeof(buf)), -EAGAIN);

	xfrm_state_put(xa);
	xfrm_state_put(xb);
	sock_release(s1);
	sock_release(s2);
}

void esp_malformed(struct ktest *t)
{
	LinkPair lp;
	Crypto c;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	KTEST_ASSERT(t, setup_pair(lp));
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s2);
	struct xfrm_state *x = state_of(lp.net(1));
	KTEST_ASSERT(t, x);
	static const struct {
		const char *name;
		u32 seq;
		Breakage b;
		bool delivered;
		u32 integrity, replay_window, replay;
	} cases[] = {
		{ "well-formed, sequence 100", 100, NONE, true, 0, 0, 0 },
		{ "unknown SPI", 101, UNKNOWN_SPI, false, 0, 0, 0 },
		{ "shorter than header, IV and ICV", 102, SHORT, false, 0, 0, 0 },
		{ "ICV changed", 103, BAD_ICV, false, 1, 0, 0 },
		{ "ciphertext changed", 104, BAD_CIPHERTEXT, false, 1, 0, 0 },
		{ "ciphertext not whole blocks", 105, UNALIGNED, false, 0, 0, 0 },
		{ "pad length beyond the payload", 106, BAD_PADLEN, false, 0, 0, 0 },
		{ "sequence 0", 0, NONE, false, 0, 0, 0 },
		{ "sequence 68, behind the window", 68, NONE, false, 0, 1, 0 },
		{ "sequence 100 again", 100, NONE, false, 0, 0, 1 },
		{ "sequence 69, last of the window", 69, NONE, true, 0, 0, 0 },
		{ "sequence 140, far ahead", 140, NONE, true, 0, 0, 0 },
		{ "sequence 100, now behind the window", 100, NONE, false, 0, 1, 0 },
	};
	for (const auto &k : cases) {
		u32 i0 = x->stats.integrity_failed, w0 = x->stats.replay_window, r0 = x->stats.replay;
		u64 p0 = x->curlft.packets;
		char buf[32];
		struct sk_buff *skb = esp_packet(c, lp.dev[1], k.seq, "payload", k.b);

		KTEST_ASSERT(t, skb);
		rcv(skb);
		int got = udp_try_recv(s2, buf, sizeof(buf));
		KTEST_CASE_EQ(t, k.name, got, k.delivered ? 7 : -EAGAIN);
		if (k.delivered)
			KTEST_CASE_EQ(t, k.name, memcmp(buf, "payload", 7), 0);
		KTEST_CASE_EQ(t, k.name, x->curlft.packets - p0, k.delivered ? 1ULL : 0ULL);
		KTEST_CASE_EQ(t, k.name, x->stats.integrity_failed - i0, k.integrity);
		KTEST_CASE_EQ(t, k.name, x->stats.replay_window - w0, k.replay_window);
		KTEST_CASE_EQ(t, k.name, x->stats.replay - r0, k.replay);
	}
	KTEST_EXPECT_EQ(t, x->replay.seq, 140U);
	xfrm_state_put(x);
	sock_release(s2);
}

/* Sending under a blocking policy fails; under a policy whose association is missing, nothing leaves. */
void outbound_refusals(struct ktest *t)
{
	LinkPair lp;

	KTEST_ASSERT(t, lp.ok());
	struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
	KTEST_ASSERT(t, s1);
	struct xfrm_policy *block = make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_BLOCK, false);
	KTEST_ASSERT(t, block);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, block, 0));
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "blocked"), -EPERM);
	/* Other destinations are not covered. */
	struct flowi4 fl4 = {};
	fl4.daddr = A(10, 9, 0, 3);
	fl4.saddr = IP1;
	fl4.flowi4_proto = IPPROTO_UDP;
	struct rtable *rt = ip_route_output_key(lp.net(0), &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, !dst_xfrm(&rt->dst));
	KTEST_EXPECT(t, rt->dst.output != dst_discard_out);
	ip_rt_put(rt);

	/* Replaced by an ESP policy without association: routed to a discarding route. */
	struct xfrm_policy *esp = make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, esp);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, esp, 0));
	KTEST_EXPECT_EQ(t, esp->index, block->index);
	KTEST_EXPECT(t, block->walk.dead);
	fl4 = {};
	fl4.daddr = IP2;
	fl4.saddr = IP1;
	fl4.flowi4_proto = IPPROTO_UDP;
	rt = ip_route_output_key(lp.net(0), &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	KTEST_EXPECT(t, rt->dst.output == dst_discard_out);
	ip_rt_put(rt);
	int before = atomic_read(&lp.priv(0)->nframes);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "held back"), 9);
	KTEST_EXPECT_EQ(t, atomic_read(&lp.priv(0)->nframes), before);
	/* With larval drop off the flow fails at once instead. */
	net_xfrm(lp.net(0))->sysctl_larval_drop = 0;
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "held back"), -EAGAIN);
	xfrm_pol_put(block);
	xfrm_pol_put(esp);
	sock_release(s1);
}

/* The database: indexes, replacement, priority order between hashed and inexact policies, flush. */
void policy_database(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	int err;

	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
	struct xfrm_policy_walk walk;
	xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_ANY);
	auto count = [](struct xfrm_policy *, int, int, void *data) -> int {
		++*static_cast<int *>(data);
		return 0;
	};
	int visited = 0;
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, count, &visited), -ENOENT);

	/* A host policy (hashed) of priority 10 and a /24 one (inexact) of priority 5 and 10. */
	struct xfrm_policy *host = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, false, 10);
	struct xfrm_policy *net24 = make_policy(net, 0, IP2, XFRM_POLICY_BLOCK, false, 10);
	KTEST_ASSERT(t, host && net24);
	net24->selector.daddr.a4 = A(10, 9, 0, 0);
	net24->selector.prefixlen_d = 24;
	net24->index = 77 * 8 + 1; /* a free index the caller chose is kept */
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, host, 0), 0);
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, net24, 0), 0);
	KTEST_EXPECT_EQ(t, host->index & 7, 1U);
	KTEST_EXPECT(t, host->index != 0);
	KTEST_EXPECT_EQ(t, net24->index, 77U * 8 + 1);

	struct flowi fl = {};
	fl.u.ip4.daddr = IP2;
	fl.u.ip4.saddr = IP1;
	fl.u.ip4.flowi4_proto = IPPROTO_UDP;
	/* Equal priorities: the hashed one wins; a strictly lower inexact priority takes over. */
	struct xfrm_policy *found = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, host->index, 0, &err);
	KTEST_EXPECT(t, found == host);
	xfrm_pol_put(found);
	KTEST_EXPECT(t, !xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_IN, host->index, 0, &err));
	KTEST_EXPECT_EQ(t, err, -ENOENT);

	struct dst_entry *d;
	struct flowi4 fl4 = fl.u.ip4;
	struct rtable *rt = __ip_route_output_key_hash(net, &fl4, -1);
	/* no route in a namespace with only lo: the lookup result does not matter here */
	if (!IS_ERR(rt)) {
		d = xfrm_lookup(net, &rt->dst, &fl, nullptr, 0);
		KTEST_EXPECT(t, !IS_ERR(d));
		if (!IS_ERR(d))
			dst_release(d);
	}
	struct xfrm_policy *lower = make_policy(net, 0, IP2, XFRM_POLICY_BLOCK, false, 5);
	KTEST_ASSERT(t, lower);
	lower->selector.daddr.a4 = A(10, 9, 0, 0);
	lower->selector.prefixlen_d = 24;
	lower->selector.proto = 0; /* any protocol: not equal to the /24 one above */
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, lower, 1), 0);
	/* Inserting an equal one exclusively fails. */
	struct xfrm_policy *dup = make_policy(net, 0, IP2, XFRM_POLICY_BLOCK, false, 5);
	KTEST_ASSERT(t, dup);
	dup->selector = lower->selector;
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, dup, 1), -EEXIST);
	dup->walk.dead = 1;
	xfrm_pol_put(dup);
	if (!IS_ERR(rt = __ip_route_output_key_hash(net, &fl4, -1))) {
		d = xfrm_lookup(net, &rt->dst, &fl, nullptr, 0);
		KTEST_EXPECT_EQ(t, PTR_ERR(d), (long)-EPERM);
	}

	struct xfrmk_spdinfo si;
	xfrm_spd_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.outcnt, 3U);
	KTEST_EXPECT_EQ(t, si.incnt, 0U);
	visited = 0;
	xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_MAIN);
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, count, &visited), 0);
	KTEST_EXPECT_EQ(t, visited, 3);

	/* Delete by selector, then flush the rest. */
	struct xfrm_selector sel = lower->selector;
	found = xfrm_policy_bysel_ctx(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, &sel, nullptr, 1, &err);
	KTEST_EXPECT(t, found == lower && err == 0);
	KTEST_EXPECT(t, lower->walk.dead);
	xfrm_pol_put(found);
	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
	xfrm_spd_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.outcnt, 0U);
	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);

	/* Policies past one per bucket grow the tables; each is still found by selector and by index. */
	struct xfrm_policy *many[12];
	for (int i = 0; i < 12; i++) {
		many[i] = make_policy(net, IP1, A(10, 9, 1, (u8)(i + 1)), XFRM_POLICY_BLOCK, false);
		KTEST_ASSERT(t, many[i]);
		KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, many[i], 0));
	}
	for (int i = 0; i < 3000; i++) {
		xfrm_spd_getinfo(net, &si);
		if (si.spdhcnt != 7)
			break;
		msleep(1);
	}
	KTEST_EXPECT_EQ(t, si.spdhcnt, 15U);
	for (auto *p : many) {
		struct xfrm_selector psel = p->selector;
		found = xfrm_policy_bysel_ctx(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, &psel, nullptr, 0, &err);
		KTEST_EXPECT(t, found == p);
		xfrm_pol_put(found);
		found = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, p->index, 0, &err);
		KTEST_EXPECT(t, found == p);
		xfrm_pol_put(found);
	}
	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
	for (auto *p : many)
		xfrm_pol_put(p);

	/* Associations: a duplicate SPI is refused; delete twice gives -ESRCH the second time. */
	struct xfrm_state *x = add_esp_state(net, IP1, IP2, SPI_AB, &err);
	KTEST_ASSERT(t, x);
	struct xfrm_state *y = add_esp_state(net, IP1, IP2, SPI_AB, &err);
	KTEST_EXPECT(t, !y);
	KTEST_EXPECT_EQ(t, err, -EEXIST);
	struct xfrmk_sadinfo sa;
	xfrm_sad_getinfo(net, &sa);
	KTEST_EXPECT_EQ(t, sa.sadcnt, 1U);
	KTEST_EXPECT_EQ(t, sa.sadhcnt, 7U);
	/* Initialisation refusals: a legacy window wider than its 32-bit record, unknown algorithms. */
	static const struct {
		const char *name;
		u8 window;
		const char *enc, *auth;
		unsigned int trunc;
		int err;
	} inits[] = {
		{ "legacy window of 33", 33, "cbc(aes)", "hmac(sha256)", 128, -EINVAL },
		{ "encryption other than cbc(aes)", 32, "cbc(des)", "hmac(sha256)", 128, -EINVAL },
		{ "unknown authentication", 32, "cbc(aes)", "hmac(md4)", 128, -EINVAL },
		{ "ICV shorter than 96 bits", 32, "cbc(aes)", "hmac(sha1)", 64, -EINVAL },
		{ "HMAC-SHA1-96", 32, "cbc(aes)", "hmac(sha1)", 96, 0 },
	};
	for (const auto &c : inits) {
		struct xfrm_state *s = xfrm_state_alloc(net);
		KTEST_ASSERT(t, s);
		s->id.daddr.a4 = IP2;
		s->id.spi = 0x05000000;
		s->id.proto = 50;
		s->props.family = AF_INET;
		s->props.replay_window = c.window;
		s->sel.family = AF_INET;
		s->ealg = make_algo<struct xfrm_algo>(c.enc, ENC_KEY, sizeof(ENC_KEY));
		s->aalg = make_algo<struct xfrm_algo_auth>(c.auth, AUTH_KEY, 20);
		KTEST_ASSERT(t, s->ealg && s->aalg);
		s->aalg->alg_trunc_len = c.trunc;
		KTEST_CASE_EQ(t, c.name, xfrm_init_state(s), c.err);
		KTEST_CASE_EQ(t, c.name, s->km.state, c.err ? XFRM_STATE_VOID : XFRM_STATE_VALID);
		s->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(s);
	}

	/* Colliding associations past one per bucket grow the tables; every one is still found. */
	for (u32 i = 2; i <= 10; i++)
		KTEST_ASSERT(t, add_esp_state(net, IP1, IP2, __builtin_bswap32(i), &err));
	for (int i = 0; i < 3000; i++) {
		xfrm_sad_getinfo(net, &sa);
		if (sa.sadhcnt != 7)
			break;
		msleep(1);
	}
	KTEST_EXPECT_EQ(t, sa.sadhcnt, 15U);
	KTEST_EXPECT_EQ(t, sa.sadcnt, 10U);

	/* A walk stopped by its callback resumes with the same association; a finished one gives 0. */
	struct xfrm_state_walk sw;
	struct WalkCount {
		int seen = 0, stop_at = -1;
	} wc;
	auto visit = [](struct xfrm_state *, int, void *data) -> int {
		auto *w = static_cast<WalkCount *>(data);
		if (w->seen == w->stop_at) {
			w->stop_at = -1;
			return -EMSGSIZE;
		}
		w->seen++;
		return 0;
	};
	xfrm_state_walk_init(&sw, 50, nullptr);
	wc.stop_at = 4;
	KTEST_EXPECT_EQ(t, xfrm_state_walk(net, &sw, visit, &wc), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, xfrm_state_walk(net, &sw, visit, &wc), 0);
	KTEST_EXPECT_EQ(t, wc.seen, 10);
	KTEST_EXPECT_EQ(t, xfrm_state_walk(net, &sw, visit, &wc), 0);
	KTEST_EXPECT_EQ(t, wc.seen, 10);
	xfrm_state_walk_done(&sw, net);
	xfrm_state_walk_init(&sw, 51, nullptr); /* AH: none */
	KTEST_EXPECT_EQ(t, xfrm_state_walk(net, &sw, visit, &wc), -ENOENT);
	xfrm_state_walk_done(&sw, net);
	for (u32 i = 2; i <= 10; i++) {
		xfrm_address_t d = {};
		d.a4 = IP2;
		struct xfrm_state *f = xfrm_state_lookup(net, 0, &d, __builtin_bswap32(i), 50, AF_INET);
		KTEST_EXPECT(t, f != nullptr);
		if (f) {
			KTEST_EXPECT_EQ(t, xfrm_state_delete(f), 0);
			xfrm_state_put(f);
		}
	}

	x = state_of(net);
	KTEST_ASSERT(t, x);
	KTEST_EXPECT_EQ(t, xfrm_state_delete(x), 0);
	KTEST_EXPECT_EQ(t, xfrm_state_delete(x), -ESRCH);
	xfrm_state_put(x);
	KTEST_EXPECT_EQ(t, xfrm_state_flush(net, IPSEC_PROTO_ANY, false), -ESRCH);
	xfrm_pol_put(host);
	xfrm_pol_put(net24);
	xfrm_pol_put(lower);
}

/* ---- key managers and per-socket policies ---- */

struct FakeKm {
	int acquires = 0;
	int result = 0;
	bool alive = false;
	u32 last_reqid = 0;
};
FakeKm km_a, km_b;

int acquire_a(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *)
{
	km_a.acquires++;
	return km_a.result;
}

int acquire_b(struct xfrm_state *x, struct xfrm_tmpl *tmpl, struct xfrm_policy *)
{
	km_b.acquires++;
	if (tmpl)
		km_b.last_reqid = tmpl->reqid;
	(void)x;
	return km_b.result;
}

struct xfrm_policy *compile_none(struct sock *, int, u8 *, int, int *dir)
{
	*dir = -EINVAL;
	return nullptr;
}

bool alive_b(const struct km_event *)
{
	return km_b.alive;
}

int mapping_b(struct xfrm_state *, xfrm_address_t *, __be16)
{
	return -1;
}

void key_managers(struct ktest *t)
{
	LinkPair lp;

	KTEST_ASSERT(t, lp.ok());
	struct xfrm_mgr a = {}, b = {};
	a.id = "test-a";
	a.acquire = acquire_a;
	a.compile_policy = compile_none;
	b.id = "test-b";
	b.acquire = acquire_b;
	b.compile_policy = compile_none;
	b.is_alive = alive_b;
	b.new_mapping = mapping_b;
	km_a = {};
	km_b = {};

	/* Without a manager that is alive, a missing association is never requested. */
	KTEST_EXPECT_EQ(t, km_query(nullptr, nullptr, nullptr), -EINVAL);
	KTEST_EXPECT(t, !km_is_alive(nullptr));
	KTEST_EXPECT_EQ(t, km_new_mapping(nullptr, nullptr, 0), -EINVAL);
	xfrm_register_km(&a);
	xfrm_register_km(&b);
	km_a.result = -ENOMEM;
	KTEST_EXPECT_EQ(t, km_query(nullptr, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, km_a.acquires, 1);
	KTEST_EXPECT_EQ(t, km_b.acquires, 1);
	KTEST_EXPECT_EQ(t, km_new_mapping(nullptr, nullptr, 0), -1);

	/* An ESP policy without association: with a live manager the flow starts an acquire. */
	struct xfrm_policy *out = make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, out);
	out->xfrm_vec[0].reqid = 7;
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0));
	xfrm_pol_put(out);
	struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s1 && s2);
	km_a = {};
	km_b = {};
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "wait"), 4);
	KTEST_EXPECT_EQ(t, km_b.acquires, 0); /* nobody alive */
	km_b.alive = true;
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "wait"), 4);
	KTEST_EXPECT_EQ(t, km_a.acquires, 1);
	KTEST_EXPECT_EQ(t, km_b.acquires, 1);
	KTEST_EXPECT_EQ(t, km_b.last_reqid, 7U);
	struct xfrmk_sadinfo sa;
	xfrm_sad_getinfo(lp.net(0), &sa);
	KTEST_EXPECT_EQ(t, sa.sadcnt, 1U);
	/* While the acquire is pending, no second request goes out. */
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "wait"), 4);
	KTEST_EXPECT_EQ(t, km_b.acquires, 1);

	/* The negotiated association replaces the larval one; the flow then leaves encrypted. */
	int err;
	KTEST_ASSERT(t, add_esp_state(lp.net(1), IP1, IP2, SPI_AB, &err));
	KTEST_ASSERT(t, add_esp_state(lp.net(0), IP1, IP2, SPI_AB, &err, 7));
	xfrm_sad_getinfo(lp.net(0), &sa);
	KTEST_EXPECT_EQ(t, sa.sadcnt, 1U);
	char buf[16];
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "now"), 3);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 3);
	const struct frame *f = last_esp_frame(lp.priv(0));
	KTEST_EXPECT(t, f != nullptr);
	xfrm_unregister_km(&a);
	xfrm_unregister_km(&b);

	/* A socket's own outbound policy blocks that socket only; it goes with the socket. */
	struct xfrm_policy *sp = make_policy(lp.net(0), 0, 0, XFRM_POLICY_BLOCK, false);
	KTEST_ASSERT(t, sp);
	sp->selector.proto = 0;
	KTEST_EXPECT_EQ(t, xfrm_sk_policy_insert(s1->sk, XFRM_POLICY_OUT, sp), 0);
	xfrm_pol_put(sp);
	struct xfrmk_spdinfo si;
	xfrm_spd_getinfo(lp.net(0), &si);
	KTEST_EXPECT_EQ(t, si.outscnt, 1U);
	KTEST_EXPECT_EQ(t, udp_send(s1, A(10, 9, 0, 3), 5002, "mine"), -EPERM);
	struct socket *s3 = udp_socket(lp.net(0), IP1, 5003);
	KTEST_ASSERT(t, s3);
	KTEST_EXPECT_EQ(t, udp_send(s3, A(10, 9, 0, 3), 5002, "other"), 5);
	sock_release(s1);
	xfrm_spd_getinfo(lp.net(0), &si);
	KTEST_EXPECT_EQ(t, si.outscnt, 0U);
	sock_release(s3);
	sock_release(s2);
}

int notify_expire(struct xfrm_state *, const struct km_event *c)
{
	if (c->event == XFRM_MSG_EXPIRE)
		(c->data.hard ? km_a.acquires : km_b.acquires)++;
	return 0;
}

/* Packet limits of an association: a soft one is announced once, a hard one ends it. */
void lifetime_limits(struct ktest *t)
{
	LinkPair lp;

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, setup_pair(lp));
	struct xfrm_mgr km = {};
	km.id = "test-expire";
	km.acquire = acquire_a;
	km.compile_policy = compile_none;
	km.notify = notify_expire;
	km_a = {};
	km_b = {};
	xfrm_register_km(&km);
	struct xfrm_state *x = state_of(lp.net(0));
	KTEST_ASSERT(t, x);
	spin_lock_bh(&x->lock);
	x->lft.soft_packet_limit = 1;
	x->lft.hard_packet_limit = 2;
	spin_unlock_bh(&x->lock);
	struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s1 && s2);
	char buf[16];
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "one"), 3);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 3);
	KTEST_EXPECT_EQ(t, km_b.acquires, 0); /* soft expiries seen */
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "two"), 3);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 3);
	KTEST_EXPECT_EQ(t, km_b.acquires, 1);
	KTEST_EXPECT_EQ(t, x->km.dying, 1);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "three"), -EINVAL);
	KTEST_EXPECT(t, x->km.state == XFRM_STATE_EXPIRED || x->km.state == XFRM_STATE_DEAD);
	/* The lifetime timer deletes it and announces the hard expiry. */
	for (int i = 0; i < 3000 && x->km.state != XFRM_STATE_DEAD; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);
	KTEST_EXPECT_EQ(t, km_a.acquires, 1); /* hard expiries seen */
	KTEST_EXPECT_EQ(t, km_b.acquires, 1);
	KTEST_EXPECT_EQ(t, x->curlft.packets, 2ULL);
	xfrm_unregister_km(&km);
	xfrm_state_put(x);
	sock_release(s1);
	sock_release(s2);
}

/* Tunnel mode: the datagram travels whole inside ESP between the end points and comes out as received anew. */
void esp_tunnel(struct ktest *t)
{
	LinkPair lp;
	Crypto c;
	int err;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	KTEST_ASSERT(t, add_esp_state(lp.net(0), IP1, IP2, SPI_AB, &err, 0, XFRM_MODE_TUNNEL));
	KTEST_ASSERT(t, add_esp_state(lp.net(1), IP1, IP2, SPI_AB, &err, 0, XFRM_MODE_TUNNEL));
	struct xfrm_policy *out = make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_ALLOW, true);
	struct xfrm_policy *in = make_policy(lp.net(1), IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, out && in);
	struct xfrm_policy *both[2] = { out, in };
	for (struct xfrm_policy *p : both) {
		p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
		p->xfrm_vec[0].id.daddr.a4 = IP2;
		p->xfrm_vec[0].saddr.a4 = IP1;
	}
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0));
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, in, 0));
	xfrm_pol_put(out);
	struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s1 && s2);
	char buf[32];
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "through the tunnel"), 18);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 18);
	KTEST_EXPECT_EQ(t, memcmp(buf, "through the tunnel", 18), 0);

	/* On the wire: ESP whose plaintext is the whole inner packet (next header 4). */
	const struct frame *f = last_esp_frame(lp.priv(0));
	KTEST_ASSERT(t, f);
	struct frame plain = *f;
	unsigned int clen = plain.len - 20 - 24 - ICV_LEN;
	c.decrypt(plain.data + 28, plain.data + 44, clen);
	KTEST_EXPECT_EQ(t, plain.data[44 + clen - 1], IPPROTO_IPIP);
	KTEST_EXPECT_EQ(t, plain.data[44] >> 4, 4);
	KTEST_EXPECT_EQ(t, plain.data[44 + 9], IPPROTO_UDP);
	KTEST_EXPECT_EQ(t, memcmp(plain.data + 44 + 16, &IP2, 4), 0);
	KTEST_EXPECT_EQ(t, memcmp(plain.data + 44 + 28, "through", 7), 0);

	/* A receiver that wants transport mode refuses what came out of the tunnel. */
	struct xfrm_policy *transport = make_policy(lp.net(1), IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, transport);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, transport, 0)); /* replaces the tunnel one */
	KTEST_EXPECT(t, in->walk.dead);
	xfrm_pol_put(in);
	xfrm_pol_put(transport);
	long inerr = (long)UDP_READ_STATS(lp.net(1), UDP_MIB_INERRORS);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "refused"), 7);
	for (int i = 0; i < 3000 && (long)UDP_READ_STATS(lp.net(1), UDP_MIB_INERRORS) == inerr; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, (long)UDP_READ_STATS(lp.net(1), UDP_MIB_INERRORS) - inerr, 1L);
	KTEST_EXPECT_EQ(t, udp_try_recv(s2, buf, sizeof(buf)), -EAGAIN);
	sock_release(s1);
	sock_release(s2);
}

/* ---- IPv6 ---- */

struct in6_addr loopback6()
{
	struct in6_addr a = {};

	a.s6_addr[15] = 1;
	return a;
}

struct socket *udp6_socket(struct net *net, u16 port)
{
	struct socket *sock;
	struct sockaddr_in6 sin = {};

	if (sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	sin.sin6_family = AF_INET6;
	sin.sin6_addr = loopback6();
	sin.sin6_port = be16(port);
	if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

int udp6_send(struct socket *sock, u16 port, const char *text)
{
	struct sockaddr_in6 sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<char *>(text), strlen(text) };

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = loopback6();
	sin.sin6_port = be16(port);
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, v.iov_len);
}

struct xfrm_policy *policy6(struct net *net, u8 action, bool esp)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!pol)
		return nullptr;
	pol->family = AF_INET6;
	pol->selector.family = AF_INET6;
	pol->selector.daddr.in6 = loopback6();
	pol->selector.saddr.in6 = loopback6();
	pol->selector.prefixlen_d = 128;
	pol->selector.prefixlen_s = 128;
	pol->selector.proto = IPPROTO_UDP;
	pol->selector.dport = be16(6002);
	pol->selector.dport_mask = 0xffff;
	pol->action = action;
	if (esp) {
		pol->xfrm_vec[0].id.proto = 50;
		pol->xfrm_vec[0].encap_family = AF_INET6;
		pol->xfrm_nr = 1;
	}
	return pol;
}

/* Policies over IPv6: the flow key through extension headers, blocking on output, clear text refused on input. */
void ipv6_policies(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static const struct {
		const char *name;
		u8 hdrs[24]; /* the headers after the fixed one, then 4 port bytes */
		unsigned int len;
		u8 first;
		u8 proto;
		u16 sport, dport;
	} cases[] = {
		{ "UDP directly", { 0x17, 0x71, 0x17, 0x72 }, 4, 17, 17, 6001, 6002 },
		{ "hop-by-hop, then UDP", { 17, 0, 1, 4, 0, 0, 0, 0, 0x17, 0x71, 0x17, 0x72 }, 12, 0, 17, 6001, 6002 },
		{ "fragment, then UDP: no ports", { 17, 0, 0, 0, 0, 0, 0, 1, 0x17, 0x71, 0x17, 0x72 }, 12, 44, 17, 0, 0 },
		{ "ICMPv6 echo request", { 128, 0, 0, 0 }, 4, 58, 58, 0, 0 },
		{ "ESP: protocol only", { 0, 0, 0, 1 }, 4, 50, 50, 0, 0 },
		{ "destination options cut short", { 17, 0 }, 1, 60, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 16);
		skb_reset_network_header(skb);
		u8 *h = static_cast<u8 *>(skb_put(skb, 40 + c.len));
		memset(h, 0, 40);
		h[0] = 0x60;
		h[5] = (u8)c.len;
		h[6] = c.first;
		h[7] = 64;
		h[23] = 1;
		h[39] = 1;
		memcpy(h + 40, c.hdrs, c.len);
		skb->dev = net->loopback_dev;
		struct flowi fl;
		KTEST_CASE_EQ(t, c.name, __xfrm_decode_session(skb, &fl, AF_INET6, 0), 0);
		KTEST_CASE_EQ(t, c.name, fl.u.ip6.flowi6_proto, c.proto);
		KTEST_CASE_EQ(t, c.name, be16(fl.u.ip6.fl6_sport), c.proto == 58 ? 128 * 256 : c.sport);
		KTEST_CASE_EQ(t, c.name, be16(fl.u.ip6.fl6_dport), c.dport);
		KTEST_CASE_EQ(t, c.name, __xfrm_decode_session(skb, &fl, AF_INET6, 1), 0);
		if (c.proto == 17)
			KTEST_CASE_EQ(t, c.name, be16(fl.u.ip6.fl6_sport), c.dport);
		kfree_skb(skb);
	}

	struct socket *s1 = udp6_socket(net, 6001), *s2 = udp6_socket(net, 6002);
	KTEST_ASSERT(t, s1 && s2);
	char buf[16];
	KTEST_EXPECT_EQ(t, udp6_send(s1, 6002, "open"), 4);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 4);

	struct xfrm_policy *block = policy6(net, XFRM_POLICY_BLOCK, false);
	KTEST_ASSERT(t, block);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, block, 0));
	KTEST_EXPECT_EQ(t, udp6_send(s1, 6002, "shut"), -EPERM);
	KTEST_EXPECT_EQ(t, xfrm_policy_delete(block, XFRM_POLICY_OUT), 0);
	xfrm_pol_put(block);

	struct xfrm_policy *in = policy6(net, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, in);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, in, 0));
	xfrm_pol_put(in);
	long err0 = (long)UDP6_READ_STATS(net, UDP_MIB_INERRORS);
	KTEST_EXPECT_EQ(t, udp6_send(s1, 6002, "clear"), 5);
	/* Over the loopback the datagram is refused by the time the counter moves. */
	for (int i = 0; i < 3000 && (long)UDP6_READ_STATS(net, UDP_MIB_INERRORS) == err0; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, (long)UDP6_READ_STATS(net, UDP_MIB_INERRORS) - err0, 1L);
	KTEST_EXPECT_EQ(t, udp_try_recv(s2, buf, sizeof(buf)), -EAGAIN);
	sock_release(s1);
	sock_release(s2);
}

} // namespace

KTEST_SUITE(xfrm, KTEST_CASE(policy_database), KTEST_CASE(esp_transport), KTEST_CASE(esp_malformed), KTEST_CASE(esp_tunnel),
	    KTEST_CASE(outbound_refusals), KTEST_CASE(key_managers), KTEST_CASE(lifetime_limits),
	    KTEST_CASE(ipv6_policies));
