/*
 * The flow dissector over packets built byte by byte: what each header
 * walk stores (addresses, ports, tags, keys, fragment flags, the transport
 * offset), where it stops and when it fails; the same walk over headers
 * that lie outside the linear area; the direction-independent hash, the
 * payload offset and the address summaries.
 */
#include "skbuff_layout.h"

#include <cstring>

#include "host_prefix.h"
#include <varno/flow_dissector.h>
#include <varno/jhash.h>
#include <net/flow.h>
#include "host_unprefix.h"

/* A fixed seed: the hash of a flow is the same every run. */
extern "C" void get_random_bytes(void *buf, int nbytes)
{
	// HashCoversOnlyTheUsedAddressWords calls this again to learn the seed the hash used, so two
	// calls must fill a buffer of one size with the same bytes. A counter or a real random source
	// here would break its jhash2 comparison.
	memset(buf, 0x5a, (size_t)nbytes);
}

// True until __do_once_done has set the flag, so the guarded initialisation runs on the first pass
// only. No lock is taken and the flags argument is ignored.
extern "C" bool __do_once_start(bool *done, unsigned long *)
{
	return !*done;
}

// Only the flag is set; the static key is left alone, so later passes still come through
// __do_once_start and are turned away by the flag.
extern "C" void __do_once_done(bool *done, struct static_key *, unsigned long *)
{
	*done = true;
}

namespace {

// Appends in network order whatever the host's order is: 0x0800 becomes the bytes 08 00.
void put16(Bytes &b, uint16_t v)
{
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}

// The high half goes first, so the four bytes are in network order too.
void put32(Bytes &b, uint32_t v)
{
	put16(b, (uint16_t)(v >> 16));
	put16(b, (uint16_t)v);
}

void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

/* An IPv4 header of five words; frag is the flags-and-offset field. */
Bytes ipv4(uint8_t proto, uint32_t src, uint32_t dst, uint16_t frag = 0, uint8_t ihl = 5)
{
	// The version goes in the high nibble and the header length, in 32-bit words, in the low one:
	// the default gives 0x45. An ihl above 5 adds no option bytes here; the caller must append
	// them, as the options row does with 4 bytes for ihl 6.
	Bytes b = { (uint8_t)(0x40 | ihl), 0 };
	// The total length is a fixed 40 and the checksum below stays 0, whatever the caller puts
	// behind the header.
	put16(b, 40);
	put16(b, 1);
	// The offset counts units of 8 bytes: 0x2000 is "more fragments" at offset 0, a first
	// fragment, while 0x0010 is a last fragment starting at byte 128.
	put16(b, frag);
	b.push_back(64);
	b.push_back(proto);
	put16(b, 0);
	put32(b, src);
	put32(b, dst);
	return b;
}

// A 40-byte header whose two addresses differ only in their last byte. The payload length is a
// fixed 20, whatever is appended.
Bytes ipv6(uint8_t next, uint8_t src_last, uint8_t dst_last, uint32_t label = 0)
{
	Bytes b;
	// Version 6 in the top four bits, a zero traffic class, and the label in the low 20 bits:
	// 0xabcde gives 0x600abcde. A label wider than 20 bits would spill into the traffic class.
	put32(b, 0x60000000 | label);
	put16(b, 20);
	b.push_back(next);
	b.push_back(64);
	for (int i = 0; i < 15; i++)
		b.push_back(0x20);
	b.push_back(src_last);
	for (int i = 0; i < 15; i++)
		b.push_back(0x20);
	b.push_back(dst_last);
	return b;
}

/* Source and destination port, then padding up to a full TCP header with data offset doff. */
Bytes tcp(uint16_t sport, uint16_t dport, uint8_t doff = 5)
{
	// The result is 20 bytes for any doff. A caller that claims options must append them: doff 8
	// means 32 bytes, so 12 more are needed.
	Bytes b;
	put16(b, sport);
	put16(b, dport);
	put32(b, 1);
	put32(b, 0);
	b.push_back((uint8_t)(doff << 4));
	b.push_back(0x10);
	put16(b, 1000);
	put32(b, 0);
	return b;
}

// A bare 8-byte header: the length field counts just the header, and the checksum is 0.
Bytes udp(uint16_t sport, uint16_t dport)
{
	Bytes b;
	put16(b, sport);
	put16(b, dport);
	put16(b, 8);
	put16(b, 0);
	return b;
}

// EtherTypes in host order. packet() swaps them for skb->protocol, and the header builders write
// them high byte first.
constexpr uint16_t kIp = 0x0800, kIpv6 = 0x86DD, kVlan = 0x8100, kQinQ = 0x88A8, kPppoe = 0x8864,
		   kMpls = 0x8847, kFcoe = 0x8906, kTipc = 0x88CA;

// Swaps unconditionally, so it assumes a little-endian host. The swap undoes itself, which is why
// the tests use it both to store network-order fields and to read them back.
uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

// Owns the packets its tests build: packet() records each buffer and TearDown frees it. A test
// that freed one itself would cause a second free.
class FlowDissect : public LayoutTest {
protected:
	/* Start-up builds the predefined dissectors. */
	static void SetUpTestSuite() { init_default_flow_dissectors(); }

	/* A packet whose network header is at data, with linear bytes in the head and the rest in a fragment. */
	sk_buff *packet(uint16_t proto, const Bytes &bytes, unsigned linear = ~0U)
	{
		// The default of ~0U is cut down to the packet's size, which puts all of the bytes in the
		// head.
		if (linear > bytes.size())
			linear = (unsigned)bytes.size();
		// 64 bytes of headroom plus exactly the linear part, so the skb_put below fits.
		sk_buff *skb = alloc_skb(64 + linear, GFP_KERNEL);
		skb_reserve(skb, 64);
		memcpy(skb_put(skb, linear), bytes.data(), linear);
		// The rest goes into a single page, so it must not exceed one page. The page's reference
		// passes to the buffer and is dropped with it.
		if (linear < bytes.size()) {
			page *pg = alloc_page(GFP_KERNEL);
			memcpy(page_address(pg), bytes.data() + linear, bytes.size() - linear);
			skb_add_rx_frag(skb, 0, pg, 0, (int)(bytes.size() - linear), 4096);
		}
		// The protocol and the network header are what the walk starts from. With the header at
		// data, the offsets expected in the tests count from the first byte of the packet.
		skb->protocol = be16(proto);
		skb_reset_network_header(skb);
		skb_reset_mac_header(skb);
		live.push_back(skb);
		return skb;
	}
	void TearDown() override
	{
		// The packets are freed before the base fixture's own teardown runs.
		for (sk_buff *skb : live)
			kfree_skb(skb);
		LayoutTest::TearDown();
	}
	std::vector<sk_buff *> live;
};

// One row of the table: the input, then what the walk must leave in the keys. Rows are positional,
// so a new field belongs at the end; fields a row leaves out are zero, and those zeros are checked
// like the other values.
struct DissectCase {
	const char *name;
	uint16_t proto;
	Bytes bytes;
	unsigned flags;
	// Whether the walk succeeds. The fields after it are compared on failure as well.
	bool ok;
	uint16_t n_proto;
	uint8_t ip_proto;
	// Counted from the network header, with tags and encapsulation included: a 4-byte VLAN tag
	// before a 20-byte IPv4 header gives 24.
	uint16_t thoff;
	// 2 for IPv4, 3 for IPv6, 6 for TIPC, and 0 when no address was stored.
	uint16_t addr_type;
	uint32_t ctl_flags;
	uint16_t sport, dport; /* host order */
	uint32_t keyid;        /* host order */
	uint16_t vlan_id;
	uint32_t flow_label;
};

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes b;
	for (const Bytes &p : parts)
		append(b, p);
	return b;
}

// The tag's own EtherType is not part of it: that stands in skb->protocol or in the inner field of
// the tag before. In the TCI the top three bits are the priority and the low twelve the id, so
// 0x6005 is priority 3, id 5.
Bytes vlan_tag(uint16_t tci, uint16_t inner)
{
	Bytes b;
	put16(b, tci);
	put16(b, inner);
	return b;
}

// The optional words must match the flag bits and come in header order: checksum, key, sequence.
// Nothing here checks that. 0xa000 announces a checksum and a key, so { 0, 0x1234 } makes a
// 12-byte header with key 0x1234.
Bytes gre(uint16_t flags, uint16_t proto, std::initializer_list<uint32_t> words = {})
{
	Bytes b;
	put16(b, flags);
	put16(b, proto);
	for (uint32_t w : words)
		put32(b, w);
	return b;
}

// Twelve filler bytes for the two addresses, then the type: 14 bytes in all.
Bytes eth(uint16_t type)
{
	Bytes b(12, 0x11);
	put16(b, type);
	return b;
}

// Version 1 and type 1, code 0 for session data, session id 1, a length, then the PPP protocol.
// That last field makes it 8 bytes, so IPv4 behind it has its transport header at 28.
Bytes pppoe(uint16_t ppp_proto)
{
	Bytes b = { 0x11, 0x00 };
	put16(b, 0x0001);
	put16(b, 40);
	put16(b, ppp_proto);
	return b;
}

const std::vector<DissectCase> &dissect_cases()
{
	constexpr uint32_t A = 0x0a000001, B = 0x0a000002;
	// Expected offsets are sums of the parts. GRE with transparent Ethernet: 20 outer IPv4 + 4 GRE
	// + 4 key + 14 Ethernet + 20 inner IPv4 = 62. An IPv6 options header takes (length + 1) * 8
	// bytes, so hop-by-hop and destination options give 40 + 8 + 16 = 64. An offset past the
	// packet is capped at its end: ihl 15 claims 60 bytes, but the packet has 24, so 24 is
	// expected and the walk still succeeds. A PPTP key of 0x00280abc keeps its low half, 0x0abc.
	static const std::vector<DissectCase> cases = {
		{ "tcp over ipv4", kIp, cat({ ipv4(6, A, B), tcp(1000, 80) }), 0, true, kIp, 6, 20, 2, 0, 1000, 80 },
		{ "udp over ipv4, stop at the network header", kIp, cat({ ipv4(17, A, B), udp(5, 6) }),
		  FLOW_DISSECTOR_F_STOP_AT_L3, true, kIp, 17, 20, 2, 0, 0, 0 },
		{ "ipv4 options move the transport header", kIp,
		  cat({ ipv4(17, A, B, 0, 6), Bytes(4, 1), udp(7, 8) }), 0, true, kIp, 17, 24, 2, 0, 7, 8 },
		{ "first ipv4 fragment: no ports", kIp, cat({ ipv4(6, A, B, 0x2000), tcp(1, 2) }), 0, true, kIp, 6,
		  20, 2, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG, 0, 0 },
		{ "first ipv4 fragment parsed on request", kIp, cat({ ipv4(6, A, B, 0x2000), tcp(1, 2) }),
		  FLOW_DISSECTOR_F_PARSE_1ST_FRAG, true, kIp, 6, 20, 2, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG,
		  1, 2 },
		{ "later ipv4 fragment", kIp, cat({ ipv4(6, A, B, 0x0010), tcp(1, 2) }),
		  FLOW_DISSECTOR_F_PARSE_1ST_FRAG, true, kIp, 6, 20, 2, FLOW_DIS_IS_FRAGMENT, 0, 0 },
		{ "ipv4 header length below five words", kIp, cat({ ipv4(6, A, B, 0, 4), tcp(1, 2) }), 0, false,
		  kIp, 0, 0, 0, 0, 0, 0 },
		{ "truncated ipv4 header", kIp, Bytes(10, 0x45), 0, false, kIp, 0, 0, 0, 0, 0, 0 },
		{ "ah carries its spi as the ports", kIp, cat({ ipv4(51, A, B), Bytes{ 6, 4, 0, 0, 0, 0, 0x12, 0x34 } }),
		  0, true, kIp, 51, 20, 2, 0, 0, 0x1234 },
		{ "icmp has no ports", kIp, cat({ ipv4(1, A, B), Bytes(8, 0xff) }), 0, true, kIp, 1, 20, 2, 0, 0, 0 },
		{ "tcp over ipv6", kIpv6, cat({ ipv6(6, 1, 2), tcp(443, 5000) }), 0, true, kIpv6, 6, 40, 3, 0, 443,
		  5000 },
		{ "ipv6 flow label stops the walk", kIpv6, cat({ ipv6(6, 1, 2, 0xabcde), tcp(443, 5000) }),
		  FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL, true, kIpv6, 6, 40, 3, 0, 0, 0, 0, 0, 0xabcde },
		{ "ipv6 flow label kept, walk goes on", kIpv6, cat({ ipv6(6, 1, 2, 0x12), tcp(443, 5000) }), 0, true,
		  kIpv6, 6, 40, 3, 0, 443, 5000, 0, 0, 0x12 },
		{ "ipv6 hop-by-hop then destination options", kIpv6,
		  cat({ ipv6(0, 1, 2), Bytes{ 60, 0, 0, 0, 0, 0, 0, 0 }, Bytes{ 17, 1 }, Bytes(14, 0), udp(9, 10) }), 0,
		  true, kIpv6, 17, 64, 3, 0, 9, 10 },
		{ "ipv6 first fragment", kIpv6, cat({ ipv6(44, 1, 2), Bytes{ 17, 0, 0, 1, 0, 0, 0, 9 }, udp(1, 2) }),
		  FLOW_DISSECTOR_F_PARSE_1ST_FRAG, true, kIpv6, 17, 48, 3, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG,
		  1, 2 },
		{ "ipv6 later fragment", kIpv6, cat({ ipv6(44, 1, 2), Bytes{ 17, 0, 0, 0x18, 0, 0, 0, 9 }, udp(1, 2) }),
		  FLOW_DISSECTOR_F_PARSE_1ST_FRAG, true, kIpv6, 17, 48, 3, FLOW_DIS_IS_FRAGMENT, 0, 0 },
		{ "ipv4 extension numbers are not ipv6 headers", kIp, cat({ ipv4(0, A, B), udp(1, 2) }), 0, true, kIp,
		  0, 20, 2, 0, 0, 0 },
		{ "802.1Q tag in the frame", kVlan, cat({ vlan_tag(0x6005, kIp), ipv4(17, A, B), udp(3, 4) }), 0, true,
		  kIp, 17, 24, 2, 0, 3, 4, 0, 5 },
		{ "double tag: the outer one is stored", kQinQ,
		  cat({ vlan_tag(0x0007, kVlan), vlan_tag(0x0009, kIp), ipv4(17, A, B), udp(3, 4) }), 0, true, kIp, 17,
		  28, 2, 0, 3, 4, 0, 7 },
		{ "pppoe session carrying ipv4", kPppoe, cat({ pppoe(0x0021), ipv4(6, A, B), tcp(11, 12) }), 0, true,
		  kIp, 6, 28, 2, 0, 11, 12 },
		{ "pppoe session of another protocol", kPppoe, cat({ pppoe(0xc021), Bytes(20, 0) }), 0, false, 0xc021,
		  0, 8, 0, 0, 0, 0 },
		{ "gre key and transparent ethernet", kIp,
		  cat({ ipv4(47, A, B), gre(0x2000, 0x6558, { 0xdeadbeef }), eth(kIp), ipv4(17, 3, 4), udp(21, 22) }),
		  0, true, kIp, 17, 62, 2, FLOW_DIS_ENCAPSULATION, 21, 22, 0xdeadbeef },
		{ "gre stops at the encapsulation on request", kIp,
		  cat({ ipv4(47, A, B), gre(0xa000, kIp, { 0, 0x1234 }), ipv4(17, 3, 4), udp(21, 22) }),
		  FLOW_DISSECTOR_F_STOP_AT_ENCAP, true, kIp, 47, 32, 2, FLOW_DIS_ENCAPSULATION, 0, 0, 0x1234 },
		{ "gre with routing is not looked into", kIp, cat({ ipv4(47, A, B), gre(0x4000, kIp), Bytes(24, 0) }),
		  0, true, kIp, 47, 20, 2, 0, 0, 0 },
		{ "pptp keeps only the call id", kIp,
		  cat({ ipv4(47, A, B), gre(0x2001, 0x880b, { 0x00280abc }), Bytes{ 0xff, 0x03, 0x00, 0x21 },
			ipv4(17, 3, 4), udp(1, 2) }),
		  0, true, kIp, 17, 52, 2, FLOW_DIS_ENCAPSULATION, 1, 2, 0x0abc },
		{ "ip in ip", kIp, cat({ ipv4(4, A, B), ipv4(6, 3, 4), tcp(7, 8) }), 0, true, kIp, 6, 40, 2,
		  FLOW_DIS_ENCAPSULATION, 7, 8 },
		{ "mpls entropy label", kMpls, Bytes{ 0x00, 0x00, 0x70, 0x00, 0x12, 0x34, 0x5f, 0xff }, 0, true, kMpls,
		  0, 0, 0, 0, 0, 0 },
		{ "fcoe header", kFcoe, Bytes(40, 0), 0, true, kFcoe, 0, 38, 0, 0, 0, 0 },
		{ "short fcoe header", kFcoe, Bytes(30, 0), 0, false, kFcoe, 0, 0, 0, 0, 0, 0 },
		{ "tipc", kTipc, Bytes(16, 0x42), 0, true, kTipc, 0, 0, 6, 0, 0, 0 },
		{ "unknown protocol", 0x1234, Bytes(40, 0), 0, false, 0x1234, 0, 0, 0, 0, 0, 0 },
		/* Headers cut short at every layer: the walk fails there, keeping what it found before. */
		{ "truncated ipv6 header", kIpv6, Bytes(30, 0x60), 0, false, kIpv6, 0, 0, 0, 0, 0, 0 },
		{ "ipv4 header length past the packet", kIp, cat({ ipv4(6, A, B, 0, 15), Bytes(4, 7) }), 0, true, kIp,
		  6, 24, 2, 0, 0, 0 },
		{ "ipv6 extension header cut short", kIpv6, cat({ ipv6(0, 1, 2), Bytes{ 60 } }), 0, false, kIpv6, 0, 40,
		  3, 0, 0, 0 },
		{ "ipv6 extension header longer than the packet", kIpv6,
		  cat({ ipv6(0, 1, 2), Bytes{ 17, 200 }, Bytes(6, 0) }), 0, true, kIpv6, 17, 48, 3, 0, 0, 0 },
		{ "ipv6 fragment header cut short", kIpv6, cat({ ipv6(44, 1, 2), Bytes{ 17, 0, 0, 0 } }), 0, false,
		  kIpv6, 44, 40, 3, 0, 0, 0 },
		{ "vlan tag cut short", kVlan, Bytes{ 0x00, 0x05 }, 0, false, kVlan, 0, 0, 0, 0, 0, 0 },
		{ "second vlan tag cut short", kQinQ, cat({ vlan_tag(0x0007, kVlan), Bytes{ 0x00, 0x09 } }), 0, false,
		  kVlan, 0, 4, 0, 0, 0, 0, 0, 7 },
		{ "gre key cut short", kIp, cat({ ipv4(47, A, B), gre(0x2000, kIp) }), 0, false, kIp, 47, 20, 2, 0, 0,
		  0 },
		{ "gre inner ethernet header cut short", kIp, cat({ ipv4(47, A, B), gre(0, 0x6558), Bytes(10, 0) }), 0,
		  false, 0x6558, 47, 20, 2, 0, 0, 0 },
		{ "pptp ppp header cut short", kIp, cat({ ipv4(47, A, B), gre(0x2001, 0x880b, { 0x00280abc }), Bytes(2, 0xff) }),
		  0, false, 0x880b, 47, 20, 2, 0, 0, 0, 0x0abc },
		{ "pppoe header cut short", kPppoe, Bytes(6, 0x11), 0, false, kPppoe, 0, 0, 0, 0, 0, 0 },
		{ "mpls label stack cut short", kMpls, Bytes(4, 0), 0, false, kMpls, 0, 0, 0, 0, 0, 0 },
		{ "tipc header cut short", kTipc, Bytes(12, 0x42), 0, false, kTipc, 0, 0, 0, 0, 0, 0 },
	};
	return cases;
}

TEST_F(FlowDissect, HeaderWalkTable)
{
	// With 21 linear bytes an IPv4 header is still whole in the head but the ports are not; with 1
	// even the first header has to be gathered from the fragment. The results must not depend on
	// the split.
	for (const DissectCase &c : dissect_cases()) {
		/* Linear, and split one byte into the transport header so the rest must be copied. */
		for (unsigned linear : { ~0U, 21U, 1U }) {
			/* The FCoE length check counts the linear bytes only. */
			if (c.proto == kFcoe && linear != ~0U)
				continue;
			SCOPED_TRACE(std::string(c.name) + (linear == ~0U ? "" : " (split at " + std::to_string(linear) + ")"));
			sk_buff *skb = packet(c.proto, c.bytes, linear);
			// Not initialised here: the zeros the table expects rest on skb_flow_dissect_flow_keys
			// clearing the record before it walks.
			flow_keys keys;
			EXPECT_EQ(skb_flow_dissect_flow_keys(skb, &keys, c.flags), c.ok);
			// Protocols, ports and the key are stored in network order and swapped for the
			// comparison; the offset, VLAN id and flow label are already in host order.
			EXPECT_EQ(be16(keys.basic.n_proto), c.n_proto);
			EXPECT_EQ(keys.basic.ip_proto, c.ip_proto);
			EXPECT_EQ(keys.control.thoff, c.thoff);
			EXPECT_EQ(keys.control.addr_type, c.addr_type);
			EXPECT_EQ(keys.control.flags, c.ctl_flags);
			EXPECT_EQ(be16(keys.ports.src), c.sport);
			EXPECT_EQ(be16(keys.ports.dst), c.dport);
			// The MPLS rows state no key, so their zero is not an expected value.
			if (c.proto != kMpls)
				EXPECT_EQ(be32(keys.keyid.keyid), c.keyid);
			EXPECT_EQ(keys.vlan.vlan_id, c.vlan_id);
			EXPECT_EQ(keys.tags.flow_label, c.flow_label);
		}
	}
}

/* A long chain of extension headers is walked to its end; the ports behind it are found. */
TEST_F(FlowDissect, LongExtensionHeaderChain)
{
	// Next header 0 is hop-by-hop. Forty headers of 8 bytes follow (length field 0), the last one
	// naming UDP, which puts the ports at 40 + 40 * 8 = 360.
	Bytes b = ipv6(0, 1, 2);
	for (int i = 0; i < 40; i++)
		append(b, Bytes{ (uint8_t)(i == 39 ? 17 : 0), 0, 0, 0, 0, 0, 0, 0 });
	append(b, udp(33, 44));
	// 100 bytes end inside the eighth extension header, which spans 96 to 104, so the walk crosses
	// from the head into the fragment in the middle of a header.
	for (unsigned linear : { ~0U, 100U }) {
		sk_buff *skb = packet(kIpv6, b, linear);
		flow_keys keys;
		EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &keys, 0));
		EXPECT_EQ(keys.basic.ip_proto, 17);
		EXPECT_EQ(keys.control.thoff, 40 + 40 * 8);
		EXPECT_EQ(be16(keys.ports.src), 33);
		EXPECT_EQ(be16(keys.ports.dst), 44);
	}
}

TEST_F(FlowDissect, AddressesAndOuterTagFields)
{
	sk_buff *skb = packet(kIp, cat({ ipv4(6, 0x0a000001, 0xc0a80002), tcp(1, 2) }));
	flow_keys keys;
	ASSERT_TRUE(skb_flow_dissect_flow_keys(skb, &keys, 0));
	EXPECT_EQ(be32(keys.addrs.v4addrs.src), 0x0a000001u);
	EXPECT_EQ(be32(keys.addrs.v4addrs.dst), 0xc0a80002u);
	// For IPv4 the summary is the address itself, still in network order.
	EXPECT_EQ(be32(flow_get_u32_src(&keys)), 0x0a000001u);
	EXPECT_EQ(be32(flow_get_u32_dst(&keys)), 0xc0a80002u);

	flow_keys_digest d;
	make_flow_keys_digest(&d, &keys);
	// Network protocol, IP protocol, a zero pad byte, the two ports, then source and destination
	// address, all in network order.
	const uint8_t want[16] = { 0x08, 0x00, 6, 0, 0, 1, 0, 2, 10, 0, 0, 1, 192, 168, 0, 2 };
	EXPECT_EQ(memcmp(d.data, want, 16), 0);

	/* A tag taken off by the device: the packet says IPv4, the tag fields say 802.1Q. */
	sk_buff *tagged = packet(kIp, cat({ ipv4(17, 1, 2), udp(3, 4) }));
	tagged->vlan_proto = be16(kVlan);
	// 0x1000 marks the tag as present, 0xa000 is priority 5 (5 << 13), and 42 is the id.
	tagged->vlan_tci = 0x1000 | 0xa000 | 42;
	ASSERT_TRUE(skb_flow_dissect_flow_keys(tagged, &keys, 0));
	EXPECT_EQ(keys.vlan.vlan_id, 42);
	EXPECT_EQ(keys.vlan.vlan_priority, 5);
	EXPECT_EQ(be16(keys.ports.dst), 4);
	// The tag is not in the packet's bytes, so it adds nothing to the offset; an in-frame tag
	// would make this 24.
	EXPECT_EQ(keys.control.thoff, 20);

	/* IPv6 summaries fold the two halves of the address. */
	sk_buff *six = packet(kIpv6, cat({ ipv6(17, 1, 2), udp(3, 4) }));
	ASSERT_TRUE(skb_flow_dissect_flow_keys(six, &keys, 0));
	uint64_t hi, lo;
	memcpy(&hi, keys.addrs.v6addrs.src, 8);
	memcpy(&lo, keys.addrs.v6addrs.src + 8, 8);
	// The same as XORing the address's four 32-bit words. Here the repeated 0x20 bytes cancel,
	// leaving 0x20 ^ 0x01 = 0x21 in the last byte.
	EXPECT_EQ(flow_get_u32_src(&keys), (uint32_t)((hi ^ lo) >> 32) ^ (uint32_t)(hi ^ lo));
	EXPECT_EQ(keys.addrs.v6addrs.dst[15], 2);
}

TEST_F(FlowDissect, FlatBufferWithoutPacket)
{
	Bytes b = cat({ ipv4(17, 1, 2), udp(53, 1053) });
	flow_keys keys = {};
	// Without a packet, the data pointer, protocol, header offset and length must all be passed
	// in. The keys are cleared by the caller beforehand, as this is the inner walk and not the
	// wrapper used above.
	EXPECT_TRUE(__skb_flow_dissect(nullptr, &flow_keys_dissector, &keys, b.data(), be16(kIp), 0, (int)b.size(), 0));
	EXPECT_EQ(be16(keys.ports.src), 53);
	EXPECT_EQ(keys.control.thoff, 20);
	/* Past the buffer nothing can be read. */
	keys = {};
	// The limit is the length passed, not the vector's size: 12 bytes cannot hold the 20-byte IPv4
	// header, so the walk fails.
	EXPECT_FALSE(__skb_flow_dissect(nullptr, &flow_keys_dissector, &keys, b.data(), be16(kIp), 0, 12, 0));
	// The ports take bytes 20 to 23. A length of 22 cuts them in half and yields 0, while 24 is
	// just enough.
	EXPECT_EQ(be32(__skb_flow_get_ports(nullptr, 20, 17, b.data(), 22)), 0u);
	EXPECT_EQ(be32(__skb_flow_get_ports(nullptr, 20, 17, b.data(), 24)), (53u << 16) | 1053u);
	// GRE has no ports, so the result is 0 although the bytes could be read.
	EXPECT_EQ(__skb_flow_get_ports(nullptr, 20, 47, b.data(), 28), 0u);
}

TEST_F(FlowDissect, HashIsTheSameBothWays)
{
	struct Pair {
		uint32_t a, b;
		uint16_t pa, pb;
		// Whether both directions must hash alike. In the last row the addresses read as
		// little-endian words are 0x01000000 and 0x81000000. Their difference is 0x80000000
		// whichever is subtracted, negative as a signed number, so both directions swap their ends
		// and remain mirror images.
		bool same;
	};
	const Pair pairs[] = {
		{ 0x0a000001, 0x0a000002, 1000, 80, true },
		{ 0x0a000002, 0x0a000001, 1000, 80, true },
		{ 0x0a000001, 0x0a000001, 1000, 80, true }, /* equal addresses: ordered by port */
		{ 0x00000001, 0x00000081, 5, 6, false },      /* words 2^31 apart: both directions swap */
	};
	for (const Pair &p : pairs) {
		SCOPED_TRACE(p.a);
		sk_buff *fwd = packet(kIp, cat({ ipv4(6, p.a, p.b), tcp(p.pa, p.pb) }));
		sk_buff *rev = packet(kIp, cat({ ipv4(6, p.b, p.a), tcp(p.pb, p.pa) }));
		// Computes the hash and stores it in the packet together with the two flags checked below.
		const u32 h = skb_get_hash(fwd);
		EXPECT_NE(h, 0u);
		EXPECT_TRUE(fwd->sw_hash);
		EXPECT_TRUE(fwd->l4_hash);
		// rev is a separate buffer with nothing stored, so its hash comes from its own headers.
		EXPECT_EQ(skb_get_hash(rev) == h, p.same);
		EXPECT_EQ(__skb_get_hash_symmetric(rev) == __skb_get_hash_symmetric(fwd), p.same);
		/* Another seed moves the hash; the stored one stays. */
		EXPECT_NE(skb_get_hash_perturb(fwd, 12345), h);
		EXPECT_EQ(fwd->hash, h);
	}

	/* Another port is another flow; a flow without ports is not a transport hash. */
	sk_buff *a = packet(kIp, cat({ ipv4(6, 1, 2), tcp(1, 2) }));
	sk_buff *b = packet(kIp, cat({ ipv4(6, 1, 2), tcp(1, 3) }));
	EXPECT_NE(skb_get_hash(a), skb_get_hash(b));
	sk_buff *icmp = packet(kIp, cat({ ipv4(1, 1, 2), Bytes(8, 0) }));
	// Called for what it stores; the flags are the result of interest.
	skb_get_hash(icmp);
	EXPECT_TRUE(icmp->sw_hash);
	EXPECT_FALSE(icmp->l4_hash);

	/* An IPv6 flow label stops the walk: the ports do not change the hash. */
	sk_buff *l1 = packet(kIpv6, cat({ ipv6(6, 1, 2, 0x777), tcp(1, 2) }));
	sk_buff *l2 = packet(kIpv6, cat({ ipv6(6, 1, 2, 0x777), tcp(9, 9) }));
	EXPECT_EQ(skb_get_hash(l1), skb_get_hash(l2));
	// The label alone identifies the flow, so the hash counts as a transport hash although no
	// ports were read.
	EXPECT_TRUE(l1->l4_hash);
}

TEST_F(FlowDissect, HashCoversOnlyTheUsedAddressWords)
{
	/* Seven words for IPv4, with the record's unused tail never read. */
	flow_keys keys = {};
	// The address type decides how many address words enter the hash; left at 0, the two addresses
	// would not be covered.
	keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
	keys.basic.n_proto = be16(kIp);
	keys.basic.ip_proto = 6;
	keys.ports.src = be16(1);
	keys.ports.dst = be16(2);
	keys.addrs.v4addrs.src = be32(1);
	keys.addrs.v4addrs.dst = be32(2);
	flow_keys dirty = keys;
	// The two IPv4 addresses fill the first 8 bytes of the union; the rest, which only longer
	// address types use, is dirtied.
	memset(reinterpret_cast<uint8_t *>(&dirty.addrs) + 8, 0xee, sizeof(dirty.addrs) - 8);
	const u32 h = flow_hash_from_keys(&keys);
	EXPECT_EQ(flow_hash_from_keys(&dirty), h);

	u32 words[7];
	// The hashed part starts at basic and leaves control out: one word each for basic, tags, vlan,
	// keyid and ports, then the two addresses, 28 bytes. The source is the lower address, so
	// ordering the two ends does not swap them.
	memcpy(words, &keys.basic, sizeof(words));
	u32 seed;
	get_random_bytes(&seed, sizeof(seed));
	EXPECT_EQ(h, jhash2(words, 7, seed));

	/* The route-key form: the GRE key shares the ports' storage; the result is stored in the packet. */
	flowi4 fl4 = {};
	fl4.saddr = be32(1);
	fl4.daddr = be32(2);
	fl4.fl4_sport = be16(1);
	fl4.fl4_dport = be16(2);
	fl4.flowi4_proto = 6;
	flow_keys from_route;
	const u32 route_hash = __get_hash_from_flowi4(&fl4, &from_route);
	EXPECT_EQ(from_route.keyid.keyid, fl4.fl4_gre_key);
	EXPECT_EQ(from_route.ports.src, fl4.fl4_sport);
	EXPECT_EQ(from_route.ports.dst, fl4.fl4_dport);
	EXPECT_EQ(from_route.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
	sk_buff *skb = packet(kIp, cat({ ipv4(6, 1, 2), tcp(1, 2) }));
	// Given a packet with no hash yet, this takes the hash from the route key and stores it,
	// marked as a software transport hash.
	EXPECT_EQ(__skb_get_hash_flowi4(skb, &fl4), route_hash);
	EXPECT_EQ(skb->hash, route_hash);
	EXPECT_TRUE(skb->sw_hash && skb->l4_hash);
	fl4.fl4_sport = fl4.fl4_dport = 0;
	EXPECT_NE(__get_hash_from_flowi4(&fl4, &from_route), route_hash);
}

TEST_F(FlowDissect, PayloadOffset)
{
	struct Case {
		const char *name;
		Bytes bytes;
		// Offset of the payload from the start of the packet: the transport offset plus the
		// transport header's size where that is known. TCP with data offset 8 gives 20 + 32 = 52.
		// GRE adds nothing, nor does a later fragment, which carries no transport header, so both
		// stay at 20.
		u32 poff;
	};
	const Case cases[] = {
		{ "tcp without options", cat({ ipv4(6, 1, 2), tcp(1, 2, 5) }), 40 },
		{ "tcp data offset below five words counts as 20 bytes", cat({ ipv4(6, 1, 2), tcp(1, 2, 4) }), 40 },
		{ "tcp with options", cat({ ipv4(6, 1, 2), tcp(1, 2, 8), Bytes(12, 1) }), 52 },
		{ "udp", cat({ ipv4(17, 1, 2), udp(1, 2) }), 28 },
		{ "sctp", cat({ ipv4(132, 1, 2), Bytes(12, 0) }), 32 },
		{ "gre", cat({ ipv4(47, 1, 2), gre(0x4000, kIp) }), 20 },
		{ "later fragment", cat({ ipv4(6, 1, 2, 0x0020), tcp(1, 2) }), 20 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(skb_get_poff(packet(kIp, c.bytes)), c.poff);
	}
	// When the walk fails, the offset is 0.
	EXPECT_EQ(skb_get_poff(packet(0x1234, Bytes(40, 0))), 0u);
}

} // namespace
