// SPDX-License-Identifier: MIT
// vornel.so as a host sees it: loaded with dlopen, its exports, its descriptors byte for byte,
// the info block's two-phase query, logging, binding and the instance lifecycle.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "filter_rig.h"

// Tests the module's constant answers (exports, spec texts, info block) against literals and byte
// counts, and its running instances by reading the slots of the Instance record or the pixels a
// step produces. An instance goes from newInstance through setInput and setOutput to update, and
// last to deleteInstance. Update works with the pointers bound at that moment, so a bound object
// has to outlive the last update that uses it. The output stays zero for the first four recorded
// steps, so the tests that look at pixels step at least that often first. The log callback belongs
// to the module, not to an instance.
const char* test_module_path();

namespace {

using vornel::host::Api;

const Api& api() { return test_api(); }

TEST(ModuleExports, ExactlyTheFourteenEntryPoints) {
  const ElfExports elf = read_elf_exports(test_module_path());
  ASSERT_TRUE(elf.ok) << test_module_path();
  // Both sides are sets, so a missing export and a surplus one fail alike. A name listed twice in
  // the host's table would collapse here, which the count of 14 brings to light.
  const std::set<std::string> expected(std::begin(vornel::host::kEntryPointNames),
                                       std::end(vornel::host::kEntryPointNames));
  EXPECT_EQ(expected.size(), 14u);
  EXPECT_EQ(elf.defined, expected);
}

#ifndef VORNEL_SANITIZE
// No C++ runtime, nothing beyond libc and libm (the sanitizer build adds its runtimes).
TEST(ModuleExports, NeedsNothingBeyondLibcAndLibm) {
  const ElfExports elf = read_elf_exports(test_module_path());
  ASSERT_TRUE(elf.ok);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(elf.needed.empty());
  for (const std::string& lib : elf.needed) EXPECT_TRUE(lib == "libc.so.6" || lib == "libm.so.6") << lib;
}
#endif

TEST(ModuleDescriptors, SpecTextsByteForByte) {
  EXPECT_STREQ(api().getSpec(),
               "mod_spec { name=[mod_vornel] number_of_inputs=[10] number_of_outputs=[1] deterministic=[true] }");
  EXPECT_EQ(std::strlen(api().getSpec()), 95u);
  // Rows stand in index order, 0 to 9, and the trailing space belongs to each text. The frame row
  // has no default, which leaves two spaces before its closing brace; the separate length catches
  // an edit that loses one of them.
  const struct {
    const char* text;
    size_t length;
  } inputs[] = {
      {"input_spec { type=typ_NumberType id=record const=true strong_dependency=true default=[1] } ", 91},
      {"input_spec { type=typ_FrameBufferType id=frame const=true strong_dependency=true  } ", 84},
      {"input_spec { type=typ_NumberType id=a0 const=true strong_dependency=true default=[1] } ", 87},
      {"input_spec { type=typ_NumberType id=a1 const=true strong_dependency=true default=[0] } ", 87},
      {"input_spec { type=typ_NumberType id=a2 const=true strong_dependency=true default=[0] } ", 87},
      {"input_spec { type=typ_NumberType id=a3 const=true strong_dependency=true default=[0] } ", 87},
      {"input_spec { type=typ_NumberType id=b0 const=true strong_dependency=true default=[1] } ", 87},
      {"input_spec { type=typ_NumberType id=b1 const=true strong_dependency=true default=[0] } ", 87},
      {"input_spec { type=typ_NumberType id=b2 const=true strong_dependency=true default=[0] } ", 87},
      {"input_spec { type=typ_NumberType id=b3 const=true strong_dependency=true default=[0] } ", 87},
  };
  for (int i = 0; i < 10; ++i) {
    // Fatal, because strlen below would read through a null pointer.
    ASSERT_NE(api().getInputSpec(i), nullptr) << i;
    EXPECT_STREQ(api().getInputSpec(i), inputs[i].text) << i;
    EXPECT_EQ(std::strlen(api().getInputSpec(i)), inputs[i].length) << i;
  }
  EXPECT_STREQ(api().getOutputSpec(0), "output_spec { type=typ_FrameBufferType id=r } ");
  EXPECT_EQ(std::strlen(api().getOutputSpec(0)), 46u);
  // The texts are constants: the same address at every call.
  EXPECT_EQ(api().getSpec(), api().getSpec());
  EXPECT_EQ(api().getInputSpec(3), api().getInputSpec(3));
}

// The first index past the end is 10 for inputs and 1 for outputs. Negative values down to INT_MIN
// catch a range check that tests the upper bound alone.
TEST(ModuleDescriptors, IndicesOutOfRangeGiveNull) {
  for (int index : {10, 11, -1, -2, 1000000, INT_MAX, INT_MIN}) EXPECT_EQ(api().getInputSpec(index), nullptr) << index;
  for (int index : {1, 2, -1, 1000000, INT_MAX, INT_MIN}) EXPECT_EQ(api().getOutputSpec(index), nullptr) << index;
}

// Adjacent literals join into one string without separators, so the space between two properties
// has to stand at the end of a piece.
const char kInfo[] =
    "info { name=[Quivelle] group=[Custom] inputs=[10 Record{widget_type=[radio_button] false_value=[0] "
    "true_value=[1] help=[Record new images or keep the old ones] } Image a0{lower_bound=[-10] "
    "widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[a0] } a1{lower_bound=[-10] "
    "widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[a1] } a2{lower_bound=[-10] "
    "widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[a2] } a3{lower_bound=[-10] "
    "widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[a3] } b0{lower_bound=[-10] "
    "widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[b0] } b1{lower_bound=[-10] "
    "widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[b1] } b2{lower_bound=[-10] "
    "widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[b2] } b3{lower_bound=[-10] "
    "widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[b3] } ] outputs=[1 Image ] type=xpm } ";
// sizeof counts the terminating NUL, hence the minus one. The offsets 984 and 985 used further
// down rest on this length.
static_assert(sizeof kInfo - 1 == 984, "the info text is 984 characters");

// Size of the whole block, NULs included: 985 for the text, 12 for the XPM header, 10 for the None
// colour, 429 x 13 for the other colours and 40 x 81 for the pixel rows make 9824.
constexpr int kBlock = 9824;

// A null buffer turns the call into a size query whatever the length says, even a negative one.
TEST(ModuleInfo, SizeQueryWithoutABuffer) {
  for (int len : {0, 1, kBlock, kBlock + 1, INT_MAX, -1, INT_MIN})
    EXPECT_EQ(api().getInfo(nullptr, len), kBlock) << len;
}

TEST(ModuleInfo, ShortOrNegativeLengthsLeaveTheBufferUntouched) {
  for (int len : {kBlock - 1, 0, 1, 984, -1, INT_MIN}) {
    // The real buffer is larger than the length passed, so a write that ignores the length lands
    // in owned memory and shows up as a changed byte instead of a crash.
    std::vector<char> buf(kBlock + 16, '\xA5');
    EXPECT_EQ(api().getInfo(buf.data(), len), kBlock) << len;
    for (char c : buf) ASSERT_EQ(c, '\xA5') << "written with bufLen " << len;
  }
}

TEST(ModuleInfo, FillsTheTextThenTheIconLines) {
  std::vector<char> buf(kBlock + 64, '\xA5');
  // The buffer is 64 bytes longer than needed, and the result is still the block size, not the
  // length passed.
  ASSERT_EQ(api().getInfo(buf.data(), static_cast<int>(buf.size())), kBlock);
  EXPECT_EQ(std::string(buf.data(), 984), kInfo);
  EXPECT_EQ(buf[984], '\0');
  // Offsets follow from the lengths: the text ends with its NUL at 984, the 11-character header
  // fills 985 to 995 with its NUL at 996, and the first colour starts at 997.
  EXPECT_EQ(std::string(buf.data() + 985, 11), "40 40 430 2");
  EXPECT_EQ(buf[996], '\0');
  EXPECT_EQ(std::string(buf.data() + 997, 9), "  \tc None");
  EXPECT_EQ(buf[kBlock - 1], '\0');
  for (size_t i = kBlock; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\xA5') << "byte " << i << " past the block";

  // Line by line: 471 NUL-terminated lines after the text, in the lengths of the XPM form.
  std::vector<std::string> lines;
  // Each string stops at its NUL and the step of size + 1 skips over it. This relies on the block
  // ending in a NUL, or the last line would run on into the fill bytes.
  for (size_t at = 985; at < kBlock; at += lines.back().size() + 1) lines.emplace_back(buf.data() + at);
  // One header, 430 colours and 40 rows make 471. Index 1 is the None colour, so the uniform
  // colour lines start at index 2: two key characters, four of separator and six hex digits are
  // 12. A row is 40 pixels of two characters.
  ASSERT_EQ(lines.size(), 471u);
  for (size_t i = 2; i <= 430; ++i) {
    EXPECT_EQ(lines[i].size(), 12u) << "colour line " << i;
    EXPECT_EQ(lines[i].substr(2, 4), "\tc #") << i;
  }
  for (size_t i = 431; i < 471; ++i) EXPECT_EQ(lines[i].size(), 80u) << "pixel row " << i - 431;
}

TEST(ModuleInfo, ExactLengthAndRepeatedFillsAgree) {
  // Different fill values make any byte the module leaves unwritten differ between the two
  // results. The size query and the short call in between show that neither disturbs a later fill.
  std::vector<char> first(kBlock, '\x11'), second(kBlock, '\x22');
  EXPECT_EQ(api().getInfo(first.data(), kBlock), kBlock);
  EXPECT_EQ(api().getInfo(nullptr, 0), kBlock);
  std::vector<char> probe(kBlock - 1, '\x33');
  EXPECT_EQ(api().getInfo(probe.data(), kBlock - 1), kBlock);
  EXPECT_EQ(api().getInfo(second.data(), kBlock), kBlock);
  EXPECT_EQ(first, second);
}

TEST(ModuleInit, InitAndInitSOReportSuccess) {
  EXPECT_EQ(api().initSO(nullptr), 1);
  EXPECT_EQ(api().init(nullptr), 1);
  // Comes last so that the tests after it find the host's callback installed again, not the null
  // one set above.
  EXPECT_EQ(api().initSO(vornel::host::host_log), 1);
}

// The handle is the address of an Instance record; its slots show what was bound.
struct Bare {
  void* handle = test_api().newInstance();
  // deleteInstance ignores a null handle, so this also holds when newInstance has failed.
  ~Bare() { test_api().deleteInstance(handle); }
  Instance& record() { return *static_cast<Instance*>(handle); }
};

TEST(ModuleBinding, SetInputBindsIndicesZeroToNineAndReturnsOne) {
  Bare inst;
  ASSERT_NE(inst.handle, nullptr);
  NumberType numbers[10];
  FrameBufferType frame{};
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(api().setInput(inst.handle, i, i == in_frame ? static_cast<void*>(&frame) : &numbers[i]), 1);
  Instance& r = inst.record();
  // Listed by input index, so bound[i] is the slot that index i should fill. The frame has another
  // pointer type; its place stays null and it is compared on its own.
  NumberType* const bound[] = {r.in_record, nullptr, r.in_a0, r.in_a1, r.in_a2,
                               r.in_a3,     r.in_b0, r.in_b1, r.in_b2, r.in_b3};
  for (int i = 0; i < 10; ++i)
    if (i != in_frame) {
      EXPECT_EQ(bound[i], &numbers[i]) << i;
    }
  EXPECT_EQ(r.in_frame, &frame);
  EXPECT_EQ(r.out_r, nullptr);

  // A byte copy of the whole record catches a stray index that lands in any field, not only in the
  // input slots. The result is 1 even when nothing is bound, so a caller can't detect a bad index
  // from it.
  const Instance before = r;
  NumberType stray{};
  for (int index : {10, -1, 11, INT_MAX, INT_MIN}) EXPECT_EQ(api().setInput(inst.handle, index, &stray), 1) << index;
  EXPECT_EQ(std::memcmp(&before, &r, sizeof before), 0) << "an out-of-range index bound something";
}

// The success value differs from setInput's: 0 here, for valid and invalid indices alike.
TEST(ModuleBinding, SetOutputBindsIndexZeroAndReturnsZero) {
  Bare inst;
  FrameBufferType frame{}, stray{};
  EXPECT_EQ(api().setOutput(inst.handle, 0, &frame), 0);
  EXPECT_EQ(inst.record().out_r, &frame);
  const Instance before = inst.record();
  for (int index : {1, -1, 2, INT_MAX, INT_MIN}) EXPECT_EQ(api().setOutput(inst.handle, index, &stray), 0) << index;
  EXPECT_EQ(std::memcmp(&before, &inst.record(), sizeof before), 0);
}

// A step before every slot is bound does nothing (the slots start out null).
TEST(ModuleBinding, UpdateBeforeBindingDoesNothing) {
  Bare inst;
  api().update(inst.handle);
  NumberType n{1};
  api().setInput(inst.handle, in_record, &n);
  api().update(inst.handle);
  // The record flag alone is bound by now. An update that stored a frame before checking the
  // remaining slots would leave an element here.
  EXPECT_EQ(cbuffer_num_elems(inst.record().my->x_buffer), 0);
}

// Binding a second object to a slot replaces the first from the next update on.
TEST(ModuleBinding, RebindingBetweenUpdatesTakesEffect) {
  FilterRig rig;
  for (int i = 0; i < 5; ++i) rig.step(2, 2, 0x00646464u);  // 100 in every channel
  NumberType half{0.5};
  EXPECT_EQ(api().setInput(rig.host->handle(), in_a0, &half), 1);
  // With a0 at 0.5 and no feedback, 100 becomes 50, which is 0x32 in each channel.
  EXPECT_EQ(rig.step(2, 2, 0x00646464u)[0], 0x00323232u);

  // Three sizes are in play: the rig's 2 x 2, a 1 x 1 input and a 3 x 3 output. The new output has
  // to shrink to 1 x 1, which shows that its size comes from the input bound now.
  HostFrame other_in(1, 1, 0x00FFFFFFu), other_out(3, 3);
  api().setInput(rig.host->handle(), in_frame, other_in.get());
  api().setOutput(rig.host->handle(), out_r, other_out.get());
  rig.update();
  EXPECT_EQ(other_out.width(), 1);
  EXPECT_EQ(other_out.height(), 1);
  EXPECT_EQ(rig.out().width(), 2) << "the old output is no longer written";
  rig.host->bind_all();  // back to the rig's own objects before they go
}

// deleteInstance leaves every bound object as it was, usable by the host.
TEST(ModuleLifecycle, DeleteInstanceLeavesBoundObjectsIntact) {
  // In input order: record on, an unused place for the frame, a0 = 1, a1 to a3 = 0, b0 = 1, b1 to
  // b3 = 0. These coefficients pass the frame through unchanged.
  NumberType numbers[10] = {{1}, {0}, {1}, {0}, {0}, {0}, {1}, {0}, {0}, {0}};
  HostFrame in(3, 2, 0x00123456u), out(3, 2);
  void* handle = api().newInstance();
  ASSERT_NE(handle, nullptr);
  for (int i = 0; i < 10; ++i) api().setInput(handle, i, i == in_frame ? static_cast<void*>(in.get()) : &numbers[i]);
  api().setOutput(handle, 0, out.get());
  for (int i = 0; i < 6; ++i) api().update(handle);
  // Copied before the delete, so a change made by deleteInstance can't slip into the expected
  // value.
  const std::vector<uint32_t> out_pixels = out.copy();
  api().deleteInstance(handle);
  EXPECT_EQ(numbers[0].number, 1);
  EXPECT_EQ(numbers[2].number, 1);
  EXPECT_EQ(in.copy(), std::vector<uint32_t>(6, 0x00123456u));
  EXPECT_EQ(out.copy(), out_pixels);
  EXPECT_EQ(out_pixels, std::vector<uint32_t>(6, 0x00123456u));
  api().deleteInstance(nullptr);  // a null handle is ignored
}

TEST(ModuleLifecycle, ShutDownLeavesLiveInstancesWorking) {
  FilterRig a, b;
  for (int i = 0; i < 4; ++i) a.step(2, 1, 0x00010203u);
  api().shutDown();
  for (int i = 0; i < 4; ++i) b.step(2, 1, 0x00AABBCCu);
  // This is the fifth step of each instance and the first with visible output. Had shutDown
  // cleared the history of a, its pixel would be 0 here.
  EXPECT_EQ(a.step(2, 1, 0x00040506u)[0], 0x00040506u);
  EXPECT_EQ(b.step(2, 1, 0x00070809u)[0], 0x00070809u);
}

// Instances share nothing: interleaved steps of two instances do not mix their histories.
TEST(ModuleLifecycle, InstancesAreIndependent) {
  FilterRig a, b;
  a.set(in_a0, 0);
  a.set(in_a3, 1);  // a delays by three recorded steps
  for (uint32_t v = 1; v <= 8; ++v) {
    const std::vector<uint32_t> out_a = a.step(1, 1, v);
    const std::vector<uint32_t> out_b = b.step(1, 1, 100 + v);
    // At v = 5 instance a shows the pixel of step 2 while b shows 105. The inputs of a stay at or
    // below 8 and those of b start at 101, so a mixed history would give a value outside the
    // expected range.
    EXPECT_EQ(out_a[0], v >= 5 ? v - 3 : 0u) << v;
    EXPECT_EQ(out_b[0], v >= 5 ? 100 + v : 0u) << v;
  }
}

}  // namespace
