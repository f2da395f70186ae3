#include "http/response_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace http {
namespace {

// The Date field changes every second; the cases set their own.
Header withDate(Header h) {
  h.Add("Date", "Tue, 15 Dec 2026 10:00:00 GMT");
  return h;
}

TEST(ResponseHeadTest, WritesTheStatusLineFieldsAndFraming) {
  Header cors;
  cors.Add("Access-Control-Allow-Origin", "*");
  cors.Add("Cache-Control", "no-store");
  Header hostile;
  hostile.Add("X-Note", "a\r\nSet-Cookie: b\nc");
  hostile.Add("Transfer-Encoding", "gzip");
  hostile.Add("connection", "upgrade");
  Header length;
  length.Add("Content-Length", "10");

  struct Case {
    const char* name;
    ResponseFraming framing;
    Header header;
    std::string want;
  };
  const std::string date = "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\n";
  const Case cases[] = {
      {"fields in order, length added",
       {200, true, 0, false, false, false},
       withDate(cors),
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n" + date +
           "Content-Length: 0\r\n\r\n"},
      {"line breaks in values become spaces; framing fields dropped",
       {200, true, -1, true, false, false},
       withDate(hostile),
       "HTTP/1.1 200 OK\r\nX-Note: a  Set-Cookie: b c\r\n" + date +
           "Transfer-Encoding: chunked\r\n\r\n"},
      {"no body: the handler's length is dropped",
       {204, false, -1, false, false, false},
       withDate(length),
       "HTTP/1.1 204 No Content\r\n" + date + "\r\n"},
      {"304 keeps the handler's length",
       {304, false, -1, false, false, false},
       withDate(length),
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n" + date + "\r\n"},
      {"close",
       {400, true, 5, false, true, false},
       withDate({}),
       "HTTP/1.1 400 Bad Request\r\n" + date + "Content-Length: 5\r\nConnection: close\r\n\r\n"},
      {"keep-alive for HTTP/1.0",
       {200, true, 2, false, false, true},
       withDate({}),
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n"},
      {"close wins over keep-alive",
       {200, true, -1, false, true, true},
       withDate({}),
       "HTTP/1.1 200 OK\r\n" + date + "Connection: close\r\n\r\n"},
      {"a code without a reason phrase",
       {599, true, 0, false, false, false},
       withDate({}),
       "HTTP/1.1 599 status code 599\r\n" + date + "Content-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept|";
    AppendResponseHead(&out, c.framing, c.header);
    EXPECT_EQ(out, "kept|" + c.want);
  }
}

// A value is searched for line breaks in pieces of sixteen bytes, the last
// one through the bytes before it (which end in the line break of the line
// before): a break at any place of a value of any length becomes a space,
// and a value without one stays as it is.
TEST(ResponseHeadTest, LineBreaksAnywhereInAValue) {
  for (size_t len = 1; len <= 40; len++) {
    for (size_t at = 0; at <= len; at++) {  // at == len: no break
      for (char brk : {'\r', '\n'}) {
        std::string value(len, 'v');
        if (at < len) value[at] = brk;
        Header h;
        h.Add("A", "1");
        h.Add("X", value);
        h.Add("Date", "Tue, 15 Dec 2026 10:00:00 GMT");
        std::string clean = value;
        if (at < len) clean[at] = ' ';
        std::string out;
        AppendResponseHead(&out, {200, true, 0, false, false, false}, h);
        EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nA: 1\r\nX: " + clean +
                           "\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Length: 0\r\n\r\n")
            << "length " << len << ", break at " << at;
      }
    }
  }
}

TEST(ResponseHeadTest, AddsADateWhenTheHandlerSetNone) {
  std::string out;
  AppendResponseHead(&out, ResponseFraming{}, Header{});
  ASSERT_EQ(out.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u) << out;
  EXPECT_EQ(out.size(),
            std::string("HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n\r\n").size());
  EXPECT_EQ(out.substr(out.size() - 8), " GMT\r\n\r\n");

  // Every field the server adds at once, the longest length, and a field
  // without a value.
  Header empty;
  empty.Add("X-Empty", "");
  out = "kept|";
  AppendResponseHead(&out, ResponseFraming{200, true, INT64_MAX, true, false, true}, empty);
  const std::string head = "kept|HTTP/1.1 200 OK\r\nX-Empty: \r\nDate: ";
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  EXPECT_EQ(out.substr(head.size() + 29),  // after the date
            "\r\nContent-Length: 9223372036854775807\r\nTransfer-Encoding: chunked\r\n"
            "Connection: keep-alive\r\n\r\n");

  // Room for a body the caller appends, without growing the text again.
  std::string small;
  AppendResponseHead(&small, ResponseFraming{}, Header{}, 1000);
  EXPECT_GE(small.capacity(), small.size() + 1000);
}

// Fixed fields go out as one piece, and the head is byte for byte the one
// written field by field: also when they were changed after they were added,
// or when the server frames one of them itself.
TEST(ResponseHeadTest, FixedFieldsWriteTheSameHead) {
  static const FixedFields cors{{"Access-Control-Allow-Origin", "*"},
                                {"Cache-Control", "no-store"}};
  static const FixedFields framing{{"X-A", "a"}, {"Content-Length", "7"}, {"Connection", "x"}};
  static const FixedFields dated{{"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}};
  struct Case {
    const char* name;
    const FixedFields* fixed;
    void (*change)(Header*);
    ResponseFraming framing;
  };
  const Case cases[] = {
      {"as added", &cors, [](Header*) {}, {200, true, 0, false, false, false}},
      {"a value set", &cors, [](Header* h) { h->Set("Cache-Control", "max-age=1"); }, {}},
      {"a field before deleted", &cors, [](Header* h) { h->Del("X-Before"); }, {}},
      {"added twice, one deleted",
       &cors,
       [](Header* h) {
         h->AddFixed(cors);
         h->Del("X-Before");
       },
       {}},
      {"framing fields among them", &framing, [](Header*) {}, {204, false, -1, false, true, false}},
      {"framing fields, length kept",
       &framing,
       [](Header*) {},
       {200, true, 3, false, false, false}},
      {"their own date", &dated, [](Header*) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    h.Add("X-Before", "b");
    h.AddFixed(*c.fixed);
    h.Add("X-After", "c");
    c.change(&h);
    if (!h.Has("Date")) h.Add("Date", "Tue, 15 Dec 2026 10:00:00 GMT");
    std::string fixed, by_field;
    AppendResponseHead(&fixed, c.framing, h);
    const Header copy = h;  // owns its text: no fixed run
    size_t at = 0;
    ASSERT_EQ(copy.FixedRun(&at), nullptr);
    AppendResponseHead(&by_field, c.framing, copy);
    EXPECT_EQ(fixed, by_field);
  }
  // The plain case, spelt out.
  Header h;
  h.AddFixed(cors);
  h.Add("Date", "Tue, 15 Dec 2026 10:00:00 GMT");
  std::string out;
  AppendResponseHead(&out, ResponseFraming{200, true, 0, false, false, false}, h);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseHeadTest, StatusLinesOfEveryCode) {
  std::string scratch;
  EXPECT_EQ(StatusLine(200, &scratch), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(StatusLine(429, &scratch), "HTTP/1.1 429 Too Many Requests\r\n");
  EXPECT_EQ(StatusLine(999, &scratch), "HTTP/1.1 999 status code 999\r\n");
  EXPECT_EQ(StatusLine(100, &scratch), "HTTP/1.1 100 Continue\r\n");
}

}  // namespace
}  // namespace http
