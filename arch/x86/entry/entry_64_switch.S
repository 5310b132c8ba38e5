/*
 * Task switch and the first instructions of a new task.
 *
 * The offsets of task_struct members used here (TASK_threadsp,
 * TASK_stack_canary) are absolute symbols emitted by process_64.cpp from
 * the C++ layout, so they cannot drift from the structure.
 */
#include <varno/linkage.h>
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>
#include <asm/calling.h>
#include <asm/indirect_thunk.h>

	.section .text, "ax"

/*
 * struct task_struct *__switch_to_asm(prev, next)
 *
 * Saves prev's callee-saved registers as its inactive_task_frame, moves to
 * next's stack and jumps to __switch_to, whose return lands on next's
 * ret_addr: after its call of __switch_to_asm, or in ret_from_fork.
 */
	.p2align 4
ENTRY(__switch_to_asm)
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	movq	%rsp, TASK_threadsp(%rdi)
	movq	TASK_threadsp(%rsi), %rsp

	movq	TASK_stack_canary(%rsi), %rbx
	movq	%rbx, %gs:irq_stack_union

	/*
	 * prev's return addresses must not steer next's speculation; the
	 * filler clobbers only rbx, which is reloaded below.
	 */
	ALTERNATIVE "", "call __clear_rsb", X86_FEATURE_RSB_CTXSW

	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp

	jmp	__switch_to
END(__switch_to_asm)

/*
 * A new task starts here with the previous task in rax; rbx holds the
 * kernel thread's function (0 for a user task) and r12 its argument; rsp
 * points at the task's pt_regs.
 */
	.p2align 4
ENTRY(ret_from_fork)
	movq	%rax, %rdi
	call	schedule_tail

	testq	%rbx, %rbx
	jz	1f

	movq	%r12, %rdi
	CALL_NOSPEC rbx
	/* A kernel thread that returns goes on to user mode with ax = 0. */
	movq	$0, RAX(%rsp)

1:
	/* The new task returns from the system call that created it. */
	movq	%rsp, %rdi
	call	syscall_return_slowpath
	jmp	swapgs_restore_regs_and_return_to_usermode
END(ret_from_fork)

	.section .note.GNU-stack, "", @progbits
