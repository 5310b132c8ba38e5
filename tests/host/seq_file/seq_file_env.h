/* The faulting user range of the sequential-file tests (seq_file_env.cpp). */
#pragma once

/* User addresses in [start, end) fault; both 0: none does. */
extern unsigned long seq_user_fault_start, seq_user_fault_end;

struct SeqUserFault {
	SeqUserFault(const void *p, unsigned long len)
	{
		seq_user_fault_start = (unsigned long)p;
		seq_user_fault_end = (unsigned long)p + len;
	}
	~SeqUserFault() { seq_user_fault_start = seq_user_fault_end = 0; }
};

struct net;
/* What get_proc_net finds for any inode (NULL: none), and the last namespace freed. */
extern struct net *seq_test_proc_net, *seq_test_freed_net;
