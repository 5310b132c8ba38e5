/*
 * Initial sequence numbers and ephemeral-port offsets: one MD5 block
 * transform of the connection's addresses and ports under a secret drawn at
 * the first use, so that an outsider can neither predict a connection's
 * numbers nor learn one connection's from another's. The sequence number
 * adds a clock of 64 ns steps, so that a reused four-tuple starts above
 * where its last incarnation was.
 */
#include <net/secure_seq.h>
#include <varno/cryptohash.h>
#include <varno/once.h>
#include <varno/random.h>
#include <varno/timekeeping.h>
#include <varno/export.h>

namespace {

constinit u32 net_secret[MD5_MESSAGE_BYTES / 4];

void net_secret_init(void)
{
	get_random_bytes(net_secret, sizeof(net_secret));
}

inline void net_secret_ready(void)
{
	DO_ONCE(net_secret_init);
}

u32 seq_scale(u32 seq)
{
	return seq + (u32)(ktime_get_real_ns() >> 6);
}

/* The IPv6 block: the secret with the peer's address and the ports folded in. */
void ipv6_block(u32 *block, const __be32 *daddr, u32 ports)
{
	for (unsigned int i = 0; i < MD5_MESSAGE_BYTES / 4; i++)
		block[i] = net_secret[i];
	for (unsigned int i = 0; i < 4; i++)
		block[i] += (u32)daddr[i];
	block[4] += ports;
}

/* The transform over an IPv4 pair of addresses and a word of ports. */
void ipv4_conn_hash(u32 *hash, __be32 saddr, __be32 daddr, u32 ports)
{
	net_secret_ready();
	hash[0] = (u32)saddr;
	hash[1] = (u32)daddr;
	hash[2] = ports;
	hash[3] = net_secret[15];
	md5_transform(hash, net_secret);
}

/* The transform over an IPv6 pair of addresses and a word of ports. */
void ipv6_conn_hash(u32 *hash, const __be32 *saddr, const __be32 *daddr, u32 ports)
{
	u32 block[MD5_MESSAGE_BYTES / 4];

	net_secret_ready();
	for (unsigned int i = 0; i < 4; i++)
		hash[i] = (u32)saddr[i];
	ipv6_block(block, daddr, ports);
	md5_transform(hash, block);
}

u32 port_word(__be16 sport, __be16 dport) { return ((u32)sport << 16) + (u32)dport; }

/* A 48-bit sequence number: two words of the transform under the nanosecond clock. */
u64 seq48(const u32 *hash)
{
	return ((((u64)hash[1] << 32) | hash[0]) + (u64)ktime_get_real_ns()) & ((1ULL << 48) - 1);
}

} // namespace

u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv4_conn_hash(hash, saddr, daddr, port_word(sport, dport));
	return seq_scale(hash[0]);
}
EXPORT_SYMBOL_GPL(secure_tcp_sequence_number);

u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv6_conn_hash(hash, saddr, daddr, port_word(sport, dport));
	return seq_scale(hash[0]);
}
EXPORT_SYMBOL(secure_tcpv6_sequence_number);

u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv4_conn_hash(hash, saddr, daddr, port_word(sport, dport));
	return seq48(hash);
}
EXPORT_SYMBOL(secure_dccp_sequence_number);

u64 secure_dccpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv6_conn_hash(hash, saddr, daddr, port_word(sport, dport));
	return seq48(hash);
}
EXPORT_SYMBOL(secure_dccpv6_sequence_number);

u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	net_secret_ready();
	ipv4_conn_hash(hash, saddr, daddr, (u32)dport ^ net_secret[14]);
	return hash[0];
}
EXPORT_SYMBOL_GPL(secure_ipv4_port_ephemeral);

u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport)
{
	u32 hash[MD5_DIGEST_WORDS];

	ipv6_conn_hash(hash, saddr, daddr, (u32)dport);
	return hash[0];
}
EXPORT_SYMBOL(secure_ipv6_port_ephemeral);
