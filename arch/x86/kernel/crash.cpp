/*
 * The x86 side of a crash: stopping the other processors with an NMI while
 * saving their registers, putting this processor's interrupt hardware into
 * a state the crash kernel can boot from, and, for a crash kernel loaded
 * through kexec_file_load, the ELF core headers describing this kernel's
 * memory, the backup of the first 640 KiB and the crash kernel's memory map.
 */
#include <varno/kexec.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/rcupdate.h>
#include <asm/apic.h>
#include <asm/intel_pt.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/hpet.h>
#include <asm/io_apic.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/special_insns.h>
#include <asm/reboot.h>
#include <asm/setup.h>
#include <asm/smp.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec: " fmt

/* The content of the backup segment: the purgatory fills it at crash time. */
static unsigned long crash_zero_bytes;

extern "C" {
/* Set by a hypervisor module to clear the VM control structures loaded on a processor. */
void (*crash_vmclear_loaded_vmcss)(void);
}

namespace {

constexpr u32 MSR_VM_HSAVE_PA = 0xc0010117;
constexpr u32 MSR_EFER_NR = 0xc0000080;
constexpr u64 EFER_SVME_BIT = 1ULL << 12;

void cpu_crash_vmclear_loaded_vmcss(void)
{
	rcu_read_lock();
	void (*do_vmclear)(void) = rcu_dereference(crash_vmclear_loaded_vmcss);
	if (do_vmclear)
		do_vmclear();
	rcu_read_unlock();
}

/* A processor left in VMX operation ignores INIT; one in SVM keeps its host save area. */
void cpu_crash_leave_virtualisation(void)
{
	if (reboot_cpu_vmx_enabled())
		reboot_cpu_vmxoff();
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.extended_cpuid_level >= 0x8000000a &&
	    (cpuid_ecx(0x80000001) & (1U << 2))) {
		native_write_msr(MSR_VM_HSAVE_PA, 0, 0);
		u64 efer = native_read_msr(MSR_EFER_NR);
		native_write_msr(MSR_EFER_NR, (u32)(efer & ~EFER_SVME_BIT), (u32)((efer & ~EFER_SVME_BIT) >> 32));
	}
}

void kdump_nmi_callback(int cpu, struct pt_regs *regs)
{
	crash_save_cpu(regs, cpu);
	/* The trace data so far are handed over before the processor stops. */
	cpu_emergency_stop_pt();
	cpu_crash_vmclear_loaded_vmcss();
	cpu_crash_leave_virtualisation();
	disable_local_APIC();
}

} // namespace

extern "C" {

void kdump_nmi_shootdown_cpus(void)
{
	nmi_shootdown_cpus(kdump_nmi_callback);
	disable_local_APIC();
}

void native_machine_crash_shutdown(struct pt_regs *regs)
{
	local_irq_disable();
	crash_smp_send_stop();
	cpu_emergency_stop_pt();
	cpu_crash_vmclear_loaded_vmcss();
	cpu_crash_leave_virtualisation();
	/* A lock held by a stopped processor must not block the IO-APIC reset. */
	ioapic_zap_locks();
	disable_IO_APIC();
	lapic_shutdown();
	hpet_disable();
	crash_save_cpu(regs, raw_smp_processor_id());
}

int exclude_mem_range(struct crash_mem *mem, unsigned long long mstart, unsigned long long mend)
{
	for (unsigned int i = 0; i < mem->nr_ranges; i++) {
		unsigned long long start = mem->ranges[i].start;
		unsigned long long end = mem->ranges[i].end;

		if (mstart > end || mend < start)
			continue;
		/* Clip the excluded range to this one. */
		if (mstart < start)
			mstart = start;
		if (mend > end)
			mend = end;

		if (mstart == start && mend == end) {
			for (unsigned int j = i; j + 1 < mem->nr_ranges; j++)
				mem->ranges[j] = mem->ranges[j + 1];
			mem->nr_ranges--;
			return 0;
		}
		if (mstart > start && mend < end) {
			if (mem->nr_ranges >= CRASH_MAX_RANGES) {
				pr_err("Too many crash ranges after split\n");
				return -ENOMEM;
			}
			for (unsigned int j = mem->nr_ranges; j > i + 1; j--)
				mem->ranges[j] = mem->ranges[j - 1];
			mem->ranges[i].end = mstart - 1;
			mem->ranges[i + 1].start = mend + 1;
			mem->ranges[i + 1].end = end;
			mem->nr_ranges++;
			return 0;
		}
		if (mstart == start)
			mem->ranges[i].start = mend + 1;
		else
			mem->ranges[i].end = mstart - 1;
		return 0;
	}
	return 0;
}

} // extern "C"

namespace {

constexpr unsigned long BACKUP_SRC_END = 640 * 1024 - 1;

struct elf64_hdr {
	unsigned char e_ident[16];
	u16 e_type, e_machine;
	u32 e_version;
	u64 e_entry, e_phoff, e_shoff;
	u32 e_flags;
	u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
struct elf64_phdr {
	u32 p_type, p_flags;
	u64 p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};
static_assert(sizeof(struct elf64_hdr) == 64);
static_assert(sizeof(struct elf64_phdr) == 56);

struct crash_elf_data {
	struct kimage *image;
	unsigned int max_nr_ranges;
	struct elf64_hdr *ehdr;
	struct elf64_phdr *bufp;
	struct crash_mem mem;
};

int determine_backup_region(u64 start, u64 end, void *arg)
{
	struct kimage *image = (struct kimage *)arg;
	image->arch.backup_src_start = start;
	image->arch.backup_src_sz = end - start + 1;
	return 1;
}

int get_nr_ram_ranges_callback(u64 start, u64 end, void *arg)
{
	(*(unsigned int *)arg)++;
	return 0;
}

int add_elf_ram_headers(struct crash_elf_data *ced)
{
	struct kimage *image = ced->image;
	struct elf64_hdr *ehdr = ced->ehdr;
	for (unsigned int i = 0; i < ced->mem.nr_ranges; i++) {
		u64 mstart = ced->mem.ranges[i].start;
		u64 mend = ced->mem.ranges[i].end;
		struct elf64_phdr *phdr = ced->bufp++;
		phdr->p_type = 1; /* load */
		phdr->p_flags = 7;
		phdr->p_offset = mstart;
		if (mstart == image->arch.backup_src_start && (mend - mstart + 1) == image->arch.backup_src_sz)
			phdr->p_offset = image->arch.backup_load_addr;
		phdr->p_paddr = mstart;
		phdr->p_vaddr = mstart + PAGE_OFFSET;
		phdr->p_filesz = phdr->p_memsz = mend - mstart + 1;
		phdr->p_align = 0;
		ehdr->e_phnum++;
		pr_debug("Crash PT_LOAD elf header. phdr=%p vaddr=0x%llx, paddr=0x%llx, sz=0x%llx e_phnum=%d p_offset=0x%llx\n",
			 phdr, (unsigned long long)phdr->p_vaddr, (unsigned long long)phdr->p_paddr,
			 (unsigned long long)phdr->p_filesz, ehdr->e_phnum, (unsigned long long)phdr->p_offset);
	}
	return 0;
}

int prepare_elf64_ram_headers_callback(u64 start, u64 end, void *arg)
{
	struct crash_elf_data *ced = (struct crash_elf_data *)arg;
	ced->mem.nr_ranges = 1;
	ced->mem.ranges[0].start = start;
	ced->mem.ranges[0].end = end;

	int ret = exclude_mem_range(&ced->mem, crashk_res.start, crashk_res.end);
	if (ret)
		return ret;
	if (crashk_low_res.end) {
		ret = exclude_mem_range(&ced->mem, crashk_low_res.start, crashk_low_res.end);
		if (ret)
			return ret;
	}
	return add_elf_ram_headers(ced);
}

int prepare_elf_headers(struct kimage *image, void **addr, unsigned long *sz)
{
	struct crash_elf_data *ced = (struct crash_elf_data *)kzalloc(sizeof(*ced), GFP_KERNEL);
	if (!ced)
		return -ENOMEM;
	ced->image = image;

	unsigned int nr_ranges = 0;
	walk_system_ram_res(0, ~0ULL, &nr_ranges, get_nr_ram_ranges_callback);
	ced->max_nr_ranges = nr_ranges + 1;
	if (crashk_low_res.end)
		ced->max_nr_ranges++;

	unsigned long elf_sz = sizeof(struct elf64_hdr) +
			       sizeof(struct elf64_phdr) * (nr_cpu_ids + 1 + ced->max_nr_ranges + 1);
	elf_sz = ALIGN(elf_sz, PAGE_SIZE);
	void *buf = vzalloc(elf_sz);
	if (!buf) {
		kfree(ced);
		return -ENOMEM;
	}

	struct elf64_hdr *ehdr = (struct elf64_hdr *)buf;
	memcpy(ehdr->e_ident, "\177ELF", 4);
	ehdr->e_ident[4] = 2; /* 64-bit */
	ehdr->e_ident[5] = 1; /* little-endian */
	ehdr->e_ident[6] = 1; /* version */
	ehdr->e_type = 4;     /* core */
	ehdr->e_machine = 62;
	ehdr->e_version = 1;
	ehdr->e_phoff = sizeof(struct elf64_hdr);
	ehdr->e_ehsize = sizeof(struct elf64_hdr);
	ehdr->e_phentsize = sizeof(struct elf64_phdr);

	struct elf64_phdr *phdr = (struct elf64_phdr *)(ehdr + 1);
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		phdr->p_type = 4; /* note */
		phdr->p_offset = phdr->p_paddr = crash_notes_paddr((int)cpu);
		phdr->p_filesz = phdr->p_memsz = CRASH_NOTE_BYTES;
		ehdr->e_phnum++;
		phdr++;
	}

	phdr->p_type = 4;
	phdr->p_offset = phdr->p_paddr = paddr_vmcoreinfo_note();
	phdr->p_filesz = phdr->p_memsz = VMCOREINFO_NOTE_SIZE;
	ehdr->e_phnum++;
	phdr++;

	phdr->p_type = 1;
	phdr->p_flags = 7;
	phdr->p_vaddr = (unsigned long)_text;
	phdr->p_filesz = phdr->p_memsz = (unsigned long)(_end - _text);
	phdr->p_offset = phdr->p_paddr = __pa_symbol(_text);
	ehdr->e_phnum++;
	phdr++;

	ced->ehdr = ehdr;
	ced->bufp = phdr;
	int ret = walk_system_ram_res(0, ~0ULL, ced, prepare_elf64_ram_headers_callback);
	if (ret < 0) {
		vfree(buf);
		kfree(ced);
		return ret;
	}
	kfree(ced);
	*addr = buf;
	*sz = elf_sz;
	return 0;
}

int add_e820_entry(struct boot_params *params, struct e820entry *entry)
{
	unsigned int nr = params->e820_entries;
	if (nr >= E820MAX)
		return 1;
	memcpy(&params->e820_map[nr], entry, sizeof(*entry));
	params->e820_entries = (u8)(nr + 1);
	return 0;
}

struct crash_memmap_data {
	struct boot_params *params;
	unsigned int type;
};

int memmap_entry_callback(u64 start, u64 end, void *arg)
{
	struct crash_memmap_data *cmd = (struct crash_memmap_data *)arg;
	struct e820entry ei = { .addr = start, .size = end - start + 1, .type = cmd->type };
	add_e820_entry(cmd->params, &ei);
	return 0;
}

} // namespace

extern "C" {

int crash_load_segments(struct kimage *image)
{
	int ret;

	ret = walk_system_ram_res(0, BACKUP_SRC_END, image, determine_backup_region);
	if (ret < 0)
		return ret;

	if (image->arch.backup_src_sz) {
		struct kexec_buf kbuf = {
			.image = image,
			.buffer = (char *)&crash_zero_bytes,
			.bufsz = sizeof(crash_zero_bytes),
			.mem = 0,
			.memsz = image->arch.backup_src_sz,
			.buf_align = PAGE_SIZE,
			.buf_min = 0,
			.buf_max = ~0UL,
			.top_down = false,
		};
		ret = kexec_add_buffer(&kbuf);
		if (ret)
			return ret;
		image->arch.backup_load_addr = kbuf.mem;
		pr_debug("Loaded backup region at 0x%lx backup_start=0x%lx memsz=0x%lx\n", kbuf.mem,
			 image->arch.backup_src_start, kbuf.memsz);
	}

	void *elf_addr;
	unsigned long elf_sz;
	ret = prepare_elf_headers(image, &elf_addr, &elf_sz);
	if (ret)
		return ret;
	image->arch.elf_headers = elf_addr;
	image->arch.elf_headers_sz = elf_sz;

	struct kexec_buf kbuf = {
		.image = image,
		.buffer = (char *)elf_addr,
		.bufsz = elf_sz,
		.mem = 0,
		.memsz = elf_sz,
		.buf_align = PAGE_SIZE,
		.buf_min = 0,
		.buf_max = ~0UL,
		.top_down = false,
	};
	ret = kexec_add_buffer(&kbuf);
	if (ret) {
		vfree(elf_addr);
		image->arch.elf_headers = nullptr;
		return ret;
	}
	image->arch.elf_load_addr = kbuf.mem;
	pr_debug("Loaded ELF headers at 0x%lx bufsz=0x%lx memsz=0x%lx\n", image->arch.elf_load_addr, elf_sz, elf_sz);
	return 0;
}

int crash_setup_memmap_entries(struct kimage *image, struct boot_params *params)
{
	struct crash_mem *cmem = (struct crash_mem *)vzalloc(sizeof(*cmem));
	if (!cmem)
		return -ENOMEM;

	struct crash_memmap_data cmd = { .params = params, .type = E820_RAM };
	params->e820_entries = 0;

	struct e820entry ei = {
		.addr = image->arch.backup_src_start,
		.size = image->arch.backup_src_sz,
		.type = E820_RAM,
	};
	add_e820_entry(params, &ei);

	cmd.type = E820_ACPI;
	walk_iomem_res_desc(IORES_DESC_ACPI_TABLES, IORES_F_MEM | IORES_F_BUSY, 0, ~0ULL, &cmd,
			    memmap_entry_callback);
	cmd.type = E820_NVS;
	walk_iomem_res_desc(IORES_DESC_ACPI_NV_STORAGE, IORES_F_MEM | IORES_F_BUSY, 0, ~0ULL, &cmd,
			    memmap_entry_callback);

	if (crashk_low_res.end) {
		ei.addr = crashk_low_res.start;
		ei.size = crashk_low_res.end - crashk_low_res.start + 1;
		ei.type = E820_RAM;
		add_e820_entry(params, &ei);
	}

	int ret = 0;
	cmem->ranges[0].start = crashk_res.start;
	cmem->ranges[0].end = crashk_res.end;
	cmem->nr_ranges = 1;
	if (image->arch.backup_src_sz) {
		ret = exclude_mem_range(cmem, image->arch.backup_load_addr,
					image->arch.backup_load_addr + image->arch.backup_src_sz - 1);
		if (ret)
			goto out;
	}
	ret = exclude_mem_range(cmem, image->arch.elf_load_addr,
				image->arch.elf_load_addr + image->arch.elf_headers_sz - 1);
	if (ret)
		goto out;

	for (unsigned int i = 0; i < cmem->nr_ranges; i++) {
		ei.size = cmem->ranges[i].end - cmem->ranges[i].start + 1;
		if (ei.size < PAGE_SIZE)
			continue;
		ei.addr = cmem->ranges[i].start;
		ei.type = E820_RAM;
		add_e820_entry(params, &ei);
	}
out:
	vfree(cmem);
	return ret;
}

} // extern "C"
