/*
 * Is an address kernel code? Back traces, the notifier chains' function
 * pointer checks and the exception path ask. Init text counts while it is
 * still there; after boot only the unwinder-facing test still accepts it,
 * so back traces saved during boot keep resolving.
 */
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/module.h>
#include <asm/setup.h>

extern "C" char _sinittext[], _einittext[];

namespace {

bool in_range(unsigned long addr, const char *start, const char *end)
{
	return addr >= (unsigned long)start && addr < (unsigned long)end;
}

bool init_kernel_text(unsigned long addr)
{
	return in_range(addr, _sinittext, _einittext);
}

} // namespace

extern "C" int core_kernel_text(unsigned long addr)
{
	if (in_range(addr, _stext, _etext))
		return 1;
	return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}

extern "C" int core_kernel_data(unsigned long addr)
{
	return in_range(addr, _sdata, _edata);
}

extern "C" int kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	if (is_module_text_address(addr))
		return 1;
	return is_ftrace_trampoline(addr);
}

extern "C" int __kernel_text_address(unsigned long addr)
{
	if (kernel_text_address(addr))
		return 1;
	return init_kernel_text(addr);
}

extern "C" int func_ptr_is_kernel_text(void *ptr)
{
	unsigned long addr = (unsigned long)ptr;

	if (core_kernel_text(addr))
		return 1;
	return is_module_text_address(addr);
}
