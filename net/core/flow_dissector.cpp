/*
 * The flow dissector walks a packet's headers without changing it: the
 * network header (through VLAN tags, PPPoE, MPLS and tunnels), then the
 * transport header's ports, storing each field a dissector asks for at the
 * offset it gives in the caller's record. Headers in the linear area are
 * read in place; only what lies beyond it is copied.
 *
 * The flow hash is Bob Jenkins' lookup3 over the record from `basic` to the
 * end of the addresses found, with the two directions of a flow made equal
 * first, so a connection and its replies land on one queue.
 */
#include <varno/flow_dissector.h>
#include <varno/skbuff.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/once.h>
#include <varno/random.h>
#include <varno/string.h>
#include <net/flow.h>

// The stock dissectors: one for the full flow_keys record, one for the fields that both directions
// share, and one for control and basic alone. They are empty until init_default_flow_dissectors
// has run.
struct flow_dissector flow_keys_dissector;
struct flow_dissector flow_keys_dissector_symmetric;
struct flow_dissector flow_keys_buf_dissector;
EXPORT_SYMBOL(flow_keys_dissector);
EXPORT_SYMBOL(flow_keys_dissector_symmetric);
EXPORT_SYMBOL(flow_keys_buf_dissector);

namespace {

/* Link-layer protocol numbers the walk knows. */
constexpr u16 P_IP = 0x0800;
constexpr u16 P_IPV6 = 0x86DD;
constexpr u16 P_8021Q = 0x8100;
constexpr u16 P_8021AD = 0x88A8;
constexpr u16 P_PPP_SES = 0x8864;
constexpr u16 P_TIPC = 0x88CA;
constexpr u16 P_MPLS_UC = 0x8847;
constexpr u16 P_MPLS_MC = 0x8848;
constexpr u16 P_FCOE = 0x8906;
constexpr u16 P_TEB = 0x6558;	/* transparent Ethernet bridging */
constexpr u16 P_PPTP = 0x880B;	/* PPP over GRE version 1 */

constexpr u16 PPP_IP = 0x0021;
constexpr u16 PPP_IPV6 = 0x0057;

/* Transport protocol numbers. */
constexpr u8 PROTO_HOPOPTS = 0;
constexpr u8 PROTO_ICMP = 1;
constexpr u8 PROTO_IGMP = 2;
constexpr u8 PROTO_IPIP = 4;
constexpr u8 PROTO_TCP = 6;
constexpr u8 PROTO_UDP = 17;
constexpr u8 PROTO_DCCP = 33;
constexpr u8 PROTO_IPV6 = 41;
constexpr u8 PROTO_ROUTING = 43;
constexpr u8 PROTO_FRAGMENT = 44;
constexpr u8 PROTO_GRE = 47;
constexpr u8 PROTO_ESP = 50;
constexpr u8 PROTO_AH = 51;
constexpr u8 PROTO_ICMPV6 = 58;
constexpr u8 PROTO_DSTOPTS = 60;
constexpr u8 PROTO_SCTP = 132;
constexpr u8 PROTO_UDPLITE = 136;
constexpr u8 PROTO_MPLS = 137;

/* GRE base-header flags (the first 16 bits, network order read as host). */
constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_ROUTING = 0x4000;
constexpr u16 GRE_KEY = 0x2000;
constexpr u16 GRE_SEQ = 0x1000;
constexpr u16 GRE_ACK = 0x0080;
constexpr u16 GRE_VERSION = 0x0007;

constexpr u32 MPLS_LABEL_ENTROPY = 7;
constexpr u32 MPLS_LS_LABEL_MASK = 0xFFFFF000;
constexpr u32 MPLS_LS_LABEL_SHIFT = 12;

// A marker kept in vlan_tci, in the bit between the 12-bit id and the 3-bit priority, so
// extracting either leaves it out.
constexpr u16 VLAN_TAG_PRESENT = 0x1000;
constexpr u16 VLAN_VID_MASK = 0x0fff;
constexpr unsigned int VLAN_PRIO_SHIFT = 13;

// Masks for the fragment field in host order: more fragments follow, and the offset. Both parts
// zero means an unfragmented packet.
constexpr unsigned int IPV4_MF = 0x2000;
constexpr unsigned int IPV4_OFFSET = 0x1FFF;

constexpr size_t FCOE_HEADER_LEN = 38;

/* Network byte order, on this little-endian machine. */
constexpr __be16 be16_of(u16 v) { return (__be16)__builtin_bswap16(v); }
constexpr u16 host16(__be16 v) { return __builtin_bswap16((u16)v); }
constexpr __be32 be32_of(u32 v) { return (__be32)__builtin_bswap32(v); }
constexpr u32 host32(__be32 v) { return __builtin_bswap32((u32)v); }

u32 hashrnd;

void draw_hashrnd(void)
{
	get_random_bytes(&hashrnd, sizeof(hashrnd));
}

// The seed is drawn at the first hash and then stays, so hashes can be compared within one run of
// the kernel but not across restarts.
u32 flow_hash_seed(void)
{
	DO_ONCE(draw_hashrnd);
	return hashrnd;
}

bool skb_vlan_tag_present(const struct sk_buff *skb)
{
	return skb->vlan_tci & VLAN_TAG_PRESENT;
}

bool eth_type_vlan(__be16 type)
{
	return type == be16_of(P_8021Q) || type == be16_of(P_8021AD);
}

/*
 * len bytes at offset of the packet: in place within the first hlen bytes of
 * data, else copied into buffer; nullptr when they cannot be had.
 */
const void *__skb_header_pointer(const struct sk_buff *skb, int offset, int len, const void *data, int hlen,
			   void *buffer)
{
	// Offset 50 with hlen 60 leaves 10 bytes, too few for a 20-byte header, which is then copied
	// from the skb; without an skb it is out of reach.
	if (offset >= 0 && hlen - offset >= len)
		return static_cast<const u8 *>(data) + offset;
	if (!skb || offset < 0 || skb_copy_bits(skb, offset, buffer, len) < 0)
		return nullptr;
	return buffer;
}

bool dissector_uses_key(const struct flow_dissector *d, enum flow_dissector_key_id id)
{
	return d->used_keys & (1U << id);
}

// Gives the address of a field in the caller's record. A key the dissector does not use has offset
// 0, another field's place, so dissector_uses_key must be asked first; control and basic are
// exempt, as skb_flow_dissector_init insists on them.
template <typename Key>
Key *target_key(const struct flow_dissector *d, enum flow_dissector_key_id id, void *target)
{
	return reinterpret_cast<Key *>(static_cast<u8 *>(target) + d->offset[id]);
}

/* Reading a header never requires it to be aligned. */
template <typename T> T load(const void *p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// Where the four bytes taken as ports lie, from the start of the transport header. ESP and AH have
// no ports; their SPI stands in, at byte 0 and byte 4. -1 means there is nothing to take.
int ports_offset(u8 ip_proto)
{
	switch (ip_proto) {
	case PROTO_TCP:
	case PROTO_UDP:
	case PROTO_DCCP:
	case PROTO_ESP:
	case PROTO_SCTP:
	case PROTO_UDPLITE:
		return 0;
	case PROTO_AH:
		return 4;
	default:
		return -1;
	}
}

/* Words of flow_keys from `basic` to the end of the used address record. */
size_t flow_keys_hash_length(const struct flow_keys *flow)
{
	// Starts as the whole address union and loses the part in use, leaving the tail to cut off.
	// For IPv4 the 8 address bytes stay in the hash; without a known address type the whole union
	// is left out. This relies on addrs ending the structure.
	size_t diff = sizeof(flow->addrs);

	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		diff -= sizeof(flow->addrs.v4addrs);
		break;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		diff -= sizeof(flow->addrs.v6addrs);
		break;
	case FLOW_DISSECTOR_KEY_TIPC_ADDRS:
		diff -= sizeof(flow->addrs.tipcaddrs);
		break;
	default:
		break;
	}
	return (sizeof(*flow) - diff - offsetof(struct flow_keys, FLOW_KEYS_HASH_START_FIELD)) / sizeof(u32);
}

/* Swap source and destination so that both directions of a flow hash alike. */
void flow_keys_make_symmetric(struct flow_keys *keys)
{
	int addr_diff;

	switch (keys->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		addr_diff = (int)((u32)keys->addrs.v4addrs.dst - (u32)keys->addrs.v4addrs.src);
		break;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		addr_diff = memcmp(keys->addrs.v6addrs.dst, keys->addrs.v6addrs.src,
				   sizeof(keys->addrs.v6addrs.dst));
		break;
	default:
		return;
	}
	// With equal addresses the ports decide, compared as stored: source 443 reads as 0xBB01 and
	// destination 80 as 0x5000, so they are swapped, while the reply, 80 to 443, is left as it is.
	if (addr_diff < 0 || (addr_diff == 0 && (u16)keys->ports.dst < (u16)keys->ports.src)) {
		if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
			const __be32 t = keys->addrs.v4addrs.src;
			keys->addrs.v4addrs.src = keys->addrs.v4addrs.dst;
			keys->addrs.v4addrs.dst = t;
		} else {
			u8 t[16];
			memcpy(t, keys->addrs.v6addrs.src, sizeof(t));
			memcpy(keys->addrs.v6addrs.src, keys->addrs.v6addrs.dst, sizeof(t));
			memcpy(keys->addrs.v6addrs.dst, t, sizeof(t));
		}
		const __be16 p = keys->ports.src;
		keys->ports.src = keys->ports.dst;
		keys->ports.dst = p;
	}
}

// Reorders keys in place, so the caller's record may come back with its ends swapped. The hash
// covers every word from basic to the end of the addresses, found or not, so the record must have
// been cleared before it was filled. A result of 0 becomes 1, so a computed hash is never 0.
u32 __flow_hash_from_keys(struct flow_keys *keys, u32 keyval)
{
	flow_keys_make_symmetric(keys);
	const u32 *words = reinterpret_cast<const u32 *>(&keys->FLOW_KEYS_HASH_START_FIELD);
	const u32 hash = jhash2(words, (u32)flow_keys_hash_length(keys), keyval);
	return hash ? hash : 1;
}

// The record is cleared first, since the walk stores only what it finds. The walk's verdict is
// ignored: a packet that could not be followed to its end is hashed over the fields found up to
// there.
u32 ___skb_get_hash(const struct sk_buff *skb, struct flow_keys *keys, u32 keyval)
{
	*keys = {};
	__skb_flow_dissect(skb, &flow_keys_dissector, keys, nullptr, 0, 0, 0,
			   FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
	return __flow_hash_from_keys(keys, keyval);
}

// The flow label counts as well, because a walk that stops at it never reaches the ports.
bool flow_keys_have_l4(const struct flow_keys *keys)
{
	return keys->ports.ports || keys->tags.flow_label;
}

void set_sw_hash(struct sk_buff *skb, u32 hash, bool is_l4)
{
	skb->l4_hash = is_l4;
	skb->sw_hash = 1;
	skb->hash = hash;
}

constexpr struct flow_dissector_key flow_keys_dissector_keys[] = {
	{ FLOW_DISSECTOR_KEY_CONTROL, offsetof(struct flow_keys, control) },
	{ FLOW_DISSECTOR_KEY_BASIC, offsetof(struct flow_keys, basic) },
	{ FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(struct flow_keys, addrs.v4addrs) },
	{ FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(struct flow_keys, addrs.v6addrs) },
	{ FLOW_DISSECTOR_KEY_TIPC_ADDRS, offsetof(struct flow_keys, addrs.tipcaddrs) },
	{ FLOW_DISSECTOR_KEY_PORTS, offsetof(struct flow_keys, ports) },
	{ FLOW_DISSECTOR_KEY_VLAN, offsetof(struct flow_keys, vlan) },
	{ FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(struct flow_keys, tags) },
	{ FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(struct flow_keys, keyid) },
};

// The VLAN tag, flow label and GRE key are left out, as they may differ between the two directions
// of a flow.
constexpr struct flow_dissector_key flow_keys_dissector_symmetric_keys[] = {
	{ FLOW_DISSECTOR_KEY_CONTROL, offsetof(struct flow_keys, control) },
	{ FLOW_DISSECTOR_KEY_BASIC, offsetof(struct flow_keys, basic) },
	{ FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(struct flow_keys, addrs.v4addrs) },
	{ FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(struct flow_keys, addrs.v6addrs) },
	{ FLOW_DISSECTOR_KEY_PORTS, offsetof(struct flow_keys, ports) },
};

constexpr struct flow_dissector_key flow_keys_buf_dissector_keys[] = {
	{ FLOW_DISSECTOR_KEY_CONTROL, offsetof(struct flow_keys, control) },
	{ FLOW_DISSECTOR_KEY_BASIC, offsetof(struct flow_keys, basic) },
};

} // namespace

void skb_flow_dissector_init(struct flow_dissector *flow_dissector, const struct flow_dissector_key *key,
			     unsigned int key_count)
{
	memset(flow_dissector, 0, sizeof(*flow_dissector));
	for (unsigned int i = 0; i < key_count; i++, key++) {
		/* Offsets are kept in 16 bits; a key is named once. */
		BUG_ON(key->offset > 0xFFFF);
		BUG_ON(dissector_uses_key(flow_dissector, key->key_id));
		flow_dissector->used_keys |= 1U << key->key_id;
		flow_dissector->offset[key->key_id] = (unsigned short)key->offset;
	}
	/* Every walk stores its end state into these two. */
	BUG_ON(!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_CONTROL));
	BUG_ON(!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_BASIC));
}
EXPORT_SYMBOL(skb_flow_dissector_init);

// Reads both ports as one 32-bit value in network order. With null data the skb's linear area is
// used. 0 stands for a protocol without ports, a header that cannot be read, or ports that are
// really 0.
__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, void *data, int hlen)
{
	const int poff = ports_offset(ip_proto);

	if (!data) {
		if (!skb)
			return 0;
		data = skb->data;
		hlen = (int)skb_headlen(skb);
	}
	if (poff < 0)
		return 0;
	__be32 buffer;
	const void *ports = __skb_header_pointer(skb, thoff + poff, sizeof(buffer), data, hlen, &buffer);
	return ports ? load<__be32>(ports) : 0;
}
EXPORT_SYMBOL(__skb_flow_get_ports);

// Two dispatches drive the walk: `again` on the link-layer protocol in proto, `ip_proto_again` on
// the transport number in ip_proto, while nhoff moves past each header consumed. False means a
// header could not be read, was malformed or had an unknown link-layer protocol. With null data,
// proto, nhoff and hlen come from the skb; otherwise the caller gives them and skb may be null.
// Inner addresses overwrite outer ones, so the record describes the innermost flow reached.
bool __skb_flow_dissect(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			void *target_container, void *data, __be16 proto, int nhoff, int hlen,
			unsigned int flags)
{
	bool skip_vlan = false;
	u8 ip_proto = 0;
	bool ret;

	if (!data) {
		data = skb->data;
		// A tag already lifted out of the packet into the skb is walked first: vlan_proto leads to
		// the VLAN case, which goes on with skb->protocol.
		proto = skb_vlan_tag_present(skb) ? skb->vlan_proto : skb->protocol;
		nhoff = (int)(skb_network_header(skb) - skb->data);
		hlen = (int)skb_headlen(skb);
	}

	auto *key_control = target_key<struct flow_dissector_key_control>(
		flow_dissector, FLOW_DISSECTOR_KEY_CONTROL, target_container);
	auto *key_basic = target_key<struct flow_dissector_key_basic>(flow_dissector, FLOW_DISSECTOR_KEY_BASIC,
								       target_container);

	// Taken from the skb's MAC header, not from data, so a dissector that asks for it needs an
	// skb.
	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS)) {
		auto *key_eth = target_key<struct flow_dissector_key_eth_addrs>(
			flow_dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS, target_container);
		memcpy(key_eth, skb_mac_header(skb), sizeof(*key_eth));
	}

again:
	switch (host16(proto)) {
	case P_IP: {
		u8 buf[20];
		const u8 *iph = static_cast<const u8 *>(__skb_header_pointer(skb, nhoff, sizeof(buf), data, hlen, buf));
		// The low nibble is the header length in 4-byte words: 5 is the bare 20-byte header, 15
		// gives 60, and less than 5 is malformed.
		if (!iph || (iph[0] & 0x0f) < 5)
			goto out_bad;
		nhoff += (iph[0] & 0x0f) * 4;
		ip_proto = iph[9];
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
			auto *key_addrs = target_key<struct flow_dissector_key_ipv4_addrs>(
				flow_dissector, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target_container);
			memcpy(&key_addrs->src, iph + 12, 4);
			memcpy(&key_addrs->dst, iph + 16, 4);
			key_control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
		}
		const unsigned int frag_off = host16(load<__be16>(iph + 6));
		if (frag_off & (IPV4_MF | IPV4_OFFSET)) {
			key_control->flags |= FLOW_DIS_IS_FRAGMENT;
			// Later fragments have no transport header, so the bytes at nhoff are not ports. The
			// first one has it, but is stopped as well unless the caller asks for more; otherwise
			// its ports would set it apart from the rest.
			if (frag_off & IPV4_OFFSET)
				goto out_good;
			key_control->flags |= FLOW_DIS_FIRST_FRAG;
			if (!(flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
				goto out_good;
		}
		if (flags & FLOW_DISSECTOR_F_STOP_AT_L3)
			goto out_good;
		break;
	}
	case P_IPV6: {
		u8 buf[40];
		const u8 *iph = static_cast<const u8 *>(__skb_header_pointer(skb, nhoff, sizeof(buf), data, hlen, buf));
		if (!iph)
			goto out_bad;
		ip_proto = iph[6];
		nhoff += 40;
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
			auto *key_addrs = target_key<struct flow_dissector_key_ipv6_addrs>(
				flow_dissector, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target_container);
			memcpy(key_addrs->src, iph + 8, 16);
			memcpy(key_addrs->dst, iph + 24, 16);
			key_control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
		}
		const u32 flow_label = host32(load<__be32>(iph)) & 0x000FFFFF;
		// With the stop flag a nonzero label is taken in place of the ports; a label of 0 tells
		// nothing and the walk goes on.
		if (flow_label && (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_FLOW_LABEL) ||
				   (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL))) {
			if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_FLOW_LABEL))
				target_key<struct flow_dissector_key_tags>(flow_dissector,
									   FLOW_DISSECTOR_KEY_FLOW_LABEL,
									   target_container)
					->flow_label = flow_label;
			if (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL)
				goto out_good;
		}
		if (flags & FLOW_DISSECTOR_F_STOP_AT_L3)
			goto out_good;
		break;
	}
	case P_8021AD:
	case P_8021Q: {
		u16 tci = 0;
		const bool vlan_tag_present = skb && skb_vlan_tag_present(skb);

		// The lifted tag has no bytes in the packet, so nhoff stays; a header is read only if
		// skb->protocol names yet another tag.
		if (vlan_tag_present)
			proto = skb->protocol;
		if (!vlan_tag_present || eth_type_vlan(skb->protocol)) {
			u8 buf[4];
			const u8 *vlan =
				static_cast<const u8 *>(__skb_header_pointer(skb, nhoff, sizeof(buf), data, hlen, buf));
			if (!vlan)
				goto out_bad;
			proto = load<__be16>(vlan + 2);
			nhoff += 4;
			tci = host16(load<__be16>(vlan));
			// Only the first tag is recorded; later ones are stepped over.
			if (skip_vlan)
				goto again;
		}
		skip_vlan = true;
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_VLAN)) {
			auto *key_vlan = target_key<struct flow_dissector_key_vlan>(
				flow_dissector, FLOW_DISSECTOR_KEY_VLAN, target_container);
			const u16 v = vlan_tag_present ? skb->vlan_tci : tci;
			// A tag of 0x6064 gives id 0x064 = 100 and priority 0x6064 >> 13 = 3.
			key_vlan->vlan_id = v & VLAN_VID_MASK;
			key_vlan->vlan_priority = (v >> VLAN_PRIO_SHIFT) & 7;
		}
		goto again;
	}
	case P_PPP_SES: {
		u8 buf[8];
		const u8 *hdr = static_cast<const u8 *>(__skb_header_pointer(skb, nhoff, sizeof(buf), data, hlen, buf));
		if (!hdr)
			goto out_bad;
		const __be16 ppp_proto = load<__be16>(hdr + 6);
		// Six bytes of PPPoE and two of PPP protocol. The PPP number is translated to a link-layer
		// one so that the dispatch can start over.
		nhoff += 8;
		switch (host16(ppp_proto)) {
		case PPP_IP:
			proto = be16_of(P_IP);
			goto again;
		case PPP_IPV6:
			proto = be16_of(P_IPV6);
			goto again;
		default:
			proto = ppp_proto;
			goto out_bad;
		}
	}
	case P_TIPC: {
		u8 buf[16];
		const u8 *hdr = static_cast<const u8 *>(__skb_header_pointer(skb, nhoff, sizeof(buf), data, hlen, buf));
		if (!hdr)
			goto out_bad;
		if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_TIPC_ADDRS)) {
			auto *key_addrs = target_key<struct flow_dissector_key_tipc_addrs>(
				flow_dissector, FLOW_DISSECTOR_KEY_TIPC_ADDRS, target_container);
			memcpy(&key_addrs->srcnode, hdr + 12, 4);
			key_control->addr_type = FLOW_DISSECTOR_KEY_TIPC_ADDRS;
		}
		goto out_good;
	}
	case P_MPLS_UC:
	case P_MPLS_MC:
	mpls: {
		u8 buf[8];
		const u8 *hdr = static_cast<const u8 *>(__skb_header_pointer(skb, nhoff, sizeof(buf), data, hlen, buf));
		if (!hdr)
			goto out_bad;
		const u32 first = host32(load<__be32>(hdr));
		// Label 7 sits in the top 20 bits, as in 0x00007000, and announces that the next entry
		// holds the entropy label. Only the first entry is examined, and whatever follows the
		// labels is not walked.
		if ((first & MPLS_LS_LABEL_MASK) >> MPLS_LS_LABEL_SHIFT == MPLS_LABEL_ENTROPY &&
		    dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_MPLS_ENTROPY)) {
			auto *key_keyid = target_key<struct flow_dissector_key_keyid>(
				flow_dissector, FLOW_DISSECTOR_KEY_MPLS_ENTROPY, target_container);
			key_keyid->keyid = load<__be32>(hdr + 4) & be32_of(MPLS_LS_LABEL_MASK);
		}
		goto out_good;
	}
	case P_FCOE:
		// hlen < nhoff is ruled out first, as the difference is then compared unsigned.
		if (hlen < nhoff || (size_t)(hlen - nhoff) < FCOE_HEADER_LEN)
			goto out_bad;
		nhoff += (int)FCOE_HEADER_LEN;
		goto out_good;
	default:
		goto out_bad;
	}

ip_proto_again:
	switch (ip_proto) {
	case PROTO_GRE: {
		u8 buf[4];
		const u8 *hdr = static_cast<const u8 *>(__skb_header_pointer(skb, nhoff, sizeof(buf), data, hlen, buf));
		if (!hdr)
			goto out_bad;
		const u16 gflags = host16(load<__be16>(hdr));
		/* Routing headers and versions above 1 are not looked into. */
		if ((gflags & GRE_ROUTING) || (gflags & GRE_VERSION) > 1)
			break;
		proto = load<__be16>(hdr + 2);
		const unsigned int version = gflags & GRE_VERSION;
		// Version 1 is followed only as PPTP, which must have a key; anything else ends the walk
		// at the GRE header without failing it.
		if (version == 1 && (host16(proto) != P_PPTP || !(gflags & GRE_KEY)))
			break;
		// Running length of the GRE header, whose optional fields come in this order. PPTP with
		// key, sequence and acknowledgement takes 4 + 4 + 4 + 4, and 4 more for PPP: 20 bytes.
		int offset = 4;
		if (gflags & GRE_CSUM)
			offset += 4;
		if (gflags & GRE_KEY) {
			u8 kbuf[4];
			const u8 *keyid = static_cast<const u8 *>(
				__skb_header_pointer(skb, nhoff + offset, sizeof(kbuf), data, hlen, kbuf));
			if (!keyid)
				goto out_bad;
			if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_GRE_KEYID)) {
				auto *key_keyid = target_key<struct flow_dissector_key_keyid>(
					flow_dissector, FLOW_DISSECTOR_KEY_GRE_KEYID, target_container);
				__be32 k = load<__be32>(keyid);
				/* Version 1 keeps only the call id. */
				key_keyid->keyid = version == 0 ? k : (k & be32_of(0x0000FFFF));
			}
			offset += 4;
		}
		if (gflags & GRE_SEQ)
			offset += 4;
		if (version == 0) {
			// A bridged frame brings its own 14-byte Ethernet header, whose last two bytes name
			// the protocol to go on with.
			if (proto == be16_of(P_TEB)) {
				u8 ebuf[14];
				const u8 *eth = static_cast<const u8 *>(
					__skb_header_pointer(skb, nhoff + offset, sizeof(ebuf), data, hlen, ebuf));
				if (!eth)
					goto out_bad;
				proto = load<__be16>(eth + 12);
				offset += 14;
			}
		} else {
			if (gflags & GRE_ACK)
				offset += 4;
			u8 pbuf[4];
			const u8 *ppp = static_cast<const u8 *>(
				__skb_header_pointer(skb, nhoff + offset, sizeof(pbuf), data, hlen, pbuf));
			if (!ppp)
				goto out_bad;
			switch (host16(load<__be16>(ppp + 2))) {
			case PPP_IP:
				proto = be16_of(P_IP);
				break;
			case PPP_IPV6:
				proto = be16_of(P_IPV6);
				break;
			default:
				/* Left as PPP over GRE. */
				break;
			}
			offset += 4;
		}
		// Moved before the stop test, so a caller that stops at the tunnel gets the offset of the
		// inner packet in thoff.
		nhoff += offset;
		key_control->flags |= FLOW_DIS_ENCAPSULATION;
		if (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP)
			goto out_good;
		goto again;
	}
	case PROTO_HOPOPTS:
	case PROTO_ROUTING:
	case PROTO_DSTOPTS: {
		// These numbers are extension headers only under IPv6; elsewhere the walk ends here.
		if (proto != be16_of(P_IPV6))
			break;
		u8 buf[2];
		const u8 *opthdr = static_cast<const u8 *>(__skb_header_pointer(skb, nhoff, sizeof(buf), data, hlen, buf));
		if (!opthdr)
			goto out_bad;
		ip_proto = opthdr[0];
		// The length byte counts 8-byte units beyond the first: 0 gives 8 bytes, 2 gives 24.
		nhoff += (opthdr[1] + 1) << 3;
		goto ip_proto_again;
	}
	case PROTO_FRAGMENT: {
		if (proto != be16_of(P_IPV6))
			break;
		u8 buf[8];
		const u8 *fh = static_cast<const u8 *>(__skb_header_pointer(skb, nhoff, sizeof(buf), data, hlen, buf));
		if (!fh)
			goto out_bad;
		key_control->flags |= FLOW_DIS_IS_FRAGMENT;
		// Done before the fragment test, so thoff is past the fragment header and ip_proto is the
		// protocol behind it even when the walk stops here.
		nhoff += 8;
		ip_proto = fh[0];
		/* The offset is the upper 13 bits of the third and fourth bytes. */
		if (!(host16(load<__be16>(fh + 2)) & 0xFFF8)) {
			key_control->flags |= FLOW_DIS_FIRST_FRAG;
			if (flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)
				goto ip_proto_again;
		}
		goto out_good;
	}
	case PROTO_IPIP:
		proto = be16_of(P_IP);
		key_control->flags |= FLOW_DIS_ENCAPSULATION;
		if (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP)
			goto out_good;
		goto again;
	case PROTO_IPV6:
		proto = be16_of(P_IPV6);
		key_control->flags |= FLOW_DIS_ENCAPSULATION;
		if (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP)
			goto out_good;
		goto again;
	case PROTO_MPLS:
		proto = be16_of(P_MPLS_UC);
		goto mpls;
	default:
		break;
	}

	if (dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_PORTS)) {
		auto *key_ports = target_key<struct flow_dissector_key_ports>(flow_dissector, FLOW_DISSECTOR_KEY_PORTS,
									       target_container);
		key_ports->ports = __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
	}

out_good:
	ret = true;
	goto out;
out_bad:
	ret = false;
out:
	// Stored on failure too, so a caller can use what was learnt up to the header that ended the
	// walk.
	key_basic->n_proto = proto;
	key_basic->ip_proto = ip_proto;
	{
		const u16 len16 = (u16)(skb ? skb->len : (unsigned int)hlen);
		// Keeps the offset within the packet: an nhoff of 74 in a packet of 60 bytes is stored as
		// 60.
		key_control->thoff = (u16)nhoff < len16 ? (u16)nhoff : len16;
	}
	return ret;
}
EXPORT_SYMBOL(__skb_flow_dissect);

u32 flow_hash_from_keys(struct flow_keys *keys)
{
	return __flow_hash_from_keys(keys, flow_hash_seed());
}
EXPORT_SYMBOL(flow_hash_from_keys);

// Hashes the packet and records the result in it. The keys have been put into symmetric order by
// then, which does not change whether ports or a label are set.
void __skb_get_hash(struct sk_buff *skb)
{
	struct flow_keys keys;
	const u32 hash = ___skb_get_hash(skb, &keys, flow_hash_seed());

	set_sw_hash(skb, hash, flow_keys_have_l4(&keys));
}
EXPORT_SYMBOL(__skb_get_hash);

// Uses the dissector without the direction-dependent fields. The hash is only returned; the skb is
// left as it was.
u32 __skb_get_hash_symmetric(const struct sk_buff *skb)
{
	struct flow_keys keys = {};

	__skb_flow_dissect(skb, &flow_keys_dissector_symmetric, &keys, nullptr, 0, 0, 0,
			   FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
	return __flow_hash_from_keys(&keys, flow_hash_seed());
}
EXPORT_SYMBOL(__skb_get_hash_symmetric);

// Hashes with the caller's seed in place of the shared one, and stores nothing in the skb.
u32 skb_get_hash_perturb(const struct sk_buff *skb, u32 perturb)
{
	struct flow_keys keys;

	return ___skb_get_hash(skb, &keys, perturb);
}
EXPORT_SYMBOL(skb_get_hash_perturb);

// Fills the record from a flow description instead of a packet. basic.n_proto stays 0, so the
// result need not equal the hash of the packet itself, and keys may come back with source and
// destination swapped.
u32 __get_hash_from_flowi4(const struct flowi4 *fl4, struct flow_keys *keys)
{
	*keys = {};
	keys->addrs.v4addrs.src = fl4->saddr;
	keys->addrs.v4addrs.dst = fl4->daddr;
	keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
	keys->ports.src = fl4->fl4_sport;
	keys->ports.dst = fl4->fl4_dport;
	keys->keyid.keyid = fl4->fl4_gre_key;
	keys->basic.ip_proto = fl4->flowi4_proto;
	return flow_hash_from_keys(keys);
}
EXPORT_SYMBOL(__get_hash_from_flowi4);

u32 __get_hash_from_flowi6(const struct flowi6 *fl6, struct flow_keys *keys)
{
	*keys = {};
	memcpy(keys->addrs.v6addrs.src, &fl6->saddr, sizeof(keys->addrs.v6addrs.src));
	memcpy(keys->addrs.v6addrs.dst, &fl6->daddr, sizeof(keys->addrs.v6addrs.dst));
	keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	keys->ports.src = fl6->fl6_sport;
	keys->ports.dst = fl6->fl6_dport;
	keys->keyid.keyid = fl6->fl6_gre_key;
	keys->tags.flow_label = (u32)fl6->flowlabel;
	keys->basic.ip_proto = fl6->flowi6_proto;
	return flow_hash_from_keys(keys);
}
EXPORT_SYMBOL(__get_hash_from_flowi6);

u32 __skb_get_hash_flowi4(struct sk_buff *skb, const struct flowi4 *fl4)
{
	struct flow_keys keys;
	const u32 hash = __get_hash_from_flowi4(fl4, &keys);

	set_sw_hash(skb, hash, flow_keys_have_l4(&keys));
	return hash;
}
EXPORT_SYMBOL(__skb_get_hash_flowi4);

u32 __skb_get_hash_flowi6(struct sk_buff *skb, const struct flowi6 *fl6)
{
	struct flow_keys keys;
	const u32 hash = __get_hash_from_flowi6(fl6, &keys);

	set_sw_hash(skb, hash, flow_keys_have_l4(&keys));
	return hash;
}
EXPORT_SYMBOL(__skb_get_hash_flowi6);

// An IPv6 address is folded to 32 bits by XOR of its four words, so different addresses can give
// the same value. 0 is returned when the record has no address.
__be32 flow_get_u32_src(const struct flow_keys *flow)
{
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		return flow->addrs.v4addrs.src;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
		const u64 hi = load<u64>(flow->addrs.v6addrs.src), lo = load<u64>(flow->addrs.v6addrs.src + 8);
		const u64 x = hi ^ lo;
		return (__be32)((u32)(x >> 32) ^ (u32)x);
	}
	case FLOW_DISSECTOR_KEY_TIPC_ADDRS:
		return flow->addrs.tipcaddrs.srcnode;
	default:
		return 0;
	}
}
EXPORT_SYMBOL(flow_get_u32_src);

// Folds like flow_get_u32_src, but a TIPC record stores no destination and gives 0.
__be32 flow_get_u32_dst(const struct flow_keys *flow)
{
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		return flow->addrs.v4addrs.dst;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
		const u64 hi = load<u64>(flow->addrs.v6addrs.dst), lo = load<u64>(flow->addrs.v6addrs.dst + 8);
		const u64 x = hi ^ lo;
		return (__be32)((u32)(x >> 32) ^ (u32)x);
	}
	default:
		return 0;
	}
}
EXPORT_SYMBOL(flow_get_u32_dst);

// Packs a flow into 16 bytes: protocol at 0, transport number at 2, ports at 4, then the first 8
// bytes of the address union. The address type is not looked at, so IPv6 flows that differ only
// beyond those 8 bytes share a digest. Byte 3 stays 0, so equal flows give equal bytes.
void make_flow_keys_digest(struct flow_keys_digest *digest, const struct flow_keys *flow)
{
	memset(digest, 0, sizeof(*digest));
	memcpy(digest->data + 0, &flow->basic.n_proto, 2);
	digest->data[2] = flow->basic.ip_proto;
	memcpy(digest->data + 4, &flow->ports.ports, 4);
	memcpy(digest->data + 8, &flow->addrs.v4addrs.src, 4);
	memcpy(digest->data + 12, &flow->addrs.v4addrs.dst, 4);
}
EXPORT_SYMBOL(make_flow_keys_digest);

// Offset of the payload: thoff from an earlier walk plus the length of the transport header. An
// unknown protocol, or a TCP header whose length byte cannot be read, yields thoff itself.
u32 __skb_get_poff(const struct sk_buff *skb, void *data, const struct flow_keys *keys, int hlen)
{
	u32 poff = keys->control.thoff;

	/* Only the first fragment carries the transport header. */
	if ((keys->control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys->control.flags & FLOW_DIS_FIRST_FRAG))
		return poff;

	switch (keys->basic.ip_proto) {
	case PROTO_TCP: {
		u8 doff;
		const u8 *p = static_cast<const u8 *>(__skb_header_pointer(skb, (int)poff + 12, 1, data, hlen, &doff));
		if (!p)
			return poff;
		// The upper nibble is the header length in 4-byte words, so shifting by 2 rather than 4
		// gives bytes at once: 0x80 >> 2 = 32. Less than 20 is raised to 20.
		const u32 len = (u32)(*p & 0xF0) >> 2;
		poff += len > 20 ? len : 20;
		break;
	}
	case PROTO_UDP:
	case PROTO_UDPLITE:
	case PROTO_ICMP:
	case PROTO_ICMPV6:
	case PROTO_IGMP:
		poff += 8;
		break;
	case PROTO_DCCP:
	case PROTO_SCTP:
		poff += 12;
		break;
	default:
		break;
	}
	return poff;
}
EXPORT_SYMBOL(__skb_get_poff);

u32 skb_get_poff(const struct sk_buff *skb)
{
	struct flow_keys keys;

	// Flags of 0 end the walk at a first fragment, but thoff is already past the IP header and
	// ip_proto is known, so __skb_get_poff can still add the transport header.
	if (!skb_flow_dissect_flow_keys(skb, &keys, 0))
		return 0;
	return __skb_get_poff(skb, skb->data, &keys, (int)skb_headlen(skb));
}
EXPORT_SYMBOL(skb_get_poff);

// Runs as a core initcall, so the stock dissectors are filled in before later initcall levels can
// use them.
int init_default_flow_dissectors(void)
{
	skb_flow_dissector_init(&flow_keys_dissector, flow_keys_dissector_keys,
				ARRAY_SIZE(flow_keys_dissector_keys));
	skb_flow_dissector_init(&flow_keys_dissector_symmetric, flow_keys_dissector_symmetric_keys,
				ARRAY_SIZE(flow_keys_dissector_symmetric_keys));
	skb_flow_dissector_init(&flow_keys_buf_dissector, flow_keys_buf_dissector_keys,
				ARRAY_SIZE(flow_keys_buf_dissector_keys));
	return 0;
}
core_initcall(init_default_flow_dissectors);
