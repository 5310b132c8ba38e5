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
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <varno/bottom_half.h>
#include <varno/locallock.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/net_utils.h>
#include <varno/net.h>
#include "tcp_internal.h"

namespace {

/*
 * One hashing context per processor: the request and a scratch area for
 * the pseudo-header and the fixed TCP header. Filled on the first key ever
 * added and kept. Bottom halves off keep its user on the processor but
 * preemptible, and softirq work runs in threads that may preempt it: the
 * processor's local lock gives the context to one task at a time.
 */
DEFINE_PER_CPU(struct tcp_md5sig_pool, md5sig_pool);
DEFINE_LOCAL_IRQ_LOCK(md5sig_pool_lock);
constinit bool tcp_md5sig_pool_populated;
DEFINE_MUTEX(tcp_md5sig_mutex);

void __tcp_alloc_md5sig_pool()
{
	struct crypto_shash *tfm = crypto_alloc_shash("md5", 0, 0);
	bool tfm_used = false;
	int cpu;

	if (IS_ERR(tfm))
		return;
	for_each_possible_cpu(cpu) {
		struct tcp_md5sig_pool *pool = per_cpu_ptr(&md5sig_pool, cpu);

		if (!pool->scratch) {
			pool->scratch = kmalloc_node(TCP_MD5SIG_SCRATCH, GFP_KERNEL, cpu_to_node(cpu));
			if (!pool->scratch)
				goto out_free;
		}
		if (!pool->md5_req) {
			auto *req = static_cast<struct shash_desc *>(
				kzalloc_node(sizeof(struct shash_desc) + tfm->descsize, GFP_KERNEL, cpu_to_node(cpu)));

			if (!req)
				goto out_free;
			req->tfm = tfm;
			pool->md5_req = req;
			tfm_used = true;
		}
	}
	/* Whoever sees the flag sees the contexts (paired with tcp_get_md5sig_pool). */
	__atomic_store_n(&tcp_md5sig_pool_populated, true, __ATOMIC_RELEASE);
out_free:
	/*
	 * The requests made here keep the transform for good; when none was
	 * made (they all came from an earlier attempt), this one is not needed.
	 */
	if (!tfm_used)
		crypto_free_shash(tfm);
}

} // namespace

bool tcp_alloc_md5sig_pool()
{
	if (unlikely(!__atomic_load_n(&tcp_md5sig_pool_populated, __ATOMIC_ACQUIRE))) {
		mutex_lock(&tcp_md5sig_mutex);
		if (!tcp_md5sig_pool_populated)
			__tcp_alloc_md5sig_pool();
		mutex_unlock(&tcp_md5sig_mutex);
	}
	return __atomic_load_n(&tcp_md5sig_pool_populated, __ATOMIC_ACQUIRE);
}

struct tcp_md5sig_pool *tcp_get_md5sig_pool()
{
	local_bh_disable();
	if (__atomic_load_n(&tcp_md5sig_pool_populated, __ATOMIC_ACQUIRE)) {
		local_lock(md5sig_pool_lock);
		return this_cpu_ptr(&md5sig_pool);
	}
	local_bh_enable();
	return nullptr;
}

void tcp_put_md5sig_pool()
{
	local_unlock(md5sig_pool_lock);
	local_bh_enable();
}

int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key)
{
	return crypto_shash_update(hp->md5_req, key->key, key->keylen);
}

/*
 * The payload: what follows header_len bytes of TCP header, the linear
 * part and then the paged and chained data, which is copied out in chunks.
 */
int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb, unsigned int header_len)
{
	unsigned int offset = (unsigned int)(skb_transport_header(skb) - skb->data) + header_len;
	unsigned int head = skb_headlen(skb);
	struct shash_desc *desc = hp->md5_req;

	if (head > offset && crypto_shash_update(desc, skb->data + offset, head - offset))
		return 1;
	for (unsigned int off = head > offset ? head : offset; off < skb->len;) {
		u8 buf[256];
		unsigned int n = skb->len - off < sizeof(buf) ? skb->len - off : (unsigned int)sizeof(buf);

		if (skb_copy_bits(skb, (int)off, buf, (int)n) || crypto_shash_update(desc, buf, n))
			return 1;
		off += n;
	}
	return 0;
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

static_assert(sizeof(struct tcp6_pseudohdr) + sizeof(struct tcphdr) <= TCP_MD5SIG_SCRATCH);

/* The fixed TCP header after the pseudo-header in the scratch area, checksum zeroed, and both hashed. */
int tcp_md5_hash_scratch(struct tcp_md5sig_pool *hp, unsigned int ph_len, const struct tcphdr *th)
{
	auto *scratch = static_cast<u8 *>(hp->scratch);
	struct tcphdr *copy = reinterpret_cast<struct tcphdr *>(scratch + ph_len);

	memcpy(copy, th, sizeof(*th));
	copy->check = 0;
	return crypto_shash_update(hp->md5_req, scratch, ph_len + (unsigned int)sizeof(*th));
}

} // namespace

int tcp_v4_md5_hash_headers(struct tcp_md5sig_pool *hp, __be32 daddr, __be32 saddr, const struct tcphdr *th,
			    int nbytes)
{
	auto *bp = static_cast<struct tcp4_pseudohdr *>(hp->scratch);

	bp->saddr = saddr;
	bp->daddr = daddr;
	bp->pad = 0;
	bp->protocol = IPPROTO_TCP;
	bp->len = __builtin_bswap16((u16)nbytes);
	return tcp_md5_hash_scratch(hp, sizeof(*bp), th);
}

int tcp_v6_md5_hash_headers(struct tcp_md5sig_pool *hp, const struct in6_addr *daddr,
			    const struct in6_addr *saddr, const struct tcphdr *th, int nbytes)
{
	auto *bp = static_cast<struct tcp6_pseudohdr *>(hp->scratch);

	bp->saddr = *saddr;
	bp->daddr = *daddr;
	bp->len = __builtin_bswap32((u32)nbytes);
	bp->protocol = __builtin_bswap32(IPPROTO_TCP);
	return tcp_md5_hash_scratch(hp, sizeof(*bp), th);
}

namespace {

/*
 * One digest: the headers (hashed by @headers into the pool's request),
 * the payload after the TCP header when skb is given, then the key. No
 * pool or a failing step: the digest is zeroed and 1 returned.
 */
template <typename Headers>
int tcp_md5_digest(char *md5_hash, const struct tcp_md5sig_key *key, const struct tcphdr *th,
		   const struct sk_buff *skb, Headers headers)
{
	struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();

	if (!hp)
		goto clear_hash_noput;
	if (crypto_shash_init(hp->md5_req) || headers(hp))
		goto clear_hash;
	if (skb && tcp_md5_hash_skb_data(hp, skb, th->doff * 4U))
		goto clear_hash;
	if (tcp_md5_hash_key(hp, key) || crypto_shash_final(hp->md5_req, reinterpret_cast<u8 *>(md5_hash)))
		goto clear_hash;
	tcp_put_md5sig_pool();
	return 0;
clear_hash:
	tcp_put_md5sig_pool();
clear_hash_noput:
	memset(md5_hash, 0, 16);
	return 1;
}

/* The TCP header's offset in the buffer, for the segment's length from there. */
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
		/*
		 * Signed segments must not be cut below us: a piece would carry the
		 * whole buffer's digest. A connected socket stops at once.
		 */
		sk_nocaps_add(sk, NETIF_F_GSO_MASK);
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
	return tcp_md5_digest(md5_hash, key, th, skb, [&](struct tcp_md5sig_pool *hp) {
		return tcp_v4_md5_hash_headers(hp, daddr, saddr, th, (int)(skb->len - off));
	});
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
	return tcp_md5_digest(md5_hash, key, th, skb, [&](struct tcp_md5sig_pool *hp) {
		return tcp_v6_md5_hash_headers(hp, daddr, saddr, th, (int)(skb->len - off));
	});
}

int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, __be32 daddr, __be32 saddr,
			const struct tcphdr *th)
{
	return tcp_md5_digest(md5_hash, key, th, nullptr, [&](struct tcp_md5sig_pool *hp) {
		return tcp_v4_md5_hash_headers(hp, daddr, saddr, th, th->doff * 4);
	});
}

int tcp_v6_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, const struct in6_addr *daddr,
			const struct in6_addr *saddr, const struct tcphdr *th)
{
	return tcp_md5_digest(md5_hash, key, th, nullptr, [&](struct tcp_md5sig_pool *hp) {
		return tcp_v6_md5_hash_headers(hp, daddr, saddr, th, th->doff * 4);
	});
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

	if (tcp_md5_unsigned_pass(sk, skb))
		return false;
	addr.a4.s_addr = ip_hdr(skb)->saddr;
	return tcp_inbound_md5_check(sk, skb, &addr, AF_INET, tcp_v4_md5_hash_skb, md5_v4_report);
}

bool tcp_v6_inbound_md5_hash(const struct sock *sk, const struct sk_buff *skb)
{
	union tcp_md5_addr addr;

	if (tcp_md5_unsigned_pass(sk, skb))
		return false;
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
