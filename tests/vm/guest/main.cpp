// The entry of a guest test program: its GoogleTest cases, then the pass
// marker that the host runner waits for. The guest has every device its
// tests need, so a skipped case, or no case at all, withholds the marker too.
#include <gtest/gtest.h>

#include "core/log.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int failed = RUN_ALL_TESTS();
    const auto& run = *testing::UnitTest::GetInstance();
    if (failed != 0) {
        return failed;
    }
    if (run.test_to_run_count() == 0 || run.skipped_test_count() != 0) {
        vanter::core::out("[vm] {} cases ran, {} skipped: no pass marker", run.test_to_run_count(),
                          run.skipped_test_count());
        return 1;
    }
    vanter::core::out("{}", VANTER_VM_PASS_MARKER);
    return 0;
}
