#include "addrlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Addresses = std::vector<std::string>;

Addresses fields(const std::string &block) {
  Addresses out;
  std::string error;
  EXPECT_EQ(recipientfields(block, &out, &error), 0) << error << "\n" << block;
  return out;
}

Addresses body(const std::string &text) {
  Addresses out;
  std::string error;
  EXPECT_EQ(parseaddresslist(text, &out, &error), 0) << error << "\n" << text;
  return out;
}

std::string bodyerror(const std::string &text) {
  Addresses out{"kept"};
  std::string error;
  EXPECT_EQ(parseaddresslist(text, &out, &error), -1) << text;
  EXPECT_EQ(out, Addresses{"kept"}) << text;
  return error;
}

}  // namespace

// The sample messages of RFC 5322 Appendix A, whole, as the RFC writes
// them (CR LF); the text of each body is there to be passed over.
TEST(RecipientFields, Rfc5322AppendixA) {
  struct Case {
    const char *where;
    std::string message;
    Addresses recipients;
  } cases[] = {
      {"A.1.1",
       "From: John Doe <jdoe@machine.example>\r\n"
       "To: Mary Smith <mary@example.net>\r\n"
       "Subject: Saying Hello\r\n"
       "Date: Fri, 21 Nov 1997 09:55:06 -0600\r\n"
       "Message-ID: <1234@local.machine.example>\r\n"
       "\r\n"
       "This is a message just to say hello.\r\n"
       "So, \"Hello\".\r\n",
       {"mary@example.net"}},
      {"A.1.2",
       "From: \"Joe Q. Public\" <john.q.public@example.com>\r\n"
       "To: Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>\r\n"
       "Cc: <boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>\r\n"
       "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
       "Message-ID: <5678.21-Nov-1997@example.com>\r\n"
       "\r\n"
       "Hi everyone.\r\n",
       {"mary@x.test", "jdoe@example.org", "one@y.test", "boss@nil.test", "sysservices@example.net"}},
      {"A.1.3",
       "From: Pete <pete@silly.example>\r\n"
       "To: A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;\r\n"
       "Cc: Undisclosed recipients:;\r\n"
       "Date: Thu, 13 Feb 1969 23:32:54 -0330\r\n"
       "Message-ID: <testabcd.1234@silly.example>\r\n"
       "\r\n"
       "Testing.\r\n",
       {"c@a.test", "joe@where.test", "jdoe@one.test"}},
      {"A.2 (reply)",
       "From: Mary Smith <mary@example.net>\r\n"
       "To: John Doe <jdoe@machine.example>\r\n"
       "Reply-To: \"Mary Smith: Personal Account\" <smith@home.example>\r\n"
       "Subject: Re: Saying Hello\r\n"
       "Date: Fri, 21 Nov 1997 10:01:10 -0600\r\n"
       "Message-ID: <3456@example.net>\r\n"
       "In-Reply-To: <1234@local.machine.example>\r\n"
       "References: <1234@local.machine.example>\r\n"
       "\r\n"
       "This is a reply to your hello.\r\n",
       {"jdoe@machine.example"}},
      {"A.2 (reply to the reply)",
       "To: \"Mary Smith: Personal Account\" <smith@home.example>\r\n"
       "From: John Doe <jdoe@machine.example>\r\n"
       "Subject: Re: Saying Hello\r\n"
       "Date: Fri, 21 Nov 1997 11:00:00 -0600\r\n"
       "Message-ID: <abcd.1234@local.machine.test>\r\n"
       "In-Reply-To: <3456@example.net>\r\n"
       "References: <1234@local.machine.example> <3456@example.net>\r\n"
       "\r\n"
       "This is a reply to your reply.\r\n",
       {"smith@home.example"}},
      {"A.3 (sent on: the Resent-To)",
       "Resent-From: Mary Smith <mary@example.net>\r\n"
       "Resent-To: Jane Brown <j-brown@other.example>\r\n"
       "Resent-Date: Mon, 24 Nov 1997 14:22:01 -0800\r\n"
       "Resent-Message-ID: <78910@example.net>\r\n"
       "From: John Doe <jdoe@machine.example>\r\n"
       "To: Mary Smith <mary@example.net>\r\n"
       "Subject: Saying Hello\r\n"
       "Date: Fri, 21 Nov 1997 09:55:06 -0600\r\n"
       "Message-ID: <1234@local.machine.example>\r\n"
       "\r\n"
       "This is a message just to say hello.\r\n",
       {"j-brown@other.example"}},
      {"A.4",
       "Received: from x.y.test\r\n"
       "   by example.net\r\n"
       "   via TCP\r\n"
       "   with ESMTP\r\n"
       "   id ABC12345\r\n"
       "   for <mary@example.net>;  21 Nov 1997 10:05:43 -0600\r\n"
       "Received: from node.example by x.y.test; 21 Nov 1997 10:01:22 -0600\r\n"
       "From: John Doe <jdoe@node.example>\r\n"
       "To: Mary Smith <mary@example.net>\r\n"
       "Subject: Saying Hello\r\n"
       "\r\n"
       "This is a message just to say hello.\r\n",
       {"mary@example.net"}},
      {"A.5",
       "From: Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>\r\n"
       "To:A Group(Some people)\r\n"
       "     :Chris Jones <c@(Chris's host.)public.example>,\r\n"
       "         joe@example.org,\r\n"
       "  John <jdoe@one.test> (my dear friend); (the end of the group)\r\n"
       "Cc:(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;\r\n"
       "Date: Thu,\r\n"
       "      13\r\n"
       "        Feb\r\n"
       "          1969\r\n"
       "      23:32\r\n"
       "               -0330 (Newfoundland Time)\r\n"
       "Message-ID:              <testabcd.1234@silly.test>\r\n"
       "\r\n"
       "Testing.\r\n",
       {"c@public.example", "joe@example.org", "jdoe@one.test"}},
      {"A.6.1",
       "From: Joe Q. Public <john.q.public@example.com>\r\n"
       "To: Mary Smith <@node.test:mary@example.net>, , jdoe@test  . example\r\n"
       "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
       "Message-ID: <5678.21-Nov-1997@example.com>\r\n"
       "\r\n"
       "Hi everyone.\r\n",
       {"mary@example.net", "jdoe@test.example"}},
      {"A.6.2",
       "From: John Doe <jdoe@machine.example>\r\n"
       "To: Mary Smith <mary@example.net>\r\n"
       "Subject: Saying Hello\r\n"
       "Date: 21 Nov 97 09:55:06 GMT\r\n"
       "Message-ID: <1234@local.machine.example>\r\n"
       "\r\n"
       "This is a message just to say hello.\r\n",
       {"mary@example.net"}},
      {"A.6.3",
       "From  : John Doe <jdoe@machine(comment).  example>\r\n"
       "To    : Mary Smith\r\n"
       "  \r\n"
       "          <mary@example.net>\r\n"
       "Subject     : Saying Hello\r\n"
       "Date  : Fri, 21 Nov 1997 09(comment):   55  :  06 -0600\r\n"
       "Message-ID  : <1234   @   local(blah)  .machine .example>\r\n"
       "\r\n"
       "This is a message just to say hello.\r\n",
       {"mary@example.net"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fields(c.message), c.recipients) << c.where;
}

TEST(ParseAddressList, Forms) {
  struct Case {
    std::string body;
    Addresses addresses;
  } cases[] = {
      {"a@example.org", {"a@example.org"}},
      {"Mary@Example.NET", {"Mary@Example.NET"}},  // kept as written
      {"first.last+tag@sub.example.org", {"first.last+tag@sub.example.org"}},
      // Quoted local parts: quotes where RCPT TO needs them, with the
      // fewest escapes, and none where it does not.
      {"\"john doe\"@example.org", {"\"john doe\"@example.org"}},
      {"John <\"john doe\"@example.org>", {"\"john doe\"@example.org"}},
      {"\"jdoe\"@example.org", {"jdoe@example.org"}},
      {"\"john\".doe@example.org", {"john.doe@example.org"}},
      {"\"a b\".c@x.test", {"\"a b.c\"@x.test"}},
      {"\"a..b\"@x.test", {"\"a..b\"@x.test"}},
      {"\"a\\\"b\"@x.test", {"\"a\\\"b\"@x.test"}},
      {"\"a\\b\"@x.test", {"ab@x.test"}},
      {"\"a\\\\b\"@x.test", {"\"a\\\\b\"@x.test"}},
      {"\"a,b\"@x.test, c@x.test", {"\"a,b\"@x.test", "c@x.test"}},
      {"\"\"@x.test", {"\"\"@x.test"}},
      {"\"john\r\n doe\"@example.org", {"\"john doe\"@example.org"}},  // the fold goes, its space stays
      // Domain literals, without their white space.
      {"jdoe@[192.0.2.1]", {"jdoe@[192.0.2.1]"}},
      {"jdoe@[ 192.0.2.1 ]", {"jdoe@[192.0.2.1]"}},
      {"Admin <jdoe@[IPv6:2001:db8::1]>", {"jdoe@[IPv6:2001:db8::1]"}},
      // Display names of every kind are dropped.
      {"Mary Smith <mary@x.test>", {"mary@x.test"}},
      {"\"Smith, Mary\" <mary@x.test>", {"mary@x.test"}},
      {"\"Giant; \\\"Big\\\" Box\" <b@x.test>", {"b@x.test"}},
      {"Joe Q. Public <j@x.test>", {"j@x.test"}},
      {"Who? <one@y.test>", {"one@y.test"}},
      {"O'Brien <ob@x.test>", {"ob@x.test"}},
      {"=?utf-8?q?J=C3=B6rg?= <joerg@x.test>", {"joerg@x.test"}},
      {"\"=?utf-8?q?J=C3=B6rg?=\" <joerg@x.test>", {"joerg@x.test"}},
      {"J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc" "cher.example>", {"j\xc3\xb6rg@b\xc3\xbc" "cher.example"}},
      {"<boss@nil.test>", {"boss@nil.test"}},
      // Comments wherever CFWS may be, nested, with quoted pairs.
      {"a(b(c\\)d)e)@x.test", {"a@x.test"}},
      {"(lead) a @ (mid) x . test (trail)", {"a@x.test"}},
      {"Name (with, a comma) <a@x.test>", {"a@x.test"}},
      {"a@x.test (a \"quote in a comment)", {"a@x.test"}},
      {"((((((deep))))))a@x.test", {"a@x.test"}},
      // Lists, folded, with empty elements (obsolete).
      {"a@x.test, b@x.test", {"a@x.test", "b@x.test"}},
      {"a@x.test,,b@x.test", {"a@x.test", "b@x.test"}},
      {" , a@x.test , ", {"a@x.test"}},
      {"a@x.test,\r\n b@x.test", {"a@x.test", "b@x.test"}},
      {"a@x.test,\n\tb@x.test", {"a@x.test", "b@x.test"}},
      {"a@x.test\r\n", {"a@x.test"}},
      {"", {}},
      {"   (nobody) ", {}},
      // Groups, empty or not, among other elements.
      {"team: a@x.test, Bee <b@x.test>;", {"a@x.test", "b@x.test"}},
      {"team: a@x.test;, c@x.test", {"a@x.test", "c@x.test"}},
      {"undisclosed-recipients:;", {}},
      {"undisclosed-recipients: ;, c@x.test", {"c@x.test"}},
      {"\"The Team\": a@x.test,, ;", {"a@x.test"}},
      // The route is dropped, the address kept.
      {"<@relay.test:a@x.test>", {"a@x.test"}},
      {"Mary <@one.test,@two.test:mary@x.test>", {"mary@x.test"}},
      // No domain: a local recipient, for the aliases.
      {"root", {"root"}},
      {"root, Admin <admin>, ops.team", {"root", "admin", "ops.team"}},
      {"\"john doe\"", {"\"john doe\""}},
      // An unquoted comma parts two elements, the first a local name.
      {"Doe, John <jd@x.test>", {"Doe", "jd@x.test"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(body(c.body), c.addresses) << c.body;
}

TEST(ParseAddressList, ErrorsSayWhatIsWrong) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"(unclosed a@x.test", "unbalanced parentheses"},
      {"((a) a@x.test", "unbalanced parentheses"},
      {"a@x.test)", "unbalanced parentheses"},
      {"a@x.test (ends in a quoted pair\\", "unbalanced parentheses"},
      {"\"open@x.test", "a quoted string without its closing quote"},
      {"\"open\\", "a quoted string without its closing quote"},
      {"a@[192.0.2.1", "a domain literal without its closing ]"},
      {"a@[192.0[2].1]", "a [, ] or \\ inside a domain literal"},
      {"a@[192.0\\].1]", "a [, ] or \\ inside a domain literal"},
      {"John Doe", "a name without an address"},
      {"a@x.test, John Doe", "a name without an address"},
      {"John Doe@x.test", "white space inside an address"},
      {"<john doe@x.test>", "white space inside an address"},
      {"a@", "an address without its domain after @"},
      {"a@, b@x.test", "an address without its domain after @"},
      {"@x.test", "an address without its local part before @"},
      {"a@x..test", "a domain with an empty part between dots"},
      {"a@x.test.", "a domain with an empty part between dots"},
      {"a..b@x.test", "an address with an empty part between dots"},
      {".a@x.test", "an address with an empty part between dots"},
      {"a.@x.test", "an address with an empty part between dots"},
      {"<a@x.test", "a < without its closing >"},
      {"Mary <mary@x.test, b@x.test", "a < without its closing >"},
      {"<>", "an empty address <>"},
      {"Null <(nothing)>", "an empty address <>"},
      {"<@relay.test a@x.test>", "a route without its closing :"},
      {"a@x.test b@x.test", "no comma after an address"},
      {"<a@x.test> Mary", "no comma after an address"},
      {"a@x.test; b@x.test", "a ; outside a group"},
      {"team: a@x.test", "a group without its closing ;"},
      {"team: a@x.test, b@x.test", "a group without its closing ;"},
      {"outer: inner: a@x.test;;", "a group inside a group"},
      {": a@x.test;", "a group without a name"},
      {"a@x.test>", "unexpected '>'"},
      {"a@x.test@y.test", "unexpected '@'"},
      {"a@b.test <a@b.test>", "unexpected '<'"},
      {"a@x.test]", "unexpected ']'"},
      {"a\x01@x.test", "a control character"},
      {"a@x.test,\r\nb@x.test", "a line break that does not fold the field"},
      {"a@x.test,\nb@x.test", "a line break that does not fold the field"},
      {"a@x.test,\r b@x.test", "a CR alone"},
      {"\"a\x01\"@x.test", "a control character in a quoted string"},
      {"\"a\tb\"@x.test", "a quoted local part with a control character or tab"},
      {"a@[192.0.2.\x7f]", "a control character in a domain literal"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(bodyerror(c.body), c.error) << c.body;
}

TEST(RecipientFields, WhichFieldsAndWhereTheHeaderEnds) {
  struct Case {
    const char *what;
    std::string block;
    Addresses recipients;
  } cases[] = {
      {"names without regard to case, in order, duplicates kept",
       "tO: a@x.test\nCC: b@x.test\nbcc: c@x.test\nBcC : d@x.test\nTo: a@x.test\n",
       {"a@x.test", "b@x.test", "c@x.test", "d@x.test", "a@x.test"}},
      {"other fields, and fields whose names only look alike",
       "From: f@x.test\nReply-To: r@x.test\nX-Resent-To: rt@x.test\nResent: rc@x.test\n"
       "X-To: x@x.test\nTox: t@x.test\nSender: s@x.test\nTo: a@x.test\n",
       {"a@x.test"}},
      {"the header ends at the first empty line (LF)", "To: a@x.test\n\nCc: b@x.test\n", {"a@x.test"}},
      {"the header ends at the first empty line (CR LF)", "To: a@x.test\r\n\r\nCc: b@x.test\r\n", {"a@x.test"}},
      {"a block without its empty line, its last line without an end", "Subject: hi\nTo: a@x.test",
       {"a@x.test"}},
      {"a last line ending in CR alone", "To: a@x.test\r", {"a@x.test"}},
      {"folded over several lines, CR LF and LF mixed",
       "To: a@x.test,\r\n b@x.test,\n\tTeam:\r\n  c@x.test;\nSubject: x\n",
       {"a@x.test", "b@x.test", "c@x.test"}},
      {"a field folded before its first address", "To:\n a@x.test\n", {"a@x.test"}},
      {"text that looks like a field on a folded line of another", "Subject: hi\n To: a@x.test\n", {}},
      {"an mbox From line is no field", "From sender@x.test Thu Jan  1 00:00:00 1970\nTo: a@x.test\n",
       {"a@x.test"}},
      {"a folded line at the very start belongs to no field", " To: z@x.test\nCc: a@x.test\n", {"a@x.test"}},
      {"empty fields", "To:\nCc: (none)\nBcc:\n", {}},
      {"an empty block", "", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fields(c.block), c.recipients) << c.what;
}

TEST(RecipientFields, TheNewestResentBlock) {
  struct Case {
    const char *what;
    std::string block;
    Addresses recipients;
  } cases[] = {
      {"the first block, ended by a name it has already",
       "Resent-To: new@x.test\nResent-Date: d\nResent-To: old@x.test\nResent-Date: d\nTo: first@x.test\n",
       {"new@x.test"}},
      {"its To, Cc and Bcc, folded, any case; the trace field ends it",
       "Received: by a\nRESENT-from: m@x.test\nResent-To: a@x.test,\n b@x.test\nresent-cc: c@x.test\n"
       "Resent-Bcc: d@x.test\nReceived: by b\nResent-To: older@x.test\nTo: first@x.test\nCc: e@x.test\n",
       {"a@x.test", "b@x.test", "c@x.test", "d@x.test"}},
      {"a block that names nobody", "Resent-From: m@x.test\nResent-Date: d\nTo: first@x.test\n", {}},
      {"further down the header", "To: first@x.test\nSubject: s\nResent-Cc: c@x.test\n", {"c@x.test"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fields(c.block), c.recipients) << c.what;
}

TEST(RecipientFields, AnErrorNamesTheFieldAndLeavesTheListAlone) {
  struct Case {
    std::string block;
    std::string error;
  } cases[] = {
      {"To: a@x.test\nCc: (oops b@x.test\n", "the Cc field: unbalanced parentheses"},
      {"To: a@x.test\nCC: Mary <mary@x.test\n", "the CC field: a < without its closing >"},
      {"bcc: team: a@x.test\n", "the bcc field: a group without its closing ;"},
      {"To: a@x.test,\n b@x.test c@x.test\nCc: d@x.test\n", "the To field: no comma after an address"},
      {"To  : John Doe\n", "the To field: a name without an address"},
  };
  for (const Case &c : cases) {
    Addresses out{"given"};
    std::string error;
    EXPECT_EQ(recipientfields(c.block, &out, &error), -1) << c.block;
    EXPECT_EQ(error, c.error) << c.block;
    EXPECT_EQ(out, Addresses{"given"}) << c.block;
  }
}

// Sizes that a recursive or quadratic parser would not survive, and
// errors that stay short whatever the input.
TEST(RecipientFields, LargeInputs) {
  const size_t deep = 1000000;
  std::string nested = "To: " + std::string(deep, '(') + std::string(deep, ')') + " a@x.test\n";
  EXPECT_EQ(fields(nested), Addresses{"a@x.test"});

  std::string unclosed = "Cc: " + std::string(deep, '(') + " a@x.test\n";
  Addresses out;
  std::string error;
  EXPECT_EQ(recipientfields(unclosed, &out, &error), -1);
  EXPECT_EQ(error, "the Cc field: unbalanced parentheses");

  std::string many = "To: ";
  Addresses expected;
  for (int i = 0; i < 100000; ++i) {
    expected.push_back("user" + std::to_string(i) + "@x.test");
    many += (i ? ", " : "") + expected.back();
    if (i % 10 == 9)
      many += "\r\n ";
  }
  EXPECT_EQ(fields(many + "\r\n"), expected);

  std::string longname = "To: \"" + std::string(deep, 'n') + " <a@x.test>\n";
  out.clear();
  EXPECT_EQ(recipientfields(longname, &out, &error), -1);
  EXPECT_EQ(error, "the To field: a quoted string without its closing quote");
}
