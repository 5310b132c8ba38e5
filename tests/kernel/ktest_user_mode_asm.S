/*
 * The way into ring 3 and back for the in-kernel suites (ktest_user_mode.h),
 * and the hand-made user programs they run. The programs are copied to a fixed low address
 * (USER_CODE) and talk to the suite through a data page (USER_DATA): the
 * request at IN, the registers after the call at OUT.
 */
#include <varno/linkage.h>
#include <asm/segment.h>

#define USER_CODE   0x10000000
#define USER_DATA   0x10010000
#define USER_STACK_TOP 0x10021000
#define IN          USER_DATA
#define OUT         (USER_DATA + 0x100)
/* The harness's own system calls (ktest_syscall_*.tbl). */
#define NR_LEAVE_64 510
#define NR_LEAVE_32 222
#define TSS_sp0     4
/* The leave value of a fast call that did not return to the landing pad. */
#define MISSED_LANDING 0xbad
/* Address of a label of the copied image. */
#define U(label)    (USER_CODE + ((label) - ktest_user_image))

	.section .text, "ax"

/*
 * long ktest_user_enter(ip, sp, unsigned long *resume_sp, unsigned long *thread_sp0)
 *
 * Enters ring 3 at ip with stack sp; returns the value the user program
 * passes to the leave call. The kernel stack of the user run starts below
 * this frame: sp0 (the task's and this CPU's) moves there, and the caller
 * restores it after the return.
 */
	.p2align 4
ENTRY(ktest_user_enter)
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, (%rdx)
	cli
	leaq	-256(%rsp), %rax
	andq	$-16, %rax
	movq	%rax, (%rcx)
	movq	%rax, %gs:cpu_tss + TSS_sp0

	pushq	$__USER_DS			/* ss */
	pushq	%rsi				/* sp */
	pushq	$0x202				/* flags: IF */
	pushq	$__USER_CS			/* cs */
	pushq	%rdi				/* ip */
	xorl	%eax, %eax
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%esi, %esi
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	/*
	 * Out through the kernel's own return to user mode (the CR3 switch of
	 * page-table isolation is there): a frame of zero registers.
	 */
	.rept 16				/* orig_ax, then the 15 registers */
	pushq	$0
	.endr
	jmp	swapgs_restore_regs_and_return_to_usermode
END(ktest_user_enter)

/*
 * A 64-bit system-call entry that returns at once: the floor of a round trip.
 * It runs on whatever tables user code ran on, so it lives with the entry code.
 */
	.pushsection .entry.text, "ax"
	.p2align 4
ENTRY(ktest_syscall_floor_entry)
	sysretq
END(ktest_syscall_floor_entry)
	.popsection

/*
 * A page-fault entry that returns at once: the floor of a fault's round
 * trip. The fault of ktest_user_fault_loop's load goes back past the load;
 * any other fault (another processor's, the kernel's) goes on to the real
 * entry with the frame the processor pushed.
 */
	.pushsection .entry.text, "ax"
	.p2align 4
ENTRY(ktest_fault_floor_entry)
	cmpq	$U(ktest_user_fault_load), 8(%rsp)	/* ip, above the error code */
	jne	page_fault
	addq	$8, %rsp
	addq	$(ktest_user_fault_next - ktest_user_fault_load), (%rsp)
	iretq
END(ktest_fault_floor_entry)
	.popsection

/* [[noreturn]] ktest_user_resume(resume_sp, value): back into ktest_user_enter's caller. */
	.p2align 4
ENTRY(ktest_user_resume)
	movq	(%rdi), %rsp
	movq	%rsi, %rax
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
END(ktest_user_resume)

/*
 * The user programs. Requests: IN+0 number, IN+8..IN+48 arguments 1-6,
 * IN+56 flags to load before a 32-bit call (0: none), IN+64..IN+104 values
 * for rbx, rbp, r12-r15 of a 64-bit call, IN+112 the far pointer (32-bit
 * offset, selector) of the 32-bit program to run, IN+120 a stack pointer for
 * the 32-bit fast calls (0: the real one).
 * Results: OUT+0..OUT+112 rax, rbx, rcx, rdx, rsi, rdi, rbp, r8-r15, OUT+120
 * the flags after the call, OUT+128 the stack pointer after the call.
 */
	.section .rodata.ktest_user, "a"
	.p2align 12
GLOBAL(ktest_user_image)

.macro STORE64
	movq	%rax, OUT+0
	movq	%rbx, OUT+8
	movq	%rcx, OUT+16
	movq	%rdx, OUT+24
	movq	%rsi, OUT+32
	movq	%rdi, OUT+40
	movq	%rbp, OUT+48
	movq	%r8, OUT+56
	movq	%r9, OUT+64
	movq	%r10, OUT+72
	movq	%r11, OUT+80
	movq	%r12, OUT+88
	movq	%r13, OUT+96
	movq	%r14, OUT+104
	movq	%r15, OUT+112
	pushfq
	popq	OUT+120
	movq	%rsp, OUT+128
.endm

	.code64
/* SYSCALL from 64-bit code. */
GLOBAL(ktest_user_syscall64)
	movq	IN+64, %rbx
	movq	IN+72, %rbp
	movq	IN+80, %r12
	movq	IN+88, %r13
	movq	IN+96, %r14
	movq	IN+104, %r15
	movq	IN+8, %rdi
	movq	IN+16, %rsi
	movq	IN+24, %rdx
	movq	IN+32, %r10
	movq	IN+40, %r8
	movq	IN+48, %r9
	movq	IN+0, %rax
	syscall
	STORE64
	jmp	.Lleave64

/* INT 0x80 from 64-bit code: the full 64-bit registers carry the arguments. */
GLOBAL(ktest_user_int80_64)
	movq	IN+64, %r12
	movq	IN+72, %r13
	movq	IN+80, %r14
	movq	IN+88, %r15
	movq	IN+8, %rbx
	movq	IN+16, %rcx
	movq	IN+24, %rdx
	movq	IN+32, %rsi
	movq	IN+40, %rdi
	movq	IN+48, %rbp
	movq	IN+0, %rax
	int	$0x80
	STORE64
	jmp	.Lleave64

/* Into compatibility mode, to the 32-bit program whose far pointer is at IN+112. */
GLOBAL(ktest_user_compat)
	movq	$0x5a5a5a5a5a5a5a5a, %r8
	movq	%r8, %r9
	movq	%r8, %r10
	movq	%r8, %r11
	movq	IN+64, %r12
	movq	IN+72, %r13
	movq	IN+80, %r14
	movq	IN+88, %r15
	ljmpl	*IN+112			/* offset, then the selector */

.Lleave64:
	movl	$NR_LEAVE_64, %eax
	xorl	%edi, %edi
	syscall
	ud2

	.code32
.macro LOAD32
	movl	$__USER_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	IN+8, %ebx
	movl	IN+16, %ecx
	movl	IN+24, %edx
	movl	IN+32, %esi
	movl	IN+40, %edi
	movl	IN+48, %ebp
.endm

/* Flags from IN+56 (AC, NT), if any. */
.macro FLAGS32
	cmpl	$0, IN+56
	je	1f
	pushl	IN+56
	popfl
1:
.endm

GLOBAL(ktest_user_int80_32)
	LOAD32
	movl	IN+0, %eax
	int	$0x80
	jmp	.Lstore32

/*
 * The frame __kernel_vsyscall builds, which the vDSO's landing pad takes
 * down: the return address, ecx, edx, and ebp (the sixth argument).
 */
.macro VSYSCALL_FRAME
	pushl	$U(ktest_user_after_vsyscall)
	pushl	%ecx
	pushl	%edx
	pushl	%ebp
.endm

/* SYSENTER: ebp carries the user stack pointer, the sixth argument lies there. */
GLOBAL(ktest_user_sysenter_32)
	LOAD32
	VSYSCALL_FRAME
	movl	%esp, %ebp
	cmpl	$0, IN+120
	je	1f
	movl	IN+120, %ebp
1:	movl	IN+0, %eax
	FLAGS32				/* last: a trap flag must first act on the SYSENTER */
	sysenter
	jmp	.Lmissed_landing		/* the return must go to the landing pad */

/* SYSCALL from compatibility mode: ebp carries the second argument. */
GLOBAL(ktest_user_syscall_32)
	LOAD32
	VSYSCALL_FRAME
	movl	%ecx, %ebp
	cmpl	$0, IN+120
	je	1f
	movl	IN+120, %esp
1:	FLAGS32
	movl	IN+0, %eax
	syscall
.Lmissed_landing:
	movl	$NR_LEAVE_32, %eax
	movl	$MISSED_LANDING, %ebx
	int	$0x80

/*
 * INT 0x80 on the LDT's stack segment (selector 7) with the stack pointer
 * at IN+120; stores eax and the stack pointer it comes back with.
 */
GLOBAL(ktest_user_ldt_stack_32)
	LOAD32
	movl	%esp, OUT+136			/* the real stack, for after the call */
	movl	IN+120, %edx
	movl	$7, %ecx
	movl	%ecx, %ss
	movl	%edx, %esp
	movl	IN+0, %eax
	movl	IN+8, %ebx
	movl	IN+16, %ecx
	movl	IN+24, %edx
	int	$0x80
	movl	%esp, OUT+128
	movl	%eax, OUT+0
	movl	$__USER_DS, %ecx
	movl	%ecx, %ss
	movl	OUT+136, %esp
	movl	$NR_LEAVE_32, %eax
	xorl	%ebx, %ebx
	int	$0x80

/* Where the vDSO's landing pad returns the fast calls to. */
GLOBAL(ktest_user_after_vsyscall)
.Lstore32:
	movl	%eax, OUT+0
	movl	%ebx, OUT+8
	movl	%ecx, OUT+16
	movl	%edx, OUT+24
	movl	%esi, OUT+32
	movl	%edi, OUT+40
	movl	%ebp, OUT+48
	movl	%esp, OUT+128
	movl	$(USER_STACK_TOP - 64), %esp
	pushfl
	popl	OUT+120
	/* Back to 64-bit mode to read r8-r15. */
	ljmpl	$__USER_CS, $U(.Lback64)

	.code64
.Lback64:
	movq	%r8, OUT+56
	movq	%r9, OUT+64
	movq	%r10, OUT+72
	movq	%r11, OUT+80
	movq	%r12, OUT+88
	movq	%r13, OUT+96
	movq	%r14, OUT+104
	movq	%r15, OUT+112
	jmp	.Lleave64

	.code64
/*
 * IN+0 times SYSCALL with number IN+8, then back to the kernel through
 * INT 0x80 (the 64-bit entry may point elsewhere meanwhile).
 */
GLOBAL(ktest_user_syscall_loop)
	movq	IN+0, %r12
	movq	IN+8, %rbx
1:	movq	%rbx, %rax
	syscall
	decq	%r12
	jnz	1b
	movl	$NR_LEAVE_32, %eax
	xorl	%ebx, %ebx
	int	$0x80
	ud2

/*
 * IN+0 times a load from IN+8, an address that faults (with
 * ktest_fault_floor_entry in the page-fault gate each load comes back
 * past itself), then back to the kernel through INT 0x80.
 */
GLOBAL(ktest_user_fault_loop)
	movq	IN+0, %r12
	movq	IN+8, %rbx
1:
GLOBAL(ktest_user_fault_load)
	movq	(%rbx), %rax
GLOBAL(ktest_user_fault_next)
	decq	%r12
	jnz	1b
	movl	$NR_LEAVE_32, %eax
	xorl	%ebx, %ebx
	int	$0x80
	ud2

/*
 * Announces itself at SPINNING, then spins in user mode with known values
 * in every register until DONE is non-zero; stores the registers it ends
 * with.
 */
#define SPINNING (USER_DATA + 0x800)
#define DONE     (USER_DATA + 0x808)
GLOBAL(ktest_user_spin)
	movq	IN+64, %rbx
	movq	IN+72, %rbp
	movq	IN+80, %r12
	movq	IN+88, %r13
	movq	IN+96, %r14
	movq	IN+104, %r15
	movq	IN+8, %rdi
	movq	IN+16, %rsi
	movq	IN+24, %rdx
	movq	IN+32, %r10
	movq	IN+40, %r8
	movq	IN+48, %r9
	movq	IN+0, %rax
	movq	%rax, %rcx
	movq	%rax, %r11
	movq	$1, SPINNING
1:	pause
	cmpq	$0, DONE
	je	1b
	STORE64
	jmp	.Lleave64

GLOBAL(ktest_user_image_end)

	.section .note.GNU-stack, "", @progbits
