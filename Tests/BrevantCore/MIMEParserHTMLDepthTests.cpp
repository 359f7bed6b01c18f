// How deeply an HTML body nests, as the source sheet reads it before it hands
// a body to the web view.

#include "MIMEParser/HTMLDepth.h"

#include <gtest/gtest.h>

#include <string>

namespace brevant {
namespace {

TEST(MIMEParserHTMLDepth, CountsOnlyElementsThatMustBeClosed) {
    struct Case {
        std::string html;
        int depth;
    };
    std::string tables;
    for (int i = 0; i < 1333; ++i)
        tables += "<table><tr><td>";
    std::string divs;
    for (int i = 0; i < 5000; ++i)
        divs += "<div>x";
    const Case cases[] = {
        {"", 0},
        {"plain text < 3 and > 2", 0},
        {"<div><div>a</div></div><div>b</div>", 2},
        {"<DIV><Div>a</dIV></div>", 2},
        {"<p>one<p>two<p>three<ul><li>a<li>b</ul>", 1},
        {"<br><img src=x><hr/><meta charset=utf-8><div/>", 0},
        {"<!-- <div><div><div> --><span>x</span>", 1},
        {"</div></div><div>", 1},
        {"<b><i></b></i><b><i></b></i>", 2},
        {tables, 1333},
        {divs, 5000},
        {"<div", 0},
        {"<!-- <div>", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MIMEParser::htmlNestingDepth(c.html), c.depth) << c.html.substr(0, 60);
}

} // namespace
} // namespace brevant
