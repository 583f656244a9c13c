// SPDX-License-Identifier: MIT
// A GoogleTest suite whose tests share one rig: libobs started once, under Xvfb, with the
// filter's module loaded; a suite whose rig did not start fails each test with the reason.
#ifndef VORNEL_TESTS_OBS_RIG_SUITE_H
#define VORNEL_TESTS_OBS_RIG_SUITE_H

#include <gtest/gtest.h>

#include <string>

#include "obs_rig.h"

namespace vornel::obs_test {

class RigSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto rig = Rig::start(VORNEL_OBS_MODULE, VORNEL_OBS_DATA);
    if (rig) rig_ = std::move(*rig).release();
    else error_ = new std::string(rig.error());
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(rig_, nullptr) << (error_ ? *error_ : "no rig"); }
  inline static Rig* rig_ = nullptr;
  inline static std::string* error_ = nullptr;
};

}  // namespace vornel::obs_test

#endif
