// Request bodies as hostile and careless clients send them, through the service binary against
// its own test database: memory that a huge body of unknown members costs and that large members
// leave behind, invalid UTF-8, error offsets, XML and form bodies, and XML document types and
// multipart boundaries that would cost the service its memory, its stack or its processors.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/serverutil/body_buffer.h"
#include "test/e2e/api_suite.h"
#include "test/support/loopback_client.h"
#include "test/support/peak_memory.h"

namespace portix::e2e::api {
namespace {

constexpr std::string_view kPrefix = "/api/v1";

class RequestBodyTest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    StartService("portix_e2e_api_bodies", kPrefix, [](YAML::Node& cfg) {
      // Hash uid numbers: known numbers for known keys, nothing stored.
      cfg["application"]["user"]["uidnumber_calcute_type"] = 2;
    });
  }
};

TEST_F(RequestBodyTest, HugeBodyOfUnknownMembersCostsAtMostTwiceItsSize) {
  std::string body = "{";
  for (int i = 0; body.size() < 30'000'000; ++i) {
    body += fmt::format(R"("m{}":{{"a":[1,"two",{{"b":null}}],"c":true}},)", i);
  }
  body += R"("user_accounts":[]})";
  // A first small request, so that what serving any request costs is counted before.
  Answer warm = Call("POST", service_->Url("/users/enable"), R"({"user_accounts":[]})");
  ASSERT_EQ(warm.body["code"], 300003) << warm.raw;
  const pid_t pid = service_->process()->pid();
  const int64_t before = test::PeakResident(pid);
  ASSERT_GT(before, 0);

  Answer a = Call("POST", service_->Url("/users/enable"), body);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body["code"], 300003) << a.raw.substr(0, 300);
  if (kAddressSanitizer) {
    // Shadow memory and the quarantine of freed blocks make the peak several times what the
    // service itself holds, so the bound says nothing there.
    GTEST_SKIP() << "peak memory is not bounded under AddressSanitizer";
  }
  const int64_t growth = test::PeakResident(pid) - before;
  EXPECT_LE(growth, static_cast<int64_t>(2 * body.size()))
      << "peak resident memory grew by " << growth << " bytes for a body of " << body.size();
}

TEST_F(RequestBodyTest, InvalidUtf8InANameIsStoredAsReplacementCharacters) {
  const std::string body =
      "{\"orgs\":[{\"name\":\"bad\xffname\",\"outer_id\":\"utf8\",\"parent_outer_id\":\"1\"},"
      "{\"name\":\"cut \xe4\xb8\",\"outer_id\":\"utf8-cut\",\"parent_outer_id\":\"1\"}]}";
  Answer a = Call("PUT", service_->Url("/organizations/batch-upsert"), body);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, nlohmann::json::parse(R"({"code":0,"message":"Success","data":{}})")) << a.raw;
  std::optional<StoredOrganization> o = store_->ByOuterId("utf8");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->name, "bad\xEF\xBF\xBDname");
  o = store_->ByOuterId("utf8-cut");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->name, "cut \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(RequestBodyTest, BindingErrorsNameTheOffsetAfterTheBadByte) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The message is the HTTP error's text: the reader's message, then its own error.
  const Case cases[] = {
      {"{x",
       "code=400, message=Syntax error: offset=2, error=invalid character 'x' looking for "
       "beginning of object key string, internal=invalid character 'x' looking for beginning of "
       "object key string"},
      {"\xEF\xBB\xBF{}",
       "code=400, message=Syntax error: offset=1, error=invalid character byte 0xef looking for "
       "beginning of value, internal=invalid character byte 0xef looking for beginning of value"},
      {R"({"user_accounts":{"a":1}})",
       "code=400, message=Unmarshal type error: expected=[]string, got=object, "
       "field=user_accounts, offset=18, internal=a JSON object cannot be stored in field "
       "user_accounts of type []string"},
      {std::string(10001, '['),
       "code=400, message=Syntax error: offset=10001, error=exceeded max depth, "
       "internal=exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 30));
    Answer a = Call("POST", service_->Url("/users/enable"), c.body);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (nlohmann::json{{"code", 400}, {"message", c.message}, {"data", nullptr}}))
        << a.raw;
  }
}

TEST_F(RequestBodyTest, XmlAndFormBodiesBindByFieldName) {
  const nlohmann::json numbers = nlohmann::json::parse(
      R"({"code":0,"message":"Success","data":{"results":{"a":"7","d":"9"}}})");
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    nlohmann::json want;
  };
  const Case cases[] = {
      {"xml", "application/xml",
       "<?xml version=\"1.0\"?><request><Offset>5</Offset><Max> 10 </Max><Keys>a</Keys>"
       "<Keys>d</Keys><keys>lower case is another name</keys></request>",
       numbers},
      {"text xml", "text/xml; charset=utf-8",
       "<r><Offset>5</Offset><Max>10</Max><Keys>a</Keys><Keys>d</Keys></r>", numbers},
      {"url-encoded form", "application/x-www-form-urlencoded", "offset=5&MAX=10&keys=a&Keys=d",
       numbers},
      {"multipart form", "multipart/form-data; boundary=--b",
       "----b\r\nContent-Disposition: form-data; name=\"Offset\"\r\n\r\n5\r\n"
       "----b\r\nContent-Disposition: form-data; name=\"max\"\r\n\r\n10\r\n"
       "----b\r\nContent-Disposition: form-data; name=\"keys\"\r\n\r\na\r\n"
       "----b\r\nContent-Disposition: form-data; name=\"keys\"\r\n\r\nd\r\n----b--\r\n",
       numbers},
      {"malformed xml",
       "application/xml",
       "<r><Keys>a</r>",
       {{"code", 400},
        {"message",
         "code=400, message=Syntax error: line=1, error=mismatched tag, internal=mismatched tag"},
        {"data", nullptr}}},
      {"xml with a bad number",
       "application/xml",
       "<r><Offset>five</Offset></r>",
       {{"code", 400},
        {"message",
         "code=400, message=cannot bind \"five\" to field Offset of type int64: not an integer, "
         "internal=cannot bind \"five\" to field Offset of type int64: not an integer"},
        {"data", nullptr}}},
      {"malformed form",
       "application/x-www-form-urlencoded",
       "keys=%zz",
       {{"code", 400},
        {"message",
         "code=400, message=invalid URL escape \"%zz\", internal=invalid URL escape \"%zz\""},
        {"data", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", service_->Url("/calculate/uidnumber"), c.body, c.content_type);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.want) << a.raw;
  }

  // Nested records from XML: organizations under the root.
  Answer a = Call("PUT", service_->Url("/organizations/batch-upsert"),
                  "<r><Organizations><Name>East</Name><OuterId>east</OuterId>"
                  "<ParentOuterId>1</ParentOuterId></Organizations><Organizations><Name>West</Name>"
                  "<OuterId>west</OuterId><ParentOuterId>east</ParentOuterId></Organizations></r>",
                  "application/xml");
  EXPECT_EQ(a.body, nlohmann::json::parse(R"({"code":0,"message":"Success","data":{}})")) << a.raw;
  std::optional<StoredOrganization> east = store_->ByOuterId("east");
  std::optional<StoredOrganization> west = store_->ByOuterId("west");
  ASSERT_TRUE(east.has_value());
  ASSERT_TRUE(west.has_value());
  EXPECT_EQ(east->name, "East");
  EXPECT_EQ(west->pid, east->id);
}

TEST_F(RequestBodyTest, DocumentTypesAndOverlongBoundariesAreRefusedAndCostLittleMemory) {
  // What an external entity or DTD would bring in, if it were ever read.
  WorkDir dir;
  const std::string secret = dir.Write("secret.txt", "secret-marker");
  const std::string dtd = dir.Write("external.dtd", "<!ENTITY e \"from the external DTD\">");

  std::string chain = "<!DOCTYPE r [<!ENTITY e0 \"a\">";
  for (int i = 1; i < 30'000; ++i) chain += fmt::format("<!ENTITY e{} \"&e{};\">", i, i - 1);
  chain += "]><r><Keys>&e29999;</Keys></r>";
  std::string amplified = "<!DOCTYPE r [<!ENTITY a \"" + std::string(512, 'a') + "\">]><r><Keys>";
  for (int i = 0; i < 262'144; ++i) amplified += "&a;     ";  // 64 fold
  amplified += "</Keys></r>";
  std::string laughs = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += fmt::format("<!ENTITY l{} \"", i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("&l{};", i - 1);
    laughs += "\">";
  }
  laughs += "]><r><Keys>&l9;</Keys></r>";
  // A delimiter of 512 KiB dashes matches at every position of a content of dashes.
  const std::string boundary(512 * 1024, '-');

  const std::string refused_xml =
      "code=400, message=Syntax error: line=1, error=document type declaration not allowed, "
      "internal=document type declaration not allowed";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"one entity of 512 bytes referenced 262144 times", "application/xml", amplified,
       refused_xml},
      {"ten levels of ten references each", "text/xml", laughs, refused_xml},
      {"an external entity", "application/xml",
       "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r><Keys>&e;</Keys></r>",
       refused_xml},
      {"an external DTD", "application/xml",
       "<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r><Keys>&e;</Keys></r>", refused_xml},
      {"a multipart boundary of 512 KiB", "multipart/form-data; boundary=" + boundary,
       "--" + boundary + "\r\nContent-Disposition: form-data; name=\"keys\"\r\n\r\n" +
           std::string(2'000'000, '-'),
       "code=400, message=multipart: boundary longer than 70 characters, "
       "internal=multipart: boundary longer than 70 characters"},
      {"a chain of 30000 entities", "application/xml", chain, refused_xml},
  };

  // A first small request, so that what serving any request costs is counted before.
  Answer warm = Call("POST", service_->Url("/calculate/uidnumber"), "<r><Keys>a</Keys></r>",
                     "application/xml");
  ASSERT_EQ(warm.body["code"], 0) << warm.raw;
  const pid_t pid = service_->process()->pid();
  const int64_t before = test::PeakResident(pid);
  ASSERT_GT(before, 0);
  size_t largest = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    largest = std::max(largest, c.body.size());
    Answer a = Call("POST", service_->Url("/calculate/uidnumber"), c.body, c.content_type);
    ASSERT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body, (nlohmann::json{{"code", 400}, {"message", c.message}, {"data", nullptr}}))
        << a.raw.substr(0, 300);
  }
  ASSERT_TRUE(service_->Running());
  if (kAddressSanitizer) GTEST_SKIP() << "peak memory is not bounded under AddressSanitizer";
  const int64_t growth = test::PeakResident(pid) - before;
  EXPECT_LE(growth, static_cast<int64_t>(8 * largest))
      << "peak resident memory grew by " << growth << " bytes for bodies of at most " << largest;
}

TEST_F(RequestBodyTest, MultipartBindsOnlyWhatAReaderOfTheStandardFormBinds) {
  // Each body carries the fields Offset, Max and Keys "a", and hides the key "d" where a reader
  // of the standard form sees no field of that name.
  const auto part = [](std::string_view disposition, std::string_view content) {
    return fmt::format("--b\r\nContent-Disposition: {}\r\n\r\n{}\r\n", disposition, content);
  };
  const std::string fields = part("form-data; name=\"Offset\"", "5") +
                             part("form-data; name=\"Max\"", "10") +
                             part("form-data; name=\"Keys\"", "a");
  const std::string end = "--b--\r\n";
  const nlohmann::json only_a =
      nlohmann::json::parse(R"({"code":0,"message":"Success","data":{"results":{"a":"7"}}})");
  struct Case {
    std::string name;
    std::string body;
    nlohmann::json want;
  };
  const Case cases[] = {
      {"a delimiter after a blank in the preamble",
       "preamble\r\n --b\r\nContent-Disposition: form-data; name=\"Keys\"\r\n\r\nd\r\n" + fields +
           end,
       only_a},
      {"a second disposition",
       fields +
           "--b\r\nContent-Disposition: form-data; name=\"Note\"\r\n"
           "Content-Disposition: form-data; name=\"Keys\"\r\n\r\nd\r\n" +
           end,
       only_a},
      {"an attachment", fields + part("attachment; name=\"Keys\"", "d") + end, only_a},
      {"an inline part", fields + part("inline; name=\"Keys\"", "d") + end, only_a},
      {"a file with an extended file name",
       fields + part("form-data; name=\"Keys\"; filename*=UTF-8''d.txt", "d") + end, only_a},
      {"a bare line feed before a delimiter",
       fields +
           part("form-data; name=\"Note\"",
                "x\n--b\r\nContent-Disposition: form-data; name=\"Keys\"\r\n\r\nd") +
           end,
       only_a},
      {"a folded part header",
       fields + "--b\r\nContent-Disposition: form-data;\r\n name=\"Keys\"\r\n\r\nd\r\n" + end,
       {{"code", 400},
        {"message",
         "code=400, message=multipart: NextPart: malformed MIME header line:  name=\"Keys\", "
         "internal=multipart: NextPart: malformed MIME header line:  name=\"Keys\""},
        {"data", nullptr}}},
      {"a folded line that holds a colon",
       fields + "--b\r\nX-Other: 1\r\n Content-Disposition: form-data; name=\"Keys\"\r\n\r\nd\r\n" +
           end,
       {{"code", 400},
        {"message",
         "code=400, message=multipart: NextPart: malformed MIME header line:  "
         "Content-Disposition: form-data; name=\"Keys\", internal=multipart: NextPart: malformed "
         "MIME header line:  Content-Disposition: form-data; name=\"Keys\""},
        {"data", nullptr}}},
      {"a blank before a header's colon",
       fields + "--b\r\nContent-Disposition : form-data; name=\"Keys\"\r\n\r\nd\r\n" + end,
       {{"code", 400},
        {"message",
         "code=400, message=multipart: NextPart: malformed MIME header line: "
         "Content-Disposition : form-data; name=\"Keys\", internal=multipart: NextPart: "
         "malformed MIME header line: Content-Disposition : form-data; name=\"Keys\""},
        {"data", nullptr}}},
      {"a file named after a parameter without a value",
       fields + part("form-data; name=\"Keys\"; x; filename=\"f.txt\"", "d") + end, only_a},
      {"a file parameter without a value",
       fields + part("form-data; name=\"Keys\"; filename", "d") + end, only_a},
      {"a file name with an unterminated quote",
       fields + part("form-data; name=\"Keys\"; filename=\"d.txt", "d") + end, only_a},
      {"a quoted ';' in a parameter without '='",
       fields + part("form-data; \"x;name=Keys;\"; name=\"Note\"", "d") + end, only_a},
      {"a content type that names a file",
       fields +
           "--b\r\nContent-Type: text/plain; name=\"d.txt\"\r\n"
           "Content-Disposition: form-data; name=\"Keys\"\r\n\r\nd\r\n" +
           end,
       only_a},
      {"a carriage return inside a part header line",
       fields +
           "--b\r\nX-A: 1\rContent-Disposition: form-data; name=\"Note\"\r\n"
           "Content-Disposition: form-data; name=\"Keys\"\r\n\r\nd\r\n" +
           end,
       {{"code", 400},
        {"message",
         "code=400, message=multipart: NextPart: malformed MIME header line: X-A: "
         "1\rContent-Disposition: form-data; name=\"Note\", internal=multipart: NextPart: "
         "malformed MIME header line: X-A: 1\rContent-Disposition: form-data; name=\"Note\""},
        {"data", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", service_->Url("/calculate/uidnumber"), c.body,
                    "multipart/form-data; boundary=b");
    ASSERT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body, c.want) << a.raw;
  }
}

TEST_F(RequestBodyTest, AValueThatDoesNotConvertIsQuotedByAShortPrefix) {
  // 10 MB of digits: too large for the Offset member in every body kind.
  const std::string digits(10'000'000, '7');
  const std::string quoted = std::string(64, '7') + "... (10000000 bytes, cut)";
  const std::string bind_error =
      "cannot bind \"" + quoted + "\" to field Offset of type int64: out of range";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"url-encoded", "application/x-www-form-urlencoded", "Keys=a&Offset=" + digits,
       "code=400, message=" + bind_error + ", internal=" + bind_error},
      {"xml", "application/xml", "<r><Keys>a</Keys><Offset>" + digits + "</Offset></r>",
       "code=400, message=" + bind_error + ", internal=" + bind_error},
      {"multipart", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"Keys\"\r\n\r\na\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"Offset\"\r\n\r\n" +
           digits + "\r\n--b--\r\n",
       "code=400, message=" + bind_error + ", internal=" + bind_error},
      {"json number", "application/json", R"({"keys":["a"],"offset":)" + digits + "}",
       "code=400, message=Unmarshal type error: expected=int64, got=number " + quoted +
           ", field=offset, offset=10000023, internal=a JSON number " + quoted +
           " cannot be stored in field offset of type int64"},
  };
  // A first small request, so that what serving any request costs is counted before.
  Answer warm = Call("POST", service_->Url("/calculate/uidnumber"), R"({"keys":["a"]})");
  ASSERT_EQ(warm.body["code"], 0) << warm.raw;
  test::Process& proc = *service_->process();
  const pid_t pid = proc.pid();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request's own id, to know when its access line (written once the answer is settled)
    // has come out.
    const std::string id = fmt::format("unconvertible-{}-{}", ::getpid(), n++);
    const size_t output_before = proc.Stdout().size() + proc.Stderr().size();
    ASSERT_TRUE(test::ResetPeakResident(pid));
    const int64_t before = test::Resident(pid);
    ASSERT_GT(before, 0);
    test::HttpResponse r = test::HttpDo(test::HttpRequest{
        .method = "POST",
        .url = service_->Url("/calculate/uidnumber"),
        .headers = {{"Content-Type", c.content_type}, {"X-Request-Id", id}},
        .body = c.body,
        .timeout = 60s,
    });
    const int64_t grown = test::PeakResident(pid) - before;
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_LT(r.body.size(), size_t{64 * 1024});
    const nlohmann::json answer = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer, (nlohmann::json{{"code", 400}, {"message", c.message}, {"data", nullptr}}))
        << r.body.substr(0, 600);
    ASSERT_TRUE(proc.WaitForStdout(id, 30s));
    const size_t output = proc.Stdout().size() + proc.Stderr().size() - output_before;
    EXPECT_LT(output, size_t{1} << 20) << "the service wrote " << output << " bytes";
    if (kAddressSanitizer) continue;
    EXPECT_LT(grown, static_cast<int64_t>(3 * c.body.size()))
        << "peak resident memory grew by " << grown << " bytes for a body of " << c.body.size();
  }
}

TEST_F(RequestBodyTest, DeepNestingAndFieldsNoMemberTakesCostLittleMemory) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    nlohmann::json want;
    int64_t most;  // bytes the peak resident memory may grow by
  };
  std::string nested;
  for (int i = 0; i < 4'000'000; ++i) nested += "<x>";
  std::string fields;
  for (int i = 0; i < 10'000'000; ++i) fields += "a&";
  const Case cases[] = {
      {"12 MB of open elements",
       "application/xml",
       nested,
       {{"code", 400},
        {"message",
         "code=400, message=Syntax error: line=1, error=exceeded max depth, internal=exceeded max "
         "depth"},
        {"data", nullptr}},
       50'000'000},
      {"20 MB of url-encoded fields no member takes",
       "application/x-www-form-urlencoded",
       fields,
       {{"code", 300003},
        {"message", "bad parameter: user account empty or incorrect"},
        {"data", nullptr}},
       // The body itself and the copy that grows it as it arrives, whatever came before.
       2 * static_cast<int64_t>(fields.size())},
  };
  // A first small request, so that what serving any request costs is counted before.
  Answer warm = Call("POST", service_->Url("/users/enable"),
                     "user_accounts=", "application/x-www-form-urlencoded");
  ASSERT_EQ(warm.body["code"], 300003) << warm.raw;
  const pid_t pid = service_->process()->pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::ResetPeakResident(pid));
    const int64_t before = test::Resident(pid);
    ASSERT_GT(before, 0);
    Answer a = Call("POST", service_->Url("/users/enable"), c.body, c.content_type);
    ASSERT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body, c.want) << a.raw.substr(0, 300);
    // Shadow memory and the quarantine of freed blocks make the peak several times what the
    // service itself holds, so the bound says nothing under AddressSanitizer.
    if (kAddressSanitizer) continue;
    const int64_t growth = test::PeakResident(pid) - before;
    EXPECT_LT(growth, c.most) << "peak resident memory grew by " << growth
                              << " bytes for a body of " << c.body.size();
  }
}

TEST_F(RequestBodyTest, ABodyThatCannotBeHeldFailsItsRequestAndTheServiceServesOn) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer maps more address space than any limit can leave";
  }
  // Under each limit the kernel sets on what a process maps, with room to serve on but far less
  // than the body, whether the body's length is declared or it comes in chunks: the body's
  // request fails with 503, and the body never takes the process to within half the body path's
  // headroom of its limit, so that the rest of the process (a thread that starts, or makes its
  // first allocation, while the body is refused) still finds room.
  struct Case {
    const char* name;
    test::MemoryKind kind;
    bool chunked;
  };
  const Case cases[] = {
      {"all mappings (RLIMIT_AS), declared length", test::MemoryKind::kAddressSpace, false},
      {"all mappings (RLIMIT_AS), chunked", test::MemoryKind::kAddressSpace, true},
      {"private writable mappings (RLIMIT_DATA), declared length", test::MemoryKind::kData, false},
      {"private writable mappings (RLIMIT_DATA), chunked", test::MemoryKind::kData, true},
  };
  const pid_t pid = service_->process()->pid();
  for (size_t row = 0; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    // What the process has mapped now, plus 272 MiB: a body's memory doubles (64 KiB, 128 KiB,
    // ... in chunks; 2 MiB, 4 MiB, ... of a declared length), and one of 256 MiB would leave
    // 16 MiB. The limit goes back when the case ends.
    const test::MemoryBound bound(pid, c.kind, uint64_t{272} << 20);
    ASSERT_TRUE(bound.ok());

    constexpr uint64_t kBody = uint64_t{700} << 20;
    constexpr size_t kPiece = size_t{1} << 20;
    const std::string uri =
        fmt::format("{}/calculate/uidnumber?unheld={}&row={}", kPrefix, ::getpid(), row);
    test::LoopbackClient client(service_->port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n"
                                        "Content-Type: application/json\r\n{}\r\n",
                                        uri,
                                        c.chunked ? "Transfer-Encoding: chunked\r\n"
                                                  : fmt::format("Content-Length: {}\r\n", kBody))));
    // The body goes out on a thread of its own while the answer is awaited here: the service
    // answers before the body's end, and the client stops sending once it has the answer, as a
    // client that reads while it sends does. After each piece it notes what the service has
    // mapped: the body's memory stays as large as it grew until the body is refused, while far
    // more pieces go out than the sockets hold.
    std::atomic<bool> answered{false};
    int64_t most_mapped = 0;
    std::thread sender([&] {
      const std::string piece = c.chunked
                                    ? fmt::format("{:x}\r\n{}\r\n", kPiece, std::string(kPiece, 'x'))
                                    : std::string(kPiece, 'x');
      for (uint64_t sent = 0; sent < kBody && !answered.load(); sent += kPiece) {
        if (!client.Send(piece)) break;
        most_mapped = std::max(most_mapped, test::Mapped(pid, c.kind));
      }
    });
    const bool header = client.ReadUntil("\r\n\r\n", std::chrono::seconds(60));
    answered = true;
    sender.join();
    ASSERT_TRUE(header) << "no answer before the connection ended: " << client.got();
    EXPECT_TRUE(client.got().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << client.got();
    EXPECT_NE(client.got().find("\r\nConnection: close\r\n"), std::string::npos) << client.got();
    EXPECT_EQ(client.ReadToEnd(std::chrono::seconds(30)), test::LoopbackClient::End::kEof)
        << "the connection ends after the answer";
    EXPECT_LE(static_cast<uint64_t>(most_mapped),
              bound.limit() - serverutil::BodyBuffer::kHeadroom / 2)
        << "the body took the process to within "
        << (bound.limit() - static_cast<uint64_t>(most_mapped)) << " bytes of its limit";

    const std::string after = fmt::format("/version?after=unheld{}", row);
    const Answer v = Call("GET", service_->Url(after), "");
    EXPECT_EQ(v.status, 200) << v.error << v.raw;
    ASSERT_TRUE(service_->Running()) << "the service ended";
    // Once a later request stands in the access log, the refused one's line would have too.
    test::Process& proc = *service_->process();
    ASSERT_TRUE(proc.WaitForStdout(fmt::format("{}{}", kPrefix, after), 30s));
    std::vector<nlohmann::json> lines;
    std::istringstream log(proc.Stdout());
    for (std::string line; std::getline(log, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("latency_human") && j.value("uri", "") == uri) {
        lines.push_back(std::move(j));
      }
    }
    ASSERT_EQ(lines.size(), 1u) << "one access line for the refused request";
    EXPECT_EQ(lines[0]["status"], 503) << lines[0].dump();
    EXPECT_EQ(lines[0]["method"], "POST") << lines[0].dump();
  }
}

TEST_F(RequestBodyTest, LargeBodiesLeaveNoMoreMemoryBehindThanTheBodyCacheKeeps) {
  if (kAddressSanitizer) GTEST_SKIP() << "resident memory is not bounded under AddressSanitizer";
  // Bodies of sizes on both sides of every threshold of the body path, from many connections at
  // once, to a route that takes none of them: only the bodies themselves cost memory.
  const std::vector<size_t> sizes = {40'000,  64'000,    200'000,   512'000,   1'048'576,
                                     700'000, 1'100'000, 2'500'000, 4'000'000, 3'000'000};
  Answer warm = Call("POST", service_->Url("/no-such-route"), "{}");
  ASSERT_EQ(warm.status, 404) << warm.error;
  const pid_t pid = service_->process()->pid();
  const int64_t before = test::Resident(pid);
  ASSERT_GT(before, 0);
  constexpr int kClients = 32;
  constexpr int kRounds = 6;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        for (size_t k = 0; k < sizes.size(); ++k) {
          const size_t size = sizes[(k + static_cast<size_t>(i)) % sizes.size()];
          const Answer a = Call("POST", service_->Url("/no-such-route"), std::string(size, 'x'));
          if (a.status == 404) ++answered;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(answered.load(), kClients * kRounds * static_cast<int>(sizes.size()));
  const int64_t growth = test::Resident(pid) - before;
  // What the body cache keeps, and room for what the requests' other allocations leave.
  constexpr int64_t kSlack = int64_t{16} << 20;
  EXPECT_LE(growth, static_cast<int64_t>(serverutil::BodyBuffer::kKeptBodyMemory) + kSlack)
      << "resident memory grew by " << growth << " bytes after the bodies";
}

// A service of its own: what it holds at the start is what serving one small request costs.
class LargeMemberTest : public RequestBodyTest {};

TEST_F(LargeMemberTest, MemoryThatLargeMembersUsedIsGivenBackOnceTheyAreServed) {
  if (kAddressSanitizer) GTEST_SKIP() << "resident memory is not bounded under AddressSanitizer";
  // Keys the route decodes and repeats in its answer, in every kind of body, one as large as the
  // body or sixteen of a sixteenth each, on both sides of the allocator's size thresholds, from
  // many connections at once: the records, answers and copies built from them are freed when
  // each request ends, and so must be the memory they took.
  struct Kind {
    std::string name;
    std::string content_type;
    std::string (*body)(const std::vector<std::string>& keys);
  };
  const Kind kinds[] = {
      {"json", "application/json",
       [](const std::vector<std::string>& keys) {
         return "{\"keys\":[\"" + fmt::format("{}", fmt::join(keys, "\",\"")) + "\"]}";
       }},
      // The decoder builds these strings piece by piece: every 64th letter is an escape.
      {"json with escapes", "application/json",
       [](const std::vector<std::string>& keys) {
         std::string body = "{\"keys\":[";
         for (const std::string& key : keys) {
           body += body.back() == '[' ? "\"" : ",\"";
           for (size_t i = 0; i < key.size(); ++i) {
             if (i % 64 == 63 && key[i] == 'x') {
               body += "\\u0078";
             } else {
               body += key[i];
             }
           }
           body += '"';
         }
         return body + "]}";
       }},
      {"url-encoded form", "application/x-www-form-urlencoded",
       [](const std::vector<std::string>& keys) {
         return "keys=" + fmt::format("{}", fmt::join(keys, "&keys="));
       }},
      {"multipart form", "multipart/form-data; boundary=b",
       [](const std::vector<std::string>& keys) {
         std::string body;
         for (const std::string& key : keys) {
           body += "--b\r\nContent-Disposition: form-data; name=\"keys\"\r\n\r\n" + key + "\r\n";
         }
         return body + "--b--\r\n";
       }},
      {"xml", "application/xml",
       [](const std::vector<std::string>& keys) {
         return "<r><Keys>" + fmt::format("{}", fmt::join(keys, "</Keys><Keys>")) + "</Keys></r>";
       }},
  };
  const size_t sizes[] = {300'000, 1'100'000, 2'500'000, 4'000'000, 7'800'000};
  const size_t counts[] = {1, 16};
  struct Request {
    std::string name;
    std::string content_type;
    std::string body;
  };
  std::vector<Request> requests;
  int serial = 0;
  for (const Kind& kind : kinds) {
    for (size_t size : sizes) {
      for (size_t count : counts) {
        std::vector<std::string> keys;
        for (size_t i = 0; i < count; ++i) {
          std::string key = fmt::format("key-{}-", serial++);
          key.resize(size / count, 'x');
          keys.push_back(std::move(key));
        }
        requests.push_back({fmt::format("{}, {} keys of {} bytes", kind.name, count, size / count),
                            kind.content_type, kind.body(keys)});
      }
    }
  }

  Answer warm = Call("POST", service_->Url("/calculate/uidnumber"), R"({"keys":["a"]})");
  ASSERT_EQ(warm.body["code"], 0) << warm.raw;
  const pid_t pid = service_->process()->pid();
  const int64_t before = test::Resident(pid);
  ASSERT_GT(before, 0);
  constexpr size_t kClients = 32;
  constexpr size_t kEach = 10;  // requests of each client; together they send every one
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (size_t k = 0; k < kEach; ++k) {
        const Request& r = requests[(i * kEach + k) % requests.size()];
        test::HttpResponse a = test::HttpDo(test::HttpRequest{
            .method = "POST",
            .url = service_->Url("/calculate/uidnumber"),
            .headers = {{"Content-Type", r.content_type}},
            .body = r.body,
            .timeout = 120s,
        });
        if (a.status != 200 || !a.body.starts_with(R"({"code":0,)")) {
          failures[i] =
              fmt::format("{}: status {} {} {}", r.name, a.status, a.error, a.body.substr(0, 200));
          return;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& f : failures) ASSERT_EQ(f, "");

  // What the body cache keeps, and room for what the requests' other allocations leave. The
  // last answers are freed once their bytes are handed to the socket, a moment after the client
  // has them all, and the heap's free memory goes back within seconds of being freed: the
  // resident memory is read until it is within the bound or a minute has passed.
  const int64_t most = static_cast<int64_t>(serverutil::BodyBuffer::kKeptBodyMemory) + (32 << 20);
  int64_t growth = test::Resident(pid) - before;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       growth > most && std::chrono::steady_clock::now() < end;
       growth = test::Resident(pid) - before) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(growth, most) << "resident memory stayed " << growth
                          << " bytes above its start after the requests ended";
}

// A service of its own: what it holds at the start is what serving one small request costs.
class MixedLoadTest : public RequestBodyTest {};

TEST_F(MixedLoadTest, MemoryThatAMixedLoadUsedIsGivenBackOnceItEnds) {
  if (kAddressSanitizer) GTEST_SKIP() << "resident memory is not bounded under AddressSanitizer";
  // What a deployment sends, over keep-alive connections that each carry many requests: every
  // route that reads a list, every kind of body, large members on both sides of the allocator's
  // size thresholds that the route decodes (one as large as the body, or sixteen of a sixteenth)
  // or skips (a member no field takes), some bodies chunked, small requests in between. Whichever
  // thread served what, the memory it took goes back once the load ends.
  struct Route {
    std::string method, path, json, name;
  };
  const Route routes[] = {
      {"POST", "/calculate/uidnumber", "keys", "Keys"},
      {"POST", "/users/enable", "user_accounts", "UserAccounts"},
      {"POST", "/users/disable", "user_accounts", "UserAccounts"},
      {"DELETE", "/users/batch", "outer_ids", "OuterIds"},
  };
  enum Kind { kJson, kForm, kMultipart, kXml, kKinds };
  // The body of `kind` with `values` under the route's member and `extra`, when not empty, in a
  // member no field takes; its content type.
  auto body_of = [](Kind kind, const Route& r, const std::vector<std::string>& values,
                    const std::string& extra) -> std::pair<std::string, std::string> {
    switch (kind) {
      case kJson:
        return {"application/json",
                fmt::format(R"({{"{}":["{}"]{}}})", r.json, fmt::join(values, "\",\""),
                            extra.empty() ? "" : R"(,"padding":")" + extra + "\"")};
      case kForm: {
        std::string body = fmt::format("{}={}", r.name,
                                       fmt::join(values, "&" + r.name + "="));
        if (!extra.empty()) body += "&padding=" + extra;
        return {"application/x-www-form-urlencoded", body};
      }
      case kMultipart: {
        std::string body;
        auto field = [&](const std::string& name, const std::string& v) {
          body += "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + v +
                  "\r\n";
        };
        for (const std::string& v : values) field(r.name, v);
        if (!extra.empty()) field("padding", extra);
        return {"multipart/form-data; boundary=b", body + "--b--\r\n"};
      }
      default: {
        std::string body = "<r>";
        for (const std::string& v : values) body += "<" + r.name + ">" + v + "</" + r.name + ">";
        if (!extra.empty()) body += "<Padding>" + extra + "</Padding>";
        return {"application/xml", body + "</r>"};
      }
    }
  };
  const size_t sizes[] = {1'000, 16'000, 300'000, 1'100'000, 4'000'000, 7'800'000};
  constexpr size_t kClients = 32;
  constexpr size_t kEach = 6;  // large requests of each client, each followed by a small one
  // The `n`th large request as sent: a route, a kind, a size and a shape drawn in turn, one in
  // five skipped by the route, one in seven chunked.
  auto large = [&](size_t n) {
    const Route& r = routes[n % std::size(routes)];
    const auto kind = static_cast<Kind>(n / std::size(routes) % kKinds);
    const size_t size = sizes[n % std::size(sizes)];
    std::vector<std::string> values;
    std::string extra;
    auto text = [n](size_t length, size_t i) {
      std::string s = fmt::format("mixed-{}-{}-", n, i);
      s.resize(std::max(length, s.size()), 'x');
      return s;
    };
    if (n % 5 == 4) {
      values = {text(16, 0)};
      extra = text(size, 1);
    } else if (n % 5 == 3) {
      for (size_t i = 0; i < 16; ++i) values.push_back(text(size / 16, i));
    } else {
      values = {text(size, 0)};
    }
    const auto [content_type, body] = body_of(kind, r, values, extra);
    std::string head = fmt::format("{} {}{} HTTP/1.1\r\nHost: t\r\nContent-Type: {}\r\n", r.method,
                                   kPrefix, r.path, content_type);
    if (n % 7 != 6) return fmt::format("{}Content-Length: {}\r\n\r\n{}", head, body.size(), body);
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 65536) {
      const std::string_view piece = std::string_view(body).substr(at, 65536);
      chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return chunked + "0\r\n\r\n";
  };
  const std::string smalls[] = {
      fmt::format("GET {}/version HTTP/1.1\r\nHost: t\r\n\r\n", kPrefix),
      fmt::format("POST {}/calculate/uidnumber HTTP/1.1\r\nHost: t\r\nContent-Type: "
                  "application/json\r\nContent-Length: 15\r\n\r\n{{\"keys\":[\"ab\"]}}",
                  kPrefix),
  };

  Answer warm = Call("POST", service_->Url("/calculate/uidnumber"), R"({"keys":["a"]})");
  ASSERT_EQ(warm.body["code"], 0) << warm.raw;
  const pid_t pid = service_->process()->pid();
  const int64_t before = test::Resident(pid);
  ASSERT_GT(before, 0);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      test::LoopbackClient client(service_->port());
      for (size_t k = 0; k < 2 * kEach && failures[i].empty(); ++k) {
        const size_t n = i * kEach + k / 2;
        const std::string request = k % 2 == 0 ? large(n) : smalls[n % std::size(smalls)];
        if (!client.Send(request)) {
          failures[i] = fmt::format("request {} ({}) not sent", n, request.substr(0, 60));
        } else if (!client.ReadUntil("\r\n\r\n", 120s) ||
                   !client.got().starts_with("HTTP/1.1 200 ")) {
          failures[i] = fmt::format("request {} ({}) answered {}", n, request.substr(0, 60),
                                    client.got().substr(0, 200));
        } else if (!client.ReadAnswer(120s)) {
          failures[i] = fmt::format("request {} ({}) not answered whole", n, request.substr(0, 60));
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& f : failures) ASSERT_EQ(f, "");

  // What the body cache keeps, and room for what the requests' other allocations leave. Free
  // memory goes back within seconds of the load's end: the resident memory is read until it is
  // within the bound or two minutes have passed.
  const int64_t most = static_cast<int64_t>(serverutil::BodyBuffer::kKeptBodyMemory) + (32 << 20);
  int64_t growth = test::Resident(pid) - before;
  for (auto end = std::chrono::steady_clock::now() + 120s;
       growth > most && std::chrono::steady_clock::now() < end;
       growth = test::Resident(pid) - before) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(growth, most) << "resident memory stayed " << growth
                          << " bytes above its start after the load ended";
}

}  // namespace
}  // namespace portix::e2e::api
