/* Heap sort, binary search and the list merge sort against simple models. */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "host_prefix.h"
#include <varno/sort.h>
#include <varno/list_sort.h>
#include "host_unprefix.h"

namespace {

int calls;

int cmp_int(const void *a, const void *b)
{
	calls++;
	int x = *(const int *)a, y = *(const int *)b;
	return (x > y) - (x < y);
}

int cmp_u64(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	return (x > y) - (x < y);
}

/* A 3-byte element: the default swap must move bytes, not words. */
struct tri {
	unsigned char b[3];
};
int cmp_tri(const void *a, const void *b)
{
	return memcmp(a, b, 3);
}

/* A 12-byte element with a payload that must travel with its key. */
struct rec {
	int key;
	int payload[2];
};
int cmp_rec(const void *a, const void *b)
{
	return cmp_int(&((const rec *)a)->key, &((const rec *)b)->key);
}

enum class Shape { Random, Ascending, Descending, AllEqual, FewKeys };

std::vector<int> make(size_t n, Shape s, unsigned seed)
{
	std::mt19937 rng(seed);
	std::vector<int> v(n);
	for (size_t i = 0; i < n; i++) {
		switch (s) {
		case Shape::Random: v[i] = (int)rng(); break;
		case Shape::Ascending: v[i] = (int)i; break;
		case Shape::Descending: v[i] = (int)(n - i); break;
		case Shape::AllEqual: v[i] = 7; break;
		case Shape::FewKeys: v[i] = (int)(rng() % 3) - 1; break;
		}
	}
	return v;
}

TEST(Sort, IntegersOfEveryShapeAndSize)
{
	const size_t sizes[] = { 2, 3, 4, 5, 7, 8, 31, 100, 1000, 4097 };
	const Shape shapes[] = { Shape::Random, Shape::Ascending, Shape::Descending,
				 Shape::AllEqual, Shape::FewKeys };
	for (size_t n : sizes)
		for (Shape s : shapes) {
			std::vector<int> v = make(n, s, (unsigned)n);
			std::vector<int> want = v;
			std::sort(want.begin(), want.end());
			sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr);
			EXPECT_EQ(v, want) << "n=" << n << " shape=" << (int)s;
		}
}

TEST(Sort, NothingHappensBelowTwoElements)
{
	int one = 5;
	calls = 0;
	sort(nullptr, 0, sizeof(int), cmp_int, nullptr);
	sort(&one, 1, sizeof(int), cmp_int, nullptr);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(one, 5);
}

int swaps;
void counting_swap(void *a, void *b, int size)
{
	swaps++;
	generic_swap(a, b, size);
}

TEST(Sort, TwoDescendingElementsSwapOnce)
{
	int v[2] = { 9, 1 };
	swaps = 0;
	sort(v, 2, sizeof(int), cmp_int, counting_swap);
	EXPECT_EQ(swaps, 1);
	EXPECT_EQ(v[0], 1);
	EXPECT_EQ(v[1], 9);
}

TEST(Sort, DefaultSwapFitsTheElementSize)
{
	/* 8 bytes: u64 keys above 2^32 would be torn by a 4-byte swap. */
	std::vector<u64> w;
	std::mt19937_64 rng(1);
	for (int i = 0; i < 500; i++)
		w.push_back(rng());
	std::vector<u64> want = w;
	std::sort(want.begin(), want.end());
	sort(w.data(), w.size(), sizeof(u64), cmp_u64, nullptr);
	EXPECT_EQ(w, want);

	/* 3 bytes: generic byte swap; neighbours must not be touched. */
	std::vector<tri> t(301);
	for (size_t i = 0; i < t.size(); i++)
		t[i] = { { (unsigned char)(i * 7), (unsigned char)(i * 13), (unsigned char)i } };
	std::vector<tri> want_t = t;
	std::sort(want_t.begin(), want_t.end(),
		  [](const tri &a, const tri &b) { return memcmp(a.b, b.b, 3) < 0; });
	sort(t.data(), t.size(), sizeof(tri), cmp_tri, nullptr);
	EXPECT_EQ(0, memcmp(t.data(), want_t.data(), t.size() * sizeof(tri)));

	/* 12 bytes: whole records move. */
	std::vector<rec> r;
	for (int i = 0; i < 200; i++)
		r.push_back({ (i * 37) % 101, { i, -i } });
	sort(r.data(), r.size(), sizeof(rec), cmp_rec, nullptr);
	for (size_t i = 1; i < r.size(); i++)
		EXPECT_LE(r[i - 1].key, r[i].key);
	for (const rec &x : r)
		EXPECT_EQ(x.key, (x.payload[0] * 37) % 101);
}

/*
 * The heap sort is not stable, so where equal keys end up is fixed only by
 * the exact sequence of comparisons and swaps. A plain model of the heap
 * sort (children of r at 2r + 1 and 2r + 2, the larger child first, stop at
 * a parent that compares >= 0) must give the same bytes and see the same
 * pairs of values compared, whichever swap path the element size takes.
 */
struct CmpLog {
	size_t size;
	std::vector<std::vector<unsigned char>> seen;
};
CmpLog *cmp_log;

/* Orders by the first byte only: the other bytes ride along as a payload. */
int cmp_first_byte(const void *a, const void *b)
{
	const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
	cmp_log->seen.emplace_back(x, x + cmp_log->size);
	cmp_log->seen.emplace_back(y, y + cmp_log->size);
	return (x[0] > y[0]) - (x[0] < y[0]);
}

void model_heap_sort(unsigned char *b, size_t num, size_t size)
{
	auto at = [&](size_t i) { return b + i * size; };
	auto swap_at = [&](size_t i, size_t j) { std::swap_ranges(at(i), at(i) + size, at(j)); };
	auto sift_down = [&](size_t r, size_t end) {
		for (size_t c; (c = 2 * r + 1) < end; r = c) {
			if (c + 1 < end && cmp_first_byte(at(c), at(c + 1)) < 0)
				c++;
			if (cmp_first_byte(at(r), at(c)) >= 0)
				break;
			swap_at(r, c);
		}
	};
	if (num < 2)
		return;
	for (size_t i = num / 2; i-- > 0;)
		sift_down(i, num);
	for (size_t i = num - 1; i > 0; i--) {
		swap_at(0, i);
		sift_down(0, i);
	}
}

TEST(Sort, EqualKeysLandWhereTheHeapSortPutsThem)
{
	const size_t sizes[] = { 1, 3, 4, 8, 12, 16, 24 };
	const size_t counts[] = { 2, 3, 5, 8, 9, 64, 255, 1000, 1025 };
	const swap_func_t swaps[] = { nullptr, generic_swap };
	std::mt19937 rng(7);
	for (size_t size : sizes)
		for (size_t num : counts)
			for (swap_func_t swap : swaps) {
				SCOPED_TRACE(testing::Message() << "size " << size << " count " << num
								<< (swap ? " caller's swap" : " default swap"));
				/* Few distinct keys, every element otherwise unique. */
				std::vector<unsigned char> in(num * size);
				for (auto &c : in)
					c = (unsigned char)rng();
				for (size_t i = 0; i < num; i++)
					in[i * size] = (unsigned char)(rng() % 4);

				CmpLog want_log{ size, {} }, got_log{ size, {} };
				std::vector<unsigned char> want = in, got = in;
				cmp_log = &want_log;
				model_heap_sort(want.data(), num, size);
				cmp_log = &got_log;
				sort(got.data(), num, size, cmp_first_byte, swap);
				EXPECT_EQ(got, want);
				EXPECT_EQ(got_log.seen, want_log.seen);
			}
}

/* Word-sized elements need not be aligned to their size. */
TEST(Sort, UnalignedWordElements)
{
	for (size_t size : { size_t(4), size_t(8) })
		for (size_t shift : { size_t(1), size_t(2), size_t(3) }) {
			const size_t num = 300;
			std::vector<unsigned char> in(num * size + shift);
			std::mt19937 rng((unsigned)(size * 10 + shift));
			for (auto &c : in)
				c = (unsigned char)rng();
			CmpLog want_log{ size, {} }, got_log{ size, {} };
			std::vector<unsigned char> want = in, got = in;
			cmp_log = &want_log;
			model_heap_sort(want.data() + shift, num, size);
			cmp_log = &got_log;
			sort(got.data() + shift, num, size, cmp_first_byte, nullptr);
			EXPECT_EQ(got, want) << "size " << size << " shift " << shift;
		}
}

/*
 * A comparison may compute an element's index from its address or break
 * ties by it, so it must only ever be handed elements of the array being
 * sorted: never a copy held elsewhere, never a pointer into the middle of
 * an element. The key is the first byte; the element's other bytes carry
 * its original index, which must travel with it.
 */
struct ArrayBounds {
	const unsigned char *base;
	size_t num, size;
	size_t strays; /* arguments outside the array or off an element boundary */
};
ArrayBounds bounds;

bool inside_array(const void *p)
{
	const unsigned char *q = (const unsigned char *)p;
	if (q < bounds.base || q >= bounds.base + bounds.num * bounds.size)
		return false;
	return (size_t)(q - bounds.base) % bounds.size == 0;
}

int cmp_checked(const void *a, const void *b)
{
	bounds.strays += !inside_array(a) + !inside_array(b);
	unsigned char x = *(const unsigned char *)a, y = *(const unsigned char *)b;
	return (x > y) - (x < y);
}

TEST(Sort, ComparisonSeesOnlyElementsOfTheArray)
{
	const size_t sizes[] = { 1, 3, 4, 8, 12, 16 };
	std::mt19937 rng(11);
	for (size_t size : sizes) {
		std::vector<swap_func_t> swaps = { nullptr, generic_swap };
		if (size == 4)
			swaps.push_back(u32_swap);
		if (size == 8)
			swaps.push_back(u64_swap);
		for (swap_func_t swap : swaps)
			for (int round = 0; round < 40; round++) {
				const size_t num = 2 + rng() % (round < 20 ? 20 : 3000);
				SCOPED_TRACE(testing::Message() << "size " << size << " count " << num
								<< (swap ? " caller's swap" : " default swap"));
				/* Key in byte 0 (few distinct values), original index in bytes 1 and 2. */
				std::vector<unsigned char> v(num * size);
				for (size_t i = 0; i < num; i++) {
					unsigned char *e = &v[i * size];
					e[0] = (unsigned char)(rng() % 5);
					for (size_t k = 1; k < size; k++)
						e[k] = (unsigned char)(k < 3 ? i >> (8 * (k - 1)) : i * k);
				}
				const std::vector<unsigned char> in = v;
				bounds = { v.data(), num, size, 0 };
				sort(v.data(), num, size, cmp_checked, swap);
				EXPECT_EQ(bounds.strays, 0u);

				/* Sorted by key, and every element arrived whole. */
				for (size_t i = 1; i < num; i++)
					ASSERT_LE(v[(i - 1) * size], v[i * size]);
				if (size >= 3) {
					std::vector<bool> seen(num);
					for (size_t i = 0; i < num; i++) {
						const unsigned char *e = &v[i * size];
						size_t orig = e[1] | (size_t)e[2] << 8;
						ASSERT_LT(orig, num);
						ASSERT_FALSE(seen[orig]);
						seen[orig] = true;
						EXPECT_EQ(0, memcmp(e, &in[orig * size], size));
					}
				}
			}
	}
}

TEST(Bsearch, FindsEveryElementAndMissesEveryGap)
{
	const int a[] = { 1, 3, 5, 7, 9, 11, 13 };
	for (size_t n = 0; n <= 7; n++) {
		for (size_t i = 0; i < n; i++)
			EXPECT_EQ(varno_bsearch(&a[i], a, n, sizeof(int), cmp_int), &a[i]) << n << " " << i;
		for (int miss = 0; miss <= 14; miss += 2)
			EXPECT_EQ(varno_bsearch(&miss, a, n, sizeof(int), cmp_int), nullptr) << n << " " << miss;
	}
}

TEST(Bsearch, EmptyArrayCallsNoComparison)
{
	int key = 1;
	calls = 0;
	EXPECT_EQ(varno_bsearch(&key, nullptr, 0, sizeof(int), cmp_int), nullptr);
	EXPECT_EQ(calls, 0);
}

TEST(Bsearch, EqualRunReturnsOneOfThem)
{
	const int a[] = { 1, 4, 4, 4, 4, 9 };
	int key = 4;
	const int *found = (const int *)varno_bsearch(&key, a, 6, sizeof(int), cmp_int);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(*found, 4);
}

/* list_sort */

struct node {
	int key;
	int seq; /* input position, to check stability */
	list_head link;
};

int self_calls;
int cmp_node(void *priv, list_head *a, list_head *b)
{
	if (a == b)
		self_calls++;
	const node *x = list_entry(a, node, link), *y = list_entry(b, node, link);
	return (x->key > y->key) - (x->key < y->key);
}

/* Sorts keys through list_sort; checks links both ways, order and stability. */
void check_list_sort(const std::vector<int> &keys)
{
	std::vector<node> nodes(keys.size());
	list_head head;
	INIT_LIST_HEAD(&head);
	for (size_t i = 0; i < keys.size(); i++) {
		nodes[i].key = keys[i];
		nodes[i].seq = (int)i;
		list_add_tail(&nodes[i].link, &head);
	}
	list_sort(nullptr, &head, cmp_node);

	size_t count = 0;
	const node *prev = nullptr;
	for (list_head *p = head.next; p != &head; p = p->next) {
		ASSERT_EQ(p->next->prev, p);
		ASSERT_EQ(p->prev->next, p);
		const node *n = list_entry(p, node, link);
		if (prev) {
			ASSERT_LE(prev->key, n->key);
			if (prev->key == n->key)
				ASSERT_LT(prev->seq, n->seq) << "equal keys changed order";
		}
		prev = n;
		ASSERT_LE(++count, keys.size());
	}
	EXPECT_EQ(count, keys.size());
	EXPECT_EQ(head.prev->next, &head);
}

TEST(ListSort, SortsStablyAtEverySize)
{
	const size_t sizes[] = { 0, 1, 2, 3, 5, 16, 17, 255, 1000, 5000 };
	const Shape shapes[] = { Shape::Random, Shape::Ascending, Shape::Descending,
				 Shape::AllEqual, Shape::FewKeys };
	for (size_t n : sizes)
		for (Shape s : shapes) {
			SCOPED_TRACE(testing::Message() << "n=" << n << " shape=" << (int)s);
			check_list_sort(make(n, s, (unsigned)n + 1));
		}
}

TEST(ListSort, OneElementIsUntouched)
{
	node n{ 1, 0, {} };
	list_head head;
	INIT_LIST_HEAD(&head);
	list_add(&n.link, &head);
	list_sort(nullptr, &head, cmp_node);
	EXPECT_EQ(head.next, &n.link);
	EXPECT_EQ(head.prev, &n.link);
	EXPECT_EQ(n.link.next, &head);
	EXPECT_EQ(n.link.prev, &head);
}

TEST(ListSort, LongSortedTailGivesTheComparisonAChanceToYield)
{
	/* 1000 sorted nodes: the last merge relinks a tail of several hundred. */
	self_calls = 0;
	check_list_sort(make(1000, Shape::Ascending, 0));
	EXPECT_GE(self_calls, 1);
}

} // namespace
