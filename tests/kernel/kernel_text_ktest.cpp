/*
 * Which addresses count as kernel code: core text, init text (only while
 * start-up runs, except for the unwinder-facing test), data never. The
 * second suite asks again once init memory is gone.
 */
#include <varno/ktest.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <asm/dma.h>
#include <asm/microcode.h>
#include <asm/setup.h>

namespace {

struct text_case {
	const char *what;
	unsigned long addr;
	int core_text, text, any_text, func_ptr, data;
};

void check(struct ktest *t, const text_case &c)
{
	int got[5] = { core_kernel_text(c.addr), kernel_text_address(c.addr), __kernel_text_address(c.addr),
		       func_ptr_is_kernel_text((void *)c.addr), core_kernel_data(c.addr) };
	int want[5] = { c.core_text, c.text, c.any_text, c.func_ptr, c.data };
	for (int i = 0; i < 5; i++) {
		if (got[i] != want[i])
			ktest_fail(t, __FILE__, __LINE__, "%s: test %d gave %d", c.what, i, got[i]);
	}
}

/* An init function of the image: its text is freed at the end of start-up. */
unsigned long init_fn()
{
	return (unsigned long)microcode_init;
}

void kernel_text_while_booting(struct ktest *t)
{
	KTEST_ASSERT(t, system_state == SYSTEM_BOOTING);
	const text_case cases[] = {
		{ "core function", (unsigned long)core_kernel_text, 1, 1, 1, 1, 0 },
		{ "last byte of core text", (unsigned long)_etext - 1, 1, 1, 1, 1, 0 },
		{ "end of core text", (unsigned long)_etext, 0, 0, 0, 0, 0 },
		{ "init function", init_fn(), 1, 1, 1, 1, 0 },
		{ "data", (unsigned long)&dma_chan_busy[0], 0, 0, 0, 0, 1 },
		{ "first data byte", (unsigned long)_sdata, 0, 0, 0, 0, 1 },
		{ "end of data", (unsigned long)_edata, 0, 0, 0, 0, 0 },
		{ "null", 0, 0, 0, 0, 0, 0 },
	};
	for (const auto &c : cases)
		check(t, c);
}

void kernel_text_after_boot(struct ktest *t)
{
	KTEST_ASSERT(t, system_state == SYSTEM_RUNNING);
	const text_case cases[] = {
		{ "core function", (unsigned long)core_kernel_text, 1, 1, 1, 1, 0 },
		/* Saved back traces may still name it: only the unwinder-facing test says yes. */
		{ "init function", init_fn(), 0, 0, 1, 0, 0 },
		{ "data", (unsigned long)&dma_chan_busy[0], 0, 0, 0, 0, 1 },
	};
	for (const auto &c : cases)
		check(t, c);
}

} // namespace

KTEST_SUITE(kernel_text, KTEST_CASE(kernel_text_while_booting));
KTEST_FINAL_SUITE(kernel_text_running, KTEST_CASE(kernel_text_after_boot));
