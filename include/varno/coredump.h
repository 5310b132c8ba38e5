/*
 * Core dumps: the state an address space carries while one of its threads
 * dumps core, the settings that name and limit core files, and the name
 * builder the dump path uses.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/completion.h>

struct task_struct;
struct coredump_params;

/* The task is writing a core dump (task flags). */
#define PF_DUMPCORE 0x00000200

/* One thread parked in its exit path until the dump is over. */
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

/* In mm_struct::core_state while a dump of the address space runs. */
struct core_state {
	atomic_t nr_threads;       /* threads still to check in */
	struct core_thread dumper; /* the dumping task; next: threads that checked in */
	struct completion startup; /* the last thread has checked in */
};

#define CORENAME_MAX_SIZE 128

/* A core file name being built. */
struct core_name {
	char *corename;
	int used, size;
	/*
	 * For a pipe pattern: where in corename the pattern itself had a
	 * blank. Only these separate the helper's arguments, so an expanded
	 * value (a task or host name with blanks) stays one argument. Offsets
	 * as wide as used: expansions (%E) may take a name past 64 KiB.
	 */
	int splits[CORENAME_MAX_SIZE];
	int nsplits;
};

#ifdef __cplusplus
extern "C" {
#endif

extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;
/* Starting size of the name buffer: the largest ever needed. */
extern unsigned int core_name_size;

/*
 * Expands core_pattern for the current task into cn->corename (which the
 * caller frees with kfree): 1 for a pipe pattern, 0 for a file, a negative
 * error when it could not be built.
 */
int format_corename(struct core_name *cn, struct coredump_params *cprm);

/*
 * Architecture hooks of the ELF core writer: extra program headers and
 * data after the memory. This system writes none.
 */
int elf_core_extra_phdrs(void);
int elf_core_write_extra_phdrs(struct coredump_params *cprm, loff_t offset);
int elf_core_write_extra_data(struct coredump_params *cprm);
size_t elf_core_extra_data_size(void);

/*
 * The bytes of a memory area the ELF core writer dumps under the filter
 * bits of mm_flags (the copied flag word of the dump).
 */
struct vm_area_struct;
unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags);

/*
 * The helper's argument vector of a pipe name: corename split at the
 * pattern's own blanks, empty arguments left out. One allocation (kfree),
 * NULL-terminated; NULL without memory.
 */
char **cn_helper_argv(const struct core_name *cn, int *argc);

/* The exit path of a thread whose address space is being dumped: check in and sleep until the dump ends. */
void coredump_check_in(struct core_state *core_state);

#ifdef __cplusplus
}
#endif
