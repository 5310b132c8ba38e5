/*
 * The function tracer's trampolines. A traced function's entry call lands
 * in ftrace_caller (or ftrace_regs_caller), which saves what the callback
 * may clobber, calls it with (site, parent, ops, regs) and resumes the
 * function through the graph patch point.
 *
 * The frame below the saved rbp is laid out as struct pt_regs.
 */
#include <asm/indirect_thunk.h>

#define PT_R15     0
#define PT_R14     8
#define PT_R13     16
#define PT_R12     24
#define PT_BP      32
#define PT_BX      40
#define PT_R11     48
#define PT_R10     56
#define PT_R9      64
#define PT_R8      72
#define PT_AX      80
#define PT_CX      88
#define PT_DX      96
#define PT_SI      104
#define PT_DI      112
#define PT_IP      128
#define PT_CS      136
#define PT_FLAGS   144
#define PT_SP      152
#define PT_SS      160
#define FRAME      168
#define MCOUNT_INSN_SIZE 5

	.text

	.globl __fentry__
	.type __fentry__, @function
	.p2align 4
__fentry__:
	ret
	.size __fentry__, . - __fentry__

	.globl ftrace_stub
	.type ftrace_stub, @function
ftrace_stub:
	ret
	.size ftrace_stub, . - ftrace_stub

.macro save_args
	movq %rax, PT_AX(%rsp)
	movq %rcx, PT_CX(%rsp)
	movq %rdx, PT_DX(%rsp)
	movq %rsi, PT_SI(%rsp)
	movq %rdi, PT_DI(%rsp)
	movq %r8, PT_R8(%rsp)
	movq %r9, PT_R9(%rsp)
.endm

.macro restore_args
	movq PT_R9(%rsp), %r9
	movq PT_R8(%rsp), %r8
	movq PT_DI(%rsp), %rdi
	movq PT_SI(%rsp), %rsi
	movq PT_DX(%rsp), %rdx
	movq PT_CX(%rsp), %rcx
	movq PT_AX(%rsp), %rax
.endm

	.globl ftrace_caller
	.globl ftrace_caller_op_ptr
	.globl ftrace_call
	.globl ftrace_epilogue
	.globl ftrace_graph_call
	.type ftrace_caller, @function
	.p2align 4
ftrace_caller:
	pushq %rbp
	subq $FRAME, %rsp
	save_args
	movq FRAME(%rsp), %rdx
	movq %rdx, PT_BP(%rsp)
	movq FRAME+16(%rsp), %rsi
	movq FRAME+8(%rsp), %rdi
	movq %rdi, PT_IP(%rsp)
	subq $MCOUNT_INSN_SIZE, %rdi
ftrace_caller_op_ptr:
	movq function_trace_op(%rip), %rdx
	xorl %ecx, %ecx
ftrace_call:
	.byte 0xe8
	.long ftrace_stub - (. + 4)
	restore_args
	movq PT_BP(%rsp), %rbp
	addq $FRAME+8, %rsp
ftrace_epilogue:
ftrace_graph_call:
	.byte 0xe9
	.long ftrace_stub - (. + 4)
	/* A processor stopped on the jump while it is rewritten skips it: it lands here. */
	ret
	.size ftrace_caller, . - ftrace_caller

	.globl ftrace_regs_caller
	.globl ftrace_regs_caller_op_ptr
	.globl ftrace_regs_call
	.globl ftrace_regs_caller_end
	.type ftrace_regs_caller, @function
	.p2align 4
ftrace_regs_caller:
	pushfq
	pushq %rbp
	subq $FRAME, %rsp
	save_args
	movq %r15, PT_R15(%rsp)
	movq %r14, PT_R14(%rsp)
	movq %r13, PT_R13(%rsp)
	movq %r12, PT_R12(%rsp)
	movq %r11, PT_R11(%rsp)
	movq %r10, PT_R10(%rsp)
	movq %rbx, PT_BX(%rsp)
	movq FRAME(%rsp), %rdx
	movq %rdx, PT_BP(%rsp)
	movq FRAME+8(%rsp), %rdx
	movq %rdx, PT_FLAGS(%rsp)
	movq $0x10, PT_CS(%rsp)
	movq $0x18, PT_SS(%rsp)
	/* The traced function's stack pointer at its entry: the slot of its own return address. */
	leaq FRAME+24(%rsp), %rdx
	movq %rdx, PT_SP(%rsp)
	movq FRAME+24(%rsp), %rsi
	movq FRAME+16(%rsp), %rdi
	movq %rdi, PT_IP(%rsp)
	subq $MCOUNT_INSN_SIZE, %rdi
ftrace_regs_caller_op_ptr:
	movq function_trace_op(%rip), %rdx
	movq %rsp, %rcx
ftrace_regs_call:
	.byte 0xe8
	.long ftrace_stub - (. + 4)
	/* The callback may have changed where the function goes on and with which flags. */
	movq PT_FLAGS(%rsp), %rax
	movq %rax, FRAME+8(%rsp)
	movq PT_IP(%rsp), %rax
	movq %rax, FRAME+16(%rsp)
	movq PT_R15(%rsp), %r15
	movq PT_R14(%rsp), %r14
	movq PT_R13(%rsp), %r13
	movq PT_R12(%rsp), %r12
	movq PT_R10(%rsp), %r10
	movq PT_BX(%rsp), %rbx
	restore_args
	movq PT_BP(%rsp), %rbp
	addq $FRAME+8, %rsp
	popfq
ftrace_regs_caller_end:
	.byte 0xe9
	.long ftrace_epilogue - (. + 4)
	.size ftrace_regs_caller, . - ftrace_regs_caller

/* Reached from the graph patch point with the traced function's registers intact. */
	.globl ftrace_graph_caller
	.type ftrace_graph_caller, @function
	.p2align 4
ftrace_graph_caller:
	pushq %rbp
	subq $FRAME, %rsp
	save_args
	movq FRAME(%rsp), %rdx
	movq %rdx, PT_BP(%rsp)
	movq FRAME+8(%rsp), %rdi
	subq $MCOUNT_INSN_SIZE, %rdi
	leaq FRAME+16(%rsp), %rsi
	xorl %edx, %edx
	call prepare_ftrace_return
	restore_args
	movq PT_BP(%rsp), %rbp
	addq $FRAME+8, %rsp
	ret
	.size ftrace_graph_caller, . - ftrace_graph_caller

/* A traced function returned here instead of to its caller: find the real return address. */
	.globl return_to_handler
	.type return_to_handler, @function
	.p2align 4
return_to_handler:
	subq $24, %rsp
	movq %rax, (%rsp)
	movq %rdx, 8(%rsp)
	movq %rbp, %rdi
	call ftrace_return_to_handler
	movq %rax, %rdi
	movq 8(%rsp), %rdx
	movq (%rsp), %rax
	addq $24, %rsp
	JMP_NOSPEC rdi
	.size return_to_handler, . - return_to_handler
