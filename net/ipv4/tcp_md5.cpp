/*
 * TCP MD5 signatures (RFC 2385) over IPv4 and IPv6: the keys a socket
 * holds per peer address (TCP_MD5SIG), the digest over pseudo-header, TCP
 * header, payload and key, and the check of every segment received for a
 * socket or a listener: a segment from a peer with a key must carry the
 * right digest, one from a peer without a key none.
 */
#include <varno/tcp.h>
#include <varno/crypto/hash.h>
#include <varno/mutex.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <varno/bottom_half.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/net_utils.h>
#include <varno/net.h>

namespace {

/*
 * The digest: md5 has no key of its own, so one transform serves every
 * processor; each computation has its request state on the stack.
 */
constinit struct crypto_shash *tcp_md5sig_tfm;
constinit bool tcp_md5sig_pool_populated;
DEFINE_MUTEX(tcp_md5sig_mutex);

} // namespace

bool tcp_alloc_md5sig_pool()
{
	if (__atomic_load_n(&tcp_md5sig_pool_populated, __ATOMIC_ACQUIRE))
		return true;
	mutex_lock(&tcp_md5sig_mutex);
	if (!tcp_md5sig_pool_populated) {
		struct crypto_shash *tfm = crypto_alloc_shash("md5", 0, 0);

		if (!IS_ERR(tfm)) {
			tcp_md5sig_tfm = tfm;
			__atomic_store_n(&tcp_md5sig_pool_populated, true, __ATOMIC_RELEASE);
		}
	}
	mutex_unlock(&tcp_md5sig_mutex);
	return tcp_md5sig_pool_populated;
}

namespace {

struct tcp4_pseudohdr {
	__be32 saddr;
	__be32 daddr;
	u8 pad;
	u8 protocol;
	__be16 len;
};

struct tcp6_pseudohdr {
	struct in6_addr saddr;
	struct in6_addr daddr;
	__be32 len;
	__be32 protocol;
};

/* The payload: what follows the TCP header (at offset from the buffer's data). */
int tcp_md5_hash_skb_data(struct shash_desc *desc, const struct sk_buff *skb, unsigned int offset)
{
	unsigned int head = skb_headlen(skb);

	if (head > offset && crypto_shash_update(desc, skb->data + offset, head - offset))
		return 1;
	/* Paged data is copied out in chunks for the digest. */
	for (unsigned int off = head > offset ? head : offset; off < skb->len;) {
		u8 buf[256];
		unsigned int n = skb->len - off < sizeof(buf) ? skb->len - off : (unsigned int)sizeof(buf);

		if (skb_copy_bits(skb, (int)off, buf, (int)n) || crypto_shash_update(desc, buf, n))
			return 1;
		off += n;
	}
	return 0;
}

/*
 * One digest: pseudo-header and the fixed TCP header (checksum zeroed),
 * the payload from payload_off when skb is given, then the key.
 */
template <typename Pseudo>
int tcp_md5_digest(char *md5_hash, const struct tcp_md5sig_key *key, const Pseudo &ph, const struct tcphdr *th,
		   const struct sk_buff *skb, unsigned int payload_off)
{
	struct {
		Pseudo ph;
		struct tcphdr th;
	} __attribute__((packed)) scratch;

	if (!tcp_alloc_md5sig_pool() || tcp_md5sig_tfm->descsize > HASH_MAX_DESCSIZE)
		goto clear_hash;
	{
		SHASH_DESC_ON_STACK(desc, tcp_md5sig_tfm);

		desc->tfm = tcp_md5sig_tfm;
		desc->flags = 0;
		scratch.ph = ph;
		memcpy(&scratch.th, th, sizeof(*th));
		scratch.th.check = 0;
		if (crypto_shash_init(desc) ||
		    crypto_shash_update(desc, reinterpret_cast<const u8 *>(&scratch), sizeof(scratch)))
			goto clear_hash;
		if (skb && tcp_md5_hash_skb_data(desc, skb, payload_off))
			goto clear_hash;
		if (crypto_shash_update(desc, key->key, key->keylen) ||
		    crypto_shash_final(desc, reinterpret_cast<u8 *>(md5_hash)))
			goto clear_hash;
	}
	return 0;
clear_hash:
	memset(md5_hash, 0, 16);
	return 1;
}

struct tcp4_pseudohdr tcp_v4_pseudo(__be32 daddr, __be32 saddr, unsigned int nbytes)
{
	return {saddr, daddr, 0, IPPROTO_TCP, __builtin_bswap16((u16)nbytes)};
}

struct tcp6_pseudohdr tcp_v6_pseudo(const struct in6_addr *daddr, const struct in6_addr *saddr, unsigned int nbytes)
{
	return {*saddr, *daddr, __builtin_bswap32(nbytes), __builtin_bswap32(IPPROTO_TCP)};
}

/* The TCP header's offset in the buffer and the segment's length from there. */
unsigned int tcp_md5_seg_off(const struct sk_buff *skb)
{
	return (unsigned int)(skb_transport_header(skb) - skb->data);
}

/*
 * The stored form of a TCP_MD5SIG request's address: an IPv4-mapped IPv6
 * address is the IPv4 key of its last four bytes.
 */
int tcp_md5_parse(struct sock *sk, char __user *optval, int optlen, bool v6)
{
	struct tcp_md5sig cmd;
	union tcp_md5_addr addr;
	int family;

	if (optlen < (int)sizeof(cmd))
		return -EINVAL;
	if (copy_from_user(&cmd, optval, sizeof(cmd)))
		return -EFAULT;
	memset(&addr, 0, sizeof(addr));
	if (!v6) {
		struct sockaddr_in sin;

		memcpy(&sin, cmd.tcpm_addr, sizeof(sin));
		if (sin.sin_family != AF_INET)
			return -EINVAL;
		addr.a4 = sin.sin_addr;
		family = AF_INET;
	} else {
		struct sockaddr_in6 sin6;

		memcpy(&sin6, cmd.tcpm_addr, sizeof(sin6));
		if (sin6.sin6_family != AF_INET6)
			return -EINVAL;
		if (ipv6_addr_v4mapped(&sin6.sin6_addr)) {
			addr.a4.s_addr = sin6.sin6_addr.s6_addr32[3];
			family = AF_INET;
		} else {
			addr.a6 = sin6.sin6_addr;
			family = AF_INET6;
		}
	}
	if (!cmd.tcpm_keylen)
		return tcp_md5_do_del(sk, &addr, family);
	if (cmd.tcpm_keylen > TCP_MD5SIG_MAXKEYLEN)
		return -EINVAL;
	return tcp_md5_do_add(sk, &addr, family, cmd.tcpm_key, (u8)cmd.tcpm_keylen, GFP_KERNEL);
}

void tcp_md5sig_info_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct tcp_md5sig_info, rcu));
}

} // namespace

struct tcp_md5sig_key *tcp_md5_do_lookup(const struct sock *sk, const union tcp_md5_addr *addr, int family)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_md5sig_info *md5sig = rcu_dereference_raw(tp->md5sig_info);
	struct tcp_md5sig_key *key;
	size_t size = family == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr);

	if (!md5sig)
		return nullptr;
	hlist_for_each_entry_rcu(key, &md5sig->head, node) {
		if (key->family == family && !memcmp(&key->addr, addr, size))
			return key;
	}
	return nullptr;
}

struct tcp_md5sig_key *tcp_v4_md5_lookup(const struct sock *sk, const struct sock *addr_sk)
{
	union tcp_md5_addr addr;

	addr.a4.s_addr = addr_sk->sk_daddr;
	return tcp_md5_do_lookup(sk, &addr, AF_INET);
}

struct tcp_md5sig_key *tcp_v6_md5_lookup(const struct sock *sk, const struct sock *addr_sk)
{
	union tcp_md5_addr addr;

	addr.a6 = addr_sk->sk_v6_daddr;
	return tcp_md5_do_lookup(sk, &addr, AF_INET6);
}

int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family, const u8 *newkey, u8 newkeylen,
		   gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, addr, family);
	struct tcp_md5sig_info *md5sig;

	if (key) {
		/* A new key for a known peer replaces the old one in place. */
		memcpy(key->key, newkey, newkeylen);
		key->keylen = newkeylen;
		return 0;
	}
	md5sig = rcu_dereference_protected(tp->md5sig_info, 1);
	if (!md5sig) {
		md5sig = static_cast<struct tcp_md5sig_info *>(kmalloc(sizeof(*md5sig), gfp));
		if (!md5sig)
			return -ENOMEM;
		/* Signed segments must not be cut by the device. */
		sk->sk_route_nocaps |= ((1ULL << (NETIF_F_GSO_LAST + 1)) - 1) & ~((1ULL << NETIF_F_GSO_SHIFT) - 1);
		INIT_HLIST_HEAD(&md5sig->head);
		rcu_assign_pointer(tp->md5sig_info, md5sig);
	}
	key = static_cast<struct tcp_md5sig_key *>(sock_kmalloc(sk, sizeof(*key), gfp));
	if (!key)
		return -ENOMEM;
	if (!tcp_alloc_md5sig_pool()) {
		sock_kfree_s(sk, key, sizeof(*key));
		return -ENOMEM;
	}
	memcpy(key->key, newkey, newkeylen);
	key->keylen = newkeylen;
	key->family = (u8)family;
	memset(&key->addr, 0, sizeof(key->addr));
	memcpy(&key->addr, addr, family == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr));
	hlist_add_head_rcu(&key->node, &md5sig->head);
	return 0;
}

int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family)
{
	struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, addr, family);

	if (!key)
		return -ENOENT;
	hlist_del_rcu(&key->node);
	atomic_sub((int)sizeof(*key), &sk->sk_omem_alloc);
	kfree_rcu(key, rcu);
	return 0;
}

void tcp_clear_md5_list(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_md5sig_info *md5sig = rcu_dereference_protected(tp->md5sig_info, 1);
	struct tcp_md5sig_key *key;
	struct hlist_node *n;

	if (!md5sig)
		return;
	hlist_for_each_entry_safe(key, n, &md5sig->head, node) {
		hlist_del_rcu(&key->node);
		atomic_sub((int)sizeof(*key), &sk->sk_omem_alloc);
		kfree_rcu(key, rcu);
	}
	tp->md5sig_info = nullptr;
	call_rcu(&md5sig->rcu, tcp_md5sig_info_free_rcu);
}

int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen)
{
	return tcp_md5_parse(sk, optval, optlen, false);
}

int tcp_v6_parse_md5_keys(struct sock *sk, char __user *optval, int optlen)
{
	return tcp_md5_parse(sk, optval, optlen, true);
}

int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	unsigned int off = tcp_md5_seg_off(skb);
	__be32 saddr, daddr;

	if (sk) {
		saddr = sk->sk_rcv_saddr;
		daddr = sk->sk_daddr;
	} else {
		saddr = ip_hdr(skb)->saddr;
		daddr = ip_hdr(skb)->daddr;
	}
	return tcp_md5_digest(md5_hash, key, tcp_v4_pseudo(daddr, saddr, skb->len - off), th, skb, off + th->doff * 4);
}

int tcp_v6_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	unsigned int off = tcp_md5_seg_off(skb);
	const struct in6_addr *saddr, *daddr;

	if (sk) {
		saddr = &sk->sk_v6_rcv_saddr;
		daddr = &sk->sk_v6_daddr;
	} else {
		saddr = &ipv6_hdr(skb)->saddr;
		daddr = &ipv6_hdr(skb)->daddr;
	}
	return tcp_md5_digest(md5_hash, key, tcp_v6_pseudo(daddr, saddr, skb->len - off), th, skb, off + th->doff * 4);
}

int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr, __be32 saddr,
			const struct tcphdr *th)
{
	return tcp_md5_digest(md5_hash, key, tcp_v4_pseudo(daddr, saddr, th->doff * 4U), th, nullptr, 0);
}

int tcp_v6_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, const struct in6_addr *daddr,
			const struct in6_addr *saddr, const struct tcphdr *th)
{
	return tcp_md5_digest(md5_hash, key, tcp_v6_pseudo(daddr, saddr, th->doff * 4U), th, nullptr, 0);
}

const u8 *tcp_parse_md5sig_option(const struct tcphdr *th)
{
	int length = th->doff * 4 - (int)sizeof(*th);
	const u8 *ptr = reinterpret_cast<const u8 *>(th + 1);

	/* Too short for the option: none. */
	if (length < TCPOLEN_MD5SIG)
		return nullptr;
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		switch (opcode) {
		case TCPOPT_EOL:
			return nullptr;
		case TCPOPT_NOP:
			length--;
			continue;
		default:
			/* A kind without room for its length ends the options. */
			if (length < 2)
				return nullptr;
			opsize = *ptr++;
			if (opsize < 2 || opsize > length)
				return nullptr;
			if (opcode == TCPOPT_MD5SIG)
				return opsize == TCPOLEN_MD5SIG ? ptr : nullptr;
		}
		ptr += opsize - 2;
		length -= opsize;
	}
	return nullptr;
}

namespace {

using md5_hash_fn = int (*)(char *, const struct tcp_md5sig_key *, const struct sock *, const struct sk_buff *);

/*
 * The inbound check both families share; true drops the segment. A key
 * without a signature and a signature without a key are counted and
 * dropped; @report logs a signature that could not be computed (@genhash
 * nonzero) or did not match.
 */
bool tcp_inbound_md5_check(const struct sock *sk, const struct sk_buff *skb, const union tcp_md5_addr *addr,
			   int family, md5_hash_fn hash, void (*report)(const struct sk_buff *skb, int genhash))
{
	const struct tcp_md5sig_key *expected = tcp_md5_do_lookup(sk, addr, family);
	const u8 *hash_location = tcp_parse_md5sig_option(tcp_hdr(skb));
	char newhash[16];

	if (!expected && !hash_location)
		return false;
	if (!hash_location) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPMD5NOTFOUND);
		return true;
	}
	if (!expected) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPMD5UNEXPECTED);
		return true;
	}
	const int genhash = hash(newhash, expected, nullptr, skb);

	if (genhash || memcmp(hash_location, newhash, 16) != 0) {
		NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPMD5FAILURE);
		if (net_ratelimit())
			report(skb, genhash);
		return true;
	}
	return false;
}

void md5_v4_report(const struct sk_buff *skb, int genhash)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	pr_info("TCP: MD5 Hash failed for (%pI4, %d)->(%pI4, %d)%s\n", &iph->saddr, __builtin_bswap16(th->source),
		&iph->daddr, __builtin_bswap16(th->dest), genhash ? " tcp_v4_calc_md5_hash failed" : "");
}

void md5_v6_report(const struct sk_buff *skb, int genhash)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	pr_info("MD5 Hash %s for [%pI6c]:%u->[%pI6c]:%u\n", genhash ? "failed" : "mismatch", &ip6h->saddr,
		__builtin_bswap16(th->source), &ip6h->daddr, __builtin_bswap16(th->dest));
}

} // namespace

bool tcp_v4_inbound_md5_hash(const struct sock *sk, const struct sk_buff *skb)
{
	union tcp_md5_addr addr;

	addr.a4.s_addr = ip_hdr(skb)->saddr;
	return tcp_inbound_md5_check(sk, skb, &addr, AF_INET, tcp_v4_md5_hash_skb, md5_v4_report);
}

bool tcp_v6_inbound_md5_hash(const struct sock *sk, const struct sk_buff *skb)
{
	union tcp_md5_addr addr;

	addr.a6 = ipv6_hdr(skb)->saddr;
	return tcp_inbound_md5_check(sk, skb, &addr, AF_INET6, tcp_v6_md5_hash_skb, md5_v6_report);
}

constinit const struct tcp_sock_af_ops tcp_sock_ipv4_specific = {
	.md5_lookup = tcp_v4_md5_lookup,
	.calc_md5_hash = tcp_v4_md5_hash_skb,
	.md5_parse = tcp_v4_parse_md5_keys,
};

constinit const struct tcp_sock_af_ops tcp_sock_ipv6_specific = {
	.md5_lookup = tcp_v6_md5_lookup,
	.calc_md5_hash = tcp_v6_md5_hash_skb,
	.md5_parse = tcp_v6_parse_md5_keys,
};

constinit const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific = {
	.md5_lookup = tcp_v4_md5_lookup,
	.calc_md5_hash = tcp_v4_md5_hash_skb,
	.md5_parse = tcp_v6_parse_md5_keys,
};
