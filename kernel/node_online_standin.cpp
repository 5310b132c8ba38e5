/*
 * STAND-IN for bringing a processor's node online at processor hotplug until
 * memory hotplug exists: every possible processor's node is set up at boot
 * (init_cpu_to_node), so a node that is not online now never will be.
 */
#include <varno/nodemask.h>
#include <varno/numa.h>
#include <varno/errno.h>

extern "C" int try_online_node(int nid);

extern "C" int try_online_node(int nid)
{
	if (nid == NUMA_NO_NODE || node_online(nid))
		return 0;
	return -EINVAL;
}
