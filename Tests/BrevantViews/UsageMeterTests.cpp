// The weekly usage meter: its figures and window names, its levels (fresh,
// near, reached, no limit, old usage aged out) with the figure's colour and
// the bar, the two choices saved at once, and the Codex plan read when it is
// shown and again when the AI tool changes, against the stand-in tool.

#include "ViewTestSupport.h"

#include "FakeAITool.h"

#include "Screens.h"
#include "SettingsControls.h"
#include "UsageMeterView.h"

#include "Components/Palette.h"

#include <QVBoxLayout>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Checks the meter's static text helpers on plain values, with no model or widget. Each table
// pairs inputs with the exact wording expected, so a changed word, separator or rounding rule
// shows up here first.
TEST(UsageMeterTexts, WindowsFiguresAndDetailLines) {
    // The largest unit that divides the minutes evenly names the window: 1,440 gives "1-day", 300
    // gives "5-hour", and 90, not a whole number of hours, stays "90-minute". Exactly 10,080 is
    // "weekly" rather than "7-day", while 20,160 is "14-day". Zero divides evenly by a day, hence
    // "0-day"; an absent length gives the bare word "usage".
    const std::vector<std::pair<std::optional<std::int64_t>, QString>> windows = {
        {std::nullopt, "usage"}, {10'080, "weekly"}, {20'160, "14-day"},
        {1'440, "1-day"},        {0, "0-day"},       {300, "5-hour"},
        {60, "1-hour"},          {90, "90-minute"},  {45, "45-minute"},
        {43'200, "30-day"},
    };
    // An absent length prints as -1 in a failure message, which keeps it apart from the real 0
    // row.
    for (const auto& [minutes, name] : windows)
        EXPECT_EQ(UsageMeterView::window(minutes), name) << (minutes ? *minutes : -1);

    struct Figure {
        std::int64_t tokens;
        std::int64_t limit;
        QString text;
        double fraction;
    };
    // Amounts are cut down, not rounded: 1,999 reads "1K" and 1,234,567 reads "1.2M". The fraction
    // stops at 1 (7M of 5M) although the text keeps the true amount. A limit of zero or below
    // means no limit, and its fraction is 0 whatever was used.
    const std::vector<Figure> figures = {
        {0, 5'000'000, "0 of 5M tokens", 0},
        {999, 2'000'000, "999 of 2M tokens", 999 / 2e6},
        {1'999, 5'000'000, "1K of 5M tokens", 1'999 / 5e6},
        {2'500'000, 5'000'000, "2.5M of 5M tokens", 0.5},
        {7'000'000, 5'000'000, "7M of 5M tokens", 1},
        {1'234'567, 0, "1.2M tokens · no limit", 0},
        {12, -1, "12 tokens · no limit", 0},
        {1, 1, "1 of 1 tokens", 1},
    };
    for (const Figure& each : figures) {
        EXPECT_EQ(UsageMeterView::figure(each.tokens, each.limit), each.text);
        EXPECT_DOUBLE_EQ(UsageMeterView::fraction(each.tokens, each.limit), each.fraction)
            << each.text.toStdString();
    }

    struct Detail {
        UsageMeter::Week week;
        QString text;
    };
    // The week's values are, in order, tokens, cached tokens, automatic tokens and requests. The
    // cached share is also cut down: 2 of 3 gives 66%. Unlike the bar's fraction it isn't capped,
    // so 1,500 of 1,000 reads 150%. The INT64_MAX row guards the percentage against overflow,
    // since multiplying by 100 before dividing would not fit in 64 bits.
    const std::vector<Detail> details = {
        {{1'000, 0, 0, 1}, "1 requests · 0% served from cache · 0 automatic"},
        {{3'000, 999, 1'500, 12}, "12 requests · 33% served from cache · 1K automatic"},
        {{1'000, 1'500, 2'500'000, 1'234}, "1234 requests · 150% served from cache · 2.5M automatic"},
        {{3, 2, 3, 2}, "2 requests · 66% served from cache · 3 automatic"},
        {{INT64_MAX, INT64_MAX, INT64_MAX, 5},
         "5 requests · 100% served from cache · " + QString::fromStdString(UsageMeter::format(INT64_MAX)) +
             " automatic"},
    };
    for (const Detail& each : details)
        EXPECT_EQ(UsageMeterView::detail(each.week), each.text);

    // The plan's values are its name, the percentage used, the window in minutes and the reset
    // time. The name never reaches the text, as the "plus" row shows, and without a reset time the
    // line ends at "used".
    EXPECT_EQ(UsageMeterView::planLine(CodexPlan{std::nullopt, 42, 300, std::nullopt}),
              "Your Codex plan: 42% of its 5-hour limit used");
    EXPECT_EQ(UsageMeterView::planLine(CodexPlan{"plus", 7, std::nullopt, std::nullopt}),
              "Your Codex plan: 7% of its usage limit used");
    // Tuesday 2 June 2026, 15:15 in New York.
    QString resets = UsageMeterView::planLine(
        CodexPlan{std::nullopt, 42, 10'080, dateFromComponents({2026, 6, 2, 15, 15, 0}, "America/New_York")});
    // The start and the end are checked separately, which leaves whatever stands between the time
    // and "PM" open.
    EXPECT_TRUE(resets.startsWith("Your Codex plan: 42% of its weekly limit used · resets Tue 3:15"))
        << resets.toStdString();
    EXPECT_TRUE(resets.endsWith("PM"));
}

struct UsageMeterTest : ViewFixture {
    FakeAITool tool;
    std::unique_ptr<QWidget> holder;

    // Set in the constructor so that it is in place before showMeter starts the model.
    UsageMeterTest() {
        adjustEnvironment = [](AppModel::Environment& environment) { environment.planReadTimeout = 5; };
    }
    // Destroys the widgets while the tool and the base fixture, whose model the meter was built
    // on, still exist.
    ~UsageMeterTest() override { holder.reset(); }

    // Builds a record dated age seconds before the fixture's own clock, so tests at the edge of
    // the week don't depend on real time. By default it is an hour old, uncached and not
    // automatic.
    AIUsage used(std::int64_t tokens, double age = 3600, std::int64_t cached = 0,
                 bool automatic = false) const {
        AIUsage record;
        record.date = time->now().adding(-age);
        record.inputTokens = tokens;
        record.cachedTokens = cached;
        record.automatic = automatic;
        return record;
    }

    // The codex app-server answers with a plan at this percentage.
    void planAt(std::int64_t percent) {
        // JSON-RPC pairs a reply with its request by id, so this answers the request numbered 2. A
        // window of 300 minutes is what makes the plan line say "5-hour limit".
        nlohmann::json reply = {
            {"jsonrpc", "2.0"},
            {"id", 2},
            {"result",
             {{"rateLimits", {{"primary", {{"usedPercent", percent}, {"windowDurationMins", 300}}}}}}}};
        // dump() without an indent writes a single line, and the added newline ends the message. A
        // later call changes the answer for reads that follow.
        tool.scenario("codex", {{"appServer", {{"reply", reply.dump() + "\n"}}}});
    }

    // The order matters: the old widgets go before the model is started again, because they were
    // built on the previous one, and the state is written first so the model starts from it. The
    // returned reference belongs to holder and is dead after the next call.
    UsageMeterView& showMeter(const WorkspaceState& state) {
        holder.reset();
        writeState(personal(), state);
        startModel();
        holder = std::make_unique<QWidget>();
        holder->setObjectName("meterHolder");
        // The selector names the holder so that the background stays off its child widgets.
        holder->setStyleSheet("QWidget#meterHolder { background: #12171f; }");
        auto* column = new QVBoxLayout(holder.get());
        column->setContentsMargins(24, 24, 24, 24);
        auto* meter = dynamic_cast<UsageMeterView*>(makeUsageMeter(*model, holder.get()));
        EXPECT_NE(meter, nullptr);
        column->addWidget(meter);
        // The stretch takes the spare height, leaving the meter at the top.
        column->addStretch(1);
        present(holder.get(), {620, 360});
        return *meter;
    }
};

// Lists the texts in index order, so a position in this list is the number setCurrentIndex takes
// in the tests below.
QStringList itemsOf(PopupPicker* picker) {
    QStringList items;
    for (int index = 0; index < picker->count(); ++index)
        items << picker->itemText(index);
    return items;
}

TEST_F(UsageMeterTest, TheMeterShowsTheWeekAgainstTheLimitAtEachLevel) {
    // An empty bar or detail means that widget must be hidden, which differs from a bar showing 0.
    struct Case {
        std::string name;
        std::function<void(WorkspaceState&)> adjust;
        QString figure;
        bool warning;
        std::optional<double> bar; // none: no bar
        QString limitItem;
        std::optional<QString> detail;
    };
    const std::vector<Case> cases = {
        {"fresh", [](WorkspaceState&) {}, "0 of 5M tokens", false, 0.0, "5M tokens (recommended)",
         std::nullopt},
        {"normal",
         [this](WorkspaceState& state) {
             // 1.2M and 300K add up to 1.5M, or 0.3 of the default 5M. The cached 400K is 26% of
             // that sum, and only the second record counts as automatic.
             state.usage = std::vector<AIUsage>{used(1'200'000, 3600, 400'000), used(300'000, 7200, 0, true)};
         },
         "1.5M of 5M tokens", false, 0.3, "5M tokens (recommended)",
         "2 requests · 26% served from cache · 300K automatic"},
        {"near",
         [this](WorkspaceState& state) {
             // 1.7M of 2M is 0.85: still under the limit, but already enough for the warning
             // colour.
             state.preferences.weeklyTokenLimit = 2'000'000;
             state.usage = std::vector<AIUsage>{used(1'700'000)};
         },
         "1.7M of 2M tokens", true, 0.85, "2M tokens", "1 requests · 0% served from cache · 0 automatic"},
        {"reached and over",
         [this](WorkspaceState& state) {
             // 12M passes the 10M limit, so the figure tells the real sum while the bar stays full
             // at 1.0.
             state.preferences.weeklyTokenLimit = 10'000'000;
             state.usage = std::vector<AIUsage>{used(9'000'000), used(3'000'000, 60, 0, true)};
         },
         "12M of 10M tokens", true, 1.0, "10M tokens", "2 requests · 0% served from cache · 3M automatic"},
        {"no limit",
         [this](WorkspaceState& state) {
             state.preferences.weeklyTokenLimit = 0;
             state.usage = std::vector<AIUsage>{used(40'000'000)};
         },
         "40M tokens · no limit", false, std::nullopt, "No limit",
         "1 requests · 0% served from cache · 0 automatic"},
        {"a week ago ages out",
         [this](WorkspaceState& state) {
             state.preferences.weeklyTokenLimit = 25'000'000;
             // A record exactly seven days old no longer counts, and one a minute younger does.
             // Only 999 tokens and one request remain, so the 30M cannot trigger the warning.
             state.usage = std::vector<AIUsage>{used(30'000'000, 7 * 86400.0), used(999, 7 * 86400.0 - 60)};
         },
         "999 of 25M tokens", false, 999 / 25e6, "25M tokens",
         "1 requests · 0% served from cache · 0 automatic"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        WorkspaceState state;
        // With no tool at this path no plan can be read, so the plan line stays hidden and the
        // level rests on the token limit alone.
        state.preferences.executablePath = "/nonexistent/codex";
        each.adjust(state);
        UsageMeterView& meter = showMeter(state);
        EXPECT_EQ(meter.figureLabel()->text(), each.figure);
        EXPECT_EQ(meter.figureLabel()->palette().color(QPalette::WindowText),
                  each.warning ? Palette::error() : Palette::muted());
        // isVisibleTo asks whether the bar would show if the meter did, so the answer doesn't
        // hinge on the window itself.
        EXPECT_EQ(meter.bar()->isVisibleTo(&meter), each.bar.has_value());
        if (each.bar) {
            EXPECT_NEAR(meter.bar()->fraction(), *each.bar, 1e-9);
            EXPECT_EQ(meter.bar()->tint(), each.warning ? Palette::error() : Palette::accent());
        }
        EXPECT_EQ(meter.limitPicker()->currentText(), each.limitItem);
        EXPECT_EQ(meter.detailLabel()->isVisibleTo(&meter), each.detail.has_value());
        if (each.detail) {
            EXPECT_EQ(meter.detailLabel()->text(), *each.detail);
        }
        // Codex is the AI tool of a fresh workspace.
        EXPECT_TRUE(shows(&meter, UsageMeterView::explanation(AIProvider::codex)));
        // No case sets the pause, so this is what an unset preference displays.
        EXPECT_EQ(meter.pausePicker()->currentText(), "80%");
        EXPECT_TRUE(meter.pausePicker()->isVisibleTo(&meter));
        EXPECT_FALSE(meter.claudeNote()->isVisibleTo(&meter));
        EXPECT_FALSE(meter.planLabel()->isVisibleTo(&meter));
        picture(holder.get(), each.name);
    }
}

TEST_F(UsageMeterTest, TheChoicesAreTheOffersAndAreSavedAtOnce) {
    WorkspaceState state;
    state.preferences.executablePath = "/nonexistent/codex";
    UsageMeterView& meter = showMeter(state);
    EXPECT_EQ(itemsOf(meter.limitPicker()),
              (QStringList{"2M tokens", "5M tokens (recommended)", "10M tokens", "25M tokens", "No limit"}));
    EXPECT_EQ(itemsOf(meter.pausePicker()), (QStringList{"50%", "70%", "80%", "90%", "Never"}));
    EXPECT_EQ(meter.limitPicker()->width(), 210);
    EXPECT_EQ(meter.pausePicker()->width(), 90);
    EXPECT_EQ(meter.limitPicker()->accessibleName(), "Weekly limit");
    EXPECT_EQ(meter.pausePicker()->accessibleName(), "Plan pause");

    // The expected values are those after every row so far, not just this one: the pause rows
    // still expect the 10M chosen before them, and the pause stays unset until its own picker is
    // used.
    struct Choice {
        PopupPicker* picker;
        int index;
        std::optional<std::int64_t> limit;
        std::optional<std::int64_t> pause;
        QString figure;
    };
    // Indexes follow the lists checked above: limit 4 is "No limit" and 2 is "10M tokens"; pause 4
    // is "Never", stored as 0, and 0 is "50%".
    const std::vector<Choice> choices = {
        {meter.limitPicker(), 4, 0, std::nullopt, "0 tokens · no limit"}, // 0 is stored, not unset
        {meter.limitPicker(), 2, 10'000'000, std::nullopt, "0 of 10M tokens"},
        {meter.pausePicker(), 4, 10'000'000, 0, "0 of 10M tokens"},
        {meter.pausePicker(), 0, 10'000'000, 50, "0 of 10M tokens"},
    };
    for (const Choice& choice : choices) {
        choice.picker->setCurrentIndex(choice.index);
        settle();
        idle();
        EXPECT_EQ(model->state().preferences.weeklyTokenLimit, choice.limit);
        EXPECT_EQ(model->state().preferences.planPausePercent, choice.pause);
        // Reads the stored state back as well, since a choice held only by the model would pass
        // the checks above.
        WorkspaceState saved = savedState(personal());
        EXPECT_EQ(saved.preferences.weeklyTokenLimit, choice.limit);
        EXPECT_EQ(saved.preferences.planPausePercent, choice.pause);
        EXPECT_EQ(meter.figureLabel()->text(), choice.figure);
        EXPECT_EQ(meter.bar()->isVisibleTo(&meter), *choice.limit > 0);
    }

    // A change made elsewhere shows without being saved again.
    model->updateState(Aspect::preferences,
                       [](WorkspaceState& now) { now.preferences.weeklyTokenLimit = 25'000'000; });
    settle();
    EXPECT_EQ(meter.limitPicker()->currentText(), "25M tokens");
    idle();
    // The stored limit is still the 10M from the second choice. Had the picker taken its own
    // refresh for a user's choice, 25M would have been saved here.
    EXPECT_EQ(savedState(personal()).preferences.weeklyTokenLimit, 10'000'000);
}

TEST_F(UsageMeterTest, SwitchingToCodexReadsThePlanAndItsShareCanWarn) {
    planAt(85);
    WorkspaceState state;
    state.preferences.provider = AIProvider::claude;
    state.preferences.executablePath = tool.path("codex");
    // Without a token limit, only the plan's share can raise the level in this test.
    state.preferences.weeklyTokenLimit = 0;
    state.usage = std::vector<AIUsage>{used(10'000)};
    UsageMeterView& meter = showMeter(state);
    // Showing the meter counts as a read even while Claude is the chosen tool, so the counts below
    // start from 1.
    EXPECT_EQ(meter.planReads(), 1);
    EXPECT_TRUE(shows(
        &meter, "Claude doesn’t share plan usage with other apps, so this weekly limit is the safeguard."));
    EXPECT_TRUE(shows(&meter, UsageMeterView::explanation(AIProvider::claude)));
    EXPECT_TRUE(
        UsageMeterView::explanation(AIProvider::claude).startsWith("Brevant runs on your Claude plan."));
    EXPECT_FALSE(meter.pausePicker()->isVisibleTo(&meter));
    EXPECT_FALSE(meter.planLabel()->isVisibleTo(&meter));
    EXPECT_EQ(meter.figureLabel()->palette().color(QPalette::WindowText), Palette::muted());
    picture(holder.get(), "claude");

    // The pause row replaces the note at once; the plan line follows its read.
    model->updateState(Aspect::preferences,
                       [](WorkspaceState& now) { now.preferences.provider = AIProvider::codex; });
    settle();
    // The count rises as soon as the switch is handled, before the tool's answer has arrived.
    EXPECT_EQ(meter.planReads(), 2);
    EXPECT_FALSE(meter.claudeNote()->isVisibleTo(&meter));
    EXPECT_TRUE(meter.pausePicker()->isVisibleTo(&meter));
    ASSERT_TRUE(waitUntil([&] { return meter.planLabel()->isVisibleTo(&meter); }, 30));
    EXPECT_EQ(meter.planLabel()->text(), "Your Codex plan: 85% of its 5-hour limit used");
    EXPECT_TRUE(shows(&meter, UsageMeterView::explanation(AIProvider::codex)));
    // With no limit, the plan's share past the pause makes the figure red.
    EXPECT_EQ(model->usageLevel(), UsageMeter::Level::near);
    EXPECT_EQ(meter.figureLabel()->text(), "10K tokens · no limit");
    EXPECT_EQ(meter.figureLabel()->palette().color(QPalette::WindowText), Palette::error());
    picture(holder.get(), "codex plan");

    // "Never" pauses nothing: the colour follows at once.
    meter.pausePicker()->setCurrentIndex(4);
    settle();
    // The same 85% is judged anew against the changed pause; no further read is needed, as the
    // count below confirms.
    EXPECT_EQ(model->usageLevel(), UsageMeter::Level::normal);
    EXPECT_EQ(meter.figureLabel()->palette().color(QPalette::WindowText), Palette::muted());

    // A publish of the same tool reads nothing more; hidden and shown again, it reads afresh.
    model->updateState(Aspect::preferences, [](WorkspaceState&) {});
    settle();
    EXPECT_EQ(meter.planReads(), 2);
    holder->hide();
    settle();
    // The answer changes while the meter is hidden, so 30% can only appear through a new read.
    planAt(30);
    holder->show();
    settle();
    EXPECT_EQ(meter.planReads(), 3);
    // Waits for the text rather than for visibility, because the label may still be showing the
    // earlier 85%.
    ASSERT_TRUE(waitUntil(
        [&] { return meter.planLabel()->text() == "Your Codex plan: 30% of its 5-hour limit used"; }, 30));
    EXPECT_GE(tool.records("codex").size(), 2u);
}

} // namespace
