// Catalog templates filled with their named values, and the step table of the status record.
#include <set>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/progress.hpp"
#include "core/sentence.hpp"

namespace {

// Follows a template and its named values from plain filling, through the Error that carries them,
// into the JSON of a progress record. A sentence keeps both parts together, so that wording() and
// toJson can hand them on beside the filled text. The Progress tests also hold the step table to
// its rule: ids and phases are distinct for the listed steps and empty for step::none.
TEST(Sentence, FillsEachNamedValueAndLeavesEverythingElse) {
    // The folder's value looks like a placeholder itself. It must come out as /v/{port}; filling
    // the result a second time would turn it into /v/9487.
    const std::vector<qv::namedValue> values{{"port", std::int64_t{9487}}, {"folder", "/v/{port}"}};
    struct {
        const char* what;
        const char* tmpl;
        const char* want;
    } cases[] = {
        {"a number and a text", "Port {port} in „{folder}“.", "Port 9487 in „/v/{port}“."},
        {"a name used twice", "{port}/{port}", "9487/9487"},
        {"a name without a value stays as written", "{sent} von {port}", "{sent} von 9487"},
        {"braces that name nothing", "{ {} {port", "{ {} {port"},
        {"a brace before a name", "{{port}}", "{9487}"},
        {"no placeholder at all", "Die Installation beginnt.", "Die Installation beginnt."},
        {"empty", "", ""},
    };
    // In "{{port}}" the first brace opens no known name and is kept, the second one starts {port},
    // and the last brace is plain text again, which gives {9487}.
    for (const auto& c : cases)
        EXPECT_EQ(qv::fillTemplate(c.tmpl, values), c.want) << c.what;
}

TEST(Sentence, ValuesAsJsonKeepTheirTypeAndOrder) {
    // b is given before a, so a container sorted by name would fail the comparison below.
    const qv::sentence s("{b} {a}", {{"b", std::int64_t{-3}}, {"a", "x"}});
    EXPECT_EQ(qv::toJson(s.Values).dump(), R"({"b":-3,"a":"x"})");
    EXPECT_EQ(qv::toJson(qv::sentence("kein Wert").Values).dump(), "{}");
    EXPECT_EQ(s.number("b"), -3);
    EXPECT_EQ(s.number("a"), std::nullopt);  // a text, not a number
    EXPECT_EQ(s.number("c"), std::nullopt);
}

TEST(Sentence, ErrorKeepsItsTemplateBesideTheFilledMessage) {
    const qv::Error e =
        qv::Error::templated(qv::sentence("Port {port} belegt.", {{"port", std::int64_t{80}}}),
                             qv::ErrorKind::PortTaken);
    EXPECT_EQ(e.message(), "Port 80 belegt.");
    EXPECT_TRUE(e.is(qv::ErrorKind::PortTaken));
    // Equality takes in the values as well as the template, so the filled text alone would not
    // satisfy it.
    EXPECT_EQ(e.wording(), qv::sentence("Port {port} belegt.", {{"port", std::int64_t{80}}}));
    // Told again in the same words, to add a kind: the values stay; in words of its own: gone.
    EXPECT_EQ(e.wrap(e.message(), qv::ErrorKind::Resumable).wording(), e.wording());
    // The new words have no link to the old template, so port must not linger in the values.
    EXPECT_EQ(e.wrap("Anders.").wording(), qv::sentence("Anders."));
    // Without values the template is the message itself.
    EXPECT_EQ(qv::Error("Ein Satz.").wording(), qv::sentence("Ein Satz."));
    EXPECT_EQ(qv::Error::templated(qv::sentence("Ein Satz.")).wording(), qv::sentence("Ein Satz."));
}

TEST(Progress, EveryStepHasItsOwnIdAndPhase) {
    const qv::step steps[] = {qv::step::check,    qv::step::download, qv::step::transfer,
                              qv::step::install,  qv::step::start,    qv::step::verify,
                              qv::step::analysis, qv::step::ready,    qv::step::stopped};
    // A set keeps equal entries once, so its size reaches the number of steps only when no two
    // steps share an id or a phase.
    std::set<std::string_view> ids, phases;
    for (qv::step s : steps) {
        EXPECT_FALSE(qv::stepId(s).empty());
        EXPECT_FALSE(qv::phaseName(s).empty());
        ids.insert(qv::stepId(s));
        phases.insert(qv::phaseName(s));
    }
    EXPECT_EQ(ids.size(), std::size(steps));
    EXPECT_EQ(phases.size(), std::size(steps));
    EXPECT_EQ(qv::stepId(qv::step::none), "");
    EXPECT_EQ(qv::phaseName(qv::step::none), "");
}

TEST(Progress, ReportCarriesStepIdAndTheDetailsTemplate) {
    const qv::progress p = qv::runningState(
        qv::step::transfer, qv::sentence("{sent} von {total}",
                                         {{"sent", std::int64_t{1}}, {"total", std::int64_t{2}}}));
    EXPECT_EQ(p.Phase, qv::phaseName(qv::step::transfer));
    EXPECT_EQ(p.Detail, "1 von 2");
    // The whole text is compared, so the order of the keys counts too. The phase is taken from
    // phaseName and may be reworded without breaking this, while the step id is spelled out and
    // may not.
    EXPECT_EQ(qv::toJson(p).dump(),
              std::string(R"({"phase":")") + std::string(qv::phaseName(qv::step::transfer)) +
                  R"(","detail":"1 von 2","running":true,"ready":false,"failed":false,)"
                  R"("step":"transfer","detailTemplate":"{sent} von {total}",)"
                  R"("detailValues":{"sent":1,"total":2}})");
    // A detail without values adds nothing but the step; the empty record adds nothing at all.
    EXPECT_EQ(
        qv::toJson(qv::runningState(qv::step::check, "Los.")).dump(),
        std::string(R"({"phase":")") + std::string(qv::phaseName(qv::step::check)) +
            R"(","detail":"Los.","running":true,"ready":false,"failed":false,"step":"check"})");
    // A default-made record has no step, and the step key is then left out instead of being
    // written as empty text.
    EXPECT_EQ(qv::toJson(qv::progress{}).dump(),
              R"({"phase":"","detail":"","running":false,"ready":false,"failed":false})");
}

}  // namespace
