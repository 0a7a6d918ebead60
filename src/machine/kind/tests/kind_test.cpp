#include "machine/kind/kind.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using norvo_machine::kind::MachineKind;
using norvo_machine::kind::OnceKind;

TEST(MachineKindDetection, RunsTheProbeOnceForEveryCaller) {
    std::atomic<int> runs = 0;
    OnceKind cell([&] {
        ++runs;
        std::this_thread::yield();
        return std::optional<MachineKind>(MachineKind::Laptop);
    });
    std::vector<std::thread> readers;
    std::atomic<int> laptops = 0;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            if (cell.get() == MachineKind::Laptop) {
                ++laptops;
            }
        });
    }
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(laptops, 8);
}

TEST(MachineKindDetection, KeepsANoneAnswerToo) {
    int runs = 0;
    OnceKind cell([&] {
        ++runs;
        return std::optional<MachineKind>{};
    });
    EXPECT_FALSE(cell.get());
    EXPECT_FALSE(cell.get());
    EXPECT_EQ(runs, 1);
}

TEST(MachineKindDetection, ThisProcessAlwaysReportsTheSameKind) {
    auto first = norvo_machine::kind::detect();
    EXPECT_EQ(norvo_machine::kind::detect(), first);
}

}  // namespace
