/*
 * STAND-IN for the security framework's check of each read and write: with
 * no security module, every transfer the file's mode allows is allowed.
 */
#include <varno/security.h>

extern "C" int security_file_permission(struct file *file, int mask)
{
	return 0;
}
