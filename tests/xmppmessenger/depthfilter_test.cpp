// What passes on to gloox's parser: everything of elements nested within the bound, as it
// came; in place of each one nested deeper, a marker telling how deep it went.

#include "depthfilter.h"

#include <gtest/gtest.h>

#include <string>

namespace xmpp {
namespace {

// Opens all its elements before closing any, so nested(2) is "<a><a></a></a>" and the depth
// reached is the number of levels plus whatever the caller wraps around it.
std::string nested(int levels) {
  std::string xml;
  for (int i = 0; i < levels; ++i) xml += "<a>";
  for (int i = 0; i < levels; ++i) xml += "</a>";
  return xml;
}

// The depth is that of the deepest element inside the cut, not of the place where the cut begins:
// nested(5) within "<x>" is replaced at level 5 but reports 6.
std::string marker(int depth) {
  return std::string("<cut xmlns='") + DepthFilter::kMarkerNs + "' depth='" +
         std::to_string(depth) + "'/>";
}

TEST(DepthFilter, CutsWhatNestsDeeperThanTheBoundAndPassesTheRestAsItCame) {
  const std::string header =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' id='s1' version='1.0'>";
  struct Case {
    const char* name;
    std::string in;
    // Empty means the input must come out unchanged, so a case that expects no output at all
    // cannot be written this way.
    std::string out;
  } cases[] = {
      {"a stream and stanzas within the bound",
       header + "<iq type='result' id='r/1'><query xmlns='jabber:iq:roster'><item "
                "jid=\"a@b/c>d\" name='x/'/><item jid='e@f'><group>g</group></item></query></iq>"
                "<message><body>1 &lt; 2 &gt; 0</body></message>",
       ""},
      {"four levels, the deepest the bound takes", "<x>" + nested(3) + "</x>", ""},
      {"one level too deep", "<x><y>" + nested(3) + "</y><z/></x>",
       "<x><y><a><a>" + marker(5) + "</a></a></y><z/></x>"},
      {"an empty element one level too deep", "<x><y><b><c><d q='/'/></c></b></y></x>",
       "<x><y><b><c>" + marker(5) + "</c></b></y></x>"},
      {"a hundred thousand levels, with text around", "<m>t" + nested(100000) + "u</m><n/>",
       "<m>t<a><a><a>" + marker(100001) + "</a></a></a>u</m><n/>"},
      {"two cuts in one element", "<x>" + nested(5) + "<y/>" + nested(4) + "</x>",
       "<x><a><a><a>" + marker(6) + "</a></a></a><y/><a><a><a>" + marker(5) + "</a></a></a></x>"},
      {"a comment and a CDATA section open nothing",
       "<x><!-- <a><a><a><a> --><![CDATA[<a><a><a><a>]]><a><a/></a></x>", ""},
      {"the stream's own element is not counted, a new stream starts afresh",
       header + nested(4) + "</stream:stream>" + header + nested(4), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string& expected = k.out.empty() ? k.in : k.out;
    // Each case gets its own filter, since open elements are remembered from one call to the next.
    DepthFilter whole(4);
    EXPECT_EQ(expected, whole.pass(k.in));
    // Piece by piece, one character at a time, it comes out the same.
    DepthFilter bytes(4);
    std::string out;
    // Tags, quoted values and the CDATA end are all split here, so the filter's state has to
    // survive between calls; only the joined output is compared.
    for (char c : k.in) out += bytes.pass(std::string(1, c));
    EXPECT_EQ(expected, out);
  }
}

TEST(DepthFilter, ANewStreamForgetsWhatWasOpen) {
  DepthFilter f(4);
  EXPECT_EQ("<x><a><a>", f.pass("<x><a><a>"));
  // Three elements are still open here. If they still counted, the next "<x>" would be level 4 and
  // its first "<a>" level 5, which would be cut.
  f.reset();
  EXPECT_EQ("<x>" + nested(3) + "</x>", f.pass("<x>" + nested(3) + "</x>"));
}

}  // namespace
}  // namespace xmpp
