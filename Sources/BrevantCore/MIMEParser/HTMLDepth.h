#pragma once

// How deeply the elements of an HTML body nest, read without building a tree.

#include <string_view>

namespace brevant::MIMEParser {

// Start tags less end tags, at their most, counting only elements that must be
// closed (void elements, those whose end tag may be left out, comments and
// self-closed tags aside). A guess, never a parse: enough to keep bodies built
// to exhaust a renderer away from it.
int htmlNestingDepth(std::string_view html);

} // namespace brevant::MIMEParser
