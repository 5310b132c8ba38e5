/*
 * The pure half of POSIX ACLs: the access decision (owner, named users,
 * groups, mask, other), validation, equivalence with mode bits, and the
 * rewrites at creation and at chmod.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/namei.h>
#include <varno/posix_acl.h>
#include "host_unprefix.h"

// Declared here by hand with C linkage. Both functions rewrite the list they are given in place,
// and this one narrows *mode_p as well, so the tests read the entries and the mode again after the
// call.
extern "C" int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p);
extern "C" int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode);

namespace {

struct E {
	int tag;
	unsigned perm;
	unsigned id;
};

struct AclFree {
	// The list comes from calloc in make, so it has to go back through free and not delete.
	void operator()(struct posix_acl *a) const { std::free(a); }
};
using Acl = std::unique_ptr<struct posix_acl, AclFree>;

// Builds a list with the entries in exactly the order given and checks nothing, so that malformed
// lists can be made too. An empty initializer gives a header with a_count 0.
Acl make(std::initializer_list<E> entries)
{
	size_t n = entries.size();
	// One zeroed block holds the header and the n entries that trail it.
	auto *a = static_cast<struct posix_acl *>(
		std::calloc(1, sizeof(struct posix_acl) + n * sizeof(struct posix_acl_entry)));
	a->a_count = (unsigned)n;
	size_t i = 0;
	for (const E &e : entries) {
		// The narrowing casts let the table use plain int and unsigned values. Tags and
		// permissions must fit in 16 bits.
		a->a_entries[i].e_tag = (short)e.tag;
		a->a_entries[i].e_perm = (unsigned short)e.perm;
		if (e.tag == TAG_NAMED_GROUP)
			a->a_entries[i].e_gid = KGIDT_INIT(e.id);
		else
			a->a_entries[i].e_uid = KUIDT_INIT(e.id);
		i++;
	}
	return Acl(a);
}

// Who asks for access: the user id, and the groups that in_groups searches. A file group counts
// only if it is listed in groups.
struct Caller {
	unsigned fsuid;
	std::vector<unsigned> groups;
};

bool in_groups(kgid_t gid, void *data)
{
	// The opaque pointer is the &c that check hands over. It points at check's own parameter, so
	// it holds only while that call runs.
	const Caller *c = static_cast<const Caller *>(data);
	for (unsigned g : c->groups)
		if (g == gid.val)
			return true;
	return false;
}

// Owner and group of the file in every check. The other callers use ids such as 2000, 3000 and 60,
// which match neither, so a case reaches the owner entry only with fsuid 1000.
constexpr unsigned OWNER = 1000, GROUP = 50;

// Returns 0 when access is granted, otherwise a negative errno.
int check(const struct posix_acl *acl, Caller c, int want)
{
	return posix_acl_permission_of(acl, KUIDT_INIT(OWNER), KGIDT_INIT(GROUP), KUIDT_INIT(c.fsuid),
				       in_groups, &c, want);
}

TEST(PosixAclPermission, MaskLimitsNamedEntriesAndTheOwningGroupButNotOwnerOrOther)
{
	// Named user: 6 & mask 4 = 4, so a read passes and a write does not. The same sum holds for
	// the owning group. Owner 6 and other 2 are taken as they stand, which is why other may write
	// although the mask lacks that bit.
	Acl masked = make({ { TAG_OWNER, 6, 0 }, { TAG_NAMED_USER, 6, 2000 }, { TAG_OWNING_GROUP, 6, 0 },
			    { TAG_NAMED_GROUP, 4, 60 }, { TAG_MASK, 4, 0 }, { TAG_OTHER, 2, 0 } });
	struct Case {
		const char *what;
		Caller caller;
		int want;
		int result;
	} cases[] = {
		{ "owner reads", { OWNER, {} }, MAY_READ, 0 },
		{ "owner writes past the mask", { OWNER, {} }, MAY_WRITE, 0 },
		{ "owner executes", { OWNER, {} }, MAY_EXEC, -EACCES },
		{ "named user reads", { 2000, {} }, MAY_READ, 0 },
		{ "named user write is masked", { 2000, {} }, MAY_WRITE, -EACCES },
		{ "owning group write is masked", { 3000, { GROUP } }, MAY_WRITE, -EACCES },
		{ "owning group reads", { 3000, { GROUP } }, MAY_READ, 0 },
		{ "named group reads", { 3000, { 60 } }, MAY_READ, 0 },
		/* A matching group that does not grant denies, though other would. */
		{ "named group asks write", { 3000, { 60 } }, MAY_WRITE, -EACCES },
		{ "other writes, unmasked", { 3000, {} }, MAY_WRITE, 0 },
		{ "other reads", { 3000, {} }, MAY_READ, -EACCES },
		{ "append is not a permission bit", { 3000, {} }, MAY_WRITE | MAY_APPEND, 0 },
		{ "read and write at once", { OWNER, {} }, MAY_READ | MAY_WRITE, 0 },
	};
	for (const Case &c : cases)
		EXPECT_EQ(check(masked.get(), c.caller, c.want), c.result) << c.what;
}

TEST(PosixAclPermission, MaskWithNoPermissionsAndGroupsThatDisagree)
{
	// An empty mask leaves the named user 4 & 0 = 0. The refusal is final: the 4 that other would
	// grant is not tried. The owner keeps all of rwx.
	Acl none = make({ { TAG_OWNER, 7, 0 }, { TAG_NAMED_USER, 4, 2000 }, { TAG_OWNING_GROUP, 4, 0 },
			  { TAG_MASK, 0, 0 }, { TAG_OTHER, 4, 0 } });
	EXPECT_EQ(check(none.get(), { 2000, {} }, MAY_READ), -EACCES);
	EXPECT_EQ(check(none.get(), { OWNER, {} }, MAY_READ | MAY_WRITE | MAY_EXEC), 0);

	// The owning group grants nothing and group 60 grants read. A caller in both may read,
	// whichever of the two it lists first, since one granting group is enough. A caller in the
	// owning group alone has matched without a grant and is refused, while a caller in neither
	// falls through to other and reads.
	Acl groups = make({ { TAG_OWNER, 6, 0 }, { TAG_OWNING_GROUP, 0, 0 }, { TAG_NAMED_GROUP, 4, 60 },
			    { TAG_MASK, 7, 0 }, { TAG_OTHER, 4, 0 } });
	EXPECT_EQ(check(groups.get(), { 3000, { GROUP, 60 } }, MAY_READ), 0);
	EXPECT_EQ(check(groups.get(), { 3000, { 60, GROUP } }, MAY_READ), 0);
	EXPECT_EQ(check(groups.get(), { 3000, { GROUP } }, MAY_READ), -EACCES);
	EXPECT_EQ(check(groups.get(), { 3000, {} }, MAY_READ), 0);

	/* Without a mask a named entry decides alone. */
	Acl nomask = make({ { TAG_OWNER, 0, 0 }, { TAG_NAMED_USER, 6, 2000 }, { TAG_OWNING_GROUP, 0, 0 },
			    { TAG_OTHER, 0, 0 } });
	EXPECT_EQ(check(nomask.get(), { 2000, {} }, MAY_WRITE), 0);
}

TEST(PosixAclPermission, MalformedListsAreIoErrors)
{
	// The caller is not the owner, so the first entry cannot settle the matter before the unknown
	// tag is met.
	Acl bad_tag = make({ { TAG_OWNER, 6, 0 }, { 0x40, 4, 0 }, { TAG_OTHER, 4, 0 } });
	EXPECT_EQ(check(bad_tag.get(), { 3000, {} }, MAY_READ), -EIO);
	// Nobody in this list matches the caller and there is no other entry to fall back on. That is
	// reported as a broken list, not as a refusal.
	Acl no_other = make({ { TAG_OWNER, 6, 0 }, { TAG_OWNING_GROUP, 4, 0 } });
	EXPECT_EQ(check(no_other.get(), { 3000, {} }, MAY_READ), -EIO);
}

TEST(PosixAclValid, OrderMaskAndIds)
{
	// Each case owns its list through a unique_ptr, so a Case can be moved but not copied and the
	// loop below has to go by reference.
	struct Case {
		const char *what;
		Acl acl;
		int result;
	};
	// The accepted order is owner, named users, owning group, named groups, mask, other. A named
	// entry makes the mask compulsory; without one the mask is optional. Id 5 lies below the
	// 100000 limit of the fake id maps and is mapped, 200000 lies above it and is not. Permission
	// 8 is outside the three rwx bits.
	Case cases[] = {
		{ "minimal", make({ { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_OTHER, 0, 0 } }), 0 },
		{ "named user without mask",
		  make({ { TAG_OWNER, 7, 0 }, { TAG_NAMED_USER, 4, 5 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_OTHER, 0, 0 } }),
		  -EINVAL },
		{ "named user with mask",
		  make({ { TAG_OWNER, 7, 0 }, { TAG_NAMED_USER, 4, 5 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_MASK, 7, 0 },
			 { TAG_OTHER, 0, 0 } }),
		  0 },
		{ "mask without named entries",
		  make({ { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_MASK, 7, 0 }, { TAG_OTHER, 0, 0 } }), 0 },
		{ "unmapped named user",
		  make({ { TAG_OWNER, 7, 0 }, { TAG_NAMED_USER, 4, 200000 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_MASK, 7, 0 },
			 { TAG_OTHER, 0, 0 } }),
		  -EINVAL },
		{ "unmapped named group",
		  make({ { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_NAMED_GROUP, 4, 200000 }, { TAG_MASK, 7, 0 },
			 { TAG_OTHER, 0, 0 } }),
		  -EINVAL },
		{ "empty", make({}), -EINVAL },
		{ "no other", make({ { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 5, 0 } }), -EINVAL },
		{ "two owners", make({ { TAG_OWNER, 7, 0 }, { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_OTHER, 0, 0 } }),
		  -EINVAL },
		{ "group before named user",
		  make({ { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_NAMED_USER, 4, 5 }, { TAG_MASK, 7, 0 },
			 { TAG_OTHER, 0, 0 } }),
		  -EINVAL },
		{ "entry after other",
		  make({ { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_OTHER, 0, 0 }, { TAG_MASK, 7, 0 } }), -EINVAL },
		{ "bit 8", make({ { TAG_OWNER, 8, 0 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_OTHER, 0, 0 } }), -EINVAL },
	};
	// The namespace may be null here because the fake id maps do not look at it.
	for (const Case &c : cases)
		EXPECT_EQ(posix_acl_valid(nullptr, c.acl.get()), c.result) << c.what;
}

TEST(PosixAclEquivMode, MaskAndNamedEntriesAreNotEquivalent)
{
	// The bits above rwx must survive: 04000 stays, and entries 7, 5 and 1 fill in 0751, which
	// gives 04751.
	umode_t mode = S_IFREG | 04000;
	Acl plain = make({ { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_OTHER, 1, 0 } });
	EXPECT_EQ(posix_acl_equiv_mode(plain.get(), &mode), 0);
	EXPECT_EQ(mode, S_IFREG | 04751);

	Acl masked = make({ { TAG_OWNER, 6, 0 }, { TAG_NAMED_USER, 7, 5 }, { TAG_OWNING_GROUP, 7, 0 },
			    { TAG_MASK, 4, 0 }, { TAG_OTHER, 0, 0 } });
	mode = S_IFDIR;
	// A result of 1 says that the list holds more than mode bits can express. The mode is still
	// filled in: owner 6, mask 4 in place of the group's 7, other 0.
	EXPECT_EQ(posix_acl_equiv_mode(masked.get(), &mode), 1);
	EXPECT_EQ(mode, S_IFDIR | 0640); /* the group bits are the mask's */

	Acl bad = make({ { TAG_OWNER, 6, 0 }, { 0x40, 7, 0 } });
	// An unknown tag is an error even when there is no mode to fill in. A null list, below, counts
	// as equivalent.
	EXPECT_EQ(posix_acl_equiv_mode(bad.get(), nullptr), -EINVAL);
	EXPECT_EQ(posix_acl_equiv_mode(nullptr, &mode), 0);
}

TEST(PosixAclCreateMasq, ModeAndListNarrowEachOther)
{
	/* Default rwx, r-x, ---: a 0666 file becomes 0640 and the list equivalent. */
	Acl def = make({ { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 5, 0 }, { TAG_OTHER, 0, 0 } });
	umode_t mode = S_IFREG | 0666;
	// Each class is ANDed with its mode bits: 7 & 6 = 6, 5 & 6 = 4, 0 & 6 = 0. The result 0 tells
	// that the mode now says everything the list does.
	EXPECT_EQ(posix_acl_create_masq(def.get(), &mode), 0);
	EXPECT_EQ(mode, S_IFREG | 0640);
	EXPECT_EQ(def->a_entries[0].e_perm, 6u);
	EXPECT_EQ(def->a_entries[1].e_perm, 4u);

	/* With a mask the mask takes the group bits and the owning group's entry stays. */
	Acl masked = make({ { TAG_OWNER, 7, 0 }, { TAG_NAMED_USER, 7, 5 }, { TAG_OWNING_GROUP, 7, 0 },
			    { TAG_MASK, 7, 0 }, { TAG_OTHER, 5, 0 } });
	mode = S_IFDIR | 0750;
	// Mask 7 & 5 = 5 and other 5 & 0 = 0. The result is 1 because the named user remains, which
	// the mode cannot express.
	EXPECT_EQ(posix_acl_create_masq(masked.get(), &mode), 1);
	EXPECT_EQ(mode, S_IFDIR | 0750);
	EXPECT_EQ(masked->a_entries[2].e_perm, 7u);
	EXPECT_EQ(masked->a_entries[3].e_perm, 5u);
	EXPECT_EQ(masked->a_entries[4].e_perm, 0u);

	// With neither a mask nor an owning group there is no entry to take the group bits.
	Acl no_group = make({ { TAG_OWNER, 7, 0 }, { TAG_OTHER, 5, 0 } });
	mode = 0777;
	EXPECT_EQ(posix_acl_create_masq(no_group.get(), &mode), -EIO);
}

TEST(PosixAclChmodMasq, ChmodRewritesOwnerMaskAndOther)
{
	Acl masked = make({ { TAG_OWNER, 7, 0 }, { TAG_NAMED_USER, 7, 5 }, { TAG_OWNING_GROUP, 7, 0 },
			    { TAG_MASK, 7, 0 }, { TAG_OTHER, 7, 0 } });
	// Mode 0514 sets owner 5, mask 1 and other 4. The named user and the owning group keep their 7
	// and are limited through the mask instead.
	EXPECT_EQ(posix_acl_chmod_masq(masked.get(), 0514), 0);
	EXPECT_EQ(masked->a_entries[0].e_perm, 5u);
	EXPECT_EQ(masked->a_entries[1].e_perm, 7u);
	EXPECT_EQ(masked->a_entries[2].e_perm, 7u);
	EXPECT_EQ(masked->a_entries[3].e_perm, 1u);
	EXPECT_EQ(masked->a_entries[4].e_perm, 4u);

	// Without a mask the group bits, here 4, go to the owning group's own entry.
	Acl plain = make({ { TAG_OWNER, 7, 0 }, { TAG_OWNING_GROUP, 7, 0 }, { TAG_OTHER, 7, 0 } });
	EXPECT_EQ(posix_acl_chmod_masq(plain.get(), 0640), 0);
	EXPECT_EQ(plain->a_entries[1].e_perm, 4u);

	Acl no_group = make({ { TAG_OWNER, 7, 0 }, { TAG_OTHER, 7, 0 } });
	EXPECT_EQ(posix_acl_chmod_masq(no_group.get(), 0640), -EIO);
}

} // namespace
