/* The control commands of net/core/ethtool_settings.cpp, dispatched by net/core/ethtool.cpp. */
#pragma once
#include <varno/types.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/errno.h>

struct net_device;

namespace ethtool {

// copy_from_user returns the number of bytes it could not copy, so a partial copy is a failure
// too. After -EFAULT the contents of dst must not be used.
inline int copy_in(void *dst, const void __user *src, size_t n)
{
	return copy_from_user(dst, src, n) ? -EFAULT : 0;
}

// The program's buffer may already hold part of the data when this returns -EFAULT.
inline int copy_out(void __user *dst, const void *src, size_t n)
{
	return copy_to_user(dst, src, n) ? -EFAULT : 0;
}

/* The user address offset bytes into a command's buffer. */
inline void __user *at(void __user *base, size_t offset)
{
	// The cast to a byte pointer makes offset count bytes, to match the offsetof and sizeof values
	// that handlers pass.
	return static_cast<u8 __user *>(base) + offset;
}

/* A command's buffer, freed when its handler returns. */
template <typename T>
class [[nodiscard]] Buf {
public:
	// Takes ownership of p, which must be something kfree accepts; null is fine.
	explicit Buf(void *p = nullptr) : p_(static_cast<T *>(p)) {}
	~Buf() { kfree(p_); }
	// A copy would leave two owners freeing the same pointer.
	Buf(const Buf &) = delete;
	Buf &operator=(const Buf &) = delete;
	// Frees the old buffer before storing p, so p must not be the pointer already held.
	void reset(void *p)
	{
		kfree(p_);
		p_ = static_cast<T *>(p);
	}
	T *get() const { return p_; }
	explicit operator bool() const { return p_ != nullptr; }

private:
	T *p_;
};

} // namespace ethtool

int ethtool_get_settings(struct net_device *dev, void __user *useraddr);
int ethtool_set_settings(struct net_device *dev, void __user *useraddr);
int ethtool_get_link_ksettings(struct net_device *dev, void __user *useraddr);
int ethtool_set_link_ksettings(struct net_device *dev, void __user *useraddr);
int ethtool_get_features(struct net_device *dev, void __user *useraddr);
int ethtool_set_features(struct net_device *dev, void __user *useraddr);
// Each one-feature handler serves several commands, so ethcmd picks the feature bits.
int ethtool_get_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd);
int ethtool_set_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd);
int ethtool_get_flags_cmd(struct net_device *dev, void __user *useraddr);
int ethtool_set_flags_cmd(struct net_device *dev, void __user *useraddr);
// Here cmd decides how much of the record is copied: the hash commands use a shorter one.
int ethtool_get_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr);
int ethtool_set_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr);
int ethtool_get_rxfh_indir(struct net_device *dev, void __user *useraddr);
int ethtool_set_rxfh_indir(struct net_device *dev, void __user *useraddr);
int ethtool_get_rxfh(struct net_device *dev, void __user *useraddr);
int ethtool_set_rxfh(struct net_device *dev, void __user *useraddr);
int ethtool_get_channels(struct net_device *dev, void __user *useraddr);
int ethtool_set_channels(struct net_device *dev, void __user *useraddr);
int ethtool_set_per_queue(struct net_device *dev, void __user *useraddr);
