/*
 * Bringing KAGAMI to life: the control files in securityfs with a small
 * built-in policy fed through the ordinary writers, then, at the first
 * execution of the trigger program, the user-space loader that writes the
 * real policy, and activation.
 */
#define pr_fmt(fmt) "KAGAMI: " fmt

#include "common.h"

#include <varno/cred.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/umh.h>

namespace {

// Both paths are null unless the boot command line sets them; kagami_load_policy fills in the
// defaults when it first needs them.
constinit const char *kagami_loader;
constinit const char *kagami_trigger;
// Set once the loader is about to run, so that later calls of kagami_load_policy return at once.
constinit bool loader_started;

// Keeps the pointer into the command line and copies nothing, so the string must outlive boot.
int __init kagami_loader_setup(char *str)
{
	kagami_loader = str;
	return 0;
}
__setup("KAGAMI_loader=", kagami_loader_setup);

int __init kagami_trigger_setup(char *str)
{
	kagami_trigger = str;
	return 0;
}
__setup("KAGAMI_trigger=", kagami_trigger_setup);

// The key travels as the file's private data pointer, so one set of operations can serve every
// control file and tell them apart by number.
void __init create_entry(const char *name, const umode_t mode, struct dentry *parent, const u8 key)
{
	securityfs_create_file(name, mode, parent, (void *)(unsigned long)key, &kagami_operations);
}

} // namespace

extern "C" {

// Feeds each built-in text line by line to the parser used for written policy. A text without a
// newline ends its loop at the first strchr, and a last line without one would be dropped.
void kagami_load_builtin_policy(void)
{
	static const struct {
		enum kagami_securityfs_interface_index type;
		const char *text;
	} builtin[] = {
		{ KAGAMI_PROFILE, "" },
		{ KAGAMI_EXCEPTIONPOLICY, "initialize_domain /sbin/modprobe from any\n"
					  "initialize_domain /sbin/hotplug from any\n" },
		{ KAGAMI_DOMAINPOLICY, "" },
		{ KAGAMI_MANAGER, "" },
		{ KAGAMI_STAT, "" },
	};
	struct kagami_io_buffer *head = (struct kagami_io_buffer *)kzalloc(sizeof(*head), GFP_NOFS);
	// Taken before the null test on head, which is why that failure leaves through out and not by
	// a plain return.
	const int idx = kagami_read_lock();

	if (!head)
		goto out;
	for (const auto &b : builtin) {
		const char *start = b.text;

		// Clears whatever the previous policy kind left in the head, since one allocation serves
		// all the texts.
		memset(head, 0, sizeof(*head));
		head->type = b.type;
		// Kinds without a writer here get null, and the while loop below is then skipped.
		head->write = b.type == KAGAMI_PROFILE	       ? kagami_write_profile
			      : b.type == KAGAMI_EXCEPTIONPOLICY ? kagami_write_exception
			      : b.type == KAGAMI_DOMAINPOLICY	 ? kagami_write_domain
								 : nullptr;
		while (head->write) {
			const char *end = strchr(start, '\n');
			size_t len;

			if (!end)
				break;
			len = end - start;
			// The zeroed extra byte terminates the line. A private copy is needed because
			// kagami_normalize_line edits in place and the source text is const.
			head->write_buf = (char *)kzalloc(len + 1, GFP_NOFS);
			if (!head->write_buf)
				break;
			memcpy(head->write_buf, start, len);
			kagami_normalize_line((unsigned char *)head->write_buf);
			head->writebuf_size = len + 1;
			kagami_parse_policy(head, head->write_buf);
			kfree(head->write_buf);
			head->write_buf = nullptr;
			start = end + 1;
		}
	}
	kfree(head);
out:
	kagami_read_unlock(idx);
}

int __init kagami_initerface_init(void)
{
	struct dentry *kagami_dir;

	// Without this module's kernel domain in the current credentials, KAGAMI is not in charge, and
	// no control files are made.
	if (current_cred()->security != &kagami_kernel_domain)
		return 0;
	kagami_dir = securityfs_create_dir("kagami", nullptr);
	// With no directory of its own, the null parent puts the files at the securityfs root.
	if (IS_ERR(kagami_dir))
		kagami_dir = nullptr;
	create_entry("query", 0600, kagami_dir, KAGAMI_QUERY);
	create_entry("domain_policy", 0600, kagami_dir, KAGAMI_DOMAINPOLICY);
	create_entry("exception_policy", 0600, kagami_dir, KAGAMI_EXCEPTIONPOLICY);
	create_entry("audit", 0400, kagami_dir, KAGAMI_AUDIT);
	create_entry(".process_status", 0600, kagami_dir, KAGAMI_PROCESS_STATUS);
	create_entry("stat", 0644, kagami_dir, KAGAMI_STAT);
	create_entry("profile", 0600, kagami_dir, KAGAMI_PROFILE);
	create_entry("manager", 0600, kagami_dir, KAGAMI_MANAGER);
	create_entry("version", 0400, kagami_dir, KAGAMI_VERSION);
	securityfs_create_file("self_domain", 0666, kagami_dir, nullptr, &kagami_self_operations);
	kagami_load_builtin_policy();
	return 0;
}
fs_initcall(kagami_initerface_init);

// Runs the loader once, when filename equals the trigger path exactly. With the defaults,
// "/sbin/init" starts "/sbin/kagami-init", while "/bin/init" does nothing.
void kagami_load_policy(const char *filename)
{
	struct path path;
	char *argv[2];
	char *envp[3];

	if (kagami_policy_loaded || loader_started)
		return;
	if (!kagami_trigger)
		kagami_trigger = "/sbin/init";
	if (strcmp(filename, kagami_trigger))
		return;
	if (!kagami_loader)
		kagami_loader = "/sbin/kagami-init";
	// Looks the path up just to learn whether it exists; the reference gained is dropped straight
	// away. A missing loader leaves loader_started false, so a later trigger tries again.
	if (kern_path(kagami_loader, LK_FOLLOW, &path)) {
		pr_info("Not activating Mandatory Access Control as %s does not exist.\n", kagami_loader);
		return;
	}
	path_put(&path);
	// Must come before the helper starts: a call that arrives while the loader is still working
	// then stops at the first test.
	loader_started = true;
	pr_info("Calling %s to load policy. Please wait.\n", kagami_loader);
	argv[0] = (char *)kagami_loader;
	argv[1] = nullptr;
	envp[0] = (char *)"HOME=/";
	envp[1] = (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	envp[2] = nullptr;
	// Waits for the loader to exit, which keeps argv and envp on this stack valid and lets the
	// profile check see what it wrote.
	call_usermodehelper(argv[0], argv, envp, UMH_WAIT_PROC);
	kagami_check_profile();
}

} // extern "C"
