/*
 * The id maps of one user namespace: ids below 100000 are mapped to
 * themselves, the rest have no mapping.
 */
#include <varno/uidgid.h>

extern "C" uid_t from_kuid(struct user_namespace *to, kuid_t uid)
{
	return uid.val < 100000 ? uid.val : (uid_t)-1;
}

extern "C" gid_t from_kgid(struct user_namespace *to, kgid_t gid)
{
	return gid.val < 100000 ? gid.val : (gid_t)-1;
}
