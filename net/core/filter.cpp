/*
 * Socket filters: the classic checker, the conversion of classic programs
 * to the internal instruction set, building programs from kernel or user
 * memory, the filter attached to a socket with its option-memory charge,
 * and the run and trim step of the receive paths.
 *
 * Classic A lives in r0 (the return register), X in r7, a temporary in r8,
 * the buffer in r6; the sixteen scratch words are 32-bit words at the top
 * of the program's stack frame.
 */
#include <varno/security.h>
#include <varno/lsm_hooks.h>
#include <varno/filter.h>
#include <varno/filter_inline.h>
#include <net/sock_reuseport.h>
#include <varno/inet_hashtables.h>
#include <varno/init.h>
#include <varno/flow_dissector.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/net_utils.h>
#include <varno/rcupdate.h>
#include <varno/sch_generic.h>
#include <varno/pkt_cls.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/interrupt.h>
#include <varno/etherdevice.h>
#include <varno/netprio_cgroup.h>
#include <varno/cgroup.h>
#include <varno/bpf.h>
#include <varno/inet_connection_sock.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/printk.h>
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <varno/mutex.h>
#include <varno/cpumask.h>
#include <uapi/varno/pkt_sched.h>

namespace {

/* The packet schedulers' private words inside cb, which a program sees as its control words. */
constexpr unsigned int QDISC_CB_DATA_OFFSET = 8;
// Twenty bytes are the five 32-bit words cb[0] to cb[4] of a program's context;
// bpf_prog_run_save_cb saves and clears exactly this much.
constexpr unsigned int QDISC_CB_DATA_LEN = 20;

constexpr u32 SKF_AD_FIRST = (u32)SKF_AD_OFF;

/* The 32-bit scratch word k at the top of the frame. */
constexpr s16 scratch_off(u32 k)
{
	// Word 0 lies at -64 and word 15 at -4 from the frame pointer. k must be below BPF_MEMWORDS,
	// which bpf_check_classic ensures for the programs it accepts.
	return (s16)(-(int)((BPF_MEMWORDS - k) * 4));
}

bool bpf_check_basics_ok(const struct sock_filter *filter, unsigned int flen)
{
	return filter && flen > 0 && flen <= BPF_MAXINSNS;
}

/* A metadata load: SKF_AD_OFF plus one of the listed offsets. */
bool bpf_anc_ok(u32 k)
{
	// The subtraction wraps for k below SKF_AD_OFF, so it is the first test of the return that
	// rejects ordinary packet offsets.
	u32 off = k - SKF_AD_FIRST;

	return k >= SKF_AD_FIRST && off < SKF_AD_MAX && !(off & 3);
}

// Whole code values are listed, so an encoding with stray bits set is refused and the later
// switches can compare complete codes.
bool bpf_classic_code_ok(u16 code)
{
	switch (code) {
	case BPF_LD | BPF_IMM: case BPF_LDX | BPF_IMM:
	case BPF_LD | BPF_W | BPF_ABS: case BPF_LD | BPF_H | BPF_ABS: case BPF_LD | BPF_B | BPF_ABS:
	case BPF_LD | BPF_W | BPF_IND: case BPF_LD | BPF_H | BPF_IND: case BPF_LD | BPF_B | BPF_IND:
	case BPF_LD | BPF_MEM: case BPF_LDX | BPF_MEM:
	case BPF_LD | BPF_W | BPF_LEN: case BPF_LDX | BPF_W | BPF_LEN:
	case BPF_LDX | BPF_B | BPF_MSH:
	case BPF_ST: case BPF_STX:
	case BPF_ALU | BPF_ADD | BPF_K: case BPF_ALU | BPF_ADD | BPF_X:
	case BPF_ALU | BPF_SUB | BPF_K: case BPF_ALU | BPF_SUB | BPF_X:
	case BPF_ALU | BPF_MUL | BPF_K: case BPF_ALU | BPF_MUL | BPF_X:
	case BPF_ALU | BPF_DIV | BPF_K: case BPF_ALU | BPF_DIV | BPF_X:
	case BPF_ALU | BPF_OR | BPF_K: case BPF_ALU | BPF_OR | BPF_X:
	case BPF_ALU | BPF_AND | BPF_K: case BPF_ALU | BPF_AND | BPF_X:
	case BPF_ALU | BPF_LSH | BPF_K: case BPF_ALU | BPF_LSH | BPF_X:
	case BPF_ALU | BPF_RSH | BPF_K: case BPF_ALU | BPF_RSH | BPF_X:
	case BPF_ALU | BPF_MOD | BPF_K: case BPF_ALU | BPF_MOD | BPF_X:
	case BPF_ALU | BPF_XOR | BPF_K: case BPF_ALU | BPF_XOR | BPF_X:
	case BPF_ALU | BPF_NEG:
	case BPF_JMP | BPF_JA:
	case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
	case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
	case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
	case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
	case BPF_RET | BPF_K: case BPF_RET | BPF_A:
	case BPF_MISC | BPF_TAX: case BPF_MISC | BPF_TXA:
		return true;
	default:
		return false;
	}
}

bool bpf_is_cond_jump(u16 code)
{
	return BPF_CLASS(code) == BPF_JMP && BPF_OP(code) != BPF_JA;
}

/*
 * Every scratch word must be stored on every path before it is loaded:
 * walk the program with the words known written, narrowing each jump
 * target's set by what reaches it from the jump.
 */
int check_load_and_stores(const struct sock_filter *filter, unsigned int flen)
{
	// Bit n of a mask stands for scratch word n. Classic jumps go forward only, so a single pass
	// has seen the jumps to an instruction before it reaches it. The range checks of
	// bpf_check_classic must have run first: they bound k and the jump targets used as indexes
	// here.
	u16 memvalid = 0;
	int ret = 0;
	auto *masks = static_cast<u16 *>(kmalloc(flen * sizeof(u16), GFP_KERNEL));

	if (!masks)
		return -ENOMEM;
	memset(masks, 0xff, flen * sizeof(u16));
	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter &f = filter[pc];

		// Take 0: jeq with jt 0 and jf 1, 1: st M[0], 2: ld M[0]. The jump clears masks[1] and
		// masks[2]. After the store memvalid is 1, but at 2 it is and-ed with 0, because the false
		// branch skipped the store, and the load is refused.
		memvalid &= masks[pc];
		switch (f.code) {
		case BPF_ST:
		case BPF_STX:
			memvalid |= (u16)(1U << f.k);
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if (!(memvalid & (1U << f.k))) {
				ret = -EINVAL;
				goto out;
			}
			break;
		case BPF_JMP | BPF_JA:
			masks[pc + 1 + f.k] &= memvalid;
			// What follows an unconditional jump can be reached only by other jumps, so it starts
			// from all ones and its own mask decides. A conditional jump does the same, having
			// recorded both of its targets, the next instruction included.
			memvalid = 0xffff;
			break;
		default:
			if (bpf_is_cond_jump(f.code)) {
				masks[pc + 1 + f.jt] &= memvalid;
				masks[pc + 1 + f.jf] &= memvalid;
				memvalid = 0xffff;
			}
			break;
		}
	}
out:
	kfree(masks);
	return ret;
}

} // namespace

/* ---- the classic check ---- */

int bpf_check_classic(const struct sock_filter *filter, unsigned int flen)
{
	if (!bpf_check_basics_ok(filter, flen))
		return -EINVAL;
	// The order matters: codes, operands and jump targets are checked here, and
	// check_load_and_stores at the end indexes its tables with them unchecked.
	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter &f = filter[pc];

		if (!bpf_classic_code_ok(f.code))
			return -EINVAL;
		switch (f.code) {
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_MOD | BPF_K:
			// Only a constant divisor can be judged in advance; a division by X depends on the
			// value at run time.
			if (!f.k)
				return -EINVAL;
			break;
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_K:
			if (f.k >= 32)
				return -EINVAL;
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
		case BPF_ST:
		case BPF_STX:
			if (f.k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JA:
			// flen - pc - 1 is the number of instructions behind this one: in a program of five, a
			// jump at 2 may have k 0 or 1, landing on 3 or 4. Comparing k itself avoids the wrap
			// that pc + k + 1 could suffer. Conditional jumps can add, as jt and jf are single
			// bytes.
			if (f.k >= (u32)(flen - pc - 1))
				return -EINVAL;
			break;
		case BPF_LD | BPF_W | BPF_ABS:
		case BPF_LD | BPF_H | BPF_ABS:
		case BPF_LD | BPF_B | BPF_ABS:
			// Unknown metadata offsets are refused here. Negative offsets below SKF_AD_OFF pass
			// this check and are resolved at run time by bpf_internal_load_pointer_neg_helper.
			if (f.k >= SKF_AD_FIRST && !bpf_anc_ok(f.k))
				return -EINVAL;
			break;
		default:
			if (bpf_is_cond_jump(f.code) &&
			    (pc + f.jt + 1 >= flen || pc + f.jf + 1 >= flen))
				return -EINVAL;
			break;
		}
	}
	// A final return, together with forward jumps that stay inside the program, means that
	// execution cannot run off the end.
	switch (filter[flen - 1].code) {
	case BPF_RET | BPF_K:
	case BPF_RET | BPF_A:
		return check_load_and_stores(filter, flen);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(bpf_check_classic);

/* ---- conversion ---- */

namespace {

/* A call instruction to one of the converted programs' callees. */
struct bpf_insn bpf_emit_call(u64 (*fn)(u64, u64, u64, u64, u64))
{
	// The target is stored as a signed 32-bit distance from __bpf_call_base, so a callee has to
	// lie within that reach.
	return bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0,
			     (s32)((unsigned long)fn - (unsigned long)__bpf_call_base));
}

constexpr s16 skb_field(size_t off)
{
	return (s16)off;
}

/* A context field the program reads into dst, or writes from src. */
struct bpf_insn ctx_field_access(enum bpf_access_type type, u8 size, u8 dst, u8 src, s16 off)
{
	// The context pointer changes sides with the direction: it is in src for a load and in dst for
	// a store.
	return type == BPF_WRITE ? BPF_STX_MEM(size, dst, src, off) : BPF_LDX_MEM(size, dst, src, off);
}

/* A load of an sk_buff field of the given size into A. */
struct bpf_insn bpf_skb_field_load(u8 size, size_t off)
{
	return BPF_LDX_MEM(size, BPF_REG_A, BPF_REG_CTX, skb_field(off));
}

/*
 * The sequence of a metadata load at fp->k into out; false for an offset
 * with no meaning, which then stays a plain (failing) packet load.
 */
bool convert_bpf_extensions(const struct sock_filter *fp, struct bpf_insn *out, int &n)
{
	// Cases that return early emit plain instructions; those that set call share the tail below.
	// Nothing is written to out before the default case returns false, so the caller can still
	// emit the ordinary load.
	u64 (*call)(u64, u64, u64, u64, u64) = nullptr;

	switch (fp->k - SKF_AD_FIRST) {
	case SKF_AD_PROTOCOL:
		// The field is kept in network order; the 16-bit conversion gives the program a host-order
		// number, so that IPv4 compares equal to 0x0800.
		out[n++] = bpf_skb_field_load(BPF_H, offsetof(struct sk_buff, protocol));
		out[n++] = BPF_ENDIAN(BPF_TO_BE, BPF_REG_A, 16);
		return true;
	case SKF_AD_PKTTYPE:
		out[n++] = bpf_skb_field_load(BPF_B, offsetof(struct sk_buff, __pkt_type_offset));
		out[n++] = BPF_ALU32_IMM(BPF_AND, BPF_REG_A, 7);
		return true;
	case SKF_AD_IFINDEX:
	case SKF_AD_HATYPE:
		/* No device: the program ends here with A as it is. */
		out[n++] = BPF_LDX_MEM(BPF_DW, BPF_REG_TMP, BPF_REG_CTX,
				       skb_field(offsetof(struct sk_buff, dev)));
		// Offset 1 jumps over the exit when the device pointer is set.
		out[n++] = BPF_JMP_IMM(BPF_JNE, BPF_REG_TMP, 0, 1);
		out[n++] = BPF_EXIT_INSN();
		if (fp->k - SKF_AD_FIRST == SKF_AD_IFINDEX)
			out[n++] = BPF_LDX_MEM(BPF_W, BPF_REG_A, BPF_REG_TMP,
					       (s16)offsetof(struct net_device, ifindex));
		else
			out[n++] = BPF_LDX_MEM(BPF_H, BPF_REG_A, BPF_REG_TMP,
					       (s16)offsetof(struct net_device, type));
		return true;
	case SKF_AD_MARK:
		out[n++] = bpf_skb_field_load(BPF_W, offsetof(struct sk_buff, mark));
		return true;
	case SKF_AD_RXHASH:
		out[n++] = bpf_skb_field_load(BPF_W, offsetof(struct sk_buff, hash));
		return true;
	case SKF_AD_QUEUE:
		out[n++] = bpf_skb_field_load(BPF_H, offsetof(struct sk_buff, queue_mapping));
		return true;
	case SKF_AD_VLAN_TAG:
		out[n++] = bpf_skb_field_load(BPF_H, offsetof(struct sk_buff, vlan_tci));
		// Bit 12 flags that a tag is present. It is taken out of the tag here and read alone in
		// the next case: 0x1064 gives tag 0x64, and shifted right by 12 and masked it gives 1.
		out[n++] = BPF_ALU32_IMM(BPF_AND, BPF_REG_A, ~0x1000);
		return true;
	case SKF_AD_VLAN_TAG_PRESENT:
		out[n++] = bpf_skb_field_load(BPF_H, offsetof(struct sk_buff, vlan_tci));
		out[n++] = BPF_ALU32_IMM(BPF_RSH, BPF_REG_A, 12);
		out[n++] = BPF_ALU32_IMM(BPF_AND, BPF_REG_A, 1);
		return true;
	case SKF_AD_VLAN_TPID:
		out[n++] = bpf_skb_field_load(BPF_H, offsetof(struct sk_buff, vlan_proto));
		out[n++] = BPF_ENDIAN(BPF_TO_BE, BPF_REG_A, 16);
		return true;
	case SKF_AD_ALU_XOR_X:
		out[n++] = BPF_ALU32_REG(BPF_XOR, BPF_REG_A, BPF_REG_X);
		return true;
	case SKF_AD_PAY_OFFSET:
		call = __skb_get_pay_offset;
		break;
	case SKF_AD_NLATTR:
		call = __skb_get_nlattr;
		break;
	case SKF_AD_NLATTR_NEST:
		call = __skb_get_nlattr_nest;
		break;
	case SKF_AD_CPU:
		call = __get_raw_cpu_id;
		break;
	case SKF_AD_RANDOM:
		call = bpf_user_rnd_u32;
		bpf_user_rnd_init_once();
		break;
	default:
		return false;
	}
	// The callee gets the buffer, A and X as its first three arguments and answers in r0, which is
	// A. X and the buffer pointer sit in r7 and r6, which calls preserve, so the program continues
	// with both intact.
	out[n++] = BPF_MOV64_REG(BPF_REG_ARG1, BPF_REG_CTX);
	out[n++] = BPF_MOV64_REG(BPF_REG_ARG2, BPF_REG_A);
	out[n++] = BPF_MOV64_REG(BPF_REG_ARG3, BPF_REG_X);
	out[n++] = bpf_emit_call(call);
	return true;
}

// The BPF_MSH load is the longest group, with six instructions. bpf_convert_filter sizes its group
// buffer by this value, so a longer sequence needs a larger one.
constexpr int BPF_MAX_GROUP = 6;

/*
 * One classic instruction into at most six internal ones. pos is where
 * the group starts; addrs (null when only counting) maps classic
 * positions to output positions.
 */
int convert_one(const struct sock_filter *prog, int len, int i, const int *addrs, int pos,
		struct bpf_insn *out, int &n)
{
	const struct sock_filter *fp = &prog[i];
	// Offsets count from the instruction after the jump. With the group at 10, the jump second in
	// it (n = 1) and the target at 20, off is 20 - 10 - 1 - 1 = 8. When only counting, the offset
	// stays 0, as just the number of instructions matters then. A target outside the program makes
	// the conversion fail.
	auto jump = [&](u8 code, u8 src, s32 imm, long target) {
		s16 off = 0;

		if (target < 0 || target >= len)
			return false;
		if (addrs)
			off = (s16)(addrs[target] - pos - n - 1);
		out[n++] = bpf_insn_make(code, BPF_REG_A, src, off, imm);
		return true;
	};

	n = 0;
	switch (fp->code) {
	case BPF_ALU | BPF_ADD | BPF_X: case BPF_ALU | BPF_ADD | BPF_K:
	case BPF_ALU | BPF_SUB | BPF_X: case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_AND | BPF_X: case BPF_ALU | BPF_AND | BPF_K:
	case BPF_ALU | BPF_OR | BPF_X: case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_LSH | BPF_X: case BPF_ALU | BPF_LSH | BPF_K:
	case BPF_ALU | BPF_RSH | BPF_X: case BPF_ALU | BPF_RSH | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_X: case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU | BPF_MUL | BPF_X: case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_DIV | BPF_X: case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_X: case BPF_ALU | BPF_MOD | BPF_K:
	case BPF_ALU | BPF_NEG:
	case BPF_LD | BPF_ABS | BPF_W: case BPF_LD | BPF_ABS | BPF_H: case BPF_LD | BPF_ABS | BPF_B:
	case BPF_LD | BPF_IND | BPF_W: case BPF_LD | BPF_IND | BPF_H: case BPF_LD | BPF_IND | BPF_B:
		/* Division by X works on X's low half only. */
		if (fp->code == (BPF_ALU | BPF_DIV | BPF_X) || fp->code == (BPF_ALU | BPF_MOD | BPF_X))
			out[n++] = BPF_MOV32_REG(BPF_REG_X, BPF_REG_X);
		// A metadata load handled by convert_bpf_extensions is finished here. Anything else keeps
		// its classic code, with X as the source register and k as the immediate.
		if (BPF_CLASS(fp->code) == BPF_LD && BPF_MODE(fp->code) == BPF_ABS &&
		    fp->k >= SKF_AD_FIRST && convert_bpf_extensions(fp, out, n))
			break;
		out[n++] = bpf_insn_make((u8)fp->code, BPF_REG_A, BPF_REG_X, 0, (s32)fp->k);
		break;

	case BPF_JMP | BPF_JA:
		if (!jump(BPF_JMP | BPF_JA, 0, 0, (long)i + (long)fp->k + 1))
			return -EINVAL;
		break;

	case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
	case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
	case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
	case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X: {
		u8 op = (u8)BPF_OP(fp->code);
		u8 src = BPF_REG_X;
		u8 srcbit = (u8)BPF_SRC(fp->code);
		s32 imm = (s32)fp->k;

		/* A negative constant would widen with its sign: compare against it zero-extended. */
		if (srcbit == BPF_K && imm < 0) {
			out[n++] = BPF_MOV32_IMM(BPF_REG_TMP, imm);
			src = BPF_REG_TMP;
			srcbit = BPF_X;
		}
		long t_true = (long)i + fp->jt + 1;
		long t_false = (long)i + fp->jf + 1;
		bool ok;

		// A classic conditional has two targets, an internal one falls through when false. With jf
		// 0 one jump is enough; with jt 0 an equality test is turned into not-equal. In the
		// remaining cases a second, unconditional jump carries the false side.
		if (fp->jf == 0)
			ok = jump((u8)(BPF_JMP | op | srcbit), src, imm, t_true);
		else if (fp->jt == 0 && op == BPF_JEQ)
			ok = jump((u8)(BPF_JMP | BPF_JNE | srcbit), src, imm, t_false);
		else
			ok = jump((u8)(BPF_JMP | op | srcbit), src, imm, t_true) &&
			     jump(BPF_JMP | BPF_JA, 0, 0, t_false);
		if (!ok)
			return -EINVAL;
		break;
	}

	// X becomes four times the low nibble of the byte at k, which is the IPv4 header length: 0x45
	// gives 5, shifted to 20. The load writes into A, so A is parked in the temporary and put back
	// at the end.
	case BPF_LDX | BPF_MSH | BPF_B:
		out[n++] = BPF_MOV64_REG(BPF_REG_TMP, BPF_REG_A);
		out[n++] = bpf_insn_make(BPF_LD | BPF_ABS | BPF_B, BPF_REG_A, 0, 0, (s32)fp->k);
		out[n++] = BPF_ALU32_IMM(BPF_AND, BPF_REG_A, 0xf);
		out[n++] = BPF_ALU32_IMM(BPF_LSH, BPF_REG_A, 2);
		out[n++] = BPF_MOV64_REG(BPF_REG_X, BPF_REG_A);
		out[n++] = BPF_MOV64_REG(BPF_REG_A, BPF_REG_TMP);
		break;

	case BPF_RET | BPF_K:
		out[n++] = BPF_MOV32_IMM(BPF_REG_A, (s32)fp->k);
		out[n++] = BPF_EXIT_INSN();
		break;
	case BPF_RET | BPF_A:
		out[n++] = BPF_EXIT_INSN();
		break;

	case BPF_ST:
	case BPF_STX:
		// Scratch words are 32 bits wide, so only the low half of A or X is stored.
		out[n++] = BPF_STX_MEM(BPF_W, BPF_REG_FP, fp->code == BPF_ST ? BPF_REG_A : BPF_REG_X,
				       scratch_off(fp->k));
		break;
	case BPF_LD | BPF_MEM:
	case BPF_LDX | BPF_MEM:
		out[n++] = BPF_LDX_MEM(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X,
				       BPF_REG_FP, scratch_off(fp->k));
		break;

	case BPF_LD | BPF_IMM:
	case BPF_LDX | BPF_IMM:
		out[n++] = BPF_MOV32_IMM(BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X,
					 (s32)fp->k);
		break;
	case BPF_MISC | BPF_TAX:
		out[n++] = BPF_MOV64_REG(BPF_REG_X, BPF_REG_A);
		break;
	case BPF_MISC | BPF_TXA:
		out[n++] = BPF_MOV64_REG(BPF_REG_A, BPF_REG_X);
		break;

	case BPF_LD | BPF_W | BPF_LEN:
	case BPF_LDX | BPF_W | BPF_LEN:
		out[n++] = BPF_LDX_MEM(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? BPF_REG_A : BPF_REG_X,
				       BPF_REG_CTX, skb_field(offsetof(struct sk_buff, len)));
		break;
	// bpf_classic_code_ok does not list this code, so a program that still carries it does not
	// pass the classic check. The word is read straight from the context at offset k, not from
	// packet data.
	case BPF_LDX_W_ABS:
		out[n++] = BPF_LDX_MEM(BPF_W, BPF_REG_A, BPF_REG_CTX, (s16)fp->k);
		break;

	default:
		return -EINVAL;
	}
	return 0;
}

} // namespace

/*
 * Convert len classic instructions. Without new_prog only the length is
 * computed (into *new_len); with it, *new_len is the room it has and the
 * conversion repeats until two passes agree, so that every jump sees the
 * final positions of its targets.
 */
int bpf_convert_filter(struct sock_filter *prog, int len, struct bpf_insn *new_prog, int *new_len)
{
	int *addrs = nullptr;
	int prev_len = -1, pass = 0, pos = 0, err = 0;

	if (len <= 0 || len > BPF_MAXINSNS)
		return -EINVAL;
	if (new_prog) {
		addrs = static_cast<int *>(kzalloc((size_t)len * sizeof(int), GFP_KERNEL));
		if (!addrs)
			return -ENOMEM;
	}
	for (;;) {
		// A classic program may read A or X before setting them, so both start at zero. The
		// context moves to the register that later loads and calls expect. These three
		// instructions put the first classic one at position 3.
		const struct bpf_insn prologue[] = {
			BPF_ALU64_REG(BPF_XOR, BPF_REG_A, BPF_REG_A),
			BPF_ALU64_REG(BPF_XOR, BPF_REG_X, BPF_REG_X),
			BPF_MOV64_REG(BPF_REG_CTX, BPF_REG_ARG1),
		};

		pos = 0;
		if (new_prog)
			memcpy(new_prog, prologue, sizeof(prologue));
		pos += (int)ARRAY_SIZE(prologue);
		for (int i = 0; i < len; i++) {
			struct bpf_insn group[BPF_MAX_GROUP];
			int n;

			if (addrs)
				addrs[i] = pos;
			err = convert_one(prog, len, i, addrs, pos, group, n);
			if (err)
				goto out;
			if (new_prog) {
				// *new_len must be the length an earlier counting call returned; a smaller room
				// would be overrun by the copy.
				BUG_ON(pos + n > *new_len);
				memcpy(new_prog + pos, group, (size_t)n * sizeof(group[0]));
			}
			pos += n;
		}
		if (!new_prog) {
			*new_len = pos;
			goto out;
		}
		// In the first pass forward targets still read 0 from addrs, so those jumps are wrong; the
		// second pass has every position. A group's length does not depend on its offsets, so the
		// second pass gives the same total and the loop ends.
		pass++;
		if (pass > 1 && pos == prev_len)
			break;
		if (pass >= 3) {
			err = -EINVAL;
			goto out;
		}
		prev_len = pos;
	}
	BUG_ON(pos != *new_len);
out:
	kfree(addrs);
	return err;
}
EXPORT_SYMBOL_GPL(bpf_convert_filter);

/* ---- building and releasing programs ---- */

namespace {

// orig_prog is null for programs whose classic form was not kept, such as those from
// bpf_prog_create.
void bpf_release_orig_filter(struct bpf_prog *fp)
{
	struct sock_fprog_kern *fprog = fp->orig_prog;

	if (fprog) {
		kfree(fprog->filter);
		kfree(fprog);
	}
}

/* A program attached by descriptor is the loader's object: only its reference goes. */
void __bpf_prog_release(struct bpf_prog *prog)
{
	if (prog->type == BPF_PROG_TYPE_SOCKET_FILTER) {
		bpf_prog_put(prog);
	} else {
		bpf_release_orig_filter(prog);
		bpf_prog_free(prog);
	}
}

// Keeps the program as it was sent, for sk_get_filter to return. It has to run before conversion
// replaces fp->insns. On failure nothing is attached and fp stays with the caller.
int bpf_prog_store_orig_filter(struct bpf_prog *fp, const struct sock_fprog *fprog)
{
	unsigned int fsize = fprog->len * (unsigned int)sizeof(struct sock_filter);
	auto *fkprog = static_cast<struct sock_fprog_kern *>(kmalloc(sizeof(struct sock_fprog_kern), GFP_KERNEL));

	if (!fkprog)
		return -ENOMEM;
	fkprog->len = fprog->len;
	fkprog->filter = static_cast<struct sock_filter *>(kmemdup(fp->insns, fsize, GFP_KERNEL | __GFP_NOWARN));
	if (!fkprog->filter) {
		kfree(fkprog);
		return -ENOMEM;
	}
	fp->orig_prog = fkprog;
	return 0;
}

/* The classic program in fp becomes its internal form, in a larger program when needed. */
struct bpf_prog *bpf_migrate_filter(struct bpf_prog *fp)
{
	// The converted program is written into fp itself, so the classic instructions are copied out
	// first. One conversion call measures, the program is grown to that size, and a second call
	// writes. On an error the program is released here, so the caller must not use its old pointer
	// again.
	int old_len = (int)fp->len, new_len = 0, err;
	auto *old_prog = static_cast<struct sock_filter *>(
		kmemdup(fp->insns, (size_t)old_len * sizeof(struct sock_filter), GFP_KERNEL | __GFP_NOWARN));

	if (!old_prog) {
		err = -ENOMEM;
		goto out_err;
	}
	err = bpf_convert_filter(old_prog, old_len, nullptr, &new_len);
	if (err)
		goto out_err_free;
	{
		struct bpf_prog *old_fp = fp;

		fp = bpf_prog_realloc(old_fp, bpf_prog_size((unsigned int)new_len), 0);
		// A failed reallocation leaves the old program valid; fp goes back to it so that the error
		// path releases it.
		if (!fp) {
			fp = old_fp;
			err = -ENOMEM;
			goto out_err_free;
		}
	}
	fp->len = (u32)new_len;
	err = bpf_convert_filter(old_prog, old_len, fp->insnsi, &new_len);
	if (err)
		goto out_err_free;
	fp = bpf_prog_select_runtime(fp, &err);
	if (err)
		goto out_err_free;
	kfree(old_prog);
	return fp;

out_err_free:
	kfree(old_prog);
out_err:
	__bpf_prog_release(fp);
	return static_cast<struct bpf_prog *>(ERR_PTR(err));
}

// Takes over fp: on failure it is released and an error pointer returned. trans runs after the
// classic check, so it sees valid codes and jumps. The compiler for classic programs gets the
// first try, and only a program it did not compile is converted.
struct bpf_prog *bpf_prepare_filter(struct bpf_prog *fp, bpf_aux_classic_check_t trans)
{
	int err;

	fp->bpf_func = nullptr;
	fp->jited = 0;
	err = bpf_check_classic(fp->insns, fp->len);
	if (!err && trans)
		err = trans(fp->insns, fp->len);
	if (err) {
		__bpf_prog_release(fp);
		return static_cast<struct bpf_prog *>(ERR_PTR(err));
	}
	bpf_jit_compile(fp);
	if (!fp->jited)
		fp = bpf_migrate_filter(fp);
	return fp;
}

/* A program holding a copy of len classic instructions from user memory. */
struct bpf_prog *bpf_prog_from_user(const struct sock_fprog *fprog, bool save_orig, int &err)
{
	unsigned int fsize = fprog->len * (unsigned int)sizeof(struct sock_filter);
	struct bpf_prog *fp;

	if (!bpf_check_basics_ok(fprog->filter, fprog->len)) {
		err = -EINVAL;
		return nullptr;
	}
	fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp) {
		err = -ENOMEM;
		return nullptr;
	}
	// This is the first read of the user's instructions; the check above looks only at the pointer
	// and the length.
	if (copy_from_user(fp->insns, fprog->filter, fsize)) {
		__bpf_prog_free(fp);
		err = -EFAULT;
		return nullptr;
	}
	fp->len = fprog->len;
	if (save_orig) {
		err = bpf_prog_store_orig_filter(fp, fprog);
		if (err) {
			__bpf_prog_free(fp);
			return nullptr;
		}
	}
	err = 0;
	return fp;
}

// The lock flag is tested before anything is allocated. The classic form is kept beside the
// program, so that the filter can be read back later.
struct bpf_prog *__get_filter(struct sock_fprog *fprog, struct sock *sk)
{
	struct bpf_prog *prog;
	int err;

	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return static_cast<struct bpf_prog *>(ERR_PTR(-EPERM));
	prog = bpf_prog_from_user(fprog, true, err);
	if (!prog)
		return static_cast<struct bpf_prog *>(ERR_PTR(err));
	return bpf_prepare_filter(prog, nullptr);
}

// Runs a grace period after the last reference went, when receive paths that had picked up the old
// pointer are done with it.
void sk_filter_release_rcu(struct callback_head *rcu)
{
	struct sk_filter *fp = container_of(rcu, struct sk_filter, rcu);

	__bpf_prog_release(fp->prog);
	kfree(fp);
}

/* The filter fits in the socket's option memory. */
bool sk_filter_room(const struct sock *sk, const struct sk_filter *fp)
{
	// The size comes from prog->len here, in the charge and in the uncharge alike, so the length
	// must not change while a filter is attached, or the socket's account would drift.
	int filter_size = (int)bpf_prog_size(fp->prog->len);

	return filter_size <= sysctl_optmem_max && atomic_read(&sk->sk_omem_alloc) + filter_size < sysctl_optmem_max;
}

/* A new filter's charge: its one reference is already the socket's. */
bool sk_filter_charge_room(struct sock *sk, struct sk_filter *fp)
{
	if (!sk_filter_room(sk, fp))
		return false;
	atomic_add((int)bpf_prog_size(fp->prog->len), &sk->sk_omem_alloc);
	return true;
}

void sk_filter_release(struct sk_filter *fp)
{
	if (atomic_dec_and_test(&fp->refcnt))
		call_rcu(&fp->rcu, sk_filter_release_rcu);
}

// Installs a filter and drops the one before it. The new filter is charged while the old one still
// counts, so a replacement needs room for both at that moment. On failure the old filter stays and
// prog still belongs to the caller.
int __sk_attach_prog(struct bpf_prog *prog, struct sock *sk)
{
	struct sk_filter *fp, *old_fp;

	fp = static_cast<struct sk_filter *>(kmalloc(sizeof(*fp), GFP_KERNEL));
	if (!fp)
		return -ENOMEM;
	fp->prog = prog;
	/* Its one reference is the socket's own. */
	atomic_set(&fp->refcnt, 1);
	if (!sk_filter_charge_room(sk, fp)) {
		kfree(fp);
		return -ENOMEM;
	}
	old_fp = rcu_dereference_protected(sk->sk_filter, sock_owned_by_user(sk));
	// The new pointer is published before the old filter is let go, so a concurrent reader finds
	// one or the other, not an empty slot.
	rcu_assign_pointer(sk->sk_filter, fp);
	if (old_fp)
		sk_filter_uncharge(sk, old_fp);
	return 0;
}

} // namespace

/* A program of len instructions seen as the receive path does: with its 20 control bytes cleared. */
extern "C" unsigned int bpf_prog_run_save_cb(const struct bpf_prog *prog, struct sk_buff *skb)
{
	u8 saved[QDISC_CB_DATA_LEN];
	u8 *cb_data = reinterpret_cast<u8 *>(skb->cb) + QDISC_CB_DATA_OFFSET;
	unsigned int res;

	// cb_access is set by sk_filter_convert_ctx_access when a program touches its control words.
	// Such a program would otherwise read another layer's data and leave its own behind; programs
	// without the mark skip both copies.
	if (unlikely(prog->cb_access)) {
		memcpy(saved, cb_data, sizeof(saved));
		memset(cb_data, 0, sizeof(saved));
	}
	res = bpf_prog_run(prog, skb);
	if (unlikely(prog->cb_access))
		memcpy(cb_data, saved, sizeof(saved));
	return res;
}

// The instructions are copied, so the caller keeps its array. No classic form is stored, and *pfp
// is written only on success; on failure bpf_prepare_filter has already released the program.
int bpf_prog_create(struct bpf_prog **pfp, struct sock_fprog_kern *fprog)
{
	unsigned int fsize = fprog->len * (unsigned int)sizeof(struct sock_filter);
	struct bpf_prog *fp;

	if (!bpf_check_basics_ok(fprog->filter, fprog->len))
		return -EINVAL;
	fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp)
		return -ENOMEM;
	memcpy(fp->insns, fprog->filter, fsize);
	fp->len = fprog->len;
	fp->orig_prog = nullptr;
	fp = bpf_prepare_filter(fp, nullptr);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}
EXPORT_SYMBOL_GPL(bpf_prog_create);

int bpf_prog_create_from_user(struct bpf_prog **pfp, struct sock_fprog *fprog,
			      bpf_aux_classic_check_t trans, bool save_orig)
{
	struct bpf_prog *fp;
	int err;

	fp = bpf_prog_from_user(fprog, save_orig, err);
	if (!fp)
		return err;
	fp = bpf_prepare_filter(fp, trans);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}
EXPORT_SYMBOL_GPL(bpf_prog_create_from_user);

void bpf_prog_destroy(struct bpf_prog *fp)
{
	__bpf_prog_release(fp);
}
EXPORT_SYMBOL_GPL(bpf_prog_destroy);

/* ---- the socket's filter ---- */

/*
 * A second socket's share of a filter another socket holds (a listener's
 * child): a reference and the charge. A filter whose last reference is
 * gone already (its socket replaced or detached it meanwhile, and it waits
 * for its grace period to be freed) is not taken.
 */
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
	// The room test reads the program before a reference is held, so the caller must keep the
	// filter's memory from being freed meanwhile. The charge comes last, so both refusals leave
	// the socket's account untouched.
	if (!sk_filter_room(sk, fp))
		return false;
	if (!atomic_inc_not_zero(&fp->refcnt))
		return false;
	atomic_add((int)bpf_prog_size(fp->prog->len), &sk->sk_omem_alloc);
	return true;
}

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
	// The size is read before the reference is dropped, as that reference may be the last.
	atomic_sub((int)bpf_prog_size(fp->prog->len), &sk->sk_omem_alloc);
	sk_filter_release(fp);
}

/* Called with the socket owned. */
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk)
{
	struct bpf_prog *prog = __get_filter(fprog, sk);
	int err;

	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	err = __sk_attach_prog(prog, sk);
	if (err < 0) {
		__bpf_prog_release(prog);
		return err;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(sk_attach_filter);

/* Called with the socket owned. */
int sk_attach_bpf(u32 ufd, struct sock *sk)
{
	struct bpf_prog *prog;
	int err;

	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	// The descriptor lookup yields a reference that passes to the socket's filter; when attaching
	// fails, it is given back with bpf_prog_put.
	prog = bpf_prog_get_type(ufd, BPF_PROG_TYPE_SOCKET_FILTER);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	err = __sk_attach_prog(prog, sk);
	if (err < 0) {
		bpf_prog_put(prog);
		return err;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(sk_attach_bpf);

namespace {

/* A port-sharing group's selection program; a socket about to be bound gets its group first. */
int __reuseport_attach_prog(struct bpf_prog *prog, struct sock *sk)
{
	// The program belongs to the group, not to one socket: its size is held against the limit, but
	// nothing is charged to sk's option memory.
	if (bpf_prog_size(prog->len) > (unsigned int)sysctl_optmem_max)
		return -ENOMEM;
	if (sk_unhashed(sk) && sk->sk_reuseport) {
		int err = reuseport_alloc(sk);

		if (err)
			return err;
	} else if (!rcu_access_pointer(sk->sk_reuseport_cb)) {
		/* A bound socket outside any group */
		return -EINVAL;
	}
	struct bpf_prog *old_prog = reuseport_attach_prog(sk, prog);
	if (old_prog) {
		/* Selections still running the old program finish first. */
		synchronize_rcu();
		bpf_prog_destroy(old_prog);
	}
	return 0;
}

} // namespace

int sk_reuseport_attach_filter(struct sock_fprog *fprog, struct sock *sk)
{
	struct bpf_prog *prog = __get_filter(fprog, sk);

	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err = __reuseport_attach_prog(prog, sk);
	// On success the group owns the program; only a failed attach leaves it to be released here.
	if (err)
		__bpf_prog_release(prog);
	return err;
}

int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	struct bpf_prog *prog = bpf_prog_get_type(ufd, BPF_PROG_TYPE_SOCKET_FILTER);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err = __reuseport_attach_prog(prog, sk);
	if (err)
		bpf_prog_put(prog);
	return err;
}

/* Called with the socket owned. */
int sk_detach_filter(struct sock *sk)
{
	struct sk_filter *filter;

	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	filter = rcu_dereference_protected(sk->sk_filter, sock_owned_by_user(sk));
	if (!filter)
		return -ENOENT;
	// The pointer is cleared before the uncharge: new readers no longer find the filter, and those
	// already running it are covered by the delayed free.
	RCU_INIT_POINTER(sk->sk_filter, nullptr);
	sk_filter_uncharge(sk, filter);
	return 0;
}
EXPORT_SYMBOL_GPL(sk_detach_filter);

// len and the result count instructions, not bytes. A len of 0 asks for the count alone, one that
// is too small gives -EINVAL with nothing copied, and a socket without a filter gives 0. What is
// copied is the classic program as it was attached.
int sk_get_filter(struct sock *sk, struct sock_filter __user *ubuf, unsigned int len)
{
	struct sock_fprog_kern *fprog;
	struct sk_filter *filter;
	int ret = 0;

	lock_sock(sk);
	filter = rcu_dereference_protected(sk->sk_filter, sock_owned_by_user(sk));
	if (!filter)
		goto out;
	fprog = filter->prog->orig_prog;
	if (!fprog) {
		/* Attached by descriptor: there is no classic form to give back. */
		ret = -EACCES;
		goto out;
	}
	ret = fprog->len;
	if (!len)
		goto out;
	ret = -EINVAL;
	if (len < fprog->len)
		goto out;
	ret = -EFAULT;
	if (copy_to_user(ubuf, fprog->filter, fprog->len * sizeof(struct sock_filter)))
		goto out;
	ret = fprog->len;
out:
	release_sock(sk);
	return ret;
}

/* The receive step (varno/filter_inline.h) out of line. */
int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap)
{
	return sk_filter_trim_cap_inline(sk, skb, cap);
}
EXPORT_SYMBOL(sk_filter_trim_cap);

/* ---- packet loads and the converted programs' callees ---- */

const void *bpf_skb_load_pointer(const struct sk_buff *skb, int k, unsigned int size, void *buf)
{

	if (k >= 0) {
		// Linear bytes are returned in place, while a range reaching into fragments is copied to
		// buf, which must hold size bytes. Callers have to use the returned pointer, as it may or
		// may not be buf; null means the range is outside the packet.
		if ((unsigned int)k + size <= skb_headlen(skb))
			return skb->data + k;
		if ((unsigned int)k + size > skb->len ||
		    skb_copy_bits(skb, k, buf, (int)size) < 0)
			return nullptr;
		return buf;
	}
	return bpf_internal_load_pointer_neg_helper(skb, k, size);
}

void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size)
{
	u8 *ptr = nullptr;

	// Offsets from SKF_NET_OFF up count from the network header, those from SKF_LL_OFF up from the
	// link-layer header: SKF_NET_OFF + 9 is the protocol byte of an IPv4 header. The range must
	// lie between the buffer's head and the end of its linear data; fragments are not searched.
	if (k >= SKF_NET_OFF)
		ptr = skb_network_header(skb) + k - SKF_NET_OFF;
	else if (k >= SKF_LL_OFF)
		ptr = skb_mac_header(skb) + k - SKF_LL_OFF;
	if (ptr && ptr >= skb->head && ptr + size <= skb_tail_pointer(skb))
		return ptr;
	return nullptr;
}

/*
 * Whether a helper may move or reallocate packet data: the verifier
 * forgets the program's packet pointers across such a call and the
 * compiler reloads its cached packet registers.
 */
bool bpf_helper_changes_skb_data(void *func)
{
	// A helper that calls skb_ensure_writable or otherwise replaces or shifts the packet's data
	// has to be listed here. One left out would let programs go on using packet pointers into the
	// old place.
	void *const movers[] = {
		reinterpret_cast<void *>(bpf_skb_vlan_push), reinterpret_cast<void *>(bpf_skb_vlan_pop),
		reinterpret_cast<void *>(bpf_skb_store_bytes), reinterpret_cast<void *>(bpf_skb_change_proto),
		reinterpret_cast<void *>(bpf_skb_change_tail), reinterpret_cast<void *>(bpf_skb_pull_data),
		reinterpret_cast<void *>(bpf_clone_redirect), reinterpret_cast<void *>(bpf_l3_csum_replace),
		reinterpret_cast<void *>(bpf_l4_csum_replace),
	};
	for (void *mover : movers)
		if (func == mover)
			return true;
	return false;
}

/* Where the transport payload starts, as the flow dissector finds it (0 when it cannot). */
u64 __skb_get_pay_offset(u64 ctx, u64, u64, u64, u64)
{
	return skb_get_poff(reinterpret_cast<struct sk_buff *>(ctx));
}

u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(ctx);

	// The length is tested before the subtraction, which would wrap for a packet shorter than an
	// attribute header. Fragmented buffers are refused, as nla_find walks plain memory.
	if (skb_is_nonlinear(skb) || skb->len < sizeof(struct nlattr) || a > skb->len - sizeof(struct nlattr))
		return 0;
	struct nlattr *nla = nla_find(reinterpret_cast<struct nlattr *>(skb->data + a),
				      (int)(skb->len - a), (int)x);
	// The answer is an offset from the start of the data, with 0 standing for not found.
	return nla ? (u64)((u8 *)nla - skb->data) : 0;
}

u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(ctx);

	if (skb_is_nonlinear(skb) || skb->len < sizeof(struct nlattr) || a > skb->len - sizeof(struct nlattr))
		return 0;
	auto *nla = reinterpret_cast<struct nlattr *>(skb->data + a);
	// The length the outer attribute claims must fit in the packet before its contents are
	// searched.
	if (nla->nla_len > skb->len - a)
		return 0;
	nla = nla_find(static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), (int)x);
	return nla ? (u64)((u8 *)nla - skb->data) : 0;
}

u64 __get_raw_cpu_id(u64, u64, u64, u64, u64)
{
	return raw_smp_processor_id();
}

/* ---- packet helpers of the classifier and action programs ---- */

namespace {

// This is laid over skb->cb. The packet schedulers' part comes first, so its fields keep their
// places, and the end pointer for tc programs follows behind it.
struct bpf_skb_data_end {
	struct qdisc_skb_cb qdisc_cb;
	void *data_end;
};

/* A program's packet bytes off..off+len, copied from wherever they lie; answers how many were left. */
unsigned long bpf_skb_copy(void *dst, const void *ctx, unsigned long off, unsigned long len)
{
	const auto *skb = static_cast<const struct sk_buff *>(ctx);

	// All or nothing: a failed copy reports the full len as left over.
	return skb_copy_bits(skb, (int)off, dst, (int)len) ? len : 0;
}

} // namespace

void bpf_compute_data_end(struct sk_buff *skb)
{
	auto *cb = reinterpret_cast<struct bpf_skb_data_end *>(skb->cb);

	static_assert(sizeof(struct bpf_skb_data_end) <= sizeof(skb->cb));
	static_assert(offsetof(struct qdisc_skb_cb, data) == QDISC_CB_DATA_OFFSET);
	// Programs compare their packet pointers with this value, so it must be refreshed after each
	// step that moves the data or changes its linear length. Bytes in fragments lie beyond it;
	// bpf_skb_pull_data can bring them in.
	cb->data_end = skb->data + skb_headlen(skb);
}

namespace {

/* A block's sum placed at offset: at an odd offset its bytes sit in the other halves of the 16-bit words. */
__wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	u32 sum = (u32)csum2;

	// The swap works on both 16-bit halves at once: 0x1234 becomes 0x3412. The result can then be
	// added as if the block had begun at an even offset.
	if (offset & 1)
		sum = ((sum & 0xFF00FF) << 8) + ((sum >> 8) & 0xFF00FF);
	return csum_add(csum, (__wsum)sum);
}

constexpr u64 BPF_F_RECOMPUTE_CSUM = 1, BPF_F_INVALIDATE_HASH = 2;
constexpr u64 BPF_MAX_PACKET_OFF = 0xffff;

/* The scratch area of the checksum difference: 128 words a program's two blocks are folded in. */
union bpf_scratchpad {
	__be32 diff[MAX_BPF_STACK / sizeof(__be32)];
	u8 buff[MAX_BPF_STACK];
};
// Each processor has one area, and its content has no meaning between calls: bpf_csum_diff fills
// and sums it in one go.
DEFINE_PER_CPU(union bpf_scratchpad, bpf_sp);

} // namespace

/* Moves packet data when it has to make the bytes writable. */
extern "C" u64 bpf_skb_store_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64 flags)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	const unsigned int offset = (unsigned int)r2, len = (unsigned int)r4;
	const void *from = reinterpret_cast<const void *>(r3);

	if (unlikely(flags & ~(BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH)))
		return (u64)(s64)-EINVAL;
	if (unlikely(offset > BPF_MAX_PACKET_OFF))
		return (u64)(s64)-EFAULT;
	// The attempt may have replaced the head even when it fails, so data_end is refreshed on this
	// path too.
	if (unlikely(skb_ensure_writable(skb, (int)(offset + len)))) {
		bpf_compute_data_end(skb);
		return (u64)(s64)-EFAULT;
	}
	u8 *ptr = skb->data + offset;
	// The old bytes leave the complete sum before they are overwritten, and the new ones are added
	// after the copy. Adding a complement is subtraction in this arithmetic. A partial checksum
	// that starts in front of the data is given up as none.
	if (flags & BPF_F_RECOMPUTE_CSUM) {
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->csum = csum_block_add(skb->csum, ~csum_partial(ptr, (int)len, 0), (int)offset);
		else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
			skb->ip_summed = CHECKSUM_NONE;
	}
	memcpy(ptr, from, len);
	if ((flags & BPF_F_RECOMPUTE_CSUM) && skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_block_add(skb->csum, csum_partial(ptr, (int)len, 0), (int)offset);
	if (flags & BPF_F_INVALIDATE_HASH)
		skb_clear_hash(skb);
	bpf_compute_data_end(skb);
	return 0;
}

namespace {

constexpr u64 BPF_F_HDR_FIELD_MASK = 0xf, BPF_F_PSEUDO_HDR = 16, BPF_F_MARK_MANGLED_0 = 32;
constexpr __sum16 CSUM_MANGLED_0 = 0xffff;

/* A 16-bit checksum after a 32-bit field of what it covers changed from one value to another. */
void csum_replace4(__sum16 *sum, __be32 from, __be32 to)
{
	// The stored checksum is a complement: undo that, subtract the old value, add the new one,
	// then fold and complement again. The other bytes it covers need not be read.
	__wsum tmp = csum_sub(~(__wsum)*sum, (__wsum)from);

	*sum = csum_fold(csum_add(tmp, (__wsum)to));
}

u16 csum16_add(u16 csum, u16 addend)
{
	// The carry goes round to the low end: 0xFFFF + 0x0002 wraps to 0x0001, which is below the
	// addend, so one is added and the result is 0x0002.
	u16 res = (u16)(csum + addend);

	return (u16)(res + (res < addend));
}

void csum_replace2(__sum16 *sum, __be16 from, __be16 to)
{
	*sum = (__sum16)~csum16_add(csum16_add((u16)~*sum, (u16)~from), to);
}

// diff is a difference worked out beforehand, for instance by bpf_csum_diff, so one call can cover
// a change of many bytes.
void csum_replace_by_diff(__sum16 *sum, __wsum diff)
{
	*sum = csum_fold(csum_add(diff, ~(__wsum)*sum));
}

} // namespace

/* Checksum fix-ups make their two bytes writable, which may move packet data. */
extern "C" u64 bpf_l3_csum_replace(u64 r1, u64 r2, u64 from, u64 to, u64 flags)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	const unsigned int offset = (unsigned int)r2;

	if (unlikely(flags & ~BPF_F_HDR_FIELD_MASK))
		return (u64)(s64)-EINVAL;
	// Checksum fields are 16-bit aligned in their headers, so an odd offset is refused.
	if (unlikely(offset > BPF_MAX_PACKET_OFF || (offset & 1)))
		return (u64)(s64)-EFAULT;
	int err = skb_ensure_writable(skb, (int)(offset + sizeof(__sum16)));
	bpf_compute_data_end(skb);
	if (unlikely(err))
		return (u64)(s64)-EFAULT;
	auto *ptr = reinterpret_cast<__sum16 *>(skb->data + offset);
	// The low four flag bits give the size of the changed field. Size 0 means that to already
	// holds a difference, and from must then be 0; sizes 2 and 4 take the old and the new value.
	switch (flags & BPF_F_HDR_FIELD_MASK) {
	case 0:
		if (unlikely(from != 0))
			return (u64)(s64)-EINVAL;
		csum_replace_by_diff(ptr, (__wsum)to);
		break;
	case 2:
		csum_replace2(ptr, (__be16)from, (__be16)to);
		break;
	case 4:
		csum_replace4(ptr, (__be32)from, (__be32)to);
		break;
	default:
		return (u64)(s64)-EINVAL;
	}
	return 0;
}

extern "C" u64 bpf_l4_csum_replace(u64 r1, u64 r2, u64 from, u64 to, u64 flags)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	const unsigned int offset = (unsigned int)r2;
	// Unlike the network-layer variant, this one passes the buffer on, so that its own checksum
	// state can be kept in step. is_pseudo says that the changed field belongs to the pseudo
	// header, as an IP address does.
	const bool is_pseudo = flags & BPF_F_PSEUDO_HDR, is_mmzero = flags & BPF_F_MARK_MANGLED_0;

	if (unlikely(flags & ~(BPF_F_MARK_MANGLED_0 | BPF_F_PSEUDO_HDR | BPF_F_HDR_FIELD_MASK)))
		return (u64)(s64)-EINVAL;
	if (unlikely(offset > BPF_MAX_PACKET_OFF || (offset & 1)))
		return (u64)(s64)-EFAULT;
	int err = skb_ensure_writable(skb, (int)(offset + sizeof(__sum16)));
	bpf_compute_data_end(skb);
	if (unlikely(err))
		return (u64)(s64)-EFAULT;
	auto *ptr = reinterpret_cast<__sum16 *>(skb->data + offset);
	/* With this flag a zero checksum means none (UDP over IPv4): it stays none. */
	if (is_mmzero && !*ptr)
		return 0;
	switch (flags & BPF_F_HDR_FIELD_MASK) {
	case 0:
		if (unlikely(from != 0))
			return (u64)(s64)-EINVAL;
		inet_proto_csum_replace_by_diff(ptr, skb, (__wsum)to, is_pseudo);
		break;
	case 2:
		// The two 16-bit values are widened to 32 bits; the added zeros contribute nothing to the
		// sum.
		inet_proto_csum_replace4(ptr, skb, (__be32)(__be16)from, (__be32)(__be16)to, is_pseudo);
		break;
	case 4:
		inet_proto_csum_replace4(ptr, skb, (__be32)from, (__be32)to, is_pseudo);
		break;
	default:
		return (u64)(s64)-EINVAL;
	}
	// A result of zero would read as no checksum, so it is stored as 0xFFFF, the other form of
	// zero in ones'-complement arithmetic.
	if (is_mmzero && !*ptr)
		*ptr = CSUM_MANGLED_0;
	return 0;
}

namespace {

u64 bpf_skb_load_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	const auto *skb = reinterpret_cast<const struct sk_buff *>(r1);
	const unsigned int offset = (unsigned int)r2, len = (unsigned int)r4;
	void *to = reinterpret_cast<void *>(r3);

	/* The destination is raw stack the verifier counts as written: zeros on every failure. */
	if (unlikely(offset > BPF_MAX_PACKET_OFF) || (u64)offset + len > skb->len) {
		memset(to, 0, len);
		return (u64)(s64)-EFAULT;
	}
	// The range is known to lie inside the packet here. Linear bytes are copied directly, while a
	// range reaching into fragments goes through skb_copy_bits.
	if (offset + len <= skb_headlen(skb)) {
		memcpy(to, skb->data + offset, len);
		return 0;
	}
	if (skb_copy_bits(skb, (int)offset, to, (int)len)) {
		memset(to, 0, len);
		return (u64)(s64)-EFAULT;
	}
	return 0;
}

u64 bpf_csum_diff(u64 r1, u64 from_size, u64 r3, u64 to_size, u64 seed)
{
	union bpf_scratchpad *sp = this_cpu_ptr(&bpf_sp);
	const auto *from = reinterpret_cast<const __be32 *>(r1), *to = reinterpret_cast<const __be32 *>(r3);
	const u64 diff_size = from_size + to_size;

	// Or-ing the sizes tests both for a multiple of four at once, and together they must fit the
	// scratch area. Either may be 0, which gives the sum of purely added or purely removed data.
	if (unlikely(((from_size | to_size) & (sizeof(__be32) - 1)) || diff_size > sizeof(sp->diff)))
		return (u64)(s64)-EINVAL;
	u32 j = 0;
	// Old words go in complemented, so that summing subtracts them: from 1 and to 2 give
	// 0xFFFFFFFE + 2, which wraps with its carry to 1. The seed lets a result be carried into the
	// next call.
	for (u64 i = 0; i < from_size / sizeof(__be32); i++, j++)
		sp->diff[j] = ~from[i];
	for (u64 i = 0; i < to_size / sizeof(__be32); i++, j++)
		sp->diff[j] = to[i];
	return (u64)(u32)csum_partial(sp->diff, (int)diff_size, (__wsum)(u32)seed);
}

u64 bpf_csum_update(u64 r1, u64 csum, u64, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);

	// Only a complete sum covers the packet's bytes, so only that one can be corrected by a
	// difference.
	if (skb->ip_summed != CHECKSUM_COMPLETE)
		return (u64)(s64)-ENOTSUPP;
	skb->csum = csum_add(skb->csum, (__wsum)(u32)csum);
	return (u64)(u32)skb->csum;
}

u64 bpf_skb_change_type(u64 r1, u64 type, u64, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);

	/* Only between the host, broadcast, multicast and other-host classes. */
	if (unlikely(skb->pkt_type > PACKET_OTHERHOST || type > PACKET_OTHERHOST))
		return (u64)(s64)-EINVAL;
	skb->pkt_type = (u8)type;
	return 0;
}

u64 bpf_get_hash_recalc(u64 r1, u64, u64, u64, u64)
{
	return skb_get_hash(reinterpret_cast<struct sk_buff *>(r1));
}

u64 bpf_set_hash_invalid(u64 r1, u64, u64, u64, u64)
{
	skb_clear_hash(reinterpret_cast<struct sk_buff *>(r1));
	return 0;
}

} // namespace

/* Moves packet data: the verifier forgets every packet pointer a program held across the call. */
extern "C" u64 bpf_skb_pull_data(u64 r1, u64 len, u64, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	// Length 0 stands for the present linear part: it is made private without pulling more in,
	// which is how tc_cls_act_prologue uses it.
	int ret = skb_ensure_writable(skb, len ? (int)len : (int)skb_headlen(skb));

	bpf_compute_data_end(skb);
	return (u64)(s64)ret;
}

/* ---- redirects, VLAN tags, tail changes, route realms and class ids ---- */

/* Where a program that returned TC_ACT_REDIRECT wants its packet to go, per processor. */
struct redirect_info {
	// Written by bpf_redirect and read by skb_do_redirect through the running processor's copy, so
	// both must run on the same processor with no other redirect in between.
	u32 ifindex;
	u32 flags;
};

namespace {

DEFINE_PER_CPU(struct redirect_info, bpf_redirect_info);
/*
 * How deep a task may be in nested transmits (its own count, which the
 * device layer's transmit shares) when a program redirects once more.
 */
constexpr int BPF_XMIT_RECURSION_LIMIT = 10;
constexpr u64 BPF_F_INGRESS = 1;

/* Hardware types whose devices carry no link-layer header. */
bool dev_is_mac_header_xmit(const struct net_device *dev)
{
	// A type not listed here is taken to have a link-layer header, so a new kind of headerless
	// device needs its own case.
	switch (dev->type) {
	case 768: /* IP-in-IP */
	case 769: /* IPv6-in-IPv6 */
	case 776: /* SIT */
	case 778: /* GRE */
	case 0xFFFE: /* none */
	case 0xFFFF: /* void */
		return false;
	}
	return true;
}

} // namespace

// Consumes skb on every path, failures included. The packet is first fitted to a device with or
// without a link-layer header, and a complete sum is corrected to match. It is then either
// received on dev, with BPF_F_INGRESS, or queued for transmit.
extern "C" int __bpf_redirect(struct sk_buff *skb, struct net_device *dev, u32 flags)
{
	if (!dev_is_mac_header_xmit(dev)) {
		unsigned int mlen = (unsigned int)(skb->network_header - skb->mac_header);

		/* The device takes network packets: the link-layer header goes. */
		if (mlen && skb->data == skb_mac_header(skb)) {
			skb_pull(skb, mlen);
			// At ingress the sum already leaves the link-layer header out, so the subtraction is
			// made only elsewhere.
			if (!skb_at_tc_ingress(skb) && skb->ip_summed == CHECKSUM_COMPLETE)
				skb->csum = csum_sub(skb->csum, csum_partial(skb_mac_header(skb), (int)mlen, 0));
		}
		// Placing the link-layer header on the network header makes its length zero.
		skb->mac_header = skb->network_header;
		skb->mac_len = 0;
		if (flags & BPF_F_INGRESS) {
			/* The receive may hold the packet long: a sender's zero-copy pages are copied first. */
			if (skb_orphan_frags(skb, GFP_ATOMIC) || !is_skb_forwardable(dev, skb)) {
				atomic_long_add(1, &dev->rx_dropped);
				kfree_skb(skb);
				return NET_RX_DROP;
			}
			skb_scrub_packet(skb, !net_eq(dev_net(dev), dev_net(skb->dev)));
			skb->priority = 0;
			skb->dev = dev;
			return netif_rx(skb);
		}
	} else {
		/* At ingress the sum left out the link-layer header pushed back in front; it is counted again. */
		if (skb_at_tc_ingress(skb) && skb->ip_summed == CHECKSUM_COMPLETE)
			skb->csum = csum_add(skb->csum, csum_partial(skb_mac_header(skb),
								     (int)(skb->network_header - skb->mac_header), 0));
		if (flags & BPF_F_INGRESS) {
			// dev_forward_skb expects the data to begin at the link-layer header, which at ingress
			// has already been pulled.
			if (skb->data != skb_mac_header(skb))
				skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
			return dev_forward_skb(dev, skb);
		}
	}
	/* The nesting is the task's: another task preempted in a transmit on this processor is not ours. */
	struct task_struct *const self = current;

	// A redirect to a device whose own program redirects again nests one transmit in another. The
	// count is raised around dev_queue_xmit so that inner calls see it, and past the limit the
	// packet is dropped before the stack runs out.
	if (unlikely(self->xmit_recursion > BPF_XMIT_RECURSION_LIMIT)) {
		if (net_ratelimit())
			pr_crit("bpf: recursion limit reached on datapath, buggy bpf program?\n");
		kfree_skb(skb);
		return -ENETDOWN;
	}
	skb->dev = dev;
	self->xmit_recursion++;
	int ret = dev_queue_xmit(skb);
	self->xmit_recursion--;
	return ret;
}
EXPORT_SYMBOL(__bpf_redirect);

// Only notes the target; the packet moves when the program's return value leads to
// skb_do_redirect. An unknown interface index therefore shows up there, not here. Unknown flags
// make the program's answer a drop.
extern "C" u64 bpf_redirect(u64 ifindex, u64 flags, u64, u64, u64)
{
	struct redirect_info *ri = this_cpu_ptr(&bpf_redirect_info);

	if (unlikely(flags & ~BPF_F_INGRESS))
		return TC_ACT_SHOT;
	ri->ifindex = (u32)ifindex;
	ri->flags = (u32)flags;
	return TC_ACT_REDIRECT;
}

extern "C" int skb_do_redirect(struct sk_buff *skb)
{
	struct redirect_info *ri = this_cpu_ptr(&bpf_redirect_info);
	// The lookup takes no reference on the device, so the caller's RCU read section has to last
	// until the redirect is done.
	struct net_device *dev = dev_get_by_index_rcu(dev_net(skb->dev), (int)ri->ifindex);

	// The index is good for one use: a later TC_ACT_REDIRECT without a fresh bpf_redirect call
	// finds no device and drops its packet.
	ri->ifindex = 0;
	if (unlikely(!dev)) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return __bpf_redirect(skb, dev, ri->flags);
}
EXPORT_SYMBOL(skb_do_redirect);

// Unlike bpf_redirect, this sends a clone at once and leaves the original to the program. The
// clone shares the data, so its creation is followed by a private copy for the original.
// __bpf_redirect consumes the clone, and its result is handed back.
extern "C" u64 bpf_clone_redirect(u64 r1, u64 ifindex, u64 flags, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	struct sk_buff *clone;
	int ret;

	if (unlikely(flags & ~BPF_F_INGRESS))
		return (u64)(s64)-EINVAL;
	struct net_device *dev = dev_get_by_index_rcu(dev_net(skb->dev), (int)ifindex);
	if (unlikely(!dev))
		return (u64)(s64)-EINVAL;
	clone = skb_clone(skb, GFP_ATOMIC);
	if (unlikely(!clone))
		return (u64)(s64)-ENOMEM;
	/* The program may keep writing the original: it gets a private head again. */
	ret = skb_ensure_writable(skb, (int)skb_headlen(skb));
	bpf_compute_data_end(skb);
	if (unlikely(ret)) {
		kfree_skb(clone);
		return (u64)(s64)-ENOMEM;
	}
	/*
	 * At ingress the data starts at the network header: the clone goes on
	 * from its link-layer header, as a redirected packet itself does.
	 */
	if (skb_at_tc_ingress(clone))
		__skb_push(clone, clone->mac_len);
	return (u64)(s64)__bpf_redirect(clone, dev, (u32)flags);
}

extern "C" u64 bpf_get_cgroup_classid(u64 r1, u64, u64, u64, u64)
{
	const auto *skb = reinterpret_cast<const struct sk_buff *>(r1);

	// Outside softirq the current task is taken as the sender. In softirq the current task has
	// nothing to do with the packet, so the class comes from the packet's socket.
	if (!in_serving_softirq())
		return task_cls_classid(current);
	const struct sock *sk = skb_to_full_sk(skb);

	if (!sk)
		return 0;
	return sock_cgroup_classid(&sk->sk_cgrp_data);
}

/*
 * Whether the packet's socket belongs to the control group in slot index
 * of a control-group array (or one below it): 1 or 0; -ENOENT without a
 * full socket, -E2BIG past the array, -EAGAIN for an empty slot.
 */
extern "C" u64 bpf_skb_under_cgroup(u64 r1, u64 r2, u64 r3, u64, u64)
{
	const auto *skb = reinterpret_cast<const struct sk_buff *>(r1);
	struct bpf_array *array = container_of(reinterpret_cast<struct bpf_map *>(r2), struct bpf_array, map);
	const u32 i = (u32)r3;
	struct sock *sk = skb->sk;

	if (unlikely(!sk || !sk_fullsock(sk)))
		return (u64)(s64)-ENOENT;
	if (unlikely(i >= array->map.max_entries))
		return (u64)(s64)-E2BIG;
	// The slot may be replaced while the program runs; reading it once makes the null test and the
	// comparison use the same pointer.
	auto *cgrp = static_cast<struct cgroup *>(READ_ONCE(array->ptrs[i]));
	if (unlikely(!cgrp))
		return (u64)(s64)-EAGAIN;
	return cgroup_is_descendant(sock_cgroup_ptr(&sk->sk_cgrp_data), cgrp) ? 1 : 0;
}

extern "C" u64 bpf_get_route_realm(u64 r1, u64, u64, u64, u64)
{
	const struct dst_entry *dst = skb_dst(reinterpret_cast<const struct sk_buff *>(r1));

	return dst ? dst->tclassid : 0;
}

extern "C" u64 bpf_skb_vlan_push(u64 r1, u64 vlan_proto, u64 vlan_tci, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	__be16 proto = (__be16)vlan_proto;

	// The protocol is taken in network order. Anything but the two tag types falls back to 0x8100
	// and is not reported as an error.
	if (unlikely(proto != __builtin_bswap16(0x8100) && proto != __builtin_bswap16(0x88A8)))
		proto = __builtin_bswap16(0x8100);
	bool ingress = skb_at_tc_ingress(skb);
	unsigned int mlen = (unsigned int)(skb->network_header - skb->mac_header);

	if (ingress && skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_add(skb->csum, csum_partial(skb_mac_header(skb), (int)mlen, 0));
	if (ingress)
		__skb_push(skb, mlen);
	// The tag goes in behind the link-layer addresses, so at ingress, where the data starts at the
	// network header, that header was taken back into the data and the complete sum first. Both
	// steps are undone below.
	int ret = skb_vlan_push(skb, proto, (u16)vlan_tci);
	if (ingress) {
		// The length is measured again, because a tag written into the packet bytes makes the
		// link-layer header four bytes longer, for instance 18 instead of 14.
		mlen = (unsigned int)(skb->network_header - skb->mac_header);
		skb_pull(skb, mlen);
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->csum = csum_sub(skb->csum, csum_partial(skb_mac_header(skb), (int)mlen, 0));
	}
	bpf_compute_data_end(skb);
	return (u64)(s64)ret;
}

extern "C" u64 bpf_skb_vlan_pop(u64 r1, u64, u64, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	bool ingress = skb_at_tc_ingress(skb);
	unsigned int mlen = (unsigned int)(skb->network_header - skb->mac_header);

	/* As for a push: a tag taken out of the bytes leaves a sum that covered the link-layer header. */
	if (ingress && skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_add(skb->csum, csum_partial(skb_mac_header(skb), (int)mlen, 0));
	if (ingress)
		__skb_push(skb, mlen);
	int ret = skb_vlan_pop(skb);
	// The same undoing as in the push, with the header now possibly four bytes shorter than
	// before.
	if (ingress) {
		mlen = (unsigned int)(skb->network_header - skb->mac_header);
		skb_pull(skb, mlen);
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->csum = csum_sub(skb->csum, csum_partial(skb_mac_header(skb), (int)mlen, 0));
	}
	bpf_compute_data_end(skb);
	return (u64)(s64)ret;
}

extern "C" u64 bpf_skb_change_tail(u64 r1, u64 new_len, u64 flags, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	unsigned int len = (unsigned int)new_len;
	// The packet may not shrink into its transport header's start, or its network header's when no
	// transport header is set; an offset of 0xFFFF means unset.
	unsigned int min_len = skb->transport_header != (u16)~0U && skb->transport_header
				       ? (unsigned int)(skb_transport_header(skb) - skb->data)
				       : (unsigned int)(skb_network_header(skb) - skb->data);
	unsigned int max_len = skb->dev ? skb->dev->mtu + skb->dev->hard_header_len : 65535;
	int ret;

	// The two bytes of the pending checksum field must stay inside: with the checksum starting at
	// 34 and its field 16 bytes further, the minimum is 34 + 16 + 2 = 52.
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		min_len = (unsigned int)(skb->csum_start - skb_headroom(skb)) + skb->csum_offset + 2;
	// The upper bound is tested on the full 64-bit value, so a length that would lose bits in len
	// is refused.
	if (unlikely(flags || new_len > max_len || len < min_len))
		return (u64)(s64)-EINVAL;
	if (skb->encapsulation)
		return (u64)(s64)-ENOTSUPP;
	// Makes the whole packet linear and private, which __skb_put and the clearing of new bytes
	// rely on.
	ret = skb_ensure_writable(skb, (int)skb->len);
	if (!ret) {
		if (len > skb->len) {
			unsigned int extra = len - skb->len;

			/* The program still owns the buffer when growing fails. */
			if ((unsigned int)skb_tailroom(skb) < extra)
				ret = pskb_expand_head(skb, 0, (int)(extra - (unsigned int)skb_tailroom(skb)), GFP_ATOMIC);
			if (!ret)
				memset(__skb_put(skb, extra), 0, extra);
		} else if (len < skb->len) {
			ret = pskb_trim(skb, len);
		}
		if (!ret) {
			// The sum no longer fits the new length and is given up, not recomputed.
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
			// Segment size and count describe the old length, so the packet goes on as an ordinary
			// one.
			if (skb_is_gso(skb)) {
				skb_shinfo(skb)->gso_size = 0;
				skb_shinfo(skb)->gso_segs = 0;
				skb_shinfo(skb)->gso_type = 0;
			}
		}
	}
	bpf_compute_data_end(skb);
	return (u64)(s64)ret;
}

namespace {

constexpr unsigned int IP6_IP4_DELTA = 40 - 20; /* fixed IPv6 header over the smallest IPv4 one */

/* Room for len more bytes between the link-layer and network headers. */
int bpf_skb_net_hdr_push(struct sk_buff *skb, unsigned int off, unsigned int len)
{
	// off is the length of the link-layer header. That header moves len bytes towards the buffer's
	// head and zeros fill the gap; an even number of zero bytes leaves a complete sum correct.
	// skb_cow provides the headroom and a private head beforehand.
	bool trans_same = skb->transport_header == skb->network_header;
	int ret = skb_cow(skb, len);

	if (unlikely(ret < 0))
		return ret;
	__skb_push(skb, len);
	memmove(skb->data, skb->data + len, off);
	memset(skb->data + off, 0, len);
	// Header offsets count from the buffer's head, so they must follow the moved bytes. The
	// transport offset changes only when it stood at the network header; otherwise its bytes have
	// not moved.
	skb->mac_header -= (u16)len;
	skb->network_header -= (u16)len;
	if (trans_same)
		skb->transport_header = skb->network_header;
	return 0;
}

int bpf_skb_net_hdr_pop(struct sk_buff *skb, unsigned int off, unsigned int len)
{
	bool trans_same = skb->transport_header == skb->network_header;

	if (unlikely(!pskb_may_pull(skb, off + len)))
		return -ENOMEM;
	int ret = skb_unclone(skb, GFP_ATOMIC);
	if (unlikely(ret < 0))
		return ret;
	// The bytes to be removed leave the sum first, while they can still be read. The memmove below
	// then writes over them with the link-layer header.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(skb->data + off, (int)len, 0));
	memmove(skb->data + len, skb->data, off);
	skb_pull(skb, len);
	skb->mac_header += (u16)len;
	skb->network_header += (u16)len;
	if (trans_same)
		skb->transport_header = skb->network_header;
	return 0;
}

} // namespace

extern "C" u64 bpf_skb_change_proto(u64 r1, u64 proto, u64 flags, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	__be16 to = (__be16)proto;
	unsigned int off = (unsigned int)(skb->network_header - skb->mac_header);
	int ret;

	if (unlikely(flags))
		return (u64)(s64)-EINVAL;
	/*
	 * The link-layer header stays in front and moves with the data: at
	 * ingress, where the data starts behind it, it is taken back in for the
	 * change (a complete sum there never covered it).
	 */
	const bool ingress = skb_at_tc_ingress(skb);

	if (ingress)
		__skb_push(skb, off);
	// Only the room between the headers changes. The program has to write the new network header
	// itself: it finds zeros followed by the old header when growing, or the last 20 bytes of the
	// old one when shrinking.
	if (skb->protocol == __builtin_bswap16(ETH_P_IP) && to == __builtin_bswap16(ETH_P_IPV6)) {
		ret = bpf_skb_net_hdr_push(skb, off, IP6_IP4_DELTA);
		if (!ret && skb_is_gso(skb)) {
			struct skb_shared_info *shinfo = skb_shinfo(skb);

			if (shinfo->gso_type & SKB_GSO_TCPV4) {
				shinfo->gso_type &= ~SKB_GSO_TCPV4;
				shinfo->gso_type |= SKB_GSO_TCPV6;
			}
			// Each segment's headers grow by 20 bytes, so its payload shrinks by as much to keep
			// the segment's size: 1460 becomes 1440. The dodgy flag and a segment count of 0 ask
			// for the count to be worked out again.
			shinfo->gso_size -= IP6_IP4_DELTA;
			shinfo->gso_type |= SKB_GSO_DODGY;
			shinfo->gso_segs = 0;
		}
	} else if (skb->protocol == __builtin_bswap16(ETH_P_IPV6) && to == __builtin_bswap16(ETH_P_IP)) {
		ret = bpf_skb_net_hdr_pop(skb, off, IP6_IP4_DELTA);
		if (!ret && skb_is_gso(skb)) {
			struct skb_shared_info *shinfo = skb_shinfo(skb);

			if (shinfo->gso_type & SKB_GSO_TCPV6) {
				shinfo->gso_type &= ~SKB_GSO_TCPV6;
				shinfo->gso_type |= SKB_GSO_TCPV4;
			}
			shinfo->gso_size += IP6_IP4_DELTA;
			shinfo->gso_type |= SKB_GSO_DODGY;
			shinfo->gso_segs = 0;
		}
	} else {
		ret = -ENOTSUPP;
	}
	if (ingress)
		__skb_pull(skb, (unsigned int)(skb->network_header - skb->mac_header));
	if (!ret) {
		skb->protocol = to;
		// The hash may have been taken from the old network header, so it is dropped and can be
		// computed anew.
		skb_clear_hash(skb);
	}
	bpf_compute_data_end(skb);
	return (u64)(s64)ret;
}

/* ---- tunnel metadata ---- */

namespace {

constexpr unsigned int IP_TUNNEL_OPTS_MAX = 255;

/* Each processor's metadata route that set_tunnel_key puts on packets; made once, never freed. */
struct metadata_dst *md_dst[NR_CPUS];
DEFINE_MUTEX(md_dst_mutex);

bool md_dst_ready()
{
	// Called while a program's helpers are being looked up, where sleeping is allowed; a running
	// program cannot allocate like this. After a failure the entries already made stay, and the
	// next call fills the rest.
	MutexGuard g(md_dst_mutex);
	int cpu;

	for_each_possible_cpu(cpu) {
		if (md_dst[cpu])
			continue;
		md_dst[cpu] = metadata_dst_alloc(IP_TUNNEL_OPTS_MAX, GFP_KERNEL);
		if (!md_dst[cpu])
			return false;
	}
	return true;
}

/*
 * The packet's tunnel parameters: those of its metadata route, else those
 * a route's tunnel encapsulation carries (which hold no options).
 */
struct ip_tunnel_info *skb_tunnel_info(const struct sk_buff *skb)
{
	struct metadata_dst *md = skb_metadata_dst(skb);

	if (md)
		return &md->u.tun_info;
	const struct dst_entry *dst = skb_dst(skb);
	struct lwtunnel_state *lws = dst ? dst->lwtstate : nullptr;

	if (lws && (lws->type == LWTUNNEL_ENCAP_IP || lws->type == LWTUNNEL_ENCAP_IP6))
		return reinterpret_cast<struct ip_tunnel_info *>(lws->data);
	return nullptr;
}

/* Only a metadata route's parameters are followed by options. */
u8 *tunnel_opts(struct ip_tunnel_info *info)
{
	// The options lie right behind the metadata route, in the extra room metadata_dst_alloc was
	// asked for.
	return reinterpret_cast<u8 *>(container_of(info, struct metadata_dst, u.tun_info) + 1);
}

inline bool tunnel_is_ipv6(const struct ip_tunnel_info *info)
{
	return info->mode & IP_TUNNEL_INFO_IPV6;
}

/* The record sizes older callers know: with and without the label, IPv4 without the rest. */
inline bool tunnel_key_compat_size(u32 size)
{
	return size == __builtin_offsetof(struct bpf_tunnel_key, tunnel_label) ||
	       size == __builtin_offsetof(struct bpf_tunnel_key, tunnel_ext) ||
	       size == __builtin_offsetof(struct bpf_tunnel_key, remote_ipv6[1]);
}

} // namespace

extern "C" u64 bpf_skb_get_tunnel_key(u64 r1, u64 r2, u64 size, u64 flags, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	auto *to = reinterpret_cast<struct bpf_tunnel_key *>(r2);
	struct bpf_tunnel_key full;
	struct ip_tunnel_info *info = skb_tunnel_info(skb);
	void *dest = to;
	int err;

	if (unlikely(!info || (flags & ~BPF_F_TUNINFO_IPV6))) {
		err = -EINVAL;
		goto err_clear;
	}
	// The caller has to name the address family the tunnel uses. A mismatch has its own error, so
	// a program can tell it apart and try again with the other flag.
	if (tunnel_is_ipv6(info) != !!(flags & BPF_F_TUNINFO_IPV6)) {
		err = -EPROTO;
		goto err_clear;
	}
	if (unlikely(size != sizeof(struct bpf_tunnel_key))) {
		err = -EINVAL;
		if (!tunnel_key_compat_size((u32)size))
			goto err_clear;
		/* The IPv4-only layout cannot hold an IPv6 address. */
		if (size == __builtin_offsetof(struct bpf_tunnel_key, remote_ipv6[1]) && (flags & BPF_F_TUNINFO_IPV6))
			goto err_clear;
		// A shorter record is served by filling a complete one aside and copying its first size
		// bytes, so the code below handles one layout only.
		to = &full;
	}
	memset(to, 0, sizeof(*to));
	to->tunnel_id = (u32)__builtin_bswap64(info->key.tun_id);
	to->tunnel_tos = info->key.tos;
	to->tunnel_ttl = info->key.ttl;
	if (flags & BPF_F_TUNINFO_IPV6) {
		// For a received packet the remote end is the source address. The IPv6 words stay in
		// network order, while the tunnel id, the label and the IPv4 address are turned into host
		// order.
		memcpy(to->remote_ipv6, &info->key.u.ipv6.src, sizeof(to->remote_ipv6));
		to->tunnel_label = __builtin_bswap32(info->key.label);
	} else {
		to->remote_ipv4 = __builtin_bswap32(info->key.u.ipv4.src);
	}
	if (unlikely(to == &full))
		memcpy(dest, to, size);
	return 0;
err_clear:
	memset(dest, 0, size);
	return (u64)(s64)err;
}

extern "C" u64 bpf_skb_get_tunnel_opt(u64 r1, u64 r2, u64 size, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	u8 *to = reinterpret_cast<u8 *>(r2);
	struct ip_tunnel_info *info = skb_tunnel_info(skb);
	int err;

	if (unlikely(!info || !(info->key.tun_flags & (TUNNEL_GENEVE_OPT | TUNNEL_VXLAN_OPT)))) {
		err = -ENOENT;
		goto err_clear;
	}
	// A buffer that is too small is an error, not a shortened copy. In a larger one the rest is
	// zeroed, and the result tells how many bytes are options.
	if (unlikely(size < info->options_len)) {
		err = -ENOMEM;
		goto err_clear;
	}
	memcpy(to, tunnel_opts(info), info->options_len);
	if (size > info->options_len)
		memset(to + info->options_len, 0, size - info->options_len);
	return info->options_len;
err_clear:
	memset(to, 0, size);
	return (u64)(s64)err;
}

extern "C" u64 bpf_skb_set_tunnel_key(u64 r1, u64 r2, u64 size, u64 flags, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	const auto *from = reinterpret_cast<const struct bpf_tunnel_key *>(r2);
	struct bpf_tunnel_key widened;

	if (unlikely(flags & ~(BPF_F_TUNINFO_IPV6 | BPF_F_ZERO_CSUM_TX | BPF_F_DONT_FRAGMENT)))
		return (u64)(s64)-EINVAL;
	if (unlikely(size != sizeof(struct bpf_tunnel_key))) {
		if (!tunnel_key_compat_size((u32)size))
			return (u64)(s64)-EINVAL;
		// A short record is widened with zeros, so fields the caller does not know read as 0 and
		// pass the check that follows.
		memset(&widened, 0, sizeof(widened));
		memcpy(&widened, from, size);
		from = &widened;
	}
	if (unlikely((!(flags & BPF_F_TUNINFO_IPV6) && from->tunnel_label) || from->tunnel_ext))
		return (u64)(s64)-EINVAL;
	struct metadata_dst *md = md_dst[smp_processor_id()];

	if (unlikely(!md))
		return (u64)(s64)-ENOMEM;
	// The packet gives up its own route and holds a reference to this processor's metadata route.
	// That object is shared by the calls made on this processor, each of which rewrites it.
	skb_dst_drop(skb);
	dst_hold(&md->dst);
	skb_dst_set(skb, &md->dst);

	struct ip_tunnel_info *info = &md->u.tun_info;

	// This also resets options_len, so bpf_skb_set_tunnel_opt has to be called after the key is
	// set, not before.
	memset(info, 0, sizeof(*info));
	info->mode = IP_TUNNEL_INFO_TX;
	info->key.tun_flags = TUNNEL_KEY | TUNNEL_CSUM | TUNNEL_NOCACHE;
	if (flags & BPF_F_DONT_FRAGMENT)
		info->key.tun_flags |= TUNNEL_DONT_FRAGMENT;
	info->key.tun_id = __builtin_bswap64((u64)from->tunnel_id);
	info->key.tos = from->tunnel_tos;
	info->key.ttl = from->tunnel_ttl;
	if (flags & BPF_F_TUNINFO_IPV6) {
		info->mode |= IP_TUNNEL_INFO_IPV6;
		memcpy(&info->key.u.ipv6.dst, from->remote_ipv6, sizeof(from->remote_ipv6));
		info->key.label = __builtin_bswap32(from->tunnel_label) & __builtin_bswap32(0x000FFFFF);
	} else {
		info->key.u.ipv4.dst = __builtin_bswap32(from->remote_ipv4);
		if (flags & BPF_F_ZERO_CSUM_TX)
			info->key.tun_flags &= ~TUNNEL_CSUM;
	}
	return 0;
}

extern "C" u64 bpf_skb_set_tunnel_opt(u64 r1, u64 r2, u64 size, u64, u64)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	struct metadata_dst *md = md_dst[smp_processor_id()];

	// Options belong to the key set just before: the packet must already carry this processor's
	// route, which bpf_skb_set_tunnel_key puts there.
	if (unlikely(!md || skb_dst(skb) != &md->dst))
		return (u64)(s64)-EINVAL;
	if (unlikely(size & (sizeof(u32) - 1)))
		return (u64)(s64)-EINVAL;
	// With multiples of four only, 252 is the largest size accepted; 256 ends here with -ENOMEM.
	if (unlikely(size > IP_TUNNEL_OPTS_MAX))
		return (u64)(s64)-ENOMEM;
	struct ip_tunnel_info *info = &md->u.tun_info;

	memcpy(tunnel_opts(info), reinterpret_cast<const void *>(r2), size);
	info->options_len = (u8)size;
	return 0;
}

namespace {

// Argument 2 is raw stack: a program need not initialise it, so the helper has to write it on
// success and failure alike. Argument 3 gives its size.
const struct bpf_func_proto bpf_skb_get_tunnel_key_proto = {
	.func = bpf_skb_get_tunnel_key,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_RAW_STACK,
	.arg3_type = ARG_CONST_STACK_SIZE,
	.arg4_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_skb_get_tunnel_opt_proto = {
	.func = bpf_skb_get_tunnel_opt,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_RAW_STACK,
	.arg3_type = ARG_CONST_STACK_SIZE,
};

// Here the record is read, so argument 2 is plain stack that the program must have written before.
const struct bpf_func_proto bpf_skb_set_tunnel_key_proto = {
	.func = bpf_skb_set_tunnel_key,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_STACK,
	.arg3_type = ARG_CONST_STACK_SIZE,
	.arg4_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_skb_set_tunnel_opt_proto = {
	.func = bpf_skb_set_tunnel_opt,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_STACK,
	.arg3_type = ARG_CONST_STACK_SIZE,
};

} // namespace

namespace {

const struct bpf_func_proto bpf_skb_change_proto_proto = {
	.func = bpf_skb_change_proto,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_ANYTHING,
};

// There is no context argument, as the helper only records the target.
const struct bpf_func_proto bpf_redirect_proto = {
	.func = bpf_redirect,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING,
	.arg2_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_clone_redirect_proto = {
	.func = bpf_clone_redirect,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_get_cgroup_classid_proto = {
	.func = bpf_get_cgroup_classid,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
};

const struct bpf_func_proto bpf_skb_under_cgroup_proto = {
	.func = bpf_skb_under_cgroup,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_get_route_realm_proto = {
	.func = bpf_get_route_realm,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
};

const struct bpf_func_proto bpf_skb_vlan_push_proto = {
	.func = bpf_skb_vlan_push,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_skb_vlan_pop_proto = {
	.func = bpf_skb_vlan_pop,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
};

const struct bpf_func_proto bpf_skb_change_tail_proto = {
	.func = bpf_skb_change_tail,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_ANYTHING,
};

} // namespace

/* ---- the socket-filter program type ---- */

namespace {

// The raw read does not insist on preemption being off. The tc and fast-path types answer the same
// helper id with a different prototype.
const struct bpf_func_proto bpf_get_raw_smp_processor_id_proto = {
	.func = __get_raw_cpu_id,
	.ret_type = RET_INTEGER,
};

// This is also the base set for tc_cls_act_func_proto and xdp_func_proto, which come here for ids
// they do not handle. A null result means the program may not call the helper; for trace_printk
// that depends on the loader's privilege.
const struct bpf_func_proto *sk_filter_func_proto(enum bpf_func_id func_id)
{
	switch (func_id) {
	case BPF_FUNC_map_lookup_elem:
		return &bpf_map_lookup_elem_proto;
	case BPF_FUNC_map_update_elem:
		return &bpf_map_update_elem_proto;
	case BPF_FUNC_map_delete_elem:
		return &bpf_map_delete_elem_proto;
	case BPF_FUNC_get_prandom_u32:
		return &bpf_get_prandom_u32_proto;
	case BPF_FUNC_get_smp_processor_id:
		return &bpf_get_raw_smp_processor_id_proto;
	case BPF_FUNC_ktime_get_ns:
		return &bpf_ktime_get_ns_proto;
	case BPF_FUNC_tail_call:
		return &bpf_tail_call_proto;
	case BPF_FUNC_trace_printk:
		if (capable(CAP_SYS_ADMIN))
			return bpf_get_trace_printk_proto();
		return nullptr;
	default:
		return nullptr;
	}
}

// The first and last of the five control words; the case ranges below run from one to the other.
constexpr int SKB_CB_WORD0 = offsetof(struct __sk_buff, cb[0]);
constexpr int SKB_CB_WORD4 = offsetof(struct __sk_buff, cb[4]);

bool sk_filter_is_valid_access(int off, int size, enum bpf_access_type type, enum bpf_reg_type *)
{
	// Fields are accessed as whole, aligned 32-bit words, even where the kernel's field is
	// narrower; the conversion picks the real width.
	if (off < 0 || off >= (int)sizeof(struct __sk_buff) || off % size != 0 || size != 4)
		return false;
	if (type == BPF_WRITE)
		return off >= SKB_CB_WORD0 && off <= SKB_CB_WORD4;
	// These three have no case in sk_filter_convert_ctx_access, so they must be refused here.
	switch (off) {
	case offsetof(struct __sk_buff, tc_classid):
	case offsetof(struct __sk_buff, data):
	case offsetof(struct __sk_buff, data_end):
		return false;
	default:
		return true;
	}
}

// Turns one access to the program's view of the packet into instructions on the real sk_buff and
// returns how many were written. Offsets arrive already accepted by the type's access check, and a
// new readable field needs a case here as well.
u32 sk_filter_convert_ctx_access(enum bpf_access_type type, int dst_reg, int src_reg, int ctx_off,
				 struct bpf_insn *insn_buf, struct bpf_prog *prog)
{
	struct bpf_insn *insn = insn_buf;
	u8 dst = (u8)dst_reg, src = (u8)src_reg;

	switch (ctx_off) {
	case offsetof(struct __sk_buff, len):
		*insn++ = BPF_LDX_MEM(BPF_W, dst, src, skb_field(offsetof(struct sk_buff, len)));
		break;
	case offsetof(struct __sk_buff, pkt_type):
		*insn++ = BPF_LDX_MEM(BPF_B, dst, src, skb_field(offsetof(struct sk_buff, __pkt_type_offset)));
		*insn++ = BPF_ALU32_IMM(BPF_AND, dst, 7);
		break;
	case offsetof(struct __sk_buff, mark):
		*insn++ = ctx_field_access(type, BPF_W, dst, src, skb_field(offsetof(struct sk_buff, mark)));
		break;
	case offsetof(struct __sk_buff, priority):
		*insn++ = ctx_field_access(type, BPF_W, dst, src, skb_field(offsetof(struct sk_buff, priority)));
		break;
	case offsetof(struct __sk_buff, queue_mapping):
		*insn++ = BPF_LDX_MEM(BPF_H, dst, src, skb_field(offsetof(struct sk_buff, queue_mapping)));
		break;
	// Left in network order, unlike the metadata load of classic programs, which converts it.
	case offsetof(struct __sk_buff, protocol):
		*insn++ = BPF_LDX_MEM(BPF_H, dst, src, skb_field(offsetof(struct sk_buff, protocol)));
		break;
	case offsetof(struct __sk_buff, vlan_present):
		*insn++ = BPF_LDX_MEM(BPF_H, dst, src, skb_field(offsetof(struct sk_buff, vlan_tci)));
		*insn++ = BPF_ALU32_IMM(BPF_RSH, dst, 12);
		*insn++ = BPF_ALU32_IMM(BPF_AND, dst, 1);
		break;
	case offsetof(struct __sk_buff, vlan_tci):
		*insn++ = BPF_LDX_MEM(BPF_H, dst, src, skb_field(offsetof(struct sk_buff, vlan_tci)));
		*insn++ = BPF_ALU32_IMM(BPF_AND, dst, ~0x1000);
		break;
	case offsetof(struct __sk_buff, vlan_proto):
		*insn++ = BPF_LDX_MEM(BPF_H, dst, src, skb_field(offsetof(struct sk_buff, vlan_proto)));
		break;
	case offsetof(struct __sk_buff, ingress_ifindex):
		*insn++ = BPF_LDX_MEM(BPF_W, dst, src, skb_field(offsetof(struct sk_buff, skb_iif)));
		break;
	case offsetof(struct __sk_buff, ifindex):
		/* A buffer without a device reads 0: the null pointer itself. */
		*insn++ = BPF_LDX_MEM(BPF_DW, dst, src, skb_field(offsetof(struct sk_buff, dev)));
		*insn++ = BPF_JMP_IMM(BPF_JEQ, dst, 0, 1);
		*insn++ = BPF_LDX_MEM(BPF_W, dst, dst, skb_field(offsetof(struct net_device, ifindex)));
		break;
	case offsetof(struct __sk_buff, tc_index):
		*insn++ = BPF_LDX_MEM(BPF_H, dst, src, skb_field(offsetof(struct sk_buff, tc_index)));
		break;
	case offsetof(struct __sk_buff, hash):
		*insn++ = BPF_LDX_MEM(BPF_W, dst, src, skb_field(offsetof(struct sk_buff, hash)));
		break;
	case SKB_CB_WORD0 ... SKB_CB_WORD4: {
		// The distance from cb[0] carries over: cb[2] lies 8 bytes in, so it is found at 8 + 8 =
		// 16 within skb->cb.
		s16 off = skb_field(offsetof(struct sk_buff, cb) + QDISC_CB_DATA_OFFSET + (size_t)(ctx_off - SKB_CB_WORD0));

		// Makes bpf_prog_run_save_cb save, clear and restore the control words around a run of
		// this program.
		prog->cb_access = 1;
		*insn++ = ctx_field_access(type, BPF_W, dst, src, off);
		break;
	}
	default:
		break;
	}
	return (u32)(insn - insn_buf);
}

/* ---- the classifier and action program types ---- */

u64 bpf_skb_event_output(u64 r1, u64 r2, u64 flags, u64 r4, u64 meta_size)
{
	auto *skb = reinterpret_cast<struct sk_buff *>(r1);
	// The upper half of flags says how many packet bytes to attach to the event: 64 shifted left
	// by 32 asks for the first 64. bpf_skb_copy fetches them, fragments included, so the limit is
	// the packet's whole length.
	const u64 skb_size = (flags & BPF_F_CTXLEN_MASK) >> 32;

	if (unlikely(flags & ~(BPF_F_CTXLEN_MASK | BPF_F_INDEX_MASK)))
		return (u64)(s64)-EINVAL;
	if (unlikely(skb_size > skb->len))
		return (u64)(s64)-EFAULT;
	return bpf_event_output(reinterpret_cast<struct bpf_map *>(r2), flags, reinterpret_cast<void *>(r4), meta_size,
				skb, skb_size, bpf_skb_copy);
}


const struct bpf_func_proto bpf_skb_pull_data_proto = {
	.func = bpf_skb_pull_data,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_skb_store_bytes_proto = {
	.func = bpf_skb_store_bytes,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_PTR_TO_STACK,
	.arg4_type = ARG_CONST_STACK_SIZE,
	.arg5_type = ARG_ANYTHING,
};

// from and to are plain numbers whose meaning depends on the size in flags, so the helper checks
// them itself.
const struct bpf_func_proto bpf_l3_csum_replace_proto = {
	.func = bpf_l3_csum_replace,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_ANYTHING,
	.arg5_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_l4_csum_replace_proto = {
	.func = bpf_l4_csum_replace,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_ANYTHING,
	.arg5_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_skb_load_bytes_proto = {
	.func = bpf_skb_load_bytes,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_PTR_TO_RAW_STACK,
	.arg4_type = ARG_CONST_STACK_SIZE,
};

// pkt_access lets a program pass packet pointers for the blocks without copying them to its stack
// first. The sizes may be 0, so either block can be left out.
const struct bpf_func_proto bpf_csum_diff_proto = {
	.func = bpf_csum_diff,
	.pkt_access = true,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_STACK,
	.arg2_type = ARG_CONST_STACK_SIZE_OR_ZERO,
	.arg3_type = ARG_PTR_TO_STACK,
	.arg4_type = ARG_CONST_STACK_SIZE_OR_ZERO,
	.arg5_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_csum_update_proto = {
	.func = bpf_csum_update,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_skb_change_type_proto = {
	.func = bpf_skb_change_type,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_get_hash_recalc_proto = {
	.func = bpf_get_hash_recalc,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
};

const struct bpf_func_proto bpf_set_hash_invalid_proto = {
	.func = bpf_set_hash_invalid,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
};

const struct bpf_func_proto bpf_skb_event_output_proto = {
	.func = bpf_skb_event_output,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_PTR_TO_STACK,
	.arg5_type = ARG_CONST_STACK_SIZE,
};

const struct bpf_func_proto *tc_cls_act_func_proto(enum bpf_func_id func_id)
{
	switch (func_id) {
	case BPF_FUNC_skb_under_cgroup:
		return &bpf_skb_under_cgroup_proto;
	case BPF_FUNC_redirect:
		return &bpf_redirect_proto;
	case BPF_FUNC_clone_redirect:
		return &bpf_clone_redirect_proto;
	case BPF_FUNC_get_cgroup_classid:
		return &bpf_get_cgroup_classid_proto;
	case BPF_FUNC_get_route_realm:
		return &bpf_get_route_realm_proto;
	case BPF_FUNC_skb_vlan_push:
		return &bpf_skb_vlan_push_proto;
	case BPF_FUNC_skb_vlan_pop:
		return &bpf_skb_vlan_pop_proto;
	case BPF_FUNC_skb_change_tail:
		return &bpf_skb_change_tail_proto;
	case BPF_FUNC_skb_change_proto:
		return &bpf_skb_change_proto_proto;
	case BPF_FUNC_skb_get_tunnel_key:
		return &bpf_skb_get_tunnel_key_proto;
	case BPF_FUNC_skb_get_tunnel_opt:
		return &bpf_skb_get_tunnel_opt_proto;
	case BPF_FUNC_skb_set_tunnel_key:
		// The per-processor routes are made when a program asking for the helper is checked, so
		// that they exist by the time it runs. If they cannot all be made, the helper is refused.
		return md_dst_ready() ? &bpf_skb_set_tunnel_key_proto : nullptr;
	case BPF_FUNC_skb_set_tunnel_opt:
		return md_dst_ready() ? &bpf_skb_set_tunnel_opt_proto : nullptr;
	case BPF_FUNC_get_smp_processor_id:
		return &bpf_get_smp_processor_id_proto;
	case BPF_FUNC_skb_pull_data:
		return &bpf_skb_pull_data_proto;
	case BPF_FUNC_perf_event_output:
		return &bpf_skb_event_output_proto;
	case BPF_FUNC_skb_store_bytes:
		return &bpf_skb_store_bytes_proto;
	case BPF_FUNC_skb_load_bytes:
		return &bpf_skb_load_bytes_proto;
	case BPF_FUNC_l3_csum_replace:
		return &bpf_l3_csum_replace_proto;
	case BPF_FUNC_l4_csum_replace:
		return &bpf_l4_csum_replace_proto;
	case BPF_FUNC_csum_diff:
		return &bpf_csum_diff_proto;
	case BPF_FUNC_csum_update:
		return &bpf_csum_update_proto;
	case BPF_FUNC_skb_change_type:
		return &bpf_skb_change_type_proto;
	case BPF_FUNC_get_hash_recalc:
		return &bpf_get_hash_recalc_proto;
	case BPF_FUNC_set_hash_invalid:
		return &bpf_set_hash_invalid_proto;
	default:
		return sk_filter_func_proto(func_id);
	}
}

bool tc_cls_act_is_valid_access(int off, int size, enum bpf_access_type type, enum bpf_reg_type *reg_type)
{
	if (off < 0 || off >= (int)sizeof(struct __sk_buff) || off % size != 0 || size != 4)
		return false;
	if (type == BPF_WRITE) {
		switch (off) {
		case offsetof(struct __sk_buff, mark):
		case offsetof(struct __sk_buff, tc_index):
		case offsetof(struct __sk_buff, priority):
		case SKB_CB_WORD0 ... SKB_CB_WORD4:
		case offsetof(struct __sk_buff, tc_classid):
			return true;
		default:
			return false;
		}
	}
	// Loads of these two fields yield packet pointers, not numbers. The verifier then wants a
	// comparison with the end before it allows a program to touch packet bytes.
	if (off == offsetof(struct __sk_buff, data))
		*reg_type = PTR_TO_PACKET;
	else if (off == offsetof(struct __sk_buff, data_end))
		*reg_type = PTR_TO_PACKET_END;
	return true;
}

/*
 * A program that writes packet data must not write into a buffer it
 * shares with a clone: such a buffer gets a private copy of its data
 * first (helper 39 with length 0), and is dropped when that fails.
 */
int tc_cls_act_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog)
{
	// Eleven instructions when needed. The last is a copy of the program's first, whose place the
	// prologue takes; the jump of 7 leads there when the buffer is not cloned. The context waits
	// in r6 across the call and returns to r1, and the jump of 2 passes over the drop when the
	// call succeeded.
	struct bpf_insn *insn = insn_buf;

	if (!direct_write)
		return 0;
	*insn++ = BPF_LDX_MEM(BPF_B, BPF_REG_6, BPF_REG_1, skb_field(offsetof(struct sk_buff, __cloned_offset)));
	*insn++ = BPF_ALU32_IMM(BPF_AND, BPF_REG_6, 1);
	*insn++ = BPF_JMP_IMM(BPF_JEQ, BPF_REG_6, 0, 7);
	*insn++ = BPF_MOV64_REG(BPF_REG_6, BPF_REG_1);
	*insn++ = BPF_ALU64_REG(BPF_XOR, BPF_REG_2, BPF_REG_2);
	*insn++ = bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_pull_data);
	*insn++ = BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 2);
	*insn++ = BPF_ALU32_IMM(BPF_MOV, BPF_REG_0, TC_ACT_SHOT);
	*insn++ = BPF_EXIT_INSN();
	*insn++ = BPF_MOV64_REG(BPF_REG_1, BPF_REG_6);
	*insn++ = prog->insnsi[0];
	return (int)(insn - insn_buf);
}

u32 tc_cls_act_convert_ctx_access(enum bpf_access_type type, int dst_reg, int src_reg, int ctx_off,
				  struct bpf_insn *insn_buf, struct bpf_prog *prog)
{
	struct bpf_insn *insn = insn_buf;
	const u8 dst = (u8)dst_reg, src = (u8)src_reg;
	// Both values live in skb->cb: the class id in the schedulers' part, the end pointer behind
	// it, where bpf_compute_data_end stored it.
	constexpr size_t CB_TC_CLASSID = offsetof(struct sk_buff, cb) + offsetof(struct qdisc_skb_cb, tc_classid);
	constexpr size_t CB_DATA_END = offsetof(struct sk_buff, cb) + offsetof(struct bpf_skb_data_end, data_end);

	switch (ctx_off) {
	case offsetof(struct __sk_buff, ifindex):
		/* A classifier's buffer always has its device. */
		*insn++ = BPF_LDX_MEM(BPF_DW, dst, src, skb_field(offsetof(struct sk_buff, dev)));
		*insn++ = BPF_LDX_MEM(BPF_W, dst, dst, skb_field(offsetof(struct net_device, ifindex)));
		break;
	case offsetof(struct __sk_buff, tc_index):
		*insn++ = ctx_field_access(type, BPF_H, dst, src, skb_field(offsetof(struct sk_buff, tc_index)));
		break;
	// The field is 16 bits wide, so a store keeps the low half of the program's 32-bit value.
	case offsetof(struct __sk_buff, tc_classid):
		*insn++ = ctx_field_access(type, BPF_H, dst, src, skb_field(CB_TC_CLASSID));
		break;
	case offsetof(struct __sk_buff, data):
		*insn++ = BPF_LDX_MEM(BPF_DW, dst, src, skb_field(offsetof(struct sk_buff, data)));
		break;
	case offsetof(struct __sk_buff, data_end):
		*insn++ = BPF_LDX_MEM(BPF_DW, dst, src, skb_field(CB_DATA_END));
		break;
	// Other fields share the socket filters' conversion. Stores to mark and priority work there
	// too, because ctx_field_access follows the direction of the access.
	default:
		return sk_filter_convert_ctx_access(type, dst_reg, src_reg, ctx_off, insn_buf, prog);
	}
	return (u32)(insn - insn_buf);
}

/* ---- the device fast-path program type ---- */

unsigned long bpf_xdp_copy(void *dst, const void *ctx, unsigned long off, unsigned long len)
{
	const auto *xdp = static_cast<const struct xdp_buff *>(ctx);

	// The frame is one contiguous block, so a plain copy is enough, and 0 says that nothing was
	// left. The length was checked by bpf_xdp_event_output.
	memcpy(dst, static_cast<const u8 *>(xdp->data) + off, len);
	return 0;
}

u64 bpf_xdp_event_output(u64 r1, u64 r2, u64 flags, u64 r4, u64 meta_size)
{
	auto *xdp = reinterpret_cast<struct xdp_buff *>(r1);
	const u64 xdp_size = (flags & BPF_F_CTXLEN_MASK) >> 32;

	if (unlikely(flags & ~(BPF_F_CTXLEN_MASK | BPF_F_INDEX_MASK)))
		return (u64)(s64)-EINVAL;
	if (unlikely(xdp_size > (u64)(static_cast<u8 *>(xdp->data_end) - static_cast<u8 *>(xdp->data))))
		return (u64)(s64)-EFAULT;
	return bpf_event_output(reinterpret_cast<struct bpf_map *>(r2), flags, reinterpret_cast<void *>(r4), meta_size,
				xdp, xdp_size, bpf_xdp_copy);
}

const struct bpf_func_proto bpf_xdp_event_output_proto = {
	.func = bpf_xdp_event_output,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_PTR_TO_STACK,
	.arg5_type = ARG_CONST_STACK_SIZE,
};

const struct bpf_func_proto *xdp_func_proto(enum bpf_func_id func_id)
{
	switch (func_id) {
	case BPF_FUNC_get_smp_processor_id:
		return &bpf_get_smp_processor_id_proto;
	case BPF_FUNC_perf_event_output:
		return &bpf_xdp_event_output_proto;
	default:
		return sk_filter_func_proto(func_id);
	}
}

bool xdp_is_valid_access(int off, int size, enum bpf_access_type type, enum bpf_reg_type *reg_type)
{
	if (off < 0 || off >= (int)sizeof(struct xdp_md) || off % size != 0 || size != 4)
		return false;
	if (type == BPF_WRITE)
		return false;
	// Whatever is not data is taken to be data_end. A further field in struct xdp_md would need
	// its own case here and in xdp_convert_ctx_access.
	if (off == offsetof(struct xdp_md, data))
		*reg_type = PTR_TO_PACKET;
	else
		*reg_type = PTR_TO_PACKET_END;
	return true;
}

u32 xdp_convert_ctx_access(enum bpf_access_type, int dst_reg, int src_reg, int ctx_off, struct bpf_insn *insn_buf,
			   struct bpf_prog *)
{
	const u8 dst = (u8)dst_reg, src = (u8)src_reg;

	// The program reads a 32-bit field, but the load is rewritten to fetch the full 64-bit pointer
	// from struct xdp_buff.
	if (ctx_off == offsetof(struct xdp_md, data))
		insn_buf[0] = BPF_LDX_MEM(BPF_DW, dst, src, (s16)offsetof(struct xdp_buff, data));
	else
		insn_buf[0] = BPF_LDX_MEM(BPF_DW, dst, src, (s16)offsetof(struct xdp_buff, data_end));
	return 1;
}

atomic_t xdp_action_warned = ATOMIC_INIT(0);

} // namespace

void bpf_warn_invalid_xdp_action(u32 act)
{
	// The exchange returns the old value, so just one caller sees 0 and prints, even when several
	// processors arrive together.
	if (atomic_xchg(&xdp_action_warned, 1) == 0)
		pr_warn("Illegal XDP return value %u, expect packet loss\n", act);
}

constinit const struct bpf_verifier_ops xdp_ops = {
	.get_func_proto = xdp_func_proto,
	.is_valid_access = xdp_is_valid_access,
	.convert_ctx_access = xdp_convert_ctx_access,
};

constinit const struct bpf_verifier_ops tc_cls_act_ops = {
	.get_func_proto = tc_cls_act_func_proto,
	.is_valid_access = tc_cls_act_is_valid_access,
	.gen_prologue = tc_cls_act_prologue,
	.convert_ctx_access = tc_cls_act_convert_ctx_access,
};

namespace {

// Classifiers and actions share one table of operations, but an entry carries a single type, so
// each has its own.
struct bpf_prog_type_list sched_cls_type = { .ops = &tc_cls_act_ops, .type = BPF_PROG_TYPE_SCHED_CLS };
struct bpf_prog_type_list sched_act_type = { .ops = &tc_cls_act_ops, .type = BPF_PROG_TYPE_SCHED_ACT };
struct bpf_prog_type_list xdp_type = { .ops = &xdp_ops, .type = BPF_PROG_TYPE_XDP };

constinit const struct bpf_verifier_ops sk_filter_ops = {
	.get_func_proto = sk_filter_func_proto,
	.is_valid_access = sk_filter_is_valid_access,
	.convert_ctx_access = sk_filter_convert_ctx_access,
};

struct bpf_prog_type_list sk_filter_type = { .ops = &sk_filter_ops, .type = BPF_PROG_TYPE_SOCKET_FILTER };

int __init register_sk_filter_ops(void)
{
	// The entries are handed over by address, so they have static storage.
	bpf_register_prog_type(&sk_filter_type);
	bpf_register_prog_type(&sched_cls_type);
	bpf_register_prog_type(&sched_act_type);
	bpf_register_prog_type(&xdp_type);
	return 0;
}
late_initcall(register_sk_filter_ops);

} // namespace
