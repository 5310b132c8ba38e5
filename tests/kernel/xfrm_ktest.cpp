/*
 * IPsec between two namespaces joined by a link pair of the test's own: a
 * transport-mode ESP association pair carries a UDP datagram that is not
 * readable on the wire (and decrypts there with the keys to the datagram)
 * and arrives intact, and two pairs carry datagrams both ways; a replayed frame is refused; a blocking policy fails
 * the send; an inbound policy refuses clear text; a flow whose associations
 * are missing is routed nowhere; and a table of malformed ESP packets is
 * dropped with the association's counters. Also the policy database's
 * index, replacement, lookup-order and flush rules; AH with a table of
 * tampered fields; IPComp with a table of malformed compressed packets;
 * and the program xfrm_nl, which configures ESP over IPv6 and AH and
 * IPComp over IPv4 over netlink between two namespaces. An ESP tunnel over
 * IPv6, configured over netlink, carries a datagram and its answer whole
 * inside outer headers, counted by each way's associations, and drops a
 * frame whose ICV was changed on the way. The association database's
 * rules (SPI allocation, addition, update, flush, the lifetime timer,
 * migrated copies), the outbound search for a template, the family
 * records with the selectors of larval associations, and the input path's
 * records, header parsing and security-path copies have tables of their own.
 */
#include <varno/ktest.h>
#include <varno/audit.h>
#include <varno/neighbour.h>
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
#include <net/ip_fib.h>
#include <net/ip6_route.h>
#include <net/snmp.h>
#include <net/xfrm.h>
#include <net/ipv6.h>
#include "ktest_testnet.h"
#include "ktest_threads.h"
#include <varno/sched/policy.h>
#include "../../net/xfrm/xfrm_internal.h"
#include "ktest_uprog.h"
#include "ktest_user_page.h"
#include <uapi/varno/udp.h>
#include <net/protocol.h>
#include <net/transp_v6.h>
#include <varno/vmalloc.h>
#include <net/addrconf.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/nsproxy.h>
#include <varno/netfilter.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/migrate_disable.h>
#include <varno/workqueue.h>
#include <net/flow.h>
#include <uapi/varno/xfrm.h>
#include <net/errqueue.h>
#include <varno/module.h>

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

/* The IPv4 frames one end of the pair sent, from the IP header on. */
struct Frames {
	atomic_t nframes;
	struct frame frames[MAX_FRAMES];
	atomic_t esp6, ah6, udp6; /* IPv6 frames whose first next header is ESP, AH, or bare UDP */

	bool sent(struct sk_buff *skb)
	{
		u8 nh;
		if (skb->len > ETH_HLEN + 40 && skb->data[12] == 0x86 && skb->data[13] == 0xdd &&
		    !skb_copy_bits(skb, ETH_HLEN + 6, &nh, 1)) {
			if (nh == 50)
				atomic_inc(&esp6);
			else if (nh == 51)
				atomic_inc(&ah6);
			else if (nh == IPPROTO_UDP)
				atomic_inc(&udp6);
		}
		if (skb->len > ETH_HLEN && skb->data[12] == 0x08 && skb->data[13] == 0x00) {
			int n = atomic_read(&nframes);
			if (n < MAX_FRAMES && skb->len - ETH_HLEN <= FRAME_MAX &&
			    !skb_copy_bits(skb, ETH_HLEN, frames[n].data, (int)(skb->len - ETH_HLEN))) {
				frames[n].len = skb->len - ETH_HLEN;
				atomic_set(&nframes, n + 1);
			}
		}
		return true;
	}
};

/* lp0 (10.9.0.1/24) in one namespace, lp1 (10.9.0.2/24) in another. */
struct Pair : LinkPair<Frames> {
	Pair() : LinkPair("lp0", "lp1", 0x31, IP1, IP2) {}
};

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
				 u8 mode = XFRM_MODE_TRANSPORT, const char *auth = "hmac(sha256)",
				 unsigned int icv_len = ICV_LEN, u16 encap_type = 0)
{
	struct xfrm_state *x = xfrm_state_alloc(net);

	*errp = -ENOMEM;
	if (!x)
		return nullptr;
	if (encap_type) {
		x->encap = static_cast<struct xfrm_encap_tmpl *>(kzalloc(sizeof(*x->encap), GFP_KERNEL));
		if (!x->encap) {
			x->km.state = XFRM_STATE_DEAD;
			xfrm_state_put(x);
			return nullptr;
		}
		x->encap->encap_type = encap_type;
		x->encap->encap_sport = x->encap->encap_dport = be16(4500);
	}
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
	x->aalg = make_algo<struct xfrm_algo_auth>(auth, AUTH_KEY, sizeof(AUTH_KEY));
	if (x->aalg)
		x->aalg->alg_trunc_len = icv_len * 8;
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

/* The same with AES-GCM in its ESP form (a salt behind the key, 16-byte ICV). */
struct xfrm_state *add_gcm_state(struct net *net, __be32 saddr, __be32 daddr, __be32 spi, int *errp)
{
	struct xfrm_state *x = xfrm_state_alloc(net);
	u8 key[sizeof(ENC_KEY) + 4];

	*errp = -ENOMEM;
	if (!x)
		return nullptr;
	x->id.daddr.a4 = daddr;
	x->id.spi = spi;
	x->id.proto = 50;
	x->props.saddr.a4 = saddr;
	x->props.family = AF_INET;
	x->props.mode = XFRM_MODE_TRANSPORT;
	x->props.replay_window = 32;
	x->sel.family = AF_INET;
	memcpy(key, ENC_KEY, sizeof(ENC_KEY));
	memcpy(key + sizeof(ENC_KEY), "salt", 4);
	x->aead = static_cast<struct xfrm_algo_aead *>(kzalloc(sizeof(*x->aead) + sizeof(key), GFP_KERNEL));
	if (x->aead) {
		strscpy(x->aead->alg_name, "rfc4106(gcm(aes))", sizeof(x->aead->alg_name));
		x->aead->alg_key_len = sizeof(key) * 8;
		x->aead->alg_icv_len = 128;
		memcpy(x->aead->alg_key, key, sizeof(key));
	}
	*errp = x->aead ? xfrm_init_state(x) : -ENOMEM;
	if (!*errp)
		*errp = xfrm_state_add(x);
	if (*errp) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
		return nullptr;
	}
	return x;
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

const struct frame *last_esp_frame(const Frames *p)
{
	for (int i = atomic_read(&p->nframes) - 1; i >= 0; i--)
		if (p->frames[i].data[9] == 50)
			return &p->frames[i];
	return nullptr;
}

/* The association pair 1 -> 2 with policies on both sides; B's inbound policy demands ESP. */
bool setup_pair(Pair &lp)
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

struct xfrm_state *state_of(struct net *net, u8 proto = 50)
{
	xfrm_address_t d = {};

	d.a4 = IP2;
	return xfrm_state_lookup(net, 0, &d, SPI_AB, proto, AF_INET);
}

void esp_transport(struct ktest *t)
{
	Pair lp;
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
	const struct frame *f = last_esp_frame(&lp.watch(0));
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

/*
 * Both directions at once, each with its own association: 1 -> 2 as above
 * (AES-CBC, HMAC-SHA256-128), 2 -> 1 with AES-GCM (RFC 4106, 16-byte ICV)
 * whose IV is the sequence number. Payloads of several lengths (one to
 * many blocks, every padding length) cross each way intact, never readable
 * on the wire, each under its own SPI with its own count.
 */
void esp_both_ways(struct ktest *t)
{
	constexpr __be32 SPI_BA = 0x02000000;
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, setup_pair(lp));
	int err;
	KTEST_ASSERT(t, add_gcm_state(lp.net(1), IP2, IP1, SPI_BA, &err));
	KTEST_ASSERT(t, add_gcm_state(lp.net(0), IP2, IP1, SPI_BA, &err));
	struct xfrm_policy *out = make_policy(lp.net(1), IP2, IP1, XFRM_POLICY_ALLOW, true);
	struct xfrm_policy *in = make_policy(lp.net(0), IP2, IP1, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, out && in);
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, out, 0), 0);
	KTEST_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_IN, in, 0), 0);
	xfrm_pol_put(out);
	xfrm_pol_put(in);

	struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s1 && s2);
	static const char text[] = "the quick brown fox jumps over the lazy dog, twice: the quick brown fox jumps";
	unsigned int sent = 0;
	for (unsigned int len = 1; len < sizeof(text) - 1; len += 7) {
		char name[24], buf[128] = {};
		char msg[sizeof(text)] = {};
		memcpy(msg, text, len);
		for (int dir = 0; dir < 2; dir++) {
			struct socket *from = dir ? s2 : s1, *to = dir ? s1 : s2;
			snprintf(name, sizeof(name), "%s, %u bytes", dir ? "2 -> 1" : "1 -> 2", len);
			KTEST_CASE_EQ(t, name, udp_send(from, dir ? IP1 : IP2, dir ? 5001 : 5002, msg), (int)len);
			KTEST_CASE_EQ(t, name, udp_recv(to, buf, sizeof(buf)), (int)len);
			KTEST_CASE_EQ(t, name, memcmp(buf, msg, len), 0);

			/* The frame that carried it: ESP under that direction's SPI, the text nowhere in it. */
			const struct frame *f = last_esp_frame(&lp.watch(dir));
			KTEST_ASSERT(t, f);
			__be32 spi = dir ? SPI_BA : SPI_AB;
			KTEST_CASE_EQ(t, name, memcmp(f->data + 20, &spi, 4), 0);
			bool readable = false;
			for (unsigned int i = 0; len >= 6 && i + 6 <= f->len; i++)
				readable |= !memcmp(f->data + i, msg, 6);
			KTEST_CASE_EQ(t, name, readable, false);
			/*
			 * Header, IV (16 bytes for CBC, the 8-byte sequence number for GCM), the
			 * datagram with its two trailer bytes padded to the 16-byte blocks or (GCM)
			 * to 4 bytes, the 16-byte ICV.
			 */
			unsigned int clen = dir ? (8 + len + 2 + 3) & ~3U : (8 + len + 2 + 15) & ~15U;
			KTEST_CASE_EQ(t, name, f->len, 20 + 8 + (dir ? 8 : 16) + clen + ICV_LEN);
			if (dir) {
				__be64 iv = __builtin_bswap64(sent + 1);
				KTEST_CASE_EQ(t, name, memcmp(f->data + 28, &iv, 8), 0);
			}
		}
		sent++;
	}

	xfrm_address_t d1 = {}, d2 = {};
	d1.a4 = IP1;
	d2.a4 = IP2;
	struct xfrm_state *states[] = {
		xfrm_state_lookup(lp.net(0), 0, &d2, SPI_AB, 50, AF_INET),
		xfrm_state_lookup(lp.net(1), 0, &d2, SPI_AB, 50, AF_INET),
		xfrm_state_lookup(lp.net(1), 0, &d1, SPI_BA, 50, AF_INET),
		xfrm_state_lookup(lp.net(0), 0, &d1, SPI_BA, 50, AF_INET),
	};
	for (auto *x : states) {
		KTEST_ASSERT(t, x);
		KTEST_EXPECT_EQ(t, x->curlft.packets, (u64)sent);
		KTEST_EXPECT_EQ(t, x->stats.integrity_failed, 0U);
		xfrm_state_put(x);
	}
	sock_release(s1);
	sock_release(s2);
}

/* An association's lifetime timer stopped, with its handler's run if one was due. */
void stop_lifetime_timer(struct xfrm_state *x)
{
	hrtimer_cancel(&x->mtimer);
	tasklet_kill(&x->mtimer_tasklet);
}

/* The lifetime handler run at once, as the timer's tasklet runs it. */
void run_lifetime_handler(struct xfrm_state *x)
{
	local_bh_disable();
	x->mtimer_tasklet.func(x->mtimer_tasklet.data);
	local_bh_enable();
}

void esp_malformed(struct ktest *t)
{
	Pair lp;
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
		u8 state; /* the association's, while the packet arrives; 0: valid */
	} cases[] = {
		{ "well-formed, sequence 100", 100, NONE, true, 0, 0, 0 },
		{ "unknown SPI", 101, UNKNOWN_SPI, false, 0, 0, 0 },
		{ "shorter than header, IV and ICV", 102, SHORT, false, 0, 0, 0 },
		{ "ICV changed", 103, BAD_ICV, false, 1, 0, 0 },
		{ "ciphertext changed", 104, BAD_CIPHERTEXT, false, 1, 0, 0 },
		{ "ciphertext not whole blocks", 105, UNALIGNED, false, 0, 0, 0 },
		{ "pad length beyond the payload", 106, BAD_PADLEN, false, 0, 0, 0 },
		{ "association larval", 107, NONE, false, 0, 0, 0, XFRM_STATE_ACQ },
		{ "association expired", 108, NONE, false, 0, 0, 0, XFRM_STATE_EXPIRED },
		{ "sequence 0", 0, NONE, false, 0, 0, 0 },
		{ "sequence 68, behind the window", 68, NONE, false, 0, 1, 0 },
		{ "sequence 100 again", 100, NONE, false, 0, 0, 1 },
		{ "sequence 69, last of the window", 69, NONE, true, 0, 0, 0 },
		{ "sequence 140, far ahead", 140, NONE, true, 0, 0, 0 },
		{ "sequence 100, now behind the window", 100, NONE, false, 0, 1, 0 },
	};
	/* No lifetime is set, so its timer has nothing to do; it must not end the association a row marks expired. */
	stop_lifetime_timer(x);
	for (const auto &k : cases) {
		u32 i0 = x->stats.integrity_failed, w0 = x->stats.replay_window, r0 = x->stats.replay;
		u64 p0 = x->curlft.packets;
		char buf[32];
		struct sk_buff *skb = esp_packet(c, lp.dev[1], k.seq, "payload", k.b);

		KTEST_ASSERT(t, skb);
		const u8 state = k.state ? k.state : (u8)XFRM_STATE_VALID;
		spin_lock_bh(&x->lock);
		x->km.state = state;
		spin_unlock_bh(&x->lock);
		rcv(skb);
		/* The packet leaves the association's state as it was. */
		KTEST_CASE_EQ(t, k.name, x->km.state, state);
		spin_lock_bh(&x->lock);
		x->km.state = XFRM_STATE_VALID;
		spin_unlock_bh(&x->lock);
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

namespace deferred {

/* A type that completes elsewhere: it keeps the packet for the test to finish and resume. */
struct xfrm_type type;
struct sk_buff *kept;

int keep(struct xfrm_state *, struct sk_buff *skb)
{
	kept = skb;
	return -EINPROGRESS;
}

void use(struct xfrm_state *x, const struct xfrm_type *t)
{
	spin_lock_bh(&x->lock);
	x->type = t;
	spin_unlock_bh(&x->lock);
}

} // namespace deferred

/*
 * A transform that completes asynchronously: the packet waits with its
 * association in the security path and the device held, and resumes the
 * loop with the transform's result. The replay window is checked again
 * at the resumption, so the copy of a packet that overtook it while it
 * waited makes it a replay; an authentication failure is counted as on
 * the direct path.
 */
void esp_completed_asynchronously(struct ktest *t)
{
	Pair lp;
	Crypto c;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	KTEST_ASSERT(t, setup_pair(lp));
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s2);
	struct xfrm_state *x = state_of(lp.net(1));
	KTEST_ASSERT(t, x);
	stop_lifetime_timer(x);
	const struct xfrm_type *esp = x->type;
	deferred::type = *esp;
	deferred::type.input = deferred::keep;
	enum Result { NEXT_HEADER, AUTH_FAILED };
	static const struct {
		const char *name;
		u32 seq;
		Result result;
		bool overtaken; /* a copy arrives, directly, while the packet waits */
		bool delivered;
		u32 integrity, replay;
	} cases[] = {
		{ "resumed with the next header", 10, NEXT_HEADER, false, true, 0, 0 },
		{ "resumed with an authentication failure", 11, AUTH_FAILED, false, false, 1, 0 },
		{ "overtaken by its copy", 12, NEXT_HEADER, true, false, 0, 1 },
	};
	for (const auto &k : cases) {
		const u32 i0 = x->stats.integrity_failed, r0 = x->stats.replay;
		const u64 p0 = x->curlft.packets;
		const int dev0 = netdev_refcnt_read(lp.dev[1]);
		char buf[32];
		struct sk_buff *skb = esp_packet(c, lp.dev[1], k.seq, "payload", NONE);
		KTEST_ASSERT(t, skb);
		struct sk_buff *copy = k.overtaken ? skb_copy(skb, GFP_KERNEL) : nullptr;
		KTEST_ASSERT(t, !k.overtaken || copy);
		deferred::kept = nullptr;
		deferred::use(x, &deferred::type);
		rcv(skb);
		deferred::use(x, esp);
		KTEST_ASSERT(t, deferred::kept);
		struct sk_buff *waiting = deferred::kept;
		KTEST_CASE_EQ(t, k.name, waiting->sp && waiting->sp->len == 1 && waiting->sp->xvec[0] == x, true);
		KTEST_CASE_EQ(t, k.name, netdev_refcnt_read(lp.dev[1]) - dev0, 1);
		KTEST_CASE_EQ(t, k.name, udp_try_recv(s2, buf, sizeof(buf)), -EAGAIN);
		if (copy) {
			rcv(copy);
			KTEST_CASE_EQ(t, k.name, udp_try_recv(s2, buf, sizeof(buf)), 7);
		}
		local_bh_disable();
		rcu_read_lock();
		const int nexthdr = k.result == NEXT_HEADER ? esp->input(x, waiting) : -EBADMSG;
		xfrm_input_resume(waiting, nexthdr);
		rcu_read_unlock();
		local_bh_enable();
		const int got = udp_try_recv(s2, buf, sizeof(buf));
		KTEST_CASE_EQ(t, k.name, got, k.delivered ? 7 : -EAGAIN);
		if (k.delivered)
			KTEST_CASE_EQ(t, k.name, memcmp(buf, "payload", 7), 0);
		KTEST_CASE_EQ(t, k.name, x->curlft.packets - p0, (u64)(k.delivered ? 1 : 0) + (copy ? 1 : 0));
		KTEST_CASE_EQ(t, k.name, x->stats.integrity_failed - i0, k.integrity);
		KTEST_CASE_EQ(t, k.name, x->stats.replay - r0, k.replay);
		KTEST_CASE_EQ(t, k.name, netdev_refcnt_read(lp.dev[1]) - dev0, 0);
	}
	xfrm_state_put(x);
	sock_release(s2);
}

namespace overtaking {

/* A transform that lets another packet of the association through before it does its own work, as another CPU may. */
const struct xfrm_type *esp;
struct sk_buff *other;

int overtake(struct xfrm_state *x, struct sk_buff *skb)
{
	struct sk_buff *o = other;

	other = nullptr;
	if (o)
		rcv(o);
	return esp->input(x, skb);
}

} // namespace overtaking

/*
 * The association's lock is let go while its transform runs, so other
 * packets of it may move the replay window meanwhile: a packet is checked
 * again, under the lock that then records it, against the window as it
 * has become. A copy that got through first makes it a replay, and one far
 * ahead leaves it behind the window (recorded, its bit would lie outside
 * the window).
 */
void esp_window_moved_during_transform(struct ktest *t)
{
	Pair lp;
	Crypto c;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	KTEST_ASSERT(t, setup_pair(lp));
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s2);
	struct xfrm_state *x = state_of(lp.net(1));
	KTEST_ASSERT(t, x);
	stop_lifetime_timer(x);
	overtaking::esp = x->type;
	static struct xfrm_type type;
	type = *x->type;
	type.input = overtaking::overtake;
	static const struct {
		const char *name;
		u32 seq, other; /* the packet, and the one that overtakes it (0: none) */
		bool delivered;
		u32 replay_window, replay;
		u32 top; /* the window's top afterwards */
	} cases[] = {
		{ "nothing overtakes", 50, 0, true, 0, 0, 50 },
		{ "a later packet within the window overtakes", 40, 45, true, 0, 0, 50 },
		{ "another packet of its number overtakes", 60, 60, false, 0, 1, 60 },
		{ "a packet far ahead overtakes", 70, 300, false, 1, 0, 300 },
		{ "an older packet overtakes", 310, 305, true, 0, 0, 310 },
	};
	for (const auto &k : cases) {
		const u32 w0 = x->stats.replay_window, r0 = x->stats.replay;
		char buf[32];
		int got_other = -EAGAIN;
		struct sk_buff *skb = esp_packet(c, lp.dev[1], k.seq, "payload", NONE);
		overtaking::other = k.other ? esp_packet(c, lp.dev[1], k.other, "overtake", NONE) : nullptr;
		KTEST_ASSERT(t, skb && (!k.other || overtaking::other));
		deferred::use(x, &type);
		rcv(skb);
		deferred::use(x, overtaking::esp);
		if (k.other) {
			got_other = udp_try_recv(s2, buf, sizeof(buf));
			KTEST_CASE_EQ(t, k.name, got_other, 8);
		}
		const int got = udp_try_recv(s2, buf, sizeof(buf));
		KTEST_CASE_EQ(t, k.name, got, k.delivered ? 7 : -EAGAIN);
		KTEST_CASE_EQ(t, k.name, x->stats.replay_window - w0, k.replay_window);
		KTEST_CASE_EQ(t, k.name, x->stats.replay - r0, k.replay);
		KTEST_CASE_EQ(t, k.name, x->replay.seq, k.top);
	}
	/* The numbers recorded in the window now are refused as replays, the one left out passes. */
	static const struct {
		u32 seq;
		bool delivered;
	} after[] = { { 300, false }, { 305, false }, { 310, false }, { 309, true } };
	for (const auto &a : after) {
		const u32 r0 = x->stats.replay;
		char buf[32];
		struct sk_buff *skb = esp_packet(c, lp.dev[1], a.seq, "payload", NONE);
		KTEST_ASSERT(t, skb);
		rcv(skb);
		KTEST_EXPECT_EQ(t, udp_try_recv(s2, buf, sizeof(buf)), a.delivered ? 7 : -EAGAIN);
		KTEST_EXPECT_EQ(t, x->stats.replay - r0, a.delivered ? 0U : 1U);
	}
	xfrm_state_put(x);
	sock_release(s2);
}

namespace nested {

/* How many headers the packet carries; the association of the last one reveals UDP. */
u32 depth;

/* A transform that only removes its 8-byte header (SPI and sequence number), as transport mode expects. */
int peel(struct xfrm_state *x, struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, 8))
		return -EINVAL;
	const int ihl = (int)(skb->data - skb_network_header(skb));
	skb_pull(skb, 8);
	skb_set_transport_header(skb, -ihl);
	return __builtin_bswap32(x->id.spi) == depth ? IPPROTO_UDP : 50;
}

} // namespace nested

/*
 * Nested transport-mode headers are undone in one pass, each by the
 * association its SPI names, up to the depth of a security path: six pass,
 * the seventh header finds the path full and the packet is dropped.
 */
void nested_transport_headers(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	static struct xfrm_type peeler;
	struct xfrm_state *xs[XFRM_MAX_DEPTH + 1] = {};
	const struct xfrm_type *esp = nullptr;
	for (u32 i = 0; i <= XFRM_MAX_DEPTH; i++) {
		int err;
		KTEST_ASSERT(t, add_esp_state(lp.net(1), IP1, IP2, __builtin_bswap32(i + 1), &err));
		xs[i] = xfrm_state_lookup(lp.net(1), 0, reinterpret_cast<const xfrm_address_t *>(&IP2),
					  __builtin_bswap32(i + 1), 50, AF_INET);
		KTEST_ASSERT(t, xs[i]);
		stop_lifetime_timer(xs[i]);
		esp = xs[i]->type;
	}
	peeler = *esp;
	peeler.input = nested::peel;
	for (auto *x : xs)
		deferred::use(x, &peeler);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	static const struct {
		const char *name;
		u32 depth;
		bool delivered;
	} cases[] = {
		{ "six headers", 6, true },
		{ "seven headers", 7, false },
		{ "one header", 1, true },
	};
	u32 seq = 1;
	for (const auto &k : cases) {
		if (!s2)
			break;
		nested::depth = k.depth;
		const unsigned int len = 20 + 8 * k.depth + 8 + 4;
		struct sk_buff *skb = alloc_skb(len + 128, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		u8 *p = static_cast<u8 *>(skb_put(skb, len));
		memset(p, 0, len);
		auto *iph = reinterpret_cast<struct iphdr *>(p);
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = be16((u16)len);
		iph->ttl = 64;
		iph->protocol = 50;
		iph->saddr = IP1;
		iph->daddr = IP2;
		ip_send_check(iph);
		for (u32 i = 0; i < k.depth; i++) {
			const __be32 spi = __builtin_bswap32(i + 1), nseq = __builtin_bswap32(seq);
			memcpy(p + 20 + 8 * i, &spi, 4);
			memcpy(p + 24 + 8 * i, &nseq, 4);
		}
		u8 *udp = p + 20 + 8 * k.depth;
		udp[0] = 0x13;
		udp[1] = 0x89; /* 5001 */
		udp[2] = 0x13;
		udp[3] = 0x8a; /* 5002 */
		udp[5] = 12;
		memcpy(udp + 8, "deep", 4);
		seq++;
		skb->transport_header = (u16)(skb->network_header + 20);
		skb->dev = lp.dev[1];
		skb->protocol = be16(ETH_P_IP);
		skb->pkt_type = PACKET_HOST;
		u64 before[XFRM_MAX_DEPTH + 1];
		for (u32 i = 0; i <= XFRM_MAX_DEPTH; i++)
			before[i] = xs[i]->curlft.packets;
		rcv(skb);
		char buf[16];
		KTEST_CASE_EQ(t, k.name, udp_try_recv(s2, buf, sizeof(buf)), k.delivered ? 4 : -EAGAIN);
		/* Every header within the depth was undone by its own association. */
		for (u32 i = 0; i <= XFRM_MAX_DEPTH; i++)
			KTEST_CASE_EQ(t, k.name, xs[i]->curlft.packets - before[i], i < k.depth && i < XFRM_MAX_DEPTH ? 1ULL : 0ULL);
	}
	for (auto *x : xs) {
		deferred::use(x, esp);
		xfrm_state_put(x);
	}
	if (s2)
		sock_release(s2);
	KTEST_EXPECT(t, s2 != nullptr);
}

namespace encap {

int taken, last_type;

/* A handler ahead of ESP's own that notes what it is offered and passes it on. */
int note_plain(struct sk_buff *)
{
	return -EINVAL;
}
int note_encap(struct sk_buff *, int nexthdr, __be32, int encap_type)
{
	if (nexthdr == 50) {
		taken++;
		last_type = encap_type;
	}
	return -EINVAL;
}
int pass_err(struct sk_buff *, u32)
{
	return 1;
}

/* A datagram 10.9.0.1:4500 -> 10.9.0.2:4500 carrying payload (a zero UDP checksum: none). */
struct sk_buff *udp_packet(struct net_device *dev, const u8 *payload, unsigned int plen)
{
	struct sk_buff *skb = alloc_skb(64 + 28 + plen + 64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, 20));
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = be16((u16)(28 + plen));
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = IP1;
	iph->daddr = IP2;
	ip_send_check(iph);
	u8 *uh = static_cast<u8 *>(skb_put(skb, 8));
	uh[0] = uh[2] = 0x11;
	uh[1] = uh[3] = 0x94; /* 4500 */
	uh[4] = (u8)((8 + plen) >> 8);
	uh[5] = (u8)(8 + plen);
	uh[6] = uh[7] = 0;
	memcpy(skb_put(skb, plen), payload, plen);
	skb->transport_header = (u16)(skb->network_header + 20);
	skb->dev = dev;
	skb->protocol = be16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

int set_encap(struct socket *sock, int type)
{
	ktest_user::KernelAccess ka;
	return kernel_setsockopt(sock, SOL_UDP, UDP_ENCAP, reinterpret_cast<char *>(&type), sizeof(type));
}

} // namespace encap

/*
 * ESP in UDP: an encapsulation socket keeps IKE datagrams and keep-alives
 * to itself and hands ESP to the ESP handlers (with its encapsulation
 * type), whose association must have been made for that encapsulation;
 * an association without one takes only plain ESP.
 */
void esp_in_udp(struct ktest *t)
{
	using namespace encap;
	Pair lp;
	Crypto c;
	int err;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	struct net *net = lp.net(1);
	KTEST_ASSERT(t, add_esp_state(net, IP1, IP2, SPI_AB, &err, 0, XFRM_MODE_TRANSPORT, "hmac(sha256)", ICV_LEN,
				      UDP_ENCAP_ESPINUDP));
	struct socket *ike = udp_socket(net, IP2, 4500);
	struct socket *s2 = udp_socket(net, IP2, 5002);
	KTEST_ASSERT(t, ike && s2);
	struct xfrm4_protocol noter = { note_plain, note_encap, nullptr, pass_err, nullptr, 100 };
	KTEST_ASSERT(t, xfrm4_protocol_register(&noter, 50) == 0);

	u8 esp[200];
	unsigned int esplen = 0;
	{
		struct sk_buff *skb = esp_packet(c, lp.dev[1], 1, "payload", NONE);
		KTEST_ASSERT(t, skb && skb->len - 20 <= sizeof(esp));
		esplen = skb->len - 20;
		memcpy(esp, skb->data + 20, esplen);
		kfree_skb(skb);
	}
	u8 marked[208] = {};
	memcpy(marked + 8, esp, esplen);
	static const u8 keepalive[] = { 0xff };
	static const u8 ike_msg[] = { 0, 0, 0, 0, 'I', 'K', 'E', ' ', 'i', 'n', 'i', 't' };
	static const u8 eight[] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	static const u8 zeros16[16] = {};
	u8 zeros8_then9[17] = {};
	memset(zeros8_then9 + 8, 0x5a, 9);
	const struct {
		const char *name;
		int type;
		const u8 *payload;
		unsigned int len;
		bool to_socket; /* the encapsulation socket reads it */
		bool esp;	/* offered to the ESP handlers */
		bool delivered; /* the datagram inside reaches 5002 */
	} cases[] = {
		{ "type 2: a keep-alive is consumed", UDP_ENCAP_ESPINUDP, keepalive, 1, false, false, false },
		{ "type 2: four zero bytes first is IKE", UDP_ENCAP_ESPINUDP, ike_msg, sizeof(ike_msg), true, false, false },
		{ "type 2: eight bytes are too few for ESP", UDP_ENCAP_ESPINUDP, eight, 8, true, false, false },
		{ "type 2: ESP after the header", UDP_ENCAP_ESPINUDP, esp, esplen, false, true, true },
		{ "type 1: a keep-alive is consumed", UDP_ENCAP_ESPINUDP_NON_IKE, keepalive, 1, false, false, false },
		{ "type 1: sixteen zero bytes are IKE", UDP_ENCAP_ESPINUDP_NON_IKE, zeros16, 16, true, false, false },
		{ "type 1: seventeen bytes behind the marker are ESP, too short", UDP_ENCAP_ESPINUDP_NON_IKE, zeros8_then9, 17,
		  false, false, false },
		{ "type 1: ESP behind the marker, association of type 2", UDP_ENCAP_ESPINUDP_NON_IKE, marked, esplen + 8,
		  false, true, false },
	};
	char buf[64];
	for (const auto &k : cases) {
		KTEST_ASSERT(t, set_encap(ike, k.type) == 0);
		taken = 0;
		last_type = -1;
		struct sk_buff *skb = udp_packet(lp.dev[1], k.payload, k.len);
		KTEST_ASSERT(t, skb);
		rcv(skb);
		int got = udp_try_recv(ike, buf, sizeof(buf));
		KTEST_CASE_EQ(t, k.name, got, k.to_socket ? (int)k.len : -EAGAIN);
		KTEST_CASE_EQ(t, k.name, taken, k.esp ? 1 : 0);
		if (k.esp)
			KTEST_CASE_EQ(t, k.name, last_type, k.type);
		got = udp_try_recv(s2, buf, sizeof(buf));
		KTEST_CASE_EQ(t, k.name, got, k.delivered ? 7 : -EAGAIN);
	}

	/* Plain ESP is not for an association made for UDP, and UDP is not for one made without. */
	struct sk_buff *skb = esp_packet(c, lp.dev[1], 2, "payload", NONE);
	KTEST_ASSERT(t, skb);
	rcv(skb);
	KTEST_EXPECT_EQ(t, udp_try_recv(s2, buf, sizeof(buf)), -EAGAIN);
	struct xfrm_state *x = state_of(net);
	KTEST_ASSERT(t, x);
	KTEST_EXPECT_EQ(t, xfrm_state_delete(x), 0);
	xfrm_state_put(x);
	KTEST_ASSERT(t, add_esp_state(net, IP1, IP2, SPI_AB, &err));
	KTEST_ASSERT(t, set_encap(ike, UDP_ENCAP_ESPINUDP) == 0);
	skb = udp_packet(lp.dev[1], esp, esplen);
	KTEST_ASSERT(t, skb);
	rcv(skb);
	KTEST_EXPECT_EQ(t, udp_try_recv(s2, buf, sizeof(buf)), -EAGAIN);
	skb = esp_packet(c, lp.dev[1], 3, "payload", NONE);
	KTEST_ASSERT(t, skb);
	rcv(skb);
	KTEST_EXPECT_EQ(t, udp_try_recv(s2, buf, sizeof(buf)), 7);
	KTEST_EXPECT_EQ(t, xfrm4_protocol_deregister(&noter, 50), 0);
	sock_release(ike);
	sock_release(s2);
}

/* Sending under a blocking policy fails; under a policy whose association is missing, nothing leaves. */
void outbound_refusals(struct ktest *t)
{
	Pair lp;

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
	/* It keeps the original's device and MTU, and no socket may keep it: its check always fails. */
	KTEST_ASSERT(t, rt->dst.dev);
	KTEST_EXPECT_EQ(t, dst_mtu(&rt->dst), rt->dst.dev->mtu);
	KTEST_EXPECT(t, !dst_check(&rt->dst, 0));
	ip_rt_put(rt);
	int before = atomic_read(&lp.watch(0).nframes);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "held back"), 9);
	KTEST_EXPECT_EQ(t, atomic_read(&lp.watch(0).nframes), before);
	/*
	 * With larval drop off the flow fails at once instead: its waiting
	 * bundle, cached while larval drop was on, has no hold queue.
	 */
	net_xfrm(lp.net(0))->sysctl_larval_drop = 0;
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "held back"), -EAGAIN);
	xfrm_pol_put(block);
	xfrm_pol_put(esp);
	sock_release(s1);

	/*
	 * A socket's own policy whose association is missing: its sender is
	 * told to try again whatever larval drop says (no discarding route
	 * stands in for the bundle).
	 */
	for (int drop = 1; drop >= 0; drop--) {
		char name[32];

		snprintf(name, sizeof(name), "own policy, larval drop %d", drop);
		net_xfrm(lp.net(0))->sysctl_larval_drop = drop;
		struct socket *own = udp_socket(lp.net(0), IP1, 5003);
		struct xfrm_policy *sp = make_policy(lp.net(0), 0, 0, XFRM_POLICY_ALLOW, true);
		KTEST_ASSERT(t, own && sp);
		sp->selector.proto = 0;
		KTEST_CASE_EQ(t, name, xfrm_sk_policy_insert(own->sk, XFRM_POLICY_OUT, sp), 0);
		xfrm_pol_put(sp);
		KTEST_CASE_EQ(t, name, udp_send(own, A(10, 9, 0, 3), 5002, "own"), -EAGAIN);
		sock_release(own);
	}
}

/*
 * A flow cached as blocked, or as passing in clear, follows the deletion of
 * the policy that said so while other policies remain: blocked traffic
 * flows again, and traffic a bypass let out in clear falls under the
 * transform policy below it (held back while its association is missing,
 * larval drop on).
 */
void deleted_policies_stop_applying(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 action;
		bool esp_below;
		int sent_before, sent_after;	  /* udp_send's result with and after the policy */
		int frames_before, frames_after; /* frames that left for each send */
	} cases[] = {
		{ "blocking policy deleted", XFRM_POLICY_BLOCK, false, -EPERM, 7, 0, 1 },
		{ "bypass deleted over an ESP policy", XFRM_POLICY_ALLOW, true, 7, 7, 1, 0 },
	};
	for (const auto &c : cases) {
		Pair lp;

		KTEST_ASSERT(t, lp.ok());
		struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
		KTEST_ASSERT(t, s1);
		/* Another policy stays, so outbound lookups still consult the database. */
		struct xfrm_policy *other = c.esp_below ? make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_ALLOW, true, 10)
							: make_policy(lp.net(0), IP1, A(10, 9, 0, 3), XFRM_POLICY_BLOCK, false);
		KTEST_ASSERT(t, other);
		KTEST_CASE_EQ(t, c.name, xfrm_policy_insert(XFRM_POLICY_OUT, other, 0), 0);
		struct xfrm_policy *pol = make_policy(lp.net(0), IP1, IP2, c.action, false, 1);
		KTEST_ASSERT(t, pol);
		pol->selector.proto = 0; /* any protocol: not equal to the ESP one */
		KTEST_CASE_EQ(t, c.name, xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0), 0);
		int before = atomic_read(&lp.watch(0).nframes);
		KTEST_CASE_EQ(t, c.name, udp_send(s1, IP2, 5002, "payload"), c.sent_before);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).nframes) - before, c.frames_before);
		KTEST_CASE_EQ(t, c.name, xfrm_policy_delete(pol, XFRM_POLICY_OUT), 0);
		before = atomic_read(&lp.watch(0).nframes);
		KTEST_CASE_EQ(t, c.name, udp_send(s1, IP2, 5002, "payload"), c.sent_after);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).nframes) - before, c.frames_after);
		xfrm_pol_put(pol);
		xfrm_pol_put(other);
		sock_release(s1);
	}
}

/*
 * A packet found too big on its way into an association is reported to its
 * sending socket's error queue: a local message-too-long record with the
 * MTU, the socket's peer port and the destination of the inner header of a
 * tunnel (the outer one otherwise).
 */
void too_big_reported_to_the_sender(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	struct socket *s = udp_socket(net, A(127, 0, 0, 1), 5001);
	KTEST_ASSERT(t, s);
	int on = 1;
	KTEST_ASSERT(t, kernel_setsockopt(s, SOL_IP, IP_RECVERR, reinterpret_cast<char *>(&on), sizeof(on)) == 0);
	inet_sk(s->sk)->inet_dport = __builtin_bswap16(5002);
	const __be32 OUTER = A(10, 1, 1, 1), INNER = A(10, 2, 2, 2);
	static const struct {
		const char *name;
		bool encapsulation;
		__be32 reported;
	} cases[] = {
		{ "a packet of its own", false, OUTER },
		{ "a tunnel's packet", true, INNER },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 32);
		skb_reset_network_header(skb);
		auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, 2 * sizeof(struct iphdr)));
		memset(iph, 0, 2 * sizeof(*iph));
		iph[0].version = iph[1].version = 4;
		iph[0].ihl = iph[1].ihl = 5;
		iph[0].daddr = OUTER;
		iph[1].daddr = INNER;
		skb->inner_network_header = (u16)(skb->network_header + sizeof(struct iphdr));
		skb->encapsulation = c.encapsulation;
		skb->protocol = __builtin_bswap16(ETH_P_IP);
		skb->sk = s->sk;
		xfrm_local_error(skb, 1400);
		skb->sk = nullptr;
		kfree_skb(skb);

		struct sk_buff *e = skb_dequeue(&s->sk->sk_error_queue);
		KTEST_CASE_EQ(t, c.name, e != nullptr, true);
		if (!e)
			continue;
		const struct sock_exterr_skb *serr = SKB_EXT_ERR(e);
		__be32 addr;

		memcpy(&addr, skb_network_header(e) + serr->addr_offset, 4);
		KTEST_CASE_EQ(t, c.name, serr->ee.ee_errno, (u32)EMSGSIZE);
		KTEST_CASE_EQ(t, c.name, serr->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
		KTEST_CASE_EQ(t, c.name, serr->ee.ee_info, 1400U);
		KTEST_CASE_EQ(t, c.name, serr->port, __builtin_bswap16(5002));
		KTEST_CASE_EQ(t, c.name, addr, c.reported);
		kfree_skb(e);
	}
	sock_release(s);
}

/*
 * An ICMP error follows the session it reports on: a datagram to a closed
 * port comes back as -ECONNREFUSED unless an outbound policy of the
 * answering side covers the reversed session, admits ICMP and blocks it.
 * One that does not admit ICMP leaves the error its own route.
 */
void icmp_errors_follow_the_session(struct ktest *t)
{
	static const struct {
		const char *name;
		bool policy;
		bool admits_icmp;
		bool refused; /* the error is sent back */
	} cases[] = {
		{ "no policy for the session", false, false, true },
		{ "a blocking session policy that does not admit ICMP", true, false, true },
		{ "a blocking session policy that admits ICMP", true, true, false },
	};
	for (const auto &c : cases) {
		Pair lp;

		KTEST_ASSERT(t, lp.ok());
		struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
		KTEST_ASSERT(t, s1);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = IP2;
		sin.sin_port = be16(5002);
		KTEST_ASSERT(t, !kernel_connect(s1, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0));
		struct xfrm_policy *pol = nullptr;
		if (c.policy) {
			/* The answering side's view of the session: from 10.9.0.2 to 10.9.0.1, UDP. */
			pol = make_policy(lp.net(1), IP2, IP1, XFRM_POLICY_BLOCK, false);
			KTEST_ASSERT(t, pol);
			if (c.admits_icmp)
				pol->flags |= XFRM_POLICY_ICMP;
			KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0));
		}
		const long noports0 = UDP_READ_STATS(lp.net(1), UDP_MIB_NOPORTS);
		const long out0 = ICMP_READ_STATS(lp.net(1), ICMP_MIB_OUTMSGS);
		char buf[8];

		KTEST_CASE_EQ(t, c.name, udp_send(s1, IP2, 5002, "closed"), 6);
		for (int i = 0; i < 3000 && UDP_READ_STATS(lp.net(1), UDP_MIB_NOPORTS) == noports0; i++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, UDP_READ_STATS(lp.net(1), UDP_MIB_NOPORTS) - noports0, 1L);
		if (c.refused) {
			KTEST_CASE_EQ(t, c.name, udp_recv(s1, buf, sizeof(buf)), -ECONNREFUSED);
		} else {
			msleep(20);
			KTEST_CASE_EQ(t, c.name, ICMP_READ_STATS(lp.net(1), ICMP_MIB_OUTMSGS) - out0, 0L);
			KTEST_CASE_EQ(t, c.name, udp_try_recv(s1, buf, sizeof(buf)), -EAGAIN);
		}
		if (pol)
			xfrm_pol_put(pol);
		sock_release(s1);
	}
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
		{ "unknown encryption", 32, "cbc(des)", "hmac(sha256)", 128, -EINVAL },
		{ "ICV longer than the digest", 32, "cbc(aes)", "hmac(sha1)", 192, -EINVAL },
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
	/* At least doubled: dead associations not collected yet may count towards a second growth. */
	KTEST_EXPECT(t, sa.sadhcnt >= 15U);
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

namespace inbound {

/* One template of a case, in outbound order. */
struct Tmpl {
	u8 proto, mode, optional;
	__be32 saddr, spi;
};

/* The associations a packet may have come through. */
enum { T_ESP, T_AH, U_ESP, U_ESP_ELSEWHERE, N_STATES };

struct xfrm_state *make_state(struct net *net, int which)
{
	struct xfrm_state *x = xfrm_state_alloc(net);

	if (!x)
		return nullptr;
	x->props.family = AF_INET;
	x->sel.family = AF_INET;
	x->id.daddr.a4 = IP2;
	x->props.saddr.a4 = IP1;
	x->id.proto = which == T_AH ? 51 : 50;
	x->id.spi = __builtin_bswap32((u32)which + 1);
	x->props.mode = which == U_ESP || which == U_ESP_ELSEWHERE ? XFRM_MODE_TUNNEL : XFRM_MODE_TRANSPORT;
	if (x->props.mode == XFRM_MODE_TUNNEL)
		x->props.saddr.a4 = A(10, 9, 0, 3);
	if (which == U_ESP_ELSEWHERE) {
		/* inner packets of another destination only */
		x->sel.daddr.a4 = A(10, 9, 9, 9);
		x->sel.prefixlen_d = 32;
	}
	return x;
}

/* A UDP datagram IP1:5001 -> IP2:5002 as received on dev, through the associations of sp (-1 ends). */
struct sk_buff *received(struct net_device *dev, struct xfrm_state *const *states, const int *sp)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, 28));
	memset(iph, 0, 28);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = be16(28);
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = IP1;
	iph->daddr = IP2;
	ip_send_check(iph);
	auto *ports = reinterpret_cast<__be16 *>(iph + 1);
	ports[0] = be16(5001);
	ports[1] = be16(5002);
	skb_set_transport_header(skb, 20);
	skb->dev = dev;
	skb->protocol = be16(ETH_P_IP);
	if (sp[0] >= 0) {
		skb->sp = secpath_dup(nullptr);
		if (!skb->sp) {
			kfree_skb(skb);
			return nullptr;
		}
		for (int i = 0; sp[i] >= 0; i++) {
			xfrm_state_hold(states[sp[i]]);
			skb->sp->xvec[skb->sp->len++] = states[sp[i]];
		}
	}
	return skb;
}

struct xfrm_policy *make(struct net *net, u8 type, u8 action, const Tmpl *tm, int n)
{
	struct xfrm_policy *pol = make_policy(net, IP1, IP2, action, false);

	if (!pol)
		return nullptr;
	pol->type = type;
	for (int i = 0; i < n; i++) {
		struct xfrm_tmpl *t = &pol->xfrm_vec[i];

		t->id.proto = tm[i].proto;
		t->id.spi = tm[i].spi;
		t->id.daddr.a4 = tm[i].mode == XFRM_MODE_TUNNEL ? IP2 : 0;
		t->saddr.a4 = tm[i].saddr;
		t->mode = tm[i].mode;
		t->optional = tm[i].optional;
		t->encap_family = AF_INET;
		t->aalgos = t->ealgos = t->calgos = ~0U;
	}
	pol->xfrm_nr = (u8)n;
	return pol;
}

} // namespace inbound

/*
 * The inbound check of a received packet against the policy that covers
 * it: the associations it came through (its security path) must satisfy
 * the policy's templates, taken from the last to the first, in the order
 * the input applied them; optional transport templates may be absent, a
 * tunnel template names the tunnel's source, nothing may be left over in
 * tunnel mode, and six templates in all are more than any packet can meet.
 */
void inbound_templates(struct ktest *t)
{
	using namespace inbound;
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	constexpr u8 TR = XFRM_MODE_TRANSPORT, TU = XFRM_MODE_TUNNEL;
	const __be32 FAR = A(10, 9, 0, 3);
	const Tmpl esp = { 50, TR, 0, 0, 0 }, ah = { 51, TR, 0, 0, 0 }, esp_opt = { 50, TR, 1, 0, 0 },
		   esp_spi9 = { 50, TR, 0, 0, __builtin_bswap32(9) }, tun_far = { 50, TU, 0, FAR, 0 },
		   tun_any = { 50, TU, 0, 0, 0 }, tun_ip1 = { 50, TU, 0, IP1, 0 }, tun_opt = { 50, TU, 1, FAR, 0 };
	static const int NONE = -2; /* no policy at all */
	const struct {
		const char *name;
		int ntmpl; /* NONE: no policy */
		Tmpl tmpl[6];
		int sp[4];
		int accept;
		u8 action;
		int nsub; /* templates of a sub policy in front of the main one (0: none) */
	} cases[] = {
		{ "no policy, clear text", NONE, {}, { -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "no policy, through transport ESP", NONE, {}, { T_ESP, -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "no policy, through a tunnel", NONE, {}, { U_ESP, -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "blocking policy", 0, {}, { -1 }, 0, XFRM_POLICY_BLOCK, 0 },
		{ "no templates, clear text", 0, {}, { -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "no templates, through transport ESP", 0, {}, { T_ESP, -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "no templates, through a tunnel", 0, {}, { U_ESP, -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "optional ESP, clear text", 1, { esp_opt }, { -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "ESP, clear text", 1, { esp }, { -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "ESP, through ESP", 1, { esp }, { T_ESP, -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "ESP, through AH", 1, { esp }, { T_AH, -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "ESP of SPI 9, through ESP of SPI 1", 1, { esp_spi9 }, { T_ESP, -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "ESP then AH, AH applied first", 2, { esp, ah }, { T_AH, T_ESP, -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "AH then ESP, AH applied first", 2, { ah, esp }, { T_AH, T_ESP, -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "ESP then AH, ESP alone", 2, { esp, ah }, { T_ESP, -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "tunnel from its source", 1, { tun_far }, { U_ESP, -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "tunnel from any source", 1, { tun_any }, { U_ESP, -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "tunnel from another source", 1, { tun_ip1 }, { U_ESP, -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "tunnel, clear text", 1, { tun_far }, { -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "ESP, through ESP in a tunnel", 2, { esp, tun_far }, { U_ESP, T_ESP, -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "ESP, through ESP then a tunnel left over", 1, { esp }, { T_ESP, U_ESP, -1 }, 0, XFRM_POLICY_ALLOW,
		  0 },
		{ "optional tunnel absent, ESP there", 2, { esp, tun_opt }, { T_ESP, -1 }, 1, XFRM_POLICY_ALLOW, 0 },
		{ "tunnel for other inner packets", 1, { tun_far }, { U_ESP_ELSEWHERE, -1 }, 0, XFRM_POLICY_ALLOW, 0 },
		{ "six optional templates", 6, { esp_opt, esp_opt, esp_opt, esp_opt, esp_opt, esp_opt }, { -1 }, 0,
		  XFRM_POLICY_ALLOW, 0 },
		{ "five optional templates", 5, { esp_opt, esp_opt, esp_opt, esp_opt, esp_opt }, { -1 }, 1,
		  XFRM_POLICY_ALLOW, 0 },
		{ "sub and main policy, three each", 3, { esp_opt, esp_opt, esp_opt }, { -1 }, 0, XFRM_POLICY_ALLOW, 3 },
		{ "sub and main policy, two each", 2, { esp_opt, esp_opt }, { -1 }, 1, XFRM_POLICY_ALLOW, 2 },
		{ "sub policy's ESP, through ESP", 0, {}, { T_ESP, -1 }, 1, XFRM_POLICY_ALLOW, 1 },
	};
	struct xfrm_state *states[N_STATES] = {};

	for (int i = 0; i < N_STATES; i++)
		KTEST_ASSERT(t, states[i] = make_state(net, i));
	for (const auto &c : cases) {
		if (c.ntmpl != NONE) {
			struct xfrm_policy *pol = make(net, XFRM_POLICY_TYPE_MAIN, c.action, c.tmpl, c.ntmpl);
			KTEST_ASSERT(t, pol);
			KTEST_CASE_EQ(t, c.name, xfrm_policy_insert(XFRM_POLICY_IN, pol, 0), 0);
			xfrm_pol_put(pol);
			if (c.nsub) {
				/* The sub policy carries what the main one does not: ESP (optional ones for the counts). */
				const Tmpl sub[3] = { c.ntmpl ? esp_opt : esp, esp_opt, esp_opt };
				pol = make(net, XFRM_POLICY_TYPE_SUB, XFRM_POLICY_ALLOW, sub, c.nsub);
				KTEST_ASSERT(t, pol);
				KTEST_CASE_EQ(t, c.name, xfrm_policy_insert(XFRM_POLICY_IN, pol, 0), 0);
				xfrm_pol_put(pol);
			}
		}
		struct sk_buff *skb = received(net->loopback_dev, states, c.sp);
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, c.name, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET), c.accept);
		kfree_skb(skb);
		xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, false);
		xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
	}
	for (auto *x : states) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}
}

/*
 * The database's insertion rules: a free index the caller chose is kept
 * and one in use gives way to a generated one (the direction in its low
 * bits); an equal policy inserted without exclusion takes over the old
 * one's index and kills it, another mark at another priority makes
 * another policy; unequal policies of one priority keep their insertion
 * order on a chain, a lower priority value goes first; a walk stopped by
 * its callback resumes with the policy it stopped at.
 */
void policy_insertion_rules(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	int err;

	KTEST_ASSERT(t, net);
	struct xfrm_policy *a = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, false, 5);
	struct xfrm_policy *b = make_policy(net, IP1, IP2, XFRM_POLICY_BLOCK, false, 5);
	KTEST_ASSERT(t, a && b);
	a->index = 40 * 8 + 2;
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_FWD, a, 0));
	KTEST_EXPECT_EQ(t, a->index, 40U * 8 + 2);
	b->selector.daddr.a4 = A(10, 9, 0, 7); /* another policy */
	b->index = a->index;
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_FWD, b, 0));
	KTEST_EXPECT(t, b->index != a->index);
	KTEST_EXPECT_EQ(t, b->index & 7, 2U);

	/* Equal to a: replaces it, under its index. */
	struct xfrm_policy *a2 = make_policy(net, IP1, IP2, XFRM_POLICY_BLOCK, false, 7);
	KTEST_ASSERT(t, a2);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_FWD, a2, 0));
	KTEST_EXPECT_EQ(t, a2->index, 40U * 8 + 2);
	KTEST_EXPECT(t, a->walk.dead);
	struct xfrm_policy *found = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_FWD, a2->index, 0, &err);
	KTEST_EXPECT(t, found == a2);
	if (found)
		xfrm_pol_put(found);
	/* The same selector under another mark (of another priority) is another policy. */
	struct xfrm_policy *marked = make_policy(net, IP1, IP2, XFRM_POLICY_BLOCK, false, 8);
	KTEST_ASSERT(t, marked);
	marked->mark.v = marked->mark.m = 0x10;
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_FWD, marked, 0));
	KTEST_EXPECT(t, !a2->walk.dead);
	struct xfrmk_spdinfo si;
	xfrm_spd_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.fwdcnt, 3U);

	/*
	 * Order on one chain (host to host, hashed): policies for any protocol
	 * and for UDP both cover a UDP flow; the first of the chain is found.
	 */
	static const struct {
		const char *name;
		u32 first_prio, second_prio;
		bool first_found;
	} orders[] = {
		{ "equal priorities: the one inserted first", 5, 5, true },
		{ "the second of a lower value", 5, 4, false },
		{ "the second of a higher value", 4, 5, true },
	};
	for (const auto &c : orders) {
		struct xfrm_policy *p1 = make_policy(net, IP2, IP1, XFRM_POLICY_ALLOW, false, c.first_prio);
		struct xfrm_policy *p2 = make_policy(net, IP2, IP1, XFRM_POLICY_ALLOW, false, c.second_prio);
		KTEST_ASSERT(t, p1 && p2);
		p1->selector.proto = 0;
		KTEST_CASE_EQ(t, c.name, xfrm_policy_insert(XFRM_POLICY_OUT, p1, 0), 0);
		KTEST_CASE_EQ(t, c.name, xfrm_policy_insert(XFRM_POLICY_OUT, p2, 0), 0);
		struct flowi fl = {};
		fl.u.ip4.daddr = IP1;
		fl.u.ip4.saddr = IP2;
		fl.u.ip4.flowi4_proto = IPPROTO_UDP;
		struct xfrm_policy *got = __xfrm_policy_lookup(net, &fl, AF_INET, XFRM_POLICY_OUT);
		KTEST_CASE_EQ(t, c.name, got == (c.first_found ? p1 : p2), true);
		if (!IS_ERR_OR_NULL(got))
			xfrm_pol_put(got);
		KTEST_CASE_EQ(t, c.name, xfrm_policy_delete(p1, XFRM_POLICY_OUT), 0);
		KTEST_CASE_EQ(t, c.name, xfrm_policy_delete(p2, XFRM_POLICY_OUT), 0);
		KTEST_CASE_EQ(t, c.name, xfrm_policy_delete(p2, XFRM_POLICY_OUT), -ENOENT);
		xfrm_pol_put(p1);
		xfrm_pol_put(p2);
	}

	/* A walk stopped at its second policy resumes there. */
	struct Visits {
		struct xfrm_policy *seen[8];
		int n = 0, stop_at = 1;
	} v;
	auto visit = [](struct xfrm_policy *p, int, int, void *data) -> int {
		auto *w = static_cast<Visits *>(data);
		if (w->n == w->stop_at) {
			w->stop_at = -1;
			return -EMSGSIZE;
		}
		if (w->n < 8)
			w->seen[w->n] = p;
		w->n++;
		return 0;
	};
	struct xfrm_policy_walk walk;
	xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_MAIN);
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, visit, &v), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, v.n, 1);
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, visit, &v), 0);
	KTEST_EXPECT_EQ(t, v.n, 3);
	KTEST_EXPECT(t, v.seen[0] != v.seen[1] && v.seen[1] != v.seen[2] && v.seen[0] != v.seen[2]);
	KTEST_EXPECT_EQ(t, xfrm_policy_walk(net, &walk, visit, &v), 0); /* finished */
	KTEST_EXPECT_EQ(t, v.n, 3);
	xfrm_policy_walk_done(&walk, net);

	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
	struct xfrm_policy *const mine[] = { a, b, a2, marked };
	for (auto *p : mine)
		xfrm_pol_put(p);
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

/*
 * A key manager registered for one stretch of a case: unregistered when
 * the stretch ends or when an assertion leaves the case early, so that no
 * manager on a finished case's stack stays on the list.
 */
class KmRegistration {
public:
	explicit KmRegistration(struct xfrm_mgr *m) : m_(m) { xfrm_register_km(m_); }
	KmRegistration(const KmRegistration &) = delete;
	KmRegistration &operator=(const KmRegistration &) = delete;
	~KmRegistration() { end(); }
	void end()
	{
		if (m_)
			xfrm_unregister_km(m_);
		m_ = nullptr;
	}

private:
	struct xfrm_mgr *m_;
};

void key_managers(struct ktest *t)
{
	Pair lp;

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

	/*
	 * Without a manager that is alive, a missing association is never
	 * requested: the netlink manager has no daemon listening in this
	 * namespace, so its acquire fails and it is not alive.
	 */
	struct xfrm_state *larval = xfrm_state_alloc(lp.net(0));
	struct xfrm_policy *asking = make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, larval && asking);
	larval->id.proto = 50;
	struct km_event ev = {};
	ev.net = lp.net(0);
	KTEST_EXPECT_EQ(t, km_query(larval, &asking->xfrm_vec[0], asking), -EINVAL);
	KTEST_EXPECT(t, !km_is_alive(&ev));
	KTEST_EXPECT_EQ(t, km_new_mapping(larval, nullptr, 0), -EINVAL);
	KmRegistration reg_a(&a), reg_b(&b);
	km_a.result = -ENOMEM;
	KTEST_EXPECT_EQ(t, km_query(larval, &asking->xfrm_vec[0], asking), 0);
	KTEST_EXPECT_EQ(t, km_a.acquires, 1);
	KTEST_EXPECT_EQ(t, km_b.acquires, 1);
	KTEST_EXPECT_EQ(t, km_new_mapping(larval, nullptr, 0), -1);
	larval->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(larval);
	asking->walk.dead = 1;
	xfrm_policy_destroy(asking);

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
	const struct frame *f = last_esp_frame(&lp.watch(0));
	KTEST_EXPECT(t, f != nullptr);
	reg_a.end();
	reg_b.end();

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

/* What the socket-option managers below compile, and how often each was asked. */
u8 compiled_type;
int compiled_dir = XFRM_POLICY_OUT;
int compiles_a, compiles_b;

/* Any option becomes a policy of compiled_type for compiled_dir that allows everything. */
struct xfrm_policy *compile_outbound(struct sock *sk, int, u8 *, int, int *dir)
{
	struct xfrm_policy *p = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);

	compiles_a++;
	if (!p) {
		*dir = -ENOBUFS;
		return nullptr;
	}
	p->family = p->selector.family = AF_INET;
	p->type = compiled_type;
	*dir = compiled_dir;
	return p;
}

struct xfrm_policy *compile_counted(struct sock *, int, u8 *, int, int *dir)
{
	compiles_b++;
	*dir = -EINVAL;
	return nullptr;
}

/*
 * The per-socket policy option through the managers: the first manager
 * that compiles the option decides (a later one is not asked); its policy
 * is the socket's for the direction it named, unless the socket cannot
 * take it (a sub policy, or the forward direction a socket has no slot
 * for), which refuses the option and leaves the socket without one. The
 * netlink manager, first on the list, takes no option of this number.
 */
void socket_policies_from_managers(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 type;
		int dir;
		int err;
		u32 outscnt;
	} cases[] = {
		{ "main policy: the socket's outbound one", XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, 0, 1 },
		{ "sub policy: refused", XFRM_POLICY_TYPE_SUB, XFRM_POLICY_OUT, -EINVAL, 0 },
		{ "forward direction: refused", XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_FWD, -EINVAL, 0 },
	};
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct xfrm_mgr a = {}, b = {};
	a.id = "test-compile";
	a.acquire = acquire_a;
	a.compile_policy = compile_outbound;
	b.id = "test-counted";
	b.acquire = acquire_b;
	b.compile_policy = compile_counted;
	KmRegistration reg_a(&a), reg_b(&b);
	for (const auto &c : cases) {
		struct socket *s = udp_socket(tn.net(), 0, 5011);
		KTEST_ASSERT(t, s);
		u8 opt[8] = {};
		compiled_type = c.type;
		compiled_dir = c.dir;
		compiles_a = compiles_b = 0;
		const int got = ktest_user::with_kernel_ds(
			[&] { return xfrm_user_policy(s->sk, 99, reinterpret_cast<u8 __user *>(opt), sizeof(opt)); });
		KTEST_CASE_EQ(t, c.name, got, c.err);
		KTEST_CASE_EQ(t, c.name, compiles_a, 1);
		KTEST_CASE_EQ(t, c.name, compiles_b, 0);
		KTEST_CASE_EQ(t, c.name, rcu_access_pointer(s->sk->sk_policy[XFRM_POLICY_OUT]) != nullptr, c.outscnt != 0);
		struct xfrmk_spdinfo si;
		xfrm_spd_getinfo(tn.net(), &si);
		KTEST_CASE_EQ(t, c.name, si.outscnt, c.outscnt);
		KTEST_CASE_EQ(t, c.name, si.inscnt + si.fwdscnt, 0U);
		KTEST_CASE_EQ(t, c.name, rcu_access_pointer(s->sk->sk_policy[XFRM_POLICY_IN]) == nullptr, true);
		sock_release(s);
	}
	compiled_dir = XFRM_POLICY_OUT;
}

int migrate_ok(const struct xfrm_selector *, u8, u8, const void *, int, const void *)
{
	km_a.acquires++;
	return 0;
}

/*
 * Larval associations a key manager asks for (an SPI before the keys),
 * the lookup of valid associations by address pair, migration requests
 * with and without a manager that answers, and the release of a tunnel
 * association by its last user.
 */
void larval_lookups(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	const struct xfrm_mark mark = {};
	xfrm_address_t d = {}, s = {};
	d.a4 = IP2;
	s.a4 = IP1;

	KTEST_EXPECT(t, !xfrm_find_acq(net, &mark, XFRM_MODE_TRANSPORT, 5, 50, &d, &s, 0, AF_INET));
	struct xfrm_state *x = xfrm_find_acq(net, &mark, XFRM_MODE_TRANSPORT, 5, 50, &d, &s, 1, AF_INET);
	KTEST_ASSERT(t, x);
	KTEST_EXPECT_EQ(t, atomic_read(&x->refcnt), 2);
	KTEST_EXPECT_EQ(t, x->km.state, XFRM_STATE_ACQ);
	KTEST_EXPECT_EQ(t, x->sel.prefixlen_d, 32);
	KTEST_EXPECT_EQ(t, x->sel.prefixlen_s, 32);
	KTEST_EXPECT_EQ(t, x->sel.family, 0);
	KTEST_EXPECT_EQ(t, x->sel.daddr.a4, IP2);
	/* The same request finds it again; another reqid, mode or protocol does not. */
	struct xfrm_state *again = xfrm_find_acq(net, &mark, XFRM_MODE_TRANSPORT, 5, 50, &d, &s, 0, AF_INET);
	KTEST_EXPECT(t, again == x);
	if (again)
		xfrm_state_put(again);
	static const struct {
		const char *name;
		u8 mode;
		u32 reqid;
		u8 proto;
	} others[] = {
		{ "other reqid", XFRM_MODE_TRANSPORT, 6, 50 },
		{ "tunnel mode", XFRM_MODE_TUNNEL, 5, 50 },
		{ "AH", XFRM_MODE_TRANSPORT, 5, 51 },
	};
	for (const auto &o : others)
		KTEST_CASE_EQ(t, o.name, xfrm_find_acq(net, &mark, o.mode, o.reqid, o.proto, &d, &s, 0, AF_INET) != nullptr, false);
	/* A larval association is neither valid nor found by SPI. */
	KTEST_EXPECT(t, !xfrm_stateonly_find(net, 0, &d, &s, AF_INET, XFRM_MODE_TRANSPORT, 50, 5));

	/* The negotiated association takes its place. */
	int err;
	KTEST_ASSERT(t, add_esp_state(net, IP1, IP2, SPI_AB, &err, 5));
	KTEST_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);
	xfrm_state_put(x);
	KTEST_EXPECT(t, !xfrm_find_acq(net, &mark, XFRM_MODE_TRANSPORT, 5, 50, &d, &s, 0, AF_INET));
	struct xfrm_state *v = xfrm_stateonly_find(net, 0, &d, &s, AF_INET, XFRM_MODE_TRANSPORT, 50, 5);
	KTEST_EXPECT(t, v && v->id.spi == SPI_AB);
	KTEST_EXPECT(t, !xfrm_stateonly_find(net, 0, &d, &s, AF_INET, XFRM_MODE_TUNNEL, 50, 5));
	KTEST_EXPECT(t, !xfrm_stateonly_find(net, 0, &d, &s, AF_INET, XFRM_MODE_TRANSPORT, 50, 4));

	/* A tunnel association shared by two users: the first release keeps it, the last deletes it. */
	struct xfrm_state *u1 = xfrm_state_alloc(net), *u2 = xfrm_state_alloc(net);
	KTEST_ASSERT(t, v && u1 && u2);
	atomic_set(&v->tunnel_users, 3);
	xfrm_state_hold(v);
	u1->tunnel = v;
	xfrm_state_hold(v);
	u2->tunnel = v;
	xfrm_state_delete_tunnel(u1);
	KTEST_EXPECT(t, !u1->tunnel);
	KTEST_EXPECT_EQ(t, v->km.state, XFRM_STATE_VALID);
	xfrm_state_delete_tunnel(u2);
	KTEST_EXPECT_EQ(t, v->km.state, XFRM_STATE_DEAD);
	KTEST_EXPECT_EQ(t, atomic_read(&v->tunnel_users), 1);
	xfrm_state_delete_tunnel(u2); /* nothing left to release */
	struct xfrm_state *users[] = { u1, u2 };
	for (auto *u : users) {
		u->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(u);
	}
	xfrm_state_put(v);

	/* Migration: refused until a manager takes it. */
	struct xfrm_selector sel = {};
	km_a = {};
	KTEST_EXPECT_EQ(t, km_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, nullptr, 0, nullptr), -EINVAL);
	struct xfrm_mgr m = {};
	m.id = "test-migrate";
	m.acquire = acquire_a;
	m.compile_policy = compile_none;
	m.migrate = migrate_ok;
	xfrm_register_km(&m);
	KTEST_EXPECT_EQ(t, km_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, nullptr, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, km_a.acquires, 1);
	xfrm_unregister_km(&m);
}

/* ---- the association database's rules ---- */

/* An association with the given identity and state, not initialised (no type): the database alone looks at it. */
struct xfrm_state *bare_state(struct net *net, __be32 saddr, __be32 daddr, __be32 spi, u8 proto, u32 reqid,
			      u8 state)
{
	struct xfrm_state *x = xfrm_state_alloc(net);

	if (!x)
		return nullptr;
	x->id.daddr.a4 = daddr;
	x->id.spi = spi;
	x->id.proto = proto;
	x->props.saddr.a4 = saddr;
	x->props.family = AF_INET;
	x->props.mode = XFRM_MODE_TRANSPORT;
	x->props.reqid = reqid;
	x->km.state = state;
	return x;
}

/* Drops an association the database did not take. */
void discard_state(struct xfrm_state *x)
{
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
}

u32 state_count(struct net *net)
{
	struct xfrmk_sadinfo si;

	xfrm_sad_getinfo(net, &si);
	return si.sadcnt;
}

/*
 * The family records' registry and the temporary selector a larval
 * association gets from its flow: the ports by the flow's protocol, the
 * same rule in both families.
 */
void state_family_records(struct ktest *t)
{
	struct xfrm_state_afinfo spare = {}, far = {};
	spare.family = 30; /* a family no record serves */
	far.family = 43;
	struct xfrm_state_afinfo *v4 = xfrm_state_get_afinfo(AF_INET);
	KTEST_ASSERT(t, v4);
	struct xfrm_state_afinfo imposter = *v4;
	xfrm_state_put_afinfo(v4);
	static const struct {
		const char *name;
		int which; /* 0 NULL, 1 beyond the table, 2 empty slot, 3 another record in the slot */
		int err;
	} unregs[] = {
		{ "NULL", 0, -EINVAL },
		{ "family 43", 1, -EAFNOSUPPORT },
		{ "empty slot", 2, 0 },
		{ "another record in the slot", 3, -EINVAL },
	};
	for (const auto &c : unregs) {
		struct xfrm_state_afinfo *recs[] = { nullptr, &far, &spare, &imposter };
		KTEST_CASE_EQ(t, c.name, xfrm_state_unregister_afinfo(recs[c.which]), c.err);
	}
	KTEST_EXPECT_EQ(t, xfrm_state_register_afinfo(&spare), 0);
	KTEST_EXPECT_EQ(t, xfrm_state_register_afinfo(&spare), -EEXIST);
	KTEST_EXPECT_EQ(t, xfrm_state_unregister_afinfo(&spare), 0);
	KTEST_EXPECT(t, !xfrm_state_get_afinfo(30));
	v4 = xfrm_state_get_afinfo(AF_INET);
	KTEST_EXPECT(t, v4 && v4 != &imposter);
	if (v4)
		xfrm_state_put_afinfo(v4);

	/* The upper-layer word 12 34 56 78 read by protocol. */
	static const u8 uli[4] = { 0x12, 0x34, 0x56, 0x78 };
	static const struct {
		const char *name;
		u8 proto;
		u16 sport, dport;
	} ports[] = {
		{ "TCP", 6, 0x5678, 0x1234 },	  { "UDP", 17, 0x5678, 0x1234 }, { "UDP-Lite", 136, 0x5678, 0x1234 },
		{ "SCTP", 132, 0x5678, 0x1234 }, { "ICMP", 1, 0x12, 0x34 },	 { "ICMPv6", 58, 0x12, 0x34 },
		{ "mobility header", 135, 0x12, 0 }, { "GRE", 47, 0x1234, 0x5678 }, { "ESP", 50, 0, 0 },
		{ "DCCP", 33, 0, 0 },
	};
	static const unsigned short families[] = { AF_INET, AF_INET6 };
	for (unsigned short family : families) {
		struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
		KTEST_ASSERT(t, afinfo);
		for (const auto &c : ports) {
			char name[48];
			snprintf(name, sizeof(name), "%s, family %u", c.name, family);
			struct flowi fl = {};
			struct xfrm_selector sel;
			memset(&sel, 0xa5, sizeof(sel));
			if (family == AF_INET) {
				fl.u.ip4.daddr = IP2;
				fl.u.ip4.saddr = IP1;
				fl.u.ip4.flowi4_proto = c.proto;
				memcpy(&fl.u.ip4.uli, uli, sizeof(uli));
			} else {
				fl.u.ip6.daddr.s6_addr[15] = 2;
				fl.u.ip6.saddr.s6_addr[15] = 1;
				fl.u.ip6.flowi6_proto = c.proto;
				memcpy(&fl.u.ip6.uli, uli, sizeof(uli));
			}
			afinfo->init_tempsel(&sel, &fl);
			KTEST_CASE_EQ(t, name, be16(sel.sport), c.sport);
			KTEST_CASE_EQ(t, name, be16(sel.dport), c.dport);
			KTEST_CASE_EQ(t, name, sel.sport_mask == 0xffff && sel.dport_mask == 0xffff, true);
			KTEST_CASE_EQ(t, name, sel.proto, c.proto);
			KTEST_CASE_EQ(t, name, sel.family, family);
			KTEST_CASE_EQ(t, name, sel.prefixlen_d, family == AF_INET ? 32 : 128);
		}
		xfrm_state_put_afinfo(afinfo);
	}
}

struct module *fake_module(const char *name)
{
	auto *m = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));

	if (!m)
		return nullptr;
	m->state = MODULE_STATE_LIVE;
	atomic_set(&m->refcnt, 1);
	strscpy(m->name, name, sizeof(m->name));
	return m;
}

int accept_state(struct xfrm_state *)
{
	return 0;
}

int refs_beyond_base(struct module *m)
{
	return atomic_read(&m->refcnt) - 1;
}

/*
 * Types and modes live in modules: an association made with them holds a
 * reference on the owner of its type and one per mode it uses (inner and
 * outer) until it is freed; a type or mode whose module is on its way out
 * is not lent (the association is not made valid); a registered mode holds
 * its family record's owner until it is unregistered.
 */
void transform_module_references(struct ktest *t)
{
	TestNet n;

	KTEST_ASSERT(t, n.net());
	struct module *type_owner = fake_module("ktest-xfrm-type");
	struct module *mode_owner = fake_module("ktest-xfrm-mode");
	struct module *family_owner = fake_module("ktest-xfrm-family");
	KTEST_ASSERT(t, type_owner && mode_owner && family_owner);
	struct xfrm_type type = {};
	type.description = "ktest";
	type.owner = type_owner;
	type.proto = 253; /* a protocol number set aside for experiments */
	type.init_state = accept_state;
	struct xfrm_mode mode = {};
	mode.owner = mode_owner;
	KTEST_ASSERT(t, xfrm_register_type(&type, AF_INET) == 0);
	KTEST_ASSERT(t, xfrm_register_mode(&mode, AF_INET, XFRM_MODE_BEET) == 0);

	static const struct {
		const char *name;
		bool type_going, mode_going;
		int err;
		int type_refs, mode_refs; /* held by the association after its initialisation */
	} cases[] = {
		{ "both modules live", false, false, 0, 1, 2 },
		{ "the type's module going", true, false, -EPROTONOSUPPORT, 0, 1 },
		{ "the mode's module going", false, true, -EPROTONOSUPPORT, 0, 0 },
	};
	for (const auto &c : cases) {
		type_owner->state = c.type_going ? MODULE_STATE_GOING : MODULE_STATE_LIVE;
		mode_owner->state = c.mode_going ? MODULE_STATE_GOING : MODULE_STATE_LIVE;
		struct xfrm_state *x = bare_state(n.net(), IP1, IP2, SPI_AB, 253, 0, XFRM_STATE_VOID);
		KTEST_ASSERT(t, x);
		x->props.mode = XFRM_MODE_BEET;
		x->sel.family = AF_INET;
		KTEST_CASE_EQ(t, c.name, xfrm_init_state(x), c.err);
		KTEST_CASE_EQ(t, c.name, x->km.state, c.err ? XFRM_STATE_VOID : XFRM_STATE_VALID);
		KTEST_CASE_EQ(t, c.name, refs_beyond_base(type_owner), c.type_refs);
		KTEST_CASE_EQ(t, c.name, refs_beyond_base(mode_owner), c.mode_refs);
		discard_state(x);
		/* Freeing is deferred past a grace period; it gives back every reference. */
		for (int i = 0; i < 5000 && (refs_beyond_base(type_owner) || refs_beyond_base(mode_owner)); i++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, refs_beyond_base(type_owner), 0);
		KTEST_CASE_EQ(t, c.name, refs_beyond_base(mode_owner), 0);
	}
	type_owner->state = MODULE_STATE_LIVE;
	mode_owner->state = MODULE_STATE_LIVE;
	KTEST_EXPECT_EQ(t, xfrm_unregister_mode(&mode, AF_INET, XFRM_MODE_BEET), 0);
	KTEST_EXPECT_EQ(t, xfrm_unregister_type(&type, AF_INET), 0);

	/* A family record's module: held by each mode registered for it, refused while it is leaving. */
	struct xfrm_state_afinfo *v4 = xfrm_state_get_afinfo(AF_INET);
	KTEST_ASSERT(t, v4);
	struct xfrm_state_afinfo spare = {};
	spare.family = 30; /* a family no record serves */
	spare.owner = family_owner;
	spare.output = v4->output;
	spare.transport_finish = v4->transport_finish;
	xfrm_state_put_afinfo(v4);
	KTEST_ASSERT(t, xfrm_state_register_afinfo(&spare) == 0);
	struct xfrm_mode spare_mode = {};
	family_owner->state = MODULE_STATE_GOING;
	KTEST_EXPECT_EQ(t, xfrm_register_mode(&spare_mode, 30, XFRM_MODE_TRANSPORT), -EAFNOSUPPORT);
	KTEST_EXPECT_EQ(t, refs_beyond_base(family_owner), 0);
	family_owner->state = MODULE_STATE_LIVE;
	KTEST_EXPECT_EQ(t, xfrm_register_mode(&spare_mode, 30, XFRM_MODE_TRANSPORT), 0);
	KTEST_EXPECT_EQ(t, refs_beyond_base(family_owner), 1);
	KTEST_EXPECT_EQ(t, xfrm_unregister_mode(&spare_mode, 30, XFRM_MODE_TRANSPORT), 0);
	KTEST_EXPECT_EQ(t, refs_beyond_base(family_owner), 0);
	KTEST_EXPECT_EQ(t, xfrm_state_unregister_afinfo(&spare), 0);
	kfree(type_owner);
	kfree(mode_owner);
	kfree(family_owner);
}

/* A thread asking, over and over, for the one SPI of a range for a larval association of its own. */
struct SpiRacer {
	struct net *net;
	u32 reqid_base;
	atomic_t *holders, *doubles;
	struct completion done;
};

int race_for_one_spi(void *arg)
{
	auto *r = static_cast<SpiRacer *>(arg);
	const struct xfrm_mark mark = {};
	xfrm_address_t d = {}, s = {};

	d.a4 = IP2;
	s.a4 = IP1;
	for (u32 i = 0; i < 1500; i++) {
		struct xfrm_state *x =
			xfrm_find_acq(r->net, &mark, XFRM_MODE_TRANSPORT, r->reqid_base + i, 50, &d, &s, 1, AF_INET);
		if (!x)
			continue;
		if (!xfrm_alloc_spi(x, 0x700, 0x700)) {
			/* Held a while: another holder of the same SPI would show up meanwhile. */
			if (atomic_inc_return(r->holders) > 1)
				atomic_inc(r->doubles);
			udelay(20);
			atomic_dec(r->holders);
		}
		xfrm_state_delete(x);
		xfrm_state_put(x);
	}
	complete(&r->done);
	return 0;
}

/* Allocators running at once never hand the same SPI at one destination to two associations. */
void spi_taken_once_under_contention(struct ktest *t)
{
	TestNet n;

	KTEST_ASSERT(t, n.net());
	atomic_t holders = ATOMIC_INIT(0), doubles = ATOMIC_INIT(0);
	SpiRacer r[4];
	int started = 0;
	for (int i = 0; i < 4; i++) {
		r[i].net = n.net();
		r[i].reqid_base = 0x10000u * (u32)(i + 1);
		r[i].holders = &holders;
		r[i].doubles = &doubles;
		init_completion(&r[i].done);
		if (!IS_ERR(kthread_run(race_for_one_spi, &r[i], "xfrm_spi%d", i)))
			started++;
	}
	for (int i = 0; i < started; i++)
		wait_for_completion(&r[i].done);
	KTEST_EXPECT_EQ(t, started, 4);
	KTEST_EXPECT_EQ(t, atomic_read(&doubles), 0);
	struct xfrmk_sadinfo si;
	xfrm_sad_getinfo(n.net(), &si);
	KTEST_EXPECT_EQ(t, si.sadcnt, 0U);
}

/*
 * SPI allocation for a larval association and the range check; addition
 * and update against what the tables hold; flush sparing kernel-held
 * associations.
 */
void association_database(struct ktest *t)
{
	TestNet n;

	KTEST_ASSERT(t, n.net());
	struct net *net = n.net();
	const struct xfrm_mark mark = {};
	xfrm_address_t d = {}, s = {};
	d.a4 = IP2;
	s.a4 = IP1;

	static const struct {
		u8 proto;
		u32 min, max;
		int err;
	} ranges[] = {
		{ 50, 0, 0xffffffff, 0 }, { 51, 7, 7, 0 },	   { 50, 5, 4, -EINVAL },
		{ 108, 1, 65535, 0 },	  { 108, 1, 65536, -EINVAL }, { 17, 1, 2, -EINVAL },
	};
	for (const auto &c : ranges) {
		char name[40];
		snprintf(name, sizeof(name), "proto %u, %x..%x", c.proto, c.min, c.max);
		KTEST_CASE_EQ(t, name, verify_spi_info(c.proto, c.min, c.max), c.err);
	}

	/* An association already holding SPI 0x100 at the destination. */
	struct xfrm_state *taken = bare_state(net, IP1, IP2, __builtin_bswap32(0x100), 50, 1, XFRM_STATE_VALID);
	KTEST_ASSERT(t, taken);
	KTEST_ASSERT(t, !xfrm_state_add(taken));
	struct xfrm_state *x = xfrm_find_acq(net, &mark, XFRM_MODE_TRANSPORT, 5, 50, &d, &s, 1, AF_INET);
	KTEST_ASSERT(t, x);
	/* A larval association with SPI 0 is on no SPI chain. */
	struct xfrm_state *none = xfrm_state_lookup(net, 0, &d, 0, 50, AF_INET);
	KTEST_EXPECT(t, !none);
	if (none)
		xfrm_state_put(none);
	static const struct {
		const char *name;
		u32 low, high;
		int err;
		u32 spi; /* what x holds afterwards, host order */
	} spis[] = {
		{ "low = high = 0", 0, 0, -ENOENT, 0 },
		{ "the only SPI is taken", 0x100, 0x100, -ENOENT, 0 },
		{ "the whole 32-bit range", 0, 0xffffffff, -ENOENT, 0 },
		{ "low past high", 0x2ff, 0x201, -ENOENT, 0 },
		{ "low past high, wrapping through 0", 0xffffff00, 0x10, -ENOENT, 0 },
		{ "a free single SPI", 0x200, 0x200, 0, 0x200 },
		{ "an SPI already held", 0x300, 0x300, 0, 0x200 },
	};
	for (const auto &c : spis) {
		KTEST_CASE_EQ(t, c.name, xfrm_alloc_spi(x, c.low, c.high), c.err);
		KTEST_CASE_EQ(t, c.name, __builtin_bswap32(x->id.spi), c.spi);
	}
	/* The new SPI puts the larval association on its SPI chain. */
	struct xfrm_state *byspi = xfrm_state_lookup(net, 0, &d, __builtin_bswap32(0x200), 50, AF_INET);
	KTEST_EXPECT(t, byspi == x);
	if (byspi)
		xfrm_state_put(byspi);
	/* A wide range (one SPI of it taken) yields a free SPI of the range, found by it afterwards. */
	struct xfrm_state *y = xfrm_find_acq(net, &mark, XFRM_MODE_TRANSPORT, 6, 50, &d, &s, 1, AF_INET);
	KTEST_ASSERT(t, y);
	KTEST_EXPECT_EQ(t, xfrm_alloc_spi(y, 0x100, 0x1ff), 0);
	u32 yspi = __builtin_bswap32(y->id.spi);
	KTEST_EXPECT(t, yspi > 0x100 && yspi <= 0x1ff);
	byspi = xfrm_state_lookup(net, 0, &d, y->id.spi, 50, AF_INET);
	KTEST_EXPECT(t, byspi == y);
	if (byspi)
		xfrm_state_put(byspi);
	/*
	 * SPI 0 means "none yet": a range that starts at 0 never hands it out.
	 * In 0..1 only 1 can be taken, every time (a drawn 0 once failed half
	 * of the requests while 1 was free).
	 */
	for (int i = 0; i < 16; i++) {
		struct xfrm_state *z = xfrm_find_acq(net, &mark, XFRM_MODE_TRANSPORT, 40 + (u32)i, 50, &d, &s, 1, AF_INET);
		KTEST_ASSERT(t, z);
		KTEST_CASE_EQ(t, "range 0..1", xfrm_alloc_spi(z, 0, 1), 0);
		KTEST_CASE_EQ(t, "range 0..1", __builtin_bswap32(z->id.spi), 1U);
		xfrm_state_delete(z);
		xfrm_state_put(z);
	}

	/* Update: the negotiated association replaces the larval one found by its SPI. */
	struct xfrm_state *neg = bare_state(net, IP1, IP2, __builtin_bswap32(0x200), 50, 5, XFRM_STATE_VALID);
	KTEST_ASSERT(t, neg);
	KTEST_EXPECT_EQ(t, xfrm_state_update(neg), 0);
	KTEST_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);
	byspi = xfrm_state_lookup(net, 0, &d, __builtin_bswap32(0x200), 50, AF_INET);
	KTEST_EXPECT(t, byspi == neg);
	if (byspi)
		xfrm_state_put(byspi);
	xfrm_state_put(x);
	KTEST_EXPECT_EQ(t, xfrm_state_delete(y), 0);
	xfrm_state_put(y);

	/* Update of what is there: refused, or the limits copied into the existing one. */
	static const struct {
		const char *name;
		u32 spi;
		int tunnel_users;
		u8 state;
		int err;
	} updates[] = {
		{ "nothing with that SPI", 0x999, 0, XFRM_STATE_VALID, -ESRCH },
		{ "kernel-held", 0x100, 1, XFRM_STATE_VALID, -EEXIST },
		{ "expired", 0x100, 0, XFRM_STATE_EXPIRED, -EINVAL },
		{ "valid", 0x100, 0, XFRM_STATE_VALID, 0 },
	};
	for (const auto &c : updates) {
		struct xfrm_state *u = bare_state(net, IP1, IP2, __builtin_bswap32(c.spi), 50, 1, XFRM_STATE_VALID);
		KTEST_ASSERT(t, u);
		u->lft.hard_byte_limit = 4321;
		atomic_set(&taken->tunnel_users, c.tunnel_users);
		spin_lock_bh(&taken->lock);
		taken->km.state = c.state;
		spin_unlock_bh(&taken->lock);
		int err = xfrm_state_update(u);
		KTEST_CASE_EQ(t, c.name, err, c.err);
		KTEST_CASE_EQ(t, c.name, taken->lft.hard_byte_limit, c.err ? XFRM_INF : 4321ULL);
		if (err)
			discard_state(u);
		else
			KTEST_CASE_EQ(t, c.name, u->km.state, XFRM_STATE_DEAD);
	}

	/* Addition: a sequence number naming a larval association for the same protocol and destination replaces it. */
	static const struct {
		const char *name;
		__be32 daddr;
		u8 proto;
		bool replaced;
	} seqs[] = {
		{ "same destination", IP2, 50, true },
		{ "other destination", A(10, 9, 0, 3), 50, false },
		{ "other protocol", IP2, 51, false },
	};
	for (const auto &c : seqs) {
		struct xfrm_state *l = xfrm_find_acq(net, &mark, XFRM_MODE_TRANSPORT, 8, 50, &d, &s, 1, AF_INET);
		KTEST_ASSERT(t, l);
		spin_lock_bh(&l->lock);
		l->km.seq = 77;
		spin_unlock_bh(&l->lock);
		/* Another reqid: only the sequence number can tie it to the larval one. */
		struct xfrm_state *a = bare_state(net, IP1, c.daddr, __builtin_bswap32(0x400), c.proto, 9, XFRM_STATE_VALID);
		KTEST_ASSERT(t, a);
		a->km.seq = 77;
		KTEST_CASE_EQ(t, c.name, xfrm_state_add(a), 0);
		KTEST_CASE_EQ(t, c.name, l->km.state, c.replaced ? XFRM_STATE_DEAD : XFRM_STATE_ACQ);
		xfrm_state_delete(l);
		xfrm_state_put(l);
		KTEST_CASE_EQ(t, c.name, xfrm_state_delete(a), 0);
	}
	/* Without SPIs (a routing header's association) the duplicate test is by address pair. */
	static const struct {
		const char *name;
		__be32 saddr;
		int err;
	} byaddr[] = { { "first", IP1, 0 }, { "same pair", IP1, -EEXIST }, { "other source", A(10, 9, 0, 5), 0 } };
	for (const auto &c : byaddr) {
		struct xfrm_state *r = bare_state(net, c.saddr, IP2, 0, 43, 0, XFRM_STATE_VALID);
		KTEST_ASSERT(t, r);
		int err = xfrm_state_add(r);
		KTEST_CASE_EQ(t, c.name, err, c.err);
		if (err)
			discard_state(r);
	}

	/* Flush spares kernel-held associations; with nothing left to delete it answers -ESRCH. */
	atomic_set(&taken->tunnel_users, 1);
	KTEST_EXPECT_EQ(t, xfrm_state_flush(net, IPSEC_PROTO_ANY, false), 0);
	KTEST_EXPECT_EQ(t, taken->km.state, XFRM_STATE_VALID);
	KTEST_EXPECT_EQ(t, state_count(net), 3U); /* taken and the two routing-header associations */
	KTEST_EXPECT_EQ(t, xfrm_state_flush(net, IPSEC_PROTO_ANY, false), -ESRCH);
	atomic_set(&taken->tunnel_users, 0);
	KTEST_EXPECT_EQ(t, xfrm_state_flush(net, 0, false), 0);
	KTEST_EXPECT_EQ(t, state_count(net), 0U);
}

/*
 * A migrated copy at a new destination runs the same kind of replay
 * window as its original (legacy, bitmap or extended sequence numbers),
 * with a fresh record of the same size, and carries the original's flags.
 */
void migrated_copies(struct ktest *t)
{
	TestNet n;

	KTEST_ASSERT(t, n.net());
	struct net *net = n.net();
	static const struct {
		const char *name;
		u32 window; /* of a bitmap record; 0: the legacy record */
		bool esn;
	} kinds[] = { { "legacy window", 0, false }, { "bitmap window", 64, false }, { "extended numbers", 64, true } };
	const __be32 IP3 = A(10, 9, 0, 3);
	for (const auto &k : kinds) {
		struct xfrm_state *x = xfrm_state_alloc(net);
		KTEST_ASSERT(t, x);
		x->id.daddr.a4 = IP2;
		x->id.spi = SPI_AB;
		x->id.proto = 50;
		x->props.saddr.a4 = IP1;
		x->props.family = AF_INET;
		x->props.mode = XFRM_MODE_TRANSPORT;
		x->props.replay_window = 32;
		x->sel.family = AF_INET;
		x->ealg = make_algo<struct xfrm_algo>("cbc(aes)", ENC_KEY, sizeof(ENC_KEY));
		x->aalg = make_algo<struct xfrm_algo_auth>("hmac(sha256)", AUTH_KEY, sizeof(AUTH_KEY));
		KTEST_ASSERT(t, x->ealg && x->aalg);
		x->aalg->alg_trunc_len = ICV_LEN * 8;
		if (k.window) {
			size_t len = sizeof(*x->replay_esn) + 2 * sizeof(u32);
			x->replay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
			KTEST_ASSERT(t, x->replay_esn);
			x->replay_esn->bmp_len = 2;
			x->replay_esn->replay_window = k.window;
			x->replay_esn->seq = 500;
			x->preplay_esn = static_cast<struct xfrm_replay_state_esn *>(kmemdup(x->replay_esn, len, GFP_KERNEL));
			KTEST_ASSERT(t, x->preplay_esn);
		}
		if (k.esn)
			x->props.flags |= XFRM_STATE_ESN;
		KTEST_ASSERT(t, !xfrm_init_state(x));
		KTEST_ASSERT(t, !xfrm_state_add(x));
		struct xfrm_migrate m = {};
		m.old_daddr.a4 = IP2;
		m.old_saddr.a4 = IP1;
		m.new_daddr.a4 = IP3;
		m.new_saddr.a4 = IP1;
		m.proto = 50;
		m.mode = XFRM_MODE_TRANSPORT;
		m.old_family = m.new_family = AF_INET;
		struct xfrm_state *c = xfrm_state_migrate(x, &m);
		KTEST_CASE_EQ(t, k.name, c != nullptr, true);
		if (c) {
			KTEST_CASE_EQ(t, k.name, c->repl == x->repl, true);
			KTEST_CASE_EQ(t, k.name, c->props.flags, x->props.flags);
			KTEST_CASE_EQ(t, k.name, c->id.daddr.a4, IP3);
			KTEST_CASE_EQ(t, k.name, c->km.state, XFRM_STATE_VALID);
			if (k.window)
				KTEST_CASE_EQ(t, k.name,
					      c->replay_esn && c->replay_esn->replay_window == k.window &&
						      c->replay_esn->bmp_len == 2 && c->replay_esn->seq == 0,
					      true);
			KTEST_CASE_EQ(t, k.name, xfrm_state_delete(c), 0);
		}
		KTEST_CASE_EQ(t, k.name, xfrm_state_delete(x), 0);
	}
	KTEST_EXPECT_EQ(t, state_count(net), 0U);
}

/*
 * The outbound search for a template: which valid association it prefers,
 * what stops it, and when it asks the key managers for a new one.
 */
void outbound_search(struct ktest *t)
{
	TestNet n;

	KTEST_ASSERT(t, n.net());
	struct net *net = n.net();
	struct xfrm_mgr km = {};
	km.id = "test-search";
	km.acquire = acquire_b;
	km.compile_policy = compile_none;
	km.is_alive = alive_b;
	KmRegistration reg(&km);
	struct xfrm_policy *pol = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, pol);
	pol->xfrm_vec[0].reqid = 4;
	struct flowi fl = {};
	fl.u.ip4.daddr = IP2;
	fl.u.ip4.saddr = IP1;
	fl.u.ip4.flowi4_proto = IPPROTO_UDP;
	xfrm_address_t d = {}, s = {};
	d.a4 = IP2;
	s.a4 = IP1;
	const u64 now = (u64)ktime_get_real_seconds();

	struct Cand {
		u8 state;
		bool wildcard_source; /* on the chain of source 0 (another chain than IP1's for these addresses) */
		u8 dying;
		u64 age; /* seconds before now it was added */
		bool sel_elsewhere; /* a selector of family 2 for another destination */
		u32 reqid;
		u32 spi;
	};
	static const struct {
		const char *name;
		int ncand;
		Cand cand[2];
		u32 tmpl_spi;
		bool alive;
		int want; /* the candidate returned, or -1 */
		int err;
		int acquires;
	} cases[] = {
		{ "not dying beats newer dying", 2,
		  { { XFRM_STATE_VALID, false, 1, 0, false, 4, 1 }, { XFRM_STATE_VALID, false, 0, 100, false, 4, 2 } }, 0,
		  true, 1, 0, 0 },
		{ "newer among equals", 2,
		  { { XFRM_STATE_VALID, false, 0, 50, false, 4, 1 }, { XFRM_STATE_VALID, false, 0, 100, false, 4, 2 } }, 0,
		  true, 0, 0, 0 },
		{ "selector for another flow", 1, { { XFRM_STATE_VALID, false, 0, 0, true, 4, 1 } }, 0, true, -1, -EAGAIN,
		  1 },
		{ "larval stops the wildcard search", 2,
		  { { XFRM_STATE_ACQ, false, 0, 0, false, 4, 0 }, { XFRM_STATE_VALID, true, 0, 0, false, 4, 1 } }, 0, true,
		  -1, -EAGAIN, 0 },
		{ "wildcard source", 1, { { XFRM_STATE_VALID, true, 0, 0, false, 4, 1 } }, 0, true, 0, 0, 0 },
		{ "expired matching the flow", 1, { { XFRM_STATE_EXPIRED, false, 0, 0, false, 4, 1 } }, 0, true, -1,
		  -ESRCH, 0 },
		{ "template SPI held by another reqid", 1, { { XFRM_STATE_VALID, false, 0, 0, false, 9, 0x1000 } },
		  0x1000, true, -1, -EEXIST, 0 },
		{ "nothing, a manager alive", 0, {}, 0, true, -1, -EAGAIN, 1 },
		{ "nothing, no manager alive", 0, {}, 0, false, -1, -ESRCH, 0 },
	};
	for (const auto &c : cases) {
		struct xfrm_state *xs[2] = {};
		for (int i = 0; i < c.ncand; i++) {
			const Cand &k = c.cand[i];
			xs[i] = bare_state(net, k.wildcard_source ? 0 : IP1, IP2, __builtin_bswap32(k.spi), 50, k.reqid,
					   k.state);
			KTEST_ASSERT(t, xs[i]);
			xs[i]->km.dying = k.dying;
			xs[i]->curlft.add_time = now - k.age;
			if (k.sel_elsewhere) {
				xs[i]->sel.family = AF_INET;
				xs[i]->sel.daddr.a4 = A(10, 9, 0, 99);
				xs[i]->sel.prefixlen_d = 32;
			} else if (k.state == XFRM_STATE_EXPIRED) {
				xs[i]->sel.family = AF_INET;
				xs[i]->sel.daddr.a4 = IP2;
				xs[i]->sel.prefixlen_d = 32;
			}
			xfrm_state_insert(xs[i]);
		}
		pol->xfrm_vec[0].id.spi = __builtin_bswap32(c.tmpl_spi);
		km_b = {};
		km_b.alive = c.alive;
		u32 before = state_count(net);
		int err = 0;
		struct xfrm_state *got = xfrm_state_find(&d, &s, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
		KTEST_CASE_EQ(t, c.name, got == (c.want >= 0 ? xs[c.want] : nullptr), true);
		KTEST_CASE_EQ(t, c.name, got ? 0 : err, c.err);
		KTEST_CASE_EQ(t, c.name, km_b.acquires, c.acquires);
		/* A request leaves a larval association behind; nothing else adds one. */
		KTEST_CASE_EQ(t, c.name, state_count(net), before + (u32)c.acquires);
		if (got)
			xfrm_state_put(got);
		xfrm_state_flush(net, 0, false);
	}
	reg.end();
	pol->walk.dead = 1;
	xfrm_policy_destroy(pol);
}

/* An outbound policy IP1 -> IP2 through an ESP tunnel between tsrc and tdst with reqid 3. */
struct xfrm_policy *tunnel_policy(struct net *net, __be32 tsrc, __be32 tdst, u32 priority)
{
	struct xfrm_policy *pol = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, true, priority);

	if (!pol)
		return nullptr;
	pol->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
	pol->xfrm_vec[0].id.daddr.a4 = tdst;
	pol->xfrm_vec[0].saddr.a4 = tsrc;
	pol->xfrm_vec[0].reqid = 3;
	return pol;
}

/*
 * Migration moves a tunnel's associations and its policy's template to
 * new end points, or, refused, changes nothing.
 */
void policy_migration(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	const __be32 IP3 = A(10, 9, 0, 3);
	int err;
	KTEST_ASSERT(t, add_esp_state(net, IP1, IP2, SPI_AB, &err, 3, XFRM_MODE_TUNNEL));
	struct xfrm_policy *pol = tunnel_policy(net, IP1, IP2, 0);
	KTEST_ASSERT(t, pol && !xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0));
	/* A second policy (other ports) whose tunnel runs elsewhere: the association matches, its template does not. */
	struct xfrm_policy *other = tunnel_policy(net, IP1, A(10, 9, 0, 9), 0);
	KTEST_ASSERT(t, other);
	other->selector.dport = __builtin_bswap16(99);
	other->selector.dport_mask = 0xffff;
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, other, 0));

	struct xfrm_migrate good = {};
	good.old_daddr.a4 = IP2;
	good.old_saddr.a4 = IP1;
	good.new_daddr.a4 = IP3;
	good.new_saddr.a4 = IP1;
	good.proto = 50;
	good.mode = XFRM_MODE_TUNNEL;
	good.reqid = 3;
	good.old_family = good.new_family = AF_INET;
	struct xfrm_selector nosel = pol->selector;
	nosel.daddr.a4 = A(10, 9, 0, 7);

	struct Refusal {
		const char *name;
		const struct xfrm_selector *sel;
		u8 dir;
		struct xfrm_migrate m[2];
		int num, err;
	};
	Refusal cases[] = {
		{ "no entries", &pol->selector, XFRM_POLICY_OUT, { good, good }, 0, -EINVAL },
		{ "seven entries", &pol->selector, XFRM_POLICY_OUT, { good, good }, 7, -EINVAL },
		{ "duplicate entries", &pol->selector, XFRM_POLICY_OUT, { good, good }, 2, -EINVAL },
		{ "nothing moves", &pol->selector, XFRM_POLICY_OUT, { good, good }, 1, -EINVAL },
		{ "no new destination", &pol->selector, XFRM_POLICY_OUT, { good, good }, 1, -EINVAL },
		{ "direction 3", &pol->selector, 3, { good, good }, 1, -EINVAL },
		{ "no such policy", &nosel, XFRM_POLICY_OUT, { good, good }, 1, -ENOENT },
		{ "no template moves", &other->selector, XFRM_POLICY_OUT, { good, good }, 1, -ENODATA },
	};
	cases[3].m[0].new_daddr.a4 = IP2;
	cases[4].m[0].new_daddr.a4 = 0;
	struct xfrm_migrate seven[7];
	for (auto &m : seven)
		m = good;
	for (auto &c : cases) {
		int got = xfrm_migrate(c.sel, c.dir, XFRM_POLICY_TYPE_MAIN, c.num == 7 ? seven : c.m, c.num, nullptr, net);
		KTEST_CASE_EQ(t, c.name, got, c.err);
		/* Nothing changed: the association stays where it was, no copy is left at the new address. */
		xfrm_address_t d = {};
		d.a4 = IP3;
		struct xfrm_state *copy = xfrm_state_lookup(net, 0, &d, SPI_AB, 50, AF_INET);
		KTEST_CASE_EQ(t, c.name, copy != nullptr, false);
		if (copy)
			xfrm_state_put(copy);
		d.a4 = IP2;
		struct xfrm_state *x = xfrm_state_lookup(net, 0, &d, SPI_AB, 50, AF_INET);
		KTEST_CASE_EQ(t, c.name, x && x->km.state == XFRM_STATE_VALID, true);
		if (x)
			xfrm_state_put(x);
		KTEST_CASE_EQ(t, c.name, pol->xfrm_vec[0].id.daddr.a4, IP2);
	}

	/* The move, announced to the key managers. */
	struct xfrm_mgr m = {};
	m.id = "test-migrate";
	m.acquire = acquire_a;
	m.compile_policy = compile_none;
	m.migrate = migrate_ok;
	km_a = {};
	xfrm_register_km(&m);
	int genid = atomic_read(&pol->genid);
	KTEST_EXPECT_EQ(t, xfrm_migrate(&pol->selector, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, &good, 1, nullptr, net), 0);
	xfrm_unregister_km(&m);
	KTEST_EXPECT_EQ(t, km_a.acquires, 1);
	KTEST_EXPECT_EQ(t, pol->xfrm_vec[0].id.daddr.a4, IP3);
	KTEST_EXPECT_EQ(t, pol->xfrm_vec[0].saddr.a4, IP1);
	KTEST_EXPECT(t, atomic_read(&pol->genid) != genid);
	KTEST_EXPECT_EQ(t, other->xfrm_vec[0].id.daddr.a4, A(10, 9, 0, 9));
	xfrm_address_t d = {};
	d.a4 = IP3;
	struct xfrm_state *moved = xfrm_state_lookup(net, 0, &d, SPI_AB, 50, AF_INET);
	KTEST_EXPECT(t, moved && moved->props.reqid == 3 && moved->props.mode == XFRM_MODE_TUNNEL && moved->ealg &&
				!memcmp(moved->ealg->alg_key, ENC_KEY, sizeof(ENC_KEY)));
	if (moved)
		xfrm_state_put(moved);
	d.a4 = IP2;
	struct xfrm_state *old = xfrm_state_lookup(net, 0, &d, SPI_AB, 50, AF_INET);
	KTEST_EXPECT(t, !old);
	if (old)
		xfrm_state_put(old);
	xfrm_pol_put(pol);
	xfrm_pol_put(other);
	xfrm_state_flush(net, IPSEC_PROTO_ANY, false);
	xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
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
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, setup_pair(lp));
	struct xfrm_mgr km = {};
	km.id = "test-expire";
	km.acquire = acquire_a;
	km.compile_policy = compile_none;
	km.notify = notify_expire;
	km_a = {};
	km_b = {};
	KmRegistration reg(&km);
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
	reg.end();
	xfrm_state_put(x);
	sock_release(s1);
	sock_release(s2);
}

/*
 * The interval kept for a clock stepped back belongs to the limits it was
 * taken from: an update's new limits start without it, so a hard add
 * lifetime an update shortened ends the association when it is reached
 * (it was pushed back by the old soft interval, or, shorter than that,
 * the handler re-ran at once for ever); and a hard add lifetime shorter
 * than the soft interval kept ends it too instead of re-arming the timer
 * in the past.
 */
void lifetime_timer_after_update(struct ktest *t)
{
	TestNet n;

	KTEST_ASSERT(t, n.net());
	struct net *net = n.net();
	struct xfrm_mgr km = {};
	km.id = "test-lifetimes-updated";
	km.acquire = acquire_a;
	km.compile_policy = compile_none;
	km.notify = notify_expire;
	KmRegistration reg(&km);
	static const struct {
		const char *name;
		u64 soft_add, hard_add; /* the first limits; the soft one is armed by a first run */
		bool update;
		u64 new_hard_add; /* the update's, when there is one */
		long saved_tmo; /* when non-zero: the kept interval, as if armed with the clock stepped back */
		u64 age; /* seconds since the add time at the second run */
	} cases[] = {
		{ "update to a hard add lifetime below the soft interval kept", 10, 1000, true, 5, 0, 8 },
		{ "update to a hard add lifetime reached", 10, 1000, true, 20, 0, 25 },
		{ "hard add lifetime below the soft interval kept", 3, 5, false, 0, 1003, 10 },
	};
	for (const auto &c : cases) {
		struct xfrm_state *x = bare_state(net, IP1, IP2, SPI_AB, 50, 0, XFRM_STATE_VALID);
		KTEST_ASSERT(t, x);
		x->lft.soft_add_expires_seconds = c.soft_add;
		x->lft.hard_add_expires_seconds = c.hard_add;
		KTEST_ASSERT(t, !xfrm_state_add(x));
		xfrm_state_hold(x);
		km_a = {};
		km_b = {};
		const u64 now = (u64)ktime_get_real_seconds();
		spin_lock_bh(&x->lock);
		x->curlft.add_time = now;
		spin_unlock_bh(&x->lock);
		stop_lifetime_timer(x);
		run_lifetime_handler(x);
		KTEST_CASE_EQ(t, c.name, (x->xflags & XFRM_SOFT_EXPIRE) != 0, true);
		if (c.update) {
			struct xfrm_state *u = bare_state(net, IP1, IP2, SPI_AB, 50, 0, XFRM_STATE_VALID);
			KTEST_ASSERT(t, u);
			u->lft.hard_add_expires_seconds = c.new_hard_add;
			KTEST_CASE_EQ(t, c.name, xfrm_state_update(u), 0);
		}
		spin_lock_bh(&x->lock);
		if (c.saved_tmo)
			x->saved_tmo = c.saved_tmo;
		x->curlft.add_time = now - c.age;
		spin_unlock_bh(&x->lock);
		stop_lifetime_timer(x);
		run_lifetime_handler(x);
		KTEST_CASE_EQ(t, c.name, x->km.state, XFRM_STATE_DEAD);
		KTEST_CASE_EQ(t, c.name, km_a.acquires, 1);
		KTEST_CASE_EQ(t, c.name, km_b.acquires, 0);
		stop_lifetime_timer(x);
		xfrm_state_delete(x);
		xfrm_state_put(x);
	}
}

/*
 * The lifetime timer's rules, run at once on associations whose add or
 * use times lie in the past: hard limits end them with a hard expiry, soft
 * ones are announced once, and a hard add expiry reached while the soft
 * one is still armed (the clock stepped) keeps the association and moves
 * its add time instead.
 */
void lifetime_timer(struct ktest *t)
{
	TestNet n;

	KTEST_ASSERT(t, n.net());
	struct net *net = n.net();
	struct xfrm_mgr km = {};
	km.id = "test-lifetimes";
	km.acquire = acquire_a;
	km.compile_policy = compile_none;
	km.notify = notify_expire;
	KmRegistration reg(&km);
	const struct xfrm_mark mark = {};
	xfrm_address_t d = {}, s = {};
	d.a4 = IP2;
	s.a4 = IP1;
	static const struct {
		const char *name;
		u8 state; /* XFRM_STATE_ACQ: a larval association with its acquire lifetime */
		u64 soft_add, hard_add, soft_use, hard_use;
		u64 added_ago, used_ago; /* seconds; used_ago 0: never used */
		u8 dying;
		bool armed_first; /* a first run arms the soft add expiry before the add time moves back */
		u8 want_state, want_dying;
		int soft, hard;
	} cases[] = {
		{ "hard add passed", XFRM_STATE_VALID, 0, 10, 0, 0, 20, 0, 0, false, XFRM_STATE_DEAD, 0, 0, 1 },
		{ "soft add passed", XFRM_STATE_VALID, 10, 100, 0, 0, 20, 0, 0, false, XFRM_STATE_VALID, 1, 1, 0 },
		{ "soft add passed while dying", XFRM_STATE_VALID, 10, 100, 0, 0, 20, 0, 1, false, XFRM_STATE_VALID, 1, 0,
		  0 },
		{ "hard add passed with the soft one armed", XFRM_STATE_VALID, 100, 200, 0, 0, 1000, 0, 0, true,
		  XFRM_STATE_VALID, 1, 1, 0 },
		{ "hard use passed", XFRM_STATE_VALID, 0, 0, 0, 10, 0, 20, 0, false, XFRM_STATE_DEAD, 0, 0, 1 },
		{ "hard use, never used", XFRM_STATE_VALID, 0, 0, 0, 10, 0, 0, 0, false, XFRM_STATE_VALID, 0, 0, 0 },
		{ "soft use passed", XFRM_STATE_VALID, 0, 0, 10, 100, 0, 20, 0, false, XFRM_STATE_VALID, 1, 1, 0 },
		{ "expired by a packet", XFRM_STATE_EXPIRED, 0, 0, 0, 0, 0, 0, 0, false, XFRM_STATE_DEAD, 0, 0, 1 },
		{ "larval past its acquire lifetime", XFRM_STATE_ACQ, 0, 0, 0, 0, 1000, 0, 0, false, XFRM_STATE_DEAD, 0,
		  0, 1 },
	};
	for (const auto &c : cases) {
		struct xfrm_state *x;
		if (c.state == XFRM_STATE_ACQ) {
			x = xfrm_find_acq(net, &mark, XFRM_MODE_TRANSPORT, 2, 50, &d, &s, 1, AF_INET);
			KTEST_ASSERT(t, x);
		} else {
			x = bare_state(net, IP1, IP2, SPI_AB, 50, 0, c.state);
			KTEST_ASSERT(t, x);
			x->lft.soft_add_expires_seconds = c.soft_add;
			x->lft.hard_add_expires_seconds = c.hard_add;
			x->lft.soft_use_expires_seconds = c.soft_use;
			x->lft.hard_use_expires_seconds = c.hard_use;
			x->km.dying = c.dying;
			KTEST_ASSERT(t, !xfrm_state_add(x));
			xfrm_state_hold(x); /* ours, to look at it after its deletion */
		}
		km_a = {};
		km_b = {};
		auto run = [x]() {
			stop_lifetime_timer(x);
			run_lifetime_handler(x);
		};
		u64 now = (u64)ktime_get_real_seconds();
		spin_lock_bh(&x->lock);
		x->curlft.add_time = now;
		x->curlft.use_time = c.used_ago ? now - c.used_ago : 0;
		spin_unlock_bh(&x->lock);
		if (c.armed_first) {
			run();
			KTEST_CASE_EQ(t, c.name, (x->xflags & XFRM_SOFT_EXPIRE) != 0, true);
		}
		spin_lock_bh(&x->lock);
		x->curlft.add_time -= c.added_ago;
		spin_unlock_bh(&x->lock);
		u64 before = (u64)ktime_get_real_seconds();
		run();
		u64 after = (u64)ktime_get_real_seconds();
		KTEST_CASE_EQ(t, c.name, x->km.state, c.want_state);
		KTEST_CASE_EQ(t, c.name, x->km.dying, c.want_dying);
		KTEST_CASE_EQ(t, c.name, km_b.acquires, c.soft);
		KTEST_CASE_EQ(t, c.name, km_a.acquires, c.hard);
		/* What stays is timed again; what ended is not. */
		KTEST_CASE_EQ(t, c.name, hrtimer_is_queued(&x->mtimer), c.want_state != XFRM_STATE_DEAD);
		if (c.armed_first) {
			/* The soft expiry is due now: the add time lies the interval that was left before it. */
			u64 moved = x->curlft.add_time + (u64)x->saved_tmo + 1;
			KTEST_CASE_EQ(t, c.name, moved >= before && moved <= after, true);
		}
		xfrm_state_delete(x);
		xfrm_state_put(x);
	}

	/*
	 * Lifetimes are unsigned 64-bit seconds: one whose end lies beyond
	 * what the timer reaches (all ones among them) never ends, and is not
	 * taken for an end long past; one just beyond 2^31 seconds is still
	 * timed to its end.
	 */
	static const struct {
		const char *name;
		u64 soft_add, hard_add, soft_use, hard_use;
		s64 want_left; /* seconds the timer is armed for (its end); 0: not armed */
	} long_lives[] = {
		{ "hard add of all ones", 0, ~0ULL, 0, 0, 0 },
		{ "soft add of all ones", ~0ULL, 0, 0, 0, 0 },
		{ "hard use of 2^63, used", 0, 0, 0, 1ULL << 63, 0 },
		{ "soft use of all ones, used", 0, 0, ~0ULL, 0, 0 },
		{ "hard add of 2^31 + 100 s", 0, (1ULL << 31) + 100, 0, 0, (1LL << 31) + 100 },
		{ "soft add of 2^32 s before a hard add of all ones", 1ULL << 32, ~0ULL, 0, 0, 1LL << 32 },
	};
	for (const auto &c : long_lives) {
		struct xfrm_state *x = bare_state(net, IP1, IP2, SPI_AB, 50, 0, XFRM_STATE_VALID);
		KTEST_ASSERT(t, x);
		x->lft.soft_add_expires_seconds = c.soft_add;
		x->lft.hard_add_expires_seconds = c.hard_add;
		x->lft.soft_use_expires_seconds = c.soft_use;
		x->lft.hard_use_expires_seconds = c.hard_use;
		KTEST_ASSERT(t, !xfrm_state_add(x));
		xfrm_state_hold(x);
		km_a = {};
		km_b = {};
		spin_lock_bh(&x->lock);
		x->curlft.use_time = (u64)ktime_get_real_seconds();
		spin_unlock_bh(&x->lock);
		stop_lifetime_timer(x);
		run_lifetime_handler(x);
		KTEST_CASE_EQ(t, c.name, x->km.state, XFRM_STATE_VALID);
		KTEST_CASE_EQ(t, c.name, x->km.dying, 0);
		KTEST_CASE_EQ(t, c.name, km_b.acquires, 0);
		KTEST_CASE_EQ(t, c.name, km_a.acquires, 0);
		KTEST_CASE_EQ(t, c.name, hrtimer_is_queued(&x->mtimer), c.want_left != 0);
		if (c.want_left) {
			/* Added a moment ago: the end is that far off, give or take the seconds the test took. */
			s64 left = ktime_to_ns(hrtimer_get_remaining(&x->mtimer)) / (s64)NSEC_PER_SEC;
			KTEST_CASE_EQ(t, c.name, left >= c.want_left - 3 && left <= c.want_left, true);
		}
		xfrm_state_delete(x);
		xfrm_state_put(x);
	}
	KTEST_EXPECT_EQ(t, state_count(net), 0U);
}

/*
 * A policy's lifetimes are unsigned 64-bit seconds too: one whose end lies
 * beyond what a long holds (all ones among them) never ends, and is not
 * taken for an end long past that deletes the policy at its timer's first
 * run; one just beyond 2^31 seconds is still timed to its end.
 */
void policy_lifetimes_beyond_the_timer(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static const struct {
		const char *name;
		u64 soft_add, hard_add, soft_use, hard_use;
		u64 want_left; /* seconds the timer is armed for; 0: as far as a timer reaches */
	} cases[] = {
		{ "hard add of all ones", 0, ~0ULL, 0, 0, 0 },
		{ "hard use of 2^63", 0, 0, 0, 1ULL << 63, 0 },
		{ "soft add of all ones", ~0ULL, 0, 0, 0, 0 },
		{ "soft use of all ones", 0, 0, ~0ULL, 0, 0 },
		{ "hard add of 2^31 + 100 s", 0, (1ULL << 31) + 100, 0, 0, (1ULL << 31) + 100 },
	};
	for (const auto &c : cases) {
		struct xfrm_policy *pol = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, false);
		KTEST_ASSERT(t, pol);
		pol->lft.soft_add_expires_seconds = c.soft_add;
		pol->lft.hard_add_expires_seconds = c.hard_add;
		pol->lft.soft_use_expires_seconds = c.soft_use;
		pol->lft.hard_use_expires_seconds = c.hard_use;
		KTEST_ASSERT(t, xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0) == 0);
		const u32 index = pol->index;
		/* The first run, due a second after the insertion, now. */
		mod_timer(&pol->timer, jiffies);
		for (int ms = 0; ms < 5000 && !(timer_pending(&pol->timer) && time_after(pol->timer.expires, jiffies + HZ));
		     ms += 10)
			msleep(10);
		int err;
		struct xfrm_policy *found = xfrm_policy_byid(net, 0, XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, index, 0, &err);
		KTEST_CASE_EQ(t, c.name, found == pol, true);
		if (found)
			xfrm_pol_put(found);
		KTEST_CASE_EQ(t, c.name, (int)pol->walk.dead, 0);
		KTEST_CASE_EQ(t, c.name, (bool)timer_pending(&pol->timer), true);
		const unsigned long left = (pol->timer.expires - jiffies) / HZ;
		if (c.want_left)
			KTEST_CASE_EQ(t, c.name, left + 5 >= c.want_left && left <= c.want_left, true);
		else
			KTEST_CASE_EQ(t, c.name, left >= MAX_JIFFY_OFFSET / HZ - 5, true);
		KTEST_CASE_EQ(t, c.name, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
	}
}

u64 hard_expiry_ns; /* when the last hard expiry was announced */

int note_hard_expiry(struct xfrm_state *, const struct km_event *c)
{
	if (c->event == XFRM_MSG_EXPIRE && c->data.hard)
		WRITE_ONCE(hard_expiry_ns, ktime_get_ns());
	return 0;
}

/*
 * A lifetime ends when it is due, not a timer-wheel step later: the
 * handler arms the end of a hard add lifetime 3 s ahead at the jiffies
 * phase where a wheel timer of that distance would fire the most late
 * (its step there is 64 ticks, a quarter of a second), and the hard
 * expiry is announced within a tenth of a second of the 3 s.
 */
void lifetime_on_time(struct ktest *t)
{
	TestNet n;

	KTEST_ASSERT(t, n.net());
	struct xfrm_mgr km = {};
	km.id = "test-on-time";
	km.acquire = acquire_a;
	km.compile_policy = compile_none;
	km.notify = note_hard_expiry;
	KmRegistration reg(&km);
	struct xfrm_state *x = bare_state(n.net(), IP1, IP2, SPI_AB, 50, 0, XFRM_STATE_VALID);
	KTEST_ASSERT(t, x);
	x->lft.hard_add_expires_seconds = 20;
	KTEST_ASSERT(t, !xfrm_state_add(x));
	xfrm_state_hold(x);
	stop_lifetime_timer(x);
	/* Early in a second (so the second does not turn before the run), at the phase named above. */
	u64 t0 = 0;
	for (int i = 0; i < 5000 && !t0; i++) {
		struct timespec64 now;
		ktime_get_real_ts64(&now);
		if (now.tv_nsec >= 50000000 && now.tv_nsec < 500000000 && (jiffies + 3 * HZ) % 64 == 0) {
			spin_lock_bh(&x->lock);
			x->curlft.add_time = (u64)now.tv_sec - 17; /* 3 s left */
			spin_unlock_bh(&x->lock);
			WRITE_ONCE(hard_expiry_ns, 0);
			t0 = ktime_get_ns();
			run_lifetime_handler(x);
			break;
		}
		usleep_range(500, 1000);
	}
	KTEST_ASSERT(t, t0 != 0);
	KTEST_EXPECT(t, hrtimer_is_queued(&x->mtimer));
	for (int i = 0; i < 5000 && x->km.state != XFRM_STATE_DEAD; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);
	u64 at = READ_ONCE(hard_expiry_ns);
	KTEST_EXPECT(t, at != 0);
	long late_ms = (long)((s64)(at - t0) - 3 * (s64)NSEC_PER_SEC) / 1000000;
	KTEST_EXPECT(t, late_ms >= 0 && late_ms < 100);
	xfrm_state_put(x);
}

/* Tunnel mode: the datagram travels whole inside ESP between the end points and comes out as received anew. */
void esp_tunnel(struct ktest *t)
{
	Pair lp;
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
	const struct frame *f = last_esp_frame(&lp.watch(0));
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

/*
 * A namespace that turned path-MTU discovery off (ip_no_pmtu_disc) makes
 * its tunnel associations leave the outer don't-fragment bit clear, even
 * for an inner packet that has it; otherwise the outer header copies it.
 */
void tunnel_without_pmtu_discovery(struct ktest *t)
{
	for (int off = 0; off < 2; off++) {
		const char *name = off ? "path-MTU discovery off" : "path-MTU discovery on";
		Pair lp;
		Crypto c;
		int err;

		KTEST_ASSERT(t, lp.ok() && c.ok);
		lp.net(0)->ipv4.sysctl_ip_no_pmtu_disc = off;
		struct xfrm_state *x = add_esp_state(lp.net(0), IP1, IP2, SPI_AB, &err, 0, XFRM_MODE_TUNNEL);
		KTEST_ASSERT(t, x);
		KTEST_CASE_EQ(t, name, (x->props.flags & XFRM_STATE_NOPMTUDISC) != 0, off != 0);
		KTEST_ASSERT(t, add_esp_state(lp.net(1), IP1, IP2, SPI_AB, &err, 0, XFRM_MODE_TUNNEL));
		struct xfrm_policy *pols[2] = { make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_ALLOW, true),
						make_policy(lp.net(1), IP1, IP2, XFRM_POLICY_ALLOW, true) };
		KTEST_ASSERT(t, pols[0] && pols[1]);
		for (struct xfrm_policy *p : pols) {
			p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
			p->xfrm_vec[0].id.daddr.a4 = IP2;
			p->xfrm_vec[0].saddr.a4 = IP1;
		}
		KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, pols[0], 0));
		KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, pols[1], 0));
		xfrm_pol_put(pols[0]);
		xfrm_pol_put(pols[1]);
		struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
		struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
		KTEST_ASSERT(t, s1 && s2);
		{
			/* The inner datagram carries don't-fragment either way. */
			ktest_user::KernelAccess ka;
			int val = IP_PMTUDISC_DO;
			KTEST_ASSERT(t, kernel_setsockopt(s1, SOL_IP, IP_MTU_DISCOVER, reinterpret_cast<char *>(&val),
							  sizeof(val)) == 0);
		}
		char buf[16];
		KTEST_CASE_EQ(t, name, udp_send(s1, IP2, 5002, "df"), 2);
		KTEST_CASE_EQ(t, name, udp_recv(s2, buf, sizeof(buf)), 2);
		const struct frame *f = last_esp_frame(&lp.watch(0));
		KTEST_ASSERT(t, f);
		KTEST_CASE_EQ(t, name, (f->data[6] & 0x40) != 0, off == 0);
		/* The inner header, decrypted, has it in both cases. */
		struct frame plain = *f;
		const unsigned int clen = plain.len - 20 - 24 - ICV_LEN;
		c.decrypt(plain.data + 28, plain.data + 44, clen);
		KTEST_CASE_EQ(t, name, (plain.data[44 + 6] & 0x40) != 0, true);
		sock_release(s1);
		sock_release(s2);
	}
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
		/*
		 * Where the packet's data begins does not matter: first at the fixed
		 * header (forwarding), then at the transport header, past the
		 * extension headers (as a receiving socket's check sees it).
		 */
		for (int at_transport = 0; at_transport < 2; at_transport++) {
			char name[80];
			struct flowi fl;

			snprintf(name, sizeof(name), "%s, %s", c.name, at_transport ? "data at transport" : "data at IPv6");
			if (at_transport)
				skb_pull(skb, 40 + (c.len >= 4 ? c.len - 4 : 0));
			KTEST_CASE_EQ(t, name, __xfrm_decode_session(skb, &fl, AF_INET6, 0), 0);
			KTEST_CASE_EQ(t, name, fl.u.ip6.flowi6_proto, c.proto);
			if (c.proto == 58) {
				KTEST_CASE_EQ(t, name, fl.u.ip6.fl6_icmp_type, 128);
				KTEST_CASE_EQ(t, name, fl.u.ip6.fl6_icmp_code, 0);
			} else {
				KTEST_CASE_EQ(t, name, be16(fl.u.ip6.fl6_sport), c.sport);
				KTEST_CASE_EQ(t, name, be16(fl.u.ip6.fl6_dport), c.dport);
			}
			KTEST_CASE_EQ(t, name, __xfrm_decode_session(skb, &fl, AF_INET6, 1), 0);
			if (c.proto == 17)
				KTEST_CASE_EQ(t, name, be16(fl.u.ip6.fl6_sport), c.dport);
		}
		kfree_skb(skb);
	}

	struct socket *s1 = udp6_socket(net, 6001), *s2 = udp6_socket(net, 6002);
	KTEST_ASSERT(t, s1 && s2);
	char buf[16];
	KTEST_EXPECT_EQ(t, udp6_send(s1, 6002, "open"), 4);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 4);

	/* A connected socket keeps its route: a policy inserted later still applies to what it sends. */
	struct socket *s3 = udp6_socket(net, 6001 + 2);
	KTEST_ASSERT(t, s3);
	{
		struct sockaddr_in6 to = {};

		to.sin6_family = AF_INET6;
		to.sin6_addr = loopback6();
		to.sin6_port = be16(6002);
		KTEST_ASSERT(t, kernel_connect(s3, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), 0) == 0);
	}
	auto send_connected = [&](const char *text) {
		struct msghdr mh = {};
		struct kvec v = { const_cast<char *>(text), strlen(text) };

		return kernel_sendmsg(s3, &mh, &v, 1, v.iov_len);
	};
	KTEST_EXPECT_EQ(t, send_connected("route"), 5);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 5);

	struct xfrm_policy *block = policy6(net, XFRM_POLICY_BLOCK, false);
	KTEST_ASSERT(t, block);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, block, 0));
	KTEST_EXPECT_EQ(t, udp6_send(s1, 6002, "shut"), -EPERM);
	KTEST_EXPECT_EQ(t, send_connected("shut"), -EPERM);
	sock_release(s3);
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


/* ---- an ESP tunnel over IPv6, configured over netlink ---- */

constexpr struct in6_addr TUN_A = A6(0xfd00, 0xb, 0, 0, 0, 0, 0, 1), TUN_B = A6(0xfd00, 0xb, 0, 0, 0, 0, 0, 2);
constexpr __be32 SPI_TUN6 = __builtin_bswap32(0x6001), SPI_TUN6_BACK = __builtin_bswap32(0x6002);
constexpr u16 TUN_PORT = 6500;

/* The ESP frames over IPv6 a device sent: the last one's bytes from the IPv6 header on; one may be held back. */
struct Esp6Frames {
	atomic_t n;
	unsigned int len;
	u8 data[512];
	bool hold; /* the next ESP frame is kept from the peer */

	bool sent(struct sk_buff *skb)
	{
		u8 next_header;

		/* Only an ESP frame is kept: the link's own reports and solicitations leave the copy alone. */
		if (skb->len <= ETH_HLEN + 40 || skb->len - ETH_HLEN > sizeof(data) || skb->data[12] != 0x86 ||
		    skb->data[13] != 0xdd || skb_copy_bits(skb, ETH_HLEN + 6, &next_header, 1) || next_header != 50 ||
		    skb_copy_bits(skb, ETH_HLEN, data, (int)(skb->len - ETH_HLEN)))
			return true;
		len = skb->len - ETH_HLEN;
		atomic_inc(&n);
		if (hold) {
			hold = false;
			return false;
		}
		return true;
	}
};

/* One request to the IPsec configuration over netlink from a kernel socket of net: the error acknowledged. */
int xfrm_request(struct net *net, u16 type, const void *fixed, size_t flen, const void *attr, u16 atype, size_t alen)
{
	static char msg[1024];
	struct socket *sock;
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	int err;

	memset(msg, 0, sizeof(msg));
	auto *h = reinterpret_cast<struct nlmsghdr *>(msg);
	h->nlmsg_type = type;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	h->nlmsg_seq = 1;
	memcpy(NLMSG_DATA(h), fixed, flen);
	h->nlmsg_len = NLMSG_LENGTH(flen);
	if (attr) {
		auto *a = reinterpret_cast<struct nlattr *>(msg + NLMSG_ALIGN(h->nlmsg_len));
		a->nla_len = (u16)(NLA_HDRLEN + alen);
		a->nla_type = atype;
		memcpy(reinterpret_cast<char *>(a) + NLA_HDRLEN, attr, alen);
		h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + NLA_ALIGN(a->nla_len);
	}
	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_XFRM, &sock))
		return -ENOMEM;
	struct kvec v = { msg, h->nlmsg_len };
	mh.msg_name = &sa;
	mh.msg_namelen = sizeof(sa);
	err = kernel_sendmsg(sock, &mh, &v, 1, h->nlmsg_len);
	if (err >= 0) {
		char ans[256];
		struct msghdr rh = {};
		struct kvec rv = { ans, sizeof(ans) };
		const int got = kernel_recvmsg(sock, &rh, &rv, 1, sizeof(ans), 0);
		auto *r = reinterpret_cast<struct nlmsghdr *>(ans);

		err = got >= (int)NLMSG_LENGTH(sizeof(int)) && r->nlmsg_type == NLMSG_ERROR
			      ? *static_cast<int *>(NLMSG_DATA(r))
			      : -EIO;
	}
	sock_release(sock);
	return err;
}

/* An ESP association from -> to (AES-CBC with HMAC-SHA256/128, the test's own keys), as a key manager adds it. */
int add_esp6_sa(struct net *net, const struct in6_addr &from, const struct in6_addr &to, __be32 spi,
		u8 mode = XFRM_MODE_TUNNEL)
{
	struct xfrm_usersa_info p = {};

	p.sel.family = AF_INET6;
	memcpy(p.id.daddr.a6, &to, 16);
	p.id.spi = spi;
	p.id.proto = 50;
	memcpy(p.saddr.a6, &from, 16);
	p.lft.soft_byte_limit = p.lft.hard_byte_limit = ~0ULL;
	p.lft.soft_packet_limit = p.lft.hard_packet_limit = ~0ULL;
	p.family = AF_INET6;
	p.mode = mode;
	p.replay_window = 32;
	/* Both algorithms as attributes behind the fixed part. */
	static char attrs[256];
	memset(attrs, 0, sizeof(attrs));
	size_t off = 0;
	auto put = [&](u16 type, const char *name, const u8 *key, unsigned int bytes, int trunc_bits) {
		auto *a = reinterpret_cast<struct nlattr *>(attrs + off);
		char *body = attrs + off + NLA_HDRLEN;
		const unsigned int bits = bytes * 8;
		strncpy(body, name, 63);
		memcpy(body + 64, &bits, 4);
		size_t fixed = 68;
		if (trunc_bits >= 0) {
			memcpy(body + 68, &trunc_bits, 4);
			fixed = 72;
		}
		memcpy(body + fixed, key, bytes);
		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + fixed + bytes);
		off += NLA_ALIGN(a->nla_len);
	};
	put(XFRMA_ALG_CRYPT, "cbc(aes)", ENC_KEY, sizeof(ENC_KEY), -1);
	put(XFRMA_ALG_AUTH_TRUNC, "hmac(sha256)", AUTH_KEY, sizeof(AUTH_KEY), (int)ICV_LEN * 8);
	static char whole[sizeof(p) + 256];
	memcpy(whole, &p, sizeof(p));
	memcpy(whole + NLMSG_ALIGN(sizeof(p)), attrs, off);
	return xfrm_request(net, XFRM_MSG_NEWSA, whole, NLMSG_ALIGN(sizeof(p)) + off, nullptr, 0, 0);
}

/* The policy of direction dir for UDP from -> to port (0: any): ESP between the two, in the mode given. */
int add_esp6_policy(struct net *net, u8 dir, const struct in6_addr &from, const struct in6_addr &to, u16 port,
		    u8 mode = XFRM_MODE_TUNNEL)
{
	struct xfrm_userpolicy_info p = {};
	struct xfrm_user_tmpl tmpl = {};

	p.sel.family = AF_INET6;
	memcpy(p.sel.saddr.a6, &from, 16);
	memcpy(p.sel.daddr.a6, &to, 16);
	p.sel.prefixlen_s = p.sel.prefixlen_d = 128;
	p.sel.proto = IPPROTO_UDP;
	p.sel.dport = be16(port);
	p.sel.dport_mask = port ? 0xffff : 0; /* 0: any port */
	p.lft.soft_byte_limit = p.lft.hard_byte_limit = ~0ULL;
	p.lft.soft_packet_limit = p.lft.hard_packet_limit = ~0ULL;
	p.priority = 10;
	p.dir = dir;
	p.action = XFRM_POLICY_ALLOW;
	tmpl.id.proto = 50;
	memcpy(tmpl.id.daddr.a6, &to, 16);
	memcpy(tmpl.saddr.a6, &from, 16);
	tmpl.family = AF_INET6;
	tmpl.mode = mode;
	tmpl.aalgos = tmpl.ealgos = tmpl.calgos = ~0U;
	return xfrm_request(net, XFRM_MSG_NEWPOLICY, &p, sizeof(p), &tmpl, XFRMA_TMPL, sizeof(tmpl));
}

struct socket *udp6_bound(struct net *net, const struct in6_addr &addr, u16 port)
{
	struct socket *sock;
	struct sockaddr_in6 sin = {};

	if (sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	sin.sin6_family = AF_INET6;
	sin.sin6_addr = addr;
	sin.sin6_port = be16(port);
	if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

int udp6_send_to_len(struct socket *sock, const struct in6_addr &to, u16 port, const char *data, size_t len)
{
	struct sockaddr_in6 sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<char *>(data), len };

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = to;
	sin.sin6_port = be16(port);
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, v.iov_len);
}

int udp6_send_to(struct socket *sock, const struct in6_addr &to, u16 port, const char *text)
{
	return udp6_send_to_len(sock, to, port, text, strlen(text));
}

/* A frame of the watch, from the IPv6 header on, as the peer would have received it. */
void inject6(struct net_device *dev, const u8 *pkt, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);

	if (!skb)
		return;
	skb_reserve(skb, 32);
	u8 *eth = static_cast<u8 *>(skb_put(skb, ETH_HLEN + len));
	memcpy(eth, dev->dev_addr, ETH_ALEN);
	memset(eth + 6, 0x02, ETH_ALEN);
	eth[12] = 0x86;
	eth[13] = 0xdd;
	memcpy(eth + ETH_HLEN, pkt, len);
	skb->protocol = eth_type_trans(skb, dev);
	netif_rx(skb);
}

/*
 * A tunnel frame of the watch, from the IPv6 header on: an outer header
 * from -> to (next header ESP), ESP with spi and sequence number seq and a
 * valid ICV, and, decrypted, the whole inner packet (next header 41):
 * inner header from -> to, a UDP header to port, text.
 */
void expect_tunnel6_frame(struct ktest *t, Crypto &c, const Esp6Frames &w, const struct in6_addr &from,
			  const struct in6_addr &to, __be32 spi, u8 seq, u16 port, const char *text)
{
	u8 pkt[512];
	const unsigned int plen = w.len;
	const size_t tlen = strlen(text);

	KTEST_ASSERT(t, plen > 40 + 24 + ICV_LEN && plen <= sizeof(pkt));
	memcpy(pkt, w.data, plen);
	KTEST_EXPECT_EQ(t, memcmp(pkt + 8, &from, 16), 0);
	KTEST_EXPECT_EQ(t, memcmp(pkt + 24, &to, 16), 0);
	KTEST_EXPECT_EQ(t, memcmp(pkt + 40, &spi, 4), 0);
	KTEST_EXPECT_EQ(t, pkt[47], seq);
	u8 icv[ICV_LEN];
	c.icv(pkt + 40, plen - 40 - ICV_LEN, icv);
	KTEST_EXPECT_EQ(t, memcmp(icv, pkt + plen - ICV_LEN, ICV_LEN), 0);
	const unsigned int clen = plen - 40 - 24 - ICV_LEN;
	u8 *inner = pkt + 64;
	c.decrypt(pkt + 48, inner, clen);
	KTEST_EXPECT_EQ(t, inner[clen - 1], IPPROTO_IPV6);
	KTEST_ASSERT(t, clen >= 48 + tlen);
	KTEST_EXPECT_EQ(t, inner[0] >> 4, 6);
	KTEST_EXPECT_EQ(t, inner[6], IPPROTO_UDP);
	KTEST_EXPECT_EQ(t, memcmp(inner + 8, &from, 16), 0);
	KTEST_EXPECT_EQ(t, memcmp(inner + 24, &to, 16), 0);
	KTEST_EXPECT_EQ(t, (inner[42] << 8 | inner[43]), port);
	KTEST_EXPECT_EQ(t, memcmp(inner + 48, text, tlen), 0);
}

/*
 * ESP in tunnel mode over IPv6, between two namespaces on a link pair,
 * set up as a key manager would (an association each way and the
 * policies over netlink). A datagram arrives intact, and so does the
 * answer the other way; on the wire each is an outer IPv6 header (next
 * header ESP) whose decrypted payload is the whole inner packet (next
 * header 41): inner header, UDP header, text. Both ends of each
 * association count its packet, and neither counts the other way's. A
 * frame whose ICV was changed in transit is dropped and counted as an
 * integrity failure, and the same frame unchanged is then taken: its
 * sequence number was not used up.
 */
void esp6_tunnel(struct ktest *t)
{
	LinkPair<Esp6Frames> lp("et6a", "et6b", 0x51, 0, 0, 24, no_probes, nullptr);
	Crypto c;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	KTEST_ASSERT(t, !add_address6(lp.net(0), lp.dev[0]->ifindex, TUN_A));
	KTEST_ASSERT(t, !add_address6(lp.net(1), lp.dev[1]->ifindex, TUN_B));
	/* A -> B to TUN_PORT, the answer B -> A to TUN_PORT + 1: each side sends one way and receives the other. */
	for (int i = 0; i < 2; i++) {
		KTEST_ASSERT(t, add_esp6_sa(lp.net(i), TUN_A, TUN_B, SPI_TUN6) == 0);
		KTEST_ASSERT(t, add_esp6_sa(lp.net(i), TUN_B, TUN_A, SPI_TUN6_BACK) == 0);
		KTEST_ASSERT(t, add_esp6_policy(lp.net(i), i ? XFRM_POLICY_IN : XFRM_POLICY_OUT, TUN_A, TUN_B,
						TUN_PORT) == 0);
		KTEST_ASSERT(t, add_esp6_policy(lp.net(i), i ? XFRM_POLICY_OUT : XFRM_POLICY_IN, TUN_B, TUN_A,
						TUN_PORT + 1) == 0);
	}
	xfrm_address_t d = {}, back = {};
	memcpy(d.a6, &TUN_B, 16);
	memcpy(back.a6, &TUN_A, 16);
	struct xfrm_state *xa = xfrm_state_lookup(lp.net(0), 0, &d, SPI_TUN6, 50, AF_INET6);
	struct xfrm_state *xb = xfrm_state_lookup(lp.net(1), 0, &d, SPI_TUN6, 50, AF_INET6);
	struct xfrm_state *ya = xfrm_state_lookup(lp.net(0), 0, &back, SPI_TUN6_BACK, 50, AF_INET6);
	struct xfrm_state *yb = xfrm_state_lookup(lp.net(1), 0, &back, SPI_TUN6_BACK, 50, AF_INET6);
	struct socket *sa = udp6_bound(lp.net(0), TUN_A, TUN_PORT + 1), *sb = udp6_bound(lp.net(1), TUN_B, TUN_PORT);
	char buf[64];

	if (!xa || !xb || !ya || !yb || !sa || !sb) {
		KTEST_EXPECT(t, xa && xb && ya && yb && sa && sb);
		goto out;
	}
	KTEST_EXPECT_EQ(t, xb->props.mode, XFRM_MODE_TUNNEL);
	KTEST_EXPECT_EQ(t, ya->props.mode, XFRM_MODE_TUNNEL);
	{
		static const char text[] = "inside an IPv6 tunnel";
		const int tlen = (int)strlen(text);
		KTEST_EXPECT_EQ(t, udp6_send_to(sa, TUN_B, TUN_PORT, text), tlen);
		KTEST_EXPECT_EQ(t, udp_recv(sb, buf, sizeof(buf)), tlen);
		KTEST_EXPECT_EQ(t, memcmp(buf, text, (size_t)tlen), 0);
		KTEST_EXPECT_EQ(t, xa->curlft.packets, 1ULL);
		KTEST_EXPECT_EQ(t, xb->curlft.packets, 1ULL);
		KTEST_EXPECT(t, atomic_read(&lp.watch(0).n) == 1);
		expect_tunnel6_frame(t, c, lp.watch(0), TUN_A, TUN_B, SPI_TUN6, 1, TUN_PORT, text);
	}
	{
		/* The answer, through the association of the other way. */
		static const char answer[] = "and back through it";
		const int alen = (int)strlen(answer);
		KTEST_EXPECT_EQ(t, udp6_send_to(sb, TUN_A, TUN_PORT + 1, answer), alen);
		KTEST_EXPECT_EQ(t, udp_recv(sa, buf, sizeof(buf)), alen);
		KTEST_EXPECT_EQ(t, memcmp(buf, answer, (size_t)alen), 0);
		KTEST_EXPECT_EQ(t, yb->curlft.packets, 1ULL);
		KTEST_EXPECT_EQ(t, ya->curlft.packets, 1ULL);
		KTEST_EXPECT_EQ(t, xa->curlft.packets, 1ULL);
		KTEST_EXPECT_EQ(t, xb->curlft.packets, 1ULL);
		KTEST_EXPECT(t, atomic_read(&lp.watch(1).n) == 1);
		expect_tunnel6_frame(t, c, lp.watch(1), TUN_B, TUN_A, SPI_TUN6_BACK, 1, TUN_PORT + 1, answer);
	}
	{
		/* The next frame is held back, then delivered with its ICV changed, then as it was. */
		Esp6Frames &w = lp.watch(0);
		w.hold = true;
		KTEST_EXPECT_EQ(t, udp6_send_to(sa, TUN_B, TUN_PORT, "second"), 6);
		if (atomic_read(&w.n) != 2 || w.hold) {
			KTEST_EXPECT(t, atomic_read(&w.n) == 2 && !w.hold);
			goto out;
		}
		u8 held[512];
		const unsigned int hlen = w.len;
		memcpy(held, w.data, hlen);
		KTEST_EXPECT_EQ(t, held[47], 2);
		const u32 bad0 = xb->stats.integrity_failed;
		const u64 packets0 = xb->curlft.packets;
		held[hlen - 1] ^= 0x01;
		inject6(lp.dev[1], held, hlen);
		for (int i = 0; i < 3000 && xb->stats.integrity_failed == bad0; i++)
			msleep(1);
		KTEST_EXPECT_EQ(t, xb->stats.integrity_failed - bad0, 1U);
		KTEST_EXPECT_EQ(t, xb->curlft.packets - packets0, 0ULL);
		KTEST_EXPECT_EQ(t, udp_try_recv(sb, buf, sizeof(buf)), -EAGAIN);
		held[hlen - 1] ^= 0x01;
		inject6(lp.dev[1], held, hlen);
		KTEST_EXPECT_EQ(t, udp_recv(sb, buf, sizeof(buf)), 6);
		KTEST_EXPECT_EQ(t, memcmp(buf, "second", 6), 0);
		KTEST_EXPECT_EQ(t, xb->curlft.packets - packets0, 1ULL);
		KTEST_EXPECT_EQ(t, xb->stats.integrity_failed - bad0, 1U);
	}
out:
	struct xfrm_state *const states[] = { xa, xb, ya, yb };
	for (struct xfrm_state *x : states)
		if (x)
			xfrm_state_put(x);
	if (sa)
		sock_release(sa);
	if (sb)
		sock_release(sb);
}

/* The IPv6 frames a device sent: ESP ones, fragments (and of those the ones of an ESP packet), bare UDP, the largest. */
struct Esp6Wire {
	atomic_t esp;
	atomic_t frags;
	atomic_t esp_frags;
	atomic_t bare_udp;
	atomic_t largest;

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 41];

		if (skb->len < sizeof(h) || skb_copy_bits(skb, 0, h, sizeof(h)) || h[12] != 0x86 || h[13] != 0xdd)
			return true;
		const u8 next = h[ETH_HLEN + 6];
		if (next == 50)
			atomic_inc(&esp);
		if (next == IPPROTO_FRAGMENT) {
			atomic_inc(&frags);
			if (h[ETH_HLEN + 40] == 50)
				atomic_inc(&esp_frags);
		}
		if (next == IPPROTO_UDP || (next == IPPROTO_FRAGMENT && h[ETH_HLEN + 40] == IPPROTO_UDP))
			atomic_inc(&bare_udp);
		const int len = (int)(skb->len - ETH_HLEN);
		for (int old = atomic_read(&largest); old < len; old = atomic_read(&largest))
			if (atomic_cmpxchg(&largest, old, len) == old)
				break;
		return true;
	}
	void reset()
	{
		atomic_set(&esp, 0);
		atomic_set(&frags, 0);
		atomic_set(&esp_frags, 0);
		atomic_set(&bare_udp, 0);
		atomic_set(&largest, 0);
	}
};

/*
 * Datagrams longer than the link's 1500 bytes through ESP over IPv6, both
 * ways, in transport and in tunnel mode: each arrives whole and intact,
 * nothing crosses the link as bare UDP, and no frame is beyond the MTU.
 * In transport mode the transformed packet is cut up, every fragment of
 * it an ESP packet's (one packet for the association); in tunnel mode the
 * inner packet is cut up before the tunnel, each fragment in an ESP packet
 * of its own, none cut again outside (one packet per fragment).
 */
void esp6_long_datagrams(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 mode;
	} cases[] = {
		{ "transport", XFRM_MODE_TRANSPORT },
		{ "tunnel", XFRM_MODE_TUNNEL },
	};
	constexpr int LEN = 3000;
	Crypto c;
	char *out = static_cast<char *>(kmalloc(LEN, GFP_KERNEL)), *in = static_cast<char *>(kmalloc(LEN + 1, GFP_KERNEL));

	if (!c.ok || !out || !in) {
		KTEST_EXPECT(t, c.ok && out && in);
		kfree(out);
		kfree(in);
		return;
	}
	for (int i = 0; i < LEN; i++)
		out[i] = (char)('a' + i % 23);
	for (const auto &tc : cases) {
		LinkPair<Esp6Wire> lp("el6a", "el6b", 0x53, 0, 0, 24, no_probes, nullptr);
		struct socket *socks[2] = {};
		struct xfrm_state *xs[2][2] = {}; /* [way][side] */
		const struct in6_addr addr[2] = { TUN_A, TUN_B };
		const __be32 spi[2] = { SPI_TUN6, SPI_TUN6_BACK };
		bool ready = lp.ok() && !add_address6(lp.net(0), lp.dev[0]->ifindex, TUN_A) &&
			     !add_address6(lp.net(1), lp.dev[1]->ifindex, TUN_B);

		/* Way 0 is A -> B to TUN_PORT, way 1 the answer B -> A to TUN_PORT + 1. */
		for (int side = 0; ready && side < 2; side++)
			for (int way = 0; ready && way < 2; way++) {
				const struct in6_addr &from = addr[way], &to = addr[!way];
				const u8 dir = side == way ? XFRM_POLICY_OUT : XFRM_POLICY_IN;
				xfrm_address_t d = {};

				memcpy(d.a6, &to, 16);
				ready = !add_esp6_sa(lp.net(side), from, to, spi[way], tc.mode) &&
					!add_esp6_policy(lp.net(side), dir, from, to, (u16)(TUN_PORT + way), tc.mode) &&
					(xs[way][side] = xfrm_state_lookup(lp.net(side), 0, &d, spi[way], 50, AF_INET6));
			}
		for (int side = 0; ready && side < 2; side++)
			ready = (socks[side] = udp6_bound(lp.net(side), addr[side], (u16)(TUN_PORT + !side)));
		KTEST_CASE_EQ(t, tc.name, ready, true);
		for (int way = 0; ready && way < 2; way++) {
			Esp6Wire &w = lp.watch(way);
			char name[32];

			snprintf(name, sizeof(name), "%s, %s", tc.name, way ? "B to A" : "A to B");
			w.reset();
			const u64 other0 = xs[!way][0]->curlft.packets, other1 = xs[!way][1]->curlft.packets;
			KTEST_CASE_EQ(t, name, udp6_send_to_len(socks[way], addr[!way], (u16)(TUN_PORT + way), out, LEN), LEN);
			KTEST_CASE_EQ(t, name, udp_recv(socks[!way], in, LEN + 1), LEN);
			KTEST_CASE_EQ(t, name, memcmp(in, out, LEN), 0);
			KTEST_CASE_EQ(t, name, atomic_read(&w.bare_udp), 0);
			KTEST_CASE_EQ(t, name, atomic_read(&w.largest) <= 1500, true);
			const int esp = atomic_read(&w.esp), frags = atomic_read(&w.frags);
			if (tc.mode == XFRM_MODE_TRANSPORT) {
				KTEST_CASE_EQ(t, name, esp, 0);
				KTEST_CASE_EQ(t, name, frags >= 3, true);
				KTEST_CASE_EQ(t, name, atomic_read(&w.esp_frags), frags);
				KTEST_CASE_EQ(t, name, xs[way][0]->curlft.packets, 1ULL);
				KTEST_CASE_EQ(t, name, xs[way][1]->curlft.packets, 1ULL);
			} else {
				KTEST_CASE_EQ(t, name, frags, 0);
				KTEST_CASE_EQ(t, name, esp >= 3, true);
				KTEST_CASE_EQ(t, name, xs[way][0]->curlft.packets, (u64)esp);
				KTEST_CASE_EQ(t, name, xs[way][1]->curlft.packets, (u64)esp);
			}
			/* The other way's associations carried nothing of it. */
			KTEST_CASE_EQ(t, name, xs[!way][0]->curlft.packets - other0, 0);
			KTEST_CASE_EQ(t, name, xs[!way][1]->curlft.packets - other1, 0);
		}
		for (auto &way : xs)
			for (struct xfrm_state *x : way)
				if (x)
					xfrm_state_put(x);
		for (struct socket *sock : socks)
			if (sock)
				sock_release(sock);
	}
	kfree(out);
	kfree(in);
}

/*
 * A route whose features ask for a fragment header on every packet: a
 * short datagram into an IPv6 tunnel is "fragmented" (one fragment) before
 * it is encapsulated, the tunnel's packet over the same route after, and it
 * still arrives; without the feature neither is.
 */
void esp6_tunnel_allfrag(struct ktest *t)
{
	LinkPair<Esp6Wire> lp("ef6a", "ef6b", 0x54, 0, 0, 24, no_probes, nullptr);
	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, !add_address6(lp.net(0), lp.dev[0]->ifindex, TUN_A) &&
				!add_address6(lp.net(1), lp.dev[1]->ifindex, TUN_B));
	KTEST_ASSERT(t, !add_esp6_sa(lp.net(0), TUN_A, TUN_B, SPI_TUN6) && !add_esp6_sa(lp.net(1), TUN_A, TUN_B, SPI_TUN6));
	/*
	 * The receiver's policy names no port: the flow of a packet that keeps
	 * its (atomic) fragment header carries no ports.
	 */
	KTEST_ASSERT(t, !add_esp6_policy(lp.net(0), XFRM_POLICY_OUT, TUN_A, TUN_B, TUN_PORT) &&
				!add_esp6_policy(lp.net(1), XFRM_POLICY_IN, TUN_A, TUN_B, 0));
	struct socket *sa = udp6_bound(lp.net(0), TUN_A, (u16)(TUN_PORT + 1));
	struct socket *sb = udp6_bound(lp.net(1), TUN_B, TUN_PORT);
	KTEST_ASSERT(t, sa && sb);
	char buf[32];
	for (int allfrag = 0; allfrag < 2; allfrag++) {
		const char *name = allfrag ? "all-fragment route" : "plain route";
		if (allfrag) {
			struct {
				struct nlattr a;
				u32 v;
			} mx = { { 8, RTAX_FEATURES }, RTAX_FEATURE_ALLFRAG };
			struct fib6_config cfg = {};

			cfg.fc_table = RT_TABLE_MAIN;
			cfg.fc_metric = 1;
			cfg.fc_dst_len = 128;
			cfg.fc_flags = RT6F_UP;
			cfg.fc_ifindex = lp.dev[0]->ifindex;
			cfg.fc_type = RTN_UNICAST;
			cfg.fc_dst = TUN_B;
			cfg.fc_mx = &mx.a;
			cfg.fc_mx_len = sizeof(mx);
			cfg.fc_net = lp.net(0);
			RtnlGuard g;
			KTEST_ASSERT(t, ip6_route_add(&cfg) == 0);
		}
		const long frags0 = (long)IP6_READ_STATS(lp.net(0), IPSTATS_MIB_FRAGCREATES);
		lp.watch(0).reset();
		KTEST_CASE_EQ(t, name, udp6_send_to(sa, TUN_B, TUN_PORT, "short"), 5);
		KTEST_CASE_EQ(t, name, udp_recv(sb, buf, sizeof(buf)), 5);
		KTEST_CASE_EQ(t, name, memcmp(buf, "short", 5), 0);
		/*
		 * The tunnel's outer packet takes the same route: it too leaves as
		 * one (atomic) fragment, of an ESP packet; without the feature, as
		 * one plain ESP packet.
		 */
		KTEST_CASE_EQ(t, name, (long)IP6_READ_STATS(lp.net(0), IPSTATS_MIB_FRAGCREATES) - frags0,
			      2L * allfrag);
		KTEST_CASE_EQ(t, name, atomic_read(&lp.watch(0).esp), 1 - allfrag);
		KTEST_CASE_EQ(t, name, atomic_read(&lp.watch(0).frags), allfrag);
		KTEST_CASE_EQ(t, name, atomic_read(&lp.watch(0).esp_frags), allfrag);
	}
	sock_release(sa);
	sock_release(sb);
}

/*
 * An IPv6 bundle entry holds its own reference on the device's IPv6 data:
 * a device's removal moves it to the loopback device's and the entry's
 * end drops it, so neither may be a reference it only borrowed.
 */
void bundle6_device_reference(struct ktest *t)
{
	LinkPair<Esp6Wire> lp("ed6a", "ed6b", 0x55, 0, 0, 24, no_probes, nullptr);
	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KTEST_ASSERT(t, !add_address6(net, lp.dev[0]->ifindex, TUN_A) &&
				!add_address6(lp.net(1), lp.dev[1]->ifindex, TUN_B));
	KTEST_ASSERT(t, !add_esp6_sa(net, TUN_A, TUN_B, SPI_TUN6) &&
				!add_esp6_policy(net, XFRM_POLICY_OUT, TUN_A, TUN_B, TUN_PORT));
	struct inet6_dev *idev = in6_dev_get(lp.dev[0]);
	KTEST_ASSERT(t, idev);
	struct flowi6 fl6 = {};

	fl6.daddr = TUN_B;
	fl6.saddr = TUN_A;
	fl6.flowi6_proto = IPPROTO_UDP;
	fl6.fl6_dport = be16(TUN_PORT);
	fl6.fl6_sport = be16(TUN_PORT + 1);
	struct dst_entry *route = ip6_route_output(net, nullptr, &fl6);
	KTEST_ASSERT(t, route && !route->error);
	const int r1 = atomic_read(&idev->refcnt);
	struct dst_entry *d = xfrm_lookup(net, route, flowi6_to_flowi(&fl6), nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT(t, dst_xfrm(d) != nullptr);
	KTEST_EXPECT(t, reinterpret_cast<struct rt6_info *>(d)->rt6i_idev == idev);
	KTEST_EXPECT_EQ(t, atomic_read(&idev->refcnt) - r1, 1);
	dst_release(d);
	in6_dev_put(idev);
}

/* An IPv6 route to dst/len on dev, on-link or through gw. */
int add_route6_on(struct net_device *dev, const struct in6_addr &dst, int len, const struct in6_addr *gw = nullptr)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_metric = 1024;
	cfg.fc_dst_len = len;
	cfg.fc_flags = RT6F_UP | (gw ? RT6F_GATEWAY : 0);
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_dst = dst;
	if (gw)
		cfg.fc_gateway = *gw;
	cfg.fc_net = dev_net(dev);
	RtnlGuard g;
	return ip6_route_add(&cfg);
}

constexpr struct in6_addr INNER6 = A6(0xfd00, 0xc, 0, 0, 0, 0, 0, 2), INNER6_NET = A6(0xfd00, 0xc, 0, 0, 0, 0, 0, 0);

/* The outbound policy of UDP TUN_A -> INNER6: ESP in a tunnel TUN_A -> TUN_B; NULL without memory or on refusal. */
struct xfrm_policy *insert_tunnel6_policy(struct net *net)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!pol)
		return nullptr;
	pol->family = AF_INET6;
	pol->selector.family = AF_INET6;
	pol->selector.daddr.in6 = INNER6;
	pol->selector.saddr.in6 = TUN_A;
	pol->selector.prefixlen_d = pol->selector.prefixlen_s = 128;
	pol->selector.proto = IPPROTO_UDP;
	pol->action = XFRM_POLICY_ALLOW;
	struct xfrm_tmpl *tm = &pol->xfrm_vec[0];
	tm->id.proto = 50;
	tm->id.daddr.in6 = TUN_B;
	tm->saddr.in6 = TUN_A;
	tm->encap_family = AF_INET6;
	tm->mode = XFRM_MODE_TUNNEL;
	tm->aalgos = tm->ealgos = tm->calgos = ~0U;
	pol->xfrm_nr = 1;
	if (xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0)) {
		pol->walk.dead = 1;
		xfrm_pol_put(pol);
		return nullptr;
	}
	return pol;
}

struct flowi6 inner6_flow()
{
	struct flowi6 fl6 = {};

	fl6.daddr = INNER6;
	fl6.saddr = TUN_A;
	fl6.flowi6_proto = IPPROTO_UDP;
	fl6.fl6_dport = be16(TUN_PORT);
	fl6.fl6_sport = be16(TUN_PORT + 1);
	return fl6;
}

/*
 * An IPv6 tunnel bundle for a flow whose own route and the tunnel's outer
 * route sit in different nodes of the routing tree (the flow's added later,
 * so their serials differ): the bundle checks each route against its own
 * serial, so it stays valid and is found again in the cache; a change of
 * the outer route (a host route to the tunnel's end) makes it stale.
 */
void tunnel6_bundle_checks_each_route(struct ktest *t)
{
	LinkPair<Esp6Wire> lp("ec6a", "ec6b", 0x56, 0, 0, 24, no_probes, nullptr);
	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KTEST_ASSERT(t, !add_address6(net, lp.dev[0]->ifindex, TUN_A) && !add_esp6_sa(net, TUN_A, TUN_B, SPI_TUN6));
	struct xfrm_policy *pol = insert_tunnel6_policy(net);
	KTEST_ASSERT(t, pol);
	/* After the policy, whose insertion gave every node of the tree one serial. */
	KTEST_ASSERT(t, !add_route6_on(lp.dev[0], INNER6_NET, 64));

	struct flowi6 fl6 = inner6_flow();
	struct dst_entry *route = ip6_route_output(net, nullptr, &fl6);
	KTEST_ASSERT(t, route && !route->error);
	struct dst_entry *d = xfrm_lookup(net, route, flowi6_to_flowi(&fl6), nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_ASSERT(t, dst_xfrm(d) != nullptr);
	KTEST_EXPECT(t, xfrm_dst_of(d)->route != xfrm_dst_of(d)->path); /* the outer route is not the flow's */
	KTEST_EXPECT(t, xfrm_bundle_ok(xfrm_dst_of(d)));
	KTEST_EXPECT(t, d->ops->check(d, 0) == d);
	route = ip6_route_output(net, nullptr, &fl6);
	KTEST_ASSERT(t, route && !route->error);
	struct dst_entry *again = xfrm_lookup(net, route, flowi6_to_flowi(&fl6), nullptr, 0);
	KTEST_EXPECT(t, again == d); /* the cached bundle, not a new one */
	if (!IS_ERR(again))
		dst_release(again);

	KTEST_EXPECT_EQ(t, add_route6_on(lp.dev[0], TUN_B, 128), 0);
	KTEST_EXPECT(t, !xfrm_bundle_ok(xfrm_dst_of(d)));
	dst_release(d);
	xfrm_pol_put(pol);
}

/*
 * A path MTU reported for a tunnelled flow (a sender hearing of it through
 * its bundle) concerns the flow's own path: the cached route it leaves is
 * a copy of the flow's route (through its gateway), not of the tunnel's
 * outer route, which would send the flow's destination the outer way.
 */
void tunnel6_path_mtu_kept_on_the_flows_route(struct ktest *t)
{
	const struct in6_addr gw = A6(0xfd00, 0xb, 0, 0, 0, 0, 0, 0x99);
	LinkPair<Esp6Wire> lp("em6a", "em6b", 0x57, 0, 0, 24, no_probes, nullptr);
	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KTEST_ASSERT(t, !add_address6(net, lp.dev[0]->ifindex, TUN_A) && !add_esp6_sa(net, TUN_A, TUN_B, SPI_TUN6));
	struct xfrm_policy *pol = insert_tunnel6_policy(net);
	KTEST_ASSERT(t, pol);
	KTEST_ASSERT(t, !add_route6_on(lp.dev[0], INNER6_NET, 64, &gw));

	struct flowi6 fl6 = inner6_flow();
	struct dst_entry *route = ip6_route_output(net, nullptr, &fl6);
	KTEST_ASSERT(t, route && !route->error);
	struct dst_entry *d = xfrm_lookup(net, route, flowi6_to_flowi(&fl6), nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_ASSERT(t, dst_xfrm(d) != nullptr);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *ip6 = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	memset(ip6, 0, sizeof(*ip6));
	ip6->version = 6;
	ip6->nexthdr = IPPROTO_UDP;
	ip6->hop_limit = 64;
	ip6->saddr = TUN_A;
	ip6->daddr = INNER6;
	d->ops->update_pmtu(d, nullptr, skb, 1300);
	kfree_skb(skb);
	dst_release(d);

	route = ip6_route_output(net, nullptr, &fl6);
	KTEST_ASSERT(t, route && !route->error);
	const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(route);
	KTEST_EXPECT_EQ(t, dst_mtu(route), 1300U);
	KTEST_EXPECT(t, (rt->rt6i_flags & RT6F_GATEWAY) && ipv6_addr_equal(&rt->rt6i_gateway, &gw));
	dst_release(route);
	xfrm_pol_put(pol);
}

/* ---- AH ---- */

/* A valid transport-mode AH association saddr -> daddr with HMAC-SHA256/128, added to net. */
bool add_ah_state(struct net *net, __be32 saddr, __be32 daddr, __be32 spi)
{
	struct xfrm_state *x = xfrm_state_alloc(net);

	if (!x)
		return false;
	x->id.daddr.a4 = daddr;
	x->id.spi = spi;
	x->id.proto = 51;
	x->props.saddr.a4 = saddr;
	x->props.family = AF_INET;
	x->props.replay_window = 32;
	x->sel.family = AF_INET;
	x->aalg = make_algo<struct xfrm_algo_auth>("hmac(sha256)", AUTH_KEY, sizeof(AUTH_KEY));
	if (x->aalg)
		x->aalg->alg_trunc_len = ICV_LEN * 8;
	int err = x->aalg ? xfrm_init_state(x) : -ENOMEM;
	if (!err)
		err = xfrm_state_add(x);
	if (err) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}
	return !err;
}

struct xfrm_policy *make_ah_policy(struct net *net)
{
	struct xfrm_policy *pol = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, true);

	if (pol)
		pol->xfrm_vec[0].id.proto = 51;
	return pol;
}

/*
 * AH in transport mode: the datagram travels in clear behind an AH header
 * whose ICV the test recomputes with the key; every tampered field the ICV
 * covers (payload, addresses, protocol, the ICV itself) makes the receiver
 * drop the packet and count an integrity failure, while the mutable fields
 * (TTL, type of service) may change in transit.
 */
namespace audit_watch {

char last[256];
int records;

/* The IPsec audit records (type 1415), without the stamp "audit(sec.msec:serial): ". */
void capture(int type, const char *text, size_t len)
{
	if (type != 1415)
		return;
	const char *end = strnstr(text, "): ", len);
	if (!strncmp(text, "audit(", 6) && end) {
		len -= (size_t)(end + 3 - text);
		text = end + 3;
	}
	records++;
	if (len >= sizeof(last))
		len = sizeof(last) - 1;
	memcpy(last, text, len);
	last[len] = '\0';
}

} // namespace audit_watch

void ah_transport(struct ktest *t)
{
	Pair lp;
	Crypto c;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	KTEST_ASSERT(t, add_ah_state(lp.net(0), IP1, IP2, SPI_AB) && add_ah_state(lp.net(1), IP1, IP2, SPI_AB));
	struct xfrm_policy *out = make_ah_policy(lp.net(0)), *in = make_ah_policy(lp.net(1));
	KTEST_ASSERT(t, out && in);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0) && !xfrm_policy_insert(XFRM_POLICY_IN, in, 0));
	xfrm_pol_put(out);
	xfrm_pol_put(in);
	struct socket *s1 = udp_socket(lp.net(0), IP1, 5001), *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s1 && s2);
	const char *text = "signed, not sealed";
	char buf[64] = {};

	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, text), (int)strlen(text));
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), (int)strlen(text));
	KTEST_EXPECT_EQ(t, memcmp(buf, text, strlen(text)), 0);

	const struct frame *f = nullptr;
	const Frames *fr = &lp.watch(0);
	for (int i = atomic_read(&fr->nframes) - 1; i >= 0 && !f; i--)
		if (fr->frames[i].data[9] == 51)
			f = &fr->frames[i];
	KTEST_ASSERT(t, f);
	/* IP header, AH (12 bytes and the 16-byte ICV), then the UDP datagram in clear. */
	const unsigned int ah = 20, ahlen = 12 + ICV_LEN;
	KTEST_EXPECT_EQ(t, f->data[ah], IPPROTO_UDP);
	KTEST_EXPECT_EQ(t, f->data[ah + 1], (u8)(ahlen / 4 - 2));
	KTEST_EXPECT_EQ(t, memcmp(f->data + ah + 4, &SPI_AB, 4), 0);
	KTEST_EXPECT_EQ(t, f->data[ah + 11], 1);
	KTEST_EXPECT_EQ(t, f->len, ah + ahlen + 8 + (unsigned int)strlen(text));
	KTEST_EXPECT_EQ(t, memcmp(f->data + ah + ahlen + 8, text, strlen(text)), 0);
	struct frame z = *f;
	z.data[1] = 0;                    /* type of service */
	z.data[6] = z.data[7] = 0;        /* fragment field */
	z.data[8] = 0;                    /* TTL */
	z.data[10] = z.data[11] = 0;      /* checksum */
	memset(z.data + ah + 12, 0, ICV_LEN);
	u8 icv[ICV_LEN];
	c.icv(z.data, z.len, icv);
	KTEST_EXPECT_EQ(t, memcmp(icv, f->data + ah + 12, ICV_LEN), 0);

	struct xfrm_state *xb = state_of(lp.net(1), 51);
	KTEST_ASSERT(t, xb);
	static const struct {
		const char *name;
		unsigned int offset;
		u8 flip;
		bool delivered;
	} cases[] = {
		{ "payload byte", ah + ahlen + 8 + 3, 0x20, false },
		{ "source address", 15, 0x04, false },
		{ "UDP destination port", ah + ahlen + 3, 0x01, false },
		{ "ICV byte", ah + 12 + 5, 0x80, false },
		{ "TTL (mutable)", 8, 0x07, true },
		{ "type of service (mutable)", 1, 0x10, true },
	};
	u32 seq = 2;
	for (const auto &k : cases) {
		struct frame g = *f;
		__be32 nseq = __builtin_bswap32(seq++);
		memcpy(g.data + ah + 8, &nseq, 4);
		/* A fresh sequence number needs a fresh ICV: the frame is signed again before it is broken. */
		struct frame zz = g;
		zz.data[1] = zz.data[6] = zz.data[7] = zz.data[8] = zz.data[10] = zz.data[11] = 0;
		memset(zz.data + ah + 12, 0, ICV_LEN);
		c.icv(zz.data, zz.len, g.data + ah + 12);
		g.data[k.offset] ^= k.flip;
		/* The header checksum is made right again: only the ICV may catch the change. */
		g.data[10] = g.data[11] = 0;
		ip_send_check(reinterpret_cast<struct iphdr *>(g.data));
		u32 i0 = xb->stats.integrity_failed;
		u64 p0 = xb->curlft.packets;
		struct sk_buff *skb = frame_skb(g, lp.dev[1]);
		KTEST_ASSERT(t, skb);
		/* A failed check is audited with the AH header's SPI and sequence number. */
		const int saved_audit = audit_enabled;
		audit_watch::records = 0;
		audit_watch::last[0] = '\0';
		audit_enabled = 1;
		audit_record_watch = audit_watch::capture;
		rcv(skb);
		audit_record_watch = nullptr;
		audit_enabled = saved_audit;
		int got = udp_try_recv(s2, buf, sizeof(buf));
		KTEST_CASE_EQ(t, k.name, got, k.delivered ? (int)strlen(text) : -EAGAIN);
		KTEST_CASE_EQ(t, k.name, xb->stats.integrity_failed - i0, k.delivered ? 0U : 1U);
		KTEST_CASE_EQ(t, k.name, xb->curlft.packets - p0, k.delivered ? 1ULL : 0ULL);
		/* The addresses are the packet's as received (one case changed its source). */
		char want[96];
		snprintf(want, sizeof(want), " dst=10.9.0.2 spi=1(0x1) seqno=%u", seq - 1);
		const size_t rl = strlen(audit_watch::last), wl = strlen(want);
		KTEST_CASE_EQ(t, k.name, audit_watch::records, k.delivered ? 0 : 1);
		if (!k.delivered) {
			const bool ok = !strncmp(audit_watch::last, "op=SA-icv-failure src=10.9.0.", 29) && rl > wl &&
					!strcmp(audit_watch::last + rl - wl, want);
			KTEST_CASE_EQ(t, k.name, ok, true);
			if (!ok)
				pr_info("xfrm: %s: audit record '%s'\n", k.name, audit_watch::last);
		}
	}
	xfrm_state_put(xb);
	sock_release(s1);
	sock_release(s2);
}


/* ---- IPComp ---- */

struct sk_buff *ipcomp_packet(struct net_device *dev, u16 cpi, const u8 *payload, unsigned int plen)
{
	struct sk_buff *skb = alloc_skb(20 + 4 + plen + 128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	u8 *d = static_cast<u8 *>(skb_put(skb, 24 + plen));
	memset(d, 0, 24);
	auto *iph = reinterpret_cast<struct iphdr *>(d);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = be16((u16)(24 + plen));
	iph->ttl = 64;
	iph->protocol = 108;
	iph->saddr = IP1;
	iph->daddr = IP2;
	ip_send_check(iph);
	d[20] = IPPROTO_UDP;
	d[22] = (u8)(cpi >> 8);
	d[23] = (u8)cpi;
	memcpy(d + 24, payload, plen);
	skb->transport_header = (u16)(skb->network_header + 20);
	skb->dev = dev;
	skb->protocol = be16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

/*
 * IPComp from the wire: a compressed datagram is delivered whole; data
 * that does not decompress, that decompresses past the largest IP packet,
 * or that names an unknown index is dropped without a delivery or a count.
 */
void ipcomp_malformed(struct ktest *t)
{
	Pair lp;
	const __be32 cpi = __builtin_bswap32(0x303);

	KTEST_ASSERT(t, lp.ok());
	struct xfrm_state *x = xfrm_state_alloc(lp.net(1));
	KTEST_ASSERT(t, x);
	x->id.daddr.a4 = IP2;
	x->id.spi = cpi;
	x->id.proto = 108;
	x->props.saddr.a4 = IP1;
	x->props.family = AF_INET;
	x->sel.family = AF_INET;
	x->calg = make_algo<struct xfrm_algo>("lzo", nullptr, 0);
	KTEST_ASSERT(t, x->calg);
	KTEST_ASSERT(t, xfrm_init_state(x) == 0 && xfrm_state_add(x) == 0);
	struct xfrm_policy *in = make_policy(lp.net(1), IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, in);
	in->xfrm_vec[0].id.proto = 108;
	in->xfrm_vec[0].optional = 1;
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, in, 0));
	xfrm_pol_put(in);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s2);
	struct crypto_comp *lzo = crypto_alloc_comp("lzo", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(lzo));

	/* A UDP datagram 5001 -> 5002 of 600 repeated bytes, and 70000 zero bytes: both compress well. */
	/* The compressor wants room for its worst case. */
	constexpr unsigned int BIG = 70000, OUT = BIG + BIG / 16 + 128;
	u8 *plain = static_cast<u8 *>(vzalloc(BIG)), *good = static_cast<u8 *>(vzalloc(OUT));
	u8 *huge = static_cast<u8 *>(vzalloc(OUT));
	KTEST_ASSERT(t, plain && good && huge);
	plain[0] = 0x13, plain[1] = 0x89, plain[2] = 0x13, plain[3] = 0x8a, plain[4] = 608 >> 8, plain[5] = 608 & 0xff;
	memset(plain + 8, 'z', 600);
	unsigned int glen = OUT, hlen = OUT;
	KTEST_ASSERT(t, crypto_comp_compress(lzo, plain, 608, good, &glen) == 0 && glen < 100);
	memset(plain, 0, BIG);
	KTEST_ASSERT(t, crypto_comp_compress(lzo, plain, BIG, huge, &hlen) == 0 && hlen < 2048);
	u8 garbage[64];
	for (unsigned int i = 0; i < sizeof(garbage); i++)
		garbage[i] = (u8)(i * 37 + 11);

	static const struct {
		const char *name;
		int which; /* 0 good, 1 huge, 2 garbage */
		int cut;   /* bytes taken off the end */
		u16 cpi;
		bool delivered;
	} cases[] = {
		{ "compressed datagram", 0, 0, 0x303, true },
		{ "compressed data cut short", 0, 6, 0x303, false },
		{ "bytes that are no compressed stream", 2, 0, 0x303, false },
		{ "expands past the largest IP packet", 1, 0, 0x303, false },
		{ "unknown index", 0, 0, 0x304, false },
		{ "header only", 0, (int)glen, 0x303, false },
	};
	char buf[700];
	for (const auto &c : cases) {
		const u8 *src = c.which == 0 ? good : c.which == 1 ? huge : garbage;
		unsigned int len = (c.which == 0 ? glen : c.which == 1 ? hlen : (unsigned int)sizeof(garbage)) - (unsigned int)c.cut;
		u64 p0 = x->curlft.packets;
		struct sk_buff *skb = ipcomp_packet(lp.dev[1], c.cpi, src, len);
		KTEST_ASSERT(t, skb);
		rcv(skb);
		int got = udp_try_recv(s2, buf, sizeof(buf));
		KTEST_CASE_EQ(t, c.name, got, c.delivered ? 600 : -EAGAIN);
		if (c.delivered)
			KTEST_CASE_EQ(t, c.name, buf[0] == 'z' && buf[599] == 'z', true);
		KTEST_CASE_EQ(t, c.name, x->curlft.packets - p0, c.delivered ? 1ULL : 0ULL);
	}
	crypto_free_comp(lzo);
	vfree(plain);
	vfree(good);
	vfree(huge);
	sock_release(s2);
}


/* ---- the receive handler registries ---- */

namespace registry {

int order[8];
int norder;

template <int P>
int record(struct sk_buff *)
{
	if (norder < 8)
		order[norder++] = P;
	return -EINVAL; /* declined: the next handler is asked */
}
int no_cb(struct sk_buff *, int)
{
	return 0;
}

/* The answers of the outcome callbacks of priority 30, 20 and 10, and who was asked. */
int cb_answer[3];
int cb_order[8];
int ncb;

template <int P, int I>
int answer(struct sk_buff *, int)
{
	if (ncb < 8)
		cb_order[ncb++] = P;
	return cb_answer[I];
}
int no_err4(struct sk_buff *, u32)
{
	return 0;
}
int no_err6(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32)
{
	return 0;
}

/* An IPComp packet to nobody, handed to the family's protocol-108 entry. */
void deliver(struct net_device *dev, bool v6)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

	if (!skb)
		return;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	unsigned int hl = v6 ? 40 : 20;
	u8 *d = static_cast<u8 *>(skb_put(skb, hl + 8));
	memset(d, 0, hl + 8);
	if (v6) {
		d[0] = 0x60;
		d[5] = 8;
		d[6] = 108;
		d[7] = 64;
		d[23] = 1;
		d[39] = 1; /* ::1 to ::1 */
		IP6CB(skb)->nhoff = 6;
	} else {
		auto *iph = reinterpret_cast<struct iphdr *>(d);
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = be16((u16)(hl + 8));
		iph->ttl = 64;
		iph->protocol = 108;
		iph->saddr = iph->daddr = A(127, 0, 0, 1);
		ip_send_check(iph);
	}
	d[hl + 2] = 0x12; /* an index no association has */
	skb_set_transport_header(skb, (int)hl);
	skb_pull(skb, hl);
	skb->dev = dev;
	skb->protocol = be16(v6 ? 0x86DD : ETH_P_IP);
	local_bh_disable();
	rcu_read_lock();
	if (v6)
		rcu_dereference(inet6_protos[108])->handler(skb);
	else
		rcu_dereference(inet_protos[108])->handler(skb);
	rcu_read_unlock();
	local_bh_enable();
}

} // namespace registry

/*
 * The input path's small pieces: the per-family input records' registry,
 * the SPI and sequence number each IPsec header carries (and the headers
 * too short to carry them), and the copy of a shared security path.
 */
void input_records_and_headers(struct ktest *t)
{
	struct xfrm_input_afinfo spare = {}, far = {}, imposter = {};
	spare.family = 30;
	far.family = 43;
	imposter.family = AF_INET;
	static const struct {
		const char *name;
		bool reg;
		int which; /* 0 NULL, 1 beyond the table, 2 another record in a taken slot, 3 a free family */
		int err;
	} regs[] = {
		{ "register NULL", true, 0, -EINVAL },
		{ "register family 43", true, 1, -EAFNOSUPPORT },
		{ "register over IPv4's", true, 2, -EEXIST },
		{ "unregister another than IPv4's", false, 2, -EINVAL },
		{ "unregister NULL", false, 0, -EINVAL },
		{ "register a free family", true, 3, 0 },
		{ "register it again", true, 3, -EEXIST },
		{ "unregister it", false, 3, 0 },
	};
	for (const auto &c : regs) {
		struct xfrm_input_afinfo *recs[] = { nullptr, &far, &imposter, &spare };
		KTEST_CASE_EQ(t, c.name,
			      c.reg ? xfrm_input_register_afinfo(recs[c.which]) : xfrm_input_unregister_afinfo(recs[c.which]),
			      c.err);
	}

	static const u8 hdr[12] = { 0x32, 0x04, 0x12, 0x34, 0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4 };
	static const struct {
		const char *name;
		u8 nexthdr;
		unsigned int len;
		int ret;
		u32 spi, seq; /* host order */
	} heads[] = {
		{ "AH", 51, 12, 0, 0xa1a2a3a4, 0xb1b2b3b4 },
		{ "AH one byte short", 51, 11, -EINVAL, 0, 0 },
		{ "ESP", 50, 8, 0, 0x32041234, 0xa1a2a3a4 },
		{ "ESP one byte short", 50, 7, -EINVAL, 0, 0 },
		{ "IPComp: the CPI as the SPI", 108, 4, 0, 0x1234, 0 },
		{ "IPComp one byte short", 108, 3, -EINVAL, 0, 0 },
		{ "UDP is no IPsec header", 17, 12, 1, 0, 0 },
	};
	for (const auto &c : heads) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reset_transport_header(skb);
		memcpy(skb_put(skb, c.len), hdr, c.len);
		__be32 spi = 0, seq = 0;
		KTEST_CASE_EQ(t, c.name, xfrm_parse_spi(skb, c.nexthdr, &spi, &seq), c.ret);
		KTEST_CASE_EQ(t, c.name, __builtin_bswap32(spi), c.spi);
		KTEST_CASE_EQ(t, c.name, __builtin_bswap32(seq), c.seq);
		kfree_skb(skb);
	}

	/* A copy holds its own reference on every association of the path. */
	TestNet n;
	KTEST_ASSERT(t, n.net());
	struct xfrm_state *xs[2] = { xfrm_state_alloc(n.net()), xfrm_state_alloc(n.net()) };
	KTEST_ASSERT(t, xs[0] && xs[1]);
	struct sec_path *sp = secpath_dup(nullptr);
	KTEST_ASSERT(t, sp);
	KTEST_EXPECT_EQ(t, sp->len, 0);
	for (auto *x : xs)
		sp->xvec[sp->len++] = x; /* the path takes the allocation's reference */
	struct sec_path *copy = secpath_dup(sp);
	KTEST_ASSERT(t, copy);
	KTEST_EXPECT_EQ(t, copy->len, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&copy->refcnt), 1);
	KTEST_EXPECT(t, copy->xvec[0] == xs[0] && copy->xvec[1] == xs[1]);
	for (auto *x : xs) {
		KTEST_EXPECT_EQ(t, atomic_read(&x->refcnt), 2);
		x->km.state = XFRM_STATE_DEAD;
	}
	secpath_put(sp);
	for (auto *x : xs)
		KTEST_EXPECT_EQ(t, atomic_read(&x->refcnt), 1);
	secpath_put(copy);
}

/*
 * The association audit records, field by field: the user information of
 * a task that is not to be trusted, the association's label, addresses and
 * SPI and the result; the packet's addresses (and an IPv6 flow label) and
 * the numbers each packet record adds. None is written while auditing is
 * off. Transform modules and key managers write them too: every one is
 * exported.
 */
void association_audit_records(struct ktest *t)
{
	static const char *const exported_names[] = {
		"xfrm_audit_state_add",	      "xfrm_audit_state_delete",   "xfrm_audit_state_replay_overflow",
		"xfrm_audit_state_replay",    "xfrm_audit_state_notfound_simple", "xfrm_audit_state_notfound",
		"xfrm_audit_state_icvfail",
	};
	for (const char *name : exported_names) {
		mutex_lock(&module_mutex);
		const struct kernel_symbol *sym = find_symbol(name, nullptr, nullptr);
		mutex_unlock(&module_mutex);
		KTEST_CASE_EQ(t, name, sym != nullptr, true);
	}

	TestNet n;
	KTEST_ASSERT(t, n.net());
	static const u8 v6_src[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
			v6_dst[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
	const char *const s6 = "2001:0db8:0000:0000:0000:0000:0000:0001", *const d6 = "2001:0db8:0000:0000:0000:0000:0000:0002";
	struct xfrm_state *x4 = xfrm_state_alloc(n.net()), *x6 = xfrm_state_alloc(n.net());
	KTEST_ASSERT(t, x4 && x6);
	static const u8 spi_bytes[4] = { 0, 0, 1, 0 }; /* 256 */
	x4->props.family = AF_INET;
	x4->props.saddr.a4 = A(10, 0, 0, 1);
	x4->id.daddr.a4 = A(10, 0, 0, 2);
	memcpy(&x4->id.spi, spi_bytes, 4);
	x6->props.family = AF_INET6;
	memcpy(x6->props.saddr.a6, v6_src, 16);
	memcpy(x6->id.daddr.a6, v6_dst, 16);
	x6->id.spi = __builtin_bswap32(0x1234abcd);
	auto *label = static_cast<struct xfrm_sec_ctx *>(kzalloc(sizeof(struct xfrm_sec_ctx) + 8, GFP_KERNEL));
	KTEST_ASSERT(t, label);
	label->ctx_alg = 1;
	label->ctx_doi = 1;
	label->ctx_len = 6;
	memcpy(label->ctx_str, "x_t:s0", 7);

	/* The packets the records describe: IPv4 10.9.0.1 -> 10.9.0.2, IPv6 with flow label 0xc050e, each with ESP. */
	struct sk_buff *p4 = alloc_skb(128, GFP_KERNEL), *p6 = alloc_skb(128, GFP_KERNEL),
		       *short4 = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, p4 && p6 && short4);
	static const u8 esp[8] = { 0, 0, 0, 0x2a, 0, 0, 0, 5 };
	struct sk_buff *const v4pkts[] = { p4, short4 };
	for (struct sk_buff *skb : v4pkts) {
		skb_reset_network_header(skb);
		auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, 20));
		memset(iph, 0, 20);
		iph->version = 4;
		iph->ihl = 5;
		iph->protocol = 50;
		iph->saddr = IP1;
		iph->daddr = IP2;
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		memcpy(skb_put(skb, skb == p4 ? 8 : 7), esp, skb == p4 ? 8 : 7);
	}
	skb_reset_network_header(p6);
	u8 *h6 = static_cast<u8 *>(skb_put(p6, 40));
	memset(h6, 0, 40);
	h6[0] = 0x6a;
	h6[1] = 0xbc; /* traffic class 0xab, flow label 0xc050e */
	h6[2] = 0x05;
	h6[3] = 0x0e;
	h6[6] = 50;
	memcpy(h6 + 8, v6_src, 16);
	memcpy(h6 + 24, v6_dst, 16);
	skb_pull(p6, 40);
	skb_reset_transport_header(p6);
	memcpy(skb_put(p6, 8), esp, 8);

	char want[400];
	enum Op { ADD, DEL, ADD_LABEL, NOTFOUND, NOTFOUND_SIMPLE, REPLAY, OVERFLOW, ICVFAIL };
	static const struct {
		const char *name;
		Op op;
		bool v6, shortpkt;
		int result;
	} cases[] = {
		{ "SAD-add, IPv4, no label", ADD, false, false, 1 },
		{ "SAD-delete, IPv6, failed", DEL, true, false, 0 },
		{ "SAD-add with a label", ADD_LABEL, false, false, 1 },
		{ "SA-notfound, IPv4", NOTFOUND, false, false, 0 },
		{ "SA-notfound, IPv6 with its flow label", NOTFOUND, true, false, 0 },
		{ "SA-notfound without SPI", NOTFOUND_SIMPLE, true, false, 0 },
		{ "SA-replayed-pkt", REPLAY, false, false, 0 },
		{ "SA-replay-overflow", OVERFLOW, true, false, 0 },
		{ "SA-icv-failure with the ESP header's numbers", ICVFAIL, false, false, 0 },
		{ "SA-icv-failure, too short to parse", ICVFAIL, false, true, 0 },
	};
	const int saved_audit = audit_enabled;
	for (const auto &c : cases) {
		struct xfrm_state *x = c.v6 ? x6 : x4;
		struct sk_buff *skb = c.shortpkt ? short4 : c.v6 ? p6 : p4;
		const char *ps = c.v6 ? s6 : "10.9.0.1", *pd = c.v6 ? d6 : "10.9.0.2";
		char pkt[160];
		if (c.v6)
			snprintf(pkt, sizeof(pkt), " src=%s dst=%s flowlbl=0xc050e", ps, pd);
		else
			snprintf(pkt, sizeof(pkt), " src=%s dst=%s", ps, pd);
		const char *xsrc = c.v6 ? s6 : "10.0.0.1", *xdst = c.v6 ? d6 : "10.0.0.2";
		const char *spi = c.v6 ? "305441741(0x1234abcd)" : "256(0x100)";
		bool user = false;
		switch (c.op) {
		case ADD:
		case DEL:
		case ADD_LABEL:
			user = true;
			snprintf(want, sizeof(want), "%s src=%s dst=%s spi=%s res=%d",
				 c.op == ADD_LABEL ? " sec_alg=1 sec_doi=1 sec_obj=x_t:s0" : "", xsrc, xdst, spi, c.result);
			break;
		case NOTFOUND:
			snprintf(want, sizeof(want), "op=SA-notfound%s spi=42(0x2a) seqno=5", pkt);
			break;
		case NOTFOUND_SIMPLE:
			snprintf(want, sizeof(want), "op=SA-notfound%s", pkt);
			break;
		case REPLAY:
			snprintf(want, sizeof(want), "op=SA-replayed-pkt%s spi=%s seqno=9", pkt, spi);
			break;
		case OVERFLOW:
			snprintf(want, sizeof(want), "op=SA-replay-overflow%s spi=%s", pkt, spi);
			break;
		case ICVFAIL:
			snprintf(want, sizeof(want), "op=SA-icv-failure%s%s", pkt, c.shortpkt ? "" : " spi=42(0x2a) seqno=5");
			break;
		}
		for (int enabled = 0; enabled < 2; enabled++) {
			audit_watch::records = 0;
			audit_watch::last[0] = '\0';
			audit_enabled = enabled;
			audit_record_watch = audit_watch::capture;
			x->security = c.op == ADD_LABEL ? label : nullptr;
			switch (c.op) {
			case ADD:
			case ADD_LABEL:
				xfrm_audit_state_add(x, c.result, false);
				break;
			case DEL:
				xfrm_audit_state_delete(x, c.result, false);
				break;
			case NOTFOUND:
				xfrm_audit_state_notfound(skb, c.v6 ? AF_INET6 : AF_INET, __builtin_bswap32(42),
							  __builtin_bswap32(5));
				break;
			case NOTFOUND_SIMPLE:
				xfrm_audit_state_notfound_simple(skb, AF_INET6);
				break;
			case REPLAY:
				xfrm_audit_state_replay(x, skb, __builtin_bswap32(9));
				break;
			case OVERFLOW:
				xfrm_audit_state_replay_overflow(x, skb);
				break;
			case ICVFAIL:
				xfrm_audit_state_icvfail(x, skb, 50);
				break;
			}
			x->security = nullptr;
			audit_record_watch = nullptr;
			audit_enabled = saved_audit;
			KTEST_CASE_EQ(t, c.name, audit_watch::records, enabled);
			if (!enabled)
				continue;
			const char *got = audit_watch::last;
			bool ok;
			if (user) {
				/* The task's context (if any) sits between the user information and the association's. */
				const char *head = "op=SAD-add auid=4294967295 ses=4294967295";
				const char *dhead = "op=SAD-delete auid=4294967295 ses=4294967295";
				const char *h = c.op == DEL ? dhead : head;
				const size_t gl = strlen(got), wl = strlen(want);
				ok = !strncmp(got, h, strlen(h)) && gl >= strlen(h) + wl && !strcmp(got + gl - wl, want) &&
				     !strnstr(got + strlen(h), " src=", gl - wl - strlen(h));
			} else {
				ok = !strcmp(got, want);
			}
			KTEST_CASE_EQ(t, c.name, ok, true);
			if (!ok)
				pr_info("xfrm: %s: audit record '%s', wanted '%s'\n", c.name, got, want);
		}
	}
	kfree(label);
	struct sk_buff *const pkts[] = { p4, p6, short4 };
	for (struct sk_buff *skb : pkts)
		kfree_skb(skb);
	struct xfrm_state *const xs[] = { x4, x6 };
	for (struct xfrm_state *x : xs) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}
}

namespace finish_watch {

/* What the pre-routing hook saw of the packet a transport-mode finish handed to it. */
int seen;
unsigned int len, length_field;
u8 next_header;
unsigned int nhoff;

unsigned int look(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	const u8 *h = skb_network_header(skb);

	seen++;
	len = skb->len;
	if (state->pf == NFPROTO_IPV4) {
		length_field = ((unsigned int)h[2] << 8) | h[3];
		next_header = h[9];
	} else {
		/* The IPv6 payload length does not count the fixed header. */
		length_field = (((unsigned int)h[4] << 8) | h[5]) + 40;
		next_header = h[nhoff];
	}
	return NF_DROP;
}

} // namespace finish_watch

/*
 * The end of a transport-mode packet's transforms: the family's finish
 * writes the protocol the transforms revealed into the header (IPv6: into
 * the next-header byte in front of the removed one) and the length of what
 * is left into the header's length field, the options or extension headers
 * in front of the payload counted, before the pre-routing hook sees it.
 */
void transport_finish_lengths(struct ktest *t)
{
	static const struct {
		const char *name;
		bool v6;
		unsigned int hdrlen; /* IP header with options, or IPv6 header with its extension headers */
		unsigned int nhoff;  /* IPv6: offset of the next-header byte that named the transform */
	} cases[] = {
		{ "IPv4", false, 20, 0 },
		{ "IPv4 with an option", false, 24, 0 },
		{ "IPv6", true, 40, 6 },
		{ "IPv6 behind a hop-by-hop header", true, 48, 40 },
		{ "IPv6 behind hop-by-hop and destination options", true, 64, 48 },
	};
	TestNet n;
	KTEST_ASSERT(t, n.net());
	struct nf_hook_ops ops[2] = {};
	ops[0].pf = NFPROTO_IPV4;
	ops[1].pf = NFPROTO_IPV6;
	for (auto &o : ops) {
		o.hook = finish_watch::look;
		o.hooknum = NF_INET_PRE_ROUTING;
	}
	KTEST_ASSERT(t, nf_register_net_hooks(n.net(), ops, 2) == 0);
	const unsigned int payload = 13; /* a UDP header and five bytes */
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		u8 *h = static_cast<u8 *>(skb_put(skb, c.hdrlen + payload));
		memset(h, 0, c.hdrlen + payload);
		if (c.v6) {
			h[0] = 0x60;
			h[6] = 50;
			h[7] = 64;
			h[23] = 1;
			h[39] = 2;
			/* Extension headers of 8 and 16 bytes, the last one's next header naming ESP. */
			if (c.hdrlen > 40) {
				h[6] = 0;
				h[40] = 50;
			}
			if (c.hdrlen > 48) {
				h[40] = 60;
				h[48] = 50;
				h[49] = 1;
			}
			/* An unchanged length field as the transforms left it: wrong on purpose. */
			h[5] = 99;
			IP6CB(skb)->nhoff = (u16)c.nhoff;
		} else {
			h[0] = (u8)(0x40 | (c.hdrlen / 4));
			h[8] = 64;
			h[9] = 50;
			h[3] = 99;
			memcpy(h + 12, &IP1, 4);
			memcpy(h + 16, &IP2, 4);
			if (c.hdrlen > 20)
				h[20] = 1; /* no-operation options */
			h[21] = h[22] = h[23] = 1;
		}
		skb_pull(skb, c.hdrlen);
		skb_reset_transport_header(skb);
		skb->dev = n.net()->loopback_dev;
		skb->protocol = be16(c.v6 ? 0x86DD : ETH_P_IP);
		XFRM_MODE_SKB_CB(skb)->protocol = IPPROTO_UDP;
		finish_watch::seen = 0;
		finish_watch::nhoff = c.nhoff;
		local_bh_disable();
		rcu_read_lock();
		if (c.v6)
			xfrm6_transport_finish(skb, 0);
		else
			xfrm4_transport_finish(skb, 0);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, finish_watch::seen, 1);
		KTEST_CASE_EQ(t, c.name, finish_watch::len, c.hdrlen + payload);
		KTEST_CASE_EQ(t, c.name, finish_watch::length_field, c.hdrlen + payload);
		KTEST_CASE_EQ(t, c.name, finish_watch::next_header, (u8)IPPROTO_UDP);
	}
	nf_unregister_net_hooks(n.net(), ops, 2);
}

/*
 * The IPv4 and IPv6 handler lists: handlers go in descending priority (the
 * family's own IPComp handler has 0), a priority taken is refused, only
 * ESP, AH and IPComp have lists, and a packet passes along the list while
 * handlers decline it.
 */
void protocol_registries(struct ktest *t)
{
	using namespace registry;
	TestNet n;

	KTEST_ASSERT(t, n.net());
	for (int f = 0; f < 2; f++) {
		const bool v6 = f == 1;
		const char *fam = v6 ? "IPv6" : "IPv4";
		struct xfrm4_protocol h4[3] = {}, dup4 = {};
		struct xfrm6_protocol h6[3] = {}, dup6 = {};
		int (*handlers[3])(struct sk_buff *) = { record<10>, record<30>, record<20> };
		const int prio[3] = { 10, 30, 20 };
		for (int i = 0; i < 3; i++) {
			h4[i] = { handlers[i], xfrm_input, no_cb, no_err4, nullptr, prio[i] };
			h6[i] = { handlers[i], no_cb, no_err6, nullptr, prio[i] };
			int err = v6 ? xfrm6_protocol_register(&h6[i], 108) : xfrm4_protocol_register(&h4[i], 108);
			KTEST_CASE_EQ(t, fam, err, 0);
		}
		dup4 = { record<20>, xfrm_input, no_cb, no_err4, nullptr, 20 };
		dup6 = { record<20>, no_cb, no_err6, nullptr, 20 };
		KTEST_CASE_EQ(t, fam, v6 ? xfrm6_protocol_register(&dup6, 108) : xfrm4_protocol_register(&dup4, 108),
			      -EEXIST);
		KTEST_CASE_EQ(t, fam, v6 ? xfrm6_protocol_register(&dup6, 17) : xfrm4_protocol_register(&dup4, 17),
			      -EINVAL);
		KTEST_CASE_EQ(t, fam, v6 ? xfrm6_protocol_deregister(&dup6, 108) : xfrm4_protocol_deregister(&dup4, 108),
			      -ENOENT);
		norder = 0;
		deliver(n.net()->loopback_dev, v6);
		KTEST_CASE_EQ(t, fam, norder, 3);
		KTEST_CASE_EQ(t, fam, order[0] == 30 && order[1] == 20 && order[2] == 10, true);

		/* The outcome callback: members in order until one answers 0 or below; other protocols ask nobody. */
		int (*cbs[3])(struct sk_buff *, int) = { answer<10, 2>, answer<30, 0>, answer<20, 1> };
		for (int i = 0; i < 3; i++)
			h4[i].cb_handler = h6[i].cb_handler = cbs[i];
		static const struct {
			const char *name;
			u8 protocol;
			int answers[3];
			int result, asked;
		} cb_cases[] = {
			{ "UDP asks nobody", 17, { -1, -1, -1 }, 0, 0 },
			{ "first answers 0", 108, { 0, -3, -4 }, 0, 1 },
			{ "second refuses", 108, { 1, -5, -4 }, -5, 2 },
			{ "all positive", 108, { 1, 2, 3 }, 0, 3 },
		};
		struct sk_buff *cb_skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, cb_skb);
		for (const auto &c : cb_cases) {
			memcpy(cb_answer, c.answers, sizeof(cb_answer));
			ncb = 0;
			rcu_read_lock();
			const int r = v6 ? xfrm6_rcv_cb(cb_skb, c.protocol, 0) : xfrm4_rcv_cb(cb_skb, c.protocol, 0);
			rcu_read_unlock();
			KTEST_CASE_EQ(t, c.name, r, c.result);
			KTEST_CASE_EQ(t, c.name, ncb >= c.asked, true);
			if (c.asked)
				KTEST_CASE_EQ(t, c.name, cb_order[0] == 30 && (c.asked < 2 || cb_order[1] == 20), true);
			if (c.asked < 3)
				KTEST_CASE_EQ(t, c.name, ncb, c.asked);
		}
		kfree_skb(cb_skb);
		for (int i = 0; i < 3; i++)
			KTEST_CASE_EQ(t, fam, v6 ? xfrm6_protocol_deregister(&h6[i], 108) : xfrm4_protocol_deregister(&h4[i], 108),
				      0);
		norder = 0;
		deliver(n.net()->loopback_dev, v6);
		KTEST_CASE_EQ(t, fam, norder, 0);
	}
}


/* The outbound order of associations: IPv6 orders them by mode, IPv4 keeps what it is given. */
void state_order(struct ktest *t)
{
	TestNet n;

	KTEST_ASSERT(t, n.net());
	static const struct {
		u8 mode, proto;
	} given[] = { { XFRM_MODE_TUNNEL, 50 }, { XFRM_MODE_TRANSPORT, 51 }, { XFRM_MODE_TRANSPORT, 50 },
		      { XFRM_MODE_ROUTEOPTIMIZATION, 43 } };
	struct xfrm_state *x[4] = {};
	for (int i = 0; i < 4; i++) {
		x[i] = xfrm_state_alloc(n.net());
		KTEST_ASSERT(t, x[i]);
		x[i]->props.mode = given[i].mode;
		x[i]->id.proto = given[i].proto;
	}
	struct xfrm_state *src[4], *dst[4] = {};
	memcpy(src, x, sizeof(src));
	KTEST_EXPECT_EQ(t, xfrm_state_sort(dst, src, 4, AF_INET6), 0);
	KTEST_EXPECT(t, dst[0] == x[2] && dst[1] == x[3] && dst[2] == x[1] && dst[3] == x[0]);
	KTEST_EXPECT(t, !src[0] && !src[1] && !src[2] && !src[3]);
	memcpy(src, x, sizeof(src));
	memset(dst, 0, sizeof(dst));
	KTEST_EXPECT_EQ(t, xfrm_state_sort(dst, src, 4, AF_INET), 0);
	KTEST_EXPECT(t, !dst[0] && src[0] == x[0]);
	KTEST_EXPECT_EQ(t, xfrm_state_sort(dst, src, 4, 43), -EAFNOSUPPORT);
	KTEST_EXPECT_EQ(t, xfrm_state_sort(dst, src, 4, AF_UNIX), -EAFNOSUPPORT);
	for (auto *s : x) {
		s->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(s);
	}
}

/* ---- configuration from a program ---- */

struct parked {
	struct net *net;
	struct completion ready;
};

/* A thread that only lives in net, so that a program can enter net through the thread's namespace file. */
int park(void *arg)
{
	auto *p = static_cast<struct parked *>(arg);
	struct nsproxy *nsp = create_new_namespaces(0, current, &init_user_ns, current->fs);

	if (!IS_ERR(nsp)) {
		put_net(nsp->net_ns);
		nsp->net_ns = get_net(p->net);
		switch_task_namespaces(current, nsp);
	}
	complete(&p->ready);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/* fd00:a::last/64 on dev, usable at once, with its prefix route: "ip addr add ... nodad". */
int add_address6(struct net_device *dev, u8 last)
{
	struct {
		struct nlmsghdr h;
		struct ifaddrmsg ifa;
		struct nlattr a;
		u8 local[16];
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_NEWADDR;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	m.ifa.ifa_family = AF_INET6;
	m.ifa.ifa_prefixlen = 64;
	m.ifa.ifa_flags = IFA_F_NODAD;
	m.ifa.ifa_index = (u32)dev->ifindex;
	m.a.nla_len = NLA_HDRLEN + 16;
	m.a.nla_type = IFA_LOCAL;
	m.local[0] = 0xfd;
	m.local[3] = 0x0a;
	m.local[15] = last;
	return rtnl_request(dev_net(dev), &m, sizeof(m));
}

/*
 * The program xfrm_nl configures ESP over IPv6 and AH over IPv4 between
 * the two namespaces of a link pair over netlink and exchanges datagrams
 * (see tests/user/xfrm_nl.c).
 */
void user_program_xfrm_nl(struct ktest *t)
{
	LinkPair<Frames> lp("xn0", "xn1", 0x51, A(10, 10, 0, 1), A(10, 10, 0, 2));

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, add_address6(lp.dev[0], 1) == 0 && add_address6(lp.dev[1], 2) == 0);
	struct parked p[2];
	struct task_struct *tasks[2] = {};
	char paths[2][32];
	for (int i = 0; i < 2; i++) {
		p[i].net = lp.net(i);
		init_completion(&p[i].ready);
		tasks[i] = kthread_run(park, &p[i], "xfrm_ns%d", i);
		KTEST_ASSERT(t, !IS_ERR(tasks[i]));
		wait_for_completion(&p[i].ready);
		snprintf(paths[i], sizeof(paths[i]), "/proc/%d/ns/net", task_pid_nr(tasks[i]));
	}
	static const char *const lines[] = {
		"xfrm_nl: ESP over IPv6 and AH over IPv4 both ways", "xfrm_nl: IPComp over IPv4", "xfrm_nl: AH over IPv6", "xfrm_nl: ESP tunnel over IPv6",
		"xfrm_nl: association counters",
		"xfrm_nl: forged ESP dropped and counted", "xfrm_nl: malformed requests refused",
		"xfrm_nl: update, delete and flush", "xfrm_nl: passed", nullptr,
	};
	const char *const args[] = { paths[0], paths[1], nullptr };
	ktest_uprog::check_run(t, { "xfrm_nl", args, lines });
	for (auto *task : tasks)
		kthread_stop(task);
	/*
	 * The datagrams to port 6100 crossed the link behind AH, never as bare
	 * UDP; the long one to port 6200 went compressed (the watch keeps
	 * frames of up to 256 bytes: the 1200-byte datagram fits only so).
	 */
	const Frames *fr = &lp.watch(0);
	int ah = 0, bare = 0, comp = 0;
	for (int i = 0; i < atomic_read(&fr->nframes); i++) {
		const u8 *d = fr->frames[i].data;
		ah += d[9] == 51;
		bare += d[9] == IPPROTO_UDP && d[22] == 6100 / 256 && d[23] == 6100 % 256;
		comp += d[9] == 108 && d[20] == IPPROTO_UDP;
	}
	KTEST_EXPECT(t, ah >= 1);
	KTEST_EXPECT_EQ(t, bare, 0);
	KTEST_EXPECT_EQ(t, comp, 1);
	/*
	 * Over IPv6 three datagrams (the long tunnelled one as two fragments) and the forged packet went
	 * as ESP, one behind AH, nothing as bare UDP.
	 */
	KTEST_EXPECT_EQ(t, atomic_read(&fr->esp6), 5);
	KTEST_EXPECT_EQ(t, atomic_read(&fr->ah6), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&fr->udp6), 0);
}

/*
 * The program xfrm_km listens as a key-management daemon would: events,
 * acquires, expiries, per-socket policies and ESP in UDP between the two
 * namespaces of a link pair (see tests/user/xfrm_km.c).
 */
void user_program_xfrm_km(struct ktest *t)
{
	LinkPair<Frames> lp("xk0", "xk1", 0x52, A(10, 10, 0, 1), A(10, 10, 0, 2));

	KTEST_ASSERT(t, lp.ok());
	struct parked p[2];
	struct task_struct *tasks[2] = {};
	char paths[2][32];
	for (int i = 0; i < 2; i++) {
		p[i].net = lp.net(i);
		init_completion(&p[i].ready);
		tasks[i] = kthread_run(park, &p[i], "xfrm_km%d", i);
		KTEST_ASSERT(t, !IS_ERR(tasks[i]));
		wait_for_completion(&p[i].ready);
		snprintf(paths[i], sizeof(paths[i]), "/proc/%d/ns/net", task_pid_nr(tasks[i]));
	}
	static const char *const lines[] = {
		"xfrm_km: events of the groups", "xfrm_km: acquire and expiries", "xfrm_km: per-socket policies",
		"xfrm_km: ESP in UDP", "xfrm_km: passed", nullptr,
	};
	const char *const args[] = { paths[0], paths[1], nullptr };
	ktest_uprog::check_run(t, { "xfrm_km", args, lines });
	for (auto *task : tasks)
		kthread_stop(task);
	/*
	 * From a: the negotiated flow to port 7000 went as ESP (three packets
	 * within the limits), the flow to 7200 inside UDP from port 4501 to
	 * 4500 with ESP right after the header; neither ever as bare UDP.
	 */
	const Frames *fr = &lp.watch(0);
	int esp = 0, esp_in_udp = 0, bare = 0;
	for (int i = 0; i < atomic_read(&fr->nframes); i++) {
		const u8 *d = fr->frames[i].data;
		unsigned int dport = d[22] * 256u + d[23], sport = d[20] * 256u + d[21];
		esp += d[9] == 50;
		esp_in_udp += d[9] == IPPROTO_UDP && sport == 4501 && dport == 4500 && (d[28] | d[29] | d[30] | d[31]);
		bare += d[9] == IPPROTO_UDP && (dport == 7000 || dport == 7200);
	}
	KTEST_EXPECT_EQ(t, esp, 3);
	KTEST_EXPECT_EQ(t, esp_in_udp, 1);
	KTEST_EXPECT_EQ(t, bare, 0);
}


/* ---- the flow cache, with a counted object of the test's own ---- */

struct FcObj {
	struct flow_cache_object flo;
	atomic_t refs; /* the cache's and the callers' references */
	bool dead;
};

struct flow_cache_object *fc_get(struct flow_cache_object *flo)
{
	auto *o = container_of(flo, FcObj, flo);

	if (o->dead)
		return nullptr;
	atomic_inc(&o->refs);
	return flo;
}

int fc_check(struct flow_cache_object *flo)
{
	return !container_of(flo, FcObj, flo)->dead;
}

void fc_delete(struct flow_cache_object *flo)
{
	atomic_dec(&container_of(flo, FcObj, flo)->refs);
}

const struct flow_cache_ops fc_test_ops = { fc_get, fc_check, fc_delete };

/* What the resolver returns (an error, nothing, or obj with two references), and what it saw. */
struct FcResolver {
	FcObj *obj;
	int err;
	int calls;
	struct flow_cache_object *last_old;
};

struct flow_cache_object *fc_resolve(struct net *, const struct flowi *, u16, u8, struct flow_cache_object *old,
				     void *ctx)
{
	auto *r = static_cast<FcResolver *>(ctx);

	r->calls++;
	r->last_old = old;
	if (old)
		old->ops->delete_(old);
	if (r->err)
		return static_cast<struct flow_cache_object *>(ERR_PTR(r->err));
	if (!r->obj)
		return nullptr;
	atomic_add(2, &r->obj->refs);
	return &r->obj->flo;
}

struct flow_cache_object *fc_lookup(struct net *net, __be32 daddr, u16 family, FcResolver *r)
{
	struct flowi fl = {};

	fl.u.ip4.daddr = daddr;
	fl.u.ip4.saddr = IP1;
	fl.u.ip4.flowi4_proto = IPPROTO_UDP;
	return flow_cache_lookup(net, &fl, family, XFRM_POLICY_OUT, fc_resolve, r);
}

/* Hits, generations, dead objects, resolver errors, uncached families, the high-water trim, flushes. */
void flow_cache_rules(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct netns_xfrm *nx = net_xfrm(net);
	FcObj a = { { &fc_test_ops }, ATOMIC_INIT(0), false };
	FcResolver r = { &a, 0, 0, nullptr };
	struct flow_cache_object *flo;

	/* The per-processor tables are only consistent while the case stays on one processor. */
	migrate_disable();
	flo = fc_lookup(net, IP2, AF_INET, &r);
	KTEST_EXPECT(t, flo == &a.flo);
	KTEST_EXPECT_EQ(t, r.calls, 1);
	KTEST_EXPECT(t, !r.last_old);
	KTEST_EXPECT_EQ(t, atomic_read(&a.refs), 2);
	fc_delete(flo);
	/* A hit: the object's get, no resolver. */
	flo = fc_lookup(net, IP2, AF_INET, &r);
	KTEST_EXPECT(t, flo == &a.flo);
	KTEST_EXPECT_EQ(t, r.calls, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&a.refs), 2);
	fc_delete(flo);

	/* A new generation: the stale object is dropped and the resolver asked afresh. */
	atomic_inc(&nx->flow_cache_genid);
	flo = fc_lookup(net, IP2, AF_INET, &r);
	KTEST_EXPECT_EQ(t, r.calls, 2);
	KTEST_EXPECT(t, !r.last_old);
	KTEST_EXPECT_EQ(t, atomic_read(&a.refs), 2);
	fc_delete(flo);

	/* A dead object: its get refuses, and the resolver receives it to drop. */
	a.dead = true;
	FcObj b = { { &fc_test_ops }, ATOMIC_INIT(0), false };
	r.obj = &b;
	flo = fc_lookup(net, IP2, AF_INET, &r);
	KTEST_EXPECT(t, flo == &b.flo);
	KTEST_EXPECT_EQ(t, r.calls, 3);
	KTEST_EXPECT(t, r.last_old == &a.flo);
	KTEST_EXPECT_EQ(t, atomic_read(&a.refs), 0);
	fc_delete(flo);

	/* A resolver error is returned and leaves the entry stale: the next lookup resolves again. */
	atomic_inc(&nx->flow_cache_genid);
	r.err = -EPERM;
	flo = fc_lookup(net, IP2, AF_INET, &r);
	KTEST_EXPECT_EQ(t, PTR_ERR(flo), (long)-EPERM);
	KTEST_EXPECT_EQ(t, r.calls, 4);
	r.err = 0;
	flo = fc_lookup(net, IP2, AF_INET, &r);
	KTEST_EXPECT(t, flo == &b.flo);
	KTEST_EXPECT_EQ(t, r.calls, 5);
	fc_delete(flo);
	KTEST_EXPECT_EQ(t, atomic_read(&b.refs), 1); /* the cache's */

	/* A family the cache does not know: the resolver every time, nothing kept. */
	for (int i = 0; i < 2; i++) {
		flo = fc_lookup(net, IP2, 99, &r);
		KTEST_EXPECT(t, flo == &b.flo);
		fc_delete(flo);
	}
	KTEST_EXPECT_EQ(t, r.calls, 7);
	KTEST_EXPECT_EQ(t, atomic_read(&b.refs), 1);

	/*
	 * Past 4096 entries on a processor, the next miss trims every bucket to
	 * two valid entries. With the entry of IP2 there, 4096 more make 4097:
	 * no trim yet (a trim queued here would take the references back
	 * whenever its work runs).
	 */
	for (u32 i = 0; i < 4096; i++) {
		flo = fc_lookup(net, A(10, 20, (u8)(i >> 8), (u8)i), AF_INET, &r);
		fc_delete(flo);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&b.refs), 4097);
	flo = fc_lookup(net, A(10, 30, 0, 1), AF_INET, &r);
	fc_delete(flo);
	migrate_enable();
	flush_work(&nx->flow_cache_gc_work);
	KTEST_EXPECT(t, atomic_read(&b.refs) <= 2 * 1024 + 1);
	KTEST_EXPECT(t, atomic_read(&b.refs) > 1);

	/* A flush after a generation change destroys every entry; a flush of empty tables does nothing. */
	atomic_inc(&nx->flow_cache_genid);
	flow_cache_flush(net);
	flush_work(&nx->flow_cache_gc_work);
	KTEST_EXPECT_EQ(t, atomic_read(&b.refs), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&nx->flow_cache_gc_count), 0);
	flow_cache_flush(net);
	KTEST_EXPECT_EQ(t, atomic_read(&nx->flow_cache_gc_count), 0);
}

/*
 * A resolver may sleep (the policy lookup takes sleeping locks), and a
 * lookup's section pins its task but lets others run on that processor:
 * a flush that comes meanwhile must not take the entry the lookup is
 * filling out of its table, or the result lands in a freed entry and the
 * cache's reference on it is never given back.
 */
struct FcSleeper {
	struct net *net;
	FcResolver r;
	struct completion entered, go, done;
	struct flow_cache_object *flo;
};

struct flow_cache_object *fc_resolve_sleeping(struct net *net, const struct flowi *fl, u16 family, u8 dir,
					      struct flow_cache_object *old, void *ctx)
{
	auto *s = container_of(static_cast<FcResolver *>(ctx), FcSleeper, r);

	complete(&s->entered);
	wait_for_completion(&s->go);
	return fc_resolve(net, fl, family, dir, old, ctx);
}

int fc_sleeping_lookup(void *arg)
{
	auto *s = static_cast<FcSleeper *>(arg);
	struct flowi fl = {};

	fl.u.ip4.daddr = IP2;
	fl.u.ip4.saddr = IP1;
	fl.u.ip4.flowi4_proto = IPPROTO_UDP;
	s->flo = flow_cache_lookup(s->net, &fl, AF_INET, XFRM_POLICY_OUT, fc_resolve_sleeping, &s->r);
	complete(&s->done);
	return 0;
}

void flow_cache_flush_waits_for_a_sleeping_resolver(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct netns_xfrm *nx = net_xfrm(net);
	FcObj a = { { &fc_test_ops }, ATOMIC_INIT(0), false };
	FcSleeper s;

	s.net = net;
	s.r = { &a, 0, 0, nullptr };
	s.flo = nullptr;
	init_completion(&s.entered);
	init_completion(&s.go);
	init_completion(&s.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(fc_sleeping_lookup, &s, "ktest_fcsleep")));
	wait_for_completion(&s.entered);
	/* Everything cached is stale now; the flush runs while the resolver sleeps. */
	atomic_inc(&nx->flow_cache_genid);
	flow_cache_flush_deferred(net);
	msleep(100);
	flush_work(&nx->flow_cache_gc_work);
	complete(&s.go);
	wait_for_completion(&s.done);
	flush_work(&nx->flow_cache_flush_work);
	KTEST_EXPECT(t, s.flo == &a.flo);
	KTEST_EXPECT_EQ(t, atomic_read(&a.refs), 2);
	fc_delete(s.flo);
	/* The cache's reference comes back with its entry. */
	atomic_inc(&nx->flow_cache_genid);
	flow_cache_flush(net);
	flush_work(&nx->flow_cache_gc_work);
	KTEST_EXPECT_EQ(t, atomic_read(&a.refs), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&nx->flow_cache_gc_count), 0);
}

/* Outbound: a blocking policy found through the flow cache, and forgotten when it goes or the device goes down. */
void policies_through_flow_cache(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct netns_xfrm *nx = net_xfrm(net);
	struct socket *s1 = udp_socket(net, IP1, 5001);
	KTEST_ASSERT(t, s1);
	struct xfrm_policy *block = make_policy(net, IP1, IP2, XFRM_POLICY_BLOCK, false);
	KTEST_ASSERT(t, block);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, block, 0));
	int base = atomic_read(&block->refcnt);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "blocked"), -EPERM);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "blocked"), -EPERM);
	/* The cache keeps a reference (one per processor that sent); a flush gives it back. */
	KTEST_EXPECT(t, atomic_read(&block->refcnt) > base);
	atomic_inc(&nx->flow_cache_genid);
	xfrm_garbage_collect(net);
	flush_work(&nx->flow_cache_gc_work);
	rcu_barrier(); /* the cached bundle is a route entry: freed after a grace period */
	KTEST_EXPECT_EQ(t, atomic_read(&block->refcnt), base);

	/* Cached again, then deleted: the dead policy is no longer what the flow finds. */
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "blocked"), -EPERM);
	KTEST_EXPECT_EQ(t, xfrm_policy_delete(block, XFRM_POLICY_OUT), 0);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "free now"), 8);
	xfrm_pol_put(block);

	/* A device going down flushes the namespace's cache. */
	block = make_policy(net, IP1, IP2, XFRM_POLICY_BLOCK, false);
	KTEST_ASSERT(t, block);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, block, 0));
	base = atomic_read(&block->refcnt);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "blocked"), -EPERM);
	KTEST_EXPECT(t, atomic_read(&block->refcnt) > base);
	{
		RtnlGuard g;
		struct net_device *dev = __dev_get_by_name(net, "lo");
		KTEST_ASSERT(t, dev);
		/* Stale, then the device-down flush removes it. */
		atomic_inc(&nx->flow_cache_genid);
		dev_change_flags(dev, dev->flags & ~IFF_UP);
		dev_change_flags(dev, dev->flags | IFF_UP);
	}
	flush_work(&nx->flow_cache_gc_work);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&block->refcnt), base);
	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
	xfrm_pol_put(block);
	sock_release(s1);
}

/* Set the namespace's prefix thresholds and wait for the policies to be hashed again with them. */
void set_thresholds(struct net *net, u8 lbits4, u8 rbits4)
{
	struct netns_xfrm *nx = net_xfrm(net);

	write_seqlock_bh(&nx->policy_hthresh.lock);
	nx->policy_hthresh.lbits4 = lbits4;
	nx->policy_hthresh.rbits4 = rbits4;
	write_sequnlock_bh(&nx->policy_hthresh.lock);
	xfrm_policy_hash_rebuild(net);
	flush_work(&nx->policy_hthresh.work);
}

bool on_inexact(struct net *net, int dir, const struct xfrm_policy *pol)
{
	struct xfrm_policy *p;

	hlist_for_each_entry(p, &net_xfrm(net)->policy_inexact[dir], bydst)
		if (p == pol)
			return true;
	return false;
}

/* Lower prefix thresholds hash prefix selectors; equal priorities keep their order through the rebuild. */
void policy_thresholds(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct netns_xfrm *nx = net_xfrm(net);

	/* In: 10.0.0.0/24 -> 10.1.0.0/24 (destination local); out: a /16 destination. */
	struct xfrm_policy *in24 = make_policy(net, A(10, 0, 0, 0), A(10, 1, 0, 0), XFRM_POLICY_ALLOW, false, 3);
	struct xfrm_policy *out16 = make_policy(net, A(10, 0, 0, 0), A(10, 2, 0, 0), XFRM_POLICY_ALLOW, false, 3);
	/* Two equal-priority inbound /8 policies that both cover 10.1.0.5: the first one made comes first. */
	struct xfrm_policy *first = make_policy(net, 0, A(10, 0, 0, 0), XFRM_POLICY_BLOCK, false, 7);
	struct xfrm_policy *second = make_policy(net, 0, A(10, 0, 0, 0), XFRM_POLICY_ALLOW, false, 7);
	KTEST_ASSERT(t, in24 && out16 && first && second);
	in24->selector.prefixlen_s = in24->selector.prefixlen_d = 24;
	out16->selector.prefixlen_s = 24;
	out16->selector.prefixlen_d = 16;
	first->selector.prefixlen_d = second->selector.prefixlen_d = 8;
	second->selector.proto = 0; /* any protocol: a different selector */
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, in24, 0));
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out16, 0));
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, first, 0));
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, second, 0));
	KTEST_EXPECT(t, on_inexact(net, XFRM_POLICY_IN, in24));
	KTEST_EXPECT(t, on_inexact(net, XFRM_POLICY_OUT, out16));

	set_thresholds(net, 24, 24);
	KTEST_EXPECT_EQ(t, nx->policy_bydst[XFRM_POLICY_IN].dbits4, 24);
	KTEST_EXPECT_EQ(t, nx->policy_bydst[XFRM_POLICY_OUT].dbits4, 24);
	KTEST_EXPECT(t, !on_inexact(net, XFRM_POLICY_IN, in24));
	KTEST_EXPECT(t, on_inexact(net, XFRM_POLICY_OUT, out16));
	/* Every policy is still found by its selector. */
	int err;
	const struct {
		int dir;
		struct xfrm_policy *pol;
	} placed[] = { { XFRM_POLICY_IN, in24 }, { XFRM_POLICY_OUT, out16 }, { XFRM_POLICY_IN, first },
		       { XFRM_POLICY_IN, second } };
	for (const auto &c : placed) {
		struct xfrm_selector sel = c.pol->selector;
		struct xfrm_policy *found =
			xfrm_policy_bysel_ctx(net, 0, XFRM_POLICY_TYPE_MAIN, c.dir, &sel, nullptr, 0, &err);
		KTEST_EXPECT(t, found == c.pol);
		if (found)
			xfrm_pol_put(found);
	}
	/* The inexact list keeps creation order among equal priorities. */
	struct xfrm_policy *p, *seen_first = nullptr;
	hlist_for_each_entry(p, &nx->policy_inexact[XFRM_POLICY_IN], bydst) {
		if (p == first || p == second) {
			seen_first = p;
			break;
		}
	}
	KTEST_EXPECT(t, seen_first == first);

	set_thresholds(net, 32, 32);
	KTEST_EXPECT(t, on_inexact(net, XFRM_POLICY_IN, in24));
	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
	for (const auto &c : placed)
		xfrm_pol_put(c.pol);
}

/* The first held packet freed raises the thresholds back to host-wide: every hashed policy moves to the inexact list. */
struct net *moving_net;

void move_policies_when_freed(struct sk_buff *)
{
	struct net *net = __atomic_exchange_n(&moving_net, nullptr, __ATOMIC_SEQ_CST);

	if (net)
		set_thresholds(net, 32, 32);
}

/*
 * A flush drops the database's lock for every policy it removes; policies
 * that a re-hash moves meanwhile (here from the hashed chains to the
 * inexact list the flush has passed already) are flushed all the same.
 */
void flush_while_policies_move(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	set_thresholds(net, 24, 24);
	struct xfrm_policy *pols[4];
	for (int i = 0; i < 4; i++) {
		pols[i] = make_policy(net, A(10, 0, (u8)i, 0), A(10, 1, 0, 0), XFRM_POLICY_ALLOW, false);
		KTEST_ASSERT(t, pols[i]);
		pols[i]->selector.prefixlen_s = pols[i]->selector.prefixlen_d = 24;
		KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, pols[i], 0));
		KTEST_EXPECT(t, !on_inexact(net, XFRM_POLICY_IN, pols[i]));
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb->destructor = move_policies_when_freed;
		skb_queue_tail(&pols[i]->polq.hold_queue, skb);
	}
	WRITE_ONCE(moving_net, net);
	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
	KTEST_EXPECT(t, READ_ONCE(moving_net) == nullptr);
	struct xfrmk_spdinfo si;
	xfrm_spd_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.incnt, 0U);
	for (auto *p : pols) {
		KTEST_EXPECT(t, p->walk.dead);
		xfrm_pol_put(p);
	}
}

/*
 * A thread of higher priority woken on the processor that is re-hashing the
 * tables never finds the chains half moved: the moves run with preemption
 * off, or a lock-free lookup made there would wait on the odd generation
 * for ever, the mover being pinned and preempted. The thread counts the
 * inexact list, which a re-hash empties and fills again.
 *
 * The watching thread: at every wake it counts what it watches (up to one
 * past what it expects) and notes each count that was not the expected one.
 */
struct MoveWatch {
	int (*count)(const MoveWatch *w);
	struct net *net;
	int expect;
	atomic_t wakes, torn;
};

int watch_moves(void *data)
{
	auto *w = static_cast<MoveWatch *>(data);

	while (!kthread_should_stop()) {
		usleep_range(50, 100);
		const int n = w->count(w);
		atomic_inc(&w->wakes);
		if (n != w->expect)
			atomic_inc(&w->torn);
	}
	return 0;
}

/* The watching thread started on the boot processor, at a real-time priority above the test's. */
struct task_struct *start_move_watch(MoveWatch *w, const char *name)
{
	struct task_struct *k = kthread_create(watch_moves, w, "%s", name);

	if (IS_ERR(k))
		return k;
	ktest_threads::OnBootCpu::pin(k);
	struct sched_param sp = { 10 };
	sched_setscheduler_nocheck(k, SCHED_FIFO, &sp);
	wake_up_process(k);
	return k;
}

int count_inexact_policies(const MoveWatch *w)
{
	int n = 0;
	struct xfrm_policy *p;

	rcu_read_lock();
	hlist_for_each_entry_rcu(p, &net_xfrm(w->net)->policy_inexact[XFRM_POLICY_IN], bydst)
		if (++n > w->expect)
			break;
	rcu_read_unlock();
	return n;
}

void rehash_not_preempted(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	constexpr int N = 1200; /* equal priorities: each re-insertion walks the whole list, so a re-hash lasts */
	static struct xfrm_policy *pols[N];
	for (int i = 0; i < N; i++) {
		pols[i] = make_policy(net, A(10, 0, (u8)(i >> 8), (u8)i), A(10, 1, 0, 0), XFRM_POLICY_ALLOW, false);
		KTEST_ASSERT(t, pols[i]);
		pols[i]->selector.prefixlen_d = 24;
		KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_IN, pols[i], 0));
	}
	MoveWatch w = { count_inexact_policies, net, N, ATOMIC_INIT(0), ATOMIC_INIT(0) };
	struct task_struct *k = start_move_watch(&w, "xfrm-rehash");
	KTEST_ASSERT(t, !IS_ERR(k));
	for (int r = 0; r < 4; r++)
		set_thresholds(net, 32, 32);
	kthread_stop(k);
	KTEST_EXPECT(t, atomic_read(&w.wakes) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&w.torn), 0);
	KTEST_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
	for (auto *p : pols)
		xfrm_pol_put(p);
}

/*
 * The association tables grow the same way: a thread of higher priority on
 * the processor that is doubling them never finds the chains half moved, or
 * a lookup made there would wait on the odd generation for ever. The thread
 * counts the associations on the current by-destination table.
 */
int count_bydst_states(const MoveWatch *w)
{
	struct netns_xfrm *nx = net_xfrm(w->net);
	int n = 0;

	rcu_read_lock();
	struct hlist_head *table = READ_ONCE(nx->state_bydst);
	unsigned int mask = READ_ONCE(nx->state_hmask);
	for (unsigned int i = 0; i <= mask && n <= w->expect; i++) {
		struct xfrm_state *x;
		hlist_for_each_entry_rcu(x, &table[i], bydst)
			if (++n > w->expect)
				break;
	}
	rcu_read_unlock();
	return n;
}

void state_resize_not_preempted(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct netns_xfrm *nx = net_xfrm(net);
	constexpr int N = 512;
	for (int i = 0; i < N; i++) {
		struct xfrm_state *x = bare_state(net, IP1, IP2, __builtin_bswap32(0x1000 + i), 50, 0, XFRM_STATE_VALID);
		KTEST_ASSERT(t, x);
		KTEST_ASSERT(t, !xfrm_state_add(x));
	}
	flush_work(&nx->state_hash_work);
	MoveWatch w = { count_bydst_states, net, N, ATOMIC_INIT(0), ATOMIC_INIT(0) };
	struct task_struct *k = start_move_watch(&w, "xfrm-sa-move");
	KTEST_ASSERT(t, !IS_ERR(k));
	/* Doublings past what the count asks for, so that the moves last: each walks every old bucket. */
	while (nx->state_hmask < 65535) {
		unsigned int before = nx->state_hmask;
		KTEST_ASSERT(t, maybe_get_net(net));
		if (!schedule_work(&nx->state_hash_work))
			put_net(net);
		flush_work(&nx->state_hash_work);
		if (nx->state_hmask == before)
			break; /* no memory for the larger tables */
	}
	kthread_stop(k);
	KTEST_EXPECT(t, nx->state_hmask >= 65535U);
	KTEST_EXPECT(t, atomic_read(&w.wakes) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&w.torn), 0);
	KTEST_EXPECT_EQ(t, xfrm_state_flush(net, IPSEC_PROTO_ANY, false), 0);
}

/*
 * The three replay windows driven directly: a table of received sequence
 * numbers per window kind, each checked (and, when it says so, recorded
 * after the check), with the result, the two reject counters and the
 * window's top and high half after it; the numbering of sent packets up to
 * exhaustion; the windows refused at set-up.
 */
enum ReplayKind { LEGACY, BITMAP, ESN };

struct ReplayStep {
	u32 seq;
	char op; /* 'c' check, 'a' check then advance, 'A' advance alone, 'r' recheck */
	int ret;
	u32 window_rej, replay_rej;
	u32 top, hi; /* after the step */
	u32 input_hi; /* the high half the input path inferred, for 'r' */
};

struct ReplayCase {
	const char *name;
	ReplayKind kind;
	u32 window, bmp_len, top0, hi0;
	ReplayStep steps[12];
};

struct xfrm_state *replay_state(ReplayKind kind, u32 window, u32 bmp_len, u32 top, u32 hi)
{
	struct xfrm_state *x = xfrm_state_alloc(&init_net);

	if (!x)
		return nullptr;
	if (kind == LEGACY) {
		x->props.replay_window = (u8)window;
		x->replay.seq = top;
	} else {
		size_t len = sizeof(*x->replay_esn) + bmp_len * sizeof(u32);

		x->replay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
		x->preplay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
		if (!x->replay_esn || !x->preplay_esn) {
			x->km.state = XFRM_STATE_DEAD;
			xfrm_state_put(x);
			return nullptr;
		}
		x->replay_esn->bmp_len = bmp_len;
		x->replay_esn->replay_window = window;
		x->replay_esn->seq = top;
		x->replay_esn->seq_hi = hi;
		if (kind == ESN)
			x->props.flags |= XFRM_STATE_ESN;
	}
	return x;
}

void replay_windows(struct ktest *t)
{
	static const ReplayCase cases[] = {
		{ "legacy, 32", LEGACY, 32, 0, 0, 0, {
			{ 100, 'A', 0, 0, 0, 100, 0, 0 },
			{ 69, 'c', 0, 0, 0, 100, 0, 0 },
			{ 68, 'c', -EINVAL, 1, 0, 100, 0, 0 },
			{ 100, 'c', -EINVAL, 0, 1, 100, 0, 0 },
			{ 0, 'c', -EINVAL, 0, 0, 100, 0, 0 },
			{ 90, 'a', 0, 0, 0, 100, 0, 0 },
			{ 90, 'c', -EINVAL, 0, 1, 100, 0, 0 },
			{ 140, 'a', 0, 0, 0, 140, 0, 0 },
			{ 100, 'c', -EINVAL, 1, 0, 140, 0, 0 },
			{ 139, 'a', 0, 0, 0, 140, 0, 0 },
			{ 139, 'c', -EINVAL, 0, 1, 140, 0, 0 },
		} },
		{ "bitmap, 64 in two words", BITMAP, 64, 2, 0, 0, {
			{ 64, 'A', 0, 0, 0, 64, 0, 0 },
			{ 1, 'a', 0, 0, 0, 64, 0, 0 },
			{ 1, 'c', -EINVAL, 0, 1, 64, 0, 0 },
			{ 64, 'c', -EINVAL, 0, 1, 64, 0, 0 },
			{ 0, 'c', -EINVAL, 0, 0, 64, 0, 0 },
			{ 130, 'a', 0, 0, 0, 130, 0, 0 },
			{ 66, 'c', -EINVAL, 1, 0, 130, 0, 0 },
			{ 67, 'a', 0, 0, 0, 130, 0, 0 },
			{ 67, 'c', -EINVAL, 0, 1, 130, 0, 0 },
			{ 129, 'c', 0, 0, 0, 130, 0, 0 },
		} },
		{ "bitmap, 100 of 128 bits", BITMAP, 100, 4, 0, 0, {
			{ 250, 'A', 0, 0, 0, 250, 0, 0 },
			/* The first packet's bit is where the check looks for it, though 100 does not divide 2^32. */
			{ 250, 'c', -EINVAL, 0, 1, 250, 0, 0 },
			{ 151, 'a', 0, 0, 0, 250, 0, 0 },
			{ 150, 'c', -EINVAL, 1, 0, 250, 0, 0 },
			{ 300, 'a', 0, 0, 0, 300, 0, 0 },
			{ 250, 'c', -EINVAL, 0, 1, 300, 0, 0 },
			{ 251, 'c', 0, 0, 0, 300, 0, 0 },
			{ 201, 'c', 0, 0, 0, 300, 0, 0 },
			{ 200, 'c', -EINVAL, 1, 0, 300, 0, 0 },
		} },
		{ "extended, window across the wrap", ESN, 64, 2, 10, 0, {
			{ 10, 'A', 0, 0, 0, 10, 0, 0 },
			{ 0xfffffff0, 'a', 0, 0, 0, 10, 0, 0 },
			{ 0xfffffff0, 'c', -EINVAL, 0, 1, 10, 0, 0 },
			/* Below the bottom of a window across the wrap: the next range, far ahead. */
			{ 0xffffffc0, 'c', 0, 0, 0, 10, 0, 0 },
			{ 20, 'a', 0, 0, 0, 20, 0, 0 },
			{ 10, 'c', -EINVAL, 0, 1, 20, 0, 0 },
		} },
		{ "extended, into the next range", ESN, 64, 2, 0xfffffff0, 0, {
			{ 0xfffffff0, 'A', 0, 0, 0, 0xfffffff0, 0, 0 },
			{ 0xfffffff0, 'c', -EINVAL, 0, 1, 0xfffffff0, 0, 0 },
			{ 5, 'a', 0, 0, 0, 5, 1, 0 },
			{ 5, 'c', -EINVAL, 0, 1, 5, 1, 0 },
			{ 0xfffffff0, 'c', -EINVAL, 0, 1, 5, 1, 0 },
			{ 0xfffffff1, 'r', 0, 0, 0, 5, 1, 0 },
			{ 0xfffffff1, 'r', -EINVAL, 1, 0, 5, 1, 1 },
			{ 0, 'a', 0, 0, 0, 5, 1, 1 },
		} },
		{ "extended, 100 across the low half's wrap", ESN, 100, 4, 0xfffffff0, 0, {
			{ 0xfffffff0, 'A', 0, 0, 0, 0xfffffff0, 0, 0 },
			{ 5, 'a', 0, 0, 0, 5, 1, 0 },
			{ 5, 'c', -EINVAL, 0, 1, 5, 1, 0 },
			{ 0xfffffff0, 'c', -EINVAL, 0, 1, 5, 1, 0 },
			{ 0xfffffff1, 'c', 0, 0, 0, 5, 1, 0 },
		} },
	};
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	for (const auto &c : cases) {
		struct xfrm_state *x = replay_state(c.kind, c.window, c.bmp_len, c.top0, c.hi0);

		KTEST_ASSERT(t, x);
		KTEST_CASE_EQ(t, c.name, xfrm_init_replay(x), 0);
		for (const ReplayStep &st : c.steps) {
			if (!st.op)
				break;
			const u32 w0 = x->stats.replay_window, r0 = x->stats.replay;
			const __be32 net_seq = __builtin_bswap32(st.seq);
			int ret = 0;

			spin_lock_bh(&x->lock);
			if (st.op == 'r') {
				XFRM_SKB_CB(skb)->seq.input.hi = __builtin_bswap32(st.input_hi);
				ret = x->repl->recheck(x, skb, net_seq);
			} else if (st.op != 'A') {
				ret = x->repl->check(x, skb, net_seq);
			}
			if ((st.op == 'a' && ret == 0) || st.op == 'A')
				x->repl->advance(x, net_seq);
			spin_unlock_bh(&x->lock);
			const u32 top = c.kind == LEGACY ? x->replay.seq : x->replay_esn->seq;
			const u32 hi = c.kind == ESN ? x->replay_esn->seq_hi : 0;

			if (ret != st.ret || x->stats.replay_window - w0 != st.window_rej ||
			    x->stats.replay - r0 != st.replay_rej || top != st.top || hi != st.hi)
				ktest_fail(t, __FILE__, __LINE__,
					   "%s, %c %#x: %d (out of window %u, replayed %u, top %#x, high %u), "
					   "expected %d (%u, %u, %#x, %u)",
					   c.name, st.op, st.seq, ret, x->stats.replay_window - w0, x->stats.replay - r0, top,
					   hi, st.ret, st.window_rej, st.replay_rej, st.top, st.hi);
		}
		if (c.kind == BITMAP && c.window == 64) {
			/* From 64 to 130 the jump passed the window: only the new top's bit, (63 + 66) mod 64 = 1, and 67's, 2. */
			KTEST_CASE_EQ(t, c.name, x->replay_esn->bmp[0], (1U << 1) | (1U << 2));
			KTEST_CASE_EQ(t, c.name, x->replay_esn->bmp[1], 0U);
		}
		if (c.kind == ESN && c.top0 == 10)
			KTEST_CASE_EQ(t, c.name, xfrm_replay_seqhi(x, __builtin_bswap32(0xfffffff0)), 0xffffffffU);
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}

	/* Numbering sent packets: the last number is used, the next one fails and leaves the counter at its maximum. */
	static struct xfrm_type numbered = {};
	numbered.flags = XFRM_TYPE_REPLAY_PROT;
	static const struct {
		const char *name;
		ReplayKind kind;
		u32 oseq, oseq_hi;
		int ret;
		u32 low, hi; /* numbered as, or the counter left at */
	} outs[] = {
		{ "legacy, last number", LEGACY, 0xfffffffe, 0, 0, 0xffffffff, 0 },
		{ "legacy, exhausted", LEGACY, 0xffffffff, 0, -EOVERFLOW, 0xffffffff, 0 },
		{ "bitmap, exhausted", BITMAP, 0xffffffff, 0, -EOVERFLOW, 0xffffffff, 0 },
		{ "extended, into the next range", ESN, 0xffffffff, 0, 0, 0, 1 },
		{ "extended, exhausted", ESN, 0xffffffff, 0xffffffff, -EOVERFLOW, 0xffffffff, 0xffffffff },
	};
	for (const auto &o : outs) {
		struct xfrm_state *x = replay_state(o.kind, 32, 1, 0, 0);

		KTEST_ASSERT(t, x);
		KTEST_CASE_EQ(t, o.name, xfrm_init_replay(x), 0);
		x->type = &numbered;
		if (o.kind == LEGACY) {
			x->replay.oseq = o.oseq;
		} else {
			x->replay_esn->oseq = o.oseq;
			x->replay_esn->oseq_hi = o.oseq_hi;
		}
		spin_lock_bh(&x->lock);
		int ret = x->repl->overflow(x, skb);
		spin_unlock_bh(&x->lock);
		KTEST_CASE_EQ(t, o.name, ret, o.ret);
		if (ret) {
			KTEST_CASE_EQ(t, o.name, o.kind == LEGACY ? x->replay.oseq : x->replay_esn->oseq, o.low);
			if (o.kind == ESN)
				KTEST_CASE_EQ(t, o.name, x->replay_esn->oseq_hi, o.hi);
		} else {
			KTEST_CASE_EQ(t, o.name, XFRM_SKB_CB(skb)->seq.output.low, o.low);
			KTEST_CASE_EQ(t, o.name, XFRM_SKB_CB(skb)->seq.output.hi, o.hi);
		}
		x->type = nullptr;
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}

	/* Windows the records cannot hold, and an extended one of no size. */
	static const struct {
		const char *name;
		ReplayKind kind;
		u32 window, bmp_len;
	} refused[] = {
		{ "bitmap of 65 in two words", BITMAP, 65, 2 },
		{ "extended of size 0", ESN, 0, 1 },
		{ "extended of 33 in one word", ESN, 33, 1 },
	};
	for (const auto &r : refused) {
		struct xfrm_state *x = replay_state(r.kind, r.window, r.bmp_len, 0, 0);

		KTEST_ASSERT(t, x);
		KTEST_CASE_EQ(t, r.name, xfrm_init_replay(x), -EINVAL);
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}
	kfree_skb(skb);
}

/* The flow's bundle for IP1 -> IP2 (UDP, source port sport) in net, or the route's error. */
struct dst_entry *bundle_route(struct net *net, u16 sport = 0)
{
	struct flowi4 fl4 = {};

	fl4.daddr = IP2;
	fl4.saddr = IP1;
	fl4.flowi4_proto = IPPROTO_UDP;
	fl4.fl4_sport = be16(sport);
	fl4.fl4_dport = be16(5002);
	struct rtable *rt = ip_route_output_key(net, &fl4);
	return IS_ERR(rt) ? reinterpret_cast<struct dst_entry *>(rt) : &rt->dst;
}

/*
 * A bundle reads as the route it was built over: a host route with a hop
 * limit of 7 gives its bundle that metric, and the ESP packet that leaves
 * carries TTL 7.
 */
void bundle_keeps_route_metrics(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, setup_pair(lp));
	struct net *net = lp.net(0);
	{
		struct {
			struct nlattr a;
			u32 v;
		} mx = { { 8, RTAX_HOPLIMIT }, 7 };
		struct fib_config cfg = {};

		cfg.fc_dst = IP2;
		cfg.fc_dst_len = 32;
		cfg.fc_type = RTN_UNICAST;
		cfg.fc_scope = RT_SCOPE_LINK;
		cfg.fc_protocol = ROUTE_PROTO_STATIC;
		cfg.fc_table = RT_TABLE_MAIN;
		cfg.fc_oif = lp.dev[0]->ifindex;
		cfg.fc_mx = &mx.a;
		cfg.fc_mx_len = sizeof(mx);
		cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
		cfg.fc_nlinfo.nl_net = net;
		RtnlGuard g;
		struct fib_table *tb = fib_get_table(net, RT_TABLE_MAIN);
		KTEST_ASSERT(t, tb);
		KTEST_ASSERT(t, fib_table_insert(net, tb, &cfg) == 0);
	}
	struct dst_entry *d = bundle_route(net);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT(t, dst_xfrm(d) != nullptr);
	KTEST_EXPECT_EQ(t, dst_metric(xfrm_dst_of(d)->path, RTAX_HOPLIMIT), 7U);
	KTEST_EXPECT_EQ(t, dst_metric(d, RTAX_HOPLIMIT), 7U);
	dst_release(d);

	struct socket *s1 = udp_socket(net, IP1, 5001);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s1 && s2);
	char buf[16];
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "hop"), 3);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 3);
	const struct frame *f = last_esp_frame(&lp.watch(0));
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, f->data[8], 7);
	sock_release(s1);
	sock_release(s2);
}

/*
 * A stream socket over a plain route to a device with generic segmentation
 * hands it large buffers; over an ESP bundle, whose headers the socket's
 * segments must leave room for, it keeps no segmentation feature and
 * sends one segment per buffer.
 */
void bundle_route_turns_segmentation_off(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, setup_pair(lp));
	struct net *net = lp.net(0);
	/* The device segments in software. */
	lp.dev[0]->features |= NETIF_F_GSO;
	static const struct {
		const char *name;
		bool bundle;
	} cases[] = {
		{ "plain route", false },
		{ "ESP bundle", true },
	};

	for (const auto &c : cases) {
		struct socket *sock;

		KTEST_ASSERT(t, sock_create_kern(net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) == 0);
		struct sock *sk = sock->sk;
		struct dst_entry *d;
		if (c.bundle) {
			d = bundle_route(net);
		} else {
			struct flowi4 fl4 = {};

			fl4.daddr = IP2;
			fl4.saddr = IP1;
			fl4.flowi4_proto = IPPROTO_TCP;
			struct rtable *rt = __ip_route_output_key(net, &fl4);
			d = IS_ERR(rt) ? reinterpret_cast<struct dst_entry *>(rt) : &rt->dst;
		}
		if (IS_ERR(d)) {
			KTEST_CASE_EQ(t, c.name, PTR_ERR(d), 0L);
			sock_release(sock);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, dst_xfrm(d) != nullptr, c.bundle);
		KTEST_CASE_EQ(t, c.name, d->dev == lp.dev[0], true);
		const u16 dev_segs = lp.dev[0]->gso_max_segs;
		sk->sk_gso_type = SKB_GSO_TCPV4;
		lock_sock(sk);
		sk_setup_caps(sk, d);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, (sk->sk_route_caps & NETIF_F_GSO_MASK) == 0, c.bundle);
		KTEST_CASE_EQ(t, c.name, (sk->sk_route_caps & NETIF_F_TSO) != 0, !c.bundle);
		KTEST_CASE_EQ(t, c.name, (sk->sk_route_caps & NETIF_F_SG) != 0, !c.bundle);
		KTEST_CASE_EQ(t, c.name, (unsigned int)sk->sk_gso_max_segs, c.bundle ? 1U : (unsigned int)dev_segs);
		sock_release(sock);
	}
}

/*
 * A tunnel bundle's packets are the flow's own: the MTU of the flow's
 * route bounds them as well as what the tunnel's outer route leaves room
 * for. A host route to the inner end with an MTU of 1200 gives the bundle
 * 1200; without one, the outer route's MTU less the tunnel's overhead.
 */
void tunnel_bundle_mtu_bounded_by_the_flows_route(struct ktest *t)
{
	Pair lp;
	int err;
	const __be32 far = A(10, 9, 0, 3);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KTEST_ASSERT(t, add_esp_state(net, IP1, far, SPI_AB, &err, 0, XFRM_MODE_TUNNEL));
	struct xfrm_policy *out = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, out);
	out->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
	out->xfrm_vec[0].id.daddr.a4 = far;
	out->xfrm_vec[0].saddr.a4 = IP1;
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0));
	xfrm_pol_put(out);

	struct dst_entry *d = bundle_route(net);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_ASSERT(t, dst_xfrm(d) != nullptr);
	struct dst_entry *outer = xfrm_dst_of(d)->route;
	KTEST_ASSERT(t, outer && !dst_xfrm(outer));
	const u32 tunnel_room = xfrm_state_mtu(dst_xfrm(d), (int)dst_mtu(outer));
	KTEST_EXPECT(t, tunnel_room > 1200 && tunnel_room < dst_mtu(outer));
	KTEST_EXPECT_EQ(t, dst_mtu(d), tunnel_room);
	dst_release(d);
	{
		struct {
			struct nlattr a;
			u32 v;
		} mx = { { 8, RTAX_MTU }, 1200 };
		struct fib_config cfg = {};

		cfg.fc_dst = IP2;
		cfg.fc_dst_len = 32;
		cfg.fc_type = RTN_UNICAST;
		cfg.fc_scope = RT_SCOPE_LINK;
		cfg.fc_protocol = ROUTE_PROTO_STATIC;
		cfg.fc_table = RT_TABLE_MAIN;
		cfg.fc_oif = lp.dev[0]->ifindex;
		cfg.fc_mx = &mx.a;
		cfg.fc_mx_len = sizeof(mx);
		cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
		cfg.fc_nlinfo.nl_net = net;
		RtnlGuard g;
		struct fib_table *tb = fib_get_table(net, RT_TABLE_MAIN);
		KTEST_ASSERT(t, tb);
		KTEST_ASSERT(t, fib_table_insert(net, tb, &cfg) == 0);
	}
	d = bundle_route(net);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_ASSERT(t, dst_xfrm(d) != nullptr);
	KTEST_EXPECT_EQ(t, dst_mtu(xfrm_dst_of(d)->path), 1200U);
	KTEST_EXPECT_EQ(t, dst_mtu(d), 1200U);
	dst_release(d);
}

/*
 * The route to a tunnel's far end is chosen with the flow's TOS: a route
 * kept for TOS 0x10 that refuses the far end fails a flow of that TOS,
 * while the same flow without TOS gets its bundle.
 */
void tunnel_route_by_tos(struct ktest *t)
{
	Pair lp;
	int err;
	const __be32 far = A(10, 9, 0, 3);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KTEST_ASSERT(t, add_esp_state(net, IP1, far, SPI_AB, &err, 0, XFRM_MODE_TUNNEL));
	struct xfrm_policy *out = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, out);
	out->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
	out->xfrm_vec[0].id.daddr.a4 = far;
	out->xfrm_vec[0].saddr.a4 = IP1;
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0));
	xfrm_pol_put(out);
	{
		struct fib_config cfg = {};

		cfg.fc_dst = far;
		cfg.fc_dst_len = 32;
		cfg.fc_tos = 0x10;
		cfg.fc_type = RTN_UNREACHABLE;
		cfg.fc_scope = RT_SCOPE_UNIVERSE;
		cfg.fc_protocol = ROUTE_PROTO_STATIC;
		cfg.fc_table = RT_TABLE_MAIN;
		cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
		cfg.fc_nlinfo.nl_net = net;
		RtnlGuard g;
		struct fib_table *tb = fib_get_table(net, RT_TABLE_MAIN);
		KTEST_ASSERT(t, tb);
		KTEST_ASSERT(t, fib_table_insert(net, tb, &cfg) == 0);
	}
	static const struct {
		const char *name;
		u8 tos;
		bool bundle;
	} cases[] = {
		{ "no TOS: the far end's ordinary route", 0x00, true },
		{ "TOS 0x10: the far end is unreachable", 0x10, false },
		{ "TOS 0x11 selects as 0x10 does", 0x11, false },
	};
	for (const auto &c : cases) {
		struct flowi4 fl4 = {};

		fl4.daddr = IP2;
		fl4.saddr = IP1;
		fl4.flowi4_proto = IPPROTO_UDP;
		fl4.fl4_dport = be16(5002);
		struct rtable *rt = ip_route_output_key(net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		fl4.flowi4_tos = c.tos;
		struct dst_entry *d = xfrm_lookup(net, &rt->dst, flowi4_to_flowi(&fl4), nullptr, 0);
		KTEST_CASE_EQ(t, c.name, !IS_ERR(d) && dst_xfrm(d) != nullptr, c.bundle);
		if (!IS_ERR(d))
			dst_release(d);
	}
}

/*
 * Bundles live in the flow cache: the next lookup of the flow gets the same
 * one, a replaced policy or a deleted association makes it stale (its check
 * fails and the next lookup builds anew or falls back), and the namespace's
 * entry threshold refuses new entries past twice its value.
 */
void bundle_cache(struct ktest *t)
{
	Pair lp;
	Crypto c;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	KTEST_ASSERT(t, setup_pair(lp));
	struct net *net = lp.net(0);

	struct dst_entry *d1 = bundle_route(net);
	KTEST_ASSERT(t, !IS_ERR(d1));
	KTEST_EXPECT(t, dst_xfrm(d1) != nullptr);
	KTEST_EXPECT(t, xfrm_bundle_ok(xfrm_dst_of(d1)));
	KTEST_EXPECT(t, dst_check(d1, 0) == d1);
	struct dst_entry *d2 = bundle_route(net);
	KTEST_ASSERT(t, !IS_ERR(d2));
	KTEST_EXPECT(t, d2 == d1); /* reused, not built again */
	dst_release(d2);
	/* A bundle's neighbour is its final route's; a user's complaint drops the entry (it is always checked). */
	const struct dst_entry *path = xfrm_dst_of(d1)->path;
	KTEST_ASSERT(t, path && path->ops->neigh_lookup);
	struct neighbour *n = d1->ops->neigh_lookup(d1, nullptr, &IP2);
	struct neighbour *pn = path->ops->neigh_lookup(path, nullptr, &IP2);
	KTEST_EXPECT(t, n && n == pn);
	if (n)
		neigh_release(n);
	if (pn)
		neigh_release(pn);
	dst_hold(d1);
	KTEST_EXPECT(t, d1->ops->negative_advice(d1) == nullptr);
	KTEST_EXPECT(t, atomic_read(&d1->__refcnt) >= 1);
	/* Another flow (another source port) has a bundle of its own. */
	struct dst_entry *other = bundle_route(net, 4000);
	KTEST_ASSERT(t, !IS_ERR(other));
	KTEST_EXPECT(t, dst_xfrm(other) && other != d1);
	dst_release(other);

	/* A replacement of the policy: the old bundle fails its check, a new one is built. */
	struct xfrm_policy *repl = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, repl);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, repl, 0));
	KTEST_EXPECT(t, !xfrm_bundle_ok(xfrm_dst_of(d1)));
	KTEST_EXPECT(t, dst_check(d1, 0) == nullptr);
	struct dst_entry *d3 = bundle_route(net);
	KTEST_ASSERT(t, !IS_ERR(d3));
	KTEST_EXPECT(t, dst_xfrm(d3) != nullptr && d3 != d1);
	KTEST_EXPECT(t, xfrm_dst_of(d3)->pols[0] == repl);
	dst_release(d1);
	/* Its successor is reused in turn. */
	d2 = bundle_route(net);
	KTEST_ASSERT(t, !IS_ERR(d2));
	KTEST_EXPECT(t, d2 == d3);
	dst_release(d2);

	/*
	 * The association goes: the bundle fails its check. While a new one is
	 * being negotiated the flow keeps the stale bundle, whose output finds
	 * its association dead: nothing leaves.
	 */
	struct xfrm_state *x = state_of(net);
	KTEST_ASSERT(t, x);
	KTEST_EXPECT_EQ(t, xfrm_state_delete(x), 0);
	xfrm_state_put(x);
	KTEST_EXPECT(t, dst_check(d3, 0) == nullptr);
	struct dst_entry *d4 = bundle_route(net);
	KTEST_ASSERT(t, !IS_ERR(d4));
	KTEST_EXPECT(t, d4 == d3);
	KTEST_EXPECT(t, !xfrm_bundle_ok(xfrm_dst_of(d4)));
	dst_release(d4);
	dst_release(d3);

	/* Back with an association: bundles again, then the entry threshold. */
	int err;
	x = add_esp_state(net, IP1, IP2, SPI_AB, &err);
	KTEST_ASSERT(t, x);
	struct dst_entry *held[3];
	for (int i = 0; i < 3; i++) {
		held[i] = bundle_route(net, (u16)(4100 + i));
		KTEST_ASSERT(t, !IS_ERR(held[i]) && dst_xfrm(held[i]));
	}
	struct dst_ops *ops = &net_xfrm(net)->xfrm4_dst_ops;
	int thresh = ops->gc_thresh;
	KTEST_EXPECT_EQ(t, thresh, 2147483647);
	KTEST_EXPECT(t, dst_entries_get_slow(ops) >= 3);
	/* The allocator and the collector compare the counter's fast read: fold the processors' parts into it. */
	percpu_counter_set(&ops->pcpuc_entries, dst_entries_get_slow(ops));
	ops->gc_thresh = 1;
	struct dst_entry *refused = bundle_route(net, 4200);
	KTEST_EXPECT(t, IS_ERR(refused));
	if (!IS_ERR(refused))
		dst_release(refused);
	ops->gc_thresh = thresh;
	struct dst_entry *again = bundle_route(net, 4200);
	KTEST_EXPECT(t, !IS_ERR(again) && dst_xfrm(again));
	if (!IS_ERR(again))
		dst_release(again);
	for (auto *d : held)
		dst_release(d);
	xfrm_pol_put(repl);
}

/*
 * IPv4's collector counts bundle entries exactly: an entry still in a
 * processor's unfolded part of the counter counts. With 2n entries read
 * fast and one more unfolded, a threshold of n refuses the next entry.
 */
void bundle_entries_counted_exactly(struct ktest *t)
{
	Pair lp;

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, setup_pair(lp));
	struct net *net = lp.net(0);
	struct dst_ops *ops = &net_xfrm(net)->xfrm4_dst_ops;
	struct dst_entry *held[4] = {};
	int nheld = 0;
	/* Fold the counter at an even count, then add one entry the fast read does not see. */
	for (; nheld < 3; nheld++) {
		held[nheld] = bundle_route(net, (u16)(4300 + nheld));
		KTEST_ASSERT(t, !IS_ERR(held[nheld]) && dst_xfrm(held[nheld]));
		if (nheld >= 1 && dst_entries_get_slow(ops) % 2 == 0) {
			nheld++;
			break;
		}
	}
	percpu_counter_set(&ops->pcpuc_entries, dst_entries_get_slow(ops));
	const int folded = dst_entries_get_fast(ops);
	KTEST_ASSERT(t, folded >= 2 && folded % 2 == 0);
	held[nheld] = bundle_route(net, (u16)(4300 + nheld));
	KTEST_ASSERT(t, !IS_ERR(held[nheld]) && dst_xfrm(held[nheld]));
	nheld++;
	KTEST_EXPECT_EQ(t, dst_entries_get_fast(ops), folded);
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(ops), folded + 1);
	const int thresh = ops->gc_thresh;
	ops->gc_thresh = folded / 2;
	struct dst_entry *refused = bundle_route(net, 4400);
	ops->gc_thresh = thresh;
	KTEST_EXPECT(t, IS_ERR(refused));
	if (!IS_ERR(refused))
		dst_release(refused);
	for (int i = 0; i < nheld; i++)
		dst_release(held[i]);
}

/*
 * A bundle is its flow cache's, not its users': the last user letting go
 * frees nothing and the next lookup hands the same bundle out again; the
 * cache letting go of it frees it at once when nobody holds it, else once
 * its last holder lets go.
 */
void bundles_freed_when_the_cache_lets_go(struct ktest *t)
{
	Pair lp;
	Crypto c;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	KTEST_ASSERT(t, setup_pair(lp));
	struct net *net = lp.net(0);
	WatchDestroy w(&net_xfrm(net)->xfrm4_dst_ops);
	static const struct {
		const char *name;
		bool held;
	} cases[] = {
		{ "nobody holds it", false },
		{ "a user still holds it", true },
	};

	for (const auto &cs : cases) {
		struct dst_entry *d = bundle_route(net);

		KTEST_ASSERT(t, !IS_ERR(d) && dst_xfrm(d));
		w.watch(d, nullptr);
		KTEST_CASE_EQ(t, cs.name, (d->flags & DST_NOCACHE) == 0, true);
		dst_release(d);
		rcu_barrier();
		KTEST_CASE_EQ(t, cs.name, w.seen(), 0);
		struct dst_entry *again = bundle_route(net);

		KTEST_ASSERT(t, !IS_ERR(again));
		KTEST_CASE_EQ(t, cs.name, again == d, true);
		KTEST_CASE_EQ(t, cs.name, dst_check(again, 0) == again, true);
		if (!cs.held)
			dst_release(again);
		/* Every cached result made stale, the cache drops its entries through its collector. */
		atomic_inc(&net_xfrm(net)->flow_cache_genid);
		flow_cache_flush(net);
		flush_work(&net_xfrm(net)->flow_cache_gc_work);
		rcu_barrier();
		KTEST_CASE_EQ(t, cs.name, w.seen(), cs.held ? 0 : 1);
		if (cs.held) {
			ktest_collect_dsts();
			KTEST_CASE_EQ(t, cs.name, w.seen(), 0);
			KTEST_CASE_EQ(t, cs.name, (int)again->obsolete, DST_OBSOLETE_DEAD);
			dst_release(again);
			ktest_collect_dsts();
			KTEST_CASE_EQ(t, cs.name, w.seen(), 1);
		}
	}
	w.watch(nullptr, nullptr);
}

/*
 * Larval drop off: datagrams of a flow whose association is missing wait
 * on the policy's hold queue (at most 101; the next is refused) and leave,
 * through the new bundle, once the association exists.
 */
int held_frees;

void count_held_free(struct sk_buff *)
{
	held_frees++;
}

void hold_queue(struct ktest *t)
{
	Pair lp;
	Crypto c;

	KTEST_ASSERT(t, lp.ok() && c.ok);
	int err;
	struct xfrm_state *xb = add_esp_state(lp.net(1), IP1, IP2, SPI_AB, &err);
	struct xfrm_policy *out = make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_ALLOW, true);
	struct xfrm_policy *in = make_policy(lp.net(1), IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, xb && out && in);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0) && !xfrm_policy_insert(XFRM_POLICY_IN, in, 0));
	xfrm_pol_put(in);
	net_xfrm(lp.net(0))->sysctl_larval_drop = 0;
	struct socket *s1 = udp_socket(lp.net(0), IP1, 5001);
	struct socket *s2 = udp_socket(lp.net(1), IP2, 5002);
	KTEST_ASSERT(t, s1 && s2);

	int before = atomic_read(&lp.watch(0).nframes);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "first"), 5);
	KTEST_EXPECT_EQ(t, udp_send(s1, IP2, 5002, "second"), 6);
	KTEST_EXPECT_EQ(t, skb_queue_len(&out->polq.hold_queue), 2U);
	KTEST_EXPECT_EQ(t, atomic_read(&lp.watch(0).nframes), before);
	KTEST_EXPECT(t, timer_pending(&out->polq.hold_timer));
	{
		/* A buffer whose fast clone the same socket sent before (still in flight) is not held twice. */
		struct flowi4 fl4 = {};
		fl4.daddr = IP2;
		fl4.saddr = IP1;
		fl4.flowi4_proto = IPPROTO_UDP;
		fl4.fl4_dport = be16(5002);
		fl4.fl4_sport = be16(5001);
		struct rtable *rt = __ip_route_output_key_hash(lp.net(0), &fl4, -1);
		KTEST_ASSERT(t, !IS_ERR(rt));
		struct dst_entry *qd =
			xfrm_lookup(lp.net(0), &rt->dst, flowi4_to_flowi(&fl4), nullptr, XFRM_LOOKUP_QUEUE);
		KTEST_ASSERT(t, !IS_ERR(qd));
		KTEST_EXPECT(t, (qd->flags & DST_XFRM_QUEUE) != 0);
		struct sk_buff *orig = alloc_skb_fclone(64, GFP_KERNEL);
		KTEST_ASSERT(t, orig);
		struct sk_buff *sent = skb_clone(orig, GFP_KERNEL);
		KTEST_ASSERT(t, sent);
		sent->sk = s1->sk; /* not charged: the case only asks who sent it */
		held_frees = 0;
		orig->destructor = count_held_free;
		dst_hold(qd);
		skb_dst_set(orig, qd);
		KTEST_EXPECT_EQ(t, qd->output(lp.net(0), s1->sk, orig), 0);
		KTEST_EXPECT_EQ(t, held_frees, 1);
		KTEST_EXPECT_EQ(t, skb_queue_len(&out->polq.hold_queue), 2U);
		sent->sk = nullptr;
		kfree_skb(sent);
		dst_release(qd);
	}

	/* The association arrives: the next retry sends both, in order, through the bundle. */
	struct xfrm_state *xa = add_esp_state(lp.net(0), IP1, IP2, SPI_AB, &err);
	KTEST_ASSERT(t, xa);
	char buf[16] = {};
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 5);
	KTEST_EXPECT_EQ(t, memcmp(buf, "first", 5), 0);
	KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 6);
	KTEST_EXPECT_EQ(t, memcmp(buf, "second", 6), 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&out->polq.hold_queue), 0U);
	KTEST_EXPECT_EQ(t, out->polq.timeout, 0UL);
	KTEST_EXPECT(t, last_esp_frame(&lp.watch(0)) != nullptr);

	/* Without an association again (another destination port's flow of a new policy): the limit. */
	struct xfrm_state *gone = state_of(lp.net(0));
	KTEST_ASSERT(t, gone);
	KTEST_EXPECT_EQ(t, xfrm_state_delete(gone), 0);
	xfrm_state_put(gone);
	struct xfrm_policy *repl = make_policy(lp.net(0), IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, repl);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, repl, 0));
	int sent = 0, refused = 0;
	for (int i = 0; i < 102; i++) {
		int r = udp_send(s1, IP2, 5002, "held");
		sent += r == 4;
		refused += r == -EAGAIN;
	}
	KTEST_EXPECT_EQ(t, sent, 101);
	KTEST_EXPECT_EQ(t, refused, 1);
	KTEST_EXPECT_EQ(t, skb_queue_len(&repl->polq.hold_queue), 101U);
	/* Deleting the policy drops what it held. */
	KTEST_EXPECT_EQ(t, xfrm_policy_delete(repl, XFRM_POLICY_OUT), 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&repl->polq.hold_queue), 0U);
	xfrm_pol_put(repl);
	xfrm_pol_put(out);
	sock_release(s1);
	sock_release(s2);
}

/* The family glue's small rules: the route-selecting TOS bits, the registry's refusals. */
void policy_family_glue(struct ktest *t)
{
	const struct xfrm_policy_afinfo *v4 = xfrm_policy_get_afinfo(AF_INET);

	KTEST_ASSERT(t, v4);
	static const struct {
		u8 tos, want;
	} tos_cases[] = { { 0xFF, 0x1C }, { 0x10, 0x10 }, { 0x03, 0x00 }, { 0x1D, 0x1C }, { 0x00, 0x00 } };
	for (const auto &c : tos_cases) {
		struct flowi fl = {};

		fl.u.ip4.flowi4_tos = c.tos;
		KTEST_EXPECT_EQ(t, v4->get_tos(&fl), (int)c.want);
	}
	KTEST_EXPECT(t, v4->garbage_collect == xfrm_garbage_collect_deferred);
	KTEST_EXPECT(t, v4->dst_ops->check == xfrm_dst_check);

	struct xfrm_policy_afinfo far = {};
	far.family = 43;
	KTEST_EXPECT_EQ(t, xfrm_policy_register_afinfo(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, xfrm_policy_register_afinfo(&far), -EAFNOSUPPORT);
	struct xfrm_policy_afinfo dup = *v4;
	KTEST_EXPECT_EQ(t, xfrm_policy_register_afinfo(&dup), -EEXIST);
	KTEST_EXPECT_EQ(t, xfrm_policy_unregister_afinfo(&dup), -EINVAL);
	KTEST_EXPECT(t, xfrm_policy_get_afinfo(AF_INET) == v4);
}

} // namespace

namespace {

/* ---- bundles of two policies, and of one family inside the other ---- */

/* A valid ESP association from -> to of family, for packets of sel_family (0: either); NULL on failure. */
struct xfrm_state *add_esp_state_at(struct net *net, unsigned short family, const xfrm_address_t &from,
				    const xfrm_address_t &to, __be32 spi, u8 mode, u32 reqid, unsigned short sel_family,
				    int *errp)
{
	struct xfrm_state *x = xfrm_state_alloc(net);

	*errp = -ENOMEM;
	if (!x)
		return nullptr;
	x->id.daddr = to;
	x->id.spi = spi;
	x->id.proto = 50;
	x->props.saddr = from;
	x->props.family = family;
	x->props.mode = mode;
	x->props.reqid = reqid;
	x->props.replay_window = 32;
	x->sel.family = sel_family;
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
	return x;
}

void set_esp_tmpl(struct xfrm_tmpl *tm, unsigned short encap_family, const xfrm_address_t &from,
		  const xfrm_address_t &to, u8 mode, u32 reqid)
{
	*tm = {};
	tm->id.proto = 50;
	tm->id.daddr = to;
	tm->saddr = from;
	tm->encap_family = encap_family;
	tm->mode = mode;
	tm->reqid = reqid;
	tm->aalgos = tm->ealgos = tm->calgos = ~0U;
}

/*
 * A sub policy and the main policy of one flow make one bundle. Over IPv6
 * its associations go in the family's outbound order whichever policy
 * named them: the transport association (of the main policy) before the
 * tunnel (of the sub policy).
 */
void two_policies_one_bundle(struct ktest *t)
{
	TestNet tn;
	int err;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	xfrm_address_t lo6 = {};
	lo6.in6 = loopback6();
	KTEST_ASSERT(t, add_esp_state_at(net, AF_INET6, lo6, lo6, __builtin_bswap32(0x501), XFRM_MODE_TUNNEL, 51,
					 AF_INET6, &err));
	KTEST_ASSERT(t, add_esp_state_at(net, AF_INET6, lo6, lo6, __builtin_bswap32(0x502), XFRM_MODE_TRANSPORT, 52,
					 AF_INET6, &err));
	struct xfrm_policy *sub = policy6(net, XFRM_POLICY_ALLOW, true);
	struct xfrm_policy *main_pol = policy6(net, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, sub && main_pol);
	sub->type = XFRM_POLICY_TYPE_SUB;
	set_esp_tmpl(&sub->xfrm_vec[0], AF_INET6, lo6, lo6, XFRM_MODE_TUNNEL, 51);
	set_esp_tmpl(&main_pol->xfrm_vec[0], AF_INET6, lo6, lo6, XFRM_MODE_TRANSPORT, 52);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, sub, 0));
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, main_pol, 0));

	struct flowi6 fl6 = {};
	fl6.daddr = fl6.saddr = loopback6();
	fl6.flowi6_proto = IPPROTO_UDP;
	fl6.fl6_dport = be16(6002);
	struct dst_entry *route = ip6_route_output(net, nullptr, &fl6);
	KTEST_ASSERT(t, !IS_ERR(route) && !route->error);
	struct dst_entry *d = xfrm_lookup(net, route, flowi6_to_flowi(&fl6), nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(d));
	const struct xfrm_state *first = dst_xfrm(d);
	const struct xfrm_state *second = first ? dst_xfrm(xfrm_dst_of(d)->route) : nullptr;
	KTEST_EXPECT_EQ(t, xfrm_dst_of(d)->num_pols, 2);
	KTEST_EXPECT_EQ(t, xfrm_dst_of(d)->num_xfrms, 2);
	KTEST_EXPECT(t, first && first->props.mode == XFRM_MODE_TRANSPORT && first->props.reqid == 52);
	KTEST_EXPECT(t, second && second->props.mode == XFRM_MODE_TUNNEL && second->props.reqid == 51);
	dst_release(d);
	xfrm_pol_put(sub);
	xfrm_pol_put(main_pol);
}

/*
 * A bundle built for a sub and a main policy is stale once either goes:
 * the main policy's deletion leaves the flow to the sub policy alone (its
 * tunnel), not to the main policy's transform as well.
 */
void two_policies_bundle_stale_when_either_goes(struct ktest *t)
{
	TestNet tn;
	int err;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	xfrm_address_t lo6 = {};
	lo6.in6 = loopback6();
	KTEST_ASSERT(t, add_esp_state_at(net, AF_INET6, lo6, lo6, __builtin_bswap32(0x511), XFRM_MODE_TUNNEL, 61,
					 AF_INET6, &err));
	KTEST_ASSERT(t, add_esp_state_at(net, AF_INET6, lo6, lo6, __builtin_bswap32(0x512), XFRM_MODE_TRANSPORT, 62,
					 AF_INET6, &err));
	struct xfrm_policy *sub = policy6(net, XFRM_POLICY_ALLOW, true);
	struct xfrm_policy *main_pol = policy6(net, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, sub && main_pol);
	sub->type = XFRM_POLICY_TYPE_SUB;
	set_esp_tmpl(&sub->xfrm_vec[0], AF_INET6, lo6, lo6, XFRM_MODE_TUNNEL, 61);
	set_esp_tmpl(&main_pol->xfrm_vec[0], AF_INET6, lo6, lo6, XFRM_MODE_TRANSPORT, 62);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, sub, 0));
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, main_pol, 0));

	struct flowi6 fl6 = {};
	fl6.daddr = fl6.saddr = loopback6();
	fl6.flowi6_proto = IPPROTO_UDP;
	fl6.fl6_dport = be16(6002);
	auto lookup = [&]() -> struct dst_entry * {
		struct dst_entry *route = ip6_route_output(net, nullptr, &fl6);
		if (IS_ERR(route) || route->error)
			return static_cast<struct dst_entry *>(ERR_PTR(-EHOSTUNREACH));
		return xfrm_lookup(net, route, flowi6_to_flowi(&fl6), nullptr, 0);
	};
	struct dst_entry *d = lookup();
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, xfrm_dst_of(d)->num_xfrms, 2);
	KTEST_EXPECT(t, xfrm_bundle_ok(xfrm_dst_of(d)));
	KTEST_EXPECT_EQ(t, xfrm_policy_delete(main_pol, XFRM_POLICY_OUT), 0);
	KTEST_EXPECT(t, !xfrm_bundle_ok(xfrm_dst_of(d)));
	struct dst_entry *d2 = lookup();
	KTEST_ASSERT(t, !IS_ERR(d2));
	KTEST_EXPECT(t, d2 != d);
	KTEST_EXPECT_EQ(t, xfrm_dst_of(d2)->num_pols, 1);
	KTEST_EXPECT_EQ(t, xfrm_dst_of(d2)->num_xfrms, 1);
	KTEST_EXPECT(t, dst_xfrm(d2) && dst_xfrm(d2)->props.mode == XFRM_MODE_TUNNEL);
	dst_release(d2);
	dst_release(d);
	xfrm_pol_put(sub);
	xfrm_pol_put(main_pol);
}

/*
 * An IPv6 bundle entry still held when its namespace ends: the devices go
 * (loopback's IPv6 data among the first) while the entry waits among the
 * freed routes; the end of the devices moves what it can and leaves the
 * entry to its holder, who lets go afterwards.
 */
void bundle6_held_past_its_namespace(struct ktest *t)
{
	struct dst_entry *d = nullptr;
	struct net_device *lo = nullptr;
	{
		TestNet tn;
		int err;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		xfrm_address_t lo6 = {};
		lo6.in6 = loopback6();
		KTEST_ASSERT(t, add_esp_state_at(net, AF_INET6, lo6, lo6, __builtin_bswap32(0x521), XFRM_MODE_TRANSPORT,
						 71, AF_INET6, &err));
		struct xfrm_policy *pol = policy6(net, XFRM_POLICY_ALLOW, true);
		KTEST_ASSERT(t, pol);
		set_esp_tmpl(&pol->xfrm_vec[0], AF_INET6, lo6, lo6, XFRM_MODE_TRANSPORT, 71);
		KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0));
		xfrm_pol_put(pol);
		struct flowi6 fl6 = {};
		fl6.daddr = fl6.saddr = loopback6();
		fl6.flowi6_proto = IPPROTO_UDP;
		fl6.fl6_dport = be16(6002);
		struct dst_entry *route = ip6_route_output(net, nullptr, &fl6);
		KTEST_ASSERT(t, !IS_ERR(route) && !route->error);
		d = xfrm_lookup(net, route, flowi6_to_flowi(&fl6), nullptr, 0);
		KTEST_ASSERT(t, !IS_ERR(d) && dst_xfrm(d));
		lo = net->loopback_dev;
		/* The cache lets go: the entry waits among the freed routes for its last holder. */
		xfrm_garbage_collect(net);
	}
	/* The entry holds the loopback device: its end stops there, past the devices' last notice. */
	for (int i = 0; i < 500 && READ_ONCE(lo->reg_state) != NETREG_UNREGISTERED; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, (int)READ_ONCE(lo->reg_state), (int)NETREG_UNREGISTERED);
	dst_release(d);
}

struct FamilySeen {
	atomic_t v4_udp, v4_foreign, v6_esp, v6_foreign;
};

/* IPv4's post-routing: the datagrams to port 7002, and anything that is not IPv4 at all. */
unsigned int seen_v4(void *priv, struct sk_buff *skb, const struct nf_hook_state *)
{
	auto *s = static_cast<FamilySeen *>(priv);
	const u8 *nh = skb_network_header(skb);

	if (nh[0] >> 4 != 4)
		atomic_inc(&s->v4_foreign);
	else if (nh[9] == IPPROTO_UDP && nh[(nh[0] & 15) * 4 + 2] * 256 + nh[(nh[0] & 15) * 4 + 3] == 7002)
		atomic_inc(&s->v4_udp);
	return NF_ACCEPT;
}

/* IPv6's: the ESP packets, and anything that is not IPv6 at all. */
unsigned int seen_v6(void *priv, struct sk_buff *skb, const struct nf_hook_state *)
{
	auto *s = static_cast<FamilySeen *>(priv);
	const u8 *nh = skb_network_header(skb);

	if (nh[0] >> 4 != 6)
		atomic_inc(&s->v6_foreign);
	else if (nh[6] == 50)
		atomic_inc(&s->v6_esp);
	return NF_ACCEPT;
}

/*
 * IPv4 through an IPv6 tunnel between two namespaces: the bundle entry
 * takes the datagram as the IPv4 packet it is (IPv4's post-routing hooks
 * see it, IPv6's never see an IPv4 packet), and the IPv6 packet carrying
 * it passes IPv6's and is opened by the receiving end.
 */
void ipv4_inside_ipv6_tunnel(struct ktest *t)
{
	const __be32 V4A = A(10, 46, 0, 1), V4B = A(10, 46, 0, 2);
	LinkPair<Frames> lp("x46a", "x46b", 0x53, V4A, V4B, 24, no_probes, nullptr);
	int err;

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, !add_address6(lp.net(0), lp.dev[0]->ifindex, TUN_A));
	KTEST_ASSERT(t, !add_address6(lp.net(1), lp.dev[1]->ifindex, TUN_B));
	xfrm_address_t ta = {}, tb = {};
	ta.in6 = TUN_A;
	tb.in6 = TUN_B;
	for (int i = 0; i < 2; i++) {
		struct net *net = lp.net(i);

		KTEST_ASSERT(t, add_esp_state_at(net, AF_INET6, ta, tb, __builtin_bswap32(0x601), XFRM_MODE_TUNNEL, 61,
						 AF_INET, &err));
		struct xfrm_policy *pol = make_policy(net, V4A, V4B, XFRM_POLICY_ALLOW, true);
		KTEST_ASSERT(t, pol);
		set_esp_tmpl(&pol->xfrm_vec[0], AF_INET6, ta, tb, XFRM_MODE_TUNNEL, 61);
		KTEST_ASSERT(t, !xfrm_policy_insert(i ? XFRM_POLICY_IN : XFRM_POLICY_OUT, pol, 0));
		xfrm_pol_put(pol);
	}

	static FamilySeen seen;
	memset(&seen, 0, sizeof(seen));
	struct nf_hook_ops ops[2] = {};
	ops[0].hook = seen_v4;
	ops[0].pf = NFPROTO_IPV4;
	ops[1].hook = seen_v6;
	ops[1].pf = NFPROTO_IPV6;
	for (auto &o : ops) {
		o.priv = &seen;
		o.hooknum = NF_INET_POST_ROUTING;
	}
	KTEST_ASSERT(t, nf_register_net_hooks(lp.net(0), ops, 2) == 0);
	struct socket *s1 = udp_socket(lp.net(0), V4A, 7001), *s2 = udp_socket(lp.net(1), V4B, 7002);
	if (s1 && s2) {
		KTEST_EXPECT_EQ(t, udp_send(s1, V4B, 7002, "inside"), 6);
		/* The flow's bundle stays valid over the IPv6 route and is used again. */
		{
			struct flowi4 fl4 = {};
			fl4.daddr = V4B;
			fl4.saddr = V4A;
			fl4.flowi4_proto = IPPROTO_UDP;
			fl4.fl4_dport = be16(7002);
			struct rtable *rt = ip_route_output_key(lp.net(0), &fl4);
			KTEST_ASSERT(t, !IS_ERR(rt));
			struct dst_entry *b1 = &rt->dst;
			KTEST_EXPECT(t, dst_xfrm(b1) != nullptr);
			KTEST_EXPECT(t, dst_xfrm(b1) && xfrm_bundle_ok(xfrm_dst_of(b1)));
			struct rtable *rt2 = ip_route_output_key(lp.net(0), &fl4);
			KTEST_ASSERT(t, !IS_ERR(rt2));
			KTEST_EXPECT(t, &rt2->dst == b1);
			dst_release(&rt2->dst);
			dst_release(b1);
		}
		/* The receiving end opens it: its association counts the packet. */
		struct xfrm_state *xb = xfrm_state_lookup(lp.net(1), 0, &tb, __builtin_bswap32(0x601), 50, AF_INET6);
		for (int i = 0; xb && i < 3000 && !READ_ONCE(xb->curlft.packets); i++)
			msleep(1);
		KTEST_EXPECT(t, xb && xb->curlft.packets == 1);
		if (xb)
			xfrm_state_put(xb);
		/* ... and the IPv4 datagram inside reaches its socket whole. */
		char buf[16] = {};
		KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 6);
		KTEST_EXPECT(t, !memcmp(buf, "inside", 6));
	}
	nf_unregister_net_hooks(lp.net(0), ops, 2);
	KTEST_EXPECT(t, s1 && s2);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.v4_udp), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.v4_foreign), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.v6_esp), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.v6_foreign), 0);
	if (s1)
		sock_release(s1);
	if (s2)
		sock_release(s2);
}

/*
 * IPv4 through two IPv6 tunnels, one inside the other: past the first the
 * packet is IPv6, so the entry of the second tunnel is an IPv6 route and
 * the packet passes IPv6's local-output and post-routing hooks between
 * them (IPv4's never see it), and the receiving end opens both.
 */
void ipv4_inside_two_ipv6_tunnels(struct ktest *t)
{
	const __be32 V4A = A(10, 47, 0, 1), V4B = A(10, 47, 0, 2);
	LinkPair<Frames> lp("x466a", "x466b", 0x54, V4A, V4B, 24, no_probes, nullptr);
	int err;

	KTEST_ASSERT(t, lp.ok());
	KTEST_ASSERT(t, !add_address6(lp.net(0), lp.dev[0]->ifindex, TUN_A));
	KTEST_ASSERT(t, !add_address6(lp.net(1), lp.dev[1]->ifindex, TUN_B));
	xfrm_address_t ta = {}, tb = {};
	ta.in6 = TUN_A;
	tb.in6 = TUN_B;
	for (int i = 0; i < 2; i++) {
		struct net *net = lp.net(i);

		KTEST_ASSERT(t, add_esp_state_at(net, AF_INET6, ta, tb, __builtin_bswap32(0x611), XFRM_MODE_TUNNEL, 62,
						 AF_INET, &err));
		KTEST_ASSERT(t, add_esp_state_at(net, AF_INET6, ta, tb, __builtin_bswap32(0x612), XFRM_MODE_TUNNEL, 63,
						 AF_INET6, &err));
		struct xfrm_policy *pol = make_policy(net, V4A, V4B, XFRM_POLICY_ALLOW, true);
		KTEST_ASSERT(t, pol);
		set_esp_tmpl(&pol->xfrm_vec[0], AF_INET6, ta, tb, XFRM_MODE_TUNNEL, 62);
		set_esp_tmpl(&pol->xfrm_vec[1], AF_INET6, ta, tb, XFRM_MODE_TUNNEL, 63);
		pol->xfrm_nr = 2;
		KTEST_ASSERT(t, !xfrm_policy_insert(i ? XFRM_POLICY_IN : XFRM_POLICY_OUT, pol, 0));
		xfrm_pol_put(pol);
	}

	static FamilySeen seen;
	memset(&seen, 0, sizeof(seen));
	struct nf_hook_ops ops[2] = {};
	ops[0].hook = seen_v4;
	ops[0].pf = NFPROTO_IPV4;
	ops[1].hook = seen_v6;
	ops[1].pf = NFPROTO_IPV6;
	for (auto &o : ops) {
		o.priv = &seen;
		o.hooknum = NF_INET_POST_ROUTING;
	}
	KTEST_ASSERT(t, nf_register_net_hooks(lp.net(0), ops, 2) == 0);
	struct socket *s1 = udp_socket(lp.net(0), V4A, 7001), *s2 = udp_socket(lp.net(1), V4B, 7002);
	if (s1 && s2) {
		{
			struct flowi4 fl4 = {};
			fl4.daddr = V4B;
			fl4.saddr = V4A;
			fl4.flowi4_proto = IPPROTO_UDP;
			fl4.fl4_dport = be16(7002);
			struct rtable *rt = ip_route_output_key(lp.net(0), &fl4);
			KTEST_ASSERT(t, !IS_ERR(rt));
			struct dst_entry *first = &rt->dst;
			struct dst_entry *second = dst_xfrm(first) ? xfrm_dst_of(first)->route : nullptr;
			KTEST_EXPECT(t, dst_xfrm(first) && dst_xfrm(second));
			KTEST_EXPECT_EQ(t, (int)first->ops->family, AF_INET);
			KTEST_EXPECT_EQ(t, second ? (int)second->ops->family : -1, AF_INET6);
			dst_release(first);
		}
		KTEST_EXPECT_EQ(t, udp_send(s1, V4B, 7002, "nested"), 6);
		struct xfrm_state *xb = xfrm_state_lookup(lp.net(1), 0, &tb, __builtin_bswap32(0x611), 50, AF_INET6);
		for (int i = 0; xb && i < 3000 && !READ_ONCE(xb->curlft.packets); i++)
			msleep(1);
		KTEST_EXPECT(t, xb && xb->curlft.packets == 1);
		if (xb)
			xfrm_state_put(xb);
		char buf[16] = {};
		KTEST_EXPECT_EQ(t, udp_recv(s2, buf, sizeof(buf)), 6);
		KTEST_EXPECT(t, !memcmp(buf, "nested", 6));
	}
	nf_unregister_net_hooks(lp.net(0), ops, 2);
	KTEST_EXPECT(t, s1 && s2);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.v4_udp), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.v4_foreign), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.v6_esp), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&seen.v6_foreign), 0);
	if (s1)
		sock_release(s1);
	if (s2)
		sock_release(s2);
}

/*
 * A tunnel template without a source takes the source of the route to the
 * far end, looked up without the flow's output interface when that is no
 * L3 master device: a flow bound to the loopback device still resolves to
 * the association from the link's address, over IPv4 and over IPv6.
 */
void tunnel_source_chosen_without_plain_oif(struct ktest *t)
{
	int err;
	{
		Pair lp;

		KTEST_ASSERT(t, lp.ok());
		struct net *net = lp.net(0);
		KTEST_ASSERT(t, add_esp_state(net, IP1, IP2, SPI_AB, &err, 81, XFRM_MODE_TUNNEL));
		struct xfrm_policy *out = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, true);
		KTEST_ASSERT(t, out);
		xfrm_address_t none = {}, far = {};
		far.a4 = IP2;
		set_esp_tmpl(&out->xfrm_vec[0], AF_INET, none, far, XFRM_MODE_TUNNEL, 81);
		KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0));
		xfrm_pol_put(out);
		struct flowi4 fl4 = {};
		fl4.daddr = IP2;
		fl4.saddr = IP1;
		fl4.flowi4_proto = IPPROTO_UDP;
		struct rtable *rt = ip_route_output_key(net, &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		fl4.flowi4_oif = net->loopback_dev->ifindex;
		struct dst_entry *d = xfrm_lookup(net, &rt->dst, flowi4_to_flowi(&fl4), nullptr, 0);
		KTEST_EXPECT(t, !IS_ERR(d) && dst_xfrm(d) && dst_xfrm(d)->props.saddr.a4 == IP1);
		if (!IS_ERR(d))
			dst_release(d);
	}
	LinkPair<Frames> lp("tsoa", "tsob", 0x54, 0, 0, 24, no_probes, nullptr);
	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KTEST_ASSERT(t, !add_address6(net, lp.dev[0]->ifindex, TUN_A));
	xfrm_address_t none = {}, ta = {}, tb = {};
	ta.in6 = TUN_A;
	tb.in6 = TUN_B;
	KTEST_ASSERT(t, add_esp_state_at(net, AF_INET6, ta, tb, __builtin_bswap32(0x801), XFRM_MODE_TUNNEL, 82, AF_INET6,
					 &err));
	struct xfrm_policy *out = policy6(net, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, out);
	out->selector.daddr.in6 = TUN_B;
	out->selector.saddr.in6 = TUN_A;
	set_esp_tmpl(&out->xfrm_vec[0], AF_INET6, none, tb, XFRM_MODE_TUNNEL, 82);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0));
	xfrm_pol_put(out);
	struct flowi6 fl6 = {};
	fl6.daddr = TUN_B;
	fl6.saddr = TUN_A;
	fl6.flowi6_proto = IPPROTO_UDP;
	fl6.fl6_dport = be16(6002);
	struct dst_entry *route = ip6_route_output(net, nullptr, &fl6);
	KTEST_ASSERT(t, !IS_ERR(route) && !route->error);
	fl6.flowi6_oif = net->loopback_dev->ifindex;
	struct dst_entry *d = xfrm_lookup(net, route, flowi6_to_flowi(&fl6), nullptr, 0);
	KTEST_EXPECT(t, !IS_ERR(d) && dst_xfrm(d) && !memcmp(&dst_xfrm(d)->props.saddr.in6, &TUN_A, 16));
	if (!IS_ERR(d))
		dst_release(d);
}

/*
 * The source of a tunnel template without one is that of the route to the
 * far end, whatever device the flow is bound to: bound to a device with an
 * address of its own (here the loopback device, given 10.7.0.1) it is still
 * the link's address, and the flow resolves to the association from it.
 */
void tunnel_source_beside_a_bound_device(struct ktest *t)
{
	Pair lp;
	int err;

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KTEST_ASSERT(t, !add_address(net, net->loopback_dev->ifindex, A(10, 7, 0, 1), 32));
	KTEST_ASSERT(t, add_esp_state(net, IP1, IP2, SPI_AB, &err, 83, XFRM_MODE_TUNNEL));
	const struct xfrm_policy_afinfo *v4 = xfrm_policy_get_afinfo(AF_INET);
	KTEST_ASSERT(t, v4);
	xfrm_address_t far = {}, chosen = {};
	far.a4 = IP2;
	KTEST_EXPECT_EQ(t, v4->get_saddr(net, net->loopback_dev->ifindex, &chosen, &far), 0);
	KTEST_EXPECT_EQ(t, chosen.a4, IP1);

	struct xfrm_policy *out = make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, true);
	KTEST_ASSERT(t, out);
	xfrm_address_t none = {};
	set_esp_tmpl(&out->xfrm_vec[0], AF_INET, none, far, XFRM_MODE_TUNNEL, 83);
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, out, 0));
	xfrm_pol_put(out);
	struct flowi4 fl4 = {};
	fl4.daddr = IP2;
	fl4.saddr = IP1;
	fl4.flowi4_proto = IPPROTO_UDP;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rt));
	fl4.flowi4_oif = net->loopback_dev->ifindex;
	struct dst_entry *d = xfrm_lookup(net, &rt->dst, flowi4_to_flowi(&fl4), nullptr, 0);
	KTEST_EXPECT(t, !IS_ERR(d) && dst_xfrm(d) && dst_xfrm(d)->props.saddr.a4 == IP1);
	if (!IS_ERR(d))
		dst_release(d);
}

/*
 * A received packet records where the next header of what follows the
 * headers already passed sits (an extension header's first byte, once the
 * input went through it): the flow key still comes from the whole chain
 * after the fixed header, here for a UDP datagram and an MLD report behind
 * a hop-by-hop header, and for the inner header an ICMPv6 error quotes.
 */
void decode6_after_extension_headers(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	static const struct {
		const char *name;
		u8 hdrs[16]; /* after the fixed header */
		unsigned int len;
		u8 first;
		u16 nhoff;
		u8 proto;
		u16 sport, dport; /* for ICMPv6: type, code */
	} cases[] = {
		{ "hop-by-hop, then UDP", { 17, 0, 1, 4, 0, 0, 0, 0, 0x17, 0x71, 0x17, 0x72 }, 12, 0, 40, 17, 6001, 6002 },
		{ "hop-by-hop, then an MLD report", { 58, 0, 5, 2, 0, 0, 1, 0, 143, 0, 0, 0 }, 12, 0, 40, 58, 143, 0 },
		{ "a quoted header, the outer one's position recorded", { 0x17, 0x71, 0x17, 0x72 }, 4, 17, 48, 17, 6001,
		  6002 },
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
		skb->dev = tn.net()->loopback_dev;
		IP6CB(skb)->nhoff = c.nhoff;
		struct flowi fl;
		KTEST_CASE_EQ(t, c.name, __xfrm_decode_session(skb, &fl, AF_INET6, 0), 0);
		KTEST_CASE_EQ(t, c.name, fl.u.ip6.flowi6_proto, c.proto);
		if (c.proto == 58) {
			KTEST_CASE_EQ(t, c.name, fl.u.ip6.fl6_icmp_type, c.sport);
			KTEST_CASE_EQ(t, c.name, fl.u.ip6.fl6_icmp_code, c.dport);
		} else {
			KTEST_CASE_EQ(t, c.name, be16(fl.u.ip6.fl6_sport), c.sport);
			KTEST_CASE_EQ(t, c.name, be16(fl.u.ip6.fl6_dport), c.dport);
		}
		kfree_skb(skb);
	}
}

/*
 * The scene of the bundle-device cases on dev's namespace: the flow's
 * addresses (IPv6 ones added to dev) in me and peer, and an ESP policy for
 * them whose templates the case fills; NULL when it cannot be made.
 */
struct xfrm_policy *bundle_test_policy(struct net *net, struct net_device *dev, bool v4, xfrm_address_t *me,
				       xfrm_address_t *peer)
{
	if (v4) {
		me->a4 = IP1;
		peer->a4 = IP2;
		return make_policy(net, IP1, IP2, XFRM_POLICY_ALLOW, true);
	}
	if (add_address6(net, dev->ifindex, TUN_A))
		return nullptr;
	me->in6 = TUN_A;
	peer->in6 = TUN_B;
	struct xfrm_policy *pol = policy6(net, XFRM_POLICY_ALLOW, true);
	if (pol) {
		pol->selector.daddr.in6 = TUN_B;
		pol->selector.saddr.in6 = TUN_A;
	}
	return pol;
}

/*
 * The plain route of that flow (the output lookup would hand out the
 * bundle already), its key in fl; NULL when there is none.
 */
struct dst_entry *bundle_test_route(struct net *net, bool v4, struct flowi *fl)
{
	if (v4) {
		fl->u.ip4.daddr = IP2;
		fl->u.ip4.saddr = IP1;
		fl->u.ip4.flowi4_proto = IPPROTO_UDP;
		struct rtable *rt = __ip_route_output_key_hash(net, &fl->u.ip4, -1);
		return IS_ERR(rt) ? nullptr : &rt->dst;
	}
	fl->u.ip6.daddr = TUN_B;
	fl->u.ip6.saddr = TUN_A;
	fl->u.ip6.flowi6_proto = IPPROTO_UDP;
	fl->u.ip6.fl6_dport = be16(6002);
	struct dst_entry *route = ip6_route_output(net, nullptr, &fl->u.ip6);
	if (IS_ERR(route))
		return nullptr;
	if (route->error) {
		dst_release(route);
		return nullptr;
	}
	return route;
}

/*
 * Every entry of a bundle sits on the device its packets leave by, the
 * final route's: a tunnel whose end is reached through another device than
 * the flow's own (here the namespace's loopback, the end being a local
 * address) puts the whole bundle there, IPv6 entries with that device's
 * IPv6 data.
 */
void bundle_entries_on_the_final_device(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned short family;
		int n;
		u8 modes[2];
		bool other_device; /* the final route leaves by another device than the flow's */
	} cases[] = {
		{ "IPv4 transport: the flow's own device", AF_INET, 1, { XFRM_MODE_TRANSPORT }, false },
		{ "IPv4 tunnel to a local end: loopback", AF_INET, 1, { XFRM_MODE_TUNNEL }, true },
		{ "IPv4 transport, then a tunnel: both on loopback", AF_INET, 2, { XFRM_MODE_TRANSPORT, XFRM_MODE_TUNNEL },
		  true },
		{ "IPv6 transport: the flow's own device", AF_INET6, 1, { XFRM_MODE_TRANSPORT }, false },
		{ "IPv6 tunnel to a local end: loopback", AF_INET6, 1, { XFRM_MODE_TUNNEL }, true },
	};
	for (const auto &c : cases) {
		const bool v4 = c.family == AF_INET;
		LinkPair<Frames> lp("bfda", "bfdb", 0x56, v4 ? IP1 : 0, v4 ? IP2 : 0, 24, no_probes, nullptr);
		int err;

		KTEST_ASSERT(t, lp.ok());
		struct net *net = lp.net(0);
		xfrm_address_t me = {}, peer = {}, none = {};
		struct xfrm_policy *pol = bundle_test_policy(net, lp.dev[0], v4, &me, &peer);
		KTEST_ASSERT(t, pol);
		for (int k = 0; k < c.n; k++) {
			const bool tunnel = c.modes[k] == XFRM_MODE_TUNNEL;
			KTEST_ASSERT(t, add_esp_state_at(net, c.family, me, tunnel ? me : peer, __builtin_bswap32(0x900 + k),
							 c.modes[k], 90 + k, c.family, &err));
			set_esp_tmpl(&pol->xfrm_vec[k], c.family, tunnel ? me : none, tunnel ? me : none, c.modes[k],
				     90 + k);
		}
		pol->xfrm_nr = (u8)c.n;
		KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0));
		xfrm_pol_put(pol);

		struct flowi fl = {};
		struct dst_entry *route = bundle_test_route(net, v4, &fl);
		KTEST_ASSERT(t, route);
		KTEST_CASE_EQ(t, c.name, route->dev == lp.dev[0], true);
		struct dst_entry *d = xfrm_lookup(net, route, &fl, nullptr, 0);
		KTEST_CASE_EQ(t, c.name, !IS_ERR(d) && dst_xfrm(d) != nullptr, true);
		if (IS_ERR(d) || !dst_xfrm(d))
			continue;
		struct dst_entry *final = d;
		int entries = 0;
		for (; dst_xfrm(final); final = xfrm_dst_of(final)->route)
			entries++;
		bool on_final = true, idev_of_final = true;
		for (struct dst_entry *e = d; dst_xfrm(e); e = xfrm_dst_of(e)->route) {
			on_final = on_final && e->dev == final->dev;
			if (!v4) {
				const struct inet6_dev *idev = xfrm_dst_of(e)->u.rt6.rt6i_idev;
				idev_of_final = idev_of_final && idev && idev->dev == final->dev;
			}
		}
		KTEST_CASE_EQ(t, c.name, entries, c.n);
		KTEST_CASE_EQ(t, c.name, final->dev != lp.dev[0], c.other_device);
		KTEST_CASE_EQ(t, c.name, on_final, true);
		KTEST_CASE_EQ(t, c.name, idev_of_final, true);
		dst_release(d);
	}
}

/*
 * A device going away: a bundle's entries below the first that sit on it
 * move to the loopback device (IPv6 entries with its IPv6 data), the plain
 * route at the end of a tunnel bundle is left to its own family.
 */
void bundle_entries_leave_a_going_device(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned short family;
	} cases[] = { { "IPv4", AF_INET }, { "IPv6", AF_INET6 } };
	for (const auto &c : cases) {
		const bool v4 = c.family == AF_INET;
		LinkPair<Frames> lp("bgda", "bgdb", 0x57, v4 ? IP1 : 0, v4 ? IP2 : 0, 24, no_probes, nullptr);
		int err;

		KTEST_ASSERT(t, lp.ok());
		struct net *net = lp.net(0);
		xfrm_address_t me = {}, peer = {}, none = {};
		struct xfrm_policy *pol = bundle_test_policy(net, lp.dev[0], v4, &me, &peer);
		KTEST_ASSERT(t, pol);
		/* A transport entry, then a tunnel to the peer: both on lp's device, the tunnel's route too. */
		KTEST_ASSERT(t, add_esp_state_at(net, c.family, me, peer, __builtin_bswap32(0x910), XFRM_MODE_TRANSPORT,
						 91, c.family, &err));
		KTEST_ASSERT(t, add_esp_state_at(net, c.family, me, peer, __builtin_bswap32(0x911), XFRM_MODE_TUNNEL, 92,
						 c.family, &err));
		set_esp_tmpl(&pol->xfrm_vec[0], c.family, none, none, XFRM_MODE_TRANSPORT, 91);
		set_esp_tmpl(&pol->xfrm_vec[1], c.family, me, peer, XFRM_MODE_TUNNEL, 92);
		pol->xfrm_nr = 2;
		KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0));
		xfrm_pol_put(pol);

		struct flowi fl = {};
		struct dst_entry *route = bundle_test_route(net, v4, &fl);
		KTEST_ASSERT(t, route);
		struct dst_entry *d = xfrm_lookup(net, route, &fl, nullptr, 0);
		KTEST_CASE_EQ(t, c.name, !IS_ERR(d) && dst_xfrm(d) && dst_xfrm(xfrm_dst_of(d)->route), true);
		if (IS_ERR(d) || !dst_xfrm(d) || !dst_xfrm(xfrm_dst_of(d)->route)) {
			if (!IS_ERR(d))
				dst_release(d);
			continue;
		}
		struct dst_entry *second = xfrm_dst_of(d)->route, *final = xfrm_dst_of(second)->route;
		struct net_device *lo = net->loopback_dev;
		KTEST_CASE_EQ(t, c.name, second->dev == lp.dev[0] && final->dev == lp.dev[0], true);
		d->ops->ifdown(d, lp.dev[0], 1);
		KTEST_CASE_EQ(t, c.name, second->dev == lo, true);
		if (!v4)
			KTEST_CASE_EQ(t, c.name, xfrm_dst_of(second)->u.rt6.rt6i_idev->dev == lo, true);
		KTEST_CASE_EQ(t, c.name, final->dev == lp.dev[0], true);
		dst_release(d);
	}
}

/*
 * IPv6 through two IPv4 tunnels: the entry past the first is an IPv4
 * route, and a device going away moves the IPv6 entry to the loopback
 * device's IPv6 data and the IPv4 one to the loopback device, each as its
 * own family's.
 */
void bundle_entries_of_both_families_leave_a_going_device(struct ktest *t)
{
	LinkPair<Frames> lp("bfda", "bfdb", 0x58, IP1, IP2, 24, no_probes, nullptr);
	int err;

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	xfrm_address_t me6 = {}, peer6 = {}, me4 = {}, peer4 = {};
	me4.a4 = IP1;
	peer4.a4 = IP2;
	struct xfrm_policy *pol = bundle_test_policy(net, lp.dev[0], false, &me6, &peer6);
	KTEST_ASSERT(t, pol);
	KTEST_ASSERT(t, add_esp_state_at(net, AF_INET, me4, peer4, __builtin_bswap32(0x920), XFRM_MODE_TUNNEL, 93,
					 AF_INET6, &err));
	KTEST_ASSERT(t, add_esp_state_at(net, AF_INET, me4, peer4, __builtin_bswap32(0x921), XFRM_MODE_TUNNEL, 94,
					 AF_INET, &err));
	set_esp_tmpl(&pol->xfrm_vec[0], AF_INET, me4, peer4, XFRM_MODE_TUNNEL, 93);
	set_esp_tmpl(&pol->xfrm_vec[1], AF_INET, me4, peer4, XFRM_MODE_TUNNEL, 94);
	pol->xfrm_nr = 2;
	KTEST_ASSERT(t, !xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0));
	xfrm_pol_put(pol);

	struct flowi fl = {};
	struct dst_entry *route = bundle_test_route(net, false, &fl);
	KTEST_ASSERT(t, route);
	struct dst_entry *d = xfrm_lookup(net, route, &fl, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(d));
	struct dst_entry *second = dst_xfrm(d) ? xfrm_dst_of(d)->route : nullptr;
	KTEST_EXPECT(t, dst_xfrm(d) && dst_xfrm(second));
	if (dst_xfrm(d) && dst_xfrm(second)) {
		struct net_device *lo = net->loopback_dev;

		KTEST_EXPECT_EQ(t, (int)d->ops->family, AF_INET6);
		KTEST_EXPECT_EQ(t, (int)second->ops->family, AF_INET);
		KTEST_EXPECT(t, d->dev == lp.dev[0] && second->dev == lp.dev[0]);
		d->ops->ifdown(d, lp.dev[0], 1);
		KTEST_EXPECT(t, xfrm_dst_of(d)->u.rt6.rt6i_idev && xfrm_dst_of(d)->u.rt6.rt6i_idev->dev == lo);
		KTEST_EXPECT(t, second->dev == lo);
	}
	dst_release(d);
}

} // namespace

KTEST_SUITE(xfrm, KTEST_CASE(policy_database), KTEST_CASE(esp_transport), KTEST_CASE(esp_both_ways), KTEST_CASE(esp_malformed), KTEST_CASE(esp_in_udp),
	    KTEST_CASE(esp_tunnel), KTEST_CASE(tunnel_without_pmtu_discovery), KTEST_CASE(esp6_tunnel), KTEST_CASE(esp6_long_datagrams), KTEST_CASE(esp6_tunnel_allfrag), KTEST_CASE(bundle6_device_reference),
	    KTEST_CASE(outbound_refusals), KTEST_CASE(deleted_policies_stop_applying), KTEST_CASE(too_big_reported_to_the_sender), KTEST_CASE(icmp_errors_follow_the_session), KTEST_CASE(key_managers), KTEST_CASE(socket_policies_from_managers), KTEST_CASE(lifetime_limits), KTEST_CASE(lifetime_timer), KTEST_CASE(policy_lifetimes_beyond_the_timer), KTEST_CASE(lifetime_on_time), KTEST_CASE(transform_module_references),
	    KTEST_CASE(ipv6_policies), KTEST_CASE(ah_transport), KTEST_CASE(ipcomp_malformed), KTEST_CASE(protocol_registries), KTEST_CASE(input_records_and_headers), KTEST_CASE(state_order),
	    KTEST_CASE(user_program_xfrm_nl), KTEST_CASE(user_program_xfrm_km),
	    KTEST_CASE(larval_lookups), KTEST_CASE(state_family_records), KTEST_CASE(association_database),
	    KTEST_CASE(outbound_search), KTEST_CASE(migrated_copies), KTEST_CASE(policy_migration), KTEST_CASE(flow_cache_rules),
	    KTEST_CASE(policies_through_flow_cache), KTEST_CASE(policy_thresholds), KTEST_CASE(flush_while_policies_move), KTEST_CASE(rehash_not_preempted), KTEST_CASE(state_resize_not_preempted), KTEST_CASE(replay_windows),
	    KTEST_CASE(bundle_cache), KTEST_CASE(bundle_entries_counted_exactly), KTEST_CASE(bundles_freed_when_the_cache_lets_go),
	    KTEST_CASE(bundle_keeps_route_metrics), KTEST_CASE(bundle_route_turns_segmentation_off), KTEST_CASE(tunnel_route_by_tos),
	    KTEST_CASE(tunnel_source_chosen_without_plain_oif), KTEST_CASE(hold_queue), KTEST_CASE(policy_family_glue),
	    KTEST_CASE(two_policies_one_bundle), KTEST_CASE(ipv4_inside_ipv6_tunnel), KTEST_CASE(bundle_entries_on_the_final_device),
	    KTEST_CASE(bundle_entries_leave_a_going_device),
	    KTEST_CASE(spi_taken_once_under_contention),
	    KTEST_CASE(tunnel6_bundle_checks_each_route), KTEST_CASE(tunnel_bundle_mtu_bounded_by_the_flows_route),
	    KTEST_CASE(inbound_templates), KTEST_CASE(policy_insertion_rules),
	    KTEST_CASE(tunnel6_path_mtu_kept_on_the_flows_route), KTEST_CASE(two_policies_bundle_stale_when_either_goes),
	    KTEST_CASE(bundle6_held_past_its_namespace),
	    KTEST_CASE(association_audit_records), KTEST_CASE(transport_finish_lengths),
	    KTEST_CASE(esp_completed_asynchronously), KTEST_CASE(nested_transport_headers),
	    KTEST_CASE(tunnel_source_beside_a_bound_device),
	    KTEST_CASE(decode6_after_extension_headers),
	    KTEST_CASE(flow_cache_flush_waits_for_a_sleeping_resolver),
	    KTEST_CASE(ipv4_inside_two_ipv6_tunnels), KTEST_CASE(bundle_entries_of_both_families_leave_a_going_device),
	    KTEST_CASE(esp_window_moved_during_transform),
	    KTEST_CASE(lifetime_timer_after_update));
