// The keep-alive rules in virtual time: the tasks that run them only wait
// until the times named here.
#include "mux/mux_keep_alive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0{};

TEST(MuxKeepAlive, PingsFallDueOnAFixedScheduleFromTheStart) {
    MuxKeepAlive k(5s, 20s, t0);
    EXPECT_EQ(k.pingDue(), t0 + 5s);
    // However late the task wakes, the schedule does not drift, and a ping is
    // given up when the next one falls due.
    EXPECT_EQ(k.pingSent(), t0 + 10s);
    EXPECT_EQ(k.pingDue(), t0 + 10s);
    EXPECT_EQ(k.pingSent(), t0 + 15s);
    EXPECT_EQ(k.checkDue(), t0 + 20s);  // pings leave the idle check alone
}

TEST(MuxKeepAlive, EachIdlePeriodIsJudgedByWhatArrivedInIt) {
    // Per idle period: did a frame arrive, was reading paused; then the verdict.
    struct Period {
        bool arrived;
        bool paused;
        bool closes;
    };
    struct Case {
        std::string name;
        std::vector<Period> periods;
    };
    const std::vector<Case> cases = {
        {"a silent period closes", {{false, false, true}}},
        {"a frame keeps the period open", {{true, false, false}}},
        {"an arrival counts for one period only", {{true, false, false}, {false, false, true}}},
        {"silence while reading was paused is not idleness", {{false, true, false}, {false, true, false}}},
        {"once reading resumes, silence counts again", {{false, true, false}, {false, false, true}}},
        {"a frame while paused is still an arrival", {{true, true, false}, {false, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MuxKeepAlive k(5s, 20s, t0);
        Clock::time_point due = t0 + 20s;
        for (const Period& p : c.periods) {
            EXPECT_EQ(k.checkDue(), due);
            if (p.arrived) k.frameArrived();
            EXPECT_EQ(k.idleCheck(p.paused), p.closes);
            due += 20s;
        }
        EXPECT_EQ(k.checkDue(), due);
    }
}

}  // namespace
}  // namespace qel
