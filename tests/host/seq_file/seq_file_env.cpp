/*
 * User memory for the sequential-file tests: host memory, with one range a
 * test marks as faulting (a copy stops at its first byte there).
 */
#include "seq_file_env.h"

#include "host_prefix.h"
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <varno/seq_file_net.h>

/* Only print_hex_dump, which these tests do not call, reaches the log. */
extern "C" [[gnu::weak]] int printk(const char *fmt, ...)
{
	return 0;
}

/* The namespace of every /proc/net inode, and the last one freed. */
struct net *seq_test_proc_net, *seq_test_freed_net;

extern "C" struct net *get_proc_net(const struct inode *inode)
{
	return seq_test_proc_net ? maybe_get_net(seq_test_proc_net) : nullptr;
}

extern "C" void __put_net(struct net *net)
{
	seq_test_freed_net = net;
}
#include "host_unprefix.h"

unsigned long seq_user_fault_start, seq_user_fault_end;

static bool faults(const void *p)
{
	unsigned long a = (unsigned long)p;
	return a >= seq_user_fault_start && a < seq_user_fault_end;
}

extern "C" mm_segment_t get_fs(void)
{
	return USER_DS;
}

extern "C" void set_fs(mm_segment_t) {}

extern "C" unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len)
{
	char *t = static_cast<char *>(to);
	const char *f = static_cast<const char *>(from);

	for (unsigned i = 0; i < len; i++) {
		if (faults(f + i) || faults(t + i))
			return len - i;
		t[i] = f[i];
	}
	return 0;
}
