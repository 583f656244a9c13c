// SPDX-License-Identifier: MIT
// The ring buffer: order, positions, lazily made element objects, resizes and callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornel/cbuffer.h"

namespace {

// Element objects are boxed chars; every callback is logged so that tests can see exactly
// which objects were made, refilled and destroyed.
struct Box {
  char value;
};

// Counts since the last reset. The destroyed values stay in call order, because the resize cases
// compare that order as a string.
struct Log {
  int created = 0;
  int assigned = 0;
  std::vector<char> destroyed;
};
// Global because the callbacks take no context argument; SetUp resets it so that counts do not
// leak between tests.
Log g_log;

void* box_create() {
  ++g_log.created;
  // The '?' marks an object made but not yet assigned, so it would show up in contents() if an
  // insert skipped the assign callback.
  return new Box{'?'};
}
void box_assign(void* dst, void* src) {
  ++g_log.assigned;
  // The two pointers differ in type: dst is a Box from box_create, src is the plain char handed to
  // cbuffer_insert.
  static_cast<Box*>(dst)->value = *static_cast<const char*>(src);
}
void box_destroy(void* elem) {
  // The value must be read before the delete on the next line.
  g_log.destroyed.push_back(static_cast<Box*>(elem)->value);
  delete static_cast<Box*>(elem);
}

class RingBuffer : public ::testing::Test {
 protected:
  // Null means TearDown has nothing to release. A test that destroys the buffer itself must set
  // this back to null, or it would be destroyed twice.
  CBuffer* buf = nullptr;
  void SetUp() override { g_log = Log{}; }
  void TearDown() override {
    if (buf) cbuffer_destroy(buf);
  }
  // Overwrites buf, so an earlier buffer has to be destroyed before a second call.
  void make(int capacity) {
    buf = cbuffer_alloc();
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(cbuffer_init(buf, capacity, box_create, box_assign, box_destroy), 1);
  }
  void insert(const std::string& values) {
    for (char v : values) cbuffer_insert(buf, &v);  // v goes out of scope: only a copy may stay
  }
  // The values at positions 0 .. count - 1, oldest first.
  std::string contents() const {
    // Reads through positions and so checks logical order, while slot() looks at the raw array.
    // Each position below the count must hold an object, since the result is dereferenced
    // unchecked.
    std::string s;
    for (int p = 0; p < cbuffer_num_elems(buf); ++p) s += static_cast<Box*>(cbuffer_get_elem(buf, p))->value;
    return s;
  }
  char slot(int i) const { return buf->array[i] ? static_cast<Box*>(buf->array[i])->value : '-'; }
};

TEST_F(RingBuffer, AllocatedRecordCountsZeroAndDestroysAlone) {
  buf = cbuffer_alloc();
  EXPECT_EQ(buf->array, nullptr);
  EXPECT_EQ(buf->capacity, 0);
  EXPECT_EQ(buf->begin, -1);
  EXPECT_EQ(buf->end, -1);
  EXPECT_EQ(cbuffer_num_elems(buf), 0);
  cbuffer_destroy(buf);
  buf = nullptr;
  // cbuffer_init never ran, so the record was given no callbacks and destroying it must not need
  // them.
  EXPECT_EQ(g_log.created + g_log.assigned + static_cast<int>(g_log.destroyed.size()), 0);
}

// Seven inserts into an empty buffer of four: the slot each insert writes, the indices after
// it, and whether an element object was made (only for the first four).
TEST_F(RingBuffer, InsertsFillTheSlotsThenOverwriteTheOldestInPlace) {
  make(4);
  EXPECT_EQ(cbuffer_num_elems(buf), 0);
  // begin is the slot of the oldest element and end the next slot to write. 'S' fills slot 3 and
  // end wraps to 0, equal to begin, which here means full. 'T' then overwrites slot 0 and both
  // move to 1.
  const struct {
    char value;
    int slot, begin, end, count;
    bool made;
  } rows[] = {{'P', 0, 0, 1, 1, true},  {'Q', 1, 0, 2, 2, true},  {'R', 2, 0, 3, 3, true}, {'S', 3, 0, 0, 4, true},
              {'T', 0, 1, 1, 4, false}, {'U', 1, 2, 2, 4, false}, {'V', 2, 3, 3, 4, false}};
  for (const auto& r : rows) {
    const int created = g_log.created;
    void* before = buf->array[r.slot];
    insert(std::string(1, r.value));
    EXPECT_EQ(slot(r.slot), r.value) << r.value;
    EXPECT_EQ(buf->begin, r.begin) << r.value;
    EXPECT_EQ(buf->end, r.end) << r.value;
    EXPECT_EQ(cbuffer_num_elems(buf), r.count) << r.value;
    EXPECT_EQ(g_log.created - created, r.made ? 1 : 0) << r.value;
    if (!r.made) {
      EXPECT_EQ(buf->array[r.slot], before) << "refilled in place";
    }
  }
  EXPECT_EQ(contents(), "STUV");
  // The same order read from the raw slots, starting at begin, which is 3 after the seventh
  // insert.
  EXPECT_EQ(std::string() + slot(3) + slot(0) + slot(1) + slot(2), "STUV");
  EXPECT_EQ(g_log.created, 4);
  EXPECT_EQ(g_log.assigned, 7);
}

TEST_F(RingBuffer, CapacityOneHoldsTheLatestInOneObject) {
  make(1);
  insert("a");
  EXPECT_EQ(buf->begin, 0);
  EXPECT_EQ(buf->end, 0);
  EXPECT_EQ(cbuffer_num_elems(buf), 1);
  void* elem = cbuffer_get_elem(buf, 0);
  insert("bcdefg");
  EXPECT_EQ(contents(), "g");
  EXPECT_EQ(cbuffer_get_elem(buf, 0), elem);
  EXPECT_EQ(g_log.created, 1);
  EXPECT_EQ(g_log.assigned, 7);
}

TEST_F(RingBuffer, FullBufferWrapsAndKeepsTheLastFour) {
  make(4);
  const std::string values = "abcdefghijklmnop";
  for (size_t i = 0; i < values.size(); ++i) {
    insert(values.substr(i, 1));
    // Full from the fourth insert on. At i = 5 the buffer holds "cdef" and both indices are 6 % 4
    // = 2.
    if (i >= 3) {
      EXPECT_EQ(contents(), values.substr(i - 3, 4));
      EXPECT_EQ(buf->begin, buf->end);
      EXPECT_EQ(buf->begin, static_cast<int>((i + 1) % 4));
    }
  }
  EXPECT_EQ(g_log.created, 4);
  EXPECT_EQ(g_log.assigned, 16);
}

TEST_F(RingBuffer, PositionsPastTheCountReachNullOrWrap) {
  make(4);
  insert("PQ");
  // Slots 2 and 3 were never filled, and position 4 wraps to slot 0. A non-null result therefore
  // does not prove that a position is below the count.
  EXPECT_EQ(cbuffer_get_elem(buf, 2), nullptr);
  EXPECT_EQ(cbuffer_get_elem(buf, 3), nullptr);
  EXPECT_EQ(cbuffer_get_elem(buf, 4), cbuffer_get_elem(buf, 0));
}

struct ResizeCase {
  const char* name;
  int capacity;
  std::string inserted;
  int new_capacity;
  std::string kept;       // positions 0.. afterwards, oldest first
  std::string destroyed;  // in the order passed to elem_destroy
  // The number kept, wrapped at the new capacity, or -1 if nothing is kept: 4 kept in 6 gives 4, 2
  // kept in 2 gives 0.
  int end;                // afterwards; begin is always 0
};

// GoogleTest finds this by argument type and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class RingBufferResize : public RingBuffer, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(RingBufferResize, KeepsTheOldestInOrderAndDropsTheNewest) {
  const ResizeCase& c = GetParam();
  make(c.capacity);
  insert(c.inserted);
  // Taken in position order before the resize, so that the same pointers can be looked for from
  // slot 0 on afterwards.
  std::vector<void*> objects;
  for (int p = 0; p < cbuffer_num_elems(buf); ++p) objects.push_back(cbuffer_get_elem(buf, p));
  const int created = g_log.created;
  const int assigned = g_log.assigned;

  cbuffer_resize(buf, c.new_capacity);
  EXPECT_EQ(buf->capacity, c.new_capacity);
  EXPECT_EQ(buf->begin, 0);
  EXPECT_EQ(buf->end, c.end);
  EXPECT_EQ(contents(), c.kept);
  EXPECT_EQ(std::string(g_log.destroyed.begin(), g_log.destroyed.end()), c.destroyed);
  for (size_t p = 0; p < c.kept.size(); ++p) EXPECT_EQ(buf->array[p], objects[p]) << "moved, not copied";
  // Spare slots must be null, which is how a later insert comes to make an object there.
  for (int i = static_cast<int>(c.kept.size()); i < c.new_capacity; ++i) EXPECT_EQ(buf->array[i], nullptr);
  EXPECT_EQ(g_log.created, created);
  EXPECT_EQ(g_log.assigned, assigned);
}

// In the first case seven inserts into four leave "STUV" with S in slot 3; shrinking to two moves
// S and T to slots 0 and 1 and destroys U, then V. Resizing to the same capacity still moves the
// oldest to slot 0.
INSTANTIATE_TEST_SUITE_P(Cases, RingBufferResize,
                         ::testing::Values(ResizeCase{"FullToSmaller", 4, "PQRSTUV", 2, "ST", "UV", 0},
                                           ResizeCase{"PartlyFilledToOne", 4, "PQ", 1, "P", "Q", 0},
                                           ResizeCase{"FullToLarger", 4, "PQRSTUV", 6, "STUV", "", 4},
                                           ResizeCase{"FullToSame", 4, "PQRSTUV", 4, "STUV", "", 0},
                                           ResizeCase{"PartlyFilledToSame", 4, "PQR", 4, "PQR", "", 3},
                                           ResizeCase{"EmptyToOne", 4, "", 1, "", "", -1},
                                           ResizeCase{"EmptyToLarger", 2, "", 5, "", "", -1},
                                           ResizeCase{"OneToFour", 1, "xyz", 4, "z", "", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingBuffer, AfterGrowingTheNextInsertMakesANewObject) {
  make(4);
  insert("PQRSTUV");
  cbuffer_resize(buf, 6);
  const int created = g_log.created;
  insert("W");
  EXPECT_EQ(g_log.created, created + 1);
  EXPECT_EQ(slot(4), 'W');
  EXPECT_EQ(contents(), "STUVW");
}

// Emptying keeps the element objects: the buffer counts nothing, refills its slots from the first
// on without making objects, and destroying it still releases each object once.
TEST_F(RingBuffer, ClearEmptiesButKeepsTheObjectsForReuse) {
  make(4);
  insert("PQRSTU");
  // begin stood at 2 after six inserts, so finding 'a' in slot 0 below shows that clearing also
  // restarts the indices.
  cbuffer_clear(buf);
  EXPECT_EQ(cbuffer_num_elems(buf), 0);
  EXPECT_EQ(contents(), "");
  insert("ab");
  EXPECT_EQ(contents(), "ab");
  EXPECT_EQ(slot(0), 'a');
  EXPECT_EQ(slot(1), 'b');
  EXPECT_EQ(g_log.created, 4) << "no new objects after emptying";
  // 'c' and 'd' refill slots 2 and 3, then 'e' and 'f' overwrite 'a' and 'b'.
  insert("cdef");
  EXPECT_EQ(contents(), "cdef");
  cbuffer_destroy(buf);
  buf = nullptr;
  EXPECT_EQ(g_log.destroyed.size(), 4u);

  CBuffer* allocated = cbuffer_alloc();  // a record that was only allocated stays as it is
  ASSERT_NE(allocated, nullptr);
  cbuffer_clear(allocated);
  EXPECT_EQ(allocated->array, nullptr);
  EXPECT_EQ(cbuffer_num_elems(allocated), 0);
  cbuffer_destroy(allocated);
}

TEST_F(RingBuffer, DestroyReleasesEveryObjectOnce) {
  for (const std::string& inserted :
       {std::string(""), std::string("ab"), std::string("abcd"), std::string("abcdefghij")}) {
    // SetUp runs once per test, not per round, so the log is reset here.
    g_log = Log{};
    make(4);
    insert(inserted);
    cbuffer_destroy(buf);
    buf = nullptr;
    EXPECT_EQ(g_log.destroyed.size(), std::min<size_t>(inserted.size(), 4)) << inserted;
    EXPECT_EQ(g_log.created, static_cast<int>(g_log.destroyed.size()));
  }
}

}  // namespace
