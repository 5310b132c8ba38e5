/*
 * Sequential files: a producer of records becomes a readable, seekable text
 * file. The producer supplies a start/next/show/stop iterator; show formats
 * one record into a private buffer and seq_read copies it out, growing the
 * buffer and formatting the record again whenever it does not fit, so a
 * reader never sees a record cut off by a full buffer.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/mutex.h>


struct file;
struct inode;
struct path;
struct seq_operations;

struct seq_file {
	char *buf;
	size_t size;
	size_t from;
	/* count == size: the record being formatted did not fit */
	size_t count;
	size_t pad_until;
	loff_t index;
	loff_t read_pos;
	u64 version;
	struct mutex lock;
	const struct seq_operations *op;
	int poll_event;
	const struct file *file;
	void *private_; /* "private" is a C++ keyword */
};

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

/* The header record token of the hlist iterators and of single_open. */
#define SEQ_START_TOKEN ((void *)1)

#ifdef __cplusplus
extern "C" {
#endif
int seq_open(struct file *file, const struct seq_operations *op);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize);
int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize);
int seq_release_private(struct inode *inode, struct file *file);

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size);
int single_release(struct inode *inode, struct file *file);

__printf(2, 0) void seq_vprintf(struct seq_file *m, const char *f, va_list args);
__printf(2, 3) void seq_printf(struct seq_file *m, const char *f, ...);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
int seq_write(struct seq_file *seq, const void *data, size_t len);
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_pad(struct seq_file *m, char c);
void seq_escape(struct seq_file *m, const char *s, const char *esc);
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize,
		  int groupsize, const void *buf, size_t len, bool ascii);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
struct dentry;
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
/* 1: path lies outside root and nothing was written (skip the record). */
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root,
		  const char *esc);
/*
 * Copies the NUL-terminated text at p forward to s (s <= p, same buffer),
 * escaping the characters of esc as octal; the end of the output, or NULL
 * when an escape would overrun the unread text.
 */
char *mangle_path(char *s, const char *p, const char *esc);
/*
 * The path name of path written at the start of buf (size bytes) with the
 * characters of esc escaped: its length, or -1 when it does not fit.
 */
int mangled_d_path(char *buf, size_t size, const struct path *path, const char *esc);

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
/* head is a per-CPU variable's address, as per_cpu_ptr takes it. */
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu,
					 loff_t *pos);
#ifdef __cplusplus
}
#endif

/* True once the record being formatted no longer fits. */
static inline bool seq_has_overflowed(struct seq_file *m)
{
	return m->count == m->size;
}

/* Marks the start of a fixed-width line that seq_pad completes. */
static inline void seq_setwidth(struct seq_file *m, size_t size)
{
	m->pad_until = m->count + size;
}
