/* The names of the initial SIDs, by SID number. */
#include "../include/security.h"

namespace {

constexpr const char * initial_sid_to_string[] = {
	"null", "kernel", "security", "unlabeled", "fs", "file", "file_labels", "init", "any_socket",
	"port", "netif", "netmsg", "node", "igmp_packet", "icmp_socket", "tcp_socket", "sysctl_modprobe",
	"sysctl", "sysctl_fs", "sysctl_kernel", "sysctl_net", "sysctl_net_unix", "sysctl_vm", "sysctl_dev",
	"kmod", "policy", "scmp_packet", "devnull",
};
static_assert(sizeof(initial_sid_to_string) / sizeof(initial_sid_to_string[0]) == SECINITSID_NUM + 1);

} // namespace

extern "C" {

const char *initial_sid_name(u32 sid)
{
	return sid <= SECINITSID_NUM ? initial_sid_to_string[sid] : nullptr;
}

const char *security_get_initial_sid_context(u32 sid)
{
	if (!sid || sid > SECINITSID_NUM)
		return nullptr;
	return initial_sid_to_string[sid];
}

} // extern "C"
