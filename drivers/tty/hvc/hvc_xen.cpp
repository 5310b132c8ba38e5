/*
 * The Xen guest's emergency console: a write straight to the hypervisor,
 * for start-up code before any console exists.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <asm/io.h>
#include <stdarg.h>

constexpr int CONSOLEIO_write = 0;
/* The port Xen (and QEMU, when asked for one) prints bytes written to. */
constexpr u16 XEN_HVM_DEBUGCONS_IOPORT = 0xe9;

static void dom0_write_console_debugport(const char *str, size_t len)
{
	for (size_t i = 0; i < len; i++)
		outb((u8)str[i], XEN_HVM_DEBUGCONS_IOPORT);
}

extern "C" void xen_raw_console_write(const char *str)
{
	size_t len = strlen(str);
	if (xen_domain()) {
		long rc = HYPERVISOR_console_io(CONSOLEIO_write, (int)len, str);
		if (rc != -ENOSYS || !xen_hvm_domain())
			return;
	}
	dom0_write_console_debugport(str, len);
}

extern "C" void xen_raw_printk(const char *fmt, ...)
{
	static char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	xen_raw_console_write(buf);
}
