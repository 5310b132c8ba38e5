/*
 * The 32-bit build of the ELF program loader (fs/binfmt_elf_loader.h): i386
 * programs and x32 programs (x86-64 code with 32-bit addresses), the "i686"
 * platform string, 4-byte stack and auxiliary-vector words, and the 32-bit
 * or x32 vDSO.
 */
#include "binfmt_elf_loader.h"
#include <varno/init.h>
#include <varno/jump_label.h>
#include <varno/module.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/thread_struct.h>
#include <asm/vdso.h>

namespace {

int load_elf_binary(struct varno_binprm *bprm);
int load_elf_library(struct file *file);

} // namespace

constinit struct varno_binfmt compat_elf_format = {
	.lh = LIST_HEAD_INIT(compat_elf_format.lh),
	.module = nullptr,
	.load_binary = load_elf_binary,
	.load_shlib = load_elf_library,
	.core_dump = compat_elf_core_dump,
	.min_coredump = elf_loader::ELF_MIN_ALIGN,
};

namespace {

constexpr unsigned long SZ_16M = 16UL << 20;

struct Elf32Build {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using addr_t = u32;
	static constexpr const char *platform = "i686";

	/* x32 programs only while x32 calls are switched on: all their calls would be refused. */
	static bool machine_ok(u16 machine)
	{
		if (machine == EM_X86_64)
			return static_key_enabled(&x32_enabled_skey.key);
		return machine == EM_386 || machine == EM_486;
	}
	static void set_personality(const Ehdr *ex) { set_personality_ia32(ex->e_machine == EM_X86_64); }
	/* A page-rounded third of the task size plus 16 MiB. */
	static unsigned long et_dyn_base(void)
	{
		return elf_loader::ELF_PAGEALIGN(elf_loader::task_size() / 3) + SZ_16M;
	}
	static unsigned long stack_rnd_mask(void) { return test_thread_flag(TIF_ADDR32) ? 0x7ff : 0x3fffff; }
	template <class Aux> static void arch_dlinfo(Aux &aux)
	{
		const unsigned long base = (unsigned long)current->mm->context.vdso;
		if (test_thread_flag(TIF_X32)) {
			if (vdso64_enabled)
				aux(AT_SYSINFO_EHDR, base);
		} else if (base) {
			aux(AT_SYSINFO, base + (unsigned long)vdso_image_32.sym___kernel_vsyscall);
			aux(AT_SYSINFO_EHDR, base);
		}
	}
	static int setup_additional_pages(struct varno_binprm *bprm, bool uses_interp)
	{
		return compat_arch_setup_additional_pages(bprm, uses_interp);
	}
	static void start(struct pt_regs *regs, unsigned long ip, unsigned long sp)
	{
		elf_loader::elf_plat_init(regs, __USER_DS);
		compat_start_thread(regs, (u32)ip, (u32)sp);
	}
	static struct varno_binfmt &format(void) { return compat_elf_format; }
};

using Loader = elf_loader::Loader<Elf32Build>;

int load_elf_binary(struct varno_binprm *bprm) { return Loader::load_elf_binary(bprm); }
int load_elf_library(struct file *file) { return Loader::load_elf_library(file); }

/* After the 64-bit format (same level, linked after it). */
int __init init_compat_elf_binfmt(void)
{
	register_binfmt(&compat_elf_format);
	return 0;
}
core_initcall_sync(init_compat_elf_binfmt);

} // namespace
