/*
 * The 64-bit build of the ELF program loader (fs/binfmt_elf_loader.h):
 * x86-64 programs, their "x86_64" platform string, 8-byte stack and
 * auxiliary-vector words, and the 64-bit vDSO.
 */
#include "binfmt_elf_loader.h"
#include <varno/init.h>
#include <varno/module.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/thread_struct.h>
#include <asm/vdso.h>

namespace {

int load_elf_binary(struct varno_binprm *bprm);
int load_elf_library(struct file *file);

} // namespace

constinit struct varno_binfmt elf_format = {
	.lh = LIST_HEAD_INIT(elf_format.lh),
	.module = nullptr,
	.load_binary = load_elf_binary,
	.load_shlib = load_elf_library,
	.core_dump = elf_core_dump,
	.min_coredump = elf_loader::ELF_MIN_ALIGN,
};

namespace {

struct Elf64Build {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	using addr_t = u64;
	static constexpr const char *platform = "x86_64";

	static bool machine_ok(u16 machine) { return machine == EM_X86_64; }
	static void set_personality(const Ehdr *) { set_personality_64bit(); }
	/* Two thirds of the task size: room below for the brk of a program started as ld.so's argument. */
	static unsigned long et_dyn_base(void)
	{
		return test_thread_flag(TIF_ADDR32) ? 0x400000UL : elf_loader::task_size() / 3 * 2;
	}
	static unsigned long stack_rnd_mask(void) { return 0x3fffff; }
	template <class Aux> static void arch_dlinfo(Aux &aux)
	{
		if (vdso64_enabled)
			aux(AT_SYSINFO_EHDR, (unsigned long)current->mm->context.vdso);
	}
	static int setup_additional_pages(struct varno_binprm *bprm, bool uses_interp)
	{
		return arch_setup_additional_pages(bprm, uses_interp);
	}
	static void start(struct pt_regs *regs, unsigned long ip, unsigned long sp)
	{
		elf_loader::elf_plat_init(regs, 0);
		start_thread(regs, ip, sp);
	}
	static struct varno_binfmt &format(void) { return elf_format; }
};

using Loader = elf_loader::Loader<Elf64Build>;

int load_elf_binary(struct varno_binprm *bprm) { return Loader::load_elf_binary(bprm); }
int load_elf_library(struct file *file) { return Loader::load_elf_library(file); }

/* After the script format, which registers at the plain "core" level. */
int __init init_elf_binfmt(void)
{
	register_binfmt(&elf_format);
	return 0;
}
core_initcall_sync(init_elf_binfmt);

} // namespace
