/*
 * The kernel's view of ELF programs: the two loader builds (64-bit programs
 * and 32-bit i386/x32 programs), and the core-file writers that share their
 * format records.
 */
#pragma once
#include <uapi/varno/elf.h>

struct coredump_params;
struct varno_binfmt;
struct file;

/* Core writers of the two builds (fs/binfmt_elf_core.cpp); 1 when a dump was written. */
#ifdef __cplusplus
extern "C" {
#endif
int elf_core_dump(struct coredump_params *cprm);
int compat_elf_core_dump(struct coredump_params *cprm);

/* The format records: "core" level, after the script format; 64-bit first. */
extern struct varno_binfmt elf_format;
extern struct varno_binfmt compat_elf_format;

#ifdef __cplusplus
}
#endif
