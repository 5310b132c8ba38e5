/*
 * Conversions between the ids a user namespace shows its tasks and kernel
 * ids. A namespace's map is a short list of extents, each a run of `count`
 * ids starting at `first` in the namespace and at `lower_first` in the
 * kernel; the first extent that holds an id decides.
 */
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/export.h>

namespace {

u32 map_id_range_down(const struct uid_gid_map *map, u32 id, u32 count)
{
	u32 last = id + count - 1;

	for (u32 i = 0; i < map->nr_extents && i < UID_GID_MAP_MAX_EXTENTS; i++) {
		const struct uid_gid_extent &e = map->extent[i];
		u32 e_last = e.first + e.count - 1;
		if (e.first <= id && last <= e_last && last >= id)
			return id - e.first + e.lower_first;
	}
	return (u32)-1;
}

u32 map_id_up(const struct uid_gid_map *map, u32 id)
{
	for (u32 i = 0; i < map->nr_extents && i < UID_GID_MAP_MAX_EXTENTS; i++) {
		const struct uid_gid_extent &e = map->extent[i];
		u32 e_last = e.lower_first + e.count - 1;
		if (e.lower_first <= id && id <= e_last)
			return id - e.lower_first + e.first;
	}
	return (u32)-1;
}

} // namespace

extern "C" {

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;
EXPORT_SYMBOL(overflowuid);
EXPORT_SYMBOL(overflowgid);

kuid_t make_kuid(struct user_namespace *from, uid_t uid)
{
	return KUIDT_INIT(map_id_range_down(&from->uid_map, uid, 1));
}
EXPORT_SYMBOL(make_kuid);

kgid_t make_kgid(struct user_namespace *from, gid_t gid)
{
	return KGIDT_INIT(map_id_range_down(&from->gid_map, gid, 1));
}
EXPORT_SYMBOL(make_kgid);

uid_t from_kuid(struct user_namespace *to, kuid_t kuid)
{
	return map_id_up(&to->uid_map, __kuid_val(kuid));
}
EXPORT_SYMBOL(from_kuid);

gid_t from_kgid(struct user_namespace *to, kgid_t kgid)
{
	return map_id_up(&to->gid_map, __kgid_val(kgid));
}
EXPORT_SYMBOL(from_kgid);

uid_t from_kuid_munged(struct user_namespace *to, kuid_t kuid)
{
	uid_t uid = from_kuid(to, kuid);
	return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}
EXPORT_SYMBOL(from_kuid_munged);

gid_t from_kgid_munged(struct user_namespace *to, kgid_t kgid)
{
	gid_t gid = from_kgid(to, kgid);
	return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}
EXPORT_SYMBOL(from_kgid_munged);

/* setgroups is open to a namespace whose gid map is written and whose setgroups control allows it. */
bool userns_may_setgroups(const struct user_namespace *ns)
{
	return ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

} // extern "C"
