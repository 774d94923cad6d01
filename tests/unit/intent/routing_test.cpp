/*
 * Checks how make_routing_decision turns an intent and its confidence into a route, together with
 * the debug line it logs for the decision. Table rows go through check(), which captures the log
 * around a single call and compares both. The ending of the line, such as "(explicit)" or "(high
 * confidence)", names the branch that decided, so branches that give the same route are still told
 * apart. The log sink is shared by the whole process, so a test that installs one has to remove it
 * again.
 */
#include <gtest/gtest.h>

#include "intent/intent_classifier.hpp"
#include "testkit/log_capture.hpp"

namespace gatrix::intent {
namespace {

using testkit::LogCapture;
using types::Intent;
using types::Route;

// The classifier takes ownership of an LLM client, so one is built from the default section even
// though these tests only ask for routing decisions and send no request.
IntentClassifier classifier_with(config::RoutingConfig routing) {
    auto client = llm::LlmClient::create(config::LlmConfig{});
    EXPECT_TRUE(client.has_value());
    return IntentClassifier(std::move(*client), std::move(routing));
}

// The expected line doubles as the trace label of its row, so a failure shows which decision was
// being checked.
struct Case {
    Intent intent;
    float confidence;
    Route route;
    std::string_view line;
};

// A fresh capture per call makes the count of one line exact. The ASSERT on the count guards
// lines[0]; when it fails it leaves only this function, and the caller's loop goes on with the
// next row.
void check(const IntentClassifier& classifier, const Case& c) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    // The reasoning "r" and the missing sub-intent are fillers: neither shows up in an expected
    // line.
    EXPECT_EQ(classifier.make_routing_decision({c.intent, c.confidence, "r", std::nullopt}), c.route);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, "gatrix::intent");
    EXPECT_EQ(lines[0].message, c.line);
}

// The rows fix the order of the checks: the lists first, then the confidence, then the route of
// the intent itself. Shell at 0.0 is still local because it is listed, while Debug at 0.75 falls
// below the limit and goes remote.
TEST(RoutingDecision, DefaultSectionWithTheKeywordClassifierOutcomes) {
    const auto classifier = classifier_with(config::RoutingConfig{});
    // The limit is inclusive: SimpleCode at 0.8f passes, and 0.79999995f, the next float below
    // 0.8f, does not. NaN has to end up as low confidence, although every ordered comparison with
    // it is false; a plain "confidence < limit" check would let it through. Values outside 0 to 1,
    // such as -2, are neither rejected nor clamped.
    const Case cases[] = {
        {Intent::Shell, 0.8f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        {Intent::Meta, 0.9f, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (explicit)"},
        {Intent::SimpleCode, 0.7f, Route::RemoteOnly,
         "Routing: SIMPLE_CODE (0.7) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::Debug, 0.75f, Route::RemoteOnly,
         "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::Vision, 0.8f, Route::LocalThenRemote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
        {Intent::Review, 0.7f, Route::RemoteOnly,
         "Routing: REVIEW (0.7) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::Architecture, 0.7f, Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY (explicit)"},
        {Intent::Exploration, 0.7f, Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
        {Intent::Unknown, 0.3f, Route::RemoteOnly,
         "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
        // Listed intents ignore their confidence.
        {Intent::Shell, 0.0f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        // Confident, unlisted intents.
        {Intent::SimpleCode, 0.8f, Route::LocalThenRemote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
        {Intent::Debug, 1.0f, Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
        {Intent::Review, 0.95f, Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
        {Intent::Unknown, 0.9f, Route::RemoteOnly, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
        // Confidence texts: shortest form, plain notation, no fraction for whole numbers.
        {Intent::Vision, 0.79999995f, Route::RemoteOnly,
         "Routing: VISION (0.79999995) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::Debug, 1e-7f, Route::RemoteOnly,
         "Routing: DEBUG (0.0000001) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::Debug, -2.0f, Route::RemoteOnly,
         "Routing: DEBUG (-2) -> REMOTE_ONLY (low confidence fallback)"},
        {Intent::Debug, std::numeric_limits<float>::quiet_NaN(), Route::RemoteOnly,
         "Routing: DEBUG (nan) -> REMOTE_ONLY (low confidence fallback)"},
    };
    for (const auto& c : cases) check(classifier, c);
}

// Each section changes the lists, the limit or the fallback flag, to show which part of a decision
// comes from the configuration and which is built in.
TEST(RoutingDecision, ModifiedSections) {
    struct Section {
        std::string_view name;
        config::RoutingConfig routing;
        std::vector<Case> cases;
    };
    // The fields are the local list, the remote list, the confidence limit and the fallback to
    // remote. With the fallback off, Unknown at 0.3 tries local first and not remote only. " META"
    // with its leading space does not match, so Meta at 0.9 is local by its built-in route, and
    // only the ending "(high confidence)" reveals that. REVIEW stands in both lists and the local
    // one wins; the entry that names no intent has no effect on the rows.
    const Section sections[] = {
        {"fallback to remote off",
         {{"SHELL", "META"}, {"ARCHITECTURE", "EXPLORATION"}, 0.8f, false},
         {
             {Intent::Unknown, 0.3f, Route::LocalThenRemote,
              "Routing: UNKNOWN (0.3) -> LOCAL_THEN_REMOTE (low confidence)"},
             {Intent::Unknown, 0.9f, Route::LocalThenRemote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
             {Intent::Debug, 0.75f, Route::LocalThenRemote,
              "Routing: DEBUG (0.75) -> LOCAL_THEN_REMOTE (low confidence)"},
             {Intent::Shell, 0.1f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
         }},
        {"empty lists",
         {{}, {}, 0.8f, true},
         {
             {Intent::Shell, 0.8f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
             {Intent::Meta, 0.9f, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (high confidence)"},
             {Intent::Architecture, 0.8f, Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
             {Intent::Exploration, 0.99f, Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY"},
             {Intent::Shell, 0.5f, Route::RemoteOnly,
              "Routing: SHELL (0.5) -> REMOTE_ONLY (low confidence fallback)"},
         }},
        {"entries compared ignoring ASCII case, nothing trimmed",
         {{"shell", " META", "Debug "}, {"unknown"}, 0.8f, true},
         {
             {Intent::Shell, 0.1f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
             {Intent::Meta, 0.9f, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (high confidence)"},
             {Intent::Debug, 0.9f, Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
             {Intent::Unknown, 0.9f, Route::RemoteOnly, "Routing: UNKNOWN -> REMOTE_ONLY (explicit)"},
         }},
        {"UNKNOWN listed local, an intent in both lists",
         {{"UNKNOWN", "REVIEW"}, {"REVIEW", "NOT_AN_INTENT"}, 0.5f, true},
         {
             {Intent::Unknown, 0.0f, Route::LocalOnly, "Routing: UNKNOWN -> LOCAL_ONLY (explicit)"},
             {Intent::Unknown, 1.0f, Route::LocalOnly, "Routing: UNKNOWN -> LOCAL_ONLY (explicit)"},
             {Intent::Review, 0.9f, Route::LocalOnly, "Routing: REVIEW -> LOCAL_ONLY (explicit)"},
             {Intent::SimpleCode, 0.5f, Route::LocalThenRemote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
         }},
    };
    for (const auto& section : sections) {
        SCOPED_TRACE(section.name);
        // Built before check() starts its capture, so a line logged during construction would not
        // be counted as part of a decision.
        const auto classifier = classifier_with(section.routing);
        for (const auto& c : section.cases) check(classifier, c);
    }
}

// The routing line has debug level, and this sink is installed with "info" and discards what it
// receives. The route must come out the same when nobody records the line.
TEST(RoutingDecision, RouteDoesNotDependOnLogging) {
    const auto classifier = classifier_with(config::RoutingConfig{});
    log::set_test_sink([](log::Level, std::string_view, std::string_view) {}, "info");
    EXPECT_EQ(classifier.make_routing_decision({Intent::Vision, 0.8f, "", std::nullopt}),
              Route::LocalThenRemote);
    EXPECT_EQ(classifier.make_routing_decision({Intent::Debug, 0.75f, "", std::nullopt}), Route::RemoteOnly);
    // The sink is global and would otherwise stay installed for the tests that run later in the
    // same process.
    log::set_test_sink({});
}

}  // namespace
}  // namespace gatrix::intent
