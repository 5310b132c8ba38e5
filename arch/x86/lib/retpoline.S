/*
 * __x86_indirect_thunk_<reg>: the one place every indirect call and jump of
 * the kernel and its modules goes through (the compiler emits a call or
 * jump to the thunk of the register holding the target). Each body is a
 * patch site of three records, applied in order at start-up:
 *
 *   always        -> jmp *%reg                 (no mitigation)
 *   retpoline     -> the capture loop below    (generic retpoline)
 *   AMD retpoline -> lfence; jmp *%reg         (LFENCE-ordered branch)
 *
 * The unpatched body is the capture loop itself, which is correct on any
 * processor, so an indirect branch taken before the text is patched is both
 * safe and reaches its target.
 *
 * The capture loop: the call pushes a return address the return-stack
 * predictor also records; the target overwrites that slot and ret goes
 * there, while any speculation of the ret runs into the pause/lfence loop.
 */
#include <varno/linkage.h>
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

.macro RETPOLINE_JMP reg:req
	call	1f
2:	pause
	lfence
	jmp	2b
1:	mov	%\reg, (%rsp)
	ret
.endm

.macro INDIRECT_THUNK reg:req
	.p2align 4
ENTRY(__x86_indirect_thunk_\reg)
	/* The capture loop is the longest sequence: the site needs no padding. */
140:
	RETPOLINE_JMP \reg
141:
	.pushsection .altinstructions,"a"
	altinstruction_entry 140b,143f,X86_FEATURE_ALWAYS,141b-140b,144f-143f,0
	altinstruction_entry 140b,144f,X86_FEATURE_RETPOLINE,141b-140b,145f-144f,0
	altinstruction_entry 140b,145f,X86_FEATURE_RETPOLINE_AMD,141b-140b,146f-145f,0
	.popsection
	.pushsection .altinstr_replacement,"ax"
143:
	jmp	*%\reg
144:
	RETPOLINE_JMP \reg
145:
	lfence
	jmp	*%\reg
146:
	.popsection
END(__x86_indirect_thunk_\reg)
	/* A probe's breakpoint in a thunk would run on every indirect branch. */
	.pushsection _kprobe_blacklist,"a"
	.balign 8
	.quad	__x86_indirect_thunk_\reg
	.popsection
.endm

	.text
	INDIRECT_THUNK rax
	INDIRECT_THUNK rbx
	INDIRECT_THUNK rcx
	INDIRECT_THUNK rdx
	INDIRECT_THUNK rsi
	INDIRECT_THUNK rdi
	INDIRECT_THUNK rbp
	INDIRECT_THUNK r8
	INDIRECT_THUNK r9
	INDIRECT_THUNK r10
	INDIRECT_THUNK r11
	INDIRECT_THUNK r12
	INDIRECT_THUNK r13
	INDIRECT_THUNK r14
	INDIRECT_THUNK r15

	.section .note.GNU-stack, "", @progbits
