#include "shared/base/characters.h"

#include <gtest/gtest.h>

namespace wirelark {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(CharactersTest, SplitDropsEmptyPiecesWhichDoNotCountAsSplits) {
  EXPECT_EQ(text::splitOmittingEmpty("??a", '?', 1), (Pieces{"a"}));
  EXPECT_EQ(text::splitOmittingEmpty("a??b", '?', 1), (Pieces{"a", "?b"}));
  EXPECT_EQ(text::splitOmittingEmpty("a;b;;c;", ';'), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(text::splitOmittingEmpty(";;", ';'), (Pieces{}));
  EXPECT_EQ(text::splitOmittingEmpty("a;b", ';', 0), (Pieces{"a;b"}));
  // A separator joined by a combining mark is part of a different character.
  EXPECT_EQ(text::splitOmittingEmpty("a;\u0301b;c", ';'), (Pieces{"a;\u0301b", "c"}));
}

TEST(CharactersTest, BoundariesFollowGraphemeClusters) {
  EXPECT_EQ(text::characterCount("a\r\nb"), 3u);
  EXPECT_EQ(text::characterCount("e\u0301\U0001F1E9\U0001F1EA"), 2u);
  EXPECT_EQ(text::characterBoundaries("\u00e9x"), (std::vector<size_t>{0, 2, 3}));
  EXPECT_FALSE(text::isBoundaryNextToASCII("\r\n", 1));
  EXPECT_FALSE(text::isBoundaryNextToASCII(">\u0301", 1));
  // U+0600 ARABIC NUMBER SIGN is a prepended mark: it joins the character after it.
  EXPECT_FALSE(text::isBoundaryNextToASCII("\u0600<", 2));
  EXPECT_TRUE(text::isBoundaryNextToASCII("\u00e9<", 2));
  EXPECT_TRUE(text::matchesCharactersAt("x-->y", 1, "-->"));
  EXPECT_FALSE(text::matchesCharactersAt("x-->\u0301", 1, "-->"));
}

}  // namespace
}  // namespace wirelark
