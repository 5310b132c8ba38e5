/*
 * What the compiler and its packet-load routines agree on: the frame the
 * compiled program keeps below rbp and the routines' entry points.
 *
 * Routine convention: the socket buffer in rbx, the signed 32-bit offset in
 * esi, the linear length (len - data_len) in r9d and the linear data in r10;
 * the value comes back in eax in host order. r9, r10 and rbx survive. A load
 * that cannot be served ends the whole compiled program with 0.
 */
#pragma once

/* Below rbp: the program's 512-byte stack, then the scratch word, then the callee-saved registers. */
#define BPF_JIT_STACKSIZE   552
#define BPF_JIT_SCRATCH_OFF (-520)	/* 8 zeroed bytes: packet bounce buffer, tail-call counter at -516 */
#define BPF_JIT_TAIL_CNT_OFF (-516)
#define BPF_JIT_RBX_OFF     (-552)
#define BPF_JIT_R13_OFF     (-544)
#define BPF_JIT_R14_OFF     (-536)
#define BPF_JIT_R15_OFF     (-528)

/* Special negative offsets below this are errors. */
#define BPF_JIT_MAX_NEG_OFF (-0x200000)

#ifdef __cplusplus
extern "C" {
/* Code labels, not C functions: only the compiled code calls them. */
extern const char sk_load_word[], sk_load_half[], sk_load_byte[];
extern const char sk_load_word_positive_offset[], sk_load_half_positive_offset[], sk_load_byte_positive_offset[];
extern const char sk_load_word_negative_offset[], sk_load_half_negative_offset[], sk_load_byte_negative_offset[];
void jit_fill_hole(void *area, unsigned int size);
}
#endif
