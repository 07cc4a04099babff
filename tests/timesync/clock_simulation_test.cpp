// The time client in a closed loop with a drifting local tick and a jittery network.
#include <gtest/gtest.h>

#include "tests/timesync/clock_simulation.h"

using namespace timesynctest;

namespace {

TEST(ClockSimulation, AnOffsetAtStartIsSteppedAwayAndTheRateErrorLearnt) {
    struct Case {
        double driftPpm;
        i64 initialOffset;
    } cases[] = {{100.0, 300000000}, {-100.0, -300000000}, {100.0, 0}, {-100.0, 0}, {0.0, 50000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.driftPpm << " ppm, start offset " << c.initialOffset);
        SimulationSettings s;
        s.driftPpm = c.driftPpm;
        s.initialOffset = c.initialOffset;
        ClockSimulation sim(s);
        const SimulationResult r = sim.Run();
        // The first poll takes the clock to the server in one step.
        if (c.initialOffset != 0) {
            ASSERT_FALSE(sim.rig().area.steps.empty());
        }
        // After settling the clock stays within two and a half ticks of true time: the rule
        // leaves a clock less than one tick behind alone, holds one ahead by whole ticks,
        // and the learnt rate swings around the true one (a sign or unit error in the
        // sample, apply or rate steps drives the offset far beyond this).
        EXPECT_LT(r.maxAbsOffsetUs, 25000.0);
        EXPECT_LT(r.rmsOffsetUs, 8000.0);
        // A fast tick is lengthened less (or shortened), a slow one lengthened: the learnt
        // rate cancels the drift's sign. 1 unit per tick = 10 ppm.
        const double learntPpm = (static_cast<double>(r.finalTickIncrement) - 100000.0 +
                                  r.finalFractionIncrement / 100000.0) * 10.0;
        if (c.driftPpm > 0) {
            EXPECT_LT(learntPpm, 0.0);
        }
        if (c.driftPpm < 0) {
            EXPECT_GT(learntPpm, 0.0);
        }
    }
}

}  // namespace
