/*
 * Host stand-in for the vmcoreinfo text the kernel log describes itself in
 * (log_buf_kexec_setup): the crash support is not linked into host tests,
 * which only need the log, so the lines go nowhere.
 */
#include <varno/kexec.h>

extern "C" void vmcoreinfo_append_str(const char *fmt, ...) {}
