/*
 * STAND-IN for the /proc/net directories until /proc exists: with no /proc
 * there is no /proc/net directory, so no inode can belong to one and no
 * namespace is ever found. Opening a /proc/net sequential file therefore
 * fails as it does for a namespace being torn down.
 */
#include <varno/seq_file_net.h>

extern "C" struct net *get_proc_net(const struct inode *inode)
{
	return nullptr;
}
