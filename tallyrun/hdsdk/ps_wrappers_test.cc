#include "hdsdk/ps_wrappers.h"

#include <gtest/gtest.h>

#include <thread>

#include "hdcorerpc/call.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/ps_op_manager.h"
#include "hdsdk/testdata/echo_server.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using hdtest::echo::v1::EchoRequest;
using hdtest::echo::v1::EchoResponse;
using Stream = std::shared_ptr<hdcorerpc::ServerStream<EchoResponse>>;

// Keeps every span's attributes for the test to read.
class RecordingSpan : public RequestSpan {
 public:
  void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
  RequestSpanContext Context() const override { return RequestSpanContext(); }
  void End() override { ended = true; }
  void SetAttribute(const std::string& key, const SpanAttributeValue& value) override {
    attributes[key] = value;
  }
  std::map<std::string, SpanAttributeValue> attributes;
  bool ended = false;
};

class RecordingTracer : public RequestTracer {
 public:
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext&,
                                                  const std::string&) override {
    last = std::make_shared<RecordingSpan>();
    return last;
  }
  std::shared_ptr<RecordingSpan> last;
};

// An attempt's failure as the transport reports it.
base::Error ScriptedStatus(hdcorerpc::StatusCode code, bool never_sent, const char* message) {
  hdcorerpc::StatusError err(static_cast<int>(code), message);
  err.NeverSent = never_sent;
  return base::Make<hdcorerpc::StatusError>(std::move(err));
}

class PsWrappersTest : public ::testing::Test {
 protected:
  PsWrappersTest()
      : stub_(hdtest::echo::v1::EchoService::NewStub(server_.Channel())),
        tracer_(std::make_shared<RecordingTracer>()) {
    request_.set_text("hello");
  }

  // A manager of `provider_timeout` default, idempotent unless told.
  std::unique_ptr<PsOpManagerDefault> Manager(
      std::chrono::nanoseconds timeout,
      std::shared_ptr<const RetryStrategy> strategy = NewBestEffortRetryStrategy(),
      bool idempotent = true) {
    PsOpManagerProvider provider(std::move(strategy), std::make_shared<TracerWrapper>(tracer_),
                                 timeout, nullptr, "query");
    auto mgr = provider.NewManager(nullptr, "echo", {{"db.operation", std::string("Echo")}});
    mgr->SetIsIdempotent(idempotent);
    return mgr;
  }

  PsCallFn<EchoRequest, EchoResponse> Unary() {
    return [this](const base::Context& ctx, const EchoRequest& req) {
      return hdcorerpc::InvokeUnary<EchoResponse>(
          ctx, {}, [&](grpc::ClientContext* c, EchoResponse* r) { return stub_->Echo(c, req, r); });
    };
  }

  testing::EchoServer server_;
  std::unique_ptr<hdtest::echo::v1::EchoService::Stub> stub_;
  std::shared_ptr<RecordingTracer> tracer_;
  EchoRequest request_;
};

TEST_F(PsWrappersTest, UnavailableTwiceThenOkRecordsTwoAttemptsAndOneReason) {
  server_.FailNext(grpc::StatusCode::UNAVAILABLE);
  server_.FailNext(grpc::StatusCode::UNAVAILABLE);
  auto mgr = Manager(5s);
  auto resp = WrapPSOp(*mgr, request_, Unary());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->text(), "hello");
  EXPECT_EQ(server_.calls(), 3);
  ASSERT_NE(mgr->RetryInfo(), nullptr);
  EXPECT_EQ(mgr->RetryInfo()->RetryAttempts(), 2u);
  EXPECT_EQ(mgr->RetryInfo()->RetryReasons(),
            std::vector<RetryReason>{ServiceNotAvailableRetryReason});
  mgr->Finish();
  EXPECT_TRUE(tracer_->last->ended);
  EXPECT_EQ(std::get<uint32_t>(tracer_->last->attributes.at("db.halden.retries")), 2u);
  EXPECT_EQ(std::get<std::string>(tracer_->last->attributes.at("db.operation")), "Echo");
}

class OtelWrappingSpan : public RecordingSpan, public OtelAwareRequestSpan {
 public:
  class Inner : public hdcorerpc::CallSpan {
   public:
    std::string TraceId() const override { return "0af7651916cd43dd8448eb211c80319c"; }
    std::string SpanId() const override { return "b7ad6b7169203331"; }
    bool Sampled() const override { return true; }
    void End(int) override {}
  };
  std::shared_ptr<hdcorerpc::CallSpan> Wrapped() override { return inner; }
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
};

TEST_F(PsWrappersTest, EveryAttemptRunsUnderTheParentsOtelSpan) {
  auto otel = std::make_shared<OtelWrappingSpan>();
  for (const bool aware : {true, false}) {
    SCOPED_TRACE(aware);
    server_.FailNext(grpc::StatusCode::UNAVAILABLE);
    server_.FailNext(grpc::StatusCode::UNAVAILABLE);
    auto mgr = Manager(5s);
    std::vector<std::shared_ptr<hdcorerpc::CallSpan>> seen;
    const PsCallFn<EchoRequest, EchoResponse> unary = Unary();
    const PsCallFn<EchoRequest, EchoResponse> call = [&](const base::Context& ctx,
                                                         const EchoRequest& req) {
      seen.push_back(hdcorerpc::CurrentCallSpan());
      return unary(ctx, req);
    };
    std::shared_ptr<RequestSpan> parent =
        aware ? std::shared_ptr<RequestSpan>(otel) : std::make_shared<RecordingSpan>();
    auto [ctx, release] = base::WithTimeout(base::Context(), 5s);
    auto resp =
        WrapPSOpCtxWithPeek<EchoRequest, EchoResponse>(ctx, *mgr, request_, parent, call, nullptr);
    release();
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& span : seen) EXPECT_EQ(span, aware ? otel->inner : nullptr);
    EXPECT_EQ(hdcorerpc::CurrentCallSpan(), nullptr);
  }
}

TEST_F(PsWrappersTest, DeadlineGivesTimeoutErrorByIdempotence) {
  server_.SetDelay(2s);
  for (const bool idempotent : {true, false}) {
    SCOPED_TRACE(idempotent);
    auto mgr = Manager(100ms, NewBestEffortRetryStrategy(), idempotent);
    const auto start = std::chrono::steady_clock::now();
    auto resp = WrapPSOp(*mgr, request_, Unary());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_FALSE(resp.ok());
    const auto* t = base::As<TimeoutError>(resp.error());
    ASSERT_NE(t, nullptr) << resp.error().Message();
    EXPECT_TRUE(base::Is(resp.error(), idempotent ? ErrUnambiguousTimeout : ErrAmbiguousTimeout));
    EXPECT_EQ(t->OperationID, "echo");
    EXPECT_EQ(t->Opaque.size(), 6u) << "no operation id: a random logger id";
  }
}

// A change times out ambiguously only when one of its attempts may have been
// written; attempts the transport marks as never written leave it
// unambiguous.
TEST_F(PsWrappersTest, ADeadlineIsAmbiguousOnlyForAChangeThatMayHaveGoneOut) {
  using hdcorerpc::StatusCode;
  const auto status = [](StatusCode code, bool never_sent) {
    return ScriptedStatus(code, never_sent, "scripted");
  };
  struct Case {
    const char* name;
    std::vector<base::Error> attempts;  // the last one ends the operation
    const base::Error& inner;
  };
  const Case cases[] = {
      {"never written", {status(StatusCode::kDeadlineExceeded, true)}, ErrUnambiguousTimeout},
      {"written", {status(StatusCode::kDeadlineExceeded, false)}, ErrAmbiguousTimeout},
      {"no connection, then none again",
       {status(StatusCode::kUnavailable, true), status(StatusCode::kDeadlineExceeded, true)},
       ErrUnambiguousTimeout},
      {"no connection, then written and unanswered",
       {status(StatusCode::kUnavailable, true), status(StatusCode::kDeadlineExceeded, false)},
       ErrAmbiguousTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mgr = Manager(5s, NewBestEffortRetryStrategy(), false);
    size_t calls = 0;
    PsCallFn<EchoRequest, EchoResponse> scripted =
        [&](const base::Context&, const EchoRequest&) -> base::Result<EchoResponse> {
      return c.attempts[std::min(calls++, c.attempts.size() - 1)];
    };
    auto resp = WrapPSOp(*mgr, request_, scripted);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(calls, c.attempts.size());
    ASSERT_NE(base::As<TimeoutError>(resp.error()), nullptr) << resp.error().Message();
    EXPECT_TRUE(base::Is(resp.error(), c.inner)) << resp.error().Message();
  }
}

// UNAVAILABLE on an attempt that may have been written (a connection lost
// after the request went out) ends a change at once as ambiguous: it is
// sent again only after an attempt that cannot have gone out. A read is
// sent again either way.
TEST_F(PsWrappersTest, AChangeIsSentAgainOnlyAfterAnAttemptThatCannotHaveGoneOut) {
  using hdcorerpc::StatusCode;
  const auto status = [](StatusCode code, bool never_sent) {
    return ScriptedStatus(code, never_sent, "connection reset");
  };
  struct Case {
    const char* name;
    bool idempotent;
    std::vector<base::Error> attempts;  // then the call answers
    size_t calls;
    bool ambiguous;  // else it answers
  };
  const Case cases[] = {
      {"a change, written", false, {status(StatusCode::kUnavailable, false)}, 1, true},
      {"a change, never written, then written",
       false,
       {status(StatusCode::kUnavailable, true), status(StatusCode::kUnavailable, false)},
       2,
       true},
      {"a change, never written", false, {status(StatusCode::kUnavailable, true)}, 2, false},
      {"a read, written", true, {status(StatusCode::kUnavailable, false)}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mgr = Manager(5s, NewBestEffortRetryStrategy(), c.idempotent);
    size_t calls = 0;
    PsCallFn<EchoRequest, EchoResponse> scripted =
        [&](const base::Context&, const EchoRequest&) -> base::Result<EchoResponse> {
      if (calls < c.attempts.size()) return c.attempts[calls++];
      ++calls;
      return EchoResponse();
    };
    auto resp = WrapPSOp(*mgr, request_, scripted);
    EXPECT_EQ(calls, c.calls);
    if (!c.ambiguous) {
      EXPECT_TRUE(resp.ok()) << resp.error().Message();
      continue;
    }
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), ErrAmbiguous)) << resp.error().Message();
    EXPECT_FALSE(base::Is(resp.error(), ErrTimeout)) << resp.error().Message();
    const auto* g = base::As<GenericError>(resp.error());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Context.at("server"), "\"connection reset\"") << "the cause stays";
  }
}

TEST_F(PsWrappersTest, CancelDuringBackoffEndsAtOnceWithRequestCanceled) {
  for (int i = 0; i < 5; ++i) server_.FailNext(grpc::StatusCode::UNAVAILABLE);
  auto mgr = Manager(30s, NewBestEffortRetryStrategy([](uint32_t) { return 20s; }));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto resp = WrapPSOpCtx(ctx, *mgr, request_, Unary());
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 2s);
  ASSERT_FALSE(resp.ok());
  const auto* g = base::As<GenericError>(resp.error());
  ASSERT_NE(g, nullptr) << resp.error().Message();
  EXPECT_TRUE(g->InnerError == ErrRequestCanceled);
  EXPECT_FALSE(base::Is(resp.error(), ErrTimeout));
  EXPECT_EQ(server_.calls(), 1);
}

TEST_F(PsWrappersTest, ContextWithoutDeadlineStillEndsAtTheOperationTimeout) {
  for (int i = 0; i < 1000; ++i) server_.FailNext(grpc::StatusCode::UNAVAILABLE);
  auto mgr = Manager(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto resp = WrapPSOpCtx(base::Context::Background(), *mgr, request_, Unary());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(resp.ok());
  const auto* t = base::As<TimeoutError>(resp.error());
  ASSERT_NE(t, nullptr) << resp.error().Message();
  EXPECT_GT(t->RetryAttempts, 0u);
  EXPECT_EQ(t->RetryReasons, std::vector<RetryReason>{ServiceNotAvailableRetryReason});
}

TEST_F(PsWrappersTest, FinalStatusesAreNotRetried) {
  struct Case {
    grpc::StatusCode code;
    const base::Error& want;
  } cases[] = {
      {grpc::StatusCode::INVALID_ARGUMENT, ErrInvalidArgument},
      {grpc::StatusCode::PERMISSION_DENIED, ErrAuthenticationFailure},
      {grpc::StatusCode::UNIMPLEMENTED, ErrFeatureNotAvailable},
      {grpc::StatusCode::INTERNAL, ErrInternalServerFailure},
  };
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    server_.FailNext(c.code, "refused here");
    auto mgr = Manager(5s);
    auto resp = WrapPSOp(*mgr, request_, Unary());
    EXPECT_EQ(server_.calls(), ++calls);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(base::Is(resp.error(), c.want)) << resp.error().Message();
    const auto* g = base::As<GenericError>(resp.error());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Context.at("server"), "\"refused here\"");
    EXPECT_EQ(mgr->RetryInfo()->RetryAttempts(), 0u);
  }
}

TEST_F(PsWrappersTest, StreamFailingOnItsFirstMessageIsRetried) {
  server_.FailNext(grpc::StatusCode::UNAVAILABLE);
  auto mgr = Manager(5s);
  std::optional<EchoResponse> first;
  PsCallFn<EchoRequest, Stream> open = [this](const base::Context& ctx,
                                              const EchoRequest& req) -> base::Result<Stream> {
    if (base::Error ended = hdcorerpc::EndedError(ctx)) return ended;
    return std::make_shared<hdcorerpc::ServerStream<EchoResponse>>(
        ctx, [&](grpc::ClientContext* c) { return stub_->EchoStream(c, req); });
  };
  PsPeekFn<Stream> peek = [&first](Stream& s) {
    auto msg = s->Recv();
    if (!msg.ok()) return msg.error();
    first = *msg;
    return base::Error();
  };
  // The stream outlives the wrapper, so its context is the caller's.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto stream = WrapPSOpCtxWithPeek(ctx, *mgr, request_, mgr->TraceSpan(), open, peek);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text(), "hello0");
  auto second = (*stream)->Recv();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->text(), "hello1");
  EXPECT_FALSE((*stream)->Recv().ok()) << "the end of the stream";
  EXPECT_EQ(mgr->RetryInfo()->RetryAttempts(), 1u);
  EXPECT_EQ(server_.calls(), 2);
  cancel();
}

TEST(PsOpManager, TimeoutStrategyAndReadiness) {
  auto tracer = std::make_shared<RecordingTracer>();
  auto wrapper = std::make_shared<TracerWrapper>(tracer);
  auto strategy = NewBestEffortRetryStrategy();
  PsOpManagerProvider provider(strategy, wrapper, 75s, nullptr, "search");
  auto mgr = provider.NewManager(nullptr, "search", {});
  EXPECT_EQ(mgr->Timeout(), 75s) << "no timeout set: the default";
  mgr->SetTimeout(-1s);
  EXPECT_EQ(mgr->Timeout(), 75s);
  mgr->SetTimeout(2s);
  EXPECT_EQ(mgr->Timeout(), 2s);
  mgr->SetRetryStrategy(nullptr);
  EXPECT_EQ(mgr->RetryStrategy(), strategy);
  EXPECT_FALSE(mgr->CheckReadyForOp());
  EXPECT_EQ(std::get<std::string>(tracer->last->attributes.at("db.halden.service")), "search");
  EXPECT_EQ(mgr->RetryReasonFor(ErrServiceNotAvailable), ServiceNotAvailableRetryReason);
  EXPECT_FALSE(mgr->RetryReasonFor(ErrDocumentLocked).has_value());

  PsOpManagerProvider no_default(strategy, wrapper, 0s, nullptr, "query");
  auto zero = no_default.NewManager(nullptr, "query", {});
  base::Error err = zero->CheckReadyForOp();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "op manager had no timeout specified");
  // A manager that never sent still ends its span, with no retries.
  zero->Finish();
  EXPECT_TRUE(tracer->last->ended);
  EXPECT_EQ(std::get<uint32_t>(tracer->last->attributes.at("db.halden.retries")), 0u);
}

}  // namespace
}  // namespace hdsdk
