/*
 * The FPU area of signal frames: reserving it on the user stack, writing
 * it in the processor's standard layout with the two marks that tell an
 * extended area, and reading it back at sigreturn.
 */
#pragma once
#include <varno/types.h>

/* Software bytes at offset 464 of the FXSAVE area. */
struct _fpx_sw_bytes {
	u32 magic1;
	u32 extended_size;
	u64 xfeatures;
	u32 xstate_size;
	u32 padding[7];
};
static_assert(sizeof(struct _fpx_sw_bytes) == 48);

#define FP_XSTATE_MAGIC1 0x46505853U
#define FP_XSTATE_MAGIC2 0x46505845U
#define FP_XSTATE_MAGIC2_SIZE 4
#define FP_SW_BYTES_OFFSET 464
/* The legacy x87 header in front of a 32-bit frame's area. */
#define FSAVE_HEADER_SIZE 112

#ifdef __cplusplus
extern "C" {
#endif
extern struct _fpx_sw_bytes fx_sw_reserved;
extern struct _fpx_sw_bytes fx_sw_reserved_ia32;

void fpu__init_prepare_fx_sw_frame(void);
/* Bytes of the area in a frame (the 32-bit header not included). */
unsigned int fpu__sigframe_state_size(void);
unsigned long fpu__alloc_mathframe(unsigned long sp, int ia32_frame, unsigned long *buf_fx, unsigned long *size);
int copy_fpstate_to_sigframe(void *buf, void *buf_fx, int size);
int fpu__restore_sig(void *buf, int ia32_frame);
int __fpu__restore_sig(void *buf, void *buf_fx, int size);
#ifdef __cplusplus
}
#endif
