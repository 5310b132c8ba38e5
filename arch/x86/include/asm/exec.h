/*
 * Placement of a new program's stack pointer at exec.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The stack pointer sp lowered by a random 0-8191 bytes (unless the task's
 * personality or randomize_va_space switches randomisation off), then
 * aligned down to 16 bytes.
 */
unsigned long arch_align_stack(unsigned long sp);

#ifdef __cplusplus
}
#endif
