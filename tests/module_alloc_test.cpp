// SPDX-License-Identifier: MIT
// vornel.so when memory runs out, with malloc interposed in this test program: newInstance
// reports a failed record allocation through the host's log callback, a failed filter state
// silently, and getInfo on standard output; nothing leaks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "filter_rig.h"

const char* test_module_path();

namespace {

using alloc_hooks::Armed;
using alloc_hooks::state;

struct Message {
  int level;
  std::string module, text;
};
std::vector<Message> g_first, g_second;
void first_log(int level, const char* module, const char* msg) {
  alloc_hooks::Paused paused;
  g_first.push_back({level, module, msg});
}
void second_log(int level, const char* module, const char* msg) {
  alloc_hooks::Paused paused;
  g_second.push_back({level, module, msg});
}

// newInstance with allocation `fail_at` failing; returns the handle (null expected).
void* new_instance_failing(const vornel::host::Api& api, long fail_at) {
  alloc_hooks::reset(fail_at);
  Armed armed;
  return api.newInstance();
}

TEST(ModuleOutOfMemory, FailedInstanceRecordIsLoggedOnceToTheCurrentCallback) {
  const auto& api = test_api();
  g_first.clear();
  g_second.clear();
  ASSERT_EQ(api.initSO(first_log), 1);
  EXPECT_EQ(new_instance_failing(api, 1), nullptr);
  EXPECT_EQ(state().live, 0);
  ASSERT_EQ(g_first.size(), 1u);
  EXPECT_EQ(g_first[0].level, 0);
  EXPECT_EQ(g_first[0].module, "mod_vornel");
  EXPECT_EQ(g_first[0].text, "Could not allocate memory for instance struct!\n");

  ASSERT_EQ(api.initSO(second_log), 1);  // a second initSO replaces the callback
  EXPECT_EQ(new_instance_failing(api, 1), nullptr);
  EXPECT_EQ(g_first.size(), 1u);
  EXPECT_EQ(g_second.size(), 1u);

  ASSERT_EQ(api.initSO(nullptr), 1);  // with a null callback the message is dropped
  EXPECT_EQ(new_instance_failing(api, 1), nullptr);
  EXPECT_EQ(g_first.size() + g_second.size(), 2u);
  api.initSO(vornel::host::host_log);
}

// Every allocation of the filter state failing in turn: null, no message, nothing left over.
TEST(ModuleOutOfMemory, FailedFilterStateIsSilentAndLeaksNothing) {
  const auto& api = test_api();
  g_first.clear();
  api.initSO(first_log);
  long k = 2;
  for (;; ++k) {
    alloc_hooks::reset(k);
    void* handle;
    {
      Armed armed;
      handle = api.newInstance();
    }
    if (handle != nullptr) {
      EXPECT_EQ(state().failed, 0) << "an instance despite a failed allocation " << k;
      Armed armed;
      api.deleteInstance(handle);
      EXPECT_EQ(state().live, 0);
      break;
    }
    EXPECT_EQ(state().live, 0) << "leak when allocation " << k << " fails";
  }
  EXPECT_TRUE(g_first.empty());
  EXPECT_EQ(k, 7) << "an instance takes the record, the state, and two ring buffers with their slots";
  api.initSO(vornel::host::host_log);
}

TEST(ModuleOutOfMemory, GetInfoWithoutMemoryReturnsZeroAndSaysSo) {
  const auto& api = test_api();
  std::vector<char> buf(9824, '\x5A');
  testing::internal::CaptureStdout();
  int result;
  {
    alloc_hooks::reset(1);
    Armed armed;
    result = api.getInfo(buf.data(), 9824);
  }
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "Could not allocate memory in getInfo\n");
  for (char c : buf) ASSERT_EQ(c, '\x5A');
  // The size query allocates nothing, so it still answers.
  alloc_hooks::reset(1, true);
  Armed armed;
  EXPECT_EQ(api.getInfo(nullptr, 0), 9824);
  EXPECT_EQ(state().allocations, 0);
}

// A module freshly loaded (a copy, so that no initSO has reached it yet) drops the message.
TEST(ModuleOutOfMemory, BeforeInitSONothingIsLogged) {
  const std::filesystem::path copy =
      std::filesystem::temp_directory_path() / ("vornel-fresh-" + std::to_string(::getpid()) + ".so");
  std::filesystem::copy_file(test_module_path(), copy, std::filesystem::copy_options::overwrite_existing);
  void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::filesystem::remove(copy);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto new_instance = reinterpret_cast<void* (*)()>(dlsym(lib, "newInstance"));
  ASSERT_NE(new_instance, nullptr);
  alloc_hooks::reset(1);
  {
    Armed armed;
    EXPECT_EQ(new_instance(), nullptr);
  }
  EXPECT_EQ(state().live, 0);
  dlclose(lib);
}

}  // namespace
