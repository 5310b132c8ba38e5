/*
 * User memory for the FIFO tests: an ordinary host buffer in which bytes
 * from a chosen address on "fault", so the copy stops there short, as the
 * user copy primitives do.
 */
#include <cstddef>
#include <gtest/gtest.h>
#include "kfifo_fakes.h"

const char *kfifo_fault_from = nullptr;

struct mm_segment_t_host {
	unsigned long seg;
};

extern "C" mm_segment_t_host get_fs(void)
{
	return { ~0UL };
}

extern "C" unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len)
{
	char *t = (char *)to;
	const char *f = (const char *)from;
	auto faults = [](const char *p) { return kfifo_fault_from && p >= kfifo_fault_from && p < kfifo_fault_limit; };
	for (unsigned i = 0; i < len; i++) {
		if (faults(t + i) || faults(f + i))
			return len - i;
		t[i] = f[i];
	}
	return 0;
}

const char *kfifo_fault_limit = nullptr;

/* The scatterlist code warns on misuse; these tests never misuse it. */
extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	ADD_FAILURE_AT(file, line) << fmt;
}

/* The scatterlist code links the atomic page mapping; these tests never map atomically. */
struct task_struct;
extern "C" {
struct task_struct *current_task;
void migrate_disable(void) {}
void migrate_enable(void) {}
}
