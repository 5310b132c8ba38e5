/*
 * Register access through I/O cookies: the cookie's value says whether it
 * is a port (above 0x10000, below 0x40000) or a memory-mapped address
 * (0x40000 and above); lower values are invalid.
 */
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/iomap.h>
#include <varno/printk.h>
#include <asm/io.h>

namespace {

constexpr unsigned long PIO_OFFSET = 0x10000UL;
constexpr unsigned long PIO_MASK = 0x0ffffUL;
constexpr unsigned long PIO_RESERVED = 0x40000UL;

/* Reports left before bad accesses go silent (decremented without a lock). */
constinit int bad_io_reports = 10;

} // namespace

extern "C" void bad_io_access(unsigned long port, const char *access)
{
	if (bad_io_reports) {
		bad_io_reports--;
		WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
	}
}

namespace {

template <typename T> T mmio_read(const void *addr)
{
	return *static_cast<const volatile T *>(addr);
}

template <typename T> void mmio_write(T v, void *addr)
{
	*static_cast<volatile T *>(addr) = v;
}

template <typename T> void mmio_read_rep(const void *addr, void *dst, unsigned long count)
{
	auto *d = static_cast<T *>(dst);

	for (int n = (int)count; n > 0; n--)
		*d++ = mmio_read<T>(addr);
}

template <typename T> void mmio_write_rep(void *addr, const void *src, unsigned long count)
{
	auto *s = static_cast<const T *>(src);

	for (int n = (int)count; n > 0; n--)
		mmio_write<T>(*s++, addr);
}

void ins_b(u16 port, void *dst, unsigned long n)
{
	asm volatile("rep insb" : "+D"(dst), "+c"(n) : "d"(port) : "memory");
}
void ins_w(u16 port, void *dst, unsigned long n)
{
	asm volatile("rep insw" : "+D"(dst), "+c"(n) : "d"(port) : "memory");
}
void ins_l(u16 port, void *dst, unsigned long n)
{
	asm volatile("rep insl" : "+D"(dst), "+c"(n) : "d"(port) : "memory");
}
void outs_b(u16 port, const void *src, unsigned long n)
{
	asm volatile("rep outsb" : "+S"(src), "+c"(n) : "d"(port) : "memory");
}
void outs_w(u16 port, const void *src, unsigned long n)
{
	asm volatile("rep outsw" : "+S"(src), "+c"(n) : "d"(port) : "memory");
}
void outs_l(u16 port, const void *src, unsigned long n)
{
	asm volatile("rep outsl" : "+S"(src), "+c"(n) : "d"(port) : "memory");
}

/*
 * Runs is_pio with the port, or is_mmio, or reports the bad access and
 * returns bad: the dispatch every accessor shares.
 */
template <typename R, typename Pio, typename Mmio>
R dispatch(const void *addr, const char *what, R bad, Pio is_pio, Mmio is_mmio)
{
	const unsigned long port = (unsigned long)addr;

	if (port >= PIO_RESERVED)
		return is_mmio();
	if (port > PIO_OFFSET)
		return is_pio((u16)(port & PIO_MASK));
	bad_io_access(port, what);
	return bad;
}

} // namespace

extern "C" {

unsigned int ioread8(const void *addr)
{
	return dispatch<unsigned int>(addr, "return inb(port)", 0xff,
				      [](u16 p) -> unsigned int { return inb(p); },
				      [=]() -> unsigned int { return mmio_read<u8>(addr); });
}
EXPORT_SYMBOL(ioread8);

unsigned int ioread16(const void *addr)
{
	return dispatch<unsigned int>(addr, "return inw(port)", 0xffff,
				      [](u16 p) -> unsigned int { return inw(p); },
				      [=]() -> unsigned int { return mmio_read<u16>(addr); });
}
EXPORT_SYMBOL(ioread16);

unsigned int ioread16be(const void *addr)
{
	return dispatch<unsigned int>(
		addr, "return pio_read16be(port)", 0xffff,
		[](u16 p) -> unsigned int { return __builtin_bswap16(inw(p)); },
		[=]() -> unsigned int { return __builtin_bswap16(mmio_read<u16>(addr)); });
}
EXPORT_SYMBOL(ioread16be);

unsigned int ioread32(const void *addr)
{
	return dispatch<unsigned int>(addr, "return inl(port)", 0xffffffffU,
				      [](u16 p) -> unsigned int { return inl(p); },
				      [=]() -> unsigned int { return mmio_read<u32>(addr); });
}
EXPORT_SYMBOL(ioread32);

unsigned int ioread32be(const void *addr)
{
	return dispatch<unsigned int>(
		addr, "return pio_read32be(port)", 0xffffffffU,
		[](u16 p) -> unsigned int { return __builtin_bswap32(inl(p)); },
		[=]() -> unsigned int { return __builtin_bswap32(mmio_read<u32>(addr)); });
}
EXPORT_SYMBOL(ioread32be);

void iowrite8(u8 val, void *addr)
{
	dispatch<int>(addr, "outb(val,port)", 0, [=](u16 p) { outb(val, p); return 0; },
		      [=]() { mmio_write<u8>(val, addr); return 0; });
}
EXPORT_SYMBOL(iowrite8);

void iowrite16(u16 val, void *addr)
{
	dispatch<int>(addr, "outw(val,port)", 0, [=](u16 p) { outw(val, p); return 0; },
		      [=]() { mmio_write<u16>(val, addr); return 0; });
}
EXPORT_SYMBOL(iowrite16);

void iowrite16be(u16 val, void *addr)
{
	const u16 v = __builtin_bswap16(val);

	dispatch<int>(addr, "pio_write16be(val,port)", 0, [=](u16 p) { outw(v, p); return 0; },
		      [=]() { mmio_write<u16>(v, addr); return 0; });
}
EXPORT_SYMBOL(iowrite16be);

void iowrite32(u32 val, void *addr)
{
	dispatch<int>(addr, "outl(val,port)", 0, [=](u16 p) { outl(val, p); return 0; },
		      [=]() { mmio_write<u32>(val, addr); return 0; });
}
EXPORT_SYMBOL(iowrite32);

void iowrite32be(u32 val, void *addr)
{
	const u32 v = __builtin_bswap32(val);

	dispatch<int>(addr, "pio_write32be(val,port)", 0, [=](u16 p) { outl(v, p); return 0; },
		      [=]() { mmio_write<u32>(v, addr); return 0; });
}
EXPORT_SYMBOL(iowrite32be);

void ioread8_rep(const void *addr, void *dst, unsigned long count)
{
	dispatch<int>(addr, "insb(port,dst,count)", 0, [=](u16 p) { ins_b(p, dst, count); return 0; },
		      [=]() { mmio_read_rep<u8>(addr, dst, count); return 0; });
}
EXPORT_SYMBOL(ioread8_rep);

void ioread16_rep(const void *addr, void *dst, unsigned long count)
{
	dispatch<int>(addr, "insw(port,dst,count)", 0, [=](u16 p) { ins_w(p, dst, count); return 0; },
		      [=]() { mmio_read_rep<u16>(addr, dst, count); return 0; });
}
EXPORT_SYMBOL(ioread16_rep);

void ioread32_rep(const void *addr, void *dst, unsigned long count)
{
	dispatch<int>(addr, "insl(port,dst,count)", 0, [=](u16 p) { ins_l(p, dst, count); return 0; },
		      [=]() { mmio_read_rep<u32>(addr, dst, count); return 0; });
}
EXPORT_SYMBOL(ioread32_rep);

void iowrite8_rep(void *addr, const void *src, unsigned long count)
{
	dispatch<int>(addr, "outsb(port, src, count)", 0,
		      [=](u16 p) { outs_b(p, src, count); return 0; },
		      [=]() { mmio_write_rep<u8>(addr, src, count); return 0; });
}
EXPORT_SYMBOL(iowrite8_rep);

void iowrite16_rep(void *addr, const void *src, unsigned long count)
{
	dispatch<int>(addr, "outsw(port, src, count)", 0,
		      [=](u16 p) { outs_w(p, src, count); return 0; },
		      [=]() { mmio_write_rep<u16>(addr, src, count); return 0; });
}
EXPORT_SYMBOL(iowrite16_rep);

void iowrite32_rep(void *addr, const void *src, unsigned long count)
{
	dispatch<int>(addr, "outsl(port, src,count)", 0,
		      [=](u16 p) { outs_l(p, src, count); return 0; },
		      [=]() { mmio_write_rep<u32>(addr, src, count); return 0; });
}
EXPORT_SYMBOL(iowrite32_rep);

void *ioport_map(unsigned long port, unsigned int)
{
	if (port > PIO_MASK)
		return nullptr;
	return (void *)(port + PIO_OFFSET);
}
EXPORT_SYMBOL(ioport_map);

void ioport_unmap(void *) {}
EXPORT_SYMBOL(ioport_unmap);

void __ioread32_copy(void *to, const void *from, size_t count)
{
	auto *dst = static_cast<u32 *>(to);
	auto *src = static_cast<const volatile u32 *>(from);

	for (size_t i = 0; i < count; i++)
		dst[i] = src[i];
}
EXPORT_SYMBOL_GPL(__ioread32_copy);

void __iowrite64_copy(void *to, const void *from, size_t count)
{
	auto *dst = static_cast<volatile u64 *>(to);
	auto *src = static_cast<const u64 *>(from);

	for (size_t i = 0; i < count; i++)
		dst[i] = src[i];
}
EXPORT_SYMBOL_GPL(__iowrite64_copy);

} // extern "C"
