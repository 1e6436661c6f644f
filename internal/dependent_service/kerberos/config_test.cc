// The client's settings as the service's configuration loader fills them.
#include "config/portix/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pkg/conf/loader.h"

namespace portix::kerberos {
namespace {

// Loads the whole configuration from `yaml` (none when empty), `env` and `args`.
Result<config::Config> LoadConfig(std::string_view yaml, std::map<std::string, std::string> env,
                                  std::vector<std::string> args = {}) {
  // mkdtemp replaces the trailing XXXXXX in place, so every call gets its own fresh directory and
  // runs never share a file.
  char dir[] = "/tmp/portix-krb5-config-XXXXXX";
  if (mkdtemp(dir) == nullptr) return Fail(Error::New("mkdtemp failed"));
  const std::string path = std::string(dir) + "/portix.yaml";
  // When yaml is empty no file is written, so "-f" names a missing path; the "defaults" case shows
  // the loader still succeeds.
  if (!yaml.empty()) std::ofstream(path) << yaml;
  conf::LoadOptions o;
  o.args = {"-f", path};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // Lookups see only the case's map, so the host's real environment cannot leak into a case. The
  // map is moved into the lambda so that the returned c_str pointers stay valid.
  o.getenv = [env = std::move(env)](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  // The loader's output is thrown away to keep test logs quiet.
  o.output = [](std::string_view) {};
  Result<config::Config> c = conf::Load<config::Config>(o);
  // The directory is removed whether or not loading succeeded.
  std::filesystem::remove_all(dir);
  return c;
}

TEST(GetXrtUserClientConfigTest, TargetAndSecretFromTheSectionNothingElse) {
  struct Case {
    std::string name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string target;
    bool insecure;
  };
  // The file keeps surrounding spaces in target. Flags override the file: secret is true in the
  // yaml but false after "-kerberos_client-secret=false".
  const Case cases[] = {
      {"defaults", "", {}, {}, "", false},
      {"file",
       "kerberos_client:\n  target: \" krb5.example.org:9443 \"\n  secret: true\n",
       {},
       {},
       " krb5.example.org:9443 ",
       true},
      {"environment",
       "",
       {{"KERBEROS_CLIENT_TARGET", "k:1"}, {"KERBEROS_CLIENT_SECRET", "true"}},
       {},
       "k:1",
       true},
      {"flags",
       "kerberos_client:\n  secret: true\n",
       {},
       {"-kerberos_client-target", "f:2", "-kerberos_client-secret=false"},
       "f:2",
       false},
      // Keys that the section does not have are accepted and change nothing.
      {"foreign keys",
       "kerberos_client:\n  target: t:3\n  name: krb\n  checkConn:\n    enable: true\n    time: "
       "5m\n",
       {},
       {},
       "t:3",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<config::Config> loaded = LoadConfig(c.yaml, c.env, c.args);
    ASSERT_TRUE(loaded) << loaded.error().message();
    const Config got = config::GetXrtUserClientConfig(*loaded);
    EXPECT_EQ(got.Target, c.target);
    EXPECT_EQ(got.Insecure, c.insecure);
    // Name and CheckConn are never filled from the section, even when it carries those keys, as
    // the "foreign keys" case does.
    EXPECT_EQ(got.Name, "");
    EXPECT_EQ(got.CheckConn, framework::client_grpc::CheckConnConfig())
        << "keep-alive settings stay zero: switched off, zero durations";
    EXPECT_FALSE(got.CheckConn.Enable);
  }
}

}  // namespace
}  // namespace portix::kerberos
