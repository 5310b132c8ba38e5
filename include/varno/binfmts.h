/*
 * Program loading: the request record that carries one exec through the
 * binary-format handlers, the format record itself, the record a core
 * writer works on, and the operations the handlers call back into.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct file;
struct path;
struct mm_struct;
struct vm_area_struct;
struct cred;
struct module;
struct siginfo;
struct pt_regs;
struct task_struct;
struct filename;
struct inode;

/* Bytes of the file head kept in the request. */
#define BINPRM_BUF_SIZE 128

/* Longest argument or environment string, its terminating zero included. */
#define MAX_ARG_STRLEN 131072UL
/* Most strings in one vector. */
#define MAX_ARG_STRINGS 0x7FFFFFFF
/* Stack used by the strings plus the pointer array that is always allowed. */
#define ARG_MIN_LIMIT 131072UL
/* Hard cap on the strings plus the pointer array. */
#define ARG_MAX_CAP 0x600000UL
/* Room reserved below the strings when the stack is put in place. */
#define STACK_EXPAND_RESERVE 131072UL

/* interp_flags bits. */
#define BINPRM_FLAGS_ENFORCE_NONDUMP_BIT 0
#define BINPRM_FLAGS_ENFORCE_NONDUMP (1U << BINPRM_FLAGS_ENFORCE_NONDUMP_BIT)
#define BINPRM_FLAGS_PATH_INACCESSIBLE_BIT 2
#define BINPRM_FLAGS_PATH_INACCESSIBLE (1U << BINPRM_FLAGS_PATH_INACCESSIBLE_BIT)

/* Why a privilege change at exec would be unsafe (bprm->unsafe). */
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_PTRACE_CAP 4
#define LSM_UNSAFE_NO_NEW_PRIVS 8

/* Format handlers active in one request when a new search is refused. */
#define BINPRM_MAX_RECURSION 5

/* setup_arg_pages executable_stack values. */
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

/* One program-loading request. */
struct varno_binprm {
	char buf[BINPRM_BUF_SIZE];
	struct vm_area_struct *vma;
	unsigned long vma_pages;
	struct mm_struct *mm;
	unsigned long p;
	unsigned int cred_prepared : 1;
	unsigned int cap_effective : 1;
	unsigned int recursion_depth;
	struct file *file;
	struct cred *cred;
	int unsafe;
	unsigned int per_clear;
	int argc, envc;
	const char *filename;
	const char *interp;
	unsigned interp_flags;
	unsigned interp_data;
	unsigned long loader, exec;
};

/* One dump job (see fs/coredump.cpp). */
struct coredump_params {
	const struct siginfo *siginfo;
	struct pt_regs *regs;
	struct file *file;
	unsigned long limit;
	unsigned long mm_flags;
	s64 written;
	s64 pos;
};

/* One binary format. */
struct varno_binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct varno_binprm *);
	int (*load_shlib)(struct file *);
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump;
};

#ifdef __cplusplus
extern "C" {
#endif

void __register_binfmt(struct varno_binfmt *fmt, int insert);
void unregister_binfmt(struct varno_binfmt *fmt);

static inline void register_binfmt(struct varno_binfmt *fmt)
{
	__register_binfmt(fmt, 0);
}

static inline void insert_binfmt(struct varno_binfmt *fmt)
{
	__register_binfmt(fmt, 1);
}

/* Operations for format handlers. */
struct file *open_exec(const char *name);
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);
int prepare_binprm(struct varno_binprm *bprm);
int search_binary_handler(struct varno_binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, struct varno_binprm *bprm);
int remove_arg_zero(struct varno_binprm *bprm);
int bprm_change_interp(const char *interp, struct varno_binprm *bprm);
void would_dump(struct varno_binprm *bprm, struct file *file);
int flush_old_exec(struct varno_binprm *bprm);
void setup_new_exec(struct varno_binprm *bprm);
int setup_arg_pages(struct varno_binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(struct varno_binprm *bprm);
void set_binfmt(struct varno_binfmt *new_fmt);

/* Kernel callers: filename is owned by the call (released on every outcome). */
int do_execve(struct filename *filename, const char *const *argv, const char *const *envp);
int do_execveat(int fd, struct filename *filename, const char *const *argv,
		const char *const *envp, int flags);

/* The system calls. */
long sys_execve(const char __user *filename, const char __user *const __user *argv,
		const char __user *const __user *envp);
long sys_execveat(int fd, const char __user *filename, const char __user *const __user *argv,
		  const char __user *const __user *envp, int flags);
long compat_sys_execve(const char __user *filename, const u32 __user *argv, const u32 __user *envp);
long compat_sys_execveat(int fd, const char __user *filename, const u32 __user *argv,
			 const u32 __user *envp, int flags);
long sys_uselib(const char __user *library);

/* Core dumps (fs/coredump.cpp). */
void do_coredump(const struct siginfo *siginfo);
int dump_emit(struct coredump_params *cprm, const void *addr, int nr);
int dump_skip(struct coredump_params *cprm, size_t nr);
int dump_align(struct coredump_params *cprm, int align);
void dump_truncate(struct coredump_params *cprm);

#ifdef __cplusplus
}
#endif
