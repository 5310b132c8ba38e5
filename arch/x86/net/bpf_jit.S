/*
 * Packet loads of compiled programs (see bpf_jit.h for the convention).
 *
 * The fast paths read the linear data directly; a load that reaches past
 * it copies the bytes into the frame's scratch word with skb_copy_bits, and
 * a special negative offset (link-layer or network-header based) asks
 * bpf_internal_load_pointer_neg_helper. Packets are big-endian: words are
 * byte-swapped, halves swapped and zero-extended, bytes zero-extended.
 *
 * Failure cannot be returned to the compiled code, which has no test after
 * the call: the error path unwinds the program's own frame (its saved
 * registers, then leave) and returns 0 to whoever ran the program.
 */
#include <varno/linkage.h>
#include "bpf_jit.h"

#define SKBDATA	%r10
#define HLEN	%r9d

	.text

ENTRY(sk_load_word)
	mov	%esi, %esi		/* the offset is 32 bits: drop what a 64-bit source left above */
	test	%esi, %esi
	js	bpf_slow_path_word_neg
GLOBAL(sk_load_word_positive_offset)
	mov	HLEN, %eax
	sub	%esi, %eax		/* linear bytes from the offset on */
	cmp	$3, %eax
	jle	bpf_slow_path_word
	mov	(SKBDATA, %rsi), %eax
	bswap	%eax
	ret
ENDPROC(sk_load_word)

ENTRY(sk_load_half)
	mov	%esi, %esi		/* the offset is 32 bits: drop what a 64-bit source left above */
	test	%esi, %esi
	js	bpf_slow_path_half_neg
GLOBAL(sk_load_half_positive_offset)
	mov	HLEN, %eax
	sub	%esi, %eax
	cmp	$1, %eax
	jle	bpf_slow_path_half
	movzwl	(SKBDATA, %rsi), %eax
	rol	$8, %ax
	ret
ENDPROC(sk_load_half)

ENTRY(sk_load_byte)
	mov	%esi, %esi		/* the offset is 32 bits: drop what a 64-bit source left above */
	test	%esi, %esi
	js	bpf_slow_path_byte_neg
GLOBAL(sk_load_byte_positive_offset)
	cmp	%esi, HLEN
	jle	bpf_slow_path_byte
	movzbl	(SKBDATA, %rsi), %eax
	ret
ENDPROC(sk_load_byte)

/* skb_copy_bits(skb, offset, scratch, len) with the cached registers kept. */
.macro slow_path_copy len
	mov	%rbx, %rdi
	lea	BPF_JIT_SCRATCH_OFF(%rbp), %rdx
	mov	$\len, %ecx
	push	%r9
	push	SKBDATA
	call	skb_copy_bits
	pop	SKBDATA
	pop	%r9
	test	%eax, %eax
	js	bpf_error
.endm

bpf_slow_path_word:
	slow_path_copy 4
	mov	BPF_JIT_SCRATCH_OFF(%rbp), %eax
	bswap	%eax
	ret

bpf_slow_path_half:
	slow_path_copy 2
	movzwl	BPF_JIT_SCRATCH_OFF(%rbp), %eax
	rol	$8, %ax
	ret

bpf_slow_path_byte:
	slow_path_copy 1
	movzbl	BPF_JIT_SCRATCH_OFF(%rbp), %eax
	ret

/* bpf_internal_load_pointer_neg_helper(skb, offset, len): rax = the bytes or null. */
.macro neg_path_lookup len
	mov	%rbx, %rdi
	mov	$\len, %edx
	push	%r9
	push	SKBDATA
	call	bpf_internal_load_pointer_neg_helper
	pop	SKBDATA
	pop	%r9
	test	%rax, %rax
	jz	bpf_error
.endm

bpf_slow_path_word_neg:
	cmp	$BPF_JIT_MAX_NEG_OFF, %esi
	jl	bpf_error
GLOBAL(sk_load_word_negative_offset)
	neg_path_lookup 4
	mov	(%rax), %eax
	bswap	%eax
	ret

bpf_slow_path_half_neg:
	cmp	$BPF_JIT_MAX_NEG_OFF, %esi
	jl	bpf_error
GLOBAL(sk_load_half_negative_offset)
	neg_path_lookup 2
	movzwl	(%rax), %eax
	rol	$8, %ax
	ret

bpf_slow_path_byte_neg:
	cmp	$BPF_JIT_MAX_NEG_OFF, %esi
	jl	bpf_error
GLOBAL(sk_load_byte_negative_offset)
	neg_path_lookup 1
	movzbl	(%rax), %eax
	ret

/* The program's epilogue, run from inside the routine: its return address goes with the frame. */
bpf_error:
	mov	BPF_JIT_RBX_OFF(%rbp), %rbx
	mov	BPF_JIT_R13_OFF(%rbp), %r13
	mov	BPF_JIT_R14_OFF(%rbp), %r14
	mov	BPF_JIT_R15_OFF(%rbp), %r15
	xor	%eax, %eax
	leave
	ret
