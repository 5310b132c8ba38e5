/*
 * Control and inspection of the host fakes around the parameter and
 * boot-option code (fakes.cpp). Plain C types only: included both by the
 * kernel-side fakes and by the tests.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Forget the log, the taint and the allocation counts; no slab allocator. */
void fake_reset(void);
/* Everything printed since the reset except debug messages, each level prefix shown as "<N>". */
const char *fake_log(void);
/* The debug-level messages since the reset, without their level prefix. */
const char *fake_debug_log(void);
/* Whether the slab allocator counts as up (kmalloc/kfree work either way). */
void fake_set_slab_available(int on);
/* kmalloc'ed blocks not yet freed. */
long fake_live_allocations(void);
unsigned long fake_taint_mask(void);
/* The host's stand-in for the interrupt flag. */
void fake_set_irqs(int enabled);

/* Sizes and offsets of the kernel's records, to check the tests' copies against. */
enum fake_layout_item {
	LAYOUT_KERNEL_PARAM_SIZE,
	LAYOUT_KERNEL_PARAM_PERM,
	LAYOUT_KERNEL_PARAM_ARG,
	LAYOUT_PARAM_OPS_SIZE,
	LAYOUT_KPARAM_ARRAY_SIZE,
	LAYOUT_KPARAM_ARRAY_ELEM,
	LAYOUT_KPARAM_STRING_SIZE,
	LAYOUT_OBS_KERNEL_PARAM_SIZE,
	LAYOUT_OBS_KERNEL_PARAM_EARLY,
};
unsigned long fake_layout(enum fake_layout_item item);
#ifdef __cplusplus
}
#endif
