/*
 * The vsyscall page: three time functions at fixed addresses at the top of
 * every 64-bit address space, for programs older than the vDSO. By default
 * the page is mapped without execute permission and each call faults into
 * emulate_vsyscall, which performs it; "vsyscall=native" maps it
 * executable and "vsyscall=none" leaves it out.
 */
#pragma once
#include <varno/types.h>
#include <asm/fixmap.h>
#include <asm/pgtable_types.h>

struct vm_area_struct;

enum vsyscall_mode_t { VSYSCALL_EMULATE = 0, VSYSCALL_NATIVE = 1, VSYSCALL_NONE = 2 };

/* Entry n lies at VSYSCALL_ADDR + n * 1024. */
#define VSYSCALL_ENTRY_SHIFT 10
#define VSYSCALL_NR_GETTIMEOFDAY 96
#define VSYSCALL_NR_TIME 201
#define VSYSCALL_NR_GETCPU 309

#define VSYSCALL_PGPROT_NATIVE 0x165UL
#define VSYSCALL_PGPROT_NX     0x8000000000000165UL

struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif
extern int vsyscall_mode;
extern unsigned long vsyscall_pgprot;
/* The page's bytes (vsyscall_emu_64.S). */
extern const u8 __vsyscall_page[4096];

int vsyscall_setup(char *str);
void map_vsyscall(void);
bool vsyscall_enabled(void);
/* A user instruction fetch faulted in the vsyscall page: true when dealt with. */
bool emulate_vsyscall(struct pt_regs *regs, unsigned long address);
bool in_gate_area_no_mm(unsigned long addr);
const char *gate_vma_name(struct vm_area_struct *vma);
#ifdef __cplusplus
}
#endif
