/*
 * The 32-bit system calls that join 64-bit arguments split over two
 * registers, and the old waitpid (arch/x86/kernel/sys_ia32.cpp).
 */
#pragma once
#include <varno/compat.h>
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* The low half comes first: offset_low 0x10 with offset_high 1 stands for 0x100000010. Both halves
   are plain u32, so swapping them still compiles. */
long sys32_truncate64(const char __user *filename, u32 offset_low, u32 offset_high);
long sys32_ftruncate64(unsigned int fd, u32 offset_low, u32 offset_high);
long sys32_waitpid(compat_pid_t pid, compat_uint_t __user *stat_addr, int options);
long sys32_pread(unsigned int fd, char __user *ubuf, u32 count, u32 poslo, u32 poshi);
long sys32_pwrite(unsigned int fd, const char __user *ubuf, u32 count, u32 poslo, u32 poshi);
long sys32_fadvise64_64(int fd, u32 offset_low, u32 offset_high, u32 len_low, u32 len_high, int advice);
/* Only the offset is split here; len is a single u32, so an explicit length cannot exceed
   0xffffffff bytes, whereas sys32_fadvise64_64 takes a length in two halves. */
long sys32_fadvise64(int fd, u32 offset_lo, u32 offset_hi, u32 len, int advice);
long sys32_readahead(int fd, u32 off_lo, u32 off_hi, u32 count);
long sys32_sync_file_range(int fd, u32 off_low, u32 off_hi, u32 n_low, u32 n_hi, int flags);
long sys32_fallocate(int fd, int mode, u32 offset_lo, u32 offset_hi, u32 len_lo, u32 len_hi);
#ifdef __cplusplus
}
#endif
