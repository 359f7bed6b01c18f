// The shared pieces every screen draws with: the palette, the icon names,
// the buttons, titles, avatars, date stamps, Markdown text, source chips,
// keyed rows, folding sections and the confirmation.

#include "ViewTestSupport.h"

#include "Components/Avatar.h"
#include "Components/Buttons.h"
#include "Components/Confirm.h"
#include "Components/DateFormats.h"
#include "Components/Disclosure.h"
#include "Components/Focus.h"
#include "Components/KeyedRows.h"
#include "Components/Markdown.h"
#include "Components/Palette.h"
#include "Components/SourceChips.h"
#include "Components/Surfaces.h"
#include "Components/Symbols.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QRawFont>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// ---- Palette ----

TEST(Palette, EveryColourHasItsStoredComponents) {
    // The hex text holds red, green and blue but no alpha, which is why the loop checks opacity
    // separately.
    struct Case {
        QColor colour;
        const char* hex;
    };
    const Case cases[] = {
        {Palette::background(), "#0b0e14"}, {Palette::sidebar(), "#090c11"}, {Palette::surface(), "#12171f"},
        {Palette::elevated(), "#191f2a"},   {Palette::ink(), "#e8f0fa"},     {Palette::muted(), "#99a8bf"},
        {Palette::line(), "#2b3647"},       {Palette::accent(), "#9cdbf5"},  {Palette::violet(), "#9491f2"},
        {Palette::signal(), "#80d9b8"},     {Palette::error(), "#ff9191"},
    };
    for (const auto& [colour, hex] : cases) {
        EXPECT_EQ(colour.name(), hex);
        EXPECT_EQ(colour.alphaF(), 1.0f);
    }
    // The tolerance allows for the rounding of a stored alpha value.
    EXPECT_NEAR(Palette::at(Palette::accent(), 0.08).alphaF(), 0.08, 0.005);
    // Fading multiplies the opacity a colour already has: 0.5 of 0.5 gives 0.25. If it replaced
    // the alpha, the result would stay at 0.5.
    EXPECT_NEAR(Palette::at(Palette::at(Palette::line(), 0.5), 0.5).alphaF(), 0.25, 0.005);
}

// ---- Icons ----

// Every icon name the screens' sources write as Symbol{"…"}.
std::set<std::string> namesUsedInSources() {
    std::set<std::string> names;
    // The raw string needs its own delimiter because the pattern itself contains a closing bracket
    // followed by a quote, which would end a plain raw string early. Names put together at run
    // time do not match and are not checked.
    std::regex pattern(R"re(Symbol\{"([^"]*)"\})re");
    // The folder comes from a path set at build time, so the source tree must still be there when
    // the test runs. A missing folder makes the iterator throw.
    auto folder = std::filesystem::path(BREVANT_SOURCE_DIR) / "Sources" / "Brevant" / "Views";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // The match iterators point into this string, so it has to be a named variable that
        // outlives the loop.
        std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), pattern), end; it != end; ++it)
            names.insert((*it)[1].str());
    }
    return names;
}

TEST(Symbols, EveryNameTheScreensUseResolvesToAGlyphOfTheIconFont) {
    auto used = namesUsedInSources();
    // Guards against a scan that finds little or nothing, for instance after the folder or the way
    // of writing symbols changes. The loop below would then pass without checking much.
    ASSERT_GT(used.size(), 20u);
    QFont font = Symbols::font(24);
    // A raw font answers for one font file alone, whereas an ordinary font may borrow a missing
    // glyph from another family and hide the gap.
    QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    // QFontInfo names the family really in use, which shows when the system has put another font
    // in place of the icon font.
    ASSERT_EQ(QFontInfo(font).family(), Symbols::kFamily) << "the icon font is not installed";
    for (const std::string& name : used) {
        auto glyph = Symbols::glyph(name);
        ASSERT_TRUE(glyph) << name << " is not in the icon table";
        EXPECT_TRUE(raw.supportsCharacter(static_cast<uint>(*glyph))) << name;
    }
    // Goes the other way too: names in the table that no screen uses must also have a glyph.
    for (auto name : Symbols::names())
        EXPECT_TRUE(raw.supportsCharacter(static_cast<uint>(*Symbols::glyph(name)))) << name;
    EXPECT_FALSE(Symbols::glyph("no.such.icon"));
}

// ---- Buttons and surfaces ----

struct Backdrop : QWidget {
    // With black behind it, a translucent fill mixes to its own colour times its opacity, so the
    // expected pixels are easy to work out.
    Backdrop() {
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, Qt::black);
        setPalette(colours);
    }
};

TEST(Buttons, DisabledButtonsAreDrawnFaintAndAPressedQuietButtonRises) {
    struct Case {
        const char* name;
        bool primary;
        bool enabled;
        bool down;
        QColor expected; // the fill over black
    };
    // The accent's red is 156 of 255, about 0.61. At an opacity of 0.4 over black that leaves
    // about 0.24.
    auto over = [](QColor colour, double opacity) {
        return QColor::fromRgbF(static_cast<float>(colour.redF() * opacity),
                                static_cast<float>(colour.greenF() * opacity),
                                static_cast<float>(colour.blueF() * opacity));
    };
    const Case cases[] = {
        {"primary", true, true, false, Palette::accent()},
        {"primary-pressed", true, true, true, over(Palette::accent(), 0.75)},
        {"primary-disabled", true, false, false, over(Palette::accent(), 0.4)},
        {"quiet", false, true, false, Palette::surface()},
        {"quiet-pressed", false, true, true, Palette::elevated()},
        {"quiet-disabled", false, false, false, over(Palette::surface(), 0.4)},
    };
    for (const auto& c : cases) {
        Backdrop backdrop;
        auto* layout = new QVBoxLayout(&backdrop);
        layout->setContentsMargins(20, 20, 20, 20);
        // The two button types are different pointers, so both branches are cast to their common
        // base to give the conditional one type.
        QPushButton* button = c.primary ? static_cast<QPushButton*>(new PrimaryButton("Open", &backdrop))
                                        : static_cast<QPushButton*>(new QuietButton("Copy", &backdrop));
        layout->addWidget(button);
        button->setEnabled(c.enabled);
        // Sets the pressed look directly, without a click, so it holds still while the pixel is
        // read.
        button->setDown(c.down);
        present(&backdrop, {160, 90});
        // Inside the fill, clear of the label and the border (a pressed
        // primary button's glow shows faintly through its fill).
        QColor seen = pixel(&backdrop, button->geometry().topLeft() + QPoint(4, button->height() / 2));
        // The margin of 0.06 takes up small drawing differences, yet it is far smaller than the
        // gap between a full fill and one at 0.4.
        EXPECT_NEAR(seen.redF(), c.expected.redF(), 0.06) << c.name;
        EXPECT_NEAR(seen.greenF(), c.expected.greenF(), 0.06) << c.name;
        EXPECT_NEAR(seen.blueF(), c.expected.blueF(), 0.06) << c.name;
        picture(&backdrop, c.name);
    }
}

TEST(Surfaces, PageTitleEyebrowAndEmptyContentShowTheirTexts) {
    Backdrop backdrop;
    auto* layout = new QVBoxLayout(&backdrop);
    // No eyebrow and an empty eyebrow are different cases: nullopt creates no label, while an
    // empty string creates a blank one that keeps its place and the gap below it.
    auto* bare = new PageTitle("Scheduled", std::nullopt, &backdrop);
    auto* empty = new PageTitle("Today", QString(), &backdrop);
    auto* full = new PageTitle("Today", QString("Thursday, May 28"), &backdrop);
    layout->addWidget(bare);
    layout->addWidget(empty);
    layout->addWidget(full);
    layout->addWidget(new EmptyContent(Symbol{"clock"}, "Nothing scheduled", "Messages you send later wait here.",
                                       &backdrop));
    present(&backdrop, {520, 620});
    EXPECT_EQ(bare->eyebrow(), nullptr);
    EXPECT_EQ(bare->titleLabel()->y(), 0) << "no gap above a title without eyebrow";
    ASSERT_NE(empty->eyebrow(), nullptr);
    // A rectangle's bottom() is the last row inside it, hence the extra 1. A label 20 high at y 0
    // has its bottom at 19, and a title at 32 gives 32 - 19 - 1 = 12.
    EXPECT_EQ(empty->titleLabel()->y() - empty->eyebrow()->geometry().bottom() - 1, 12);
    // The eyebrow is given in mixed case, so the capitals come from PageTitle.
    EXPECT_EQ(full->eyebrow()->text(), "THURSDAY, MAY 28");
    EXPECT_EQ(full->titleLabel()->font().pixelSize(), 36);
    EXPECT_TRUE(shows(&backdrop, "Nothing scheduled"));
    picture(&backdrop, "");
}

TEST(Surfaces, TheHoverHighlightShowsOnlyOnAnEnabledWidget) {
    Backdrop backdrop;
    auto* row = new QPushButton("Row", &backdrop);
    row->setGeometry(10, 10, 120, 40);
    hoverSurface(row, 10);
    present(&backdrop, {200, 80});
    // The enter and leave events are sent by hand, so the result does not depend on where the real
    // pointer is.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(isHoverHighlighted(row));
    row->setEnabled(false);
    // Disabling must end the highlight by itself, as no leave event has been sent yet.
    EXPECT_FALSE(isHoverHighlighted(row));
    row->setEnabled(true);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    EXPECT_FALSE(isHoverHighlighted(row));
}

// ---- Avatars ----

TEST(Avatar, TheTintFollowsTheAddressAndTheInitialsTheName) {
    // The tint is picked by the sum of the address's character codes modulo 4. For "abc" that is
    // 97 + 98 + 99 = 294, which leaves 2. An empty address sums to 0 and gets the accent. The
    // initials are the first letters of the first two words in capitals, however many spaces lie
    // around them.
    struct Case {
        const char* email;
        const char* name;
        QColor tint;
        const char* initials;
    };
    const Case cases[] = {
        {"abc", "Ada Byron King", Palette::signal(), "AB"}, // 294 % 4 = 2
        {"", "ada", Palette::accent(), "A"},
        {"b", "", Palette::signal(), ""},                       // 98 % 4 = 2
        {"a", "  Grace   Hopper ", Palette::violet(), "GH"},     // 97 % 4 = 1
        {"c", "x", QColor::fromRgbF(0.86f, 0.69f, 0.86f), "X"}, // 99 % 4 = 3
        {"d", "Dee", Palette::accent(), "D"},                   // 100 % 4 = 0
    };
    for (const auto& c : cases) {
        Person person(c.email, c.name, {});
        Avatar avatar(person, 40);
        EXPECT_EQ(avatar.tint(), c.tint) << c.email;
        // An empty name gives empty initials; the address does not stand in for it.
        EXPECT_EQ(avatar.initials(), c.initials) << c.name;
        EXPECT_EQ(avatar.size(), QSize(40, 40));
    }
    Backdrop backdrop;
    auto* row = new QHBoxLayout(&backdrop);
    for (const auto& c : cases)
        row->addWidget(new Avatar(Person(c.email, c.name, {}), 44, &backdrop));
    present(&backdrop, {300, 80});
    picture(&backdrop, "");
}

// ---- Dates ----

TEST(DateFormats, StampsAndDaysInThePinnedLocaleAndZone) {
    // The suite runs in en_US and America/New_York. 2026-05-28 14:05 EDT.
    Date now = Date::fromUnix(1780000000);
    struct Case {
        const char* what;
        QString shown;
        QString expected;
    };
    // The fixed instant is 4:26 PM on May 28, 2026 in New York. Going back 400 days lands on April
    // 23, 2025, which is also in summer time, so the clock time stays the same. The stamp leaves
    // the year out even then, while the day form adds it. Relative phrases drop the remainder: 61
    // seconds is 1 minute, and 7205 seconds is 2 hours.
    const Case cases[] = {
        {"stamp today", DateFormats::shortStamp(now, now), "4:26 PM"},
        {"stamp earlier today", DateFormats::shortStamp(now.adding(-6 * 3600), now), "10:26 AM"},
        {"stamp yesterday", DateFormats::shortStamp(now.adding(-86400), now), "May 27, 4:26 PM"},
        {"stamp last year", DateFormats::shortStamp(now.adding(-400 * 86400), now), "Apr 23, 4:26 PM"},
        {"day this year", DateFormats::shortDay(now.adding(-30 * 86400), now), "Apr 28"},
        {"day last year", DateFormats::shortDay(now.adding(-400 * 86400), now), "Apr 23, 2025"},
        {"meeting time", DateFormats::shortTime(now), "4:26 PM"},
        {"long date", DateFormats::longDateShortTime(now), "May 28, 2026 at 4:26 PM"},
        {"now", DateFormats::relativePhrase(now, now), "now"},
        {"3 minutes", DateFormats::relativePhrase(now.adding(-180), now), "3 minutes ago"},
        {"1 minute", DateFormats::relativePhrase(now.adding(-61), now), "1 minute ago"},
        {"2 hours", DateFormats::relativePhrase(now.adding(-2 * 3600 - 5), now), "2 hours ago"},
        {"yesterday", DateFormats::relativePhrase(now.adding(-86400 - 60), now), "yesterday"},
        {"in 5 minutes", DateFormats::relativePhrase(now.adding(300), now), "in 5 minutes"},
    };
    for (const auto& c : cases) {
        QString shown = c.shown;
        shown.replace(QChar(0x202F), ' '); // ICU puts a narrow blank before AM/PM
        EXPECT_EQ(shown, c.expected) << c.what;
    }
}

// ---- Markdown ----

TEST(InlineMarkdown, InlineSyntaxIsFormattedAndEverythingElseStaysLiteral) {
    // An empty html means that the line has a marker left open, so there is no finished formatting
    // to return. That differs from a line with nothing to format, which comes back as escaped
    // text.
    struct Case {
        const char* line;
        std::optional<QString> html;
    };
    // Underscores inside a word and stars with spaces around them are plain text, and a star
    // inside code is left alone. Link schemes are matched without regard to case, though the
    // address keeps its spelling. A link with a scheme that is not accepted shrinks to its label.
    const Case cases[] = {
        {"plain <b>text</b> & more", QString("plain &lt;b&gt;text&lt;/b&gt; &amp; more")},
        {"**bold** and *it* and _it_", QString("<b>bold</b> and <i>it</i> and <i>it</i>")},
        {"~~gone~~ `a*b`", QString("<s>gone</s> <code style=\"font-family: 'JetBrains Mono'\">a*b</code>")},
        {"> quoted", QString("&gt; quoted")},
        {"# not a heading", QString("# not a heading")},
        {"snake_case_name stays", QString("snake_case_name stays")},
        {"cited [2] and [1, 3]", QString("cited [2] and [1, 3]")},
        {"[site](https://example.com/a?b=1&c=2)",
         QString("<a href=\"https://example.com/a?b=1&amp;c=2\">site</a>")},
        {"[mail](MAILTO:me@example.com)", QString("<a href=\"MAILTO:me@example.com\">mail</a>")},
        {"[bad](javascript:alert(1))", QString("bad)")}, // the address ends at the first ")": inert text
        {"[bad](file:///etc/passwd)", QString("bad")},
        {"[x](ftp://example.com)", QString("x")},
        {"**unclosed", std::nullopt},
        {"a * b * c", QString("a * b * c")},
        {"`unclosed", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InlineMarkdown::html(c.line), c.html) << c.line;
}

// Long runs get a zero-width space after every 20th character; shorter ones,
// spaces, a surrogate pair and a combining mark are never split, and the
// text reads the same once the breaks are taken out again. In a link only
// the label gets breaks, never the address.
TEST(InlineMarkdown, LongRunsGetInvisibleBreaksThatNeverSplitACharacter) {
    const QChar zwsp(0x200B);
    const QString twenty = "abcdefghijklmnopqrst";
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    const QString accent = QString("e") + QChar(0x0301);         // e and a combining acute
    struct Case {
        QString text;
        QString broken;
    };
    // A break is added once a 21st character follows, so a run of exactly 20 gets none, and a
    // space starts the count again. The emoji after 19 letters is the 20th character though it
    // ends at unit 21, so the break comes after it. An accented letter after 20 letters moves
    // whole to the far side of the break.
    const Case cases[] = {
        {twenty, twenty},
        {twenty + "u", twenty + zwsp + "u"},
        {twenty + " " + twenty, twenty + " " + twenty},
        {twenty + twenty + "x", twenty + zwsp + twenty + zwsp + "x"},
        {twenty.left(19) + emoji + "z", twenty.left(19) + emoji + zwsp + "z"},
        {twenty + accent, twenty + zwsp + accent},
        {twenty.left(19) + accent + "z", twenty.left(19) + accent + zwsp + "z"},
    };
    for (const auto& c : cases) {
        QString broken = breakableText(c.text);
        EXPECT_EQ(broken, c.broken) << c.text.toStdString();
        // remove() changes the string in place, so it works on a copy.
        EXPECT_EQ(QString(broken).remove(zwsp), c.text);
    }
    // The address is a longer run than the label. If breaks were put in before the link was
    // recognised, they would end up in the address and change where it leads.
    const QString address = "https://example.com/" + twenty + twenty;
    auto html = InlineMarkdown::html("[" + twenty + twenty + "](" + address + ")");
    ASSERT_TRUE(html);
    EXPECT_EQ(*html, "<a href=\"" + address + "\">" + twenty + zwsp + twenty + "</a>");
}

TEST_F(ViewFixture, MarkdownTextLaysOutParagraphsHeadingsListsAndTables) {
    auto& model = startModel();
    Backdrop backdrop;
    auto* layout = new QVBoxLayout(&backdrop);
    // The sample leaves out blank lines on purpose. Two lines in a row stay one paragraph, the
    // first table ends at a plain line of text, and the second table is a header with nothing
    // below it, not even a separator row.
    QString text = "## Plan\nFirst **line** [docs](https://docs.example.com/guide)\nsecond line\n\n"
                   "- one\n* two with `code`\n10. ten\n\n"
                   "| Name | Due |\n|---|---|\n| Report | **Fri** |\n| Slides | Mon |\n"
                   "Between the tables.\n"
                   "| Only | Header |\n\n"
                   "> kept as written";
    auto* markdown = new MarkdownText(model, text, &backdrop);
    layout->addWidget(markdown);
    layout->addStretch(1);
    present(&backdrop, {560, 600});
    QStringList texts = shownTexts(markdown);
    EXPECT_TRUE(texts.contains("•"));
    EXPECT_TRUE(texts.contains("10."));
    // Two tables: the divider follows the header of the one with more rows only.
    auto tables = markdown->findChildren<QWidget*>("markdownTable");
    ASSERT_EQ(tables.size(), 2);
    // One divider for three rows shows that it belongs to the header and is not repeated between
    // body rows.
    EXPECT_EQ(tables[0]->findChildren<Divider*>().size(), 1);
    EXPECT_EQ(tables[1]->findChildren<Divider*>().size(), 0);
    QLabel* header = find<QLabel>(tables[1], "Only");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->font().weight(), QFont::DemiBold);
    EXPECT_EQ(header->palette().color(QPalette::WindowText), Palette::muted());
    // The label is looked up by its source text, while its own text is HTML, which is why the next
    // check expects the escaped form.
    QLabel* quote = find<QLabel>(markdown, "> kept as written");
    ASSERT_NE(quote, nullptr);
    EXPECT_TRUE(quote->text().contains("&gt; kept as written"));
    // Links open only through the model's opener, re-checked at the click.
    QLabel* paragraph = find<QLabel>(markdown, "First **line** [docs](https://docs.example.com/guide)\nsecond line");
    ASSERT_NE(paragraph, nullptr);
    // The signals are sent directly, so the test needs no exact position of the link on screen.
    // The file address must be turned away at this point, even though the paragraph itself never
    // offered it.
    Q_EMIT paragraph->linkActivated("https://docs.example.com/guide");
    Q_EMIT paragraph->linkActivated("file:///etc/passwd");
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://docs.example.com/guide"});
    Q_EMIT paragraph->linkHovered("https://docs.example.com/guide");
    EXPECT_EQ(paragraph->toolTip(), "https://docs.example.com/guide");
    picture(&backdrop, "");
}

// ---- Source chips ----

TEST_F(ViewFixture, SourceChipsShowEachSourceAndOpenItsMessage) {
    // The demo argument fills the model with messages, and the chips need a real one to open.
    auto& model = startModel({"--demo"});
    ASSERT_GE(model.messages().size(), 2u);
    const MailMessage& first = model.messages()[0];
    Backdrop backdrop;
    auto* layout = new QVBoxLayout(&backdrop);
    auto* chips = new SourceChips(model, &backdrop);
    layout->addWidget(chips);
    auto* after = new QLabel("After", &backdrop);
    layout->addWidget(after);
    layout->addStretch(1);
    present(&backdrop, {420, 200});
    EXPECT_FALSE(chips->isVisible()) << "no sources: no title";
    // The label below has to sit right at the top margin. An empty widget that was still visible
    // would leave its own height or the layout's spacing above it.
    EXPECT_EQ(after->y(), layout->contentsMargins().top()) << "and no space";

    Date now = model.clock().now();
    // The second source has no date, and its id is chosen to match no chip that gets clicked. Its
    // texts hold no run of four digits, so the check for a missing year cannot be misled by them.
    std::vector<Source> sources{
        Source{first.id, 1, "A subject long enough that it has to be cut at the end of the chip's single line",
               "Ada Byron", now.adding(-400 * 86400)},
        Source{"gone", 12, "No date here", "Grace", std::nullopt},
    };
    chips->setSources(sources);
    settle();
    EXPECT_TRUE(chips->isVisible());
    SourceChip* chip = chips->chip(first.id);
    ASSERT_NE(chip, nullptr);
    // The accessible name carries the whole title, because the visible one may be cut.
    EXPECT_EQ(chip->accessibleName(), "Open source 1: " + QString::fromStdString(sources[0].title));
    QStringList texts = shownTexts(chip);
    EXPECT_TRUE(texts.contains("Ada Byron"));
    EXPECT_TRUE(texts.contains("Apr 23, 2025"));
    EXPECT_FALSE(shownTexts(chips->chip("gone")).join("|").contains(QRegularExpression("\\d{4}")));
    auto* title = chip->findChild<ElidedLabel*>();
    EXPECT_TRUE(title->shownText().endsWith("…")) << "a long title is cut to one line";
    picture(&backdrop, "");

    // Reordering keeps the chips themselves.
    std::vector<Source> reversed{sources[1], sources[0]};
    chips->setSources(reversed);
    // Comparing pointers proves that the chip was moved and not built again, which would lose its
    // focus and hover state.
    EXPECT_EQ(chips->chip(first.id), chip);

    click(chip);
    ASSERT_TRUE(waitUntil([&] { return model.source().has_value(); }));
    EXPECT_EQ(model.source()->id, first.id);
}

// ---- Keyed rows ----

struct Item {
    std::string key;
    std::string text;
};

// The item's text is kept in a separate member, so an update can be checked without touching what
// the user has typed in the field.
struct EditableRow : QLineEdit {
    std::string shown;
};

TEST(KeyedRows, RowsKeepTheirWidgetFocusTextAndScrollAcrossInsertsRemovalsAndReorders) {
    QScrollArea scroller;
    auto* content = new QWidget();
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(new QLabel("Heading"));
    layout->addStretch(1);
    scroller.setWidget(content);
    scroller.setWidgetResizable(true);
    // The 1 is the place in the layout where the rows begin: after the heading at 0 and before the
    // stretch, both of which must keep their places.
    KeyedRows<std::string, EditableRow> rows(layout, 1);
    int made = 0;
    auto sync = [&](const std::vector<Item>& items) {
        // The callbacks, in order, read an item's key, build a widget for a key not seen before,
        // and write the item into its widget. Counting in the second one shows how often a row is
        // really made.
        rows.sync(
            items, [](const Item& item) { return item.key; },
            [&](const Item&) {
                ++made;
                auto* row = new EditableRow();
                // Thirty rows of 40 pixels come to at least 1200, well over the window's 400, so
                // there is something to scroll.
                row->setFixedHeight(40);
                return row;
            },
            [](EditableRow* row, const Item& item) { row->shown = item.text; });
    };
    std::vector<Item> items;
    for (int i = 0; i < 30; ++i)
        items.push_back({"k" + std::to_string(i), "row " + std::to_string(i)});
    sync(items);
    present(&scroller, {300, 400});
    ASSERT_EQ(made, 30);

    EditableRow* edited = rows.row("k20");
    edited->setFocus();
    QTest::keyClicks(edited, "half-typed");
    scroller.verticalScrollBar()->setValue(500);
    // Read back because the scroll bar limits the value to its range; the later checks compare
    // with what was really reached.
    int scrolled = scroller.verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);

    struct Step {
        const char* what;
        std::function<void(std::vector<Item>&)> change;
    };
    // The steps build on one another. The new row goes in at the top, the reversal takes it to the
    // end, and so the last step changes its text and not that of an old row.
    const Step steps[] = {
        {"insert at the top", [](auto& list) { list.insert(list.begin(), Item{"new", "new row"}); }},
        {"remove others", [](auto& list) { std::erase_if(list, [](const Item& i) { return i.key == "k3"; }); }},
        {"reorder", [](auto& list) { std::reverse(list.begin(), list.end()); }},
        {"text changes", [](auto& list) { list.back().text = "changed"; }},
    };
    for (const auto& step : steps) {
        step.change(items);
        sync(items);
        settle();
        EXPECT_EQ(rows.row("k20"), edited) << step.what;
        EXPECT_EQ(edited->text(), "half-typed") << step.what;
        EXPECT_TRUE(edited->hasFocus()) << step.what;
        EXPECT_EQ(scroller.verticalScrollBar()->value(), scrolled) << step.what;
        std::vector<std::string> order;
        // Rows begin at layout index 1, after the heading. Reading the order from the layout
        // checks what is shown and not just what the rows object remembers.
        for (int i = 1; i <= static_cast<int>(items.size()); ++i)
            order.push_back(static_cast<EditableRow*>(layout->itemAt(i)->widget())->shown);
        std::vector<std::string> expected;
        for (const auto& item : items)
            expected.push_back(item.text);
        EXPECT_EQ(order, expected) << step.what;
    }
    EXPECT_EQ(made, 31) << "only the inserted row was made";
    EXPECT_EQ(rows.row("k3"), nullptr);
    // Back to 30 rows: one was added and k3 was removed.
    EXPECT_EQ(rows.size(), items.size());
}

// ---- Focus ----

// Rows of "Start" and "Remove" in a scroll area: Start disables itself while it
// works, Remove takes its row off the list.
struct WorkRows {
    // The scroll area takes over the widget that holds the layout. The layout must be declared
    // before the rows, because members are set up in that order and the rows are built on it.
    QScrollArea scroller;
    QVBoxLayout* layout;
    KeyedRows<std::string> rows;
    std::vector<Item> items;

    WorkRows() : layout(new QVBoxLayout(new QWidget())), rows(layout) {
        layout->addStretch(1);
        scroller.setWidget(layout->parentWidget());
        scroller.setWidgetResizable(true);
        // Twenty rows of 44 pixels make at least 880, more than twice the window's height, so a
        // focus move that scrolls would show.
        for (int i = 0; i < 20; ++i)
            items.push_back({"k" + std::to_string(i), ""});
        sync();
        present(&scroller, {300, 400});
    }
    void sync() {
        rows.sync(
            items, [](const Item& item) { return item.key; },
            [&](const Item& item) {
                auto* row = new QWidget();
                row->setFixedHeight(44);
                auto* line = new QHBoxLayout(row);
                auto* start = new QuietButton("Start", row);
                start->setAccessibleName(QString::fromStdString("Start " + item.key));
                QObject::connect(start, &QAbstractButton::clicked, start,
                                 [start] { start->setEnabled(false); });
                auto* remove = new QuietButton("Remove", row);
                remove->setAccessibleName(QString::fromStdString("Remove " + item.key));
                // The handler runs long after this item reference has ended, so it needs its own
                // copy. A reference into the list would also change under the erase below.
                std::string key = item.key;
                QObject::connect(remove, &QAbstractButton::clicked, row, [this, key] {
                    // The item leaves the list first; sync() then finds its key missing and drops
                    // the row, while the click on its button is still being handled.
                    std::erase_if(items, [&](const Item& each) { return each.key == key; });
                    sync();
                });
                line->addWidget(start);
                line->addWidget(remove);
                return row;
            },
            [](QWidget*, const Item&) {});
    }
    QAbstractButton* button(const std::string& name) {
        return find<QAbstractButton>(&scroller, QString::fromStdString(name));
    }
    // The row whose bottom is the last one inside the view: its neighbour below
    // lies (partly) out of sight.
    std::string lastWholeRowInView() {
        // Rows run from top to bottom, so the last match wins. Rows scrolled out above the view
        // match too, but are overwritten by later ones. The result is empty if no row ends inside
        // the view.
        std::string last;
        for (const auto& key : rows.keys()) {
            QWidget* row = rows.row(key);
            int bottom = row->mapTo(scroller.viewport(), QPoint(0, row->height())).y();
            if (bottom <= scroller.viewport()->height()) last = key;
        }
        return last;
    }
    int scrolled() { return scroller.verticalScrollBar()->value(); }
};

// Whether a button looks as it does without the focus (another button of the
// same text and size that never had it).
bool looksUnfocused(QWidget* button, QWidget* twin) {
    // The images must match pixel for pixel, so the twin has to share label, size and enabled
    // state. The row's key appears just in the accessible name, which is not drawn.
    return button->grab().toImage() == twin->grab().toImage();
}

TEST(Focus, AClickThatRemovesOrDisablesTheFocusedButtonLeavesTheFocusOnItsNeighbourWithoutRingOrScroll) {
    WorkRows list;
    list.scroller.verticalScrollBar()->setValue(300);
    settle();
    const int scrolled = list.scrolled();
    ASSERT_GT(scrolled, 0);

    // Remove: the focus goes to the next row's first button.
    std::string key = list.lastWholeRowInView();
    // The following key has to be read before the click, while the removed one is still there to
    // count from. At this scroll position the list goes on below the view, so there is a next row.
    std::string next = list.rows.keys()[std::find(list.rows.keys().begin(), list.rows.keys().end(), key) -
                                        list.rows.keys().begin() + 1];
    click(list.button("Remove " + key));
    settle();
    ASSERT_EQ(list.rows.row(key), nullptr);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->accessibleName().toStdString(), "Start " + next);
    EXPECT_FALSE(showsFocusRing(focused));
    // The new focus may be on a row partly below the edge. Bringing it into view would be normal
    // for a focus change, but here it would move the list under the pointer.
    EXPECT_EQ(list.scrolled(), scrolled) << "the focus move scrolled the list";
    EXPECT_TRUE(looksUnfocused(focused, list.button("Start k0")));
    picture(&list.scroller, "after remove");

    // A button that disables itself: the focus goes to the next control of its row.
    key = list.lastWholeRowInView();
    click(list.button("Start " + key));
    settle();
    EXPECT_FALSE(list.button("Start " + key)->isEnabled());
    focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->accessibleName().toStdString(), "Remove " + key);
    EXPECT_FALSE(showsFocusRing(focused));
    EXPECT_EQ(list.scrolled(), scrolled);
    EXPECT_TRUE(looksUnfocused(focused, list.button("Remove k0")));
    picture(&list.scroller, "after disable");

    // A row disabled around the focused button: the focus goes to the next row.
    click(list.button("Start k0"));
    settle();
    // The starting point for the next step: the focus is on the row's last button before the whole
    // row is disabled.
    ASSERT_EQ(QApplication::focusWidget(), list.button("Remove k0"));
    // This time no click causes the loss of focus. The button is disabled through its parent, so
    // the move has to react to that as well.
    list.rows.row("k0")->setEnabled(false);
    EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == list.button("Start k1"); }));

    // The last row's Remove: nothing after it, so the one before it.
    list.scroller.verticalScrollBar()->setValue(list.scroller.verticalScrollBar()->maximum());
    settle();
    std::string last = list.rows.keys().back();
    // Taken before the click, while the last row still counts: the second key from the end becomes
    // the new end.
    std::string before = list.rows.keys()[list.rows.keys().size() - 2];
    click(list.button("Remove " + last));
    settle();
    focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    // Going backwards stops at the nearest control, which is the previous row's Remove and not its
    // Start.
    EXPECT_EQ(focused->accessibleName().toStdString(), "Remove " + before);

    // Every row gone: the list itself keeps the focus.
    list.items.clear();
    list.sync();
    settle();
    // The holder of the rows takes the focus, so the keyboard stays in this list even when it is
    // empty.
    EXPECT_EQ(QApplication::focusWidget(), list.layout->parentWidget());
}

TEST(Focus, TheRingShowsForTheKeyboardAndGoesWithAClick) {
    WorkRows list;
    // A click on Start disables it: its neighbour takes the focus, without a ring.
    click(list.button("Start k0"));
    settle();
    QAbstractButton* remove = list.button("Remove k0");
    ASSERT_TRUE(remove->hasFocus());
    EXPECT_FALSE(showsFocusRing(remove));
    // The twin comes from row k2, because k1 gets the focus later in this test.
    EXPECT_TRUE(looksUnfocused(remove, list.button("Remove k2")));

    // Tab: the ring, on the control the focus went to.
    QTest::keyClick(remove, Qt::Key_Tab);
    settle();
    QAbstractButton* start = list.button("Start k1");
    ASSERT_TRUE(start->hasFocus());
    EXPECT_TRUE(showsFocusRing(start));
    // Checks the pixels as well as the flag, since a ring that is noted but not painted would help
    // no one.
    EXPECT_FALSE(looksUnfocused(start, list.button("Start k2"))) << "Tab drew no ring";
    picture(&list.scroller, "tab");

    // Space on it: the neighbour it hands the focus to shows where the keyboard is.
    QTest::keyClick(start, Qt::Key_Space);
    settle();
    ASSERT_FALSE(start->isEnabled());
    QWidget* focused = QApplication::focusWidget();
    ASSERT_EQ(focused, list.button("Remove k1"));
    EXPECT_TRUE(showsFocusRing(focused));
    EXPECT_FALSE(looksUnfocused(focused, list.button("Remove k2")));
    picture(&list.scroller, "space");

    // A click on the list (which takes the focus) hides it again.
    QTest::mouseClick(list.scroller.viewport(), Qt::LeftButton, {}, QPoint(290, 395));
    settle();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_FALSE(showsFocusRing(QApplication::focusWidget()));
    // The variable still points to k1's Remove, which had the ring a moment ago, so this proves
    // that it was repainted without one.
    EXPECT_TRUE(looksUnfocused(focused, list.button("Remove k2")));
}

TEST(Focus, TheToolkitsOwnMoveAfterAClickDrawsNoRing) {
    // A field disabled under a click: the toolkit passes its focus on "by Tab".
    Backdrop backdrop;
    auto* layout = new QVBoxLayout(&backdrop);
    auto* field = new QLineEdit(&backdrop);
    auto* after = new QuietButton("After", &backdrop);
    layout->addWidget(field);
    layout->addWidget(after);
    present(&backdrop, {200, 120});
    click(field);
    ASSERT_TRUE(field->hasFocus());
    // No handler is involved: the field is simply disabled while it has the focus, and the toolkit
    // chooses the next widget.
    field->setEnabled(false);
    settle();
    ASSERT_TRUE(after->hasFocus());
    EXPECT_FALSE(showsFocusRing(after));
    // The same move after a key shows the ring.
    field->setEnabled(true);
    // The focus is given back with a mouse reason on purpose. The key press that follows is then
    // the one thing that can turn the ring on.
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(field, Qt::Key_A);
    field->setEnabled(false);
    settle();
    ASSERT_TRUE(after->hasFocus());
    EXPECT_TRUE(showsFocusRing(after));
}

// ---- Folding sections and the confirmation ----

TEST(Disclosure, TheWholeHeaderTogglesAndSaysWhetherItIsExpanded) {
    Backdrop backdrop;
    auto* layout = new QVBoxLayout(&backdrop);
    auto* section = new DisclosureSection(new QLabel("Done today"), new QLabel("content"), false, &backdrop);
    layout->addWidget(section);
    layout->addStretch(1);
    // The section reports the state it is asked to take, and the handler applies it. That lets the
    // owner of the section hold the state.
    QObject::connect(section, &DisclosureSection::toggled, section, [section](bool expand) {
        section->setExpanded(expand, false);
    });
    present(&backdrop, {400, 120});
    EXPECT_EQ(section->header()->accessibleDescription(), "Collapsed");
    EXPECT_FALSE(section->content()->isVisible());
    // The empty space at the right end of the header takes the click.
    QTest::mouseClick(section->header(), Qt::LeftButton, {}, QPoint(section->header()->width() - 3, 5));
    settle();
    EXPECT_TRUE(section->isExpanded());
    EXPECT_TRUE(section->content()->isVisible());
    EXPECT_EQ(section->header()->accessibleDescription(), "Expanded");
    picture(&backdrop, "");
}

TEST(Confirm, OnlyTheActionRunsTheConfirmedStep) {
    Backdrop backdrop;
    present(&backdrop, {300, 200});
    // Both answers are tried, so a step that ran on closing the dialog in whatever way would be
    // caught by the second round.
    for (bool accept : {true, false}) {
        int runs = 0;
        // The call returns while the dialog is still open, so the test can go on and press a
        // button. The step holds a reference to runs, which must outlive the dialog.
        QMessageBox* box = confirm(&backdrop, "Mark this email as spam?", "Hides it in Brevant.", "Mark as spam",
                                   [&] { ++runs; });
        settle();
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), "Mark this email as spam?");
        // The guard turns null when the dialog is deleted. After the click the plain pointer may
        // no longer be used, so the last check goes through the guard.
        QPointer<QMessageBox> guard(box);
        click(find<QAbstractButton>(box, accept ? "Mark as spam" : "Cancel"));
        settle();
        EXPECT_EQ(runs, accept ? 1 : 0);
        EXPECT_FALSE(guard) << "the dialog deletes itself";
    }
}

} // namespace
