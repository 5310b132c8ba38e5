/*
 * The bzImage loader of kexec_file_load: accepts 64-bit bzImage files and
 * lays out the purgatory, one buffer with the boot parameters and the
 * command line, the protected-mode kernel and the initial RAM disk, filling
 * the boot parameters as a boot loader would. The purgatory enters the new
 * kernel's 64-bit entry point with %rsi at the boot parameters.
 */
#include <varno/kexec.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/page.h>

#undef pr_fmt
#define pr_fmt(fmt) "kexec-bzImage64: " fmt

/* Room for "elfcorehdr=0x<address> " ahead of a crash kernel's command line. */
#define MAX_ELFCOREHDR_STR_LEN 30
/* The boot parameters sit at or above this address. */
#define MIN_BOOTPARAM_ADDR 0x3000
#define MIN_PURGATORY_ADDR 0x3000
#define MIN_KERNEL_LOAD_ADDR 0x100000
#define MIN_INITRD_LOAD_ADDR 0x1000000

namespace {

struct bzimage64_data {
	void *bootparams_buf;
};

/* The purgatory's register block "entry64_regs". */
struct kexec_entry64_regs {
	u64 rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
	u64 r8, r9, r10, r11, r12, r13, r14, r15;
	u64 rip;
};
static_assert(sizeof(struct kexec_entry64_regs) == 136);

int setup_initrd(struct boot_params *params, unsigned long initrd_load_addr, unsigned long initrd_len)
{
	params->hdr.ramdisk_image = (u32)(initrd_load_addr & 0xffffffffUL);
	params->hdr.ramdisk_size = (u32)(initrd_len & 0xffffffffUL);
	params->ext_ramdisk_image = (u32)(initrd_load_addr >> 32);
	params->ext_ramdisk_size = (u32)(initrd_len >> 32);
	return 0;
}

int setup_cmdline(struct kimage *image, struct boot_params *params, unsigned long bootparams_load_addr,
		  unsigned long cmdline_offset, char *cmdline, unsigned long cmdline_len)
{
	char *cmdline_ptr = (char *)params + cmdline_offset;
	unsigned long cmdline_ptr_phys;
	unsigned int len = 0;

	if (image->type == KEXEC_TYPE_CRASH) {
		len = (unsigned int)snprintf(cmdline_ptr, MAX_ELFCOREHDR_STR_LEN, "elfcorehdr=0x%lx ",
					     image->arch.elf_load_addr);
	}
	if (cmdline_len) {
		memcpy(cmdline_ptr + len, cmdline, cmdline_len);
		cmdline_len += len;
		cmdline_ptr[cmdline_len - 1] = '\0';
	} else {
		cmdline_ptr[len] = '\0';
	}

	pr_debug("Final command line is: %s\n", cmdline_ptr);
	cmdline_ptr_phys = bootparams_load_addr + cmdline_offset;
	params->hdr.cmd_line_ptr = (u32)(cmdline_ptr_phys & 0xffffffffUL);
	u32 hi = (u32)(cmdline_ptr_phys >> 32);
	if (hi)
		params->ext_cmd_line_ptr = hi;
	return 0;
}

int setup_e820_entries(struct boot_params *params)
{
	unsigned int nr = min_t(unsigned int, e820_saved->nr_map, E820MAX);
	memcpy(params->e820_map, e820_saved->map, nr * sizeof(struct e820entry));
	params->e820_entries = (u8)nr;
	return 0;
}

int setup_boot_parameters(struct kimage *image, struct boot_params *params)
{
	params->hdr.hardware_subarch = boot_params.hdr.hardware_subarch;
	memcpy(&params->screen_info, &boot_params.screen_info, sizeof(struct screen_info));
	params->screen_info.ext_mem_k = 0;
	params->alt_mem_k = 0;
	memset(&params->apm_bios_info, 0, sizeof(params->apm_bios_info));
	memset(params->hd0_info, 0, sizeof(params->hd0_info));
	memset(params->hd1_info, 0, sizeof(params->hd1_info));

	if (image->type == KEXEC_TYPE_CRASH) {
		int ret = crash_setup_memmap_entries(image, params);
		if (ret)
			return ret;
	} else {
		setup_e820_entries(params);
	}

	unsigned int nr_e820_entries = params->e820_entries;
	for (unsigned int i = 0; i < nr_e820_entries; i++) {
		if (params->e820_map[i].type != E820_RAM)
			continue;
		unsigned long start = params->e820_map[i].addr;
		unsigned long end = params->e820_map[i].addr + params->e820_map[i].size - 1;
		if (start <= 0x100000 && end > 0x100000) {
			unsigned long mem_k = (end >> 10) - (0x100000 >> 10);
			params->screen_info.ext_mem_k = (u16)min(mem_k, 0xfc00UL);
			params->alt_mem_k = (u32)min(mem_k, 0xffffffffUL);
		}
	}

	/* This system boots without EFI: no EFI memory map is passed on. */

	memcpy(params->eddbuf, boot_params.eddbuf, EDDMAXNR * sizeof(struct edd_info));
	params->eddbuf_entries = boot_params.eddbuf_entries;
	params->edd_mbr_sig_buf_entries = boot_params.edd_mbr_sig_buf_entries;
	memcpy(params->edd_mbr_sig_buffer, boot_params.edd_mbr_sig_buffer, EDD_MBR_SIG_MAX * sizeof(u32));
	return 0;
}

int bzImage64_probe(const char *buf, unsigned long len)
{
	const struct setup_header *header;

	if (len < 2 * 512) {
		pr_err("File is too short to be a bzImage\n");
		return -ENOEXEC;
	}
	header = (const struct setup_header *)(buf + offsetof(struct boot_params, hdr));
	if (memcmp((const char *)&header->header, "HdrS", 4) != 0) {
		pr_err("Not a bzImage\n");
		return -ENOEXEC;
	}
	if (header->boot_flag != 0xAA55) {
		pr_err("No x86 boot sector present\n");
		return -ENOEXEC;
	}
	if (header->version < 0x020C) {
		pr_err("Must be at least protocol version 2.12\n");
		return -ENOEXEC;
	}
	if (!(header->loadflags & LOADED_HIGH)) {
		pr_err("zImage not a bzImage\n");
		return -ENOEXEC;
	}
	if (!(header->xloadflags & XLF_KERNEL_64)) {
		pr_err("Not a bzImage64. XLF_KERNEL_64 is not set.\n");
		return -ENOEXEC;
	}
	if (!(header->xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G)) {
		pr_err("XLF_CAN_BE_LOADED_ABOVE_4G is not set.\n");
		return -ENOEXEC;
	}
	/* No EFI runtime services here, so no 32-bit firmware limit either. */
	pr_debug("It's a relocatable bzImage64\n");
	return 0;
}

void *bzImage64_load(struct kimage *image, char *kernel, unsigned long kernel_len, char *initrd,
		     unsigned long initrd_len, char *cmdline, unsigned long cmdline_len)
{
	const struct setup_header *header = (const struct setup_header *)(kernel + offsetof(struct boot_params, hdr));
	struct boot_params *params;
	unsigned long bootparam_load_addr, kernel_load_addr, initrd_load_addr;
	unsigned long purgatory_load_addr;
	unsigned long efi_map_offset, efi_map_sz, efi_setup_data_offset;
	struct bzimage64_data *ldata;
	struct kexec_entry64_regs regs64;
	void *stack;
	int ret;

	unsigned int setup_sects = header->setup_sects ? header->setup_sects : 4;
	unsigned long kern16_size = ((unsigned long)setup_sects + 1) * 512;
	if (kernel_len < kern16_size) {
		pr_err("bzImage truncated\n");
		return ERR_PTR(-ENOEXEC);
	}

	if (cmdline_len > header->cmdline_size) {
		pr_err("Kernel command line too long\n");
		return ERR_PTR(-EINVAL);
	}
	if (cmdline_len + MAX_ELFCOREHDR_STR_LEN > header->cmdline_size) {
		pr_debug("Appending elfcorehdr=<addr> to command line exceeds maximum allowed length\n");
		return ERR_PTR(-EINVAL);
	}

	if (image->type == KEXEC_TYPE_CRASH) {
		ret = crash_load_segments(image);
		if (ret)
			return ERR_PTR(ret);
	}

	ret = kexec_load_purgatory(image, MIN_PURGATORY_ADDR, ~0UL, 1, &purgatory_load_addr);
	if (ret) {
		pr_err("Loading purgatory failed\n");
		return ERR_PTR(ret);
	}
	pr_debug("Loaded purgatory at 0x%lx\n", purgatory_load_addr);

	/* No EFI runtime map is passed on: its area and the setup record stay empty. */
	efi_map_sz = 0;
	efi_map_offset = ALIGN(sizeof(struct boot_params) + cmdline_len + MAX_ELFCOREHDR_STR_LEN, 16);
	efi_setup_data_offset = efi_map_offset + ALIGN(efi_map_sz, 16);
	unsigned long params_sz = efi_setup_data_offset + sizeof(struct setup_data) + 96;

	params = (struct boot_params *)kzalloc(params_sz, GFP_KERNEL);
	if (!params)
		return ERR_PTR(-ENOMEM);

	unsigned long setup_header_size = 0x0202 + (unsigned char)kernel[0x0201] - 0x1f1;
	setup_header_size = min(setup_header_size, (unsigned long)sizeof(struct setup_header));
	memcpy(&params->hdr, header, setup_header_size);

	{
		struct kexec_buf kbuf = {
			.image = image,
			.buffer = (char *)params,
			.bufsz = params_sz,
			.mem = 0,
			.memsz = params_sz,
			.buf_align = 16,
			.buf_min = MIN_BOOTPARAM_ADDR,
			.buf_max = ~0UL,
			.top_down = true,
		};
		ret = kexec_add_buffer(&kbuf);
		if (ret)
			goto out_free_params;
		bootparam_load_addr = kbuf.mem;
		pr_debug("Loaded boot_param, command line and misc at 0x%lx bufsz=0x%lx memsz=0x%lx\n",
			 bootparam_load_addr, params_sz, params_sz);
	}

	{
		struct kexec_buf kbuf = {
			.image = image,
			.buffer = kernel + kern16_size,
			.bufsz = kernel_len - kern16_size,
			.mem = 0,
			.memsz = PAGE_ALIGN((unsigned long)header->init_size),
			.buf_align = header->kernel_alignment,
			.buf_min = MIN_KERNEL_LOAD_ADDR,
			.buf_max = ~0UL,
			.top_down = true,
		};
		ret = kexec_add_buffer(&kbuf);
		if (ret)
			goto out_free_params;
		kernel_load_addr = kbuf.mem;
		pr_debug("Loaded 64bit kernel at 0x%lx bufsz=0x%lx memsz=0x%lx\n", kernel_load_addr, kbuf.bufsz,
			 kbuf.memsz);
	}

	if (initrd) {
		struct kexec_buf kbuf = {
			.image = image,
			.buffer = initrd,
			.bufsz = initrd_len,
			.mem = 0,
			.memsz = initrd_len,
			.buf_align = PAGE_SIZE,
			.buf_min = MIN_INITRD_LOAD_ADDR,
			.buf_max = ~0UL,
			.top_down = true,
		};
		ret = kexec_add_buffer(&kbuf);
		if (ret)
			goto out_free_params;
		initrd_load_addr = kbuf.mem;
		pr_debug("Loaded initrd at 0x%lx bufsz=0x%lx memsz=0x%lx\n", initrd_load_addr, initrd_len,
			 initrd_len);
		setup_initrd(params, initrd_load_addr, initrd_len);
	}

	setup_cmdline(image, params, bootparam_load_addr, sizeof(struct boot_params), cmdline, cmdline_len);

	params->hdr.type_of_loader = 0x0D << 4;
	params->hdr.loadflags = 0;

	ret = kexec_purgatory_get_set_symbol(image, "entry64_regs", &regs64, sizeof(regs64), true);
	if (ret)
		goto out_free_params;
	regs64.rbx = 0; /* the boot processor */
	regs64.rsi = bootparam_load_addr;
	regs64.rip = kernel_load_addr + 0x200;
	stack = kexec_purgatory_get_symbol_addr(image, "stack_end");
	if (IS_ERR(stack)) {
		pr_err("Could not find address of symbol stack_end\n");
		ret = -EINVAL;
		goto out_free_params;
	}
	regs64.rsp = (unsigned long)stack;
	ret = kexec_purgatory_get_set_symbol(image, "entry64_regs", &regs64, sizeof(regs64), false);
	if (ret)
		goto out_free_params;

	ret = setup_boot_parameters(image, params);
	if (ret)
		goto out_free_params;

	ldata = (struct bzimage64_data *)kzalloc(sizeof(*ldata), GFP_KERNEL);
	if (!ldata) {
		ret = -ENOMEM;
		goto out_free_params;
	}
	ldata->bootparams_buf = params;
	return ldata;

out_free_params:
	kfree(params);
	return ERR_PTR(ret);
}

int bzImage64_cleanup(void *loader_data)
{
	struct bzimage64_data *ldata = (struct bzimage64_data *)loader_data;
	if (!ldata)
		return 0;
	kfree(ldata->bootparams_buf);
	ldata->bootparams_buf = nullptr;
	return 0;
}

} // namespace

extern const struct kexec_file_ops kexec_bzImage64_ops;
const struct kexec_file_ops kexec_bzImage64_ops = {
	.probe = bzImage64_probe,
	.load = bzImage64_load,
	.cleanup = bzImage64_cleanup,
	.verify_sig = nullptr,
};
