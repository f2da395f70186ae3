/*
 * Tests CAErrors against a scripted transport, without a network. Fixture puts a FixedTransport
 * behind a CAErrors, and exchange sends one request through both and checks that status, content
 * type and body come out as they went in. What was recorded on the way is then read with take,
 * which also empties the list, so the order of exchanges and takes matters within a test. The
 * cases cover which answers yield reasons, how reasons add up, and how the two kinds of failure
 * travel.
 */
#include "acmecert/ca_errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace acmecert {
namespace {

// Answers every exchange with a fixed response or error.
class FixedTransport : public http::Transport {
 public:
  base::Result<http::ClientResponse> RoundTrip(const base::ContextPtr&,
                                               const http::ClientRequest& req) override {
    // Noted before the error check, so failed exchanges are listed too.
    requests.push_back(req.url);
    // A set err wins over response, whatever response holds.
    if (err) return err;
    return response;
  }
  http::ClientResponse response;
  base::Error err;
  std::vector<std::string> requests;
};

http::ClientResponse jsonAnswer(std::string body, std::string type = "application/json") {
  http::ClientResponse r;
  r.status = 200;
  r.header.Set("Content-Type", type);
  r.body = std::move(body);
  return r;
}

// next is declared before errs because members are initialized in that order and errs takes its
// copy of the pointer from next. The list in errs lives as long as the fixture, so reasons from
// several exchanges add up.
struct Fixture {
  std::shared_ptr<FixedTransport> next = std::make_shared<FixedTransport>();
  CAErrors errs{next};

  // One exchange answered with `answer`; returns the response's body.
  std::string exchange(const http::ClientResponse& answer) {
    next->response = answer;
    http::ClientRequest req;
    req.url = "https://ca.test/authz/1";
    base::Result<http::ClientResponse> res = errs.RoundTrip(base::Context::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().Text();
    // EXPECT_TRUE lets the function go on, so this return keeps a failed result from being
    // dereferenced. ASSERT_TRUE cannot be used in a function that returns a value.
    if (!res.ok()) return "";
    EXPECT_EQ(res->status, answer.status);
    EXPECT_EQ(res->header.Get("Content-Type"), answer.header.Get("Content-Type"));
    return res->body;
  }
};

// Two failed challenges and a pending one. The first error has a "type" of its own, which must not
// end up in the reason in place of "http-01".
const char kTwoInvalid[] =
    R"({"status":"invalid","challenges":[)"
    R"({"type":"http-01","status":"invalid","error":{"type":"urn:x","detail":"connection refused"}},)"
    R"({"type":"tls-alpn-01","status":"invalid","error":{"detail":"timeout during connect"}},)"
    R"({"type":"dns-01","status":"pending"}]})";

TEST(CAErrorsTest, WhatIsRecorded) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string want;
  };
  const std::string one_invalid =
      R"({"challenges":[{"type":"http-01","status":"invalid","error":{"detail":"port 80 unreachable"}}]})";
  // The content type is matched as a case-sensitive prefix: parameters after it do no harm, while
  // "application/problem+json" and "Application/JSON" are not inspected. Member names ignore
  // letter case, but the value "INVALID" does not count as "invalid". Decoding finishes before
  // anything is recorded, so the numeric type in the second challenge also loses the sound first
  // one. The truncated body ends after 60 characters, right behind the first challenge's "status"
  // name.
  const std::vector<Case> cases = {
      {"two failed challenges", "application/json", kTwoInvalid,
       "http-01: connection refused; tls-alpn-01: timeout during connect"},
      {"content type with parameters", "application/json; charset=utf-8", one_invalid,
       "http-01: port 80 unreachable"},
      {"problem document", "application/problem+json", one_invalid, ""},
      {"content type in capitals", "Application/JSON", one_invalid, ""},
      {"no content type", "", one_invalid, ""},
      {"member names in other letter case", "application/json",
       R"({"Challenges":[{"TYPE":"http-01","Status":"invalid","Error":{"Detail":"refused"}}]})",
       "http-01: refused"},
      {"error null", "application/json",
       R"({"challenges":[{"type":"http-01","status":"invalid","error":null}]})", ""},
      {"error missing", "application/json",
       R"({"challenges":[{"type":"http-01","status":"invalid"}]})", ""},
      {"empty detail", "application/json",
       R"({"challenges":[{"type":"http-01","status":"invalid","error":{"detail":""}}]})", ""},
      {"status valid", "application/json",
       R"({"challenges":[{"type":"http-01","status":"valid","error":{"detail":"x"}}]})", ""},
      {"status pending", "application/json",
       R"({"challenges":[{"type":"http-01","status":"pending","error":{"detail":"x"}}]})", ""},
      {"status in capitals", "application/json",
       R"({"challenges":[{"type":"http-01","status":"INVALID","error":{"detail":"x"}}]})", ""},
      {"no challenges", "application/json", R"({"status":"invalid"})", ""},
      {"challenges of the wrong type", "application/json", R"({"challenges":{"type":"x"}})", ""},
      {"a member of the wrong type spoils the answer", "application/json",
       R"({"challenges":[{"type":"http-01","status":"invalid","error":{"detail":"a"}},)"
       R"({"type":7,"status":"invalid","error":{"detail":"b"}}]})",
       ""},
      {"not an object", "application/json", R"([1,2])", ""},
      {"not JSON", "application/json", "<html>oops</html>", ""},
      {"truncated JSON", "application/json", std::string(kTwoInvalid).substr(0, 60), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no reason carries over from the one before.
    Fixture f;
    http::ClientResponse answer = jsonAnswer(c.body, c.content_type);
    answer.status = 403;  // inspected whatever the status
    // jsonAnswer has set the field to an empty value; deleting it makes it truly absent.
    if (c.content_type.empty()) answer.header.Del("Content-Type");
    EXPECT_EQ(f.exchange(answer), c.body);  // the client reads what was sent
    EXPECT_EQ(f.errs.take(), c.want);
    // The first take emptied the list.
    EXPECT_EQ(f.errs.take(), "");
  }
}

TEST(CAErrorsTest, ReasonsAccumulateInOrderWithoutDuplicates) {
  Fixture f;
  const std::string first =
      R"({"challenges":[{"type":"http-01","status":"invalid","error":{"detail":"refused"}}]})";
  f.exchange(jsonAnswer(first));
  f.exchange(jsonAnswer(first));  // polled again
  // Its http-01 reason is new although that type is already listed, because the whole "TYPE:
  // DETAIL" text is compared: "refused" differs from "connection refused".
  f.exchange(jsonAnswer(kTwoInvalid));
  EXPECT_EQ(f.errs.take(),
            "http-01: refused; http-01: connection refused; tls-alpn-01: timeout during connect");
  EXPECT_EQ(f.errs.take(), "");
  // Duplicates are looked for only among reasons not yet taken, so the same text counts as new
  // here.
  f.exchange(jsonAnswer(first));  // recorded again after a take
  EXPECT_EQ(f.errs.take(), "http-01: refused");
}

TEST(CAErrorsTest, BodyPassesThroughByteForByte) {
  Fixture f;
  std::string body = std::string(kTwoInvalid) + "  \n";
  // Whitespace after the opening brace keeps the JSON valid but would be lost if the body were
  // parsed and written out again.
  body.insert(1, " \t");
  // The explicit length is needed because the data starts with a NUL byte, at which a plain C
  // string would end.
  std::string binary("\x00\xff\x80{\"challenges\":", 16);
  for (const std::string& b : {body, binary, std::string()}) {
    EXPECT_EQ(f.exchange(jsonAnswer(b)), b);
    // The same bytes again with a type that skips inspection, so both ways through RoundTrip are
    // covered.
    EXPECT_EQ(f.exchange(jsonAnswer(b, "text/plain")), b);
  }
}

TEST(CAErrorsTest, TransportErrorsPassUnchanged) {
  Fixture f;
  const base::Error refused = base::Error::New("connection refused");
  f.next->err = refused;
  base::Result<http::ClientResponse> res =
      f.errs.RoundTrip(base::Context::Background(), http::ClientRequest{});
  ASSERT_FALSE(res.ok());
  // The error must equal the one the inner transport gave, with no text wrapped around it.
  EXPECT_TRUE(res.error() == refused);
  EXPECT_EQ(f.errs.take(), "");
}

TEST(CAErrorsTest, BodyReadFailureFailsJSONAnswersOnly) {
  Fixture f;
  const base::Error cut = base::Error::New("unexpected EOF");
  http::ClientResponse answer = jsonAnswer(kTwoInvalid);
  // The body is complete and would give two reasons, so the empty take below shows that RoundTrip
  // returns the read error before it inspects anything.
  answer.body_err = cut;
  f.next->response = answer;
  base::Result<http::ClientResponse> res =
      f.errs.RoundTrip(base::Context::Background(), http::ClientRequest{});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error() == cut);
  EXPECT_EQ(f.errs.take(), "");

  answer.header.Set("Content-Type", "text/html");
  f.next->response = answer;
  res = f.errs.RoundTrip(base::Context::Background(), http::ClientRequest{});
  ASSERT_TRUE(res.ok());
  // For other content types the exchange succeeds, and the read error stays in the response for
  // the caller to find.
  EXPECT_TRUE(res->body_err == cut);
}

TEST(CAErrorsTest, AbsentRecorderHasNoReasons) { EXPECT_EQ(TakeReasons(nullptr), ""); }

}  // namespace
}  // namespace acmecert
