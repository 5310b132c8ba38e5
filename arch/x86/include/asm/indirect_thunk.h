/*
 * Indirect branches that speculation cannot steer. The compiler turns every
 * indirect call and jump of kernel and module code into a call or jump to
 * __x86_indirect_thunk_<reg> (arch/x86/lib/retpoline.S); hand-written
 * assembly and inline assembly use the macros below to do the same. The
 * thunks' bodies are patched at start-up to what the chosen mitigation asks:
 * the capture loop (generic retpoline), a fenced jump (AMD retpoline) or a
 * plain jump (no mitigation).
 */
#pragma once

#ifdef __ASSEMBLER__

/* reg without the %: JMP_NOSPEC rdi. */
.macro JMP_NOSPEC reg:req
	jmp	__x86_indirect_thunk_\reg
.endm

.macro CALL_NOSPEC reg:req
	call	__x86_indirect_thunk_\reg
.endm

#else

/*
 * For inline assembly: a call through the register operand named
 * thunk_target ("r" constraint); %V prints the register without its %.
 */
#define CALL_NOSPEC "call __x86_indirect_thunk_%V[thunk_target]\n\t"
#define THUNK_TARGET(addr) [thunk_target] "r"(addr)

#ifdef __cplusplus
extern "C" {
#endif
void __x86_indirect_thunk_rax(void);
void __x86_indirect_thunk_rbx(void);
void __x86_indirect_thunk_rcx(void);
void __x86_indirect_thunk_rdx(void);
void __x86_indirect_thunk_rsi(void);
void __x86_indirect_thunk_rdi(void);
void __x86_indirect_thunk_rbp(void);
void __x86_indirect_thunk_r8(void);
void __x86_indirect_thunk_r9(void);
void __x86_indirect_thunk_r10(void);
void __x86_indirect_thunk_r11(void);
void __x86_indirect_thunk_r12(void);
void __x86_indirect_thunk_r13(void);
void __x86_indirect_thunk_r14(void);
void __x86_indirect_thunk_r15(void);
#ifdef __cplusplus
}
#endif

#endif /* __ASSEMBLER__ */
