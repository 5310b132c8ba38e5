/*
 * 32-bit system calls whose 64-bit arguments come split over two
 * registers (low half first), and the old waitpid: each joins its halves
 * and calls the native call.
 */
#include <asm/sys_ia32.h>
#include <varno/compat.h>
#include <varno/fs_attr_calls.h>
#include <varno/pagemap.h>
#include <varno/rw_vec.h>
#include <varno/sync_calls.h>
#include <varno/syscalls.h>
#include <varno/types.h>

namespace {

constexpr loff_t join(u32 low, u32 high)
{
	return (loff_t)(((u64)high << 32) | low);
}

} // namespace

extern "C" {

long sys32_truncate64(const char __user *filename, u32 offset_low, u32 offset_high)
{
	return sys_truncate(filename, join(offset_low, offset_high));
}

long sys32_ftruncate64(unsigned int fd, u32 offset_low, u32 offset_high)
{
	return sys_ftruncate(fd, (unsigned long)join(offset_low, offset_high));
}

long sys32_waitpid(compat_pid_t pid, compat_uint_t __user *stat_addr, int options)
{
	return compat_sys_wait4(pid, stat_addr, options, nullptr);
}

long sys32_pread(unsigned int fd, char __user *ubuf, u32 count, u32 poslo, u32 poshi)
{
	return sys_pread64(fd, ubuf, count, join(poslo, poshi));
}

long sys32_pwrite(unsigned int fd, const char __user *ubuf, u32 count, u32 poslo, u32 poshi)
{
	return sys_pwrite64(fd, ubuf, count, join(poslo, poshi));
}

long sys32_fadvise64_64(int fd, u32 offset_low, u32 offset_high, u32 len_low, u32 len_high, int advice)
{
	return sys_fadvise64_64(fd, join(offset_low, offset_high), join(len_low, len_high), advice);
}

long sys32_fadvise64(int fd, u32 offset_lo, u32 offset_hi, u32 len, int advice)
{
	return sys_fadvise64_64(fd, join(offset_lo, offset_hi), len, advice);
}

long sys32_readahead(int fd, u32 off_lo, u32 off_hi, u32 count)
{
	return sys_readahead(fd, join(off_lo, off_hi), count);
}

long sys32_sync_file_range(int fd, u32 off_low, u32 off_hi, u32 n_low, u32 n_hi, int flags)
{
	return sys_sync_file_range(fd, join(off_low, off_hi), join(n_low, n_hi), (unsigned int)flags);
}

long sys32_fallocate(int fd, int mode, u32 offset_lo, u32 offset_hi, u32 len_lo, u32 len_hi)
{
	return sys_fallocate(fd, mode, join(offset_lo, offset_hi), join(len_lo, len_hi));
}

} // extern "C"
