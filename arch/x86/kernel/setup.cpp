/*
 * Architecture set-up: the firmware memory map, boot memory, the early option
 * pass and the initial RAM disk, in the fixed order start-up relies on. Steps
 * whose subsystem is not built yet keep their place as FIXME lines.
 */
#include <varno/dmi.h>
#include <varno/swiotlb.h>
#include <varno/security.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/notifier.h>
#include <varno/fs.h>
#include <varno/mm_space.h>
#include <varno/root_dev.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <asm/apic.h>
#include <asm/numa.h>
#include <varno/acpi.h>
#include <asm/acpi.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <varno/string.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/mtrr.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/pgtable.h>
#include <asm/pat.h>
#include <varno/early_ioremap.h>
#include <varno/mminit.h>
#include <varno/cmdline.h>
#include <asm/alternative.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/hypervisor.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include <asm/traps.h>
#include <varno/clocksource.h>
#include <varno/i8253.h>
#include <asm/realmode.h>
#include <asm/smp.h>
#include <asm/bios_ebda.h>
#include <asm/x86_init.h>
#include <asm/vsmp.h>
#include <varno/screen_info.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <asm/vsyscall.h>
#include <asm/kaiser.h>
#include <varno/kexec.h>
#include <asm/mce.h>
#include <asm/early-quirks.h>
#include <asm/pci-direct.h>
#include <varno/iscsi_ibft.h>

extern "C" {
unsigned long max_pfn, max_low_pfn, max_possible_pfn, min_low_pfn, max_pfn_mapped;
void *high_memory;
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
unsigned long _brk_start = (unsigned long)__brk_base;
unsigned long _brk_end = (unsigned long)__brk_base;
int bootloader_type, bootloader_version;
/* The display as the boot code left it; the boot parameter page is not kept. */
struct screen_info screen_info;
struct edid_info edid_info;
unsigned long saved_video_mode;
unsigned long mmu_cr4_features;
}

/* The kernel image in the I/O memory tree, so nothing else claims its RAM. */
static struct resource code_resource = {
	.name = "Kernel code",
	.flags = IORES_F_BUSY | IORES_F_SYSRAM | IORES_F_MEM,
};
static struct resource data_resource = {
	.name = "Kernel data",
	.flags = IORES_F_BUSY | IORES_F_SYSRAM | IORES_F_MEM,
};
static struct resource bss_resource = {
	.name = "Kernel bss",
	.flags = IORES_F_BUSY | IORES_F_SYSRAM | IORES_F_MEM,
};

/*
 * The width of physical addresses, for the top of the I/O memory tree. Processors without the
 * extended address-size leaf have 36 bits.
 */
static unsigned int __init phys_addr_bits(void)
{
	if (cpuid_eax(0x80000000) >= 0x80000008)
		return cpuid_eax(0x80000008) & 0xff;
	return 36;
}

static char __initdata command_line[COMMAND_LINE_SIZE];
static unsigned long reserve_low = 64 * 1024;

/* Boot-time bump allocator inside the image, closed at the end of set-up. */
extern "C" void *__init extend_brk(size_t size, size_t align)
{
	size_t mask = align - 1;
	if (!_brk_start || (align & mask))
		panic("extend_brk: %s", !_brk_start ? "brk area closed" : "bad alignment");
	_brk_end = (_brk_end + mask) & ~mask;
	if ((char *)(_brk_end + size) > __brk_limit)
		panic("extend_brk: out of brk space");
	void *ret = (void *)_brk_end;
	_brk_end += size;
	memset(ret, 0, size);
	return ret;
}

static int __init parse_reservelow(char *p)
{
	if (!p)
		return -EINVAL;
	char *end;
	unsigned long long size = memparse(p, &end);
	if (size < 4096)
		size = 4096;
	if (size > 640 * 1024)
		size = 640 * 1024;
	reserve_low = size;
	return 0;
}
early_param("reservelow", parse_reservelow);

static u64 __init ramdisk_image(void)
{
	return boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
}
static u64 __init ramdisk_size(void)
{
	return boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32);
}
/*
 * The loader's RAM disk must lie inside the physical address space: a range that wraps past
 * the top would pass every later test as a small one at address 0, and one beyond the
 * address width cannot be mapped to be read or moved.
 */
static bool __init ramdisk_addressable(void)
{
	u64 end = ramdisk_image() + ramdisk_size();

	return end > ramdisk_image() && end <= 1ULL << __PHYSICAL_MASK_SHIFT;
}
static bool __init have_ramdisk(void)
{
	return boot_params.hdr.type_of_loader && ramdisk_image() && ramdisk_size() &&
	       ramdisk_addressable();
}

static void __init early_reserve_initrd(void)
{
	if (have_ramdisk())
		memblock_reserve(ramdisk_image(), PAGE_ALIGN(ramdisk_size()));
	else if (boot_params.hdr.type_of_loader && ramdisk_image() && ramdisk_size())
		pr_err("RAMDISK: %#llx bytes at %#llx lie outside the physical address space, ignored\n",
		       (unsigned long long)ramdisk_size(), (unsigned long long)ramdisk_image());
}

static void __init parse_setup_data(void)
{
	for (u64 pa = boot_params.hdr.setup_data; pa;) {
		const struct setup_data *data = (const struct setup_data *)__va(pa);
		/* Header and data; a length near 4 GiB must not wrap to a few bytes. */
		u64 len = (u64)data->len + sizeof(*data);
		if (data->type == SETUP_E820_EXT)
			parse_e820_ext(pa, len > U32_MAX ? U32_MAX : (u32)len);
		/* FIXME: SETUP_EFI goes to parse_efi_setup() once EFI support exists. */
		pa = data->next;
	}
}

static void __init memblock_x86_reserve_range_setup_data(void)
{
	for (u64 pa = boot_params.hdr.setup_data; pa;) {
		const struct setup_data *data = (const struct setup_data *)__va(pa);
		memblock_reserve(pa, sizeof(*data) + data->len);
		pa = data->next;
	}
}

static void __init e820_reserve_setup_data(void)
{
	u64 pa = boot_params.hdr.setup_data;
	if (!pa)
		return;
	while (pa) {
		const struct setup_data *data = (const struct setup_data *)__va(pa);
		e820_update_range(pa, sizeof(*data) + data->len, E820_RAM, E820_RESERVED_KERN);
		pa = data->next;
	}
	sanitize_e820_map(e820->map, ARRAY_SIZE(e820->map), &e820->nr_map);
	memcpy(e820_saved, e820, sizeof(*e820));
	pr_info("extended physical RAM map:\n");
	e820_print_map("reserve setup_data");
}

static void __init trim_bios_range(void)
{
	e820_update_range(0, PAGE_SIZE, E820_RAM, E820_RESERVED);
	e820_remove_range(0xa0000, 0x100000 - 0xa0000, E820_RAM, 1);
	sanitize_e820_map(e820->map, ARRAY_SIZE(e820->map), &e820->nr_map);
}

static void __init e820_add_kernel_range(void)
{
	u64 start = __pa_symbol(_text);
	u64 size = __pa_symbol(_end) - start;
	if (e820_all_mapped(start, start + size, E820_RAM))
		return;
	pr_warn(".text .data .bss are not marked as E820_RAM!\n");
	e820_remove_range(start, size, E820_RAM, 0);
	e820_add_region(start, size, E820_RAM);
}

static void __init reserve_brk(void)
{
	if (_brk_end > _brk_start)
		memblock_reserve(__pa(_brk_start), _brk_end - _brk_start);
	_brk_start = 0;
}

/*
 * Sandy Bridge graphics cannot reach a few pages of RAM (and nothing below
 * 1 MiB); anything put there reads back wrong for the GPU, so the pages
 * never become free memory.
 */
/* An iSCSI boot table in low memory stays where the firmware left it. */
static void __init reserve_ibft_region(void)
{
	unsigned long size;
	unsigned long addr = find_ibft_region(&size);

	if (size)
		memblock_reserve(addr, size);
}

static void __init trim_snb_memory(void)
{
	static const unsigned long bad_pages[] = { 0x20050000, 0x20110000, 0x20130000, 0x20138000, 0x40004000 };
	static const u16 snb_ids[] = { 0x0102, 0x0112, 0x0122, 0x0106, 0x0116, 0x0126, 0x010a };

	if (!early_pci_allowed() || read_pci_config_16(0, 2, 0, 0x00) != 0x8086)
		return;
	u16 id = read_pci_config_16(0, 2, 0, 0x02);
	bool snb = false;
	for (u16 known : snb_ids)
		snb |= id == known;
	if (!snb)
		return;

	printk(KERN_DEBUG "reserving inaccessible SNB gfx pages\n");
	memblock_reserve(0, 1 << 20);
	for (unsigned long page : bad_pages)
		if (memblock_reserve(page, PAGE_SIZE))
			printk(KERN_WARNING "failed to reserve 0x%08lx\n", page);
}

static void __init trim_low_memory_range(void)
{
	memblock_reserve(0, ALIGN(reserve_low, PAGE_SIZE));
}

static void __init reserve_initrd(void)
{
	if (!have_ramdisk())
		return;
	u64 start = ramdisk_image();
	u64 size = ramdisk_size();
	u64 end = PAGE_ALIGN(start + size);
	u64 mapped = (u64)max_pfn_mapped << PAGE_SHIFT;

	initrd_start = 0;
	if (size >= mapped / 2)
		panic("initrd too large to handle, disabling initrd (%lld needed, %lld available)\n",
		      (long long)size, (long long)(mapped / 2));

	pr_info("RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)start,
		(unsigned long long)end - 1);

	if (end <= mapped) {
		initrd_start = (unsigned long)__va(start);
		initrd_end = initrd_start + size;
		return;
	}

	u64 area = PAGE_ALIGN(size);
	u64 relocated = memblock_find_in_range(0, mapped, area, PAGE_SIZE);
	if (!relocated)
		panic("Cannot find place for new RAMDISK of size %lld\n", (long long)size);
	memblock_reserve(relocated, area);
	initrd_start = (unsigned long)__va(relocated);
	initrd_end = initrd_start + size;
	pr_info("Allocated new RAMDISK: [mem %#010llx-%#010llx]\n", (unsigned long long)relocated,
		(unsigned long long)(relocated + size - 1));
	/* The direct mapping stops at the mapped maximum: read the old place through the early windows. */
	copy_from_early_mem((void *)initrd_start, start, size);
	pr_info("Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
		(unsigned long long)start, (unsigned long long)(start + size - 1),
		(unsigned long long)relocated, (unsigned long long)(relocated + size - 1));
	memblock_free(start, end - start);
}

/* ---- Memory for a crash kernel ("crashkernel=") ---- */

#define CRASH_ALIGN      (16UL << 20)
#define CRASH_ADDR_LOW_MAX  0x38000000ULL     /* 896 MiB */
#define CRASH_ADDR_HIGH_MAX 0x400000000000ULL /* 64 TiB */

static int __init reserve_crashkernel_low(void)
{
	unsigned long long low_base = 0, low_size = 0;
	unsigned long long total_low_mem = memblock_mem_size(1UL << (32 - PAGE_SHIFT));

	int ret = parse_crashkernel_low(boot_command_line, total_low_mem, &low_size, &low_base);
	if (ret) {
		/* No ",low" value: room for the I/O TLB and some more, 256 MiB at least. */
		low_size = max(swiotlb_size_or_default() + (8UL << 20), 256UL << 20);
	} else if (!low_size) {
		/* ",low" of 0: the crash kernel asked for no low memory. */
		return 0;
	}

	low_base = memblock_find_in_range(0, 1ULL << 32, low_size, CRASH_ALIGN);
	if (!low_base) {
		pr_err("Cannot reserve %ldMB crashkernel low memory, please try smaller size.\n",
		       (unsigned long)(low_size >> 20));
		return -ENOMEM;
	}
	if (memblock_reserve(low_base, low_size)) {
		pr_err("%s: Error reserving crashkernel low memblock.\n", __func__);
		return -ENOMEM;
	}
	pr_info("Reserving %ldMB of low memory at %ldMB for crashkernel (System low RAM: %ldMB)\n",
		(unsigned long)(low_size >> 20), (unsigned long)(low_base >> 20), (unsigned long)(total_low_mem >> 20));
	crashk_low_res.start = low_base;
	crashk_low_res.end = low_base + low_size - 1;
	insert_resource(&iomem_resource, &crashk_low_res);
	return 0;
}

static void __init reserve_crashkernel(void)
{
	unsigned long long crash_size, crash_base, total_mem;
	bool high = false;

	total_mem = memblock_phys_mem_size();
	int ret = parse_crashkernel(boot_command_line, total_mem, &crash_size, &crash_base);
	if (ret != 0 || crash_size == 0) {
		ret = parse_crashkernel_high(boot_command_line, total_mem, &crash_size, &crash_base);
		if (ret != 0 || crash_size == 0)
			return;
		high = true;
	}

	if (crash_base == 0) {
		crash_base = memblock_find_in_range(CRASH_ALIGN, high ? CRASH_ADDR_HIGH_MAX : CRASH_ADDR_LOW_MAX,
						    crash_size, CRASH_ALIGN);
		if (!crash_base) {
			pr_info("crashkernel reservation failed - No suitable area found.\n");
			return;
		}
	} else {
		unsigned long long start = memblock_find_in_range(crash_base, crash_base + crash_size, crash_size,
								  1 << 20);
		if (start != crash_base) {
			pr_info("crashkernel reservation failed - memory is in use.\n");
			return;
		}
	}
	if (memblock_reserve(crash_base, crash_size)) {
		pr_err("%s: Error reserving crashkernel memblock.\n", __func__);
		return;
	}
	/* A reservation above 4 GiB: the crash kernel still needs memory below for DMA. */
	if (crash_base >= (1ULL << 32) && reserve_crashkernel_low()) {
		memblock_free(crash_base, crash_size);
		return;
	}

	pr_info("Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
		(unsigned long)(crash_size >> 20), (unsigned long)(crash_base >> 20), (unsigned long)(total_mem >> 20));
	crashk_res.start = crash_base;
	crashk_res.end = crash_base + crash_size - 1;
	insert_resource(&iomem_resource, &crashk_res);
}

extern "C" void __init setup_arch(char **cmdline_p)
{
	/* The boot task, and every task forked from it, starts with the user address limit. */
	init_task.thread.addr_limit = USER_DS;
	memblock_reserve(__pa_symbol(_text), __pa_symbol(__bss_stop) - __pa_symbol(_text));
	early_reserve_initrd();

	pr_info("Command line: %s\n", boot_command_line);

	early_trap_init();
	early_cpu_init();
	early_ioremap_init();

	bootloader_type = boot_params.hdr.type_of_loader;
	if ((bootloader_type >> 4) == 0xe) {
		bootloader_type &= 0xf;
		bootloader_type |= (boot_params.hdr.ext_loader_type + 0x10) << 4;
	}
	bootloader_version = bootloader_type & 0xf;
	bootloader_version |= boot_params.hdr.ext_loader_ver << 4;
	/* The header's root device: major in the high byte, minor in the low one. */
	ROOT_DEV = MKDEV((u32)(boot_params.hdr.root_dev >> 8), (u32)(boot_params.hdr.root_dev & 0xff));
	screen_info = boot_params.screen_info;
	edid_info = boot_params.edid_info;
	saved_video_mode = boot_params.hdr.vid_mode;
	/* FIXME: EFI detection from the loader signature -- EFI support. */
	x86_init.oem.arch_setup();
	iomem_resource.end = (1ULL << phys_addr_bits()) - 1;

	setup_memory_map();
	parse_setup_data();
	/* FIXME: copy_edd() -- EDD data. */
	if (!boot_params.hdr.root_flags)
		root_mountflags &= ~MS_RDONLY;
	init_mm.start_code = (unsigned long)_text;
	init_mm.end_code = (unsigned long)_etext;
	init_mm.end_data = (unsigned long)_edata;
	init_mm.brk = _brk_end;
	code_resource.start = __pa_symbol(_text);
	code_resource.end = __pa_symbol(_etext) - 1;
	/* Read-only data sits between text and data; it belongs to the data range. */
	data_resource.start = __pa_symbol(_etext);
	data_resource.end = __pa_symbol(_edata) - 1;
	bss_resource.start = __pa_symbol(__bss_start);
	bss_resource.end = __pa_symbol(__bss_stop) - 1;

	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	x86_configure_nx();
	parse_early_param();
	x86_report_nx();

	memblock_x86_reserve_range_setup_data();
	if (acpi_mps_check()) {
		disable_apic = 1;
		setup_clear_cpu_cap(X86_FEATURE_APIC);
	}
	if (pci_early_dump_regs)
		early_dump_pci_devices();
	e820_reserve_setup_data();
	finish_e820_parsing();

	/* FIXME: efi_init() -- firmware interfaces. */
	dmi_scan_machine();
	dmi_memdev_walk();
	dmi_set_dump_stack_arch_desc();
	init_hypervisor_platform();
	kaiser_check_boottime_disable();
	x86_init.resources.probe_roms();
	insert_resource(&iomem_resource, &code_resource);
	insert_resource(&iomem_resource, &data_resource);
	insert_resource(&iomem_resource, &bss_resource);

	e820_add_kernel_range();
	trim_bios_range();
	early_gart_iommu_check();

	max_pfn = e820_end_of_ram_pfn();
	mtrr_bp_init();
	if (mtrr_trim_uncached_memory(max_pfn))
		max_pfn = e820_end_of_ram_pfn();
	max_possible_pfn = max_pfn;

	init_cache_modes();
	kernel_randomize_memory();
	check_x2apic();

	if (max_pfn > (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn = e820_end_of_low_ram_pfn();
	else
		max_low_pfn = max_pfn;
	high_memory = __va(max_pfn << PAGE_SHIFT);

	x86_init.mpparse.find_smp_config();
	reserve_ibft_region();
	early_alloc_pgt_buf();
	reserve_brk();

	cleanup_highmap();
	memblock_set_current_limit(0x100000);
	memblock_x86_fill();
	reserve_bios_regions();
	/* FIXME: efi_find_mirror(), efi_esrt_init(), efi_reserve_boot_services() -- EFI. */
	early_reserve_e820_mpc_new();
	reserve_real_mode();
	trim_snb_memory();

	trim_low_memory_range();

	mmu_cr4_features = __read_cr4();
	init_mem_mapping();
	early_trap_pf_init();
	/* The trampoline copy itself is filled by the early initcall init_real_mode. */
	memblock_set_current_limit((phys_addr_t)max_pfn_mapped << PAGE_SHIFT);
	setup_log_buf(1);

	if (boot_params.secure_boot)
		set_securelevel(1);

	reserve_initrd();

	acpi_table_upgrade();
	vsmp_init();
	io_delay_init();
	acpi_boot_table_init();
	early_acpi_boot_init();
	initmem_init();
	reserve_crashkernel();
	memblock_find_dma_reserve();
	kvmclock_init();
	x86_init.paging.pagetable_init();
	early_ioremap_reset();
	map_vsyscall();
	early_quirks();
	acpi_boot_init();
	/* FIXME: sfi_init() -- SFI. */
	if (smp_found_config)
		x86_init.mpparse.get_smp_config(0);
	init_apic_mappings();
	prefill_possible_map();
	init_cpu_to_node();
	io_apic_init_mappings();
	kvm_guest_init();
	e820_reserve_resources();
	e820_mark_nosave_regions(max_low_pfn);
	x86_init.resources.reserve_resources();
	e820_setup_gap();
	/*
	 * The text console, unless an EFI machine has ordinary memory where the
	 * text window would be. FIXME: EFI boots are not detected yet.
	 */
	conswitchp = &vga_con;
	x86_init.oem.banner();
	x86_init.timers.wallclock_init();
	mcheck_init();
	arch_init_ideal_nops();
	register_refined_jiffies(PIT_TICK_RATE);
}

/* Where the image ran: a panic report is read against the link addresses. */
static int dump_kernel_offset(struct notifier_block *, unsigned long, void *)
{
	if (boot_params.hdr.loadflags & KASLR_FLAG) {
		pr_emerg("Kernel Offset: 0x%lx from 0x%lx (relocation range: 0x%lx-0x%lx)\n",
			 (unsigned long)_text - __START_KERNEL, __START_KERNEL, __START_KERNEL_map,
			 __START_KERNEL_map + KERNEL_IMAGE_SIZE - 1);
	} else {
		pr_emerg("Kernel Offset: disabled\n");
	}
	return 0;
}

static struct notifier_block kernel_offset_notifier = {
	.notifier_call = dump_kernel_offset,
};

static int __init register_kernel_offset_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
	return 0;
}
device_initcall(register_kernel_offset_dumper);
