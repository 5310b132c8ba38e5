/*
 * The hypercall page: the hypervisor writes a calling stub into each 32-byte
 * slot (slot n enters hypercall n). It stays zero in the image and is only
 * called once Xen has filled it, so a native boot never reaches it.
 */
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
