/*
 * Capabilities in the running kernel: kernel threads run with the boot
 * task's full credentials, a successful check marks the task as having used
 * privilege while a check of another task's credentials does not, and
 * "no_file_caps" switches file capabilities off.
 */
#include <varno/ktest.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/fs.h>
#include <varno/slab.h>
#include <varno/errno.h>

namespace {

void kernel_threads_hold_every_capability(struct ktest *t)
{
	unsigned int saved = current->flags;

	current->flags &= ~PF_SUPERPRIV;
	KTEST_EXPECT(t, has_capability(current, CAP_SYS_ADMIN));
	KTEST_EXPECT(t, has_capability_noaudit(current, CAP_AUDIT_READ));
	KTEST_EXPECT(t, !(current->flags & PF_SUPERPRIV));

	KTEST_EXPECT(t, capable(CAP_SYS_ADMIN));
	KTEST_EXPECT(t, ns_capable(&init_user_ns, CAP_AUDIT_READ));
	KTEST_EXPECT(t, current->flags & PF_SUPERPRIV);
	KTEST_EXPECT(t, current->cred == current->real_cred);
	KTEST_EXPECT(t, uid_eq(current_euid(), GLOBAL_ROOT_UID));
	current->flags = saved;
}

void file_caps_follow_the_option(struct ktest *t)
{
	bool off = strstr(saved_command_line, "no_file_caps") != nullptr;
	KTEST_EXPECT_EQ(t, file_caps_enabled, off ? 0 : 1);
}

/* A kernel service's credentials: full capabilities, yet only the override path changes cred. */
void kernel_cred_override_and_revert(struct ktest *t)
{
	struct cred *k = prepare_kernel_cred(nullptr);
	KTEST_ASSERT(t, k != nullptr);
	k->fsuid = KUIDT_INIT(1234);
	const struct cred *real = current->real_cred;
	const struct cred *old = override_creds(k);
	KTEST_EXPECT(t, uid_eq(current_fsuid(), KUIDT_INIT(1234)));
	KTEST_EXPECT(t, current->real_cred == real);
	revert_creds(old);
	KTEST_EXPECT(t, current->cred == old);
	put_cred(k);
}

/* Credentials that create files as an inode's owner take its uid and gid as their file-system ids. */
void create_files_as_inode_owner(struct ktest *t)
{
	if (strstr(saved_command_line, "security=sevarno"))
		KTEST_SKIP(t, "the bare inode below carries no security label");
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	struct cred *c = prepare_creds();
	KTEST_ASSERT(t, inode && c);

	inode->i_uid = KUIDT_INIT(1000);
	inode->i_gid = KGIDT_INIT(100);
	KTEST_EXPECT_EQ(t, set_create_files_as(c, inode), 0);
	KTEST_EXPECT(t, uid_eq(c->fsuid, KUIDT_INIT(1000)));
	KTEST_EXPECT(t, gid_eq(c->fsgid, KGIDT_INIT(100)));
	KTEST_EXPECT(t, uid_eq(c->euid, current_euid()));

	/* An owner without a global id is refused and changes nothing. */
	inode->i_uid = INVALID_UID;
	KTEST_EXPECT_EQ(t, set_create_files_as(c, inode), -EINVAL);
	KTEST_EXPECT(t, uid_eq(c->fsuid, KUIDT_INIT(1000)));
	put_cred(c);
	kfree(inode);
}

} // namespace

KTEST_SUITE(capability, KTEST_CASE(kernel_threads_hold_every_capability),
	    KTEST_CASE(file_caps_follow_the_option), KTEST_CASE(kernel_cred_override_and_revert),
	    KTEST_CASE(create_files_as_inode_owner));
