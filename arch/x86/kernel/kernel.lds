/*
 * Link map of the kernel proper: linked at 0xffffffff81000000, loaded at
 * physical 16 MiB. The init-only region (__init_begin .. __init_end) holds
 * init code and data, the option and initcall tables and the per-CPU
 * template, and is released after start-up.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

__START_KERNEL_map = 0xffffffff80000000;
LOAD_OFFSET = __START_KERNEL_map;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	note PT_NOTE FLAGS(4);
}

SECTIONS
{
	. = __START_KERNEL_map + 0x1000000;
	phys_startup_64 = ABSOLUTE(startup_64 - LOAD_OFFSET);

	.text : AT(ADDR(.text) - LOAD_OFFSET) {
		_text = .;
		KEEP(*(.head.text))
		. = ALIGN(64);
		_stext = .;
		*(.text.hot .text.hot.*)
		/* Functions sleeping tasks wait in: in_sched_functions() tests this range. */
		. = ALIGN(8);
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		/* Lock entry points: in_lock_functions() tests this range. */
		. = ALIGN(8);
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		/* Code that must never be probed (__kprobes): kprobes refuse this range. */
		. = ALIGN(8);
		__kprobes_text_start = .;
		*(.kprobes.text)
		__kprobes_text_end = .;
		/* Code a processor runs while idle: cpu_in_idle() tests this range. */
		. = ALIGN(8);
		__cpuidle_text_start = .;
		*(.cpuidle.text)
		__cpuidle_text_end = .;
		/* The interrupt entry routines: the graph tracer's output marks calls into them. */
		__irqentry_text_start = .;
		*(.irqentry.text)
		__irqentry_text_end = .;
		*(.text .text.* .gnu.linkonce.t.*)
		*(.text.unlikely .text.unlikely.*)
		*(.ref.text)
		/* Code the shadow page tables map: the way into and out of the kernel. */
		. = ALIGN(4096);
		__entry_text_start = .;
		*(.entry.text)
		__entry_text_end = .;
		/* Out-of-line feature tests of patchable sites. */
		*(.altinstr_aux)
		_etext = .;
	} :text

	/*
	 * The exception table ends the executable part of the image: write
	 * protection keeps everything from here to the end of read-only data
	 * non-executable.
	 */
	. = ALIGN(16);
	__ex_table : AT(ADDR(__ex_table) - LOAD_OFFSET) {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	} :text

	/*
	 * The image's ELF notes (its build ID, what Xen's domain builder
	 * reads), shown as /sys/kernel/notes: a note segment of their own,
	 * so that loaders find them through the program headers.
	 */
	. = ALIGN(4);
	.notes : AT(ADDR(.notes) - LOAD_OFFSET) {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		KEEP(*(.note.Xen))
		__stop_notes = .;
	} :text :note

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
		__start_rodata = .;
		*(.rodata .rodata.* .gnu.linkonce.r.*)
		/* Written during start-up only: read-only with the rest once it ends. */
		*(.data..ro_after_init)
		. = ALIGN(4);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		. = ALIGN(8);
		__start_mcount_loc = .;
		KEEP(*(__mcount_loc))
		__stop_mcount_loc = .;
		. = ALIGN(8);
		__start___tracepoints_ptrs = .;
		KEEP(*(__tracepoints_ptrs))
		__stop___tracepoints_ptrs = .;
		/* The formats of the image's binary trace_printk sites. */
		. = ALIGN(8);
		__start___trace_bprintk_fmt = .;
		KEEP(*(__trace_printk_fmt))
		__stop___trace_bprintk_fmt = .;
		/* Strings tracepoints record by address, listed with the trace_printk formats. */
		. = ALIGN(8);
		__start___tracepoint_str = .;
		KEEP(*(__tracepoint_str))
		__stop___tracepoint_str = .;
		/* Functions that must never be probed (NOKPROBE_SYMBOL). */
		. = ALIGN(8);
		__start_kprobe_blacklist = .;
		KEEP(*(_kprobe_blacklist))
		__stop_kprobe_blacklist = .;
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		/* Versions of built-in modules (MODULE_VERSION). */
		. = ALIGN(8);
		__start___modver = .;
		KEEP(*(__modver))
		__stop___modver = .;
		/* The PCI fix-up tables, one per phase. */
		. = ALIGN(8);
		__start_pci_fixups_early = .;
		KEEP(*(.pci_fixup_early))
		__end_pci_fixups_early = .;
		__start_pci_fixups_header = .;
		KEEP(*(.pci_fixup_header))
		__end_pci_fixups_header = .;
		__start_pci_fixups_final = .;
		KEEP(*(.pci_fixup_final))
		__end_pci_fixups_final = .;
		__start_pci_fixups_enable = .;
		KEEP(*(.pci_fixup_enable))
		__end_pci_fixups_enable = .;
		__start_pci_fixups_resume = .;
		KEEP(*(.pci_fixup_resume))
		__end_pci_fixups_resume = .;
		__start_pci_fixups_suspend = .;
		KEEP(*(.pci_fixup_suspend))
		__end_pci_fixups_suspend = .;
		__start_pci_fixups_resume_early = .;
		KEEP(*(.pci_fixup_resume_early))
		__end_pci_fixups_resume_early = .;
		__start_pci_fixups_suspend_late = .;
		KEEP(*(.pci_fixup_suspend_late))
		__end_pci_fixups_suspend_late = .;
		. = ALIGN(8);
		__start___ksymtab = .;
		KEEP(*(SORT(___ksymtab+*)))
		__stop___ksymtab = .;
		__start___ksymtab_gpl = .;
		KEEP(*(SORT(___ksymtab_gpl+*)))
		__stop___ksymtab_gpl = .;
		__start___kcrctab = .;
		KEEP(*(SORT(___kcrctab+*)))
		__stop___kcrctab = .;
		__start___kcrctab_gpl = .;
		KEEP(*(SORT(___kcrctab_gpl+*)))
		__stop___kcrctab_gpl = .;
		KEEP(*(__ksymtab_strings))
		/*
		 * The test image's suites, benchmarks and runner hooks; the
		 * production image links none, and defines only the (empty)
		 * hook table the core kernel walks.
		 */
		. = ALIGN(8);
		PROVIDE(__start_ktest_suites = .);
		KEEP(*(ktest_suites))
		PROVIDE(__stop_ktest_suites = .);
		. = ALIGN(8);
		PROVIDE(__start_ktest_final = .);
		KEEP(*(ktest_final))
		PROVIDE(__stop_ktest_final = .);
		. = ALIGN(8);
		PROVIDE(__start_kbench = .);
		KEEP(*(kbench))
		PROVIDE(__stop_kbench = .);
		. = ALIGN(8);
		__start_test_hooks = .;
		KEEP(*(test_hooks))
		__stop_test_hooks = .;
		/*
		 * The symbol table, generated from a first link: last, so that
		 * its size moves no other symbol of the image.
		 */
		. = ALIGN(8);
		KEEP(*(kallsyms))
		__end_rodata = .;
	} :text
	. = ALIGN(0x200000);
	__end_rodata_hpage_align = .;

	. = ALIGN(4096);
	.data : AT(ADDR(.data) - LOAD_OFFSET) {
		_sdata = .;
		. = ALIGN(16384);
		KEEP(*(.data..init_task))
		. = ALIGN(4096);
		*(.data..page_aligned)
		*(.data .data.* .gnu.linkonce.d.*)
		*(.ref.data)
		/* Data a hibernation image neither saves nor restores. */
		. = ALIGN(4096);
		__nosave_begin = .;
		*(.data..nosave)
		. = ALIGN(4096);
		__nosave_end = .;
		/* Debug message descriptors: their flags change at run time. */
		. = ALIGN(8);
		__start___verbose = .;
		KEEP(*(__verbose))
		__stop___verbose = .;
		_edata = .;
	} :data
	/* The tick counter's low word: on this 64-bit system the whole of jiffies_64. */
	jiffies = jiffies_64;

	/*
	 * Lock-prefix offsets: kept while a uniprocessor boot may still switch
	 * to SMP, else released on their own pages.
	 */
	. = ALIGN(4096);
	.smp_locks : AT(ADDR(.smp_locks) - LOAD_OFFSET) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		. = ALIGN(4096);
		__smp_locks_end = .;
	} :data

	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - LOAD_OFFSET) {
		_sinittext = .;
		*(.init.text .init.text.*)
		*(.exit.text .exit.text.*)
		_einittext = .;
		/* Replacement bytes: only copied from, at start-up. */
		*(.altinstr_replacement)
	} :data

	.init.data : AT(ADDR(.init.data) - LOAD_OFFSET) {
		. = ALIGN(4096);
		KEEP(*(.init.data..page_aligned))
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(8);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		. = ALIGN(8);
		__parainstructions = .;
		KEEP(*(.parainstructions))
		__parainstructions_end = .;
		. = ALIGN(16);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		. = ALIGN(32);
		__earlycon_table = .;
		KEEP(*(__earlycon_table))
		__earlycon_table_end = .;
		. = ALIGN(8);
		__x86_cpu_dev_start = .;
		KEEP(*(SORT(.x86_cpu_dev.init.*)))
		__x86_cpu_dev_end = .;
		. = ALIGN(8);
		__start_ftrace_events = .;
		KEEP(*(_ftrace_events))
		__stop_ftrace_events = .;
		__start_ftrace_enum_maps = .;
		KEEP(*(_ftrace_enum_map))
		__stop_ftrace_enum_maps = .;
		. = ALIGN(8);
		__iommu_table = .;
		KEEP(*(.iommu_table))
		__iommu_table_end = .;
		. = ALIGN(8);
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
		__initcallrootfs_start = .;
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		__security_initcall_start = .;
		KEEP(*(.security_initcall.init))
		__security_initcall_end = .;
	} :data

	. = ALIGN(4096);
	/* Not named .data.*: the .data rule above would swallow it. */
	.percpu.data : AT(ADDR(.percpu.data) - LOAD_OFFSET) {
		__per_cpu_load = .;
		__per_cpu_start = .;
		KEEP(*(.percpu.data..first))
		. = ALIGN(4096);
		__per_cpu_user_mapped_start = .;
		KEEP(*(.percpu.data..user_mapped..page_aligned))
		KEEP(*(.percpu.data..user_mapped))
		. = ALIGN(4096);
		__per_cpu_user_mapped_end = .;
		KEEP(*(.percpu.data..page_aligned))
		KEEP(*(.percpu.data .percpu.data.*))
		. = ALIGN(64);
		__per_cpu_end = .;
	} :data

	. = ALIGN(4096);
	__init_end = .;

	.bss (NOLOAD) : AT(ADDR(.bss) - LOAD_OFFSET) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.* .gnu.linkonce.b.*)
		*(COMMON)
		. = ALIGN(8);
		__bss_stop = .;
	} :data

	. = ALIGN(4096);
	.brk (NOLOAD) : AT(ADDR(.brk) - LOAD_OFFSET) {
		__brk_base = .;
		. += 64 * 1024;
		. += 64 * 1024; /* dmi_alloc: the DMI scan's reserve */
		__brk_limit = .;
	} :data

	_end = .;

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack) *(.note.gnu.property)
		*(.comment) *(.discard) *(.discard.*)
	}
}

ASSERT(_end - _text <= 512 * 1024 * 1024, "kernel image bigger than KERNEL_IMAGE_SIZE")
