/*
 * Segments of a user program's own: the thread-local-storage descriptors
 * of a thread, the local descriptor table of an address space, and the
 * conversion between the system-call description and the descriptor format.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <asm/desc.h>

struct task_struct;
struct mm_struct;
struct user_regset;

/* A segment as the system calls describe it (16 bytes). */
struct user_desc {
	unsigned int entry_number;
	unsigned int base_addr;
	unsigned int limit;
	unsigned int seg_32bit : 1;
	unsigned int contents : 2;
	unsigned int read_exec_only : 1;
	unsigned int limit_in_pages : 1;
	unsigned int seg_not_present : 1;
	unsigned int useable : 1;
	unsigned int lm : 1;
};
static_assert(sizeof(struct user_desc) == 16);

/* "Nothing here": read-only and not present, no base or limit. */
static inline bool LDT_empty(const struct user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && info->contents == 0 &&
	       info->read_exec_only == 1 && info->seg_32bit == 0 && info->limit_in_pages == 0 &&
	       info->seg_not_present == 1 && info->useable == 0;
}

/* All zero: the old-mode way of clearing an entry. */
static inline bool LDT_zero(const struct user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && info->contents == 0 &&
	       info->read_exec_only == 0 && info->seg_32bit == 0 && info->limit_in_pages == 0 &&
	       info->seg_not_present == 0 && info->useable == 0;
}

/* The descriptor of a description (L is never set). */
static inline struct desc_struct fill_ldt(const struct user_desc *info)
{
	u64 limit = info->limit, base = info->base_addr;
	u64 type = ((u64)info->contents << 2) | ((u64)!info->read_exec_only << 1);
	u64 raw = (limit & 0xffff) | ((base & 0xffff) << 16) | (((base >> 16) & 0xff) << 32) |
		  (type << 40) | (1ULL << 44) /* S */ | (3ULL << 45) /* DPL 3 */ |
		  ((u64)!info->seg_not_present << 47) | (((limit >> 16) & 0xf) << 48) |
		  ((u64)info->useable << 52) | ((u64)info->seg_32bit << 54) |
		  ((u64)info->limit_in_pages << 55) | (((base >> 24) & 0xff) << 56);
	return desc_struct{ raw };
}

/* Fields of a descriptor. */
static inline unsigned long desc_base(const struct desc_struct *d)
{
	return ((d->raw >> 16) & 0xffffff) | (((d->raw >> 56) & 0xff) << 24);
}
static inline unsigned long desc_limit(const struct desc_struct *d)
{
	return (d->raw & 0xffff) | (((d->raw >> 48) & 0xf) << 16);
}
static inline bool desc_empty(const struct desc_struct *d) { return d->raw == 0; }

/* A descriptor's LDT object: never changed once installed. */
#define LDT_ENTRIES    8192
#define LDT_ENTRY_SIZE 8

struct ldt_struct {
	struct desc_struct *entries;
	int size;
};

#ifdef __cplusplus
extern "C" {
#endif
bool tls_desc_okay(const struct user_desc *info);
void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc);
void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n);
int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *info, int can_allocate);
int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *info);

int regset_tls_active(struct task_struct *target, const struct user_regset *regset);
int regset_tls_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, void *kbuf, void __user *ubuf);
int regset_tls_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, const void __user *ubuf);

/* LDT operations on an explicit address space (modify_ldt works on the caller's). */
int ldt_read(struct mm_struct *mm, void __user *ptr, unsigned long bytecount);
int ldt_write(struct mm_struct *mm, const void __user *ptr, unsigned long bytecount, int oldmode);
int init_new_context_ldt(struct task_struct *tsk, struct mm_struct *mm);
void destroy_context_ldt(struct mm_struct *mm);
/* Reload this processor's LDT register when it runs mm. */
void load_mm_ldt(struct mm_struct *mm);

long sys_ioperm(unsigned long from, unsigned long num, int turn_on);
long sys_iopl(unsigned int level);
long sys_modify_ldt(int func, void __user *ptr, unsigned long bytecount);
long sys_set_thread_area(struct user_desc __user *u_info);
long sys_get_thread_area(struct user_desc __user *u_info);
#ifdef __cplusplus
}
#endif
