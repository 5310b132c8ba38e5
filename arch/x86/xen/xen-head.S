/*
 * The paravirtual entry and what the domain builder reads before it starts
 * the guest: the ELF notes (owner "Xen") and the hypercall page. The
 * hypervisor writes a calling stub into each 32-byte slot of that page
 * (slot n enters hypercall n). It stays zero in the image and is only
 * called once Xen has filled it, so a native boot never reaches it.
 */
#include <asm/page.h>

/* One note of owner "Xen": type, then the descriptor's directives. */
#define XEN_ELFNOTE(type, desc...)			\
	.pushsection .note.Xen, "a", @note;		\
	.balign 4;					\
	.long 2f - 1f;					\
	.long 4f - 3f;					\
	.long type;					\
1:	.asciz "Xen";					\
2:	.balign 4;					\
3:	desc;						\
4:	.balign 4;					\
	.popsection

/*
 * Xen enters here on the boot vCPU, in 64-bit mode on the page tables it
 * built, with the start-info page's virtual address in %rsi. Nothing of the
 * image has run: the BSS holds whatever the builder left, so it is cleared
 * before anything (xen_start_info included) is stored there.
 */
	.text
	.globl startup_xen
	.type startup_xen, @function
startup_xen:
	cld
	leaq	__bss_start(%rip), %rdi
	leaq	__bss_stop(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	movq	%rsi, xen_start_info(%rip)
	leaq	(init_thread_union + THREAD_SIZE)(%rip), %rsp
	jmp	xen_start_kernel
	.size startup_xen, . - startup_xen

	.text
	.balign 4096
	.globl hypercall_page
	.type hypercall_page, @object
hypercall_page:
	.skip 4096
	.size hypercall_page, 4096

	.globl xen_hypercall_set_trap_table
	.set xen_hypercall_set_trap_table, hypercall_page + 0
	.globl xen_hypercall_mmu_update
	.set xen_hypercall_mmu_update, hypercall_page + 32
	.globl xen_hypercall_set_gdt
	.set xen_hypercall_set_gdt, hypercall_page + 64
	.globl xen_hypercall_stack_switch
	.set xen_hypercall_stack_switch, hypercall_page + 96
	.globl xen_hypercall_set_callbacks
	.set xen_hypercall_set_callbacks, hypercall_page + 128
	.globl xen_hypercall_fpu_taskswitch
	.set xen_hypercall_fpu_taskswitch, hypercall_page + 160
	.globl xen_hypercall_sched_op_compat
	.set xen_hypercall_sched_op_compat, hypercall_page + 192
	.globl xen_hypercall_platform_op
	.set xen_hypercall_platform_op, hypercall_page + 224
	.globl xen_hypercall_set_debugreg
	.set xen_hypercall_set_debugreg, hypercall_page + 256
	.globl xen_hypercall_get_debugreg
	.set xen_hypercall_get_debugreg, hypercall_page + 288
	.globl xen_hypercall_update_descriptor
	.set xen_hypercall_update_descriptor, hypercall_page + 320
	.globl xen_hypercall_memory_op
	.set xen_hypercall_memory_op, hypercall_page + 384
	.globl xen_hypercall_multicall
	.set xen_hypercall_multicall, hypercall_page + 416
	.globl xen_hypercall_update_va_mapping
	.set xen_hypercall_update_va_mapping, hypercall_page + 448
	.globl xen_hypercall_set_timer_op
	.set xen_hypercall_set_timer_op, hypercall_page + 480
	.globl xen_hypercall_event_channel_op_compat
	.set xen_hypercall_event_channel_op_compat, hypercall_page + 512
	.globl xen_hypercall_xen_version
	.set xen_hypercall_xen_version, hypercall_page + 544
	.globl xen_hypercall_console_io
	.set xen_hypercall_console_io, hypercall_page + 576
	.globl xen_hypercall_physdev_op_compat
	.set xen_hypercall_physdev_op_compat, hypercall_page + 608
	.globl xen_hypercall_grant_table_op
	.set xen_hypercall_grant_table_op, hypercall_page + 640
	.globl xen_hypercall_vm_assist
	.set xen_hypercall_vm_assist, hypercall_page + 672
	.globl xen_hypercall_update_va_mapping_otherdomain
	.set xen_hypercall_update_va_mapping_otherdomain, hypercall_page + 704
	.globl xen_hypercall_iret
	.set xen_hypercall_iret, hypercall_page + 736
	.globl xen_hypercall_vcpu_op
	.set xen_hypercall_vcpu_op, hypercall_page + 768
	.globl xen_hypercall_set_segment_base
	.set xen_hypercall_set_segment_base, hypercall_page + 800
	.globl xen_hypercall_mmuext_op
	.set xen_hypercall_mmuext_op, hypercall_page + 832
	.globl xen_hypercall_xsm_op
	.set xen_hypercall_xsm_op, hypercall_page + 864
	.globl xen_hypercall_nmi_op
	.set xen_hypercall_nmi_op, hypercall_page + 896
	.globl xen_hypercall_sched_op
	.set xen_hypercall_sched_op, hypercall_page + 928
	.globl xen_hypercall_callback_op
	.set xen_hypercall_callback_op, hypercall_page + 960
	.globl xen_hypercall_xenoprof_op
	.set xen_hypercall_xenoprof_op, hypercall_page + 992
	.globl xen_hypercall_event_channel_op
	.set xen_hypercall_event_channel_op, hypercall_page + 1024
	.globl xen_hypercall_physdev_op
	.set xen_hypercall_physdev_op, hypercall_page + 1056
	.globl xen_hypercall_hvm_op
	.set xen_hypercall_hvm_op, hypercall_page + 1088
	.globl xen_hypercall_sysctl
	.set xen_hypercall_sysctl, hypercall_page + 1120
	.globl xen_hypercall_domctl
	.set xen_hypercall_domctl, hypercall_page + 1152
	.globl xen_hypercall_kexec_op
	.set xen_hypercall_kexec_op, hypercall_page + 1184
	.globl xen_hypercall_tmem_op
	.set xen_hypercall_tmem_op, hypercall_page + 1216
	.globl xen_hypercall_xc_reserved_op
	.set xen_hypercall_xc_reserved_op, hypercall_page + 1248
	.globl xen_hypercall_xenpmu_op
	.set xen_hypercall_xenpmu_op, hypercall_page + 1280
	.globl xen_hypercall_mca
	.set xen_hypercall_mca, hypercall_page + 1536
	.globl xen_hypercall_arch_1
	.set xen_hypercall_arch_1, hypercall_page + 1568
	.globl xen_hypercall_arch_2
	.set xen_hypercall_arch_2, hypercall_page + 1600
	.globl xen_hypercall_arch_3
	.set xen_hypercall_arch_3, hypercall_page + 1632
	.globl xen_hypercall_arch_4
	.set xen_hypercall_arch_4, hypercall_page + 1664
	.globl xen_hypercall_arch_5
	.set xen_hypercall_arch_5, hypercall_page + 1696
	.globl xen_hypercall_arch_6
	.set xen_hypercall_arch_6, hypercall_page + 1728
	.globl xen_hypercall_arch_7
	.set xen_hypercall_arch_7, hypercall_page + 1760

	XEN_ELFNOTE(6, .asciz "varno")			/* GUEST_OS */
	XEN_ELFNOTE(7, .asciz "2.6")			/* GUEST_VERSION */
	XEN_ELFNOTE(5, .asciz "xen-3.0")		/* XEN_VERSION */
	XEN_ELFNOTE(3, .quad 0xffffffff80000000)	/* VIRT_BASE */
	XEN_ELFNOTE(15, .quad 0x8000000000)		/* INIT_P2M */
	XEN_ELFNOTE(1, .quad startup_xen)		/* ENTRY */
	XEN_ELFNOTE(2, .quad hypercall_page)		/* HYPERCALL_PAGE */
	XEN_ELFNOTE(10, .asciz "!writable_page_tables|pae_pgdir_above_4gb|writable_descriptor_tables|auto_translated_physmap|supervisor_mode_kernel")	/* FEATURES */
	XEN_ELFNOTE(17, .long 0x0000090d)		/* SUPPORTED_FEATURES */
	XEN_ELFNOTE(9, .asciz "yes")			/* PAE_MODE */
	XEN_ELFNOTE(8, .asciz "generic")		/* LOADER */
	XEN_ELFNOTE(13, .quad 1; .quad 1)		/* L1_MFN_VALID: mask, value */
	XEN_ELFNOTE(14, .long 1)			/* SUSPEND_CANCEL */
	XEN_ELFNOTE(16, .long 1)			/* MOD_START_PFN */
	XEN_ELFNOTE(12, .quad 0xffff800000000000)	/* HV_START_LOW */
	XEN_ELFNOTE(4, .quad 0)				/* PADDR_OFFSET */
