/*
 * Exercises the gRPC client builder, its dial options and the loading of the client record from
 * flags, environment and YAML. Builder tests pass the connection itself back as the stub and
 * capture log lines with a test logger to count warnings. Loader tests write an optional YAML file
 * into a fresh temporary directory and supply flags and a fake environment through
 * conf::LoadOptions. The directory is removed after each load.
 */
#include "pkg/clientutil/grpc_client.h"

#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pkg/conf/loader.h"

namespace portix::clientutil {
namespace {

using namespace std::chrono_literals;

// Insecure defaults to false, which GRpcOptions maps to plaintext transport, so Dial logs one
// warning for such a record.
Config WithTarget(std::string target, bool insecure = false) {
  Config c;
  c.Target = std::move(target);
  c.Insecure = insecure;
  return c;
}

// The connection itself as the "stub": the builder hands over what it dialled.
std::shared_ptr<grpc::ChannelInterface> Connection(std::shared_ptr<grpc::ChannelInterface> conn) {
  // Returning the connection unchanged lets a test inspect the very channel that Dial produced.
  return conn;
}

TEST(NewGRpcClientTest, EmptyOrBlankTargetFailsWithoutDialling) {
  // Every one of these targets trims to empty, so Dial fails before any channel is created and
  // before the plaintext warning.
  for (const std::string target : {"", " ", "  \t ", "\n\r\t"}) {
    SCOPED_TRACE("target \"" + target + "\"");
    logger::TestLogger log = logger::NewTestLogger(logger::Level::kDebug);
    auto stub = NewGRpcClient(WithTarget(target), &Connection, log.logger);
    ASSERT_FALSE(stub);
    EXPECT_TRUE(Is(stub.error(), kErrTargetNotSet));
    EXPECT_EQ(stub.error().message(), "grpc target address should be set");
    EXPECT_TRUE(log.sink->Lines().empty()) << "nothing may be dialled or reported";
  }
}

TEST(NewGRpcClientTest, TargetRefusedByTheLibraryIsReportedTrimmed) {
  // The second target has white space on both ends, and the expected message holds the trimmed
  // form: trimming happens before the library sees the target.
  for (const std::string target : {"ipv4:not-an-address", " \tipv4:not-an-address \n"}) {
    SCOPED_TRACE("target \"" + target + "\"");
    logger::TestLogger log = logger::NewTestLogger(logger::Level::kDebug);
    auto stub = NewGRpcClient(WithTarget(target), &Connection, log.logger);
    ASSERT_FALSE(stub);
    EXPECT_TRUE(stub.error().message().starts_with("dail to target ipv4:not-an-address failed: "))
        << stub.error().message();
    // The library's refusal is kept as the single wrapped cause of the Errorf error, not only
    // flattened into its text.
    EXPECT_EQ(stub.error().causes().size(), 1u) << "the cause stays reachable";
    EXPECT_TRUE(log.sink->Lines().empty()) << "no client was built";
  }
}

TEST(NewGRpcClientTest, UnreachableTargetStillYieldsAStubWithoutWaiting) {
  // Port 1 on loopback: nobody listens there. The builder does not wait for the connection.
  auto conn = NewGRpcClient(WithTarget(" 127.0.0.1:1 "), &Connection, logger::Logger());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_NE(*conn, nullptr);
  const grpc_connectivity_state state = (*conn)->GetState(false);
  // The new channel may be idle or already connecting. Only SHUTDOWN, which Dial treats as a
  // refusal, is ruled out.
  EXPECT_NE(state, GRPC_CHANNEL_SHUTDOWN);
}

TEST(NewGRpcClientTest, PlaintextIsReportedOnceAndTlsNot) {
  struct Case {
    bool insecure;
    size_t warnings;
  };
  // secret false means plaintext and exactly one warning line; secret true means verified TLS and
  // no lines.
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.insecure ? "secret true" : "secret false");
    logger::TestLogger log = logger::NewTestLogger(logger::Level::kDebug);
    auto conn = NewGRpcClient(WithTarget("127.0.0.1:1", c.insecure), &Connection, log.logger);
    ASSERT_TRUE(conn) << conn.error().message();
    const std::vector<std::string> lines = log.sink->Lines();
    ASSERT_EQ(lines.size(), c.warnings);
    if (c.warnings > 0) {
      // These checks search for JSON fields, so they rely on the test logger writing each line as
      // JSON.
      EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("\"target\":\"127.0.0.1:1\""), std::string::npos) << lines[0];
    }
  }
}

// The number of channel arguments and whether credentials were chosen, after applying `opts`.
std::pair<size_t, bool> Applied(const std::vector<DialOption>& opts) {
  DialSettings s;
  for (const DialOption& o : opts) o(s);
  // ChannelArguments::SetChannelArgs fills num_args with the number of arguments set. Comparing
  // that count against the base reveals any option that adds channel arguments.
  grpc_channel_args args{};
  s.arguments.SetChannelArgs(&args);
  return {args.num_args, s.credentials != nullptr};
}

TEST(GRpcOptionsTest, OnlyTheTransportSecurityIsSet) {
  // Both transport options set credentials and no arguments, so every case, TLS or plaintext, must
  // match this default pair.
  const std::pair<size_t, bool> base = Applied(Config{}.GRpcOptions());
  EXPECT_TRUE(base.second);
  const framework::client_grpc::CheckConnConfig keepalive{
      .Enable = true, .Time = 1s, .Timeout = 2s, .PermitWithoutStream = true};
  Config named = WithTarget("host:1");
  named.Name = "kerberos";
  Config keepalive_set;
  keepalive_set.CheckConn = keepalive;
  Config all = WithTarget("", true);
  all.Name = "n";
  all.CheckConn = keepalive;
  // The cases vary Insecure, Name and CheckConn separately and together. An empty target is fine
  // here because GRpcOptions never looks at it.
  const Config cases[] = {Config(), WithTarget("", true), named, keepalive_set, all};
  for (const Config& c : cases) {
    SCOPED_TRACE(c.Name + " insecure=" + std::to_string(c.Insecure));
    const std::vector<DialOption> opts = c.GRpcOptions();
    EXPECT_EQ(opts.size(), 1u);
    EXPECT_EQ(Applied(opts), base) << "name and keep-alive settings are carried, not applied";
  }
}

// A section holding the record, as a configuration file carries it.
struct Section {
  Config client;
};
template <class V>
void Describe(V& v, Section& s) {
  v(conf::FieldInfo{.field = "Client", .key = "client"}, s.client);
}

// Loads the section from `yaml` (none when empty), then the environment `env`, then `args`.
Result<Section> LoadSection(std::vector<std::string> args, std::string_view yaml = {},
                            std::map<std::string, std::string> env = {}) {
  // mkdtemp replaces the X's in place, so each call gets its own directory and concurrent tests
  // never share a file.
  char dir[] = "/tmp/portix-clientutil-XXXXXX";
  if (mkdtemp(dir) == nullptr) return Fail(Error::New("mkdtemp failed"));
  const std::string path = std::string(dir) + "/portix.yaml";
  // With no YAML the -f path does not exist, and ReadConfigFile treats a missing file as empty, so
  // only defaults, environment and flags apply.
  if (!yaml.empty()) std::ofstream(path) << yaml;
  conf::LoadOptions o;
  // -f comes first, so the caller's flags are parsed after it.
  o.args = {"-f", path};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // The map is moved into the lambda, so the returned c_str pointers stay valid for as long as
  // Load holds the lambda.
  o.getenv = [env = std::move(env)](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  // Swallowing output keeps usage text and error messages off stderr during tests.
  o.output = [](std::string_view) {};
  Result<Section> section = conf::Load<Section>(o);
  // The directory is removed whether or not loading succeeded.
  std::filesystem::remove_all(dir);
  return section;
}

TEST(ConfigTest, LoaderDefaultsAndKeys) {
  Result<Section> defaults = LoadSection({});
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->client.Name, "");
  EXPECT_EQ(defaults->client.Target, "");
  EXPECT_FALSE(defaults->client.Insecure);
  // Config's own Describe gives CheckConn no default, so these expected values come from the
  // keep-alive record's description.
  EXPECT_EQ(defaults->client.CheckConn,
            (framework::client_grpc::CheckConnConfig{
                .Enable = true, .Time = 1min, .Timeout = 10s, .PermitWithoutStream = true}));

  // Flag names join the path with '-': "client", then the explicit flag "name", or the lower-case
  // words of the field, so Insecure gives "insecure" despite its file key "secret". Environment
  // names use upper-case words joined by '_', so PermitWithoutStream becomes
  // CLIENT_CHECK_CONN_PERMIT_WITHOUT_STREAM.
  Result<Section> set = LoadSection({"-client-name", "krb", "-client-target", "h:1",
                                     "-client-insecure", "-client-check_conn-enable=false"},
                                    {},
                                    {{"CLIENT_CHECK_CONN_TIME", "30s"},
                                     {"CLIENT_CHECK_CONN_TIMEOUT", "3s"},
                                     {"CLIENT_CHECK_CONN_PERMIT_WITHOUT_STREAM", "false"}});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->client.Name, "krb");
  EXPECT_EQ(set->client.Target, "h:1");
  EXPECT_TRUE(set->client.Insecure);
  EXPECT_EQ(set->client.CheckConn,
            (framework::client_grpc::CheckConnConfig{
                .Enable = false, .Time = 30s, .Timeout = 3s, .PermitWithoutStream = false}));

  // The file uses the file keys, "secret" and "checkConn", not the field or flag names.
  Result<Section> from_file = LoadSection({}, R"(client:
  name: n
  target: " t:2 "
  secret: true
  checkConn:
    enable: false
    time: 2m
    timeout: 5s
    permitWithoutStream: false
)");
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(from_file->client.Name, "n");
  EXPECT_EQ(from_file->client.Target, " t:2 ") << "kept as written; the builder trims it";
  EXPECT_TRUE(from_file->client.Insecure);
  EXPECT_EQ(from_file->client.CheckConn,
            (framework::client_grpc::CheckConnConfig{
                .Enable = false, .Time = 2min, .Timeout = 5s, .PermitWithoutStream = false}));
}

}  // namespace
}  // namespace portix::clientutil
