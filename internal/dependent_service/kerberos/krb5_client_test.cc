/*
 * Tests the Kerberos user client against FakeStore, a real gRPC server on a loopback port that
 * records each serialized request and answers as the test arranged. The fixture starts the server,
 * then builds the client through NewKerberosUserClient with a padded target, so every TEST_F runs
 * against a live channel. Tests act through client_ and then read what the store received with
 * Calls or Last. FailWith, AnswerLocked and Hang set state shared under one mutex between the test
 * thread and gRPC handler threads. Two tests build their own clients to cover setup errors, a TLS
 * client and an unreachable port.
 */
#include "internal/dependent_service/kerberos/krb5_client.h"

#include <arpa/inet.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/zarnik/common/errors.pb.h"
#include "internal/dependent_service/kerberos/krb5_stub.h"
#include "internal/portix/entity/err_code.h"
#include "pkg/clientutil/grpc_client.h"
#include "test/support/free_port.h"

namespace portix::kerberos {
namespace {

namespace krb5 = ::qzv::svc::krb5;
using namespace std::chrono_literals;
using entity::ErrCode;

// The principal store on loopback: records every request it receives and answers what the test
// set up.
class FakeStore final : public krb5::KerberosUserService::Service {
 public:
  // Every method answers `fail` instead when it is set.
  void FailWith(grpc::Status status) {
    std::lock_guard lock(mu_);
    // The failure is sticky: every later call of any method returns it, after being recorded.
    fail_ = std::move(status);
  }
  // The next QueryAuthenticationStateLockedUsers answers this.
  void AnswerLocked(krb5::QueryAuthenticationStateLockedUsersResponse answer) {
    std::lock_guard lock(mu_);
    // Every later query returns a copy of this answer until it is replaced, not only the next one.
    locked_answer_ = std::move(answer);
  }
  // Calls block until the caller gives up (cancels or passes its deadline).
  void Hang() {
    std::lock_guard lock(mu_);
    // Stays on for the rest of the test; there is no way to turn it off.
    hang_ = true;
  }

  // The requests received, by method name, in order.
  struct Received {
    std::string method;
    std::string bytes;  // the serialized request
  };
  // Returns a copy under the lock, so the test can inspect the list while handler threads keep
  // appending to it.
  std::vector<Received> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Walks the calls from newest to oldest and parses the most recent request of that method. If
  // there is none, the test is marked failed and an empty message is returned so the checks can go
  // on.
  template <class M>
  M Last(std::string_view method) const {
    std::lock_guard lock(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->method == method) {
        M m;
        EXPECT_TRUE(m.ParseFromString(it->bytes));
        return m;
      }
    }
    ADD_FAILURE() << "no call of " << method;
    return M();
  }

  grpc::Status CreateUser(grpc::ServerContext* ctx, const krb5::CreateUserRequest* req,
                          krb5::CreateUserResponse* resp) override {
    if (grpc::Status s = Record(ctx, "CreateUser", *req); !s.ok()) return s;
    resp->set_principal_name(req->username() + "@EXAMPLE.ORG");
    return grpc::Status::OK;
  }
  grpc::Status BatchRemoveUser(grpc::ServerContext* ctx, const krb5::BatchRemoveUserRequest* req,
                               google::protobuf::Empty*) override {
    return Record(ctx, "BatchRemoveUser", *req);
  }
  grpc::Status ModifyUserPasswordState(grpc::ServerContext* ctx,
                                       const krb5::ModifyUserPasswordStateRequest* req,
                                       google::protobuf::Empty*) override {
    return Record(ctx, "ModifyUserPasswordState", *req);
  }
  grpc::Status QueryAuthenticationStateLockedUsers(
      grpc::ServerContext* ctx, const krb5::QueryAuthenticationStateLockedUsersRequest* req,
      krb5::QueryAuthenticationStateLockedUsersResponse* resp) override {
    if (grpc::Status s = Record(ctx, "QueryAuthenticationStateLockedUsers", *req); !s.ok()) {
      return s;
    }
    // The lock is taken because the test thread may write locked_answer_ through AnswerLocked.
    std::lock_guard lock(mu_);
    *resp = locked_answer_;
    return grpc::Status::OK;
  }
  grpc::Status BatchLockUsersAuthenticationState(
      grpc::ServerContext* ctx, const krb5::BatchLockUsersAuthenticationStateRequest* req,
      google::protobuf::Empty*) override {
    return Record(ctx, "BatchLockUsersAuthenticationState", *req);
  }
  grpc::Status ResetUserPassword(grpc::ServerContext* ctx,
                                 const krb5::ResetUserPasswordRequest* req,
                                 google::protobuf::Empty*) override {
    return Record(ctx, "ResetUserPassword", *req);
  }
  grpc::Status BatchUnlockAuthenticationStateLockedUser(
      grpc::ServerContext* ctx, const krb5::BatchUnlockAuthenticationStateLockedUserRequest* req,
      google::protobuf::Empty*) override {
    return Record(ctx, "BatchUnlockAuthenticationStateLockedUser", *req);
  }

 private:
  // The request is recorded before the store decides to fail or hang, so every request that
  // reaches the server shows up in calls_, including failed and abandoned ones.
  // ContextThatHasEndedStartsNoCall relies on this.
  grpc::Status Record(grpc::ServerContext* ctx, std::string method,
                      const google::protobuf::Message& req) {
    bool hang = false;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::move(method), req.SerializeAsString()});
      // A set failure takes precedence over hanging.
      if (fail_) return *fail_;
      hang = hang_;
    }
    // The poll runs outside the lock so that other handlers and the test thread are not blocked.
    // IsCancelled turns true when the client's deadline passes or it cancels; the client then
    // reports its own status, not ABORTED.
    if (hang) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
      return grpc::Status(grpc::StatusCode::ABORTED, "caller gave up");
    }
    return grpc::Status::OK;
  }

  // Mutable so that the const readers Calls and Last can lock it.
  mutable std::mutex mu_;
  std::vector<Received> calls_;
  std::optional<grpc::Status> fail_;
  krb5::QueryAuthenticationStateLockedUsersResponse locked_answer_;
  bool hang_ = false;
};

// Builds a request carrying only account and password, leaving realm and options at their
// defaults.
entity::CreateUserRequestDTO Account(std::string account, std::string password) {
  entity::CreateUserRequestDTO req;
  req.UserAccount = std::move(account);
  req.Password = std::move(password);
  return req;
}

// The target is used as given, untrimmed; the flag goes to Insecure.
Config TargetConfig(std::string target, bool secret = false) {
  Config c;
  c.Target = std::move(target);
  c.Insecure = secret;
  return c;
}

class Krb5UserClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the OS pick a free port, and BuildAndStart writes the chosen one into port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&store_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    // Written with white space around it, as a configuration file may carry it.
    auto client = NewKerberosUserClient(TargetConfig(" \t" + Address() + " "), log_.logger);
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }
  void TearDown() override {
    // The deadline bounds the shutdown, so a handler still stuck in Hang cannot block teardown for
    // ever.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A context that ends the calls of a test that went wrong instead of hanging it.
  Context Ctx() const { return Context().WithTimeout(30s); }

  // Declared before server_: members are destroyed in reverse order, so the server goes away
  // before the service it dispatches to.
  FakeStore store_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  // At debug level any line the client logs is captured; PlaintextClientWarnsOnceWhenBuilt counts
  // them.
  logger::TestLogger log_ = logger::NewTestLogger(logger::Level::kDebug);
  std::shared_ptr<Krb5UserClient> client_;
};

TEST_F(Krb5UserClientTest, CreateUserSendsAccountPasswordAndTheFixedPasswordState) {
  entity::CreateUserRequestDTO req;
  req.UserAccount = "alice";
  req.Password = "Secret#1";
  // A realm different from the one the store appends, to show the realm never reaches the request.
  req.Realm = "OTHER.REALM";
  // Asked for, but never sent: the password state is always the fixed one.
  req.Options.ForceChangePasswordOnNextLogin = true;
  req.Options.AllowChangePassword = false;
  req.Options.PasswordExpiredTime = entity::ProtoTimestamp{.seconds = 1700000000, .nanos = 0};
  req.Options.PasswordNeverExpired = false;

  Result<std::string> principal = client_->CreateUser(Ctx(), req);
  ASSERT_TRUE(principal) << principal.error().message();
  EXPECT_EQ(*principal, "alice@EXAMPLE.ORG");

  const auto sent = store_.Last<krb5::CreateUserRequest>("CreateUser");
  EXPECT_EQ(sent.username(), "alice");
  EXPECT_EQ(sent.password(), "Secret#1");
  ASSERT_TRUE(sent.has_user_password_state());
  // False although the options asked for true, because the client always sends its own fixed
  // password state.
  EXPECT_FALSE(sent.user_password_state().force_change_password_on_next_login());
  EXPECT_TRUE(sent.user_password_state().allow_change_password());
  EXPECT_TRUE(sent.user_password_state().password_never_expired());
  EXPECT_FALSE(sent.user_password_state().has_password_expired_time());
  EXPECT_FALSE(sent.has_password_policy());
  EXPECT_FALSE(sent.reset_on_principal_exists());
}

TEST_F(Krb5UserClientTest, CreateUserChecksOnlyEmptinessBeforeAnyCall) {
  struct Case {
    std::string account, password;
    std::optional<ErrCode> want;  // none: the call is made
  };
  // Only emptiness is checked: an account of one space and a password of one space pass validation
  // and reach the store.
  const Case cases[] = {
      {"", "", ErrCode::kBadUserAccount},
      {"", "p", ErrCode::kBadUserAccount},
      {"bob", "", ErrCode::kBadUserEncryption},
      {" ", " ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("account \"" + c.account + "\" password \"" + c.password + "\"");
    // Calls accumulate across cases and fixture setup, so each case compares against the count
    // taken just before it.
    const size_t calls_before = store_.Calls().size();
    entity::CreateUserRequestDTO req;
    req.UserAccount = c.account;
    req.Password = c.password;
    Result<std::string> principal = client_->CreateUser(Ctx(), req);
    if (c.want) {
      ASSERT_FALSE(principal);
      EXPECT_TRUE(Is(principal.error(), *c.want)) << principal.error().message();
      EXPECT_EQ(store_.Calls().size(), calls_before) << "no call may be made";
    } else {
      ASSERT_TRUE(principal) << principal.error().message();
      EXPECT_EQ(store_.Calls().size(), calls_before + 1);
    }
  }
}

TEST_F(Krb5UserClientTest, SinglePrincipalOperations) {
  ASSERT_FALSE(client_->DeleteUser(Ctx(), "carol@EXAMPLE.ORG"));
  const auto removed = store_.Last<krb5::BatchRemoveUserRequest>("BatchRemoveUser");
  // DeleteUser goes through the batch removal method, so the store must see a list holding only
  // this name.
  ASSERT_EQ(removed.principal_names_size(), 1) << "a batch of exactly one name";
  EXPECT_EQ(removed.principal_names(0), "carol@EXAMPLE.ORG");

  ASSERT_FALSE(client_->ForceChangePasswordOnLogin(Ctx(), "dave@EXAMPLE.ORG"));
  const auto modified =
      store_.Last<krb5::ModifyUserPasswordStateRequest>("ModifyUserPasswordState");
  EXPECT_EQ(modified.principal_name(), "dave@EXAMPLE.ORG");
  ASSERT_TRUE(modified.has_user_password_state());
  const krb5::ModifyUserPasswordState& state = modified.user_password_state();
  ASSERT_TRUE(state.has_force_change_password_on_next_login());
  EXPECT_TRUE(state.force_change_password_on_next_login().value());
  // Only the force flag may be present; allow-change and the expiration oneof must stay unset.
  EXPECT_FALSE(state.has_allow_change_password());
  EXPECT_EQ(state.expiration_case(), krb5::ModifyUserPasswordState::EXPIRATION_NOT_SET);

  ASSERT_FALSE(client_->ResetPassword(Ctx(), "erin@EXAMPLE.ORG", "N3w-pass"));
  const auto reset = store_.Last<krb5::ResetUserPasswordRequest>("ResetUserPassword");
  EXPECT_EQ(reset.principal_name(), "erin@EXAMPLE.ORG");
  EXPECT_EQ(reset.new_password(), "N3w-pass");
}

TEST_F(Krb5UserClientTest, LockAndUnlockSendTheListInOrderEvenWhenEmpty) {
  // The empty list checks that no call is skipped; the unsorted one checks that order is kept.
  const std::vector<std::vector<std::string>> lists = {{}, {"b@R", "a@R", "c@R"}};
  for (const std::vector<std::string>& names : lists) {
    SCOPED_TRACE(std::to_string(names.size()) + " names");
    const size_t calls_before = store_.Calls().size();
    ASSERT_FALSE(client_->LockUsers(Ctx(), names));
    ASSERT_FALSE(client_->UnlockUsers(Ctx(), names));
    // Exactly two new calls: one lock and one unlock, with no splitting and no skipping.
    EXPECT_EQ(store_.Calls().size(), calls_before + 2) << "one call each";
    const auto locked = store_.Last<krb5::BatchLockUsersAuthenticationStateRequest>(
        "BatchLockUsersAuthenticationState");
    const auto unlocked = store_.Last<krb5::BatchUnlockAuthenticationStateLockedUserRequest>(
        "BatchUnlockAuthenticationStateLockedUser");
    EXPECT_EQ(
        std::vector<std::string>(locked.principal_names().begin(), locked.principal_names().end()),
        names);
    EXPECT_EQ(std::vector<std::string>(unlocked.principal_names().begin(),
                                       unlocked.principal_names().end()),
              names);
  }
}

TEST_F(Krb5UserClientTest, GetLockedUsersSendsThePageAndMapsTheAnswer) {
  krb5::QueryAuthenticationStateLockedUsersResponse answer;
  // The total differs from the number of users returned, to show it is passed through rather than
  // counted.
  answer.set_total(35);
  {
    krb5::AuthenticationStateLockedUser* u = answer.add_users();
    u->set_principal("max@R");
    // The largest 32-bit value, to show the count is carried over without truncation.
    u->set_fail_count(INT32_MAX);
    u->mutable_lock_until()->set_seconds(1700000000);
    u->mutable_lock_until()->set_nanos(123456789);
    u->mutable_last_auth_fail()->set_seconds(1);  // not read
  }
  {
    krb5::AuthenticationStateLockedUser* u = answer.add_users();
    u->set_principal("neg@R");
    // A negative count passes through unchanged; the client does no range check.
    u->set_fail_count(-3);
  }
  {
    krb5::AuthenticationStateLockedUser* u = answer.add_users();
    u->set_principal("zero@R");
    // Minus 86400 seconds is one day before the Unix epoch, expected as SystemTime(-24h).
    u->mutable_lock_until()->set_seconds(-86400);
  }
  // Past the nanosecond clock's range on either side: 9999-12-31T23:59:59.999999999Z (locked for
  // good) and 0001-01-01T00:00:00Z.
  {
    krb5::AuthenticationStateLockedUser* u = answer.add_users();
    u->set_principal("forever@R");
    u->mutable_lock_until()->set_seconds(253402300799);
    u->mutable_lock_until()->set_nanos(999999999);
  }
  {
    krb5::AuthenticationStateLockedUser* u = answer.add_users();
    u->set_principal("ancient@R");
    u->mutable_lock_until()->set_seconds(-62135596800);
  }
  store_.AnswerLocked(answer);

  Result<entity::GetLockedUsersResponse> got =
      client_->GetLockedUsers(Ctx(), entity::Paging{.Offset = 20, .Limit = 10});
  ASSERT_TRUE(got) << got.error().message();

  const auto sent = store_.Last<krb5::QueryAuthenticationStateLockedUsersRequest>(
      "QueryAuthenticationStateLockedUsers");
  ASSERT_TRUE(sent.has_pagination());
  EXPECT_EQ(sent.pagination().offset(), 20u);
  EXPECT_EQ(sent.pagination().limit(), 10u);

  EXPECT_EQ(got->TotalCount, 35);
  struct Want {
    std::string principal;
    int64_t failed;
    SystemTime until;
  };
  const Want want[] = {
      {"max@R", 2147483647, SystemTime(std::chrono::seconds(1700000000) + 123456789ns)},
      {"neg@R", -3, SystemTime()},  // no lock time: the Unix epoch
      {"zero@R", 0, SystemTime(-std::chrono::hours(24))},
      {"forever@R", 0, SystemTime::max()},
      {"ancient@R", 0, SystemTime::min()},
  };
  ASSERT_EQ(got->Users.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].principal);
    EXPECT_EQ(got->Users[i].Principal, want[i].principal);
    // Always empty: the store reports principals only, and the client does not look accounts up.
    EXPECT_EQ(got->Users[i].UserAccount, "");
    EXPECT_EQ(got->Users[i].FailedAuthTimes, want[i].failed);
    // The time is printed in RFC 3339 on failure so that saturated values are readable.
    EXPECT_EQ(got->Users[i].LockedUntil, want[i].until)
        << FormatRFC3339NanoUTC(got->Users[i].LockedUntil);
  }
}

// A serialized google.rpc.Status (code 1, message 2, details 3), written field by field so the
// test does not share the parser's own definition of it.
std::string RpcStatusBytes(grpc::StatusCode code, const std::string& message,
                           const std::vector<google::protobuf::Any>& details) {
  using google::protobuf::internal::WireFormatLite;
  std::string out;
  {
    // Stream and coder live in an inner block because CodedOutputStream writes its buffered bytes
    // into `out` when it is destroyed; returning earlier could lose the tail.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    WireFormatLite::WriteInt32(1, static_cast<int32_t>(code), &coded);
    WireFormatLite::WriteString(2, message, &coded);
    for (const google::protobuf::Any& d : details) {
      d.ByteSizeLong();  // WriteMessage writes the cached size
      WireFormatLite::WriteMessage(3, d, &coded);
    }
  }
  return out;
}

TEST_F(Krb5UserClientTest, FailedCallsReturnTheStatusErrorWhichParsesToTheRemoteError) {
  qzv::common::ErrorDetail detail;
  qzv::common::ErrorMessage* msg = detail.mutable_error();
  msg->set_code(qzv::common::ObjectNotExists);
  msg->set_sub_code(krb5::PrincipalNotExists);
  msg->set_message("principal frank@R not found");
  msg->set_localized_message("用户不存在");
  msg->set_internal_error_code(17);
  std::vector<google::protobuf::Any> details(2);
  details[0].PackFrom(google::protobuf::Empty());  // an unrelated detail first
  details[1].PackFrom(detail);
  // The serialized status becomes the status's binary details, which gRPC carries to the client,
  // where the parser looks for the ErrorDetail.
  store_.FailWith(
      grpc::Status(grpc::StatusCode::NOT_FOUND, "no such principal",
                   RpcStatusBytes(grpc::StatusCode::NOT_FOUND, "no such principal", details)));

  // The status error's text: "rpc error: code = <name> desc = <message>", with the code given by
  // name.
  const std::string status_text = "rpc error: code = NotFound desc = no such principal";
  entity::CreateUserRequestDTO req;
  req.UserAccount = "frank";
  req.Password = "p";
  // Every operation hands the status error on as it came.
  std::vector<std::pair<std::string, Error>> failures;
  {
    Result<std::string> r = client_->CreateUser(Ctx(), req);
    ASSERT_FALSE(r);
    failures.emplace_back("CreateUser", r.error());
  }
  {
    // Default paging is enough here, since the store fails before it would read it.
    Result<entity::GetLockedUsersResponse> r = client_->GetLockedUsers(Ctx(), {});
    ASSERT_FALSE(r);
    failures.emplace_back("GetLockedUsers", r.error());
  }
  failures.emplace_back("DeleteUser", client_->DeleteUser(Ctx(), "frank@R"));
  failures.emplace_back("ForceChangePasswordOnLogin",
                        client_->ForceChangePasswordOnLogin(Ctx(), "frank@R"));
  failures.emplace_back("LockUsers", client_->LockUsers(Ctx(), {"frank@R"}));
  failures.emplace_back("ResetPassword", client_->ResetPassword(Ctx(), "frank@R", "x"));
  failures.emplace_back("UnlockUsers", client_->UnlockUsers(Ctx(), {"frank@R"}));
  for (const auto& [op, err] : failures) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), status_text);
    const grpc::Status* status = As<grpc::Status>(err);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->error_code(), grpc::StatusCode::NOT_FOUND);

    // The remote error is rebuilt from the ErrorDetail in the details, not from the status
    // message, which is why the empty detail packed first must be skipped.
    auto remote = Krb5ErrorParser()->Parse(Context(), err, {krb5::ExecuteKerberosCommandFailure});
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->MainErrorCode(), qzv::common::ObjectNotExists);
    EXPECT_EQ(remote->SubErrorCode(), krb5::PrincipalNotExists);
    // The detail's message, prefixed with "remote invoke error: ".
    EXPECT_EQ(remote->Error(), "remote invoke error: principal frank@R not found");
    EXPECT_EQ(remote->LocalizedText(), "用户不存在");
    // The raw error keeps the whole status text, which differs from the detail's message.
    EXPECT_EQ(remote->RawError(), status_text);
    EXPECT_EQ(remote->ServerInternalErrorCode(), 17);
  }
}

TEST_F(Krb5UserClientTest, CallsEndWithTheCallersContext) {
  // From here on every request is recorded and then blocks until the client gives up, so only the
  // caller's context can end these calls.
  store_.Hang();
  {
    SCOPED_TRACE("deadline");
    // The 100 ms deadline ends the call; the client reports DEADLINE_EXCEEDED, not the store's
    // ABORTED.
    const Error err = client_->DeleteUser(Context().WithTimeout(100ms), "slow@R");
    const grpc::Status* status = As<grpc::Status>(err);
    ASSERT_NE(status, nullptr) << err.message();
    EXPECT_EQ(status->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  {
    SCOPED_TRACE("cancellation");
    auto [ctx, cancel] = Context().WithCancel();
    // Cancels from another thread about 50 ms in, while LockUsers is blocked in the call.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    const Error err = client_->LockUsers(ctx, {"slow@R"});
    // Joined before the status is checked, so the thread never outlives its cancel function's
    // scope.
    canceller.join();
    const grpc::Status* status = As<grpc::Status>(err);
    ASSERT_NE(status, nullptr) << err.message();
    EXPECT_EQ(status->error_code(), grpc::StatusCode::CANCELLED);
  }
  {
    SCOPED_TRACE("already cancelled");
    auto [ctx, cancel] = Context().WithCancel();
    // Cancelled before the call starts, so the client must fail with CANCELLED without waiting on
    // the hanging store.
    cancel();
    const Error err = client_->UnlockUsers(ctx, {"slow@R"});
    const grpc::Status* status = As<grpc::Status>(err);
    ASSERT_NE(status, nullptr) << err.message();
    EXPECT_EQ(status->error_code(), grpc::StatusCode::CANCELLED);
  }
}

TEST_F(Krb5UserClientTest, ContextThatHasEndedStartsNoCall) {
  struct Case {
    std::string name;
    std::function<Context()> ctx;
    grpc::StatusCode want;
  };
  // Each context has already ended before the operation runs: one cancelled, one with a deadline a
  // second in the past.
  const Case cases[] = {
      {"cancelled",
       [] {
         auto [ctx, cancel] = Context().WithCancel();
         cancel();
         return ctx;
       },
       grpc::StatusCode::CANCELLED},
      {"deadline passed", [] { return Context().WithDeadline(Context::Clock::now() - 1s); },
       grpc::StatusCode::DEADLINE_EXCEEDED},
  };
  // Operations that change the store: none of them may be carried out for a caller that gave up.
  const std::pair<std::string, std::function<Error(const Context&)>> operations[] = {
      {"ResetPassword",
       [&](const Context& ctx) { return client_->ResetPassword(ctx, "erin@R", "N3w-pass"); }},
      {"DeleteUser", [&](const Context& ctx) { return client_->DeleteUser(ctx, "erin@R"); }},
      {"CreateUser",
       [&](const Context& ctx) {
         Result<std::string> r = client_->CreateUser(ctx, Account("erin", "p"));
         // Turns the Result into a plain Error, so that all three operations fit one signature.
         return r ? Error() : r.error();
       }},
  };
  // Repeated: a call that is started and then cancelled reaches the store only now and then.
  for (int round = 0; round < 5; ++round) {
    for (const Case& c : cases) {
      for (const auto& [op, call] : operations) {
        SCOPED_TRACE(c.name + " " + op);
        const Error err = call(c.ctx());
        const grpc::Status* status = As<grpc::Status>(err);
        ASSERT_NE(status, nullptr) << err.message();
        EXPECT_EQ(status->error_code(), c.want) << err.message();
      }
    }
  }
  // A call under a live context after them: whatever the ended ones sent has arrived by now.
  ASSERT_FALSE(client_->LockUsers(Ctx(), {"after@R"}));
  // Gives any stray request from the ended contexts time to reach the store and be recorded.
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> methods;
  for (const FakeStore::Received& r : store_.Calls()) methods.push_back(r.method);
  // Only the live call may be recorded; since Record notes requests before anything else, any
  // request sent under an ended context would appear here.
  EXPECT_EQ(methods, std::vector<std::string>{"BatchLockUsersAuthenticationState"});
}

TEST_F(Krb5UserClientTest, PlaintextClientWarnsOnceWhenBuilt) {
  // Only the fixture client's construction has logged so far; it must be exactly one warning.
  const std::vector<std::string> lines = log_.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos) << lines[0];
  // The logged target is the trimmed address, without the spaces and tab SetUp put around it.
  EXPECT_NE(lines[0].find("\"target\":\"" + Address() + "\""), std::string::npos) << lines[0];
}

TEST_F(Krb5UserClientTest, TlsClientRefusesAPlaintextStore) {
  logger::TestLogger log = logger::NewTestLogger(logger::Level::kDebug);
  // Building succeeds and logs nothing; the refusal shows only at the first call.
  auto client = NewKerberosUserClient(TargetConfig(Address(), /*secret=*/true), log.logger);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(log.sink->Lines().empty()) << "a verified TLS connection is not reported";
  const size_t calls_before = store_.Calls().size();
  const Error err = (*client)->DeleteUser(Ctx(), "x@R");
  const grpc::Status* status = As<grpc::Status>(err);
  ASSERT_NE(status, nullptr) << err.message();
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE) << err.message();
  // The connection fails before any request is delivered, so the store's count does not change.
  EXPECT_EQ(store_.Calls().size(), calls_before) << "the call must not reach the store";
}

TEST(NewKerberosUserClientTest, SetUpErrorsAndAnUnreachableStore) {
  // Targets that are empty after trimming white space are all treated as unset.
  for (const std::string target : {"", "   ", "\t\n"}) {
    SCOPED_TRACE("target \"" + target + "\"");
    auto client = NewKerberosUserClient(TargetConfig(target), logger::Logger());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "grpc target address should be set");
    EXPECT_TRUE(Is(client.error(), clientutil::kErrTargetNotSet));
  }

  // White space is trimmed before dialing, so the message shows "ipv4:bad" without its spaces.
  auto refused = NewKerberosUserClient(TargetConfig(" ipv4:bad "), logger::Logger());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("dail to target ipv4:bad failed: "))
      << refused.error().message();

  // Nobody listens: building succeeds, the first call fails with the library's unavailable error.
  auto client = NewKerberosUserClient(
      TargetConfig("127.0.0.1:" + std::to_string(test::FreeLoopbackPort())), logger::Logger());
  ASSERT_TRUE(client) << client.error().message();
  Result<std::string> principal =
      (*client)->CreateUser(Context().WithTimeout(30s), Account("u", "p"));
  ASSERT_FALSE(principal);
  const grpc::Status* status = As<grpc::Status>(principal.error());
  ASSERT_NE(status, nullptr) << principal.error().message();
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE);
  // The library's own description follows the fixed prefix and may vary, so only the prefix is
  // compared.
  EXPECT_TRUE(principal.error().message().starts_with("rpc error: code = Unavailable desc = "))
      << principal.error().message();
}

}  // namespace
}  // namespace portix::kerberos
