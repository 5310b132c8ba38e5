/*
 * STAND-IN for network namespaces until the networking core exists: none is
 * ever created, so no count can reach 0 and nothing may arrive here.
 */
#include <varno/net_namespace.h>
#include <varno/bug.h>

extern "C" void __put_net(struct net *net)
{
	WARN_ONCE(1, "network namespace %p released before namespaces exist\n", net);
}
