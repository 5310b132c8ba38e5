/*
 * The architecture's side of the audit rules: which ABI an audit
 * architecture value names, the kind of a system call (open, openat,
 * socketcall, exec, other) and the system-call classes of both ABIs.
 * Lists are in i386 numbers for the odd classes, native numbers for the
 * even ones.
 */
#include <varno/audit.h>
#include <varno/init.h>
#include <asm/syscall.h>

namespace {

constexpr unsigned int E = AUDIT_CLASS_END;

/* Calls that change a directory. */
constexpr unsigned int dir_class[] = {82, 83, 84, 85, 86, 87, 88, 133, 258, 259, 263, 264, 265, 266, E};
constexpr unsigned int ia32_dir_class[] = {38, 39, 40, 8, 9, 10, 83, 14, 296, 297, 301, 302, 303, 304, E};
/* Calls that change attributes. */
constexpr unsigned int chattr_class[] = {90, 91, 92, 94, 93, 188, 189, 190, 197, 198, 199, 260, 268, 86, 265, E};
constexpr unsigned int ia32_chattr_class[] = {15,  94,  182, 16,  95,  226, 227, 228, 235,
					      236, 237, 298, 306, 212, 207, 198, 9,   303, E};
/* Calls that read. */
constexpr unsigned int read_class[] = {89, 179, 194, 195, 196, 191, 192, 193, 267, E};
constexpr unsigned int ia32_read_class[] = {85, 131, 232, 233, 234, 229, 230, 231, 305, E};
/* Calls that write. */
constexpr unsigned int write_class[] = {82,  83,  84,  85,  86,  87,  88,  133, 258, 259, 263,
					264, 265, 266, 163, 167, 179, 76,  77,  49,  E};
constexpr unsigned int ia32_write_class[] = {38,  39,  40,  8,   9,   10,  83, 14,  296, 297, 301, 302,
					     303, 304, 51,  87,  131, 92,  193, 93, 194, 361, E};
/* Calls that send a signal. */
constexpr unsigned int signal_class[] = {62, 234, 200, E};
constexpr unsigned int ia32_signal_class[] = {37, 270, 238, E};

/* Class kinds of audit_classify_syscall. */
enum { AUDITSC_NATIVE = 0, AUDITSC_COMPAT = 1, AUDITSC_OPEN = 2, AUDITSC_OPENAT = 3,
       AUDITSC_SOCKETCALL = 4, AUDITSC_EXECVE = 5 };

int __init audit_classes_init(void)
{
	audit_register_class(AUDIT_CLASS_WRITE_32, ia32_write_class);
	audit_register_class(AUDIT_CLASS_READ_32, ia32_read_class);
	audit_register_class(AUDIT_CLASS_DIR_WRITE_32, ia32_dir_class);
	audit_register_class(AUDIT_CLASS_CHATTR_32, ia32_chattr_class);
	audit_register_class(AUDIT_CLASS_SIGNAL_32, ia32_signal_class);
	audit_register_class(AUDIT_CLASS_WRITE, write_class);
	audit_register_class(AUDIT_CLASS_READ, read_class);
	audit_register_class(AUDIT_CLASS_DIR_WRITE, dir_class);
	audit_register_class(AUDIT_CLASS_CHATTR, chattr_class);
	audit_register_class(AUDIT_CLASS_SIGNAL, signal_class);
	return 0;
}

} // namespace

__initcall(audit_classes_init);

extern "C" int audit_classify_arch(u32 arch)
{
	return arch == AUDIT_ARCH_I386;
}

extern "C" int ia32_classify_syscall(unsigned int syscall)
{
	switch (syscall) {
	case 5: /* open */
		return AUDITSC_OPEN;
	case 295: /* openat */
		return AUDITSC_OPENAT;
	case 102: /* socketcall */
		return AUDITSC_SOCKETCALL;
	case 11:  /* execve */
	case 358: /* execveat */
		return AUDITSC_EXECVE;
	default:
		return AUDITSC_COMPAT;
	}
}

extern "C" int audit_classify_syscall(u32 arch, unsigned int syscall)
{
	if (audit_classify_arch(arch))
		return ia32_classify_syscall(syscall);
	switch (syscall) {
	case 2: /* open */
		return AUDITSC_OPEN;
	case 257: /* openat */
		return AUDITSC_OPENAT;
	case 59:  /* execve */
	case 322: /* execveat */
		return AUDITSC_EXECVE;
	default:
		return AUDITSC_NATIVE;
	}
}
