#include "log/filter.hpp"

#include <gtest/gtest.h>

namespace gatrix::log {
namespace {

using L = Level;

struct Probe {
    Level level;
    std::string_view target;
    bool passes;
};

TEST(Filter, ExpressionsDecidePerLevelAndTarget) {
    struct Case {
        std::string_view expression;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        {"info", {{L::Info, "gatrix", true}, {L::Debug, "gatrix", false}, {L::Error, "other", true}}},
        {"WARN", {{L::Warn, "gatrix::server", true}, {L::Info, "gatrix::server", false}}},
        {"Debug", {{L::Debug, "x", true}, {L::Trace, "x", false}}},
        {"off", {{L::Error, "gatrix", false}}},
        {"trace", {{L::Trace, "anything", true}}},
        // A later level directive replaces an earlier default.
        {"error,debug", {{L::Debug, "x", true}, {L::Trace, "x", false}}},
        // Per-target levels cover the target and the targets below it, on "::" boundaries.
        {"gatrix=trace,info",
         {{L::Trace, "gatrix", true},
          {L::Trace, "gatrix::server", true},
          {L::Trace, "gatrixd", false},
          {L::Info, "gatrixd", true},
          {L::Debug, "hyper", false},
          {L::Info, "hyper", true}}},
        // The most specific target wins, whatever the order of the directives.
        {"gatrix::server=error,gatrix=debug",
         {{L::Debug, "gatrix::pipeline", true},
          {L::Warn, "gatrix::server", false},
          {L::Error, "gatrix::server::h2", true}}},
        {"gatrix=debug,gatrix::server=off",
         {{L::Error, "gatrix::server", false}, {L::Debug, "gatrix", true}}},
        // A later directive for the same target replaces the earlier one.
        {"gatrix=error,gatrix=trace", {{L::Trace, "gatrix", true}}},
        // A bare word that is no level name is a target at every level; everything else off.
        {"loud", {{L::Trace, "loud", true}, {L::Error, "gatrix", false}, {L::Trace, "loud::inner", true}}},
        {"loud,warn", {{L::Trace, "loud", true}, {L::Warn, "gatrix", true}, {L::Info, "gatrix", false}}},
        {"gatrix=OFF,info", {{L::Error, "gatrix", false}, {L::Info, "other", true}}},
        // Blanks around directives and empty directives are tolerated.
        {" gatrix = debug , warn ,",
         {{L::Debug, "gatrix", true}, {L::Info, "x", false}, {L::Warn, "x", true}}},
        // No directive at all: nothing passes.
        {"", {{L::Error, "gatrix", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expression));
        const auto filter = Filter::parse(c.expression);
        ASSERT_TRUE(filter.has_value());
        for (const auto& p : c.probes) {
            SCOPED_TRACE(std::string(p.target) + " at level " + std::to_string(static_cast<int>(p.level)));
            EXPECT_EQ(filter->enabled(p.level, p.target), p.passes);
        }
    }
}

TEST(Filter, UnparsableTextFallsBackToInfo) {
    const std::string_view bad[] = {"gatrix=verbose",     "=debug",    "gatrix=",         "a=b=c",
                                    "gatrix[span]=debug", "two words", "info,gatrix=loud"};
    for (const auto expression : bad) {
        SCOPED_TRACE(std::string(expression));
        EXPECT_FALSE(Filter::parse(expression).has_value());
        const Filter filter = Filter::parse_or_info(expression);
        EXPECT_TRUE(filter.enabled(L::Info, "gatrix"));
        EXPECT_TRUE(filter.enabled(L::Error, "other"));
        EXPECT_FALSE(filter.enabled(L::Debug, "gatrix"));
    }
}

}  // namespace
}  // namespace gatrix::log
