/*
 * Host doubles of the log, taint, slab allocator and list checks, compiled
 * with the kernel sources (so printk here is the kernel's name).
 */
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/irqflags.h>
#include <varno/moduleparam.h>
#include <varno/preempt.h>
#include <varno/cmdline.h>
#include <varno/kallsyms.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include "fake_api.h"

// Replaces kernel services that the code under test calls with recorders in file-static state.
// Printed text runs through vprintk, which formats it and sorts it by level prefix into one of two
// buffers; the warning functions put a marker in the same log. kmalloc and kfree sit on the host
// heap and keep a running balance. Tests reset the state first, run kernel code, then read log,
// balance and taint back through the fake_ functions. Nothing here locks, so one thread is
// assumed.
extern "C" void *malloc(size_t size);
extern "C" void free(void *p);

static char log_buf[1 << 16];
static size_t log_len;
static char debug_buf[1 << 16];
static size_t debug_len;
static bool slab_up;
static long live_allocations;
static unsigned long taint_mask;

extern "C" void fake_reset(void)
{
	log_len = 0;
	log_buf[0] = '\0';
	debug_len = 0;
	debug_buf[0] = '\0';
	slab_up = false;
	// Clears the balance without freeing any block, so a block held across a reset takes the count
	// to -1 when it is freed later.
	live_allocations = 0;
	taint_mask = 0;
}

extern "C" const char *fake_log(void)
{
	return log_buf;
}

extern "C" const char *fake_debug_log(void)
{
	return debug_buf;
}

extern "C" void fake_set_slab_available(int on)
{
	slab_up = on;
}

extern "C" long fake_live_allocations(void)
{
	return live_allocations;
}

extern "C" unsigned long fake_taint_mask(void)
{
	return taint_mask;
}

extern "C" int vprintk(const char *fmt, va_list args)
{
	char text[4096];
	int n = vscnprintf(text, sizeof(text), fmt, args);
	const char *p = text;

	/* Debug messages are off unless enabled, as dynamic debug leaves them: kept apart. */
	if (p[0] == KERN_SOH_ASCII && p[1] == '7') {
		// scnprintf returns what it stored, not what it wanted to store, so debug_len stops at the
		// last byte and the remaining size stays at least 1; a full buffer drops further text.
		debug_len += scnprintf(debug_buf + debug_len, sizeof(debug_buf) - debug_len, "%s", p + 2);
		return n;
	}
	// The second test keeps a lone SOH from moving p past the terminator. SOH, '3' and "text" are
	// logged as "<3>text".
	if (p[0] == KERN_SOH_ASCII && p[1]) {
		log_len += scnprintf(log_buf + log_len, sizeof(log_buf) - log_len, "<%c>", p[1]);
		p += 2;
	}
	log_len += scnprintf(log_buf + log_len, sizeof(log_buf) - log_len, "%s", p);
	return n;
}

extern "C" int printk(const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vprintk(fmt, args);
	va_end(args);
	return n;
}

extern "C" void add_taint(unsigned int flag, int lockdep_ok)
{
	taint_mask |= 1UL << flag;
}

extern "C" bool slab_is_available(void)
{
	return slab_up;
}

extern "C" void *kmalloc(size_t size, gfp_t flags)
{
	void *p = malloc(size);

	if (p)
		live_allocations++;
	return p;
}

extern "C" void kfree(const void *p)
{
	// kfree(NULL) is legal and must not lower the balance.
	if (!p)
		return;
	live_allocations--;
	free(const_cast<void *>(p));
}

extern "C" void __list_add(struct list_head *new_, struct list_head *prev, struct list_head *next)
{
	next->prev = new_;
	new_->next = next;
	new_->prev = prev;
	prev->next = new_;
}

extern "C" void __list_del_entry(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
}

extern "C" void list_del(struct list_head *entry)
{
	// Unlinking reads both of the entry's pointers, so it has to come before they are poisoned.
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

extern "C" {
int console_printk[4] = { 7, 4, 1, 7 };
}

/* The formatter's own sanity warnings land in the log like any other text. */
extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	va_list args;

	log_len += scnprintf(log_buf + log_len, sizeof(log_buf) - log_len, "<WARNING>");
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	log_len += scnprintf(log_buf + log_len, sizeof(log_buf) - log_len, "<WARNING>\n");
}

extern "C" void fake_set_irqs(int enabled)
{
	if (enabled)
		local_irq_enable();
	else
		local_irq_disable();
}

extern "C" unsigned long fake_layout(enum fake_layout_item item)
{
	switch (item) {
	case LAYOUT_KERNEL_PARAM_SIZE: return sizeof(struct kernel_param);
	case LAYOUT_KERNEL_PARAM_PERM: return __builtin_offsetof(struct kernel_param, perm);
	case LAYOUT_KERNEL_PARAM_ARG: return __builtin_offsetof(struct kernel_param, arg);
	case LAYOUT_PARAM_OPS_SIZE: return sizeof(struct kernel_param_ops);
	case LAYOUT_KPARAM_ARRAY_SIZE: return sizeof(struct kparam_array);
	case LAYOUT_KPARAM_ARRAY_ELEM: return __builtin_offsetof(struct kparam_array, elem);
	case LAYOUT_KPARAM_STRING_SIZE: return sizeof(struct kparam_string);
	case LAYOUT_OBS_KERNEL_PARAM_SIZE: return sizeof(struct obs_kernel_param);
	case LAYOUT_OBS_KERNEL_PARAM_EARLY: return __builtin_offsetof(struct obs_kernel_param, early);
	}
	// An item without a case gives 0, which no sizeof can equal, so a size check on it fails.
	return 0;
}

/* The per-CPU preemption count of the one simulated processor. */
DEFINE_PER_CPU(int, __preempt_count);
