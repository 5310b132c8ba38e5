/*
 * Which frames are PTP event messages, for drivers that stamp them: a
 * classic program run on a frame from its Ethernet header on answers 0
 * (not an event message) or the transport class ORed with the PTP version.
 */
#include <varno/ptp_classify.h>
#include <varno/filter.h>
#include <varno/bpf.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/kernel.h>

namespace {

constexpr unsigned short LDH = BPF_LD | BPF_H | BPF_ABS, LDB = BPF_LD | BPF_B | BPF_ABS;
constexpr unsigned short LDH_X = BPF_LD | BPF_H | BPF_IND, LDX_MSH = BPF_LDX | BPF_B | BPF_MSH;
constexpr unsigned short JEQ = BPF_JMP | BPF_JEQ | BPF_K, JSET = BPF_JMP | BPF_JSET | BPF_K;
constexpr unsigned short AND = BPF_ALU | BPF_AND | BPF_K, OR = BPF_ALU | BPF_OR | BPF_K;
constexpr unsigned short RET_A = BPF_RET | BPF_A, RET_K = BPF_RET | BPF_K;

/*
 * Offsets from the Ethernet header: the IPv4 protocol at 23, fragment
 * offset at 20, header length at 14; the IPv6 next header at 20, the UDP
 * destination port behind a bare IPv6 header at 56; the PTP header right
 * after the 8 UDP bytes; behind one VLAN tag everything moves by 4. Jump
 * offsets count from the next instruction; 59 is the refusal.
 */
struct sock_filter ptp_filter[] = {
	/* 0 */ BPF_STMT(LDH, 12),
	/* 1 */ BPF_JUMP(JEQ, 0x0800, 7, 0),  /* IPv4: 9 */
	/* 2 */ BPF_JUMP(JEQ, 0x86dd, 17, 0), /* IPv6: 20 */
	/* 3 */ BPF_JUMP(JEQ, 0x88f7, 24, 0), /* raw Ethernet: 28 */
	/* 4 */ BPF_JUMP(JEQ, 0x8100, 0, 54), /* a VLAN tag, else refused */
	/* 5 */ BPF_STMT(LDH, 16),
	/* 6 */ BPF_JUMP(JEQ, 0x0800, 27, 0), /* 34 */
	/* 7 */ BPF_JUMP(JEQ, 0x86dd, 37, 0), /* 45 */
	/* 8 */ BPF_JUMP(JEQ, 0x88f7, 44, 50), /* 53, else refused */
	/* IPv4 */
	/* 9 */ BPF_STMT(LDB, 23),
	/* 10 */ BPF_JUMP(JEQ, 17, 0, 48),
	/* 11 */ BPF_STMT(LDH, 20),
	/* 12 */ BPF_JUMP(JSET, 0x1fff, 46, 0),
	/* 13 */ BPF_STMT(LDX_MSH, 14),
	/* 14 */ BPF_STMT(LDH_X, 16),
	/* 15 */ BPF_JUMP(JEQ, 319, 0, 43),
	/* 16 */ BPF_STMT(LDH_X, 22),
	/* 17 */ BPF_STMT(AND, 0xf),
	/* 18 */ BPF_STMT(OR, PTP_CLASS_IPV4),
	/* 19 */ BPF_STMT(RET_A, 0),
	/* IPv6 */
	/* 20 */ BPF_STMT(LDB, 20),
	/* 21 */ BPF_JUMP(JEQ, 17, 0, 37),
	/* 22 */ BPF_STMT(LDH, 56),
	/* 23 */ BPF_JUMP(JEQ, 319, 0, 35),
	/* 24 */ BPF_STMT(LDH, 62),
	/* 25 */ BPF_STMT(AND, 0xf),
	/* 26 */ BPF_STMT(OR, PTP_CLASS_IPV6),
	/* 27 */ BPF_STMT(RET_A, 0),
	/* raw Ethernet: event messages have bit 3 of the first byte clear */
	/* 28 */ BPF_STMT(LDB, 14),
	/* 29 */ BPF_JUMP(JSET, 0x8, 29, 0),
	/* 30 */ BPF_STMT(LDH, 14),
	/* 31 */ BPF_STMT(AND, 0xf),
	/* 32 */ BPF_STMT(OR, PTP_CLASS_L2),
	/* 33 */ BPF_STMT(RET_A, 0),
	/* IPv4 behind a VLAN tag */
	/* 34 */ BPF_STMT(LDB, 27),
	/* 35 */ BPF_JUMP(JEQ, 17, 0, 23),
	/* 36 */ BPF_STMT(LDH, 24),
	/* 37 */ BPF_JUMP(JSET, 0x1fff, 21, 0),
	/* 38 */ BPF_STMT(LDX_MSH, 18),
	/* 39 */ BPF_STMT(LDH_X, 20),
	/* 40 */ BPF_JUMP(JEQ, 319, 0, 18),
	/* 41 */ BPF_STMT(LDH_X, 26),
	/* 42 */ BPF_STMT(AND, 0xf),
	/* 43 */ BPF_STMT(OR, PTP_CLASS_VLAN | PTP_CLASS_IPV4),
	/* 44 */ BPF_STMT(RET_A, 0),
	/* IPv6 behind a VLAN tag */
	/* 45 */ BPF_STMT(LDB, 24),
	/* 46 */ BPF_JUMP(JEQ, 17, 0, 12),
	/* 47 */ BPF_STMT(LDH, 60),
	/* 48 */ BPF_JUMP(JEQ, 319, 0, 10),
	/* 49 */ BPF_STMT(LDH, 66),
	/* 50 */ BPF_STMT(AND, 0xf),
	/* 51 */ BPF_STMT(OR, PTP_CLASS_VLAN | PTP_CLASS_IPV6),
	/* 52 */ BPF_STMT(RET_A, 0),
	/* raw Ethernet behind a VLAN tag */
	/* 53 */ BPF_STMT(LDB, 18),
	/* 54 */ BPF_JUMP(JSET, 0x8, 4, 0),
	/* 55 */ BPF_STMT(LDH, 18),
	/* 56 */ BPF_STMT(AND, 0xf),
	/* 57 */ BPF_STMT(OR, PTP_CLASS_VLAN | PTP_CLASS_L2),
	/* 58 */ BPF_STMT(RET_A, 0),
	/* 59 */ BPF_STMT(RET_K, PTP_CLASS_NONE),
};

constinit struct bpf_prog *ptp_insns;

} // namespace

extern "C" unsigned int ptp_classify_raw(const struct sk_buff *skb)
{
	return bpf_prog_run(ptp_insns, skb);
}
EXPORT_SYMBOL_GPL(ptp_classify_raw);

extern "C" void __init ptp_classifier_init(void)
{
	struct sock_fprog_kern fprog = { (u16)ARRAY_SIZE(ptp_filter), ptp_filter };

	BUG_ON(bpf_prog_create(&ptp_insns, &fprog));
}
