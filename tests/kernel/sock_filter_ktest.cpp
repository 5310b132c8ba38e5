/*
 * Socket filters: classic programs checked, converted and run on real
 * buffers (packet loads in and out of range, arithmetic with division by
 * zero, scratch words, every jump form, the metadata loads), the checker's
 * refusals, the shape of converted jumps, and filters attached to unix
 * datagram sockets: dropping, trimming, the trim floor, read-back, the
 * lock, the option-memory charge, and the filter a listener's child shares;
 * the running cases again with the programs compiled, and blinded.
 */
#include <varno/ktest.h>
#include <varno/filter.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <uapi/varno/netlink.h>
#include <varno/net.h>
#include <varno/preempt.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sock.h>
#include <varno/socket.h>
#include <varno/string.h>
#include <varno/net_namespace.h>
#include <varno/kernel.h>
#include <uapi/varno/un.h>
#include "ktest_user_page.h"
#include <varno/ptp_classify.h>

namespace {

// The load cases place their offsets relative to this length, so that they land just inside or
// just outside the packet.
constexpr unsigned int PKT_LEN = 64;
constexpr int MAX_INSNS = 16;

// A program held by value in a fixed array, so tables of cases can carry programs of different
// lengths. The longest one in the tables has 12 instructions.
struct Prog {
	u16 len;
	struct sock_filter f[MAX_INSNS];
};

// Takes the length from the braced list itself, so it cannot disagree with the instructions. A
// list longer than MAX_INSNS fails to compile, and unused entries stay zero.
template <size_t N>
Prog prog(const struct sock_filter (&f)[N])
{
	static_assert(N <= MAX_INSNS);
	Prog p = {};
	p.len = (u16)N;
	for (size_t i = 0; i < N; i++)
		p.f[i] = f[i];
	return p;
}

constexpr struct sock_filter S(u16 code, u32 k)
{
	return { code, 0, 0, k };
}

// The jump distances come last here but before k in the struct. They count from the instruction
// after the jump: 0 is the next one, 1 skips one.
constexpr struct sock_filter J(u16 code, u32 k, u8 jt, u8 jf)
{
	return { code, jt, jf, k };
}

// SKF_AD_OFF is negative, so the result is an offset near the top of the 32-bit range. The filter
// code takes loads there as metadata reads, not as packet offsets.
constexpr u32 anc(int off)
{
	return (u32)(SKF_AD_OFF + off);
}

constexpr u16 LDW = BPF_LD | BPF_W | BPF_ABS, LDH = BPF_LD | BPF_H | BPF_ABS, LDB = BPF_LD | BPF_B | BPF_ABS;
constexpr u16 RETK = BPF_RET | BPF_K, RETA = BPF_RET | BPF_A;

// The pattern starts 3, 10, 17, 24 and wraps at 256: byte 37 is 262 - 256 = 6. Neighbouring bytes
// differ, so a load that is off by one gives a wrong value.
u8 pkt_byte(unsigned int i)
{
	return (u8)(i * 7 + 3);
}

// The value a filter load should give, first byte highest, as packet loads convert from network
// order. pkt_be(0, 4) is 0x030a1118.
u32 pkt_be(unsigned int off, unsigned int n)
{
	u32 v = 0;

	for (unsigned int i = 0; i < n; i++)
		v = (v << 8) | pkt_byte(off + i);
	return v;
}

/* A buffer of PKT_LEN pattern bytes with every field a metadata load reads set. */
struct sk_buff *pattern_skb(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(PKT_LEN + 64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	// The headroom keeps skb->data away from skb->head, so a load computed from the wrong one
	// reads other bytes.
	skb_reserve(skb, 16);
	u8 *p = static_cast<u8 *>(skb_put(skb, PKT_LEN));
	for (unsigned int i = 0; i < PKT_LEN; i++)
		p[i] = pkt_byte(i);
	skb->dev = dev;
	// Kept in network order as on a received packet; the protocol load is expected to give 0x86dd
	// back in host order. The same goes for vlan_proto below.
	skb->protocol = __builtin_bswap16(0x86dd);
	skb->pkt_type = 5;
	skb->mark = 0x1234567;
	skb->queue_mapping = 3;
	skb->hash = 0xabcdef01;
	// 0x1000 is the bit that says a tag is present and 0x123 is the tag. The two loads separate
	// them: the tag load gives 0x123, the presence load 1.
	skb->vlan_tci = 0x1000 | 0x123;
	skb->vlan_proto = __builtin_bswap16(0x8100);
	// The network header lies 4 bytes into the data, so a load at SKF_NET_OFF + 1 reads packet
	// byte 5.
	skb->network_header = (u16)(skb->data - skb->head + 4);
	return skb;
}

/* Build, run once on skb, destroy; false when the program was refused. */
bool run_prog(const Prog &p, struct sk_buff *skb, u32 *res, int *err = nullptr)
{
	struct sock_fprog_kern fprog = { p.len, const_cast<struct sock_filter *>(p.f) };
	struct bpf_prog *fp = nullptr;
	int e = bpf_prog_create(&fp, &fprog);

	// The error is reported on success too, as 0. On refusal *res is left untouched, so the
	// caller's initial value stays visible.
	if (err)
		*err = e;
	if (e)
		return false;
	*res = bpf_prog_run(fp, skb);
	bpf_prog_destroy(fp);
	return true;
}

void programs_run_on_packets(struct ktest *t)
{
	struct net_device dev = {};
	dev.ifindex = 7;
	dev.type = 772;
	struct sk_buff *skb = pattern_skb(&dev);
	KTEST_ASSERT(t, skb);

	// The same steps as the "arithmetic on k" program, done by the compiler: 105 * 3 - 15 = 300,
	// halved 150 (0x96), then 0x196, 0x190, 0x195, shifted left 0x1950 = 6480, shifted right 1620,
	// and modulo 1000 gives 620. Change both together.
	u32 arith_k = (100 + 5) * 3 - 15;
	arith_k = ((((arith_k / 2) | 0x100) & 0x1f0) ^ 5) << 4;
	arith_k = (arith_k >> 2) % 1000;
	// Follows the "arithmetic on X" program: 57 * 7 = 399, minus 7 is 392, divided by 7 is 56,
	// modulo 5 is 1.
	u32 arith_x = (((50 + 7) * 7 - 7) / 7) % 5;

	// A load outside the packet ends the program with 0, and so does a division or modulo by X =
	// 0. Those rows therefore end in a nonzero return, which would show up if execution went on.
	// "32-bit wrap" checks the width of A: 0xffffffff + 2 is 1 and shifts to 0, while a 64-bit A
	// would give 0x80000000. "Header length" takes the low four bits of byte 0, which is 3, times
	// 4, so 12.
	const struct {
		const char *name;
		Prog p;
		u32 expect;
	} cases[] = {
		{ "accept all", prog({ S(RETK, 0xffffffff) }), 0xffffffff },
		{ "drop all", prog({ S(RETK, 0) }), 0 },
		{ "word at 0", prog({ S(LDW, 0), S(RETA, 0) }), pkt_be(0, 4) },
		{ "half at the end", prog({ S(LDH, PKT_LEN - 2), S(RETA, 0) }), pkt_be(PKT_LEN - 2, 2) },
		{ "last byte", prog({ S(LDB, PKT_LEN - 1), S(RETA, 0) }), pkt_byte(PKT_LEN - 1) },
		{ "word across the end", prog({ S(LDW, PKT_LEN - 3), S(RETK, 7) }), 0 },
		{ "byte at the length", prog({ S(LDB, PKT_LEN), S(RETK, 7) }), 0 },
		{ "word far out", prog({ S(LDW, 0x7ffffff0), S(RETK, 7) }), 0 },
		{ "indirect byte", prog({ S(BPF_LDX | BPF_IMM, 10), S(BPF_LD | BPF_B | BPF_IND, 5), S(RETA, 0) }),
		  pkt_byte(15) },
		{ "indirect half out", prog({ S(BPF_LDX | BPF_IMM, PKT_LEN - 1), S(BPF_LD | BPF_H | BPF_IND, 0),
					     S(RETK, 7) }), 0 },
		{ "indirect below 0", prog({ S(BPF_LDX | BPF_IMM, 0xfffffff0), S(BPF_LD | BPF_B | BPF_IND, 8),
					    S(RETK, 7) }), 0 },
		{ "network header", prog({ S(LDB, (u32)(SKF_NET_OFF + 1)), S(RETA, 0) }), pkt_byte(5) },
		{ "header length", prog({ S(BPF_LDX | BPF_B | BPF_MSH, 0), S(BPF_MISC | BPF_TXA, 0), S(RETA, 0) }),
		  4u * (pkt_byte(0) & 0xf) },
		{ "header length keeps A", prog({ S(BPF_LD | BPF_IMM, 9), S(BPF_LDX | BPF_B | BPF_MSH, 1), S(RETA, 0) }),
		  9 },
		{ "length into A", prog({ S(BPF_LD | BPF_W | BPF_LEN, 0), S(RETA, 0) }), PKT_LEN },
		{ "length into X", prog({ S(BPF_LDX | BPF_W | BPF_LEN, 0), S(BPF_MISC | BPF_TXA, 0), S(RETA, 0) }),
		  PKT_LEN },
		{ "arithmetic on k",
		  prog({ S(BPF_LD | BPF_IMM, 100), S(BPF_ALU | BPF_ADD | BPF_K, 5), S(BPF_ALU | BPF_MUL | BPF_K, 3),
			 S(BPF_ALU | BPF_SUB | BPF_K, 15), S(BPF_ALU | BPF_DIV | BPF_K, 2),
			 S(BPF_ALU | BPF_OR | BPF_K, 0x100), S(BPF_ALU | BPF_AND | BPF_K, 0x1f0),
			 S(BPF_ALU | BPF_XOR | BPF_K, 5), S(BPF_ALU | BPF_LSH | BPF_K, 4),
			 S(BPF_ALU | BPF_RSH | BPF_K, 2), S(BPF_ALU | BPF_MOD | BPF_K, 1000), S(RETA, 0) }),
		  arith_k },
		{ "arithmetic on X",
		  prog({ S(BPF_LDX | BPF_IMM, 7), S(BPF_LD | BPF_IMM, 50), S(BPF_ALU | BPF_ADD | BPF_X, 0),
			 S(BPF_ALU | BPF_MUL | BPF_X, 0), S(BPF_ALU | BPF_SUB | BPF_X, 0),
			 S(BPF_ALU | BPF_DIV | BPF_X, 0), S(BPF_LDX | BPF_IMM, 5), S(BPF_ALU | BPF_MOD | BPF_X, 0),
			 S(RETA, 0) }),
		  arith_x },
		{ "32-bit wrap", prog({ S(BPF_LD | BPF_IMM, 0xffffffff), S(BPF_ALU | BPF_ADD | BPF_K, 2),
					S(BPF_ALU | BPF_RSH | BPF_K, 1), S(RETA, 0) }), 0 },
		{ "negate", prog({ S(BPF_LD | BPF_IMM, 5), S(BPF_ALU | BPF_NEG, 0), S(RETA, 0) }), (u32)-5 },
		{ "divide by X = 0", prog({ S(BPF_LDX | BPF_IMM, 0), S(BPF_LD | BPF_IMM, 9),
					    S(BPF_ALU | BPF_DIV | BPF_X, 0), S(RETK, 1) }), 0 },
		{ "modulo by X = 0", prog({ S(BPF_LDX | BPF_IMM, 0), S(BPF_LD | BPF_IMM, 9),
					    S(BPF_ALU | BPF_MOD | BPF_X, 0), S(RETK, 1) }), 0 },
		{ "scratch word", prog({ S(BPF_LD | BPF_IMM, 7), S(BPF_ST, 3), S(BPF_LD | BPF_IMM, 0),
					 S(BPF_LDX | BPF_MEM, 3), S(BPF_MISC | BPF_TXA, 0), S(RETA, 0) }), 7 },
		{ "first and last scratch words",
		  prog({ S(BPF_LD | BPF_IMM, 1), S(BPF_ST, 0), S(BPF_LDX | BPF_IMM, 40), S(BPF_STX, 15),
			 S(BPF_LD | BPF_MEM, 0), S(BPF_LDX | BPF_MEM, 15), S(BPF_ALU | BPF_ADD | BPF_X, 0),
			 S(RETA, 0) }), 41 },
		{ "equal taken", prog({ S(BPF_LD | BPF_IMM, 5), J(BPF_JMP | BPF_JEQ | BPF_K, 5, 0, 1), S(RETK, 1),
					S(RETK, 2) }), 1 },
		{ "equal not taken", prog({ S(BPF_LD | BPF_IMM, 6), J(BPF_JMP | BPF_JEQ | BPF_K, 5, 0, 1),
					    S(RETK, 1), S(RETK, 2) }), 2 },
		{ "equal, both targets", prog({ S(BPF_LD | BPF_IMM, 3), J(BPF_JMP | BPF_JEQ | BPF_K, 3, 1, 2),
						S(RETK, 10), S(RETK, 11), S(RETK, 12) }), 11 },
		{ "equal, false target", prog({ S(BPF_LD | BPF_IMM, 4), J(BPF_JMP | BPF_JEQ | BPF_K, 3, 1, 2),
						S(RETK, 10), S(RETK, 11), S(RETK, 12) }), 12 },
		{ "greater than a high constant",
		  prog({ S(BPF_LD | BPF_IMM, 0xfffffff5), J(BPF_JMP | BPF_JGT | BPF_K, 0xfffffff0, 0, 1),
			 S(RETK, 1), S(RETK, 2) }), 1 },
		{ "not greater than a high constant",
		  prog({ S(BPF_LD | BPF_IMM, 5), J(BPF_JMP | BPF_JGT | BPF_K, 0xfffffff0, 0, 1), S(RETK, 1),
			 S(RETK, 2) }), 2 },
		{ "equal to a high constant",
		  prog({ S(BPF_LD | BPF_IMM, 0xffffffff), J(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffff, 0, 1),
			 S(RETK, 1), S(RETK, 2) }), 1 },
		{ "greater or equal X", prog({ S(BPF_LDX | BPF_IMM, 4), S(BPF_LD | BPF_IMM, 4),
					       J(BPF_JMP | BPF_JGE | BPF_X, 0, 0, 1), S(RETK, 1), S(RETK, 2) }), 1 },
		{ "greater X not taken", prog({ S(BPF_LDX | BPF_IMM, 4), S(BPF_LD | BPF_IMM, 4),
						J(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1), S(RETK, 1), S(RETK, 2) }), 2 },
		{ "bit set", prog({ S(BPF_LD | BPF_IMM, 6), J(BPF_JMP | BPF_JSET | BPF_K, 2, 0, 1), S(RETK, 1),
				    S(RETK, 2) }), 1 },
		{ "bit clear", prog({ S(BPF_LD | BPF_IMM, 6), J(BPF_JMP | BPF_JSET | BPF_K, 1, 0, 1), S(RETK, 1),
				      S(RETK, 2) }), 2 },
		{ "bit set by X", prog({ S(BPF_LDX | BPF_IMM, 4), S(BPF_LD | BPF_IMM, 6),
					 J(BPF_JMP | BPF_JSET | BPF_X, 0, 1, 0), S(RETK, 1), S(RETK, 2) }), 2 },
		{ "always", prog({ S(BPF_JMP | BPF_JA, 1), S(RETK, 1), S(RETK, 2) }), 2 },
		{ "protocol", prog({ S(LDH, anc(SKF_AD_PROTOCOL)), S(RETA, 0) }), 0x86dd },
		{ "packet type", prog({ S(LDB, anc(SKF_AD_PKTTYPE)), S(RETA, 0) }), 5 },
		{ "interface index", prog({ S(LDW, anc(SKF_AD_IFINDEX)), S(RETA, 0) }), 7 },
		{ "hardware type", prog({ S(LDW, anc(SKF_AD_HATYPE)), S(RETA, 0) }), 772 },
		{ "mark", prog({ S(LDW, anc(SKF_AD_MARK)), S(RETA, 0) }), 0x1234567 },
		{ "queue", prog({ S(LDW, anc(SKF_AD_QUEUE)), S(RETA, 0) }), 3 },
		{ "hash", prog({ S(LDW, anc(SKF_AD_RXHASH)), S(RETA, 0) }), 0xabcdef01 },
		{ "vlan tag", prog({ S(LDW, anc(SKF_AD_VLAN_TAG)), S(RETA, 0) }), 0x123 },
		{ "vlan present", prog({ S(LDW, anc(SKF_AD_VLAN_TAG_PRESENT)), S(RETA, 0) }), 1 },
		{ "vlan protocol", prog({ S(LDW, anc(SKF_AD_VLAN_TPID)), S(RETA, 0) }), 0x8100 },
		{ "A xor X", prog({ S(BPF_LDX | BPF_IMM, 0xff), S(BPF_LD | BPF_IMM, 0xf0f),
				    S(LDW, anc(SKF_AD_ALU_XOR_X)), S(RETA, 0) }), 0xf0f ^ 0xff },
	};

	for (const auto &c : cases) {
		// A value that no row expects, so a run that leaves the result unset is noticed.
		u32 res = 0xdeadbeef;
		int err = 0;

		if (!run_prog(c.p, skb, &res, &err)) {
			// Known to be nonzero here: the check reports the refusal's error under the row's
			// name, and the comparison of results is skipped.
			KTEST_CASE_EQ(t, c.name, err, 0);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, res, c.expect);
	}

	/*
	 * The processor number, read with the filter pinned to one processor:
	 * only the run is pinned, since making the program may sleep (a
	 * compiled one changes page attributes).
	 */
	{
		const Prog cpu_prog = prog({ S(LDW, anc(SKF_AD_CPU)), S(RETA, 0) });
		struct sock_fprog_kern fprog = { cpu_prog.len, const_cast<struct sock_filter *>(cpu_prog.f) };
		struct bpf_prog *fp = nullptr;
		KTEST_ASSERT(t, bpf_prog_create(&fp, &fprog) == 0);
		preempt_disable();
		const u32 cpu_res = bpf_prog_run(fp, skb);
		// Read in the same preemption-disabled stretch as the run. If the task could move between
		// the two reads, the numbers might differ with a correct filter.
		const u32 cpu = raw_smp_processor_id();
		preempt_enable();
		bpf_prog_destroy(fp);
		KTEST_EXPECT_EQ(t, cpu_res, cpu);
	}

	/* Random numbers: sixteen draws are not all equal. */
	{
		struct sock_filter rnd[] = { S(LDW, anc(SKF_AD_RANDOM)), S(RETA, 0) };
		struct sock_fprog_kern fprog = { 2, rnd };
		struct bpf_prog *fp = nullptr;
		KTEST_ASSERT(t, bpf_prog_create(&fp, &fprog) == 0);
		u32 first = bpf_prog_run(fp, skb);
		bool differs = false;
		// One repeated value is allowed; the check fails only if all sixteen further draws equal
		// the first. For uniform 32-bit values that chance is 2^-512.
		for (int i = 0; i < 16; i++)
			differs |= bpf_prog_run(fp, skb) != first;
		KTEST_EXPECT(t, differs);
		bpf_prog_destroy(fp);
	}

	/* Without a device, the device loads end the program with A as it is. */
	skb->dev = nullptr;
	static const int device_loads[] = { SKF_AD_IFINDEX, SKF_AD_HATYPE };
	for (int off : device_loads) {
		u32 res = 0;
		// The result has to be 42, the value in A. A load that merely gave 0 and carried on would
		// reach the last return and give 99.
		KTEST_EXPECT(t, run_prog(prog({ S(BPF_LD | BPF_IMM, 42), S(LDW, anc(off)), S(RETK, 99) }), skb, &res));
		KTEST_EXPECT_EQ(t, res, 42);
	}
	kfree_skb(skb);
}

/* The payload-offset load: where the transport payload starts, by the dissected headers. */
void payload_offset_load(struct ktest *t)
{
	// The expected offset is the IP header plus the transport header: 20 + 8 = 28 for UDP and
	// ICMP, 28 + 8 = 36 with 8 bytes of IP options, and 20 + 8 * 4 = 52 for TCP with a 32-byte
	// header. A packet that is not IP gives 0.
	static const struct {
		const char *name;
		u16 ethertype;
		u8 proto;
		u8 ihl;
		u8 tcp_words;
		u32 expect;
	} cases[] = {
		{ "udp", 0x0800, 17, 5, 0, 28 },
		{ "udp after options", 0x0800, 17, 7, 0, 36 },
		{ "tcp with options", 0x0800, 6, 5, 8, 52 },
		{ "icmp", 0x0800, 1, 5, 0, 28 },
		{ "not ip", 0x0806, 0, 5, 0, 0 },
	};

	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		u8 *p = static_cast<u8 *>(skb_put(skb, 80));
		memset(p, 0, 80);
		// Version 4 in the high half, the header length in 32-bit words in the low half.
		p[0] = (u8)(0x40 | c.ihl);
		p[9] = c.proto;
		// Byte 12 of the transport header holds the TCP header length in words, in its high half.
		// It is found through ihl, so it moves with the options. The other protocols' rows write 0
		// there, which leaves the buffer as it was.
		p[c.ihl * 4 + 12] = (u8)(c.tcp_words << 4);
		skb->protocol = __builtin_bswap16(c.ethertype);
		// The dissection starts from the network header, which here is the first byte of the data.
		skb_reset_network_header(skb);
		u32 res = 0xdeadbeef;
		KTEST_CASE_EQ(t, c.name, run_prog(prog({ S(LDW, anc(SKF_AD_PAY_OFFSET)), S(RETA, 0) }), skb, &res), true);
		KTEST_CASE_EQ(t, c.name, res, c.expect);
		kfree_skb(skb);
	}
}

/* A netlink attribute stream: types 1 and 2, then a nest (type 3) holding types 5 and 6. */
void netlink_attribute_searches(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	// Each attribute starts with its length and its type as 16-bit words in host order, the length
	// including those 4 bytes. The attributes start at 0, 8 and 16. The nest is 4 + 8 + 8 = 20
	// bytes long, which ends the stream at 36.
	const u16 stream[] = {
		8, 1, 0xaaaa, 0xaaaa,
		8, 2, 0xbbbb, 0xbbbb,
		20, 3, 8, 5, 0xcccc, 0xcccc, 8, 6, 0xdddd, 0xdddd,
	};
	memcpy(skb_put(skb, sizeof(stream)), stream, sizeof(stream));
	const unsigned int nest = 16;

	// A holds the offset to start from and X the type sought. The answer is the offset of the
	// attribute found, or 0 for none. Within the nest at 16, type 5 is at 20 and type 6 at 28. The
	// attribute at 8 has just 4 bytes of payload, and read as a nested header they claim a length
	// of 0xbbbb, so nothing is found in it.
	const struct {
		const char *name;
		int anc_off;
		u32 a, x, expect;
	} cases[] = {
		{ "second attribute", SKF_AD_NLATTR, 0, 2, 8 },
		{ "search from the second", SKF_AD_NLATTR, 8, 3, nest },
		{ "missing type", SKF_AD_NLATTR, 0, 9, 0 },
		{ "start past the end", SKF_AD_NLATTR, (u32)sizeof(stream), 1, 0 },
		{ "nested first", SKF_AD_NLATTR_NEST, nest, 5, nest + 4 },
		{ "nested second", SKF_AD_NLATTR_NEST, nest, 6, nest + 12 },
		{ "nested missing", SKF_AD_NLATTR_NEST, nest, 1, 0 },
		{ "too short to nest anything", SKF_AD_NLATTR_NEST, 8, 2, 0 },
	};
	for (const auto &c : cases) {
		u32 res = 0xdeadbeef;
		KTEST_EXPECT(t, run_prog(prog({ S(BPF_LD | BPF_IMM, c.a), S(BPF_LDX | BPF_IMM, c.x),
					       S(LDW, anc(c.anc_off)), S(RETA, 0) }), skb, &res));
		KTEST_CASE_EQ(t, c.name, res, c.expect);
	}
	/* A nest whose length runs past the packet is not searched. */
	u16 *n = reinterpret_cast<u16 *>(skb->data + nest);
	// Only 20 bytes remain from the nest on. Type 5 is still there, so a search that ignored the
	// length of 200 would find it at 20 instead of giving 0.
	n[0] = 200;
	u32 res = 0xdeadbeef;
	KTEST_EXPECT(t, run_prog(prog({ S(BPF_LD | BPF_IMM, nest), S(BPF_LDX | BPF_IMM, 5),
				       S(LDW, anc(SKF_AD_NLATTR_NEST)), S(RETA, 0) }), skb, &res));
	KTEST_EXPECT_EQ(t, res, 0);
	kfree_skb(skb);
}

void checker_refuses_malformed_programs(struct ktest *t)
{
	// Jump distances count from the next instruction: "always" with 1 from instruction 0 leads to
	// 2, past a program of two. In "store on one branch" the false side skips the store and
	// reaches the load with word 3 unwritten, so the program is refused. In "store on both
	// branches" each side writes word 3, one from A and one from X, before they meet at the load.
	const struct {
		const char *name;
		Prog p;
		int expect;
	} cases[] = {
		{ "one return", prog({ S(RETK, 0) }), 0 },
		{ "last is not a return", prog({ S(RETK, 0), S(BPF_LD | BPF_IMM, 1) }), -EINVAL },
		{ "unknown opcode", prog({ S(0xff, 0), S(RETK, 0) }), -EINVAL },
		{ "context word load", prog({ S(BPF_LDX | BPF_W | BPF_ABS, 0), S(RETK, 0) }), -EINVAL },
		{ "divide by constant 0", prog({ S(BPF_ALU | BPF_DIV | BPF_K, 0), S(RETK, 0) }), -EINVAL },
		{ "modulo by constant 0", prog({ S(BPF_ALU | BPF_MOD | BPF_K, 0), S(RETK, 0) }), -EINVAL },
		{ "shift left by 32", prog({ S(BPF_ALU | BPF_LSH | BPF_K, 32), S(RETK, 0) }), -EINVAL },
		{ "shift right by 32", prog({ S(BPF_ALU | BPF_RSH | BPF_K, 32), S(RETK, 0) }), -EINVAL },
		{ "shift by 31", prog({ S(BPF_ALU | BPF_LSH | BPF_K, 31), S(RETK, 0) }), 0 },
		{ "scratch word 16", prog({ S(BPF_ST, 16), S(RETK, 0) }), -EINVAL },
		{ "always past the end", prog({ S(BPF_JMP | BPF_JA, 1), S(RETK, 0) }), -EINVAL },
		{ "always to the last", prog({ S(BPF_JMP | BPF_JA, 0), S(RETK, 0) }), 0 },
		{ "true target past the end", prog({ J(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), S(RETK, 0) }), -EINVAL },
		{ "false target past the end", prog({ J(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1), S(RETK, 0) }), -EINVAL },
		{ "unknown metadata offset", prog({ S(LDW, anc(SKF_AD_MAX)), S(RETK, 0) }), -EINVAL },
		{ "unaligned metadata offset", prog({ S(LDW, anc(2)), S(RETK, 0) }), -EINVAL },
		{ "load before store", prog({ S(BPF_LD | BPF_MEM, 3), S(RETA, 0) }), -EINVAL },
		{ "store on one branch", prog({ J(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), S(BPF_ST, 3),
						S(BPF_LD | BPF_MEM, 3), S(RETA, 0) }), -EINVAL },
		{ "store on both branches",
		  prog({ J(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2), S(BPF_ST, 3), S(BPF_JMP | BPF_JA, 1),
			 S(BPF_STX, 3), S(BPF_LDX | BPF_MEM, 3), S(RETA, 0) }), 0 },
		{ "store of another word", prog({ S(BPF_ST, 2), S(BPF_LDX | BPF_MEM, 3), S(RETA, 0) }), -EINVAL },
	};

	for (const auto &c : cases) {
		struct sock_fprog_kern fprog = { c.p.len, const_cast<struct sock_filter *>(c.p.f) };
		struct bpf_prog *fp = nullptr;
		int err = bpf_prog_create(&fp, &fprog);

		KTEST_CASE_EQ(t, c.name, err, c.expect);
		// Only a program that was accepted exists and has to be destroyed; after a refusal there
		// is nothing to free.
		if (!err)
			bpf_prog_destroy(fp);
	}

	/* Length limits: 1 to 4096 instructions, and an instruction pointer. */
	auto *big = static_cast<struct sock_filter *>(kcalloc(BPF_MAXINSNS + 1, sizeof(struct sock_filter), GFP_KERNEL));
	// One entry more than the limit is allocated, so that the program that is too long by one can
	// be built in full.
	KTEST_ASSERT(t, big);
	static const unsigned int lengths[] = { BPF_MAXINSNS, BPF_MAXINSNS + 1 };
	for (unsigned int n : lengths) {
		// Each instruction loads its own index into A, so the result of a run tells which load was
		// executed last.
		for (unsigned int i = 0; i < n; i++)
			big[i] = S(BPF_LD | BPF_IMM, i);
		// Both lengths end in a valid return, so the longer one can be refused for its length
		// alone.
		big[n - 1] = S(RETA, 0);
		KTEST_EXPECT_EQ(t, bpf_check_classic(big, n), n <= BPF_MAXINSNS ? 0 : -EINVAL);
	}
	KTEST_EXPECT_EQ(t, bpf_check_classic(big, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, bpf_check_classic(nullptr, 1), -EINVAL);
	/* The longest program converts and runs to its last load. */
	struct sock_fprog_kern fprog = { BPF_MAXINSNS, big };
	struct bpf_prog *fp = nullptr;
	// The round with BPF_MAXINSNS + 1 instructions put a load in this entry, and a program must
	// end in a return.
	big[BPF_MAXINSNS - 1] = S(RETA, 0);
	KTEST_EXPECT_EQ(t, bpf_prog_create(&fp, &fprog), 0);
	if (fp) {
		// The last load is at index BPF_MAXINSNS - 2, so that is the value returned. The program
		// reads nothing from a packet, which is why it can run without a buffer.
		KTEST_EXPECT_EQ(t, bpf_prog_run(fp, nullptr), BPF_MAXINSNS - 2);
		bpf_prog_destroy(fp);
	}
	kfree(big);
}

/* How conditional jumps come out of the conversion. */
void conversion_of_conditional_jumps(struct ktest *t)
{
	// One instruction is enough when the false target comes next, as internal jumps fall through
	// when not taken. When the true target comes next, an equality test can be turned into "not
	// equal"; the "greater" row expects the jump plus a second, unconditional one. A constant such
	// as 0x80000000 would be sign-extended as an immediate, so it is first moved into a register.
	const struct {
		const char *name;
		struct sock_filter jump;
		int emitted;    /* internal instructions for the jump */
		u8 first_code;  /* the first of them */
	} cases[] = {
		{ "false target next", J(BPF_JMP | BPF_JGT | BPF_K, 1, 1, 0), 1, BPF_JMP | BPF_JGT | BPF_K },
		{ "equal, true target next", J(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), 1, BPF_JMP | BPF_JNE | BPF_K },
		{ "both targets", J(BPF_JMP | BPF_JEQ | BPF_X, 1, 1, 2), 2, BPF_JMP | BPF_JEQ | BPF_X },
		{ "greater, true target next", J(BPF_JMP | BPF_JGT | BPF_K, 1, 0, 1), 2, BPF_JMP | BPF_JGT | BPF_K },
		{ "high constant", J(BPF_JMP | BPF_JEQ | BPF_K, 0x80000000, 1, 0), 2, BPF_ALU | BPF_MOV | BPF_K },
	};

	for (const auto &c : cases) {
		struct sock_filter f[] = { c.jump, S(RETK, 1), S(RETK, 2), S(RETK, 3) };
		int plain = 0, len = 0;
		// The same returns without the jump. Subtracting their converted length removes the
		// prologue and the returns, leaving the instructions that came from the jump.
		struct sock_filter ret_only[] = { S(RETK, 1), S(RETK, 2), S(RETK, 3) };

		// Without an output buffer the conversion only computes the length. The second call,
		// further down, fills a buffer of that size.
		KTEST_ASSERT(t, bpf_convert_filter(ret_only, 3, nullptr, &plain) == 0);
		KTEST_ASSERT(t, bpf_convert_filter(f, 4, nullptr, &len) == 0);
		KTEST_CASE_EQ(t, c.name, len - plain, c.emitted);

		auto *out = static_cast<struct bpf_insn *>(kcalloc((size_t)len, sizeof(struct bpf_insn), GFP_KERNEL));
		KTEST_ASSERT(t, out);
		// len is passed in again as the room in out.
		KTEST_CASE_EQ(t, c.name, bpf_convert_filter(f, 4, out, &len), 0);
		/* Three prologue instructions come first. */
		KTEST_CASE_EQ(t, c.name, out[3].code, c.first_code);
		kfree(out);
	}
}

/* ---- filters on sockets ---- */

/* Two unix datagram sockets, the second bound to an abstract name, the first connected to it. */
class [[nodiscard]] DgramPair {
public:
	DgramPair()
	{
		// Gives each pair a name of its own, so a new pair's bind cannot collide with that of a
		// pair still alive.
		static int serial;
		struct sockaddr_un a = {};

		// If the second socket cannot be made, the first stays in rx_ and the destructor releases
		// it. ok_ remains false in either case.
		if (sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &rx_) ||
		    sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &tx_))
			return;
		a.sun_family = AF_UNIX;
		// Writing from the second byte leaves sun_path[0] zero, which is what marks an abstract
		// name.
		int n = snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "sock_filter.%d", serial++);
		// An abstract name is bounded by the address length, not by a terminator, so the length is
		// exact: for "sock_filter.0" it is 2 + 1 + 13 = 16. Bind and connect must use the same
		// length to mean the same name.
		int alen = (int)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
		ok_ = !kernel_bind(rx_, reinterpret_cast<struct sockaddr *>(&a), alen) &&
		      !kernel_connect(tx_, reinterpret_cast<struct sockaddr *>(&a), alen, 0);
	}
	~DgramPair()
	{
		if (rx_)
			sock_release(rx_);
		if (tx_)
			sock_release(tx_);
	}
	DgramPair(const DgramPair &) = delete;
	DgramPair &operator=(const DgramPair &) = delete;

	bool ok() const { return ok_; }
	struct sock *rx() const { return rx_->sk; }

	// Needs no address because tx_ is connected to rx_. The filter under test sits on the
	// receiving side.
	int send(const void *buf, size_t len)
	{
		struct msghdr msg = {};
		struct kvec v = { const_cast<void *>(buf), len };
		msg.msg_flags = MSG_DONTWAIT;
		return kernel_sendmsg(tx_, &msg, &v, 1, len);
	}
	// Does not wait, so a datagram dropped by the filter shows as -EAGAIN and does not hang the
	// test.
	int recv(void *buf, size_t len)
	{
		struct msghdr msg = {};
		struct kvec v = { buf, len };
		return kernel_recvmsg(rx_, &msg, &v, 1, len, MSG_DONTWAIT);
	}
	// The filter goes on the receiver. The attach and detach calls are made with the socket
	// locked, as they replace a pointer that the socket's owner guards. The program is in kernel
	// memory, hence the access object held around the call.
	int attach(struct sock_filter *f, unsigned int len)
	{
		struct sock_fprog fprog = { (unsigned short)len, f };
		ktest_user::KernelAccess kernel;
		lock_sock(rx());
		int err = sk_attach_filter(&fprog, rx());
		release_sock(rx());
		return err;
	}
	int detach()
	{
		lock_sock(rx());
		int err = sk_detach_filter(rx());
		release_sock(rx());
		return err;
	}
	// Returns the number of instructions in the filter, 0 without one, or an error. Unlike
	// attach() and detach(), it does not take the socket lock around the call.
	int get(struct sock_filter *buf, unsigned int len)
	{
		ktest_user::KernelAccess kernel;
		return sk_get_filter(rx(), buf, len);
	}

private:
	struct socket *rx_ = nullptr, *tx_ = nullptr;
	bool ok_ = false;
};

void attached_filters_drop_and_trim(struct ktest *t)
{
	// The receive buffer is larger than the datagram, so a length of 100 means that the filter
	// kept it whole and not that the buffer ran out.
	u8 out[100], in[128];
	for (unsigned int i = 0; i < sizeof(out); i++)
		out[i] = pkt_byte(i);

	// A filter's return value is the number of bytes to keep: 0 drops the datagram, and a value
	// above its length keeps all of it. Byte 0 of the pattern is 3, so the row that returns that
	// byte keeps 3 bytes.
	const struct {
		const char *name;
		Prog p;
		int received; /* -EAGAIN when dropped */
	} cases[] = {
		{ "keep whole", prog({ S(RETK, 0xffffffff) }), (int)sizeof(out) },
		{ "drop", prog({ S(RETK, 0) }), -EAGAIN },
		{ "trim to 10", prog({ S(RETK, 10) }), 10 },
		{ "trim to the first byte's value", prog({ S(LDB, 0), S(RETA, 0) }), pkt_byte(0) },
		{ "drop on a load past the end", prog({ S(LDB, sizeof(out)), S(RETK, 0xffffffff) }), -EAGAIN },
		{ "keep by length", prog({ S(BPF_LD | BPF_W | BPF_LEN, 0), J(BPF_JMP | BPF_JGE | BPF_K, 100, 0, 1),
					   S(RETK, 0xffff), S(RETK, 0) }), (int)sizeof(out) },
	};

	for (const auto &c : cases) {
		// A new pair for each row, so neither a filter nor an unread datagram carries over.
		DgramPair pair;
		KTEST_ASSERT(t, pair.ok());
		struct sock_filter f[MAX_INSNS];
		// attach() takes a pointer to non-const and the table is const, so each row works on a
		// copy. Both arrays have MAX_INSNS entries.
		memcpy(f, c.p.f, sizeof(f));
		KTEST_CASE_EQ(t, c.name, pair.attach(f, c.p.len), 0);
		/* A filtered datagram still counts as sent. */
		KTEST_CASE_EQ(t, c.name, pair.send(out, sizeof(out)), (int)sizeof(out));
		int got = pair.recv(in, sizeof(in));
		KTEST_CASE_EQ(t, c.name, got, c.received);
		// Trimming cuts from the end, so what arrives has to be the start of what was sent.
		if (got > 0)
			KTEST_CASE_EQ(t, c.name, memcmp(in, out, (size_t)got), 0);
	}
}

/* The trim never goes below the caller's floor; reserves buffers need SOCK_MEMALLOC. */
void trim_floor_and_reserves(struct ktest *t)
{
	DgramPair pair;
	KTEST_ASSERT(t, pair.ok());
	struct sock_filter keep4[] = { S(RETK, 4) };
	KTEST_ASSERT(t, pair.attach(keep4, 1) == 0);

	// The length left is the larger of the filter's 4 and the floor, but never more than the
	// packet has: floor 1 gives 4, floor 8 gives 8, and floor 128 leaves the 64 bytes there are.
	const struct {
		unsigned int cap;
		unsigned int len_after;
	} cases[] = { { 1, 4 }, { 4, 4 }, { 8, 8 }, { PKT_LEN, PKT_LEN }, { PKT_LEN * 2, PKT_LEN } };
	for (const auto &c : cases) {
		struct sk_buff *skb = pattern_skb(nullptr);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, sk_filter_trim_cap(pair.rx(), skb, c.cap), 0);
		KTEST_EXPECT_EQ(t, skb->len, c.len_after);
		kfree_skb(skb);
	}

	struct sk_buff *skb = pattern_skb(nullptr);
	KTEST_ASSERT(t, skb);
	skb->pfmemalloc = 1;
	KTEST_EXPECT_EQ(t, sk_filter_trim_cap(pair.rx(), skb, 1), -ENOMEM);
	// Still the full length: the buffer was refused before the filter could trim it. That lets the
	// same buffer be used again once the socket has the flag.
	KTEST_EXPECT_EQ(t, skb->len, PKT_LEN);
	sock_set_flag(pair.rx(), SOCK_MEMALLOC);
	KTEST_EXPECT_EQ(t, sk_filter_trim_cap(pair.rx(), skb, 1), 0);
	KTEST_EXPECT_EQ(t, skb->len, 4);
	sock_reset_flag(pair.rx(), SOCK_MEMALLOC);
	kfree_skb(skb);
}

void attach_detach_read_back_and_lock(struct ktest *t)
{
	DgramPair pair;
	KTEST_ASSERT(t, pair.ok());
	// Drops packets whose first byte is 3 and keeps the others. Here it serves as a program of
	// known length and content to read back.
	struct sock_filter f[] = { S(LDB, 0), J(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 1), S(RETK, 0), S(RETK, 0xffff) };
	struct sock_filter back[8] = {};
	// The charge before any filter. The end of the test compares against it to show that detaching
	// gives everything back.
	const int omem0 = atomic_read(&pair.rx()->sk_omem_alloc);

	KTEST_EXPECT_EQ(t, pair.get(back, 8), 0);
	KTEST_EXPECT_EQ(t, pair.detach(), -ENOENT);
	KTEST_EXPECT_EQ(t, pair.attach(f, 4), 0);
	KTEST_EXPECT(t, atomic_read(&pair.rx()->sk_omem_alloc) > omem0);
	// A length of 0 asks just for the number of instructions and writes nothing. The later checks
	// use it to see that a filter is still attached.
	KTEST_EXPECT_EQ(t, pair.get(back, 0), 4);
	// A buffer too short for the whole program is an error; the program is not cut to fit.
	KTEST_EXPECT_EQ(t, pair.get(back, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, pair.get(back, 8), 4);
	// What comes back is the classic program as attached, not its converted form.
	KTEST_EXPECT_EQ(t, memcmp(back, f, sizeof(f)), 0);

	/* Malformed programs and bad addresses leave the filter in place. */
	struct sock_filter bad[] = { S(BPF_LD | BPF_IMM, 1) };
	// The program's only instruction is a load, so it does not end in a return. The next two lines
	// try an empty program and a missing instruction pointer.
	KTEST_EXPECT_EQ(t, pair.attach(bad, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, pair.attach(f, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, pair.attach(nullptr, 1), -EINVAL);
	{
		ktest_user::UserPage up;
		KTEST_ASSERT(t, up.ok());
		// The program claims 2 instructions, 16 bytes, but starts 8 bytes before the end of the
		// page. The first can be read and the second cannot, so the copy fails halfway.
		struct sock_fprog fprog = { 2, reinterpret_cast<struct sock_filter *>(up.end() - 8) };
		memcpy(up.end() - 8, &f[0], 8);
		up.limit_after_guard();
		lock_sock(pair.rx());
		KTEST_EXPECT_EQ(t, sk_attach_filter(&fprog, pair.rx()), -EFAULT);
		release_sock(pair.rx());
	}
	KTEST_EXPECT_EQ(t, pair.get(back, 0), 4);

	/* Over the option-memory limit: refused, the old filter stays. */
	const unsigned int big_len = (unsigned int)sysctl_optmem_max / sizeof(struct bpf_insn);
	auto *big = static_cast<struct sock_filter *>(kcalloc(big_len, sizeof(struct sock_filter), GFP_KERNEL));
	KTEST_ASSERT(t, big);
	// The zeroed entries are already valid instructions that load the constant 0, so only the
	// closing return has to be written. big_len has to stay within BPF_MAXINSNS, or the checker
	// would refuse the program for its length instead. With 8-byte internal instructions that
	// means an option-memory limit of at most 32768 bytes.
	big[big_len - 1] = S(RETK, 0);
	KTEST_EXPECT_EQ(t, pair.attach(big, big_len), -ENOMEM);
	KTEST_EXPECT_EQ(t, pair.get(back, 0), 4);
	kfree(big);

	/* Replacing keeps one charge. */
	const int omem1 = atomic_read(&pair.rx()->sk_omem_alloc);
	KTEST_EXPECT_EQ(t, pair.attach(f, 4), 0);
	// The old filter's charge has to be given back when the new one takes its place; otherwise
	// each replacement would add to the total.
	KTEST_EXPECT_EQ(t, atomic_read(&pair.rx()->sk_omem_alloc), omem1);

	/* Locked: neither attach nor detach. */
	sock_set_flag(pair.rx(), SOCK_FILTER_LOCKED);
	KTEST_EXPECT_EQ(t, pair.attach(f, 4), -EPERM);
	KTEST_EXPECT_EQ(t, pair.detach(), -EPERM);
	sock_reset_flag(pair.rx(), SOCK_FILTER_LOCKED);

	KTEST_EXPECT_EQ(t, pair.detach(), 0);
	// Back to the starting value, so neither the refused attaches nor the replacement left a
	// charge behind.
	KTEST_EXPECT_EQ(t, atomic_read(&pair.rx()->sk_omem_alloc), omem0);
	KTEST_EXPECT_EQ(t, pair.get(back, 0), 0);
	KTEST_EXPECT_EQ(t, pair.detach(), -ENOENT);
	/* The socket is released with a filter attached: its destruction uncharges and frees it. */
	KTEST_EXPECT_EQ(t, pair.attach(f, 4), 0);
}

/* ---- netlink receivers ---- */

constexpr int NL_FILTER_PROTO = 24; /* not used by any service */

// The steps of DgramPair::attach() for any socket, used here on netlink receivers.
int attach_to(struct sock *sk, struct sock_filter *f, unsigned short len)
{
	struct sock_fprog fprog = { len, f };
	ktest_user::KernelAccess kernel;
	lock_sock(sk);
	int err = sk_attach_filter(&fprog, sk);
	release_sock(sk);
	return err;
}

int detach_from(struct sock *sk)
{
	lock_sock(sk);
	int err = sk_detach_filter(sk);
	release_sock(sk);
	return err;
}

// Does not wait: a message dropped by a filter gives -EAGAIN.
int nl_recv(struct socket *sock, void *buf, size_t len)
{
	struct msghdr msg = {};
	struct kvec v = { buf, len };
	return kernel_recvmsg(sock, &msg, &v, 1, len, MSG_DONTWAIT);
}

// Makes a new buffer for each send, since netlink takes over the buffer it is given and the caller
// may not use it again.
struct sk_buff *pattern_message(unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);

	if (skb) {
		u8 *p = static_cast<u8 *>(skb_put(skb, len));
		for (unsigned int i = 0; i < len; i++)
			p[i] = pkt_byte(i);
	}
	return skb;
}

/*
 * A kernel broadcast to three members, each in turn trimming its copy to
 * 4 bytes: the others get the whole message whoever comes first; a member
 * whose filter drops gets nothing; a dropped unicast still counts as sent.
 */
void netlink_receivers_filter_their_own_copies(struct ktest *t)
{
	constexpr unsigned int LEN = 100;
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = 4;
	struct sock *ksk = netlink_kernel_create(&init_net, NL_FILTER_PROTO, &cfg);
	KTEST_ASSERT(t, ksk);
	struct socket *rx[3] = {};
	u32 portid[3] = {};
	// 28 bytes more than the message, so an untrimmed one is received in full.
	u8 buf[LEN + 28];
	struct sock_filter trim4[] = { S(RETK, 4) }, drop[] = { S(RETK, 0) };

	for (int i = 0; i < 3; i++) {
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
		int len = sizeof(a), group = 1;
		KTEST_ASSERT(t, sock_create_kern(&init_net, PF_NETLINK, SOCK_RAW, NL_FILTER_PROTO, &rx[i]) == 0);
		KTEST_ASSERT(t, kernel_bind(rx[i], reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0);
		KTEST_ASSERT(t, kernel_setsockopt(rx[i], SOL_NETLINK, NLSO_JOIN_GROUP,
						  reinterpret_cast<char *>(&group), sizeof(group)) == 0);
		// Binding to port 0 let netlink choose the port, so it is read back here. The unicasts
		// below address the members by it.
		kernel_getsockname(rx[i], reinterpret_cast<struct sockaddr *>(&a), &len);
		portid[i] = a.nl_pid;
	}
	// Three rounds, with the trimming member first, second and third. A broadcast can hand the
	// same data to several receivers, so the trim must act on the member's own copy wherever it
	// stands in the order.
	for (int f = 0; f < 3; f++) {
		KTEST_ASSERT(t, attach_to(rx[f]->sk, trim4, 1) == 0);
		KTEST_EXPECT_EQ(t, netlink_broadcast(ksk, pattern_message(LEN), 0, 1, GFP_KERNEL), 0);
		for (int i = 0; i < 3; i++) {
			int got = nl_recv(rx[i], buf, sizeof(buf));
			// 4 bytes for the member with the filter and 100 for each of the others.
			KTEST_EXPECT_EQ(t, got, i == f ? 4 : (int)LEN);
			if (got > 0) {
				u8 want[LEN];
				for (unsigned int j = 0; j < LEN; j++)
					want[j] = pkt_byte(j);
				KTEST_EXPECT_EQ(t, memcmp(buf, want, (size_t)got), 0);
			}
		}
		// Leaves a single trimming member for the next round, and none for the drop checks that
		// follow.
		KTEST_EXPECT_EQ(t, detach_from(rx[f]->sk), 0);
	}

	// Only member 0 drops, so the broadcast still succeeds and the other two still receive it.
	KTEST_ASSERT(t, attach_to(rx[0]->sk, drop, 1) == 0);
	KTEST_EXPECT_EQ(t, netlink_broadcast(ksk, pattern_message(LEN), 0, 1, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, nl_recv(rx[0], buf, sizeof(buf)), -EAGAIN);
	KTEST_EXPECT_EQ(t, nl_recv(rx[1], buf, sizeof(buf)), (int)LEN);
	KTEST_EXPECT_EQ(t, nl_recv(rx[2], buf, sizeof(buf)), (int)LEN);
	// The sender is told 100 bytes although the filter drops them. The receive that follows shows
	// that nothing was queued.
	KTEST_EXPECT_EQ(t, netlink_unicast(ksk, pattern_message(LEN), portid[0], MSG_DONTWAIT), (int)LEN);
	KTEST_EXPECT_EQ(t, nl_recv(rx[0], buf, sizeof(buf)), -EAGAIN);
	KTEST_EXPECT_EQ(t, netlink_unicast(ksk, pattern_message(LEN), portid[1], MSG_DONTWAIT), (int)LEN);
	KTEST_EXPECT_EQ(t, nl_recv(rx[1], buf, sizeof(buf)), (int)LEN);

	for (auto *sock : rx)
		sock_release(sock);
	netlink_kernel_release(ksk);
}

// Never set back to zero; the tests read it at their start and compare differences. Parents add to
// it as well when they are destroyed.
constinit atomic_t clone_destructs = ATOMIC_INIT(0);

void count_clone_destruct(struct sock *)
{
	atomic_inc(&clone_destructs);
}

constinit struct proto clone_proto = {
	.obj_size = sizeof(struct sock),
	.name = "KTESTFILTER",
};

/* A listener stand-in with an accept-all filter attached, its destruction counted; nullptr on failure. */
struct sock *filtered_parent(struct ktest *t)
{
	// A bare socket with no family and no struct socket behind it, just enough to carry a filter
	// and be cloned.
	struct sock *parent = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &clone_proto, 1);
	if (!parent)
		return nullptr;
	sock_init_data(nullptr, parent);
	// Set after sock_init_data, which installs a default destructor and would overwrite it. A
	// clone copies the field, so the destruction of a child is counted too.
	parent->sk_destruct = count_clone_destruct;
	struct sock_filter f[] = { S(RETK, 0xffff) };
	struct sock_fprog fprog = { 1, f };
	int err;
	{
		ktest_user::KernelAccess kernel;
		lock_sock(parent);
		err = sk_attach_filter(&fprog, parent);
		release_sock(parent);
	}
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		// Drops the only reference, which destroys the parent, so the caller gets nothing to
		// release.
		sock_put(parent);
		return nullptr;
	}
	return parent;
}

/* A listener's child shares its filter, charged to the child; no room for the charge, no child. */
void clone_shares_the_filter(struct ktest *t)
{
	struct sock *parent = filtered_parent(t);
	KTEST_ASSERT(t, parent);
	struct sk_filter *filter = parent->sk_filter;
	const int charge = atomic_read(&parent->sk_omem_alloc);
	KTEST_EXPECT(t, charge > 0);
	// The parent alone holds the filter at this point, which gives the later counts their meaning:
	// 2 with a child, 1 again after it is gone.
	KTEST_EXPECT_EQ(t, atomic_read(&filter->refcnt), 1);

	const int d0 = atomic_read(&clone_destructs);
	struct sock *child = sk_clone_lock(parent, GFP_KERNEL);
	KTEST_ASSERT(t, child);
	// The clone is returned with its lock held and has to be unlocked before it can be released.
	spin_unlock(&child->sk_lock.slock);
	KTEST_EXPECT(t, child->sk_filter == filter);
	KTEST_EXPECT_EQ(t, atomic_read(&child->sk_omem_alloc), charge);
	KTEST_EXPECT_EQ(t, atomic_read(&filter->refcnt), 2);
	// A clone starts with two references, so two puts are needed. The second destroys it, which
	// drops its hold on the filter and adds one to the destructor count.
	sock_put(child);
	sock_put(child);
	KTEST_EXPECT_EQ(t, atomic_read(&filter->refcnt), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&clone_destructs), d0 + 1);

	/* The limit drops below the filter's size: the clone fails before any destructor could run. */
	const int saved = sysctl_optmem_max;
	// One byte less than the filter needs. The child starts with no option memory charged, so its
	// charge alone goes over the limit.
	sysctl_optmem_max = charge - 1;
	child = sk_clone_lock(parent, GFP_KERNEL);
	// The limit applies to all sockets, so it is put back right after the call and before any
	// check.
	sysctl_optmem_max = saved;
	KTEST_EXPECT(t, !child);
	KTEST_EXPECT_EQ(t, atomic_read(&filter->refcnt), 1);
	// Unchanged since the first child was destroyed: the failed clone was freed without its
	// destructor being called. The parent's charge is also as before.
	KTEST_EXPECT_EQ(t, atomic_read(&clone_destructs), d0 + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&parent->sk_omem_alloc), charge);
	sock_put(parent);
}

/*
 * A listener's children are made without its lock, while its owner may
 * replace or detach its filter: the child's copy of the pointer can name a
 * filter whose last reference was just dropped, queued to be freed after a
 * grace period. Such a filter is not taken back to life: the child gets
 * no reference on it (it would run it and release it again once freed),
 * and is refused as for a charge without room. The fixture stands the
 * parent's filter in that state: its count at zero, the record still there.
 */
void clone_refuses_a_filter_already_released(struct ktest *t)
{
	struct sock *parent = filtered_parent(t);
	KTEST_ASSERT(t, parent);
	struct sk_filter *filter = parent->sk_filter;
	KTEST_EXPECT_EQ(t, atomic_read(&filter->refcnt), 1);

	const int d0 = atomic_read(&clone_destructs);
	atomic_set(&filter->refcnt, 0);
	struct sock *child = sk_clone_lock(parent, GFP_KERNEL);
	// The count is noted before it is put back to 1. A clone that wrongly took a reference would
	// have raised it to 1, and the restored value would hide that.
	const int count = atomic_read(&filter->refcnt);
	// Gives the parent its reference back, so that its own release can drop it in the normal way.
	atomic_set(&filter->refcnt, 1);
	KTEST_EXPECT(t, !child);
	KTEST_EXPECT_EQ(t, count, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&clone_destructs), d0);
	// Reached only if the check above failed: the child is unlocked and both its references are
	// dropped, so that it does not outlive the test.
	if (child) {
		spin_unlock(&child->sk_lock.slock);
		sock_put(child);
		sock_put(child);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&filter->refcnt), 1);
	sock_put(parent);
}

/* The cases that run programs, again with every program compiled, then also blinded. */
void programs_run_compiled(struct ktest *t)
{
	// These settings are global, so they are saved here and restored after the last round.
	const int enable = bpf_jit_enable, harden = bpf_jit_harden;
	struct sock_filter ret_k[] = { BPF_STMT(BPF_RET | BPF_K, 0x1234) };
	struct sock_fprog_kern fprog = { 1, ret_k };

	// Two rounds: h = 0 compiles without blinding, h = 2 compiles with the constants blinded. The
	// settings apply when a program is made, so they are set before each round's first one.
	for (int h = 0; h <= 2; h += 2) {
		bpf_jit_enable = 1;
		bpf_jit_harden = h;
		struct bpf_prog *fp = nullptr;
		KTEST_ASSERT(t, bpf_prog_create(&fp, &fprog) == 0);
		// Proves that programs really are compiled. Without this check the cases below could all
		// pass in the interpreter and say nothing about the compiler.
		KTEST_EXPECT_EQ(t, fp->jited, 1);
		KTEST_EXPECT_EQ(t, bpf_prog_run(fp, nullptr), 0x1234u);
		bpf_prog_destroy(fp);
		programs_run_on_packets(t);
		payload_offset_load(t);
		netlink_attribute_searches(t);
		attached_filters_drop_and_trim(t);
		trim_floor_and_reserves(t);
	}
	bpf_jit_enable = enable;
	bpf_jit_harden = harden;
}

/*
 * The longest forward jump of the longest program: once every constant is
 * blinded the instructions it jumps over are far more than a 16-bit jump
 * offset spans. The program still returns what the jump's target returns,
 * compiled or (when it cannot be compiled so) interpreted.
 */
void long_jumps_survive_blinding(struct ktest *t)
{
	const int enable = bpf_jit_enable, harden = bpf_jit_harden;
	auto *f = static_cast<struct sock_filter *>(kcalloc(BPF_MAXINSNS, sizeof(struct sock_filter), GFP_KERNEL));
	KTEST_ASSERT(t, f);
	// With 4096 instructions the distance is 4093, and 0 + 1 + 4093 = 4094 is the entry that
	// returns 7.
	f[0] = S(BPF_JMP | BPF_JA, BPF_MAXINSNS - 3);
	/* Each header-length load becomes a dozen instructions when blinded. */
	for (unsigned int i = 1; i < BPF_MAXINSNS - 2; i++)
		f[i] = S(BPF_LDX | BPF_B | BPF_MSH, i & 7);
	f[BPF_MAXINSNS - 2] = S(RETK, 7);
	// Returns a different value from its neighbour, so a jump that lands one too far gives 9 and
	// is noticed.
	f[BPF_MAXINSNS - 1] = S(RETK, 9);
	struct sk_buff *skb = pattern_skb(nullptr);
	KTEST_ASSERT(t, skb);

	for (int h = 0; h <= 2; h += 2) {
		bpf_jit_enable = 1;
		bpf_jit_harden = h;
		struct sock_fprog_kern fprog = { BPF_MAXINSNS, f };
		struct bpf_prog *fp = nullptr;
		// Creation has to succeed in both rounds, whether or not the program ends up compiled;
		// only the result of the run is compared.
		KTEST_EXPECT_EQ(t, bpf_prog_create(&fp, &fprog), 0);
		if (fp) {
			KTEST_EXPECT_EQ(t, bpf_prog_run(fp, skb), 7u);
			bpf_prog_destroy(fp);
		}
	}
	bpf_jit_enable = enable;
	bpf_jit_harden = harden;
	kfree_skb(skb);
	kfree(f);
}

/* A frame for the PTP classifier: the Ethernet header (maybe tagged), then the transport, then a PTP header. */
struct sk_buff *ptp_frame(bool vlan, u16 ethertype, u8 proto, u16 frag, u16 dport, u8 first_byte, u8 version,
			  unsigned int cut)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	u8 *f = static_cast<u8 *>(skb_put(skb, 100));
	memset(f, 0, 100);
	// Both hardware addresses take the first 12 bytes and stay zero. The type field follows them,
	// or the tag when there is one.
	unsigned int off = 12;
	if (vlan) {
		// The tag is 4 bytes long, 0x8100 and a tag value left at 0, so the real type field moves
		// from 12 to 16.
		f[12] = 0x81;
		f[13] = 0x00;
		off = 16;
	}
	f[off] = (u8)(ethertype >> 8);
	f[off + 1] = (u8)ethertype;
	// The network header starts at 14, or at 18 behind a tag. In the longest layout, tagged IPv6,
	// the PTP header is at 18 + 40 + 8 = 66, inside the 100 bytes.
	u8 *l3 = f + off + 2, *udp = nullptr, *ptp;
	if (ethertype == 0x0800) {
		// Version 4 with a header of 5 words, 20 bytes, which is why the transport starts at l3 +
		// 20.
		l3[0] = 0x45;
		// The 16-bit field holding the fragment flags and offset: 0x2000 is "more fragments" with
		// offset 0, and 0x0001 is a fragment that does not start the packet.
		l3[6] = (u8)(frag >> 8);
		l3[7] = (u8)frag;
		l3[9] = proto;
		udp = l3 + 20;
	} else if (ethertype == 0x86dd) {
		l3[0] = 0x60;
		l3[6] = proto;
		udp = l3 + 40;
	}
	if (udp) {
		// The destination port, in network order. TCP rows use the same layout, so they differ
		// from UDP only in the protocol byte.
		udp[2] = (u8)(dport >> 8);
		udp[3] = (u8)dport;
		ptp = udp + 8;
	} else {
		ptp = l3;
	}
	ptp[0] = first_byte;
	ptp[1] = version;
	// 0 keeps the whole frame; any other value is the length it is cut to.
	if (cut)
		skb_trim(skb, cut);
	return skb;
}

void ptp_classifier_recognises_event_messages(struct ktest *t)
{
	// The low four bits of the result are the PTP version; the rest tells how it was carried: 0x10
	// for IPv4, 0x20 for IPv6, 0x40 for raw Ethernet, plus 0x80 when tagged. Tagged IPv4 with
	// version 2 is 0x80 + 0x10 + 2 = 0x92. Everything that is not an event message gives 0. The
	// cut row ends at 40, two bytes before the PTP header at 14 + 20 + 8 = 42.
	static const struct {
		const char *name;
		bool vlan;
		u16 ethertype;
		u8 proto;
		u16 frag, dport;
		u8 first_byte, version;
		unsigned int cut; /* frame length, 0: whole */
		unsigned int want;
	} cases[] = {
		{ "UDP/IPv4 to 319", false, 0x0800, 17, 0, 319, 0x00, 2, 0, 0x12 },
		{ "the same tagged", true, 0x0800, 17, 0, 319, 0x00, 2, 0, 0x92 },
		{ "more fragments, offset 0", false, 0x0800, 17, 0x2000, 319, 0x00, 2, 0, 0x12 },
		{ "a later fragment", false, 0x0800, 17, 0x0001, 319, 0x00, 2, 0, 0 },
		{ "UDP/IPv4 to 320 (general messages)", false, 0x0800, 17, 0, 320, 0x00, 2, 0, 0 },
		{ "TCP/IPv4 to 319", false, 0x0800, 6, 0, 319, 0x00, 2, 0, 0 },
		{ "UDP/IPv6 to 319", false, 0x86dd, 17, 0, 319, 0x00, 2, 0, 0x22 },
		{ "UDP/IPv6 tagged, version 1", true, 0x86dd, 17, 0, 319, 0x00, 1, 0, 0xa1 },
		{ "raw Ethernet event", false, 0x88f7, 0, 0, 0, 0x03, 2, 0, 0x42 },
		{ "raw Ethernet general message", false, 0x88f7, 0, 0, 0, 0x08, 2, 0, 0 },
		{ "raw Ethernet tagged", true, 0x88f7, 0, 0, 0, 0x00, 2, 0, 0xc2 },
		{ "the version's high bits ignored", false, 0x88f7, 0, 0, 0, 0x00, 0xf2, 0, 0x42 },
		{ "ARP", false, 0x0806, 0, 0, 0, 0x00, 2, 0, 0 },
		{ "cut before the PTP header", false, 0x0800, 17, 0, 319, 0x00, 2, 40, 0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ptp_frame(c.vlan, c.ethertype, c.proto, c.frag, c.dport, c.first_byte, c.version, c.cut);

		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, c.name, ptp_classify_raw(skb), c.want);
		kfree_skb(skb);
	}
}

} // namespace

KTEST_SUITE(sock_filter, KTEST_CASE(programs_run_on_packets), KTEST_CASE(payload_offset_load),
	    KTEST_CASE(netlink_attribute_searches),
	    KTEST_CASE(checker_refuses_malformed_programs), KTEST_CASE(conversion_of_conditional_jumps),
	    KTEST_CASE(attached_filters_drop_and_trim), KTEST_CASE(trim_floor_and_reserves),
	    KTEST_CASE(attach_detach_read_back_and_lock), KTEST_CASE(clone_shares_the_filter),
	    KTEST_CASE(netlink_receivers_filter_their_own_copies), KTEST_CASE(programs_run_compiled),
	    KTEST_CASE(ptp_classifier_recognises_event_messages),
	    KTEST_CASE(clone_refuses_a_filter_already_released),
	    KTEST_CASE(long_jumps_survive_blinding));
