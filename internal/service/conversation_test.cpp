/*
 * Compares the stripping, the message filter and the formatting with exact expected texts. The
 * inputs centre on unbalanced markers, messages that become empty and roles that cannot be
 * upper-cased.
 */
#include "internal/service/conversation.hpp"

#include <gtest/gtest.h>

namespace ovrin::service {
namespace {

TEST(StripMemoryTags, RemovesInjectedBlocks) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Both blanks around a removed block survive, which is why "before  after" has two. An almost
  // complete closing marker does not count as one, so the text from the opening marker on is lost.
  const Case cases[] = {
      {"no block", "plain text", "plain text"},
      {"one block", "before <relevant-memories>- likes tea</relevant-memories> after", "before  after"},
      {"two blocks", "a<relevant-memories>x</relevant-memories>b<relevant-memories>y</relevant-memories>c", "abc"},
      {"unclosed block cuts the rest", "keep <relevant-memories>lost </relevant-memorie", "keep "},
      {"closing marker first is kept", "x</relevant-memories>y<relevant-memories>z", "x</relevant-memories>y"},
      {"close pairs with the first open", "<relevant-memories>a<relevant-memories>b</relevant-memories>c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripMemoryTags(c.in), c.want) << c.name;
}

TEST(StripInjectedContext, DropsMessagesLeftEmptyAndTrimsTheRest) {
  // The first message only becomes empty once its block is gone and the remaining newline is
  // trimmed; the third is blank from the start. The order of the two survivors is kept.
  const std::vector<IngestMessage> in = {
      {"system", "<relevant-memories>\n- User lives in Oslo\n</relevant-memories>\n"},
      {"user", "  <relevant-memories>x</relevant-memories> I moved to Bergen.  "},
      {"assistant", " \t\n"},
      {"assistant", "Noted."},
  };
  const auto out = stripInjectedContext(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Role, "user");
  EXPECT_EQ(out[0].Content, "I moved to Bergen.");
  EXPECT_EQ(out[1].Role, "assistant");
  EXPECT_EQ(out[1].Content, "Noted.");
}

TEST(FormatConversation, WritesRolePrefixedParagraphs) {
  EXPECT_EQ(formatConversation({{"user", "I moved to Bergen."}, {"assistant", "Noted."}}),
            "User: I moved to Bergen.\n\nAssistant: Noted.");
  // The first character upper-cased, multi-byte ones too; a role that does
  // not start with a valid character, and an empty one, stay as they are.
  EXPECT_EQ(formatConversation({{"\xC3\xA9l\xC3\xA8ve", "a"}}), "\xC3\x89l\xC3\xA8ve: a");
  // The byte 0xFF cannot start a UTF-8 character. The escape ends before "u" because that is no
  // hex digit.
  EXPECT_EQ(formatConversation({{"\xFFuser", "a"}}), "\xFFuser: a");
  // An empty role still gets its ": ". The blank before "b" stays, while the one after it falls to
  // the trim of the whole text.
  EXPECT_EQ(formatConversation({{"", "a"}, {"Tool", " b "}}), ": a\n\nTool:  b");
  EXPECT_EQ(formatConversation({}), "");
}

}  // namespace
}  // namespace ovrin::service
