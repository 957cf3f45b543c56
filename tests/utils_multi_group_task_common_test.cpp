/*
 * Checks how a task record ends. CallBack hands the record to its callback and then clears it as
 * Close does, but a throwing or missing callback adds one crash dump and leaves the record filled.
 * Each test starts from FullRecord, sets Cb itself and checks the outcome with ExpectClosed or
 * ExpectOpen.
 */
#include "utils/utils_multi_group_task_common.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "utils/utils_excep.h"
#include "tests/helpers/test_support.h"

namespace utils {
namespace {

// Cb stays unset, so CallBack on this record fails unless the test installs one first.
MultiGroupTaskRecPtr FullRecord() {
  auto r = std::make_shared<MultiGroupTaskRec>();
  r->groupID = "g";
  r->err = Error("stopped");
  r->Args = {int32_t{1}, "a"};
  r->paramFunc = int32_t{42};
  r->CallStack = "[2024-01-01 00:00:00]stack";
  return r;
}

void ExpectClosed(const MultiGroupTaskRec& r) {
  EXPECT_TRUE(r.groupID.IsNull());
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.Args.empty());
  EXPECT_FALSE(static_cast<bool>(r.Cb));
  EXPECT_TRUE(r.CallStack.empty());
  EXPECT_EQ(r.paramFunc, Value(int32_t{42}));  // kept
}

// Cb goes unchecked because one caller passes a record whose Cb was null from the start.
void ExpectOpen(const MultiGroupTaskRec& r) {
  EXPECT_EQ(r.groupID, Value("g"));
  EXPECT_EQ(r.Args.size(), 2u);
  EXPECT_FALSE(r.CallStack.empty());
}

TEST(MultiGroupTaskRecTest, CloseClearsAllButTheWork) {
  auto r = FullRecord();
  r->Cb = [](MultiGroupTaskRec&) {};
  r->Close();
  ExpectClosed(*r);
}

TEST(MultiGroupTaskRecTest, CallBackRunsThenCloses) {
  auto r = FullRecord();
  int runs = 0;
  r->Cb = [&](MultiGroupTaskRec& self) {
    // The callback sees the record as posted.
    EXPECT_EQ(&self, r.get());
    EXPECT_EQ(self.err.message(), "stopped");
    ExpectOpen(self);
    runs++;
  };
  r->CallBack();
  EXPECT_EQ(runs, 1);
  ExpectClosed(*r);
}

// Failures are reported with a crash dump; keep it out of the build tree.
class MultiGroupTaskRecFailureTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no dump is written without the scratch
  // directory.
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

 private:
  test_support::InScratchDir scratch_{"taskrec_test"};
};

TEST_F(MultiGroupTaskRecFailureTest, AFailingOrMissingCallbackIsReportedAndLeavesTheRecord) {
  struct Case {
    const char* name;
    MultiGroupTaskCb cb;
  };
  const Case cases[] = {
      {"callback raises", [](MultiGroupTaskRec&) { throw FatalError("boom"); }},
      {"no callback", nullptr},
  };
  for (const Case& c : cases) {
    auto r = FullRecord();
    r->Cb = c.cb;
    // Read again for each case, since the first case already raises the count by one.
    const int32_t dumps = PanicDumpCount();
    r->CallBack();  // returns normally
    EXPECT_EQ(PanicDumpCount(), dumps + 1) << c.name;
    ExpectOpen(*r);
  }
}

}  // namespace
}  // namespace utils
