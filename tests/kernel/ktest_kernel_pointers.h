/*
 * Lets the system calls take kernel addresses for the user ones, for the
 * scope: suites call the real handlers with buffers on their own stack.
 */
#pragma once
#include <varno/uaccess.h>

class KernelPointers {
public:
	KernelPointers() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~KernelPointers() { set_fs(old_); }
	KernelPointers(const KernelPointers &) = delete;
	KernelPointers &operator=(const KernelPointers &) = delete;

private:
	mm_segment_t old_;
};
