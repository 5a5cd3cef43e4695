#pragma once
// The test fixture of the dictation world: one world serves every test of a file, since starting
// tidewell with its windows is what takes time; each test starts with an empty text field that
// has the focus.

#include <string>

#include <gtest/gtest.h>

#include "tests/dictation/dictation_world.hpp"
#include "tests/support/test_support.hpp"

#if !defined(TIDEWELL_BINARY) || !defined(TIDEWELL_GTK_TEXT_FIELD) || !defined(TIDEWELL_ARTEFACT_DIR) || \
    !defined(TIDEWELL_UBSAN_SUPPRESSIONS)
#error "the executable, the text field program, the artefact folder and the UBSan suppressions must be named"
#endif

namespace tw::testing::dictation {

class DictationSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DictationWorldOptions o;
    o.tidewell = TIDEWELL_BINARY;
    o.text_field = TIDEWELL_GTK_TEXT_FIELD;
    o.ubsan_suppressions = TIDEWELL_UBSAN_SUPPRESSIONS;
    auto w = DictationWorld::start(o);
    if (!w) {
      problem_ = new std::string(w.error().text);
      return;
    }
    world_ = w->release();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
    delete problem_;
    problem_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(problem_, nullptr) << *problem_;
    ASSERT_TRUE(world_->app().running()) << "tidewell ended";
    ASSERT_OK(world_->focus_field());
    ASSERT_OK(world_->field().set_text(""));
    (void)world_->field().keys();
  }

  DictationWorld& w() { return *world_; }

  inline static DictationWorld* world_ = nullptr;
  inline static std::string* problem_ = nullptr;
};

}  // namespace tw::testing::dictation
